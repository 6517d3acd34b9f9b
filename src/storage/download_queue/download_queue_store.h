#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace SQLite {
class Database;
} // namespace SQLite

// download_queue.db: the persistent list of download jobs the Download page and `qvctl download queue` run.
// Every call opens its own connection (WAL, 30 s busy timeout) and closes it before returning, so any
// thread but a loop's or the GUI's event handling may call it. Status changes that depend on the current
// status are guarded in the statement itself, so a late progress report never overwrites a pause.
namespace qv::storage::download_queue {

inline constexpr const char* kFileName = "download_queue.db";

inline constexpr const char* kMissingDestination = "Destinazione download mancante";
inline constexpr const char* kFinalMissing = "File finale mancante: download non confermato";
inline constexpr const char* kFinalIncomplete = "File finale incompleto: download non confermato";
inline constexpr const char* kInterrupted = "Interrotto: ripresa automatica pronta";
inline constexpr const char* kLegacyFinalMissing = "File finale mancante: premi Riprendi per riscaricare";

/// One row of download_jobs, every column by its name.
struct DownloadJob
{
    std::int64_t id = 0;
    std::string channel_id;
    std::string message_id;
    std::string dest_path;
    std::string file_name;
    std::string batch_id;
    std::string root_name;
    std::string root_path;
    std::string relative_path;
    std::int64_t requested_bot_limit = -1;
    std::string status = "queued";
    std::string source = "manual";
    std::int64_t priority = 0;
    std::int64_t total_bytes = 0;
    std::int64_t downloaded_bytes = 0;
    double speed_bps = 0;
    std::string worker_label;
    std::int64_t attempts = 0;
    std::string error;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t started_at = 0;
    std::int64_t finished_at = 0;
};

/// Every column as a JSON object (qvctl's --json).
[[nodiscard]] nlohmann::json job_to_json(const DownloadJob& job);

[[nodiscard]] bool is_terminal_status(const std::string& status);

struct NewJob
{
    std::string channel_id;
    std::string message_id;
    std::string dest_path;
    std::string file_name;
    std::string source = "manual";
    std::int64_t priority = 0;
    std::string batch_id;
    std::string root_name;
    std::string root_path;
    std::string relative_path;
    std::optional<std::int64_t> requested_bot_limit; // none: -1
};

/// The writable fields of update_job; a field left empty is not written.
struct JobFields
{
    std::optional<std::string> error;
    std::optional<std::string> status;
    std::optional<std::int64_t> attempts;
    std::optional<double> speed_bps;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> updated_at;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> total_bytes;
    std::optional<std::string> worker_label;
    std::optional<std::int64_t> downloaded_bytes;
    std::optional<std::int64_t> requested_bot_limit;
};

struct ProgressUpdate
{
    std::int64_t id = 0;
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;
    double speed_bps = 0;
};

/// `<ROOT_DIR>/download_queue.db` (the settings' folder of data files).
[[nodiscard]] std::filesystem::path download_queue_db_path();

/// Creates the table, its added columns and its four indexes when missing.
[[nodiscard]] Result<void> init_download_queue_db(SQLite::Database& db);

/// The resume folders of a destination: `.<name>.qvparts` and `.<name>.qvmulti` beside it.
[[nodiscard]] std::vector<std::filesystem::path> resume_folders(const std::filesystem::path& dest);
/// Deletes both resume folders of a destination, never the destination itself. Errors are ignored.
void remove_resume_folders(const std::filesystem::path& dest);
/// Deletes both resume folders and, when it is shorter than the known total (or the total is unknown),
/// the destination itself. Errors are ignored.
void cleanup_partial_download_files(const DownloadJob& job);
/// The bytes of the `part_*` files in both resume folders, capped at a known total.
[[nodiscard]] std::int64_t resumable_download_bytes(const DownloadJob& job);

class DownloadQueueStore
{
public:
    /// download_queue_db_path() as it reads now.
    DownloadQueueStore();
    explicit DownloadQueueStore(std::filesystem::path file);

    [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

    /// A new connection with the schema in place.
    [[nodiscard]] Result<std::unique_ptr<SQLite::Database>> connect_download_queue_db() const;

    /// The new id; "Destinazione download mancante" (invalid_argument) for an empty destination.
    [[nodiscard]] Result<std::int64_t> create_job(const NewJob& job) const;
    /// Unfinished jobs only without `include_done`; running, queued, paused, error, done, then the rest,
    /// each by priority (high first) and id; `limit` 0 reads as 1000.
    [[nodiscard]] Result<std::vector<DownloadJob>> list_jobs(bool include_done = true, int limit = 1000) const;
    [[nodiscard]] Result<std::optional<DownloadJob>> get_job(std::int64_t id) const;
    /// Queued jobs by priority (high first), then first come first served; at least one.
    [[nodiscard]] Result<std::vector<DownloadJob>> next_queued_jobs(int limit) const;
    [[nodiscard]] Result<void> update_job(std::int64_t id, const JobFields& fields) const;
    /// Only for a running job; a total of 0 keeps the stored one. True when the row changed.
    [[nodiscard]] Result<bool> update_running_progress(const ProgressUpdate& update) const;
    /// The ids still running whose rows changed; one transaction and one time stamp.
    [[nodiscard]] Result<std::set<std::int64_t>>
    update_running_progress_many(const std::vector<ProgressUpdate>& updates) const;
    /// `done` when `path` is a regular file not shorter than the known total, else `error`.
    [[nodiscard]] Result<bool>
    complete_job(std::int64_t id, const std::filesystem::path& path, const std::string& worker_label = {}) const;
    [[nodiscard]] Result<void> mark_running(std::int64_t id, const std::string& worker_label = {}) const;
    [[nodiscard]] Result<void> set_status(std::int64_t id,
                                          const std::string& status,
                                          const std::optional<std::string>& error = std::nullopt) const;
    /// Only rows whose status is one of `only_from` change (none: any row); the count changed.
    [[nodiscard]] Result<int> set_status_from(std::int64_t id,
                                              const std::string& status,
                                              const std::vector<std::string>& only_from,
                                              const std::optional<std::string>& error = std::nullopt) const;
    [[nodiscard]] Result<int> set_many_status(const std::vector<std::int64_t>& ids,
                                              const std::string& status,
                                              const std::optional<std::string>& error = std::nullopt) const;
    /// Back to `queued` from any status but done; with `clean_partial` the resume state is deleted.
    [[nodiscard]] Result<bool> prepare_retry(std::int64_t id, bool clean_partial = true) const;
    [[nodiscard]] Result<int> prepare_many_retry(const std::vector<std::int64_t>& ids,
                                                 bool clean_partial = true) const;
    /// Running jobs left by a previous run go back to queued.
    [[nodiscard]] Result<int> recover_interrupted_jobs() const;
    /// Error jobs whose file turned out complete become done; old missing-file jobs are removed.
    [[nodiscard]] Result<int> reconcile_completed_jobs() const;
    [[nodiscard]] Result<int> clear_terminal_jobs() const;

private:
    std::filesystem::path m_file;
};

} // namespace qv::storage::download_queue
