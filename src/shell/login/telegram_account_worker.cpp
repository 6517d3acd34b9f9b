#include "shell/login/telegram_account_worker.h"

#include "base/loop.h"
#include "identities/account_session.h"
#include "shell/telegram_auth_worker.h"
#include "storage/index/index_db.h"

namespace qv::shell {

namespace {

Error no_loop()
{
    return Error(ErrorCode::unavailable, "client Telegram non disponibile");
}

TelegramAuthWorker::Services services_for(const LoginWorkerSetup& setup)
{
    TelegramAuthWorker::Services services;
    services.factory = setup.factory;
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
    connect(m_worker.get(), &QThread::finished, this, &LoginWorker::finished);
}

TelegramAccountWorker::~TelegramAccountWorker()
{
    m_worker->disconnect(this);
    m_worker->stop();
    // Destroying a running thread aborts the process: one that does not end in time is left alive.
    if (m_worker->isRunning() && !m_worker->wait(6000))
        static_cast<void>(m_worker.release());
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
    return m_worker->wait(static_cast<unsigned long>(std::max<std::int64_t>(0, bound.count())));
}

bool TelegramAccountWorker::is_running() const
{
    return m_worker->isRunning();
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

Result<void> TelegramAccountWorker::sign_in_with_code(const QString& code, std::chrono::milliseconds bound)
{
    return submit_step([&] { return m_worker->sign_in_with_code(code); }, bound);
}

Result<void> TelegramAccountWorker::request_new_code(std::chrono::milliseconds bound)
{
    return submit_step([&] { return m_worker->request_new_code(false); }, bound);
}

Result<void> TelegramAccountWorker::sign_in_with_password(const QString& password,
                                                          std::chrono::milliseconds bound)
{
    return submit_step([&] { return m_worker->sign_in_with_password(password); }, bound);
}

Result<void> TelegramAccountWorker::log_out(std::chrono::milliseconds bound)
{
    const std::shared_ptr<mtproto::Client> client = m_worker->client();
    if (!client)
        return no_loop();
    return submit_step([&] { return client->log_out(); }, bound);
}

Result<void> TelegramAccountWorker::submit_step(const std::function<mtproto::Task<void>()>& step,
                                                std::chrono::milliseconds bound)
{
    const std::shared_ptr<Loop> loop = m_worker->loop();
    if (!loop)
        return no_loop();
    // Cancelled when the wait runs out: the caller reports a failed attempt, which must never connect.
    return loop->submit(step(), bound, SubmitMode::cancel_on_timeout);
}

} // namespace qv::shell
