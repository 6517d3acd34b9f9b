#pragma once

#include <filesystem>
#include <string>

#include "storage/sqlite/failure.h"

// The one check of a database file that never changes it: the start-up probe of the launcher's guard and
// the validation of the index both read the file without write access, so that SQLite cannot roll a
// journal into it, checkpoint or delete its -wal before the set is judged (and maybe quarantined whole).
namespace qv::storage::sqlite {

enum class DbCheck
{
    metadata,        // PRAGMA schema_version + one sqlite_master row: cheap, cannot see damage
    quick_check,     // PRAGMA quick_check(1)
    integrity_check, // PRAGMA integrity_check
};

/// "metadata probe", "quick_check(1)", "integrity_check".
[[nodiscard]] const char* check_name(DbCheck check);

struct ProbeOptions
{
    DbCheck check = DbCheck::metadata;
    double lock_wait_seconds = 5.0;
    /// When the read-only attempt fails for anything but damage or a lock held by another connection
    /// (a hot journal it may not roll back, SQLITE_PROTOCOL, a -shm it cannot create), read the bytes as
    /// they are (immutable=1). Only where no other connection can be writing: the start-up guard.
    bool immutable_fallback = false;
};

struct ProbeOutcome
{
    bool ok = false;
    /// The failure's kind when not ok; damaged for a check that did not answer "ok".
    FailureKind kind = FailureKind::other;
    bool check_failed = false; // the check ran and its first row was not "ok"
    std::string reason;        // "ok", the check's first row (may be empty), or SQLite's message
    /// The read-only attempt's failure when the answer came from the immutable reading (empty otherwise).
    std::string read_only_failure;
    int read_only_code = 0;   // its extended SQLite result code
    bool hot_journal = false; // the read-only attempt was refused because a journal awaits its rollback
};

/// Opens `file` read-only (never creating it) and runs the check; see ProbeOptions for the fallback.
[[nodiscard]] ProbeOutcome probe_without_writing(const std::filesystem::path& file,
                                                 const ProbeOptions& options);

} // namespace qv::storage::sqlite
