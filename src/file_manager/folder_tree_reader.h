#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/listings.h"
#include "storage/sqlite/connection.h"

// The folder tree as the folder pickers read it: children a chunk at a time in name order, each marked
// when it has children of its own, and a name filter; on one read-only connection that never writes or
// creates the file. One thread uses it at a time.
namespace qv::file_manager {

inline constexpr std::int64_t kFolderTreeChunk = 500;

struct FolderTreePage
{
    std::vector<TreeChild> folders;
    std::optional<std::string> next_cursor; // none: the parent has no more children
};

class FolderTreeReader final
{
public:
    /// A missing or unreadable file is an error; nothing is created.
    [[nodiscard]] static Result<FolderTreeReader> open(const std::filesystem::path& db_path);

    /// The active children of `parent` after `cursor` (none: from the first), at most `limit`.
    [[nodiscard]] Result<FolderTreePage> children(const FolderId& parent,
                                                  const std::optional<std::string>& cursor,
                                                  std::int64_t limit = kFolderTreeChunk);
    /// Active folders whose name contains `text` as typed ('%' and '_' are plain characters), by name.
    [[nodiscard]] Result<std::vector<TreeChild>> named_like(std::string_view text,
                                                            std::int64_t limit = kFolderTreeChunk);

    /// The active folders from the top down to `folder` itself (at most 500 levels), each marked when it has
    /// children; empty for the root and for a folder that is not active.
    [[nodiscard]] Result<std::vector<TreeChild>> ancestors(const FolderId& folder);

private:
    explicit FolderTreeReader(std::unique_ptr<storage::sqlite::Database> db);

    std::unique_ptr<storage::sqlite::Database> m_db;
};

} // namespace qv::file_manager
