#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::mtproto::net {

/// How payloads are delimited on a TCP connection.
enum class Framing : std::uint8_t
{
    abridged,            // tag 0xef; length / 4 in 1 or 4 bytes
    intermediate,        // tag 0xeeeeeeee; 4-byte length
    padded_intermediate, // tag 0xdddddddd; 4-byte length, 0..15 random bytes after the payload
    full,                // no tag; length, sequence number, payload, CRC-32
};

[[nodiscard]] std::string_view framing_name(Framing framing);

/// Payloads above this close the connection.
inline constexpr std::size_t kMaxPacket = 16 * 1024 * 1024;

/// One end of a framed, possibly obfuscated byte stream: payloads to bytes for sending, received bytes
/// to payloads. No I/O, so it runs the same under a socket, a test or a fuzzer.
/// Thread: one user at a time.
class Transport final
{
public:
    /// The client end. `obfuscated` puts the framing inside AES-256-CTR with a random 64-byte header that
    /// carries the framing's tag and `dc_id`; the full framing has no obfuscated form.
    [[nodiscard]] static Result<Transport> client(Framing framing, bool obfuscated, std::int16_t dc_id);

    Transport(Transport&&) noexcept;
    Transport& operator=(Transport&&) noexcept;
    ~Transport();

    [[nodiscard]] Framing framing() const;
    [[nodiscard]] bool obfuscated() const;
    /// The DC id an obfuscated client put in its header (0 otherwise).
    [[nodiscard]] std::int16_t dc_id() const;

    /// What a client sends before its first payload (the tag or the obfuscation header); empty for a
    /// server end and after the first call.
    [[nodiscard]] std::string take_preamble();
    /// The bytes that carry `payload`; error when the framing cannot carry it (abridged needs a multiple
    /// of 4 bytes; nothing above kMaxPacket).
    [[nodiscard]] Result<std::string> frame(std::string_view payload);

    /// The bytes a framing puts before and after a payload.
    struct Frame
    {
        std::string head;
        std::string tail;
    };

    /// frame() without copying the payload: head + payload + tail are the bytes to send. Obfuscation is
    /// applied to `payload` in place, so its bytes are spoiled for any other use.
    [[nodiscard]] Result<Frame> frame_around(std::string& payload);
    /// Received bytes, in order.
    void feed(std::string_view bytes);
    /// feed() without a copy: room at the end of the receive buffer for the next socket read, 64 to 256 KiB
    /// as the packet being received still needs. commit_read(n) takes its first n bytes as received;
    /// nothing else may touch the transport in between.
    [[nodiscard]] std::span<char> read_buffer();
    void commit_read(std::size_t n);
    /// The next whole payload, nullopt while more bytes are needed; an error means the stream is broken
    /// (oversized length, bad checksum or sequence) and the connection must close.
    [[nodiscard]] Result<std::optional<std::string>> next();

    /// Whether payloads may carry transport padding after their last whole block.
    [[nodiscard]] bool trailing_padding() const { return framing() == Framing::padded_intermediate; }

    /// Bytes received but not yet returned as payloads.
    [[nodiscard]] std::size_t buffered() const;

private:
    friend class TransportDetector;
    struct State;
    explicit Transport(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

/// The server end of a new connection: tells the framing, plain or obfuscated, from its first bytes.
class TransportDetector final
{
public:
    /// Feeds the first bytes; once the framing is known, gives the server end with every byte fed so far
    /// (past the tag or header) already inside it. Error for a stream no framing explains (HTTP, TLS,
    /// a bad obfuscation tag).
    [[nodiscard]] Result<std::optional<Transport>> feed(std::string_view bytes);

private:
    std::string m_head;
};

} // namespace qv::mtproto::net
