/*
 * Builds document locations and log text from file properties, and caches those properties per
 * channel, message and client. The cache pairs a list, which owns the entries in insertion order,
 * with a map from key to list iterator. Both change together in each method, since a map entry
 * left behind would hold a dangling iterator. The caller passes in the time, and nothing here
 * locks.
 */
#include "streaming/streamer/file_properties.h"

#include <fmt/format.h>

namespace qv::streaming {

mtproto::DocumentLocation FileProperties::location() const
{
    // Absent fields turn into 0 or empty bytes without an error, so check props_are_raw_usable()
    // first.
    return mtproto::DocumentLocation{
        id.value_or(0), access_hash.value_or(0), file_reference.value_or(mtproto::Bytes{}), {}};
}

std::string FileProperties::describe() const
{
    return fmt::format("{{file_size: {}, mime_type: {}, file_name: {}, id: {}, dc_id: {}, client: {}}}",
                       file_size,
                       mime_type,
                       file_name,
                       id ? std::to_string(*id) : "None",
                       dc_id ? std::to_string(*dc_id) : "None",
                       stream_client_id ? std::to_string(*stream_client_id) : "None");
}

bool props_are_raw_usable(const FileProperties& props)
{
    return props.id && *props.id != 0 && props.access_hash && *props.access_hash != 0 &&
           props.file_reference.has_value() && props.dc_id && *props.dc_id != 0 && props.file_size != 0;
}

PropertiesCache::Key PropertiesCache::key(std::string_view channel_id,
                                          std::string_view message_id,
                                          std::optional<mtproto::ClientId> client)
{
    // A client's number as text can't equal "*", so the clientless entry never collides with a
    // client's.
    return {std::string(channel_id), std::string(message_id), client ? std::to_string(*client) : "*"};
}

std::optional<FileProperties> PropertiesCache::get(const Key& key, TimePoint now)
{
    const auto found = m_index.find(key);
    if (found == m_index.end())
        return std::nullopt;
    const auto entry = found->second;
    // An entry stored at t is served until just before t + 1200 s; at exactly that moment it is
    // dropped.
    if (entry->expires <= now || !props_are_raw_usable(entry->props)) {
        m_order.erase(entry);
        m_index.erase(found);
        return std::nullopt;
    }
    return entry->props;
}

void PropertiesCache::store(const Key& key, const FileProperties& props, TimePoint now)
{
    // Unusable properties leave an existing entry for the key as it was.
    if (!props_are_raw_usable(props))
        return;
    const auto expires = now + kTtl;
    if (const auto found = m_index.find(key); found != m_index.end()) {
        found->second->expires = expires;
        found->second->props = props;
    } else {
        m_order.push_back(Entry{key, expires, props});
        m_index.emplace(key, std::prev(m_order.end()));
    }
    if (m_order.size() <= kSoftLimit)
        return;
    std::size_t scanned = 0;
    // An overwrite renews the expiry but not the place, so a live entry may precede expired ones
    // and the scan can't stop there.
    for (auto it = m_order.begin(); it != m_order.end() && scanned < kTrimScan; ++scanned) {
        if (it->expires <= now) {
            // The map goes first: erasing the list node destroys the key used here.
            m_index.erase(it->key);
            it = m_order.erase(it);
        } else {
            ++it;
        }
    }
}

void PropertiesCache::forget(std::string_view channel_id,
                             std::string_view message_id,
                             std::optional<mtproto::ClientId> client)
{
    if (client) {
        const auto found = m_index.find(key(channel_id, message_id, client));
        if (found != m_index.end()) {
            m_order.erase(found->second);
            m_index.erase(found);
        }
        return;
    }
    for (auto it = m_order.begin(); it != m_order.end();) {
        if (std::get<0>(it->key) == channel_id && std::get<1>(it->key) == message_id) {
            m_index.erase(it->key);
            it = m_order.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace qv::streaming
