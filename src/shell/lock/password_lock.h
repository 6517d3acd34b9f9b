#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

/// The application password lock that runs before any window: the password dialog, its three ways out
/// (a reset proven by Telegram, a backup restore, a new account) and the checks they share.
/// Thread: the GUI thread only.
namespace qv::shell {

class BackupRestorePort;
class LoginWorker;

/// What the composition root gives the lock.
struct LockServices
{
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    /// A login worker whose session lives only in `scratch_folder` (the proof of the account).
    std::function<std::unique_ptr<LoginWorker>(std::int64_t api_id,
                                               const QString& api_hash,
                                               const QString& phone,
                                               const std::filesystem::path& scratch_folder)>
        make_proof_worker;
    std::shared_ptr<BackupRestorePort> backups;
    std::function<void()> restart;   // restart_app of the entry
    std::filesystem::path db_path;   // empty: DB_NAME()
    std::filesystem::path data_root; // empty: the data root of the settings
    /// The proof's waits: Telegram's code request, then each sign-in.
    std::chrono::milliseconds code_request_bound{std::chrono::seconds(30)};
    std::chrono::milliseconds sign_in_bound{std::chrono::seconds(10)};
    bool is_frozen = false;
};

/// An entered password against PASSWORD_HASH: nothing matches an empty value, 64 hexadecimal characters
/// are the legacy unsalted SHA-256, anything else the salted form (undecodable: no match).
struct PasswordCheck
{
    bool matches = false;
    bool legacy = false; // matched the legacy form: its salted replacement should be stored
};

[[nodiscard]] PasswordCheck check_entered_password(std::string_view entered, std::string_view stored);
/// The check, and after a legacy match the salted verifier of the entry stored in its place.
[[nodiscard]] bool verify_and_upgrade(const QString& entered, const std::string& stored);

/// What the lock's flows share: its services, texts and the settings read when it started.
class LockContext
{
public:
    LockContext(LockServices services, nlohmann::json translations);

    [[nodiscard]] const LockServices& services() const { return m_services; }

    [[nodiscard]] ui::Prompter& prompter() const { return m_prompter; }

    [[nodiscard]] const std::filesystem::path& db_path() const { return m_db_path; }

    [[nodiscard]] const std::filesystem::path& data_root() const { return m_data_root; }

    /// TRANSLATIONS[section][key], else `fallback`.
    [[nodiscard]] QString text(std::string_view section, std::string_view key, const QString& fallback) const;

    void error_box(QWidget* parent, const QString& text) const;

private:
    LockServices m_services;
    ui::Prompter& m_prompter;
    nlohmann::json m_translations;
    std::filesystem::path m_db_path;
    std::filesystem::path m_data_root;
};

/// "Password Required": the password field, OK (the default), "Reset", "📦 Ripristina Backup" and
/// "Nuovo Account".
class PasswordInputDialog final : public QDialog
{
    Q_OBJECT

public:
    PasswordInputDialog(QWidget* parent, LockContext& context);

    /// "" at construction; the trimmed entry after OK; none once a new account was set up.
    [[nodiscard]] const std::optional<QString>& password() const { return m_password; }

    void accept_dialog();
    void reset_password_clicked();
    void restore_backup_clicked();
    void create_new_account();

    [[nodiscard]] QLineEdit* password_field() const { return m_field; }

private:
    LockContext& m_context;
    std::optional<QString> m_password = QString();
    QLineEdit* m_field;
};

/// The lock of the start sequence: true lets the start go on; false after three wrong passwords or a
/// closed dialog (the start then ends with exit code 0).
[[nodiscard]] bool check_password_main(const LockServices& services, const nlohmann::json& translations);

} // namespace qv::shell
