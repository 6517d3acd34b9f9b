#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"
#include "storage/bot/users.h"

// The admins' user panel in the chat: /admin lists the users (8 a page) with a search; a user's card bans
// and unbans, makes normal and gives Premium for a period or to a typed date. Every change goes through
// bot/admin/user_decisions with the admin as actor; the database work runs on the pool.
namespace qv::bot {

struct Conversation;

inline constexpr int kAdminPageSize = 8;
inline constexpr const char* kAdminRefused = "Accesso admin non autorizzato.";

/// Step 5 of the message dispatch: true when the private text was the panel's (a prompt or /admin).
boost::asio::awaitable<bool> on_admin_message(Conversation& c, const mtproto::NewMessage& message);

/// The admin: presses (data beginning with "admin:"); true when handled.
boost::asio::awaitable<bool> on_admin_callback(Conversation& c, const mtproto::CallbackQuery& query);

/// Tells every admin that `user` (telegram_id, first_name, last_name, username) was approved
/// automatically; a failed send is logged and the next admin follows.
boost::asio::awaitable<void> notify_auto_approved_user(Conversation& c, storage::bot::Row user);

/// The user's profile link: the public link by username, else tg://user?id=; empty without either.
[[nodiscard]] std::string profile_link(const storage::bot::Row& user);

/// A stored ISO date-time as DD/MM/YYYY; unparsable: its first 10 characters; empty: "-".
[[nodiscard]] std::string panel_date(const std::string& iso);

} // namespace qv::bot
