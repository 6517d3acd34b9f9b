/*
 * Hands out the schema families and applies their definitions to an open database. The calls build
 * on one another in the order tables, columns, indexes: an index whose columns are not there yet
 * is skipped, so a migration step runs the index pass after it has added columns. Tables and
 * indexes that exist are left as they are, which lets a step be repeated on the same file.
 */
#include "storage/media/media_schema.h"

#include <array>
#include <set>
#include <string>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "storage/media/media_db.h"

namespace qv::storage::media {

namespace {

std::set<std::string, std::less<>> table_columns(sqlite::Database& db, std::string_view table)
{
    // A table that does not exist gives no rows, so the set is empty and an index on that table is
    // skipped.
    SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?)");
    query.bind(1, std::string(table));
    std::set<std::string, std::less<>> names;
    while (query.executeStep())
        names.insert(query.getColumn(0).getString());
    return names;
}

bool index_exists(sqlite::Database& db, const char* name)
{
    SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    query.bind(1, name);
    return query.executeStep();
}

/// The first word of each comma-separated part: "title COLLATE NOCASE" names `title`.
bool has_every_column(const std::set<std::string, std::less<>>& present, std::string_view columns)
{
    std::size_t start = 0;
    while (start < columns.size()) {
        // For "library_id, created_at DESC" the parts are `library_id` and `created_at DESC`; the
        // second is cut at its first space to `created_at`.
        const auto end = std::min(columns.find(',', start), columns.size());
        const auto part = text::trim_ascii(columns.substr(start, end - start));
        const auto name = part.substr(0, std::min(part.find(' '), part.size()));
        if (!present.contains(name))
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::span<const SchemaFamily> media_schema()
{
    // Static, because the returned span points into this array.
    static const std::array<SchemaFamily, 4> families = {core_schema_family(),
                                                         music_schema_family(),
                                                         service_schema_family(),
                                                         stream_bot_channel_cache_family()};
    return families;
}

void create_tables(sqlite::Database& db, std::span<const TableDef> tables)
{
    for (const auto& table : tables)
        db.exec(table.create);
}

void ensure_columns(sqlite::Database& db, std::span<const ColumnDef> columns)
{
    for (const auto& column : columns)
        (void)ensure_column(db, column.table, column.column, column.definition);
}

void ensure_index(sqlite::Database& db, const IndexDef& index)
{
    // Compared by name alone: a definition changed under the same name does not reach a file that
    // already has the index.
    if (index_exists(db, index.name))
        return;
    if (!has_every_column(table_columns(db, index.table), index.columns))
        return;
    // SQL identifiers cannot be bound as parameters, so the constants are joined into the text.
    db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " + index.table + "(" +
            index.columns + ")");
}

void ensure_indexes(sqlite::Database& db, std::span<const IndexDef> indexes)
{
    for (const auto& index : indexes)
        ensure_index(db, index);
}

} // namespace qv::storage::media
