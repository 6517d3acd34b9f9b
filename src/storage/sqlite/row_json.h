#pragma once

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Statement;
}

namespace qv::storage::sqlite {

/// The current row as an object keyed by column name: integers, reals and texts as they are, NULL as null.
[[nodiscard]] nlohmann::json row_json(SQLite::Statement& q);

} // namespace qv::storage::sqlite
