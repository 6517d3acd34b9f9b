#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/index/index_names.h"
#include "storage/index/index_rows.h"
#include "storage/sqlite/connection.h"

// The reads of the index's folder tree that the media catalogue needs: readable folder paths, the series
// and season folders above an episode, a library's folder subtree and the active files in it. Read-only.
// The forms on a path open their own connection (connect_main_db; a missing file is an error, never made)
// and give failures as values; the forms on a connection throw SQLite::Exception. A missing parent link
// counts as the root, and every upward walk ends at the root, at a folder seen before (a loop) or at a
// missing row.
namespace qv::storage::index {

inline constexpr std::string_view kRootFolderLabel = "Cartella Radice";
/// Folder ids per statement of the file reads (bound parameters).
inline constexpr std::size_t kLibraryFileBatch = 450;

/// "Cartella Radice / Serie / Lost / Stagione 1"; the root label alone for an empty id or the root. A
/// folder without a name shows its id.
[[nodiscard]] std::string folder_path(sqlite::Database& db, std::string_view folder_id);
[[nodiscard]] Result<std::string> folder_path(const std::filesystem::path& index, std::string_view folder_id);

/// The names of the same chain, top first, without the root label; empty for an empty id or the root.
[[nodiscard]] std::vector<std::string> folder_parts(sqlite::Database& db, std::string_view folder_id);
[[nodiscard]] Result<std::vector<std::string>> folder_parts(const std::filesystem::path& index,
                                                            std::string_view folder_id);

/// The folders an episode's folder hangs on: the deepest folder of its chain whose name is a season
/// folder ("Stagione 1"), and the folder just above it (the season folder itself at the top); both are the
/// folder itself when no season folder is found.
struct SeriesAnchors
{
    std::string series_folder_id;
    std::string series_path;
    std::string season_folder_id;
    std::string season_path;
};

[[nodiscard]] SeriesAnchors series_hierarchy_folders(sqlite::Database& db, std::string_view folder_id);

struct SeasonFolder
{
    std::string season_folder_id;
    std::string season_path;
};

/// The active child folder of `series_folder_id` (first by name) whose name gives `season_number`; else
/// the fallback folder (or the series folder) with the fallback path (or its readable path). Season 0 or
/// an empty series folder go to the fallback without reading any child.
[[nodiscard]] SeasonFolder series_season_folder(sqlite::Database& db,
                                                std::string_view series_folder_id,
                                                std::int64_t season_number,
                                                std::string_view fallback_folder_id = {},
                                                std::string_view fallback_path = {});

/// The active child folders of `parent_id`, by name.
[[nodiscard]] std::vector<FolderRow> list_folders(sqlite::Database& db,
                                                  std::string_view parent_id = kRootFolderId);

/// The root folder (whatever its status; an empty id is the index root) and every active folder below it,
/// each once: one recursive query, bounded by kMaxFolderDepth levels; should it fail, the same walk in
/// memory.
[[nodiscard]] std::vector<std::string> subtree_folder_ids(sqlite::Database& db,
                                                          std::string_view root_folder_id);

/// The recursive query alone, and the walk in memory alone (the fallback).
[[nodiscard]] std::vector<std::string> subtree_folder_ids_by_query(sqlite::Database& db,
                                                                   std::string_view root_id);
[[nodiscard]] std::vector<std::string> subtree_folder_ids_in_memory(sqlite::Database& db,
                                                                    std::string_view root_id);

/// An active `files` row of a library's subtree, every column as text (NULL as empty) but the size.
struct LibraryFile
{
    std::string message_id;
    std::string channel_id;
    std::optional<double> peso;
    std::string file_id;
    std::string file_name;
    std::string original_filename;
    std::string date;
    std::string caption;
    std::string parent_id;
    std::string type;
    std::string ext;
    std::string additional_info;
    std::string status;
};

/// The active files of a library's subtree, handed out one at a time: the folder ids are read in batches
/// of kLibraryFileBatch (one statement each, rows by parent_id then file_name within the batch), so the
/// whole library is never held. The cursor owns its connection and closes it after the last row or when
/// it is dropped. Not thread-safe; move it to hand it over.
class LibraryFileCursor final
{
public:
    LibraryFileCursor(LibraryFileCursor&&) noexcept;
    LibraryFileCursor& operator=(LibraryFileCursor&&) noexcept;
    ~LibraryFileCursor();

    /// The next row; none after the last one. A database failure is an error, and the cursor is closed.
    [[nodiscard]] Result<std::optional<LibraryFile>> next();

    /// Whether the connection is still open.
    [[nodiscard]] bool open() const;
    /// How many folder ids each batch statement so far bound.
    [[nodiscard]] const std::vector<std::size_t>& batch_sizes() const;

private:
    friend Result<LibraryFileCursor> iter_files_for_library(const std::filesystem::path& index,
                                                            std::string_view root_folder_id);
    struct State;
    explicit LibraryFileCursor(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

[[nodiscard]] Result<LibraryFileCursor> iter_files_for_library(const std::filesystem::path& index,
                                                               std::string_view root_folder_id);

/// The number of rows the cursor would hand out, counted per batch.
[[nodiscard]] std::int64_t count_files_for_library(sqlite::Database& db, std::string_view root_folder_id);
[[nodiscard]] Result<std::int64_t> count_files_for_library(const std::filesystem::path& index,
                                                           std::string_view root_folder_id);

} // namespace qv::storage::index
