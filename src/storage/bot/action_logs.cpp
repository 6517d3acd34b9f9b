#include "storage/bot/action_logs.h"

#include <chrono>

#include <SQLiteCpp/Statement.h>

#include "base/blocking_check.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/detail/store_call.h"
#include "storage/bot/download_stats.h"
#include "storage/index/bot_index_reads.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::bot {

namespace {

auto logger()
{
    return log::kept<"bot.database">();
}

/// First and last name of a user row, joined and trimmed; none without a row.
std::optional<std::string> user_name_of(sqlite::Database& db, std::int64_t id)
{
    auto query = sqlite::kept_statement(db, "SELECT first_name, last_name FROM users WHERE telegram_id = ?");
    query->bind(1, id);
    if (!query->executeStep())
        return std::nullopt;
    const std::string joined =
        sqlite::column_text(query->getColumn(0)) + " " + sqlite::column_text(query->getColumn(1));
    return text::trimmed_unicode(joined);
}

void bind_optional(SQLite::Statement& query, int index, const std::optional<std::string>& value)
{
    if (value)
        query.bind(index, *value);
    else
        query.bind(index);
}

bool download_like(const std::string& action)
{
    const std::string lower = text::to_lower(action);
    for (const char* word : {"download", "send", "forward", "inoltro", "scaric"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

} // namespace

void write_user_action(sqlite::Database& db,
                       std::optional<std::int64_t> actor_id,
                       std::int64_t object_id,
                       const std::string& action)
{
    std::optional<std::string> actor_name;
    if (actor_id)
        actor_name = user_name_of(db, *actor_id);
    const auto object_name = user_name_of(db, object_id);
    auto insert = sqlite::kept_statement(db,
                                         "INSERT INTO log_user (admin_id, admin_name, user_id, user_name, "
                                         "action, timestamp) VALUES (?, ?, ?, ?, ?, ?)");
    if (actor_id)
        insert->bind(1, *actor_id);
    else
        insert->bind(1);
    bind_optional(*insert, 2, actor_name);
    insert->bind(3, object_id);
    bind_optional(*insert, 4, object_name);
    insert->bind(5, action);
    insert->bind(6, pyforms::iso_micro(std::chrono::system_clock::now()));
    insert->exec();
}

Result<void>
log_user_action(std::optional<std::int64_t> actor_id, std::int64_t object_id, const std::string& action)
{
    assert_may_block("log_user_action");
    try {
        QV_TRY(auto db, connect_bot_db());
        write_user_action(*db, actor_id, object_id, action);
        return ok_result();
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

void log_interaction(std::int64_t user_id,
                     const std::string& action,
                     const std::string& target,
                     const std::string& folder_id)
{
    try {
        if (!download_like(action) || text::trim_unicode(target).empty())
            return;
        const std::string folder = text::trimmed_unicode(folder_id);
        std::string folder_path;
        if (!folder.empty()) {
            if (auto index = connect_main_db(); index.ok())
                folder_path = index::folder_path_any(*index.value(), folder);
            else
                folder_path = folder;
        }
        DownloadEvent event;
        event.file_key = target;
        event.file_name = target;
        event.folder_id = folder;
        event.folder_path = folder_path;
        event.count = 1;
        if (auto done = record_download_event(user_id, {}, event); !done.ok())
            logger()->debug("Compat log_interaction aggregate fallita: {}", done.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Compat log_interaction aggregate fallita: {}", e.what());
    }
}

namespace {

/// `text` as a LIKE pattern of its own letters: the wildcards and the escape itself escaped.
std::string like_literal(const std::string& text)
{
    std::string out = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "%";
}

} // namespace

Result<std::vector<ActionLogRow>>
read_action_log(ActionLog log, const std::string& search, int offset, int limit)
{
    assert_may_block("read_action_log");
    try {
        QV_TRY(auto db, connect_bot_db());
        std::vector<ActionLogRow> rows;
        const bool admin = log == ActionLog::admin;
        const char* table = admin ? "log_user" : log == ActionLog::users ? "log_interactive" : "help_tickets";
        if (!sqlite::has_table(*db, table))
            return rows;
        // Fixed statements: the search only ever reaches them as a bound value.
        const char* admin_sql = "SELECT id, timestamp, COALESCE(admin_name, CAST(admin_id AS TEXT), ''), "
                                "COALESCE(user_name, '') || ' (' || user_id || ')', action FROM log_user "
                                "WHERE ?1 = '' OR COALESCE(admin_name, '') LIKE ?2 ESCAPE '\\' OR "
                                "COALESCE(user_name, '') LIKE ?2 "
                                "ESCAPE '\\' OR CAST(admin_id AS TEXT) LIKE ?2 ESCAPE '\\' OR CAST(user_id "
                                "AS TEXT) LIKE ?2 ESCAPE "
                                "'\\' OR action LIKE ?2 ESCAPE '\\' ORDER BY id DESC LIMIT ?3 OFFSET ?4";
        const char* users_sql =
            "SELECT id, timestamp, COALESCE(NULLIF(user_name, ''), user_nick, '') || ' (' || user_id || ')', "
            "COALESCE(target, ''), action FROM log_interactive "
            "WHERE ?1 = '' OR COALESCE(user_name, '') LIKE ?2 ESCAPE '\\' OR COALESCE(user_nick, '') LIKE ?2 "
            "ESCAPE '\\' OR CAST(user_id AS TEXT) LIKE ?2 ESCAPE '\\' OR action LIKE ?2 ESCAPE '\\' OR "
            "COALESCE(target, '') LIKE ?2 ESCAPE '\\' OR COALESCE(folder_path, '') LIKE ?2 ESCAPE '\\' "
            "ORDER BY id DESC LIMIT ?3 OFFSET ?4";
        const char* tickets_sql = "SELECT t.id, t.created_at, TRIM(COALESCE(u.first_name, '') || ' ' || "
                                  "COALESCE(u.last_name, '')) || "
                                  "' (' || t.user_id || ')', t.status, t.text FROM help_tickets t LEFT JOIN "
                                  "users u ON u.telegram_id = "
                                  "t.user_id WHERE ?1 = '' OR CAST(t.user_id AS TEXT) LIKE ?2 ESCAPE '\\' OR "
                                  "t.text LIKE ?2 ESCAPE '\\' "
                                  "OR t.status LIKE ?2 ESCAPE '\\' ORDER BY t.id DESC LIMIT ?3 OFFSET ?4";
        SQLite::Statement query(*db, admin ? admin_sql : log == ActionLog::users ? users_sql : tickets_sql);
        const std::string needle = text::trimmed_unicode(search);
        query.bind(1, needle);
        query.bind(2, like_literal(needle));
        query.bind(3, limit < 0 ? 0 : limit);
        query.bind(4, offset < 0 ? 0 : offset);
        while (query.executeStep()) {
            ActionLogRow row;
            row.id = query.getColumn(0).getInt64();
            row.timestamp = sqlite::column_text(query.getColumn(1));
            row.actor = sqlite::column_text(query.getColumn(2));
            row.object = sqlite::column_text(query.getColumn(3));
            row.action = sqlite::column_text(query.getColumn(4));
            rows.push_back(std::move(row));
        }
        return rows;
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

} // namespace qv::storage::bot
