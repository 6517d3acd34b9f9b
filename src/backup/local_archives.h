#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The backup folder as the Settings page and qvctl see it: the rows of its list, the retention that keeps
// the newest archives, and the decision of the daily or weekly schedule. Reads the folder, deletes only
// archives this program names.
namespace qv::backup {

/// One row of the backup list: a local archive or a Drive file.
struct BackupRow
{
    std::string source; // "local" or "drive"
    std::string name;
    std::string id; // the full local path, or the Drive file id
    std::int64_t size = 0;
    std::int64_t ts = 0;  // seconds since the epoch
    std::string date_str; // local rows: local "YYYY-mm-dd HH:MM:SS"; Drive rows: Drive's text
    bool enc = false;
};

/// True for "quiverly-backup-<YYYYmmdd-HHMMSS>[-N].zip" and the same with ".enc": the only names
/// retention counts and deletes, so that a folder shared with the person's own zips loses none of them.
[[nodiscard]] bool is_own_archive_name(std::string_view name);

/// Regular files directly in `folder` named .zip, .enc or .zip.enc whose lower-case name contains the
/// lower-case `filter`, newest first. A missing folder gives none.
[[nodiscard]] std::vector<BackupRow> local_backup_rows(const std::filesystem::path& folder,
                                                       std::string_view filter = {});

/// The Drive rows whose lower-case name contains the lower-case `filter`.
[[nodiscard]] std::vector<BackupRow> filter_rows(const std::vector<BackupRow>& rows, std::string_view filter);

/// "<all> (Locali: <n>)", with " | Drive: <m>" inside the brackets when Drive is connected.
[[nodiscard]] std::string backup_count_label(std::size_t local_rows, std::size_t drive_rows, bool drive);

struct RetentionOutcome
{
    std::vector<std::filesystem::path> removed;
    std::vector<std::string> errors; // "<path>: <error>"
};

/// Keeps the newest `keep` (at least 1) of this program's archives directly in `folder` and deletes the
/// others; `keep_always` (the archive just made) is never deleted and counts among the kept.
[[nodiscard]] RetentionOutcome
apply_retention(const std::filesystem::path& folder, int keep, const std::filesystem::path& keep_always = {});

/// Seconds since the epoch of an RFC 3339 text ("2026-01-02T03:04:05.123Z", "...+02:00"); 0 when unreadable.
[[nodiscard]] std::int64_t parse_rfc3339(std::string_view text);

/// The schedule's decision for one tick: the key to remember and run under, or none.
/// `now` is read in local time; `config` holds BACKUP_ENABLED, BACKUP_FREQ, BACKUP_TIME, BACKUP_WEEKDAY.
/// A tick while a backup runs still takes the slot (the key is returned, `run` false).
struct ScheduleTick
{
    std::string key;
    bool run = false;
};

[[nodiscard]] std::optional<ScheduleTick> schedule_tick(const nlohmann::json& config,
                                                        std::chrono::system_clock::time_point now,
                                                        const std::string& last_key,
                                                        bool backup_running);

/// What the restore question shows of an archive, read from its manifest.
struct ArchiveSummary
{
    bool encrypted = false;
    std::string created;                 // the manifest's created_at_compact, or empty
    std::vector<std::string> categories; // selected_categories
    std::int64_t items = -1;             // items_count, -1 when not known
    std::string error;                   // why the manifest could not be read (an encrypted one is not)
};

/// Reads manifest.json of a plain archive; an encrypted one is named so and left closed (its manifest
/// needs the whole file decrypted, which the restore itself does).
[[nodiscard]] ArchiveSummary read_archive_summary(const std::filesystem::path& archive);

} // namespace qv::backup
