/*
 * Turns a list of n values into n markers in the SQL text and then into n consecutive bound
 * parameters.
 */
#include "storage/bot_access/detail/sql_rows.h"

#include <SQLiteCpp/Column.h>
#include <nlohmann/json.hpp>

#include "storage/sqlite/row_json.h"

namespace qv::storage::bot_access::detail {

std::string placeholders(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "?" : ", ?";
    return out;
}

// Zero values give "IN ()", which SQLite accepts and which matches no row.
std::string in_list(const char* column, std::size_t n)
{
    return std::string(column) + " IN (" + placeholders(n) + ")";
}

int bind_texts(SQLite::Statement& q, int first, const std::vector<std::string>& values)
{
    for (const auto& value : values)
        q.bind(first++, value);
    return first;
}

nlohmann::json row_json(SQLite::Statement& q)
{
    return sqlite::row_json(q);
}

} // namespace qv::storage::bot_access::detail
