// The page's context menu: gathering the selection from the table, the grid and the tree, the dispatch of
// its entries, the cut clipboard and the paste.

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressDialog>
#include <QTableView>
#include <QTimer>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/file_manager/actions/page_actions.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/context_menu.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/folder_tree.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/page_layout.h"
#include "pages/file_manager/workers/cut_paste_move_worker.h"
#include "ui/gui_relay.h"
#include "ui/module_unavailable.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// An empty id and kRootId both stand for the root. Turning the first into the second lets ids be
// compared and handed to the backend in one form.
std::string or_root(std::string id)
{
    return id.empty() ? std::string(kRootId) : id;
}

// Reads positions 1 to 3 of the entry's tuple. QStringList::value gives an empty string past the
// end, so a short tuple yields empty fields instead of an out-of-range access. Position 3 is the
// file name, the same one that copy_item_text and download_selected show.
ui::DownloadItem download_item(const SelectionEntry& entry)
{
    return {entry.tuple.value(1).toStdString(),
            entry.tuple.value(2).toStdString(),
            entry.tuple.value(3).toStdString()};
}

/// "<F> file, <C> cartelle", each part only when above 0.
QString cut_parts(int files, int folders)
{
    // With 3 files and 1 folder the result is "3 file, 1 cartelle"; with 0 and 2 it is "2
    // cartelle"; with 0 and 0 it is empty, so callers that can meet that case need their own text.
    QStringList parts;
    if (files > 0)
        parts << QStringLiteral("%1 file").arg(files);
    if (folders > 0)
        parts << QStringLiteral("%1 cartelle").arg(folders);
    return parts.join(QStringLiteral(", "));
}

} // namespace

// Turns a right click in the table or the grid into the entries the menu works on. A click on
// empty space leaves the list empty but still opens the menu, so entries that need no item, such
// as pasting here, can be offered.
void FileManagerTab::on_context_menu_common(const QPoint& pos, QAbstractItemView* source_widget)
{
    if (!ui_alive() || source_widget == nullptr)
        return;
    std::vector<SelectionEntry> selection;
    const QModelIndex at = source_widget->indexAt(pos);
    QItemSelectionModel* selected = source_widget->selectionModel();
    if (at.isValid() && selected != nullptr) {
        // A click on a row outside the selection replaces the selection with that row. A click on
        // a row already selected leaves the selection alone, so a menu opened over five marked
        // rows acts on all five.
        if (!selected->isSelected(at)) {
            // The table selects whole rows. NoUpdate carries no flag bits, so for the other view
            // the combined command is plain ClearAndSelect on the one index.
            const auto rows = source_widget == m_widgets.table_view ? QItemSelectionModel::Rows
                                                                    : QItemSelectionModel::NoUpdate;
            selected->select(at, QItemSelectionModel::ClearAndSelect | rows);
            // Moves the current index without touching the selection just made.
            selected->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
        }
        // The table is asked for column 0 of each fully selected row, which gives one index per
        // row. The other view reports whatever indexes are selected, and the set below reduces
        // those to one per row.
        QModelIndexList indexes =
            source_widget == m_widgets.table_view ? selected->selectedRows(0) : selected->selectedIndexes();
        std::set<int> seen;
        for (const QModelIndex& index : indexes) {
            const int row = index.row();
            if (!seen.insert(row).second)
                continue;
            // Rows that are neither a folder nor a file are left out, so later steps can rely on
            // each entry being one of the two.
            const QVariant item = m_model->item_at(row);
            if (!is_folder_item(item) && !is_file_item(item))
                continue;
            SelectionEntry entry = wrap_item(item);
            // The row is kept so that copy_item_text can ask the model for the parent folder of a
            // search result.
            entry.row = row;
            entry.display = m_model->data(m_model->index(row, 1)).toString();
            selection.push_back(std::move(entry));
        }
    }
    show_common_context_menu(selection, source_widget->viewport()->mapToGlobal(pos));
}

// Builds the menu from the page's state, runs it and dispatches the chosen entry. Entries with an
// empty tuple are filtered out twice by the same test, once for the state that decides which
// entries appear and once for the list handed to the action, so both see the same items.
void FileManagerTab::show_common_context_menu(const std::vector<SelectionEntry>& selected_items,
                                              const QPoint& global_pos,
                                              const std::optional<QString>& paste_target_folder_id)
{
    if (!ui_alive())
        return;
    MenuState state;
    for (const auto& entry : selected_items)
        if (!entry.tuple.isEmpty())
            state.selection.push_back(entry.tuple);
    state.clipboard = !m_cut_clipboard_items.empty();
    state.streaming = m_actions->streaming_available();
    state.downloads = static_cast<bool>(m_services.downloads);
    // A flow registered under a key but holding no function is not reported, so the menu state
    // lists just the keys that can be called.
    for (const auto& [key, flow] : m_services.menu_flows)
        if (flow)
            state.flows.insert(key);
    // Without an explicit target, pasting goes to the folder shown at the moment the menu opens.
    const QString target = paste_target_folder_id.value_or(current_folder_id());

    QMenu menu(this);
    menu.setObjectName(QStringLiteral("fileManagerContextMenu"));
    polish_filemanager_menu(menu);
    fill_context_menu(menu, context_menu_entries(state, m_texts));
    std::vector<SelectionEntry> selection;
    for (const auto& entry : selected_items)
        if (!entry.tuple.isEmpty())
            selection.push_back(entry);
    // The entry runs once the menu has closed, so a box it opens is not stacked over the menu.
    QString chosen;
    // Triggering an action merely records its key. The lambda holds a reference to the local
    // variable, which works because the menu runs to its end inside this function.
    for (QAction* action : menu.actions())
        if (!action->isSeparator())
            connect(action, &QAction::triggered, &menu, [&chosen, action] {
                chosen = action->data().toString();
            });
    // A supplied run_menu takes the place of QMenu::exec. It has to trigger the action before it
    // returns, because the chosen key is read straight afterwards.
    if (m_services.run_menu)
        m_services.run_menu(menu, global_pos);
    else
        menu.exec(global_pos);
    // A menu dismissed without a choice leaves the key empty, and nothing is dispatched.
    if (!chosen.isEmpty())
        dispatch_context_action(chosen, selection, target);
}

// Maps a menu key to its operation. Built-in keys are tested first, so a service flow registered
// under one of them is not reached here; a key that matches neither does nothing.
void FileManagerTab::dispatch_context_action(const QString& key,
                                             const std::vector<SelectionEntry>& selection,
                                             const QString& paste_target)
{
    if (!ui_alive())
        return;
    const bool one = selection.size() == 1;
    // all_of is true for an empty range, so with nothing selected both this flag and files_only
    // are true. In a mixed selection both are false, which is the case the "move" branch answers
    // with a message.
    const auto folders_only =
        std::all_of(selection.begin(), selection.end(), [](const auto& e) { return e.is_folder(); });
    const auto files_only =
        std::all_of(selection.begin(), selection.end(), [](const auto& e) { return e.is_file(); });
    if (key == QLatin1String("cut"))
        cut_selected_items(selection);
    else if (key == QLatin1String("paste_cut"))
        paste_cut_clipboard(paste_target);
    else if (key == QLatin1String("clear_cut"))
        clear_cut_clipboard();
    else if (key == QLatin1String("move_to_trash"))
        move_selected_to_trash(selection);
    else if (key == QLatin1String("folder_properties") || key == QLatin1String("info")) {
        // Properties and the copy entries work on exactly one item; with none or several they do
        // nothing.
        if (one)
            show_item_info(QVariant(selection.front().tuple));
    } else if (key == QLatin1String("copy_path") || key == QLatin1String("copy_name")) {
        if (one)
            copy_item_text(selection.front(), key == QLatin1String("copy_path"));
    } else if (key == QLatin1String("create_folder"))
        create_folder();
    else if (key == QLatin1String("refresh"))
        refresh_current_view();
    else if (key == QLatin1String("open")) {
        for (const auto& entry : selection)
            open_item(QVariant(entry.tuple));
    } else if (key == QLatin1String("download_folder")) {
        if (m_services.downloads) {
            const auto ids = selected_folder_ids(selection);
            if (!ids.empty())
                m_services.downloads->download_folders(ids);
        }
    } else if (key == QLatin1String("download_selected") || key == QLatin1String("download"))
        download_selected(selection, key == QLatin1String("download"));
    else if (key == QLatin1String("move")) {
        if (folders_only)
            m_actions->do_move_selected_folders(selection);
        else if (files_only)
            m_actions->do_move_selected_files(selection);
        else
            prompter().show_box(ui::BoxKind::information,
                                this,
                                m_texts.text("info", "Info"),
                                QStringLiteral("Seleziona solo file o solo cartelle per lo spostamento."));
    } else if (key == QLatin1String("rename")) {
        if (!selection.empty())
            m_actions->do_rename_item(selection.front());
    } else if (key == QLatin1String("generate_link"))
        m_actions->do_generate_link(selection);
    else if (key == QLatin1String("generate_strm") || key == QLatin1String("generate_str"))
        m_actions->do_generate_str(selection);
    else if (const auto flow = m_services.menu_flows.find(key.toStdString());
             flow != m_services.menu_flows.end() && flow->second) {
        std::vector<QStringList> tuples;
        for (const auto& entry : selection)
            tuples.push_back(entry.tuple);
        // Service flows get the bare tuples, without the row or display text that the page keeps
        // beside them.
        flow->second(tuples);
    }
}

// Puts a name or a path on the clipboard. A file's name is already in its tuple and is copied at
// once; a folder's name and either kind of path need a backend read, which runs on the pool and
// reports back through the relay.
void FileManagerTab::copy_item_text(const SelectionEntry& entry, bool path)
{
    const QStringList& t = entry.tuple;
    const bool folder = entry.is_folder();
    if (!path && !folder) {
        QApplication::clipboard()->setText(t.value(3));
        prompter().show_box(ui::BoxKind::information,
                            this,
                            m_texts.text("info", "Info"),
                            QStringLiteral("Nome copiato:\n") + t.value(3));
        return;
    }
    // A file's path is that of the folder it lies in: a search result's own, else the folder shown.
    std::string folder_id = folder ? t.value(1).toStdString() : m_content->current_folder_id();
    // A negative row means the entry has no place in the model, so no search parent can be looked
    // up and the shown folder stays in use.
    if (!folder && entry.row >= 0)
        if (const auto parent = m_model->search_parent_at(entry.row))
            folder_id = *parent;
    // Stays empty for a folder, and that emptiness later tells the callback to append nothing.
    const QString file_name = folder ? QString() : t.value(3);
    const fm::Translations translations{
        {"root_folder", m_texts.text("root_folder", "Cartella Radice").toStdString()}};
    // Counted before the job is posted, so the callback can never decrement ahead of the
    // increment. Each accepted job gives the count back in its relayed callback, and a refused one
    // gives it back at the end of this method.
    ++m_folder_ops_pending;
    // The job works on captured copies and does not use the page; self is just carried along and
    // first used inside the relayed callback. Keep any access to widgets or members in that inner
    // callback.
    const bool queued = m_services.pool->post([relay = m_relay,
                                               index = m_services.index,
                                               folder_id = or_root(folder_id),
                                               translations,
                                               path,
                                               file_name,
                                               self = this] {
        // A starting value is needed because the read happens inside the try block; it is replaced
        // by either the backend's answer or the exception's text.
        Result<std::string> read = Error(ErrorCode::unknown, "");
        try {
            const FileManagerBackendAdapter adapter(index);
            read = path ? adapter.get_folder_navigation_path(folder_id, translations)
                        : adapter.get_folder_name(folder_id, translations);
        } catch (const std::exception& e) {
            read = Error(ErrorCode::unknown, e.what());
        }
        relay->post([self, read = std::move(read), path, file_name] {
            // Decremented before the closing check, so the count stays balanced even when the rest
            // of the callback is skipped.
            --self->m_folder_ops_pending;
            if (!self->ui_alive())
                return;
            if (!read.ok()) {
                self->prompter().show_box(ui::BoxKind::warning,
                                          self,
                                          self->m_texts.text("error", "Errore"),
                                          qt(read.error().message));
                return;
            }
            // If the read returns "A/B" and the file is "x.txt", the clipboard gets "A/B/x.txt".
            // For a folder the text is used as it came.
            QString text = qt(*read);
            if (!file_name.isEmpty())
                text += QLatin1Char('/') + file_name;
            QApplication::clipboard()->setText(text);
            self->prompter().show_box(
                ui::BoxKind::information,
                self,
                self->m_texts.text("info", "Info"),
                (path ? QStringLiteral("Percorso copiato:\n") : QStringLiteral("Nome copiato:\n")) + text);
        });
    });
    // A refused job will not run its callback, so the count is taken back here.
    if (!queued)
        --m_folder_ops_pending;
}

// Downloads the files of the selection and ignores its folders. With one_file set and a single
// file, the download service handles the destination; in all other cases one directory is asked
// for and the files are queued together.
void FileManagerTab::download_selected(const std::vector<SelectionEntry>& selection, bool one_file)
{
    if (!m_services.downloads) {
        show_module_unavailable("downloads");
        return;
    }
    std::vector<ui::DownloadItem> items;
    QStringList names;
    for (const auto& entry : selection)
        if (entry.is_file()) {
            items.push_back(download_item(entry));
            names << entry.tuple.value(3);
        }
    // A selection of folders alone ends here without asking for a directory.
    if (items.empty())
        return;
    if (one_file && items.size() == 1) {
        (void)m_services.downloads->download_file_to_destination(items.front());
        return;
    }
    const auto directory = prompter().ask_directory(
        this, m_texts.text("choose_destination_folder", "Scegli cartella di destinazione"));
    if (!directory)
        return;
    const auto queued =
        m_services.downloads->queue_files_to_destination_folder(items, directory->toStdString());
    // The "download" entry shows no closing message, even when it went through the shared
    // directory.
    if (one_file)
        return;
    if (queued.size() != items.size())
        prompter().show_box(ui::BoxKind::critical,
                            this,
                            m_texts.text("error", "Errore"),
                            m_texts.text("download_error_message", "Errore nel download dei file: {files}")
                                .replace(QStringLiteral("{files}"), names.join(QStringLiteral(", "))));
    else
        // Queued is all that is known here: the downloads run on the Download page.
        prompter().show_box(ui::BoxKind::information,
                            this,
                            m_texts.text("download_queued_title", "Download in coda"),
                            QStringLiteral("File messi in coda di download: %1").arg(queued.size()));
}

// --- cut and paste ---------------------------------------------------------------------------------------

std::pair<int, int> FileManagerTab::cut_counts() const
{
    // Whatever is not a folder counts as a file, so the two numbers add up to the size of the
    // clipboard.
    int files = 0;
    int folders = 0;
    for (const auto& item : m_cut_clipboard_items)
        ++(item.kind == fm::CutItem::Kind::folder ? folders : files);
    return {files, folders};
}

void FileManagerTab::update_cut_status()
{
    const auto [files, folders] = cut_counts();
    QLabel* label = m_widgets.lbl_cut_status;
    label->setText(QStringLiteral("✂ Tagliati: %1").arg(files + folders));
    // The zero case has its own tooltip because cut_parts would return an empty string for it.
    label->setToolTip(files + folders == 0 ? QStringLiteral("Nessun elemento tagliato.")
                                           : QStringLiteral("Tagliati: ") + cut_parts(files, folders) +
                                                 QStringLiteral("\nUsa tasto destro > Incolla qui."));
}

// A new cut replaces the earlier one instead of adding to it. If normalizing leaves nothing valid,
// the method returns before the assignment and the earlier cut stays in place.
void FileManagerTab::cut_selected_items(const std::vector<SelectionEntry>& selected_items)
{
    auto items = normalized_cut_items(selected_items);
    if (items.empty()) {
        prompter().show_box(ui::BoxKind::information,
                            this,
                            m_texts.text("info", "Info"),
                            QStringLiteral("Nessun file o cartella valido da tagliare."));
        return;
    }
    m_cut_clipboard_items = std::move(items);
    update_cut_status();
    const auto [files, folders] = cut_counts();
    set_status(QStringLiteral("Tagliati: ") + cut_parts(files, folders));
}

void FileManagerTab::clear_cut_clipboard()
{
    m_cut_clipboard_items.clear();
    update_cut_status();
    set_status(QStringLiteral("Taglio annullato."));
}

// Returns the strategy word for the move, or nullopt when the user backs out, in which case no
// paste starts. No conflicts means no question: the answer is "error" straight away, which is a
// strategy and not a failure.
std::optional<QString>
FileManagerTab::ask_paste_conflict_strategy(const std::vector<fm::MoveConflict>& conflicts)
{
    if (conflicts.empty())
        return QStringLiteral("error");
    QStringList lines;
    // At most ten conflicts are spelled out to keep the box small; with 12 there are ten lines and
    // then "altri 2 conflitti".
    for (std::size_t i = 0; i < conflicts.size() && i < 10; ++i) {
        const auto& c = conflicts[i];
        lines << QStringLiteral("- ") +
                     (c.kind == "folder" ? QStringLiteral("cartella") : QStringLiteral("file")) +
                     QLatin1Char(' ') + qt(c.source_name.empty() ? c.existing_name : c.source_name) +
                     (c.same_batch ? QStringLiteral(": duplicato nella selezione")
                                   : QStringLiteral(": nome gia' presente nella destinazione"));
    }
    if (conflicts.size() > 10)
        lines << QStringLiteral("- ... altri %1 conflitti").arg(conflicts.size() - 10);
    // Skipping is offered when each conflict is a file, merging as soon as one is not. The two
    // choices therefore never appear together, while renaming is present in both cases.
    const bool all_files =
        std::all_of(conflicts.begin(), conflicts.end(), [](const auto& c) { return c.kind == "file"; });
    const bool any_folder = !all_files;
    QString informative = lines.join(QLatin1Char('\n')) +
                          QStringLiteral("\n\nRinomina automaticamente aggiunge un suffisso tipo Nome (2).");
    if (all_files)
        informative +=
            QStringLiteral("\nSalta file presenti lascia fermi i file omonimi gia' presenti e sposta solo "
                           "quelli mancanti.");
    if (any_folder)
        informative +=
            QStringLiteral("\nMerge esplicito unisce solo le cartelle omonime; eventuali file omonimi "
                           "saranno rinominati.");
    using Role = ui::ChoiceButton::Role;
    // The buttons and answers lists run in parallel: each push to one needs a matching push to the
    // other, since the chosen index is looked up in the second. For files alone, index 2 means
    // "rename"; with a folder among the conflicts, index 2 means "merge".
    std::vector<ui::ChoiceButton> buttons{{QStringLiteral("Annulla"), Role::reject}};
    std::vector<QString> answers{QString()};
    if (all_files) {
        buttons.push_back({QStringLiteral("Salta file presenti"), Role::accept});
        answers.push_back(QStringLiteral("skip"));
    }
    buttons.push_back({QStringLiteral("Rinomina automaticamente"), Role::accept});
    answers.push_back(QStringLiteral("rename"));
    if (any_folder) {
        buttons.push_back({QStringLiteral("Merge esplicito"), Role::destructive});
        answers.push_back(QStringLiteral("merge"));
    }
    const auto chosen =
        prompter().ask_choice(ui::BoxKind::warning,
                              this,
                              QStringLiteral("Conflitto durante incolla"),
                              QStringLiteral("La destinazione contiene elementi con lo stesso nome."),
                              informative,
                              buttons,
                              all_files ? 1 : 0,
                              0);
    // Index 0 is "Annulla". No choice, a negative index or one beyond the list is treated the same
    // way, so answers is never read out of range.
    if (!chosen || *chosen <= 0 || *chosen >= static_cast<int>(answers.size()))
        return std::nullopt;
    const QString answer = answers[static_cast<std::size_t>(*chosen)];
    // Merging needs a second confirmation because the source folders end up marked as deleted; a
    // no cancels the whole paste and does not return to the first question.
    if (answer == QLatin1String("merge") &&
        !prompter().ask_yes_no(
            this,
            QStringLiteral("Conferma merge cartelle"),
            QStringLiteral("Il merge unira' le cartelle omonime nella destinazione e marcara' le "
                           "sorgenti come eliminate.\n\nProcedere?"),
            false))
        return std::nullopt;
    return answer;
}

// First half of a paste: checks that one may start, looks for name conflicts on the pool, then
// asks for a strategy on the way back. start_paste does the move itself.
void FileManagerTab::paste_cut_clipboard(const std::optional<QString>& dest_folder_id)
{
    if (!ui_alive())
        return;
    const QString info = m_texts.text("info", "Info");
    if (m_cut_clipboard_items.empty()) {
        prompter().show_box(ui::BoxKind::information,
                            this,
                            info,
                            QStringLiteral("Non ci sono elementi tagliati da incollare."));
        return;
    }
    // Two stages have to be covered. The flag spans the conflict check and the strategy question,
    // when no worker exists yet; the worker test spans the move.
    if (m_paste_conflicts_pending || (m_cut_paste_worker && m_cut_paste_worker->is_running())) {
        prompter().show_box(ui::BoxKind::information,
                            this,
                            info,
                            QStringLiteral("Uno spostamento taglia/incolla e' gia' in corso."));
        return;
    }
    // A missing or empty target falls back to the folder shown, and an empty id there becomes
    // kRootId.
    const std::string destination =
        or_root(dest_folder_id && !dest_folder_id->isEmpty() ? dest_folder_id->toStdString()
                                                             : m_content->current_folder_id());
    m_paste_conflicts_pending = true;
    const bool queued = m_services.pool->post(
        [relay = m_relay, index = m_services.index, items = m_cut_clipboard_items, destination, self = this] {
            std::vector<fm::MoveConflict> conflicts;
            try {
                conflicts = fm::paste_move_conflicts(index(), items, FolderId{destination});
            } catch (const std::exception& e) {
                // A failed check is logged and leaves the list empty, so no question is asked and
                // the move goes ahead with the strategy "error".
                page_log()->debug("Controllo conflitti file taglia/incolla non riuscito: {}", e.what());
            }
            relay->post([self, conflicts = std::move(conflicts), destination] {
                // Reset before the closing check and before the question, so no exit from this
                // callback leaves the flag set.
                self->m_paste_conflicts_pending = false;
                if (!self->ui_alive())
                    return;
                const auto strategy = self->ask_paste_conflict_strategy(conflicts);
                if (strategy)
                    self->start_paste(destination, *strategy);
            });
        });
    // Without this reset, a job refused by the pool would make each later paste report that a move
    // is already in progress.
    if (!queued)
        m_paste_conflicts_pending = false;
}

// Second half of a paste: opens the progress dialog, then creates, connects and starts the worker.
// The connections come before start(), so no signal of the worker is missed.
void FileManagerTab::start_paste(const std::string& destination, const QString& strategy)
{
    const auto [files, folders] = cut_counts();
    // The maximum is at least 1 because QProgressDialog shows a busy indicator when minimum and
    // maximum are both 0.
    auto* progress = new QProgressDialog(QStringLiteral("Preparo incolla..."),
                                         QStringLiteral("Annulla"),
                                         0,
                                         std::max(1, files + folders),
                                         this);
    progress->setObjectName(QStringLiteral("cutPasteProgressDialog"));
    progress->setWindowTitle(QStringLiteral("Incolla elementi tagliati"));
    progress->setWindowModality(Qt::WindowModal);
    // With automatic closing and reset off, reaching the maximum does not hide the dialog;
    // on_paste_result closes it when the result arrives.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    progress->show();
    m_cut_paste_progress = progress;
    auto* worker = new CutPasteMoveWorker(
        m_services.index, m_cut_clipboard_items, destination, strategy.toStdString(), m_services.pool, this);
    m_cut_paste_worker = worker;
    // Cancelling asks the worker to stop and does not end the paste here; the outcome is still
    // handled by on_paste_result, which has a text for the "canceled" status.
    connect(progress, &QProgressDialog::canceled, worker, &CutPasteMoveWorker::request_stop);
    connect(worker,
            &CutPasteMoveWorker::progress_changed,
            this,
            [this](int done, int total, const QString& message) {
                // on_paste_result clears this pointer, so progress delivered after the result is
                // ignored.
                if (!m_cut_paste_progress)
                    return;
                // The maximum is set first because the next line clamps against it. A total of 0
                // becomes 1, and a count of 5 out of 3 is shown as 3.
                m_cut_paste_progress->setMaximum(std::max(1, total));
                m_cut_paste_progress->setValue(std::clamp(done, 0, m_cut_paste_progress->maximum()));
                m_cut_paste_progress->setLabelText(
                    message.isEmpty() ? QStringLiteral("Spostamento in corso...") : message);
            });
    connect(worker,
            &CutPasteMoveWorker::finished_result,
            this,
            [this, destination](const fm::CutPasteResult& result) { on_paste_result(result, destination); });
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    if (!worker->start()) {
        worker->deleteLater();
        progress->deleteLater();
    }
}

// Closes the dialog, updates the clipboard, reads the tree and folder again and reports. The
// dialog and pointers are dealt with before the closing check, so that part also happens when the
// page is going away.
void FileManagerTab::on_paste_result(const fm::CutPasteResult& result, const std::string& destination)
{
    if (m_cut_paste_progress) {
        m_cut_paste_progress->setValue(m_cut_paste_progress->maximum());
        m_cut_paste_progress->close();
        m_cut_paste_progress->deleteLater();
    }
    m_cut_paste_progress = nullptr;
    m_cut_paste_worker = nullptr;
    if (!ui_alive())
        return;
    // The clipboard is emptied after a complete move without errors. After a cancelled or partly
    // failed one it is left as it was, so the user can paste again.
    if (result.errors.empty() && result.status == "completed") {
        m_cut_clipboard_items.clear();
        update_cut_status();
    }
    // Both sides go through or_root, so an empty id and kRootId count as the same folder. The
    // pending selection is set ahead of setup_tree(), and just when the paste went somewhere other
    // than the folder shown.
    if (destination != or_root(m_content->current_folder_id()))
        m_pending_tree_selection = qt(destination);
    setup_tree();
    load_folder_content(current_folder_id());
    QString report = QStringLiteral("Spostati: %1\nCartelle: %2\nFile: %3")
                         .arg(result.moved)
                         .arg(result.folders)
                         .arg(result.files);
    if (result.skipped > 0)
        report += QStringLiteral("\nSaltati perche' gia' contenuti in cartelle selezionate: %1")
                      .arg(result.skipped);
    if (result.status == "canceled")
        report += QStringLiteral("\n\nOperazione annullata: gli elementi non completati restano tagliati.");
    if (!result.errors.empty()) {
        report += QStringLiteral("\n\nErrori:");
        // Eight errors are listed in full; with 11 the report ends in "altri 3 errori".
        for (std::size_t i = 0; i < result.errors.size() && i < 8; ++i)
            report += QLatin1Char('\n') + qt(result.errors[i]);
        if (result.errors.size() > 8)
            report += QStringLiteral("\n... altri %1 errori").arg(result.errors.size() - 8);
    }
    prompter().show_box(result.errors.empty() ? ui::BoxKind::information : ui::BoxKind::warning,
                        this,
                        QStringLiteral("Incolla elementi tagliati"),
                        report);
}

void FileManagerTab::move_selected_to_trash(const std::vector<SelectionEntry>& selected_items)
{
    std::vector<SelectionEntry> wrapped;
    for (const auto& item : selected_items)
        wrapped.push_back(wrap_item(item));
    m_actions->do_delete_files(wrapped);
    // Whatever the outcome, the tree and the folder are read again once the trash has had its moment.
    QTimer::singleShot(450, this, [this] {
        // The page may start closing during the 450 ms wait, so each callback checks again.
        // Passing this as the timer's context also makes Qt drop the call if the page has been
        // destroyed.
        if (ui_alive())
            setup_tree();
    });
    QTimer::singleShot(450, this, [this] {
        if (ui_alive())
            load_folder_content(current_folder_id());
    });
}

} // namespace qv::pages::file_manager
