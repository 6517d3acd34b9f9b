/*
 * Carries out the page's operations on selected items: moves, deletes, renames, restores, stream
 * links and STRM generation. Questions are asked through the prompter on the GUI thread. Slow work
 * then goes through run(), which executes a job on the worker pool and hands its value back to the
 * GUI thread through m_relay. Jobs capture copies of what they need and never use the PageActions
 * object; the done callbacks do, and they close the busy dialog, show the outcome and refresh
 * through the optional callbacks of m_host. Moves chain two runs, a conflict check and then the
 * moves, with the user's choice between them.
 */
#include "pages/file_manager/actions/page_actions.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/deletes.h"
#include "file_manager/folder_ops.h"
#include "file_manager/moves.h"
#include "pages/file_manager/dialogs/folder_pickers.h"
#include "pages/file_manager/status_texts.h"
#include "pages/shared/strm_generator_thread.h"
#include "storage/index/trash.h"
#include "streaming/strm/strm_file.h"
#include "streaming/strm/strm_mirrors.h"
#include "ui/gui_relay.h"
#include "ui/operation_dialog.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;
using Conflicts = std::vector<fm::MoveConflict>;

// Reads the bytes as UTF-8; ids, names and error messages pass through here on their way to the
// widgets.
QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

/// What a move or delete job reports back.
struct RunOutcome
{
    // Items the step answered true for; the folder delete leaves this at 0 and fills ids instead.
    std::int64_t done = 0;
    // Items a move step answered false for: no error, but nothing moved. Only file moves can count
    // here.
    std::int64_t skipped = 0;
    // Set by the file delete alone, which compares it with done to tell a full success from a
    // partial one.
    std::int64_t requested = 0;
    // The folders that were really deleted, filled by the folder delete; its size is the count
    // shown to the user.
    std::vector<std::string> ids;
    // Empty means that the run reached its end. When it is set, done still holds what was finished
    // before the failure.
    std::optional<std::string> error;
};

/// The progress steps of a run: the first item, the last and every `every`-th.
bool progress_step(std::size_t i, std::size_t total, std::size_t every)
{
    // i counts from 1. With 60 items and every = 25 the steps are 1, 25, 50 and 60, so the GUI
    // thread gets four messages instead of 60. every must not be 0, because it is a divisor.
    return i == 1 || i == total || i % every == 0;
}

// Multiplies before dividing, since i / total in integers would be 0 until the last item: 25 of 60
// gives 2500 / 60 = 41. The max keeps a total of 0 from dividing by zero.
int percent(std::size_t i, std::size_t total)
{
    return static_cast<int>(i * 100 / std::max<std::size_t>(total, 1));
}

/// "<label> i/total (p%)" as the busy dialog's message, posted to the GUI thread from a worker.
void show_progress(ui::GuiRelay& relay,
                   QPointer<ui::OperationDialog> dialog,
                   const QString& label,
                   std::size_t i,
                   std::size_t total)
{
    // The text is built on the worker, but the dialog is tested and touched only inside the posted
    // call, on the GUI thread. The user may have closed it by then, which empties the QPointer and
    // drops the message.
    relay.post(
        [dialog,
         message = QStringLiteral("%1 %2/%3 (%4%)").arg(label).arg(i).arg(total).arg(percent(i, total))] {
            if (dialog)
                dialog->setMessage(message);
        });
}

// Builds the detail text of the conflict boxes. The line callback words one conflict, so files and
// folders share the limit and the closing count.
QString conflict_lines(const Conflicts& conflicts,
                       std::size_t shown,
                       const std::function<QString(const fm::MoveConflict&)>& line)
{
    QStringList lines;
    for (std::size_t i = 0; i < conflicts.size() && i < shown; ++i)
        lines << QStringLiteral("- ") + line(conflicts[i]);
    // Keeps a long list from filling the box: 12 conflicts with shown = 10 give ten lines and then
    // "- ... altri 2 conflitti".
    if (conflicts.size() > shown)
        lines << QStringLiteral("- ... altri %1 conflitti").arg(conflicts.size() - shown);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Turns the conflicts found beforehand into the strategy word that reaches fm::move_file: "allow",
// "skip" or "rename". An empty optional means that the user gave up and nothing may be moved.
std::optional<QString>
ask_file_conflict_strategy(ui::Prompter& prompter, QWidget* parent, const Conflicts& conflicts)
{
    // No conflict, no question: the move goes ahead without a box.
    if (conflicts.empty())
        return QStringLiteral("allow");
    const QString lines = conflict_lines(conflicts, 10, [](const fm::MoveConflict& c) -> QString {
        // The name of the file being moved is preferred; the one already in the destination stands
        // in when the source name is empty.
        const QString name = qt(c.source_name.empty() ? c.existing_name : c.source_name);
        return name + QStringLiteral(": ") +
               (c.error.empty() ? QStringLiteral("file gia' presente nella destinazione") : qt(c.error));
    });
    using Role = ui::ChoiceButton::Role;
    // The answer is the position of the button in this list, counted from 0. Reordering the
    // buttons therefore changes what the tests on chosen below mean.
    const auto chosen = prompter.ask_choice(
        ui::BoxKind::warning,
        parent,
        QStringLiteral("File gia' presenti"),
        QStringLiteral("Nella destinazione ci sono file con lo stesso nome."),
        lines +
            QStringLiteral("\n\nSalta presenti sposta solo i file che mancano nella cartella destinazione."),
        {{QStringLiteral("Annulla"), Role::reject},
         {QStringLiteral("Salta presenti"), Role::accept},
         {QStringLiteral("Rinomina automaticamente"), Role::action}},
        1,
        0);
    if (chosen == 1)
        return QStringLiteral("skip");
    if (chosen == 2)
        return QStringLiteral("rename");
    // "Annulla" is button 0 and ends here, as does any answer other than 1 or 2.
    return std::nullopt;
}

// The folder counterpart, with its own words for fm::move_folder: "error" when there is nothing to
// ask, otherwise "rename" or "merge". Its conflicts also cover two selected folders that share a
// name, so it can ask even when the destination holds no such folder.
std::optional<QString>
ask_folder_conflict_strategy(ui::Prompter& prompter, QWidget* parent, const Conflicts& conflicts)
{
    if (conflicts.empty())
        return QStringLiteral("error");
    const QString lines = conflict_lines(conflicts, 8, [](const fm::MoveConflict& c) -> QString {
        // Falls back from the source name to the existing name and then to the id, so a conflict
        // without names can still be told apart in the list.
        const std::string& name = !c.source_name.empty()     ? c.source_name
                                  : !c.existing_name.empty() ? c.existing_name
                                                             : c.source_id;
        // A clash inside the selection is tested first, so its own wording wins over an error text
        // the conflict may carry too.
        QString why = c.same_batch       ? QStringLiteral("duplicato nella selezione corrente")
                      : !c.error.empty() ? qt(c.error)
                                         : QStringLiteral("esiste gia' nella destinazione");
        return qt(name) + QStringLiteral(": ") + why;
    });
    using Role = ui::ChoiceButton::Role;
    // Here the second button is "Rinomina automaticamente" and the third "Merge esplicito", so 1
    // and 2 mean something else than in the file box.
    const auto chosen = prompter.ask_choice(
        ui::BoxKind::warning,
        parent,
        QStringLiteral("Conflitto nomi cartelle"),
        QStringLiteral("Nella destinazione ci sono cartelle con lo stesso nome, oppure la selezione contiene "
                       "nomi duplicati."),
        lines + QStringLiteral("\n\nScegli come procedere prima di modificare il filesystem Quiverly."),
        {{QStringLiteral("Annulla"), Role::reject},
         {QStringLiteral("Rinomina automaticamente"), Role::accept},
         {QStringLiteral("Merge esplicito"), Role::destructive}},
        0,
        0);
    if (chosen == 1)
        return QStringLiteral("rename");
    // A merge needs a second, explicit yes. The && asks it only after button 2; a no falls through
    // to the empty optional, which abandons the whole move instead of returning to the first box.
    if (chosen == 2 &&
        prompter.ask_yes_no(
            parent,
            QStringLiteral("Conferma merge cartelle"),
            QStringLiteral("Il merge unira' contenuti e sottocartelle nella cartella gia' presente, "
                           "poi mettera' la sorgente come eliminata.\n\nProcedere con il merge "
                           "esplicito?"),
            false))
        return QStringLiteral("merge");
    return std::nullopt;
}

// The relay is shared: each job takes its own reference, so a job still running when this object
// goes away can go on posting to it.
PageActions::PageActions(const PageServices& services, ActionHost host, QObject* parent)
    : QObject(parent)
    , m_services(services)
    , m_host(std::move(host))
    , m_relay(ui::GuiRelay::make(this))
{}

PageActions::~PageActions()
{
    // Must come first: run() posts closures that hold a plain pointer to this object, and
    // detaching keeps them from being called once it is gone.
    m_relay->detach();
    // A job's end no longer reaches its busy dialog: none may stay open without its page.
    for (const auto& dialog : m_busy)
        if (dialog)
            dialog->close();
}

// Runs job on a pool thread and done, with its value, on the GUI thread. done is called only when
// job returned a value, so jobs report expected failures inside T, as RunOutcome::error or a
// Result, and done shows them.
template <class T> void PageActions::run(std::function<T()> job, std::function<void(T)> done)
{
    // Counted before the post, because the job may start at once. The count is changed on the GUI
    // thread alone: here, in the relayed closure and after a refused post.
    ++m_running;
    const bool queued =
        m_services.pool->post([job = std::move(job), done = std::move(done), relay = m_relay, self = this] {
            // Stays empty when the job throws. The closure is posted in that case too, so the
            // running count still goes down.
            std::optional<T> value;
            try {
                value.emplace(job());
            } catch (const std::exception& e) {
                page_log()->error("Operazione File Manager interrotta: {}", e.what());
            }
            // mutable, because the value is moved out of the closure into done; a const capture
            // would be copied.
            relay->post([self, done, value = std::move(value)]() mutable {
                // Lowered before done is called: the done of a conflict check starts the next run,
                // which then counts for itself.
                --self->m_running;
                if (value)
                    done(std::move(*value));
            });
        });
    // The pool did not take the job, so no closure will ever lower the count; it is taken back
    // here, and done is not called.
    if (!queued)
        --m_running;
}

// Looks up the key in the translations and uses the built-in text when the table is not an object,
// the key is absent or its value is not a string. Texts may hold placeholders such as {count},
// which the callers replace, so a translation has to keep them.
QString PageActions::text(const char* key, const char* fallback) const
{
    const auto& table = m_services.translations;
    if (table.is_object()) {
        const auto it = table.find(key);
        if (it != table.end() && it->is_string())
            return qt(it->get<std::string>());
    }
    return QString::fromUtf8(fallback);
}

// A prompter given in the services replaces Qt's boxes for all questions and messages here.
ui::Prompter& PageActions::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// kind is a ui::BoxKind that travels as an int; callers cast it in and it is cast back here.
void PageActions::box(int kind, const QString& title, const QString& message)
{
    prompter().show_box(static_cast<ui::BoxKind>(kind), m_host.page, title, message);
}

// Shows the dialog without waiting and returns at once. The dialog deletes itself when it is
// closed or accepted, so callers must keep it in a QPointer and test that before each use.
ui::OperationDialog* PageActions::busy(const QString& message, QWidget* parent)
{
    auto* dialog = new ui::OperationDialog(message, QStringLiteral("img/loading.gif"), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // With a parent only that window is blocked, as for STRM generation; without one, as for moves
    // and deletes, the whole application is.
    dialog->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->show();
    // Drops the entries of dialogs already gone, so the list does not grow with each operation.
    // The destructor needs the rest, since a dialog without a parent is not closed along with the
    // page.
    m_busy.erase(std::remove_if(m_busy.begin(), m_busy.end(), [](const auto& open) { return open.isNull(); }),
                 m_busy.end());
    m_busy.emplace_back(dialog);
    return dialog;
}

// Has three outcomes: cancelled gives an empty optional in silence, confirmed without a folder
// gives a warning and an empty optional, and a chosen folder gives its id. Callers only need to
// stop on an empty optional.
std::optional<std::string> PageActions::pick_destination()
{
    const QString kind = text("select_destination_folder", "Seleziona cartella di destinazione");
    std::optional<std::string> chosen;
    // A picker from the services takes the place of the dialog and follows the same convention: no
    // value for a cancel, an empty string for no folder.
    if (m_services.pick_folder) {
        chosen = m_services.pick_folder(m_host.page != nullptr ? m_host.page->window() : nullptr, kind);
    } else {
        const IndexSource index = m_services.index;
        FolderSelectionDialog dialog(
            m_host.page != nullptr ? m_host.page->window() : nullptr,
            [index] { return index().db_path; },
            kind,
            m_services.translations);
        // value_or("") keeps an accepted dialog without a selection apart from a cancelled one,
        // which leaves chosen unset.
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.get_selected_folder_id().value_or("");
    }
    if (!chosen)
        return std::nullopt;
    if (chosen->empty()) {
        box(static_cast<int>(ui::BoxKind::warning),
            text("warning_title", "Warning"),
            text("no_destination_folder", "Nessuna cartella di destinazione selezionata."));
        return std::nullopt;
    }
    return chosen;
}

// Rebuilds the tree first and then the list, for changes that may affect both.
void PageActions::refresh_after_folder_operation()
{
    // A zero timer runs the refresh from the event loop, after the current callback has returned
    // and its operation_done has been emitted. With this as the context object, Qt drops the call
    // if the object is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (m_host.setup_tree)
            m_host.setup_tree();
        if (m_host.reload)
            m_host.reload();
    });
}

// Asks for the destination, then looks for conflicts on the pool, and leaves the question and the
// moves to run_moves. Folders in the selection are ignored here.
void PageActions::do_move_selected_files(const std::vector<SelectionEntry>& selection)
{
    const auto destination = pick_destination();
    if (!destination)
        return;
    // Each pair is (channel, message), in that order.
    const auto pairs = extract_file_identifiers_from_selection(selection);
    if (pairs.empty()) {
        box(static_cast<int>(ui::BoxKind::information),
            text("info_title", "Info"),
            text("no_file_selected_move", "Nessun file selezionato per lo spostamento."));
        return;
    }
    // Copied out of the services so that the job does not need this object; index() itself is
    // called inside the job, on the pool thread.
    const IndexSource index = m_services.index;
    const std::string dest = *destination;
    run<Conflicts>(
        [index, pairs, dest] { return fm::file_move_conflicts(index(), pairs, FolderId{dest}); },
        [this, pairs, dest](Conflicts conflicts) {
            run_moves(conflicts,
                      false,
                      pairs.size(),
                      [pairs, dest](const fm::IndexRef& ref, std::size_t i, const std::string& strategy) {
                          // The pair is swapped on purpose: move_file takes the message before the
                          // channel. fm::delete_file below wants the same order.
                          return fm::move_file(
                              ref, pairs[i].second, pairs[i].first, FolderId{dest}, strategy);
                      });
        });
}

// Same course as the file move, with folder ids and the folder strategies; files in the selection
// are ignored.
void PageActions::do_move_selected_folders(const std::vector<SelectionEntry>& selection)
{
    const auto destination = pick_destination();
    if (!destination)
        return;
    const auto ids = selected_folder_ids(selection);
    if (ids.empty()) {
        box(static_cast<int>(ui::BoxKind::information),
            text("info_title", "Info"),
            text("no_folder_selected_move", "Nessuna cartella selezionata per lo spostamento."));
        return;
    }
    const IndexSource index = m_services.index;
    const std::string dest = *destination;
    run<Conflicts>([index, ids, dest] { return fm::folder_move_conflicts(index(), ids, FolderId{dest}); },
                   [this, ids, dest](Conflicts conflicts) {
                       run_moves(conflicts,
                                 true,
                                 ids.size(),
                                 [ids, dest](const fm::IndexRef& ref,
                                             std::size_t i,
                                             const std::string& strategy) -> Result<bool> {
                                     // A failed move_folder returns its error from the step.
                                     // Success is always reported as true, so folders never count
                                     // as skipped and their closing message has no such line.
                                     QV_TRY_VOID(
                                         fm::move_folder(ref, FolderId{ids[i]}, FolderId{dest}, strategy));
                                     return true;
                                 });
                   });
}

// The shared second half of both moves. It settles the strategy on the GUI thread, then calls step
// once per item on the pool, with the index, the item's position from 0 and the strategy word.
void PageActions::run_moves(const Conflicts& conflicts, bool folders, std::size_t count, MoveStep step)
{
    const auto strategy = folders ? ask_folder_conflict_strategy(prompter(), m_host.page, conflicts)
                                  : ask_file_conflict_strategy(prompter(), m_host.page, conflicts);
    // Cancelled: leaves before a busy dialog is opened or a job is posted.
    if (!strategy)
        return;
    QPointer<ui::OperationDialog> dialog =
        busy(folders ? text("move_folders_in_progress", "Spostamento cartelle in corso...")
                     : text("move_files_in_progress", "Spostamento file in corso..."),
             nullptr);
    const IndexSource index = m_services.index;
    run<RunOutcome>(
        [index,
         count,
         step,
         folders,
         relay = m_relay,
         dialog,
         mode = strategy->trimmed().toLower().toStdString()] {
            RunOutcome out;
            // Asked once, so all the steps of a run work on the same index.
            const auto ref = index();
            const QString label =
                folders ? QStringLiteral("Spostamento cartelle…") : QStringLiteral("Spostamento file…");
            // i counts from 1 for the progress text, while step gets i - 1 because it indexes the
            // selection from 0.
            for (std::size_t i = 1; i <= count; ++i) {
                const auto moved = step(ref, i - 1, mode);
                if (!moved.ok()) {
                    out.error = moved.error().message; // what moved before stays moved
                    break;
                }
                // The conditional yields one of the two counters itself: true adds to done, false
                // to skipped.
                ++(*moved ? out.done : out.skipped);
                // Folders report each tenth item, files each twenty-fifth.
                if (progress_step(i, count, folders ? 10 : 25))
                    show_progress(*relay, dialog, label, i, count);
            }
            return out;
        },
        [this, dialog, folders](RunOutcome out) {
            // The busy dialog goes first: it is application-modal and would otherwise still be up
            // behind the result box.
            if (dialog)
                dialog->accept();
            if (out.error) {
                box(static_cast<int>(ui::BoxKind::warning), text("error_title", "Errore"), qt(*out.error));
            } else if (folders) {
                box(static_cast<int>(ui::BoxKind::information),
                    text("info_title", "Info"),
                    text("folders_moved_successfully", "Spostate {count} cartelle con successo.")
                        .replace(QStringLiteral("{count}"), QString::number(out.done)));
            } else {
                QString message = text("files_moved_successfully", "Spostati {count} file con successo.")
                                      .replace(QStringLiteral("{count}"), QString::number(out.done));
                // Seven files with two skipped read as five moved, and then "Saltati perche' gia'
                // presenti: 2".
                if (out.skipped > 0)
                    message += QStringLiteral("\nSaltati perche' gia' presenti: %1").arg(out.skipped);
                box(static_cast<int>(ui::BoxKind::information), text("info_title", "Info"), message);
            }
            // A failed run still refreshes if something moved: an error at the seventh of ten
            // items leaves done = 6, and those six are no longer where the page shows them. An
            // error with nothing moved changes nothing on screen.
            if (!out.error || out.done > 0)
                refresh_after_folder_operation();
            Q_EMIT operation_done(folders ? QStringLiteral("move_folders") : QStringLiteral("move_files"));
        });
}

// Splits the selection into files and folders and posts a separate run for each part that is not
// empty. The two do not wait for each other: each has its own dialog, its own result box and its
// own operation_done, "trash_files" or "trash_folders", so a mixed selection reports twice.
void PageActions::do_delete_files(const std::vector<SelectionEntry>& selection)
{
    const auto pairs = extract_file_identifiers_from_selection(selection);
    std::vector<std::string> folders;
    // The root is left out, so selecting it never hands it to the recursive delete.
    for (const auto& id : selected_folder_ids(selection))
        if (id != kRootId)
            folders.push_back(id);
    const IndexSource index = m_services.index;
    if (!pairs.empty()) {
        QPointer<ui::OperationDialog> dialog =
            busy(text("delete_files_in_progress", "Eliminazione file in corso..."), nullptr);
        run<RunOutcome>(
            [index, pairs, relay = m_relay, dialog] {
                RunOutcome out;
                out.requested = static_cast<std::int64_t>(pairs.size());
                const auto ref = index();
                const std::size_t count = pairs.size();
                for (std::size_t i = 1; i <= count; ++i) {
                    const auto& [channel, message] = pairs[i - 1];
                    const auto deleted = fm::delete_file(ref, message, channel);
                    // The first error ends the loop, and the files after it are not tried.
                    if (!deleted.ok()) {
                        out.error = deleted.error().message;
                        return out;
                    }
                    // false is not an error: the file was not deleted, and done falling short of
                    // requested tells the user so.
                    out.done += *deleted ? 1 : 0;
                    if (progress_step(i, count, 25))
                        show_progress(*relay, dialog, QStringLiteral("Eliminazione file…"), i, count);
                }
                return out;
            },
            [this, dialog](RunOutcome out) {
                if (dialog)
                    dialog->accept();
                const QString warning = text("warning_title", "Attenzione");
                // Four outcomes, tested in this order: an error, all deleted, some and none. With
                // 5 requested, done = 5 is plain information, done = 3 warns "Eliminati 3/5 file",
                // and done = 0 says that nothing was deleted.
                if (out.error)
                    box(static_cast<int>(ui::BoxKind::warning),
                        text("error_title", "Errore"),
                        qt(*out.error));
                else if (out.done == out.requested)
                    box(static_cast<int>(ui::BoxKind::information),
                        text("info_title", "Info"),
                        text("files_deleted_successfully", "{count} file eliminati.")
                            .replace(QStringLiteral("{count}"), QString::number(out.done)));
                else if (out.done > 0)
                    box(static_cast<int>(ui::BoxKind::warning),
                        warning,
                        QStringLiteral("Eliminati %1/%2 file. Alcuni elementi non erano piu' attivi o non "
                                       "corrispondevano al database.")
                            .arg(out.done)
                            .arg(out.requested));
                else
                    box(static_cast<int>(ui::BoxKind::warning),
                        warning,
                        QStringLiteral(
                            "Nessun file eliminato: l'elemento non era piu' attivo o il riferimento "
                            "selezionato non corrisponde al database."));
                if (!out.error && m_host.reload)
                    m_host.reload();
                Q_EMIT operation_done(QStringLiteral("trash_files"));
            });
    }
    // Folder deletes collect ids instead of counting, because the batch call answers with the list
    // of the folders it deleted.
    if (!folders.empty()) {
        QPointer<ui::OperationDialog> dialog =
            busy(text("delete_folders_in_progress", "Eliminazione cartelle in corso..."), nullptr);
        run<RunOutcome>(
            [index, folders, relay = m_relay, dialog] {
                RunOutcome out;
                const auto ref = index();
                const std::size_t total = folders.size();
                // The batch runs as one call with no progress from inside it, so the user gets
                // this fixed starting text and then the closing one.
                relay->post(
                    [dialog,
                     message = QStringLiteral("Preparazione eliminazione cartelle… 0/%1 (5%)").arg(total)] {
                        if (dialog)
                            dialog->setMessage(message);
                    });
                // A single folder takes the plain recursive call, whose bool says whether it was
                // deleted; on false ids stays empty.
                if (total == 1) {
                    const auto deleted = fm::delete_folder_recursive(ref, FolderId{folders.front()});
                    if (!deleted.ok()) {
                        out.error = deleted.error().message;
                        return out;
                    }
                    if (*deleted)
                        out.ids.push_back(folders.front());
                    show_progress(*relay, dialog, QStringLiteral("Eliminazione cartelle…"), 1, 1);
                    return out;
                }
                const auto batch = fm::delete_folders_recursive_batch(ref, folders);
                if (!batch.ok()) {
                    out.error = batch.error().message;
                    return out;
                }
                // May hold fewer ids than were asked for, hence the separate total in the text
                // below.
                out.ids = batch->deleted_ids;
                relay->post([dialog,
                             message = QStringLiteral("Eliminazione cartelle completata: %1/%2 (100%)")
                                           .arg(out.ids.size())
                                           .arg(total)] {
                    if (dialog)
                        dialog->setMessage(message);
                });
                return out;
            },
            [this, dialog](RunOutcome out) {
                if (dialog)
                    dialog->accept();
                if (out.error) {
                    box(static_cast<int>(ui::BoxKind::warning),
                        text("error_title", "Errore"),
                        qt(*out.error));
                } else {
                    box(static_cast<int>(ui::BoxKind::information),
                        text("info_title", "Info"),
                        text("folders_deleted_successfully", "Cancellate {count} cartelle con successo.")
                            .replace(QStringLiteral("{count}"), QString::number(out.ids.size())));
                    if (m_host.reload)
                        m_host.reload();
                }
                Q_EMIT operation_done(QStringLiteral("trash_folders"));
            });
    }
}

// Renames one item and tells folders from files by the entry. In the tuple, position 1 is the
// folder id or the message; for a file, position 2 is the channel and position 3 the name.
void PageActions::do_rename_item(const SelectionEntry& entry)
{
    if (entry.tuple.isEmpty())
        return;
    if (entry.is_folder()) {
        const std::string id = entry.tuple.value(1).toStdString();
        // A list row has its name in display. Otherwise the name is the first line of the tuple's
        // third value: "Film\n3 file" gives "Film".
        QString old_name =
            entry.row >= 0 ? entry.display : entry.tuple.value(2).section(QLatin1Char('\n'), 0, 0);
        if (id.empty()) {
            box(static_cast<int>(ui::BoxKind::warning),
                text("error_title", "Errore"),
                text("folder_not_renamed", "Cartella non rinominata."));
            return;
        }
        if (!old_name.isEmpty()) {
            rename_folder(entry, id, old_name);
            return;
        }
        // A tree node carries no name: the active folder's is read first.
        const IndexSource index = m_services.index;
        // The query runs on the pool and the prompt opens from its callback. A database that
        // cannot be opened, a missing row or a NULL name all give an empty string, and the prompt
        // then starts empty. An SQLiteCpp exception is logged by run(), and no prompt follows.
        run<std::string>(
            [index, id]() -> std::string {
                auto db = fm::get_db_connection(index().db_path, 30.0);
                if (!db.ok())
                    return {};
                SQLite::Statement query(**db,
                                        "SELECT name FROM folders WHERE id=? AND status='active' LIMIT 1;");
                // Bound as a parameter, so the id is never read as SQL.
                query.bind(1, id);
                return query.executeStep() && !query.getColumn(0).isNull() ? query.getColumn(0).getString()
                                                                           : std::string();
            },
            [this, entry, id](std::string name) { rename_folder(entry, id, qt(name)); });
        return;
    }
    if (!entry.is_file())
        return;
    const QString proposed = !entry.display.isEmpty() ? entry.display : entry.tuple.value(3);
    const auto typed = prompter().ask_text_from(m_host.page,
                                                text("rename_file", "Rinomina file"),
                                                text("rename_file_prompt", "Rinomina file"),
                                                proposed);
    // Cancelling or typing only blanks ends without a message, unlike the folder rename, which
    // warns.
    if (!typed || typed->trimmed().isEmpty())
        return;
    const std::string message = entry.tuple.value(1).toStdString();
    // Older or shorter tuples may lack the channel. The size is checked because at(2) needs three
    // values; without a channel the job calls the overload that goes by the message alone.
    const std::optional<std::string> channel =
        entry.tuple.size() >= 3 ? std::optional<std::string>(entry.tuple.at(2).toStdString()) : std::nullopt;
    const QString new_name = *typed;
    const IndexSource index = m_services.index;
    run<Result<bool>>(
        [index, message, channel, name = new_name.toStdString()]() -> Result<bool> {
            return channel ? fm::rename_file(index(), message, *channel, name)
                           : fm::rename_file(index(), message, name);
        },
        [this, new_name](Result<bool> done) {
            if (!done.ok()) {
                page_log()->error("Error renaming file: {}", done.error().message);
                box(static_cast<int>(ui::BoxKind::warning),
                    text("error_title", "Errore"),
                    qt(done.error().message));
            } else {
                box(static_cast<int>(ui::BoxKind::information),
                    text("info_title", "Info"),
                    text("rename_file", "Rinomina file") + QLatin1Char(' ') + new_name + QLatin1Char('.') +
                        QLatin1Char('\n') +
                        text("rename_caption_waits",
                             "La caption su Telegram resta in coda: la aggiorna Telegram System "
                             "(\"Sincronizza caption\")."));
                if (m_host.reload)
                    m_host.reload();
            }
            Q_EMIT operation_done(QStringLiteral("rename"));
        });
}

// The part of the folder rename after its current name is known, reached directly or from the name
// query.
void PageActions::rename_folder(const SelectionEntry&, std::string folder_id, QString old_name)
{
    const auto typed =
        prompter().ask_text_from(m_host.page,
                                 text("rename_folder", "Rinomina cartella"),
                                 text("rename_folder_prompt", "Inserisci il nuovo nome della cartella:"),
                                 old_name);
    // A cancel, a blank name and an unchanged one are treated alike: a warning, operation_done and
    // no job.
    if (!typed || typed->trimmed().isEmpty() || *typed == old_name) {
        box(static_cast<int>(ui::BoxKind::warning),
            text("error_title", "Errore"),
            text("folder_not_renamed", "Cartella non rinominata."));
        Q_EMIT operation_done(QStringLiteral("rename"));
        return;
    }
    const QString new_name = *typed;
    const IndexSource index = m_services.index;
    run<Result<std::string>>(
        [index, folder_id, name = new_name.toStdString()] {
            return fm::rename_folder(index(), FolderId{folder_id}, name);
        },
        [this, new_name](Result<std::string> done) {
            if (!done.ok()) {
                page_log()->error("Error renaming folder: {}", done.error().message);
                box(static_cast<int>(ui::BoxKind::warning),
                    text("error_title", "Errore"),
                    qt(done.error().message));
            } else {
                box(static_cast<int>(ui::BoxKind::information),
                    text("info_title", "Info"),
                    text("rename_folder", "Rinomina cartella") + QLatin1Char(' ') + new_name +
                        QLatin1Char('.'));
                // A folder appears in the tree as well as in the list, so both are rebuilt; a file
                // rename reloads the list alone.
                if (m_host.setup_tree)
                    m_host.setup_tree();
                if (m_host.reload)
                    m_host.reload();
            }
            Q_EMIT operation_done(QStringLiteral("rename"));
        });
}

// Restores files and folders in one call, so there is one answer and one message for the whole
// selection. The plain strings are wrapped in their typed references first, with the channel
// before the message.
void PageActions::do_restore_files(const std::vector<SelectionEntry>& selection)
{
    std::vector<storage::index::FilePair> files;
    for (const auto& [channel, message] : extract_file_identifiers_from_selection(selection))
        files.push_back({ChannelRef{channel}, MessageRef{message}});
    std::vector<FolderId> folders;
    for (const auto& id : selected_folder_ids(selection))
        folders.push_back(FolderId{id});
    const IndexSource index = m_services.index;
    run<Result<void>>(
        [index, files, folders]() -> Result<void> {
            // The store is built inside the job from the index path and keys, and lives only for
            // this one call.
            const auto ref = index();
            storage::index::TrashStore store(ref.db_path, ref.keys);
            return store.restore_items(files, folders);
        },
        [this](Result<void> done) {
            if (!done.ok())
                box(static_cast<int>(ui::BoxKind::warning),
                    text("error_title", "Errore"),
                    qt(done.error().message));
            else
                box(static_cast<int>(ui::BoxKind::information),
                    text("info_title", "Info"),
                    text("restore_success", "Elementi ripristinati."));
            // Reloads after a failure too, so the list shows what the index holds now.
            if (m_host.reload)
                m_host.reload();
            Q_EMIT operation_done(QStringLiteral("restore"));
        });
}

// Links need stream_link and STRM files need link_bases; both features are offered only when both
// functions are set.
bool PageActions::streaming_available() const
{
    return static_cast<bool>(m_services.stream_link) && static_cast<bool>(m_services.link_bases);
}

// Judges by the text from the last dot on, in lower case and with the dot kept, since that is the
// form looked up: "Film.2.MKV" is tested as ".mkv". A name without a dot is no media.
bool PageActions::is_media_name(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const std::string ext = name.mid(dot).toLower().toStdString();
    const auto& valid = streaming::strm::valid_extensions();
    return valid.find(ext) != valid.end();
}

// Makes a link for the first media file in the selection and stops there. Folders and other files
// before it are passed over, and a selection without a media file ends with no message.
void PageActions::do_generate_link(const std::vector<SelectionEntry>& selection)
{
    if (!streaming_available()) {
        box(static_cast<int>(ui::BoxKind::information),
            text("info_title", "Info"),
            text("plugin_server_unavailable", "Plugin server non disponibile."));
        return;
    }
    for (const auto& entry : selection) {
        if (!entry.is_file() || !is_media_name(entry.tuple.value(3)))
            continue;
        // The message comes first, then the channel, as they stand in the tuple.
        const auto link =
            m_services.stream_link(entry.tuple.value(1).toStdString(), entry.tuple.value(2).toStdString());
        // Answer 0 is "Copia link", the first button; closing with "OK" leaves the clipboard as it
        // was.
        if (!link.ok())
            box(static_cast<int>(ui::BoxKind::warning),
                text("error_title", "Errore"),
                qt(link.error().message));
        else if (prompter().ask_choice(
                     ui::BoxKind::information,
                     m_host.page,
                     text("stream_link_title", "Stream Link"),
                     text("stream_link_message", "Link: {link}").replace(QStringLiteral("{link}"), qt(*link)),
                     QString(),
                     {{QStringLiteral("Copia link"), ui::ChoiceButton::Role::action},
                      {QStringLiteral("OK"), ui::ChoiceButton::Role::accept}},
                     1,
                     1) == 0)
            // The link alone: the box's own text copy would carry the "Link: " label with it.
            QGuiApplication::clipboard()->setText(qt(*link));
        Q_EMIT operation_done(QStringLiteral("link"));
        return;
    }
}

// Writes STRM files for the first selected entry alone: a folder goes to a generator thread of its
// own, a file to a single pool job. The target directory is asked before the selection is looked
// at.
void PageActions::do_generate_str(const std::vector<SelectionEntry>& selection)
{
    if (!streaming_available()) {
        box(static_cast<int>(ui::BoxKind::information),
            text("info_title", "Info"),
            text("plugin_server_unavailable", "Plugin server non disponibile."));
        return;
    }
    const auto directory = prompter().ask_directory(
        m_host.page, text("select_str_destination", "Seleziona destinazione per la generazione STR"));
    if (!directory)
        return;
    if (selection.empty() || selection.front().tuple.isEmpty()) {
        box(static_cast<int>(ui::BoxKind::information),
            text("info_title", "Info"),
            text("no_selection", "Nessun elemento selezionato."));
        return;
    }
    const SelectionEntry& entry = selection.front();
    // The bases and the index path may read the settings: both are asked on the pool.
    const auto link_bases = m_services.link_bases;
    const IndexSource index = m_services.index;
    if (entry.is_folder()) {
        if (m_generator)
            return; // one folder run at a time
        QPointer<ui::OperationDialog> dialog =
            busy(text("str_generation_in_progress", "Generazione STR in corso..."), m_host.page);
        m_generator_dialog = dialog;
        const std::string folder = entry.tuple.value(1).toStdString();
        const QString destination = *directory;
        const auto mirrors = m_services.strm_mirrors;
        // This first run only gathers the options on the pool; the generation starts from its
        // callback, because the thread object must be created on the GUI thread to belong there.
        run<streaming::strm::StrmFolderOptions>(
            [index, link_bases, mirrors, folder, destination] {
                // The pair becomes a mirror of the STRM page, which analyses and syncs it from then on.
                streaming::strm::StrmMirrorStore store(mirrors ? mirrors()
                                                               : streaming::strm::default_mirrors_path());
                // A mirror that cannot be registered is only logged, and the generation goes on
                // without it.
                if (auto added = store.add(folder, destination.toStdString()); !added.ok())
                    log::get("file_manager")->warn("Mirror STRM non registrato: {}", added.error().message);
                streaming::strm::StrmFolderOptions options;
                options.skip_existing = true;
                options.sync_existing = true;
                options.bases = link_bases();
                options.db_path = index().db_path;
                return options;
            },
            [this, dialog, folder, destination](streaming::strm::StrmFolderOptions options) {
                auto* thread = new StrmGeneratorThread(qt(folder), destination, options, this);
                m_generator = thread;
                // With this as the receiver, the signals sent by the generator's thread are
                // delivered on the GUI thread, where the dialog may be touched.
                connect(thread, &StrmGeneratorThread::progress_updated, this, [dialog](int cur, int tot) {
                    if (dialog)
                        dialog->setMessage(QStringLiteral("%1/%2").arg(cur).arg(tot));
                });
                // This is the generator's own finished signal with six counts, which hides
                // QThread::finished. The counts arrive with errors fourth, but the text lists
                // errors last, so the arg calls are in a different order from the parameters.
                connect(
                    thread,
                    &StrmGeneratorThread::finished,
                    this,
                    [this, dialog](int created, int updated, int skipped, int errors, int stale, int pruned) {
                        if (dialog)
                            dialog->accept();
                        box(static_cast<int>(ui::BoxKind::information),
                            text("str_generation_title", "Genera STR per Cartella"),
                            text("str_generation_complete", "Generazione completata.") +
                                QStringLiteral("\nCreati: %1\nAggiornati: %2\nSaltati: %3\nRimossi "
                                               "obsoleti: %4\nCartelle vuote rimosse: %5\nErrori: %6")
                                    .arg(created)
                                    .arg(updated)
                                    .arg(skipped)
                                    .arg(stale)
                                    .arg(pruned)
                                    .arg(errors));
                        Q_EMIT operation_done(QStringLiteral("strm"));
                    });
                connect(
                    thread, &StrmGeneratorThread::error_occurred, this, [this, dialog](const QString& error) {
                        if (dialog)
                            dialog->accept();
                        box(static_cast<int>(ui::BoxKind::warning), text("error_title", "Errore"), error);
                        Q_EMIT operation_done(QStringLiteral("strm"));
                    });
                // Names QThread::finished explicitly: it comes when run() has returned, whether
                // the generation succeeded or failed, and only then may the thread object be
                // deleted.
                connect(thread, &QThread::finished, thread, &QObject::deleteLater);
                // Started after all the connections are made, so that no signal is missed.
                thread->start();
            });
        return;
    }
    // A single file needs a name with a supported extension; the check comes before the busy
    // dialog is opened.
    if (entry.is_file()) {
        if (!is_media_name(entry.tuple.value(3))) {
            box(static_cast<int>(ui::BoxKind::information),
                text("info_title", "Info"),
                text("file_not_supported", "Il file selezionato non è un file supportato."));
            return;
        }
        QPointer<ui::OperationDialog> dialog =
            busy(text("strm_generation_in_progress", "Generazione STRM in corso..."), m_host.page);
        // Message, channel and name, copied by value so that the job does not depend on the
        // selection.
        const streaming::strm::FileItem item{entry.tuple.value(1).toStdString(),
                                             entry.tuple.value(2).toStdString(),
                                             entry.tuple.value(3).toStdString()};
        const std::filesystem::path destination = directory->toStdString();
        run<Result<streaming::strm::StrmWrite>>(
            [item, destination, link_bases]() -> Result<streaming::strm::StrmWrite> {
                // link_bases() is called here, inside the job, because it may read the settings.
                return streaming::strm::generate_strm_file_single(item, destination, link_bases());
            },
            [this, dialog](Result<streaming::strm::StrmWrite> done) {
                if (dialog)
                    dialog->accept();
                if (!done.ok())
                    box(static_cast<int>(ui::BoxKind::warning),
                        text("error_title", "Errore"),
                        qt(done.error().message));
                else
                    box(static_cast<int>(ui::BoxKind::information),
                        text("strm_generated_title", "Genera STRM"),
                        text("strm_generated_message", "File STRM generato: {filepath}")
                            .replace(QStringLiteral("{filepath}"),
                                     QString::fromStdString(done->path.string())));
                Q_EMIT operation_done(QStringLiteral("strm"));
            });
        return;
    }
    // Reached when the entry is neither a folder nor a file.
    box(static_cast<int>(ui::BoxKind::information),
        text("info_title", "Info"),
        text("unknown_selection", "Tipo di selezione non supportato."));
}

} // namespace qv::pages::file_manager
