#include "storage/sqlite/row_json.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace qv::storage::sqlite {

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

} // namespace qv::storage::sqlite
