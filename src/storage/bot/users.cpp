/*
 * Keeps who may use the bots, on two levels: the users row holds the global status, ban, role and
 * Premium term, and a bot_user_access row holds the decision for one bot. read_user_for_bot lays
 * the second over the first, while the admin checks, the search and the counts read the users row
 * alone. The public functions run their SQL in a lambda given to store_call, directly or through
 * another of them, and a rule that is broken there is thrown as a StoreRefusal. Requests, registry
 * syncs and the reset group their statements in one transaction, so they commit together.
 */
#include "storage/bot/users.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "storage/bot/detail/store_call.h"
#include "storage/bot/detail/user_record.h"
#include "storage/bot/user_search_sql.h"

namespace qv::storage::bot {

namespace {

using detail::Lock;
using detail::now_micro;
using detail::row_json;
using detail::store_call;
using detail::StoreRefusal;
using detail::trimmed;

constexpr const char* kMissingBotKey = "bot_key mancante";
constexpr const char* kDefaultRequestText = "Richiesta accesso bot";

// read_user_record uses this fixed list while read_user_for_bot selects `*`: a new column has to
// be added here before get_user returns it.
constexpr const char* kUserRecordColumns =
    "telegram_id, first_name, last_name, username, status, banned, joined_at, role, request_date, "
    "request_text, premium_expires_at, premium_lifetime, premium_notice_7_sent_at, premium_notice_2_sent_at, "
    "premium_notice_1_sent_at, premium_expired_notified_at, show_recent_on_start";

// Runs first in the lambdas that need a key, so a blank one is refused before any statement
// touches the database. The trimmed form is what gets stored and compared.
std::string required_bot_key(const std::string& bot_key)
{
    std::string key = trimmed(bot_key);
    if (key.empty())
        throw StoreRefusal(ErrorCode::invalid_argument, kMissingBotKey);
    return key;
}

// NULL and any value that is not an integer give the fallback, so callers choose what an unset
// column means.
int int_or(const Row& value, int fallback)
{
    return value.is_number_integer() ? static_cast<int>(value.get<std::int64_t>()) : fallback;
}

// A NULL `enabled` counts as enabled, both in the condition and in the value returned.
std::vector<Row> registered_bots(sqlite::Database& db)
{
    SQLite::Statement query(db,
                            "SELECT bot_key, bot_type, label, username, token_hint, source, enabled FROM "
                            "bot_registry WHERE COALESCE(enabled, 1) = 1 ORDER BY bot_type, "
                            "COALESCE(username, label, token_hint, bot_key)");
    std::vector<Row> out;
    while (query.executeStep()) {
        auto text = [&](int i) {
            return sqlite::column_text(query.getColumn(i));
        };
        const std::string key = text(0);
        const std::string username = text(3);
        const std::string hint = text(4);
        std::string label = text(2);
        // The first text that is not empty wins: the label, then the username, then the hint, then
        // the key. A bot with only a username "my_bot" is shown under that name.
        if (label.empty())
            label = !username.empty() ? username : !hint.empty() ? hint : key;
        // NULL and the empty text both end up as "media", the first here and the second where the
        // row is filled.
        const std::string type = query.getColumn(1).isNull() ? "media" : text(1);
        Row row;
        row["bot_key"] = key;
        row["bot_type"] = type.empty() ? "media" : type;
        row["label"] = label;
        row["username"] = username;
        row["token_hint"] = hint;
        row["source"] = text(5);
        row["enabled"] = query.getColumn(6).isNull() ? 1 : query.getColumn(6).getInt64();
        out.push_back(std::move(row));
    }
    return out;
}

// The oldest administrator, by joining date, else request date. A row with neither date sorts as
// '' and so comes before the dated ones; equal dates are settled by the lower id, which keeps the
// choice the same from call to call.
std::optional<std::int64_t> primary_admin(sqlite::Database& db)
{
    constexpr const char* kOrder =
        " ORDER BY COALESCE(joined_at, request_date, '') ASC, telegram_id ASC LIMIT 1";
    // Approved, unbanned administrators are tried first. Only if there is none does the second
    // pass accept one that is pending or banned, which is why the reset later sets the kept user's
    // status and ban.
    for (const char* where :
         {"WHERE COALESCE(role, 1) >= 4 AND COALESCE(status, 0) = 1 AND COALESCE(banned, 0) = 0",
          "WHERE COALESCE(role, 1) >= 4"}) {
        SQLite::Statement query(db, std::string("SELECT telegram_id FROM users ") + where + kOrder);
        if (query.executeStep())
            return query.getColumn(0).getInt64();
    }
    return std::nullopt;
}

// Judges the global columns only. NULL counts as 0 in both: an unset status is not approved, an
// unset ban is no ban.
bool is_active(const Row& user)
{
    return int_or(user["status"], 0) == 1 && int_or(user["banned"], 0) == 0;
}

// Out-of-range roles are pulled in rather than refused: zero and negatives become the plain user,
// anything above the administrator becomes the administrator.
int clamp_role(int role)
{
    return role <= 0 ? kRoleUser : std::clamp(role, kRoleUser, kRoleAdmin);
}

} // namespace

namespace detail {

std::optional<Row> read_user_record(sqlite::Database& db, std::int64_t telegram_id)
{
    SQLite::Statement query(
        db, std::string("SELECT ") + kUserRecordColumns + " FROM users WHERE telegram_id = ?");
    query.bind(1, telegram_id);
    if (!query.executeStep())
        return std::nullopt;
    Row row = row_json(query);
    // NULL means the option is on: NULL and 1 become true, 0 becomes false. The null test has to
    // come first, as the number is read only when there is one.
    row["show_recent_on_start"] =
        row["show_recent_on_start"].is_null() || row["show_recent_on_start"].get<std::int64_t>() != 0;
    return row;
}

} // namespace detail

using detail::read_user_record;

// The global record, without any bot's own decision. An unknown id gives an empty optional, which
// callers must tell apart from a failed read.
Result<std::optional<Row>> get_user(std::int64_t telegram_id)
{
    return store_call(
        "the bot's users",
        [&](sqlite::Database& db) { return read_user_record(db, telegram_id); },
        Lock::none);
}

namespace {

/// The rows `get_user_for_bot` answered since the file last changed, by user and bot key.
struct ReadUsers
{
    // An empty optional is an answer as well: a user found missing is remembered as missing until
    // the file changes. The bot key is kept as the caller wrote it, so "a" and " a" take two
    // entries with equal rows.
    std::map<std::pair<std::int64_t, std::string>, std::optional<Row>> rows;
};

// On reaching this size the whole map is dropped before the next row is added, so it never holds
// more than this many entries.
constexpr std::size_t kKeptUserRows = 20000;

std::optional<Row>
read_user_for_bot(sqlite::Database& db, std::int64_t telegram_id, const std::string& bot_key);

} // namespace

// Answers from the connection's kept rows when it can, else reads through read_user_for_bot and
// remembers the result.
Result<std::optional<Row>> get_user_for_bot(std::int64_t telegram_id, const std::string& bot_key)
{
    return store_call("the bot's users", [&](sqlite::Database& db) -> std::optional<Row> {
        // Every update of a user reads it: a row read since the file's last change (a commit by any
        // connection, a schema change) is answered from memory, so it is always what a read gives.
        ReadUsers* read = nullptr;
        // Without kept state on this connection `read` stays null: the tables are read each time
        // and nothing is remembered.
        if (auto* kept = sqlite::kept_of(db)) {
            read = &kept->file_state<ReadUsers>("bot.users.for_bot");
            if (const auto it = read->rows.find({telegram_id, bot_key}); it != read->rows.end())
                return it->second;
            if (read->rows.size() >= kKeptUserRows)
                read->rows.clear();
        }
        auto row = read_user_for_bot(db, telegram_id, bot_key);
        // Added only after the read has succeeded, so a read that throws leaves no entry behind.
        if (read != nullptr)
            read->rows.emplace(std::pair{telegram_id, bot_key}, row);
        return row;
    });
}

namespace {

// Gives one of three shapes. With a blank key it is the plain users row, without
// `bot_access_scoped`. With a key but no row for that bot it is the same row with the mark false,
// so the global status still applies. With a row for the bot, its status and ban replace the
// global ones and the mark is true.
std::optional<Row>
read_user_for_bot(sqlite::Database& db, std::int64_t telegram_id, const std::string& bot_key)
{
    // Its columns are the table's, which another connection may add to, and a kept statement counts the
    // `*` of its first preparation: it serves while it counts the columns the table has now (read again
    // after any schema change), else this call prepares its own.
    const char* sql = "SELECT * FROM users WHERE telegram_id = ?";
    auto kept = sqlite::kept_statement(db, sql);
    std::unique_ptr<SQLite::Statement> own;
    SQLite::Statement* query = &*kept;
    const auto* columns = sqlite::scoped_columns(db, "users");
    if (columns == nullptr || columns->size() != static_cast<std::size_t>(kept->getColumnCount())) {
        // `own` is declared outside this block because `query` points into it until the row has
        // been read.
        own = std::make_unique<SQLite::Statement>(db, sql);
        query = own.get();
    }
    query->bind(1, telegram_id);
    if (!query->executeStep())
        return std::nullopt;
    Row row = row_json(*query);
    const std::string key = trimmed(bot_key);
    if (key.empty())
        return row;
    // Every update of a user reads it: prepared once for the operations' kept connection.
    auto access = sqlite::kept_statement(db,
                                         "SELECT status, banned, role_override FROM bot_user_access "
                                         "WHERE telegram_id = ? AND bot_key = ?");
    access->bind(1, telegram_id);
    access->bind(2, key);
    if (!access->executeStep()) {
        row["bot_access_scoped"] = false;
        return row;
    }
    // The bot's decision replaces the global one instead of being combined with it: a user with
    // global status 1 and status 0 for this bot reads as 0. NULL reads as 0.
    row["status"] = access->getColumn(0).isNull() ? 0 : access->getColumn(0).getInt64();
    row["banned"] = access->getColumn(1).isNull() ? 0 : access->getColumn(1).getInt64();
    // A NULL override leaves the global role as it is, and a nonzero one replaces it. An override
    // of 0 also keeps the global role, but turns one that is NULL or 0 into the plain user: global
    // 3 with override 0 stays 3, global NULL with override 0 becomes kRoleUser.
    if (!access->getColumn(2).isNull()) {
        const std::int64_t override_role = access->getColumn(2).getInt64();
        if (override_role != 0)
            row["role"] = override_role;
        else if (!row["role"].is_number_integer() || row["role"].get<std::int64_t>() == 0)
            row["role"] = kRoleUser;
    }
    row["bot_access_scoped"] = true;
    return row;
}

} // namespace

// Records the request on the users row first, then looks at the bot's own row to decide the
// answer. "created" covers both a new row and a reopened one; "pending", "approved" and "banned"
// report a decision row that is left untouched.
Result<Row>
request_bot_user_access(std::int64_t telegram_id, const std::string& bot_key, const AccessRequest& request)
{
    return store_call("a bot access request", [&](sqlite::Database& db) {
        const std::string key = required_bot_key(bot_key);
        std::string text = trimmed(request.request_text);
        if (text.empty())
            text = kDefaultRequestText;
        const std::string now = now_micro();
        // Spans the profile and the access row: if a later statement throws, the transaction is
        // rolled back on destruction and neither change stays.
        SQLite::Transaction transaction(db);
        SQLite::Statement exists(db, "SELECT 1 FROM users WHERE telegram_id = ?");
        exists.bind(1, telegram_id);
        if (exists.executeStep()) {
            SQLite::Statement update(
                db,
                "UPDATE users SET first_name = CASE WHEN ? <> '' THEN ? ELSE first_name END, "
                "last_name = CASE WHEN ? <> '' THEN ? ELSE last_name END, username = CASE WHEN "
                "? <> '' THEN ? ELSE username END, request_text = ?, request_date = ? WHERE "
                "telegram_id = ?");
            int at = 1;
            // Each name is bound twice, once for the test and once for the value, which fills
            // marks 1 to 6. An empty name therefore keeps the stored one, while the request text
            // and date are always replaced.
            for (const std::string* value : {&request.first_name, &request.last_name, &request.username}) {
                update.bind(at++, *value);
                update.bind(at++, *value);
            }
            update.bind(at++, text);
            update.bind(at++, now);
            update.bind(at, telegram_id);
            update.exec();
        } else {
            // A new user starts pending with role 1. joined_at stays NULL until an approval or a
            // grant fills it through COALESCE.
            SQLite::Statement insert(
                db,
                "INSERT INTO users (telegram_id, first_name, last_name, username, request_text, "
                "status, banned, request_date, joined_at, role) VALUES (?, ?, ?, ?, ?, 0, 0, ?, "
                "NULL, 1)");
            insert.bind(1, telegram_id);
            insert.bind(2, request.first_name);
            insert.bind(3, request.last_name);
            insert.bind(4, request.username);
            insert.bind(5, text);
            insert.bind(6, now);
            insert.exec();
        }
        SQLite::Statement access(
            db, "SELECT status, banned FROM bot_user_access WHERE telegram_id = ? AND bot_key = ?");
        access.bind(1, telegram_id);
        access.bind(2, key);
        Row answer;
        if (access.executeStep()) {
            const std::int64_t status = access.getColumn(0).isNull() ? 0 : access.getColumn(0).getInt64();
            const bool banned = !access.getColumn(1).isNull() && access.getColumn(1).getInt64() != 0;
            // Both values were copied out above, since the reset ends the row they came from.
            access.reset();
            // A ban wins over the status, so status 1 with a ban answers "banned". The commit is
            // still needed on this path: it saves the names and request text written above.
            if (banned || status == 1 || status == 0) {
                transaction.commit();
                answer["state"] = banned ? "banned" : status == 1 ? "approved" : "pending";
                answer["status"] = status;
                answer["banned"] = banned ? 1 : 0;
                return answer;
            }
            // Reached only without a ban and with a status other than 0 or 1, such as 2: the user
            // may ask again. role_override and approved_at keep their stored values here.
            SQLite::Statement reopen(
                db,
                "UPDATE bot_user_access SET status = 0, banned = 0, updated_at = ? WHERE "
                "telegram_id = ? AND bot_key = ?");
            reopen.bind(1, now);
            reopen.bind(2, telegram_id);
            reopen.bind(3, key);
            reopen.exec();
        } else {
            SQLite::Statement insert(
                db,
                "INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, "
                "role_override, approved_at, created_at, updated_at) VALUES (?, ?, 0, 0, NULL, "
                "NULL, ?, ?)");
            insert.bind(1, telegram_id);
            insert.bind(2, key);
            insert.bind(3, now);
            insert.bind(4, now);
            insert.exec();
        }
        transaction.commit();
        answer["state"] = "created";
        answer["status"] = 0;
        answer["banned"] = 0;
        return answer;
    });
}

// Stores the decision for one bot and leaves the users row alone. The upsert relies on
// (telegram_id, bot_key) being unique in the table.
Result<void> set_bot_user_access(std::int64_t telegram_id,
                                 const std::string& bot_key,
                                 int status,
                                 int banned,
                                 std::optional<int> role_override)
{
    return store_call("a bot access decision", [&](sqlite::Database& db) {
        const std::string key = required_bot_key(bot_key);
        const std::string now = now_micro();
        // On an existing row, approval at T1 with role 3 and again at T2 without a role keeps T1
        // and 3, because both go through COALESCE. Any status other than 1 clears the role and the
        // approval date, so the next approval gets a new date.
        SQLite::Statement upsert(
            db,
            "INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, role_override, approved_at, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, CASE WHEN ?3 = 1 THEN ?6 END, ?6, ?6) "
            "ON CONFLICT(telegram_id, bot_key) DO UPDATE SET status = excluded.status, banned = "
            "excluded.banned, "
            "role_override = CASE WHEN excluded.status = 1 THEN COALESCE(?5, role_override) END, "
            "approved_at = CASE WHEN excluded.status = 1 THEN COALESCE(approved_at, ?6) END, updated_at = "
            "?6");
        upsert.bind(1, telegram_id);
        upsert.bind(2, key);
        upsert.bind(3, status);
        upsert.bind(4, banned);
        // Without a role, NULL is bound, and COALESCE(?5, role_override) then falls back to the
        // stored one.
        if (role_override)
            upsert.bind(5, *role_override);
        else
            upsert.bind(5);
        upsert.bind(6, now);
        upsert.exec();
    });
}

// Adds or refreshes the given bots and enables them again if they were disabled. Bots that are not
// among the candidates are not changed, so the returned list, read after the commit, can hold more
// than was passed in.
Result<std::vector<Row>> sync_bot_registry(const std::vector<BotRegistryRecord>& candidates)
{
    return store_call("the bot registry", [&](sqlite::Database& db) {
        const std::string stamp = now_micro();
        std::set<std::string> seen;
        SQLite::Transaction transaction(db);
        // Type and source always follow the candidate. An empty label, username or hint keeps the
        // stored text, so a candidate that knows less does not erase what an earlier one supplied.
        SQLite::Statement upsert(
            db,
            "INSERT INTO bot_registry (bot_key, bot_type, label, username, token_hint, source, enabled, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7) ON CONFLICT(bot_key) DO "
            "UPDATE "
            "SET bot_type = excluded.bot_type, source = excluded.source, label = CASE WHEN excluded.label <> "
            "'' "
            "THEN excluded.label ELSE label END, username = CASE WHEN excluded.username <> '' THEN "
            "excluded.username ELSE username END, token_hint = CASE WHEN excluded.token_hint <> '' THEN "
            "excluded.token_hint ELSE token_hint END, enabled = 1, updated_at = ?7");
        for (const auto& record : candidates) {
            const std::string key = trimmed(record.bot_key);
            // Keys are compared after trimming, so "a" and " a " are one bot and the first record
            // wins.
            if (key.empty() || !seen.insert(key).second)
                continue;
            upsert.bind(1, key);
            upsert.bind(2, record.bot_type);
            upsert.bind(3, record.label);
            upsert.bind(4, record.username);
            upsert.bind(5, record.token_hint);
            upsert.bind(6, record.source);
            upsert.bind(7, stamp);
            upsert.exec();
            // SQLite refuses new bindings on a statement that has run and was not reset.
            upsert.reset();
        }
        transaction.commit();
        return registered_bots(db);
    });
}

Result<std::vector<Row>> list_registered_bots()
{
    return store_call("the bot registry", [](sqlite::Database& db) { return registered_bots(db); });
}

Result<std::optional<std::int64_t>> find_primary_admin_id()
{
    return store_call("the bot's administrators", [](sqlite::Database& db) { return primary_admin(db); });
}

// Deletes the other users and their rows in the listed tables, and returns the number removed per
// table plus the kept id. All refusals come before the first delete.
Result<Row> reset_users_keep_primary_admin(std::optional<std::int64_t> keep)
{
    return store_call("the users reset", [&](sqlite::Database& db) {
        // An id given by the caller takes precedence, yet passes the same checks below as one
        // found by primary_admin.
        const std::optional<std::int64_t> kept = keep ? keep : primary_admin(db);
        if (!kept)
            throw StoreRefusal(
                ErrorCode::not_found,
                "Nessun admin principale trovato: crea o promuovi un utente Admin prima del reset.");
        const std::int64_t id = *kept;
        detail::ImmediateTransaction transaction(db);
        // Read again inside the transaction, because the choice above was made before it began. A
        // NULL role reads as 0 and is refused.
        SQLite::Statement role(db, "SELECT COALESCE(role, 0) FROM users WHERE telegram_id = ?");
        role.bind(1, id);
        if (!role.executeStep())
            throw StoreRefusal(ErrorCode::not_found,
                               "Admin principale " + std::to_string(id) + " non presente nel DB utenti.");
        if (role.getColumn(0).getInt64() < kRoleAdmin)
            throw StoreRefusal(ErrorCode::invalid_argument,
                               "L'utente " + std::to_string(id) + " non ha ruolo Admin.");
        // Ends the read of users before its rows are deleted.
        role.reset();
        struct Target
        {
            const char* key;
            const char* table;
            const char* where;
        };
        // Each condition names the kept user as ?1, so a single binding serves even log_user,
        // which uses it twice: a log row stays if the kept user is its subject or its author. A
        // NULL user_id makes `<>` neither true nor false, so such a row is neither counted nor
        // deleted. users comes last, after the tables that refer to its ids.
        static const Target kTargets[] = {
            {"download_stats_deleted", "download_stat", "user_id <> ?1"},
            {"download_user_stats_deleted", "bot_download_user_stats", "user_id <> ?1"},
            {"stream_user_stats_deleted", "bot_stream_user_stats", "user_id <> ?1"},
            {"favorites_deleted", "bot_favorites", "user_id <> ?1"},
            {"watch_history_deleted", "bot_watch_history", "user_id <> ?1"},
            {"help_tickets_deleted", "help_tickets", "user_id <> ?1"},
            {"interactive_logs_deleted", "log_interactive", "user_id <> ?1"},
            {"bot_access_deleted", "bot_user_access", "telegram_id <> ?1"},
            {"admin_logs_deleted", "log_user", "user_id <> ?1 AND COALESCE(admin_id, -1) <> ?1"},
            {"users_deleted", "users", "telegram_id <> ?1"},
        };
        Row counts;
        for (const auto& target : kTargets) {
            const std::string where = std::string(" FROM ") + target.table + " WHERE " + target.where;
            // The count and the delete share one condition inside one transaction, so the number
            // reported is the number removed.
            SQLite::Statement count(db, "SELECT COUNT(*)" + where);
            count.bind(1, id);
            count.executeStep();
            counts[target.key] = count.getColumn(0).getInt64();
            count.reset();
            SQLite::Statement remove(db, "DELETE" + where);
            remove.bind(1, id);
            remove.exec();
        }
        const std::string now = now_micro();
        // The kept user may have been pending or banned; this leaves the bot with one approved
        // administrator. An existing joining date is preserved.
        SQLite::Statement revive(
            db,
            "UPDATE users SET status = 1, banned = 0, joined_at = COALESCE(joined_at, ?) WHERE "
            "telegram_id = ?");
        revive.bind(1, now);
        revive.bind(2, id);
        revive.exec();
        // Names the kept user as both author and subject, so a later reset that keeps the same
        // user also keeps this entry.
        SQLite::Statement log(
            db,
            "INSERT INTO log_user (admin_id, admin_name, user_id, user_name, action, timestamp) "
            "VALUES (?1, NULL, ?1, NULL, 'reset_users_keep_primary_admin', ?2)");
        log.bind(1, id);
        log.bind(2, now);
        log.exec();
        transaction.commit();
        counts["kept_admin_id"] = id;
        return counts;
    });
}

// Approved, unbanned users from the given role upwards, by the users row alone. A NULL role counts
// as 1.
Result<std::vector<std::int64_t>> list_admin_ids(int min_role)
{
    // Zero or less asks for the default, administrators only; otherwise it would admit every role.
    if (min_role <= 0)
        min_role = kRoleAdmin;
    return store_call("the bot's administrators", [&](sqlite::Database& db) {
        SQLite::Statement query(
            db,
            "SELECT telegram_id FROM users WHERE COALESCE(role, 1) >= ? AND COALESCE(status, 0) "
            "= 1 AND COALESCE(banned, 0) = 0 ORDER BY telegram_id");
        query.bind(1, min_role);
        std::vector<std::int64_t> ids;
        while (query.executeStep())
            ids.push_back(query.getColumn(0).getInt64());
        return ids;
    });
}

// The rule of list_admin_ids for a single user. An unknown user is false, while a failed read is
// passed on as an error.
Result<bool> is_admin_user(std::int64_t telegram_id, int min_role)
{
    if (min_role <= 0)
        min_role = kRoleAdmin;
    QV_TRY(auto user, get_user(telegram_id));
    if (!user)
        return false;
    return int_or((*user)["role"], kRoleUser) >= min_role && is_active(*user);
}

Result<Row> search_users_for_admin(const std::string& query_text, int page, int page_size)
{
    // A size of 0 or less gives 10 and a size of 100 gives 25. Pages count from 0, and a negative
    // one becomes the first.
    page_size = page_size <= 0 ? 10 : std::clamp(page_size, 1, 25);
    page = std::max(page, 0);
    return store_call("the user search", [&](sqlite::Database& db) {
        // A blank search gives no condition, so the whole table is listed page by page.
        const auto filter =
            build_user_search_sql(trimmed(query_text), UserSearchAlias::none, UserSearchPrefix::none);
        const std::string where = filter.sql.empty() ? std::string() : " WHERE " + filter.sql;
        SQLite::Statement count(db, "SELECT COUNT(*) FROM users" + where);
        for (std::size_t i = 0; i < filter.params.size(); ++i)
            count.bind(static_cast<int>(i + 1), filter.params[i]);
        // COUNT always yields one row, so the result of the step needs no test.
        count.executeStep();
        Row out;
        out["total"] = count.getColumn(0).getInt64();
        out["page"] = page;
        out["page_size"] = page_size;
        // Unbanned users come first, then the higher status. The id at the end settles equal
        // names, without which a user could show up on two pages or on none.
        SQLite::Statement items(
            db,
            "SELECT telegram_id, first_name, last_name, username, request_text, status, banned, "
            "request_date, joined_at, role, premium_expires_at, premium_lifetime FROM users" +
                where +
                " ORDER BY COALESCE(banned, 0) ASC, COALESCE(status, 0) DESC, "
                "LOWER(first_name), LOWER(last_name), telegram_id LIMIT ? OFFSET ?");
        // The filter's values come first, then limit and offset. For "12" there are six (two for
        // the id, two for the names, two for the username), so the limit is 7 and the offset 8.
        int at = 1;
        for (const auto& param : filter.params)
            items.bind(at++, param);
        items.bind(at++, page_size);
        // Widened before multiplying, so a large page number cannot overflow int. Page 2 of size
        // 25 starts at 50; a page past the end gives no items but still the total.
        items.bind(at, static_cast<std::int64_t>(page) * page_size);
        Row list = Row::array();
        while (items.executeStep())
            list.push_back(row_json(items));
        out["items"] = std::move(list);
        return out;
    });
}

// Sets the global ban only; a bot with its own access row keeps its own. True means the user
// exists: SQLite counts a matched row even when the value was already the same.
Result<bool> update_user_banned(std::int64_t telegram_id, bool banned)
{
    return store_call("a user ban", [&](sqlite::Database& db) {
        SQLite::Statement update(db, "UPDATE users SET banned = ? WHERE telegram_id = ?");
        update.bind(1, banned ? 1 : 0);
        update.bind(2, telegram_id);
        return update.exec() > 0;
    });
}

// Builds the UPDATE from the parts that apply. False means there is no such user.
Result<bool> update_user_role(std::int64_t telegram_id, int role, bool approve)
{
    const int clamped = clamp_role(role);
    return store_call("a user role", [&](sqlite::Database& db) {
        std::string sql = "UPDATE users SET role = ?1";
        if (approve)
            sql += ", status = 1, banned = 0, joined_at = COALESCE(joined_at, ?2)";
        // Any role but Premium drops the Premium term, so making a Premium user an administrator
        // erases the expiry. Setting Premium itself leaves the stored term as it is.
        if (clamped != kRolePremium)
            sql += ", premium_expires_at = NULL, premium_lifetime = 0, premium_notice_7_sent_at = NULL, "
                   "premium_notice_2_sent_at = NULL, premium_notice_1_sent_at = NULL, "
                   "premium_expired_notified_at = "
                   "NULL";
        // The explicit number keeps the id at 3 whether or not ?2 appears in the text.
        sql += " WHERE telegram_id = ?3";
        SQLite::Statement update(db, sql);
        update.bind(1, clamped);
        if (approve)
            update.bind(2, now_micro());
        update.bind(3, telegram_id);
        return update.exec() > 0;
    });
}

// Grants Premium and starts its term. `approve` governs only the status: the ban is lifted and a
// missing joining date filled either way. The notice marks are cleared so that none sent for an
// earlier term counts for this one.
Result<bool> set_user_premium_subscription(std::int64_t telegram_id,
                                           const std::optional<std::string>& expires_at,
                                           bool lifetime,
                                           bool approve)
{
    return store_call("a Premium grant", [&](sqlite::Database& db) {
        SQLite::Statement update(
            db,
            std::string("UPDATE users SET role = 2, ") + (approve ? "status = 1, " : "") +
                "banned = 0, joined_at = COALESCE(joined_at, ?1), premium_expires_at = ?2, "
                "premium_lifetime = ?3, premium_notice_7_sent_at = NULL, "
                "premium_notice_2_sent_at = NULL, premium_notice_1_sent_at = NULL, "
                "premium_expired_notified_at = NULL WHERE telegram_id = ?4");
        update.bind(1, now_micro());
        const std::string expiry = expires_at ? trimmed(*expires_at) : std::string();
        // A lifetime grant ignores any expiry passed with it, and a blank expiry is stored as NULL
        // rather than as an empty text.
        if (lifetime || expiry.empty())
            update.bind(2);
        else
            update.bind(2, expiry);
        update.bind(3, lifetime ? 1 : 0);
        update.bind(4, telegram_id);
        return update.exec() > 0;
    });
}

} // namespace qv::storage::bot

namespace qv::storage::bot {

// Compares without COALESCE, so a row with NULL in status or banned is not counted, whereas
// list_admin_ids takes a NULL ban as none.
Result<std::int64_t> count_authorized_users()
{
    return store_call(
        "the users",
        [](sqlite::Database& db) -> std::int64_t {
            SQLite::Statement query(db, "SELECT COUNT(*) FROM users WHERE status = 1 AND banned = 0");
            query.executeStep();
            return query.getColumn(0).getInt64();
        },
        detail::Lock::none);
}

} // namespace qv::storage::bot
