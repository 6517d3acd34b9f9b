#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "streaming/streamer/byte_destination.h"

namespace qv::exports::webdav {

/// Byte spans of files read through the share, most recently used first: a client that reads the same
/// header or tail again (players, scanners, the FUSE mount's read-ahead) is served from memory. Spans are
/// kept per file key (channel and message, or a group's virtual id); each at most `max_item` bytes, all
/// together at most `max_total`, the least recently used going first. A node's bytes never change under
/// its key, so nothing expires.
/// Thread: any; one mutex held for a lookup or an insertion.
class RangeCache final
{
public:
    RangeCache(std::size_t max_total, std::size_t max_item);

    /// New bounds (WEBDAV_RANGE_CACHE_MB and _MAX_ITEM_MB of the settings read now); spans beyond them go.
    void set_bounds(std::size_t max_total, std::size_t max_item);

    /// The bytes [start, end] of the file when one span holds them all; it becomes the most recent.
    [[nodiscard]] std::optional<streaming::ByteChunk> find(const std::string& file_key, std::int64_t start, std::int64_t end);
    /// Keeps `bytes` as the span starting at `start`; a span over the item bound, or empty, is not kept.
    void put(const std::string& file_key, std::int64_t start, streaming::ByteChunk bytes);
    void clear();

    [[nodiscard]] std::size_t bytes() const;
    [[nodiscard]] std::size_t max_item() const;

private:
    struct Span
    {
        std::string file_key;
        std::int64_t start = 0;
        streaming::ByteChunk bytes;
    };
    using Order = std::list<Span>;
    using Key = std::pair<std::string, std::int64_t>;

    void shrink_locked();

    mutable std::mutex m_mutex;
    std::size_t m_max_total;
    std::size_t m_max_item;
    std::size_t m_bytes = 0;
    Order m_order; // most recent first
    std::map<Key, Order::iterator> m_spans;
};

} // namespace qv::exports::webdav
