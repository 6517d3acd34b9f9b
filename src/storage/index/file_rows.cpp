/*
 * Inserts files rows and changes their parent, caption or status, moving the subtree counters
 * along with each write. When the identifier keys are on, channel and message ids are stored as
 * tokens, so rows are found through lookup hashes, which are brought up to date before each
 * search. Each write runs in a transaction: find the rowids, read the count state, change the row,
 * read the state again and apply the difference. The channel queries turn stored ids back into
 * plain text before comparing or returning them.
 */
#include "storage/index/file_rows.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "base/env.h"
#include "storage/index/counter_layout.h"
#include "storage/index/detail/row_upsert.h"
#include "storage/index/file_counter_delta.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {
namespace {

// The two identifiers exactly as the row holds them, which may be tokens and not the plain ids.
struct StoredPair
{
    std::string channel_id;
    std::string message_id;
};

// Gives two empty strings when the rowid has no row.
StoredPair stored_pair(sqlite::Database& db, std::int64_t rowid)
{
    auto query = sqlite::kept_statement(db, "SELECT channel_id, message_id FROM files WHERE rowid = ?");
    query->bind(1, rowid);
    if (!query->executeStep()) {
        return {};
    }
    return {sqlite::column_text(query->getColumn(0)), sqlite::column_text(query->getColumn(1))};
}

// Matches the stored text exactly, so it needs the tokens from the row; plain ids would miss a row
// stored encrypted.
std::optional<std::int64_t> rowid_of(sqlite::Database& db, const StoredPair& pair)
{
    auto query =
        sqlite::kept_statement(db, "SELECT rowid FROM files WHERE channel_id = ? AND message_id = ?");
    query->bind(1, pair.channel_id);
    query->bind(2, pair.message_id);
    if (!query->executeStep()) {
        return std::nullopt;
    }
    return query->getColumn(0).getInt64();
}

} // namespace

FileRowStore::FileRowStore(std::filesystem::path db_path, IdentifierKeys keys)
    : m_db_path(std::move(db_path))
    , m_keys(std::move(keys))
{}

FileRowStore FileRowStore::current()
{
    return FileRowStore(get_db_name(), IdentifierKeys::current());
}

// The arguments are checked before the database is opened, so a bad row costs no connection or
// transaction.
Result<void> FileRowStore::insert_file(const FileRow& row)
{
    if (row.message_id.empty() || row.channel_id.empty()) {
        return Error{ErrorCode::invalid_argument, "insert_file: channel_id e message_id sono obbligatori"};
    }
    QV_TRY(auto db, open_index_connection(m_db_path));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) { insert_file(conn, row); });
}

// For callers that already hold a write transaction. It reports failure by throwing
// TransactionAbort, so that the enclosing write_transaction undoes the earlier steps as well.
void FileRowStore::insert_file(sqlite::Database& conn, const FileRow& row) const
{
    const auto fail = [](Error e) {
        throw sqlite::TransactionAbort(std::move(e)); // rolled back; the Error comes out as it is
    };
    if (row.message_id.empty() || row.channel_id.empty()) {
        fail(Error{ErrorCode::invalid_argument, "insert_file: channel_id e message_id sono obbligatori"});
    }
    // The search below relies on the hashes, so rows still lacking one must get it first;
    // otherwise an existing file could be missed and added again.
    ensure_lookup_hashes_in_conn(conn, m_keys);
    const auto layout = detect_counter_layout(conn);
    const auto existing = find_file_rowids(conn, m_keys, row.channel_id, row.message_id);
    std::optional<FileCountState> before;
    std::optional<StoredPair> existing_pair;
    // If several rows match, the first one is taken over. Its count state has to be read now, as
    // the upsert overwrites it.
    if (!existing.empty()) {
        existing_pair = stored_pair(conn, existing.front());
        if (layout) {
            before = read_file_count_state(conn, *layout, existing.front());
        }
    }

    // The identifiers of a row found by its hash keep their stored tokens, so the upsert below meets
    // that row's primary key instead of adding a second row; new values get fresh tokens.
    std::map<std::string, std::string, std::less<>> stored;
    // Stays empty when the keys are off, and the upsert then gets no encoder.
    detail::IdentifierEncoder encode;
    if (m_keys.on()) {
        encode = [&](std::string_view plain) -> Result<std::string> {
            if (existing_pair && plain == row.message_id) {
                return existing_pair->message_id;
            }
            if (existing_pair && plain == row.channel_id) {
                return existing_pair->channel_id;
            }
            // One plain value gets one token per insert, and the map remembers it because the row
            // is looked up by that same token afterwards.
            if (const auto it = stored.find(plain); it != stored.end()) {
                return it->second;
            }
            QV_TRY(auto token, store_identifier(m_keys, plain));
            stored.emplace(std::string(plain), token);
            return token;
        };
    }
    if (auto inserted = detail::upsert_file_row(conn, row, encode); !inserted.ok()) {
        fail(inserted.error());
    }

    // The pair the row was stored under: that of the existing row, else the fresh tokens, else the
    // plain ids. The at() calls rely on the upsert having passed both ids through encode, and
    // throw if one is missing.
    StoredPair target{row.channel_id, row.message_id};
    if (existing_pair) {
        target = *existing_pair;
    } else if (m_keys.on()) {
        target = {stored.at(row.channel_id), stored.at(row.message_id)};
    }
    const auto rowid = rowid_of(conn, target);
    if (!rowid) {
        fail(Error{ErrorCode::database, "insert_file: riga non trovata dopo l'inserimento"});
    }
    set_row_lookup_hashes(conn, m_keys, *rowid, row.channel_id, row.message_id);
    if (layout) {
        // A new active file of 500 bytes has no before state and adds 1 and 500 to its chain;
        // inserting the same row again gives equal states and moves nothing.
        apply_file_count_change(conn, *layout, before, read_file_count_state(conn, *layout, *rowid));
    }
}

// Returns plain ids, each once. An empty channel id gives an empty set without opening the
// database.
Result<std::set<std::string>> FileRowStore::channel_message_ids(std::string_view channel_id)
{
    std::set<std::string> out;
    if (channel_id.empty()) {
        return out;
    }
    QV_TRY(auto db, open_index_connection(m_db_path));
    QV_TRY_VOID(ensure_lookup_hashes(*db, m_keys));
    try {
        // With keys on, the first condition finds rows stored in plain text and the second finds
        // those known by their hash, so a table holding both kinds is read in full.
        auto query = sqlite::kept_statement(
            *db,
            m_keys.on() ? "SELECT channel_id, message_id FROM files"
                          " WHERE channel_id = ? OR channel_lookup_hash = ?"
                        : "SELECT channel_id, message_id FROM files WHERE channel_id = ?");
        query->bind(1, std::string(channel_id));
        if (m_keys.on()) {
            query->bind(2, channel_lookup_hash(m_keys, channel_id));
        }
        while (query->executeStep()) {
            if (query->getColumn(1).isNull()) {
                continue;
            }
            if (plain_identifier(m_keys, sqlite::column_text(query->getColumn(0))) != channel_id) {
                continue; // a stored token equal to the asked text, of another channel
            }
            auto message = plain_identifier(m_keys, sqlite::column_text(query->getColumn(1)));
            if (!message.empty()) {
                out.insert(std::move(message));
            }
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return out;
}

// Gives 0 when the channel has no positive numeric id. The set is sorted as text, with "1000"
// before "999", so its last element would not do and every id is looked at.
Result<std::int64_t> FileRowStore::get_last_message_id(const ChannelRef& channel)
{
    QV_TRY(const auto ids, channel_message_ids(channel.value));
    std::int64_t last = 0;
    for (const auto& id : ids) {
        // Numbers, not texts: "1000" comes after "999". Group ids ("qvmulti:...") are not message numbers.
        if (const auto value = parse_int_text(id); value && *value > last) {
            last = *value;
        }
    }
    return last;
}

Result<std::set<std::string>> FileRowStore::get_processed_message_ids(const ChannelRef& channel)
{
    return channel_message_ids(channel.value);
}

// The assignment becomes part of the SQL text and must hold exactly one placeholder, for the
// value; the rowid is the second parameter. Returns the number of rows updated, 0 when none
// matched.
Result<int> FileRowStore::update_rows(std::string_view message_id,
                                      std::string_view channel_id,
                                      std::string_view assignment,
                                      std::string_view value)
{
    QV_TRY(auto db, open_index_connection(m_db_path));
    int changed = 0;
    QV_TRY_VOID(sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        // Starts the count afresh whenever the body runs, so the total covers a single pass.
        changed = 0;
        ensure_lookup_hashes_in_conn(conn, m_keys);
        const auto layout = detect_counter_layout(conn);
        auto update =
            sqlite::kept_statement(conn, "UPDATE files SET " + std::string(assignment) + " WHERE rowid = ?");
        // find_file_rowids takes the channel first, while this method takes the message first;
        // both are string views, so the compiler would not notice a swap. The counters are settled
        // row by row, since each match may sit in another folder.
        for (const auto rowid : find_file_rowids(conn, m_keys, channel_id, message_id)) {
            const auto before = layout ? read_file_count_state(conn, *layout, rowid) : std::nullopt;
            update->reset();
            update->bind(1, std::string(value));
            update->bind(2, rowid);
            changed += update->exec();
            if (layout) {
                apply_file_count_change(conn, *layout, before, read_file_count_state(conn, *layout, rowid));
            }
        }
    }));
    return changed;
}

Result<int>
FileRowStore::update_file_parent(const MessageRef& message, const ChannelRef& channel, const FolderId& parent)
{
    return update_rows(message.value, channel.value, "parent_id = ?", parent.value);
}

// A caption is no part of FileCountState, so the two states are equal and the counters stay put.
Result<int> FileRowStore::update_file_caption(const MessageRef& message,
                                              const ChannelRef& channel,
                                              std::string_view caption)
{
    return update_rows(message.value, channel.value, "caption = ?", caption);
}

// The row stays in the table and only its status changes, so restore_file can find it again by the
// same ids, with its parent and size as they were.
Result<int> FileRowStore::delete_file(const MessageRef& message, const ChannelRef& channel)
{
    return update_rows(message.value, channel.value, "status = ?", kStatusDeleted);
}

Result<int> FileRowStore::restore_file(const MessageRef& message, const ChannelRef& channel)
{
    return update_rows(message.value, channel.value, "status = ?", kStatusActive);
}

} // namespace qv::storage::index
