#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::bot_access {
class BotAccessDb;
}
namespace qv::identities {
class UploadLibraryBots;
}
namespace qv::identities::scheduler {
class BotRuntimeManager;
}

// Which bots may upload into a channel, best first: the registry's senders and admins of the channel,
// then the bots of the media libraries stored there, then (when the channel has no registered bot) the
// other configured bots as candidates to probe; narrowed by the bot scheduler. Records are the token
// records of the configuration (token included) with the keys below. And the two predicates that split
// files between the bot lane and the account's lane.
// Thread: any; blocking (the settings, bot_access.db, the media library).
namespace qv::transfers::upload {

struct UploadTunables;

/// Where the records come from; a missing source is left out and the others still contribute.
struct BotRecordSources
{
    const UploadTunables* tunables = nullptr;                // none: the process's
    const storage::bot_access::BotAccessDb* access = nullptr; // the permission registry
    identities::UploadLibraryBots* library = nullptr;         // the media library's bot links
    const identities::scheduler::BotRuntimeManager* scheduler = nullptr;
    /// The configured token records; none: identities' configured_token_records of every token.
    std::function<std::vector<nlohmann::json>()> token_records;
};

/// The configured tokens an upload may use (not the primary bot, not the end-user bot, not empty), in
/// configuration order, by bot key and by signature.
struct UploadTokenMaps
{
    std::vector<std::string> order; // bot keys
    std::map<std::string, nlohmann::json> by_key;
    std::map<std::string, nlohmann::json> by_sig;
};

[[nodiscard]] UploadTokenMaps configured_upload_bot_records(const BotRecordSources& sources);

/// The channel's upload bot records, best first. Never fails: a failing source is skipped.
[[nodiscard]] std::vector<nlohmann::json> bot_records_for_channel(const std::string& channel_id,
                                                                  const BotRecordSources& sources);

/// The stored access rows read directly, for when the registry's own record builder fails: rows that
/// grant send or admin, matched to a token by key or signature, primary first, then by label.
[[nodiscard]] std::vector<nlohmann::json> channel_access_upload_records(const std::string& channel_id,
                                                                        const UploadTokenMaps& maps,
                                                                        const BotRecordSources& sources);

/// The records not flagged `upload_candidate_probe`, in order; anything but an object is dropped.
[[nodiscard]] std::vector<nlohmann::json> valid_upload_bot_records(const std::vector<nlohmann::json>& records);

/// 0 <= size <= BOT_FILE_MAX; a value that is no whole number gives false.
[[nodiscard]] bool bot_can_upload_size(const nlohmann::json& total_size, const UploadTunables& tunables);

/// Whether the account's lane may take a file waiting for the bot lane.
[[nodiscard]] bool allow_client_spillover_from_bot_queue(std::int64_t pending_bot_count,
                                                         bool bot_ready,
                                                         std::int64_t active_bot_limit);

} // namespace qv::transfers::upload
