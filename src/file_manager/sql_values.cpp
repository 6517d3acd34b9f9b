#include "file_manager/sql_values.h"

namespace qv::file_manager {

storage::SqlValue read_value(const SQLite::Column& column)
{
    if (column.isNull())
        return {};
    if (column.isInteger())
        return column.getInt64();
    if (column.isFloat())
        return column.getDouble();
    return column.getString();
}

void bind_value(SQLite::Statement& statement, int index, const storage::SqlValue& value)
{
    if (const auto* i = std::get_if<std::int64_t>(&value))
        statement.bind(index, *i);
    else if (const auto* d = std::get_if<double>(&value))
        statement.bind(index, *d);
    else if (const auto* s = std::get_if<std::string>(&value))
        statement.bind(index, *s);
    else
        statement.bind(index);
}

std::optional<std::string> optional_text(const SQLite::Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getString();
}

std::optional<std::int64_t> optional_int(const SQLite::Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getInt64();
}

} // namespace qv::file_manager
