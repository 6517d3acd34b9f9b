#pragma once

#include <map>
#include <string>

#include "storage/sqlite/connection.h"

// The bot's read-only queries of database.db.
namespace qv::storage::index {

/// For peso, date, ext and caption: the SQL expression over the files table that reads the column (peso as
/// an integer, 0 without a value; the others as text, empty without one), or the constant (0, '') when an
/// older index lacks the column. The columns are read from the table at each call.
[[nodiscard]] std::map<std::string, std::string> main_files_exprs(sqlite::Database& db);

} // namespace qv::storage::index
