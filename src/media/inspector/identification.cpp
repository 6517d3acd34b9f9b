#include "media/inspector/identification.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "media/catalog/artwork.h"
#include "media/scrapers/tmdb_scraper.h"
#include "storage/media/images.h"
#include "storage/media/items.h"
#include "storage/media/media_call.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/media_settings.h"
#include "storage/media/tasks.h"

namespace qv::media::inspector {

namespace {

namespace sm = storage::media;
using nlohmann::json;

auto logger()
{
    return log::get("media_inspector_tab");
}

constexpr const char* kBracketYear = R"([\(\[]((?:19|20)\d{2})[\)\]])";

std::string row_text(const json& row, std::string_view key)
{
    if (!row.is_object())
        return {};
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number_integer())
        return std::to_string(found->get<std::int64_t>());
    if (found->is_number())
        return fmt::format("{}", found->get<double>());
    return found->dump();
}

std::optional<std::int64_t> row_int(const json& row, std::string_view key)
{
    if (!row.is_object())
        return std::nullopt;
    const auto found = row.find(key);
    if (found == row.end() || found->is_null())
        return std::nullopt;
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (found->is_number())
        return static_cast<std::int64_t>(found->get<double>());
    if (found->is_string()) {
        const auto text = text::trimmed_unicode(found->get<std::string>());
        try {
            std::size_t used = 0;
            const auto value = std::stoll(text, &used);
            if (used == text.size())
                return value;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::string collapse_spaces(std::string_view text)
{
    return std::string(text::trim_unicode(replace_all_literal(text::cached_regex(R"(\s+)"), text, " ")));
}

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> year_number(std::string_view year)
{
    if (!all_digits(year) || year.size() > 9)
        return std::nullopt;
    return std::stoi(std::string(year));
}

/// The suffix of a TMDB file path, else the fallback.
std::string path_suffix(std::string_view path, std::string_view fallback)
{
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::string(fallback);
    return std::string(name.substr(dot));
}

std::string item_base_name(const json& row)
{
    auto base = row_text(row, "file_name");
    return base.empty() ? row_text(row, "title") : base;
}

std::string extra_text(const json& details, std::string_view key)
{
    const auto extra = details.find("extra");
    return extra == details.end() ? std::string() : row_text(*extra, key);
}

} // namespace

QueueKey queue_key(const json& row)
{
    if (!row.is_object() || row.empty())
        return {0, "", "", ""};
    auto title = row_text(row, "title");
    if (title.empty())
        title = row_text(row, "file_name");
    return {
        row_int(row, "library_id").value_or(0), row_text(row, "series_key"), row_text(row, "type"), title};
}

QueryYear normalized_query_and_year(std::string_view title, std::string_view year)
{
    std::string query(text::trim_unicode(title));
    std::string found(text::trim_unicode(year));
    if (found.empty()) {
        const auto& bracket = text::cached_regex(kBracketYear);
        if (const auto match = bracket.search(query)) {
            found = std::string(match->group(1));
            query = replace_all_literal(
                text::cached_regex(std::string(R"(\s*)") + kBracketYear + R"(\s*)"), query, " ");
        }
    }
    return {collapse_spaces(query), found};
}

std::vector<SearchCandidate> search_candidates(std::string_view title, std::string_view year)
{
    const auto query = collapse_spaces(title);
    const auto number = year_number(text::trim_unicode(year));
    std::vector<SearchCandidate> wanted{{query, number}, {query, std::nullopt}};
    auto cleaned = replace_all_literal(text::cached_regex(kBracketYear), query, " ");
    cleaned = replace_all_literal(text::cached_regex(R"(\b(?:19|20)\d{2}\b)"), cleaned, " ");
    cleaned = collapse_spaces(cleaned);
    if (!cleaned.empty() && cleaned != query) {
        wanted.push_back({cleaned, number});
        wanted.push_back({cleaned, std::nullopt});
    }
    std::vector<SearchCandidate> out;
    std::set<std::pair<std::string, std::optional<int>>> tried;
    for (auto& candidate : wanted) {
        if (candidate.query.empty())
            continue;
        if (tried.emplace(text::to_lower(candidate.query), candidate.year).second)
            out.push_back(std::move(candidate));
    }
    return out;
}

std::string search_media_type(std::string_view item_type)
{
    return item_type == "season" || item_type == "series" || item_type == "episode" ? "tv" : "movie";
}

SearchOutcome search_tmdb_with_fallbacks(scrapers::TmdbScraper& tmdb,
                                         std::string_view title,
                                         std::string_view year,
                                         std::string_view item_type,
                                         int limit)
{
    const auto type = search_media_type(item_type);
    for (const auto& candidate : search_candidates(title, year)) {
        auto found = tmdb.search(candidate.query, candidate.year, type, limit);
        if (!found.answered()) {
            SearchOutcome failed{
                collapse_spaces(title), year_number(text::trim_unicode(year)), json::array(), {}};
            failed.failure = found.reason.empty() ? scrapers::outcome_name(found.outcome) : found.reason;
            return failed;
        }
        if (found.record.is_array() && !found.record.empty())
            return {candidate.query, candidate.year, std::move(found.record), {}};
    }
    return {collapse_spaces(title), year_number(text::trim_unicode(year)), json::array(), {}};
}

std::vector<json> series_level_queue(const sm::MediaDb& media,
                                     const std::vector<json>& rows,
                                     const std::set<QueueKey>& associated)
{
    std::vector<json> out;
    std::set<QueueKey> seen;
    for (const auto& source : rows) {
        json row = source;
        const auto type = row_text(row, "type");
        if (type == "episode") {
            if (const auto id = row_int(row, "id")) {
                auto series = sm::series_for_episode_item(media, *id);
                if (series.ok() && series->has_value())
                    row = **series;
            }
        } else if (type == "season" && !row_text(row, "series_key").empty()) {
            auto series =
                sm::series_item_for_key(media, row_int(row, "library_id"), row_text(row, "series_key"));
            if (series.ok() && series->has_value())
                row = **series;
        }
        const auto key = queue_key(row);
        if (associated.count(key) != 0 || !seen.insert(key).second)
            continue;
        out.push_back(std::move(row));
    }
    return out;
}

Result<IdentifyQueue> load_identify_queue(const sm::MediaDb& media,
                                          std::optional<std::int64_t> library_id,
                                          std::optional<std::int64_t> item_id,
                                          const std::optional<std::vector<json>>& handed,
                                          const std::set<QueueKey>& associated)
{
    std::vector<json> source;
    if (handed && !handed->empty()) {
        // An opener's rows may carry only some columns: each is read again by its id when it has one.
        for (const auto& row : *handed) {
            const auto id = row_int(row, "id");
            auto stored =
                id ? sm::media_item_row(media, *id) : Result<std::optional<json>>(std::optional<json>{});
            source.push_back(stored.ok() && stored->has_value() ? **stored : row);
        }
    } else {
        QV_TRY(auto listed, sm::list_manual_identify_items(media, library_id, 500));
        source = std::move(listed);
    }
    IdentifyQueue queue{series_level_queue(media, source, associated), 0};
    if (!item_id || *item_id == 0)
        return queue;
    for (std::size_t i = 0; i < queue.rows.size(); ++i)
        if (row_int(queue.rows[i], "id") == item_id) {
            queue.index = i;
            return queue;
        }
    QV_TRY(auto own, sm::media_item_row(media, *item_id));
    if (own) {
        auto head = series_level_queue(media, {*own});
        if (!head.empty())
            queue.rows.insert(queue.rows.begin(), std::move(head.front()));
    }
    return queue;
}

ImageMode image_mode(const Settings& settings, const std::optional<sm::MediaLibrary>& library)
{
    const auto found = settings.find("tmdb_live_scraper_images");
    const bool setting_live = found == settings.end() || text::trimmed_unicode(found->second) == "1";
    if (!library)
        return {setting_live, true, false};
    return {setting_live && library->live_scraper_images,
            library->download_season_images,
            library->download_episode_images};
}

std::filesystem::path image_cache_root(const sm::MediaDb& media, const Settings& settings)
{
    const auto found = settings.find("image_cache_dir");
    return sm::safe_image_cache_dir(media, found == settings.end() ? std::string_view() : found->second);
}

std::string tmdb_image_url(std::string_view image_base, std::string_view path, std::string_view size)
{
    if (path.empty())
        return {};
    if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0)
        return std::string(path);
    std::string base(image_base);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/" + std::string(size) + (path.front() == '/' ? "" : "/") + std::string(path);
}

Result<void> register_tmdb_image(const sm::MediaDb& media,
                                 http::HttpClient& http,
                                 const ImageSpec& image,
                                 bool live,
                                 const std::filesystem::path& cache_root)
{
    sm::ImageRegistration entry{
        image.type, {}, image.provider, image.url, image.desired_name, live ? "remote_url" : ""};
    QV_TRY_VOID(sm::upsert_image(media, image.item_id, entry));
    if (live)
        return ok_result();
    auto local = catalog::download_tmdb_image(http, image.url, cache_root, image.bucket, image.desired_name);
    if (!local.ok()) {
        logger()->warn("{}{}", image.warning, local.error().message);
        return ok_result();
    }
    entry.local_path = *local;
    return sm::upsert_image(media, image.item_id, entry);
}

std::string tmdb_path_suffix(std::string_view path, std::string_view fallback)
{
    return path_suffix(path, fallback);
}

scrapers::ScraperContext tmdb_context(const Settings& settings)
{
    const auto get = [&](const char* key, const char* fallback) {
        const auto found = settings.find(key);
        return found == settings.end() || found->second.empty() ? std::string(fallback) : found->second;
    };
    scrapers::ScraperContext context;
    context.language = get("metadata_language", "it");
    context.country = get("metadata_country", "IT");
    context.tmdb_api_key = get("tmdb_api_key", "");
    context.image_cache_dir = get("image_cache_dir", "");
    return context;
}

AssociationResult associate_item(const sm::MediaDb& media,
                                 scrapers::TmdbScraper& tmdb,
                                 http::HttpClient& http,
                                 const AssociationRequest& request,
                                 const AssociationProgress& progress)
{
    const auto report = [&](int percent, const std::string& status) {
        if (progress)
            progress(percent, status);
    };
    AssociationResult result;
    const auto item_id = row_int(request.row, "id").value_or(0);
    if (item_id == 0 || text::trim_unicode(request.tmdb_id).empty()) {
        result.failure = AssociationFailure::no_details;
        result.message = "Seleziona un risultato TMDb.";
        return result;
    }
    report(35, "Scarico dettagli TMDb...");
    const auto type = request.media_type.empty() ? row_text(request.row, "type") : request.media_type;
    auto fetched =
        tmdb.details(std::string(text::trim_unicode(request.tmdb_id)), type, request.query, request.year);
    if (!fetched.answered()) {
        result.failure = AssociationFailure::unreachable;
        result.message =
            "TMDb non raggiungibile: " +
            (fetched.reason.empty() ? std::string(scrapers::outcome_name(fetched.outcome)) : fetched.reason);
        return result;
    }
    if (!fetched.record.is_object() || fetched.record.empty()) {
        result.failure = AssociationFailure::no_details;
        result.message = "Impossibile scaricare i dettagli TMDb.";
        return result;
    }
    const json& details = fetched.record;
    result.details = details;
    const auto write_failed = [&](const Error& error) {
        result.failure = AssociationFailure::write;
        result.message = "Associazione non salvata: " + error.message;
        return result;
    };

    report(50, "Salvo metadata principali...");
    auto saved = sm::immediate_write(media, "associazione TMDb", [&](storage::sqlite::Database& db) {
        sm::upsert_metadata(db, item_id, "tmdb", details);
        sm::update_item_from_metadata(db, item_id, details);
    });
    if (!saved.ok())
        return write_failed(saved.error());

    const auto library_id = row_int(request.row, "library_id");
    std::optional<sm::MediaLibrary> library;
    if (library_id) {
        auto read = sm::get_library(media, *library_id);
        if (read.ok())
            library = *read;
    }
    const auto mode = image_mode(request.settings, library);
    const auto cache_root = image_cache_root(media, request.settings);
    const auto base = item_base_name(request.row);
    const auto register_one = [&](const std::string& kind,
                                  const std::string& path,
                                  const char* default_suffix,
                                  const char* warning) -> Result<void> {
        ImageSpec image{item_id,
                        kind,
                        "tmdb",
                        tmdb_image_url(tmdb.image_base(), path, "original"),
                        sm::media_sidecar_file_name(base, kind, path_suffix(path, default_suffix)),
                        std::to_string(item_id),
                        warning};
        return register_tmdb_image(media, http, image, mode.live, cache_root);
    };
    for (const char* kind : {"poster", "backdrop"}) {
        report(50, fmt::format("{} {}...", mode.live ? "Registro URL immagine" : "Scarico immagine", kind));
        const auto path = extra_text(details, std::string(kind) + "_path");
        if (path.empty())
            continue;
        auto done = register_one(kind, path, ".jpg", "Download immagine associazione fallito: ");
        if (!done.ok())
            return write_failed(done.error());
    }
    const auto extra = details.find("extra");
    const auto language =
        request.settings.count("metadata_language") != 0 && !request.settings.at("metadata_language").empty()
            ? request.settings.at("metadata_language")
            : std::string("it");
    const auto logo = extra == details.end() || !extra->contains("logo_images")
                          ? std::string()
                          : catalog::best_tmdb_logo_path((*extra)["logo_images"], language);
    if (!logo.empty()) {
        report(50, mode.live ? "Registro URL clearlogo..." : "Scarico clearlogo...");
        auto done = register_one("clearlogo", logo, ".png", "Download clearlogo associazione fallito: ");
        if (!done.ok())
            return write_failed(done.error());
    }

    // The tasks last: a write that failed above leaves the item in the person's queue.
    auto completed = sm::complete_task_type_for_item(media, "manual_identify", item_id);
    if (!completed.ok())
        return write_failed(completed.error());
    const auto series_key = row_text(request.row, "series_key");
    if (row_text(request.row, "type") == "series" && !series_key.empty()) {
        auto series = sm::complete_manual_identify_for_series(media, library_id.value_or(0), series_key);
        if (!series.ok())
            logger()->debug("Pulizia coda manuale serie non riuscita: {}", series.error().message);
    }
    report(60, "Associazione salvata nel DB. Completo immagini/metadati...");
    result.message = "Metadata e immagini salvati.";
    return result;
}

} // namespace qv::media::inspector
