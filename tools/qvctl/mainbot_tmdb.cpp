// qvctl mainbot tmdb ...: the bot's TMDB cards as the bot makes them (QUIVERLY_TMDB_API_URL and
// QUIVERLY_TMDB_IMAGE_URL), with the key of the bot's config.json (else the media library's). The key
// reaches no output.

#include <fmt/format.h>

#include "bot/delivery/tmdb/tmdb_card_services.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_config_view.h"
#include "qvctl.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;

// Also the text behind "unknown " in the final error, so it must list what run_mainbot_tmdb
// accepts.
constexpr const char* kTmdbCommands = "mainbot tmdb command (parse, folder, season, poster, cache)";

/// The process's cards, after the configuration load has sized the poster cache.
bot::tmdb::TmdbCards& cards()
{
    // The pointer form of dynamic_cast gives null both when no card service is set and when the
    // service is of another type, so one test covers both. The object belongs to the bot services;
    // callers only borrow it.
    auto* cards = dynamic_cast<bot::tmdb::TmdbCards*>(bot::bot_services().tmdb_cards);
    if (cards == nullptr)
        throw Failure("TMDB cards not in this build");
    return *cards;
}

// Key and threshold for one lookup. A typed --threshold wins over the configured one: with 80 in
// the configuration, --threshold 60 gives 60.
bot::TmdbLookup lookup(const Context& ctx)
{
    const auto view = bot::BotConfigSource(bot::bot_config_options(nullptr)).get();
    bot::TmdbLookup out;
    out.api_key = view->tmdb_api_key;
    out.threshold = ctx.cl.integer("threshold").value_or(view->tmdb_match_threshold);
    return out;
}

// Finding nothing is a normal result and prints null. Otherwise the JSON form is the whole
// enrichment and the text only its caption, empty when there is none.
int print_enrichment(const Context& ctx, const std::shared_ptr<const json>& found)
{
    if (!found)
        return ctx.print(nullptr, "null");
    return ctx.print(*found, found->value("caption", ""));
}

// Works on the name alone: no lookup is built, so neither key nor threshold plays a part.
int parse(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto& name = ctx.cl.word(3, "NAME");
    auto& service = cards();
    const auto [title, year] = service.parse_folder_title_year(name);
    const auto season = service.parse_season_number(name);
    json out{{"title", title}, {"year", year ? json(*year) : json(nullptr)}, {"season", nullptr}};
    // Season stays null both when parsing reports an error and when it succeeds without finding a
    // number; a found 2 is written as 2.
    if (season.ok() && season.value())
        out["season"] = *season.value();
    return ctx.print(out, out.dump());
}

int folder(const Context& ctx)
{
    ctx.cl.allow_only({"type", "threshold"});
    ctx.max_words(4);
    const auto& name = ctx.cl.word(3, "NAME");
    // Defaults to movie, and any other value than the two known ones is refused before the card
    // service is touched.
    const auto type = ctx.cl.option("type").value_or("movie");
    if (type != "movie" && type != "series")
        throw UsageError("--type must be movie or series");
    auto& service = cards();
    return print_enrichment(ctx, service.enrich_folder(name, type, lookup(ctx)));
}

// Both names go to the service as typed; the season is not turned into a number here.
int season(const Context& ctx)
{
    ctx.cl.allow_only({"threshold"});
    ctx.max_words(5);
    const auto& series = ctx.cl.word(3, "SERIES");
    const auto& season = ctx.cl.word(4, "SEASON");
    auto& service = cards();
    return print_enrichment(ctx, service.enrich_season(series, season, lookup(ctx)));
}

int poster(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const auto& ref = ctx.cl.word(3, "REF");
    auto& service = cards();
    (void)lookup(ctx); // the configuration load sizes the poster cache
    // Download, normalise and wrap run in turn. An empty download skips normalising, and
    // poster_media still gets the empty value; a null from it is the single point where the
    // command reports that there is no poster.
    const auto downloaded = service.download_best_poster(ref);
    const auto normalised = downloaded.empty() ? std::string() : service.normalize_poster_image(downloaded);
    const auto media = service.poster_media(normalised);
    if (!media)
        throw Failure("no poster for " + ref);
    const auto path = media->path().string();
    return ctx.print({{"path", path}}, path);
}

int cache(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    auto& service = cards();
    const auto stats = service.posters().stats();
    // The row count may be absent. It is then printed as null, which keeps an unavailable count
    // apart from a cache with 0 rows.
    const auto rows = service.enricher().file_cache().row_count();
    const json out{
        {"rows", rows ? json(*rows) : json(nullptr)}, {"posters", stats.files}, {"bytes", stats.bytes}};
    return ctx.print(out, out.dump());
}

} // namespace

// The command is word 2, after "mainbot" and "tmdb", and handlers read their operands from word 3
// on. Each one restricts options itself, so --threshold is accepted by folder and season but not
// by parse, poster or cache.
int run_mainbot_tmdb(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, kTmdbCommands);
    if (command == "parse")
        return parse(ctx);
    if (command == "folder")
        return folder(ctx);
    if (command == "season")
        return season(ctx);
    if (command == "poster")
        return poster(ctx);
    if (command == "cache")
        return cache(ctx);
    throw UsageError(std::string("unknown ") + kTmdbCommands);
}

} // namespace qv::qvctl
