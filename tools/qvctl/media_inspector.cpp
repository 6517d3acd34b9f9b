// qvctl media inspector ...: the library inspector's data as its pages read it: the catalogue in pages with
// its statistics, a series and a season overview, an episode's context and the file an item plays.

#include "media/inspector/inspector_repository.h"
#include "qvctl.h"
#include "rename_options.h"

namespace qv::qvctl {

namespace {

namespace mi = media::inspector;
using nlohmann::ordered_json;

// Refuses only a missing option; zero and negative numbers go on to the repository, so season 0
// can be asked for.
std::int64_t required_integer(const Context& ctx, const char* name)
{
    const auto value = ctx.cl.integer(name);
    if (!value)
        throw UsageError(std::string("--") + name + " N is required");
    return static_cast<std::int64_t>(*value);
}

// An option given with empty text counts as present and is returned as it is.
std::string required_option(const Context& ctx, const char* name)
{
    const auto value = ctx.cl.option(name);
    if (!value)
        throw UsageError(std::string("--") + name + " is required");
    return *value;
}

// The id is the fourth word, after media, inspector and the command. stoll stops at the first
// character that is no digit and throws on no digits or on overflow, so the count of characters
// used must equal the word's length: "12abc" uses 2 of 5 and is refused. A leading minus sign is
// accepted.
std::int64_t item_word(const Context& ctx)
{
    const auto& word = ctx.cl.word(3, "item id");
    try {
        std::size_t used = 0;
        const auto id = std::stoll(word, &used);
        if (used == word.size())
            return id;
    } catch (const std::exception&) {
    }
    throw UsageError("the item id must be a number");
}

// Returns 0 so that each command can end in one return statement. The result is JSON whether or
// not ctx.json is set, as this function does not look at it.
int print(const Context& ctx, const ordered_json& value)
{
    print_compact_json(ctx, value);
    return 0;
}

// Starting from an array makes an empty result print as [] and not as null.
ordered_json list(const mi::Records& rows)
{
    ordered_json out = ordered_json::array();
    for (const auto& row : rows)
        out.push_back(row);
    return out;
}

// Turns the options into one CatalogQuery. The filter, order and year texts are not checked here;
// they reach the repository as typed, with "all" or "recent" where an option is absent.
int catalog(const Context& ctx, mi::InspectorRepository& repo)
{
    ctx.cl.allow_only({"media-db",
                       "db",
                       "library",
                       "q",
                       "type",
                       "metadata",
                       "file",
                       "missing-tmdb",
                       "year-from",
                       "year-to",
                       "order",
                       "limit",
                       "offset"});
    mi::CatalogQuery query;
    // Assigned only when the option is given, so without it the query keeps the default that
    // CatalogQuery itself sets. The limit and the offset below work the same way.
    if (const auto library = ctx.cl.integer("library"))
        query.library_id = static_cast<std::int64_t>(*library);
    query.query = ctx.cl.option("q").value_or("");
    query.type_filter = ctx.cl.option("type").value_or("all");
    query.metadata_filter = ctx.cl.option("metadata").value_or("all");
    query.file_filter = ctx.cl.option("file").value_or("all");
    query.missing_tmdb = ctx.cl.flag("missing-tmdb");
    query.year_from = ctx.cl.option("year-from").value_or("");
    query.year_to = ctx.cl.option("year-to").value_or("");
    query.order = ctx.cl.option("order").value_or("recent");
    if (const auto limit = ctx.cl.integer("limit"))
        query.limit = static_cast<std::int64_t>(*limit);
    if (const auto offset = ctx.cl.integer("offset"))
        query.offset = static_cast<std::int64_t>(*offset);
    const auto rows = checked(repo.catalog_items(query), "media inspector catalog");
    // The inner braces form a key and value pair, so this prints an object with a "rows" list and
    // not a bare list.
    return print(ctx, ordered_json{{"rows", list(rows)}});
}

} // namespace

// Dispatches on the third word. Each branch states its own options and word count before it
// queries, and takes its numbers and keys through the required_ helpers or item_word.
int run_media_inspector(const Context& ctx)
{
    const auto& command =
        ctx.cl.word(2, "inspector command (catalog, stats, series, season, episode, playable)");
    // Built before the command is compared, so both database options are resolved for each
    // command, including an unknown one.
    mi::InspectorRepository repo(media_db_option(ctx), index_db_option(ctx));
    if (command == "catalog") {
        ctx.max_words(3);
        return catalog(ctx, repo);
    }
    if (command == "stats") {
        ctx.cl.allow_only({"media-db", "library"});
        ctx.max_words(3);
        // Stays empty without --library, so the repository can tell "no library given" from a
        // library numbered 0.
        std::optional<std::int64_t> library;
        if (const auto given = ctx.cl.integer("library"))
            library = static_cast<std::int64_t>(*given);
        return print(ctx, checked(repo.catalog_stats(library), "media inspector stats"));
    }
    if (command == "series") {
        ctx.cl.allow_only({"media-db", "library", "key"});
        ctx.max_words(3);
        // C++ does not fix the order in which the two arguments are evaluated, so with both
        // --library and --key missing either one may be named in the error.
        return print(
            ctx,
            checked(repo.series_overview(required_integer(ctx, "library"), required_option(ctx, "key")),
                    "media inspector series"));
    }
    if (command == "season") {
        ctx.cl.allow_only({"media-db", "library", "key", "season"});
        ctx.max_words(3);
        return print(ctx,
                     checked(repo.season_overview(required_integer(ctx, "library"),
                                                  required_option(ctx, "key"),
                                                  required_integer(ctx, "season")),
                             "media inspector season"));
    }
    if (command == "episode") {
        ctx.cl.allow_only({"media-db"});
        // One word more than the commands above, for the item id that item_word reads.
        ctx.max_words(4);
        return print(ctx, checked(repo.episode_context(item_word(ctx)), "media inspector episode"));
    }
    if (command == "playable") {
        ctx.cl.allow_only({"media-db", "db"});
        ctx.max_words(4);
        return print(ctx, checked(repo.playable_file_for_item(item_word(ctx)), "media inspector playable"));
    }
    // The word inspector has already been claimed by this point, so an unknown command is a usage
    // error and not an empty optional as in the sibling dispatchers.
    throw UsageError("unknown inspector command (catalog, stats, series, season, episode, playable)");
}

} // namespace qv::qvctl
