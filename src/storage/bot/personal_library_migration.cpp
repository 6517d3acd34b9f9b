/*
 * Brings the content reference, favourite and watch history tables of an existing database to the
 * shape the library code needs. It adds missing columns, fills blank values, makes tokens and
 * targets unique, points favourites and history at the surviving tokens, and only then creates the
 * unique indexes and fill triggers. ensure_personal_library_schema runs these steps in a fixed
 * order, since each relies on the one before. A current database returns early; otherwise a copy
 * is made first if there are rows, and the changes stay in an open transaction for the caller to
 * commit.
 */
#include "storage/bot/personal_library_migration.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/content_ref_keys.h"
#include "storage/index/schema_upgrade_backup.h"
#include "storage/index/table_columns.h"

namespace qv::storage::bot {

namespace {

using Columns = std::vector<std::pair<std::string_view, std::string_view>>;

// Each definition must work in ALTER TABLE ADD COLUMN: SQLite refuses a NOT NULL column there
// unless it has a non-null default. The empty defaults are replaced later by normalise_refs.
const Columns kRefColumns{
    {"ref_token", "TEXT NOT NULL DEFAULT ''"},
    {"target_key", "TEXT NOT NULL DEFAULT ''"},
    {"target_type", "TEXT NOT NULL DEFAULT 'file'"},
    {"folder_id", "TEXT"},
    {"parent_folder_id", "TEXT"},
    {"message_id", "TEXT"},
    {"channel_id", "TEXT"},
    {"title", "TEXT"},
    {"file_name", "TEXT"},
    {"payload_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"created_at", "TEXT NOT NULL DEFAULT ''"},
    {"last_seen_at", "TEXT NOT NULL DEFAULT ''"},
};

// id is a plain INTEGER because ALTER TABLE cannot add a primary key. Its uniqueness and its value
// come from ux_bot_favorites_id and the fill trigger instead.
const Columns kFavoriteColumns{
    {"id", "INTEGER"},
    {"user_id", "INTEGER NOT NULL DEFAULT 0"},
    {"target_key", "TEXT NOT NULL DEFAULT ''"},
    {"ref_token", "TEXT NOT NULL DEFAULT ''"},
    {"category", "TEXT NOT NULL DEFAULT 'other'"},
    {"content_type", "TEXT NOT NULL DEFAULT 'file'"},
    {"title", "TEXT NOT NULL DEFAULT ''"},
    {"subtitle", "TEXT"},
    {"snapshot_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"created_at", "TEXT NOT NULL DEFAULT ''"},
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
};

// play_count starts at 1, since a history row exists only after a play.
const Columns kHistoryColumns{
    {"id", "INTEGER"},
    {"user_id", "INTEGER NOT NULL DEFAULT 0"},
    {"media_key", "TEXT NOT NULL DEFAULT ''"},
    {"ref_token", "TEXT NOT NULL DEFAULT ''"},
    {"category", "TEXT NOT NULL DEFAULT 'other'"},
    {"content_type", "TEXT NOT NULL DEFAULT 'file'"},
    {"title", "TEXT NOT NULL DEFAULT ''"},
    {"subtitle", "TEXT"},
    {"snapshot_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"play_count", "INTEGER NOT NULL DEFAULT 1"},
    {"last_source", "TEXT"},
    {"first_played_at", "TEXT NOT NULL DEFAULT ''"},
    {"last_played_at", "TEXT NOT NULL DEFAULT ''"},
};

// One index or trigger together with the statement that creates it.
struct Named
{
    // Looked up in sqlite_master, so it must be exactly the name created by `sql`; with another
    // name is_current would never hold and the migration would run at every start.
    std::string_view name;
    // Uses IF NOT EXISTS, so running the migration again over existing objects does no harm.
    std::string_view sql;
};

// Creating these fails while duplicates exist, so they come after RefRepair and the deduplication.
// The two owner indexes also carry the ON CONFLICT clauses of the favourite and history upserts.
const std::vector<Named> kIndexes{
    {"ux_bot_content_refs_token",
     "CREATE UNIQUE INDEX IF NOT EXISTS ux_bot_content_refs_token ON bot_content_refs(ref_token)"},
    {"ux_bot_content_refs_target",
     "CREATE UNIQUE INDEX IF NOT EXISTS ux_bot_content_refs_target ON bot_content_refs(target_key)"},
    {"ux_bot_favorites_id", "CREATE UNIQUE INDEX IF NOT EXISTS ux_bot_favorites_id ON bot_favorites(id)"},
    {"ux_bot_favorites_owner_target",
     "CREATE UNIQUE INDEX IF NOT EXISTS ux_bot_favorites_owner_target ON bot_favorites(user_id, target_key)"},
    {"ux_bot_watch_history_id",
     "CREATE UNIQUE INDEX IF NOT EXISTS ux_bot_watch_history_id ON bot_watch_history(id)"},
    {"ux_bot_watch_owner_media",
     "CREATE UNIQUE INDEX IF NOT EXISTS ux_bot_watch_owner_media ON bot_watch_history(user_id, media_key)"},
};

// The library's inserts give no id. Where id is an added plain column it would stay NULL, so the
// trigger copies the rowid; where id is the primary key it is already set and the WHEN test is
// false.
const std::vector<Named> kTriggers{
    {"trg_bot_favorites_fill_id",
     "CREATE TRIGGER IF NOT EXISTS trg_bot_favorites_fill_id AFTER INSERT ON bot_favorites WHEN NEW.id IS "
     "NULL "
     "BEGIN UPDATE bot_favorites SET id = NEW.rowid WHERE rowid = NEW.rowid; END"},
    {"trg_bot_watch_history_fill_id",
     "CREATE TRIGGER IF NOT EXISTS trg_bot_watch_history_fill_id AFTER INSERT ON bot_watch_history WHEN "
     "NEW.id "
     "IS NULL BEGIN UPDATE bot_watch_history SET id = NEW.rowid WHERE rowid = NEW.rowid; END"},
};

// Holds the function set through testing::set_after_repair; it is empty by default and then
// skipped.
std::function<void(sqlite::Database&)>& after_repair()
{
    static std::function<void(sqlite::Database&)> hook;
    return hook;
}

// 16 random bytes make 32 hex digits after "legacy-". A failure throws and so stops the migration,
// because a row without a token could not be referred to.
std::string legacy_token()
{
    auto random = crypto::random_bytes(16);
    if (!random.ok())
        throw std::runtime_error("no random bytes for a legacy token: " + random.error().message);
    return "legacy-" + crypto::to_hex(*random);
}

bool ensure_table_columns(sqlite::Database& db, std::string_view table, const Columns& definitions)
{
    bool added = false;
    // The call stands to the left of ||, so it runs for every column; the other way round, the
    // first added column would skip the rest.
    for (const auto& [name, definition] : definitions)
        added = sqlite::add_column_if_missing(db, table, name, definition) || added;
    return added;
}

// Indexes and triggers share sqlite_master, so the type is compared as well as the name.
bool object_exists(sqlite::Database& db, std::string_view type, std::string_view name)
{
    SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
    query.bind(1, std::string(type));
    query.bind(2, std::string(name));
    return query.executeStep();
}

// Checks the objects themselves and not just the migration record, so a database that lost an
// index or trigger is migrated again. bot_schema_migrations must already exist.
bool is_current(sqlite::Database& db)
{
    for (const auto& index : kIndexes)
        if (!object_exists(db, "index", index.name))
            return false;
    for (const auto& trigger : kTriggers)
        if (!object_exists(db, "trigger", trigger.name))
            return false;
    SQLite::Statement record(db, "SELECT 1 FROM bot_schema_migrations WHERE name = ?");
    record.bind(1, kPersonalLibraryMigration);
    return record.executeStep();
}

// Decides whether a copy is worth making. EXISTS stops at the first row, so large tables cost no
// full scan.
bool holds_rows(sqlite::Database& db)
{
    for (const char* table : {"bot_content_refs", "bot_favorites", "bot_watch_history"})
        if (db.execAndGet(std::string("SELECT EXISTS (SELECT 1 FROM ") + table + ")").getInt() != 0)
            return true;
    return false;
}

/// A column of a row of the three tables, read as text (NULL: none).
struct Cell
{
    // none for SQL NULL, which change() treats as different from an empty string.
    std::optional<std::string> value;

    // NULL, "" and whitespace alone all count as blank and are replaced by a default.
    [[nodiscard]] bool blank() const { return !value || text::trim_unicode(*value).empty(); }

    // NULL becomes "", so callers can build keys without testing for it.
    [[nodiscard]] std::string trimmed() const
    {
        return value ? std::string(text::trim_unicode(*value)) : std::string();
    }
};

/// Every row of `table` as rowid and the named columns.
std::vector<std::pair<std::int64_t, std::vector<Cell>>>
read_rows(sqlite::Database& db, std::string_view table, const std::vector<std::string_view>& columns)
{
    // The rowid is always column 0 and the requested columns follow in the order given; callers
    // index the cells by that order.
    std::string sql = "SELECT rowid";
    for (const auto column : columns)
        sql += ", " + index::quote_ident(column);
    sql += " FROM " + index::quote_ident(table) + " ORDER BY rowid";
    SQLite::Statement query(db, sql);
    // The whole table is collected before returning, so callers update rows after the SELECT has
    // finished and not while it is stepping through them.
    std::vector<std::pair<std::int64_t, std::vector<Cell>>> rows;
    while (query.executeStep()) {
        std::vector<Cell> cells;
        // Starts at 1 because column 0 holds the rowid.
        for (int i = 1; i <= static_cast<int>(columns.size()); ++i)
            cells.push_back({sqlite::column_optional_text(query.getColumn(i))});
        rows.emplace_back(query.getColumn(0).getInt64(), std::move(cells));
    }
    return rows;
}

/// Writes the changed cells of one row (only those whose value differs from what was read).
class RowWriter final
{
public:
    // Keeps a reference to the database, which must outlive the writer. One writer serves all rows
    // of a table in turn.
    RowWriter(sqlite::Database& db, std::string_view table)
        : m_db(db)
        , m_table(table)
    {}

    // Only queues the change. The value is copied but the column name is a view, so it must stay
    // valid until apply.
    void set(std::string_view column, const std::string& value) { m_changes.emplace_back(column, value); }

    // Kept apart from the text changes so that the value is bound as an integer.
    void set_int(std::string_view column, std::int64_t value) { m_ints.emplace_back(column, value); }

    // Writes all queued changes in one UPDATE. A queued title and id become SET title = ?, id = ?
    // WHERE rowid = ?, with the values bound in the same order.
    void apply(std::int64_t rowid)
    {
        // A row that is already in order costs no write.
        if (m_changes.empty() && m_ints.empty())
            return;
        std::string sql = "UPDATE " + index::quote_ident(m_table) + " SET ";
        bool first = true;
        for (const auto& change : m_changes) {
            sql += (first ? "" : ", ") + index::quote_ident(change.first) + " = ?";
            first = false;
        }
        for (const auto& change : m_ints) {
            sql += (first ? "" : ", ") + index::quote_ident(change.first) + " = ?";
            first = false;
        }
        sql += " WHERE rowid = ?";
        SQLite::Statement update(m_db, sql);
        // Placeholders are numbered from 1: text values first, then integers, then the rowid, just
        // as the SQL was built above.
        int at = 1;
        for (const auto& change : m_changes)
            update.bind(at++, change.second);
        for (const auto& change : m_ints)
            update.bind(at++, change.second);
        update.bind(at, rowid);
        update.exec();
        // Emptied for the next row, which would otherwise receive this row's values too.
        m_changes.clear();
        m_ints.clear();
    }

private:
    sqlite::Database& m_db;
    std::string m_table;
    std::vector<std::pair<std::string_view, std::string>> m_changes;
    std::vector<std::pair<std::string_view, std::int64_t>> m_ints;
};

/// Sets `column` to `value` when the cell differs.
void change(RowWriter& writer, const Cell& cell, std::string_view column, const std::string& value)
{
    // A NULL cell always counts as different, so it is replaced even when the new value is "".
    if (!cell.value || *cell.value != value)
        writer.set(column, value);
}

// The first row change of the migration: the transaction that the bootstrap commits starts here.
void begin(sqlite::Database& db)
{
    // A non-zero autocommit flag means no transaction is open. Inside one, BEGIN would fail, so
    // the caller's transaction is joined instead.
    if (sqlite3_get_autocommit(db.getHandle()) != 0)
        db.exec("BEGIN IMMEDIATE");
}

// Fills every blank field of the references, so that RefRepair can group the rows by token and
// target. Existing values are only trimmed, except token and target, which stay exactly as stored.
void normalise_refs(sqlite::Database& db, const std::string& now)
{
    const auto rows = read_rows(db,
                                "bot_content_refs",
                                {"ref_token",
                                 "target_key",
                                 "channel_id",
                                 "message_id",
                                 "folder_id",
                                 "target_type",
                                 "payload_json",
                                 "created_at",
                                 "last_seen_at"});
    RowWriter writer(db, "bot_content_refs");
    for (const auto& [rowid, c] : rows) {
        // Chosen before the target, because the last fallback for the target is built from it.
        const std::string token = c[0].blank() ? legacy_token() : *c[0].value;
        if (c[0].blank())
            writer.set("ref_token", token);
        if (c[1].blank()) {
            // A message identifies a file and wins over the folder: channel 12 and message 34 give
            // "file:12:34". Without a message, folder 7 gives "folder:7"; with neither, the token
            // makes the key.
            if (!c[3].blank())
                writer.set("target_key", "file:" + c[2].trimmed() + ":" + c[3].trimmed());
            else if (!c[4].blank())
                writer.set("target_key", "folder:" + c[4].trimmed());
            else
                writer.set("target_key", "legacy:" + token);
        }
        change(writer, c[5], "target_type", c[5].blank() ? std::string("file") : c[5].trimmed());
        change(writer, c[6], "payload_json", c[6].blank() ? std::string("{}") : c[6].trimmed());
        change(writer, c[7], "created_at", c[7].blank() ? now : c[7].trimmed());
        // Falls back to the creation time before the current time, so an old reference does not
        // look recently used.
        change(writer,
               c[8],
               "last_seen_at",
               !c[8].blank()   ? c[8].trimmed()
               : !c[7].blank() ? c[7].trimmed()
                               : now);
        writer.apply(rowid);
    }
}

// Favourites and history differ only in the names of their key and time columns, so both come
// through here. The cell numbers below follow the column list passed to read_rows.
void normalise_rows(sqlite::Database& db,
                    std::string_view table,
                    std::string_view key,
                    std::string_view first_time,
                    std::string_view second_time,
                    const std::string& now)
{
    const auto rows =
        read_rows(db, table, {"id", "ref_token", key, "title", "snapshot_json", first_time, second_time});
    RowWriter writer(db, table);
    for (const auto& [rowid, c] : rows) {
        // An id that is missing, not a whole number or not positive takes the rowid, the same
        // source the fill triggers use.
        const auto id = c[0].value ? json::whole_number(nlohmann::json(*c[0].value)) : std::nullopt;
        if (!id || *id <= 0)
            writer.set_int("id", rowid);
        const std::string token = c[1].blank() ? legacy_token() : *c[1].value;
        if (c[1].blank())
            writer.set("ref_token", token);
        // The rowid keeps rows with the same token apart: token "abc" in row 5 gives
        // "legacy:abc:5". Without it the later deduplication would drop one of two such rows of a
        // user.
        if (c[2].blank())
            writer.set(key, "legacy:" + token + ":" + std::to_string(rowid));
        // The same fallback title that the library writes for new rows.
        change(writer, c[3], "title", c[3].blank() ? std::string("Contenuto") : c[3].trimmed());
        change(writer, c[4], "snapshot_json", c[4].blank() ? std::string("{}") : c[4].trimmed());
        change(writer, c[5], first_time, c[5].blank() ? now : c[5].trimmed());
        // The later time falls back to the earlier one and only then to now, so old rows keep
        // their place in lists sorted by it.
        change(writer,
               c[6],
               second_time,
               !c[6].blank()   ? c[6].trimmed()
               : !c[5].blank() ? c[5].trimmed()
                               : now);
        writer.apply(rowid);
    }
}

// Compares exactly; values must be trimmed and lowercased first, as folded() does.
template <std::size_t N> bool one_of(const std::string& value, const std::array<std::string_view, N>& words)
{
    return std::find(words.begin(), words.end(), value) != words.end();
}

// Spellings accepted as the "series" category. All word lists here are lowercase to match
// folded().
constexpr std::array<std::string_view, 5> kSeriesWords{"series", "serie", "tv", "show", "shows"};
constexpr std::array<std::string_view, 5> kFilmWords{"movie", "movies", "film", "films", "cinema"};
// Content types that belong to a series, whatever the category says.
constexpr std::array<std::string_view, 3> kSeriesTypes{"series", "season", "episode"};

// NULL gives "", which matches no word and so ends in the defaults.
std::string folded(const Cell& cell)
{
    return text::to_lower(cell.trimmed());
}

// Reduces categories to "series", "movies" or "other", the values the library queries by. The two
// tables weigh their columns differently: for favourites any sign of a series wins, for history
// the content type decides first. Category "tv" with type "movie" becomes "series" in the
// favourites but "movies" in the history.
void normalise_categories(sqlite::Database& db)
{
    {
        const auto rows = read_rows(db, "bot_favorites", {"category", "content_type"});
        RowWriter writer(db, "bot_favorites");
        for (const auto& [rowid, c] : rows) {
            const std::string category = folded(c[0]);
            const std::string type = folded(c[1]);
            // Series is tested before films, so category "film" with type "episode" still becomes
            // "series".
            std::string next = "other";
            if (one_of(category, kSeriesWords) || one_of(type, kSeriesTypes))
                next = "series";
            else if (one_of(category, kFilmWords) || type == "movie")
                next = "movies";
            change(writer, c[0], "category", next);
            change(writer, c[1], "content_type", type.empty() ? std::string("file") : type);
            writer.apply(rowid);
        }
    }
    const auto rows = read_rows(db, "bot_watch_history", {"category", "content_type", "play_count"});
    RowWriter writer(db, "bot_watch_history");
    for (const auto& [rowid, c] : rows) {
        const std::string category = folded(c[0]);
        const std::string type = folded(c[1]);
        std::string next = "other";
        // The type comes from the content played, so the category is consulted only when the type
        // is neither an episode nor a movie.
        if (type == "episode")
            next = "series";
        else if (type == "movie")
            next = "movies";
        else if (one_of(category, kSeriesWords))
            next = "series";
        else if (one_of(category, kFilmWords))
            next = "movies";
        change(writer, c[0], "category", next);
        change(writer, c[1], "content_type", type.empty() ? std::string("file") : type);
        // A missing, unreadable or non-positive count becomes 1, as the row itself stands for at
        // least one play.
        const auto plays = c[2].value ? json::whole_number(nlohmann::json(*c[2].value)) : std::nullopt;
        if (!plays || *plays <= 0)
            writer.set_int("play_count", 1);
        writer.apply(rowid);
    }
}

void delete_rowids(sqlite::Database& db, const std::vector<std::int64_t>& rowids)
{
    // Deleted in batches, because SQLite limits the number of parameters in one statement.
    for (const auto& batch : chunks(rowids)) {
        SQLite::Statement remove(
            db, "DELETE FROM bot_content_refs WHERE rowid IN (" + sqlite::placeholders(batch.size()) + ")");
        for (std::size_t i = 0; i < batch.size(); ++i)
            remove.bind(static_cast<int>(i + 1), batch[i]);
        remove.exec();
    }
}

// A reference reduced to what the repair compares; a higher rowid is taken as the newer row.
struct RefRow
{
    std::int64_t rowid;
    std::string token, target;
};

std::vector<RefRow> read_refs(sqlite::Database& db)
{
    // COALESCE turns NULL into "", so the strings can serve directly as map keys.
    SQLite::Statement query(
        db,
        "SELECT rowid, COALESCE(ref_token, ''), COALESCE(target_key, '') FROM bot_content_refs "
        "ORDER BY rowid");
    std::vector<RefRow> rows;
    while (query.executeStep())
        rows.push_back(
            {query.getColumn(0).getInt64(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    return rows;
}

// Makes each target and each token occur once, then moves favourites and history to the tokens
// that remain. What the old tokens meant is noted before any row is deleted, as it could not be
// found afterwards. Meant for a single run() per object, since the maps are filled as it goes.
class RefRepair final
{
public:
    explicit RefRepair(sqlite::Database& db)
        : m_db(db)
    {}

    void run()
    {
        const auto first = read_refs(m_db);
        // With no references there is nothing to point to, so favourites and history keep their
        // tokens.
        if (first.empty())
            return;
        // Also holds the tokens of rows deleted below, so a new token never repeats one that a
        // favourite or history row may still carry.
        std::set<std::string, std::less<>> occupied;
        std::map<std::string, std::int64_t> newest_of_target;
        for (const auto& row : first) {
            m_token_targets[row.token].insert(row.target);
            auto& newest = m_pair_rowid[{row.token, row.target}];
            newest = std::max(newest, row.rowid);
            occupied.insert(row.token);
            auto& target_newest = newest_of_target[row.target];
            target_newest = std::max(target_newest, row.rowid);
        }
        // The newest row of each target stays. With rows 1 (T, A), 2 (T, B) and 3 (U, A), row 1
        // goes because row 3 is the newer one for A.
        std::vector<std::int64_t> doomed;
        for (const auto& row : first)
            if (newest_of_target[row.target] != row.rowid)
                doomed.push_back(row.rowid);
        delete_rowids(m_db, doomed);

        // Read again, since a deleted row must not decide who keeps a shared token.
        const auto remaining = read_refs(m_db);
        std::map<std::string, std::int64_t> newest_of_token;
        for (const auto& row : remaining) {
            auto& newest = newest_of_token[row.token];
            newest = std::max(newest, row.rowid);
        }
        // Prepared once and reset for each row.
        SQLite::Statement retoken(m_db, "UPDATE bot_content_refs SET ref_token = ? WHERE rowid = ?");
        for (const auto& row : remaining) {
            // The newest holder keeps the token. If rows 4 and 5 both carry T, row 5 keeps it and
            // row 4 gets one made from its target.
            if (newest_of_token[row.token] == row.rowid)
                continue;
            const std::string token = migration_unique_ref_token(row.target, occupied, row.rowid);
            // Added at once, so the next row in this loop cannot be given the same token.
            occupied.insert(token);
            retoken.reset();
            retoken.bind(1, token);
            retoken.bind(2, row.rowid);
            retoken.exec();
        }
        // Targets and tokens are now unique, so neither map overwrites an entry.
        for (const auto& row : read_refs(m_db)) {
            m_token_of_target[row.target] = row.token;
            m_target_of_token[row.token] = row.target;
        }
        remap_favorites();
        remap_history();
    }

private:
    // Finds the current token for an old one, from the surest evidence to the weakest: the known
    // target, the only target the token ever had, the token itself if still in use, and last the
    // newest of its former targets.
    [[nodiscard]] std::string final_token(const std::string& old_token, const std::string& target) const
    {
        if (!target.empty())
            if (const auto it = m_token_of_target.find(target); it != m_token_of_target.end())
                return it->second;
        const auto seen = m_token_targets.find(old_token);
        // The old token meant just one target, so following that target is unambiguous even if its
        // token has changed.
        if (seen != m_token_targets.end() && seen->second.size() == 1) {
            const auto it = m_token_of_target.find(*seen->second.begin());
            return it != m_token_of_target.end() ? it->second : old_token;
        }
        // Several targets shared this token; the row that kept it is the best match.
        if (m_target_of_token.contains(old_token))
            return old_token;
        if (seen != m_token_targets.end()) {
            // Reached when a shared token has vanished. With 1 (T, A), 2 (T, B), 3 (U, A) and 4
            // (V, B), rows 1 and 2 are deleted; T last stood for B in row 2, so it becomes V.
            std::vector<std::pair<std::int64_t, std::string>> order;
            for (const auto& key : seen->second)
                order.emplace_back(m_pair_rowid.at({old_token, key}), key);
            std::sort(order.begin(), order.end(), std::greater<>());
            for (const auto& [rowid, key] : order)
                if (const auto it = m_token_of_target.find(key); it != m_token_of_target.end())
                    return it->second;
        }
        // A token that no reference ever had is left as it is.
        return old_token;
    }

    void
    store(std::string_view table, std::int64_t rowid, const std::string& old_token, const std::string& token)
    {
        // Never overwrites with an empty token and skips rows that already have the right one.
        if (token.empty() || token == old_token)
            return;
        SQLite::Statement update(m_db, "UPDATE " + std::string(table) + " SET ref_token = ? WHERE rowid = ?");
        update.bind(1, token);
        update.bind(2, rowid);
        update.exec();
    }

    void remap_favorites()
    {
        for (const auto& [rowid, c] : read_rows(m_db, "bot_favorites", {"ref_token", "target_key"})) {
            const std::string old_token = c[0].value.value_or("");
            // The favourite's own target decides; its old token is used only when no reference has
            // that target.
            const auto it = m_token_of_target.find(canonical_target_key(c[1].value.value_or("")));
            store("bot_favorites",
                  rowid,
                  old_token,
                  it != m_token_of_target.end() ? it->second : final_token(old_token, ""));
        }
    }

    void remap_history()
    {
        for (const auto& [rowid, c] :
             read_rows(m_db, "bot_watch_history", {"ref_token", "snapshot_json", "media_key"})) {
            const std::string old_token = c[0].value.value_or("");
            // The snapshot names the item played last, while the media key may stand for a whole
            // series. It is therefore tried first, and the media key only when no reference has
            // the snapshot's target.
            const std::string from_snapshot = migration_snapshot_target_key(c[1].value.value_or(""));
            const std::string target = m_token_of_target.contains(from_snapshot)
                                           ? from_snapshot
                                           : migration_media_key_target_key(c[2].value.value_or(""));
            store("bot_watch_history", rowid, old_token, final_token(old_token, target));
        }
    }

    sqlite::Database& m_db;
    // Every target each token had before the repair, including those of deleted rows.
    std::map<std::string, std::set<std::string>> m_token_targets;
    // Highest original rowid for each token and target pair; final_token uses it to find the most
    // recent meaning.
    std::map<std::pair<std::string, std::string>, std::int64_t> m_pair_rowid;
    // State after the repair: the one token of each target.
    std::map<std::string, std::string> m_token_of_target;
    // State after the repair: the one target of each token.
    std::map<std::string, std::string> m_target_of_token;
};

std::string sha256_hex(std::string_view text)
{
    return crypto::to_hex(crypto::sha256(text));
}

// Only `text` is lowercased, so `prefix` must be given in lowercase.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text::to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

} // namespace

// Keeps the row with the highest rowid in each group: if user 7 has the same target in rows 3 and
// 9, row 9 stays. `columns` must not be empty, as GROUP BY needs at least one.
void deduplicate_for_unique_index(sqlite::Database& db,
                                  std::string_view table,
                                  std::initializer_list<std::string_view> columns)
{
    std::string group;
    for (const auto column : columns)
        group += (group.empty() ? "" : ", ") + index::quote_ident(column);
    const std::string name = index::quote_ident(table);
    db.exec("DELETE FROM " + name + " WHERE rowid NOT IN (SELECT MAX(rowid) FROM " + name + " GROUP BY " +
            group + ")");
}

// Derives the token from the target, so the same input gives the same token again. The caller must
// add the result to `occupied` before asking for the next one.
std::string migration_unique_ref_token(std::string_view target_key,
                                       const std::set<std::string, std::less<>>& occupied,
                                       std::int64_t rowid)
{
    const std::string digest = sha256_hex(target_key);
    // Takes the shortest free prefix of the 64-digit digest: 16 digits normally, 20 if those are
    // taken, and so on up to 48.
    for (const std::size_t length : {16, 20, 24, 32, 40, 48}) {
        std::string candidate = digest.substr(0, length);
        if (!occupied.contains(candidate))
            return candidate;
    }
    // Reached only when all the prefixes are taken. Each counter value gives another digest, so
    // the search moves on until a free token turns up.
    for (std::int64_t counter = 0;; ++counter) {
        std::string material(target_key);
        // The zero byte separates the parts: without it row 1 with counter 12 and row 11 with
        // counter 2 would hash the same text.
        material += '\0';
        material += std::to_string(rowid);
        material += '\0';
        material += std::to_string(counter);
        std::string candidate = sha256_hex(material).substr(0, 48);
        if (!occupied.contains(candidate))
            return candidate;
    }
}

// Gives the target a stored snapshot describes, or "" when the text is not a JSON object or holds
// none of the known fields.
std::string migration_snapshot_target_key(std::string_view snapshot_json)
{
    const std::string_view text = snapshot_json.empty() ? std::string_view("{}") : snapshot_json;
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return {};
    // A missing field and a blank one both read as "", so each test below needs only empty().
    auto field = [&](const char* name) {
        const auto it = parsed->find(name);
        return it == parsed->end() ? std::string() : std::string(text::trim_unicode(json::plain_text(*it)));
    };
    // An explicit key is the most exact. A message comes before the folder, because a file's
    // snapshot may also name the folder it lies in.
    if (const auto key = field("target_key"); !key.empty())
        return canonical_target_key(key);
    if (const auto message = field("message_id"); !message.empty())
        return "file:" + canonical_channel_id(field("channel_id")) + ":" + message;
    if (const auto folder = field("folder_id"); !folder.empty())
        return "folder:" + folder;
    return {};
}

// Takes the file target out of a media key: "movie:file:12:34" gives "file:12:34". A key built on
// a folder, such as "series:55", names no single file and gives "".
std::string migration_media_key_target_key(std::string_view media_key)
{
    std::string_view rest = text::trim_unicode(media_key);
    if (starts_with_nocase(rest, "movie:"))
        rest.remove_prefix(6);
    else if (starts_with_nocase(rest, "series:"))
        rest.remove_prefix(7);
    if (!starts_with_nocase(rest, "file:"))
        return {};
    // The form needs two colons; "file:12" has one and is refused.
    const auto first = rest.find(':');
    const auto second = rest.find(':', first + 1);
    if (second == std::string_view::npos)
        return {};
    // Both the channel and the message part must hold more than whitespace.
    if (text::trim_unicode(rest.substr(first + 1, second - first - 1)).empty() ||
        text::trim_unicode(rest.substr(second + 1)).empty())
        return {};
    return canonical_target_key(rest);
}

// `file` is the path of the same database and is used only for the copy. Only
// bot_schema_migrations is created here, so the three library tables must exist already. Failures
// leave as exceptions, with any open transaction left to the caller.
void ensure_personal_library_schema(sqlite::Database& db, const std::filesystem::path& file)
{
    // Needed before is_current, which queries this table.
    db.exec(
        "CREATE TABLE IF NOT EXISTS bot_schema_migrations (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
    // Columns come first, as all later steps read them. Each call stands to the left of ||, so no
    // table is skipped once one has changed.
    bool added = ensure_table_columns(db, "bot_content_refs", kRefColumns);
    added = ensure_table_columns(db, "bot_favorites", kFavoriteColumns) || added;
    added = ensure_table_columns(db, "bot_watch_history", kHistoryColumns) || added;
    // A column added just now holds only its default, so the rows are processed even if the
    // migration is already recorded.
    if (!added && is_current(db))
        return;
    // One time for the whole run: every filled date and the migration record agree.
    const std::string now = pyforms::iso_seconds(std::chrono::system_clock::now());
    if (holds_rows(db)) {
        // Rows are about to be rewritten and deleted: a copy of the file as it was comes first.
        auto copy = index::backup_database_before_schema_upgrade(file, kPersonalLibraryMigration, &db);
        if (!copy.ok())
            throw std::runtime_error("no copy before the personal library migration: " +
                                     copy.error().message);
    }
    begin(db);
    // Blank tokens and keys must be filled before RefRepair, which would otherwise treat all blank
    // targets as one and delete all but the newest.
    normalise_refs(db, now);
    normalise_rows(db, "bot_favorites", "target_key", "created_at", "updated_at", now);
    normalise_rows(db, "bot_watch_history", "media_key", "first_played_at", "last_played_at", now);
    normalise_categories(db);
    RefRepair(db).run();
    // Each call matches one unique index created below; a remaining duplicate would make that
    // CREATE fail.
    deduplicate_for_unique_index(db, "bot_favorites", {"id"});
    deduplicate_for_unique_index(db, "bot_favorites", {"user_id", "target_key"});
    deduplicate_for_unique_index(db, "bot_watch_history", {"id"});
    deduplicate_for_unique_index(db, "bot_watch_history", {"user_id", "media_key"});
    // Runs after the repair but before the indexes, inside the same transaction.
    if (const auto& hook = after_repair())
        hook(db);
    for (const auto& index : kIndexes)
        db.exec(std::string(index.sql));
    for (const auto& trigger : kTriggers)
        db.exec(std::string(trigger.sql));
    // Recorded last and in the same transaction, so a run that is rolled back leaves no record and
    // is tried again. REPLACE allows a repeated run under the same name.
    SQLite::Statement record(db,
                             "INSERT OR REPLACE INTO bot_schema_migrations (name, applied_at) VALUES (?, ?)");
    record.bind(1, kPersonalLibraryMigration);
    record.bind(2, now);
    record.exec();
}

namespace testing {

// The hook stays set for later migrations in this process; pass an empty function to remove it.
void set_after_repair(std::function<void(sqlite::Database&)> hook)
{
    after_repair() = std::move(hook);
}

} // namespace testing

} // namespace qv::storage::bot
