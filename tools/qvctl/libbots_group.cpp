// qvctl libbots ...: the media library's bots (which configured token serves which library, their states
// and usernames), what a TV-app reference names, and who may receive a library's files. Never a token.

#include <iostream>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/worker_pool.h"
#include "botapi/client.h"
#include "identities/library_bot_sync.h"
#include "qvctl.h"
#include "qvctl/bot_api_endpoint.h"
#include "qvctl/rename_options.h"
#include "storage/index/library_access.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_requests.h"

namespace qv::qvctl {

namespace {

namespace media = storage::media;
using json = nlohmann::json;

// Unwraps a store or identity result through checked(), which gets the subcommand's name as its
// label: must(r, "sync") passes "libbots sync". A new command should call this, not checked()
// directly, so that its label keeps the same form.
template <class T> T must(Result<T> result, const std::string& what)
{
    return checked(std::move(result), "libbots " + what);
}

// Converts by way of text because the rows keep insertion order while Context::print takes the
// ordinary json type. Keys therefore come out sorted by name, not in the order of the row. dump()
// throws if a string in the row is not valid UTF-8.
json plain(const nlohmann::ordered_json& value)
{
    return json::parse(value.dump());
}

// A missing key and a null both become "-", so a column never vanishes from a line. Strings come
// back without quotes and other values as their JSON text: 3 gives "3" and true gives "true". An
// empty string stays empty and is not turned into "-".
std::string text_of(const nlohmann::ordered_json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return "-";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::int64_t id_word(const Context& ctx, std::size_t n, const char* what)
{
    // Read outside the try block, so an error raised for a missing word keeps its own message and
    // is not turned into the one about whole numbers.
    const std::string& text = ctx.cl.word(n, what);
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        // stoll stops at the first character it cannot use, so the whole word must have been
        // consumed: "12x" uses 2 of 3 characters and is refused. Words without digits and values
        // out of range throw, and the empty catch brings them to the same usage error. A leading
        // sign is accepted, so -5 passes.
        if (used == text.size())
            return v;
    } catch (const std::exception&) {
    }
    throw UsageError(std::string(what) + " is a whole number");
}

// Without --error the status setters receive an empty string, never an absent value.
std::string error_option(const Context& ctx)
{
    return ctx.cl.option("error").value_or("");
}

// Fields are picked by name, so one added to the record later does not reach the output by itself.
// Anything listed here is printed under --json, so it must not be a secret.
json records_json(const std::vector<identities::BotTokenRecord>& records)
{
    json out = json::array();
    for (const auto& r : records)
        out.push_back({{"bot_key", r.bot_key}, {"token_id", r.token_id}, {"token_hint", r.token_hint}});
    return out;
}

// Reads each column through text_of, so a row without a username still has all six columns, with
// "-" in that place. Both list and show use it, which keeps their text the same.
std::string bot_line(const nlohmann::ordered_json& row)
{
    return text_of(row, "bot_key") + "  " + text_of(row, "token_hint") + "  " + text_of(row, "username") +
           "  configured=" + text_of(row, "configured") + "  " + text_of(row, "last_status") +
           "  libraries=" + text_of(row, "library_count");
}

// Builds the JSON array and the text in one pass, and Context::print then writes one of them. The
// line argument is a plain function pointer, so a formatter passed here cannot capture anything.
// With no rows the output is [] or a blank line, and the exit status is still 0.
int print_rows(const Context& ctx,
               const media::Rows& rows,
               std::string (*line)(const nlohmann::ordered_json&))
{
    std::string text;
    json out = json::array();
    for (const auto& row : rows) {
        // The line break goes in front of each line except the first, so the text has no trailing
        // break; print adds the last one.
        text += (text.empty() ? "" : "\n") + line(row);
        out.push_back(plain(row));
    }
    return ctx.print(out, text);
}

std::string link_line(const nlohmann::ordered_json& row)
{
    return text_of(row, "library_id") + "  " + text_of(row, "library_name") + "  " + text_of(row, "bot_key") +
           "  primary=" + text_of(row, "is_primary") + "  priority=" + text_of(row, "priority") + "  " +
           text_of(row, "channel_status");
}

// Used by commands that write and have no value to show. Each caller first passes its result
// through must(), so this line is not what reports an error.
int print_ok(const Context& ctx)
{
    return ctx.print(json{{"ok", true}}, "ok");
}

// An absent id is an answer, not an error: it prints null under --json and nothing at all as text,
// with exit status 0 in both cases. A script has to look at the output to tell the two apart.
int print_optional_id(const Context& ctx, const std::optional<std::int64_t>& id)
{
    if (ctx.json)
        return ctx.print(id ? json(*id) : json(nullptr), "");
    // Writes directly because Context::print ends with a line break even for empty text, which
    // would show a missing id as a blank line.
    if (id)
        ctx.out << *id << std::endl;
    return 0;
}

// ---- the registry ----

int sync(const Context& ctx, const media::MediaDb& db)
{
    // Words are counted from the group: word 0 is libbots and word 1 the command, so a limit of 2
    // means no operands. Operands start at index 2 in the commands below.
    ctx.max_words(2);
    const auto records = must(identities::sync_library_bots_from_config(db), "sync");
    std::string text;
    for (const auto& r : records)
        text += (text.empty() ? "" : "\n") + r.bot_key + "  " + r.token_hint;
    return ctx.print(records_json(records), text);
}

// The flag is passed on negated: a plain list sends true as the second argument, and list
// --configured sends false.
int list(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(2);
    return print_rows(
        ctx, must(identities::list_library_bots(db, !ctx.cl.flag("configured")), "list"), bot_line);
}

int show(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    // Two outcomes are kept apart here: must() deals with a failed read, while a read that worked
    // but found no row leaves an empty optional, reported just below as an unknown bot.
    const auto row = must(media::get_library_bot(db, ctx.cl.word(2, "KEY")), "show");
    if (!row)
        throw Failure("libbots show: no such bot");
    return ctx.print(plain(*row), bot_line(*row));
}

int assign(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(4);
    // LIB is parsed before the call that writes, so a malformed number ends the command with
    // nothing changed.
    const auto library = id_word(ctx, 2, "LIB");
    // The last argument is true unless --additional is given, so leaving the flag out is a choice
    // with an effect, not a neutral default.
    must(identities::assign_library_bot(db, library, ctx.cl.word(3, "KEY"), !ctx.cl.flag("additional")),
         "assign");
    return print_ok(ctx);
}

int unassign(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(4);
    const auto library = id_word(ctx, 2, "LIB");
    must(media::unassign_library_bot(db, library, ctx.cl.word(3, "KEY")), "unassign");
    return print_ok(ctx);
}

// LIB is optional: links alone passes an empty optional, and links 7 passes 7. A word that is not
// a number is a usage error and does not fall back to the call without a library.
int links(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    std::optional<std::int64_t> library;
    if (ctx.cl.words().size() > 2)
        library = id_word(ctx, 2, "LIB");
    return print_rows(ctx, must(media::list_library_bot_links(db, library), "links"), link_line);
}

// STATE goes to the store exactly as typed; this layer keeps no list of accepted values.
int status(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(4);
    must(media::set_library_bot_runtime_status(
             db, ctx.cl.word(2, "KEY"), ctx.cl.word(3, "STATE"), error_option(ctx)),
         "status");
    return print_ok(ctx);
}

// Unlike status, which takes only a KEY, this one addresses a pair of library and bot, hence the
// fifth word. The operand order is LIB, KEY, STATE.
int channel_status(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(5);
    const auto library = id_word(ctx, 2, "LIB");
    must(media::set_library_bot_channel_status(
             db, library, ctx.cl.word(3, "KEY"), ctx.cl.word(4, "STATE"), error_option(ctx)),
         "channel-status");
    return print_ok(ctx);
}

int refresh_names(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(2);
    double timeout = 5.0;
    if (const auto given = ctx.cl.option("timeout")) {
        try {
            timeout = std::stod(*given);
        } catch (const std::exception&) {
            throw UsageError("--timeout is a number of seconds");
        }
    }
    // These objects depend on one another in the order of declaration: the runner uses the pool
    // and the client uses the runner. Destruction runs in reverse, so the pool outlives both; keep
    // the order when editing.
    BotApiEndpoint endpoint;
    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    botapi::Client client(std::make_shared<qv::http::HttpClient>(), runner, endpoint.config);
    // Holds the client by reference, so it must not be kept beyond this function. Each call blocks
    // its caller, with the time bound handed in by the refresh code.
    const identities::BotGetMe get_me = [&client](const std::string& token, std::chrono::milliseconds bound) {
        return client.call_blocking(token, "getMe", json::object(), bound);
    };
    auto updated = identities::refresh_library_bot_public_names(db, get_me, timeout);
    // Stopped before the result is unwrapped, so the workers are shut down first whether the
    // refresh returned a count or an error.
    pool.stop();
    const int count = must(std::move(updated), "refresh-names");
    return ctx.print(json{{"updated", count}}, "updated " + std::to_string(count));
}

int public_refs(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(2);
    must(media::sync_library_bot_public_refs(db), "public-refs");
    return print_ok(ctx);
}

// ---- references ----

int resolve(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    return print_optional_id(
        ctx,
        must(media::resolve_media_item_request(db, ctx.cl.word(2, "TEXT"), ctx.cl.option("bot").value_or("")),
             "resolve"));
}

// Works on the text alone and takes no database. Both ids are strings, so --json shows them
// quoted; text with no reference in it gives [] or a blank line.
int sources(const Context& ctx)
{
    ctx.max_words(3);
    std::string text;
    json out = json::array();
    for (const auto& p : media::parse_telegram_source_request(ctx.cl.word(2, "TEXT"))) {
        text += (text.empty() ? "" : "\n") + p.channel_id + ":" + p.message_id;
        out.push_back({{"channel_id", p.channel_id}, {"message_id", p.message_id}});
    }
    return ctx.print(out, text);
}

int package(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    const auto found = must(media::get_media_item_delivery_package(db, id_word(ctx, 2, "ITEM")), "package");
    if (!found)
        throw Failure("libbots package: no such item");
    // The package is const, so operator[] cannot create a missing key: both "item" and "parts"
    // have to be present. Fields inside them are less strict, since text_of prints "-" for an
    // absent one.
    const auto& item = (*found)["item"];
    std::string text = "item " + text_of(item, "id") + "  " + text_of(item, "library_name") + "  " +
                       text_of(item, "file_name") + "  bot " + text_of(item, "effective_bot_key") + " " +
                       text_of(item, "effective_bot_username");
    // Each part adds its own line below the item, so an item with two parts prints three lines and
    // one with an empty list prints just the first.
    for (const auto& part : (*found)["parts"])
        text += "\npart " + text_of(part, "part_index") + "  " + text_of(part, "channel_id") + ":" +
                text_of(part, "message_id") + "  " + text_of(part, "file_name");
    return ctx.print(plain(*found), text);
}

int first(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    return print_optional_id(
        ctx,
        must(media::first_deliverable_item_id(db, id_word(ctx, 2, "LIB"), ctx.cl.flag("multipart")),
             "first"));
}

int channels(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(2);
    const auto limit = ctx.cl.integer("limit").value_or(1000);
    // Needs two databases: the media one passed in, and the index, whose path comes from --db or
    // else from the settings.
    const auto rows =
        must(media::list_streaming_channel_refs(db, index_db_path(ctx), static_cast<int>(limit)), "channels");
    std::string text;
    json out = json::array();
    for (const auto& c : rows) {
        text += (text.empty() ? "" : "\n") + c.channel_id + "  " + std::to_string(c.item_count) + "  " +
                c.title + "  [" + c.library_ref + "]";
        out.push_back({{"channel_id", c.channel_id},
                       {"title", c.title},
                       {"library_ref", c.library_ref},
                       {"item_count", c.item_count}});
    }
    return ctx.print(out, text);
}

int library_channels(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    // Channel ids are strings, so the JSON array holds quoted values, whereas libraries-of prints
    // library ids as numbers.
    const auto ids = must(media::library_channel_ids(db, id_word(ctx, 2, "LIB")), "library-channels");
    std::string text;
    for (const auto& id : ids)
        text += (text.empty() ? "" : "\n") + id;
    return ctx.print(json(ids), text);
}

int libraries_of(const Context& ctx, const media::MediaDb& db)
{
    ctx.max_words(3);
    const auto ids = must(media::library_ids_for_channel(db, ctx.cl.word(2, "CHANNEL")), "libraries-of");
    std::string text;
    for (const auto id : ids)
        text += (text.empty() ? "" : "\n") + std::to_string(id);
    return ctx.print(json(ids), text);
}

// Takes a list of channels of open length, so there is no max_words check here. For "libbots
// access 5 7 A B" the user is 5, the library 7, and the loop from index 4 collects A and B.
int access(const Context& ctx)
{
    const auto user = id_word(ctx, 2, "USER");
    const auto library = id_word(ctx, 3, "LIB");
    std::vector<std::string> channels;
    for (std::size_t i = 4; i < ctx.cl.words().size(); ++i)
        channels.push_back(ctx.cl.words()[i]);
    if (channels.empty())
        throw UsageError("libbots access needs at least one CHANNEL");
    const auto role = ctx.cl.integer("role").value_or(1);
    const auto verdict = must(
        storage::index::user_has_media_library_access(
            index_db_path(ctx), user, library, channels, static_cast<int>(role), ctx.cl.flag("bot-fallback")),
        "access");
    // Printed as JSON even without --json. A refusal also exits with 0, so callers must read
    // "allowed" and not the exit status.
    const json out{{"allowed", verdict.allowed}, {"reason", verdict.reason}};
    ctx.out << out.dump() << std::endl;
    return 0;
}

} // namespace

int run_libbots(const Context& ctx)
{
    // The command names appear in this text, in the final error and in the chain of comparisons; a
    // new command has to be added to all three by hand.
    const auto& command = ctx.cl.word(
        1,
        "libbots command (sync, list, show, assign, unassign, links, status, channel-status, refresh-names, "
        "public-refs, resolve, sources, package, first, channels, library-channels, libraries-of, access, "
        "run, "
        "check-admin, autostart)");
    const auto db = media_db_option(ctx);
    if (command == "sync")
        return sync(ctx, db);
    if (command == "list")
        return list(ctx, db);
    if (command == "show")
        return show(ctx, db);
    if (command == "assign")
        return assign(ctx, db);
    if (command == "unassign")
        return unassign(ctx, db);
    if (command == "links")
        return links(ctx, db);
    if (command == "status")
        return status(ctx, db);
    if (command == "channel-status")
        return channel_status(ctx, db);
    if (command == "refresh-names")
        return refresh_names(ctx, db);
    if (command == "public-refs")
        return public_refs(ctx, db);
    if (command == "resolve")
        return resolve(ctx, db);
    if (command == "sources")
        return sources(ctx);
    if (command == "package")
        return package(ctx, db);
    if (command == "first")
        return first(ctx, db);
    if (command == "channels")
        return channels(ctx, db);
    if (command == "library-channels")
        return library_channels(ctx, db);
    if (command == "libraries-of")
        return libraries_of(ctx, db);
    if (command == "access")
        return access(ctx);
    // The runtime commands answer with an optional exit code. An empty one means the name is not
    // theirs and leads to the usage error, while a value, even 1, means the command ran and its
    // code is returned unchanged.
    if (const auto done = run_libbots_runtime_command(ctx, command))
        return *done;
    throw UsageError(
        "unknown libbots command (sync, list, show, assign, unassign, links, status, channel-status, "
        "refresh-names, public-refs, resolve, sources, package, first, channels, library-channels, "
        "libraries-of, "
        "access, run, check-admin, autostart)");
}

} // namespace qv::qvctl
