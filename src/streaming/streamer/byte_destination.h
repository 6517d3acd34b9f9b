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
/// cache, the small-range cache and a writer may all hold views on one Telegram answer, and a view of an
/// answer that is a file window stays one (a sender may send it from the file).
class ByteChunk final
{
public:
    ByteChunk() = default;

    /// Takes the buffer over (no copy).
    explicit ByteChunk(mtproto::Bytes bytes)
        : ByteChunk(mtproto::SharedBytes(std::move(bytes)))
    {}

    /// The whole answer.
    explicit ByteChunk(mtproto::SharedBytes buffer)
        : m_view(std::move(buffer))
        , m_buffer_size(m_view.size())
    {}

    /// The view [offset, offset + size) of `buffer`, clamped to it.
    ByteChunk(const mtproto::SharedBytes& buffer, std::size_t offset, std::size_t size)
        : m_view(buffer.slice(offset, size))
        , m_buffer_size(buffer.size())
    {}

    [[nodiscard]] const std::uint8_t* data() const { return m_view.data(); }

    [[nodiscard]] std::size_t size() const { return m_view.size(); }

    [[nodiscard]] bool empty() const { return m_view.empty(); }

    [[nodiscard]] std::span<const std::uint8_t> span() const { return m_view.span(); }

    /// The viewed bytes with their owner (and file position), for a writer that keeps them.
    [[nodiscard]] const mtproto::SharedBytes& shared() const { return m_view; }

    /// The view [offset, offset + size) of this one, clamped to it; shares the buffer.
    [[nodiscard]] ByteChunk slice(std::size_t offset, std::size_t size) const
    {
        ByteChunk out;
        out.m_view = m_view.slice(offset, size);
        out.m_buffer_size = m_buffer_size;
        return out;
    }

    /// The size of the whole buffer this view keeps alive.
    [[nodiscard]] std::size_t buffer_size() const { return m_buffer_size; }

    /// This view when it spans at least half its buffer or lies in a file (whose pages are the page
    /// cache's, not ours), else a copy of its bytes: what a cache that counts the bytes it holds may keep
    /// without pinning a much larger answer.
    [[nodiscard]] ByteChunk compact() const
    {
        return m_view.file() || buffer_size() <= 2 * size() ? *this : ByteChunk(to_bytes());
    }

    /// A copy of the bytes (tests and the whole-file download).
    [[nodiscard]] mtproto::Bytes to_bytes() const { return m_view.to_vector(); }

private:
    mtproto::SharedBytes m_view;
    std::size_t m_buffer_size = 0;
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
