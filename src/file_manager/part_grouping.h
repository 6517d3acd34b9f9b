#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_manager/schema_probe.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

// Multi-part sets met on a page of rows: the rows of a set that fall outside the page are read from the
// same folder, so a set is recognised as complete wherever its parts lie.
namespace qv::file_manager {

using RowKey = std::pair<std::string, std::string>; // (message id, channel id), plain

struct SiblingGrouping
{
    std::vector<storage::MultipartGroup> groups;
    std::map<RowKey, std::size_t> group_of; // every part row of a complete group
    std::set<RowKey> parts;                 // the input rows recognised as parts

    /// The complete group `row` belongs to, or null.
    [[nodiscard]] const storage::MultipartGroup* group_for(const storage::MultipartRow& row) const;
    [[nodiscard]] std::size_t group_index(const storage::MultipartRow& row) const; // npos when none
};

/// The active rows of `parent` that may belong to a set named one of `bases`: the name itself, a name
/// beginning with it followed by ".part" or ".", or a caption holding "fileName: " right before it (LIKE,
/// so without regard to ASCII case; '%', '_' and '\' of the stored names match only themselves).
/// Identifiers plain; `order_by` (code, over `files` columns) orders the rows. Throws SQLite::Exception.
[[nodiscard]] std::vector<storage::MultipartRow>
read_part_siblings(storage::sqlite::Database& db,
                   const FileColumns& columns,
                   const storage::index::IdentifierKeys& keys,
                   std::string_view parent,
                   const std::vector<std::string>& bases,
                   std::string_view order_by);

/// Groups `rows` with the siblings of every row recognised as a part (rows without a parent lie in
/// `default_parent`). Throws on a failed read.
[[nodiscard]] SiblingGrouping group_with_siblings(storage::sqlite::Database& db,
                                                  const FileColumns& columns,
                                                  const storage::index::IdentifierKeys& keys,
                                                  const std::vector<storage::MultipartRow>& rows,
                                                  std::string_view default_parent,
                                                  std::string_view order_by);

/// The part of a SELECT list that reads a row as the grouping does: message id, file name, whole size,
/// date, channel id, ext, parent id, caption ('' or 0 for a missing column).
[[nodiscard]] std::string grouping_select_list(const FileColumns& columns);
/// Reads one row selected with grouping_select_list() from column `first` on.
[[nodiscard]] storage::MultipartRow
read_grouping_row(SQLite::Statement& query, const storage::index::IdentifierKeys& keys, int first = 0);

} // namespace qv::file_manager
