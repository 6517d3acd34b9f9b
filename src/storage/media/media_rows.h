#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Statement;
}

// What the media database's stores share to read rows and write input records: pages of rows as ordered
// objects, the fields of a record and the text form of its JSON columns.
namespace qv::storage::media {

/// Rows a list gives at most, whatever the caller asks for.
inline constexpr std::int64_t kMaxListRows = 5000;

using Rows = std::vector<nlohmann::ordered_json>;

/// A page's limit held to 1..kMaxListRows (SQLite reads -1 as no limit at all).
[[nodiscard]] std::int64_t page_limit(std::int64_t limit);
/// A page's offset, 0 or more.
[[nodiscard]] std::int64_t page_offset(std::int64_t offset);

/// Every remaining row of the statement, each keyed by its columns in the query's order.
[[nodiscard]] Rows all_rows(SQLite::Statement& q);

/// A record's field; null when absent or when `object` is no object.
[[nodiscard]] const nlohmann::json& field(const nlohmann::json& object, std::string_view key);
/// A value as text: strings as they are, null empty, anything else its JSON text.
[[nodiscard]] std::string text_of(const nlohmann::json& value);

/// A JSON column: raw UTF-8, ", " and ": ", keys in the value's own order.
[[nodiscard]] std::string json_column(const nlohmann::json& value);
[[nodiscard]] std::string json_column(const nlohmann::ordered_json& value);

} // namespace qv::storage::media
