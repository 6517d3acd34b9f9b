#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "identities/library_bot_sync.h"
#include "media/publishing/account_calls.h"
#include "mtproto/types.h"
#include "storage/media/media_db.h"
#include "storage/media/media_rows.h"

namespace qv {
class ProcessLock;
} // namespace qv

// The publication of the media database to the user's backup channels: per channel the chosen TV-app
// snapshots, each with its incremental patch and manifest, then the encrypted desktop backup; the registry
// of snapshot documents and its trimming. A publication is a job on its own thread: snapshots, patches,
// compression, encryption and digests run there, each Telegram call is submitted to the account's loop,
// and the documents go through one upload lane per channel (the account on a connection of its own).
// Its journal (publish_journal.json in the state folder) lets a run killed at any moment be completed by
// the next one without sending anything twice. Thread: a job's own.
namespace qv::media::publishing {

inline constexpr const char* kPublishJournalName = "publish_journal.json";
inline constexpr const char* kBusyText = "Pubblicazione o ripristino media già in corso.";

/// QUIVERLY_MEDIA_DB_TELEGRAM_MAX_BYTES (default 1992294400), read once.
[[nodiscard]] std::int64_t TELEGRAM_SAFE_UPLOAD_LIMIT();

/// full, no_music, music_only in that order, from the given words or the setting; aliases mapped.
[[nodiscard]] std::vector<std::string> normalize_publish_variants(const storage::media::MediaDb& media,
                                                                  const std::vector<std::string>& variants);
/// The given channels or the setting default_media_backup_channels: trimmed, no empty or repeated entry.
[[nodiscard]] std::vector<std::string> parse_channels(const storage::media::MediaDb& media,
                                                      const std::vector<std::string>& channels);
/// The channel's peer: "-…" read as it is, 8 or more digits get -100, other text as an integer.
[[nodiscard]] Result<mtproto::PeerId> telegram_channel_entity(std::string_view channel_id);

/// One publication or restore at a time per data root, across processes: the lock or kBusyText.
[[nodiscard]] Result<std::unique_ptr<qv::ProcessLock>>
take_publication_lock(const storage::media::MediaDb& media);

/// The registry, newest first (created_at, then id, descending).
[[nodiscard]] Result<storage::media::Rows>
list_remote_media_db_versions(const storage::media::MediaDb& media);
/// Keeps the newest `limit` rows (none: the setting media_db_keep_versions, default 5; at least 1).
[[nodiscard]] Result<void> keep_only_last_n_versions(const storage::media::MediaDb& media,
                                                     std::optional<std::int64_t> limit = std::nullopt);

struct PublishRequest
{
    std::vector<std::string> channels; // empty: the setting
    bool encrypted = true;
    bool include_plain_for_android = true;
    std::vector<std::string> variants; // empty: the setting
    /// The library bots' getMe for the TV-app snapshots' name refresh; none: not refreshed.
    identities::BotGetMe get_me;
    /// The desktop snapshot's bot management tables; none: the bot database's own export.
    std::function<Result<void>(const std::filesystem::path&)> export_bot_management;
    /// Bound of one document's send (upload included).
    std::chrono::milliseconds send_bound{std::chrono::minutes(30)};
    /// (channel, bytes sent, bytes in total, remote name), on the channel's upload lane's thread.
    std::function<void(const std::string&, std::int64_t, std::int64_t, const std::string&)> progress;
    /// Called before each hand-over and after each landing, with the document's remote name (the kill
    /// points of tests, and the page's status line).
    std::function<void(std::string_view step, const std::string& remote_name)> step;
    /// Hears the run's notices meant for a person (the completion of an interrupted run).
    std::function<void(const std::string&)> notice;
};

struct PublishOutcome
{
    /// The entries in the order the documents were handled.
    std::vector<nlohmann::json> results;
    bool resumed = false;
    /// A snapshot did not land, the TV app's copies were asked for and none was left to send, or nothing
    /// landed at all: no success, and the registry is not trimmed.
    bool failed = false;
};

/// The publication; an open journal is completed first. Refusals are errors with their text.
[[nodiscard]] Result<PublishOutcome> upload_media_db_to_channels(const storage::media::MediaDb& media,
                                                                 const AccountCalls& account,
                                                                 const PublishRequest& request);

} // namespace qv::media::publishing
