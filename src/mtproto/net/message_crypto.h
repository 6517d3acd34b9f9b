#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mtproto/net/secret.h"
#include "mtproto/tl/value.h"

namespace qv::mtproto::net {

/// Which side wrote a message: it picks the auth key slices (x = 0 from the client, 8 from the server).
enum class Sender
{
    client,
    server,
};

/// A 2048-bit authorisation key with its id (the low 64 bits of SHA-1(key)) and auxiliary hash (the high
/// 64 bits). The key bytes never leave through logs or error texts.
class AuthKey final
{
public:
    static constexpr std::size_t kSize = 256;

    /// Error unless `key` holds 256 bytes.
    [[nodiscard]] static Result<AuthKey> from_bytes(Secret key);

    [[nodiscard]] const Secret& key() const { return m_key; }

    [[nodiscard]] std::int64_t id() const { return m_id; }

    [[nodiscard]] std::int64_t aux_hash() const { return m_aux_hash; }

    /// new_nonce_hash1..3 of the key exchange: the low 128 bits of SHA-1(new_nonce || n || aux_hash).
    [[nodiscard]] tl::Int128 new_nonce_hash(const tl::Int256& new_nonce, int n) const;

private:
    AuthKey() = default;
    Secret m_key;
    std::int64_t m_id = 0;
    std::int64_t m_aux_hash = 0;
};

/// AES key and IV for one message (MTProto 2.0 derivation from msg_key).
struct MessageKeys
{
    Secret key; // 32 bytes
    Secret iv;  // 32 bytes
};

[[nodiscard]] MessageKeys
derive_message_keys(const AuthKey& auth_key, std::string_view msg_key, Sender sender);
/// msg_key = bytes 8..24 of SHA-256(auth_key[88+x, 32) || plaintext including its padding).
[[nodiscard]] std::string message_key(const AuthKey& auth_key, std::string_view plaintext, Sender sender);

/// The inner header of an encrypted message.
struct MessageHeader
{
    std::int64_t salt = 0;
    std::int64_t session_id = 0;
    std::int64_t msg_id = 0;
    std::int32_t seqno = 0;
};

/// auth_key_id || msg_key || AES-256-IGE(salt session_id msg_id seq_no length body padding), with 12 to 27
/// random padding bytes so the plaintext is a multiple of 16.
[[nodiscard]] std::string
encrypt_message(const AuthKey& auth_key, Sender sender, const MessageHeader& header, std::string_view body);

/// What an encrypted message holds before its body: auth_key_id, msg_key and the inner header.
inline constexpr std::size_t kMessageHeadroom = 56;

/// encrypt_message in place, for large bodies: `message` holds kMessageHeadroom bytes of any value followed
/// by the body, and becomes the encrypted message (the same bytes encrypt_message gives for that body).
void seal_message(const AuthKey& auth_key, Sender sender, const MessageHeader& header, std::string& message);

/// A decrypted message; the body is a view into the plaintext buffer, which parsed values may share.
struct DecryptedMessage
{
    MessageHeader header;
    tl::Buffer plaintext;
    std::size_t body_offset = 0; // where the body starts in `plaintext`
    std::size_t body_size = 0;

    [[nodiscard]] std::string_view body() const
    {
        return std::string_view(*plaintext).substr(body_offset, body_size);
    }
};

/// Decrypts and checks a packet: the auth key id, a whole number of blocks, msg_key recomputed over the
/// plaintext (compared in constant time), a body length that fits with 12 to 1024 padding bytes. With
/// `trailing_padding` (padded intermediate transport) bytes past the last whole block are ignored. Each
/// failure is an error naming the check; session id and msg_id checks belong to the session.
[[nodiscard]] Result<DecryptedMessage> decrypt_message(const AuthKey& auth_key,
                                                       Sender sender,
                                                       std::string_view packet,
                                                       bool trailing_padding = false);
/// The same, decrypting inside `packet`, which becomes the plaintext buffer: no second buffer for a large
/// message. A packet that fails a check is spoiled.
[[nodiscard]] Result<DecryptedMessage> decrypt_message_in_place(const AuthKey& auth_key,
                                                                Sender sender,
                                                                std::string packet,
                                                                bool trailing_padding = false);

/// The auth_key_id a packet starts with (0 for an unencrypted message); error when it is too short.
[[nodiscard]] Result<std::int64_t> packet_key_id(std::string_view packet);

/// Unencrypted messages of the key exchange: auth_key_id 0, msg_id, length, body.
[[nodiscard]] std::string plain_message(std::int64_t msg_id, std::string_view body);

struct PlainMessage
{
    std::int64_t msg_id = 0;
    std::string_view body;
};

/// With `trailing_padding`, bytes after the body are ignored.
[[nodiscard]] Result<PlainMessage> parse_plain_message(std::string_view packet,
                                                       bool trailing_padding = false);

/// A 4-byte transport error (−404, −429, −444, ...) if the packet is one: a packet too short for any
/// message whose first word is negative.
[[nodiscard]] std::optional<std::int32_t> transport_error_code(std::string_view packet);

/// Little-endian reads and writes of the fixed-size fields.
template <class T> void put_le(std::string& out, T value)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

template <class T> [[nodiscard]] T get_le(std::string_view data, std::size_t offset)
{
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

} // namespace qv::mtproto::net
