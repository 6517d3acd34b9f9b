#include "storage/bot_access/detail/sql_rows.h"

#include <SQLiteCpp/Column.h>
#include <nlohmann/json.hpp>

namespace qv::storage::bot_access::detail {

std::string placeholders(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "?" : ", ?";
    return out;
}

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
    nlohmann::json row = nlohmann::json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        const SQLite::Column column = q.getColumn(i);
        if (column.isNull())
            row[column.getName()] = nullptr;
        else if (column.isInteger())
            row[column.getName()] = column.getInt64();
        else if (column.isFloat())
            row[column.getName()] = column.getDouble();
        else
            row[column.getName()] = column.getString();
    }
    return row;
}

} // namespace qv::storage::bot_access::detail
