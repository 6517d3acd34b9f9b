#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "streaming/streamer/byte_destination.h"

namespace qv::streaming {

/// Recently written spans of files, so a player's repeated probes of the same bytes are answered without
/// Telegram. Keyed by (channel, message, start, end) with inclusive offsets, least recently used first; the
/// byte limit bounds one value and the total, the entry limit the count; a byte limit of 0 switches it
/// off. A value may be shorter than its key says (a download iterator that ended early): readers never
/// hand out bytes beyond it. Values are views on shared buffers, so storing copies nothing.
/// Thread: the streamer's loop only (every operation completes without waiting).
class SmallRangeCache final
{
public:
    SmallRangeCache(std::int64_t max_bytes, std::int64_t max_entries);

    [[nodiscard]] bool enabled() const { return m_max_bytes > 0; }

    [[nodiscard]] std::int64_t max_bytes() const { return m_max_bytes; }

    /// The value of exactly that span (which becomes the most recent), or none.
    [[nodiscard]] std::optional<ByteChunk>
    get(std::string_view channel_id, std::string_view message_id, std::int64_t start, std::int64_t end);
    /// Stores (or replaces) the span, then drops the least recent entries beyond the limits.
    void put(std::string_view channel_id,
             std::string_view message_id,
             std::int64_t start,
             std::int64_t end,
             const ByteChunk& bytes);
    /// The cached bytes from `start` on, at most end - start + 1 of them: the exact entry, else the most
    /// recent entry of the message whose span holds `start`.
    [[nodiscard]] std::optional<ByteChunk>
    get_span(std::string_view channel_id, std::string_view message_id, std::int64_t start, std::int64_t end);

    [[nodiscard]] std::int64_t bytes() const { return m_bytes; }

    [[nodiscard]] std::size_t entries() const { return m_order.size(); }

private:
    // (start, end, channel, message): the offsets first, so that comparing two keys of one file (the usual
    // case) rarely reaches the texts.
    using Key = std::tuple<std::int64_t, std::int64_t, std::string, std::string>;

    struct Entry
    {
        Key key;
        ByteChunk value;
    };

    void touch(std::list<Entry>::iterator entry);

    std::int64_t m_max_bytes;
    std::int64_t m_max_entries;
    std::int64_t m_bytes = 0;
    std::list<Entry> m_order; // least recent first
    std::map<Key, std::list<Entry>::iterator> m_index;
};

/// `_range_length`: the bytes of [start, end] inside a file of `file_size` (0 for none).
[[nodiscard]] std::int64_t range_length(std::int64_t file_size, std::int64_t start, std::int64_t end);

} // namespace qv::streaming
