/*
 * Runs a check on a database file through a read-only connection and returns the result as a
 * value, turning exceptions from the open or the check into a failure kind and reason. A probe
 * starts with an ordinary attempt; if that fails for something other than damage or a lock, and
 * the options allow it, a second attempt opens the file as immutable and supplies the answer.
 */
#include "storage/sqlite/probe.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {

namespace {

// The first row of the check, "ok" for the metadata probe; SQLite failures throw.
std::string run_check(Database& db, DbCheck check)
{
    if (check == DbCheck::metadata) {
        (void)db.execAndGet("PRAGMA schema_version;");
        // An empty schema yields no row and still passes: only an exception fails this probe.
        SQLite::Statement one(db, "SELECT name FROM sqlite_master LIMIT 1");
        (void)one.executeStep();
        return "ok";
    }
    SQLite::Statement statement(
        db, check == DbCheck::integrity_check ? "PRAGMA integrity_check;" : "PRAGMA quick_check(1);");
    if (statement.executeStep() && !statement.getColumn(0).isNull())
        return statement.getColumn(0).getString();
    // No row or a NULL becomes an empty reason, which attempt reports as damaged.
    return {};
}

ProbeOutcome attempt(const std::filesystem::path& file, const ProbeOptions& options, bool immutable)
{
    OpenOptions open_options;
    open_options.create = false;
    open_options.read_only = true;
    open_options.immutable = immutable;
    open_options.lock_wait_seconds = options.lock_wait_seconds;
    ProbeOutcome out;
    try {
        auto db = open_or_throw(file, open_options);
        out.reason = run_check(*db, options.check);
        out.ok = qv::text::to_lower_ascii(text::trim_ascii(out.reason)) == "ok";
        if (!out.ok) {
            out.check_failed = true;
            out.kind = FailureKind::damaged;
        }
    } catch (const SQLite::Exception& e) {
        // This handler must precede the std::exception one, a base class that would otherwise
        // catch SQLite's errors and lose their codes.
        out.kind = classify(e);
        out.reason = e.what();
        out.read_only_code = e.getExtendedErrorCode() > 0 ? e.getExtendedErrorCode() : e.getErrorCode();
        out.hot_journal = out.read_only_code == SQLITE_READONLY_ROLLBACK;
    } catch (const std::exception& e) {
        out.kind = classify(e);
        out.reason = e.what();
    }
    return out;
}

// A lock held by another connection is an answer in itself; reading past it could see a half-written file.
bool worth_immutable_reading(const ProbeOutcome& read_only)
{
    if (read_only.ok || read_only.kind == FailureKind::damaged)
        return false;
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY. A failure without a SQLite code leaves 0 and so permits the second attempt.
    const int primary = read_only.read_only_code & 0xff;
    return primary != SQLITE_BUSY && primary != SQLITE_LOCKED;
}

} // namespace

const char* check_name(DbCheck check)
{
    switch (check) {
    case DbCheck::integrity_check:
        return "integrity_check";
    case DbCheck::quick_check:
        return "quick_check(1)";
    case DbCheck::metadata:
        break;
    }
    return "metadata probe";
}

ProbeOutcome probe_without_writing(const std::filesystem::path& file, const ProbeOptions& options)
{
    ProbeOutcome read_only = attempt(file, options, false);
    if (!options.immutable_fallback || !worth_immutable_reading(read_only))
        return read_only;
    ProbeOutcome immutable = attempt(file, options, true);
    // From here kind and reason describe the immutable attempt, while the code and journal flag
    // describe the first, even if both failed.
    immutable.read_only_failure = read_only.reason;
    immutable.read_only_code = read_only.read_only_code;
    immutable.hot_journal = read_only.hot_journal;
    return immutable;
}

} // namespace qv::storage::sqlite
