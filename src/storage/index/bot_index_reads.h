#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/formats/multipart_group.h"
#include "storage/sqlite/connection.h"

// The bot's read-only queries of database.db: only active rows are read, ids and names as the index stores
// them. Every walk of the tree ends at a repeat, at a missing folder or at kMaxFolderDepth levels. Lists of
// ids go to SQLite in groups of at most 500. Name matches compare qv_casefold(name) with a folded pattern, so
// the connection must carry qv_casefold() (storage/bot/bot_db's connect_main_db registers it).
// Everything throws SQLite::Exception.
namespace qv::storage::index {

/// For peso, date, ext and caption: the SQL expression over the files table that reads the column (peso as
/// an integer, 0 without a value; the others as text, empty without one), or the constant (0, '') when an
/// older index lacks the column. The columns are read from the table at each call.
[[nodiscard]] std::map<std::string, std::string> main_files_exprs(sqlite::Database& db);

/// One index folder as the bot reads it: parent_id is the index's parent_folders.
struct MainFolder
{
    std::string id;
    std::string name;
    std::string parent_id;
};

/// (id, name) of a folder row.
using FolderPair = std::pair<std::string, std::string>;

/// The active folder with that id, or none.
[[nodiscard]] std::optional<MainFolder> active_folder(sqlite::Database& db, const std::string& id);
/// The active folders among `ids`, by id, in one read per few hundred ids; an id missing is no active folder.
[[nodiscard]] std::map<std::string, MainFolder> active_folders(sqlite::Database& db,
                                                               const std::vector<std::string>& ids);

/// Whether the folder and every folder above it are active up to and including one of `roots`: false at a
/// missing or trashed folder on the way, a repeat, or a chain that ends without meeting a root.
[[nodiscard]] bool
active_chain_to_root(sqlite::Database& db, const std::string& folder_id, const std::set<std::string>& roots);
/// Whether an active files row has that message id in `parent`, with the channel in either of its forms
/// (with or without -100) unless the channel is empty or "0".
[[nodiscard]] bool active_file_in(sqlite::Database& db,
                                  const std::string& message_id,
                                  const std::string& channel_id,
                                  const std::string& parent);

/// (parent id, file name) of every active files row with that message id, the channel matched as by
/// active_file_in; a multi-part group's parts are rows of their own.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
active_file_parents(sqlite::Database& db, const std::string& message_id, const std::string& channel_id);

/// The active child folders of `parent` by name in byte order; `limit` < 0 reads them all.
[[nodiscard]] std::vector<FolderPair> active_child_folders(sqlite::Database& db,
                                                           const std::string& parent,
                                                           std::int64_t offset = 0,
                                                           std::int64_t limit = -1);
[[nodiscard]] std::int64_t count_active_child_folders(sqlite::Database& db, const std::string& parent);
[[nodiscard]] std::int64_t count_active_files(sqlite::Database& db, const std::string& parent);

/// Every active file of `parent`, in file order (name without case, then message id as text), with the
/// columns the multi-part grouping reads.
[[nodiscard]] std::vector<MultipartRow> active_file_rows(sqlite::Database& db, const std::string& parent);

/// The cached counters of a folder row: the subtree's, else the folder's own; 0 for a missing row, missing
/// columns or null values.
struct CachedFolderTotals
{
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t bytes = 0;
};

[[nodiscard]] CachedFolderTotals folder_counters(sqlite::Database& db, const std::string& id);

/// `root` and every active folder below it, breadth first, each once (the root even when it is not an active
/// folder).
[[nodiscard]] std::vector<std::string> active_subtree_ids(sqlite::Database& db, const std::string& root);

/// The active folder `root` and its active descendants in one recursive query; empty for an inactive root.
[[nodiscard]] std::vector<MainFolder> active_subtree_rows(sqlite::Database& db, const std::string& root);

/// The text folded and put between two "%": "%" and "_" in it stay wildcards.
[[nodiscard]] std::string folded_contains_pattern(const std::string& text);

/// The active folders among `ids` whose folded name is LIKE `pattern`, by name without case within each
/// group.
[[nodiscard]] std::vector<MainFolder>
matching_folders(sqlite::Database& db, const std::vector<std::string>& ids, const std::string& pattern);
/// The active files of the folders `ids` whose folded name is LIKE `pattern`, by name without case within
/// each group; at most `cap_per_group` rows a group when it is positive. `each_group` (when given) gets each
/// group's rows as they are read and ends the read by answering true; the rows it saw are not kept.
[[nodiscard]] std::vector<MultipartRow>
matching_files(sqlite::Database& db,
               const std::vector<std::string>& ids,
               const std::string& pattern,
               std::int64_t cap_per_group = 0,
               const std::function<bool(std::vector<MultipartRow>&)>& each_group = {});

/// A stored file as the statistics read it (any status).
struct StoredFileRecord
{
    std::string message_id;
    std::string channel_id;
    std::string file_name; // file_name, else original_filename, else the message id
    std::string parent_id;
    std::int64_t size = 0; // peso, 0 without one
};

/// The newest files row (by date, then row id) whose message id is `message_id` and, unless `channel_id`
/// is empty, "0" or "qvmulti", whose channel is that id in either of its forms (with or without -100).
[[nodiscard]] std::optional<StoredFileRecord>
any_file_record(sqlite::Database& db, const std::string& message_id, const std::string& channel_id = {});

/// The names of a folder and its ancestors (any status), top down, joined by "/" (an empty name gives its
/// id); the walk stops at a missing folder or a repeat.
[[nodiscard]] std::string folder_path_any(sqlite::Database& db, const std::string& folder_id);

/// The folder row's name (any status), or none.
[[nodiscard]] std::optional<std::string> any_folder_name(sqlite::Database& db, const std::string& id);

} // namespace qv::storage::index
