#pragma once

#include <string>
#include <vector>

#include "storage/sqlite/connection.h"

// The base tables of database.db (files, folders, saved logins), their indexes and the root row.
// Functions throw SQLite::Exception; the callers in index_db.cpp turn failures into Result values.
namespace qv::storage::index {

/// CREATE TABLE IF NOT EXISTS for files, folders, telegram_sessions and sessions.
void create_base_tables(sqlite::Database& db);

/// The base columns missing from existing files/folders tables, as "files.<column>" / "folders.<column>".
[[nodiscard]] std::vector<std::string> missing_base_columns(sqlite::Database& db);

/// Adds every missing base column with its declared type (status with DEFAULT 'active').
void add_missing_base_columns(sqlite::Database& db);

/// The root folder row, insert-or-ignore.
void insert_root_folder(sqlite::Database& db);

/// The seven base indexes.
void create_base_indexes(sqlite::Database& db);

/// The four hot-path indexes whose columns exist. Never fails: a failure is logged.
void ensure_hot_path_indexes(sqlite::Database& db);

} // namespace qv::storage::index
