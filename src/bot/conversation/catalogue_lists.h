#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/conversation/content_cards.h"
#include "mtproto/types.h"

namespace qv::storage::bot {
struct BotFolderRecord;
}

// The Telegraph lists of the monitored libraries, reached from the chat: /lista opens the list of the
// library the user is in, or a picker over the bot's folder tree (virtual folders as levels, libraries as
// leaves). Opening a list only reads its stored state: publishing happens in the background.
namespace qv::bot {

struct BotConfigView;
struct Conversation;
class TelegraphServices;

inline constexpr std::int64_t kCatalogPickerPageSize = 12;
inline constexpr std::size_t kCatalogLabelLimit = 52;

/// Who may open a list: his row ({} when unknown) and the configuration of now.
struct CatalogAccess
{
    nlohmann::json user;
    std::shared_ptr<const BotConfigView> config;
};

/// The picker page, made from the tree and the tokens of its libraries; `missing` when the parent is no
/// longer a virtual folder (nothing else is set then).
struct CatalogPickerPage
{
    bool missing = false;
    std::string text;
    mtproto::InlineKeyboard keyboard;
};

/// The page of `parent_id` ("" or "root": the top level) from `offset` over the records, with the
/// libraries' reference tokens by folder id. Blocking-free.
[[nodiscard]] CatalogPickerPage
build_catalog_picker(const std::vector<storage::bot::BotFolderRecord>& records,
                     const std::string& parent_id,
                     std::int64_t offset,
                     const std::map<std::string, std::string>& tokens);

/// Blocking (db_call): the tree read once, the page's libraries described without media and remembered
/// in one call, then the page.
[[nodiscard]] CatalogPickerPage catalog_picker_page_now(const std::string& parent_id, std::int64_t offset);

/// The message of a list state as inspect_monitored_catalog answers it, and whether a background refresh
/// is due. `buttons` holds the URL button when there is one.
struct CatalogListMessage
{
    std::string text;
    mtproto::InlineKeyboard buttons;
    bool ready = false;
    bool refresh = false;
    std::string url;
};

[[nodiscard]] CatalogListMessage catalog_list_message(const nlohmann::json& state);

/// The telegraph service of the run (the runtime's), else the conversation's own.
[[nodiscard]] TelegraphServices* conversation_telegraph(Conversation& c);

/// Banned: errors.banned; a private bot's user not approved: "Accesso richiesto". Nothing then.
boost::asio::awaitable<std::optional<CatalogAccess>>
catalog_access_allowed(Conversation& c, std::int64_t chat_id, std::int64_t user_id);

/// One picker page, in place of `replace` when given, else sent.
boost::asio::awaitable<void> show_catalog_scope(Conversation& c,
                                                std::int64_t chat_id,
                                                std::int64_t user_id,
                                                std::string parent_id,
                                                std::int64_t offset,
                                                std::optional<ViewMessage> replace);

/// The list of the library that holds `folder`, in place of `replace` when given.
boost::asio::awaitable<void> open_telegraph_catalog(Conversation& c,
                                                    std::int64_t chat_id,
                                                    std::int64_t user_id,
                                                    std::string folder,
                                                    std::optional<ViewMessage> replace);

/// /lista for the folder the user is in: its library's list at once, else the picker (at the virtual
/// folder when it is one).
boost::asio::awaitable<void>
open_contextual_catalog(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::string folder_id);

} // namespace qv::bot
