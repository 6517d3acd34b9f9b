#pragma once

#include <span>

#include "storage/sqlite/connection.h"

// The media database's schema as data: one family per area of the file (the catalogue core, the music
// catalogue, the bot, audit and health tools' tables, the stream bot pool's legacy cache), each with the
// tables and indexes the creation script makes and its share of each migration step. Every definition is
// a constant of the program, never outside input. SQL failures throw.
namespace qv::storage::media {

/// A table: its name and its CREATE TABLE IF NOT EXISTS statement. A table made by the creation script and
/// again by a migration step uses the one constant in both places.
struct TableDef
{
    const char* name;
    const char* create;
};

/// A column that a table of an older file may lack, with the definition ALTER TABLE adds it with.
struct ColumnDef
{
    const char* table;
    const char* column;
    const char* definition;
};

/// An index: `columns` is the text between the parentheses ("type, title COLLATE NOCASE, year").
struct IndexDef
{
    const char* name;
    const char* table;
    const char* columns;
};

/// One family of the schema.
struct SchemaFamily
{
    const char* name;
    std::span<const TableDef> script_tables;   // made by the creation script, in order
    std::span<const IndexDef> script_indexes;  // made by the creation script
    std::span<const IndexDef> removal_indexes; // made before a library's removal
    /// The family's share of migration step `step` (1 to 10); most families have nothing in most steps.
    void (*migrate)(sqlite::Database& db, int step);
};

/// The families in the order their shares of each step run: core, music, bot/audit/health, cache.
[[nodiscard]] std::span<const SchemaFamily> media_schema();

const SchemaFamily& core_schema_family();
const SchemaFamily& music_schema_family();
const SchemaFamily& service_schema_family();
const SchemaFamily& stream_bot_channel_cache_family();

void create_tables(sqlite::Database& db, std::span<const TableDef> tables);
/// `_ensure_column` for each, in order.
void ensure_columns(sqlite::Database& db, std::span<const ColumnDef> columns);
/// Creates each index that is missing. An index over a column its table does not have yet (a table of an
/// older file, before the step that adds the column) is left for that step, which makes it again.
void ensure_indexes(sqlite::Database& db, std::span<const IndexDef> indexes);
void ensure_index(sqlite::Database& db, const IndexDef& index);

} // namespace qv::storage::media
