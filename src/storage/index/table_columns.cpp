/*
 * Answers what SQL text must know about the schema before it is built: which columns a table has,
 * which named objects exist, and how a detected name is quoted. Both lookups bind the names they
 * search for; quote_ident is the one that yields text to splice into a statement.
 */
#include "storage/index/table_columns.h"

#include <SQLiteCpp/Statement.h>

#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

std::string quote_ident(std::string_view name)
{
    std::string out = "\"";
    for (const char c : name) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
        // early.
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::set<std::string, std::less<>> table_columns(sqlite::Database& db, std::string_view table)
{
    // A set already held by scoped_columns is copied out and no query runs.
    if (const auto* kept = sqlite::scoped_columns(db, table)) {
        return *kept;
    }
    // pragma_table_info takes the table name as a bound value.
    auto query = sqlite::kept_statement(db, "SELECT name FROM pragma_table_info(?)");
    query->bind(1, std::string(table));
    std::set<std::string, std::less<>> columns;
    while (query->executeStep()) {
        columns.insert(query->getColumn(0).getString());
    }
    return columns;
}

std::set<std::string, std::less<>>
existing_objects(sqlite::Database& db, std::string_view type, std::initializer_list<std::string_view> names)
{
    auto query = sqlite::kept_statement(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
    std::set<std::string, std::less<>> found;
    for (const auto name : names) {
        // One statement serves all names; SQLite refuses a bind on a statement that was stepped
        // and not reset.
        query->reset();
        query->bind(1, std::string(type));
        query->bind(2, std::string(name));
        if (query->executeStep()) {
            found.emplace(name);
        }
    }
    return found;
}

} // namespace qv::storage::index
