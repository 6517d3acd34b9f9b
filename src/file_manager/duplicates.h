#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/index/trash.h"

// The duplicate scan, the trash marking and the duplicate removal. A duplicate needs content evidence:
// the same name, the same size and, when both hashes are known, the same SHA-256. Same-named files of
// other content are reported apart, for display, and never proposed for deletion.
namespace qv::file_manager {

inline constexpr double kDuplicatesTimeoutSeconds = 120.0;

struct DuplicateEntry
{
    enum class Kind
    {
        duplicate, // a copy to delete: another file of equal content stays
        same_name, // one of several contents sharing a name (the kept one of each)
    };
    std::string message_id; // "qvmulti:<token>" for a multi-part set
    std::string channel_id; // "qvmulti" for a set
    std::string parent_id;
    std::string file_name;
    Kind kind = Kind::duplicate;
};

/// Duplicates below the folder (empty: the root), with or without its active subfolders; buckets in the
/// order their names were first read, the largest first within a name. Rows repeating one message count
/// once: every entry names a message of its own, so trashing it never takes the kept copy along.
[[nodiscard]] Result<std::vector<DuplicateEntry>>
find_duplicates_under_folder(const IndexRef& index, const FolderId& folder, bool include_subfolders = true);

using storage::index::FilePair; // (channel id, message id); a "qvmulti" pair names a whole set

/// Moves the active rows of the pairs (every chosen part of a named set) to the trash; returns the rows
/// changed. Counters are repaired around their folders afterwards.
[[nodiscard]] Result<std::int64_t> mark_files_deleted(const IndexRef& index,
                                                      const std::vector<FilePair>& pairs);

using DuplicateProgress = std::function<void(std::int64_t done, std::int64_t total, const std::string& text)>;

/// Applies the scan's choice: a selected row whose reference has an older active row of the same name is
/// removed from the index; every other selected file goes to the trash. Returns removed + marked.
[[nodiscard]] Result<std::int64_t> delete_duplicates(const IndexRef& index,
                                                     const std::vector<FilePair>& pairs,
                                                     const DuplicateProgress& progress = {});

} // namespace qv::file_manager
