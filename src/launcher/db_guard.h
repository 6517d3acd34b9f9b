#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "launcher/directories.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/probe.h"

namespace qv::launcher {

inline constexpr const char* kQuarantineDirRel = "backups/malformed-db";
inline constexpr const char* kQuarantineMarkerName = ".do-not-remigrate-runtime-db";
inline constexpr const char* kBackupsDirRel = "backups";

using storage::sqlite::DbCheck;
using storage::sqlite::FailureKind;

/// QUIVERLY_STARTUP_FULL_DB_CHECK, then QUIVERLY_STARTUP_QUICK_DB_CHECK; else the metadata probe.
[[nodiscard]] DbCheck startup_db_check();

/// Environment switches of the launcher: "1", "on", "yes", "true" after trimming and lower-casing.
[[nodiscard]] bool is_truthy_switch(std::string_view text);

struct ProbeResult
{
    bool usable = false;
    std::string reason; // "missing", "ok", or what went wrong
    /// Why it is not usable: damaged (the only kind that quarantines) or what kept it from being read.
    FailureKind kind = FailureKind::other;
};

/// Reads database.db without write access (read-only, then immutable when that is refused for anything
/// but damage or another connection's lock) with `lock_wait` and runs `check`: SQLite never rolls a journal
/// back, checkpoints or deletes a -wal here, so a set that gets quarantined is the set that was found.
[[nodiscard]] ProbeResult probe_database(const std::filesystem::path& db,
                                         DbCheck check,
                                         std::chrono::milliseconds lock_wait = std::chrono::seconds(5));

struct QuarantineResult
{
    bool all_moved = false;         // every present file is now in the quarantine folder
    std::vector<std::string> lines; // per file: the new path, or "<old> -> ERRORE: <error>"
    std::string report;             // the QUIVERLY_DB_QUARANTINED text
};

/// Moves database.db with its -wal/-shm/-journal (those present) into backups/malformed-db through the one
/// quarantine of storage/sqlite: one name for the set ("database.db.malformed-<stamp>", companions with
/// their suffix after it), so SQLite still pairs them. When any move fails the files already moved are put
/// back, so the set is never split and nothing is replaced.
[[nodiscard]] QuarantineResult
quarantine_database(const std::filesystem::path& root_dir,
                    std::string_view reason,
                    std::chrono::system_clock::time_point now,
                    const std::function<void(std::string_view reason)>& disk_guard);

/// A new database.db with journal_mode DELETE and user_version 0, owner-only. It is made under a
/// temporary name beside the target and renamed into place only when complete, so a start killed while
/// making it never leaves a journal named after database.db (one that would be rolled into a database put
/// there later). Refuses when database.db or a companion is present: it never removes or replaces anything.
[[nodiscard]] Result<void> create_empty_database(const std::filesystem::path& db);

/// The three messages the guard leaves for the application entry.
struct DbGuardMessages
{
    std::string unlocked;
    std::string access_error;
    std::string quarantined;
};

/// The outside world of the guard, replaceable in tests.
struct DbGuardOptions
{
    Platform platform = storage::current_platform();
    bool elevated_retry = false; // --quiverly-elevated-retry
    DbCheck check = DbCheck::metadata;
    std::chrono::milliseconds lock_wait{5000};
    std::function<void(std::string_view reason)> disk_guard;
    /// Windows: closes old instances of the program; "<pid>:<name>" per closed process.
    std::function<std::vector<std::string>()> close_old_instances;
    /// Windows, installed build: starts an elevated copy; true when it started.
    std::function<bool(std::string_view reason)> start_elevated;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

struct DbGuardOutcome
{
    DbGuardMessages messages;
    std::optional<int> exit_code; // set when this process must end (an elevated copy took over)
    bool replaced = false;        // an empty database.db now stands in for the quarantined one
};

/// The runtime database guard of ROOT_DIR/database.db (step 6 of the start). A usable database with a hot
/// -journal or a -wal is first copied whole to backups/pre-recovery-<stamp>/, before anything opens it for
/// writing and SQLite recovers it; when that copy fails the start stops with an access error instead.
[[nodiscard]] DbGuardOutcome run_database_guard(const std::filesystem::path& root_dir,
                                                const DbGuardOptions& options);

/// Puts the non-empty messages into QUIVERLY_DB_UNLOCKED, QUIVERLY_DB_ACCESS_ERROR, QUIVERLY_DB_QUARANTINED.
void export_guard_messages(const DbGuardMessages& messages);

} // namespace qv::launcher
