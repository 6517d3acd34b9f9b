#include "shell/telegram_auth_worker.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_timeout.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "identities/shared_loop.h"
#include "ui/post_to_gui.h"

namespace qv::shell {

namespace {

constexpr auto kTaskGrace = std::chrono::seconds(2);
constexpr std::size_t kOwnPoolThreads = 2;
// How long a stopped loop may still take for the work other threads hold on it.
constexpr auto kLoopDrain = std::chrono::seconds(1);

auto logger()
{
    return qv::log::get("telegram_auth");
}

} // namespace

/// What the worker's thread shares with the worker: it holds its own reference, so a thread that overran
/// the destructor's wait still finds everything it uses. The handlers posted to the loop hold weak ones, so
/// a loop that never ran keeps nothing alive.
struct TelegramAuthWorker::Shared
{
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<Loop> loop;
    std::shared_ptr<identities::AccountLogin> login;
    std::shared_ptr<TaskGroup> tasks; // loop thread only

    mutable std::mutex mutex;
    std::condition_variable ended_cv;
    TelegramAuthWorker* owner = nullptr; // null once the worker is gone
    bool published = false;
    bool ended = false;
    bool stop_posted = false;

    /// Runs `fn` with the worker on the GUI thread, unless the worker is gone or (with `unless_stopping`)
    /// stopping by the time it would run.
    template <class Fn> void to_gui(Fn fn, bool unless_stopping = true)
    {
        std::lock_guard lock(mutex);
        if (owner == nullptr || (unless_stopping && login->stopping()))
            return;
        TelegramAuthWorker* worker = owner;
        ui::post_to_gui(worker, [worker, fn = std::move(fn), unless_stopping] {
            if (!unless_stopping || !worker->stopping())
                fn(*worker);
        });
    }
};

namespace {

using Shared = TelegramAuthWorker::Shared;

identities::LoginEvents events_for(Shared* shared)
{
    // The login belongs to `shared`, so a plain pointer back to it never dangles.
    identities::LoginEvents events;
    events.connected = [shared] {
        shared->to_gui([](TelegramAuthWorker& w) { Q_EMIT w.connected(); });
    };
    events.code_required = [shared] {
        shared->to_gui([](TelegramAuthWorker& w) { Q_EMIT w.code_required(); });
    };
    events.password_required = [shared] {
        shared->to_gui([](TelegramAuthWorker& w) { Q_EMIT w.password_required(); });
    };
    events.error = [shared](const std::string& text) {
        shared->to_gui(
            [message = QString::fromStdString(text)](TelegramAuthWorker& w) { Q_EMIT w.error(message); });
    };
    return events;
}

// The frames hold the login, so a submission that outlives the worker still finds it.
mtproto::Task<void> run_sign_in_with_code(std::shared_ptr<identities::AccountLogin> login, std::string code)
{
    co_await login->sign_in_with_code(std::move(code));
}

mtproto::Task<void> run_request_new_code(std::shared_ptr<identities::AccountLogin> login, bool emit_signal)
{
    co_await login->request_new_code(emit_signal);
}

mtproto::Task<void> run_sign_in_with_password(std::shared_ptr<identities::AccountLogin> login,
                                              std::string password)
{
    co_await login->sign_in_with_password(std::move(password));
}

Error no_loop_error()
{
    return Error(ErrorCode::unavailable, "client Telegram non disponibile");
}

/// One sign-in step under its bound; its outcome goes to the GUI thread unless the worker stops first.
mtproto::Task<void> run_bounded(std::shared_ptr<Shared> shared,
                                mtproto::Task<void> step,
                                std::chrono::milliseconds bound,
                                TelegramAuthWorker::StepDone done)
{
    Result<void> outcome = ok_result();
    try {
        // with_timeout cancels the step at the bound and waits for its end before it reports.
        co_await qv::with_timeout(qv::system_clock(), bound, std::move(step));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::timed_out)
            outcome = Error(ErrorCode::timeout, "no result within " + std::to_string(bound.count()) + " ms");
        else
            outcome = qv::detail::error_from_exception(std::current_exception());
    } catch (...) {
        outcome = qv::detail::error_from_exception(std::current_exception());
    }
    shared->to_gui([done = std::move(done), outcome](TelegramAuthWorker&) { done(outcome); });
}

mtproto::Task<void> run_main(std::shared_ptr<Shared> shared)
{
    std::exception_ptr failure;
    try {
        if (!co_await shared->login->prepare())
            co_return;
        {
            std::lock_guard lock(shared->mutex);
            shared->published = true;
        }
        identities::publish_shared_loop(shared->loop);
        co_await shared->login->main();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !shared->login->stopping())
        co_await shared->login->handle_error("Errore inatteso", failure, true);
}

mtproto::Task<void> run_clean_up(std::shared_ptr<Shared> shared)
{
    if (auto tasks = std::move(shared->tasks)) {
        try {
            co_await tasks->shutdown(qv::system_clock(), kTaskGrace);
        } catch (const std::exception& e) {
            logger()->debug("[AUTH] chiusura dei task fallita: {}", e.what());
        }
    }
    co_await shared->login->shutdown();
}

/// On the loop, first thing: spawns the login unless a stop came first.
void begin(const std::weak_ptr<Shared>& weak)
{
    const auto shared = weak.lock();
    if (!shared || shared->login->stopping())
        return;
    shared->tasks = std::make_shared<TaskGroup>(shared->loop->executor(), "telegram-auth");
    shared->tasks->spawn(run_main(shared));
}

/// On the loop: the clean-up, then the loop stops from inside.
void end(const std::weak_ptr<Shared>& weak)
{
    const auto shared = weak.lock();
    if (!shared)
        return;
    boost::asio::co_spawn(
        shared->loop->executor(), run_clean_up(shared), [shared](std::exception_ptr failure) {
            if (failure)
                logger()->warn("[AUTH] chiusura incompleta");
            shared->loop->stop();
        });
}

} // namespace

TelegramAuthWorker::TelegramAuthWorker(int api_id,
                                       const QString& api_hash,
                                       const QString& phone,
                                       bool force_new_session,
                                       Services services,
                                       QObject* parent)
    : AccountWorker(parent)
    , m_api_id(api_id)
    , m_api_hash(api_hash)
    , m_shared(std::make_shared<Shared>())
{
    setObjectName(QStringLiteral("TelegramAuthWorker"));
    m_shared->owner = this;
    m_shared->pool = services.pool ? std::move(services.pool) : std::make_shared<WorkerPool>(kOwnPoolThreads);
    m_shared->loop = std::make_shared<Loop>("telegram-auth");
    identities::LoginSetup setup;
    setup.api_id = api_id;
    setup.api_hash = api_hash.toStdString();
    setup.phone = phone.toStdString();
    setup.force_new_session = force_new_session;
    setup.files = std::move(services.files);
    setup.index_db = std::move(services.index_db);
    setup.account_switch = services.account_switch;
    m_shared->login = std::make_shared<identities::AccountLogin>(std::move(services.factory),
                                                                 m_shared->loop->executor(),
                                                                 std::move(setup),
                                                                 events_for(m_shared.get()),
                                                                 m_shared->pool);
}

TelegramAuthWorker::~TelegramAuthWorker()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->owner = nullptr; // nothing more is posted to this object
    }
    stop();
    if (!wait_finished(kStopWait)) {
        // Never killed: the thread keeps what it uses and ends on its own.
        logger()->warn("[AUTH] thread del login ancora attivo dopo {} ms: lasciato in esecuzione",
                       kStopWait.count());
        m_thread.detach();
    }
}

void TelegramAuthWorker::start()
{
    if (m_thread.joinable())
        return;
    const std::weak_ptr<Shared> weak = m_shared;
    boost::asio::post(m_shared->loop->executor(), [weak] { begin(weak); });
    m_thread = std::thread([shared = m_shared] {
        try {
            shared->loop->run();
            // A pool job the login waited for still holds the loop's executor for a moment after it hands
            // its result over: the context must outlive that, or releasing it writes into freed memory.
            auto& context = shared->loop->context();
            context.restart();
            context.run_for(kLoopDrain);
        } catch (const std::exception& e) {
            // Nothing may leave a thread entry.
            logger()->error("[AUTH] thread terminato per errore: {}", e.what());
        }
        identities::clear_shared_loop(shared->loop);
        {
            std::lock_guard lock(shared->mutex);
            shared->published = false;
            shared->ended = true;
        }
        shared->ended_cv.notify_all();
        shared->to_gui([](TelegramAuthWorker& w) { Q_EMIT w.finished(); }, false);
    });
}

void TelegramAuthWorker::stop()
{
    m_shared->login->request_stop();
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->stop_posted)
            return;
        m_shared->stop_posted = true;
    }
    const std::weak_ptr<Shared> weak = m_shared;
    boost::asio::post(m_shared->loop->executor(), [weak] { end(weak); });
}

bool TelegramAuthWorker::wait_finished(std::chrono::milliseconds bound)
{
    if (!m_thread.joinable())
        return true;
    {
        std::unique_lock lock(m_shared->mutex);
        if (!m_shared->ended_cv.wait_for(lock, bound, [this] { return m_shared->ended; }))
            return false;
    }
    m_thread.join();
    return true;
}

bool TelegramAuthWorker::is_running() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_thread.joinable() && !m_shared->ended;
}

std::shared_ptr<qv::Loop> TelegramAuthWorker::loop() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->published ? m_shared->loop : nullptr;
}

std::shared_ptr<mtproto::Client> TelegramAuthWorker::client() const
{
    return m_shared->login->client();
}

mtproto::Task<void> TelegramAuthWorker::sign_in_with_code(const QString& code)
{
    return run_sign_in_with_code(m_shared->login, code.toStdString());
}

mtproto::Task<void> TelegramAuthWorker::request_new_code(bool emit_signal)
{
    return run_request_new_code(m_shared->login, emit_signal);
}

mtproto::Task<void> TelegramAuthWorker::sign_in_with_password(const QString& password)
{
    return run_sign_in_with_password(m_shared->login, password.toStdString());
}

void TelegramAuthWorker::run_step(mtproto::Task<void> step, std::chrono::milliseconds bound, StepDone done)
{
    if (!loop()) {
        m_shared->to_gui([done = std::move(done)](TelegramAuthWorker&) { done(no_loop_error()); });
        return;
    }
    const std::weak_ptr<Shared> weak = m_shared;
    boost::asio::post(m_shared->loop->executor(),
                      [weak, step = std::move(step), bound, done = std::move(done)]() mutable {
                          const auto shared = weak.lock();
                          if (!shared || !shared->tasks || shared->login->stopping())
                              return;
                          shared->tasks->spawn(run_bounded(shared, std::move(step), bound, std::move(done)));
                      });
}

QString TelegramAuthWorker::phone() const
{
    return QString::fromStdString(m_shared->login->phone());
}

bool TelegramAuthWorker::is_connected() const
{
    return m_shared->login->is_connected();
}

std::optional<mtproto::User> TelegramAuthWorker::user_info() const
{
    return m_shared->login->user_info();
}

QString TelegramAuthWorker::code_delivery_type() const
{
    return QString::fromStdString(m_shared->login->code_delivery().type);
}

QString TelegramAuthWorker::code_delivery_next_type() const
{
    return QString::fromStdString(m_shared->login->code_delivery().next_type);
}

std::optional<int> TelegramAuthWorker::code_delivery_timeout() const
{
    return m_shared->login->code_delivery().timeout;
}

QString TelegramAuthWorker::code_delivery_hint() const
{
    return QString::fromStdString(m_shared->login->code_delivery().hint);
}

bool TelegramAuthWorker::stopping() const
{
    return m_shared->login->stopping();
}

} // namespace qv::shell
