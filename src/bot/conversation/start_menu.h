#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/conversation/command_table.h"
#include "mtproto/types.h"

// The /start answer (the welcome with the quick keyboard, then the menu of sections), the /premium and
// /app answers, and the answer of a configured command.
namespace qv::bot {

struct BotConfigView;
struct Conversation;

inline constexpr std::string_view kStartMenuText =
    "🧭 Scegli una sezione o usa il menu rapido in fondo alla chat.";

/// What the menu adds for an approved user with the recent summary on (built by the watch history).
struct RecentSummary
{
    bool shown = false;
    std::string text;
    std::vector<std::vector<mtproto::InlineButton>> rows;
};

/// The menu's inline keyboard, rows in order (empty rows left out).
[[nodiscard]] mtproto::InlineKeyboard start_menu_keyboard(const BotConfigView& cfg,
                                                          const std::vector<const CommandRecord*>& commands,
                                                          const CommandRecord* start_record,
                                                          const RecentSummary& recent);

boost::asio::awaitable<void> send_start_menu(Conversation& c,
                                             std::int64_t chat_id,
                                             std::int64_t user_id,
                                             const BotConfigView& cfg,
                                             const CommandTable& table);

/// The Premium text of the record (the built-in one of this build) with the record's buttons, back
/// and close.
boost::asio::awaitable<void> send_premium_message(Conversation& c,
                                                  std::int64_t chat_id,
                                                  const BotConfigView& cfg,
                                                  const CommandRecord& record);

boost::asio::awaitable<void> send_app_message(Conversation& c, std::int64_t chat_id);

/// The response with the command's buttons, back and close; its media when it resolves.
boost::asio::awaitable<void>
send_configured_command(Conversation& c, std::int64_t chat_id, const CommandRecord& command);

} // namespace qv::bot
