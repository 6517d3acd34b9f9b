#pragma once

#include <cstdint>
#include <memory>

#include <QString>
#include <QThread>
#include <QVariantMap>

#include "media/writeback/cover_sync.h"

namespace qv {
class Loop;
}

namespace qv::pages::media_library {

/// The Qt face of one cover upload run (media/writeback/cover_sync) on its own thread, for the media
/// library page and the inspector: progress, and exactly one finished_result with the counts. cancel,
/// pause and resume are safe from the GUI thread. The account's client and loop are taken for the
/// callers' convenience only: the uploads go through main-account lanes with clients of their own, made
/// from the setup's session. Destroying the object cancels the run and waits for it.
class MediaCoverSyncWorker final : public QThread
{
    Q_OBJECT

public:
    MediaCoverSyncWorker(std::int64_t library_id,
                         media::writeback::CoverSyncSetup setup,
                         std::shared_ptr<mtproto::Client> client = nullptr,
                         std::shared_ptr<Loop> loop = nullptr,
                         QObject* parent = nullptr);
    /// Over a job made elsewhere (its lanes' runner kept alive by the pointer's owner).
    explicit MediaCoverSyncWorker(std::shared_ptr<media::writeback::CoverSync> job,
                                  QObject* parent = nullptr);
    ~MediaCoverSyncWorker() override;

    MediaCoverSyncWorker(const MediaCoverSyncWorker&) = delete;
    MediaCoverSyncWorker& operator=(const MediaCoverSyncWorker&) = delete;

    /// The single-image steps, for the inspector (on a thread of its own).
    [[nodiscard]] media::writeback::CoverSync& job() { return *m_job; }

public Q_SLOTS:
    void cancel();
    void pause();
    void resume();
    [[nodiscard]] bool is_paused() const;

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& counts);

protected:
    void run() override;

private:
    void report_progress();

    const std::shared_ptr<media::writeback::CoverSync> m_job;
};

} // namespace qv::pages::media_library
