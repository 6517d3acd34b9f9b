#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include "base/result.h"
#include "media/publishing/channel_publish.h"
#include "media/publishing/restore.h"
#include "storage/media/media_db.h"

namespace qv {
class Clock;
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv::pages::media_library {

/// The publication a backup worker runs; none: upload_media_db_to_channels.
using PublishJob =
    std::function<Result<media::publishing::PublishOutcome>(const storage::media::MediaDb&,
                                                            const media::publishing::AccountCalls&,
                                                            const media::publishing::PublishRequest&)>;
/// The restore a restore worker runs; none: restore_media_db_from_telegram.
using RestoreJob =
    std::function<Result<media::publishing::RestoreOutcome>(const storage::media::MediaDb&,
                                                            const media::publishing::AccountCalls&,
                                                            const media::publishing::RestoreRequest&)>;

/// What both workers reach: the media database, the user account's client on its loop, and the index the
/// document look-ups read.
struct MediaDbJobSetup
{
    storage::media::MediaDb media;
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<qv::Loop> loop;
    /// The publication's upload lanes sign the account in again through it; none: no publication.
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::optional<std::filesystem::path> index_db;
    PublishJob publish;
    RestoreJob restore;
    /// The library bots' getMe, so that the TV-app snapshots carry the bots' current names; called on
    /// the publication's thread. None: the names as last stored.
    identities::BotGetMe get_me;
    /// The progress throttle's monotonic clock; none: the system clock.
    const qv::Clock* clock = nullptr;
};

/// The publication of the media database to the backup channels on its own thread: the job's uploads
/// reported as progress (per channel and file at most one report per 5 points or per second, 0 % and 100 %
/// always) and exactly one finished_result per run. It cannot be stopped; `abandon` (the page going away)
/// ends the run at its next document, its journal left for the next run to complete.
class MediaDbBackupWorker final : public QThread
{
    Q_OBJECT

public:
    MediaDbBackupWorker(MediaDbJobSetup setup,
                        const QStringList& channels,
                        bool encrypted,
                        QObject* parent = nullptr,
                        const QStringList& publish_variants = {});
    ~MediaDbBackupWorker() override;

    MediaDbBackupWorker(const MediaDbBackupWorker&) = delete;
    MediaDbBackupWorker& operator=(const MediaDbBackupWorker&) = delete;

    [[nodiscard]] const QStringList& channels() const { return m_channels; }

    [[nodiscard]] bool encrypted() const { return m_encrypted; }

    [[nodiscard]] QString last_status() const;

    void abandon() { m_abandoned = true; }

    /// One upload report, from the loop's thread; emits progress unless the throttle drops it.
    void progress_cb(const std::string& channel_id,
                     std::int64_t sent,
                     std::int64_t total,
                     const std::string& file_name);

Q_SIGNALS:
    void progress(int percent, const QString& message);
    void finished_result(bool ok, const QString& message, const QVariantMap& details);

protected:
    void run() override;

private:
    struct Last
    {
        int percent = 0;
        std::chrono::steady_clock::time_point at;
    };

    MediaDbJobSetup m_setup;
    QStringList m_channels;
    bool m_encrypted;
    QStringList m_variants;
    std::atomic<bool> m_abandoned{false};
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Last> m_last; // (channel, file)
    QString m_last_status;
};

/// The restore of the newest encrypted backup on its own thread: progress per step, a question when the
/// backup holds less than the live catalogue (answered by the page through answer_fewer while the run
/// waits), `cancel` heard until the checked file is about to take the live file's place (swap_started),
/// and exactly one finished_result: `live`, `safety_copy`, `channel_id`, `message_id`, `libraries`,
/// `items`, `before_libraries`, `before_items`.
class MediaDbRestoreWorker final : public QThread
{
    Q_OBJECT

public:
    MediaDbRestoreWorker(MediaDbJobSetup setup, const QStringList& channels, QObject* parent = nullptr);
    ~MediaDbRestoreWorker() override;

    MediaDbRestoreWorker(const MediaDbRestoreWorker&) = delete;
    MediaDbRestoreWorker& operator=(const MediaDbRestoreWorker&) = delete;

    void cancel() { m_cancel = true; }

    [[nodiscard]] bool swapping() const { return m_swapping; }

    /// The page's answer to fewer_found, given while the run waits on it.
    void answer_fewer(bool accept) { m_accept_fewer = accept; }

Q_SIGNALS:
    void progress(int percent, const QString& message);
    /// Emitted blocking: the run waits for the slot (and its answer_fewer) to return.
    void fewer_found(qlonglong live_libraries,
                     qlonglong live_items,
                     qlonglong backup_libraries,
                     qlonglong backup_items);
    void swap_started();
    void finished_result(bool ok, const QString& message, const QVariantMap& details);

protected:
    void run() override;

private:
    MediaDbJobSetup m_setup;
    QStringList m_channels;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_swapping{false};
    std::atomic<bool> m_accept_fewer{false};
};

} // namespace qv::pages::media_library
