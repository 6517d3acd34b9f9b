/*
 * Runs three library jobs, each on its own QThread: alignment with the file system, a preview of
 * the file system changes, and the pending scrape. The constructors only store their input, and
 * run() calls into media::catalog and turns the outcome into signals, with exceptions caught there
 * and reported as a failed result. Alignment takes its libraries in order, reading each one before
 * and after, writing a sync event and adding the counters to one aggregate. The helpers at the top
 * read counters and build the summaries. Each destructor waits for its thread, since run() uses
 * the object's members until it returns.
 */
#include "pages/media_library/workers/media_library_align_worker.h"

#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "media/catalog/alignment.h"
#include "media/catalog/pending_scrape.h"
#include "pages/shared/json_variant.h"
#include "storage/media/libraries.h"
#include "storage/media/sync_events.h"

namespace qv::pages::media_library {

namespace {

namespace sm = storage::media;
using nlohmann::json;
using nlohmann::ordered_json;

// Keys added up over the libraries of a run. A counter that is not listed here still appears in
// each library's own `stats` under `results`, but not in the totals.
constexpr const char* kAlignCounters[] = {"filesystem_files",
                                          "logical_filesystem_files",
                                          "checked_items",
                                          "added_items",
                                          "added_series",
                                          "updated_items",
                                          "moved_items",
                                          "renamed_items",
                                          "added_seasons",
                                          "missing_metadata",
                                          "queued_scrape",
                                          "removed_items",
                                          "removed_multipart_items",
                                          "removed_orphan_seasons",
                                          "removed_orphan_series"};

auto logger()
{
    return log::get("media_library_tab");
}

// Converts to plain json first, as that is what sync_event_int is given; the copy is made on each
// call.
std::int64_t count_of(const ordered_json& stats, const char* key)
{
    return sm::sync_event_int(json(stats), key);
}

// Reads the whole library list and picks out one id. If the list fails or lacks the id, the
// placeholders set first are returned (the id as name, 0 items), so callers always find the same
// keys and the failure is not reported.
ordered_json snapshot(const sm::MediaDb& media, std::int64_t id)
{
    ordered_json out{{"id", id}, {"name", std::to_string(id)}, {"type", ""}, {"root_path", ""}, {"items", 0}};
    if (const auto rows = sm::list_libraries(media); rows.ok())
        for (const auto& row : *rows)
            if (row.id == id) {
                // A library 12 without a name is shown as "12".
                out["name"] = row.name.empty() ? std::to_string(id) : row.name;
                out["type"] = row.type;
                out["root_path"] = row.root_path;
                out["items"] = row.item_count;
            }
    return out;
}

// Builds the text used both for the sync event and for the progress message of one library.
std::string summary_line(const ordered_json& before, const ordered_json& after, const ordered_json& stats)
{
    std::int64_t fs = count_of(stats, "logical_filesystem_files");
    // A logical count of 0 falls back to the plain file count: with 0 logical and 40 files, the
    // line says 40.
    if (fs == 0)
        fs = count_of(stats, "filesystem_files");
    // Items, orphan seasons and orphan series make one figure, so 3 + 1 + 1 is reported as 5.
    // Multipart removals are not part of it; the closing message of run() uses the same sum.
    const auto removed = count_of(stats, "removed_items") + count_of(stats, "removed_orphan_seasons") +
                         count_of(stats, "removed_orphan_series");
    return fmt::format("{} - prima {} elementi, filesystem logico {}, dopo {}. Aggiunti {}, aggiornati {}, rimossi "
                       "{}, metadata in coda {}.",
                       before.value("name", std::string()),
                       before.value("items", std::int64_t{0}),
                       fs,
                       after.value("items", std::int64_t{0}),
                       count_of(stats, "added_items"),
                       count_of(stats, "updated_items"),
                       removed,
                       count_of(stats, "queued_scrape"));
}

// Shared by all align workers in the process, and atomic so that two constructed at once on
// different threads get different numbers.
std::atomic<unsigned> g_worker_serial{0};

} // namespace

// A blank operation becomes "align". The trimmed operation also starts the run id and is stored
// with every sync event, so it must be settled before the id is formatted.
MediaLibraryAlignWorker::MediaLibraryAlignWorker(sm::MediaDb media,
                                                 std::filesystem::path index,
                                                 const std::vector<std::int64_t>& library_ids,
                                                 QObject* parent,
                                                 const QString& operation)
    : QThread(parent)
    , m_media(std::move(media))
    , m_index(std::move(index))
    , m_operation(operation.trimmed().isEmpty() ? std::string("align") : operation.trimmed().toStdString())
{
    // Ids of 0 or below are dropped. Order and duplicates are kept, so an id given twice is
    // aligned twice and counted twice in the totals.
    for (const auto id : library_ids)
        if (id > 0)
            m_ids.push_back(id);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Operation, Unix seconds and serial in hex: the tenth worker could get "align-1700000000-a".
    // The serial keeps apart workers created within the same second.
    m_run_id = fmt::format("{}-{}-{:x}", m_operation, now, ++g_worker_serial);
}

MediaLibraryAlignWorker::~MediaLibraryAlignWorker()
{
    wait();
}

void MediaLibraryAlignWorker::run()
{
    // Also covers a list whose ids were all dropped by the constructor. Past this point n is at
    // least 1, which the percentage divisions below rely on.
    if (m_ids.empty()) {
        Q_EMIT finished_result(false, QStringLiteral("Nessuna libreria selezionata."), {});
        return;
    }
    try {
        const auto n = static_cast<std::int64_t>(m_ids.size());
        ordered_json aggregate{{"libraries", n}};
        // Every counter starts as the number 0, because the adding step reads the old value with
        // get<std::int64_t>(), which throws on null.
        for (const char* key : kAlignCounters)
            aggregate[key] = 0;
        aggregate["results"] = ordered_json::array();
        for (std::int64_t i = 1; i <= n; ++i) {
            const std::int64_t id = m_ids[static_cast<std::size_t>(i - 1)];
            const auto before = snapshot(m_media, id);
            // Percentages count finished libraries: with three, the runs start at 0, 33 and 66 and
            // end at 33, 66 and 100.
            Q_EMIT progress(static_cast<int>((i - 1) * 100 / n),
                            QString::fromStdString(fmt::format("Allineamento {}/{}: {} - lettura filesystem...",
                                                               i,
                                                               n,
                                                               before.value("name", std::string()))));
            auto aligned = media::catalog::align_library_with_filesystem(m_media, m_index, id);
            // The throw leaves the loop for the catch below, so later libraries are not touched.
            // Those already aligned keep their changes and sync events, but their statistics are
            // not handed on, as the failed result carries empty details.
            if (!aligned.ok())
                throw std::runtime_error(aligned.error().message);
            const ordered_json stats = std::move(aligned).value();
            // A refused alignment changed nothing: it is a failure, so no scraping and no backup follow.
            if (count_of(stats, "index_empty") != 0)
                throw std::runtime_error(stats.value("message", media::catalog::index_empty_message(
                                                                    before.value("name", std::string()))));
            const auto after = snapshot(m_media, id);
            const std::string line = summary_line(before, after, stats);
            sm::SyncEventInput event;
            event.operation = m_operation;
            event.library_id = id;
            event.stats = json(stats);
            event.summary = line;
            event.status = "completed";
            event.run_id = m_run_id;
            // The library is already aligned here, so a sync event that can't be stored is only
            // logged and the run goes on.
            if (const auto added = sm::add_sync_event(m_media, event); !added.ok())
                logger()->warn("Sync Log: impossibile registrare evento per libreria {}", id);
            aggregate["results"].push_back(ordered_json{{"before", before}, {"after", after}, {"stats", stats}});
            for (const char* key : kAlignCounters)
                aggregate[key] = aggregate[key].get<std::int64_t>() + count_of(stats, key);
            Q_EMIT progress(static_cast<int>(i * 100 / n),
                            QString::fromStdString("Allineamento completato: " + line));
        }
        // The aggregate uses the same key names as a single library's statistics, so count_of
        // works on it unchanged.
        const auto removed = count_of(aggregate, "removed_items") + count_of(aggregate, "removed_orphan_seasons") +
                             count_of(aggregate, "removed_orphan_series");
        const std::string message =
            fmt::format("Allineamento completato su {} librerie: {} file aggiunti, {} aggiornati, {} elementi "
                        "rimossi, {} metadata da verificare/riscrapare.",
                        n,
                        count_of(aggregate, "added_items"),
                        count_of(aggregate, "updated_items"),
                        removed,
                        count_of(aggregate, "queued_scrape"));
        Q_EMIT progress(100,
                        QStringLiteral("Allineamento completato. Database media aggiornato e pronto per backup "
                                       "Telegram."));
        Q_EMIT finished_result(true, QString::fromStdString(message), variant_map(json(aggregate)));
    } catch (const std::exception& e) {
        logger()->error("Allineamento libreria fallito: {}", e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()), {});
    }
}

MediaLibraryFsCheckWorker::MediaLibraryFsCheckWorker(sm::MediaDb media,
                                                     std::filesystem::path index,
                                                     std::int64_t library_id,
                                                     QObject* parent)
    : QThread(parent)
    , m_media(std::move(media))
    , m_index(std::move(index))
    , m_library_id(library_id)
{}

MediaLibraryFsCheckWorker::~MediaLibraryFsCheckWorker()
{
    wait();
}

void MediaLibraryFsCheckWorker::run()
{
    // Built before the try so that both failure paths, the error result and the exception, can
    // tell the receiver which library was meant.
    const QVariantMap failed{{QStringLiteral("library_id"), QVariant::fromValue<qlonglong>(m_library_id)}};
    try {
        auto preview = media::catalog::preview_library_filesystem_changes(m_media, m_index, m_library_id);
        if (!preview.ok()) {
            logger()->warn("Controllo rapido file system libreria {} fallito: {}", m_library_id, preview.error().message);
            Q_EMIT finished_result(false, QString::fromStdString(preview.error().message), failed);
            return;
        }
        const ordered_json stats = std::move(preview).value();
        const std::string message = fmt::format("Nuovi contenuti trovati: {}; contenuti rimossi: {}; contenuti "
                                                "aggiornati: {}.",
                                                count_of(stats, "new_files"),
                                                count_of(stats, "removed_items"),
                                                count_of(stats, "updated_items"));
        Q_EMIT finished_result(true, QString::fromStdString(message), variant_map(json(stats)));
    } catch (const std::exception& e) {
        logger()->warn("Controllo rapido file system libreria {} fallito: {}", m_library_id, e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()), failed);
    }
}

// A batch size of 0 or below is replaced by kDefaultScrapeBatch, and batch_size() then returns the
// replacement, not the value passed in.
MediaLibraryPendingScrapeWorker::MediaLibraryPendingScrapeWorker(
    sm::MediaDb media,
    std::int64_t library_id,
    std::int64_t batch_size,
    QObject* parent,
    std::optional<std::pair<std::string, std::string>> tmdb_endpoints)
    : QThread(parent)
    , m_media(std::move(media))
    , m_library_id(library_id)
    , m_batch(batch_size <= 0 ? media::catalog::kDefaultScrapeBatch : batch_size)
    , m_endpoints(std::move(tmdb_endpoints))
{}

// The stop request must come before wait(); the other way round, destruction would last until the
// scrape had ended by itself.
MediaLibraryPendingScrapeWorker::~MediaLibraryPendingScrapeWorker()
{
    m_stop.request_stop();
    wait();
}

// The stop token is what run() passes to the scrape; requestInterruption() sets QThread's own flag
// as well. m_stop is never renewed, so once cancelled, this object gives any later run an already
// stopped token.
void MediaLibraryPendingScrapeWorker::cancel()
{
    m_stop.request_stop();
    requestInterruption();
}

void MediaLibraryPendingScrapeWorker::run()
{
    try {
        media::catalog::PendingScrapeOptions options;
        options.library_id = m_library_id;
        options.batch_size = m_batch;
        options.tmdb_endpoints = m_endpoints;
        // The length is passed along because a string_view need not end in a null character. The
        // sink captures `this`, which stays valid during the run because the destructor waits.
        ProgressCallback sink([this](int percent, std::string_view text) {
            Q_EMIT progress(percent, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        });
        const auto out = media::catalog::run_pending_scrape(m_media, options, m_stop.token(), sink);
        // A scrape that ends with `ok` false still delivers its own message and details; only an
        // exception leads to empty details.
        Q_EMIT finished_result(out.ok, QString::fromStdString(out.message), variant_map(json(out.details)));
    } catch (const std::exception& e) {
        logger()->error("Scraping incrementale libreria {} fallito: {}", m_library_id, e.what());
        Q_EMIT finished_result(false, QString::fromUtf8(e.what()), {});
    }
}

} // namespace qv::pages::media_library
