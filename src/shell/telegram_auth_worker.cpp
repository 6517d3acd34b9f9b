#include "shell/telegram_auth_worker.h"

#include <QCoreApplication>
#include <QEvent>

#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "identities/shared_loop.h"

namespace qv::shell {

namespace {

constexpr auto kCleanUpBound = std::chrono::seconds(5);
constexpr auto kTaskGrace = std::chrono::seconds(2);

auto logger()
{
    return qv::log::get("telegram_auth");
}

QEvent::Type signal_event_type()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

/// A worker signal carried to the main thread: its name and arguments.
class SignalEvent final : public QEvent
{
public:
    SignalEvent(QString name, QVariantList args)
        : QEvent(signal_event_type())
        , m_name(std::move(name))
        , m_args(std::move(args))
    {}

    [[nodiscard]] const QString& name() const { return m_name; }

    [[nodiscard]] const QVariantList& args() const { return m_args; }

private:
    QString m_name;
    QVariantList m_args;
};

bool deliver_signal_event(QEvent* event, TelegramAuthWorker* worker)
{
    if (event->type() != signal_event_type())
        return false;
    const auto* signal = static_cast<SignalEvent*>(event);
    if (worker == nullptr) {
        logger()->warn("[AUTH] segnale {} ignorato: ricevitore Qt non piu' valido",
                       signal->name().toStdString());
        return true;
    }
    worker->emit_named(signal->name(), signal->args());
    return true;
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

mtproto::Task<void> run_main(std::shared_ptr<identities::AccountLogin> login)
{
    try {
        co_await login->main();
    } catch (...) {
        if (!login->stopping())
            login->handle_error("Errore inatteso", std::current_exception());
    }
}

mtproto::Task<void> run_clean_up(std::shared_ptr<TaskGroup> tasks,
                                 std::shared_ptr<identities::AccountLogin> login)
{
    if (tasks) {
        try {
            co_await tasks->shutdown(qv::system_clock(), kTaskGrace);
        } catch (const std::exception& e) {
            logger()->debug("[AUTH] chiusura dei task fallita: {}", e.what());
        }
    }
    co_await login->shutdown();
}

} // namespace

AuthSignalDispatcher::AuthSignalDispatcher(TelegramAuthWorker* worker)
    : m_worker(worker)
{}

bool AuthSignalDispatcher::event(QEvent* event)
{
    if (deliver_signal_event(event, m_worker.data()))
        return true;
    return QObject::event(event);
}

TelegramAuthWorker::TelegramAuthWorker(int api_id,
                                       const QString& api_hash,
                                       const QString& phone,
                                       bool force_new_session,
                                       Services services,
                                       QObject* parent)
    : QThread(parent)
    , m_api_id(api_id)
    , m_api_hash(api_hash)
    , m_loop_owned(std::make_shared<qv::Loop>("telegram-auth"))
{
    setObjectName(QStringLiteral("TelegramAuthWorker"));
    identities::LoginSetup setup;
    setup.api_id = api_id;
    setup.api_hash = api_hash.toStdString();
    setup.phone = phone.toStdString();
    setup.force_new_session = force_new_session;
    setup.files = std::move(services.files);
    setup.index_db = std::move(services.index_db);
    m_login = std::make_shared<identities::AccountLogin>(
        *services.factory, m_loop_owned->executor(), std::move(setup), make_events());
    m_dispatcher = std::make_unique<AuthSignalDispatcher>(this);
    if (auto* app = QCoreApplication::instance()) {
        if (m_dispatcher->thread() != app->thread())
            m_dispatcher->moveToThread(app->thread());
    } else {
        logger()->debug("[AUTH] nessuna applicazione Qt: i segnali non saranno consegnati");
    }
}

TelegramAuthWorker::~TelegramAuthWorker()
{
    stop();
    wait();
    if (m_loop_owned->running())
        m_loop_owned->stop(); // the thread never ran its clean-up (never started)
    if (m_dispatcher && m_dispatcher->thread() != QThread::currentThread())
        m_dispatcher.release()->deleteLater();
}

mtproto::Task<void> TelegramAuthWorker::sign_in_with_code(const QString& code)
{
    return run_sign_in_with_code(m_login, code.toStdString());
}

mtproto::Task<void> TelegramAuthWorker::request_new_code(bool emit_signal)
{
    return run_request_new_code(m_login, emit_signal);
}

mtproto::Task<void> TelegramAuthWorker::sign_in_with_password(const QString& password)
{
    return run_sign_in_with_password(m_login, password.toStdString());
}

void TelegramAuthWorker::stop()
{
    m_login->request_stop();
    requestInterruption();
    {
        std::lock_guard lock(m_mutex);
        m_stop_requested = true;
    }
    m_stop_cv.notify_all();
}

std::shared_ptr<qv::Loop> TelegramAuthWorker::loop() const
{
    std::lock_guard lock(m_mutex);
    return m_published ? m_loop_owned : nullptr;
}

QString TelegramAuthWorker::code_delivery_type() const
{
    return QString::fromStdString(m_login->code_delivery().type);
}

QString TelegramAuthWorker::code_delivery_next_type() const
{
    return QString::fromStdString(m_login->code_delivery().next_type);
}

QString TelegramAuthWorker::code_delivery_hint() const
{
    return QString::fromStdString(m_login->code_delivery().hint);
}

void TelegramAuthWorker::run()
{
    try {
        m_loop_owned->start();
        {
            std::lock_guard lock(m_mutex);
            m_published = true;
        }
        identities::publish_shared_loop(m_loop_owned);
        if (!stopping()) {
            auto login = m_login;
            auto tasks = std::make_shared<TaskGroup>(m_loop_owned->executor(), "telegram-auth");
            m_tasks = tasks;
            boost::asio::post(m_loop_owned->executor(), [tasks, login] { tasks->spawn(run_main(login)); });
        }
        wait_for_stop_request();
        clean_up();
    } catch (const std::exception& e) {
        // Nothing may leave a thread entry; the loop thread itself failing to start lands here.
        logger()->error("[AUTH] thread terminato per errore: {}", e.what());
    }
}

void TelegramAuthWorker::wait_for_stop_request()
{
    std::unique_lock lock(m_mutex);
    m_stop_cv.wait(lock, [this] { return m_stop_requested; });
}

void TelegramAuthWorker::clean_up()
{
    auto done = m_loop_owned->submit(run_clean_up(m_tasks, m_login), kCleanUpBound);
    if (!done.ok())
        logger()->warn("[AUTH] chiusura incompleta: {}", done.error().message);
    // The group belongs to the loop thread: let it go there before the loop stops.
    auto tasks = std::move(m_tasks);
    (void)m_loop_owned->submit(
        [](std::shared_ptr<TaskGroup> group) -> boost::asio::awaitable<void> {
            group.reset();
            co_return;
        }(std::move(tasks)),
        kCleanUpBound);
    m_loop_owned->stop();
}

bool TelegramAuthWorker::stopping() const
{
    return m_login->stopping() || isInterruptionRequested();
}

identities::LoginEvents TelegramAuthWorker::make_events()
{
    identities::LoginEvents events;
    events.connected = [this] {
        post_signal(QStringLiteral("connected"));
    };
    events.code_required = [this] {
        post_signal(QStringLiteral("code_required"));
    };
    events.password_required = [this] {
        post_signal(QStringLiteral("password_required"));
    };
    events.error = [this](const std::string& text) {
        post_signal(QStringLiteral("error"), {QString::fromStdString(text)});
    };
    return events;
}

void TelegramAuthWorker::post_signal(const QString& name, QVariantList args)
{
    if (stopping() || QCoreApplication::instance() == nullptr || QCoreApplication::closingDown())
        return;
    if (QThread::currentThread() != m_dispatcher->thread()) {
        QCoreApplication::postEvent(m_dispatcher.get(), new SignalEvent(name, std::move(args)));
        return;
    }
    emit_named(name, args);
}

void TelegramAuthWorker::emit_named(const QString& name, const QVariantList& args)
{
    if (stopping())
        return;
    if (name == QLatin1String("connected"))
        Q_EMIT connected();
    else if (name == QLatin1String("code_required"))
        Q_EMIT code_required();
    else if (name == QLatin1String("password_required"))
        Q_EMIT password_required();
    else if (name == QLatin1String("error"))
        Q_EMIT error(args.isEmpty() ? QString() : args.front().toString());
    else
        logger()->warn("[AUTH] segnale sconosciuto: {}", name.toStdString());
}

bool TelegramAuthWorker::event(QEvent* event)
{
    if (deliver_signal_event(event, this))
        return true;
    return QThread::event(event);
}

} // namespace qv::shell
