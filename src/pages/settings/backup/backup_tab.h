#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "backup/local_archives.h"
#include "pages/settings/settings_tabs.h"
#include "ui/worker_holder.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimeEdit;
class QTimer;

namespace qv {
class Clock;
} // namespace qv

namespace qv::ui {
class DesktopOpener;
} // namespace qv::ui

namespace qv::pages {
class BackupWorker;
} // namespace qv::pages

namespace qv::backup::gdrive {
class DriveBackupManager;
} // namespace qv::backup::gdrive

namespace qv::pages::settings {

class SettingsTab;
struct DriveClient;

/// What the Backup tab needs of the rest of the program; each empty field has the default it names.
struct BackupTabServices
{
    /// Restores an archive into the data root (ends the process when every file is in place); empty: the
    /// box "Ripristino non disponibile in questa build.".
    std::function<void(const std::filesystem::path& archive,
                       const std::filesystem::path& root,
                       const std::string& key,
                       bool is_frozen)>
        restore;
    ui::DesktopOpener* opener = nullptr; // null: the system's
    std::optional<std::filesystem::path> app_root;
    bool is_frozen = false;
    const Clock* clock = nullptr; // the stamp and the schedule; null: the system clock
    int scheduler_period_ms = 30000;
    /// Makes the Drive client (a throw: Drive is not available, the error says why); empty: the built-in.
    std::function<std::shared_ptr<backup::gdrive::DriveBackupManager>()> make_drive;
};

/// "Backup": the backup settings and categories, the daily or weekly schedule, the retention of local
/// archives, and the list from which archives are restored or deleted. The folder is read and written on
/// threads of the tab's own; the archive is written by a BackupWorker. Thread: the GUI thread only.
class BackupTab final : public QWidget, public TabClosing
{
public:
    BackupTab(SettingsTab& page, BackupTabServices services = {});
    ~BackupTab() override;

    void refresh_backup_list_unified();
    void create_backup();
    void save_backup_settings();
    void restore_selected();
    void restore_from_file();
    void restore_path(const std::filesystem::path& archive, const QString& origin);
    void delete_selected();
    void open_backup_folder();
    void ensure_scheduler_running();
    void scheduler_tick();

    /// Creates the Drive client and, when the client file and the token are there, authorises on a
    /// worker without a browser. `silent`: a client that cannot be made shows no box.
    void drive_init_from_config(bool silent = true);
    /// "Google Drive": vets (or asks for) the client file, saves the settings and opens the consent URL.
    void connect_drive();
    /// "Invia al cloud".
    void upload_selected();
    void upload_backup_file(const std::filesystem::path& archive,
                            const QString& title = QStringLiteral("Drive"));
    void restore_drive_row(const backup::BackupRow& row);
    void refresh_drive_rows();

    [[nodiscard]] bool drive_authorized() const { return m_drive != nullptr && m_drive_authorized; }

    [[nodiscard]] const std::vector<backup::BackupRow>& drive_rows() const { return m_drive_rows; }

    /// A Drive job (authorisation, listing, upload, download) is under way.
    [[nodiscard]] bool drive_busy() const { return m_drive_jobs > 0; }

    /// The checked ids in table order; nothing checked: the default ids, which are then checked.
    std::vector<std::string> selected_categories();
    void set_selected_categories(const std::vector<std::string>& ids);
    [[nodiscard]] QString category_summary() const;

    /// The list's folder work (listing, retention, a delete) or a restore's reading is under way.
    [[nodiscard]] bool busy() const;

    [[nodiscard]] bool backup_running() const { return m_backup_running; }

    [[nodiscard]] bool scheduler_active() const { return m_scheduler != nullptr; }

    [[nodiscard]] const std::string& last_schedule_key() const { return m_last_schedule_key; }

    [[nodiscard]] const std::vector<backup::BackupRow>& local_rows() const { return m_local_rows; }

    void page_closing() override;

    QLineEdit* edit_backup_dir = nullptr;
    QCheckBox* chk_encrypt = nullptr;
    QCheckBox* chk_auto = nullptr;
    QCheckBox* chk_drive = nullptr;
    QComboBox* cmb_freq = nullptr;
    QTimeEdit* time_edit = nullptr;
    QComboBox* cmb_weekday = nullptr;
    QSpinBox* spin_retention = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> category_checks;
    QLabel* lbl_category_summary = nullptr;
    QPushButton* btn_essential = nullptr;
    QPushButton* btn_all = nullptr;
    QLineEdit* edit_filter = nullptr;
    QLabel* lbl_count = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* btn_create = nullptr;
    QPushButton* btn_restore = nullptr;
    QPushButton* btn_delete = nullptr;
    QPushButton* btn_from_file = nullptr;
    QPushButton* btn_folder = nullptr;
    QPushButton* btn_drive = nullptr;
    QPushButton* btn_upload = nullptr;
    QLabel* lbl_status = nullptr;
    QPushButton* btn_save = nullptr;

private:
    struct FolderJob
    {
        std::filesystem::path folder;
        std::optional<std::filesystem::path> remove;
        std::optional<int> keep;
        std::filesystem::path keep_always;
    };

    struct FolderOutcome
    {
        std::vector<backup::BackupRow> rows;
        bool removed = false;
        bool missing = false;
        std::string error;
    };

    void fill_controls(const nlohmann::json& config);
    void refresh_category_summary();
    void run_folder_job(FolderJob job, std::function<void(const FolderOutcome&)> then = {});
    void fill_table();
    [[nodiscard]] std::optional<backup::BackupRow> selected_row() const;
    [[nodiscard]] std::string encryption_key(const nlohmann::json& config) const;
    [[nodiscard]] int retention_keep() const;
    void on_backup_progress(int done, int total, const QString& label);
    void on_backup_done(const QString& status, const QString& archive, const QString& extra);
    void ask_and_restore(const std::filesystem::path& archive,
                         const QString& origin,
                         const backup::ArchiveSummary& summary,
                         const QString& date);
    [[nodiscard]] nlohmann::json current_config() const;
    [[nodiscard]] bool make_drive_client(bool silent);
    void start_drive_auth(const std::filesystem::path& credentials,
                          const std::filesystem::path& token,
                          bool open_browser);
    void connect_with_credentials(const std::filesystem::path& credentials,
                                  const std::filesystem::path& token);
    void open_consent_url(const QString& url);
    void set_drive_status(const QString& text);

    SettingsTab& m_page;
    BackupTabServices m_services;
    ui::WorkerHolder m_folder_job;
    ui::WorkerHolder m_inspect;
    ui::WorkerHolder m_save;
    QPointer<BackupWorker> m_worker;
    bool m_backup_running = false;
    QTimer* m_scheduler = nullptr;
    std::string m_last_schedule_key;
    std::vector<backup::BackupRow> m_local_rows;
    bool m_pending_refresh = false;
    std::shared_ptr<DriveClient> m_drive;
    std::string m_drive_error;
    bool m_drive_authorized = false;
    bool m_upload_after_backup = false;
    std::vector<backup::BackupRow> m_drive_rows;
    bool m_drive_list_pending = false;
    int m_drive_jobs = 0; // Drive jobs whose answer has not reached the tab yet
    ui::WorkerHolder m_drive_auth;
    ui::WorkerHolder m_drive_list;
    ui::WorkerHolder m_drive_upload;
    ui::WorkerHolder m_drive_download;
    ui::WorkerHolder m_drive_files;
    ui::WorkerHolder m_drive_check;
    int m_jobs = 0; // folder, save and inspection threads whose answer has not reached the tab yet
};

/// The Settings page's Backup slot over `services`.
[[nodiscard]] SettingsTabFactory backup_tab_factory(BackupTabServices services);

} // namespace qv::pages::settings
