/*
 * Reads statement rows as ordered JSON objects, turns record fields into text for storing, and
 * holds list limits and offsets to their ranges.
 */
#include "storage/media/media_rows.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/json_text.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

qv::json::Style column_style()
{
    qv::json::Style style;
    style.ensure_ascii = false;
    return style;
}

} // namespace

std::int64_t page_limit(std::int64_t limit)
{
    // A limit of 0 or -1 becomes 1 and 9000 becomes 5000, so no value lifts the cap.
    return std::clamp<std::int64_t>(limit, 1, kMaxListRows);
}

std::int64_t page_offset(std::int64_t offset)
{
    return std::max<std::int64_t>(offset, 0);
}

Rows all_rows(SQLite::Statement& q)
{
    Rows rows;
    while (q.executeStep())
        rows.push_back(sqlite::row_ordered_json(q));
    return rows;
}

const nlohmann::json& field(const nlohmann::json& object, std::string_view key)
{
    // Static because the function returns a reference: the null must outlive the call. A found
    // field lives only as long as `object`.
    static const nlohmann::json kNull;
    if (!object.is_object())
        return kNull;
    const auto found = object.find(key);
    return found == object.end() ? kNull : *found;
}

std::string text_of(const nlohmann::json& value)
{
    return value.is_null() ? std::string() : qv::json::plain_text(value);
}

std::string json_column(const nlohmann::json& value)
{
    return qv::json::write(value, column_style());
}

std::string json_column(const nlohmann::ordered_json& value)
{
    return qv::json::write(value, column_style());
}

} // namespace qv::storage::media
