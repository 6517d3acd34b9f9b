#include "pages/bot_users/user_admin/broadcast_flow.h"

#include <algorithm>
#include <chrono>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include "base/logging.h"
#include "pages/bot_users/user_admin/message_dialog.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"
#include "ui/worker_holder.h"

namespace qv::pages::bot_users::user_admin {

namespace ba = bot::admin;

namespace {

auto logger()
{
    return log::get("bot.user_admin");
}

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

/// The send in flight when a broadcast was cancelled ends within the send's own time-out (180 s); past
/// this the page stops waiting for it.
constexpr std::chrono::seconds kCancelledInFlightBound{190};

} // namespace

/// One thread running jobs in order; a job's answer reaches the GUI only while its owner lives.
class BroadcastFlow::Worker
{
public:
    explicit Worker(const QString& name)
        : m_holder(std::chrono::milliseconds(1500))
    {
        auto* thread = new QThread;
        thread->setObjectName(name);
        m_context = new QObject;
        m_context->moveToThread(thread);
        QObject::connect(
            thread, &QThread::finished, m_context, [c = m_context] { delete c; }, Qt::DirectConnection);
        m_holder.reset(thread);
        thread->start();
    }

    ~Worker() { m_holder.stop(std::chrono::milliseconds(1500), true); }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class Work, class Done> void run(QObject* owner, Work work, Done done)
    {
        QPointer<QObject> self(owner);
        QMetaObject::invokeMethod(
            m_context,
            [self, work = std::move(work), done = std::move(done)]() mutable {
                auto outcome = work();
                ui::post_to_gui(QCoreApplication::instance(),
                                [self, done = std::move(done), outcome = std::move(outcome)]() mutable {
                                    if (self)
                                        done(std::move(outcome));
                                });
            },
            Qt::QueuedConnection);
    }

private:
    ui::WorkerHolder m_holder;
    QObject* m_context = nullptr;
};

BroadcastFlow::BroadcastFlow(QWidget* page,
                             ui::Prompter* prompter,
                             BroadcastServices services,
                             std::function<std::pair<bool, std::string>(std::int64_t)> deliver,
                             QFrame* row,
                             QPushButton* broadcast_button,
                             QLabel* status)
    : QObject(page)
    , m_page(page)
    , m_prompter(prompter)
    , m_services(std::move(services))
    , m_deliver(std::move(deliver))
    , m_reader(std::make_unique<Worker>(QStringLiteral("botBroadcast")))
    , m_writer(std::make_unique<Worker>(QStringLiteral("botDirectMessage")))
    , m_row(row)
    , m_broadcast_button(broadcast_button)
    , m_status(status)
{
    if (!m_services.compose)
        m_services.compose = [prompter](QWidget* parent,
                                        const QString& title,
                                        const QString& header,
                                        bool roles) -> std::optional<ComposedMessage> {
            MessageDialog dialog(parent, prompter, title, header, roles);
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            return ComposedMessage{dialog.get_message(), dialog.selected_roles()};
        };
    if (!m_services.start)
        m_services.start =
            [](const std::vector<int>& roles, const std::string& text, const std::string& scope) {
                return ba::start_broadcast(roles, text, scope);
            };
    if (!m_services.progress)
        m_services.progress = ba::broadcast_progress;
    if (!m_services.cancel)
        m_services.cancel = ba::cancel_batch;
    if (!m_services.running)
        m_services.running = ba::running_broadcast;
    if (!m_services.write)
        m_services.write = ba::write_direct;
    if (!m_deliver)
        m_deliver = [](std::int64_t) {
            return std::pair<bool, std::string>{false, "Client Telegram non disponibile"};
        };

    auto* layout = new QHBoxLayout(m_row);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(10);
    m_label = new QLabel;
    m_label->setObjectName(QStringLiteral("broadcast_progress_label"));
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("broadcast_progress_bar"));
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_cancel = new QPushButton(QStringLiteral("Annulla invio"));
    m_cancel->setObjectName(QStringLiteral("btn_cancel_broadcast"));
    m_cancel->setProperty("qv_role", QStringLiteral("danger"));
    m_cancel->setEnabled(false);
    layout->addWidget(m_label, 1);
    layout->addWidget(m_bar, 1);
    layout->addWidget(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, &BroadcastFlow::_cancel_broadcast);
    m_poll = new QTimer(this);
    m_poll->setInterval(std::max(20, m_services.poll_ms));
    connect(m_poll, &QTimer::timeout, this, &BroadcastFlow::poll);
}

// The batch is the bot's: leaving the page stops only the reading of it (the workers end within their
// bound), and the sender goes on, or the next start does.
BroadcastFlow::~BroadcastFlow() = default;

void BroadcastFlow::resume_running()
{
    auto running = m_services.running;
    auto progress = m_services.progress;
    auto deliver = m_deliver;
    m_reader->run(
        this,
        [running, progress, deliver]() -> Result<ba::BroadcastProgress> {
            QV_TRY(const auto batch, running());
            if (batch == 0)
                return ba::BroadcastProgress{};
            QV_TRY(auto now, progress(batch));
            if (const auto woken = deliver(0); !woken.first)
                logger()->warn("broadcast ripreso, bot non avviato: {}", woken.second);
            return now;
        },
        [this](Result<ba::BroadcastProgress> found) {
            if (!found.ok()) {
                logger()->warn("broadcast in corso non letto: {}", found.error().message);
                return;
            }
            if (found.value().batch != 0 && m_batch == 0)
                begin(found.value().batch, found.value(), true);
        });
}

void BroadcastFlow::_write_to_user(std::int64_t telegram_id,
                                   const QString& first_name,
                                   const QString& last_name,
                                   const QString& username)
{
    QString header = QStringLiteral("Inserisci il testo da mandare a <b>%1</b>")
                         .arg(QString(first_name + QLatin1Char(' ') + last_name).trimmed().toHtmlEscaped());
    if (!username.isEmpty())
        header += QStringLiteral(" (@%1)").arg(username.toHtmlEscaped());
    header += QStringLiteral("<br><small>ID: %1</small>").arg(telegram_id);
    const auto composed = m_services.compose(m_page, QStringLiteral("Invia messaggio"), header, false);
    if (!composed || composed->text.trimmed().isEmpty())
        return;
    ba::BroadcastTarget who{
        telegram_id, username.toStdString(), first_name.toStdString(), last_name.toStdString()};
    const QString name = qt(ba::broadcast_label(who));
    auto write = m_services.write;
    auto deliver = m_deliver;
    const std::string text = composed->text.trimmed().toStdString();
    m_writer->run(
        this,
        [write, deliver, telegram_id, text]() -> std::pair<bool, std::string> {
            const auto written = write(telegram_id, text);
            if (!written.ok())
                return {false, written.error().message};
            return deliver(written.value().batch);
        },
        [this, name, telegram_id](std::pair<bool, std::string> outcome) {
            const QString line =
                outcome.first
                    ? QStringLiteral("Messaggio inviato a %1.").arg(name)
                    : QStringLiteral("Messaggio non inviato a %1: %2").arg(name, qt(outcome.second));
            if (!outcome.first)
                logger()->error("_send_telegram_message: invio fallito a {}", telegram_id);
            if (m_status != nullptr)
                m_status->setText(line);
            Q_EMIT direct_finished(line);
        });
}

void BroadcastFlow::_on_broadcast_clicked()
{
    const auto composed =
        m_services.compose(m_page,
                           QStringLiteral("Broadcast a ruoli"),
                           QStringLiteral("<b>Invio massivo</b>: scegli i ruoli destinatari."),
                           true);
    if (!composed)
        return;
    if (composed->text.trimmed().isEmpty() || composed->roles.empty()) {
        m_prompter->show_box(ui::BoxKind::warning,
                             m_page,
                             QStringLiteral("Attenzione"),
                             QStringLiteral("Inserisci un messaggio e seleziona almeno un ruolo."));
        return;
    }
    auto start = m_services.start;
    auto deliver = m_deliver;
    const std::string text = composed->text.trimmed().toStdString();
    const std::string scope = m_scope.toStdString();
    const auto roles = composed->roles;
    m_reader->run(
        this,
        [start, deliver, roles, text, scope]() -> Result<ba::BroadcastStart> {
            QV_TRY(auto started, start(roles, text, scope));
            // The bot's sender delivers the batch: wake it (starting the bot when it is not running).
            if (const auto woken = deliver(0); !woken.first)
                logger()->warn("broadcast in coda, bot non avviato: {}", woken.second);
            return started;
        },
        [this](Result<ba::BroadcastStart> started) {
            if (!started.ok()) {
                const std::string& why = started.error().message;
                if (why == ba::kBroadcastNoTargets || why == ba::kBroadcastRunning) {
                    m_prompter->show_box(
                        ui::BoxKind::information, m_page, QStringLiteral("Broadcast"), qt(why));
                } else {
                    logger()->error("broadcast query: {}", why);
                    m_prompter->show_box(ui::BoxKind::critical,
                                         m_page,
                                         QStringLiteral("Errore"),
                                         QStringLiteral("Impossibile leggere gli utenti."));
                }
                return;
            }
            ba::BroadcastProgress now;
            now.batch = started.value().batch;
            now.total = started.value().total;
            now.state = "running";
            begin(now.batch, now, false);
        });
}

void BroadcastFlow::begin(std::int64_t batch, const ba::BroadcastProgress& now, bool resumed)
{
    m_batch = batch;
    m_cancelling = false;
    m_failures.clear();
    m_shown = std::array<int, 3>{now.done, now.sent, now.failed};
    if (m_broadcast_button != nullptr)
        m_broadcast_button->setEnabled(false);
    m_row->show();
    m_bar->setValue(std::clamp(now.done * 100 / std::max(now.total, 1), 0, 100));
    m_label->setToolTip({});
    m_label->setText(resumed ? QStringLiteral("Broadcast ripreso: %1/%2").arg(now.done).arg(now.total)
                             : QStringLiteral("Broadcast in corso: 0/%1").arg(now.total));
    m_cancel->setEnabled(true);
    m_poll->start();
    Q_EMIT broadcast_started(batch);
}

void BroadcastFlow::poll()
{
    if (m_batch == 0 || m_reading)
        return;
    m_reading = true;
    auto progress = m_services.progress;
    m_reader->run(
        this,
        [progress, batch = m_batch] { return progress(batch); },
        [this](Result<ba::BroadcastProgress> read) {
            m_reading = false;
            show_progress(read);
        });
}

void BroadcastFlow::show_progress(const Result<ba::BroadcastProgress>& read)
{
    if (!read.ok()) {
        logger()->debug("broadcast non letto: {}", read.error().message);
        return;
    }
    const auto& p = read.value();
    if (p.batch != m_batch)
        return;
    // A cancelled batch ends once the send in flight has ended (or is given up on).
    const bool in_flight = p.state == "cancelled" && p.done < p.total;
    if (p.state == "running" || in_flight) {
        if (in_flight && !m_cancelling) {
            m_cancelling = true;
            m_cancel->setEnabled(false);
        }
        const std::array<int, 3> counts{p.done, p.sent, p.failed};
        if (!m_shown || *m_shown != counts) {
            m_shown = counts;
            _on_broadcast_progress(p.done, p.total, p.sent, p.failed);
        }
        if (!in_flight)
            return;
        if (!m_cancelled_since.isValid())
            m_cancelled_since.start();
        if (m_cancelled_since.elapsed() < std::chrono::milliseconds(kCancelledInFlightBound).count())
            return;
    }
    m_cancelled_since.invalidate();
    m_failures = p.failures;
    _on_broadcast_finished(p.sent, p.failed, p.state == "cancelled");
}

void BroadcastFlow::_on_broadcast_progress(int done, int total, int sent, int failed)
{
    m_bar->setValue(std::clamp(done * 100 / std::max(total, 1), 0, 100));
    QString text = QStringLiteral("Broadcast: %1/%2 · inviati %3 · errori %4")
                       .arg(done)
                       .arg(total)
                       .arg(sent)
                       .arg(failed);
    if (m_cancelling)
        text += QStringLiteral(" · annullamento richiesto");
    m_label->setText(text);
    Q_EMIT broadcast_progressed();
}

void BroadcastFlow::_on_broadcast_finished(int sent, int failed, bool cancelled)
{
    m_poll->stop();
    const auto failures = std::move(m_failures);
    m_failures.clear();
    if (m_broadcast_button != nullptr)
        m_broadcast_button->setEnabled(true);
    m_cancel->setEnabled(false);
    if (!cancelled)
        m_bar->setValue(100);
    m_label->setText(QStringLiteral("Broadcast %1: inviati %2, errori %3")
                         .arg(cancelled ? QStringLiteral("annullato") : QStringLiteral("completato"))
                         .arg(sent)
                         .arg(failed));
    m_batch = 0;
    m_cancelling = false;
    m_shown.reset();
    if (failures.empty()) {
        m_label->setToolTip({});
    } else {
        m_label->setToolTip(qt(ba::broadcast_failure_tooltip(failures)));
        m_prompter->show_box(ui::BoxKind::warning,
                             m_page,
                             QStringLiteral("Broadcast completato con errori"),
                             qt(ba::broadcast_failure_box(failures)));
    }
    Q_EMIT broadcast_finished();
}

void BroadcastFlow::_cancel_broadcast()
{
    if (m_batch == 0 || m_cancelling)
        return;
    m_cancelling = true;
    m_cancel->setEnabled(false);
    m_label->setText(m_label->text() + QStringLiteral(" · annullamento richiesto"));
    auto cancel = m_services.cancel;
    m_reader->run(
        this,
        [cancel, batch = m_batch] { return cancel(batch); },
        [this](Result<int> done) {
            if (!done.ok())
                logger()->error("broadcast non annullato: {}", done.error().message);
            poll();
        });
}

} // namespace qv::pages::bot_users::user_admin
