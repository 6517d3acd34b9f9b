#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/delivery/premium_offer.h" // format_iso_date

#include "bot/conversation/start_menu.h"
#include "mtproto/types.h"

// A registered user's own pages: the profile with its switch for the recent row of /start, the favourites
// by category, continue watching with its preview cards, and the recent films and episodes /start offers.
// Every read goes through the pool; a failed read shows an empty page, zero counts or nothing.
namespace qv::bot {

struct BotConfigView;
struct Conversation;

inline constexpr std::int64_t kLibraryPageSize = 8;
inline constexpr std::int64_t kContinuePageSize = 4;
inline constexpr std::int64_t kRecentSummaryRows = 25;
inline constexpr std::size_t kRecentSummaryButtons = 5;

/// "Admin", "Moderatore", "Premium" or "Utente classico" by the row's role (1 when unreadable).
[[nodiscard]] std::string role_profile_label(const nlohmann::json& user);
/// "📺 Serie TV", "🎬 Film" or "📁 Altro".
[[nodiscard]] std::string favorite_category_label(std::string_view category);
/// "s", "m", "o"; and back (none for an unknown code).
[[nodiscard]] std::string favorite_category_code(std::string_view category);
[[nodiscard]] std::optional<std::string> favorite_category_of_code(std::string_view code);

/// Blocking: the profile (Markdown) of the user for this bot, with today's downloads of `today` (YYYY-MM-DD).
[[nodiscard]] std::string
build_profile_message_now(std::int64_t user_id, const BotConfigView& cfg, const std::string& today);
/// Blocking: the switch of the recent row and the close button.
[[nodiscard]] mtproto::InlineKeyboard build_profile_keyboard_now(std::int64_t user_id,
                                                                 const BotConfigView& cfg);
/// Blocking: the /start menu's recent films and episodes for the user (the text is always empty).
[[nodiscard]] RecentSummary start_recent_summary_now(std::int64_t user_id);

/// The profile in place of `message_id`, or as a new message (0).
boost::asio::awaitable<void>
show_profile(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::int32_t message_id);
boost::asio::awaitable<void>
show_favorites_root(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::int32_t message_id);
boost::asio::awaitable<void> show_favorites_page(Conversation& c,
                                                 std::int64_t chat_id,
                                                 std::int64_t user_id,
                                                 std::string category,
                                                 std::int64_t offset,
                                                 std::int32_t message_id);
/// The header in place of `message_id` (or sent), then one preview card per history row; the user's
/// previous previews are deleted.
boost::asio::awaitable<void> show_continue_page(Conversation& c,
                                                std::int64_t chat_id,
                                                std::int64_t user_id,
                                                std::int64_t offset,
                                                std::int32_t message_id);
boost::asio::awaitable<RecentSummary> start_recent_summary(Conversation& c, std::int64_t user_id);

} // namespace qv::bot
