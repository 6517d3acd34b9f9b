// qvctl media identify | edit: the inspector's "Associa" and its manual metadata editor from a shell, on
// the same jobs the window runs (the series' seasons and episodes included, run to their end here).
#include "base/http/http_client.h"
#include "base/text/unicode.h"
#include "media/inspector/identification.h"
#include "media/inspector/manual_edit.h"
#include "media/inspector/series_apply.h"
#include "media/scrapers/tmdb_scraper.h"
#include "qvctl.h"
#include "rename_options.h"
#include "storage/media/media_settings.h"
#include "storage/media/tasks.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace mi = media::inspector;
namespace sm = storage::media;

// Absent, zero and negative ids all end in the same usage error, so a returned id is above zero.
std::int64_t item_option(const Context& ctx)
{
    const auto id = ctx.cl.integer("item");
    if (!id || *id <= 0)
        throw UsageError("--item ID is required");
    return static_cast<std::int64_t>(*id);
}

// Keeps two failures apart: a query that fails is reported through checked, while a query that
// finds nothing leaves the optional empty and becomes a Failure naming the id.
json item_row(const sm::MediaDb& db, std::int64_t id)
{
    auto row = checked(sm::media_item_row(db, id), "media item");
    if (!row)
        throw Failure("media item " + std::to_string(id) + " non trovato");
    return *row;
}

// The command line, the row and the API key are all checked before the association starts. The
// TMDb id then comes from --tmdb or from the first search result, associate_item stores it, and a
// series gets a second stage of its own that can fail separately.
int identify(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "item", "tmdb", "query", "year", "type"});
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    const auto id = item_option(ctx);
    const auto tmdb_id = ctx.cl.option("tmdb");
    const auto query = ctx.cl.option("query");
    // The two flags are equal when both options are given or neither is, so exactly one passes:
    // --tmdb alone compares true with false and goes on.
    if (tmdb_id.has_value() == query.has_value())
        throw UsageError("give either --tmdb TMDB_ID or --query TEXT");
    std::string type = ctx.cl.option("type").value_or("");
    if (!type.empty() && type != "movie" && type != "tv")
        throw UsageError("--type takes movie|tv");
    const auto row = item_row(db, id);
    const auto settings = checked(sm::get_settings(db), "media settings");
    const auto context = mi::tmdb_context(settings);
    // A key made of spaces counts as missing, because it is trimmed before the test.
    if (text::trim_unicode(context.tmdb_api_key).empty())
        throw Failure("TMDb: chiave API mancante (tmdb_api_key)");
    media::scrapers::TmdbScraper tmdb(context);
    http::HttpClient http;

    mi::AssociationRequest request;
    request.row = row;
    request.settings = settings;
    // A missing type and one that is not a string, such as null, both read as "", so get is called
    // on a real string.
    const auto row_type = row.value("type", json("")).is_string() ? row["type"].get<std::string>() : "";
    std::optional<int> year;
    if (const auto given = ctx.cl.integer("year"))
        year = static_cast<int>(*given);
    if (query) {
        // The search speaks the rows' vocabulary, "series" or "movie", so --type tv is turned into
        // "series". Without --type the row's own type goes in, and a missing year is passed as
        // empty text.
        const auto searched =
            mi::search_tmdb_with_fallbacks(tmdb,
                                           *query,
                                           year ? std::to_string(*year) : "",
                                           type.empty() ? row_type : (type == "tv" ? "series" : "movie"));
        if (!searched.failure.empty())
            throw Failure("TMDb non raggiungibile: " + searched.failure);
        if (searched.results.empty())
            throw Failure("Nessun risultato TMDb.");
        // Just the first result is used; the test for an empty list above is what makes front()
        // valid.
        const auto& best = searched.results.front();
        request.tmdb_id = best.value("provider_id", "");
        request.media_type = best.value("media_type", "");
        request.query = searched.query;
        // The year the search reports wins, and the one from --year stands in when it reports
        // none.
        request.year = searched.year ? searched.year : year;
    } else {
        request.tmdb_id = *tmdb_id;
        // Here the mapping runs the other way: the row's type is translated by tmdb_type, while
        // --type is already in TMDb's words and goes in as given.
        request.media_type = type.empty() ? media::scrapers::tmdb_type(row_type) : type;
        request.query = row.value("title", json("")).is_string() ? row["title"].get<std::string>() : "";
        request.year = year;
    }
    const auto result = mi::associate_item(
        db, tmdb, http, request, [](int percent, const std::string& text) { print_progress(percent, text); });
    if (!result.ok())
        throw Failure(result.message);
    // The id shown is the one in the association's details, not the one requested. A missing
    // provider_id becomes "", which the text line at the end can still read as a string.
    json out{{"ok", true}, {"item", id}, {"tmdb_id", result.details.value("provider_id", json(""))}};
    // A series also gets its seasons and episodes, as the window's background job writes them.
    const bool series = row_type == "series" || (row_type.empty() && request.media_type == "tv");
    // The row's own type decides whenever it has one. A row typed "movie" that is identified with
    // --type tv gets no series step; the request's type counts just for a row without a type.
    if (series) {
        const auto applied = mi::apply_series_metadata(db, tmdb, http, row, result.details, settings);
        out["series"] = {{"ok", applied.ok}, {"message", applied.message}};
        // The association has already succeeded at this point, so the output keeps the item and
        // its TMDb id, and the failure shows as ok false and exit code 1 instead of a Failure.
        if (!applied.ok) {
            out["ok"] = false;
            ctx.print(out, applied.message);
            return 1;
        }
    }
    // The row is read again because `row` still holds the title from before the association.
    const auto after = item_row(db, id);
    out["title"] = after.value("title", json(""));
    out["message"] = result.message;
    return ctx.print(out,
                     after.value("title", std::string()) + "\ttmdb " + out["tmdb_id"].get<std::string>());
}

// Starts from the values the item already has and lays the given options over them, so an omitted
// option keeps its field. The whole set is then validated once and saved once.
int edit(const Context& ctx)
{
    ctx.cl.allow_only({"media-db",
                       "item",
                       "title",
                       "year",
                       "overview",
                       "genres",
                       "rating",
                       "tmdb",
                       "extra",
                       "poster",
                       "backdrop"});
    ctx.max_words(2);
    const auto db = media_db_option(ctx);
    const auto id = item_option(ctx);
    const auto row = item_row(db, id);
    const auto meta = checked(mi::metadata_row_for_dialog(db, id), "media metadata");
    auto fields = mi::manual_prefill(row, meta);
    // Tests for presence and not for content: an option given with empty text replaces the field
    // with empty text.
    const auto take = [&](const char* name, std::string& field) {
        if (const auto value = ctx.cl.option(name))
            field = *value;
    };
    take("title", fields.title);
    take("year", fields.year);
    take("overview", fields.overview);
    take("genres", fields.genres);
    take("rating", fields.rating);
    take("tmdb", fields.provider_id);
    take("extra", fields.extra);
    if (const auto poster = ctx.cl.option("poster"))
        fields.poster_path = typed_path(*poster).string();
    if (const auto backdrop = ctx.cl.option("backdrop"))
        fields.backdrop_path = typed_path(*backdrop).string();
    // Validation covers the merged fields, prefilled ones included, and a failure here leaves
    // before save_manual_values is reached.
    const auto values = mi::manual_values(fields);
    if (!values.ok())
        throw Failure(values.error().message);
    const auto saved = checked(mi::save_manual_values(db, id, row, *values), "manual metadata");
    // Warnings arrive from a save that has returned its result, so they do not throw. They go out
    // as error lines and also turn ok false and the exit code to 1.
    for (const auto& warning : saved.warnings)
        print_error_line(warning);
    const json out{
        {"ok", saved.warnings.empty()}, {"item", id}, {"images", saved.images}, {"warnings", saved.warnings}};
    ctx.print(out, "saved item " + std::to_string(id) + ", images " + std::to_string(saved.images));
    return saved.warnings.empty() ? 0 : 1;
}

} // namespace

// An empty optional means the command is not one of these two, which the caller could not tell
// from an exit code such as 0.
std::optional<int> run_media_identify(const Context& ctx, const std::string& command)
{
    if (command == "identify")
        return identify(ctx);
    if (command == "edit")
        return edit(ctx);
    return std::nullopt;
}

} // namespace qv::qvctl
