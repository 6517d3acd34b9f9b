#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "file_manager/keyset_cursor.h"
#include "storage/formats/multipart_group.h"

// The contents of one folder for the File Manager page: offset listings (the page's tree, table and grid)
// and keyset listings with an opaque cursor for the next page. Active rows only; a complete multi-part
// set is listed once under its virtual identifiers. Every call opens its own connection (30 s).
namespace qv::file_manager {

inline constexpr std::int64_t kDefaultOffsetLimit = 400;
inline constexpr std::int64_t kDefaultKeysetLimit = 200;
inline constexpr std::int64_t kMaxListingLimit = 2000;

/// 0 gives `fallback`; the result is clamped to 1 .. 2000.
[[nodiscard]] std::int64_t listing_limit(std::int64_t requested, std::int64_t fallback);

struct TreeChild
{
    FolderId id;
    std::string name; // "" for a null name
    bool has_children = false;

    bool operator==(const TreeChild&) const = default;
};

struct FolderTotalsRow
{
    FolderId id;
    std::string name;
    std::int64_t files = 0; // never negative
    std::int64_t bytes = 0;

    bool operator==(const FolderTotalsRow&) const = default;
};

struct FolderPageRow
{
    FolderId id;
    std::optional<std::string> name; // null as stored
    std::optional<std::string> parent_folders;
    // The stored counters of the folder (all 0 and `counted` false on an index without them): active files
    // directly inside it, and in its whole active subtree.
    bool counted = false;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t subtree_files = 0;
    std::int64_t subtree_bytes = 0;

    bool operator==(const FolderPageRow&) const = default;
};

struct FilePageRow
{
    std::string message_id; // plain, or "qvmulti:<token>"
    std::string channel_id; // plain, or "qvmulti"
    std::optional<std::string> file_name;
    std::string parent_id;
    std::int64_t peso = 0;
    storage::SqlValue date; // 0 for none or "", a whole number when it reads as one, else as stored
    std::string ext;
    bool saved_on_db = false; // a plain row whose content is kept in the database (a blob or a local copy)

    bool operator==(const FilePageRow&) const = default;
};

template <class Row> struct KeysetPage
{
    std::vector<Row> rows;
    std::optional<std::string> next_cursor;
};

struct OffsetRequest
{
    std::optional<std::string> sort_key; // none: "name" for folders, "date" for files
    std::optional<std::string>
        sort_order; // "DESC" in any case: descending; none: ASC for folders, DESC for files
    std::int64_t limit = kDefaultOffsetLimit;
    std::int64_t offset = 0;
};

struct KeysetRequest
{
    std::int64_t limit = kDefaultKeysetLimit;
    std::string sort_by = "name";
    bool ascending = true;
    std::optional<std::string> cursor;
};

struct ChildrenCounts
{
    FolderId folder_id;
    std::int64_t child_folders = 0;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> subtree_files; // as stored; none without the columns or the row
    std::optional<std::int64_t> subtree_bytes;
};

/// Child folders of `parent` for the folder tree, by name then id.
[[nodiscard]] Result<std::vector<TreeChild>> list_tree_children(const IndexRef& index,
                                                                const FolderId& parent,
                                                                std::int64_t limit = kDefaultOffsetLimit,
                                                                std::int64_t offset = 0);

/// Child folders with their totals: the stored subtree counters (`recursive_totals`), else the stored
/// direct counters, else a live count. Sort keys "name", "count"/"files", "peso"/"size"/"bytes".
[[nodiscard]] Result<std::vector<FolderTotalsRow>> list_folders(const IndexRef& index,
                                                                const FolderId& parent,
                                                                const OffsetRequest& request,
                                                                bool recursive_totals = true);

/// Files of the folder (sort keys "date", "file_name"/"name", "ext", "peso"/"size"), complete sets of
/// the page collapsed to one row at the place of their first part.
[[nodiscard]] Result<std::vector<storage::ListingRow>>
list_files(const IndexRef& index, const FolderId& parent, const OffsetRequest& request);

/// Sort keys "name", "id", "count"/"files" and "bytes"/"size" (the direct counters), "subtree_count" and
/// "subtree_bytes" (the subtree counters); ties by id.
[[nodiscard]] Result<KeysetPage<FolderPageRow>>
list_folders_page(const IndexRef& index, const FolderId& parent, const KeysetRequest& request);
/// The same on the caller's connection (a reader that keeps one of its own).
[[nodiscard]] Result<KeysetPage<FolderPageRow>>
list_folders_page(storage::sqlite::Database& db, const FolderId& parent, const KeysetRequest& request);
/// Which of `folders` have an active child folder: one statement for the lot, not one probe per folder.
[[nodiscard]] Result<std::set<std::string>> folders_with_children(storage::sqlite::Database& db,
                                                                  const std::vector<FolderId>& folders);

/// A complete set is listed on every page that holds one of its rows; the cursor always follows the last
/// raw row of the page.
[[nodiscard]] Result<KeysetPage<FilePageRow>>
list_files_page(const IndexRef& index, const FolderId& parent, const KeysetRequest& request);

[[nodiscard]] Result<ChildrenCounts> get_folder_children_counts(const IndexRef& index,
                                                                const FolderId& folder);

} // namespace qv::file_manager
