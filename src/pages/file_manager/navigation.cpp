/*
 * Moves the page from folder to folder and keeps what surrounds the rows in step: history,
 * breadcrumbs, tree, letter bar, scroll position, counters and smartphone settings. Slow reads are
 * posted to the pool with copies of the values they need, and their results return through the
 * relay to the GUI thread, where ui_alive() is checked before widgets are touched. Serial numbers
 * drop answers that a newer request has overtaken. Letter jumps and scroll restoring work in timer
 * steps, loading one page at a time until their row is there.
 */
#include "pages/file_manager/navigation.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/folder_ops.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/folder_tree.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/page_layout.h"
#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "pages/file_manager/workers/counter_rebuild_worker.h"
#include "pages/file_manager/workers/restore_tree_worker.h"
#include "ui/gui_relay.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

// --- history, letters, keys ------------------------------------------------------------------------------

void FolderHistory::enter(const std::string& current, const std::string& target)
{
    // Entering the folder already shown is no move and keeps both stacks. A real move ends the
    // forward path: after one, two, three the back stack is [one, two]; going back to two and then
    // entering four leaves [one, two] and nothing forward.
    if (target == current)
        return;
    m_back.push_back(current);
    m_forward.clear();
}

// Moves one folder across: the current one goes on the forward stack and the last one left is
// returned. With nothing to go back to, neither stack changes. The caller must load the result
// without enter(), which would clear the forward stack.
std::optional<std::string> FolderHistory::back(const std::string& current)
{
    if (m_back.empty())
        return std::nullopt;
    m_forward.push_back(current);
    std::string target = std::move(m_back.back());
    m_back.pop_back();
    return target;
}

std::optional<std::string> FolderHistory::forward(const std::string& current)
{
    if (m_forward.empty())
        return std::nullopt;
    m_back.push_back(current);
    std::string target = std::move(m_forward.back());
    m_forward.pop_back();
    return target;
}

QString row_letter(const QString& name)
{
    const QString trimmed = name.trimmed();
    // Only A to Z have a letter of their own: " mario" gives M, while "2024", "Élan" and a blank
    // name give "#".
    if (trimmed.isEmpty())
        return QStringLiteral("#");
    const QChar first = trimmed.at(0).toUpper();
    if (first >= QLatin1Char('A') && first <= QLatin1Char('Z'))
        return QString(first);
    return QStringLiteral("#");
}

// The table's rows are thousands and the bar follows every page: an ASCII start is read from the bytes,
// anything else through the text itself.
char stored_name_letter_code(const std::string& name)
{
    std::size_t at = 0;
    // Skips the ASCII white space that trimmed() strips in row_letter(), so both functions give
    // the same letter for a name.
    while (at < name.size() && (name[at] == ' ' || (name[at] >= '\t' && name[at] <= '\r')))
        ++at;
    if (at == name.size())
        return '#';
    const auto first = static_cast<unsigned char>(name[at]);
    // A byte from 0x80 up belongs to a multi-byte UTF-8 character. It may still be white space
    // before a plain letter: a no-break space and "anna" must give A, so the decoded text decides.
    // row_letter() answers only A to Z or "#", which toLatin1() keeps.
    if (first >= 0x80)
        return row_letter(QString::fromStdString(name)).at(0).toLatin1();
    if (first >= 'a' && first <= 'z')
        return static_cast<char>(first - 'a' + 'A');
    if (first >= 'A' && first <= 'Z')
        return static_cast<char>(first);
    return '#';
}

QString stored_name_letter(const std::string& name)
{
    return QString(QChar::fromLatin1(stored_name_letter_code(name)));
}

std::set<QString> LetterSet::letters() const
{
    std::set<QString> out;
    if (contains('#'))
        out.insert(QStringLiteral("#"));
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (contains(letter))
            out.insert(QString(QChar::fromLatin1(letter)));
    return out;
}

// A row's identity without its name, so a file or folder renamed in between still matches its
// remembered key. restore_step() relies on this to find the row that was at the top. Anything that
// is not an item, such as the placeholder, has no key.
std::optional<QStringList> row_key(const QVariant& item)
{
    const QStringList fields = item.toStringList();
    if (is_file_item(item))
        return QStringList{QStringLiteral("file"), fields.at(1), fields.at(2)};
    if (is_folder_item(item))
        return QStringList{QStringLiteral("folder"), fields.at(1)};
    return std::nullopt;
}

namespace {

constexpr int kNameColumn = 1;

std::string or_root(const std::string& folder)
{
    // An empty id stands for the root. Turning it into kRootId gives history, scroll records and
    // comparisons one spelling for the same folder.
    return folder.empty() ? std::string(kRootId) : folder;
}

} // namespace

// --- going into folders ----------------------------------------------------------------------------------

void FileManagerTab::navigate_to(const QString& folder_id, bool add_to_history)
{
    if (!ui_alive())
        return;
    const std::string target = or_root(folder_id.toStdString());
    if (add_to_history)
        m_history.enter(or_root(m_content->current_folder_id()), target);
    load_folder_content(QString::fromStdString(target));
}

void FileManagerTab::go_back()
{
    if (!ui_alive())
        return;
    // back() has already moved the stacks, so the folder is loaded directly; navigate_to() with
    // history would record the step again and clear the way forward.
    if (const auto target = m_history.back(or_root(m_content->current_folder_id())))
        load_folder_content(QString::fromStdString(*target));
    else
        prompter().show_box(ui::BoxKind::information,
                            this,
                            m_texts.text("info", "Info"),
                            m_texts.text("already_root", "Già nella cartella radice."));
}

void FileManagerTab::go_forward()
{
    if (!ui_alive())
        return;
    if (const auto target = m_history.forward(or_root(m_content->current_folder_id())))
        load_folder_content(QString::fromStdString(*target));
    else
        prompter().show_box(ui::BoxKind::information,
                            this,
                            m_texts.text("info", "Info"),
                            QStringLiteral("Non ci sono cartelle successive."));
}

void FileManagerTab::toggle_folder_panel()
{
    const bool hide = m_widgets.left_panel->isVisible();
    m_widgets.left_panel->setVisible(!hide);
    const char* icon = hide ? "toggle-folder.svg" : "hide-gerarchia.svg";
    m_widgets.btn_toggle_folder->setIcon(page_icon(icon));
}

void FileManagerTab::open_main_tab(const std::string& attr)
{
    // A window without the face (a test, a page shown on its own) opens nothing.
    if (auto* tabs = dynamic_cast<ui::TabNavigation*>(window()); tabs != nullptr)
        tabs->open_main_tab(attr);
}

void FileManagerTab::clear_breadcrumbs()
{
    QHBoxLayout* row = m_widgets.breadcrumb_layout;
    // takeAt() hands the layout item to the caller, who must delete it, but the item does not own
    // its widget. The widget goes with deleteLater(), so a button whose click is still being
    // handled outlives that handling.
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // Left filled, the list would make the next update take the path as already on screen and add
    // no buttons.
    m_breadcrumbs_shown.clear();
}

void FileManagerTab::update_breadcrumbs()
{
    // Each request takes a new number; an answer whose number is no longer the latest is dropped,
    // so a slow read for a folder already left cannot overwrite the newer path.
    const std::uint64_t serial = ++m_breadcrumb_serial;
    const std::string folder = or_root(m_content->current_folder_id());
    qv::file_manager::Translations translations{
        {"root_folder", m_texts.text("root_folder", "Cartella Radice").toStdString()}};
    // Raised before posting and lowered once for each request: in the relayed answer, or below
    // when the pool takes no job.
    ++m_breadcrumbs_pending;
    const bool queued = m_services.pool->post(
        [relay = m_relay, index = m_services.index, folder, translations, serial, self = this] {
            Result<std::vector<std::pair<std::string, std::string>>> crumbs = Error(ErrorCode::unknown, "");
            try {
                crumbs = FileManagerBackendAdapter(index).get_breadcrumbs(folder, translations);
            } catch (const std::exception& e) {
                // An exception becomes an error result, so that the answer is posted in this case
                // too and the pending count comes down.
                crumbs = Error(ErrorCode::unknown, e.what());
            }
            relay->post([self, serial, crumbs = std::move(crumbs)] {
                // Lowered ahead of the checks, because an answer that is outdated or comes while
                // the page closes has ended as well.
                --self->m_breadcrumbs_pending;
                if (!self->ui_alive() || serial != self->m_breadcrumb_serial)
                    return;
                if (!crumbs.ok()) {
                    self->clear_breadcrumbs();
                    page_log()->warn("Percorso non disponibile: {}", crumbs.error().message);
                    return;
                }
                // Below the root a search looks in the folder shown: the field names it.
                self->m_widgets.search_edit->setPlaceholderText(
                    crumbs->size() > 1
                        ? QStringLiteral("Cerca in %1…").arg(QString::fromStdString(crumbs->back().second))
                        : self->m_texts.text("search_placeholder", "Cerca file..."));
                // The same path (a reload, a page opened again) keeps its buttons: they are widgets with
                // style sheets, costly to make on every open.
                if (!self->m_breadcrumbs_shown.empty() && *crumbs == self->m_breadcrumbs_shown)
                    return;
                self->clear_breadcrumbs();
                self->m_breadcrumbs_shown = *crumbs;
                QHBoxLayout* crumbs_row = self->m_widgets.breadcrumb_layout;
                bool first = true;
                for (const auto& [id, name] : *crumbs) {
                    if (!first) {
                        auto* separator = new QLabel(QStringLiteral("›"), self->m_widgets.breadcrumb_bar);
                        separator->setStyleSheet(QStringLiteral("color: #777;"));
                        crumbs_row->addWidget(separator);
                    }
                    first = false;
                    auto* crumb =
                        new QPushButton(QString::fromStdString(name), self->m_widgets.breadcrumb_bar);
                    crumb->setFlat(true);
                    crumb->setProperty("qv_breadcrumb", QStringLiteral("true"));
                    crumb->setCursor(Qt::PointingHandCursor);
                    // A copy for the click handler: id refers to the crumbs of this answer, which
                    // are gone by the time the button is pressed.
                    const QString target = QString::fromStdString(id);
                    connect(
                        crumb, &QPushButton::clicked, self, [self, target] { self->navigate_to(target); });
                    crumbs_row->addWidget(crumb);
                }
                crumbs_row->addStretch(1);
            });
        });
    if (!queued)
        --m_breadcrumbs_pending;
}

void FileManagerTab::create_folder()
{
    if (!ui_alive())
        return;
    const auto asked =
        prompter().ask_text(this,
                            m_texts.text("create_folder", "Crea Cartella"),
                            m_texts.text("create_folder_prompt", "Inserisci il nome della cartella:"));
    if (!asked)
        return;
    const std::string name = asked->trimmed().toStdString();
    if (name.empty())
        return;
    // Fixed before the job is posted: the folder is made where the user asked for it, even if
    // another folder is opened meanwhile.
    const std::string parent = or_root(m_content->current_folder_id());
    ++m_folder_ops_pending;
    const bool queued =
        m_services.pool->post([relay = m_relay, index = m_services.index, name, parent, self = this] {
            Result<qv::file_manager::FolderCreation> made = Error(ErrorCode::unknown, "");
            try {
                made = qv::file_manager::create_folder(index(), name, FolderId{parent});
            } catch (const std::exception& e) {
                made = Error(ErrorCode::unknown, e.what());
            }
            relay->post([self, made = std::move(made)] {
                --self->m_folder_ops_pending;
                if (!self->ui_alive())
                    return;
                if (!made.ok()) {
                    self->prompter().show_box(ui::BoxKind::critical,
                                              self,
                                              self->m_texts.text("error", "Errore"),
                                              QString::fromStdString(made.error().message));
                    return;
                }
                const QString id = QString::fromStdString(made->id.value);
                self->prompter().show_box(
                    ui::BoxKind::information,
                    self,
                    self->m_texts.text("info", "Info"),
                    made->created ? self->m_texts.text("folder_created_success", "Cartella creata.")
                                  : self->m_texts.text("folder_exists", "La cartella esiste già."));
                // Noted before the reload, in the form row_key() gives a folder. It serves a
                // folder that existed already too, as made->id names it either way. The reload
                // takes the folder shown now, which may no longer be the parent.
                self->m_select_after_load = QStringList{QStringLiteral("folder"), id};
                self->reload_tree_and_content(self->current_folder_id());
            });
        });
    if (!queued)
        --m_folder_ops_pending;
}

void FileManagerTab::on_folder_tree_context_menu(const QPoint& pos)
{
    QTreeWidget* tree = m_widgets.folders_tree;
    QTreeWidgetItem* item = tree->itemAt(pos);
    // load_more_from() removes a load-more node when it answers true, so item must not be used
    // after that. The null test has to come first.
    if (item == nullptr || m_tree->load_more_from(item))
        return;
    if (!item->isSelected()) {
        tree->clearSelection();
        tree->setCurrentItem(item);
        item->setSelected(true);
    }
    if (!FolderTreeLoader::is_folder(item))
        return;
    const QString id = item->data(0, FolderTreeLoader::kIdRole).toString();
    // A tree node carries no name: the operations read it when they need it.
    show_common_context_menu(
        {wrap_item(QStringList{QStringLiteral("folder"), id})}, tree->viewport()->mapToGlobal(pos), id);
}

// --- letters ---------------------------------------------------------------------------------------------

void FileManagerTab::track_row_letters()
{
    // While a folder's pages come the rows only grow, so a page adds its own rows' letters; any other
    // change of the rows has the next look walk them all.
    connect(
        m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
            // A stale set is rebuilt from all rows at the next look, the new ones included, so
            // adding to it now would be wasted.
            if (!m_letters_stale)
                for (int row = first; row <= last; ++row)
                    add_row_letter(row);
        });
    // Letters are only added to the set one row at a time, so a letter whose last row is gone or
    // renamed can leave it only through a full rebuild in current_letters().
    const auto stale = [this] {
        m_letters_stale = true;
    };
    connect(m_model, &QAbstractItemModel::modelReset, this, stale);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, stale);
    connect(m_model, &QAbstractItemModel::rowsMoved, this, stale);
    connect(m_model, &QAbstractItemModel::layoutChanged, this, stale);
    connect(m_model, &QAbstractItemModel::dataChanged, this, stale);
}

void FileManagerTab::add_row_letter(int row) const
{
    // The placeholder has no name and hidden rows cannot be jumped to, so neither offers a letter;
    // first_row_of_letter() skips the same rows.
    if (const std::string* name = m_model->name_at(row);
        name != nullptr && !m_widgets.table_view->isRowHidden(row))
        m_letters.add_name(*name);
}

// Walks the rows again only when the set is stale and otherwise returns it as kept. The set and
// its flag act as a cache, which is why a const method changes them.
const LetterSet& FileManagerTab::current_letters() const
{
    if (m_letters_stale) {
        m_letters = {};
        for (int row = 0; row < m_model->rowCount(); ++row)
            add_row_letter(row);
        m_letters_stale = false;
    }
    return m_letters;
}

std::set<QString> FileManagerTab::shown_letters() const
{
    return current_letters().letters();
}

void FileManagerTab::refresh_alphabet_index()
{
    const LetterSet& letters = current_letters();
    // A page that brings no new letter leaves the bar untouched.
    if (m_letters_on_bar == letters)
        return;
    m_letters_on_bar = letters;
    m_widgets.alphabet_bar->setAvailableLetters(letters.letters());
}

int FileManagerTab::first_row_of_letter(const QString& letter) const
{
    if (letter.size() != 1)
        return -1;
    // Compared by the same code that sorts names into letters for "A" to "Z" and "#", so upper and
    // lower case lead to the same row. The first match in row order wins, which puts folders
    // before files; -1 means that no loaded, visible row has the letter.
    const char wanted = letter.at(0).toLatin1();
    for (int row = 0; row < m_model->rowCount(); ++row)
        if (const std::string* name = m_model->name_at(row); name != nullptr &&
                                                             !m_widgets.table_view->isRowHidden(row) &&
                                                             stored_name_letter_code(*name) == wanted)
            return row;
    return -1;
}

void FileManagerTab::show_row_at_top(int row)
{
    QTableView* table = m_widgets.table_view;
    table->doItemsLayout(); // rows appended this turn: the scroll range must know them before scrolling
    table->scrollTo(m_model->index(row, kNameColumn), QAbstractItemView::PositionAtTop);
    table->clearSelection();
    table->selectRow(row);
}

void FileManagerTab::jump_to_letter(const QString& letter)
{
    if (!ui_alive() || m_search_results_active)
        return;
    const QString wanted = letter.isEmpty() ? QStringLiteral("#") : letter.toUpper();
    // A newer jump makes the steps of an earlier one stop, as they compare their number with this
    // one.
    const std::uint64_t jump = ++m_letter_jump;
    if (const int row = first_row_of_letter(wanted); row >= 0) {
        show_row_at_top(row);
        set_status({});
        Q_EMIT scroll_settled();
        return;
    }
    set_status(QStringLiteral("Carico fino a %1...").arg(wanted));
    // The first step waits for the event loop, so the status text can be painted before pages are
    // read.
    QTimer::singleShot(0, this, [this, wanted, jump] { jump_step(wanted, jump, 0); });
}

void FileManagerTab::jump_step(const QString& letter, std::uint64_t jump, int pages)
{
    if (!ui_alive() || m_search_results_active || jump != m_letter_jump)
        return;
    // Waiting does not count as a page, and no second page is asked for while one is being read.
    if (m_content->has_running_work()) { // the page asked for is still being read
        QTimer::singleShot(1, this, [this, letter, jump, pages] { jump_step(letter, jump, pages); });
        return;
    }
    // Looked up before the limits are tested, so the rows of the last page are searched too.
    if (const int row = first_row_of_letter(letter); row >= 0) {
        show_row_at_top(row);
        set_status({});
        Q_EMIT scroll_settled();
        return;
    }
    if ((m_content->all_folders_loaded() && m_content->all_files_loaded()) || pages >= kLetterJumpMaxPages) {
        set_status(QStringLiteral("Nessun elemento per %1").arg(letter));
        clear_status_after(kNoLetterClearMs);
        Q_EMIT scroll_settled();
        return;
    }
    m_content->load_more();
    QTimer::singleShot(0, this, [this, letter, jump, pages] { jump_step(letter, jump, pages + 1); });
}

// --- scroll memory ---------------------------------------------------------------------------------------

void FileManagerTab::remember_current_folder_scroll()
{
    QTableView* table = m_widgets.table_view;
    if (m_model->has_placeholder() || m_model->rowCount() == 0)
        return; // nothing shown yet: keep what the folder had
    // rowAt() gives -1 when no row lies at the top edge; row 0 then stands in.
    const int top = std::max(0, table->rowAt(0));
    // Two ways back are kept: the key of the top row, which still works when rows above it came or
    // went, and the raw bar values for when that row is gone. The table must still show
    // current_folder_id() at this moment, or the position is filed under the wrong folder.
    m_scroll_positions[or_root(m_content->current_folder_id())] =
        ScrollRecord{table->verticalScrollBar()->value(),
                     table->horizontalScrollBar()->value(),
                     row_key(m_model->item_at(top))};
}

void FileManagerTab::restore_folder_scroll(const std::string& folder_id)
{
    if (!ui_alive())
        return;
    if (!m_scroll_positions.contains(or_root(folder_id))) {
        refresh_alphabet_index();
        return;
    }
    // Stays raised across the timer steps; each way out of restore_step() that schedules no
    // further step lowers it.
    m_restoring_scroll = true;
    QTimer::singleShot(0, this, [this, folder_id] { restore_step(folder_id, 0); });
}

void FileManagerTab::restore_step(const std::string& folder_id, int pages)
{
    // The user went elsewhere while the steps were waiting: scrolling now would move another
    // folder's rows.
    if (!ui_alive() || or_root(m_content->current_folder_id()) != or_root(folder_id)) {
        m_restoring_scroll = false;
        return;
    }
    if (m_content->has_running_work()) {
        QTimer::singleShot(1, this, [this, folder_id, pages] { restore_step(folder_id, pages); });
        return;
    }
    const ScrollRecord record = m_scroll_positions.at(or_root(folder_id));
    QTableView* table = m_widgets.table_view;
    table->doItemsLayout(); // the scroll range of the rows appended so far
    QScrollBar* vertical = table->verticalScrollBar();
    // The remembered row is looked for among the rows loaded so far, and the first match ends the
    // search. A record without a key leaves this at -1.
    int found = -1;
    if (record.top_row)
        for (int row = 0; row < m_model->rowCount() && found < 0; ++row)
            if (row_key(m_model->item_at(row)) == record.top_row)
                found = row;
    const bool more = !(m_content->all_folders_loaded() && m_content->all_files_loaded());
    if (found >= 0) {
        table->scrollTo(m_model->index(found, kNameColumn), QAbstractItemView::PositionAtTop);
        // A row among the last loaded cannot reach the top until the rows after it are there.
        if (table->rowAt(0) != found && more && pages < kScrollRestoreMaxPages) {
            m_content->load_more();
            QTimer::singleShot(0, this, [this, folder_id, pages] { restore_step(folder_id, pages + 1); });
            return;
        }
    } else {
        // Without the row only the bar's value is left. For a saved 500 and a maximum of 300
        // another page is read; at a maximum of 520 the bar goes to 500. If everything is loaded
        // and the maximum is 420, it goes to 420.
        if (more && vertical->maximum() < record.value && pages < kScrollRestoreMaxPages) {
            m_content->load_more();
            QTimer::singleShot(0, this, [this, folder_id, pages] { restore_step(folder_id, pages + 1); });
            return;
        }
        vertical->setValue(std::min(record.value, vertical->maximum()));
    }
    QScrollBar* horizontal = table->horizontalScrollBar();
    horizontal->setValue(std::min(record.horizontal, horizontal->maximum()));
    m_restoring_scroll = false;
    refresh_alphabet_index();
    Q_EMIT scroll_settled();
}

// --- refresh, counters, tree restore ---------------------------------------------------------------------

void FileManagerTab::reload_tree_and_content(const QString& folder_id)
{
    if (!ui_alive())
        return;
    const QString target = !folder_id.isEmpty()             ? folder_id
                           : !current_folder_id().isEmpty() ? current_folder_id()
                                                            : QString::fromLatin1(kRootId);
    // Set before setup_tree(), because the tree's nodes are read in the background and the
    // selection can be made only when they arrive.
    m_pending_tree_selection = target;
    setup_tree();
    load_folder_content(target);
}

void FileManagerTab::refresh_current_view()
{
    if (!ui_alive())
        return;
    const QString target = current_folder_id().isEmpty() ? QString::fromLatin1(kRootId) : current_folder_id();
    // The view is reloaded at once with the counters as they are, and a second time by the
    // after-action once the silent rebuild has ended. While a rebuild is already running, only the
    // first reload comes from here.
    reload_tree_and_content(target);
    if (counter_rebuild_running())
        return;
    run_counter_rebuild([this, target] { reload_tree_and_content(target); }, target, true);
}

bool FileManagerTab::counter_rebuild_running() const
{
    return m_counter_worker && m_counter_worker->is_running();
}

void FileManagerTab::run_counter_rebuild(std::function<void()> after, const QString& root, bool silent)
{
    if (!ui_alive() || counter_rebuild_running())
        return; // the after-action is dropped, not queued
    // Stored before start(), since on_counter_rebuild_finished() reads both, and is called
    // directly when the worker does not start.
    m_counter_after = std::move(after);
    m_counter_silent = silent;
    if (!silent) {
        m_counter_progress = busy_dialog(
            *this, QStringLiteral("Aggiorna contatori"), QStringLiteral("Aggiornamento contatori…"));
    }
    const std::string folder = !root.isEmpty() ? root.toStdString() : or_root(m_content->current_folder_id());
    const CounterRepairSteps steps =
        m_services.counter_repair ? *m_services.counter_repair : CounterRepairSteps::index_defaults();
    auto* worker = new CounterRebuildWorker(m_services.index, folder, !silent, steps, m_services.pool, this);
    connect(
        worker, &CounterRebuildWorker::finished_result, this, &FileManagerTab::on_counter_rebuild_finished);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_counter_worker = worker;
    // A worker that did not start is disposed of by hand, and the normal end is run for it, so the
    // dialog closes and the after-action still takes place.
    if (!worker->start()) {
        worker->deleteLater();
        on_counter_rebuild_finished(false, QStringLiteral("lettura non avviata"));
    }
}

void FileManagerTab::on_counter_rebuild_finished(bool ok, const QString& info)
{
    // Copied and reset first, because the after-action below may start work that sets the member
    // anew.
    const bool silent = m_counter_silent;
    m_counter_silent = false;
    if (m_counter_progress != nullptr) {
        m_counter_progress->close();
        m_counter_progress->deleteLater();
        m_counter_progress = nullptr;
    }
    if (!ui_alive())
        return;
    // Taken out of the member before it runs, so it runs once. It runs after a failed rebuild too,
    // and an exception from it is logged so that the message and the signal below still follow.
    if (auto after = std::exchange(m_counter_after, {})) {
        try {
            after();
        } catch (const std::exception& e) {
            page_log()->warn("Azione dopo i contatori non riuscita: {}", e.what());
        }
    }
    if (!silent && !ok)
        prompter().show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("Aggiorna contatori"),
                            info.isEmpty() ? QStringLiteral("Aggiornamento contatori non riuscito.") : info);
    Q_EMIT counter_rebuild_done(ok);
}

void FileManagerTab::restore_tree()
{
    if (!ui_alive() || (m_restore_worker && m_restore_worker->is_running()))
        return;
    const QString title = QStringLiteral("Ripristina alberatura");
    if (!prompter().ask_ok_cancel(
            ui::BoxKind::information,
            this,
            title,
            QStringLiteral("Ripristino alberatura: può richiedere tempo.\n"
                           "Durante il processo verrà mostrata una barra di avanzamento.\n\n"
                           "Procedere?"),
            QStringLiteral("OK"),
            QStringLiteral("Annulla")))
        return;
    m_restore_progress = busy_dialog(*this, title, QStringLiteral("Ripristino alberatura in corso…"));
    auto* worker = new RestoreTreeWorker(
        m_services.index, or_root(m_content->current_folder_id()), m_services.pool, this);
    connect(worker, &RestoreTreeWorker::progress, this, [this](int percent, const QString& message) {
        // Progress may still arrive after on_restore_finished() has dropped the dialog.
        if (m_restore_progress == nullptr)
            return;
        m_restore_progress->setLabelText(message);
        // A negative percentage means the share done is unknown: the range 0 to 0 makes Qt show a
        // busy bar. A later 40 restores the range 0 to 100 and shows 40.
        if (percent >= 0) {
            m_restore_progress->setRange(0, 100);
            m_restore_progress->setValue(percent);
        } else {
            m_restore_progress->setRange(0, 0);
        }
    });
    connect(worker, &RestoreTreeWorker::finished_result, this, &FileManagerTab::on_restore_finished);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_restore_worker = worker;
    if (!worker->start()) {
        worker->deleteLater();
        on_restore_finished(false,
                            QStringLiteral("Funzione restore_tree_from_paths non disponibile nel backend."));
    }
}

void FileManagerTab::on_restore_finished(bool ok, const QString& info)
{
    if (m_restore_progress != nullptr) {
        m_restore_progress->setRange(0, 100);
        m_restore_progress->setValue(100);
        m_restore_progress->close();
        m_restore_progress->deleteLater();
        m_restore_progress = nullptr;
    }
    if (!ui_alive())
        return;
    if (!ok) {
        prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Ripristina alberatura"), info);
        return;
    }
    const QString folder = current_folder_id();
    // A restored tree is followed by a counter rebuild with its dialog shown, and the tree and
    // rows are reloaded only when that has ended. A failed restore stops above, with the message
    // alone.
    run_counter_rebuild([this, folder] { reload_tree_and_content(folder); }, folder, false);
}

// --- opening items and phone backups ---------------------------------------------------------------------

void FileManagerTab::open_item(const QVariant& item)
{
    if (!ui_alive())
        return;
    const QStringList fields = item.toStringList();
    if (is_folder_item(item)) {
        navigate_to(fields.at(1));
        return;
    }
    if (!is_file_item(item))
        return;
    if (m_services.downloads) { // the window's file handler: a player, or download and open
        m_services.downloads->open_file(
            {fields.at(1).toStdString(), fields.at(2).toStdString(), fields.value(3).toStdString()});
        return;
    }
    // Without a download service the page's own opener takes the file, and its failure is reported
    // here.
    const auto opened = m_opener->open_file(
        {fields.at(1).toStdString(), fields.at(2).toStdString(), fields.value(3).toStdString()});
    if (!opened.ok())
        prompter().show_box(ui::BoxKind::critical,
                            this,
                            m_texts.text("error", "Errore"),
                            QString::fromStdString(opened.error().message));
}

void FileManagerTab::update_smartphone_context(const std::string& folder_id)
{
    const std::string folder = or_root(folder_id);
    const std::uint64_t serial = ++m_smartphone_serial;
    // The devices are listed only when none are known, so an ordinary change of folder needs no
    // listing. refresh_smartphone_imports() empties the list to have it read again.
    const bool reload_roots = m_smartphone_roots.empty();
    // The job works on its own copy and hands it back with the answer, so m_smartphone_roots is
    // touched on the GUI thread only.
    auto roots = m_smartphone_roots;
    ++m_smartphone_pending;
    const bool queued = m_services.pool->post([relay = m_relay,
                                               source = m_smartphone,
                                               folder,
                                               serial,
                                               reload_roots,
                                               roots = std::move(roots),
                                               self = this]() mutable {
        if (reload_roots) {
            try {
                auto listed = source->list_devices();
                if (listed.ok()) {
                    roots.clear();
                    for (auto& device : *listed)
                        if (!device.root_folder_id.empty())
                            roots.push_back(std::move(device));
                } else {
                    // A failed listing is not shown to the user: the lookup goes on with an empty
                    // list, and the next call tries again.
                    page_log()->debug("Metadati root smartphone non disponibili: {}", listed.error().message);
                }
            } catch (const std::exception& e) {
                page_log()->debug("Metadati root smartphone non disponibili: {}", e.what());
            }
        }
        auto device = smartphone_device_for_folder(*source, roots, folder);
        relay->post([self, serial, folder, roots = std::move(roots), device = std::move(device)]() mutable {
            --self->m_smartphone_pending;
            if (!self->ui_alive() || serial != self->m_smartphone_serial)
                return;
            self->m_smartphone_roots = std::move(roots);
            self->m_smartphone_context_folder = folder;
            self->apply_smartphone_context(std::move(device));
        });
    });
    if (!queued)
        --m_smartphone_pending;
}

void FileManagerTab::apply_smartphone_context(std::optional<SmartphoneDevice> device)
{
    m_smartphone_context = std::move(device);
    QCheckBox* box = m_widgets.chk_smartphone_cache;
    // Setting the box from code must not look like a click, which would store the setting again.
    // The former blocking state is put back below, not simply cleared.
    const bool blocked = box->blockSignals(true);
    box->setVisible(m_smartphone_context.has_value());
    box->setEnabled(m_smartphone_context.has_value());
    if (m_smartphone_context) {
        box->setChecked(m_smartphone_context->cache_enabled);
        const QString name = m_smartphone_context->device_name.empty()
                                 ? QStringLiteral("Smartphone")
                                 : QString::fromStdString(m_smartphone_context->device_name);
        box->setToolTip(
            m_thumbnails->effective_image_cache_enabled()
                ? QStringLiteral("Mostra e aggiorna le anteprime di %1. Puoi disattivarle anche "
                                 "quando la cache globale è attiva.")
                      .arg(name)
                : QStringLiteral("Cache thumbnail dedicata per la root smartphone %1. Non scarica i "
                                 "file originali.")
                      .arg(name));
    }
    box->blockSignals(blocked);
    QTableView* table = m_widgets.table_view;
    // Thumbnails need room: 36 pixel icons in 44 pixel rows below a smartphone root, 16 pixel
    // icons in the usual height elsewhere.
    const int icon = m_smartphone_context ? 36 : 16;
    table->setIconSize(QSize(icon, icon));
    table->verticalHeader()->setDefaultSectionSize(m_smartphone_context ? 44 : m_normal_table_row_height);
    if (!m_smartphone_context)
        m_widgets.thumbnail_progress_frame->hide();
}

void FileManagerTab::on_smartphone_cache_toggled(bool checked)
{
    if (!ui_alive() || !m_smartphone_context || m_smartphone_context->device_id.empty())
        return;
    const std::string device = m_smartphone_context->device_id;
    ++m_smartphone_pending;
    const bool queued =
        m_services.pool->post([relay = m_relay, source = m_smartphone, device, checked, self = this] {
            Result<SmartphoneDevice> saved = Error(ErrorCode::unknown, "");
            try {
                saved = source->set_cache_enabled(device, checked);
            } catch (const std::exception& e) {
                saved = Error(ErrorCode::unknown, e.what());
            }
            relay->post([self, checked, saved = std::move(saved)] {
                --self->m_smartphone_pending;
                if (!self->ui_alive())
                    return;
                if (!saved.ok()) {
                    self->prompter().show_box(ui::BoxKind::warning,
                                              self,
                                              QStringLiteral("Cache immagini"),
                                              QStringLiteral("Impostazione non salvata:\n%1")
                                                  .arg(QString::fromStdString(saved.error().message)));
                    self->update_smartphone_context(
                        self->m_content->current_folder_id()); // back to the stored value
                    return;
                }
                // The kept list is updated too; update_smartphone_context() looks devices up in it
                // and would otherwise bring the old setting back on the next folder change.
                for (SmartphoneDevice& root : self->m_smartphone_roots)
                    if (root.root_folder_id == saved->root_folder_id)
                        root = *saved;
                self->m_smartphone_context = *saved;
                if (checked) {
                    self->schedule_thumbnail_download();
                    return;
                }
                // Fetching is cancelled before the kept icons are dropped, and the view is redrawn
                // last, so that it asks for its icons again without them. The grid only needs a
                // repaint; the table has its folder reloaded.
                self->m_thumbnails->cancel_fetch();
                self->m_widgets.thumbnail_progress_frame->hide();
                self->m_thumbnails->clear_icon_cache();
                if (self->m_grid_mode)
                    self->m_widgets.grid_view->viewport()->update();
                else
                    self->reload_current_folder();
            });
        });
    if (!queued)
        --m_smartphone_pending;
}

void FileManagerTab::refresh_smartphone_imports()
{
    if (!ui_alive())
        return;
    // Emptied so that the next update_smartphone_context() lists the devices again and finds newly
    // imported ones.
    m_smartphone_roots.clear();
    m_thumbnails->clear_icon_cache();
    reload_tree_and_content(current_folder_id());
    resume_smartphone_thumbnail_cache();
}

void FileManagerTab::resume_smartphone_thumbnail_cache()
{
    // Does nothing outside a smartphone root or when that device's cache is switched off.
    if (ui_alive() && m_smartphone_context && m_smartphone_context->cache_enabled)
        schedule_thumbnail_download();
}

} // namespace qv::pages::file_manager
