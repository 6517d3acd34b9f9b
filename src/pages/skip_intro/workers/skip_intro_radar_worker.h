#pragma once

#include <cstdint>
#include <memory>

#include <QString>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include "media/radar/radar_run.h"

namespace mtproto {
class Client;
}

namespace qv {
class Loop;
}

namespace qv::pages::skip_intro {

/// The Qt face of one skip-intro radar run (media/radar/radar_run) on its own thread, for the Skip Intro
/// Radar console: the library snapshot, progress maps, log lines, the completed seasons and exactly one
/// finished_result per run. Pause, resume and stop are safe from any thread; a stop lets the jobs in
/// progress finish. Destroying the object stops the run and waits for it.
class SkipIntroRadarWorker final : public QThread
{
    Q_OBJECT

public:
    /// The media database of the data root, the library bots of the settings and the bot scheduler; the
    /// user's client and loop, when both are given, make the `main-user` account. No detector: the
    /// audio-energy detector over the configured stream server.
    SkipIntroRadarWorker(std::int64_t library_id,
                         std::shared_ptr<mtproto::Client> client,
                         std::shared_ptr<Loop> loop,
                         std::shared_ptr<media::radar::IntroDetector> detector = nullptr,
                         QObject* parent = nullptr);
    /// Over a prepared setup (its library id is the run's).
    explicit SkipIntroRadarWorker(media::radar::RadarSetup setup, QObject* parent = nullptr);
    ~SkipIntroRadarWorker() override;

    SkipIntroRadarWorker(const SkipIntroRadarWorker&) = delete;
    SkipIntroRadarWorker& operator=(const SkipIntroRadarWorker&) = delete;

public Q_SLOTS:
    void request_pause();
    void request_resume();
    void request_stop();

Q_SIGNALS:
    void snapshot_ready(const QVariantMap& snapshot);
    void progress_changed(const QVariantMap& progress);
    void log_line(const QString& line);
    void completed_seasons_changed(const QVariantList& seasons);
    void finished_result(bool ok, const QString& message);

protected:
    void run() override;

private:
    const std::unique_ptr<media::radar::SkipIntroRadarRun> m_run;
};

} // namespace qv::pages::skip_intro
