#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "identities/bot_access.h"

namespace qv::identities {

// What the bot checks need of the media library: its mirror of the bot access rows (the registry first,
// then the library's own bot links) and the channels that hold playable files. The media library
// implements the port over its database; until it does, IndexMediaCatalog stands in.

/// What a mirrored save did: `rows` handed in, `valid` rows with `ok`, the library's `links`, `primaries`
/// and `removed`, and the registry's `central_removed` and `central_active`.
struct AccessMirrorSummary
{
    int rows = 0;
    int valid = 0;
    int links = 0;
    int primaries = 0;
    int removed = 0;
    int central_removed = 0;
    int central_active = 0;

    [[nodiscard]] nlohmann::json to_json() const;
    bool operator==(const AccessMirrorSummary&) const = default;
};

/// A channel that holds playable files, as the library knows it.
struct StreamingChannelRef
{
    std::string channel_id;
    std::string title;       // the first library name found, else the id
    std::string library_ref; // the library names, joined by ", "
    std::int64_t item_count = 0;

    bool operator==(const StreamingChannelRef&) const = default;
};

/// Thread: the awaiting coroutine's executor; blocking work runs on the implementation's runner.
class MediaCatalogPort
{
public:
    virtual ~MediaCatalogPort() = default;

    /// Rows without a channel id or bot signature are dropped; with none left nothing is written and every
    /// count is 0. Otherwise the registry gets the rows with the same tag and times to live first.
    virtual boost::asio::awaitable<Result<AccessMirrorSummary>>
    save_bot_channel_access_rows(nlohmann::json rows, SaveAccessOptions options) = 0;
    /// One record per channel, by item count (descending), then title; at most `limit` (at least 1).
    /// No Telegram request is made.
    virtual boost::asio::awaitable<Result<std::vector<StreamingChannelRef>>>
    list_streaming_channel_refs(int limit) = 0;
};

} // namespace qv::identities
