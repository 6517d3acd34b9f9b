#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"

// The texts a folder id turns into: its slash-separated path, the breadcrumb trail and its own name. The
// walk follows parent links whatever the folders' status (a trashed folder keeps its path) and stops at the
// tree's depth limit or at a folder met twice (a parent cycle); a walk cut short says so with a marker in
// front, never passing an inner folder off as a child of the root.
namespace qv::file_manager {

using Translations = std::map<std::string, std::string>;

inline constexpr std::string_view kDeepPathMarker = "…";
inline constexpr std::string_view kDeepPathCrumb = "… (percorso troppo profondo)";
inline constexpr std::string_view kRootDisplayName = "Cartella Radice";
inline constexpr std::string_view kUnknownFolderName = "Cartella sconosciuta";

/// The translation entry `root_folder`, else "Cartella Radice".
[[nodiscard]] std::string root_display_name(const Translations& translations);

/// "Film/2024": the names below the root down to the folder; the root display name for the root and for
/// an id without a row; "…/X/Y" when the walk was cut short.
[[nodiscard]] Result<std::string> get_folder_navigation_path(const IndexRef& index,
                                                             const FolderId& folder,
                                                             const Translations& translations = {});

/// (id, name) pairs from the root pair down to the folder; a walk cut short puts, after the root pair, a
/// pair (the first folder not shown, kDeepPathCrumb).
[[nodiscard]] Result<std::vector<std::pair<FolderId, std::string>>>
get_breadcrumbs(const IndexRef& index, const FolderId& folder, const Translations& translations = {});

/// The folder's own name; the unknown-folder text for an id without a row (the translation entry
/// `unknown_folder` only when a non-empty map is passed).
[[nodiscard]] Result<std::string>
get_folder_path(const IndexRef& index, const FolderId& folder, const Translations& translations = {});

} // namespace qv::file_manager
