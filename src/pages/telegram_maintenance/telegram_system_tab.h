#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/result.h"
#include "file_manager/index_access.h"
#include "identities/bot_channel_access.h"
#include "identities/channel_cache_db.h"
#include "ui/gui_relay.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace qv {
class BlockingRunner;
class WorkerPool;
} // namespace qv

namespace qv::channels::captions {
struct CaptionSyncResult;
struct ChannelCleanResult;
struct RewriteResult;
struct TelegramCaptionJob;
} // namespace qv::channels::captions

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::telegram_maintenance {

/// What the Telegram System page needs of the window.
struct TelegramSystemServices
{
    std::function<qv::file_manager::IndexRef()> index;
    std::shared_ptr<WorkerPool> pool; // index reads, plans and the runs' blocking steps
    ui::CurrentAccountSource current_account;
    ui::Prompter* prompter = nullptr;
    /// The account's channels, "Messaggi salvati" (the account's own id) first; called on the pool.
    std::function<Result<std::vector<identities::ChannelEntry>>(const ui::CurrentAccount&)> channels;
    /// The bots a rewrite may use (registry, scheduler, client factory), over the run's runner; empty: none.
    std::function<identities::BotChannelServices(BlockingRunner&)> bots;
    /// Streams running now, read by the rewrite's pool; empty: none.
    std::function<int()> active_streams;
    std::function<void()> open_library;    // "Ispeziona Libreria"
    std::function<void()> open_bot_rights; // where the channel's bots get their rights
};

/// "Telegram System": one channel's caption upkeep. The queue of captions that renames and moves left
/// stale, the bulk rewrite (resumable, pause and stop), the one-channel sync and the clean of its trash on
/// Telegram. One run per channel at a time; runs of different channels may go side by side.
class TelegramSystemTab final : public QWidget, public ui::PageWork, public ui::ThemeAware
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TelegramSystemTab)

public:
    explicit TelegramSystemTab(TelegramSystemServices services, QWidget* parent = nullptr);
    ~TelegramSystemTab() override;

    [[nodiscard]] bool has_running_work() const override;
    void apply_modern_style() override;

    /// No read and no run under way.
    [[nodiscard]] bool idle() const;

    /// The queue count of the chosen channel as last read.
    [[nodiscard]] int queued() const { return m_queued; }

    [[nodiscard]] QString result_text() const;
    [[nodiscard]] QString log_text() const;
    [[nodiscard]] QString progress_text() const;
    [[nodiscard]] int channel_count() const;

    void reload_channels();
    void select_channel(const QString& title);
    void refresh_queue();
    void set_options(bool dirty_only, bool media_only, bool include_path, bool use_bots);

    void start_rewrite();
    void start_sync();
    void start_clean();
    void toggle_pause();
    void stop();
    void open_library();

Q_SIGNALS:
    void channels_loaded();
    void queue_loaded();
    /// A run ended (or was refused), with what the page says.
    void run_finished(const QString& text);

private:
    struct Run
    {
        QString kind;
        QPointer<QObject> worker;
        bool paused = false;
    };

    void build();
    [[nodiscard]] std::string current_channel() const;
    [[nodiscard]] bool current_is_saved() const;
    [[nodiscard]] bool claim(const std::string& channel, const QString& kind);
    void release(const std::string& channel, const QString& text);
    void append_log(const QString& line);
    void show_progress(const std::string& channel, int done, int total, const QString& text);
    void rewrite_planned(const std::string& channel,
                         std::vector<channels::captions::TelegramCaptionJob> jobs,
                         const std::string& session_key,
                         int total_jobs);
    void rewrite_finished(const std::string& channel, const channels::captions::RewriteResult& result);
    void refresh_controls();
    [[nodiscard]] ui::Prompter& prompter() const;
    [[nodiscard]] std::optional<ui::CurrentAccount> account() const;

    TelegramSystemServices m_services;
    std::shared_ptr<BlockingRunner> m_runner;
    std::vector<identities::ChannelEntry> m_channels;
    std::map<std::string, Run> m_runs; // by bare channel id
    int m_queued = 0;
    int m_reads = 0;
    const std::shared_ptr<ui::GuiRelay> m_relay = ui::GuiRelay::make(this);

    QComboBox* m_channel = nullptr;
    QTableWidget* m_queue = nullptr;
    QLabel* m_queue_label = nullptr;
    QCheckBox* m_dirty_only = nullptr;
    QCheckBox* m_media_only = nullptr;
    QCheckBox* m_include_path = nullptr;
    QCheckBox* m_use_bots = nullptr;
    QPushButton* m_rewrite = nullptr;
    QPushButton* m_sync = nullptr;
    QPushButton* m_clean = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_stop = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_progress_label = nullptr;
    QLabel* m_result = nullptr;
    QLabel* m_rights_link = nullptr;
    QPlainTextEdit* m_log = nullptr;
};

} // namespace qv::pages::telegram_maintenance
