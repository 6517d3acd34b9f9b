#include "streaming/streamer/small_range_cache.h"

#include <algorithm>

namespace qv::streaming {

SmallRangeCache::SmallRangeCache(std::int64_t max_bytes, std::int64_t max_entries)
    : m_max_bytes(std::max<std::int64_t>(0, max_bytes))
    , m_max_entries(std::max<std::int64_t>(1, max_entries))
{}

void SmallRangeCache::touch(std::list<Entry>::iterator entry)
{
    m_order.splice(m_order.end(), m_order, entry);
}

std::optional<ByteChunk> SmallRangeCache::get(std::string_view channel_id,
                                              std::string_view message_id,
                                              std::int64_t start,
                                              std::int64_t end)
{
    const auto span = end - start + 1;
    if (!enabled() || span <= 0 || span > m_max_bytes)
        return std::nullopt;
    const auto found = m_index.find(Key{start, end, std::string(channel_id), std::string(message_id)});
    if (found == m_index.end())
        return std::nullopt;
    touch(found->second);
    return found->second->value;
}

void SmallRangeCache::put(std::string_view channel_id,
                          std::string_view message_id,
                          std::int64_t start,
                          std::int64_t end,
                          const ByteChunk& bytes)
{
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (!enabled() || length == 0 || length > m_max_bytes)
        return;
    Key key{start, end, std::string(channel_id), std::string(message_id)};
    if (const auto found = m_index.find(key); found != m_index.end()) {
        m_bytes -= static_cast<std::int64_t>(found->second->value.size());
        m_order.erase(found->second);
        m_index.erase(found);
    }
    // A small span cut from a 1 MiB answer would otherwise pin the whole answer past the byte limit.
    m_order.push_back(Entry{key, bytes.compact()});
    m_index.emplace(std::move(key), std::prev(m_order.end()));
    m_bytes += length;
    while (!m_order.empty() &&
           (static_cast<std::int64_t>(m_order.size()) > m_max_entries || m_bytes > m_max_bytes)) {
        m_bytes -= static_cast<std::int64_t>(m_order.front().value.size());
        m_index.erase(m_order.front().key);
        m_order.pop_front();
    }
}

std::optional<ByteChunk> SmallRangeCache::get_span(std::string_view channel_id,
                                                   std::string_view message_id,
                                                   std::int64_t start,
                                                   std::int64_t end)
{
    if (!enabled() || end < start)
        return std::nullopt;
    if (auto exact = get(channel_id, message_id, start, end))
        return exact;
    const auto wanted = end - start + 1;
    for (auto it = m_order.end(); it != m_order.begin();) {
        --it;
        const auto& [first, last, channel, message] = it->key;
        if (channel != channel_id || message != message_id || start < first || start > last)
            continue;
        const auto offset = start - first;
        const auto length = std::min(static_cast<std::int64_t>(it->value.size()) - offset, wanted);
        if (length <= 0)
            continue;
        auto bytes = it->value.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
        touch(it);
        return bytes;
    }
    return std::nullopt;
}

std::int64_t range_length(std::int64_t file_size, std::int64_t start, std::int64_t end)
{
    if (file_size <= 0)
        return 0;
    end = std::min(end, file_size - 1);
    start = std::max<std::int64_t>(start, 0);
    return end < start ? 0 : end - start + 1;
}

} // namespace qv::streaming
