/*
 * Moves the inspector's slow TMDB, database and image work off the calling thread. Each worker
 * takes its inputs by value at construction, builds the network objects it needs inside `run`,
 * calls one function of the media layer and reports the outcome in a single closing signal.
 * Standard exceptions become that same signal with failure values, so a receiver handles both
 * outcomes in one place. Structured results travel as JSON text.
 */
#include "pages/inspector/workers/identify_workers.h"

#include <exception>
#include <utility>

#include "base/http/http_client.h"
#include "media/inspector/image_sync.h"
#include "media/inspector/series_apply.h"
#include "media/writeback/cover_sync.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// The generation is not used by the search; it comes back unchanged with the answer, so a receiver
// can tell which request the answer belongs to.
TmdbSearchWorker::TmdbSearchWorker(int generation,
                                   mi::Settings settings,
                                   std::string title,
                                   std::string year,
                                   std::string item_type,
                                   std::optional<media::scrapers::TmdbEndpoints> endpoints,
                                   QObject* parent)
    : QThread(parent)
    , m_generation(generation)
    , m_settings(std::move(settings))
    , m_title(std::move(title))
    , m_year(std::move(year))
    , m_type(std::move(item_type))
    , m_endpoints(std::move(endpoints))
{}

void TmdbSearchWorker::run()
{
    try {
        media::scrapers::TmdbScraper tmdb(mi::tmdb_context(m_settings), m_endpoints);
        const auto found = mi::search_tmdb_with_fallbacks(tmdb, m_title, m_year, m_type);
        // The query and year reported are those the search returned, which may differ from the
        // ones passed in; a result without a year gives an empty string. `failure` can carry text
        // here too, so a receiver has to look at it even when nothing was thrown.
        Q_EMIT searched(m_generation,
                        qs(found.query),
                        found.year ? QString::number(*found.year) : QString(),
                        qs(found.results.dump()),
                        qs(found.failure));
    } catch (const std::exception& e) {
        // The original title and year stand in for the search's own, and "[]" keeps the results
        // parseable as an empty list.
        Q_EMIT searched(m_generation, qs(m_title), qs(m_year), QStringLiteral("[]"), qs(e.what()));
    }
}

TmdbAssociationWorker::TmdbAssociationWorker(storage::media::MediaDb media,
                                             mi::AssociationRequest request,
                                             std::optional<media::scrapers::TmdbEndpoints> endpoints,
                                             QObject* parent)
    : QThread(parent)
    , m_media(std::move(media))
    , m_request(std::move(request))
    , m_endpoints(std::move(endpoints))
{}

void TmdbAssociationWorker::run()
{
    try {
        // The scraper and the HTTP client are locals of `run`, so they are created, used and
        // destroyed on the worker thread.
        media::scrapers::TmdbScraper tmdb(mi::tmdb_context(m_request.settings), m_endpoints);
        http::HttpClient http;
        const auto result =
            mi::associate_item(m_media, tmdb, http, m_request, [this](int percent, const std::string& text) {
                // Progress goes out as a signal because the receiver may live on another thread,
                // where an automatic connection queues it.
                Q_EMIT progress(percent, qs(text));
            });
        // The failure kind crosses as a plain int, so a receiver must cast it back to
        // `AssociationFailure`.
        Q_EMIT associated(int(result.failure), qs(result.message), qs(result.details.dump()));
    } catch (const std::exception& e) {
        // Any standard exception is reported as a `write` failure, even one thrown while the
        // scraper was being set up; "{}" keeps the details parseable.
        Q_EMIT associated(int(mi::AssociationFailure::write),
                          QStringLiteral("Associazione non salvata: ") + qs(e.what()),
                          QStringLiteral("{}"));
    }
}

SeriesMetadataApplyWorker::SeriesMetadataApplyWorker(storage::media::MediaDb media,
                                                     nlohmann::json row_data,
                                                     nlohmann::json details,
                                                     mi::Settings settings,
                                                     std::optional<media::scrapers::TmdbEndpoints> endpoints,
                                                     QObject* parent)
    : QThread(parent)
    , m_media(std::move(media))
    , m_row(std::move(row_data))
    , m_details(std::move(details))
    , m_settings(std::move(settings))
    , m_endpoints(std::move(endpoints))
{}

void SeriesMetadataApplyWorker::run()
{
    try {
        media::scrapers::TmdbScraper tmdb(mi::tmdb_context(m_settings), m_endpoints);
        http::HttpClient http;
        const auto result = mi::apply_series_metadata(m_media, tmdb, http, m_row, m_details, m_settings);
        // A refusal without an exception also arrives here, with `ok` false and its reason in the
        // message.
        Q_EMIT finished_result(result.ok, qs(result.message));
    } catch (const std::exception& e) {
        Q_EMIT finished_result(false, qs(e.what()));
    }
}

ImmediateImageSyncWorker::ImmediateImageSyncWorker(storage::media::MediaDb media,
                                                   std::int64_t library_id,
                                                   std::vector<std::int64_t> item_ids,
                                                   CoverSyncFactory make_cover_sync,
                                                   QObject* parent)
    : QThread(parent)
    , m_media(std::move(media))
    , m_library_id(library_id)
    , m_item_ids(std::move(item_ids))
    , m_make_cover_sync(std::move(make_cover_sync))
{}

void ImmediateImageSyncWorker::run()
{
    try {
        // `job` owns the uploader outside the callback, which hands out only a raw pointer. That
        // pointer stays valid until the `try` block ends, so it covers the whole sync.
        std::shared_ptr<media::writeback::CoverSync> job;
        // The uploader is made only when the settings ask for uploads and there is work.
        const auto result =
            mi::sync_item_images(m_media, m_library_id, m_item_ids, [&]() -> media::writeback::CoverSync* {
                // Repeated calls reuse the first uploader. With no factory, or one that returned
                // null, the callback yields null, and a factory that returned null is asked again
                // next time.
                if (!job && m_make_cover_sync)
                    job = m_make_cover_sync(m_library_id);
                return job.get();
            });
        Q_EMIT finished_result(result.ok, qs(result.message));
    } catch (const std::exception& e) {
        Q_EMIT finished_result(false, qs(e.what()));
    }
}

} // namespace qv::pages::inspector
