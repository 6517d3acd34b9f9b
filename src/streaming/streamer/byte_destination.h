#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

namespace qv::streaming {

/// An immutable window on bytes the reader received. The buffer is shared, never copied: the block
/// cache, the small-range cache and a writer may all hold views on one Telegram answer.
class ByteChunk final
{
public:
    ByteChunk() = default;

    /// Takes the buffer over (no copy).
    explicit ByteChunk(mtproto::Bytes bytes)
        : m_buffer(std::make_shared<const mtproto::Bytes>(std::move(bytes)))
        , m_size(m_buffer->size())
    {}

    ByteChunk(std::shared_ptr<const mtproto::Bytes> buffer, std::size_t offset, std::size_t size)
        : m_buffer(std::move(buffer))
        , m_offset(std::min(offset, m_buffer ? m_buffer->size() : 0))
        , m_size(std::min(size, (m_buffer ? m_buffer->size() : 0) - m_offset))
    {}

    [[nodiscard]] const std::uint8_t* data() const
    {
        return m_buffer ? m_buffer->data() + m_offset : nullptr;
    }

    [[nodiscard]] std::size_t size() const { return m_size; }

    [[nodiscard]] bool empty() const { return m_size == 0; }

    [[nodiscard]] std::span<const std::uint8_t> span() const { return {data(), m_size}; }

    /// The view [offset, offset + size) of this one, clamped to it; shares the buffer.
    [[nodiscard]] ByteChunk slice(std::size_t offset, std::size_t size) const
    {
        const auto from = std::min(offset, m_size);
        return ByteChunk(m_buffer, m_offset + from, std::min(size, m_size - from));
    }

    /// The size of the whole buffer this view keeps alive.
    [[nodiscard]] std::size_t buffer_size() const { return m_buffer ? m_buffer->size() : 0; }

    /// This view when it spans at least half its buffer, else a copy of its bytes: what a cache that
    /// counts the bytes it holds may keep without pinning a much larger answer.
    [[nodiscard]] ByteChunk compact() const
    {
        return buffer_size() <= 2 * m_size ? *this : ByteChunk(to_bytes());
    }

    /// A copy of the bytes (tests and the whole-file download).
    [[nodiscard]] mtproto::Bytes to_bytes() const { return mtproto::Bytes(data(), data() + m_size); }

private:
    std::shared_ptr<const mtproto::Bytes> m_buffer;
    std::size_t m_offset = 0;
    std::size_t m_size = 0;
};

/// Where a stream's bytes go, in file order and never twice: an HTTP streamed response, a WebDAV or FUSE
/// read, a test's buffer. A write takes a view on the reader's buffer; a destination that must keep the
/// bytes past the write keeps the view. A vanished peer fails write with a text that
/// is_client_disconnect recognises (or ClientStreamClosed).
/// Thread: the streamer's loop.
class ByteDestination
{
public:
    virtual ~ByteDestination() = default;
    virtual boost::asio::awaitable<void> write(ByteChunk bytes) = 0;
    /// The end of the body; no write follows.
    virtual boost::asio::awaitable<void> write_eof() = 0;
};

} // namespace qv::streaming
