#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "shell/login/login_dialog.h"
#include "shell/login/login_worker.h"
#include "shell/ports.h"
#include "storage/sessions/telegram_sessions.h"

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::shell {

class MainWindow;

/// What the login flow is given by the composition root.
struct LoginFlowServices
{
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    /// Builds the account's worker for a login (not started).
    std::function<std::unique_ptr<LoginWorker>(
        std::int64_t api_id, const QString& api_hash, const QString& phone)>
        make_worker;
    /// The saved login row; null: the index of the settings (TelegramSessionStore::current()).
    std::function<std::optional<storage::sessions::SavedLogin>()> load_session;
    std::function<Result<void>(const std::string& phone, std::int64_t api_id, const std::string& api_hash)>
        save_session;
    /// Ends the program with `code`; null: the window's ordered shut-down, then the event loop's exit.
    std::function<void(int code)> exit_application;
    /// The password lock again (a new start of the program); null: the login form instead.
    std::function<void()> return_to_lock;
    SignInBounds bounds;
    LoginFormPlatform platform;
    bool on_windows = false;
};

/// The window's login: the first-login form, the account's worker, and the main window's side of the
/// worker's signals (the code and two-step prompts with their attempt limits, the login errors). The
/// sign-in steps run on the account's loop while a busy dialog shows the wait; their outcomes come back
/// as calls on the GUI thread. Closing a prompt is no attempt: it leads back to the login form, or to the
/// lock when the window started on a saved login behind one. The form's settings (application password,
/// database key) are stored once the account has connected.
/// Thread: the GUI thread only. The channel list is not part of this build.
class LoginFlow final : public QObject, public AccountFlowsPort
{
    Q_OBJECT

public:
    explicit LoginFlow(LoginFlowServices services);
    ~LoginFlow() override;

    /// The window whose worker, pages and shut-down the flow uses; call before its session flow runs.
    void attach(MainWindow* window);

    // AccountFlowsPort
    [[nodiscard]] Result<void>
    start_worker(std::int64_t api_id, const std::string& api_hash, const std::string& phone) override;
    [[nodiscard]] Result<void> show_login_dialog(const std::string& prefill_api_id,
                                                 const std::string& prefill_api_hash) override;
    [[nodiscard]] Result<void> load_channels() override;

    /// The outcome of a form, once per form (later calls are ignored).
    void finish_login(LoginDialog* dialog, bool accepted);

    void on_code_required(LoginWorker* worker);
    void on_password_required(LoginWorker* worker);
    void on_error(const QString& message);

    /// The form shown without its own modal loop, while it is open.
    [[nodiscard]] LoginDialog* login_dialog() const { return m_login_dialog.data(); }

    /// The busy dialog of a running sign-in step, while one runs.
    [[nodiscard]] QDialog* busy_dialog() const { return m_busy.data(); }

    /// The settings of the accepted form, waiting for the account to connect.
    [[nodiscard]] const std::optional<LoginSettings>& pending_settings() const { return m_pending; }

private:
    [[nodiscard]] bool is_current(const LoginWorker* worker) const;
    Result<void> start_login_worker(std::int64_t api_id,
                                    const std::string& api_hash,
                                    const std::string& phone,
                                    bool from_form);
    void ask_code(const QPointer<LoginWorker>& worker);
    void on_code_result(const QPointer<LoginWorker>& worker, const Result<void>& outcome);
    void on_new_code_result(const QPointer<LoginWorker>& worker, const Result<void>& outcome);
    void ask_password(const QPointer<LoginWorker>& worker);
    void on_password_result(const QPointer<LoginWorker>& worker, const Result<void>& outcome);
    /// Stores the form's settings (and the saved login again, under the new key) once connected.
    void on_connected(LoginWorker* worker);
    /// A prompt closed: no attempt, no end of the program.
    void leave_prompt();
    /// The login form again, pre-filled with the saved API ID and API hash.
    void restart_with_prefill();
    void forget_form(LoginDialog* dialog);
    /// The closing box of a prompt out of attempts, then the end of the program with status 1.
    void give_up(const QString& reason);
    void exit_application(int code);
    void show_busy(const QString& message);
    void end_busy();
    [[nodiscard]] QString text(std::string_view key, const QString& fallback) const;

    LoginFlowServices m_services;
    ui::Prompter& m_prompter;
    QPointer<MainWindow> m_window;
    QPointer<LoginDialog> m_login_dialog;
    QPointer<QDialog> m_busy;
    std::optional<LoginSettings> m_pending;
    /// The running worker began from the form, not from a saved login.
    bool m_from_form = false;
};

} // namespace qv::shell
