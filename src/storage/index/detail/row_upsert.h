#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/index/index_rows.h"
#include "storage/sqlite/connection.h"

// The bare upserts of one files or folders row on the caller's connection and transaction. They move only
// what the triggers move (the direct counters): no subtree counter, no lookup hash, no de-duplication of
// encrypted identifiers. Only the public writers (FileRowStore::insert_file, insert_folder) build on them,
// and tests that need rows exactly as the triggers see them.
namespace qv::storage::index::detail {

/// Turns a stored identifier into its stored form (the identifier cipher when it is on).
using IdentifierEncoder = std::function<Result<std::string>(std::string_view)>;

/// Never commits.
[[nodiscard]] Result<void>
upsert_file_row(sqlite::Database& db, const FileRow& row, const IdentifierEncoder& encode = {});
[[nodiscard]] Result<void> upsert_folder_row(sqlite::Database& db, const FolderRow& row);

} // namespace qv::storage::index::detail
