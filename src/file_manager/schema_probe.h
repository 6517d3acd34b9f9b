#pragma once

#include <set>
#include <string>

#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {
class KeptStatements;
} // namespace qv::storage::sqlite

// Which optional columns the index has, probed before a statement is composed so every operation runs on
// older layouts too. A missing column is replaced by a neutral constant and rows keep their shape.
namespace qv::file_manager {

struct FileColumns
{
    bool table = false; // `files` exists
    bool date = false;
    bool ext = false;
    bool peso = false;
    bool caption = false;
    bool additional_info = false;
    bool size_bytes = false;

    [[nodiscard]] static FileColumns probe(storage::sqlite::Database& db);
    /// The same from a connection's kept column names: read again only once the schema version moved.
    [[nodiscard]] static FileColumns probe(storage::sqlite::KeptStatements& kept);

private:
    [[nodiscard]] static FileColumns from(const std::set<std::string, std::less<>>& columns);
};

struct FolderColumns
{
    bool table = false; // `folders` exists
    bool files_active_count = false;
    bool files_active_bytes = false;
    bool subtree_files_active_count = false;
    bool subtree_files_active_bytes = false;
    bool child_folders_active_count = false;
    bool subtree_folders_active_count = false;
    bool path = false;

    [[nodiscard]] static FolderColumns probe(storage::sqlite::Database& db);
    /// The same from a connection's kept column names: read again only once the schema version moved.
    [[nodiscard]] static FolderColumns probe(storage::sqlite::KeptStatements& kept);

private:
    [[nodiscard]] static FolderColumns from(const std::set<std::string, std::less<>>& columns);
};

/// "MAX(0, COALESCE(<column>, 0))": how an optional counter column is read.
[[nodiscard]] std::string counter_sql(std::string_view column);

} // namespace qv::file_manager
