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
    SignInBounds bounds;
    LoginFormPlatform platform;
    bool on_windows = false;
};

/// The window's login: the first-login form, the account's worker, and the main window's side of the
/// worker's signals (the code and two-step prompts with their attempt limits, the login errors).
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

private:
    [[nodiscard]] bool is_current(const LoginWorker* worker) const;
    /// The login form again, pre-filled with the saved API ID and API hash.
    void restart_with_prefill();
    void forget_form(LoginDialog* dialog);
    /// The closing box of a prompt out of attempts, then the end of the program with status 1.
    void give_up(const QString& reason);
    void exit_application(int code);
    [[nodiscard]] QString text(std::string_view key, const QString& fallback) const;

    LoginFlowServices m_services;
    ui::Prompter& m_prompter;
    QPointer<MainWindow> m_window;
    QPointer<LoginDialog> m_login_dialog;
};

} // namespace qv::shell
