// qvctl botdb ...: the end-user bot's own database (bot_manager.db), its path from the environment.

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/json_text.h"
#include "botdb_commands.h"
#include "qvctl.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/personal_library_migration.h"
#include "storage/bot/user_search_sql.h"

namespace qv::qvctl {

namespace {

namespace bot = storage::bot;

// Routes the botdb command group: run_botdb reads word 1 and hands the whole context to the
// matching handler, which checks its own words and options. init, schema and sql are answered
// here, and the other commands go to the handlers in the botdb namespace. init and schema open the
// database through bootstrapped, so the tables are created before anything is read from them. sql
// just prints the statement and parameters built for a search text.
std::string mode_text(const std::filesystem::path& path)
{
    // The error_code overload reports a failed lookup here instead of throwing, so init still
    // prints its other values, with "?" in place of the mode.
    std::error_code ec;
    const auto perms = std::filesystem::status(path, ec).permissions();
    if (ec)
        return "?";
    // The mask drops anything outside the permission bits before the octal formatting; owner read
    // and write alone prints as 600.
    const auto bits = static_cast<unsigned>(perms & std::filesystem::perms::mask);
    return fmt::format("{:o}", bits);
}

// Creates the tables first and connects second, so the connection handed to the caller, who then
// owns it, finds the schema in place.
std::unique_ptr<storage::sqlite::Database> bootstrapped()
{
    checked(bot::create_tables(), "botdb");
    return checked(bot::connect_bot_db(), "botdb");
}

int init(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    auto db = bootstrapped();
    const auto path = bot::get_db_path();
    const std::string journal = db->execAndGet("PRAGMA journal_mode").getString();
    const int tables = bot::table_count(*db);
    SQLite::Statement record(*db, "SELECT name FROM bot_schema_migrations WHERE name = ?");
    record.bind(1, bot::kPersonalLibraryMigration);
    // The name is copied into a string while the statement still stands on its row; no row means
    // the migration is not recorded, shown as "none".
    const std::string migration =
        record.executeStep() ? record.getColumn(0).getString() : std::string("none");
    // Ends the read, so the statement does not stay open on the database while the output is
    // printed.
    record.reset();
    const nlohmann::json value{{"path", path.string()},
                               {"mode", mode_text(path)},
                               {"dir", mode_text(path.parent_path())},
                               {"journal", journal},
                               {"tables", tables},
                               {"migration", migration}};
    return ctx.print(value,
                     "path " + path.string() + " mode " + mode_text(path) + " dir " +
                         mode_text(path.parent_path()) + " journal " + journal + " tables " +
                         std::to_string(tables) + " migration " + migration);
}

int schema(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(2);
    auto db = bootstrapped();
    const auto lines = bot::schema_lines(*db);
    std::string text;
    // The newline goes before each line but the first, so the text has no trailing newline.
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return ctx.print(nlohmann::json(lines), text);
}

int sql(const Context& ctx)
{
    ctx.cl.allow_only({});
    // The kind is checked before the word count, so a wrong kind is reported as such even when
    // more words follow.
    const auto& kind = ctx.cl.word(2, "botdb sql query (user-search)");
    if (kind != "user-search")
        throw UsageError("unknown botdb sql query (user-search)");
    ctx.max_words(4);
    const auto built = bot::build_user_search_sql(ctx.cl.word(3, "search text"));
    nlohmann::ordered_json value;
    value["sql"] = built.sql;
    value["params"] = built.params;
    json::Style style;
    style.ensure_ascii = false;
    // Written as JSON whether or not --json was given, since a statement with its parameters has
    // no shorter form here.
    ctx.out << json::write(value, style) << std::endl;
    return 0;
}

} // namespace

int run_botdb(const Context& ctx)
{
    const auto& command = ctx.cl.word(
        1,
        "botdb command (init, schema, sql, users, registry, snapshot, pay, notify, ticket, tree, browse, "
        "contents, parts, search, files, catalog, refs, alias, fav, watch, recent, describe, stats, log)");
    if (command == "init")
        return init(ctx);
    if (command == "schema")
        return schema(ctx);
    if (command == "sql")
        return sql(ctx);
    if (command == "users")
        return botdb::run_users(ctx);
    if (command == "registry")
        return botdb::run_registry(ctx);
    if (command == "snapshot")
        return botdb::run_snapshot(ctx);
    if (command == "pay")
        return botdb::run_pay(ctx);
    if (command == "notify")
        return botdb::run_notify(ctx);
    if (command == "ticket")
        return botdb::run_ticket(ctx);
    if (command == "tree")
        return botdb::run_tree(ctx);
    // These five words share one handler, which gets the context alone and has to read word 1
    // again to tell them apart.
    if (command == "browse" || command == "contents" || command == "parts" || command == "search" ||
        command == "files")
        return botdb::run_browse(ctx);
    if (command == "catalog")
        return botdb::run_catalog(ctx);
    // Tests whether a value is present, not what it is: an exit code of 0 still counts as handled,
    // and an empty result falls through to the error below.
    if (auto done = botdb::run_library(ctx, command))
        return *done;
    throw UsageError(
        "unknown botdb command (init, schema, sql, users, registry, snapshot, pay, notify, ticket, "
        "tree, browse, contents, parts, search, files, catalog, refs, alias, fav, watch, recent, describe, "
        "stats, log)");
}

} // namespace qv::qvctl
