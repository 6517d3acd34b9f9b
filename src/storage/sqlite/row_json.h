#pragma once

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Statement;
}

namespace qv::storage::sqlite {

/// The current row as an object keyed by column name: integers, reals and texts as they are, NULL as null.
[[nodiscard]] nlohmann::json row_json(SQLite::Statement& q);
/// The same, keeping the columns in the query's order (a later column of an earlier name replaces its value).
[[nodiscard]] nlohmann::ordered_json row_ordered_json(SQLite::Statement& q);

} // namespace qv::storage::sqlite
