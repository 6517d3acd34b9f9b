#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QString>

#include "base/result.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

/// The first-login form and the set-up of the application password. Thread: the GUI thread only.
namespace qv::shell {

/// Telegram's page for API ID and API hash (the form's link and the API-credentials error box).
inline constexpr const char* kApiCredentialsUrl = "https://my.telegram.org/apps";

/// "" for an empty input; otherwise "+" when the trimmed text starts with one, then every digit in order.
[[nodiscard]] QString sanitize_phone(const QString& raw);
/// The phone field's pattern: an optional "+" and at most 20 digits.
[[nodiscard]] bool phone_field_accepts(const QString& text);

/// Where the form runs: a packaged Windows release build shows no picture and no phone pattern; on the
/// simulated Telegram the form says so, so that nobody types a real account into it.
struct LoginFormPlatform
{
    bool packaged_windows = false;
    bool simulated_telegram = false;
};

/// "Telegram simulato": the note of the window title and the login form on the simulated backend.
inline constexpr const char* kSimulatedTelegramNote = "Telegram simulato";

/// What an accepted form sets up. It is stored only once the account has connected, so a failed or
/// cancelled first login leaves no lock and no key behind.
struct LoginSettings
{
    /// PASSWORD_HASH and ENABLE_PASS; without a stored key also ENABLE_DB_ENCRYPTION and ENCRYPTION_KEY_ENC.
    nlohmann::json changes;
    bool encrypt = false; // the encryption box as the user confirmed it
};

/// The login animation: allowed unless QUIVERLY_DISABLE_LOGIN_GIF is on or in a packaged Windows build.
[[nodiscard]] bool login_animation_allowed(const LoginFormPlatform& platform);
/// The form's own modal loop: QUIVERLY_LOGIN_MODAL_EXEC on, else everywhere but on Windows.
[[nodiscard]] bool login_modal_exec_allowed(bool on_windows);

/// Writes the key as the whole content of the key file, atomically and owner-only (it opens the index).
[[nodiscard]] Result<void> write_key_file(const QString& path, const std::string& key);

struct LoginDetails
{
    QString phone;    // through sanitize_phone
    QString api_id;   // trimmed
    QString api_hash; // trimmed
};

/// "Imposta crittografia DB": the application password twice. On OK it keeps the trimmed password and,
/// when asked to, generates a new database key.
class EncryptionSetupDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `generate_key` false: a database key is already stored and stays; only the password is set.
    EncryptionSetupDialog(QWidget* parent,
                          const nlohmann::json& translations,
                          ui::Prompter& prompter,
                          bool generate_key = true);

    /// (password, key) once confirmed; the key is empty when none was generated.
    [[nodiscard]] std::optional<std::pair<QString, std::string>> get_encryption_data() const;

    void accept() override;

private:
    const nlohmann::json& m_translations;
    ui::Prompter& m_prompter;
    const bool m_generate_key;
    QLineEdit* m_password;
    QLineEdit* m_confirm;
    std::optional<std::pair<QString, std::string>> m_data;
};

/// "Login": phone, API ID, API hash, the database encryption choice; accepting it sets the application
/// password (EncryptionSetupDialog) up as login_settings(), which the login stores once connected. A form
/// given settings already set up (a retry of the same login) asks for no password again. A database key
/// already stored is never replaced or cleared: the form then keeps the stored encryption state and key.
class LoginDialog final : public QDialog
{
    Q_OBJECT

public:
    LoginDialog(QWidget* parent,
                const nlohmann::json& translations,
                ui::Prompter& prompter,
                LoginFormPlatform platform = {});
    ~LoginDialog() override;

    [[nodiscard]] LoginDetails get_login_details() const;
    void set_prefill(const QString& api_id, const QString& api_hash);
    /// The settings an earlier form of this login set up: the password is not asked again.
    void set_pending_settings(const LoginSettings& settings);

    /// The login button: checks the fields, sets the password up (unless already set up), accepts.
    void on_accept();
    /// The set-up of accepting: the password dialog, the settings, the key file; true when done.
    bool prepare_password_data();
    void download_decrypt_key();

    /// The set-up once the form was accepted (or given one); none before.
    [[nodiscard]] const std::optional<LoginSettings>& login_settings() const { return m_settings; }

    [[nodiscard]] QLineEdit* phone_field() const { return m_phone; }

    [[nodiscard]] QCheckBox* encryption_box() const { return m_encrypt; }

    [[nodiscard]] QPushButton* login_button() const { return m_login; }

    [[nodiscard]] QPushButton* key_download_button() const { return m_download_key; }

private:
    void init_ui();
    QWidget* build_picture();
    void on_encrypt_checkbox_state_changed(int state);
    void on_phone_text_edited(const QString& text);
    /// The save-file dialog and the key file; `cancelled_text` is the warning of a cancelled dialog.
    void offer_key_file(const std::string& key, const QString& cancelled_text);
    [[nodiscard]] QString text(std::string_view key, const QString& fallback) const;

    const nlohmann::json m_translations;
    ui::Prompter& m_prompter;
    const LoginFormPlatform m_platform;
    /// The settings at construction: a stored key keeps the encryption state and the key.
    bool m_stored_encryption = false;
    bool m_key_stored = false;
    QLineEdit* m_phone = nullptr;
    QLineEdit* m_api_id = nullptr;
    QLineEdit* m_api_hash = nullptr;
    QCheckBox* m_encrypt = nullptr;
    QCheckBox* m_require_pass = nullptr;
    QPushButton* m_download_key = nullptr;
    QPushButton* m_login = nullptr;
    std::optional<LoginSettings> m_settings;
};

} // namespace qv::shell
