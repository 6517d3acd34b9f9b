#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <QString>
#include <QThread>
#include <QVariantMap>

#include "base/stop_token.h"
#include "storage/media/media_db.h"

namespace qv::pages::media_library {

/// Where a scan reads and writes, and which TMDB it asks.
struct MediaScanSetup
{
    storage::media::MediaDb media;
    std::filesystem::path index;
    std::optional<std::pair<std::string, std::string>> tmdb_endpoints; // none: from the environment
};

/// The Qt face of one library scan (media/catalog/library_scan) on its own thread, for the media library
/// page: progress reports, and exactly one finished_result per run. cancel, pause and resume are safe
/// from any thread. Destroying the object stops the run and waits for it.
class MediaScanWorker final : public QThread
{
    Q_OBJECT

public:
    /// The media database of the data root and the index of the settings.
    explicit MediaScanWorker(std::int64_t library_id,
                             const QString& scan_mode = QStringLiteral("deep"),
                             bool refresh_metadata = false,
                             QObject* parent = nullptr);
    MediaScanWorker(MediaScanSetup setup,
                    std::int64_t library_id,
                    const QString& scan_mode = QStringLiteral("deep"),
                    bool refresh_metadata = false,
                    QObject* parent = nullptr);
    ~MediaScanWorker() override;

    MediaScanWorker(const MediaScanWorker&) = delete;
    MediaScanWorker& operator=(const MediaScanWorker&) = delete;

    [[nodiscard]] std::int64_t library_id() const { return m_library_id; }
    [[nodiscard]] const std::string& scan_mode() const { return m_scan_mode; }
    [[nodiscard]] bool refresh_metadata() const { return m_refresh_metadata; }

public Q_SLOTS:
    /// Stops the run at its next check point (a download at its next chunk).
    void cancel();
    void pause();
    void resume();
    [[nodiscard]] bool is_paused() const;

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& stats);

protected:
    void run() override;

private:
    MediaScanSetup m_setup;
    std::int64_t m_library_id;
    std::string m_scan_mode;
    bool m_refresh_metadata;
    StopSource m_stop;
    std::atomic<bool> m_paused{false};
};

} // namespace qv::pages::media_library
