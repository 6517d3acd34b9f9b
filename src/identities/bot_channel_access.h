#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "identities/media_catalog_port.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/client.h"

namespace qv {
class BlockingRunner;
}

// What each registered bot can do in each of the user's channels, learned from Telegram. Short-lived bot
// clients (settings bots) only read one message by id and learn their own names; every right is read
// through the user account. Nothing here invites or promotes (bot_promotion.h does). The rows found go to
// the registry through the media library's mirror.
// Thread: every coroutine runs on the user account's loop (the executor of its client); settings, SQLite and
// the session folder are reached through the runner.
namespace qv::identities {

/// Status, role and detail words of the detection rows.
namespace detection_words {
inline constexpr std::string_view kReadOk = "lettura ok";
inline constexpr std::string_view kUnusable = "non utilizzabile";
inline constexpr std::string_view kRoleCreator = "creator";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "membro";
inline constexpr std::string_view kRoleAbsent = "assente";
inline constexpr std::string_view kRoleReadAccess = "accesso lettura";
inline constexpr std::string_view kRoleError = "errore";
inline constexpr std::string_view kRoleRuntime = "runtime";
} // namespace detection_words

inline constexpr const char* kNoApiCredentials =
    "api_id/api_hash non disponibili: effettua login con l'account principale";

/// What the operations run with. Cheap to copy; everything it points to outlives the runs.
struct BotChannelServices
{
    std::shared_ptr<mtproto::ClientFactory> factory;       // makes the settings bots' clients
    qv::Clock* clock = nullptr;                            // pauses, throttles, last_checked
    qv::BlockingRunner* runner = nullptr;                  // settings, credentials row, session folder
    std::shared_ptr<MediaCatalogPort> catalog;             // stores the rows; lists the playable channels
    std::shared_ptr<AsyncBotAccess> registry;              // reads the registry
    std::shared_ptr<scheduler::AsyncBotRuntime> scheduler; // null: the scheduler hooks do nothing
};

/// A started settings bot. Holds its token: hand on `sig`, show display_name().
struct BotRuntime
{
    std::string token;
    std::shared_ptr<mtproto::Client> client;
    std::string token_id;
    std::string sig;
    std::string username;
    std::string first_name;
    std::string name; // first and last name, else the user name, else the masked token
    std::string error;

    /// "@username", else name, else first_name, else the masked token.
    [[nodiscard]] std::string display_name() const;
    /// The metadata record (token_id, token_sig, username, first_name, name, display_name, status, error,
    /// last_checked in Unix seconds of `clock`).
    [[nodiscard]] nlohmann::json meta(const qv::Clock& clock) const;
    [[nodiscard]] nlohmann::json meta(const qv::Clock& clock, std::string_view status) const;
    /// The scheduler's view of the bot: its signature, token id, user name and display name.
    [[nodiscard]] scheduler::Candidate candidate() const;
};

/// The metadata record of a token whose bot did not start.
[[nodiscard]] nlohmann::json
failed_bot_meta(std::string_view token, std::string_view reason, const qv::Clock& clock);

/// A channel to check; a run keeps records with a channel id, the title falling back to the name, then the
/// id.
struct ChannelRecord
{
    std::string channel_id;
    std::string title;
    std::string name;
    std::string library_ref;
};

/// The records with a channel id, titles filled in.
[[nodiscard]] std::vector<ChannelRecord> normalize_channel_records(const std::vector<ChannelRecord>& records);

// ---- reading errors and permission answers ----

/// The error's text trimmed, else its kind's name. Callers that hold a token redact it (redact_token).
[[nodiscard]] std::string safe_reason(const std::exception& error);
/// Telegram said the user is not a participant (and not that it already is one).
[[nodiscard]] bool says_not_participant(std::string_view text);
/// The wait a detail names: "A wait of 37 seconds", "FLOOD_WAIT 37", "FloodWait 37s" give 37; 0 for none.
[[nodiscard]] std::int64_t detail_flood_seconds(std::string_view detail);
/// The same for an error: its own seconds when Telegram gave them, else its text.
[[nodiscard]] std::int64_t error_flood_seconds(const std::exception& error);

/// The rights tests on a participant answer.
[[nodiscard]] bool is_operational(const mtproto::ParticipantInfo& answer);
[[nodiscard]] bool can_add_admins(const mtproto::ParticipantInfo& answer);
[[nodiscard]] bool is_promote_capable(const mtproto::ParticipantInfo& answer);
[[nodiscard]] bool is_admin_without_rights(const mtproto::ParticipantInfo& answer);

/// The rights fields of a row from an answer (or none), whether the bot read the channel, and the detail.
[[nodiscard]] nlohmann::json permission_flags(const std::optional<mtproto::ParticipantInfo>& answer,
                                              bool readable,
                                              std::string_view detail);
/// The base fields of a row (token keys, names, channel).
[[nodiscard]] nlohmann::json base_fields(const BotRuntime& runtime, const ChannelRecord& channel);
/// `base` with every access flag false, `ok` false and the given status, role and detail.
[[nodiscard]] nlohmann::json fixed_status_row(nlohmann::json base,
                                              std::string_view status,
                                              std::string_view role,
                                              std::string_view detail);
/// The row of a token that did not start ("errore bot"), or of a pair the scheduler deferred ("rinviato").
[[nodiscard]] nlohmann::json
bot_error_row(std::string_view token, const ChannelRecord& channel, std::string_view reason);
[[nodiscard]] nlohmann::json
postponed_row(const BotRuntime& runtime, const ChannelRecord& channel, std::string_view reason);
/// Whether the row grants any access flag.
[[nodiscard]] bool row_has_access(const nlohmann::json& row);
/// Admin with send, edit and delete.
[[nodiscard]] bool row_message_perms(const nlohmann::json& row);

// ---- bot runtimes ----

/// Starts the settings bot of `token` on <ROOT_DIR>/plugin/server/settings_bots/settings_bot_<token_id>
/// with the account's API pair (the main client's, else the stored credentials row). A token whose id is
/// not all digits fails before any file is touched. Throws the start's failure (tokens masked).
mtproto::Task<BotRuntime>
start_bot_runtime(const BotChannelServices& services, std::string token, mtproto::Client* main_client);
/// Disconnects each; failures are logged and the next one is closed.
mtproto::Task<void> close_bot_runtimes(std::vector<BotRuntime> runtimes);
/// Metadata records in token order, at most `concurrency` bots connected at once.
mtproto::Task<std::vector<nlohmann::json>> resolve_bot_metadata(const BotChannelServices& services,
                                                                std::vector<std::string> tokens,
                                                                mtproto::Client* main_client,
                                                                int concurrency);

struct ReadCheck
{
    bool ok = false;
    std::string reason;
};

/// The bot's own view of a channel: its admin rights there, else whether it reads message 1 by id.
mtproto::Task<ReadCheck> bot_can_read_channel(const BotRuntime& runtime, std::string channel_id);
/// One row for the pair; never changes anything in Telegram. A failed check (a flood wait, a time-out, an
/// unresolved channel) gives "non leggibile"; only Telegram's answer that the bot is not a participant
/// gives "assente" and asks the registry to prune.
mtproto::Task<nlohmann::json> detect_bot_channel_permissions(const BotRuntime& runtime,
                                                             ChannelRecord channel,
                                                             mtproto::Client* main_client);

// ---- runs over bots and channels ----

/// Called on the loop; a failure inside is ignored.
struct RunCallbacks
{
    std::function<void(int done, int total, const nlohmann::json& row)> progress;
    std::function<void(const std::string& text)> status;
};

struct DetectionOptions
{
    int concurrency = 3;
    int request_delay_ms = 500;
    RunCallbacks callbacks;
};

/// What a run over bots and channels gives.
struct BotChannelRun
{
    std::vector<nlohmann::json> rows;                   // in the order the pairs finished
    nlohmann::json metadata = nlohmann::json::object(); // by token signature
    nlohmann::json summary = nlohmann::json::object();  // the mirror's, or the fallback
};

using DetectionResult = BotChannelRun;

/// Bots one after another; a bot's channels in parallel up to `concurrency`, request starts spaced by the
/// pause, each pair under a scheduler lease ("settings"/"detect_channel"), a bot's pairs taking its lease in
/// turn. Saved with the tag "settings_detect". An unexpected failure ends the run (its bot closed first).
mtproto::Task<DetectionResult> detect_registered_bots_in_channels(const BotChannelServices& services,
                                                                  std::vector<std::string> tokens,
                                                                  std::vector<ChannelRecord> channels,
                                                                  mtproto::Client* main_client,
                                                                  DetectionOptions options);

struct MatrixOptions
{
    std::string action{"check"}; // or "promote": reads the admin rights bots have, never promotes
    int concurrency = 4;
    int request_delay_ms = 0;
    RunCallbacks callbacks;
};

struct MatrixResult
{
    std::vector<nlohmann::json> rows;
    nlohmann::json metadata = nlohmann::json::object();
};

/// The detection's shape without leases, with the matrix's statuses; saved with "settings_<action>".
mtproto::Task<MatrixResult> run_bot_channel_matrix(const BotChannelServices& services,
                                                   std::vector<std::string> tokens,
                                                   std::vector<ChannelRecord> channels,
                                                   mtproto::Client* main_client,
                                                   MatrixOptions options);

// ---- availability ----

/// Each reference (id, channel title or library name; trimmed, case ignored) to a channel id, by the
/// channels that hold playable files; an unmatched reference maps to itself. No Telegram request.
mtproto::Task<std::map<std::string, std::string>>
resolve_channel_refs_for_access(const BotChannelServices& services, std::vector<std::string> refs);
/// How many usable bots the channels have for `permission`: state, valid_bots, available_bots,
/// flood_bots, channels, per_channel, detail.
mtproto::Task<nlohmann::json> summarize_bot_availability_for_channels(const BotChannelServices& services,
                                                                      std::vector<std::string> refs,
                                                                      std::string permission);

} // namespace qv::identities
