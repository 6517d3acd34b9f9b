#include "storage/media/media_call.h"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace qv::storage::media {

void immediate_transaction(sqlite::Database& db, const std::function<void(sqlite::Database&)>& body)
{
    sqlite::RetryPolicy once;
    once.attempts = 1;
    if (auto done = sqlite::write_transaction(db, body, once); !done.ok())
        throw sqlite::TransactionAbort(done.error());
}

nlohmann::json sqlite_row_json(SQLite::Statement& q)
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

} // namespace qv::storage::media
