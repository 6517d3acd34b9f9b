/*
 * Runs three maintenance jobs on the page's current folder: deleting duplicates, checking
 * multipart files and deleting empty folders. Each one starts a scan worker behind a progress
 * dialog, lets the user choose among the findings, and passes the choice to a second worker. The
 * duplicate and multipart jobs then offer a JSON report, written on the pool and answered through
 * the relay, before the page is recounted and reloaded; the empty folder job reloads straight
 * away. Result handlers close their progress dialog first and then return if alive() says the page
 * is closing, because workers and nested event loops can outlast stop().
 */
#include "pages/file_manager/repair_tools.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QProgressBar>
#include <QPointer>
#include <QProgressDialog>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/file_manager/dialogs/duplicates_selector_dialog.h"
#include "pages/file_manager/dialogs/empty_folders_selection_dialog.h"
#include "pages/file_manager/dialogs/multipart_integrity_dialog.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/page_layout.h"
#include "pages/file_manager/workers/duplicate_workers.h"
#include "pages/file_manager/workers/empty_folder_workers.h"
#include "pages/file_manager/workers/multipart_integrity_workers.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;
using nlohmann::ordered_json;

namespace {

const QString kIntegrityTitle = QStringLiteral("Integrità multipart");
const QString kEmptyTitle = QStringLiteral("Cancella cartelle vuote");

// The duplicate jobs and the multipart cleanup ask for a modal dialog, which blocks the rest of
// the application. The multipart scan and both empty folder jobs do not, so the page stays usable
// and their commands can be invoked again while they run.
QProgressDialog* progress_dialog(QWidget& parent, const QString& title, const QString& label, bool modal)
{
    return busy_dialog(parent, title, label, modal ? Qt::ApplicationModal : Qt::NonModal);
}

/// Forgets the dialog first: closing it may run the event loop, and a report arriving then finds none.
void close_dialog(QProgressDialog*& member)
{
    // The member is emptied and its old value kept in a QPointer in one step. If close() leads to
    // the dialog's deletion, the pointer turns null and the second test skips deleteLater().
    // Calling this with an empty member does nothing.
    const QPointer<QProgressDialog> dialog = std::exchange(member, nullptr);
    if (!dialog)
        return;
    dialog->close();
    if (dialog)
        dialog->deleteLater();
}

// Local time in ISO form. Qt adds no UTC offset for local times, so the reports' timestamps are to
// be read in the time zone of the machine that wrote them.
QString created_at()
{
    return QDateTime::currentDateTime().toString(Qt::ISODate);
}

std::string s(const QString& text)
{
    return text.toStdString();
}

} // namespace

// Adds the extension only when it is missing, whatever its case: "a.JSON" is kept, while "a.txt"
// becomes "a.txt.json".
QString json_report_path(const QString& chosen)
{
    return chosen.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive) ? chosen
                                                                          : chosen + QStringLiteral(".json");
}

Result<void> write_json_report(const std::filesystem::path& path, const ordered_json& report)
{
    json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    style.final_newline = true;
    AtomicWriteOptions options;
    // The folder comes from a save dialog, so it is expected to exist; a missing one is not
    // created here.
    options.create_parent_dirs = false;
    return write_file_atomic(path, json::write(report, style), options);
}

// The page is both the QObject parent and the target of m_page, so this object is destroyed with
// the page and the reference holds for its whole life.
RepairTools::RepairTools(FileManagerTab& page, const PageServices& services, const PageTexts& texts)
    : QObject(&page)
    , m_page(page)
    , m_services(services)
    , m_texts(texts)
    , m_relay(ui::GuiRelay::make(this))
{}

RepairTools::~RepairTools()
{
    // Report jobs hold their own copy of the relay and a raw pointer to this object, and may still
    // be on the pool now. Detaching must come before the members go, since a late callback would
    // use them.
    m_relay->detach();
}

// Ask again after anything that can run an event loop, such as a box, a dialog's exec() or a
// worker's result: stop() may have been called in the meantime.
bool RepairTools::alive() const
{
    return !m_closing && !QCoreApplication::closingDown();
}

ui::Prompter& RepairTools::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

fm::Translations RepairTools::path_translations() const
{
    return {{"root_folder", s(m_texts.text("root_folder", "Cartella Radice"))}};
}

// The page reports the root as an empty id, while the workers and the reports are given kRootId
// for it.
std::string RepairTools::current_folder() const
{
    const QString id = m_page.current_folder_id();
    return id.isEmpty() ? std::string(kRootId) : id.toStdString();
}

bool RepairTools::running() const
{
    // The null test comes first because each member is empty until its job is first started.
    // Queued report writes have no worker object, so m_reports_pending stands for them.
    const auto busy = [](const auto& worker) { return worker && worker->is_running(); };
    return busy(m_dup_worker) || busy(m_dup_delete_worker) || busy(m_integrity_worker) ||
           busy(m_cleanup_worker) || busy(m_empty_scan_worker) || busy(m_empty_delete_worker) ||
           m_reports_pending > 0;
}

void RepairTools::stop()
{
    // Raised first, so results that arrive from now on are dropped at their alive() check. Only
    // the duplicate scan is asked to break off; the other workers carry on, and running() keeps
    // reporting them until they end.
    m_closing = true;
    if (m_dup_worker)
        m_dup_worker->request_interruption();
}

// The folder is read once, before the recount, so the reload returns to the folder shown at this
// moment even if the user has moved on by the time the recount ends.
void RepairTools::recount_and_reload()
{
    const QString folder = QString::fromStdString(current_folder());
    if (m_page.counter_rebuild_running()) {
        m_page.reload_tree_and_content(folder); // the running recount keeps its own after-action
        return;
    }
    m_page.run_counter_rebuild([page = &m_page, folder] { page->reload_tree_and_content(folder); }, folder);
}

// Asks for a path and writes the report on the pool. `then` is optional and runs once whichever
// way this ends: prompt dismissed, report written, write failed or job refused. The exception is a
// page that closes during the write, where it is dropped.
void RepairTools::offer_json_report(const ordered_json& report,
                                    const QString& suggested_name,
                                    std::function<void()> then)
{
    const auto chosen = prompter().ask_save_file(&m_page,
                                                 QStringLiteral("Salva report JSON"),
                                                 QDir::home().filePath(suggested_name),
                                                 QStringLiteral("JSON (*.json)"));
    if (!chosen || chosen->isEmpty()) {
        if (then)
            then();
        return;
    }
    const QString path = json_report_path(*chosen);
    // Counted before posting, so running() covers the write from the moment it is queued. Either
    // the relay callback or the refused branch below takes the count back, never both.
    ++m_reports_pending;
    // The report and `then` are captured by copy because the caller's own are gone before the job
    // runs. The lambda is mutable so that `then` can be moved on into the relay callback.
    const bool queued = m_services.pool->post(
        [relay = m_relay, self = this, path, report, then]() mutable {
            Result<void> written = ok_result();
            try {
                written = write_json_report(std::filesystem::path(path.toStdString()), report);
            } catch (const std::exception& e) {
                // An exception becomes an ordinary failed result, so the callback is still posted,
                // the pending count still drops and the user sees the message.
                written = Error(ErrorCode::io, e.what());
            }
            // The pool thread does not touch `self` or any widget; it only passes the pointer on.
            // The boxes and the counter are left to the callback delivered through the relay.
            relay->post([self, path, written = std::move(written), then = std::move(then)] {
                // Dropped ahead of the alive() check, so that running() can settle to false while
                // the page is closing.
                --self->m_reports_pending;
                if (!self->alive())
                    return;
                if (written.ok())
                    self->prompter().show_box(ui::BoxKind::information,
                                              &self->m_page,
                                              QStringLiteral("Report JSON"),
                                              QStringLiteral("Report salvato:\n%1").arg(path));
                else
                    self->prompter().show_box(ui::BoxKind::warning,
                                              &self->m_page,
                                              QStringLiteral("Report JSON"),
                                              QStringLiteral("Impossibile salvare il report:\n%1")
                                                  .arg(QString::fromStdString(written.error().message)));
                if (then)
                    then();
            });
        });
    // A refused job never runs its callback, so the count is undone here. The lambda took a copy
    // of `then`, which leaves this one still callable.
    if (!queued) {
        --m_reports_pending;
        prompter().show_box(ui::BoxKind::warning,
                            &m_page,
                            QStringLiteral("Report JSON"),
                            QStringLiteral("Impossibile salvare il report:\nlavoro non avviato"));
        if (then)
            then();
    }
}

// --- duplicates ------------------------------------------------------------------------------------------

void RepairTools::delete_duplicates()
{
    if (!alive())
        return;
    const QString title = m_texts.text("delete_duplicates", "Elimina duplicati");
    // A finished worker stays around until its deleteLater() is served, so the pointer alone does
    // not mean that a scan is in progress.
    if (m_dup_worker && m_dup_worker->is_running()) {
        prompter().show_box(ui::BoxKind::information,
                            &m_page,
                            m_texts.text("info", "Info"),
                            QStringLiteral("Analisi duplicati già in corso…"));
        return;
    }
    m_dup_progress = progress_dialog(m_page, title, QStringLiteral("Analisi duplicati in corso…"), true);
    m_dup_progress->setCancelButtonText(QStringLiteral("Annulla"));
    // The dialog stays up saying so until the scan has ended.
    disconnect(m_dup_progress, &QProgressDialog::canceled, m_dup_progress, &QProgressDialog::cancel);
    connect(m_dup_progress, &QProgressDialog::canceled, this, [this] {
        // QProgressDialog also emits canceled when it is closed, so close_dialog() leads here as
        // well. It has emptied the member by then, and the label is left alone.
        if (m_dup_progress != nullptr) {
            m_dup_progress->setLabelText(QStringLiteral("Annullamento…"));
            // Equal limits of 0 turn the bar into a busy indicator while the worker winds down.
            m_dup_progress->setRange(0, 0);
        }
        if (m_dup_worker)
            m_dup_worker->request_interruption();
    });
    auto* worker = new DuplicateScanWorker(m_services.index,
                                           current_folder(),
                                           path_translations(),
                                           m_services.pool,
                                           this);
    connect(worker, &DuplicateScanWorker::progress, this, &RepairTools::on_dup_scan_progress);
    connect(worker, &DuplicateScanWorker::finished_result, this, &RepairTools::on_dup_scan_finished);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    // Stored before start(), so the cancel handler and running() know the worker from its first
    // moment.
    m_dup_worker = worker;
    // A worker that did not start is not counted on to emit finished, so it is released by hand.
    // The result handler is then called directly with an error, which closes the progress dialog
    // and shows the message along the usual path.
    if (!worker->start()) {
        worker->deleteLater();
        DuplicateScanMeta meta;
        meta.backend = false;
        meta.error = "lettura non avviata";
        on_dup_scan_finished({}, meta);
    }
}

void RepairTools::on_dup_scan_progress(int percent, const QString& message)
{
    const QPointer<QProgressDialog> dialog = m_dup_progress;
    if (!dialog)
        return;
    dialog->setLabelText(message);
    // A negative percentage means that the progress is unknown and shows the busy indicator. The
    // next value from 0 up restores the 0 to 100 range.
    if (percent < 0) {
        dialog->setRange(0, 0);
        return;
    }
    dialog->setRange(0, 100);
    if (dialog)
        dialog->setValue(percent); // may run the event loop, the last call on the dialog here
}

void RepairTools::on_dup_scan_finished(const std::vector<fm::DuplicateEntry>& entries,
                                       const DuplicateScanMeta& meta)
{
    close_dialog(m_dup_progress);
    if (!alive())
        return;
    const QString title = m_texts.text("delete_duplicates", "Elimina duplicati");
    // Cancellation is tested before the error and the empty list, so an interrupted scan is never
    // reported as having found no duplicates, and its partial findings are not offered for
    // deletion.
    if (meta.canceled) {
        prompter().show_box(ui::BoxKind::information, &m_page, title, QStringLiteral("Operazione annullata."));
        return;
    }
    if (!meta.error.empty()) {
        prompter().show_box(ui::BoxKind::warning,
                            &m_page,
                            title,
                            QStringLiteral("Errore durante la scansione duplicati:\n%1")
                                .arg(QString::fromStdString(meta.error)));
        return;
    }
    if (entries.empty()) {
        prompter().show_box(ui::BoxKind::information,
                            &m_page,
                            m_texts.text("info", "Info"),
                            m_texts.text("no_duplicates", "Non sono stati trovati duplicati."));
        return;
    }
    show_duplicates_selector(entries, meta);
}

void RepairTools::show_duplicates_selector(const std::vector<fm::DuplicateEntry>& entries,
                                           const DuplicateScanMeta& meta)
{
    std::vector<DuplicateDeleteEntry> selected;
    {
        // The block destroys the selector before the progress dialog is created; the choice is
        // copied out first.
        DuplicatesSelectorDialog dialog(entries, meta.folder_paths, m_texts, &m_page);
        if (dialog.exec() != QDialog::Accepted || !alive())
            return;
        selected = dialog.selected_entries();
    }
    if (selected.empty())
        return;
    // Both lists are turned into JSON now because the report is built after this function has
    // returned. They are shared, so the result handler and the failed start below use the same
    // data.
    auto shown = std::make_shared<ordered_json>(ordered_json::array());
    for (const auto& e : entries)
        shown->push_back({{"message_id", e.message_id},
                          {"channel_id", e.channel_id},
                          {"parent_id", e.parent_id},
                          {"file_name", e.file_name},
                          {"kind", e.kind == fm::DuplicateEntry::Kind::duplicate ? "duplicate" : "same_name"}});
    // This has to come before the worker is created, as `selected` is moved into it; the same goes
    // for `count`.
    auto chosen = std::make_shared<ordered_json>(ordered_json::array());
    for (const auto& e : selected)
        chosen->push_back({{"channel_id", e.channel_id}, {"message_id", e.message_id}, {"file_name", e.file_name}});

    const auto count = static_cast<qint64>(selected.size());
    const int maximum = static_cast<int>(std::max<qint64>(1, count));
    m_dup_delete_progress = progress_dialog(m_page,
                                            m_texts.text("delete_duplicates", "Elimina duplicati"),
                                            QStringLiteral("Preparazione eliminazione duplicati…"),
                                            true);
    m_dup_delete_progress->setRange(0, maximum);
    m_dup_delete_progress->setValue(0);
    // The page's own bar mirrors the dialog during the deletion and is hidden again in
    // on_dup_delete_finished().
    QProgressBar* bar = m_page.widgets().progress_bar;
    bar->setRange(0, maximum);
    bar->setValue(0);
    // QProgressBar replaces %m with the maximum, so 12 selected files read "0/12".
    bar->setFormat(QStringLiteral("Eliminazione duplicati... 0/%m"));
    bar->show();
    auto* worker = new DuplicateDeleteWorker(m_services.index, std::move(selected), m_services.pool, this);
    connect(worker, &DuplicateDeleteWorker::progress, this, [this, count](qint64 done, qint64 total, const QString& text) {
        on_dup_delete_progress(done, total, text, count);
    });
    connect(worker,
            &DuplicateDeleteWorker::finished_result,
            this,
            [this, shown = std::shared_ptr<const ordered_json>(shown), chosen = std::shared_ptr<const ordered_json>(chosen)](
                const DuplicateDeleteResult& result) { on_dup_delete_finished(result, shown, chosen); });
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_dup_delete_worker = worker;
    if (!worker->start()) {
        worker->deleteLater();
        DuplicateDeleteResult failed;
        failed.selected_count = count;
        failed.error = "lavoro non avviato";
        on_dup_delete_finished(failed, shown, chosen);
    }
}

void RepairTools::on_dup_delete_progress(qint64 done, qint64 total, const QString& message, qint64 entries)
{
    // A worker that gives no total falls back on the number of selected entries, and the result is
    // at least 1 because a 0 to 0 range would show as busy. With total 0, entries 12 and done 15,
    // the values become 12 and 12.
    total = std::max<qint64>(1, total > 0 ? total : entries);
    done = std::clamp<qint64>(done, 0, total);
    // A modal dialog's setValue runs the event loop: the result may close the dialog meanwhile.
    const QPointer<QProgressDialog> dialog = m_dup_delete_progress;
    if (dialog)
        dialog->setLabelText(QStringLiteral("%1\nControllati/eliminati: %2/%3").arg(message).arg(done).arg(total));
    if (dialog)
        dialog->setMaximum(static_cast<int>(total));
    if (dialog)
        dialog->setValue(static_cast<int>(done));
    QProgressBar* bar = m_page.widgets().progress_bar;
    bar->setRange(0, static_cast<int>(total));
    bar->setValue(static_cast<int>(done));
    // arg() fills only the numbered markers and leaves %p for QProgressBar, which puts the
    // percentage there: 3 of 12 ends in "3/12 (25%)".
    bar->setFormat(QStringLiteral("%1 - %2/%3 (%p%)").arg(message).arg(done).arg(total));
}

void RepairTools::on_dup_delete_finished(const DuplicateDeleteResult& result,
                                         const std::shared_ptr<const ordered_json>& shown,
                                         const std::shared_ptr<const ordered_json>& selected)
{
    close_dialog(m_dup_delete_progress);
    // Done before the alive() check, so the bar does not stay visible on any outcome, a failed
    // start included.
    m_page.widgets().progress_bar->hide();
    if (!alive())
        return;
    if (!result.ok) {
        prompter().show_box(ui::BoxKind::warning,
                            &m_page,
                            m_texts.text("delete_duplicates", "Elimina duplicati"),
                            QStringLiteral("Eliminazione duplicati non riuscita:\n%1")
                                .arg(result.error.empty() ? QStringLiteral("errore sconosciuto")
                                                          : QString::fromStdString(result.error)));
        return;
    }
    prompter().show_box(ui::BoxKind::information,
                        &m_page,
                        m_texts.text("info", "Info"),
                        m_texts.text("deleted_count", "Eliminati {count} duplicati.")
                            .replace(QStringLiteral("{count}"), QString::number(result.deleted)));
    // The selected and deleted counts are stored separately, next to both lists, so the file shows
    // what was offered, what was chosen and how many entries were removed.
    const ordered_json report{{"operation", "delete_duplicates"},
                              {"created_at", s(created_at())},
                              {"current_folder_id", current_folder()},
                              {"selected_count", result.selected_count},
                              {"deleted_count", result.deleted},
                              {"duration_ms", result.ms},
                              {"selected_files", *selected},
                              {"duplicates_shown", *shown}};
    // The reload is passed as the follow-up, so it waits for the save prompt and for the write,
    // and also happens when the user declines the report.
    offer_json_report(report, QStringLiteral("quiverly_elimina_duplicati_report.json"), [this] {
        recount_and_reload();
    });
}

// --- multi-part integrity --------------------------------------------------------------------------------

void RepairTools::check_multipart_integrity()
{
    if (!alive())
        return;
    // Here the pointer alone refuses a second check, unlike in delete_duplicates(). That depends
    // on on_integrity_finished() clearing it on each outcome. The progress dialog is not modal, so
    // a second request can really arrive.
    if (m_integrity_worker) {
        prompter().show_box(ui::BoxKind::information,
                            &m_page,
                            kIntegrityTitle,
                            QStringLiteral("Un controllo integrità multipart è già in corso."));
        return;
    }
    m_integrity_progress = progress_dialog(
        m_page, kIntegrityTitle, QStringLiteral("Controllo integrità file multipart in background…"), false);
    auto* worker = new MultipartIntegrityWorker(m_services.index, current_folder(), m_services.pool, this);
    connect(worker, &MultipartIntegrityWorker::finished_result, this, &RepairTools::on_integrity_finished);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_integrity_worker = worker;
    if (!worker->start()) {
        worker->deleteLater();
        on_integrity_finished({}, false, QStringLiteral("lettura non avviata"));
    }
}

void RepairTools::on_integrity_finished(const fm::IntegrityReport& report, bool ok, const QString& error)
{
    close_dialog(m_integrity_progress);
    // Cleared before the early returns; if it stayed set, a new check could be refused as still in
    // progress although this one has ended.
    m_integrity_worker = nullptr;
    if (!alive())
        return;
    // Either sign is enough for a failure: ok with an error text counts as failed, and not ok
    // without a text is shown as "errore sconosciuto".
    if (!ok || !error.isEmpty()) {
        prompter().show_box(ui::BoxKind::warning,
                            &m_page,
                            kIntegrityTitle,
                            QStringLiteral("Controllo fallito:\n%1")
                                .arg(error.isEmpty() ? QStringLiteral("errore sconosciuto") : error));
        return;
    }
    // All three lists must be empty for a good result; a single orphan part is enough to open the
    // dialog. A good result is still offered as a report, with no follow-up because nothing has
    // changed.
    if (report.issues.empty() && report.exact_duplicate_refs.empty() && report.orphan_parts.empty()) {
        prompter().show_box(ui::BoxKind::information,
                            &m_page,
                            kIntegrityTitle,
                            QStringLiteral("Nessun problema di integrità trovato."));
        offer_json_report(fm::to_json(report), QStringLiteral("quiverly_integrita_multipart_ok.json"));
        return;
    }
    show_integrity_dialog(report);
}

void RepairTools::show_integrity_dialog(const fm::IntegrityReport& report)
{
    IntegritySelection chosen;
    {
        MultipartIntegrityDialog dialog(report, prompter(), &m_page);
        // Capturing the report by reference works because the connection ends with the dialog,
        // which is destroyed at the end of this block while the caller's report still exists.
        connect(&dialog, &MultipartIntegrityDialog::save_report_requested, this, [this, &report] {
            offer_json_report(fm::to_json(report), QStringLiteral("quiverly_integrita_multipart_report.json"));
        });
        if (dialog.exec() != QDialog::Accepted || !alive())
            return;
        chosen = dialog.selection();
    }
    m_cleanup_progress = progress_dialog(
        m_page, kIntegrityTitle, QStringLiteral("Pulizia integrità multipart in corso..."), true);
    // `report` is only borrowed from the caller, and the cleanup result arrives after this
    // function has returned, so the scan is serialized now and shared with the handler.
    auto scan = std::make_shared<const ordered_json>(fm::to_json(report));
    auto* worker =
        new MultipartIntegrityCleanupWorker(m_services.index, chosen.rowids, chosen.pairs, m_services.pool, this);
    connect(worker,
            &MultipartIntegrityCleanupWorker::finished_result,
            this,
            [this, scan, chosen](bool ok, const fm::IntegrityCleanup& result, const QString& error) {
                // The handler is a lambda because the final report needs the choice and the scan,
                // neither of which is kept in a member.
                close_dialog(m_cleanup_progress);
                if (!alive())
                    return;
                if (!ok) {
                    prompter().show_box(ui::BoxKind::warning,
                                        &m_page,
                                        kIntegrityTitle,
                                        QStringLiteral("Pulizia non riuscita:\n%1")
                                            .arg(error.isEmpty() ? QStringLiteral("errore sconosciuto") : error));
                    return;
                }
                prompter().show_box(ui::BoxKind::information,
                                    &m_page,
                                    kIntegrityTitle,
                                    QStringLiteral("Pulizia completata.\n\nCopie DB-only rimosse: %1\n"
                                                   "Copie DB-only saltate per sicurezza: %2\n"
                                                   "Parti spostate nel cestino: %3")
                                        .arg(result.db_duplicate_rows_deleted)
                                        .arg(result.db_duplicate_rows_skipped())
                                        .arg(result.orphan_parts_marked_deleted));
                auto pairs = ordered_json::array();
                for (const auto& pair : chosen.pairs)
                    pairs.push_back({{"channel_id", pair.channel_id.value}, {"message_id", pair.message_id.value}});
                // Puts the requested rows and files beside the result and the whole scan, so that
                // skipped entries can be traced from the saved file alone.
                const ordered_json cleanup{{"operation", "multipart_integrity_cleanup"},
                                           {"created_at", s(created_at())},
                                           {"current_folder_id", current_folder()},
                                           {"db_duplicate_rowids_requested", chosen.rowids},
                                           {"orphan_file_ids_requested", pairs},
                                           {"selected_entries", chosen.entries},
                                           {"result", fm::to_json(result)},
                                           {"scan_report", *scan}};
                offer_json_report(cleanup, QStringLiteral("quiverly_integrita_multipart_cleanup.json"), [this] {
                    recount_and_reload();
                });
            });
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_cleanup_worker = worker;
    // There is no named result handler to call here, so the failed start closes the dialog and
    // shows its own box. Nothing was changed, so neither a report nor a reload follows.
    if (!worker->start()) {
        worker->deleteLater();
        close_dialog(m_cleanup_progress);
        prompter().show_box(ui::BoxKind::warning,
                            &m_page,
                            kIntegrityTitle,
                            QStringLiteral("Pulizia non riuscita:\nlavoro non avviato"));
    }
}

// --- empty folders ---------------------------------------------------------------------------------------

void RepairTools::delete_empty_folders()
{
    if (!alive())
        return;
    if (m_empty_scan_worker && m_empty_scan_worker->is_running()) {
        prompter().show_box(ui::BoxKind::information,
                            &m_page,
                            kEmptyTitle,
                            QStringLiteral("Una ricerca di cartelle vuote è già in corso."));
        return;
    }
    // The scan and the deletion share this member, so a dialog it still holds is closed before the
    // pointer is replaced; otherwise nothing would close it later.
    close_dialog(m_empty_progress);
    m_empty_progress = progress_dialog(m_page, kEmptyTitle, QStringLiteral("Ricerca cartelle vuote..."), false);
    auto* worker = new EmptyFolderScanWorker(m_services.index,
                                             current_folder(),
                                             path_translations(),
                                             m_services.pool,
                                             this);
    connect(worker, &EmptyFolderScanWorker::finished_result, this, &RepairTools::on_empty_scan_finished);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_empty_scan_worker = worker;
    if (!worker->start()) {
        worker->deleteLater();
        // The path can be left empty because the handler returns at the error, before it uses the
        // path.
        on_empty_scan_finished({}, QStringLiteral("lettura non avviata"), QString());
    }
}

void RepairTools::on_empty_scan_finished(const std::vector<fm::EmptyFolder>& folders,
                                         const QString& error,
                                         const QString& path)
{
    close_dialog(m_empty_progress);
    if (!alive())
        return;
    if (!error.isEmpty()) {
        prompter().show_box(ui::BoxKind::critical, &m_page, kEmptyTitle, error);
        return;
    }
    if (folders.empty()) {
        prompter().show_box(
            ui::BoxKind::information, &m_page, kEmptyTitle, QStringLiteral("Nessuna cartella vuota trovata in:\n") + path);
        return;
    }
    QStringList ids;
    QString open_requested;
    bool accepted = false;
    {
        EmptyFoldersSelectionDialog dialog(folders, path, &m_page);
        // All answers are copied out while the dialog exists, and alive() is asked only after the
        // block, since exec() ran an event loop.
        accepted = dialog.exec() == QDialog::Accepted;
        ids = dialog.selected_folder_ids();
        open_requested = dialog.open_requested_folder_id;
    }
    if (!alive())
        return;
    // Leaving the dialog without accepting can still carry a request to open one of the folders.
    // The page then goes there and nothing is deleted.
    if (!accepted) {
        if (!open_requested.isEmpty())
            m_page.navigate_to(open_requested);
        return;
    }
    if (ids.isEmpty()) {
        prompter().show_box(
            ui::BoxKind::information, &m_page, kEmptyTitle, QStringLiteral("Nessuna cartella selezionata."));
        return;
    }
    std::vector<std::string> chosen;
    for (const QString& id : ids)
        chosen.push_back(id.toStdString());
    close_dialog(m_empty_progress);
    m_empty_progress =
        progress_dialog(m_page, kEmptyTitle, QStringLiteral("Cancellazione cartelle vuote in corso..."), false);
    auto* worker =
        new EmptyFolderDeleteWorker(m_services.index, current_folder(), std::move(chosen), m_services.pool, this);
    connect(worker, &EmptyFolderDeleteWorker::finished_result, this, &RepairTools::on_empty_delete_finished);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_empty_delete_worker = worker;
    if (!worker->start()) {
        worker->deleteLater();
        // An empty result with an error text takes the handler's first failure branch, so no count
        // of deleted folders is shown.
        on_empty_delete_finished({}, QStringLiteral("lavoro non avviato"));
    }
}

void RepairTools::on_empty_delete_finished(const fm::EmptyFoldersDeletion& result, const QString& error)
{
    close_dialog(m_empty_progress);
    if (!alive())
        return;
    if (!error.isEmpty()) {
        prompter().show_box(ui::BoxKind::critical, &m_page, kEmptyTitle, error);
        return;
    }
    // Partial success is possible, so count and errors share one box. Three deletions and one
    // error give "Cancellate 3 cartelle vuote.", a blank line, "Errori: 1" and the message on its
    // own line, with the warning icon.
    QString text = QStringLiteral("Cancellate %1 cartelle vuote.").arg(result.deleted);
    if (!result.errors.empty()) {
        text += QStringLiteral("\n\nErrori: %1").arg(result.errors.size());
        for (const auto& e : result.errors)
            text += QLatin1Char('\n') + QString::fromStdString(e);
    }
    prompter().show_box(result.errors.empty() ? ui::BoxKind::information : ui::BoxKind::warning,
                        &m_page,
                        kEmptyTitle,
                        text);
    // Runs even when some folders failed, because others may have been removed and the tree and
    // its counters must show that.
    recount_and_reload();
}

} // namespace qv::pages::file_manager
