#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "base/result.h"
#include "identities/account_switch.h"
#include "pages/settings/settings_tabs.h"
#include "storage/sessions/telegram_sessions.h"
#include "ui/theme/theme_runtime.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class ConsolePanel;
class Prompter;
} // namespace qv::ui

namespace qv::pages::settings {

class SettingsTab;

/// The login of a switch as the tab sees it: a thread with its own client that asks for a code, then a
/// password, and reports connected or an error. The composition root puts the account login worker
/// behind it. Thread: the GUI thread; the signals and the steps' outcomes arrive there.
class SwitchLogin : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~SwitchLogin() override = default;

    /// A step's outcome; called only while `context` lives, never once the login stopped.
    using StepDone = std::function<void(Result<void>)>;

    virtual void start() = 0;
    /// No signal follows but finished(); returns at once.
    virtual void stop() = 0;
    [[nodiscard]] virtual bool wait_finished(std::chrono::milliseconds bound) = 0;
    [[nodiscard]] virtual QString code_delivery_hint() const = 0;
    /// Wrong or expired codes and a wrong password fail with Telegram's text; past `bound`: a timeout.
    virtual void sign_in_with_code(const QString& code,
                                   std::chrono::milliseconds bound,
                                   QObject* context,
                                   StepDone done) = 0;
    /// A fresh code without a second code_required().
    virtual void request_new_code(std::chrono::milliseconds bound, QObject* context, StepDone done) = 0;
    virtual void sign_in_with_password(const QString& password,
                                       std::chrono::milliseconds bound,
                                       QObject* context,
                                       StepDone done) = 0;

Q_SIGNALS:
    void code_required();
    void password_required();
    void connected();
    void error(const QString& text);
    void finished();
};

/// What the dialog gives back once accepted.
struct SwitchRequest
{
    std::string phone; // normalised
    std::int64_t api_id = 0;
    std::string api_hash; // trimmed
    identities::SwitchMode mode = identities::SwitchMode::keep;
};

/// "Cambia numero Telegram": the new number, the API pair, the data mode and the admin confirmation,
/// validated when "Avvia cambio numero" is pressed (a failure is a warning and the dialog stays open).
class AccountSwitchDialog final : public QDialog
{
    Q_OBJECT

public:
    AccountSwitchDialog(QWidget* parent,
                        const QString& api_id,
                        const QString& api_hash,
                        ui::Prompter& prompter);

    [[nodiscard]] std::string phone() const;
    [[nodiscard]] std::int64_t api_id() const;
    [[nodiscard]] std::string api_hash() const;
    [[nodiscard]] identities::SwitchMode mode() const;
    [[nodiscard]] SwitchRequest request() const;

    /// The press of "Avvia cambio numero": accepts when every test passes.
    void try_accept();

    QLineEdit* edit_phone = nullptr;
    QLineEdit* edit_api_id = nullptr;
    QLineEdit* edit_api_hash = nullptr;
    QCheckBox* use_current = nullptr;
    QComboBox* mode_choice = nullptr;
    QCheckBox* admin_confirmed = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_cancel = nullptr;

private:
    void on_use_current(bool checked);

    ui::Prompter& m_prompter;
    const QString m_current_id;
    const QString m_current_hash;
};

/// What the Account tab needs of the rest of the program; each empty field has the default it names.
struct AccountTabServices
{
    /// The login worker of a switch; empty: the flow ends with an error at the login step.
    std::function<std::unique_ptr<SwitchLogin>(
        std::int64_t api_id, const QString& api_hash, const QString& phone)>
        make_login;
    /// Stops the running Telegram session, true when its thread ended within `wait_ms`; empty: the host
    /// offers none and the step is skipped.
    std::function<bool(int wait_ms)> stop_client_worker;
    /// Replaces the process with a new start of the program; empty: nothing (logged).
    std::function<void()> restart;
    /// The current login; empty: TelegramSessionStore::current().load_session().
    std::function<std::optional<storage::sessions::SavedLogin>()> load_session;
    /// The row save_session would store; empty: TelegramSessionStore::current().sealed_row.
    std::function<Result<storage::sessions::StoredLoginTexts>(
        const std::string& phone, std::int64_t api_id, const std::string& api_hash)>
        seal_login;
    /// Where the switch works; empty: current_switch_layout(page.root_dir()).
    std::function<identities::SwitchLayout()> layout;
    /// Runs the dialog; empty: exec(). Tests fill and press it.
    std::function<int(AccountSwitchDialog&)> run_dialog;
    std::function<std::chrono::system_clock::time_point()> now; // empty: the system clock
    std::chrono::milliseconds code_bound{std::chrono::seconds(180)};
    std::chrono::milliseconds new_code_bound{std::chrono::seconds(90)};
    std::chrono::milliseconds password_bound{std::chrono::seconds(180)};
    int stop_wait_ms = 8000;
    int login_stop_wait_ms = 3000;
    std::chrono::milliseconds file_bound{std::chrono::minutes(30)}; // the backup and the apply
};

/// "Account": the change of Telegram number, its status line and log. Thread: the GUI thread only.
class AccountTab final : public QWidget, public ui::ThemeAware
{
    Q_OBJECT

public:
    enum class State
    {
        idle,
        dialog,
        confirmation,
        stopping,
        backup,
        cleanup,
        code,
        password,
        applying,
        restart,
    };

    AccountTab(SettingsTab& page, AccountTabServices services);
    ~AccountTab() override;

    /// "Cambia numero".
    void start_account_switch();
    void apply_modern_style() override;

    [[nodiscard]] State state() const { return m_state; }

    /// The payload's backup folder (empty until it exists).
    [[nodiscard]] std::filesystem::path backup_dir() const;

    [[nodiscard]] SwitchLogin* login() const { return m_login.get(); }

    QLabel* status_label = nullptr;
    QPlainTextEdit* log_view = nullptr;
    ui::ConsolePanel* console = nullptr;
    QPushButton* btn_switch = nullptr;

private:
    struct Payload
    {
        SwitchRequest request;
        identities::SwitchLayout layout;
        std::filesystem::path backup_dir;
        bool finalized = false;
        int code_failures = 0;
        QString prompt;
    };

    void account_log(const QString& message);
    void show_progress(const QString& message, std::optional<int> value);
    void close_progress();
    void start_login();
    void on_code_required();
    void ask_code();
    void on_code_result(const Result<void>& outcome);
    void on_password_required();
    void on_connected();
    void on_error(const QString& text);
    void abort_switch(const QString& message);
    void on_login_finished(SwitchLogin* login);
    [[nodiscard]] std::chrono::system_clock::time_point now() const;

    SettingsTab& m_page;
    QWidget* m_body = nullptr; // accountTab: what the style sheet names
    AccountTabServices m_services;
    ui::Prompter& m_prompter;
    State m_state = State::idle;
    std::optional<Payload> m_payload;
    std::unique_ptr<SwitchLogin> m_login;
    QPointer<QProgressDialog> m_progress;
    std::shared_ptr<WorkerPool> m_pool; // the flow's file work, off the GUI thread
};

/// The factory of slot 4.
[[nodiscard]] SettingsTabFactory account_tab_factory(AccountTabServices services);

} // namespace qv::pages::settings
