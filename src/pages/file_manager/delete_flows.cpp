/*
 * Runs two deletions behind confirmation boxes: one that removes records from the local index
 * only, and one that also deletes the Telegram messages. The permanent one moves through
 * preparation on the pool, a worker that deletes messages, and a final folder clean-up on the
 * pool, with m_stage marking the phase and refusing a second run. m_prepared and m_index carry the
 * result of the preparation to the later phases. Pool jobs work on copies and hand back a step
 * that touches members and widgets, and that step is skipped once the object is gone.
 */
#include "pages/file_manager/delete_flows.h"
#include "pages/file_manager/workers/pool_worker.h"

#include <QProgressDialog>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "channels/bulk/bulk_limits.h"
#include "pages/file_manager/dialogs/permanent_delete_dialog.h"
#include "pages/shared/telegram_delete_worker.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

namespace {

auto logger()
{
    return log::get("file_manager.delete_flows");
}

constexpr const char* kDbTitle = "Cancella dal database";
constexpr const char* kPermanentTitle = "Elimina definitivamente";
// Applied with right(), so a longer log line shows its last 180 characters in the status line and
// loses its beginning.
constexpr int kStatusChars = 180;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

/// The index with the keys of the settings; an unusable key is the error of the whole operation.
Result<fm::IndexRef> checked_index(const IndexSource& source)
{
    // The keys are checked before the index is fetched, so an unusable key ends the operation
    // before any record is touched.
    auto keys = channels::bulk::checked_identifier_keys();
    if (!keys.ok())
        return keys.error();
    // Without a configured source the current index is used. Both callers get here from inside a
    // pool job, so a source must tolerate being called off the GUI thread.
    fm::IndexRef index = source ? source() : fm::IndexRef::current();
    index.keys = std::move(keys).value();
    return index;
}

bool yes(ui::Prompter& prompter, QWidget* parent, ui::BoxKind kind, const QString& title, const QString& text,
         const QString& informative)
{
    const std::vector<ui::ChoiceButton> buttons{{QStringLiteral("Sì"), ui::ChoiceButton::Role::accept},
                                                {QStringLiteral("No"), ui::ChoiceButton::Role::reject}};
    // Only index 0, the "Sì" button, counts as consent. "No" is index 1, and an answer without a
    // value also compares unequal, so a box that yields no choice deletes nothing.
    return prompter.ask_choice(kind, parent, title, text, informative, buttons, 1, 1) == std::optional<int>(0);
}

} // namespace

// Converts menu tuples by position: 0 is the kind, 1 must be non-empty, and the name sits at 2 for
// a folder but at 3 for a file. Tuples of another kind or with an empty position 1 are skipped, so
// the result can be shorter than the selection. Both flows count and delete this filtered list,
// which keeps the number in the question equal to what is processed.
std::vector<fm::CutItem> delete_items_of(const std::vector<QStringList>& tuples)
{
    std::vector<fm::CutItem> out;
    for (const auto& t : tuples) {
        if (t.isEmpty())
            continue;
        if (t.value(0) == QLatin1String("folder")) {
            // The third field stays empty for a folder, since only files carry a value there; the
            // name still lands in the same last field for both kinds.
            if (!t.value(1).isEmpty())
                out.push_back({fm::CutItem::Kind::folder, t.value(1).toStdString(), {}, t.value(2).toStdString()});
        } else if (t.value(0) == QLatin1String("file") && !t.value(1).isEmpty()) {
            out.push_back({fm::CutItem::Kind::file, t.value(1).toStdString(), t.value(2).toStdString(), t.value(3).toStdString()});
        }
    }
    return out;
}

QString selection_count_label(std::size_t count)
{
    return QStringLiteral("%1 elemento/i selezionato/i").arg(count);
}

DeleteFlows::DeleteFlows(DeleteFlowServices services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

// Clearing the flag first turns steps that are still queued into no-ops. The stop requests then
// let a running preparation and a running worker end early.
DeleteFlows::~DeleteFlows()
{
    m_alive->store(false);
    m_stop.request_stop();
    if (m_worker)
        m_worker->request_stop();
}

// The keys must equal those that context_menu_entries looks up in its flows, or the entries never
// show. The callbacks hold weak pointers, so the map does not keep the flows alive and a late
// click does nothing. While a callback runs, the locked pointer keeps the object alive, even
// across a box that spins its own event loop.
std::map<std::string, std::function<void(const std::vector<QStringList>&)>>
DeleteFlows::menu_flows(const std::shared_ptr<DeleteFlows>& flows)
{
    std::weak_ptr<DeleteFlows> weak = flows;
    return {{"delete_db_only",
             [weak](const std::vector<QStringList>& tuples) {
                 if (auto f = weak.lock())
                     f->delete_from_database(tuples);
             }},
            {"delete_permanent_telegram", [weak](const std::vector<QStringList>& tuples) {
                 if (auto f = weak.lock())
                     f->delete_permanently(tuples);
             }}};
}

ui::Prompter& DeleteFlows::prompter() const
{
    return m_services.prompter ? *m_services.prompter : ui::qt_prompter();
}

QWidget* DeleteFlows::parent_widget() const
{
    return m_services.parent ? m_services.parent() : nullptr;
}

// The kind travels as an int because the header only forward-declares the prompter. Callers pass a
// ui::BoxKind cast to int, and it is cast back here unchecked.
void DeleteFlows::show_box(int kind, const QString& title, const QString& text)
{
    prompter().show_box(static_cast<ui::BoxKind>(kind), parent_widget(), title, text);
}

// A job has two halves: the function itself does the slow work on the pool, and the function it
// returns applies the outcome to members and widgets. Jobs may capture this for the second half,
// but must not use it in the first, because the object can be destroyed while they run.
void DeleteFlows::run_on_pool(std::function<std::function<void()>()> job)
{
    auto alive = m_alive;
    const bool posted = post_pool_job(m_services.pool.get(), this, [alive, job = std::move(job)]() -> std::function<void()> {
        std::function<void()> step = job();
        // A job may return an empty function when there is nothing to apply; it is passed on as
        // empty rather than wrapped, since calling it would throw.
        if (!step)
            return {};
        // The flag is shared and read only when the step is about to run, so a destruction that
        // happens between the end of the job and its step is still noticed.
        return [alive, step] {
            if (alive->load())
                step();
        };
    });
    if (!posted)
        logger()->warn("Cancellazione non avviata: il pool della pagina si sta chiudendo");
}

// Removes records from the index only and leaves Telegram alone. It needs no account and does not
// use m_stage, so permanent_delete_running() stays false during it.
void DeleteFlows::delete_from_database(const std::vector<QStringList>& tuples)
{
    const auto items = delete_items_of(tuples);
    if (items.empty())
        return;
    if (!yes(prompter(),
             parent_widget(),
             ui::BoxKind::warning,
             QString::fromUtf8(kDbTitle),
             QStringLiteral("Vuoi cancellare dal database %1?").arg(selection_count_label(items.size())),
             QStringLiteral("Questa operazione rimuove i record selezionati solo dal database Quiverly: i messaggi e i "
                            "file resteranno nel canale Telegram.\n\nDopo la rimozione Quiverly non avrà più un "
                            "riferimento a quei messaggi, quindi una futura pulizia del canale non potrà cancellarli "
                            "da Telegram.\n\nUsala solo per correggere record locali errati o contenuti che hai già "
                            "rimosso altrove.")))
        return;
    // The range 0 to 0 makes the bar a busy indicator without a percentage. Having no cancel
    // button matches the job, which takes no stop token.
    auto* busy = new QProgressDialog(QStringLiteral("Cancellazione dal database in corso..."), QString(), 0, 0, parent_widget());
    busy->setWindowTitle(QString::fromUtf8(kDbTitle));
    busy->setWindowModality(Qt::ApplicationModal);
    busy->setCancelButton(nullptr);
    busy->setAutoClose(false);
    busy->setAutoReset(false);
    busy->setMinimumDuration(0);
    busy->show();
    // The dialog belongs to the parent widget and may be destroyed with it before the job ends;
    // the QPointer then reads null and the clean-up skips it.
    QPointer<QProgressDialog> guard(busy);
    // Copied on the calling thread so that the job does not have to read m_services through this.
    const auto source = m_services.index;
    run_on_pool([this, guard, source, items]() -> std::function<void()> {
        fm::DatabaseDeletion done;
        auto index = checked_index(source);
        if (!index.ok()) {
            done.ok = false;
            done.error = index.error().message;
        } else {
            done = fm::delete_from_database(index.value(), items);
        }
        return [this, guard, done] {
            if (guard)
                guard->deleteLater();
            // The page is refreshed on failure too, and before the box, so the user reads the
            // result over the current state.
            if (m_services.refresh)
                m_services.refresh();
            if (!done.ok) {
                show_box(static_cast<int>(ui::BoxKind::critical),
                         QString::fromUtf8(kDbTitle),
                         done.error.empty() ? QStringLiteral("Errore sconosciuto") : q(done.error));
                Q_EMIT flow_finished(q(done.error));
                return;
            }
            const QString text = QStringLiteral("Operazione completata.\n\nFile rimossi dal DB: %1\nCartelle rimosse dal DB: %2")
                                     .arg(done.deleted_files)
                                     .arg(done.deleted_folders);
            show_box(static_cast<int>(ui::BoxKind::information), QString::fromUtf8(kDbTitle), text);
            Q_EMIT flow_finished(text);
        };
    });
}

// Starts the permanent deletion. The checks run from cheap to final: an empty selection returns
// silently, a running deletion or a client that is not ready is reported, and only then is the
// user asked. Nothing changes until the answer is yes.
void DeleteFlows::delete_permanently(const std::vector<QStringList>& tuples)
{
    const auto items = delete_items_of(tuples);
    if (items.empty())
        return;
    const QString title = QString::fromUtf8(kPermanentTitle);
    if (m_stage != Stage::idle) {
        show_box(static_cast<int>(ui::BoxKind::information), title, QStringLiteral("Una cancellazione definitiva è già in corso."));
        return;
    }
    // This account only decides whether to start. It is fetched again after the preparation,
    // because the connection may have gone by then.
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    if (!account || !account->client || !account->loop) {
        show_box(static_cast<int>(ui::BoxKind::warning),
                 title,
                 QStringLiteral("Client Telegram non pronto. Accedi e attendi che Quiverly sia connesso prima di eliminare dai canali."));
        return;
    }
    if (!yes(prompter(),
             parent_widget(),
             ui::BoxKind::critical,
             title,
             QStringLiteral("Stai per eliminare definitivamente %1.").arg(selection_count_label(items.size())),
             QStringLiteral("Quiverly sposterà i record nel cestino, cancellerà i messaggi dai canali Telegram usando "
                            "sempre l'account principale via MTProto, e poi rimuoverà i record dal database.\n\nÈ "
                            "un'operazione irreversibile: i file non saranno più recuperabili da Quiverly e verranno "
                            "rimossi anche dai canali Telegram in cui risiedono.")))
        return;
    m_stage = Stage::preparing;
    // A stop source stays stopped once it has been triggered, so each run needs a new one; reusing
    // it would stop the next run at once.
    m_stop = StopSource();
    m_dialog = new PermanentTelegramDeleteDialog(parent_widget());
    // Closing the window deletes it while the operation may continue. m_dialog is a QPointer and
    // becomes null then, which is why later uses test it first.
    m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_dialog->append_log(QStringLiteral("[prepare] Operazione avviata."));
    // Both targets are needed: the stop source reaches the preparation through its token, while
    // the worker has a stop request of its own and exists only in the deleting phase.
    connect(m_dialog, &PermanentTelegramDeleteDialog::stop_requested, this, [this] {
        m_stop.request_stop();
        if (m_worker)
            m_worker->request_stop();
    });
    connect(m_dialog, &PermanentTelegramDeleteDialog::pause_toggled, this, [this](bool paused) {
        // Without a worker there is nothing to pause, so a toggle during preparation or final
        // clean-up is ignored and not logged.
        if (!m_worker || !m_dialog)
            return;
        if (paused)
            m_worker->request_pause();
        else
            m_worker->request_resume();
        m_dialog->append_log(paused ? QStringLiteral("[delete] Pausa richiesta.") : QStringLiteral("[delete] Ripresa richiesta."));
    });
    m_dialog->show();
    // The preparation calls the sink from inside the pool job, and widgets may only be touched on
    // the GUI thread, so every callback goes through this relay.
    auto relay = ui::GuiRelay::make(this);
    auto alive = m_alive;
    QPointer<PermanentTelegramDeleteDialog> dialog = m_dialog;
    const auto status = m_services.status;
    fm::PrepareSink sink;
    sink.phase = [relay, dialog](const std::string& phase, const std::string& detail) {
        // The dialog is tested inside the posted function, not before posting, because it can be
        // closed while the call is waiting.
        relay->post([dialog, phase, detail] {
            if (dialog)
                dialog->set_phase(q(phase), q(detail));
        });
    };
    sink.progress = [relay, dialog](std::int64_t done, std::int64_t total) {
        relay->post([dialog, done, total] {
            if (dialog)
                dialog->set_progress(static_cast<int>(done), static_cast<int>(total));
        });
    };
    sink.log = [relay, dialog, status](const std::string& line) {
        relay->post([dialog, status, line] {
            if (dialog)
                dialog->append_log(q(line));
            // The status line is updated whether or not the dialog is still open, so progress
            // stays visible after the window is closed.
            if (status)
                status(q(line).right(kStatusChars));
        });
    };
    const auto source = m_services.index;
    const StopToken stop = m_stop.token();
    // The job uses only its copies of the source, items, token and sink. If the key check fails,
    // the error is put into a preparation marked as not ok, so on_prepared handles it like any
    // other failed preparation.
    run_on_pool([this, source, items, stop, sink]() -> std::function<void()> {
        fm::PermanentDeletePreparation prepared;
        fm::IndexRef index;
        auto checked = checked_index(source);
        if (!checked.ok()) {
            prepared.ok = false;
            prepared.status = "failed";
            prepared.error = checked.error().message;
        } else {
            index = checked.value();
            prepared = fm::prepare_permanent_delete(index, items, stop, sink);
        }
        return [this, prepared, index] { on_prepared(prepared, index); };
    });
}

// Picks the next phase from the outcome of the preparation. The order of the tests matters:
// failure and stop come first, because empty lists mean "nothing to do" only after a preparation
// that ran to its end. Each early exit goes through finish, directly or after the folder clean-up,
// so the stage returns to idle.
void DeleteFlows::on_prepared(fm::PermanentDeletePreparation prepared, fm::IndexRef index)
{
    m_prepared = std::move(prepared);
    m_index = std::move(index);
    const QString title = QString::fromUtf8(kPermanentTitle);
    const auto info = static_cast<int>(ui::BoxKind::information);
    if (!m_prepared.ok) {
        finish(QStringLiteral("Preparazione fallita."),
               static_cast<int>(ui::BoxKind::critical),
               m_prepared.error.empty() ? QStringLiteral("Errore sconosciuto") : q(m_prepared.error));
        return;
    }
    if (m_prepared.status == "stopped") {
        finish(QStringLiteral("Operazione interrotta prima della cancellazione Telegram."),
               info,
               QStringLiteral("Operazione interrotta. Gli elementi non completati restano invariati o nel cestino."));
        return;
    }
    if (m_prepared.jobs.empty() && m_prepared.folder_ids.empty()) {
        finish(QStringLiteral("Nessun elemento attivo da eliminare."), info, QStringLiteral("Non ci sono file o cartelle attive da eliminare."));
        return;
    }
    // Only folders are left, for example one selected folder without files: no message has to be
    // deleted, so the worker is skipped and the flow goes straight to the database clean-up.
    if (m_prepared.jobs.empty()) {
        if (m_dialog) {
            m_dialog->set_phase(QStringLiteral("Pulizia database"), QStringLiteral("Rimuovo cartelle vuote dal database..."));
            m_dialog->set_progress(0, 0);
        }
        finalize(m_prepared.folder_ids, [this](fm::FolderFinalisation done) {
            if (!done.ok)
                finish(QStringLiteral("Pulizia database fallita."),
                       static_cast<int>(ui::BoxKind::warning),
                       QStringLiteral("Pulizia finale del database fallita:\n") +
                           (done.error.empty() ? QStringLiteral("errore sconosciuto") : q(done.error)));
            else
                finish(QStringLiteral("Cancellazione definitiva completata."),
                       static_cast<int>(ui::BoxKind::information),
                       QStringLiteral("Cancellazione definitiva completata.\n\nCartelle rimosse dal DB: %1").arg(done.deleted_folders));
        });
        return;
    }
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    // The pool is required here as well, because it is dereferenced for the worker's runner below.
    if (!account || !account->client || !account->loop || !m_services.pool) {
        finish(QStringLiteral("Modulo Telegram Delete non disponibile."),
               static_cast<int>(ui::BoxKind::critical),
               QStringLiteral("Client Telegram non pronto."));
        return;
    }
    m_stage = Stage::deleting;
    // Each job stands for one message, so the job count serves as the upper end of the progress
    // bar.
    const int total = static_cast<int>(m_prepared.jobs.size());
    if (m_dialog) {
        m_dialog->set_delete_running(true);
        m_dialog->set_phase(QStringLiteral("Cancellazione Telegram"),
                            QStringLiteral("Coda pronta: %1 messaggi. Procedo uno alla volta con pause anti-flood.").arg(total));
        m_dialog->set_progress(0, total);
    }
    (void)title;
    auto runner = std::make_shared<WorkerPoolRunner>(*m_services.pool);
    // The worker receives the same index that the preparation used, including its keys, so both
    // phases work on the same data.
    m_worker = new TelegramDeleteWorker(m_prepared.jobs, *account, m_index, runner, this);
    connect(m_worker, &TelegramDeleteWorker::progress_changed, this, [this](int done, int all) {
        if (!m_dialog)
            return;
        m_dialog->set_progress(done, all);
        m_dialog->set_phase(QStringLiteral("Cancellazione Telegram"), QStringLiteral("Messaggi processati: %1/%2").arg(done).arg(all));
    });
    connect(m_worker, &TelegramDeleteWorker::pause_changed, this, [this](int percent, const QString& text) {
        if (m_dialog)
            m_dialog->set_pause_progress(percent, text);
    });
    connect(m_worker, &TelegramDeleteWorker::log_line, this, [this](const QString& line) {
        if (m_dialog)
            m_dialog->append_log(line);
        if (m_services.status)
            m_services.status(line.right(kStatusChars));
    });
    connect(m_worker, &TelegramDeleteWorker::finished_result, this, &DeleteFlows::on_deleted);
    // A stop pressed after the preparation ended but before the worker existed has reached only
    // the stop source. Passing it on before start() keeps that request from being lost.
    if (m_stop.stop_requested())
        m_worker->request_stop();
    m_worker->start();
}

// Handles the end of the worker. A stopped or failed run ends here without touching the folders;
// otherwise the database clean-up follows, even when single messages failed.
void DeleteFlows::on_deleted(const channels::DeleteRunResult& result)
{
    // The worker is the sender of the signal being handled, so it must not be deleted directly.
    // Clearing the pointer right away also keeps later stop and pause clicks from reaching it.
    if (m_worker)
        m_worker->deleteLater();
    m_worker = nullptr;
    if (m_dialog)
        m_dialog->set_delete_running(false);
    if (result.status == "stopped") {
        finish(QStringLiteral("Operazione interrotta. Gli elementi non completati restano nel cestino."),
               static_cast<int>(ui::BoxKind::information),
               QStringLiteral("Cancellazione interrotta.\n\nMessaggi Telegram eliminati: %1\nGià assenti su Telegram: %2\n\nLe "
                              "cartelle non vengono finalizzate dal database: potrai riprovare la pulizia dal "
                              "cestino/Telegram System.")
                   .arg(result.deleted)
                   .arg(result.already_missing));
        return;
    }
    // The status "failed" means that the run as a whole could not be done, and it carries one
    // error text. Messages that failed one by one are counted in result.failed and are reported
    // after the clean-up.
    if (result.status == "failed") {
        finish(QStringLiteral("Modulo Telegram Delete non disponibile."), static_cast<int>(ui::BoxKind::critical), q(result.error));
        return;
    }
    if (m_dialog) {
        m_dialog->set_phase(QStringLiteral("Pulizia database"),
                            QStringLiteral("Aggiorno cartelle e contatori dopo la cancellazione Telegram..."));
        m_dialog->set_progress(0, 0);
    }
    const bool clean = fm::telegram_delete_can_finalize_folders(result.status, result.failed);
    // When the folders may not be finalized, an empty list is passed instead of skipping the call,
    // so finalize_permanent_delete still runs and the closing report has a single path. The result
    // is captured by copy because the reference is no longer valid when the callback runs.
    finalize(clean ? m_prepared.folder_ids : std::vector<std::string>{}, [this, result](fm::FolderFinalisation done) {
        const auto warning = static_cast<int>(ui::BoxKind::warning);
        // Failed messages take precedence over the outcome of the clean-up: if there are any, done
        // is not looked at.
        if (result.failed > 0) {
            // The cause is recognised by the wording of the error, so these two phrases must stay
            // identical to the texts put into result.errors. One match is enough to replace the
            // counts with the explanation about channel access.
            const bool access = std::any_of(result.errors.begin(), result.errors.end(), [](const std::string& e) {
                return e.find("Non posso cancellare dal canale Telegram") != std::string::npos ||
                       e.find("Impossibile risolvere il canale Telegram") != std::string::npos;
            });
            QString box;
            if (access) {
                box = QStringLiteral("Non posso eliminare questi file da Telegram perché l'account Quiverly non riesce ad "
                                     "accedere al canale, oppure non è admin con permesso di cancellazione.\n\nGli "
                                     "elementi restano nel cestino e potranno essere riprovati dopo aver aggiunto "
                                     "l'account o un bot come admin del canale.");
            } else {
                box = QStringLiteral("Cancellazione completata con errori.\n\nMessaggi eliminati: %1\nGià assenti su "
                                     "Telegram: %2\nErrori: %3\n\nGli elementi non eliminati restano nel cestino e "
                                     "potranno essere riprovati dalla pulizia canale.")
                          .arg(result.deleted)
                          .arg(result.already_missing)
                          .arg(result.failed);
                QStringList details;
                for (const auto& e : result.errors)
                    if (!QString::fromStdString(e).trimmed().isEmpty())
                        details.push_back(q(e));
                // Shows at most the last six errors. With 8 details mid() starts at 2; with 4 the
                // difference is -2, and max() raises it to 0 so that all four are shown.
                if (!details.isEmpty())
                    box += QStringLiteral("\n\nDettagli:\n") + details.mid(std::max<qsizetype>(0, details.size() - 6)).join(QLatin1Char('\n'));
            }
            finish(QStringLiteral("Cancellazione completata con errori."), warning, box);
            return;
        }
        // Reached only when no message failed, which is why the text can say that the Telegram
        // messages are gone even though the database step went wrong.
        if (!done.ok) {
            finish(QStringLiteral("Pulizia finale database fallita."),
                   warning,
                   QStringLiteral("I messaggi Telegram risultano eliminati, ma la pulizia finale del database ha dato errore:\n") +
                       (done.error.empty() ? QStringLiteral("errore sconosciuto") : q(done.error)));
            return;
        }
        finish(QStringLiteral("Cancellazione definitiva completata."),
               static_cast<int>(ui::BoxKind::information),
               QStringLiteral("Cancellazione definitiva completata.\n\nMessaggi Telegram eliminati: %1\nGià assenti su "
                              "Telegram: %2\nCartelle rimosse dal DB: %3")
                   .arg(result.deleted)
                   .arg(result.already_missing)
                   .arg(done.deleted_folders));
    });
}

// Runs the closing database step on the pool and passes its result to the callback. The callback
// runs as a guarded step, so it may use this, and it is expected to call finish, which is what
// returns the stage to idle.
void DeleteFlows::finalize(std::vector<std::string> folders, std::function<void(fm::FolderFinalisation)> then)
{
    m_stage = Stage::finalizing;
    // Copied before posting so that the job does not read m_index while the object could be
    // changing or going away.
    const auto index = m_index;
    run_on_pool([index, folders, then]() -> std::function<void()> {
        const auto done = fm::finalize_permanent_delete(index, folders);
        return [then, done] { then(done); };
    });
}

// Common end of the permanent flow. The text goes to the dialog and the signal, while the box gets
// its own, usually longer, message.
void DeleteFlows::finish(const QString& text, int kind, const QString& box)
{
    // Set before the refresh and the box, so code that runs during either already sees the flow as
    // ended and can start another one.
    m_stage = Stage::idle;
    if (m_dialog)
        m_dialog->mark_finished(text);
    if (m_services.refresh)
        m_services.refresh();
    show_box(kind, QString::fromUtf8(kPermanentTitle), box);
    // Emitted last, so a listener finds the dialog marked as finished, the page refreshed and the
    // stage idle.
    Q_EMIT flow_finished(text);
}

} // namespace qv::pages::file_manager
