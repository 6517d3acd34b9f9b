/*
 * Builds the data roots used by the backup and restore tests and reads them back. populate_root
 * composes the other helpers: SQL goes through exec_sql, which throws on failure, and plain files
 * through write_text. The readers do the opposite and return an empty string when a file or query
 * cannot be read, so callers compare against exact expected text.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/temp_data_root.h"

namespace qv::test {

// Missing parent directories are created and an existing file is replaced. The stream is a
// temporary, so it is closed and its data written before the function returns.
inline void write_text(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void exec_sql(const std::filesystem::path& db_file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    // Waits up to 5000 ms for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it, and the exception is thrown only
    // after the connection is closed.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message);
}

// Every column ends in "|" and every row in a newline, so a single value "ok" reads "ok|\n". NULL
// becomes an empty column.
inline std::string query_text(const std::filesystem::path& db_file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                out += (sqlite3_column_text(st, i) ? reinterpret_cast<const char*>(sqlite3_column_text(st, i))
                                                   : "") +
                       std::string("|");
            out += "\n";
        }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

/// An index with `active` active files and one deleted, as the product's schema names its tables.
inline void make_index(const std::filesystem::path& db_file, int active, const std::string& channel = "-1001")
{
    // IF NOT EXISTS and OR REPLACE allow a second call on the same file, for example to add rows
    // under another channel.
    exec_sql(
        db_file,
        "CREATE TABLE IF NOT EXISTS files(message_id TEXT, channel_id TEXT, file_name TEXT, "
        "status TEXT, PRIMARY KEY(channel_id, message_id));"
        "CREATE TABLE IF NOT EXISTS folders(id TEXT PRIMARY KEY, name TEXT);"
        "CREATE TABLE IF NOT EXISTS telegram_sessions(phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT);"
        "INSERT OR REPLACE INTO telegram_sessions VALUES('+39123', '42', 'hash');"
        "INSERT OR REPLACE INTO folders VALUES('0000000000', 'root');");
    std::string sql;
    // Ids run from 1 to active, and the deleted row takes 999, so active must stay below 999. The
    // table holds active + 1 rows: 3 gives 4.
    for (int i = 0; i < active; ++i)
        sql += "INSERT OR REPLACE INTO files VALUES('" + std::to_string(i + 1) + "', '" + channel + "', 'f" +
               std::to_string(i) + ".bin', 'active');";
    sql += "INSERT OR REPLACE INTO files VALUES('999', '" + channel + "', 'gone.bin', 'deleted');";
    exec_sql(db_file, sql);
}

/// A data root with the index, the bot rights, settings, sessions and the bot's configuration.
inline void populate_root(const std::filesystem::path& root, int files = 3)
{
    make_index(root / "database.db", files);
    exec_sql(root / "bot_access.db",
             "CREATE TABLE IF NOT EXISTS rights(bot TEXT, channel TEXT);"
             "INSERT INTO rights VALUES('b1', 'c1');");
    // The paths are absolute and belong to this root, so a restore elsewhere has to rewrite them.
    nlohmann::json config = {{"ROOT_DIR", root.string()},
                             {"DB_NAME", (root / "database.db").string()},
                             {"IMAGE_CACHE_PATH", (root / "cache").string()},
                             {"ENCRYPTION_KEY_ENC", ""},
                             {"BOT_TOKENS", nlohmann::json::array({"123:secret"})},
                             {"BOT_TOKEN", "123:secret"},
                             {"UI_SCALE", 1.0}};
    write_text(root / "config.json", config.dump(2) + "\n");
    write_text(root / "+39123.session", "session-key-bytes");
    write_text(root / "bot_1.session", "bot-session-bytes");
    write_text(root / "plugin/bot/config.json", R"({"token": "123:secret"})");
    write_text(root / "plugin/bot/commands.json", R"({"start": "hi"})");
    write_text(root / "translate/it.json", R"({"a": "b"})");
}

} // namespace qv::test
