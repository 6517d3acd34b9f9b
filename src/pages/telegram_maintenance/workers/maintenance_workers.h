#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "channels/captions/channel_maintenance.h"
#include "channels/captions/rewrite.h"
#include "ui/page_hooks.h"

namespace qv {
class BlockingRunner;
} // namespace qv

// The Qt faces of the one-channel maintenance actions: each runs its routine on the account's loop and
// reports on the GUI thread. Destroyed while running, a worker hears no more of its run.
namespace qv::pages::telegram_maintenance {

/// Writes the index's file names and folders back to one channel's captions.
class SyncWorker final : public QObject
{
    Q_OBJECT

public:
    SyncWorker(std::string channel_id,
               ui::CurrentAccount account,
               qv::file_manager::IndexRef index,
               std::shared_ptr<BlockingRunner> runner,
               std::map<std::string, std::string> translations = {},
               QObject* parent = nullptr);
    ~SyncWorker() override;

    void start();
    [[nodiscard]] bool is_running() const;

Q_SIGNALS:
    void log_message(const QString& line);
    void progress_signal(int done, int total);
    void pause_signal(int percent);
    void finished_result(const qv::channels::captions::CaptionSyncResult& result);

private:
    struct Shared;

    std::string m_channel;
    ui::CurrentAccount m_account;
    qv::file_manager::IndexRef m_index;
    std::shared_ptr<BlockingRunner> m_runner;
    std::map<std::string, std::string> m_translations;
    std::shared_ptr<Shared> m_shared;
};

/// Deletes one channel's trashed messages, one at a time; a refused delete keeps its row in the trash.
class CleanWorker final : public QObject
{
    Q_OBJECT

public:
    CleanWorker(std::string channel_id,
                ui::CurrentAccount account,
                qv::file_manager::IndexRef index,
                std::shared_ptr<BlockingRunner> runner,
                std::optional<std::vector<channels::captions::DecryptedFileRecord>> records = std::nullopt,
                QObject* parent = nullptr);
    ~CleanWorker() override;

    void start();
    [[nodiscard]] bool is_running() const;

public Q_SLOTS:
    void toggle_pause();
    void stop();

Q_SIGNALS:
    void log(const QString& line);
    void progress(int percent);
    void pause(int percent);
    void done();
    void finished_result(const qv::channels::captions::ChannelCleanResult& result);

private:
    struct Shared;

    std::string m_channel;
    ui::CurrentAccount m_account;
    qv::file_manager::IndexRef m_index;
    std::shared_ptr<BlockingRunner> m_runner;
    std::optional<std::vector<channels::captions::DecryptedFileRecord>> m_records;
    std::shared_ptr<Shared> m_shared;
};

/// Rewrites the captions of many stored messages from the index, over the channels' edit bots and the
/// user's account (run_caption_rewrite on the account's loop). `bots` carries the registry and scheduler
/// the run's own pool uses; `actor_pool`, when given, is used instead (and closed at the end only with
/// `close_actor_pool`). Pause, resume and stop may be asked from the GUI thread at any time.
class TelegramCaptionWorker final : public QObject
{
    Q_OBJECT

public:
    TelegramCaptionWorker(std::vector<channels::captions::TelegramCaptionJob> jobs,
                          ui::CurrentAccount account,
                          qv::file_manager::IndexRef index,
                          std::shared_ptr<BlockingRunner> runner,
                          identities::BotChannelServices bots,
                          bool include_file_name = true,
                          bool include_path = true,
                          bool use_bots = true,
                          std::shared_ptr<channels::bulk::TelegramActorPool> actor_pool = nullptr,
                          bool close_actor_pool = true,
                          std::string session_key = {},
                          QObject* parent = nullptr);
    ~TelegramCaptionWorker() override;

    /// The streaming side's live count, read by the run's pool for its bot limit; before start().
    void set_active_streams(std::function<int()> count)
    {
        m_options.services.active_streams = std::move(count);
    }

    void start();
    [[nodiscard]] bool is_running() const;

public Q_SLOTS:
    void request_pause();
    void request_resume();
    void request_stop();

Q_SIGNALS:
    void log_line(const QString& line);
    void progress_changed(int done, int total);
    void finished_result(const qv::channels::captions::RewriteResult& result);

private:
    struct Shared;

    std::vector<channels::captions::TelegramCaptionJob> m_jobs;
    ui::CurrentAccount m_account;
    std::shared_ptr<BlockingRunner> m_runner;
    channels::captions::RewriteOptions m_options;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::pages::telegram_maintenance
