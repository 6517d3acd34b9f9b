#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/sqlite/connection.h"

// Creating folders and renaming folders and files, in the index only. A renamed active row is queued for
// the caption sync by the triggers every file-manager connection carries. Names never carry a line break or
// another control character into a row or a caption (they become blanks, as in the caption writers).
namespace qv::file_manager {

inline constexpr double kFolderOpsTimeoutSeconds = 60.0;

using ColumnSet = std::set<std::string, std::less<>>;

/// The folder create_folder answers with: a new one, or the active namesake that was already there.
struct FolderCreation
{
    FolderId id;
    bool created = false;
};

/// The active folder of exactly `name` below `parent` (empty: the root) — the oldest when there are
/// several — or a new one. Lookup and insert share one write transaction, so two creators of one name get
/// one folder. A parent that is neither the root nor an active folder is refused (not_found, "Cartella di
/// destinazione non trovata."), as is a new folder past the tree's depth limit; nothing is written then.
[[nodiscard]] Result<FolderCreation>
create_folder(const IndexRef& index, std::string_view name, const FolderId& parent = FolderId::root());
[[nodiscard]] Result<FolderCreation>
create_folder(const IndexRef& index, std::string_view name, const FolderId& parent, const Clock& clock);

/// Renames an active folder and rewrites the stored paths of it and of everything below it, in one
/// transaction. A name an active sibling has already becomes "name (n)" (the smallest free n from 2); the
/// name given is returned. The root, a trashed or a missing folder is refused (not_found for the last two).
[[nodiscard]] Result<std::string>
rename_folder(const IndexRef& index, const FolderId& folder, std::string_view new_name);

/// Renames the active file (a "qvmulti:<token>" id renames every part of the group); false when nothing
/// was renamed. Without a channel id the message id must be active in one channel only.
[[nodiscard]] Result<bool>
rename_file(const IndexRef& index, std::string_view message_id, std::string_view new_name);
[[nodiscard]] Result<bool> rename_file(const IndexRef& index,
                                       std::string_view message_id,
                                       std::string_view channel_id,
                                       std::string_view new_name);

// ---- row helpers, inside the caller's transaction (throw) ----

/// Ten lower-case hex digits of a random version-4 UUID.
[[nodiscard]] std::string new_folder_id();
/// Inserts an active folder row with zero counters (only the columns that exist) and adds it to its
/// ancestors' subtree folder counts, so the counters stay those of a recount. Throws TransactionAbort when
/// `folders` has none of the columns, when the parent is neither the root nor an active folder, when its
/// chain repeats a folder or passes the depth limit, or when the new folder would lie past that limit.
void insert_folder_row(storage::sqlite::Database& db,
                       std::string_view folder_id,
                       std::string_view name,
                       std::string_view parent_id,
                       const Clock& clock);
/// Renames the active rows of the pair (plain ids; found through the lookup hash with the cipher on):
/// file_name, original_filename, ext, the caption's file-name line (`caption_name` when given) and
/// updated_at, where the columns exist. Returns the rows changed.
std::int64_t update_file_row_name(storage::sqlite::Database& db,
                                  const ColumnSet& columns,
                                  const storage::index::IdentifierKeys& keys,
                                  std::string_view message_id,
                                  std::string_view channel_id,
                                  std::string_view new_name,
                                  const std::optional<std::string>& caption_name,
                                  const Clock& clock);

/// The caption with the value of its first file-name line ("fileName:", "filename:", "Nome file:", any
/// case) replaced; without such a line, unchanged.
[[nodiscard]] std::string rename_caption_file_line(std::string_view caption, std::string_view new_name);
/// The new physical name of one part of a multi-part file renamed to `new_base_name`.
[[nodiscard]] std::string multipart_renamed_part(std::string_view old_name,
                                                 std::string_view new_base_name,
                                                 std::int64_t part_index,
                                                 std::string_view caption,
                                                 std::string_view ext);

} // namespace qv::file_manager
