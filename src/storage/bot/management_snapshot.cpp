/*
 * Gathers the bot's registry, access rows, command entries and optionally its users in memory,
 * then writes them to another SQLite file. The registry sync runs before the reads, and a failed
 * store read returns before the destination is opened, so that file is left untouched. A missing
 * or broken command file does not stop the export; its table is simply left empty. The column
 * constants are used both for the SELECT on the store and for the INSERT into the copy, which
 * keeps values and columns lined up by position. Everything written to the destination shares one
 * transaction.
 */
#include "storage/bot/management_snapshot.h"

#include <array>
#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/logging.h"
#include "storage/bot/detail/store_call.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::storage::bot {

namespace {

using detail::row_json;
using detail::trimmed;

auto logger()
{
    return qv::log::get("bot_db");
}

// Order and count both matter: insert_rows binds a row's values in the order they were selected,
// and the call below passes 9 as the number of columns. A column added here must also go into the
// CREATE TABLE and raise that 9; the same holds for the two lists below with 8 and 14.
constexpr const char* kRegistryColumns =
    "bot_key, bot_type, label, username, token_hint, source, enabled, created_at, updated_at";
constexpr const char* kAccessColumns =
    "telegram_id, bot_key, status, banned, role_override, approved_at, created_at, updated_at";
constexpr const char* kUserColumns =
    "telegram_id, first_name, last_name, username, status, banned, joined_at, role, premium_expires_at, "
    "premium_lifetime, premium_notice_7_sent_at, premium_notice_2_sent_at, premium_notice_1_sent_at, "
    "premium_expired_notified_at";

/// The command entries that are objects, in order; empty (logged) when the file is missing or unreadable.
std::vector<nlohmann::ordered_json> command_entries()
{
    std::vector<nlohmann::ordered_json> out;
    // A file that cannot be opened or holds malformed JSON makes parse throw, which ends in the
    // handler below and not in the caller.
    try {
        const auto path = settings::get_commands_path();
        if (!std::filesystem::exists(path))
            return out;
        std::ifstream in(path);
        const auto document = nlohmann::ordered_json::parse(in);
        // The `contains` test has to come before `[]`: on a const JSON object, looking up a
        // missing key with `[]` is undefined behaviour.
        if (!document.is_object() || !document.contains("commands") || !document["commands"].is_array())
            return out;
        for (const auto& entry : document["commands"])
            if (entry.is_object())
                out.push_back(entry);
    } catch (const std::exception& e) {
        logger()->debug("Snapshot comandi bot non disponibile");
        logger()->debug("{}", e.what());
        // Drops entries already collected, so the caller gets the whole list or nothing.
        out.clear();
    }
    return out;
}

std::vector<Row> all_rows(sqlite::Database& db, const std::string& sql)
{
    SQLite::Statement query(db, sql);
    std::vector<Row> out;
    while (query.executeStep())
        out.push_back(row_json(query));
    return out;
}

void insert_rows(
    sqlite::Database& db, const char* table, const char* columns, int width, const std::vector<Row>& rows)
{
    std::string marks;
    // Builds one placeholder per column: a width of 3 gives "?, ?, ?".
    for (int i = 0; i < width; ++i)
        marks += i == 0 ? "?" : ", ?";
    SQLite::Statement insert(
        db, std::string("INSERT INTO ") + table + " (" + columns + ") VALUES (" + marks + ")");
    for (const auto& row : rows) {
        // SQLite numbers its parameters from 1.
        int at = 1;
        for (const auto& item : row.items())
            detail::bind_json(insert, at++, item.value());
        insert.exec();
        // Without the reset the statement could not take the next row's bindings. Old bindings
        // survive a reset, so a row must carry a value for each of the `width` columns.
        insert.reset();
    }
}

} // namespace

Result<void> export_bot_management_snapshot(const std::filesystem::path& destination,
                                            const std::vector<BotRegistryRecord>& registry,
                                            bool include_users)
{
    // Runs before the reads below, so the SELECT on bot_registry sees the registry as just given
    // by the caller.
    QV_TRY_VOID(sync_bot_registry(registry));
    const std::string target = trimmed(destination.string());
    if (target.empty())
        return Error(ErrorCode::invalid_argument, "DB destinazione mancante");
    const auto commands = command_entries();

    auto read = detail::store_call("the management snapshot", [&](sqlite::Database& db) {
        // The rows are returned by value, so the store is no longer being read while the
        // destination is written.
        std::array<std::vector<Row>, 3> rows;
        rows[0] = all_rows(db, std::string("SELECT ") + kRegistryColumns + " FROM bot_registry");
        rows[1] = all_rows(db, std::string("SELECT ") + kAccessColumns + " FROM bot_user_access");
        if (include_users)
            rows[2] = all_rows(db, std::string("SELECT ") + kUserColumns + " FROM users");
        return rows;
    });
    if (!read.ok())
        return read.error();
    const auto& rows = read.value();

    try {
        sqlite::OpenOptions options;
        options.lock_wait_seconds = 30.0;
        options.file_mode = std::nullopt; // the backup's own file keeps the mode its maker gave it
        auto opened = sqlite::open(std::filesystem::path(target), options);
        if (!opened.ok())
            return opened.error();
        auto db = std::move(opened).value();
        db->exec("PRAGMA busy_timeout = 30000");
        // SQLite rolls back DROP and CREATE like any other write, so an exception before the
        // commit leaves the destination with the tables it had.
        SQLite::Transaction transaction(*db);
        for (const char* table :
             {"bot_mgmt_registry", "bot_mgmt_access", "bot_mgmt_commands", "bot_mgmt_users"})
            db->exec(std::string("DROP TABLE IF EXISTS ") + table);
        db->exec("CREATE TABLE bot_mgmt_registry (bot_key TEXT PRIMARY KEY, bot_type TEXT, label TEXT, "
                 "username TEXT, "
                 "token_hint TEXT, source TEXT, enabled INTEGER, created_at TEXT, updated_at TEXT)");
        db->exec("CREATE TABLE bot_mgmt_access (telegram_id INTEGER, bot_key TEXT, status INTEGER, banned "
                 "INTEGER, "
                 "role_override INTEGER, approved_at TEXT, created_at TEXT, updated_at TEXT, PRIMARY KEY "
                 "(telegram_id, bot_key))");
        db->exec("CREATE TABLE bot_mgmt_commands (trigger TEXT PRIMARY KEY, payload_json TEXT NOT NULL)");
        if (include_users)
            db->exec(
                "CREATE TABLE bot_mgmt_users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name "
                "TEXT, username TEXT, status INTEGER, banned INTEGER, joined_at TEXT, role INTEGER, "
                "premium_expires_at TEXT, premium_lifetime INTEGER, premium_notice_7_sent_at TEXT, "
                "premium_notice_2_sent_at TEXT, premium_notice_1_sent_at TEXT, premium_expired_notified_at "
                "TEXT)");
        insert_rows(*db, "bot_mgmt_registry", kRegistryColumns, 9, rows[0]);
        insert_rows(*db, "bot_mgmt_access", kAccessColumns, 8, rows[1]);
        if (include_users)
            insert_rows(*db, "bot_mgmt_users", kUserColumns, 14, rows[2]);
        // Triggers are trimmed before they become the key, so " start" and "start" collide;
        // REPLACE lets the later entry win where a plain INSERT would break the primary key and
        // fail the whole export.
        SQLite::Statement command(
            *db, "INSERT OR REPLACE INTO bot_mgmt_commands (trigger, payload_json) VALUES (?, ?)");
        for (const auto& entry : commands) {
            // A missing or non-string trigger becomes empty text, and the entry is skipped below.
            const auto& trigger = entry.contains("trigger") && entry["trigger"].is_string()
                                      ? entry["trigger"].get<std::string>()
                                      : std::string();
            const std::string key = trimmed(trigger);
            if (key.empty())
                continue;
            command.bind(1, key);
            command.bind(2, pyforms::spaced_sorted_raw(entry));
            command.exec();
            command.reset();
        }
        transaction.commit();
        return ok_result();
    } catch (const std::exception& e) {
        return detail::error_of(e);
    }
}

} // namespace qv::storage::bot
