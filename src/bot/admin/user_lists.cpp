#include "bot/admin/user_lists.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/user_search_index.h"
#include "storage/bot/user_search_sql.h"
#include "storage/sqlite/connection.h"

namespace qv::bot::admin {
namespace {

namespace sb = storage::bot;
using std::chrono::system_clock;

constexpr std::size_t kRequestTextLimit = 220;

void append_search(BoundSql& out, const std::string& search, sb::UserSearchAlias alias, bool narrowed)
{
    auto clause = sb::build_user_search_sql(search, alias);
    if (narrowed && !clause.sql.empty()) {
        // The index found the search's users already: the ids stand for the condition.
        clause.sql = std::string(" AND ") +
                     (alias == sb::UserSearchAlias::u       ? "u."
                      : alias == sb::UserSearchAlias::users ? "users."
                                                            : "") +
                     "telegram_id IN (SELECT id FROM temp." + sb::kUserSearchCandidates + ")";
        clause.params.clear();
    }
    out.sql += clause.sql;
    for (const auto& p : clause.params)
        out.params.emplace_back(p);
}

/// " WHERE a AND b ..." with the values of each part, in order.
struct Where
{
    BoundSql built;

    void add(std::string part, std::vector<SqlValue> values = {})
    {
        built.sql += (built.sql.empty() ? " WHERE " : " AND ") + part;
        for (auto& v : values)
            built.params.push_back(std::move(v));
    }

    void search(const std::string& text, sb::UserSearchAlias alias, bool narrowed)
    {
        if (built.sql.empty())
            add("1=1");
        append_search(built, text, alias, narrowed);
    }
};

/// The registered users' filter: (banned, status or -2 for any, role or 0 for any).
struct Filter
{
    int banned = 0;
    int status = 1;
    int role = 0;
};

Filter filter_of(const std::string& key)
{
    if (key == "pending")
        return {0, 0, 0};
    if (key == "banned")
        return {1, -2, 0};
    if (key.size() == 5 && key.rfind("role", 0) == 0 && key[4] >= '1' && key[4] <= '4')
        return {0, 1, key[4] - '0'};
    return {}; // all, approved, anything else
}

const char* kRowColumnsGlobalRegistered =
    "SELECT users.telegram_id, users.first_name, users.last_name, users.username, users.request_text, "
    "users.request_date, users.role, users.banned, users.status, users.premium_expires_at, "
    "COALESCE(users.premium_lifetime,0), COALESCE(dus.downloads,0), COALESCE(sus.streams,0)";

UserListSql requests_sql(const UserListQuery& q, bool narrowed)
{
    UserListSql out;
    Where where;
    std::string from;
    std::string columns;
    std::string order;
    if (q.scope_bot_key.empty()) {
        from = " FROM users";
        where.add("1=1");
        append_search(where.built, q.search, sb::UserSearchAlias::none, narrowed);
        where.add("banned=0");
        where.add("status IN (?)", {std::int64_t{0}});
        columns = "SELECT telegram_id, first_name, last_name, username, request_text, request_date, role, "
                  "banned, status, premium_expires_at, COALESCE(premium_lifetime,0), 0, 0";
        order = " ORDER BY request_date ASC, telegram_id ASC";
    } else {
        from = " FROM users u JOIN bot_user_access a ON a.telegram_id=u.telegram_id";
        where.add("a.bot_key=?", {q.scope_bot_key});
        where.add("COALESCE(a.status,0)=0");
        where.add("COALESCE(a.banned,0)=0");
        append_search(where.built, q.search, sb::UserSearchAlias::u, narrowed);
        columns = "SELECT u.telegram_id, u.first_name, u.last_name, u.username, u.request_text, "
                  "COALESCE(a.created_at, u.request_date), COALESCE(a.role_override, u.role, 1), "
                  "COALESCE(a.banned,0), COALESCE(a.status,0), u.premium_expires_at, "
                  "COALESCE(u.premium_lifetime,0), 0, 0";
        order = " ORDER BY COALESCE(a.created_at, u.request_date) ASC, u.telegram_id ASC";
    }
    out.count = {"SELECT COUNT(*)" + from + where.built.sql, where.built.params};
    out.rows = {columns + from + where.built.sql + order + " LIMIT ? OFFSET ?", where.built.params};
    return out;
}

UserListSql registered_sql(const UserListQuery& q, bool narrowed)
{
    UserListSql out;
    const Filter f = filter_of(q.filter);
    Where where;
    if (q.scope_bot_key.empty()) {
        // _compose_where: the base, the search, the ban, the statuses, the role.
        where.add("1=1");
        append_search(where.built, q.search, sb::UserSearchAlias::users, narrowed);
        where.add(f.banned == 1 ? "users.banned=1" : "users.banned=0");
        if (f.status != -2)
            where.add("users.status IN (?)", {std::int64_t{f.status}});
        if (f.role != 0)
            where.add("users.role=?", {std::int64_t{f.role}});
        const std::string joins = " LEFT JOIN bot_download_user_stats dus ON dus.user_id=users.telegram_id"
                                  " LEFT JOIN bot_stream_user_stats sus ON sus.user_id=users.telegram_id";
        out.count = {"SELECT COUNT(*) FROM users" + where.built.sql, where.built.params};
        out.rows = {std::string(kRowColumnsGlobalRegistered) + " FROM users" + joins + where.built.sql +
                        " ORDER BY LOWER(COALESCE(users.first_name,'')), LOWER(COALESCE(users.last_name,'')),"
                        " users.telegram_id LIMIT ? OFFSET ?",
                    where.built.params};
        return out;
    }
    where.add("a.bot_key=?", {q.scope_bot_key});
    where.add(f.banned == 1 ? "COALESCE(a.banned,0)=1" : "COALESCE(a.banned,0)=0");
    if (f.status != -2)
        where.add("COALESCE(a.status,0)=?", {std::int64_t{f.status}});
    if (f.role != 0)
        where.add("COALESCE(a.role_override, u.role, 1)=?", {std::int64_t{f.role}});
    append_search(where.built, q.search, sb::UserSearchAlias::u, narrowed);
    const std::string from = " FROM users u JOIN bot_user_access a ON a.telegram_id=u.telegram_id"
                             " LEFT JOIN bot_download_user_stats dus ON dus.user_id=u.telegram_id"
                             " LEFT JOIN bot_stream_user_stats sus ON sus.user_id=u.telegram_id";
    out.count = {"SELECT COUNT(*)" + from + where.built.sql, where.built.params};
    out.rows = {
        "SELECT u.telegram_id, u.first_name, u.last_name, u.username, u.request_text, u.request_date, "
        "COALESCE(a.role_override, u.role, 1), COALESCE(a.banned,0), COALESCE(a.status,0), "
        "u.premium_expires_at, COALESCE(u.premium_lifetime,0), COALESCE(dus.downloads,0), "
        "COALESCE(sus.streams,0)" +
            from + where.built.sql +
            " ORDER BY LOWER(COALESCE(u.first_name,'')), LOWER(COALESCE(u.last_name,'')), "
            "u.telegram_id LIMIT ? OFFSET ?",
        where.built.params};
    return out;
}

UserListSql
premium_sql(const UserListQuery& q, const std::string& now, const std::string& in_24h, bool narrowed)
{
    UserListSql out;
    Where where;
    std::string from = " FROM users u";
    where.add("COALESCE(u.role,1)=2");
    where.add("COALESCE(u.status,0)=1");
    where.add("COALESCE(u.banned,0)=0");
    if (!q.scope_bot_key.empty()) {
        from += " JOIN bot_user_access a ON a.telegram_id=u.telegram_id";
        where.add("a.bot_key=?", {q.scope_bot_key});
        where.add("COALESCE(a.status,0)=1");
        where.add("COALESCE(a.banned,0)=0");
    }
    const std::string& view = q.premium_view;
    if (view == "expired") {
        where.add("COALESCE(u.premium_lifetime,0)=0");
        where.add("u.premium_expires_at IS NOT NULL");
        where.add("u.premium_expires_at <= ?", {now});
    } else if (view == "lifetime") {
        where.add("COALESCE(u.premium_lifetime,0)=1");
    } else if (view != "all") {
        where.add("COALESCE(u.premium_lifetime,0)=0");
        where.add("u.premium_expires_at IS NOT NULL");
        where.add("u.premium_expires_at > ?", {now});
        where.add("u.premium_expires_at <= ?", {in_24h});
    }
    append_search(where.built, q.search, sb::UserSearchAlias::u, narrowed);
    out.count = {"SELECT COUNT(*)" + from + where.built.sql, where.built.params};
    out.rows = {
        "SELECT u.telegram_id, u.first_name, u.last_name, u.username, u.request_text, u.request_date, "
        "u.role, u.banned, u.status, u.premium_expires_at, COALESCE(u.premium_lifetime,0), 0, 0" +
            from + where.built.sql +
            " ORDER BY COALESCE(u.premium_lifetime,0) ASC, COALESCE(u.premium_expires_at, "
            "'9999-12-31') ASC, LOWER(COALESCE(u.first_name,'')), LOWER(COALESCE(u.last_name,'')), "
            "u.telegram_id LIMIT ? OFFSET ?",
        where.built.params};
    return out;
}

void bind_all(SQLite::Statement& statement, const std::vector<SqlValue>& params)
{
    int index = 1;
    for (const auto& p : params) {
        if (const auto* n = std::get_if<std::int64_t>(&p))
            statement.bind(index++, *n);
        else
            statement.bind(index++, std::get<std::string>(p));
    }
}

std::string text_at(SQLite::Statement& s, int column)
{
    return storage::sqlite::column_text(s.getColumn(column));
}

int int_at(SQLite::Statement& s, int column, int fallback)
{
    const auto c = s.getColumn(column);
    return c.isNull() ? fallback : c.getInt();
}

std::optional<pyforms::TimePoint> parse_expiry(const std::string& text)
{
    const std::string trimmed = text::trimmed_unicode(text);
    if (trimmed.empty())
        return std::nullopt;
    return pyforms::parse_iso(trimmed);
}

/// The found users lead the read: without it the planner walks an index of users by status, all of them,
/// to test each against the few found.
void drive_from_candidates(std::string& sql)
{
    const std::string candidates = std::string(" FROM temp.") + sb::kUserSearchCandidates + " c CROSS JOIN ";
    if (const auto at = sql.find(" FROM users u "); at != std::string::npos) {
        sql.replace(at, 14, candidates + "users u ON u.telegram_id = c.id ");
        return;
    }
    if (const auto at = sql.find(" FROM users"); at != std::string::npos)
        sql.replace(at, 11, candidates + "users ON users.telegram_id = c.id");
}

} // namespace

UserListSql build_user_list_sql(const UserListQuery& query,
                                const std::string& now,
                                const std::string& in_24h,
                                bool narrowed)
{
    narrowed = narrowed && !text::trimmed_unicode(query.search).empty();
    UserListSql out = query.list == UserList::requests     ? requests_sql(query, narrowed)
                      : query.list == UserList::registered ? registered_sql(query, narrowed)
                                                           : premium_sql(query, now, in_24h, narrowed);
    if (narrowed)
        for (auto* statement : {&out.count, &out.rows})
            drive_from_candidates(statement->sql);
    return out;
}

Result<UserListPage> read_user_list(const UserListQuery& query, system_clock::time_point now)
{
    if (auto ready = sb::create_tables(); !ready.ok())
        return ready.error();
    auto opened = sb::connect_bot_db();
    if (!opened.ok())
        return opened.error();
    auto db = std::move(opened).value();
    const bool searched = !text::trimmed_unicode(query.search).empty();
    if (searched) {
        try {
            // The candidates' table lives in memory: on disk each search would write it out.
            db->exec("PRAGMA temp_store = MEMORY");
            sb::refresh_user_search_index(*db);
        } catch (const std::exception& e) {
            // A busy file leaves the stale rows stale: they are read in full below.
            log::get("bot.user_admin")->debug("indice ricerca utenti non aggiornato: {}", e.what());
        }
    }
    try {
        UserListPage page;
        // One read transaction: the candidates, the total and the rows see the same snapshot.
        SQLite::Transaction read(*db);
        bool narrowed = false;
        if (searched) {
            try {
                narrowed = sb::fill_user_search_candidates(*db, query.search);
            } catch (const std::exception& e) {
                log::get("bot.user_admin")->debug("indice ricerca utenti non letto: {}", e.what());
            }
        }
        const auto sql = build_user_list_sql(
            query, pyforms::iso_auto(now), pyforms::iso_auto(now + std::chrono::hours(24)), narrowed);
        SQLite::Statement count(*db, sql.count.sql);
        bind_all(count, sql.count.params);
        page.total = count.executeStep() ? count.getColumn(0).getInt64() : 0;
        page.pages =
            static_cast<int>(std::max<std::int64_t>(1, (page.total + kUserPageSize - 1) / kUserPageSize));
        page.page = std::clamp(query.page, 0, page.pages - 1);
        SQLite::Statement rows(*db, sql.rows.sql);
        auto params = sql.rows.params;
        params.emplace_back(std::int64_t{kUserPageSize});
        params.emplace_back(std::int64_t{page.page} * kUserPageSize);
        bind_all(rows, params);
        while (rows.executeStep()) {
            UserListRow row;
            row.telegram_id = rows.getColumn(0).getInt64();
            row.first_name = text_at(rows, 1);
            row.last_name = text_at(rows, 2);
            row.username = text_at(rows, 3);
            row.request_text = text_at(rows, 4);
            row.request_date = text_at(rows, 5);
            row.role = int_at(rows, 6, 1);
            row.banned = int_at(rows, 7, 0);
            row.status = int_at(rows, 8, 0);
            row.premium_expires_at = text_at(rows, 9);
            row.lifetime = int_at(rows, 10, 0) != 0;
            row.downloads = rows.getColumn(11).getInt64();
            row.streams = rows.getColumn(12).getInt64();
            page.rows.push_back(std::move(row));
        }
        read.commit();
        return page;
    } catch (const std::exception& e) {
        if (storage::sqlite::is_busy_error(e))
            return Error(ErrorCode::busy, e.what());
        return Error(ErrorCode::database, e.what());
    }
}

PremiumState premium_state_kind(const std::string& expires_at, bool lifetime, system_clock::time_point now)
{
    if (lifetime)
        return PremiumState::lifetime;
    if (text::trimmed_unicode(expires_at).empty())
        return PremiumState::unknown;
    const auto at = parse_expiry(expires_at);
    if (!at)
        return PremiumState::unknown;
    if (*at <= now)
        return PremiumState::expired;
    if (*at <= now + std::chrono::days(45))
        return PremiumState::expiring;
    return PremiumState::active;
}

std::string premium_status_label(const std::string& expires_at, bool lifetime, system_clock::time_point now)
{
    if (lifetime)
        return "Lifetime";
    if (text::trimmed_unicode(expires_at).empty())
        return "Senza scadenza";
    const auto at = parse_expiry(expires_at);
    if (!at)
        return "Scadenza non valida";
    if (*at <= now)
        return "Scaduto";
    if (*at <= now + std::chrono::days(1))
        return "Scade entro 24h";
    if (*at <= now + std::chrono::days(7))
        return "Scade entro 7g";
    if (*at <= now + std::chrono::days(45))
        return "Scadenza prossima";
    return "Attivo";
}

const char* premium_state_name(PremiumState state)
{
    switch (state) {
    case PremiumState::lifetime:
        return "lifetime";
    case PremiumState::unknown:
        return "unknown";
    case PremiumState::expired:
        return "expired";
    case PremiumState::expiring:
        return "expiring";
    case PremiumState::active:
        break;
    }
    return "active";
}

std::pair<const char*, const char*> premium_row_theme_tokens(PremiumState state)
{
    switch (state) {
    case PremiumState::lifetime:
    case PremiumState::active:
        return {"success_bg", "success_text"};
    case PremiumState::unknown:
        return {"info_bg", "muted"};
    case PremiumState::expired:
        return {"danger_bg", "danger_text"};
    case PremiumState::expiring:
        break;
    }
    return {"warning_bg", "warning_text"};
}

std::string format_premium_expiry(const std::string& expires_at, bool lifetime)
{
    if (lifetime)
        return "Lifetime";
    const std::string trimmed = text::trimmed_unicode(expires_at);
    if (trimmed.empty())
        return "-";
    if (const auto at = parse_expiry(trimmed))
        return fmt::format("{:%d/%m/%Y %H:%M}", std::chrono::floor<std::chrono::minutes>(*at));
    return text::first_code_points(expires_at, 16);
}

std::string user_display_name(const UserListRow& row)
{
    std::string name = text::trimmed_unicode(row.first_name + " " + row.last_name);
    return name.empty() ? std::to_string(row.telegram_id) : name;
}

std::string user_row_subtitle(UserList list, const UserListRow& row, system_clock::time_point now)
{
    if (list == UserList::requests)
        return "Richiesta registrazione";
    if (list == UserList::premium)
        return premium_status_label(row.premium_expires_at, row.lifetime, now);
    std::string out = row.banned != 0    ? "BANNATO"
                      : row.status == 0  ? "PENDENTE"
                      : row.status == -1 ? "ARCHIVIATO"
                                         : "APPROVATO";
    if ((row.role == 0 ? 1 : row.role) == 2) {
        if (row.lifetime) {
            out += " • Premium lifetime";
        } else if (const std::string expiry = text::trimmed_unicode(row.premium_expires_at);
                   !expiry.empty()) {
            const auto at = parse_expiry(expiry);
            out += " • Premium fino al " +
                   (at ? fmt::format("{:%d/%m/%Y}", std::chrono::floor<std::chrono::days>(*at))
                       : text::first_code_points(expiry, 10));
        }
    }
    std::string activity;
    if (row.streams > 0)
        activity = "Stream " + std::to_string(row.streams);
    if (row.downloads > 0)
        activity +=
            (activity.empty() ? "" : " · ") + std::string("Download ") + std::to_string(row.downloads);
    if (!activity.empty())
        out += " • " + activity;
    return out;
}

std::string user_row_note(UserList list, const UserListRow& row)
{
    if (list != UserList::requests)
        return {};
    std::string text = text::trimmed_unicode(row.request_text);
    if (text.empty())
        return {};
    if (text::code_point_count(text) > kRequestTextLimit)
        text = text::first_code_points(text, kRequestTextLimit - 3) + "...";
    return "Richiesta: " + text;
}

std::string role_name(int role)
{
    switch (role) {
    case 1:
        return "Normale";
    case 2:
        return "Premium";
    case 3:
        return "Moderatore";
    case 4:
        return "Admin";
    default:
        return "Sconosciuto";
    }
}

std::string profile_link(const std::string& username)
{
    std::string name = text::trimmed_unicode(username);
    while (!name.empty() && name.front() == '@')
        name.erase(0, 1);
    return name.empty() ? std::string() : "https://t.me/" + name;
}

const char* user_list_name(UserList list)
{
    switch (list) {
    case UserList::requests:
        return "requests";
    case UserList::registered:
        return "registered";
    case UserList::premium:
        break;
    }
    return "premium";
}

} // namespace qv::bot::admin
