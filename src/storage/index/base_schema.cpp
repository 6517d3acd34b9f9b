/*
 * Creates and upgrades the base tables of the SQLite index. Tables are created only where absent,
 * so an older table keeps its shape until the column step compares it with the lists below and
 * adds what it lacks. The root row and the indexes name specific columns, so they belong after
 * that step. Errors from these steps reach the caller, except in the hot path indexes, where they
 * are logged and swallowed.
 */
#include "storage/index/base_schema.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "storage/index/index_names.h"
#include "storage/index/retired_indexes.h"
#include "storage/index/table_columns.h"

namespace qv::storage::index {

namespace {

struct ColumnDef
{
    std::string_view name;
    // Goes into ALTER TABLE ... ADD COLUMN, where SQLite refuses PRIMARY KEY and UNIQUE, so a key
    // can't be declared here.
    std::string_view declaration; // as added to an older table
};

namespace fc = files_col;
namespace dc = folders_col;

// Must name the same columns as kCreateFiles, with matching types and defaults. A column added
// only to the CREATE text would never reach an existing database.
constexpr std::array kFilesBaseColumns = {
    ColumnDef{fc::kMessageId, "TEXT"},
    ColumnDef{fc::kChannelId, "TEXT"},
    ColumnDef{fc::kPeso, "REAL"},
    ColumnDef{fc::kFileId, "TEXT"},
    ColumnDef{fc::kFileName, "TEXT"},
    ColumnDef{fc::kOriginalFilename, "TEXT"},
    ColumnDef{fc::kDate, "TEXT"},
    ColumnDef{fc::kCaption, "TEXT"},
    ColumnDef{fc::kParentId, "TEXT"},
    ColumnDef{fc::kType, "TEXT"},
    ColumnDef{fc::kExt, "TEXT"},
    ColumnDef{fc::kAdditionalInfo, "TEXT"},
    ColumnDef{fc::kStatus, "TEXT DEFAULT 'active'"},
};

// Keep in step with kCreateFolders. The id is plain TEXT here because the key exists only in the
// CREATE text.
constexpr std::array kFoldersBaseColumns = {
    ColumnDef{dc::kId, "TEXT"},
    ColumnDef{dc::kName, "TEXT"},
    ColumnDef{dc::kPath, "TEXT"},
    ColumnDef{dc::kParentFolders, "TEXT"},
    ColumnDef{dc::kType, "TEXT"},
    ColumnDef{dc::kStatus, "TEXT DEFAULT 'active'"},
};

// The key is the pair, so one message id may occur in several channels, while a repeat within a
// channel conflicts.
constexpr std::string_view kCreateFiles = R"sql(
CREATE TABLE IF NOT EXISTS files (
    message_id TEXT,
    channel_id TEXT,
    peso REAL,
    file_id TEXT,
    file_name TEXT,
    original_filename TEXT,
    date TEXT,
    caption TEXT,
    parent_id TEXT,
    type TEXT,
    ext TEXT,
    additional_info TEXT,
    status TEXT DEFAULT 'active',
    PRIMARY KEY (channel_id, message_id)
))sql";

// SQLite applies the cascade to subfolders only on connections with foreign key enforcement turned
// on. The files table has no such reference, so deleting a folder row does not remove its files
// through this schema.
constexpr std::string_view kCreateFolders = R"sql(
CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY,
    name TEXT,
    path TEXT,
    parent_folders TEXT,
    type TEXT,
    status TEXT DEFAULT 'active',
    FOREIGN KEY (parent_folders) REFERENCES folders(id) ON DELETE CASCADE
))sql";

constexpr std::string_view kCreateTelegramSessions = R"sql(
CREATE TABLE IF NOT EXISTS telegram_sessions (
    phone TEXT PRIMARY KEY,
    api_id TEXT,
    api_hash TEXT
))sql";

constexpr std::string_view kCreateSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    dc_id INTEGER PRIMARY KEY,
    server_address TEXT,
    port INTEGER,
    auth_key BLOB,
    takeout_id INTEGER
))sql";

// OR IGNORE leaves an existing root row as it is, including a changed name or status. The NULL
// parent satisfies the self-reference, as no row stands above the root.
constexpr std::string_view kInsertRoot =
    "INSERT OR IGNORE INTO folders (id, name, path, parent_folders, type, status) "
    "VALUES (?, 'root', '/', NULL, 'folder', 'active')";

// The base indexes that older builds also made on `files` and that repeat others are in retired_indexes.h.
constexpr std::array<std::string_view, 3> kBaseIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_folders_parent_status ON folders(parent_folders, status)",
    "CREATE INDEX IF NOT EXISTS idx_folders_parent_status_name ON folders(parent_folders, status, name)",
    "CREATE INDEX IF NOT EXISTS idx_files_parent_messageid ON files(parent_id, message_id)",
};

struct HotPathIndex
{
    std::string_view table;
    std::string_view sql;
    // Columns that must all be present before `sql` is run.
    std::initializer_list<std::string_view> columns;
};

const std::array<HotPathIndex, 3>& hot_path_indexes()
{
    // The files side is the trash index alone (retired_indexes.h): a status index over every row would be
    // rewritten for each row a trash or a restore moves.
    static const std::array<HotPathIndex, 3> kIndexes = {
        HotPathIndex{table::kFiles, kTrashIndexSql, {fc::kStatus, fc::kParentId}},
        HotPathIndex{
            table::kFolders,
            "CREATE INDEX IF NOT EXISTS idx_folders_status_parent ON folders(status, parent_folders)",
            {dc::kStatus, dc::kParentFolders}},
        HotPathIndex{table::kFolders,
                     "CREATE INDEX IF NOT EXISTS idx_folders_status_id ON folders(status, id)",
                     {dc::kStatus, dc::kId}},
    };
    return kIndexes;
}

// Reports gaps without changing the table. Entries have the form table.column, so a files table
// without a caption yields "files.caption".
template <std::size_t N>
void collect_missing(sqlite::Database& db,
                     std::string_view table_name,
                     const std::array<ColumnDef, N>& defs,
                     std::vector<std::string>& out)
{
    const auto columns = table_columns(db, table_name);
    if (columns.empty()) {
        return; // a missing table is left to creation
    }
    for (const auto& def : defs) {
        if (!columns.contains(def.name)) {
            out.push_back(fmt::format("{}.{}", table_name, def.name));
        }
    }
}

// Skips columns already there, so a second run does nothing. On existing rows a new status column
// reads 'active', and columns without a default read NULL.
template <std::size_t N>
void add_missing(sqlite::Database& db, std::string_view table_name, const std::array<ColumnDef, N>& defs)
{
    const auto columns = table_columns(db, table_name);
    // ALTER TABLE would fail on a table that doesn't exist; creating it gives it the full set
    // anyway.
    if (columns.empty()) {
        return;
    }
    for (const auto& def : defs) {
        if (!columns.contains(def.name)) {
            db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}",
                                quote_ident(table_name),
                                quote_ident(def.name),
                                def.declaration));
        }
    }
}

} // namespace

void create_base_tables(sqlite::Database& db)
{
    // IF NOT EXISTS makes a repeat harmless, but it also means an existing table gains no columns
    // here.
    for (const auto sql : {kCreateFiles, kCreateFolders, kCreateTelegramSessions, kCreateSessions}) {
        db.exec(std::string(sql));
    }
}

std::vector<std::string> missing_base_columns(sqlite::Database& db)
{
    std::vector<std::string> missing;
    // Files come before folders, and within each table the names follow the order of its list.
    collect_missing(db, table::kFiles, kFilesBaseColumns, missing);
    collect_missing(db, table::kFolders, kFoldersBaseColumns, missing);
    return missing;
}

void add_missing_base_columns(sqlite::Database& db)
{
    add_missing(db, table::kFiles, kFilesBaseColumns);
    add_missing(db, table::kFolders, kFoldersBaseColumns);
}

void insert_root_folder(sqlite::Database& db)
{
    SQLite::Statement insert(db, std::string(kInsertRoot));
    // The id is bound rather than written into the SQL, so kRootFolderId remains its one source.
    insert.bind(1, std::string(kRootFolderId));
    insert.exec();
}

void create_base_indexes(sqlite::Database& db)
{
    // Each statement needs its columns to exist, and a failure here stops the loop and reaches the
    // caller.
    for (const auto sql : kBaseIndexes) {
        db.exec(std::string(sql));
    }
}

void ensure_hot_path_indexes(sqlite::Database& db)
{
    // These indexes affect speed, not results, so a failure is logged and not passed on. It also
    // ends the loop, leaving the later indexes uncreated in this run.
    try {
        const auto file_columns = table_columns(db, table::kFiles);
        const auto folder_columns = table_columns(db, table::kFolders);
        for (const auto& index : hot_path_indexes()) {
            // Any table other than files is checked against the folders columns, so an entry for a
            // third table would need its own set.
            const auto& columns = index.table == table::kFiles ? file_columns : folder_columns;
            bool present = true;
            for (const auto column : index.columns) {
                present = present && columns.contains(column);
            }
            // An incomplete or absent table is passed over quietly, and the index can be made on a
            // later call once the columns exist.
            if (present) {
                db.exec(std::string(index.sql));
            }
        }
    } catch (const std::exception& e) {
        log::get("db")->error("Creazione indici hot path fallita: {}", e.what());
    }
}

} // namespace qv::storage::index
