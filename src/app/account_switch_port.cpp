/*
 * Puts an account login worker behind the login interface the Account tab uses, and applies a
 * pending number switch at start-up. Steps go down to the worker as plain calls, with the caller's
 * time bound, context and callback passed on untouched; its signals come back up through
 * connections made in the constructor. The start-up step shares no state with the login: it works
 * from the data root alone.
 */
#include "app/account_switch_port.h"

#include "identities/account_switch.h"
#include "shell/login/telegram_account_worker.h"

namespace qv::app {

namespace {

/// Forwards the worker's signals and steps; the worker stays alive as long as this object.
class WorkerSwitchLogin final : public pages::settings::SwitchLogin
{
public:
    explicit WorkerSwitchLogin(std::unique_ptr<shell::LoginWorker> worker)
        : m_worker(std::move(worker))
    {
        // Signal connected to signal: what the worker emits is emitted again by this object, so
        // listeners need to know only the interface.
        connect(m_worker.get(), &shell::LoginWorker::code_required, this, &SwitchLogin::code_required);
        connect(
            m_worker.get(), &shell::LoginWorker::password_required, this, &SwitchLogin::password_required);
        connect(m_worker.get(), &shell::AccountWorker::connected, this, &SwitchLogin::connected);
        connect(m_worker.get(), &shell::LoginWorker::error, this, &SwitchLogin::error);
        connect(m_worker.get(), &shell::LoginWorker::finished, this, &SwitchLogin::finished);
    }

    // The worker is a member and dies after this body but before the QObject base; cutting its
    // connections first keeps a late signal from being emitted through a half-destroyed object.
    ~WorkerSwitchLogin() override { m_worker->disconnect(this); }

    void start() override { m_worker->start(); }

    void stop() override { m_worker->stop(); }

    bool wait_finished(std::chrono::milliseconds bound) override { return m_worker->wait_finished(bound); }

    QString code_delivery_hint() const override { return m_worker->code_delivery_hint(); }

    void sign_in_with_code(const QString& code,
                           std::chrono::milliseconds bound,
                           QObject* context,
                           StepDone done) override
    {
        m_worker->sign_in_with_code(code, bound, context, std::move(done));
    }

    void request_new_code(std::chrono::milliseconds bound, QObject* context, StepDone done) override
    {
        m_worker->request_new_code(bound, context, std::move(done));
    }

    void sign_in_with_password(const QString& password,
                               std::chrono::milliseconds bound,
                               QObject* context,
                               StepDone done) override
    {
        m_worker->sign_in_with_password(password, bound, context, std::move(done));
    }

private:
    std::unique_ptr<shell::LoginWorker> m_worker;
};

} // namespace

std::unique_ptr<pages::settings::SwitchLogin> wrap_switch_login(std::unique_ptr<shell::LoginWorker> worker)
{
    return std::make_unique<WorkerSwitchLogin>(std::move(worker));
}

std::unique_ptr<pages::settings::SwitchLogin>
make_switch_login(const std::shared_ptr<mtproto::ClientFactory>& factory,
                  std::int64_t api_id,
                  const QString& api_hash,
                  const QString& phone)
{
    shell::LoginWorkerSetup setup{factory, {}};
    // Has to be set before the worker is built, since the setup is handed over in its constructor.
    setup.account_switch = true;
    return wrap_switch_login(std::make_unique<shell::TelegramAccountWorker>(api_id, api_hash, phone, setup));
}

Result<std::string> recover_account_switch_at_start(const std::filesystem::path& root)
{
    QV_TRY(const auto applied, identities::apply_pending_switch(root));
    // No pending switch is a success with an empty line, distinct from the error passed up just
    // above.
    if (!applied)
        return std::string();
    return "cambio numero applicato: " + std::to_string(applied->archived) + " file archiviati in " +
           (applied->backup_folder / std::string(identities::kResetArchiveFolder)).string();
}

} // namespace qv::app
