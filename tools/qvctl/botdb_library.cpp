// qvctl botdb refs, alias, fav, watch, recent, describe, stats, log: what each user watched, kept and
// downloaded, and the descriptors the bot stores for it.

#include "base/clock.h"
#include "base/ids.h"
#include "base/python_forms.h"
#include "bot/library/descriptors.h"
#include "botdb_commands.h"
#include "storage/bot/action_logs.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/personal_library.h"

namespace qv::qvctl::botdb {

namespace {

namespace bot = storage::bot;

// Runs the commands on each user's references, favourites, watch history and downloads.
// run_library picks a handler by the command word and returns nothing for a word it does not know,
// which leaves the error to its caller. A handler reads its sub-command, names the options and the
// word count it accepts, and then calls the store through checked and prints a row, a list or a
// short line. Word 2 is the sub-command and arguments start at word 3, except for recent, which
// has no sub-command and starts at word 2.
nlohmann::ordered_json parsed_json(const std::string& text, const char* what)
{
    // The last argument turns exceptions off, so bad text gives a discarded value that must be
    // tested before use; the test turns it into a usage error naming the argument.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded())
        throw UsageError(std::string(what) + " is not valid JSON");
    return value;
}

// The fallback applies when the option is absent; an explicit 0 is a given value and is passed on
// as 0.
int int_option(const Context& ctx, const char* name, int fallback)
{
    const auto value = ctx.cl.integer(name);
    return value ? static_cast<int>(*value) : fallback;
}

// The match is exact, so "On", "1" or "true" is refused rather than read as off.
bool on_off(const Context& ctx, std::size_t n)
{
    const auto& word = ctx.cl.word(n, "on or off");
    if (word != "on" && word != "off")
        throw UsageError("expected on or off, not \"" + word + "\"");
    return word == "on";
}

// Takes the list by value so that its rows can be moved out; a caller that passes a named list
// hands over a copy and keeps its own. An empty list prints as [] and not as null, because the
// result starts as an array.
nlohmann::ordered_json rows(std::vector<bot::Row> list)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& row : list)
        out.push_back(std::move(row));
    return out;
}

int run_refs(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb refs command (remember, resolve, delivery, prune)");
    if (command == "remember") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        const auto value = parsed_json(ctx.cl.word(3, "descriptor JSON"), "descriptor");
        std::vector<bot::Descriptor> list;
        // The store takes a list, so a JSON array gives one descriptor per element and anything
        // else becomes a list of one.
        if (value.is_array())
            list.assign(value.begin(), value.end());
        else
            list.push_back(value);
        const auto out = checked(bot::remember_content_refs(list), "refs remember");
        // The output mirrors the input's shape: an array in gives an array out, a single
        // descriptor gives a single object. An empty answer to a single descriptor prints {}
        // instead of reading out[0] from an empty list.
        return print_row(ctx, value.is_array() ? rows(out) : (out.empty() ? bot::Row::object() : out[0]));
    }
    // Both words take one token and print one row; they differ in which store function resolves
    // it.
    if (command == "resolve" || command == "delivery") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        const auto& token = ctx.cl.word(3, "token");
        return print_row(ctx,
                         command == "resolve"
                             ? checked(bot::resolve_content_ref(token), "refs resolve")
                             : checked(bot::resolve_content_ref_for_delivery(token), "refs delivery"));
    }
    if (command == "prune") {
        ctx.cl.allow_only({"days"});
        ctx.max_words(3);
        // Without --days the store is asked with 0.
        const int removed = checked(bot::prune_content_refs(int_option(ctx, "days", 0)), "refs prune");
        return ctx.print(nlohmann::json{{"removed", removed}}, std::to_string(removed));
    }
    throw UsageError("unknown botdb refs command (remember, resolve, delivery, prune)");
}

int run_alias(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb alias command (remember, resolve)");
    // Checked once for both sub-commands, since each takes no options and one argument in word 3.
    ctx.cl.allow_only({});
    ctx.max_words(4);
    if (command == "remember") {
        nlohmann::json refs = nlohmann::json::array();
        const std::string& list = ctx.cl.word(3, "CHANNEL:MESSAGE[,...]");
        std::size_t at = 0;
        // Cuts the list at its commas. For "7:1,7:2" the first pass finds the comma at 3 and takes
        // "7:1"; the second starts at 4, finds none, uses the size 7 as the end and takes "7:2";
        // then at is 8 and the loop stops. The <= lets a trailing comma yield a last empty piece,
        // which is passed on as invalid instead of being dropped.
        while (at <= list.size()) {
            const auto comma = std::min(list.find(',', at), list.size());
            const std::string pair = list.substr(at, comma - at);
            // The first colon splits the pair, so "a:b:c" gives "a" and "b:c". Both halves stay
            // text, and the braces below build a two-element array from them because refs is
            // itself an array.
            const auto colon = pair.find(':');
            if (colon == std::string::npos)
                refs.push_back(pair); // neither a pair nor a record: the whole list is invalid
            else
                refs.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
            at = comma + 1;
        }
        const auto alias = checked(bot::remember_app_source_alias(refs), "alias remember");
        return ctx.print(nlohmann::json{{"alias", alias}}, std::to_string(alias));
    }
    if (command == "resolve") {
        const auto& word = ctx.cl.word(3, "alias");
        // A word that reads as a whole number goes to the store as a JSON number, anything else as
        // JSON text: 42 becomes 42 and abc becomes "abc". Judging a bad alias is thus left to the
        // store.
        const auto number = qv::parse_int64(word);
        const auto pairs =
            checked(bot::resolve_app_source_alias(number ? nlohmann::json(*number) : nlohmann::json(word)),
                    "alias resolve");
        // JSON output has one [channel, message] array per pair; the plain text has one
        // channel:message line per pair, the same pair form that remember reads.
        nlohmann::json out = nlohmann::json::array();
        std::string text;
        for (const auto& [channel, message] : pairs) {
            out.push_back({channel, message});
            text += (text.empty() ? "" : "\n") + channel + ":" + message;
        }
        return ctx.print(out, text);
    }
    throw UsageError("unknown botdb alias command (remember, resolve)");
}

int run_fav(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb fav command (set, list, counts, remove)");
    if (command == "set") {
        // Words 3 to 5 are the user, the token and on or off, so the same sub-command both sets
        // and clears a favourite.
        ctx.cl.allow_only({});
        ctx.max_words(6);
        return print_row(
            ctx,
            checked(bot::set_favorite(id_word(ctx, 3, "user id"), ctx.cl.word(4, "token"), on_off(ctx, 5)),
                    "fav set"));
    }
    if (command == "list") {
        ctx.cl.allow_only({"category", "offset", "limit"});
        ctx.max_words(4);
        // Without options the store is asked for the category "other" with offset 0 and limit 0.
        return print_row(ctx,
                         checked(bot::list_favorites(id_word(ctx, 3, "user id"),
                                                     ctx.cl.option("category").value_or("other"),
                                                     int_option(ctx, "offset", 0),
                                                     int_option(ctx, "limit", 0)),
                                 "fav list"));
    }
    if (command == "counts") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        return print_row(ctx, checked(bot::favorite_counts(id_word(ctx, 3, "user id")), "fav counts"));
    }
    if (command == "remove") {
        ctx.cl.allow_only({});
        ctx.max_words(5);
        // A favourite that was not there is an ordinary answer, printed as "not found"; a store
        // error goes through checked instead. run_recent differs and throws when its user is
        // missing.
        const bool removed = checked(
            bot::remove_favorite(id_word(ctx, 3, "user id"), id_word(ctx, 4, "favourite id")), "fav remove");
        return ctx.print(nlohmann::json{{"removed", removed}}, removed ? "removed" : "not found");
    }
    throw UsageError("unknown botdb fav command (set, list, counts, remove)");
}

// Collects what record and descriptor have in common, so that both treat --source and --at alike.
bot::WatchOptions watch_options(const Context& ctx)
{
    bot::WatchOptions options;
    // Events entered through this tool carry the source "qvctl" unless another is named.
    options.source = ctx.cl.option("source").value_or("qvctl");
    // Without --at, played_at keeps the default of WatchOptions. A time that does not parse is
    // refused, as an empty played_at would otherwise look the same as no --at at all.
    if (const auto at = ctx.cl.option("at")) {
        options.played_at = pyforms::parse_iso(*at);
        if (!options.played_at)
            throw UsageError("--at must be an ISO time, not \"" + *at + "\"");
    }
    return options;
}

int run_watch(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb watch command (record, descriptor, list)");
    if (command == "record" || command == "descriptor") {
        ctx.cl.allow_only({"source", "at"});
        ctx.max_words(5);
        // The user id and the options are read before the store is called, so a bad id or a bad
        // --at stops the command with nothing recorded.
        const auto user = id_word(ctx, 3, "user id");
        const auto options = watch_options(ctx);
        // The two forms differ in word 4: record takes a token that stands for the content,
        // descriptor takes the content's description itself as JSON. Both give back a row, which
        // is why one print below serves them.
        const auto row =
            command == "record"
                ? checked(bot::record_watch_event(user, ctx.cl.word(4, "token"), options), "watch record")
                : checked(bot::record_watch_descriptor(
                              user, parsed_json(ctx.cl.word(4, "descriptor JSON"), "descriptor"), options),
                          "watch descriptor");
        return print_row(ctx, row);
    }
    if (command == "list") {
        ctx.cl.allow_only({"offset", "limit"});
        ctx.max_words(4);
        return print_row(ctx,
                         checked(bot::list_watch_history(id_word(ctx, 3, "user id"),
                                                         int_option(ctx, "offset", 0),
                                                         int_option(ctx, "limit", 0)),
                                 "watch list"));
    }
    throw UsageError("unknown botdb watch command (record, descriptor, list)");
}

int run_recent(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    // A false result means that no user was updated. It is turned into a failure naming the id, so
    // a script does not take a mistyped user for a success.
    const bool done =
        checked(bot::set_show_recent_on_start(id_word(ctx, 2, "user id"), on_off(ctx, 3)), "recent");
    if (!done)
        throw Failure("recent: no user " + ctx.cl.word(2, "user id"));
    return ctx.print(nlohmann::json{{"updated", true}}, "updated");
}

int run_describe(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb describe command (file, folder, item)");
    // file is handled ahead of the shared checks because it needs one word more and has options of
    // its own; the checks below would refuse both.
    if (command == "file") {
        ctx.cl.allow_only({"folder", "plain"});
        ctx.max_words(5);
        return print_row(ctx, bot_describe_file(ctx));
    }
    ctx.cl.allow_only({});
    ctx.max_words(4);
    // The folder id is passed on as text, while the item id below must be a whole number and is
    // refused by id_word otherwise.
    if (command == "folder")
        return print_row(ctx, qv::bot::describe_folder(ctx.cl.word(3, "folder id")));
    if (command == "item")
        return print_row(ctx, qv::bot::describe_media_item(id_word(ctx, 3, "item id")));
    throw UsageError("unknown botdb describe command (file, folder, item)");
}

// Takes the store's result unopened, so a list command fits on one line and its failure is still
// reported under its own name in what.
int print_rows(const Context& ctx, Result<std::vector<bot::Row>> list, const char* what)
{
    return print_row(ctx, rows(checked(std::move(list), what)));
}

int run_stats(const Context& ctx)
{
    const auto& command = ctx.cl.word(
        2,
        "botdb stats command (download, file, item, stream, summary, titles, files, users, stream-users, "
        "folders, reset, compact, day, count)");
    // The store call has already run when its result arrives here; "ok" is printed after checked
    // has accepted it, so a failure does not print it.
    auto ok_line = [&](Result<void> done, const char* what) {
        checked(std::move(done), what);
        return ctx.print(nlohmann::json{{"ok", true}}, "ok");
    };
    // One call counts as one download or stream unless --count says otherwise. It is a lambda so
    // that the option is read just in the branches that accept it.
    const auto count = [&] {
        return static_cast<std::int64_t>(int_option(ctx, "count", 1));
    };
    if (command == "download") {
        ctx.cl.allow_only({"name", "folder", "path", "count"});
        ctx.max_words(6);
        bot::DownloadEvent event;
        // The key and the name are required words, while folder and path are optional and become
        // empty text when left out.
        event.file_key = ctx.cl.word(4, "file key");
        event.file_name = ctx.cl.word(5, "file name");
        event.folder_id = ctx.cl.option("folder").value_or("");
        event.folder_path = ctx.cl.option("path").value_or("");
        event.count = count();
        return ok_line(
            bot::record_download_event(id_word(ctx, 3, "user id"), ctx.cl.option("name").value_or(""), event),
            "stats download");
    }
    if (command == "file") {
        ctx.cl.allow_only({"name", "count"});
        ctx.max_words(6);
        const auto user = id_word(ctx, 3, "user id");
        // The day is derived from the system clock by the same function that count and day use, so
        // a later count without --date looks under the same key as long as the day has not
        // changed.
        const auto day = bot::download_day(system_clock());
        // Two store calls make up this command: the user's count for the day, then the record for
        // the file. A failure in the first stops the command before the second runs; both report
        // as "stats file".
        checked(bot::increment_download_count(user, ctx.cl.option("name").value_or(""), day, count()),
                "stats file");
        return ok_line(bot::record_file_download(user,
                                                 ctx.cl.option("name").value_or(""),
                                                 ctx.cl.word(4, "message id"),
                                                 ctx.cl.word(5, "channel id"),
                                                 count()),
                       "stats file");
    }
    if (command == "item") {
        ctx.cl.allow_only({"name", "count"});
        // Eight words leave room for exactly one word each for the title and the library name, so
        // a name with spaces has to be quoted in the shell.
        ctx.max_words(8);
        return ok_line(bot::record_media_item_download(id_word(ctx, 3, "user id"),
                                                       ctx.cl.option("name").value_or(""),
                                                       ctx.cl.word(4, "item id"),
                                                       ctx.cl.word(5, "title"),
                                                       ctx.cl.word(6, "library id"),
                                                       ctx.cl.word(7, "library name"),
                                                       count()),
                       "stats item");
    }
    if (command == "stream") {
        ctx.cl.allow_only({"name", "username", "count"});
        ctx.max_words(4);
        const auto& user = ctx.cl.word(3, "user id");
        // Unlike the download commands, which demand a number through id_word, a stream user may
        // be any text: a whole number is sent as a JSON number, the rest as a JSON string.
        const auto number = qv::parse_int64(user);
        return ok_line(bot::record_stream_event(number ? nlohmann::json(*number) : nlohmann::json(user),
                                                ctx.cl.option("name").value_or(""),
                                                ctx.cl.option("username").value_or(""),
                                                count()),
                       "stats stream");
    }
    if (command == "count") {
        ctx.cl.allow_only({"date"});
        ctx.max_words(4);
        // A given date is passed on as written. The date used is also part of the JSON output,
        // which shows the reader which day was chosen when the option was left out.
        const auto date = ctx.cl.option("date").value_or(bot::download_day(system_clock()));
        const auto n = checked(bot::get_download_count(id_word(ctx, 3, "user id"), date), "stats count");
        return ctx.print(nlohmann::json{{"date", date}, {"count", n}}, std::to_string(n));
    }
    // The sub-commands from here on take no words of their own. The check comes before their names
    // are compared, so an unknown name followed by more words is refused for its words first.
    ctx.max_words(3);
    if (command == "summary") {
        ctx.cl.allow_only({});
        // Two summaries are joined into one object: the download figures stay at the top level and
        // the stream figures go under "stream". If either query fails, nothing is printed.
        auto out = checked(bot::download_stats_summary(), "stats summary");
        out["stream"] = checked(bot::stream_stats_summary(), "stats summary");
        return print_row(ctx, out);
    }
    // Read once for the list commands below. Without --limit they pass 0 to the store; folders
    // passes the search text alone.
    ctx.cl.allow_only({"limit", "search"});
    const int limit = int_option(ctx, "limit", 0);
    const std::string search = ctx.cl.option("search").value_or("");
    if (command == "titles")
        return print_rows(ctx, bot::list_top_downloaded_titles(limit, search), "stats titles");
    if (command == "files")
        return print_rows(ctx, bot::list_top_downloaded_files(limit, search), "stats files");
    if (command == "users")
        return print_rows(ctx, bot::list_top_download_users(limit, search), "stats users");
    if (command == "stream-users")
        return print_rows(ctx, bot::list_top_stream_users(limit, search), "stats stream-users");
    if (command == "folders")
        return print_rows(ctx, bot::list_monitored_folder_stats(search), "stats folders");
    if (command == "reset")
        return ok_line(bot::reset_download_aggregates(), "stats reset");
    if (command == "compact") {
        const auto n = checked(bot::compact_legacy_interaction_logs(), "stats compact");
        return ctx.print(nlohmann::json{{"rows", n}}, std::to_string(n));
    }
    // Prints the day that file and count use by default, in the form that --date takes.
    if (command == "day") {
        const auto day = bot::download_day(system_clock());
        return ctx.print(nlohmann::json{{"day", day}}, day);
    }
    throw UsageError(
        "unknown botdb stats command (download, file, item, stream, summary, titles, files, users, "
        "stream-users, folders, reset, compact, day, count)");
}

int run_log(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb log command (action, interaction)");
    if (command == "action") {
        ctx.cl.allow_only({});
        ctx.max_words(6);
        // A dash stands for an action without an actor: actor_id stays empty and is passed on that
        // way. Any other word must be a whole number.
        const auto& actor = ctx.cl.word(3, "actor id (or -)");
        std::optional<std::int64_t> actor_id;
        if (actor != "-")
            actor_id = id_word(ctx, 3, "actor id");
        checked(bot::log_user_action(actor_id, id_word(ctx, 4, "user id"), ctx.cl.word(5, "action")),
                "log action");
        return ctx.print(nlohmann::json{{"ok", true}}, "ok");
    }
    if (command == "interaction") {
        ctx.cl.allow_only({"folder"});
        ctx.max_words(6);
        // This call is not wrapped in checked, so the "ok" below says that it returned, not that a
        // result was inspected.
        bot::log_interaction(id_word(ctx, 3, "user id"),
                             ctx.cl.word(4, "action"),
                             ctx.cl.word(5, "target"),
                             ctx.cl.option("folder").value_or(""));
        return ctx.print(nlohmann::json{{"ok", true}}, "ok");
    }
    throw UsageError("unknown botdb log command (action, interaction)");
}

} // namespace

// Reads words 3 and 4 without limiting the word count or the options; run_describe does that
// before it calls. --plain is inverted on the way, so the last argument is true unless the flag is
// given.
nlohmann::ordered_json bot_describe_file(const Context& ctx)
{
    return qv::bot::describe_file(ctx.cl.word(3, "message id"),
                                  ctx.cl.word(4, "channel id"),
                                  ctx.cl.option("folder").value_or(""),
                                  {},
                                  !ctx.cl.flag("plain"));
}

// The command word is passed in by the caller, and each handler then starts reading at word 2. A
// handler's exit code comes back wrapped, which keeps 0 apart from the empty result for an unknown
// word.
std::optional<int> run_library(const Context& ctx, const std::string& command)
{
    if (command == "refs")
        return run_refs(ctx);
    if (command == "alias")
        return run_alias(ctx);
    if (command == "fav")
        return run_fav(ctx);
    if (command == "watch")
        return run_watch(ctx);
    if (command == "recent")
        return run_recent(ctx);
    if (command == "describe")
        return run_describe(ctx);
    if (command == "stats")
        return run_stats(ctx);
    if (command == "log")
        return run_log(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl::botdb
