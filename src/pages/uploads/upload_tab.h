#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "identities/channel_cache_db.h"
#include "pages/uploads/upload_worker.h"
#include "storage/index/upload_schema.h"
#include "ui/page_hooks.h"

class QLabel;
class QProgressBar;
class QTableWidget;
class QTextEdit;

namespace qv {
class WorkerPool;
}

namespace qv::ui {
class GuiRelay;
class Prompter;
class WorkerHolder;
} // namespace qv::ui

namespace qv::pages::uploads {

struct UploadPageServices
{
    std::filesystem::path db_path; // database.db
    std::shared_ptr<WorkerPool> pool; // the listing, saves, deletions and the last uploaded file
    ui::Prompter* prompter = nullptr; // none: Qt's boxes
    ui::CurrentAccountSource current_account;
    /// The channels a folder may upload to, for the account and its user id (blocking, on the pool).
    std::function<std::vector<identities::ChannelEntry>(const ui::CurrentAccount& account,
                                                        std::int64_t user_id)>
        admin_channels;
    /// The services of one run for the account (called on the worker's thread).
    std::function<std::unique_ptr<UploadRunParts>(const ui::CurrentAccount&, const transfers::upload::UploadRunOptions&)>
        run_parts;
    /// The add and edit form; none: UploadFolderDialog.
    std::function<std::optional<storage::index::UploadPathRecord>(
        QWidget*, const storage::index::UploadPathRecord&, const std::vector<identities::ChannelEntry>&)>
        edit_record;
    std::chrono::milliseconds stop_bound{5000}; // how long the page's end waits for a run it cancels
};

/// The upload folders page: the watched folders (most recently used first), their add, edit and removal,
/// and each folder's run with its progress, counts and console. Thread: the GUI thread.
class UploadTab final : public QWidget, public ui::PageWork
{
    Q_OBJECT

public:
    explicit UploadTab(UploadPageServices services, QWidget* parent = nullptr);
    ~UploadTab() override; // cancels every run and waits for each within the bound

    void reload_records();
    void add_folder();
    void edit_folder();
    void remove_folder();
    void start_upload();
    void pause_upload();
    void resume_upload();
    void cancel_upload();

    [[nodiscard]] const std::vector<storage::index::UploadPathRecord>& records() const { return m_records; }
    /// The worker of a record's running run, or null.
    [[nodiscard]] UploadWorker* worker_of(std::int64_t record_id) const;
    [[nodiscard]] bool has_running_work() const override;

    /// One console line: a line that begins with a carriage return redraws the progress line before it,
    /// `<b>` markup stays rich text, a "__QUIVERLY_CAPTION__" line shows its caption as one block.
    void append_console(const QString& line);

Q_SIGNALS:
    void records_loaded();
    void last_uploaded_shown();
    void run_finished(qint64 record_id);

private:
    void build_ui();
    void show_records(std::vector<storage::index::UploadPathRecord> records, std::int64_t select_id);
    void edit_and_save(const storage::index::UploadPathRecord& initial);
    void save_record(const storage::index::UploadPathRecord& record);
    /// The selected record when no run of its folder is going; else `refusal` in the console.
    [[nodiscard]] std::optional<storage::index::UploadPathRecord> selected_idle(const QString& refusal);
    void refresh_last_uploaded();
    void refresh_channels();
    void refresh_states();
    [[nodiscard]] std::optional<storage::index::UploadPathRecord> selected() const;
    void note(const QString& line);
    void show_progress(const QString& name, const QVariant& sent, const QVariant& total);
    void show_counts(int found, int uploaded, bool scan_complete);
    [[nodiscard]] ui::Prompter& prompter() const;

    UploadPageServices m_services;
    std::shared_ptr<ui::GuiRelay> m_relay;
    std::vector<storage::index::UploadPathRecord> m_records;
    std::vector<identities::ChannelEntry> m_channels;
    std::map<std::int64_t, std::unique_ptr<ui::WorkerHolder>> m_runs;
    bool m_last_is_progress = false;
    QTableWidget* m_table = nullptr;
    QLabel* m_file = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_counts = nullptr;
    QLabel* m_last = nullptr;
    QTextEdit* m_console = nullptr;
};

/// "<base name> · parte i/n" for a split file's progress name, the name itself otherwise.
[[nodiscard]] QString progress_title(const QString& name);

} // namespace qv::pages::uploads
