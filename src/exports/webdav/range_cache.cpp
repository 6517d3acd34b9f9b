/*
 * Keeps byte spans in a list ordered by use, with a map from file key and start offset to the list
 * entry. find and put move what they touch to the front, and shrink_locked drops from the back
 * until the total fits. List, map and m_bytes must change together under the mutex.
 */
#include "exports/webdav/range_cache.h"

#include <limits>

namespace qv::exports::webdav {

RangeCache::RangeCache(std::size_t max_total, std::size_t max_item)
    : m_max_total(max_total)
    , m_max_item(max_item)
{}

void RangeCache::set_bounds(std::size_t max_total, std::size_t max_item)
{
    std::lock_guard lock(m_mutex);
    if (max_total == m_max_total && max_item == m_max_item)
        return;
    m_max_total = max_total;
    m_max_item = max_item;
    // Spans too large for the new item bound go first, even recently used ones; only then is the
    // total trimmed by age.
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (it->bytes.size() > m_max_item) {
            m_bytes -= it->bytes.size();
            // The key is built from the list entry, so the map is cleared before the entry is
            // erased.
            m_spans.erase(Key{it->file_key, it->start});
            it = m_order.erase(it);
        } else {
            ++it;
        }
    }
    shrink_locked();
}

std::optional<streaming::ByteChunk>
RangeCache::find(const std::string& file_key, std::int64_t start, std::int64_t end)
{
    if (end < start)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    // Spans of the file that begin at or before `start`, nearest first.
    auto it = m_spans.upper_bound(Key{file_key, start});
    // The nearest span may be too short while an earlier, longer one covers the range, so the walk
    // goes on until the file's spans run out.
    while (it != m_spans.begin()) {
        --it;
        if (it->first.first != file_key)
            break;
        const auto& span = *it->second;
        // Inclusive end: a span at 100 with 50 bytes ends at 149, so a request for [120, 139] is
        // cut from it at offset 20, length 20.
        const auto span_end = span.start + static_cast<std::int64_t>(span.bytes.size()) - 1;
        if (span_end >= end) {
            // Splicing moves the entry without invalidating its iterator, so the map needs no
            // update.
            m_order.splice(m_order.begin(), m_order, it->second);
            return span.bytes.slice(static_cast<std::size_t>(start - span.start),
                                    static_cast<std::size_t>(end - start + 1));
        }
    }
    return std::nullopt;
}

void RangeCache::put(const std::string& file_key, std::int64_t start, streaming::ByteChunk bytes)
{
    std::lock_guard lock(m_mutex);
    if (bytes.empty() || bytes.size() > m_max_item || bytes.size() > m_max_total)
        return;
    const Key key{file_key, start};
    if (const auto found = m_spans.find(key); found != m_spans.end()) {
        // One span per start offset: an equal or longer one already there is kept and only
        // refreshed, a shorter one is replaced.
        if (found->second->bytes.size() >= bytes.size()) {
            m_order.splice(m_order.begin(), m_order, found->second);
            return;
        }
        m_bytes -= found->second->bytes.size();
        m_order.erase(found->second);
        m_spans.erase(found);
    }
    // A view pinning a much larger answer is copied, so the bound counts what is really held.
    auto kept = bytes.compact();
    m_bytes += kept.size();
    m_order.push_front(Span{file_key, start, std::move(kept)});
    m_spans.emplace(key, m_order.begin());
    // The new span is at the front and fits the total by itself, so only older ones can be
    // dropped.
    shrink_locked();
}

void RangeCache::clear()
{
    std::lock_guard lock(m_mutex);
    m_order.clear();
    m_spans.clear();
    m_bytes = 0;
}

std::size_t RangeCache::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::size_t RangeCache::max_item() const
{
    std::lock_guard lock(m_mutex);
    return m_max_item;
}

// The caller must hold m_mutex, which is not recursive.
void RangeCache::shrink_locked()
{
    while (m_bytes > m_max_total && !m_order.empty()) {
        const auto& oldest = m_order.back();
        m_bytes -= oldest.bytes.size();
        m_spans.erase(Key{oldest.file_key, oldest.start});
        m_order.pop_back();
    }
}

} // namespace qv::exports::webdav
