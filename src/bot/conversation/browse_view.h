#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/conversation/content_cards.h"
#include "bot/library/browse.h"

// The two list views of the catalogue: one page of a folder (the bot's root, a virtual folder or a real
// folder of a monitored library), fifteen entries a page, a film, series or season folder as a card when
// TMDB knows it; and the folders a search found, ten a page. Every entry carries a reference token when
// the content could be remembered, the older direct form otherwise.
namespace qv::bot {

struct Conversation;

inline constexpr std::int64_t kBrowsePageSize = 15;
inline constexpr std::int64_t kSearchResultPageSize = 10;
inline constexpr std::int64_t kSearchResultLimit = 30;

/// The user's row for this bot (none when unknown or unreadable), on the pool.
boost::asio::awaitable<std::optional<nlohmann::json>> bot_user_row(Conversation& c, std::int64_t user_id);

/// The page of `parent_key` ("monitored", a virtual folder id or an index folder id) from `offset`, in
/// place of `replace` (none: a new message). A banned user gets errors.banned. Failures of the final send
/// reach the caller. `known_user`: the user's row as the caller read it for this update (it points at none
/// for an unknown user); null: read here.
boost::asio::awaitable<void> send_browse_list(Conversation& c,
                                              std::int64_t chat_id,
                                              std::int64_t user_id,
                                              std::optional<ViewMessage> replace,
                                              std::string parent_key,
                                              std::int64_t offset,
                                              const std::optional<nlohmann::json>* known_user = nullptr);

/// The results page from `offset`, editing `message_id` (a paging press) or, without one, as a new message
/// after the user's previous results were deleted.
boost::asio::awaitable<void> show_search_results(Conversation& c,
                                                 std::int64_t chat_id,
                                                 std::int64_t user_id,
                                                 std::string folder_id,
                                                 std::vector<library::SearchResult> results,
                                                 std::int64_t offset,
                                                 std::int32_t message_id);

} // namespace qv::bot
