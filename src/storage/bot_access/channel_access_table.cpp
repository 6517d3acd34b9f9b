/*
 * Keeps the table of what a bot may do in a channel, from building its schema to reading and
 * writing its rows. The completeness check and the builder walk the same name lists, so an entry
 * added to a list is both looked for and created. Rows come in through the upsert; clearing and
 * removal are updates that switch a row off in place, so later reads can still find it. Reads give
 * either typed flags or JSON objects made from one shared select. An empty list of channels
 * matches nothing throughout, and the returned counts are those of the last update.
 */
#include "storage/bot_access/channel_access_table.h"

#include <array>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "storage/bot_access/detail/sql_rows.h"

namespace qv::storage::bot_access {

namespace {

using detail::AddedColumn;
using detail::bind_texts;
using detail::in_list;
using detail::IndexDef;
using detail::row_json;
using nlohmann::json;

// IF NOT EXISTS leaves a table that is already there untouched, so a column added only here never
// reaches existing files; it needs an entry in kAddedColumns too. The primary key is also the
// conflict target that the upsert names.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS bot_channel_access (
    channel_id TEXT NOT NULL,
    bot_sig TEXT NOT NULL,
    bot_key TEXT,
    token_id TEXT,
    bot_label TEXT,
    bot_username TEXT,
    active INTEGER NOT NULL DEFAULT 0,
    can_read INTEGER NOT NULL DEFAULT 0,
    can_send INTEGER NOT NULL DEFAULT 0,
    can_edit INTEGER NOT NULL DEFAULT 0,
    can_delete INTEGER NOT NULL DEFAULT 0,
    is_admin INTEGER NOT NULL DEFAULT 0,
    is_member INTEGER NOT NULL DEFAULT 0,
    is_primary INTEGER NOT NULL DEFAULT 0,
    status TEXT,
    detail TEXT,
    role TEXT,
    checked_at INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER NOT NULL DEFAULT 0,
    source TEXT,
    permissions_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (channel_id, bot_sig)
))sql";

// Columns that files written before them lack.
constexpr std::array<AddedColumn, 5> kAddedColumns = {{
    {"active", "INTEGER NOT NULL DEFAULT 0"},
    {"token_id", "TEXT"},
    {"status", "TEXT"},
    {"detail", "TEXT"},
    {"role", "TEXT"},
}};

// The completeness check looks for the first field in sqlite_master, so it must equal the name
// inside the statement. If they differed, the schema would count as incomplete on every check.
constexpr std::array<IndexDef, 3> kIndexes = {{
    {"idx_bot_channel_access_channel",
     "CREATE INDEX IF NOT EXISTS idx_bot_channel_access_channel "
     "ON bot_channel_access(channel_id, active, can_read, expires_at)"},
    {"idx_bot_channel_access_bot",
     "CREATE INDEX IF NOT EXISTS idx_bot_channel_access_bot ON bot_channel_access(bot_key, channel_id, "
     "active)"},
    {"idx_bot_channel_access_sig",
     "CREATE INDEX IF NOT EXISTS idx_bot_channel_access_sig ON bot_channel_access(bot_sig, channel_id, "
     "active)"},
}};

// is_primary is left out on purpose of the test: being primary grants nothing by itself. The outer
// parentheses keep the OR chain whole when it is joined to other conditions with AND.
constexpr const char* kHasAnyFlag =
    "(can_read = 1 OR can_send = 1 OR can_edit = 1 OR can_delete = 1 OR is_admin = 1 OR is_member = 1)";

// NULLIF turns an empty username into NULL so that COALESCE moves on: username '' with label
// 'Backup' shows 'Backup'. The callers append their own WHERE, so the text must end at the table
// name.
constexpr const char* kSelectWithExtras =
    "SELECT *, bot_sig AS token_sig, "
    "COALESCE(NULLIF(bot_username, ''), bot_label, bot_key, bot_sig) AS display_name, "
    "detail AS last_error FROM bot_channel_access";

// The order of the list must follow the flag columns in the upsert's INSERT. Seven parameters are
// used, so first = 8 fills 8 to 14 and returns 15.
int bind_flags(SQLite::Statement& q, int first, const AccessFlags& f)
{
    for (bool flag :
         {f.can_read, f.can_send, f.can_edit, f.can_delete, f.is_admin, f.is_member, f.is_primary})
        q.bind(first++, flag ? 1 : 0);
    return first;
}

// The caller must bind exactly `forms` texts at this place in the statement.
std::string channel_filter(std::size_t forms)
{
    return in_list("channel_id", forms);
}

} // namespace

// Compares counts instead of names: the table and its three indexes must give 4 rows in
// sqlite_master, then the five added columns must give 5. Columns outside kAddedColumns are not
// checked.
bool channel_access_schema_complete(sqlite::Database& db)
{
    // Two reads: every operation of the file asks this first.
    std::vector<std::string> names{kChannelAccessTable};
    for (const auto& index : kIndexes)
        names.emplace_back(index.name);
    SQLite::Statement objects(db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE " + in_list("name", names.size()));
    bind_texts(objects, 1, names);
    if (!objects.executeStep() || objects.getColumn(0).getInt64() != static_cast<std::int64_t>(names.size()))
        return false;
    std::vector<std::string> columns;
    for (const auto& column : kAddedColumns)
        columns.emplace_back(column.name);
    SQLite::Statement present(db,
                              "SELECT COUNT(*) FROM pragma_table_info('bot_channel_access') WHERE " +
                                  in_list("name", columns.size()));
    bind_texts(present, 1, columns);
    return present.executeStep() &&
           present.getColumn(0).getInt64() == static_cast<std::int64_t>(columns.size());
}

void apply_channel_access_schema(sqlite::Database& db)
{
    // On a new file this already creates the added columns, so the loop after it matters for older
    // tables.
    db.exec(kCreateTable);
    // Columns before indexes: an older table may lack a column an index names.
    for (const auto& column : kAddedColumns)
        sqlite::add_column_if_missing(db, kChannelAccessTable, column.name, column.declaration);
    for (const auto& index : kIndexes)
        db.exec(index.sql);
}

// The primary key allows at most one match, so a single step is enough. nullopt means that no row
// exists, which differs from a row that is there but inactive.
std::optional<StoredAccess>
find_access_in_conn(sqlite::Database& db, const std::string& channel_id, const std::string& bot_sig)
{
    SQLite::Statement q(db,
                        "SELECT can_read, can_send, can_edit, can_delete, is_admin, is_member, is_primary, "
                        "active, COALESCE(status, '') FROM bot_channel_access "
                        "WHERE channel_id = ? AND bot_sig = ?");
    q.bind(1, channel_id);
    q.bind(2, bot_sig);
    if (!q.executeStep())
        return std::nullopt;
    StoredAccess out;
    // Filled by position: the first seven selected columns must stay in the field order of
    // AccessFlags, or rights would be swapped without an error.
    out.flags = {q.getColumn(0).getInt() != 0,
                 q.getColumn(1).getInt() != 0,
                 q.getColumn(2).getInt() != 0,
                 q.getColumn(3).getInt() != 0,
                 q.getColumn(4).getInt() != 0,
                 q.getColumn(5).getInt() != 0,
                 q.getColumn(6).getInt() != 0};
    out.active = q.getColumn(7).getInt() != 0;
    out.status = q.getColumn(8).getString();
    return out;
}

// The conflict branch decides which values survive. Only token_id and bot_username are guarded
// against empty input; an empty bot_key or bot_label replaces the stored one. created_at is absent
// from the update list, which is how the first stamp is kept.
void upsert_access_in_conn(sqlite::Database& db, const AccessWrite& row)
{
    SQLite::Statement q(db, R"sql(
INSERT INTO bot_channel_access (
    channel_id, bot_sig, bot_key, token_id, bot_label, bot_username, active,
    can_read, can_send, can_edit, can_delete, is_admin, is_member, is_primary,
    status, detail, role, checked_at, expires_at, source, permissions_json, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(channel_id, bot_sig) DO UPDATE SET
    bot_key = excluded.bot_key,
    token_id = CASE WHEN COALESCE(excluded.token_id, '') = '' THEN bot_channel_access.token_id
                    ELSE excluded.token_id END,
    bot_label = excluded.bot_label,
    bot_username = CASE WHEN COALESCE(excluded.bot_username, '') = '' THEN bot_channel_access.bot_username
                        ELSE excluded.bot_username END,
    active = excluded.active,
    can_read = excluded.can_read, can_send = excluded.can_send, can_edit = excluded.can_edit,
    can_delete = excluded.can_delete, is_admin = excluded.is_admin, is_member = excluded.is_member,
    is_primary = excluded.is_primary,
    status = excluded.status, detail = excluded.detail, role = excluded.role,
    checked_at = excluded.checked_at, expires_at = excluded.expires_at, source = excluded.source,
    permissions_json = excluded.permissions_json, updated_at = excluded.updated_at)sql");
    // The 23 parameters run in column order: six texts at 1 to 6, active at 7, flags at 8 to 14,
    // three texts at 15 to 17, the two times at 18 and 19, the last four texts at 20 to 23.
    int i = bind_texts(
        q, 1, {row.channel_id, row.bot_sig, row.bot_key, row.token_id, row.bot_label, row.bot_username});
    q.bind(i++, row.active ? 1 : 0);
    i = bind_flags(q, i, row.flags);
    i = bind_texts(q, i, {row.status, row.detail, row.role});
    q.bind(i++, row.checked_at);
    q.bind(i++, row.expires_at);
    bind_texts(q, i, {row.source, row.permissions_json, row.stamp, row.stamp});
    q.exec();
}

// SQLite counts a matched row as changed even if its values stay equal, so the result says whether
// the row exists. With expires_at at 0 the cleared row remains visible to freshest_access_in_conn.
bool clear_access_in_conn(sqlite::Database& db,
                          const std::string& channel_id,
                          const std::string& bot_sig,
                          const AccessClear& clear)
{
    SQLite::Statement q(
        db,
        "UPDATE bot_channel_access SET active = 0, can_read = 0, can_send = 0, can_edit = 0, "
        "can_delete = 0, is_admin = 0, is_member = 0, is_primary = 0, status = ?, detail = ?, "
        "checked_at = ?, expires_at = 0, source = ?, updated_at = ? "
        "WHERE channel_id = ? AND bot_sig = ?");
    q.bind(1, clear.status);
    q.bind(2, clear.detail);
    q.bind(3, clear.checked_at);
    bind_texts(q, 4, {clear.source, clear.stamp, channel_id, bot_sig});
    return q.exec() > 0;
}

std::vector<json> list_access_in_conn(sqlite::Database& db,
                                      const std::optional<std::vector<std::string>>& channels,
                                      bool include_inactive)
{
    // An empty list asks for no channel at all, while nullopt drops the channel filter.
    if (channels && channels->empty())
        return {};
    // The condition that is true for every row lets the optional filters below be added with AND
    // in any combination.
    std::string sql = std::string(kSelectWithExtras) + " WHERE 1 = 1";
    if (channels)
        sql += " AND " + channel_filter(channels->size());
    // An active row whose only flag is is_primary is hidden as well, because kHasAnyFlag does not
    // look at that one.
    if (!include_inactive)
        sql += std::string(" AND active = 1 AND ") + kHasAnyFlag;
    sql += " ORDER BY channel_id, is_primary DESC, can_send DESC, can_read DESC, lower(display_name)";
    SQLite::Statement q(db, sql);
    if (channels)
        bind_texts(q, 1, *channels);
    std::vector<json> out;
    while (q.executeStep())
        out.push_back(row_json(q));
    return out;
}

// The key decides alone when it is given; the signature is then ignored. An active row checked at
// 100 wins over an inactive one checked at 200, since activity is sorted before the time. Rows
// switched off by a clear or a removal have expires_at 0 and so remain candidates.
std::optional<json> freshest_access_in_conn(sqlite::Database& db,
                                            const std::vector<std::string>& channels,
                                            const std::string& bot_key,
                                            const std::string& bot_sig)
{
    if (channels.empty() || (bot_key.empty() && bot_sig.empty()))
        return std::nullopt;
    const char* bot_column = bot_key.empty() ? "bot_sig" : "bot_key";
    SQLite::Statement q(
        db,
        std::string(kSelectWithExtras) + " WHERE " + channel_filter(channels.size()) + " AND " + bot_column +
            " = ? AND (active = 1 OR expires_at = 0) ORDER BY active DESC, checked_at DESC LIMIT 1");
    const int next = bind_texts(q, 1, channels);
    q.bind(next, bot_key.empty() ? bot_sig : bot_key);
    if (!q.executeStep())
        return std::nullopt;
    return row_json(q);
}

// The three rights must meet in one row: send in one channel form and edit in another do not add
// up. Neither can_read nor expires_at plays a part.
bool primary_eligible_in_conn(sqlite::Database& db,
                              const std::vector<std::string>& channels,
                              const std::string& bot_key)
{
    if (channels.empty() || bot_key.empty())
        return false;
    SQLite::Statement q(
        db,
        "SELECT 1 FROM bot_channel_access WHERE " + channel_filter(channels.size()) +
            " AND bot_key = ? AND active = 1 AND can_send = 1 AND can_edit = 1 AND can_delete = 1");
    // bind_texts runs first, as an argument, and its result is the index just after the channels:
    // with two forms the key is parameter 3.
    q.bind(bind_texts(q, 1, channels), bot_key);
    return q.executeStep();
}

// Eligibility is not tested here; primary_eligible_in_conn answers that separately. A bot without
// a row in these forms gives 0, and the forms are then left without a primary. Both updates belong
// in one transaction, or others could see the state between them.
int set_primary_in_conn(sqlite::Database& db,
                        const std::vector<std::string>& channels,
                        const std::string& bot_key,
                        const std::string& stamp)
{
    if (channels.empty() || bot_key.empty())
        return 0;
    // Lowering must come before raising, since it also covers the chosen bot's rows. It leaves
    // updated_at alone.
    SQLite::Statement lower(
        db, "UPDATE bot_channel_access SET is_primary = 0 WHERE " + channel_filter(channels.size()));
    bind_texts(lower, 1, channels);
    lower.exec();
    // A row with some right becomes active along with the primary mark; one with no right keeps
    // its active value.
    SQLite::Statement raise(db,
                            std::string("UPDATE bot_channel_access SET is_primary = 1, active = CASE WHEN ") +
                                kHasAnyFlag + " THEN 1 ELSE active END, updated_at = ? WHERE " +
                                channel_filter(channels.size()) + " AND bot_key = ?");
    raise.bind(1, stamp);
    raise.bind(bind_texts(raise, 2, channels), bot_key);
    return raise.exec();
}

int remove_access_in_conn(sqlite::Database& db,
                          const std::vector<std::string>& channels,
                          const std::string& bot_key,
                          const std::string& bot_sig,
                          const AccessRemoval& removal)
{
    if (channels.empty() || (bot_key.empty() && bot_sig.empty()))
        return 0;
    // The tests against '' stop an empty key or signature from matching rows that store an empty
    // text. If both are given, a match on either is enough, unlike in freshest_access_in_conn.
    SQLite::Statement q(db,
                        "UPDATE bot_channel_access SET active = 0, can_read = 0, can_send = 0, can_edit = 0, "
                        "can_delete = 0, is_admin = 0, is_member = 0, is_primary = 0, status = ?, role = ?, "
                        "detail = ?, checked_at = ?, expires_at = 0, source = ?, permissions_json = ?, "
                        "updated_at = ? WHERE " +
                            channel_filter(channels.size()) +
                            " AND ((? <> '' AND bot_key = ?) OR (? <> '' AND bot_sig = ?))");
    // With two channels the parameters are 1 to 3 for the first texts, 4 for checked_at, 5 to 7
    // for the next texts, 8 and 9 for the channels, and 10 to 13 for the key and signature, each
    // bound twice.
    int i = bind_texts(q, 1, {removal.status, removal.role, removal.detail});
    q.bind(i++, removal.checked_at);
    i = bind_texts(q, i, {removal.source, removal.permissions_json, removal.stamp});
    i = bind_texts(q, i, channels);
    bind_texts(q, i, {bot_key, bot_key, bot_sig, bot_sig});
    return q.exec();
}

} // namespace qv::storage::bot_access
