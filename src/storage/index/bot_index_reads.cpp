#include "storage/index/bot_index_reads.h"

#include "storage/index/table_columns.h"

namespace qv::storage::index {

std::map<std::string, std::string> main_files_exprs(sqlite::Database& db)
{
    const auto columns = table_columns(db, "files");
    std::map<std::string, std::string> out;
    out["peso"] = columns.contains("peso") ? "CAST(COALESCE(peso, 0) AS INTEGER)" : "0";
    for (const char* name : {"date", "ext", "caption"})
        out[name] = columns.contains(name) ? "COALESCE(" + std::string(name) + ", '')" : "''";
    return out;
}

} // namespace qv::storage::index
