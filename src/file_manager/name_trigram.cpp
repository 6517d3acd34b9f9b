#include "file_manager/name_trigram.h"

#include <SQLiteCpp/Statement.h>

#include "storage/index/table_columns.h"
#include "storage/sqlite/connection.h"

namespace qv::file_manager {

namespace {

constexpr std::string_view kInsertTrigger = "trg_files_name_trigram_ai";
constexpr std::string_view kDeleteTrigger = "trg_files_name_trigram_ad";
constexpr std::string_view kUpdateTrigger = "trg_files_name_trigram_au";

// OR REPLACE: a row deleted by a writer without recursive triggers (a REPLACE from another tool) leaves
// its copy behind; a later row with the same rowid replaces it instead of failing the insert.
constexpr std::string_view kScript =
    "CREATE VIRTUAL TABLE IF NOT EXISTS files_name_trigram USING fts5(file_name, tokenize = 'trigram');"
    "CREATE TRIGGER IF NOT EXISTS trg_files_name_trigram_ai AFTER INSERT ON files BEGIN"
    " INSERT OR REPLACE INTO files_name_trigram(rowid, file_name) VALUES (NEW.rowid, NEW.file_name); END;"
    "CREATE TRIGGER IF NOT EXISTS trg_files_name_trigram_ad AFTER DELETE ON files BEGIN"
    " DELETE FROM files_name_trigram WHERE rowid = OLD.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS trg_files_name_trigram_au AFTER UPDATE OF file_name ON files"
    " WHEN OLD.file_name IS NOT NEW.file_name OR OLD.rowid <> NEW.rowid BEGIN"
    " DELETE FROM files_name_trigram WHERE rowid = OLD.rowid;"
    " INSERT OR REPLACE INTO files_name_trigram(rowid, file_name) VALUES (NEW.rowid, NEW.file_name); END;";

bool all_present(storage::sqlite::Database& db)
{
    const auto found =
        storage::index::existing_objects(db, "trigger", {kInsertTrigger, kDeleteTrigger, kUpdateTrigger});
    return found.size() == 3 && storage::sqlite::has_table(db, kNameTrigramTable);
}

} // namespace

bool name_trigram_ready(storage::sqlite::Database& db)
{
    try {
        return all_present(db);
    } catch (const std::exception&) {
        return false;
    }
}

Result<void> ensure_name_trigram_index(storage::sqlite::Database& db)
{
    if (name_trigram_ready(db))
        return ok_result();
    return storage::sqlite::write_transaction(db, [](storage::sqlite::Database& conn) {
        if (all_present(conn))
            return;
        // A half-made set (a table without its triggers) may have missed rows: start it again.
        conn.exec("DROP TABLE IF EXISTS files_name_trigram");
        conn.exec(std::string(kScript));
        conn.exec("INSERT INTO files_name_trigram(rowid, file_name) SELECT rowid, file_name FROM files"
                  " WHERE file_name IS NOT NULL");
    });
}

bool text_uses_trigrams(std::string_view text)
{
    int characters = 0;
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80 && ++characters >= 3) // one per code point
            return true;
    return false;
}

std::optional<std::vector<std::int64_t>>
trigram_candidates(storage::sqlite::Database& db, std::string_view text, std::size_t cap)
{
    // One quoted phrase: every character inside it is literal but the quote, which is doubled.
    std::string phrase = "\"";
    for (const char c : text)
        phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += '"';
    SQLite::Statement query(db,
                            "SELECT rowid FROM files_name_trigram WHERE files_name_trigram MATCH ? LIMIT ?");
    query.bind(1, phrase);
    query.bind(2, static_cast<std::int64_t>(cap) + 1);
    std::vector<std::int64_t> out;
    while (query.executeStep()) {
        out.push_back(query.getColumn(0).getInt64());
        if (out.size() > cap)
            return std::nullopt;
    }
    return out;
}

} // namespace qv::file_manager
