/*
 * Keeps the progress of caption runs in two SQLite tables of the index database, one row per
 * session and one per job. Preparing a run hashes the choice into a session key, compares the jobs
 * given with the rows stored under that key, writes each job back with its new status and drops
 * older sessions, all in one write transaction. The jobs that come out as pending are handed back
 * for sending. Later outcomes go through the same row writer under the session key that the
 * preparation returned, so both paths agree on job keys and status words.
 */
#include "channels/captions/caption_resume.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/text/unicode.h"
#include "storage/formats/text_scan.h"
#include "storage/index/caption_sync.h"

namespace qv::channels::captions {

namespace {

namespace sq = storage::sqlite;

// Counts the current session too: prune sorts it first, so 2 leaves room for it and one other.
constexpr int kKeptSessions = 2;

// in_write runs this text before each body, so every statement has to be repeatable. IF NOT EXISTS
// leaves an existing table as it is: a column added here would not reach a database that already
// has the table. No foreign key ties the job rows to their session, which is why prune deletes
// from both tables itself.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS telegram_caption_sessions ("
    " session_key TEXT PRIMARY KEY, channels_json TEXT NOT NULL, include_file_name INTEGER NOT NULL,"
    " include_path INTEGER NOT NULL, total_jobs INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL, last_error TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS telegram_caption_job_state ("
    " session_key TEXT NOT NULL, job_key TEXT NOT NULL, channel_id TEXT NOT NULL, message_id TEXT NOT NULL,"
    " encrypted_channel_id TEXT, encrypted_message_id TEXT, file_name TEXT, path TEXT,"
    " part_index INTEGER NOT NULL DEFAULT 0, part_total INTEGER NOT NULL DEFAULT 0,"
    " status TEXT NOT NULL DEFAULT 'pending', result TEXT DEFAULT '', error TEXT DEFAULT '',"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (session_key, job_key));"
    "CREATE INDEX IF NOT EXISTS idx_caption_job_state_status ON telegram_caption_job_state(session_key, "
    "status);"
    "CREATE INDEX IF NOT EXISTS idx_caption_job_state_message ON telegram_caption_job_state(channel_id, "
    "message_id);";

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

// The fixed-width UTC form, such as 2024-03-05T07:08:09Z, sorts as text in time order. prune
// relies on that when it orders sessions by updated_at. Times within the same second compare
// equal.
std::string utc_now()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string sha256_hex(std::string_view text)
{
    return crypto::to_hex(crypto::sha256(text));
}

// The set sorts the ids and merges spellings with the same bare form, and blank entries are
// dropped. The order in which channels were selected therefore has no effect on the session key.
std::vector<std::string> bare_channels(const std::vector<std::string>& channels)
{
    std::set<std::string> out;
    for (const auto& c : channels) {
        if (!trimmed(c).empty()) {
            out.insert(storage::index::bare_cid(trimmed(c)));
        }
    }
    return {out.begin(), out.end()};
}

std::string channels_json(const std::vector<std::string>& bare)
{
    std::string out = "[";
    for (std::size_t i = 0; i < bare.size(); ++i) {
        out += (i ? ", " : "") + nlohmann::json(bare[i]).dump(-1, ' ', true);
    }
    return out + "]";
}

// An unknown word becomes pending rather than an error, so a job with an unexpected status is
// offered again instead of being taken as finished. Case and outer spaces do not matter: " Done "
// gives "done".
std::string normalized_status(std::string_view status)
{
    const std::string s = storage::formats::fold_case(text::trim_unicode(status));
    if (s.empty()) {
        return "pending";
    }
    return s == "done" || s == "failed" || s == "pending" || s == "skipped" ? s : "pending";
}

// Fills eight consecutive parameters, in the column order channel_id to part_total. With first = 3
// these are ?3 to ?10, so the statements in write_job must keep that numbering.
void bind_job(SQLite::Statement& q, int first, const TelegramCaptionJob& job)
{
    q.bind(first, job.channel_id);
    q.bind(first + 1, trimmed(job.message_id));
    q.bind(first + 2, job.encrypted_channel_id);
    q.bind(first + 3, job.encrypted_message_id);
    q.bind(first + 4, job.file_name);
    q.bind(first + 5, job.path);
    q.bind(first + 6, job.part_index);
    q.bind(first + 7, job.part_total);
}

/// Inserts the row when missing (created_at kept otherwise), then sets every value.
void write_job(sq::Database& db,
               const std::string& session,
               const TelegramCaptionJob& job,
               const std::string& status,
               const std::string& result,
               const std::string& error,
               const std::string& now)
{
    // On an existing key OR IGNORE makes this a no-op, which is what preserves created_at. For a
    // new row ?14 supplies both timestamps, and the update below then sets the same values again.
    SQLite::Statement insert(
        db,
        "INSERT OR IGNORE INTO telegram_caption_job_state (session_key, job_key, channel_id,"
        " message_id, encrypted_channel_id, encrypted_message_id, file_name, path, part_index,"
        " part_total, status, result, error, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)");
    // One binder serves both statements because they give each number from ?1 to ?14 the same
    // meaning. Renumbering one of them means renumbering the other.
    const auto bind_all = [&](SQLite::Statement& q) {
        q.bind(1, session);
        q.bind(2, caption_job_key(job));
        bind_job(q, 3, job);
        q.bind(11, status);
        q.bind(12, result);
        q.bind(13, error);
        q.bind(14, now);
        q.exec();
    };
    bind_all(insert);
    SQLite::Statement update(
        db,
        "UPDATE telegram_caption_job_state SET channel_id = ?3, message_id = ?4,"
        " encrypted_channel_id = ?5, encrypted_message_id = ?6, file_name = ?7, path = ?8,"
        " part_index = ?9, part_total = ?10, status = ?11, result = ?12, error = ?13,"
        " updated_at = ?14 WHERE session_key = ?1 AND job_key = ?2");
    bind_all(update);
}

/// Keeps the session just prepared and the latest other one.
void prune(sq::Database& db, const std::string& current)
{
    // The comparison yields 1 for the current session and 0 for the others, so it comes first
    // whatever its timestamp. With current A, B from 10:05 and C from 10:01, A and B are kept and
    // C goes.
    SQLite::Statement latest(db,
                             "SELECT session_key FROM telegram_caption_sessions"
                             " ORDER BY (session_key = ?) DESC, updated_at DESC LIMIT ?");
    latest.bind(1, current);
    latest.bind(2, kKeptSessions);
    std::vector<std::string> keep;
    while (latest.executeStep()) {
        keep.push_back(sq::column_text(latest.getColumn(0)));
    }
    // An empty list would protect no session from the NOT IN deletes below, so nothing is deleted
    // in that case.
    if (keep.empty()) {
        return;
    }
    // The table names are constants from this list and can be joined into the SQL; the session
    // keys are bound as parameters.
    for (const char* table : {"telegram_caption_job_state", "telegram_caption_sessions"}) {
        SQLite::Statement drop(db,
                               std::string("DELETE FROM ") + table + " WHERE session_key NOT IN (" +
                                   sq::placeholders(keep.size()) + ")");
        for (std::size_t i = 0; i < keep.size(); ++i) {
            drop.bind(static_cast<int>(i + 1), keep[i]);
        }
        drop.exec();
    }
}

// Opens its own connection and runs the schema and the body in one transaction, so a new table and
// its first rows are committed together. The body's value leaves through out, so T must be
// default-constructible and cannot be void.
template <class T>
Result<T> in_write(const file_manager::IndexRef& index, const std::function<T(sq::Database&)>& body)
{
    QV_TRY(auto db, file_manager::get_db_connection(index.db_path, 45.0));
    T out{};
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        conn.exec(kSchema);
        out = body(conn);
    }));
    return out;
}

} // namespace

// The colon keeps the two ids apart: channel 12 with message 34 hashes "12:34", channel 1 with
// message 234 hashes "1:234". Both ids are normalised first, so spaces around them do not create a
// second job.
std::string caption_job_key(const TelegramCaptionJob& job)
{
    return sha256_hex(storage::index::bare_cid(job.channel_id) + ":" + trimmed(job.message_id));
}

// The device part comes from the jobs, not from the choice: smartphone jobs for devices b and a
// give "smartphone:a,b", while no smartphone job gives an empty signature. A change in the set of
// devices thus opens another session. mark_db_correct is left out of the key, so switching it
// continues the same session.
std::string caption_session_key(const std::vector<TelegramCaptionJob>& jobs, const ResumeChoice& choice)
{
    std::set<std::string> devices;
    bool smartphone = false;
    for (const auto& job : jobs) {
        if (job.smartphone_mode) {
            smartphone = true;
            if (!trimmed(job.device_id).empty()) {
                devices.insert(trimmed(job.device_id));
            }
        }
    }
    std::string signature;
    if (smartphone) {
        signature = "smartphone:";
        bool first = true;
        for (const auto& d : devices) {
            signature += (first ? "" : ",") + d;
            first = false;
        }
    }
    // The JSON object keeps its keys sorted, so equal choices dump to equal text and equal hashes.
    // Changing a key name, a value's form or the version number gives every choice a new key, and
    // the stored sessions are then no longer found.
    nlohmann::json key = {{"channels", bare_channels(choice.selected_channels)},
                          {"include_file_name", choice.include_file_name},
                          {"include_path", choice.include_path},
                          {"mode_signature", signature},
                          {"version", 1}};
    // Only set flags join the key, so a full run keeps the session it always had.
    if (choice.dirty_only) {
        key["dirty_only"] = true;
    }
    if (choice.media_only) {
        key["media_only"] = true;
    }
    return sha256_hex(key.dump(-1, ' ', true));
}

Result<CaptionResumeState> prepare_caption_resume_state(const file_manager::IndexRef& index,
                                                        const std::vector<TelegramCaptionJob>& jobs,
                                                        const ResumeChoice& choice)
{
    // Of several jobs with the same key only the first is kept, and total_jobs counts what
    // remains. The seen set is used again below to tell which stored rows no longer have a job.
    std::vector<TelegramCaptionJob> distinct;
    std::set<std::string> seen;
    for (const auto& job : jobs) {
        if (seen.insert(caption_job_key(job)).second) {
            distinct.push_back(job);
        }
    }
    const std::string session = caption_session_key(distinct, choice);
    const std::string now = utc_now();
    const std::string channels = channels_json(bare_channels(choice.selected_channels));
    std::function<CaptionResumeState(sq::Database&)> body = [&](sq::Database& db) {
        CaptionResumeState state;
        state.session_key = session;
        state.total_jobs = static_cast<int>(distinct.size());
        // On a repeated run the conflict branch refreshes the choice, the total and updated_at,
        // but leaves created_at and last_error alone. The fresh updated_at also makes this the
        // latest session for a later prune.
        SQLite::Statement upsert(
            db,
            "INSERT INTO telegram_caption_sessions (session_key, channels_json,"
            " include_file_name, include_path, total_jobs, created_at, updated_at, last_error)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, '') ON CONFLICT (session_key) DO UPDATE SET"
            " channels_json = excluded.channels_json, include_file_name = excluded.include_file_name,"
            " include_path = excluded.include_path, total_jobs = excluded.total_jobs,"
            " updated_at = excluded.updated_at");
        upsert.bind(1, session);
        upsert.bind(2, channels);
        upsert.bind(3, choice.include_file_name ? 1 : 0);
        upsert.bind(4, choice.include_path ? 1 : 0);
        upsert.bind(5, state.total_jobs);
        upsert.bind(6, now);
        upsert.exec();

        // The stored values a finished job is compared with: those of its inputs that shape the
        // caption.
        struct Stored
        {
            std::string status, file_name, path;
            std::int64_t part_index = 0, part_total = 0;
        };
        std::map<std::string, Stored> stored;
        SQLite::Statement read(db,
                               "SELECT job_key, status, file_name, path, part_index, part_total"
                               " FROM telegram_caption_job_state WHERE session_key = ?");
        read.bind(1, session);
        while (read.executeStep()) {
            stored[sq::column_text(read.getColumn(0))] =
                Stored{normalized_status(sq::column_text(read.getColumn(1))),
                       sq::column_text(read.getColumn(2)),
                       sq::column_text(read.getColumn(3)),
                       read.getColumn(4).getInt64(),
                       read.getColumn(5).getInt64()};
        }
        // Closes rows whose job is not in this run but which still stand as failed or pending.
        // They do not enter the counters returned, which cover only the jobs given.
        SQLite::Statement cleared(
            db,
            "UPDATE telegram_caption_job_state SET status = 'done', result = 'dirty_cleared',"
            " error = '', updated_at = ? WHERE session_key = ? AND job_key = ?");
        for (const auto& [key, row] : stored) {
            if (!seen.contains(key) && (row.status == "failed" || row.status == "pending")) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                cleared.reset();
                cleared.bind(1, now);
                cleared.bind(2, session);
                cleared.bind(3, key);
                cleared.exec();
            }
        }
        for (const auto& job : distinct) {
            std::string status = "pending", result, error;
            const auto it = stored.find(caption_job_key(job));
            // A finished status is carried over only while name, path and part numbers are the
            // same, because a change in them calls for another caption: a job done as a.mkv and
            // now named b.mkv is pending again. A channel_sync_mismatch reason also sends it back
            // to pending. Stored failed rows never match here, so they are retried.
            if (it != stored.end() && (it->second.status == "done" || it->second.status == "skipped") &&
                it->second.file_name == job.file_name && it->second.path == job.path &&
                it->second.part_index == job.part_index && it->second.part_total == job.part_total &&
                job.dirty_reason.find("channel_sync_mismatch") == std::string::npos) {
                status = it->second.status;
                result = "resume_already_done";
            }
            // This check comes after the resume decision and overrides it, so even a carried-over
            // job becomes failed when its caption cannot be built. A caption equal to the stored
            // one, apart from outer whitespace, finishes the job without sending. Such jobs count
            // in both db_correct_jobs and done_jobs.
            if (choice.mark_db_correct) {
                const auto expected = expected_caption(job, choice.include_file_name, choice.include_path);
                if (!expected.ok()) {
                    status = "failed";
                    result = "build_error";
                    error = expected.error().message;
                } else if (trimmed(*expected) == trimmed(job.current_caption)) {
                    status = "done";
                    result = "db_already_correct";
                    ++state.db_correct_jobs;
                }
            }
            write_job(db, session, job, status, result, error, now);
            // Each job lands in exactly one branch, so the pending list's size plus the done,
            // skipped and failed counts equals total_jobs.
            if (status == "pending") {
                state.pending_jobs.push_back(job);
            } else if (status == "done") {
                ++state.done_jobs;
            } else if (status == "skipped") {
                ++state.skipped_jobs;
            } else {
                ++state.failed_jobs;
            }
        }
        // Runs after the upsert in the same transaction, so the current session is already in the
        // table when the ones to keep are chosen.
        prune(db, session);
        return state;
    };
    return in_write<CaptionResumeState>(index, body);
}

Result<void> update_caption_job_state(const file_manager::IndexRef& index,
                                      const std::string& session_key,
                                      const TelegramCaptionJob& job,
                                      const std::string& status,
                                      const std::string& result,
                                      const std::string& error)
{
    if (session_key.empty()) {
        return {};
    }
    const std::string now = utc_now();
    // Returns a bool only because in_write needs a value type. The session row is not touched, so
    // for prune a session's age counts from its last preparation, not from its last job outcome.
    std::function<bool(sq::Database&)> body = [&](sq::Database& db) {
        write_job(db, session_key, job, normalized_status(status), result, error, now);
        return true;
    };
    auto written = in_write<bool>(index, body);
    if (!written.ok()) {
        return written.error();
    }
    return {};
}

} // namespace qv::channels::captions
