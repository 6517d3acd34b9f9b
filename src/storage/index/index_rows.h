#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// The rows of files and folders as their writers take them. The writers upsert: columns the caller did
// not give (the saved copy, sizes, counters, a trashed status, columns other modules added) are kept, and
// the counter triggers see an update instead of a delete plus an insert.
namespace qv::storage::index {

struct FileRow
{
    std::string message_id;
    std::string channel_id;
    double peso = 0;
    std::optional<std::string> file_id;
    std::string file_name;
    std::optional<std::string> date;
    std::optional<std::string> caption;
    std::optional<std::string> parent_id; // none: NULL for a new row, kept for an existing one
    std::string type = "file";
    std::optional<std::string> ext;             // none: from file_name, lower-case with its dot
    std::optional<std::string> additional_info; // none: kept for an existing row
    std::optional<std::string> status;          // none: 'active' for a new row, kept for an existing one
    std::optional<std::string> original_filename; // none: file_name; kept for an existing row either way
    std::optional<std::string> sha256;            // none: kept (NULL for a new row)
};

struct FolderRow
{
    std::string id;
    std::string name;
    std::string path;
    std::optional<std::string> parent_folders; // none: NULL for a new row, kept for an existing one
    std::optional<std::string> status;         // none: 'active' for a new row, kept for an existing one
};

/// ".mkv" for "Movie.MKV"; "" for a name without extension or whose only dot leads it.
[[nodiscard]] std::string file_extension_of(std::string_view file_name);

/// Upserts the folder row in its own write transaction and moves the subtree counters of the folders above
/// it (old and new place) by the folder's whole subtree, so every counter stays equal to a recount. A folder
/// may not become its own parent or move below itself (invalid_argument: the tree would get a cycle).
/// Files are written by FileRowStore::insert_file.
[[nodiscard]] Result<void> insert_folder(const std::filesystem::path& db_path, const FolderRow& row);
/// The same inside the caller's transaction on `db` (never commits). Throws sqlite::TransactionAbort for a
/// refused row and SQLite::Exception for a failed statement, so a write_transaction body rolls back whole.
void insert_folder(sqlite::Database& db, const FolderRow& row);

} // namespace qv::storage::index
