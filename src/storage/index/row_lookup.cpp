/*
 * Finds files rows by channel and message even when the stored identifiers are encrypted, by
 * comparing keyed hashes kept beside them. Filling goes from a read-only check to a backfill that
 * adds columns and indexes, hashes the rows still lacking a value and finally records which key
 * was used. Lookups then match either the stored text or the hash. The recorded signature and the
 * NULLs in lookup_hash are the shared state that tells later calls what is left to do.
 */
#include "storage/index/row_lookup.h"

#include <string>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "storage/index/index_names.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {
namespace {

constexpr std::string_view kCreateAppState =
    "CREATE TABLE IF NOT EXISTS app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')";

// An absent table or row gives an empty string, which differs from a non-empty current signature,
// so a first run counts as a key change.
std::string stored_signature(sqlite::Database& db)
{
    if (!sqlite::has_table(db, table::kAppState)) {
        return {};
    }
    auto query = sqlite::kept_statement(db, "SELECT value FROM app_state WHERE key = ?");
    query->bind(1, std::string(kLookupKeySignatureKey));
    return query->executeStep() ? query->getColumn(0).getString() : std::string();
}

bool columns_present(sqlite::Database& db)
{
    return sqlite::has_column(db, table::kFiles, kLookupHashColumn) &&
           sqlite::has_column(db, table::kFiles, kChannelLookupHashColumn);
}

// lookup_hash stands for both columns, because set_row_lookup_hashes writes the two in one UPDATE.
// EXISTS stops at the first hit.
bool rows_missing_hashes(sqlite::Database& db)
{
    return db.execAndGet("SELECT EXISTS (SELECT 1 FROM files WHERE lookup_hash IS NULL)").getInt() != 0;
}

} // namespace

bool lookup_hashes_current(sqlite::Database& db, const IdentifierKeys& keys)
{
    if (!keys.on() || !sqlite::has_table(db, table::kFiles)) {
        return true;
    }
    // The order matters: rows_missing_hashes names lookup_hash and would fail to prepare on a
    // table without that column.
    return columns_present(db) && stored_signature(db) == lookup_key_signature(keys) &&
           !rows_missing_hashes(db);
}

void ensure_lookup_hashes_in_conn(sqlite::Database& db, const IdentifierKeys& keys)
{
    if (!keys.on() || !sqlite::has_table(db, table::kFiles)) {
        return;
    }
    sqlite::add_column_if_missing(db, table::kFiles, kLookupHashColumn, "TEXT");
    sqlite::add_column_if_missing(db, table::kFiles, kChannelLookupHashColumn, "TEXT");
    db.exec("CREATE INDEX IF NOT EXISTS idx_files_lookup_hash ON files(lookup_hash)");
    db.exec("CREATE INDEX IF NOT EXISTS idx_files_channel_lookup_hash ON files(channel_lookup_hash)");
    db.exec(std::string(kCreateAppState));

    const auto signature = lookup_key_signature(keys);
    // Old hashes are not NULL, so the NULL filter alone would miss a new key. With three rows
    // hashed under one key and another key now in use, all three are read again; the next call
    // reads none of them.
    const bool key_changed = stored_signature(db) != signature;
    // Hashes made with another key match nothing: recompute them all.
    auto rows = sqlite::kept_statement(
        db,
        key_changed ? "SELECT rowid, channel_id, message_id FROM files"
                    : "SELECT rowid, channel_id, message_id FROM files WHERE lookup_hash IS NULL");
    // Collected before the first write: the updates change lookup_hash, which the SELECT may
    // filter on, and SQLite leaves open whether a row changed during a scan turns up again.
    std::vector<std::pair<std::int64_t, std::pair<std::string, std::string>>> pending;
    while (rows->executeStep()) {
        pending.push_back(
            {rows->getColumn(0).getInt64(),
             {sqlite::column_text(rows->getColumn(1)), sqlite::column_text(rows->getColumn(2))}});
    }
    for (const auto& [rowid, ids] : pending) {
        set_row_lookup_hashes(
            db, keys, rowid, plain_identifier(keys, ids.first), plain_identifier(keys, ids.second));
    }
    // Recorded last: if the fill throws, the old signature stays and the next run starts over.
    // Written first, it could make rows still hashed with the old key look finished.
    auto mark = sqlite::kept_statement(db,
                                       "INSERT INTO app_state (key, value) VALUES (?, ?)"
                                       " ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    mark->bind(1, std::string(kLookupKeySignatureKey));
    mark->bind(2, signature);
    mark->exec();
}

Result<void> ensure_lookup_hashes(sqlite::Database& db, const IdentifierKeys& keys)
{
    try {
        // If another connection fills the hashes with the same key between this check and the
        // transaction, the backfill finds no NULLs and merely writes the same signature again.
        if (lookup_hashes_current(db, keys)) {
            return ok_result();
        }
    } catch (const std::exception& e) {
        return Error{ErrorCode::database, e.what()};
    }
    return sqlite::write_transaction(
        db, [&](sqlite::Database& conn) { ensure_lookup_hashes_in_conn(conn, keys); });
}

void set_row_lookup_hashes(sqlite::Database& db,
                           const IdentifierKeys& keys,
                           std::int64_t rowid,
                           std::string_view channel_id,
                           std::string_view message_id)
{
    if (!keys.on()) {
        return;
    }
    auto update = sqlite::kept_statement(
        db, "UPDATE files SET lookup_hash = ?, channel_lookup_hash = ? WHERE rowid = ?");
    // A row without one of its identifiers gets '' so the backfill does not visit it again; no lookup asks
    // for ''.
    if (channel_id.empty() || message_id.empty()) {
        // An empty message_id alone blanks only the pair hash: ('c1', '') stores '' here and still
        // gets a real channel hash below.
        update->bind(1, std::string());
    } else {
        update->bind(1, pair_lookup_hash(keys, channel_id, message_id));
    }
    if (channel_id.empty()) {
        update->bind(2, std::string());
    } else {
        update->bind(2, channel_lookup_hash(keys, channel_id));
    }
    update->bind(3, rowid);
    update->exec();
}

namespace {

constexpr const char* kRowidsByPair =
    "SELECT rowid FROM files WHERE channel_id = ? AND message_id = ? ORDER BY rowid";
// Rows stored as plain text match by the first branch, encrypted ones by the hash; a row that
// meets both comes back once.
constexpr const char* kRowidsByPairOrHash =
    "SELECT rowid FROM files WHERE (channel_id = ? AND message_id = ?) OR lookup_hash = ? ORDER BY rowid";

std::vector<std::int64_t> rowids_of(SQLite::Statement& query,
                                    bool hashed,
                                    const IdentifierKeys& keys,
                                    std::string_view channel_id,
                                    std::string_view message_id)
{
    std::vector<std::int64_t> out;
    query.bind(1, std::string(channel_id));
    query.bind(2, std::string(message_id));
    // hashed must agree with the chosen SQL: the third parameter exists only in
    // kRowidsByPairOrHash, and binding it on the other statement throws.
    if (hashed) {
        query.bind(3, pair_lookup_hash(keys, channel_id, message_id));
    }
    while (query.executeStep()) {
        out.push_back(query.getColumn(0).getInt64());
    }
    return out;
}

} // namespace

std::vector<std::int64_t> find_file_rowids(sqlite::Database& db,
                                           const IdentifierKeys& keys,
                                           std::string_view channel_id,
                                           std::string_view message_id)
{
    if (channel_id.empty() || message_id.empty()) {
        return {};
    }
    // Without the columns the search falls back to the stored text, since naming lookup_hash would
    // make the statement fail. Missing hashes are not filled here; register_saved_bytes does that
    // before it searches.
    const bool hashed = keys.on() && columns_present(db);
    auto query = sqlite::kept_statement(db, hashed ? kRowidsByPairOrHash : kRowidsByPair);
    return rowids_of(*query, hashed, keys, channel_id, message_id);
}

std::vector<std::int64_t> find_file_rowids(sqlite::KeptStatements& kept,
                                           const IdentifierKeys& keys,
                                           std::string_view channel_id,
                                           std::string_view message_id)
{
    if (channel_id.empty() || message_id.empty()) {
        return {};
    }
    const auto& columns = kept.columns(table::kFiles);
    const bool hashed =
        keys.on() && columns.contains(kLookupHashColumn) && columns.contains(kChannelLookupHashColumn);
    auto query = kept.statement(hashed ? kRowidsByPairOrHash : kRowidsByPair);
    return rowids_of(*query, hashed, keys, channel_id, message_id);
}

} // namespace qv::storage::index
