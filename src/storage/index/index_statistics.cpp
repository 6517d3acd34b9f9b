#include "storage/index/index_statistics.h"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/index/table_columns.h"

namespace qv::storage::index {

namespace {

auto logger()
{
    return log::get("db");
}

// The added indexes whose table has measured rows already.
std::vector<std::string> added_beside_statistics(sqlite::Database& db, const std::set<std::string>& before)
{
    std::vector<std::string> out;
    // Made by the first ANALYZE; until then no table has statistics.
    if (db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'").getInt() == 0)
        return out;
    SQLite::Statement query(db,
                            "SELECT m.name FROM sqlite_master m WHERE m.type = 'index' AND EXISTS"
                            " (SELECT 1 FROM sqlite_stat1 s WHERE s.tbl = m.tbl_name) ORDER BY m.name");
    while (query.executeStep()) {
        auto name = query.getColumn(0).getString();
        if (!before.contains(name))
            out.push_back(std::move(name));
    }
    return out;
}

} // namespace

std::set<std::string> index_names(sqlite::Database& db)
{
    std::set<std::string> out;
    SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type = 'index'");
    while (query.executeStep())
        out.insert(query.getColumn(0).getString());
    return out;
}

std::vector<std::string> analyze_added_indexes(sqlite::Database& db, const std::set<std::string>& before)
{
    std::vector<std::string> added;
    try {
        added = added_beside_statistics(db, before);
        if (added.empty())
            return added;
        // A connection setting: put back afterwards, the connection may be kept for other work.
        const int limit = db.execAndGet("PRAGMA analysis_limit").getInt();
        const auto analysed = sqlite::write_transaction(db, [&](sqlite::Database& conn) {
            conn.exec("PRAGMA analysis_limit = " + std::to_string(kAddedIndexAnalysisRows));
            for (const auto& name : added)
                conn.exec("ANALYZE " + quote_ident(name));
        });
        db.exec("PRAGMA analysis_limit = " + std::to_string(limit));
        if (!analysed.ok()) {
            logger()->warn("Statistiche dei nuovi indici non raccolte ({}): {}",
                           text::join(added, ", "),
                           analysed.error().message);
            return {};
        }
        logger()->info("Statistiche raccolte per i nuovi indici: {}", text::join(added, ", "));
        return added;
    } catch (const std::exception& e) {
        logger()->warn("Statistiche dei nuovi indici non raccolte: {}", e.what());
        return {};
    }
}

} // namespace qv::storage::index
