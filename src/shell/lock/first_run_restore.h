#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDialog>
#include <QString>
#include <QThread>

class QProgressDialog;
class QPushButton;

namespace qv::ui {
class Prompter;
class WorkerHolder;
} // namespace qv::ui

/// Bringing a backup back from the password lock: a local archive or the newest one on Google Drive.
/// The restore itself and the Drive client belong to the backups (BackupRestorePort).
namespace qv::shell {

class BackupRestorePort;

/// An archive whose name, in lower case, ends with ".enc" (".zip.enc" included).
[[nodiscard]] bool is_encrypted_archive(std::string_view file_name);

/// Where Drive OAuth client files are looked for.
struct CredentialSearch
{
    std::string configured; // DRIVE_CLIENT_SECRET_PATH as stored
    std::filesystem::path data_root;
    std::filesystem::path resource_dir;
    std::filesystem::path working_dir;
    std::optional<std::filesystem::path> bundle_dir;  // a packaged build's unpacked bundle
    std::optional<std::filesystem::path> env_res_dir; // QUIVERLY_RES_DIR when set
};

/// The settings, the data root, the resources, the working directory and the environment as they are now.
[[nodiscard]] CredentialSearch current_credential_search(const std::filesystem::path& data_root);
/// Every candidate in the order they are tried.
[[nodiscard]] std::vector<std::filesystem::path> credential_candidates(const CredentialSearch& search);
/// A readable JSON object with an object `installed`, or an object `web` whose `redirect_uris` hold an
/// entry containing "localhost" or "127.0.0.1".
[[nodiscard]] bool usable_credentials_file(const std::filesystem::path& file);
/// The warning that lists every candidate.
[[nodiscard]] QString missing_credentials_text(const std::vector<std::filesystem::path>& candidates);

/// The progress of a Drive download, 25 to 90: 25 plus the whole part of percent × 65 / 100, the percent
/// made whole and clamped to 0..100 (not a number: 0).
[[nodiscard]] int drive_download_progress(double percent);

/// Downloads the newest backup of the Drive folder to `dest_path` (".enc" appended for an encrypted one).
/// Exactly one of errorOccurred and finishedOk ends a run. Thread: constructed on the GUI thread; run()
/// on its own, with a Drive client made there.
class DriveRestoreWorker final : public QThread
{
    Q_OBJECT

public:
    DriveRestoreWorker(std::shared_ptr<BackupRestorePort> backups,
                       std::string folder_name,
                       std::filesystem::path credentials_path,
                       std::filesystem::path token_path,
                       std::filesystem::path dest_path,
                       QObject* parent = nullptr);

Q_SIGNALS:
    void stageChanged(const QString& text);
    void progressChanged(int value);
    void errorOccurred(const QString& message);
    void finishedOk(const QString& path);

protected:
    void run() override;

private:
    [[nodiscard]] std::optional<std::filesystem::path> download();

    const std::shared_ptr<BackupRestorePort> m_backups;
    const std::string m_folder_name;
    const std::filesystem::path m_credentials_path;
    const std::filesystem::path m_token_path;
    const std::filesystem::path m_dest_path;
};

/// "Quiverly - Ripristino Backup". Thread: the GUI thread.
/// Owns: its download worker (left alive, never destroyed, when it does not end in time).
class FirstRunRestoreDialog final : public QDialog
{
    Q_OBJECT

public:
    FirstRunRestoreDialog(QWidget* parent,
                          std::shared_ptr<BackupRestorePort> backups,
                          ui::Prompter& prompter,
                          std::filesystem::path data_root,
                          bool is_frozen = false);
    ~FirstRunRestoreDialog() override;

    [[nodiscard]] const std::filesystem::path& root_dir() const { return m_data_root; }

    /// The first usable credentials file; "" after the warning when there is none.
    [[nodiscard]] QString find_credentials_path();
    void restore_local();
    void restore_drive();

    [[nodiscard]] QPushButton* local_button() const { return m_local; }

    [[nodiscard]] QPushButton* drive_button() const { return m_drive; }

    [[nodiscard]] QProgressDialog* progress_dialog() const { return m_progress; }

private:
    void set_buttons_enabled(bool enabled);
    void close_progress();
    void on_drive_finished(const QString& path);
    /// ENCRYPTION_KEY_ENC read now for an encrypted archive ("" for a plain one); none after the box.
    [[nodiscard]] std::optional<std::string> key_for(const std::filesystem::path& archive);

    const std::shared_ptr<BackupRestorePort> m_backups;
    ui::Prompter& m_prompter;
    const std::filesystem::path m_data_root;
    const bool m_is_frozen;
    QPushButton* m_local;
    QPushButton* m_drive;
    QProgressDialog* m_progress = nullptr;
    std::unique_ptr<ui::WorkerHolder> m_worker;
};

} // namespace qv::shell
