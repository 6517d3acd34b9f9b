#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bot/library/browse.h"

// The texts and tests the folder lists and the search share: page positions and list headers, the
// recognition of season folders, and whether a folder (or its files one by one) may go to the TV app as a
// package.
namespace qv::bot {

class TmdbCardServices;
struct BotConfigView;
struct Conversation;

/// Roots per page of the search scope.
inline constexpr std::int64_t kSearchScopePageSize = 10;

/// "0 elementi" for no total, else "<start + 1>-<end> di <total>".
[[nodiscard]] std::string format_position(std::int64_t start, std::int64_t end, std::int64_t total);
/// The list header (HTML) of a page from `start` to `end`; 🗂️ for the list of libraries (`monitored`).
[[nodiscard]] std::string format_browse_message(
    std::string_view title, std::int64_t start, std::int64_t end, std::int64_t total, std::string_view mode);
/// The short header of a season's episodes or a page of seasons: "<label>: scegli dai pulsanti qui sotto.".
[[nodiscard]] std::string format_compact_browse_summary(std::string_view title,
                                                        std::int64_t start,
                                                        std::int64_t end,
                                                        std::int64_t total,
                                                        std::string_view label = "Elementi");

/// Whether the name names a season; without a usable parser the bundled patterns decide.
[[nodiscard]] bool is_season_folder_title(std::string_view title, TmdbCardServices* cards = nullptr);
/// (ident, name) entries: at least one, no "file:" ident, every name a season folder title.
[[nodiscard]] bool is_season_items_page(const std::vector<std::pair<std::string, std::string>>& page,
                                        TmdbCardServices* cards = nullptr);

/// Blocking (db_call): whether the folder may become one app package. `subs` and `files` are the folder's
/// contents when the caller has them already; read otherwise. Read failures count as a missing record or an
/// empty folder.
[[nodiscard]] bool
app_package_exportable_folder(const std::string& folder_id,
                              const std::string& title = {},
                              const std::optional<std::vector<library::FolderPair>>& subs = {},
                              const std::optional<std::vector<library::FileRow>>& files = {},
                              TmdbCardServices* cards = nullptr);
/// Blocking (db_call): whether the folder's files may go to the app one by one.
[[nodiscard]] bool app_package_exportable_file(const std::string& parent_folder_id,
                                               TmdbCardServices* cards = nullptr);

/// Blocking (the bot's HTTP share): the TMDB card of a film, series or season folder; null without a key,
/// a media type or a match, and on failure (logged).
[[nodiscard]] std::shared_ptr<const nlohmann::json> folder_tmdb_enrichment_now(const std::string& folder_id,
                                                                               const std::string& folder_name,
                                                                               const BotConfigView& cfg,
                                                                               TmdbCardServices* cards);
boost::asio::awaitable<std::shared_ptr<const nlohmann::json>>
folder_tmdb_enrichment(Conversation& c, std::string folder_id, std::string folder_name);

/// The page on which the user picks the library to search, edited in place (message_id > 0) or sent.
boost::asio::awaitable<void> show_search_scope(Conversation& c,
                                               std::int64_t chat_id,
                                               std::int64_t user_id,
                                               std::int64_t offset,
                                               std::int32_t message_id);
/// The prompt for the search words in a folder of a monitored library; false, sending nothing, for the
/// root, a virtual folder or a folder that is no longer live.
boost::asio::awaitable<bool>
begin_folder_search(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::string folder_id);
/// Takes and deletes the user's last results message.
boost::asio::awaitable<void>
delete_search_result_messages(Conversation& c, std::int64_t user_id, std::int64_t chat_id);

} // namespace qv::bot
