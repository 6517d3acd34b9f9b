#include "storage/index/search_fts.h"

#include <chrono>
#include <exception>
#include <optional>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

auto logger()
{
    return log::get("file_manager");
}

// The FTS row of a files/folders row, from NEW in a trigger or from the table in the first fill. OR
// REPLACE: a writer without recursive triggers (a REPLACE from another tool) deletes a row without its
// delete trigger; the new row with the same rowid then replaces the copy left behind.
std::string row_values(std::string_view row, std::string_view name_column)
{
    return fmt::format("{0}.rowid, COALESCE({0}.{1}, ''), {0}.rowid", row, name_column);
}

constexpr std::string_view kFileColumns = "(rowid, name, file_rowid)";
constexpr std::string_view kFolderColumns = "(rowid, name, folder_rowid)";

// The update triggers follow the name only: status, parent and counter updates leave the FTS rows alone.
std::string trigger_script()
{
    const std::string files_insert = fmt::format("INSERT OR REPLACE INTO {}{} VALUES ({});",
                                                 kFilesSearchFts,
                                                 kFileColumns,
                                                 row_values("NEW", "file_name"));
    const std::string folders_insert = fmt::format("INSERT OR REPLACE INTO {}{} VALUES ({});",
                                                   kFoldersSearchFts,
                                                   kFolderColumns,
                                                   row_values("NEW", "name"));
    return fmt::format(
        "CREATE TRIGGER {t0} AFTER INSERT ON files BEGIN {fi} END;"
        "CREATE TRIGGER {t1} AFTER DELETE ON files BEGIN DELETE FROM {files} WHERE rowid = OLD.rowid; END;"
        "CREATE TRIGGER {t2} AFTER UPDATE OF file_name ON files"
        " BEGIN DELETE FROM {files} WHERE rowid = OLD.rowid; {fi} END;"
        "CREATE TRIGGER {t3} AFTER INSERT ON folders BEGIN {di} END;"
        "CREATE TRIGGER {t4} AFTER DELETE ON folders BEGIN DELETE FROM {folders} WHERE rowid = OLD.rowid; "
        "END;"
        "CREATE TRIGGER {t5} AFTER UPDATE OF name ON folders"
        " BEGIN DELETE FROM {folders} WHERE rowid = OLD.rowid; {di} END;",
        fmt::arg("t0", kSearchFtsTriggers[0]),
        fmt::arg("t1", kSearchFtsTriggers[1]),
        fmt::arg("t2", kSearchFtsTriggers[2]),
        fmt::arg("t3", kSearchFtsTriggers[3]),
        fmt::arg("t4", kSearchFtsTriggers[4]),
        fmt::arg("t5", kSearchFtsTriggers[5]),
        fmt::arg("files", kFilesSearchFts),
        fmt::arg("folders", kFoldersSearchFts),
        fmt::arg("fi", files_insert),
        fmt::arg("di", folders_insert));
}

void rebuild(sqlite::Database& db)
{
    for (const auto trigger : kSearchFtsTriggers)
        db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger));
    // Made anew: the columns of an older version differ, and a fresh table is filled in one pass anyway.
    db.exec(fmt::format("DROP TABLE IF EXISTS {}", kFilesSearchFts));
    db.exec(fmt::format("DROP TABLE IF EXISTS {}", kFoldersSearchFts));
    db.exec(fmt::format("CREATE VIRTUAL TABLE {} USING fts5(name, file_rowid UNINDEXED, tokenize='trigram')",
                        kFilesSearchFts));
    db.exec(
        fmt::format("CREATE VIRTUAL TABLE {} USING fts5(name, folder_rowid UNINDEXED, tokenize='trigram')",
                    kFoldersSearchFts));
    // One index of names is enough: the older file-name index goes with its triggers.
    for (const auto trigger :
         {"trg_files_name_trigram_ai", "trg_files_name_trigram_ad", "trg_files_name_trigram_au"})
        db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger));
    db.exec(fmt::format("DROP TABLE IF EXISTS {}", kRetiredNameTrigramTable));
    db.exec(fmt::format(
        "INSERT INTO {}{} SELECT {} FROM files f WHERE f.file_name IS NOT NULL AND f.file_name <> ''",
        kFilesSearchFts,
        kFileColumns,
        row_values("f", "file_name")));
    db.exec(fmt::format("INSERT INTO {}{} SELECT {} FROM folders f WHERE f.name IS NOT NULL AND f.name <> ''",
                        kFoldersSearchFts,
                        kFolderColumns,
                        row_values("f", "name")));
    // The fill leaves many small segments behind; merged into one, a match reads one posting list per
    // trigram (a whole-drive search about a third quicker on a million names, the merge a few seconds).
    for (const auto table : {kFilesSearchFts, kFoldersSearchFts})
        db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('optimize')", table));
    db.exec(trigger_script());
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    SQLite::Statement meta(
        db, fmt::format("INSERT OR REPLACE INTO {}(key, value) VALUES (?, ?), (?, ?)", kSearchMetaTable));
    meta.bind(1, "fts_version");
    meta.bind(2, std::string(SEARCH_FTS_VERSION));
    meta.bind(3, "fts_rebuilt_at");
    meta.bind(4, std::to_string(now));
    meta.exec();
}

// The columns of either table that this layout does not have: an older layout's ids, parent and status.
std::string foreign_columns_sql()
{
    return fmt::format("SELECT (SELECT COUNT(*) FROM pragma_table_info('{0}') WHERE name NOT IN ('name',"
                       " 'file_rowid')) + (SELECT COUNT(*) FROM pragma_table_info('{1}') WHERE name NOT IN"
                       " ('name', 'folder_rowid'))",
                       kFilesSearchFts,
                       kFoldersSearchFts);
}

// One statement: the version tag, which of the three tables exist, and whether the layout is this one.
const std::string& state_sql()
{
    static const std::string sql = fmt::format("SELECT (SELECT value FROM {0} WHERE key = 'fts_version'),"
                                               " (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
                                               " AND name IN ('{1}', '{2}')),"
                                               " (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
                                               " AND name = '{3}'), ({4})",
                                               kSearchMetaTable,
                                               kFilesSearchFts,
                                               kFoldersSearchFts,
                                               kRetiredNameTrigramTable,
                                               foreign_columns_sql());
    return sql;
}

SearchFtsState state_of(SQLite::Statement& query)
{
    if (!query.executeStep())
        return {};
    const bool ready = query.getColumn(0).isText() && query.getColumn(0).getString() == SEARCH_FTS_VERSION &&
                       query.getColumn(1).getInt() == 2 && query.getColumn(3).getInt() == 0;
    return {ready, ready && query.getColumn(2).getInt() == 0};
}

} // namespace

std::string search_fts_version(sqlite::Database& db)
{
    try {
        SQLite::Statement query(
            db, fmt::format("SELECT value FROM {} WHERE key = 'fts_version'", kSearchMetaTable));
        if (query.executeStep() && query.getColumn(0).isText())
            return query.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return {};
}

SearchFtsState search_fts_state(sqlite::Database& db)
{
    try {
        SQLite::Statement query(db, state_sql());
        return state_of(query);
    } catch (const std::exception&) {
        return {}; // no meta table yet, or an unreadable schema
    }
}

SearchFtsState search_fts_state(sqlite::KeptStatements& kept)
{
    // The answer holds while the file stays as it was: the look at the schema is made once per change.
    auto& known = kept.file_state<std::optional<SearchFtsState>>("search_fts.state");
    if (!known) {
        try {
            auto query = kept.statement(state_sql());
            known = state_of(*query);
        } catch (const std::exception&) {
            return {};
        }
    }
    return *known;
}

bool search_fts_ready(sqlite::Database& db)
{
    return search_fts_state(db).ready;
}

bool drop_outdated_search_fts(sqlite::Database& db)
{
    if (existing_objects(db, "table", {kFilesSearchFts, kFoldersSearchFts}).empty())
        return false;
    bool outdated = true;
    try {
        outdated = db.execAndGet(foreign_columns_sql()).getInt() != 0;
    } catch (const SQLite::Exception&) {
        // A table that cannot be read is of no use either: it goes, and the next search builds it.
    }
    if (!outdated)
        return false;
    for (const auto trigger : kSearchFtsTriggers)
        db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger));
    for (const auto table : {kFilesSearchFts, kFoldersSearchFts}) {
        try {
            db.exec(fmt::format("DROP TABLE IF EXISTS {}", table));
        } catch (const SQLite::Exception& e) {
            // A damaged table cannot even be dropped; the upgrade goes on, the search reads by name.
            logger()->warn("Indice dei nomi {} non rimovibile: {}", table, e.what());
        }
    }
    if (!existing_objects(db, "table", {kSearchMetaTable}).empty())
        db.exec(
            fmt::format("DELETE FROM {} WHERE key IN ('fts_version', 'fts_rebuilt_at')", kSearchMetaTable));
    return true;
}

std::vector<std::string> search_fts_triggers(sqlite::Database& db)
{
    const auto present = existing_objects(db,
                                          "trigger",
                                          {kSearchFtsTriggers[0],
                                           kSearchFtsTriggers[1],
                                           kSearchFtsTriggers[2],
                                           kSearchFtsTriggers[3],
                                           kSearchFtsTriggers[4],
                                           kSearchFtsTriggers[5]});
    std::vector<std::string> out;
    for (const auto trigger : kSearchFtsTriggers)
        if (present.contains(trigger))
            out.emplace_back(trigger);
    return out;
}

bool ensure_search_fts_index(sqlite::Database& db)
{
    return ensure_search_fts_index_or_error(db).ok();
}

Result<void> ensure_search_fts_index_or_error(sqlite::Database& db)
{
    Result<void> built = ok_result();
    try {
        if (search_fts_state(db).current)
            return built; // the usual answer, without the write lock
        // Looked at again under the write lock: another caller may have built it since.
        built = sqlite::write_transaction(db, [](sqlite::Database& conn) {
            conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (key TEXT PRIMARY KEY, value TEXT)",
                                  kSearchMetaTable));
            if (!search_fts_state(conn).current)
                rebuild(conn);
        });
    } catch (const std::exception& e) {
        built = sqlite::to_error(e);
    }
    if (!built.ok())
        logger()->error("Indice FTS ricerca non disponibile: {}", built.error().message);
    return built;
}

std::string fts_phrase(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"')
            out += '"';
    }
    out += '"';
    return out;
}

std::string fts_escape_query(std::string_view query)
{
    std::string joined;
    bool blank = false;
    for (std::size_t at = 0; at < query.size();) {
        const std::size_t start = at;
        const char32_t cp = text::decode_utf8(query, at);
        if (text::is_python_space(cp)) {
            blank = !joined.empty();
            continue;
        }
        if (blank)
            joined += ' ';
        blank = false;
        joined.append(query.substr(start, at - start));
    }
    if (text::code_point_count(joined) < 3)
        return {};
    return fts_phrase(joined);
}

} // namespace qv::storage::index
