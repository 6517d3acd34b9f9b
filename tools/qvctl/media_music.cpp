// qvctl media tidal|genres|tags: the music metadata providers run once from a shell, as the music scan
// runs them, over the media settings and the media database's music cache. The TIDAL client id and secret
// come from the media settings only and reach no output.
#include <cstdlib>

#include "base/text/ascii.h"
#include "media/scrapers/audio_tags.h"
#include "media/scrapers/music_cache.h"
#include "media/scrapers/music_provider_settings.h"
#include "media/scrapers/musicbrainz_scraper.h"
#include "media/scrapers/tidal_music_scraper.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/media_settings.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace scrapers = media::scrapers;

// The settings are read from the database at each call, so a command that needs them twice should
// keep the value.
scrapers::MediaSettings media_settings(const Context& ctx)
{
    return checked(storage::media::get_settings(media_db_option(ctx)), "media settings");
}

// Each branch throws, which is what lets callers read a result's record right after the call
// without a return. A refusal shows the status number; the other outcomes show the reason text.
[[noreturn]] void tidal_failure(scrapers::ScrapeOutcome outcome, const std::string& reason, long status)
{
    switch (outcome) {
    case scrapers::ScrapeOutcome::unreachable:
        throw Failure("TIDAL non raggiungibile: " + reason);
    case scrapers::ScrapeOutcome::refused:
        throw Failure("TIDAL: credenziali rifiutate (" + std::to_string(status) + ")");
    default:
        throw Failure("TIDAL: richiesta non riuscita: " + reason);
    }
}

scrapers::TidalMusicScraper tidal_scraper(const Context& ctx)
{
    auto settings = scrapers::tidal_settings_from(media_settings(ctx));
    // The override changes this run's copy of the settings and is not written back.
    if (const auto country = ctx.cl.option("country"))
        settings.country_code = *country;
    // Tested before the settings are moved into the scraper below, as they must not be read after
    // that.
    if (settings.client_id.empty() || settings.client_secret.empty())
        throw Failure("Inserisci TIDAL Client ID e Client Secret.");
    return scrapers::TidalMusicScraper({}, std::move(settings), scrapers::media_db_music_cache(media_db_option(ctx)));
}

// Both commands run inside one try block because either may need a token. A token error carries
// the same outcome, reason and status as an unanswered request, so both end in tidal_failure with
// the same wording.
int tidal(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "tidal command (album, test)");
    try {
        if (command == "album") {
            ctx.cl.allow_only({"media-db", "country"});
            ctx.max_words(4);
            const auto& id = ctx.cl.word(3, "TIDAL album id");
            auto scraper = tidal_scraper(ctx);
            const auto result = scraper.album(id);
            // An answer without a record is not a failure: it passes this test and is left to
            // print_or_empty.
            if (!result.answered())
                tidal_failure(result.outcome, result.reason, result.status);
            return print_or_empty(ctx, result.record);
        }
        if (command == "test") {
            ctx.cl.allow_only({"media-db", "country"});
            ctx.max_words(3);
            auto scraper = tidal_scraper(ctx);
            const auto connection = scraper.test_connection();
            const json out{{"ok", connection.ok}, {"country", connection.country}, {"expires_at", connection.expires_at}};
            return ctx.print(out, "TIDAL ok, paese " + connection.country);
        }
    } catch (const scrapers::TidalTokenError& e) {
        tidal_failure(e.outcome(), e.what(), e.status());
    }
    // Reached when neither word matched, since both branches above return or throw.
    throw UsageError("unknown tidal command (album, test)");
}

// An album chooses the album look-up, with the artist as a further hint that may be empty. Without
// an album the artist alone is looked up.
int genres(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "album", "artist", "year"});
    ctx.max_words(2);
    const auto album = ctx.cl.option("album").value_or("");
    const auto artist = ctx.cl.option("artist").value_or("");
    if (album.empty() && artist.empty())
        throw UsageError("media genres takes --album A [--artist R] [--year Y] or --artist R");
    std::optional<int> year;
    if (const auto value = ctx.cl.integer("year"))
        year = static_cast<int>(*value);
    const auto settings = media_settings(ctx);
    scrapers::ScraperContext context;
    context.country = scrapers::music_country(settings);
    // The scraper shares the media database's music cache and takes its pause between requests
    // from the same settings that gave the country.
    scrapers::MusicBrainzScraper scraper(context, scrapers::media_db_music_cache(media_db_option(ctx)),
                                         scrapers::genre_request_interval(settings));
    // The year goes in with an album only: --artist X --year 1999 asks for the artist's genres and
    // leaves the year out.
    const auto answer = album.empty() ? scraper.genres_for_artist(artist) : scraper.genres_for_album(artist, album, year);
    switch (answer.outcome) {
    case scrapers::ScrapeOutcome::found:
        return ctx.print(json{{"genres", answer.genres}, {"source", answer.source}},
                         text::join(answer.genres, ", ") + " (" + answer.source + ")");
    // Finding no genres is an ordinary answer and prints an empty object, while the outcomes below
    // throw.
    case scrapers::ScrapeOutcome::none:
        return print_or_empty(ctx, json::object());
    case scrapers::ScrapeOutcome::unreachable:
        throw Failure("iTunes/MusicBrainz non raggiungibili: " + answer.reason);
    default:
        throw Failure("iTunes/MusicBrainz: richiesta non riuscita: " + answer.reason);
    }
}

int tags(const Context& ctx)
{
    // No option is permitted: the tags come from the file itself, and neither the settings nor the
    // database is read.
    ctx.cl.allow_only({});
    ctx.max_words(3);
    const auto file = typed_path(ctx.cl.word(2, "audio file"));
    return print_or_empty(ctx, scrapers::read_audio_tags(file));
}

} // namespace

// Returns an empty optional for a word that is none of the three, which keeps it distinct from the
// exit codes the commands return.
std::optional<int> run_media_music(const Context& ctx, const std::string& command)
{
    if (command == "tidal")
        return tidal(ctx);
    if (command == "genres")
        return genres(ctx);
    if (command == "tags")
        return tags(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
