#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/result.h"
#include "channels/copy/channel_backup.h"
#include "identities/channel_cache_db.h"
#include "ui/gui_relay.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages {
class ChannelBackupWorker;
} // namespace qv::pages

namespace qv::pages::channel_backup {

/// An index folder the copies are registered under.
struct FolderChoice
{
    std::string id;
    QString label;
};

/// What the Telegram Backup page needs of the window.
struct ChannelBackupServices
{
    ui::CurrentAccountSource current_account;
    std::shared_ptr<WorkerPool> pool; // the channel list, the cursor read, the run's blocking steps
    ui::Prompter* prompter = nullptr;
    /// The account's channels by title; called on the pool.
    std::function<Result<std::vector<identities::ChannelEntry>>(const ui::CurrentAccount&)> channels;
    /// The usable backup bot tokens of the settings (BOT_TOKENS without the primary BOT_TOKEN); the pool.
    std::function<std::vector<std::string>()> backup_tokens;
    /// What a run works with besides the account: bot factory, sessions, cursor file, scheduler and, when
    /// registering, the index. The runner is the page's.
    std::function<channels::copy::BackupServices(BlockingRunner&, bool registering)> run_services;
    /// backend/channel_monitor.db, read for the resume point; the pool.
    std::function<std::filesystem::path()> cursor_db;
    /// The index folder picker; none when cancelled.
    std::function<std::optional<FolderChoice>(QWidget*)> pick_folder;
    std::function<void()> open_bot_tokens; // Impostazioni ▸ Bot Tokens
};

/// "Telegram Backup": a whole channel copied into another by reference, at a live rate, with pause and stop;
/// the next run of the same pair resumes from its cursor. One run at a time.
class ChannelsBackupTab final : public QWidget, public ui::PageWork, public ui::ThemeAware
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChannelsBackupTab)

public:
    explicit ChannelsBackupTab(ChannelBackupServices services, QWidget* parent = nullptr);
    ~ChannelsBackupTab() override;

    [[nodiscard]] bool has_running_work() const override;
    void apply_modern_style() override;

    [[nodiscard]] bool idle() const;
    [[nodiscard]] bool running() const;
    [[nodiscard]] QString resume_text() const;
    [[nodiscard]] QString tokens_text() const;
    [[nodiscard]] QString result_text() const;
    [[nodiscard]] QString log_text() const;

    [[nodiscard]] qint64 copied() const { return m_copied; }

    [[nodiscard]] int progress_value() const;
    [[nodiscard]] int progress_maximum() const;

    void reload_channels();
    void select(const QString& source, const QString& destination);
    void set_start_from(int message_id);
    void set_rate(int per_minute);
    void start();
    void toggle_pause();
    void stop();

Q_SIGNALS:
    void channels_loaded();
    void resume_loaded();
    /// The run ended (or was refused), with the text the page shows.
    void run_finished(const QString& text);

private:
    void build();
    [[nodiscard]] std::int64_t channel_of(const QComboBox* box) const;
    void refresh_resume();
    void refresh_tokens();
    void refresh_controls();
    void append_log(const QString& line);
    void on_result(const channels::copy::BackupResult& result);
    [[nodiscard]] ui::Prompter& prompter() const;
    [[nodiscard]] std::optional<ui::CurrentAccount> account() const;

    ChannelBackupServices m_services;
    std::shared_ptr<BlockingRunner> m_runner;
    std::vector<identities::ChannelEntry> m_channels;
    QPointer<ChannelBackupWorker> m_worker;
    std::optional<FolderChoice> m_folder;
    qint64 m_copied = 0;
    bool m_paused = false;
    int m_reads = 0;
    const std::shared_ptr<ui::GuiRelay> m_relay = ui::GuiRelay::make(this);

    QComboBox* m_source = nullptr;
    QComboBox* m_destination = nullptr;
    QSpinBox* m_start_from = nullptr;
    QSpinBox* m_rate = nullptr;
    QLabel* m_folder_label = nullptr;
    QLabel* m_resume = nullptr;
    QLabel* m_tokens = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_stop = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_counts = nullptr;
    QLabel* m_result = nullptr;
    QPlainTextEdit* m_log = nullptr;
};

} // namespace qv::pages::channel_backup
