#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {
class Clock;
} // namespace qv

// The Telegraph publisher's coordination store: <bot dir>/.telegraph_catalog/telegraph_catalog_state.db,
// shared by every thread and local process that publishes for one bot config folder. It keeps the
// deep-link tokens of folders and files, one generation lease per catalogue root, the one pacing and
// back-off row of every Telegraph call, a checkpoint per published page and free key/value entries.
// Every operation takes the path of the bot's config.json (which fixes only the folder), opens its own
// connection, finishes its transaction and closes it. Blocking: run on worker threads. Nothing here talks
// to Telegraph.
namespace qv::storage::telegraph {

inline constexpr std::string_view kStateDir = ".telegraph_catalog";
inline constexpr std::string_view kStateFile = "telegraph_catalog_state.db";
inline constexpr std::int64_t kSchemaApplicationId = 1364607828; // "QVCT"
inline constexpr int kSchemaVersion = 1;
inline constexpr std::string_view kLegacyTokensMetaKey = "legacy_tokens_v1";
inline constexpr double kDefaultApiIntervalSec = 2.0;
inline constexpr double kMinApiIntervalSec = 1.5;
inline constexpr double kMaxApiIntervalSec = 12.0;
inline constexpr double kLeaseSeconds = 1800;
inline constexpr std::size_t kSqliteBatchSize = 800;

/// Wall-clock Unix time in seconds of the store's clock (the system clock unless a test set one).
[[nodiscard]] double now_seconds();

/// Absolute path of the store; creates the private folder (0700, a real folder of this user) and copies
/// the legacy file beside config.json into it when the store does not exist yet.
[[nodiscard]] Result<std::filesystem::path> state_path(const std::filesystem::path& config_path);
/// The store's path + ".api.lock": held around each Telegraph API call.
[[nodiscard]] Result<std::filesystem::path> api_process_lock_path(const std::filesystem::path& config_path);

/// A catalogue file's reference, both parts trimmed.
struct FileRef
{
    std::string message_id;
    std::string channel_id;

    bool operator==(const FileRef&) const = default;
};

/// The identity text of a file reference: the JSON array [message, channel], compact, raw UTF-8.
[[nodiscard]] std::string file_target_key(const FileRef& ref);

/// The folder's token (allocated on first use); empty for an empty folder id.
[[nodiscard]] Result<std::string> token_for_folder(const std::filesystem::path& config_path,
                                                   std::string_view folder_id);
/// Folder id -> token in first-seen order (trimmed, empty ids and repeats dropped), in one transaction.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>>
tokens_for_folders(const std::filesystem::path& config_path, const std::vector<std::string>& folder_ids);
/// File reference -> token in first-seen order (pairs with an empty member and repeats dropped).
[[nodiscard]] Result<std::vector<std::pair<FileRef, std::string>>>
tokens_for_files(const std::filesystem::path& config_path, const std::vector<FileRef>& refs);
/// The folder of a token, or empty text.
[[nodiscard]] Result<std::string> folder_for_token(const std::filesystem::path& config_path,
                                                   std::string_view token);
/// The file of a token, or two empty texts.
[[nodiscard]] Result<FileRef> file_for_token(const std::filesystem::path& config_path,
                                             std::string_view token);

/// Imports the legacy manifest (token -> folder id); refuses a folder with two tokens and any conflict with
/// stored tokens, importing nothing then. Returns the rows inserted.
[[nodiscard]] Result<int>
import_legacy_tokens(const std::filesystem::path& config_path,
                     const std::vector<std::pair<std::string, std::string>>& manifest);
[[nodiscard]] Result<bool> legacy_tokens_migrated(const std::filesystem::path& config_path);
[[nodiscard]] Result<void> mark_legacy_tokens_migrated(const std::filesystem::path& config_path);

[[nodiscard]] Result<std::string> meta_value(const std::filesystem::path& config_path, std::string_view key);
[[nodiscard]] Result<void>
set_meta_value(const std::filesystem::path& config_path, std::string_view key, std::string_view value);

/// "<pid>-<thread id>-<12 hex of a random UUID>": a new identity on every call.
[[nodiscard]] std::string new_owner();
/// True when `owner` now holds the root's lease, for max(30, ttl) seconds (1800 for 0).
[[nodiscard]] Result<bool> acquire_generation_lease(const std::filesystem::path& config_path,
                                                    std::string_view root_folder_id,
                                                    std::string_view owner,
                                                    std::string_view signature = {},
                                                    double ttl_seconds = kLeaseSeconds);
/// Gives the root's lease to `owner` whoever held it: only for a holder known dead (no generation runs).
[[nodiscard]] Result<void> take_over_generation_lease(const std::filesystem::path& config_path,
                                                      std::string_view root_folder_id,
                                                      std::string_view owner,
                                                      double ttl_seconds = kLeaseSeconds);
/// True when this owner's row was extended (its end is not looked at).
[[nodiscard]] Result<bool> renew_generation_lease(const std::filesystem::path& config_path,
                                                  std::string_view root_folder_id,
                                                  std::string_view owner,
                                                  double ttl_seconds = kLeaseSeconds);
[[nodiscard]] Result<void> release_generation_lease(const std::filesystem::path& config_path,
                                                    std::string_view root_folder_id,
                                                    std::string_view owner);

struct PublisherStatus
{
    double wait = 0;
    double server_wait = 0;
    double transient_wait = 0;
    double paced_wait = 0;
    std::string last_error;
    int transient_failures = 0;
};

/// The pacing row as stored.
struct PublisherRow
{
    double blocked_until = 0;
    double transient_until = 0;
    double next_request_at = 0;
    double api_interval = kDefaultApiIntervalSec;
    int success_streak = 0;
    int transient_failures = 0;
    std::string last_error;
    double updated_at = 0;
};

/// Read without creating the row; zeros on a fresh store.
[[nodiscard]] Result<PublisherStatus> publisher_status(const std::filesystem::path& config_path);
/// (seconds to wait before the next request, true when a server flood wait runs).
[[nodiscard]] Result<std::pair<double, bool>> publisher_wait(const std::filesystem::path& config_path);
/// Reserves the next request start; the further seconds to wait before sending.
[[nodiscard]] Result<double> reserve_publisher_slot(const std::filesystem::path& config_path);
/// Enters (or extends) a server flood wait; the whole seconds blocked, at least 1.
[[nodiscard]] Result<int>
record_flood(const std::filesystem::path& config_path, int seconds, std::string_view error = {});
[[nodiscard]] Result<void> record_api_success(const std::filesystem::path& config_path);
/// Enters (or extends) the transient back-off; its whole seconds, at least 1.
[[nodiscard]] Result<int> record_transient_failure(const std::filesystem::path& config_path,
                                                   std::string_view error = {});
/// The row, or none when no write has made it yet.
[[nodiscard]] Result<std::optional<PublisherRow>> publisher_row(const std::filesystem::path& config_path);

struct PageRecord
{
    std::string root_folder_id;
    std::string logical_key;
    std::string content_hash;
    std::string path;
    std::string url;
    std::string title;
    double updated_at = 0;
};

[[nodiscard]] Result<std::optional<PageRecord>> page_record(const std::filesystem::path& config_path,
                                                            std::string_view root_folder_id,
                                                            std::string_view logical_key);
/// Records a page published without a checkpoint (empty hash); never replaces a record. True when inserted.
[[nodiscard]] Result<bool> seed_page_record(const std::filesystem::path& config_path,
                                            std::string_view root_folder_id,
                                            std::string_view logical_key,
                                            std::string_view path,
                                            std::string_view url,
                                            std::string_view title = {});
[[nodiscard]] Result<void> save_page_record(const std::filesystem::path& config_path,
                                            std::string_view root_folder_id,
                                            std::string_view logical_key,
                                            std::string_view content_hash,
                                            std::string_view path,
                                            std::string_view url,
                                            std::string_view title);

/// What `qvctl mainbot telegraph store` shows.
struct StoreInfo
{
    std::filesystem::path path;
    unsigned folder_mode = 0;
    unsigned file_mode = 0;
    std::int64_t application_id = 0;
    int user_version = 0;
};

[[nodiscard]] Result<StoreInfo> store_info(const std::filesystem::path& config_path);

namespace testing {
/// The store's time source (none: the system clock). Process-wide; set before any thread uses the store.
void set_clock(const Clock* clock);
/// Forgets which stores this process has seen complete and imported, as a new process would.
void forget_process_state();
/// The user the private folder and the store must belong to (none: this process's effective user), so a
/// test run by any user can present a file of someone else.
void set_owner_uid(std::optional<unsigned> uid);
} // namespace testing

} // namespace qv::storage::telegraph
