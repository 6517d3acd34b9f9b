#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "mtproto/types.h"

namespace qv::streaming {

/// A document as one client sees it: what a raw read needs (identity, reference, DC) and what a response
/// shows (size, name, type). The reference and access hash belong to the client that read them.
/// Properties that the routes take from the index carry only size, name and type.
struct FileProperties
{
    std::int64_t file_size = 0; // 0: unknown (a photo has none)
    std::string mime_type;
    std::string file_name;
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> access_hash;
    std::optional<mtproto::Bytes> file_reference; // an empty reference still counts as present
    std::optional<int> dc_id;
    std::optional<mtproto::ClientId> stream_client_id; // the client that read them

    /// The document location of a raw read (empty thumbnail size: the file itself).
    [[nodiscard]] mtproto::DocumentLocation location() const;
    /// For logs: the fields without the reference's bytes.
    [[nodiscard]] std::string describe() const;
};

/// `id`, `access_hash`, `file_reference`, `dc_id` and `file_size` all present and none of them 0.
[[nodiscard]] bool props_are_raw_usable(const FileProperties& props);

/// File properties per (channel, message, client), kept 1200 s on the steady clock; only raw-usable ones
/// are stored. Insertion order is kept (an overwrite keeps its place); above 512 entries a store looks at
/// the first 128 and drops the expired ones among them, so a store never costs more than that.
/// Thread: the streamer's loop only.
class PropertiesCache final
{
public:
    using Key = std::tuple<std::string, std::string, std::string>;
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::seconds kTtl{1200};
    static constexpr std::size_t kSoftLimit = 512;
    static constexpr std::size_t kTrimScan = 128;

    /// (channel, message, client identity or "*"), all as text.
    [[nodiscard]] static Key
    key(std::string_view channel_id, std::string_view message_id, std::optional<mtproto::ClientId> client);

    /// A copy of the live entry; an expired or unusable entry is removed on the way.
    [[nodiscard]] std::optional<FileProperties> get(const Key& key, TimePoint now);
    void store(const Key& key, const FileProperties& props, TimePoint now);
    /// With a client its entry; without one every entry of the channel and message.
    void
    forget(std::string_view channel_id, std::string_view message_id, std::optional<mtproto::ClientId> client);

    [[nodiscard]] std::size_t size() const { return m_order.size(); }

private:
    struct Entry
    {
        Key key;
        TimePoint expires;
        FileProperties props;
    };

    std::list<Entry> m_order;
    std::map<Key, std::list<Entry>::iterator> m_index;
};

} // namespace qv::streaming
