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

namespace qv::storage::bot {

namespace {

auto logger()
{
    return log::kept<"bot.database">();
}

/// First and last name of a user row, joined and trimmed; none without a row.
std::optional<std::string> user_name_of(sqlite::Database& db, std::int64_t id)
{
    SQLite::Statement query(db, "SELECT first_name, last_name FROM users WHERE telegram_id = ?");
    query.bind(1, id);
    if (!query.executeStep())
        return std::nullopt;
    const std::string joined =
        sqlite::column_text(query.getColumn(0)) + " " + sqlite::column_text(query.getColumn(1));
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

Result<void>
log_user_action(std::optional<std::int64_t> actor_id, std::int64_t object_id, const std::string& action)
{
    assert_may_block("log_user_action");
    try {
        QV_TRY(auto db, connect_bot_db());
        std::optional<std::string> actor_name;
        if (actor_id)
            actor_name = user_name_of(*db, *actor_id);
        const auto object_name = user_name_of(*db, object_id);
        SQLite::Statement insert(*db,
                                 "INSERT INTO log_user (admin_id, admin_name, user_id, user_name, action, "
                                 "timestamp) VALUES (?, ?, ?, ?, ?, ?)");
        if (actor_id)
            insert.bind(1, *actor_id);
        else
            insert.bind(1);
        bind_optional(insert, 2, actor_name);
        insert.bind(3, object_id);
        bind_optional(insert, 4, object_name);
        insert.bind(5, action);
        insert.bind(6, pyforms::iso_micro(std::chrono::system_clock::now()));
        insert.exec();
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

} // namespace qv::storage::bot
