#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "file_manager/deletes.h"
#include "file_manager/duplicates.h"
#include "file_manager/integrity.h"
#include "file_manager/listings.h"
#include "file_manager/navigation.h"
#include "file_manager/tree_restore.h"
#include "pages/file_manager/page_data.h"

// The page's one way into the file-manager backend. Every call is bound to its backend function when the
// program is built: nothing is looked up by name and nothing falls back to a function that may be
// missing. Sort keys and directions are enums whose backend keys are fixed texts, and the backend binds
// every value. Thread: any; every call blocks on the database, so the page makes them on its pool only.
namespace qv::pages::file_manager {

enum class SortOrder
{
    ascending,
    descending,
};

enum class FolderSortKey
{
    name,
    count,
    peso,
};

enum class FileSortKey
{
    date,
    file_name,
    ext,
    peso,
};

struct FolderSort
{
    FolderSortKey key = FolderSortKey::name;
    SortOrder order = SortOrder::ascending;

    bool operator==(const FolderSort&) const = default;
};

struct FileSort
{
    FileSortKey key = FileSortKey::date;
    SortOrder order = SortOrder::descending;

    bool operator==(const FileSort&) const = default;
};

/// (folder id, name, file count, total bytes).
struct FolderRow
{
    std::string id;
    std::string name;
    std::int64_t files = 0;
    std::int64_t bytes = 0;

    bool operator==(const FolderRow&) const = default;
};

/// (message id, file name, size in bytes, date, channel id, extension); a complete multi-part set is one
/// row with the virtual pair ("qvmulti:<token>", "qvmulti").
struct FileRow
{
    std::string message_id;
    std::string file_name;
    std::int64_t size = 0;
    std::string date;
    std::string channel_id;
    std::string ext;
    bool saved_on_db = false;

    bool operator==(const FileRow&) const = default;
};

/// One keyset page; the list goes on after the page's last row while `next_cursor` is set.
template <class Row> struct ListingPage
{
    std::vector<Row> rows;
    std::optional<std::string> next_cursor;
};

/// An (ok, message) answer of a maintenance tool.
struct ToolOutcome
{
    bool ok = false;
    std::string message;
};

/// Whether a file's content is kept in the database ("SaveOnDb"), and the bytes kept.
struct SaveOnDbMeta
{
    bool saved = false;
    std::int64_t size = 0;

    bool operator==(const SaveOnDbMeta&) const = default;
};

/// The statistics card's figures from a folder's stored counters.
struct FolderCounterTotals
{
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

/// The backend's key for a folder order: the subtree counters when `recursive_totals`, else the direct ones.
[[nodiscard]] std::string_view backend_sort_key(FolderSortKey key, bool recursive_totals);
[[nodiscard]] std::string_view backend_sort_key(FileSortKey key);

class FileManagerBackendAdapter final
{
public:
    explicit FileManagerBackendAdapter(IndexSource index);

    /// Child folders for the tree, by name, with whether each has children of its own.
    [[nodiscard]] Result<std::vector<qv::file_manager::TreeChild>>
    list_tree_children(const std::string& parent, std::int64_t limit, std::int64_t offset) const;

    /// A page of child folders after `cursor` (none: the first), with the subtree totals or the direct
    /// ones. The stored counters give them; an index without counters has them counted from the rows, and
    /// with QUIVERLY_FILEMANAGER_LIVE_HEAL_ZERO_TOTALS on, zero totals are counted again.
    [[nodiscard]] Result<ListingPage<FolderRow>> list_folders(const std::string& parent,
                                                              FolderSort sort,
                                                              std::int64_t limit,
                                                              const std::optional<std::string>& cursor,
                                                              bool recursive_totals) const;

    /// A page of files after `cursor`. A multi-part set is listed on every page that holds one of its
    /// parts: the caller shows it once.
    [[nodiscard]] Result<ListingPage<FileRow>> list_files(const std::string& parent,
                                                          FileSort sort,
                                                          std::int64_t limit,
                                                          const std::optional<std::string>& cursor) const;

    /// The SaveOnDb record of the file (plain identifiers; found under the identifier cipher too): saved
    /// when flagged with a blob or a local copy; its size is the saved size, else the blob's length.
    [[nodiscard]] Result<SaveOnDbMeta> save_on_db_meta(const std::string& message_id,
                                                       const std::string& channel_id) const;

    /// The active folder's stored counters (subtree or direct); none when the folder has no active row or
    /// the index keeps no counters.
    [[nodiscard]] Result<std::optional<FolderCounterTotals>> folder_counter_totals(const std::string& folder,
                                                                                   bool recursive) const;

    [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>>
    get_breadcrumbs(const std::string& folder, const qv::file_manager::Translations& translations) const;
    [[nodiscard]] Result<std::string>
    get_folder_navigation_path(const std::string& folder,
                               const qv::file_manager::Translations& translations) const;
    [[nodiscard]] Result<std::string>
    get_folder_name(const std::string& folder, const qv::file_manager::Translations& translations) const;

    /// The backend's restore: its `ok`, and a text made from its reason, moves and skips (or its error).
    [[nodiscard]] ToolOutcome restore_tree_from_paths(const std::string& folder) const;
    [[nodiscard]] Result<std::vector<qv::file_manager::DuplicateEntry>>
    find_duplicates(const std::string& folder) const;
    [[nodiscard]] Result<qv::file_manager::IntegrityReport>
    scan_multipart_integrity(const std::string& folder) const;
    [[nodiscard]] Result<std::vector<qv::file_manager::EmptyFolder>>
    list_empty_folders(const std::string& folder) const;
    /// Deletes those of `folder_ids` still empty below the folder; an empty list deletes nothing.
    [[nodiscard]] qv::file_manager::EmptyFoldersDeletion
    delete_empty_folders(const std::string& folder, const std::vector<std::string>& folder_ids) const;

private:
    [[nodiscard]] qv::file_manager::IndexRef index() const;

    IndexSource m_index;
};

/// The restore's answer as the page shows it.
[[nodiscard]] ToolOutcome restore_outcome(const Result<qv::file_manager::TreeRestoreResult>& result);

} // namespace qv::pages::file_manager
