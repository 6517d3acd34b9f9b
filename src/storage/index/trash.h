#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/index/identifier_keys.h"

// The trash of database.db: listing it, restoring chosen items, deleting chosen items or the whole trash for
// good, and finding and removing empty trashed folders. Selections of any size go through indexed temporary
// tables, so a large selection costs a few statements. Every operation opens its own connection and leaves
// the folder counters equal to a recount from the rows.
namespace qv::storage::index {

inline constexpr std::int64_t kDefaultTrashDeleteBatchSize = 5000;
inline constexpr std::int64_t kMinTrashDeleteBatchSize = 500;
inline constexpr std::int64_t kDefaultEmptyFolderLimit = 10000;

/// QUIVERLY_SQLITE_TRASH_DELETE_BATCH_SIZE: default 5000 (also blank or non-numeric), never below 500.
[[nodiscard]] std::int64_t trash_delete_batch_size();

/// A stored file named as (channel_id, message_id).
struct FilePair
{
    std::string channel_id;
    std::string message_id;

    bool operator==(const FilePair&) const = default;
};

struct TrashFolder
{
    std::string id;
    std::string name;
};

struct TrashFile
{
    std::string message_id; // plain (decrypted) identifiers
    std::string file_name;
    double peso = 0;
    std::string date;
    std::string channel_id;
};

struct TrashListing
{
    std::vector<TrashFolder> folders; // by name, ASCII case-insensitive
    std::vector<TrashFile> files;     // newest date first
};

struct EmptyTrashFolder
{
    std::string id;
    std::string name;
    std::string parent_id;
    std::string path; // names from below the listing's top down to the folder, "/"-joined
    std::int64_t empty_descendants = 0;
};

struct EmptyFoldersDeletion
{
    std::int64_t requested = 0;
    std::int64_t deleted = 0;
    std::vector<std::string> deleted_ids;
    std::vector<std::string> errors;
};

struct PermanentDeletion
{
    std::int64_t files_deleted = 0;
    std::int64_t folders_deleted = 0;
};

struct TrashEmptying
{
    std::int64_t files = 0;
    std::int64_t folders = 0;
    int file_batches = 0; // batch transactions run, the last (empty) one included
    int folder_batches = 0;
    std::int64_t moved_out = 0; // active rows lifted out of trashed folders before the deletion
};

class TrashStore final
{
public:
    TrashStore(std::filesystem::path db_path, IdentifierKeys keys);
    /// get_db_name() and the cipher of the settings as they are now.
    [[nodiscard]] static TrashStore current();

    /// Trashed folders and files whose parent is not a trashed folder.
    [[nodiscard]] Result<TrashListing> get_top_level_trash_items();
    /// The trashed children of one folder.
    [[nodiscard]] Result<TrashListing> get_trash_items_in_folder(std::string_view folder_id);

    /// The top-most empty trashed folders (below `parent_id`, or of the whole trash), at most `limit`
    /// (0 or less: 10000). Empty: no file row in it, no subfolder outside the trash, all subfolders empty.
    [[nodiscard]] Result<std::vector<EmptyTrashFolder>>
    list_empty_trash_folders(const std::optional<std::string>& parent_id = std::nullopt,
                             std::int64_t limit = kDefaultEmptyFolderLimit);
    /// Deletes the listed candidates that `folder_ids` names (all of them when it is missing or empty).
    [[nodiscard]] Result<EmptyFoldersDeletion>
    delete_empty_trash_folders(const std::optional<std::string>& parent_id = std::nullopt,
                               const std::optional<std::vector<std::string>>& folder_ids = std::nullopt);

    /// Makes active the trashed listed files, the trashed folders of each listed folder's subtree and the
    /// trashed files in that subtree. The folders above are left as they are.
    [[nodiscard]] Result<void> restore_items(const std::vector<FilePair>& files,
                                             const std::vector<std::string>& folders);
    [[nodiscard]] Result<void> restore_folder(std::string_view folder_id);

    /// Deletes the listed files whatever their status, and each listed folder with everything below it.
    [[nodiscard]] Result<PermanentDeletion> delete_items_permanently(const std::vector<FilePair>& files,
                                                                     const std::vector<std::string>& folders);
    [[nodiscard]] Result<PermanentDeletion> delete_folder_permanently(std::string_view folder_id);

    /// Deletes every trashed row, in batches of trash_delete_batch_size() each in its own transaction.
    /// Active folders and files below a trashed folder are first moved to its nearest active ancestor (or
    /// the root), so the deletion never takes them along.
    [[nodiscard]] Result<TrashEmptying> empty_trash();

private:
    std::filesystem::path m_db_path;
    IdentifierKeys m_keys;
};

} // namespace qv::storage::index
