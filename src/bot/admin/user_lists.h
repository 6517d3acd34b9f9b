#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

// The desktop's three pages of bot users (requests, registered users, Premium subscribers) for one scope
// (every bot, or one registered bot's access rows), search, filter, Premium view and page, with the texts
// each row shows. A page and its total are read in one read transaction, so the pager never disagrees with
// the rows. Thread: any thread that may block (the page's worker, qvctl).
namespace qv::bot::admin {

inline constexpr int kUserPageSize = 50;

enum class UserList
{
    requests,
    registered,
    premium,
};

struct UserListQuery
{
    UserList list = UserList::registered;
    /// Empty: every bot (the users table); else one bot's rows of bot_user_access.
    std::string scope_bot_key;
    std::string search;
    /// registered only: all, approved, pending, banned, role1..role4 (anything else counts as all).
    std::string filter = "all";
    /// premium only: expiring1, expired, all, lifetime (anything else counts as expiring1).
    std::string premium_view = "expiring1";
    int page = 0;
};

using SqlValue = std::variant<std::int64_t, std::string>;

/// One statement's text and its bound values, in the order of the "?" marks.
struct BoundSql
{
    std::string sql;
    std::vector<SqlValue> params;
};

struct UserListSql
{
    BoundSql count;
    /// Without LIMIT/OFFSET's values: the reader appends the page size and the offset.
    BoundSql rows;
};

/// The statements of one query; `now` and `in_24h` are the UTC texts the Premium views compare with.
/// `narrowed`: the search is the ids the name index found (storage/bot/user_search_index) in place of its
/// condition.
[[nodiscard]] UserListSql build_user_list_sql(const UserListQuery& query,
                                              const std::string& now,
                                              const std::string& in_24h,
                                              bool narrowed = false);

struct UserListRow
{
    std::int64_t telegram_id = 0;
    std::string first_name, last_name, username;
    std::string request_text, request_date;
    int role = 1;
    int banned = 0;
    int status = 0;
    std::string premium_expires_at;
    bool lifetime = false;
    std::int64_t downloads = 0, streams = 0;
};

struct UserListPage
{
    std::int64_t total = 0;
    int pages = 1;
    /// The page shown: the asked one, or the last when it was beyond.
    int page = 0;
    std::vector<UserListRow> rows;
};

[[nodiscard]] Result<UserListPage>
read_user_list(const UserListQuery& query,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The texts of a row, shared by the window and qvctl.

enum class PremiumState
{
    lifetime,
    unknown,
    expired,
    expiring,
    active,
};

[[nodiscard]] std::string
premium_status_label(const std::string& expires_at, bool lifetime, std::chrono::system_clock::time_point now);
[[nodiscard]] PremiumState
premium_state_kind(const std::string& expires_at, bool lifetime, std::chrono::system_clock::time_point now);
[[nodiscard]] const char* premium_state_name(PremiumState state);
/// The theme tokens (background, text) of a Premium row's state.
[[nodiscard]] std::pair<const char*, const char*> premium_row_theme_tokens(PremiumState state);
/// "Lifetime", "-", "DD/MM/YYYY HH:MM", or the first 16 characters of a text that does not parse.
[[nodiscard]] std::string format_premium_expiry(const std::string& expires_at, bool lifetime);

/// The names joined and trimmed, else the id.
[[nodiscard]] std::string user_display_name(const UserListRow& row);
/// The line under a row's name: "Richiesta registrazione", the registered user's tag with its Premium and
/// activity notes, or the Premium state's label.
[[nodiscard]] std::string
user_row_subtitle(UserList list, const UserListRow& row, std::chrono::system_clock::time_point now);
/// The request list's "Richiesta: {text}" (220 characters at most); empty elsewhere.
[[nodiscard]] std::string user_row_note(UserList list, const UserListRow& row);
/// The role button's text: "Normale", "Premium", "Moderatore", "Admin", else "Sconosciuto".
[[nodiscard]] std::string role_name(int role);
/// https://t.me/<username>, or empty.
[[nodiscard]] std::string profile_link(const std::string& username);

[[nodiscard]] const char* user_list_name(UserList list);

} // namespace qv::bot::admin
