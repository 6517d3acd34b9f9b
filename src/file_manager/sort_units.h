#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

// Building blocks the organisers of the index share: the folder path a caption carries, find-or-create of a
// folder chain, a folder's files as units that move together (a complete multi-part set is one unit), and
// the walk of a subtree. The `_in_conn` operations run inside the caller's transaction and never commit;
// all of them throw SQLite::Exception. Identifiers are plain (the cipher's rows are found by lookup hash).
namespace qv::file_manager {

/// The folder path of the caption's first "Path:" / "Parth:" / "Percorso:" line (any case), or "".
/// Inner separators are kept; the value may stand on the next non-blank line when it is no caption key.
[[nodiscard]] std::string extract_path_from_caption(std::string_view caption);

/// The oldest active folder named exactly `name` directly below `parent` (empty: the root), created when
/// there is none. Counters are left to the triggers and the caller's recount.
[[nodiscard]] std::string find_or_create_folder_in_conn(storage::sqlite::Database& db,
                                                        std::string_view parent,
                                                        std::string_view name,
                                                        const Clock& clock);

/// Sets the parent of the active rows of the pair; returns the rows changed.
std::int64_t move_file_db_in_conn(storage::sqlite::Database& db,
                                  const storage::index::IdentifierKeys& keys,
                                  std::string_view message_id,
                                  std::string_view channel_id,
                                  std::string_view new_parent);

/// One logical file of a folder.
struct SortUnit
{
    bool multipart = false;
    std::string message_id;
    std::string channel_id;
    std::string file_name;
    std::string caption;
    std::string ext;
    std::string parent_id;
    std::int64_t size = 0;
    std::vector<storage::MultipartPart> parts;      // the chosen parts, one per index
    std::vector<storage::MultipartPart> move_parts; // every row of the set, repeated indexes included
    std::string additional_info;
    std::string unit_key;
};

/// Whether any row looks like a part: by its name's suffix, a numeric ext equal to the name's own, or a
/// "part 2/5"-style caption. Only then are sets formed.
[[nodiscard]] bool sort_rows_may_contain_multipart(const std::vector<storage::MultipartRow>& rows);

/// The units of the active files directly in the folder, in name order (a set at its first part).
[[nodiscard]] std::vector<SortUnit> load_sort_units(storage::sqlite::Database& db,
                                                    const storage::index::IdentifierKeys& keys,
                                                    const FolderId& folder);

/// "file:<channel>:<message>", or for a set "multi:" + its rows' "<channel>:<message>" sorted as text.
[[nodiscard]] std::string sort_unit_key(const SortUnit& unit);

/// Moves every row of the unit; returns the rows addressed (1 for a plain unit), changed or not.
std::int64_t move_sort_unit_db_in_conn(storage::sqlite::Database& db,
                                       const storage::index::IdentifierKeys& keys,
                                       const SortUnit& unit,
                                       std::string_view new_parent);

/// Whether every row of the unit is still active, in the unit's folder and under the name it had when the
/// unit was loaded: a job that planned on it must leave it alone otherwise, or it would undo another
/// writer's move or rename.
[[nodiscard]] bool sort_unit_as_planned_in_conn(storage::sqlite::Database& db,
                                                const storage::index::IdentifierKeys& keys,
                                                const SortUnit& unit);

/// The folder (whatever its status) and its active descendants, breadth-first, each once.
[[nodiscard]] std::vector<std::string> walk_folders(storage::sqlite::Database& db, const FolderId& root);

} // namespace qv::file_manager
