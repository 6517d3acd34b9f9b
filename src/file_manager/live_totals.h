#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "file_manager/listings.h"

// Folder totals counted from the file rows themselves, not from the stored counters: the check against
// counters a writer may have left behind, and the healing of folder rows whose stored totals read zero.
// Active files only, reached through active folders only; every call opens its own connection.
namespace qv::file_manager {

inline constexpr char LIVE_HEAL_ZERO_TOTALS_ENV[] = "QUIVERLY_FILEMANAGER_LIVE_HEAL_ZERO_TOTALS";
/// Roots per statement of compute_folder_totals_live_many.
inline constexpr std::size_t kLiveTotalsChunk = 80;

struct FolderTotals
{
    std::int64_t files = 0;
    std::int64_t bytes = 0;

    bool operator==(const FolderTotals&) const = default;
};

/// An SQL expression giving a file row's size in whole bytes (NULL as 0) for the alias the caller's query
/// gives `files`: the first non-zero of `peso` and `size_bytes` when both exist, else whichever exists,
/// else the first of `file_size`, `size`, `bytes`, else 0. Column names come from the table's own schema;
/// `alias` must be a plain identifier.
[[nodiscard]] std::string file_size_expr(storage::sqlite::Database& db, std::string_view alias = "f");

/// (active files, their bytes) of the folder (empty: the root), with `recursive` also of its active
/// descendants. The folder counts whatever its own status; an id without a row still counts its files.
[[nodiscard]] Result<FolderTotals>
compute_folder_totals_live(const IndexRef& index, const FolderId& folder, bool recursive = true);

/// The same for many folders (blank ids dropped, a repeated id given once), kLiveTotalsChunk roots per
/// statement; every id asked has an entry.
[[nodiscard]] Result<std::map<std::string, FolderTotals>> compute_folder_totals_live_many(
    const IndexRef& index, const std::vector<FolderId>& folders, bool recursive = true);

/// QUIVERLY_FILEMANAGER_LIVE_HEAL_ZERO_TOTALS as a switch, read on every call.
[[nodiscard]] bool live_heal_zero_totals_enabled();

/// With the switch on, each row whose totals are both 0 takes its live totals when either is greater; the
/// other rows, and every row when the switch is off or the count fails, stay as given.
[[nodiscard]] std::vector<FolderTotalsRow>
heal_zero_folder_totals(const IndexRef& index, std::vector<FolderTotalsRow> rows, bool recursive);

} // namespace qv::file_manager
