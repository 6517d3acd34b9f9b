#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantMap>

#include "media/writeback/caption_backfill.h"

namespace qv::pages::skip_intro {

/// The Qt face of one caption write-back run (media/writeback/caption_backfill) on its own thread, for
/// the caption console: log lines, progress records, and exactly one finished_result per run. The rate,
/// pause and stop calls are safe from the GUI thread while it runs. Destroying the object stops the run
/// and waits for it.
class CaptionBackfillWorker final : public QThread
{
    Q_OBJECT

public:
    /// The media database of the data root and the index of the settings, over the user account's client
    /// and loop (either null: the run refuses with the login message).
    CaptionBackfillWorker(const QString& task_type,
                          std::int64_t library_id,
                          std::shared_ptr<mtproto::Client> client,
                          std::shared_ptr<Loop> loop,
                          QObject* parent = nullptr,
                          const QVariant& msg_per_minute = {});
    CaptionBackfillWorker(const QString& task_type,
                          std::int64_t library_id,
                          media::writeback::CaptionBackfillSetup setup,
                          QObject* parent = nullptr,
                          const QVariant& msg_per_minute = {});
    ~CaptionBackfillWorker() override;

    CaptionBackfillWorker(const CaptionBackfillWorker&) = delete;
    CaptionBackfillWorker& operator=(const CaptionBackfillWorker&) = delete;

    /// Clamps (0, unreadable or none: 60; within 1..300), stores, logs and reports; the clamped rate.
    int set_msg_per_minute(const QVariant& value);
    [[nodiscard]] int msg_per_minute() const;

public Q_SLOTS:
    void request_pause();
    void request_resume();
    void request_stop();

Q_SIGNALS:
    void log_line(const QString& line);
    void progress_changed(const QVariantMap& record);
    void finished_result(bool ok, const QString& message);

protected:
    void run() override;

private:
    const std::unique_ptr<media::writeback::CaptionBackfill> m_job;
};

} // namespace qv::pages::skip_intro
