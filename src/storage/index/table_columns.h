#pragma once

#include <set>
#include <string>
#include <string_view>

#include "storage/sqlite/connection.h"

namespace qv::storage::index {

/// The column names of a table (PRAGMA table_info); empty when the table does not exist.
[[nodiscard]] std::set<std::string, std::less<>> table_columns(sqlite::Database& db, std::string_view table);

/// Names of sqlite_master objects of `type` ("table", "index", "trigger") among `names` that exist.
[[nodiscard]] std::set<std::string, std::less<>>
existing_objects(sqlite::Database& db, std::string_view type, std::initializer_list<std::string_view> names);

/// "name" quoted as an SQL identifier. Only ever applied to names of index_names.h and detected columns.
[[nodiscard]] std::string quote_ident(std::string_view name);

} // namespace qv::storage::index
