#include "shell/login/telegram_account_worker.h"

#include <stdexcept>

#include <QPointer>

#include "base/loop.h"
#include "identities/account_session.h"
#include "shell/telegram_auth_worker.h"
#include "storage/index/index_db.h"

namespace qv::shell {

namespace {

mtproto::Task<void> log_out_client(std::shared_ptr<mtproto::Client> client)
{
    if (!client)
        throw std::runtime_error("client Telegram non disponibile");
    co_await client->log_out();
}

TelegramAuthWorker::Services services_for(const LoginWorkerSetup& setup)
{
    TelegramAuthWorker::Services services;
    services.factory = setup.factory;
    services.account_switch = setup.account_switch;
    if (!setup.scratch_folder.empty()) {
        // Nothing of the account's saved login is read, written or wiped from here.
        services.files = storage::sessions::SessionFileStore({setup.scratch_folder},
                                                             std::shared_ptr<const crypto::Fernet>());
        services.index_db = setup.scratch_folder / "scratch.db";
    }
    return services;
}

} // namespace

TelegramAccountWorker::TelegramAccountWorker(std::int64_t api_id,
                                             const QString& api_hash,
                                             const QString& phone,
                                             const LoginWorkerSetup& setup,
                                             QObject* parent)
    : LoginWorker(parent)
    , m_api_id(api_id)
    , m_api_hash(api_hash)
    , m_worker(std::make_unique<TelegramAuthWorker>(
          static_cast<int>(api_id), api_hash, phone, false, services_for(setup)))
{
    connect(m_worker.get(), &TelegramAuthWorker::connected, this, &AccountWorker::connected);
    connect(m_worker.get(), &TelegramAuthWorker::error, this, &LoginWorker::error);
    connect(m_worker.get(), &TelegramAuthWorker::code_required, this, &LoginWorker::code_required);
    connect(m_worker.get(), &TelegramAuthWorker::password_required, this, &LoginWorker::password_required);
    connect(m_worker.get(), &TelegramAuthWorker::finished, this, &LoginWorker::finished);
}

TelegramAccountWorker::~TelegramAccountWorker()
{
    // The worker's own destructor stops its thread and waits for it a bounded time (never killed).
    m_worker->disconnect(this);
}

void TelegramAccountWorker::start()
{
    m_worker->start();
}

void TelegramAccountWorker::stop()
{
    m_worker->stop();
}

bool TelegramAccountWorker::wait_finished(std::chrono::milliseconds bound)
{
    return m_worker->wait_finished(bound);
}

bool TelegramAccountWorker::is_running() const
{
    return m_worker->is_running();
}

std::shared_ptr<mtproto::Client> TelegramAccountWorker::client() const
{
    return m_worker->client();
}

std::shared_ptr<Loop> TelegramAccountWorker::loop() const
{
    return m_worker->loop();
}

QString TelegramAccountWorker::phone() const
{
    return m_worker->phone();
}

bool TelegramAccountWorker::is_connected() const
{
    return m_worker->is_connected();
}

QString TelegramAccountWorker::code_delivery_hint() const
{
    return m_worker->code_delivery_hint();
}

void TelegramAccountWorker::sign_in_with_code(const QString& code,
                                              std::chrono::milliseconds bound,
                                              QObject* context,
                                              StepDone done)
{
    run_step(m_worker->sign_in_with_code(code), bound, context, std::move(done));
}

void TelegramAccountWorker::request_new_code(std::chrono::milliseconds bound, QObject* context, StepDone done)
{
    run_step(m_worker->request_new_code(false), bound, context, std::move(done));
}

void TelegramAccountWorker::sign_in_with_password(const QString& password,
                                                  std::chrono::milliseconds bound,
                                                  QObject* context,
                                                  StepDone done)
{
    run_step(m_worker->sign_in_with_password(password), bound, context, std::move(done));
}

void TelegramAccountWorker::log_out(std::chrono::milliseconds bound, QObject* context, StepDone done)
{
    run_step(log_out_client(m_worker->client()), bound, context, std::move(done));
}

void TelegramAccountWorker::run_step(mtproto::Task<void> step,
                                     std::chrono::milliseconds bound,
                                     QObject* context,
                                     StepDone done)
{
    m_worker->run_step(std::move(step),
                       bound,
                       [guard = QPointer<QObject>(context), done = std::move(done)](Result<void> outcome) {
                           if (guard)
                               done(std::move(outcome));
                       });
}

} // namespace qv::shell
