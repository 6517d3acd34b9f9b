#include "pages/skip_intro/caption_console.h"

#include <stdexcept>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include "base/logging.h"
#include "media/writeback/caption_backfill.h"
#include "pages/shared/json_variant.h"
#include "pages/skip_intro/skip_intro_view.h"
#include "pages/skip_intro/workers/caption_backfill_worker.h"
#include "storage/media/caption_tasks.h"
#include "storage/media/tasks.h"
#include "ui/inspector_pages.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::skip_intro {

namespace {

using namespace std::chrono_literals;
using ui::px;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

constexpr auto kCloseBound = 1200ms;

} // namespace

CaptionConsole::CaptionConsole(ui::InspectorPageHost& host,
                               storage::media::MediaDb media,
                               WorkerFactory factory,
                               QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_media(std::move(media))
    , m_factory(std::move(factory))
    , m_holder(kCloseBound)
{
    if (!m_factory) {
        m_factory = [](const QString& type,
                       std::int64_t library_id,
                       const std::optional<ui::CurrentAccount>& account,
                       int rate) {
            return new CaptionBackfillWorker(type,
                                             library_id,
                                             account ? account->client : nullptr,
                                             account ? account->loop : nullptr,
                                             nullptr,
                                             QVariant(rate));
        };
    }
}

CaptionConsole::~CaptionConsole()
{
    close();
}

void CaptionConsole::close()
{
    if (m_worker)
        m_worker->disconnect(this);
    m_worker = nullptr;
    m_holder.stop(kCloseBound, true);
}

CaptionBackfillWorker* CaptionConsole::worker() const
{
    return m_worker.data();
}

bool CaptionConsole::running() const
{
    return m_worker && m_worker->isRunning();
}

void CaptionConsole::box(int kind, const QString& title, const QString& text)
{
    m_host.prompter().show_box(static_cast<ui::BoxKind>(kind), m_host.host_widget(), title, text);
}

void CaptionConsole::add_controls(QPushButton* start,
                                  QPushButton* pause,
                                  QPushButton* stop,
                                  const QString& task_type)
{
    m_controls.push_back({start, pause, stop});
    if (start != nullptr) {
        start->setProperty("caption_task_type", task_type);
        connect(start, &QPushButton::clicked, this, [this, task_type] { start_caption(task_type); });
    }
    if (pause != nullptr)
        connect(pause, &QPushButton::clicked, this, &CaptionConsole::toggle_caption_backfill_pause);
    if (stop != nullptr)
        connect(stop, &QPushButton::clicked, this, &CaptionConsole::stop_caption_backfill);
    set_caption_controls_running(running());
}

QWidget* CaptionConsole::build_rate_panel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("captionRatePanel"));
    panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(px(6), px(2), px(6), px(2));
    row->setSpacing(px(6));
    auto* label = new QLabel(QStringLiteral("Msg/min"));
    label->setObjectName(QStringLiteral("miniLabel"));
    auto* spin = new QSpinBox;
    spin->setRange(media::writeback::MIN_MSG_PER_MINUTE, media::writeback::MAX_MSG_PER_MINUTE);
    spin->setSingleStep(10);
    spin->setValue(m_rate);
    spin->setMinimumWidth(px(70, 64));
    spin->setToolTip(QStringLiteral("Limite live per il cambio caption Telegram."));
    auto* apply = new QPushButton(QStringLiteral("Modifica"));
    apply->setCursor(Qt::PointingHandCursor);
    apply->setMinimumWidth(px(72, 66));
    apply->setToolTip(QStringLiteral("Applica subito il limite msg/min alla coda caption attiva."));
    apply->setProperty("compactAction", QStringLiteral("true"));
    QPointer<QSpinBox> guarded(spin);
    connect(apply, &QPushButton::clicked, this, [this, guarded] {
        if (guarded)
            apply_caption_msg_rate(guarded->value());
    });
    row->addWidget(label);
    row->addWidget(spin);
    row->addWidget(apply);
    m_rate_spins.emplace_back(spin);
    m_rate_apply_buttons.emplace_back(apply);
    return panel;
}

void CaptionConsole::start_tmdb_caption_backfill()
{
    start_caption(QStringLiteral("caption_tmdb"));
}

void CaptionConsole::start_skip_caption_backfill()
{
    start_caption(QStringLiteral("caption_skip"));
}

void CaptionConsole::start_caption(const QString& task_type)
{
    const bool tmdb = task_type == QLatin1String("caption_tmdb");
    const QString title = tmdb ? QStringLiteral("Caption TMDB") : QStringLiteral("Caption Skip");
    const auto library_id = m_host.effective_library_id();
    if (!library_id) {
        box(int(ui::BoxKind::information),
            title,
            tmdb ? QStringLiteral("Seleziona una libreria.")
                 : QStringLiteral("Seleziona una libreria Serie TV."));
        return;
    }
    if (running()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Caption"),
            QStringLiteral("Una coda caption e' gia' in esecuzione."));
        return;
    }
    const QString question =
        tmdb ? QStringLiteral(
                   "Quiverly aggiungera' o aggiornera' la riga tmdb: nelle caption Telegram dei file "
                   "associati di questa libreria.")
             : QStringLiteral("Quiverly aggiungera' o aggiornera' la riga skip: nelle caption Telegram degli "
                              "episodi con Skip Intro gia' catalogato.");
    if (!m_host.prompter().ask_yes_no(
            m_host.host_widget(),
            title,
            question + QStringLiteral(
                           "\n\nLa coda e' persistente: puoi mettere in pausa o fermare e poi riprendere."),
            false))
        return;
    std::vector<QPushButton*> pressed;
    for (const auto& controls : m_controls)
        if (controls.start && controls.start->property("caption_task_type").toString() == task_type)
            pressed.push_back(controls.start);
    const auto media = m_media;
    const std::string type = task_type.toStdString();
    const std::int64_t id = *library_id;
    QPointer<CaptionConsole> self(this);
    m_host.run_page_task(
        tmdb ? QStringLiteral("Preparo coda caption TMDB...")
             : QStringLiteral("Preparo coda caption Skip..."),
        [media, type, id]() -> QVariant {
            auto summary = type == "caption_tmdb" ? storage::media::enqueue_caption_tmdb_tasks(media, id)
                                                  : storage::media::enqueue_caption_skip_tasks(media, id);
            if (!summary.ok())
                throw std::runtime_error(summary.error().message);
            // Tasks left queued by an earlier run count too: read here, beside the enqueue.
            auto pending = storage::media::count_tasks(media, type, id, {"queued"});
            if (!pending.ok())
                throw std::runtime_error(pending.error().message);
            QVariantMap out;
            const auto& s = *summary;
            out.insert(QStringLiteral("candidates"),
                       QVariant::fromValue<qlonglong>(s.is_object() && s.contains("candidates") &&
                                                              s["candidates"].is_number()
                                                          ? s["candidates"].get<std::int64_t>()
                                                          : 0));
            out.insert(QStringLiteral("pending"), QVariant::fromValue<qlonglong>(*pending));
            return out;
        },
        [self, task_type, id](const QVariant& value) {
            if (!self)
                return;
            const QVariantMap out = value.toMap();
            self->start_caption_worker(task_type,
                                       id,
                                       out.value(QStringLiteral("candidates")).toLongLong(),
                                       out.value(QStringLiteral("pending")).toLongLong());
        },
        [self, title](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          title,
                          QStringLiteral("Preparazione coda non riuscita:\n") + message);
        },
        pressed);
}

void CaptionConsole::start_caption_worker(const QString& task_type,
                                          std::int64_t library_id,
                                          std::int64_t candidates,
                                          std::int64_t pending)
{
    if (candidates <= 0 && pending <= 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Caption"),
            QStringLiteral("Nessun messaggio candidato trovato per questa libreria."));
        return;
    }
    if (running())
        return; // another start won the race while this queue was prepared
    CaptionBackfillWorker* worker = m_factory(task_type, library_id, m_host.current_account(), m_rate);
    if (worker == nullptr)
        return;
    m_holder.reset(worker);
    m_worker = worker;
    connect(worker, &CaptionBackfillWorker::log_line, this, &CaptionConsole::on_caption_log_line);
    connect(worker, &CaptionBackfillWorker::progress_changed, this, &CaptionConsole::on_caption_progress);
    connect(worker, &CaptionBackfillWorker::finished_result, this, &CaptionConsole::on_caption_finished);
    QPointer<CaptionBackfillWorker> ended(worker);
    connect(worker, &QThread::finished, this, [this, ended] {
        if (ended && m_holder.get() == ended.data())
            m_holder.reset();
    });
    set_caption_controls_running(true);
    // The busy task enables its start button again when its thread ends, after this.
    QPointer<CaptionConsole> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->running())
            self->set_caption_controls_running(true);
    });
    const QString label = caption_label(task_type);
    m_host.set_busy(QStringLiteral("Caption %1: coda pronta, pending %2.").arg(label).arg(pending));
    on_caption_log_line(
        QStringLiteral("Caption %1: candidati %2, pending %3.").arg(label).arg(candidates).arg(pending));
    on_caption_log_line(QStringLiteral("Limite caption attivo: %1 msg/min.").arg(m_rate));
    worker->start();
    Q_EMIT worker_started();
}

void CaptionConsole::set_caption_controls_running(bool is_running, bool paused)
{
    for (const auto& controls : m_controls) {
        if (controls.start)
            controls.start->setEnabled(!is_running);
        if (controls.pause) {
            controls.pause->setEnabled(is_running);
            controls.pause->setText(is_running && paused ? QStringLiteral("Riprendi cap.")
                                                         : QStringLiteral("Pausa cap."));
        }
        if (controls.stop)
            controls.stop->setEnabled(is_running);
    }
}

void CaptionConsole::toggle_caption_backfill_pause()
{
    if (!running())
        return;
    QString text;
    for (const auto& controls : m_controls)
        if (controls.pause) {
            text = controls.pause->text();
            break;
        }
    if (text.toLower().startsWith(QLatin1String("pausa cap."))) {
        m_worker->request_pause();
        set_caption_controls_running(true, true);
        m_host.set_busy(QStringLiteral("Caption in pausa: puoi riprendere senza perdere il punto."));
        on_caption_log_line(QStringLiteral("Caption in pausa richiesta."));
    } else {
        m_worker->request_resume();
        set_caption_controls_running(true);
        m_host.set_busy(QStringLiteral("Caption ripresa."));
        on_caption_log_line(QStringLiteral("Caption ripresa."));
    }
}

void CaptionConsole::stop_caption_backfill()
{
    if (!running())
        return;
    m_worker->request_stop();
    set_caption_controls_running(true);
    for (const auto& controls : m_controls)
        if (controls.stop)
            controls.stop->setEnabled(false);
    m_host.set_busy(QStringLiteral("Stop caption richiesto: chiudo il task corrente e salvo il punto."));
    on_caption_log_line(QStringLiteral("Stop caption richiesto."));
}

void CaptionConsole::on_caption_finished(bool ok, const QString& message)
{
    m_worker = nullptr;
    set_caption_controls_running(false);
    m_host.set_busy(QString());
    on_caption_log_line(message);
    const QString title = ok ? QStringLiteral("Caption completate") : QStringLiteral("Caption ferme");
    box(int(ui::BoxKind::information), title, message.isEmpty() ? title : message);
}

void CaptionConsole::on_caption_progress(const QVariantMap& progress)
{
    const int rate = caption_progress_rate(progress, m_rate);
    if (rate != m_rate)
        sync_caption_rate_controls(rate);
    m_host.set_busy(caption_progress_text(progress, rate));
}

void CaptionConsole::on_caption_log_line(const QString& line)
{
    const QString text = line.trimmed();
    if (text.isEmpty())
        return;
    logger()->info("[caption] {}", text.toStdString());
    if (radar_log)
        radar_log(QStringLiteral("[caption] ") + text);
}

void CaptionConsole::apply_caption_msg_rate(const QVariant& value)
{
    const auto choice = caption_rate_choice(value);
    if (choice.ask &&
        !m_host.prompter().ask_yes_no(
            m_host.host_widget(),
            QStringLiteral("Limite caption"),
            QStringLiteral("Hai impostato %1 msg/min.\n\nPotresti avere problemi di FloodWait Telegram. Se "
                           "Telegram limita il canale o il bot, Quiverly aspettera' il tempo richiesto e "
                           "riportera' automaticamente il limite a 60 msg/min.\n\nVuoi applicarlo comunque?")
                .arg(choice.rate),
            false)) {
        sync_caption_rate_controls(m_rate);
        return;
    }
    sync_caption_rate_controls(choice.rate);
    if (running()) {
        const int applied = m_worker->set_msg_per_minute(choice.rate);
        sync_caption_rate_controls(applied);
        on_caption_log_line(QStringLiteral("Limite caption applicato live: %1 msg/min.").arg(applied));
    } else {
        on_caption_log_line(
            QStringLiteral("Limite caption pronto: %1 msg/min. Sara' usato alla prossima coda.")
                .arg(choice.rate));
    }
}

void CaptionConsole::sync_caption_rate_controls(int rate)
{
    m_rate = rate > 0 ? rate : media::writeback::DEFAULT_MSG_PER_MINUTE;
    for (const auto& spin : m_rate_spins) {
        if (!spin || spin->value() == m_rate)
            continue;
        const QSignalBlocker blocker(spin.data());
        spin->setValue(m_rate);
    }
}

} // namespace qv::pages::skip_intro
