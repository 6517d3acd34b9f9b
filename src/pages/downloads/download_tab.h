#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "storage/download_queue/download_queue_store.h"
#include "ui/page_hooks.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace qv {
class Loop;
class WorkerPool;
} // namespace qv

namespace qv::transfers {
class DownloadBotPool;
} // namespace qv::transfers

namespace qv::pages::downloads {

class DownloadQueueWorker;

/// One file for the queue, as the entry points hand it over.
struct AddDownloadRequest
{
    std::shared_ptr<mtproto::Client> client; // empty: the page's current account
    std::string channel_id;
    std::string message_id;
    std::string dest_path;
    std::string file_name;
    std::shared_ptr<Loop> loop;
    int requested_bot_limit = -1;
    bool auto_start = true;
    std::string batch_id;
    std::string root_name;
    std::string root_path;
    std::string relative_path;
};

struct DownloadPageServices
{
    bool autostart = true; // queued jobs found at start run by themselves
    ui::CurrentAccountSource current_account;
    /// The stream side's bot pool, asked when a job starts; none: the account alone.
    std::function<std::shared_ptr<transfers::DownloadBotPool>()> bot_pool;
    std::filesystem::path queue_db; // empty: download_queue_db_path()
    /// Opens a local folder; empty: the desktop's handler.
    std::function<void(const QString& folder)> open_folder;
};

/// The Download page: the persistent queue with its progress, speed, clients and errors, and pause,
/// resume, cancel, retry (keeping or cleaning the partial files), clear finished and open folder. Its
/// worker runs the queue; the page never touches the store itself. Thread: the GUI thread.
class DownloadTab final : public QWidget,
                          public ui::PageWork,
                          public ui::RunningDownloads,
                          public ui::AccountConnected
{
    Q_OBJECT

public:
    explicit DownloadTab(DownloadPageServices services, QWidget* parent = nullptr);
    ~DownloadTab() override;

    void add_download(const AddDownloadRequest& request);
    void enable_download_scheduler(const QString& reason);
    void reload_jobs();
    void schedule_jobs();

    [[nodiscard]] QSpinBox* botLimitSpin() const { return m_bot_limit; }
    [[nodiscard]] QCheckBox* useBotsCheck() const { return m_use_bots; }

    [[nodiscard]] const std::vector<storage::download_queue::DownloadJob>& jobs() const { return m_jobs; }

    [[nodiscard]] bool has_running_work() const override;
    [[nodiscard]] int running_download_count() const override;
    /// A (re)connected account: downloads queued again when the old loop stopped go on with this one.
    void account_connected() override;
    /// Blocks until the queue has carried out every action given so far (false after `timeout`).
    bool wait_until_handled(std::chrono::milliseconds timeout);

Q_SIGNALS:
    void jobs_reloaded();

private:
    void build_ui();
    void show_jobs(const std::vector<storage::download_queue::DownloadJob>& jobs);
    [[nodiscard]] std::vector<std::int64_t> selected_ids() const;
    void ensure_account(const std::shared_ptr<mtproto::Client>& client, const std::shared_ptr<Loop>& loop);
    void apply_bot_defaults();
    void open_selected_folder();

    DownloadPageServices m_services;
    std::unique_ptr<DownloadQueueWorker> m_worker;
    std::vector<storage::download_queue::DownloadJob> m_jobs;
    std::weak_ptr<Loop> m_account_loop; // the runner's; a stopped one (a logout) is asked for again
    QTableWidget* m_table = nullptr;
    QSpinBox* m_bot_limit = nullptr;
    QCheckBox* m_use_bots = nullptr;
    QLabel* m_summary = nullptr;
};

} // namespace qv::pages::downloads
