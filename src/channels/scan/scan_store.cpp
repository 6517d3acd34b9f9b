/*
 * Carries out the index side of a scan: it finds messages already stored, makes folders, and
 * writes rows, metadata, saved copies and counts. A message is looked up under a list of channel
 * spellings, because a row may hold any of them, and lookup hashes are brought up to date before
 * the queries that rely on them. Some methods open a connection for one call, while folder and
 * saved-copy steps share a lazily opened one. The mutex serialises the methods that use these
 * connections; inserting a file row and repairing counters work from the database path without it.
 */
#include "channels/scan/scan_store.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "base/env.h"
#include "base/ids.h"
#include "base/text/unicode.h"
#include "file_manager/folder_ops.h"
#include "file_manager/folder_row_insert.h"
#include "file_manager/sort_units.h"
#include "storage/formats/caption_format.h"
#include "storage/index/file_rows.h"
#include "storage/index/folder_counters.h"
#include "storage/index/folder_names.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"
#include "storage/index/save_on_db_files.h"
#include "storage/sqlite/failure.h"

namespace qv::channels {

namespace sq = storage::sqlite;
namespace ix = storage::index;

namespace {

/// The `path` a folder the scan makes from a caption path gets: its parent's stored path (from the names
/// when the parent keeps none) and its own name, in the scan's form "/A/B", so copies registered below it
/// and the catalogue show it where it is.
std::string scan_folder_path(sq::Database& conn, const std::string& parent, const std::string& name)
{
    std::string path;
    // A parent that is empty or the root adds no prefix, so folder "A" there gets "/A".
    if (!parent.empty() && parent != ix::kRootFolderId) {
        SQLite::Statement stored(conn, "SELECT COALESCE(path, '') FROM folders WHERE id = ?");
        stored.bind(1, parent);
        if (stored.executeStep())
            path = stored.getColumn(0).getString();
        // A blank path, whether stored so, NULL, or left empty because no row was found, is
        // rebuilt from the folder names.
        if (text::trim_unicode(path).empty())
            path = "/" + ix::path_from_names(conn, parent);
        path = std::string(text::trim_unicode(path));
        // Trailing slashes go before the name is joined: a parent stored as "/A/" with name "B"
        // gives "/A/B", not "/A//B".
        while (!path.empty() && path.back() == '/')
            path.pop_back();
    }
    return path + "/" + name;
}

// Used for both kinds of connection, so a step waits up to a minute for another connection's lock
// before it fails.
constexpr double kLockWaitSeconds = 60.0;

/// A stored channel id as the comparison with the spellings reads it: an integer text in its plain form.
std::string plain_channel(const ix::IdentifierKeys& keys, const std::string& stored)
{
    std::string plain = ix::plain_identifier(keys, stored);
    // Spaces around an integer id do not matter to the comparison, since the number is written out
    // afresh. Any other text, such as a username, is returned as it is, spaces included.
    if (const auto number = parse_int_text(text::trim_unicode(plain)))
        return std::to_string(*number);
    return plain;
}

std::string lowered_status(const ix::IdentifierKeys& keys, const std::optional<std::string>& stored)
{
    // A missing status becomes the empty text, which channel_rows counts as active.
    if (!stored)
        return {};
    std::string status(text::trim_unicode(ix::plain_identifier(keys, *stored)));
    // Only A to Z are changed, so the result does not depend on the locale: " Active " ends up as
    // "active".
    std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return status;
}

struct ChannelRow
{
    std::string message_id; // plain
    bool active = false;
};

/// The rows of any of the channel's spellings, read through the indexed channel column and, with the cipher
/// on, the indexed channel lookup hash: only those rows are decrypted.
std::vector<ChannelRow>
channel_rows(sq::Database& db, const ix::IdentifierKeys& keys, const std::vector<std::string>& channel_ids)
{
    std::vector<ChannelRow> out;
    // With no spelling there is nothing to match, so the answer is empty without a query.
    if (channel_ids.empty())
        return out;
    // Two spellings give two placeholders, or four with the cipher on: two for the plain column
    // and two for the hash column.
    std::string sql = "SELECT channel_id, message_id, status FROM files WHERE channel_id IN (" +
                      sq::placeholders(channel_ids.size()) + ")";
    if (keys.on())
        sql += " OR " + std::string(ix::kChannelLookupHashColumn) + " IN (" +
               sq::placeholders(channel_ids.size()) + ")";
    SQLite::Statement query(db, sql);
    // One counter runs through both loops, so ids fill the first n parameters and hashes the next
    // n. The binding order has to follow the order of the two IN lists in the SQL.
    int at = 1;
    for (const auto& id : channel_ids)
        query.bind(at++, id);
    if (keys.on())
        for (const auto& id : channel_ids)
            query.bind(at++, ix::channel_lookup_hash(keys, id));
    while (query.executeStep()) {
        // A row without a message id cannot stand for any message, so it is left out.
        if (query.getColumn(1).isNull())
            continue;
        // Only the stored id is brought to plain form, not the list. The caller's spellings must
        // therefore already be plain, or a row the query found is dropped here.
        const std::string channel = plain_channel(keys, sq::column_text(query.getColumn(0)));
        if (std::find(channel_ids.begin(), channel_ids.end(), channel) == channel_ids.end())
            continue; // a token that reads as a spelling: another channel's row
        const auto status = lowered_status(keys, sq::column_optional_text(query.getColumn(2)));
        out.push_back(ChannelRow{ix::plain_identifier(keys, sq::column_text(query.getColumn(1))),
                                 status == "active" || status.empty()});
    }
    return out;
}

/// Row ids of the message under any of the channel's spellings, each once.
std::vector<std::int64_t> message_rowids(sq::Database& db,
                                         const ix::IdentifierKeys& keys,
                                         const std::vector<std::string>& channel_ids,
                                         const std::string& message_id)
{
    std::vector<std::int64_t> out;
    for (const auto& channel : channel_ids)
        for (const auto rowid : ix::find_file_rowids(db, keys, channel, message_id))
            if (std::find(out.begin(), out.end(), rowid) == out.end())
                out.push_back(rowid);
    return out;
}

// Turns exceptions thrown by SQLite statements into a failed Result, for reads made outside
// write_transaction. Callers name T explicitly, because it cannot be deduced from a lambda passed
// as std::function.
template <class T> Result<T> guarded(const std::function<Result<T>()>& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

} // namespace

// Nothing is opened here, so a wrong path first shows as the failed Result of a later call.
IndexScanStore::IndexScanStore(std::filesystem::path db_path, ix::IdentifierKeys keys, const Clock& clock)
    : m_db_path(std::move(db_path))
    , m_keys(std::move(keys))
    , m_clock(clock)
{}

IndexScanStore::~IndexScanStore() = default;

// Each call opens a new connection owned by the caller, which closes when the calling method
// returns. It does not touch the shared m_path.
Result<std::unique_ptr<sq::Database>> IndexScanStore::own_connection() const
{
    sq::OpenOptions options;
    options.create = false; // a mistyped path must not leave an empty index behind
    options.foreign_keys = true;
    options.lock_wait_seconds = kLockWaitSeconds;
    return sq::open(m_db_path, options);
}

// Call it with m_mutex held, since the test and the assignment of m_path are not synchronised
// here. The pointer still belongs to m_path and is valid only until close() resets it.
Result<sq::Database*> IndexScanStore::path_connection()
{
    if (!m_path) {
        sq::OpenOptions options;
        options.create = false;
        options.foreign_keys = true;
        options.lock_wait_seconds = kLockWaitSeconds;
        // With NORMAL, SQLite syncs to disk less often than with FULL, which makes many small
        // transactions cheaper; in WAL mode a power loss may then undo the latest commits.
        options.synchronous = "NORMAL";
        QV_TRY(m_path, sq::open(m_db_path, options));
    }
    return m_path.get();
}

void IndexScanStore::close()
{
    // Taking the lock lets a step that is using the shared connection finish first. Closing is not
    // final: the next step that needs the connection opens it again.
    const std::lock_guard lock(m_mutex);
    m_path.reset();
}

Result<void> IndexScanStore::ensure_media_schema()
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto db, own_connection());
    // persist_media_metadata writes both columns, so an index lacking them needs this step first.
    // One transaction adds the two together.
    QV_TRY_VOID(sq::write_transaction(*db, [](sq::Database& conn) {
        sq::add_column_if_missing(conn, "files", "additional_info", "TEXT");
        sq::add_column_if_missing(conn, "files", "sha256", "TEXT");
    }));
    return ix::ensure_files_schema(*db);
}

Result<ExistingMessages> IndexScanStore::existing_messages(const std::vector<std::string>& channel_ids,
                                                           bool active_only)
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto db, own_connection());
    // This has to precede channel_rows: with the cipher on, rows are found by their hash, and one
    // without a hash would be missed and its message taken for new.
    QV_TRY_VOID(ix::ensure_lookup_hashes(*db, m_keys));
    return guarded<ExistingMessages>([&]() -> Result<ExistingMessages> {
        ExistingMessages out;
        for (const auto& row : channel_rows(*db, m_keys, channel_ids)) {
            // The filter acts on last_id as well as on the set. With active messages 5 and 9 and
            // an inactive 12, last_id is 9 when active_only is set and 12 otherwise.
            if (active_only && !row.active)
                continue;
            // Group ids ("qvmulti:...") and other texts are no message numbers.
            if (const auto id = parse_int_text(row.message_id)) {
                out.ids.insert(*id);
                out.last_id = std::max(out.last_id, *id);
            }
        }
        return out;
    });
}

Result<ScanFolder> IndexScanStore::find_or_create_folder(const std::string& parent, const std::string& name)
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto* db, path_connection());
    ScanFolder out;
    // Lookup and insert share one write transaction, so another writer cannot add the same folder
    // between them.
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        // Should the body run more than once, nothing of an earlier run, such as created being
        // true, survives into the result.
        out = {};
        if (auto found = ix::find_active_folder_by_name(conn, parent, name)) {
            // created stays false here, which is how the caller tells a found folder from a new
            // one.
            out.id = std::move(*found);
            return;
        }
        // Path and type go in with the row: an update would queue the new folder for re-captioning.
        out.id = file_manager::new_folder_id();
        // The parent's path is read inside the same transaction that inserts the row, so both see
        // the same state of the tree.
        file_manager::insert_folder_row_with(
            conn,
            out.id,
            name,
            parent,
            m_clock,
            {{"path", scan_folder_path(conn, parent, name)}, {"type", "folder"}});
        out.created = true;
    }));
    return out;
}

Result<void> IndexScanStore::insert_file(const ix::FileRow& row)
{
    // This goes through a row store of its own, built from the path and keys for this one call;
    // neither m_mutex nor the shared connection is involved.
    return ix::FileRowStore(m_db_path, m_keys).insert_file(row);
}

Result<void> IndexScanStore::persist_media_metadata(const std::vector<std::string>& channel_ids,
                                                    const std::string& message_id,
                                                    const MediaMetadata& metadata)
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto db, own_connection());
    return sq::write_transaction(*db, [&](sq::Database& conn) {
        // Runs on the connection that holds the transaction, before message_rowids depends on the
        // hashes.
        ix::ensure_lookup_hashes_in_conn(conn, m_keys);
        SQLite::Statement read(conn, "SELECT additional_info FROM files WHERE rowid = ?");
        SQLite::Statement info(conn, "UPDATE files SET additional_info = ? WHERE rowid = ?");
        SQLite::Statement hash(conn, "UPDATE files SET sha256 = ? WHERE rowid = ?");
        // Every row of the message is updated, under whichever spelling it is stored; when there
        // is none, the call succeeds and changes nothing.
        for (const auto rowid : message_rowids(conn, m_keys, channel_ids, message_id)) {
            // The three statements are prepared once and reused for each row. SQLite refuses to
            // bind a statement that was stepped and not reset, hence the reset before each new
            // binding.
            read.reset();
            read.bind(1, rowid);
            std::optional<std::string> existing;
            if (read.executeStep())
                existing = sq::column_optional_text(read.getColumn(0));
            // Ends the read before the same row is updated, so no open cursor is left on it.
            read.reset();
            info.reset();
            // The old text, or nullopt for a NULL, goes into the merge together with the new
            // metadata.
            info.bind(1, storage::merge_additional_info(existing, metadata.metadata));
            info.bind(2, rowid);
            info.exec();
            // A part's row carries its own part hash, or none; a whole file keeps a hash it had.
            if (metadata.multipart || !metadata.row_sha256.empty()) {
                hash.reset();
                // bind(1) without a value binds NULL, so a part without a hash clears the column
                // instead of storing an empty text.
                if (metadata.row_sha256.empty())
                    hash.bind(1);
                else
                    hash.bind(1, metadata.row_sha256);
                hash.bind(2, rowid);
                hash.exec();
            }
        }
    });
}

Result<bool> IndexScanStore::saved_copy_present(const std::vector<std::string>& channel_ids,
                                                const std::string& message_id)
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto* db, path_connection());
    // Preparing the query below fails if a column it names is absent, so the schema step comes
    // first.
    QV_TRY_VOID(ix::ensure_files_schema(*db));
    QV_TRY_VOID(ix::ensure_lookup_hashes(*db, m_keys));
    return guarded<bool>([&]() -> Result<bool> {
        SQLite::Statement query(*db,
                                "SELECT COALESCE(save_on_db, 0), COALESCE(saved_local_path, ''),"
                                " COALESCE(length(saved_blob), 0) FROM files WHERE rowid = ?");
        for (const auto rowid : message_rowids(*db, m_keys, channel_ids, message_id)) {
            query.reset();
            query.bind(1, rowid);
            // The flag alone proves nothing: a flagged row counts only if it also holds bytes or
            // names an existing file. Rows that fail are passed over, and another row of the same
            // message may still answer true.
            if (!query.executeStep() || query.getColumn(0).getInt64() != 1)
                continue;
            // Only the blob's length was selected, so a large copy is not read into memory for
            // this test.
            if (query.getColumn(2).getInt64() > 0)
                return true;
            const std::string local = query.getColumn(1).getString();
            // With the error code overload, a path that cannot be examined counts as no copy
            // instead of throwing.
            std::error_code ec;
            if (!local.empty() && std::filesystem::is_regular_file(local, ec))
                return true;
        }
        return false;
    });
}

Result<bool> IndexScanStore::save_copy(const std::vector<std::string>& channel_ids,
                                       const std::string& message_id,
                                       const std::string& file_name,
                                       std::string_view data,
                                       const std::string& mime)
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto* db, path_connection());
    // Spellings are tried in the given order, and the first one that registers the bytes ends the
    // search. False means that none did, which is not an error; a failure ends the call at once,
    // leaving later spellings untried.
    for (const auto& channel : channel_ids) {
        QV_TRY(const auto saved,
               ix::register_saved_bytes(
                   *db, m_keys, ChannelRef{channel}, MessageRef{message_id}, file_name, data, mime));
        if (saved)
            return true;
    }
    return false;
}

Result<void> IndexScanStore::repair_counters(const std::vector<std::string>& folders)
{
    std::vector<FolderId> ids;
    for (const auto& folder : folders)
        ids.push_back(FolderId{folder});
    // Sorting makes the order of the repair independent of the order in which the scan collected
    // the folders.
    std::sort(ids.begin(), ids.end());
    if (!ix::repair_counter_paths(m_db_path, ids))
        return Error{ErrorCode::database, "ricalcolo dei contatori non riuscito"};
    return ok_result();
}

Result<std::int64_t> IndexScanStore::refresh_channel_count(const std::vector<std::string>& channel_ids)
{
    const std::lock_guard lock(m_mutex);
    QV_TRY(auto db, own_connection());
    std::int64_t count = 0;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        ix::ensure_lookup_hashes_in_conn(conn, m_keys);
        const auto rows = channel_rows(conn, m_keys, channel_ids);
        // This counts rows, not distinct messages, using the same rule for "active" as
        // existing_messages.
        count = std::count_if(rows.begin(), rows.end(), [](const ChannelRow& row) { return row.active; });
        // Without the table or without spellings only the cache update is skipped; the count is
        // still returned, and is 0 for an empty list.
        if (!sq::has_table(conn, "tv_library_channels") || channel_ids.empty())
            return;
        // Every cached row whose channel_id equals one of the spellings gets the same count. If
        // none matches, nothing changes, as no row is added here.
        SQLite::Statement update(conn,
                                 "UPDATE tv_library_channels SET file_count = ?, last_seen = datetime('now')"
                                 " WHERE channel_id IN (" +
                                     sq::placeholders(channel_ids.size()) + ")");
        int at = 1;
        update.bind(at++, count);
        for (const auto& id : channel_ids)
            update.bind(at++, id);
        update.exec();
    }));
    return count;
}

} // namespace qv::channels
