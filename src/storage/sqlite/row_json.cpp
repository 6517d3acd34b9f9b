/*
 * Converts the row a stepped SQLite statement stands on into a JSON object, with one template
 * shared by the sorted and the insertion-ordered object types.
 */
#include "storage/sqlite/row_json.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace qv::storage::sqlite {

namespace {

template <class Json> Json row_of(SQLite::Statement& q)
{
    Json row = Json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        const SQLite::Column column = q.getColumn(i);
        // The storage class of this row's value picks the JSON type, so one column may differ
        // between rows; blobs take the last branch with the texts.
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

} // namespace

nlohmann::json row_json(SQLite::Statement& q)
{
    return row_of<nlohmann::json>(q);
}

nlohmann::ordered_json row_ordered_json(SQLite::Statement& q)
{
    return row_of<nlohmann::ordered_json>(q);
}

} // namespace qv::storage::sqlite
