/*
 * Builds a byte stream from payloads and cuts one back into them, in four framings and optionally
 * under AES-CTR. A client sends take_preamble() once, then frames from frame() or frame_around();
 * these advance the cipher and, in the full framing, the sequence number, so frames must go out in
 * the order they were made. Received bytes enter through feed(), or read_buffer() and
 * commit_read(), are decrypted on arrival into one buffer, and next() takes payloads out until it
 * returns nullopt. TransportDetector reads a connection's first bytes and builds the matching
 * server end, whose ciphers mirror the client's.
 */
#include "mtproto/net/transport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "base/assert.h"
#include "mtproto/net/buffer_pool.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/message_crypto.h"

namespace qv::mtproto::net {

namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::uint32_t kQuickAckBit = 0x80000000U;

Error stream_error(std::string text)
{
    return Error(ErrorCode::invalid_argument, "transport: " + std::move(text));
}

std::array<unsigned char, 4> tag_of(Framing framing)
{
    switch (framing) {
    case Framing::abridged:
        return {0xef, 0xef, 0xef, 0xef};
    case Framing::intermediate:
        return {0xee, 0xee, 0xee, 0xee};
    case Framing::padded_intermediate:
        return {0xdd, 0xdd, 0xdd, 0xdd};
    case Framing::full:
        break;
    }
    return {0, 0, 0, 0};
}

// Reads four bytes without a size check, so `tag` must hold that many. The full framing is left
// out of the list, so its zero placeholder is never taken for a tag.
std::optional<Framing> framing_of_tag(std::string_view tag)
{
    for (const Framing f : {Framing::abridged, Framing::intermediate, Framing::padded_intermediate}) {
        const auto t = tag_of(f);
        if (std::memcmp(tag.data(), t.data(), 4) == 0)
            return f;
    }
    return std::nullopt;
}

// First words a random obfuscation header must not start with: they would read as another protocol.
bool header_ok(std::string_view h)
{
    static constexpr std::array<std::string_view, 7> kForbidden{
        "HEAD", "POST", "GET ", "OPTI", "\xdd\xdd\xdd\xdd", "\xee\xee\xee\xee", "\x16\x03\x01\x02"};
    if (static_cast<unsigned char>(h[0]) == 0xef)
        return false;
    for (const std::string_view f : kForbidden) {
        if (h.substr(0, 4) == f)
            return false;
    }
    // Zeros here would read as sequence number 0 of a full-framing stream. The length is spelled
    // out because a bare literal would end at its first zero byte and give an empty view.
    return h.substr(4, 4) != std::string_view("\0\0\0\0", 4);
}

/// CRC-32 of `data`, continuing from the CRC of the bytes before it (`before`).
std::uint32_t crc32_of(std::string_view data, std::optional<std::uint32_t> before = std::nullopt)
{
    // The CRC can be continued, so crc32_of(b, crc32_of(a)) equals the CRC of a followed by b
    // without joining the two.
    const uLong crc = before ? uLong{*before} : crc32(0L, Z_NULL, 0);
    // zlib reads a null buffer as a request for the initial value: never hand it one.
    if (data.empty())
        return static_cast<std::uint32_t>(crc);
    return static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string reversed(std::string_view s)
{
    return std::string(s.rbegin(), s.rend());
}

} // namespace

std::string_view framing_name(Framing framing)
{
    switch (framing) {
    case Framing::abridged:
        return "abridged";
    case Framing::intermediate:
        return "intermediate";
    case Framing::padded_intermediate:
        return "padded intermediate";
    case Framing::full:
        return "full";
    }
    return "?";
}

// Keeps pos <= filled <= in.size(). Either both ciphers are set or neither is, and each holds its
// place in its own key stream, so the bytes of a direction have to pass through it exactly once
// and in order.
struct Transport::State
{
    Framing framing = Framing::full;
    bool obfuscated = false;
    std::int16_t dc_id = 0;
    std::string preamble;
    std::optional<AesCtr> send_ctr;
    std::optional<AesCtr> recv_ctr;
    // Received, decrypted bytes are in[0, filled); the rest of `in` is room kept for the next reads, so a
    // connection's buffer is allocated and cleared once rather than per read.
    std::string in;
    std::size_t filled = 0;
    std::size_t pos = 0;     // start of the unread part of `in`
    std::size_t missing = 0; // bytes the packet being received still lacks, when its length is known
    std::uint32_t send_seq = 0;
    std::uint32_t recv_seq = 0;
    bool broken = false;

    [[nodiscard]] std::string_view unread() const { return std::string_view(in.data() + pos, filled - pos); }

    /// At least `n` bytes of room past `filled`.
    char* room(std::size_t n)
    {
        if (in.size() < filled + n)
            in.resize(filled + n);
        return in.data() + filled;
    }

    // Takes one packet of header + length + trailer bytes off the front and returns the middle
    // part. If it has not all arrived, nothing is consumed and `missing` tells how much is absent:
    // header 4, length 100 and 30 unread bytes give 74.
    Result<std::optional<std::string>> take(std::size_t header, std::size_t length, std::size_t trailer = 0)
    {
        if (length > kMaxPacket) {
            broken = true;
            return stream_error("a packet of " + std::to_string(length) + " bytes is above the limit");
        }
        if (unread().size() < header + length + trailer) {
            missing = header + length + trailer - unread().size();
            return std::optional<std::string>();
        }
        missing = 0;
        std::string payload = BufferPool::shared().take(length);
        std::memcpy(payload.data(), in.data() + pos + header, length);
        pos += header + length + trailer;
        // Compact once the consumed part dominates, so the buffer stays near one packet.
        if (pos > filled / 2) {
            // With filled = 1000 and pos = 600 the last 400 bytes move to the front and filled
            // becomes 400; with pos = 400 nothing moves yet.
            std::memmove(in.data(), in.data() + pos, filled - pos);
            filled -= pos;
            pos = 0;
        }
        return std::optional<std::string>(std::move(payload));
    }
};

Transport::Transport(std::unique_ptr<State> state)
    : m_state(std::move(state))
{}

Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

Result<Transport> Transport::client(Framing framing, bool obfuscated, std::int16_t dc_id)
{
    auto s = std::make_unique<State>();
    s->framing = framing;
    s->obfuscated = obfuscated;
    s->dc_id = dc_id;
    if (!obfuscated) {
        if (framing == Framing::abridged)
            s->preamble = "\xef";
        else if (framing != Framing::full) {
            const auto tag = tag_of(framing);
            s->preamble.assign(reinterpret_cast<const char*>(tag.data()), 4);
        }
        return Transport(std::move(s));
    }
    if (framing == Framing::full)
        return stream_error("the full framing has no obfuscated form");
    // Header layout: 0..7 random, 8..39 key, 40..55 IV, 56..59 tag, 60..61 dc_id, 62..63 random.
    // The tag and dc_id can be written after header_ok() has passed, since it looks at the first
    // eight bytes only.
    std::string header;
    do {
        header = random_bytes(kHeaderSize);
    } while (!header_ok(header));
    const auto tag = tag_of(framing);
    std::memcpy(header.data() + 56, tag.data(), 4);
    std::memcpy(header.data() + 60, &dc_id, 2);
    s->send_ctr.emplace(std::string_view(header).substr(8, 32), std::string_view(header).substr(40, 16));
    // The other direction uses the same 48 bytes backwards: its key is bytes 55 down to 24, its IV
    // bytes 23 down to 8. The detector does the same with send and receive swapped.
    const std::string back = reversed(std::string_view(header).substr(8, 48));
    s->recv_ctr.emplace(std::string_view(back).substr(0, 32), std::string_view(back).substr(32, 16));
    std::string encrypted(kHeaderSize, '\0');
    // All 64 bytes are encrypted though only the last 8 are used: this moves the send cipher past
    // the header, to where the receiver's cipher stands after decrypting it. The key and IV bytes
    // must go out plain, as the receiver reads them from there.
    s->send_ctr->apply(header.data(), encrypted.data(), kHeaderSize);
    std::memcpy(header.data() + 56, encrypted.data() + 56, 8);
    s->preamble = std::move(header);
    return Transport(std::move(s));
}

Framing Transport::framing() const
{
    return m_state->framing;
}

bool Transport::obfuscated() const
{
    return m_state->obfuscated;
}

std::int16_t Transport::dc_id() const
{
    return m_state->dc_id;
}

std::size_t Transport::buffered() const
{
    return m_state->unread().size();
}

std::string Transport::take_preamble()
{
    return std::exchange(m_state->preamble, {});
}

Result<std::string> Transport::frame(std::string_view payload)
{
    std::string body(payload);
    QV_TRY(Frame frame, frame_around(body));
    return frame.head + body + frame.tail;
}

// Payloads are refused before the sequence number or the cipher moves, so a refusal leaves the
// stream usable for the next payload.
Result<Transport::Frame> Transport::frame_around(std::string& payload)
{
    State& s = *m_state;
    if (payload.size() > kMaxPacket)
        return stream_error("a payload above the packet limit");
    Frame out;
    switch (s.framing) {
    case Framing::abridged: {
        if (payload.size() % 4 != 0)
            return stream_error("the abridged framing carries whole 4-byte words only");
        // The length counts 4-byte words: 504 bytes are 126 words, sent as the single byte 7e; 508
        // bytes are 127 words, sent as 7f and then 7f 00 00. kMaxPacket is 0x400000 words, so
        // three bytes are enough.
        const auto words = static_cast<std::uint32_t>(payload.size() / 4);
        if (words < 0x7f) {
            out.head.push_back(static_cast<char>(words));
        } else {
            out.head.push_back('\x7f');
            out.head.append(reinterpret_cast<const char*>(&words), 3);
        }
        break;
    }
    case Framing::intermediate:
        put_le(out.head, static_cast<std::uint32_t>(payload.size()));
        break;
    case Framing::padded_intermediate:
        // The length counts the padding too: 100 bytes with 7 of padding announce 107, and next()
        // at the other end returns all 107. trailing_padding() tells the caller to expect this.
        out.tail = random_bytes(random_below(16));
        put_le(out.head, static_cast<std::uint32_t>(payload.size() + out.tail.size()));
        break;
    case Framing::full: {
        // 12 is the length, sequence number and CRC at 4 bytes each. The CRC covers everything
        // before it: length, number and payload.
        put_le(out.head, static_cast<std::uint32_t>(payload.size() + 12));
        put_le(out.head, s.send_seq++);
        const std::uint32_t crc = crc32_of(payload, crc32_of(out.head));
        put_le(out.tail, crc);
        break;
    }
    }
    // The stream cipher runs over the bytes in the order they are sent.
    if (s.send_ctr) {
        s.send_ctr->apply(out.head.data(), out.head.size());
        s.send_ctr->apply(payload.data(), payload.size());
        s.send_ctr->apply(out.tail.data(), out.tail.size());
    }
    return out;
}

void Transport::feed(std::string_view bytes)
{
    State& s = *m_state;
    if (bytes.empty())
        return;
    std::memcpy(s.room(bytes.size()), bytes.data(), bytes.size());
    commit_read(bytes.size());
}

std::span<char> Transport::read_buffer()
{
    // Room grows with bytes that came, never with a length a peer only announced.
    constexpr std::size_t kMinRead = 64 * 1024, kMaxRead = 256 * 1024;
    State& s = *m_state;
    char* const at = s.room(std::clamp(s.missing, kMinRead, kMaxRead));
    return {at, s.in.size() - s.filled};
}

void Transport::commit_read(std::size_t n)
{
    State& s = *m_state;
    QV_ASSERT(s.filled + n <= s.in.size());
    // Decrypting once on arrival lets next() parse the same header again after a nullopt without
    // upsetting the cipher.
    if (s.recv_ctr)
        s.recv_ctr->apply(s.in.data() + s.filled, n);
    s.filled += n;
}

Result<std::optional<std::string>> Transport::next()
{
    State& s = *m_state;
    // After a failed length or checksum the packet boundaries can no longer be trusted, so later
    // calls fail too.
    if (s.broken)
        return stream_error("the stream is broken");
    const std::string_view in = s.unread();
    switch (s.framing) {
    case Framing::abridged: {
        if (in.empty())
            return std::optional<std::string>();
        // The high bit asks for a quick ack.
        const std::size_t first = static_cast<unsigned char>(in[0]) & 0x7fU;
        if (first < 0x7f)
            return s.take(1, first * 4);
        if (in.size() < 4)
            return std::optional<std::string>();
        std::uint32_t words = 0;
        std::memcpy(&words, in.data() + 1, 3);
        return s.take(4, std::size_t{words} * 4);
    }
    case Framing::intermediate:
    case Framing::padded_intermediate: {
        if (in.size() < 4)
            return std::optional<std::string>();
        // The top bit is a flag and not part of the length: 0x80000064 is a packet of 100 bytes.
        const auto length = get_le<std::uint32_t>(in, 0) & ~kQuickAckBit;
        return s.take(4, length);
    }
    case Framing::full: {
        if (in.size() < 8)
            return std::optional<std::string>();
        const auto length = get_le<std::uint32_t>(in, 0);
        // 12 is a packet with an empty payload; anything smaller would wrap around in length - 12
        // below.
        if (length < 12 || length % 4 != 0) {
            s.broken = true;
            return stream_error("a full-framing length of " + std::to_string(length));
        }
        // Checked here because take() is reached only once the whole packet is in, too late to
        // keep an oversized one from piling up.
        if (length - 12 > kMaxPacket) {
            s.broken = true;
            return stream_error("a packet of " + std::to_string(length - 12) + " bytes is above the limit");
        }
        if (in.size() < length)
            return std::optional<std::string>();
        const auto seq = get_le<std::uint32_t>(in, 4);
        const auto crc = get_le<std::uint32_t>(in, length - 4);
        // The CRC is checked before the sequence number, so a damaged number is reported as a CRC
        // mismatch and not as a packet out of order.
        if (crc != crc32_of(in.substr(0, length - 4))) {
            s.broken = true;
            return stream_error("CRC-32 mismatch");
        }
        if (seq != s.recv_seq) {
            s.broken = true;
            return stream_error("sequence number " + std::to_string(seq) + ", expected " +
                                std::to_string(s.recv_seq));
        }
        ++s.recv_seq;
        return s.take(8, length - 12, 4);
    }
    }
    return stream_error("unknown framing");
}

// Tests run in order of the bytes they need: 1, 4, 8, then 64. Input too short for the next test
// returns nullopt and stays in m_head for the next call, so a tag split over several reads is
// still found.
Result<std::optional<Transport>> TransportDetector::feed(std::string_view bytes)
{
    // Only the first 64 bytes decide; the detector never holds more than that.
    const std::size_t room = kHeaderSize - std::min(kHeaderSize, m_head.size());
    m_head.append(bytes.substr(0, room));
    const std::string_view rest = bytes.substr(std::min(room, bytes.size()));
    const std::string_view h = m_head;
    auto plain = [&](Framing framing, std::size_t tag_size) {
        auto s = std::make_unique<Transport::State>();
        s->framing = framing;
        Transport t(std::move(s));
        t.feed(h.substr(tag_size));
        t.feed(rest);
        return Result<std::optional<Transport>>(std::optional<Transport>(std::move(t)));
    };
    if (h.empty())
        return std::optional<Transport>();
    if (static_cast<unsigned char>(h[0]) == 0xef)
        return plain(Framing::abridged, 1);
    if (h.size() < 4)
        return std::optional<Transport>();
    if (const auto f = framing_of_tag(h.substr(0, 4)); f && *f != Framing::abridged)
        return plain(*f, 4);
    for (const std::string_view word : {"HEAD", "POST", "GET ", "OPTI"}) {
        if (h.substr(0, 4) == word)
            return stream_error("HTTP is not served here");
    }
    if (h.substr(0, 4) == std::string_view("\x16\x03\x01\x02", 4))
        return stream_error("TLS is not served here");
    if (h.size() < 8)
        return std::optional<Transport>();
    // A full-framing stream starts with the length and sequence number 0; obfuscation headers never
    // have zeros there.
    if (h.substr(4, 4) == std::string_view("\0\0\0\0", 4))
        return plain(Framing::full, 0);
    if (h.size() < kHeaderSize)
        return std::optional<Transport>();
    auto s = std::make_unique<Transport::State>();
    s->obfuscated = true;
    s->recv_ctr.emplace(h.substr(8, 32), h.substr(40, 16));
    const std::string back = reversed(h.substr(8, 48));
    s->send_ctr.emplace(std::string_view(back).substr(0, 32), std::string_view(back).substr(32, 16));
    std::string decrypted(kHeaderSize, '\0');
    // Decrypting the whole header also moves the receive cipher to byte 64 of its key stream,
    // where the client's first frame begins.
    s->recv_ctr->apply(h.data(), decrypted.data(), kHeaderSize);
    const auto f = framing_of_tag(std::string_view(decrypted).substr(56, 4));
    if (!f)
        return stream_error("the obfuscation header names no known framing");
    s->framing = *f;
    std::memcpy(&s->dc_id, decrypted.data() + 60, 2);
    Transport t(std::move(s));
    // Only `rest` is fed: the 64 header bytes hold no payload and have already been through the
    // cipher.
    t.feed(rest);
    return std::optional<Transport>(std::move(t));
}

} // namespace qv::mtproto::net
