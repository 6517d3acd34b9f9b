/*
 * Keeps two work queues and one result table in the index database: messages whose caption must be
 * rebuilt, folders that stand for the files below them, and the last known caption state per
 * message. Marking merges into the row already queued, so repeated marks leave one entry per key.
 * Folder entries take effect only once materialize_dirty_folders has turned them into message
 * entries, which dirty_keys does itself and dirty_counts_by_channel does on request. The record
 * functions then store the outcome of a check: a mismatch queues the message again, a clean result
 * can remove its entry. Nothing is held in memory between calls.
 */
#include "storage/index/caption_sync.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/crypto/digest.h"
#include "base/text/unicode.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/caption_sync_schema.h"

namespace qv::storage::index {

namespace {

// The status test shared by folders and files: null, blank and "active" in any letter case count
// as active, so " Active " passes and "trashed" does not. The argument is a string literal,
// because the SQL is pasted together at compile time.
#define QV_ACTIVE(row) "lower(trim(COALESCE(" row ".status, ''))) IN ('active', '')"
// The SET list of an upsert, which gathers reasons in a comma-separated text. A row with "manual"
// marked again for "folder_changed" becomes "manual,folder_changed"; another "manual" leaves that
// text as it is. updated_at moves on in each case, and clear_caption_file_dirty_marked_until
// depends on that to notice a newer marking.
#define QV_MERGE(table)                                                                                      \
    " reason = CASE"                                                                                         \
    "  WHEN COALESCE(" table ".reason, '') = '' THEN excluded.reason"                                        \
    "  WHEN instr(" table ".reason, excluded.reason) > 0 THEN " table ".reason"                              \
    "  ELSE " table ".reason || ',' || excluded.reason END,"                                                 \
    " updated_at = excluded.updated_at"

// On a conflict only reason and updated_at change: attempts, last_error and created_at of the
// queued entry survive a second marking. The conflict target requires (channel_id, message_id) to
// be a unique key of the table.
constexpr const char* kMarkFile =
    "INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, last_error,"
    " created_at, updated_at) VALUES (?1, ?2, ?3, 0, '', ?4, ?4)"
    " ON CONFLICT (channel_id, message_id) DO UPDATE SET" QV_MERGE("telegram_caption_dirty_files");

// ?3 fills both timestamps of a new row; a row already queued keeps its created_at.
constexpr const char* kMarkFolder =
    "INSERT INTO telegram_caption_dirty_folders (folder_id, reason, created_at, updated_at)"
    " VALUES (?1, ?2, ?3, ?3)"
    " ON CONFLICT (folder_id) DO UPDATE SET" QV_MERGE("telegram_caption_dirty_folders");

// Every queued folder is a seed whatever its status; below it only active folders, each once (UNION),
// so a cycle in the tree ends the recursion.
constexpr const char* kExpand =
    "WITH RECURSIVE tree(id) AS ("
    " SELECT folder_id FROM telegram_caption_dirty_folders"
    " UNION"
    " SELECT f.id FROM folders f JOIN tree t ON f.parent_folders = t.id WHERE " QV_ACTIVE(
        "f") ")"
             " INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, attempts, "
             "last_error,"
             " created_at, updated_at)"
             " SELECT DISTINCT channel_id, message_id, 'folder_changed', 0, '', ?1, ?1 FROM files"
             " WHERE " QV_ACTIVE(
                 "files") " AND trim(COALESCE(channel_id, '')) <> ''"
                          " AND trim(COALESCE(message_id, '')) <> '' AND parent_id IN (SELECT id FROM tree)"
                          " ON CONFLICT (channel_id, message_id) DO UPDATE SET" QV_MERGE(
                              "telegram_caption_dirty_files");

// Whole seconds since the epoch, the unit of the timestamps written here and of the built_at value
// compared with updated_at.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

// The connection's counter runs over all its inserts, updates and deletes, those made by triggers
// included. `before` must therefore be read directly ahead of the work to be measured, after the
// schema has been ensured.
int changes_since(sqlite::Database& db, int before)
{
    return std::max(0, db.getTotalChanges() - before);
}

// Reads the first column to the end before returning, so no cursor stays open on the table while
// the caller changes it.
std::vector<std::string> column_values(sqlite::Database& db, const char* sql)
{
    SQLite::Statement query(db, sql);
    std::vector<std::string> out;
    while (query.executeStep()) {
        out.push_back(sqlite::column_text(query.getColumn(0)));
    }
    return out;
}

} // namespace

// A missing caption hashes like an empty or all-blank one, since each ends as empty text. Line
// ends are unified first, so that two captions differing only in CR, LF or CR LF get the same
// hash.
std::string caption_hash(std::optional<std::string_view> caption)
{
    const std::string_view raw = caption.value_or(std::string_view{});
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text.push_back('\n');
            // The LF of a CR LF pair is skipped because the CR has already produced one:
            // "a\r\nb\rc" becomes "a\nb\nc", not "a\n\nb\nc".
            if (i + 1 < raw.size() && raw[i + 1] == '\n') {
                ++i;
            }
        } else {
            text.push_back(raw[i]);
        }
    }
    return crypto::to_hex(crypto::sha256(text::trim_unicode(text)));
}

bool mark_caption_file_dirty(sqlite::Database& db,
                             std::string_view channel_id,
                             std::string_view message_id,
                             std::string_view reason)
{
    ensure_caption_sync_schema(db);
    // The row is stored under the trimmed ids, so " 12 " and "12" share one entry. The clear
    // functions do not trim and need the stored spelling.
    const std::string channel = trimmed(channel_id);
    const std::string message = trimmed(message_id);
    if (channel.empty() || message.empty()) {
        return false;
    }
    std::string why = trimmed(reason);
    if (why.empty()) {
        why = "manual";
    }
    const int before = db.getTotalChanges();
    SQLite::Statement mark(db, kMarkFile);
    mark.bind(1, channel);
    mark.bind(2, message);
    mark.bind(3, why);
    mark.bind(4, static_cast<std::int64_t>(now_seconds()));
    mark.exec();
    // Updating an entry already queued counts as a write too, so true does not mean that the
    // message was newly queued.
    return changes_since(db, before) > 0;
}

int mark_caption_files_dirty(sqlite::Database& db,
                             const std::vector<std::pair<std::string, std::string>>& rows,
                             std::string_view reason)
{
    // A pair listed twice is counted twice, although both marks end in the same row.
    int marked = 0;
    for (const auto& [channel, message] : rows) {
        if (mark_caption_file_dirty(db, channel, message, reason)) {
            ++marked;
        }
    }
    return marked;
}

bool mark_caption_folder_dirty(sqlite::Database& db, std::string_view folder_id, std::string_view reason)
{
    ensure_caption_sync_schema(db);
    const std::string folder = trimmed(folder_id);
    if (folder.empty()) {
        return false;
    }
    std::string why = trimmed(reason);
    if (why.empty()) {
        why = "folder_changed";
    }
    const int before = db.getTotalChanges();
    SQLite::Statement mark(db, kMarkFolder);
    mark.bind(1, folder);
    mark.bind(2, why);
    mark.bind(3, static_cast<std::int64_t>(now_seconds()));
    mark.exec();
    return changes_since(db, before) > 0;
}

// Tries the single recursive statement first and walks the tree step by step only if the engine
// refuses it. The result counts message rows written and folder rows removed: two queued folders
// with three distinct active files between them give 3 + 2 = 5, as long as no trigger adds
// changes.
int materialize_dirty_folders(sqlite::Database& db)
{
    ensure_caption_sync_schema(db);
    const int before = db.getTotalChanges();
    try {
        // The statement is prepared inside the try block because unsupported syntax is already
        // reported here, before anything runs.
        SQLite::Statement expand(db, kExpand);
        expand.bind(1, static_cast<std::int64_t>(now_seconds()));
        expand.exec();
    } catch (const SQLite::Exception& e) {
        // An engine without recursive queries or upserts refuses the statement itself.
        if (e.getErrorCode() != SQLITE_ERROR) {
            // Other failures, such as a busy or full database, go to the caller. The folder queue
            // has not been emptied at this point, so the expansion can be repeated.
            throw;
        }
        materialize_dirty_folders_stepwise(db);
        // The walk's own return value is dropped: `before` was read ahead of it, so this
        // difference already contains its changes, and adding both would count them twice.
        return changes_since(db, before);
    }
    // Runs only after the message entries are written; emptying the queue earlier would lose the
    // folders if the expansion failed.
    db.exec("DELETE FROM telegram_caption_dirty_folders");
    return changes_since(db, before);
}

// Depth-first walk with an explicit stack, so deep trees do not use up the call stack. Queued
// folders are visited whatever their status, while the children query lets only active ones in
// below them.
int materialize_dirty_folders_stepwise(sqlite::Database& db)
{
    ensure_caption_sync_schema(db);
    const int before = db.getTotalChanges();
    std::vector<std::string> stack =
        column_values(db, "SELECT folder_id FROM telegram_caption_dirty_folders");
    // The stack is popped from the back, so reversing it makes the first queued folder the first
    // one visited.
    std::reverse(stack.begin(), stack.end());
    std::set<std::string> visited;
    SQLite::Statement children(db,
                               "SELECT id FROM folders WHERE parent_folders = ? AND " QV_ACTIVE("folders"));
    SQLite::Statement files(
        db,
        "SELECT channel_id, message_id FROM files WHERE parent_id = ? AND " QV_ACTIVE(
            "files") " AND trim(COALESCE(channel_id, '')) <> '' AND trim(COALESCE(message_id, '')) <> ''");
    while (!stack.empty()) {
        const std::string folder = stack.back();
        stack.pop_back();
        // This check on popping is what ends cycles and prevents double work. A folder can be on
        // the stack twice, for example when it is queued itself and is also a child of another
        // queued folder.
        if (!visited.insert(folder).second) {
            continue;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the bind on each round.
        files.reset();
        files.bind(1, folder);
        std::vector<std::pair<std::string, std::string>> rows;
        while (files.executeStep()) {
            rows.emplace_back(sqlite::column_text(files.getColumn(0)),
                              sqlite::column_text(files.getColumn(1)));
        }
        // The rows were collected first, so the read of files is finished before the queue is
        // written.
        mark_caption_files_dirty(db, rows, "folder_changed");
        children.reset();
        children.bind(1, folder);
        std::vector<std::string> below;
        while (children.executeStep()) {
            below.push_back(sqlite::column_text(children.getColumn(0)));
        }
        // Pushed in reverse so that children are visited in the order the query gave them. The
        // visited test here only spares useless pushes.
        for (auto it = below.rbegin(); it != below.rend(); ++it) {
            if (!visited.contains(*it)) {
                stack.push_back(*it);
            }
        }
    }
    db.exec("DELETE FROM telegram_caption_dirty_folders");
    return changes_since(db, before);
}

// Removes the entry whenever it was marked. Where a marking made during the work must survive,
// clear_caption_file_dirty_marked_until is the one to use.
void clear_caption_file_dirty(sqlite::Database& db, std::string_view channel_id, std::string_view message_id)
{
    ensure_caption_sync_schema(db);
    SQLite::Statement clear(
        db, "DELETE FROM telegram_caption_dirty_files WHERE channel_id = ? AND message_id = ?");
    clear.bind(1, std::string(channel_id));
    clear.bind(2, std::string(message_id));
    clear.exec();
}

bool clear_caption_file_dirty_marked_until(sqlite::Database& db,
                                           std::string_view channel_id,
                                           std::string_view message_id,
                                           std::int64_t built_at)
{
    ensure_caption_sync_schema(db);
    // A null updated_at counts as 0 and so as older than any real build time. built_at must be in
    // seconds: a value in milliseconds would exceed the stored times and remove newer markings as
    // well.
    SQLite::Statement clear(db,
                            "DELETE FROM telegram_caption_dirty_files WHERE channel_id = ? AND message_id = ?"
                            " AND COALESCE(updated_at, 0) <= ?");
    clear.bind(1, std::string(channel_id));
    clear.bind(2, std::string(message_id));
    clear.bind(3, built_at);
    return clear.exec() > 0;
}

void record_caption_attempt_error(sqlite::Database& db,
                                  std::string_view channel_id,
                                  std::string_view message_id,
                                  std::string_view error)
{
    ensure_caption_sync_schema(db);
    // updated_at moves here as well, so a failure counts like a new marking: with built_at 1000
    // and an error recorded at 1005, clear_caption_file_dirty_marked_until keeps the entry.
    SQLite::Statement update(
        db,
        "UPDATE telegram_caption_dirty_files SET attempts = attempts + 1, last_error = ?,"
        " updated_at = ? WHERE channel_id = ? AND message_id = ?");
    update.bind(1, std::string(error));
    update.bind(2, static_cast<std::int64_t>(now_seconds()));
    update.bind(3, std::string(channel_id));
    update.bind(4, std::string(message_id));
    update.exec();
}

void record_caption_clean(sqlite::Database& db,
                          std::string_view channel_id,
                          std::string_view message_id,
                          const CaptionRecord& record,
                          std::string_view status,
                          bool clear_dirty)
{
    ensure_caption_sync_schema(db);
    const std::string channel = trimmed(channel_id);
    const std::string message = trimmed(message_id);
    if (channel.empty() || message.empty()) {
        return;
    }
    const std::string hash = caption_hash(record.desired_caption);
    // The whole row is replaced, including an earlier error. ?3 goes into both hashes, because the
    // wanted caption is the applied one, and ?4 into all three timestamps.
    SQLite::Statement write(
        db,
        "INSERT OR REPLACE INTO telegram_caption_sync_state (channel_id, message_id,"
        " desired_hash, last_applied_hash, last_applied_at, last_checked_at, status, file_name,"
        " path, last_error, updated_at) VALUES (?1, ?2, ?3, ?3, ?4, ?4, ?5, ?6, ?7, '', ?4)");
    write.bind(1, channel);
    write.bind(2, message);
    write.bind(3, hash);
    write.bind(4, static_cast<std::int64_t>(now_seconds()));
    write.bind(5, std::string(status));
    write.bind(6, record.file_name);
    write.bind(7, record.path);
    write.exec();
    if (clear_dirty) {
        // Uses the trimmed ids, the form under which marking stores the entry.
        clear_caption_file_dirty(db, channel, message);
    }
}

void record_caption_mismatch(sqlite::Database& db,
                             std::string_view channel_id,
                             std::string_view message_id,
                             const CaptionRecord& record,
                             std::string_view reason)
{
    ensure_caption_sync_schema(db);
    const std::string channel = trimmed(channel_id);
    const std::string message = trimmed(message_id);
    if (channel.empty() || message.empty()) {
        return;
    }
    // A first record starts with an empty applied hash and time 0. On a conflict neither column is
    // in the SET list, so what was last applied, and when, stays known while desired_hash moves
    // on.
    SQLite::Statement write(
        db,
        "INSERT INTO telegram_caption_sync_state (channel_id, message_id, desired_hash, last_applied_hash,"
        " last_applied_at, last_checked_at, status, file_name, path, last_error, updated_at)"
        " VALUES (?1, ?2, ?3, '', 0, ?4, 'dirty', ?5, ?6, '', ?4)"
        " ON CONFLICT (channel_id, message_id) DO UPDATE SET desired_hash = excluded.desired_hash,"
        " last_checked_at = excluded.last_checked_at, status = 'dirty', file_name = excluded.file_name,"
        " path = excluded.path, last_error = '', updated_at = excluded.updated_at");
    write.bind(1, channel);
    write.bind(2, message);
    write.bind(3, caption_hash(record.desired_caption));
    write.bind(4, static_cast<std::int64_t>(now_seconds()));
    write.bind(5, record.file_name);
    write.bind(6, record.path);
    write.exec();
    mark_caption_file_dirty(db, channel, message, reason);
}

void record_caption_missing(sqlite::Database& db,
                            std::string_view channel_id,
                            std::string_view message_id,
                            std::string_view error)
{
    ensure_caption_sync_schema(db);
    // An existing row keeps its hashes, file name and path; only the check time, status, error and
    // updated_at change.
    SQLite::Statement write(
        db,
        "INSERT INTO telegram_caption_sync_state (channel_id, message_id, desired_hash, last_applied_hash,"
        " last_applied_at, last_checked_at, status, file_name, path, last_error, updated_at)"
        " VALUES (?1, ?2, '', '', 0, ?3, 'missing', '', '', ?4, ?3)"
        " ON CONFLICT (channel_id, message_id) DO UPDATE SET last_checked_at = excluded.last_checked_at,"
        " status = 'missing', last_error = excluded.last_error, updated_at = excluded.updated_at");
    write.bind(1, std::string(channel_id));
    write.bind(2, std::string(message_id));
    write.bind(3, static_cast<std::int64_t>(now_seconds()));
    write.bind(4, std::string(error));
    write.exec();
}

// Counts go by the stored spelling, so "123" and "-100123" are separate keys. With
// materialize_folders false, files waiting behind a queued folder are not counted.
std::map<std::string, int> dirty_counts_by_channel(sqlite::Database& db, bool materialize_folders)
{
    ensure_caption_sync_schema(db);
    if (materialize_folders) {
        materialize_dirty_folders(db);
    }
    SQLite::Statement query(
        db, "SELECT channel_id, COUNT(*) FROM telegram_caption_dirty_files GROUP BY channel_id");
    std::map<std::string, int> out;
    while (query.executeStep()) {
        out[sqlite::column_text(query.getColumn(0))] = query.getColumn(1).getInt();
    }
    return out;
}

// Writes to the database despite reading like a query: the folder queue is expanded and emptied
// first. That call also ensures the schema.
std::set<std::pair<std::string, std::string>> dirty_keys(sqlite::Database& db)
{
    materialize_dirty_folders(db);
    SQLite::Statement query(db, "SELECT channel_id, message_id FROM telegram_caption_dirty_files");
    std::set<std::pair<std::string, std::string>> out;
    while (query.executeStep()) {
        out.emplace(sqlite::column_text(query.getColumn(0)), sqlite::column_text(query.getColumn(1)));
    }
    return out;
}

std::vector<std::string> channel_variants(std::string_view channel_id)
{
    return channel_prefix_variants(channel_id);
}

std::vector<std::string> selected_channel_variants(const std::vector<std::string>& channels)
{
    // The set removes repeats and sorts by bytes: "123" and "-100123" together give just
    // "-100123", "123".
    std::set<std::string> all;
    for (const auto& channel : channels) {
        for (auto& variant : channel_prefix_variants(channel)) {
            all.insert(std::move(variant));
        }
    }
    return {all.begin(), all.end()};
}

std::string bare_cid(std::string_view cid)
{
    return strip_channel_prefix(cid);
}

std::int64_t mtproto_cid(std::string_view cid)
{
    return marked_channel_peer(cid);
}

#undef QV_ACTIVE
#undef QV_MERGE

} // namespace qv::storage::index
