#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "channels/copy/channel_backup.h"

namespace qv {
class Loop;
} // namespace qv

namespace qv::pages {

/// The Qt face of the whole-channel copy: run_channel_backup on the account's loop, its events delivered on
/// the GUI thread as signals; finished() ends every run, also one that could not start. The rate, pause
/// and stop are safe from any thread. Destroyed while running, it stops the copy and hears no more of it.
class ChannelBackupWorker final : public QObject
{
    Q_OBJECT

public:
    /// `services` without their runner; `runner` keeps the one they use alive for the run.
    ChannelBackupWorker(std::shared_ptr<Loop> loop,
                        channels::copy::BackupServices services,
                        std::shared_ptr<BlockingRunner> runner,
                        channels::copy::BackupRequest request,
                        QObject* parent = nullptr);
    ~ChannelBackupWorker() override;

    void start();
    [[nodiscard]] bool isRunning() const;
    /// Clamps and applies at once; returns the rate now in force.
    int set_msg_per_minute(qint64 value);
    [[nodiscard]] int msg_per_minute() const;
    void toggle_pause();
    void stop();

Q_SIGNALS:
    void log(const QString& line);
    void progress(qint64 message_id, qint64 scanned, qint64 total, qint64 copied);
    void progress_init(qint64 first, qint64 last, qint64 total);
    void rate_changed(int rate);
    /// The run's counts, just before finished(); a run that could not start gives none.
    void finished_result(const qv::channels::copy::BackupResult& result);
    void finished();

private:
    struct Shared;

    std::shared_ptr<Loop> m_loop;
    channels::copy::BackupServices m_services;
    std::shared_ptr<BlockingRunner> m_runner;
    channels::copy::BackupRequest m_request;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::pages
