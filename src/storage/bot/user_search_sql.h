#pragma once

#include <string>
#include <string_view>
#include <vector>

// The condition that finds bot users by part of a name, a username (with or without "@") or a Telegram id,
// over the users table of bot_manager.db. Names are folded on both sides with qv_casefold() (registered on
// every bot database connection), so accented capitals match. Callers add the ordering and paging.
namespace qv::storage::bot {

/// The table alias put before each column: a compile-time choice, never caller text.
enum class UserSearchAlias
{
    none,  // telegram_id
    u,     // u.telegram_id
    users, // users.telegram_id (beside joined tables that have a username too)
};

/// What goes before the condition.
enum class UserSearchPrefix
{
    and_, // " AND ": the condition follows an existing WHERE
    none, // the caller builds its own WHERE
};

struct UserSearchSql
{
    std::string sql;                 // empty for a blank text: no condition
    std::vector<std::string> params; // in the order of the "?" marks
};

[[nodiscard]] UserSearchSql build_user_search_sql(std::string_view search_text,
                                                  UserSearchAlias alias = UserSearchAlias::none,
                                                  UserSearchPrefix prefix = UserSearchPrefix::and_);

} // namespace qv::storage::bot
