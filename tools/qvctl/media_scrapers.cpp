// qvctl media tmdb|nfo|local-images: the metadata providers run once from a shell, as the scanner runs
// them. The TMDB key comes from the media settings, never from an argument, and reaches no output.
#include <cstdlib>

#include "base/text/ascii.h"
#include "media/scrapers/local_image_scraper.h"
#include "media/scrapers/nfo_scraper.h"
#include "media/scrapers/tmdb_scraper.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/media_settings.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace scrapers = media::scrapers;

// Turns a provider outcome into a normal return or a Failure. No match counts as a normal return,
// so the callers go on to print the record; each of them calls this before touching it.
void check_tmdb(const scrapers::ScrapeResult& result)
{
    // There is no default case, so an outcome added to the enum needs its own line here; without
    // one it would pass as a success.
    switch (result.outcome) {
    case scrapers::ScrapeOutcome::found:
    case scrapers::ScrapeOutcome::none:
        return;
    case scrapers::ScrapeOutcome::unreachable:
        throw Failure("TMDb non raggiungibile: " + result.reason);
    case scrapers::ScrapeOutcome::refused:
        // The refusal reports the status number, where the other two errors carry the provider's
        // reason.
        throw Failure("TMDb: chiave API rifiutata (" + std::to_string(result.status) + ")");
    case scrapers::ScrapeOutcome::failed:
        throw Failure("TMDb: risposta non valida: " + result.reason);
    }
}

/// The scraper context of the media settings; a missing key stops here, before any request.
scrapers::ScraperContext tmdb_context(const Context& ctx)
{
    // The key and both locale settings come from the database chosen on the command line, so each
    // tmdb command needs that database even though the lookup itself is remote.
    const auto db = media_db_option(ctx);
    scrapers::ScraperContext context;
    context.tmdb_api_key = checked(storage::media::get_setting(db, "tmdb_api_key"), "media settings");
    context.language = checked(storage::media::get_setting(db, "metadata_language", "it"), "media settings");
    context.country = checked(storage::media::get_setting(db, "metadata_country", "IT"), "media settings");
    // A key made only of blanks counts as missing. The trim serves this test alone; the context
    // keeps the stored text.
    if (text::trim_ascii(context.tmdb_api_key).empty())
        throw Failure("TMDb: chiave API mancante (tmdb_api_key)");
    return context;
}

// Returns --type if it is in the caller's list. The default "movie" goes through the same test, so
// a list without it would make the option mandatory.
std::string type_option(const Context& ctx, std::initializer_list<const char*> allowed)
{
    const auto type = ctx.cl.option("type").value_or("movie");
    for (const char* name : allowed)
        if (type == name)
            return type;
    // Joins the accepted names for the message: movie and tv give "--type takes movie|tv".
    std::string names;
    for (const char* name : allowed) {
        if (!names.empty())
            names += '|';
        names += name;
    }
    throw UsageError("--type takes " + names);
}

// Keeps an absent option distinct from a number, so each caller picks its own fallback: 10 for the
// limit, 0 for the minimum score, and no year at all.
std::optional<int> int_option(const Context& ctx, const char* name)
{
    if (const auto value = ctx.cl.integer(name))
        return static_cast<int>(*value);
    return std::nullopt;
}

// Reads word n as a decimal number and refuses trailing characters, so "2" passes and "2a" does
// not. A minus sign is accepted.
int number_word(const Context& ctx, std::size_t n, const char* what)
{
    const auto& word = ctx.cl.word(n, what);
    char* end = nullptr;
    const long value = std::strtol(word.c_str(), &end, 10);
    // The empty test is needed on its own: for an empty word strtol leaves end at the terminator,
    // which would otherwise read as a valid 0.
    if (word.empty() || *end != '\0')
        throw UsageError(std::string(what) + " must be a whole number");
    return static_cast<int>(value);
}

// Each branch follows the same order: allowed options, word count, positional words and type, then
// the settings and the request. A wrong option, word or type is therefore reported before the
// database or the network is touched.
int tmdb(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "tmdb command (search, identify, details, season)");
    if (command == "search") {
        ctx.cl.allow_only({"media-db", "year", "type", "limit"});
        ctx.max_words(4);
        const auto& title = ctx.cl.word(3, "title");
        const auto type = type_option(ctx, {"movie", "tv"});
        scrapers::TmdbScraper scraper(tmdb_context(ctx));
        const auto result = scraper.search(title, int_option(ctx, "year"), type, int_option(ctx, "limit").value_or(10));
        check_tmdb(result);
        return print_or_empty(ctx, result.record);
    }
    if (command == "identify") {
        ctx.cl.allow_only({"media-db", "year", "type", "min-score"});
        ctx.max_words(4);
        const auto& title = ctx.cl.word(3, "title");
        // identify also takes "series", which search and details refuse; the word is passed on to
        // the scraper as typed.
        const auto type = type_option(ctx, {"movie", "series", "tv"});
        scrapers::TmdbScraper scraper(tmdb_context(ctx));
        const auto result =
            scraper.identify(title, int_option(ctx, "year"), type, int_option(ctx, "min-score").value_or(0));
        check_tmdb(result);
        return print_or_empty(ctx, result.record);
    }
    if (command == "details") {
        ctx.cl.allow_only({"media-db", "type"});
        ctx.max_words(4);
        const auto& id = ctx.cl.word(3, "TMDB id");
        const auto type = type_option(ctx, {"movie", "tv"});
        scrapers::TmdbScraper scraper(tmdb_context(ctx));
        const auto result = scraper.details(id, type);
        check_tmdb(result);
        return print_or_empty(ctx, result.record);
    }
    if (command == "season") {
        ctx.cl.allow_only({"media-db"});
        ctx.max_words(5);
        const auto& id = ctx.cl.word(3, "TMDB id of the series");
        // The season is parsed before the scraper is built, so a mistyped number ends the command
        // without reading the key.
        const int season = number_word(ctx, 4, "season number");
        scrapers::TmdbScraper scraper(tmdb_context(ctx));
        const auto result = scraper.season_details(id, season);
        check_tmdb(result);
        return print_or_empty(ctx, result.record);
    }
    throw UsageError("unknown tmdb command (search, identify, details, season)");
}

// Looks up the metadata for one media file from local paths. No media database is opened, which is
// why media-db is not among the allowed options.
int nfo(const Context& ctx)
{
    ctx.cl.allow_only({"folder"});
    ctx.max_words(3);
    const auto file = typed_path(ctx.cl.word(2, "media file"));
    // Without --folder the scraper receives an empty string as its second path.
    const auto folder = ctx.cl.option("folder") ? typed_path(*ctx.cl.option("folder")).string() : std::string();
    const auto result = scrapers::NfoScraper().identify_from_paths(file.string(), folder);
    // Only a failed outcome is an error here; any other falls through to the print, where an empty
    // record shows as {}.
    if (result.outcome == scrapers::ScrapeOutcome::failed)
        throw Failure(result.reason);
    return print_or_empty(ctx, result.record);
}

int local_images(const Context& ctx)
{
    // The empty list means this command has no options of its own, only the folder word.
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const auto folder = typed_path(ctx.cl.word(2, "folder"));
    // The scraper returns the JSON itself, with no outcome to check, so a folder without results
    // is seen only as empty output.
    return print_or_empty(ctx, scrapers::LocalImageScraper().images_for_path(folder.string()));
}

} // namespace

// Shared by the commands above, and outside the unnamed namespace so that other files can link to
// it. Null, an empty array and an empty object are all printed as {}, which gives scripts an
// object to parse even when nothing was found.
int print_or_empty(const Context& ctx, const nlohmann::json& record)
{
    const json shown = record.empty() ? json::object() : record;
    return ctx.print(shown, shown.dump(2));
}

// As with the scan commands, an empty optional says that the word belongs to none of these and
// nothing was run.
std::optional<int> run_media_scrapers(const Context& ctx, const std::string& command)
{
    if (command == "tmdb")
        return tmdb(ctx);
    if (command == "nfo")
        return nfo(ctx);
    if (command == "local-images")
        return local_images(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
