#include "pages/media_library/workers/media_scan_worker.h"

#include <exception>

#include "base/logging.h"
#include "pages/shared/json_variant.h"
#include "media/catalog/library_scan.h"
#include "storage/index/index_db.h"

namespace qv::pages::media_library {

namespace {

auto logger()
{
    return log::get("media_scanner");
}

} // namespace

MediaScanWorker::MediaScanWorker(std::int64_t library_id, const QString& scan_mode, bool refresh_metadata, QObject* parent)
    : MediaScanWorker(MediaScanSetup{storage::media::MediaDb(), storage::index::DB_NAME(), std::nullopt},
                      library_id,
                      scan_mode,
                      refresh_metadata,
                      parent)
{}

MediaScanWorker::MediaScanWorker(MediaScanSetup setup,
                                 std::int64_t library_id,
                                 const QString& scan_mode,
                                 bool refresh_metadata,
                                 QObject* parent)
    : QThread(parent)
    , m_setup(std::move(setup))
    , m_library_id(library_id)
    , m_scan_mode(media::catalog::normalised_scan_mode(scan_mode.toStdString()))
    , m_refresh_metadata(refresh_metadata)
{}

MediaScanWorker::~MediaScanWorker()
{
    cancel();
    wait();
}

void MediaScanWorker::cancel()
{
    m_stop.request_stop();
    requestInterruption();
}

void MediaScanWorker::pause()
{
    m_paused.store(true);
}

void MediaScanWorker::resume()
{
    m_paused.store(false);
}

bool MediaScanWorker::is_paused() const
{
    return m_paused.load();
}

void MediaScanWorker::run()
{
    ProgressCallback sink([this](int percent, std::string_view text) {
        Q_EMIT progress(percent, QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    });
    media::catalog::ScanOptions options;
    options.library_id = m_library_id;
    options.scan_mode = m_scan_mode;
    options.refresh_metadata = m_refresh_metadata;
    options.tmdb_endpoints = m_setup.tmdb_endpoints;
    media::catalog::ScanControl control;
    control.stop = m_stop.token();
    control.paused = [this] { return m_paused.load(); };
    control.progress = &sink;
    media::catalog::ScanResult result;
    try {
        result = media::catalog::run_library_scan(m_setup.media, m_setup.index, options, control);
    } catch (const std::exception& e) {
        logger()->error("Errore scansione media library {}: {}", m_library_id, e.what());
        result = {false, e.what(), nlohmann::json::object()};
    }
    Q_EMIT finished_result(result.ok, QString::fromStdString(result.message), variant_map(result.stats));
}

} // namespace qv::pages::media_library
