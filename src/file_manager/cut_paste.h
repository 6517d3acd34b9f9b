#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "file_manager/index_access.h"
#include "file_manager/move_conflicts.h"
#include "storage/sqlite/connection.h"

// Cut and paste inside the index: cut folders and files travel to one destination folder. Folders go first
// and carry what lies below them; a file inside a cut folder is left to its folder, and a multi-part group
// moves as one unit through the group move (whole, or on "skip" not at all). Only database.db changes.
namespace qv::file_manager {

/// A cut file-manager item: a folder (`id`, `name`), or a file (`id` the message id, `channel_id`); a
/// multi-part group keeps its virtual pair ("qvmulti:<token>", "qvmulti").
struct CutItem
{
    enum class Kind
    {
        file,
        folder,
    };
    Kind kind = Kind::file;
    std::string id;
    std::string channel_id;
    std::string name;

    bool operator==(const CutItem&) const = default;
};

/// One index row a file item stands for.
struct PhysicalFile
{
    std::string message_id;
    std::string channel_id;
    std::string parent_id; // the root when the row has none
    std::string file_name;

    bool operator==(const PhysicalFile&) const = default;
};

[[nodiscard]] bool is_multipart_item(const CutItem& item);

/// The active rows of a file item on the caller's connection: every part of a multi-part group (an
/// incomplete or missing group is its error), one row for an active plain file, none otherwise (a folder,
/// empty ids, a file no longer active). Throws SQLite::Exception.
[[nodiscard]] Result<std::vector<PhysicalFile>> physical_files_for_item(
    storage::sqlite::Database& db, const storage::index::IdentifierKeys& keys, const CutItem& item);

/// Seeds per recursive walk of selected_folder_descendants.
inline constexpr std::size_t kDescendantSeedsPerQuery = 300;

/// For every folder reached from the given ones (each reaches itself and its active descendants), the
/// given folders it was reached from. Blank ids and the root are left out; a walk that fails adds nothing.
[[nodiscard]] std::map<std::string, std::set<std::string>>
selected_folder_descendants(storage::sqlite::Database& db, const std::vector<std::string>& folder_ids);

/// The page's strategy as a folder move takes it: "skip" becomes "error"; anything else unchanged.
[[nodiscard]] std::string paste_folder_strategy(std::string_view strategy);
/// As a file move takes it: "skip", "rename" ("merge" too), else "error".
[[nodiscard]] std::string paste_file_strategy(std::string_view strategy);

struct CutPasteDetails
{
    std::int64_t skipped_nested_folders = 0;
    std::int64_t skipped_nested_files = 0;
    std::int64_t expanded_files = 0; // file moves prepared (a group counts once)
    std::int64_t folders = 0;        // folder moves prepared
};

struct CutPasteResult
{
    std::string status = "completed"; // "completed", "empty", "canceled" or "failed"
    std::int64_t requested = 0;
    std::int64_t moved = 0;
    std::int64_t folders = 0;
    std::int64_t files = 0;
    std::int64_t skipped = 0; // nested items, and files left in place by "skip"
    std::vector<std::string> errors;
    CutPasteDetails details;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// (done, total, message) before and after each move.
using CutPasteSink = std::function<void(std::int64_t done, std::int64_t total, const std::string& message)>;

/// Moves the cut items into `destination` (empty: the root) with the page's strategy ("error", "skip",
/// "rename" or "merge"). A failure while preparing moves nothing ("failed"); a single move's failure is a
/// line of `errors` and the rest go on; a stop is looked at before each move ("canceled").
[[nodiscard]] CutPasteResult run_cut_paste(const IndexRef& index,
                                           const std::vector<CutItem>& items,
                                           const FolderId& destination,
                                           std::string_view strategy,
                                           const StopToken& stop,
                                           const CutPasteSink& sink);

/// The clashes a paste would meet: cut folders whose name the destination holds, cut folders sharing a
/// name (same_batch), then every physical file of the cut files whose name another active file of the
/// destination has. Look-ups that fail are logged and give fewer records.
[[nodiscard]] std::vector<MoveConflict>
paste_move_conflicts(const IndexRef& index, const std::vector<CutItem>& items, const FolderId& destination);

} // namespace qv::file_manager
