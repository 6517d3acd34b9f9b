#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The bot folder tree (the bot database's folders table): monitored nodes expose an index folder to the
// bot, virtual nodes exist only for the bot and hold others. The readers serve the bot's lists, cards,
// searches and catalogues; the editing operations serve the desktop's tree editor and qvctl. Nothing here
// writes the index. Input errors come back as invalid_argument with their Italian text, a rename of a
// missing node as not_found; each edit validates and writes in one statement or one immediate
// transaction, so a refused edit writes nothing and two concurrent moves never close a cycle.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::storage::bot {

inline constexpr const char* BOT_VIRTUAL_FOLDER_PREFIX = "botvirt_";
inline constexpr const char* BOT_NODE_MONITORED = "monitored";
inline constexpr const char* BOT_NODE_VIRTUAL = "virtual";

inline constexpr const char* kVirtualNameMissing = "Nome cartella virtuale mancante";
inline constexpr const char* kNodeOrNameMissing = "Nodo o nome mancante";
inline constexpr const char* kBadDestination = "Destinazione bot non valida";
inline constexpr const char* kMoveIntoItself = "Una cartella non puo' essere spostata dentro se stessa";
inline constexpr const char* kMoveIntoDescendant =
    "Una cartella non puo' essere spostata dentro una propria sottocartella";

/// One node as every reader returns it; a node that does not exist is the empty record (empty id).
struct BotFolderRecord
{
    std::string id;
    std::string name;
    std::string alias;
    std::string media_type;
    std::string bot_parent_id;
    std::string bot_node_type = BOT_NODE_MONITORED;
    std::int64_t bot_sort_order = 0;
    std::string display_name;

    [[nodiscard]] bool empty() const { return id.empty(); }

    [[nodiscard]] bool is_virtual() const { return bot_node_type == BOT_NODE_VIRTUAL; }

    bool operator==(const BotFolderRecord&) const = default;
};

/// The record as a dictionary of its eight keys; the empty record is {}.
[[nodiscard]] nlohmann::ordered_json to_json(const BotFolderRecord& record);

/// (id, public name).
using BotFolderPair = std::pair<std::string, std::string>;

struct BotFolderDeleteImpact
{
    std::int64_t total = 0;
    std::int64_t virtual_count = 0;
    std::int64_t monitored = 0;
    std::vector<std::string> names;
};

/// {total, virtual, monitored, names}.
[[nodiscard]] nlohmann::ordered_json to_json(const BotFolderDeleteImpact& impact);

/// "serie tv", "tv", "show", "serie", "shows", "series", "serietv" give "series"; "film", "films",
/// "movie", "cinema", "movies" give "movie"; anything else the empty text. Compared trimmed, in lower case.
[[nodiscard]] std::string normalize_media_type(std::string_view value);
/// A parent id as stored and read: trimmed, and empty unless it names a virtual node.
[[nodiscard]] std::string normalize_bot_parent(std::string_view value);
/// Every run of white space as one blank, ends trimmed.
[[nodiscard]] std::string collapse_spaces(std::string_view value);

// Readers.

[[nodiscard]] bool is_bot_virtual_folder_id(std::string_view folder_id);
[[nodiscard]] Result<BotFolderRecord> get_bot_folder_record(const std::string& node_id);
/// Every node, ordered by parent without case, then in sibling order.
[[nodiscard]] Result<std::vector<BotFolderRecord>> get_all_bot_folder_records();
/// The parent's children in sibling order (sort order, virtual first, display name and name without case).
[[nodiscard]] Result<std::vector<BotFolderPair>> get_bot_folder_children(const std::string& parent_id = {});
[[nodiscard]] Result<std::vector<BotFolderRecord>>
get_bot_virtual_folder_children(const std::string& parent_id = {});
/// The monitored nodes, by display name and name without case.
[[nodiscard]] Result<std::vector<BotFolderRecord>> get_all_folder_records();
[[nodiscard]] Result<std::vector<BotFolderPair>> get_all_folders();
[[nodiscard]] Result<BotFolderRecord> get_monitored_folder_record(const std::string& folder_id);
/// The public name of a monitored node, else the fallback, else the id.
[[nodiscard]] Result<std::string> get_folder_display_name(const std::string& folder_id,
                                                          const std::string& fallback = {});
/// {id, name, parent_id} of an active index folder, else {}.
[[nodiscard]] Result<nlohmann::ordered_json> get_main_folder_record(const std::string& folder_id);
/// The name to show for any folder: a monitored node's display name, else the active index folder's name,
/// else the fallback, else the id.
[[nodiscard]] Result<std::string> get_folder_public_name(const std::string& folder_id,
                                                         const std::string& fallback = {});
/// The monitored node that is the folder itself or its nearest index ancestor, else the empty record.
[[nodiscard]] Result<BotFolderRecord> get_monitored_folder_context(const std::string& folder_id);

/// get_monitored_folder_context for many folders (a page of a list): the monitored nodes are read once, the
/// index through this thread's kept connection, and each folder met on a walk is remembered, so siblings
/// cost one look-up each. Thread: the thread that loaded it.
class MonitoredContexts
{
public:
    [[nodiscard]] static Result<MonitoredContexts> load();
    [[nodiscard]] Result<BotFolderRecord> of(const std::string& folder_id);
    /// The same for a folder whose active row the caller has just read: its parent is `parent_id`, so the
    /// folder itself is not read again.
    [[nodiscard]] Result<BotFolderRecord> of(const std::string& folder_id, const std::string& parent_id);

private:
    std::map<std::string, BotFolderRecord> m_roots;
    std::map<std::string, std::string> m_root_of; // folder id -> its monitored node's id, "" for none
};
[[nodiscard]] Result<BotFolderRecord> get_monitored_catalog_root(const std::string& folder_id);
/// What deleting the nodes (and everything below them) would remove.
[[nodiscard]] Result<BotFolderDeleteImpact>
get_bot_folder_delete_impact(const std::vector<std::string>& node_ids);

// Editing operations (the desktop tree editor, qvctl botdb tree).

/// Adds or updates a monitored node; an existing virtual node stays virtual under its parent.
[[nodiscard]] Result<void> add_folder(const std::string& folder_id,
                                      const std::string& folder_name,
                                      const std::string& alias = {},
                                      const std::string& media_type = {},
                                      const std::string& bot_parent_id = {});
/// Deletes the node only when it is monitored.
[[nodiscard]] Result<void> remove_folder(const std::string& folder_id);
[[nodiscard]] Result<BotFolderRecord> create_virtual_folder(const std::string& name,
                                                            const std::string& bot_parent_id = {});
/// A virtual node gets the name, a monitored one the alias.
[[nodiscard]] Result<void> rename_bot_folder_node(const std::string& node_id, const std::string& name);
/// Deletes the node and everything below it; the rows deleted.
[[nodiscard]] Result<std::int64_t> delete_bot_folder_node(const std::string& node_id);
/// Moves the nodes under a virtual node (empty or another id: the root); the rows moved.
[[nodiscard]] Result<std::int64_t> move_bot_folder_nodes(const std::vector<std::string>& node_ids,
                                                         const std::string& destination = {});
[[nodiscard]] Result<void> set_folder_alias(const std::string& folder_id, const std::string& alias);
/// Updates only what is given.
[[nodiscard]] Result<void> set_folder_bot_settings(const std::string& folder_id,
                                                   const std::optional<std::string>& alias,
                                                   const std::optional<std::string>& media_type);

namespace testing {
/// Runs inside a move, after its checks and before its write; empty: none.
void set_after_move_checks(std::function<void()> hook);
} // namespace testing

} // namespace qv::storage::bot
