/*
 * Builds and opens MTProto packets, both encrypted and plain, and derives the AES key and IV of
 * each message from the auth key. Sealing and opening mirror each other: the sender hashes the
 * padded plaintext into msg_key and derives the AES keys from that, while the receiver derives
 * them from the msg_key in the outer header, decrypts, and recomputes the hash to compare. Both
 * decrypt functions run through open_message and differ in the buffer that receives the plaintext.
 * Plain messages carry a zero key id where encrypted ones carry the auth key's id. The functions
 * keep no state between calls, and a malformed packet comes back as an error.
 */
#include "mtproto/net/message_crypto.h"

#include <functional>
#include <memory>
#include <utility>

#include "base/assert.h"
#include "base/crypto/digest.h"
#include "mtproto/net/buffer_pool.h"
#include "mtproto/net/crypto.h"

namespace qv::mtproto::net {

namespace {

constexpr std::size_t kHeader = 24; // auth_key_id, msg_key
constexpr std::size_t kInnerHeader = 32; // salt, session_id, msg_id, seq_no, length
constexpr std::size_t kMinPadding = 12;
constexpr std::size_t kMaxPadding = 1024;
constexpr std::size_t kPlainHeader = 20; // auth_key_id, msg_id, length

Error check_error(std::string text)
{
    return Error(ErrorCode::crypto, "message rejected: " + std::move(text));
}

// Shifts every auth key slice by 8 bytes for the server, so the two directions get different keys
// from one auth key. Both ends pass the side that wrote the message, not the one reading it.
std::size_t x_of(Sender sender)
{
    return sender == Sender::client ? 0 : 8;
}

} // namespace

Result<AuthKey> AuthKey::from_bytes(Secret key)
{
    if (key.size() != kSize)
        return Error(ErrorCode::crypto, "an auth key has 256 bytes");
    AuthKey out;
    const std::string hash = crypto::sha1(key.view());
    out.m_key = std::move(key);
    // SHA-1 gives 20 bytes: 0..8 become the auxiliary hash and 12..20 the id, and bytes 8..12 go
    // unused.
    out.m_aux_hash = get_le<std::int64_t>(hash, 0);
    out.m_id = get_le<std::int64_t>(hash, 12);
    return out;
}

tl::Int128 AuthKey::new_nonce_hash(const tl::Int256& new_nonce, int n) const
{
    std::string data(reinterpret_cast<const char*>(new_nonce.bytes.data()), new_nonce.bytes.size());
    // `n` goes in as a single byte, so the hash input is 32 + 1 + 8 = 41 bytes.
    data.push_back(static_cast<char>(n));
    put_le(data, m_aux_hash);
    const std::string hash = crypto::sha1(data);
    // The buffer holds a copy of new_nonce, from which the exchange's temporary keys are made, so
    // it is cleared before it is freed.
    wipe(data);
    tl::Int128 out;
    std::memcpy(out.bytes.data(), hash.data() + 4, 16);
    return out;
}

MessageKeys derive_message_keys(const AuthKey& auth_key, std::string_view msg_key, Sender sender)
{
    const std::size_t x = x_of(sender);
    // msg_key comes first in one hash and last in the other; both ends must keep this order.
    // Together the two slices stay within auth key bytes 0..84, clear of the 88..128 that
    // message_key draws on.
    const Secret a(sha256({msg_key, auth_key.key().sub(x, 36)}));
    const Secret b(sha256({auth_key.key().sub(40 + x, 36), msg_key}));
    MessageKeys keys{Secret(a.sub(0, 8)), Secret(b.sub(0, 8))};
    // Key and IV each join 8 + 16 + 8 bytes taken alternately from both hashes: the key is a, b, a
    // and the IV is b, a, b.
    keys.key.append(b.sub(8, 16));
    keys.key.append(a.sub(24, 8));
    keys.iv.append(a.sub(8, 16));
    keys.iv.append(b.sub(24, 8));
    return keys;
}

std::string message_key(const AuthKey& auth_key, std::string_view plaintext, Sender sender)
{
    Sha256 h;
    h.update(auth_key.key().sub(88 + x_of(sender), 32)).update(plaintext);
    return h.finish().substr(8, 16);
}

std::string
encrypt_message(const AuthKey& auth_key, Sender sender, const MessageHeader& header, std::string_view body)
{
    std::string out;
    // Padding is at most 12 + 15 = 27 bytes, so this reserve lets seal_message append it without
    // reallocating.
    out.reserve(kHeader + kInnerHeader + body.size() + kMinPadding + 16);
    out.resize(kHeader + kInnerHeader);
    out.append(body);
    seal_message(auth_key, sender, header, out);
    return out;
}

void seal_message(const AuthKey& auth_key, Sender sender, const MessageHeader& header, std::string& message)
{
    static_assert(kMessageHeadroom == kHeader + kInnerHeader);
    QV_ASSERT(message.size() >= kMessageHeadroom);
    const std::size_t body_size = message.size() - kMessageHeadroom;
    const std::size_t unpadded = kInnerHeader + body_size;
    // A 20-byte body gives 32 + 20 + 12 = 64, already a multiple of 16, so padding stays 12. A
    // 24-byte body gives 68, so 12 more are added: padding 24, plaintext 80. The outer % 16 turns
    // a remainder of 16 into 0.
    const std::size_t padding = kMinPadding + (16 - (unpadded + kMinPadding) % 16) % 16;
    char* at = message.data();
    const auto put = [&at](auto value) {
        std::memcpy(at, &value, sizeof value);
        at += sizeof value;
    };
    put(auth_key.id());
    at += 16; // msg_key, filled below
    put(header.salt);
    put(header.session_id);
    put(header.msg_id);
    put(header.seqno);
    // `put` writes as many bytes as its argument's type has, so the cast is what makes this field
    // 4 bytes wide.
    put(static_cast<std::int32_t>(body_size));
    // Padding must be in place before msg_key is computed, since the hash covers it. The append
    // may move the buffer, so `at` is not used past this point.
    message.append(random_bytes(padding));
    const std::string_view plaintext = std::string_view(message).substr(kHeader);
    const std::string msg_key = message_key(auth_key, plaintext, sender);
    std::memcpy(message.data() + 8, msg_key.data(), 16);
    const MessageKeys keys = derive_message_keys(auth_key, msg_key, sender);
    aes_ige_encrypt(keys.key.view(),
                    keys.iv.view(),
                    message.data() + kHeader,
                    message.data() + kHeader,
                    plaintext.size());
}

namespace {

/// Decrypts `packet` into `plaintext` (which may be the packet's own bytes past the outer header) and
/// checks it; `offset` is where the plaintext starts in its buffer.
Result<DecryptedMessage> open_message(
    const AuthKey& auth_key,
    Sender sender,
    std::string_view packet,
    bool trailing_padding,
    const std::function<std::pair<std::shared_ptr<std::string>, std::size_t>(std::size_t)>& plaintext_for)
{
    // The minimum of 72 bytes leaves a plaintext of at least 48, also after rounding down below,
    // so the unsigned subtractions further on cannot wrap.
    if (packet.size() < kHeader + kInnerHeader + 16)
        return check_error("too short for an encrypted message");
    if (get_le<std::int64_t>(packet, 0) != auth_key.id())
        return check_error("unknown auth key id");
    std::size_t size = packet.size() - kHeader;
    if (size % 16 != 0) {
        if (!trailing_padding)
            return check_error("length is not a multiple of 16");
        size -= size % 16;
    }
    const std::string msg_key(packet.substr(8, 16));
    const MessageKeys keys = derive_message_keys(auth_key, msg_key, sender);
    // Asked for only after the length and key id checks, so a packet refused by those costs no new
    // plaintext buffer.
    auto [buffer, offset] = plaintext_for(size);
    char* const out = buffer->data() + offset;
    aes_ige_decrypt(keys.key.view(), keys.iv.view(), packet.data() + kHeader, out, size);
    const std::string_view plaintext(out, size);
    // No header field is read until this comparison passes.
    if (!crypto::constant_time_equal(message_key(auth_key, plaintext, sender), msg_key))
        return check_error("msg_key does not match the plaintext");
    DecryptedMessage message;
    message.header.salt = get_le<std::int64_t>(plaintext, 0);
    message.header.session_id = get_le<std::int64_t>(plaintext, 8);
    message.header.msg_id = get_le<std::int64_t>(plaintext, 16);
    message.header.seqno = get_le<std::int32_t>(plaintext, 24);
    const auto length = get_le<std::int32_t>(plaintext, 28);
    // For a 64-byte plaintext the longest body is 64 - 32 - 12 = 20 bytes.
    if (length < 0 || length % 4 != 0 || static_cast<std::size_t>(length) > size - kInnerHeader - kMinPadding)
        return check_error("body length does not fit the message");
    const std::size_t padding = size - kInnerHeader - static_cast<std::size_t>(length);
    if (padding > kMaxPadding)
        return check_error("more than 1024 padding bytes");
    // The body starts at 32 in a separate buffer, and at 56 when decrypted in place.
    message.body_offset = offset + kInnerHeader;
    message.body_size = static_cast<std::size_t>(length);
    message.plaintext = std::move(buffer);
    return message;
}

} // namespace

Result<DecryptedMessage>
decrypt_message(const AuthKey& auth_key, Sender sender, std::string_view packet, bool trailing_padding)
{
    return open_message(auth_key, sender, packet, trailing_padding, [](std::size_t size) {
        return std::pair{std::make_shared<std::string>(size, '\0'), std::size_t{0}};
    });
}

Result<DecryptedMessage>
decrypt_message_in_place(const AuthKey& auth_key, Sender sender, std::string packet, bool trailing_padding)
{
    // The plaintext of a file part is shared by the values read from it; it goes back to the pool after.
    auto buffer = packet.size() >= BufferPool::kMinSize ? BufferPool::shared().share(std::move(packet))
                                                        : std::make_shared<std::string>(std::move(packet));
    // IGE reads each block before it writes it, so the plaintext may take the ciphertext's place.
    return open_message(auth_key, sender, *buffer, trailing_padding, [&buffer](std::size_t) {
        return std::pair{buffer, kHeader};
    });
}

Result<std::int64_t> packet_key_id(std::string_view packet)
{
    // get_le does no bounds check of its own, so the size is tested first.
    if (packet.size() < 8)
        return check_error("too short for a message");
    return get_le<std::int64_t>(packet, 0);
}

std::string plain_message(std::int64_t msg_id, std::string_view body)
{
    std::string out;
    out.reserve(kPlainHeader + body.size());
    put_le(out, std::int64_t{0});
    put_le(out, msg_id);
    put_le(out, static_cast<std::int32_t>(body.size()));
    out.append(body);
    return out;
}

Result<PlainMessage> parse_plain_message(std::string_view packet, bool trailing_padding)
{
    if (packet.size() < kPlainHeader)
        return check_error("too short for an unencrypted message");
    if (get_le<std::int64_t>(packet, 0) != 0)
        return check_error("not an unencrypted message");
    const auto length = get_le<std::int32_t>(packet, 16);
    const std::size_t room = packet.size() - kPlainHeader;
    // With 40 bytes after the header, a length of 36 passes only with `trailing_padding`.
    if (length < 0 || static_cast<std::size_t>(length) > room ||
        (!trailing_padding && static_cast<std::size_t>(length) != room))
        return check_error("unencrypted body length does not fit");
    // The body is a view into `packet`, whose bytes must outlive the result.
    return PlainMessage{get_le<std::int64_t>(packet, 8),
                        packet.substr(kPlainHeader, static_cast<std::size_t>(length))};
}

std::optional<std::int32_t> transport_error_code(std::string_view packet)
{
    // Accepts 4 to 19 bytes and reads only the first four: 6C FE FF FF gives −404.
    if (packet.size() < 4 || packet.size() >= kPlainHeader)
        return std::nullopt;
    const auto code = get_le<std::int32_t>(packet, 0);
    if (code >= 0)
        return std::nullopt;
    return code;
}

} // namespace qv::mtproto::net
