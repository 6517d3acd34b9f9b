#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "mtproto/types.h"
#include "shell/login/login_worker.h"
#include "storage/sessions/telegram_sessions.h"

namespace mtproto {
class ClientFactory;
} // namespace mtproto

namespace qv::shell {

class TelegramAuthWorker;

/// Where a login worker keeps its session: the account's saved login (the window's worker), or a
/// temporary folder whose session nobody reuses (the password reset's proof of the account).
struct LoginWorkerSetup
{
    std::shared_ptr<mtproto::ClientFactory> factory;
    /// Empty: the account's own session files (account_session_files()) and the index of DB_NAME.
    std::filesystem::path scratch_folder;
    /// The login of an account switch: its failures never clear the saved login of the account in use.
    bool account_switch = false;
};

/// The LoginWorker over TelegramAuthWorker: the user account's client, its loop and its thread.
/// Thread: the GUI thread.
/// Owns: the TelegramAuthWorker (a thread still running at destruction is left alive, never destroyed).
class TelegramAccountWorker final : public LoginWorker
{
    Q_OBJECT

public:
    TelegramAccountWorker(std::int64_t api_id,
                          const QString& api_hash,
                          const QString& phone,
                          const LoginWorkerSetup& setup,
                          QObject* parent = nullptr);
    ~TelegramAccountWorker() override;

    void start() override;
    void stop() override;
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds bound) override;
    [[nodiscard]] bool is_running() const override;
    [[nodiscard]] std::shared_ptr<mtproto::Client> client() const override;
    [[nodiscard]] std::shared_ptr<Loop> loop() const override;

    [[nodiscard]] std::int64_t api_id() const override { return m_api_id; }

    [[nodiscard]] QString api_hash() const override { return m_api_hash; }

    [[nodiscard]] QString phone() const override;
    [[nodiscard]] bool is_connected() const override;
    [[nodiscard]] QString code_delivery_hint() const override;

    void sign_in_with_code(const QString& code,
                           std::chrono::milliseconds bound,
                           QObject* context,
                           StepDone done) override;
    void request_new_code(std::chrono::milliseconds bound, QObject* context, StepDone done) override;
    void sign_in_with_password(const QString& password,
                               std::chrono::milliseconds bound,
                               QObject* context,
                               StepDone done) override;
    void log_out(std::chrono::milliseconds bound, QObject* context, StepDone done) override;

private:
    void run_step(mtproto::Task<void> step, std::chrono::milliseconds bound, QObject* context, StepDone done);

    const std::int64_t m_api_id;
    const QString m_api_hash;
    std::unique_ptr<TelegramAuthWorker> m_worker;
};

} // namespace qv::shell
