/*
 * Asks the user what to reorganise, hands the work to the background and brings progress and
 * outcome back to the page. The extension sort goes from its question straight to a thread. The
 * layout sort computes a preview on the worker pool, comes back through the relay to a modal
 * review, and starts its thread with the ticked keys alone. A media rename's thread is handed in
 * and only tracked. Finished work goes through a finish method that shows a box, reloads the page
 * and then emits flow_finished.
 */
#include "pages/file_manager/sort_flow.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/worker_pool.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/workers/media_rename_threads.h"
#include "pages/file_manager/workers/sort_threads.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {
namespace {

namespace org = qv::file_manager::organiser;
using ui::BoxKind;
using Role = ui::ChoiceButton::Role;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The flags leave out editing, and the tooltip repeats the text so that a name cut by a narrow
// column can still be read. The caller must pass the item to a table, which then owns it.
QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setToolTip(text);
    return item;
}

} // namespace

// Turns the levels of a target path into one phrase, naming the missing ones in path order. With
// "Film" present and "Saga" and "Extra" missing, it gives "Crea: Saga / Extra".
QString layout_target_state(const std::vector<org::ExistingPathLevel>& path)
{
    // Tested before the loop because an empty path has no missing level either, and would
    // otherwise read as "Già presente".
    if (path.empty())
        return QStringLiteral("Da creare");
    QStringList missing;
    for (const auto& level : path)
        if (!level.exists)
            missing << qs(level.name);
    if (missing.isEmpty())
        return QStringLiteral("Già presente");
    return QStringLiteral("Crea: ") + missing.join(QStringLiteral(" / "));
}

// The page is the QObject parent, so it deletes the flow. The services and texts are kept as
// references and must outlive this object.
SortFlow::SortFlow(FileManagerTab& page, const PageServices& services, const PageTexts& texts)
    : QObject(&page)
    , m_page(page)
    , m_services(services)
    , m_texts(texts)
    , m_relay(ui::GuiRelay::make(this))
{}

SortFlow::~SortFlow()
{
    // Pool tasks hold their own shared_ptr to the relay, so the relay can outlive the flow. It is
    // detached here because the closures posted through it use a raw pointer to this object.
    m_relay->detach();
}

ui::Prompter& SortFlow::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// The thread members are QPointers that turn null when the thread object is deleted, which
// deleteLater does after QThread::finished. The answer can therefore still be true while an
// outcome box is open. The flag stands for the preview, which runs on the pool and has no thread
// object here.
bool SortFlow::running() const
{
    return m_sort_thread || m_sort_emby_thread || m_rename_media_thread || m_preview_pending;
}

// Only passes the request on: nothing here waits, so a thread may still be working when this
// returns. A QPointer already cleared is skipped.
void SortFlow::stop()
{
    if (m_sort_thread)
        m_sort_thread->stop();
    if (m_sort_emby_thread)
        m_sort_emby_thread->stop();
    if (m_rename_media_thread)
        m_rename_media_thread->stop();
}

void SortFlow::show_bar()
{
    QProgressBar* bar = m_page.widgets().progress_bar;
    // The 0 to 100 range matches the clamp in update_sort_progress. Value and format are both
    // reset because the previous run left its own last message in the format.
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("%p%"));
    bar->show();
}

void SortFlow::update_sort_progress(int percent, const QString& message)
{
    QProgressBar* bar = m_page.widgets().progress_bar;
    // QProgressBar ignores a value outside its range, so an unclamped 130 would leave the bar
    // where it was. Clamped, it shows 100 and the text ends in "(100%)".
    const int value = std::clamp(percent, 0, 100);
    bar->setValue(value);
    // The arg call applies to the literal suffix alone, so a "%1" inside the message is not taken
    // for the placeholder.
    bar->setFormat(message + QStringLiteral(" (%1%)").arg(value));
}

void SortFlow::sort_files()
{
    if (!prompter().ask_yes_no(&m_page,
                               text("sort_files", "Ordina"),
                               text("sort_files_prompt", "I file verranno ordinati in base all'estensione. Vuoi procedere?"),
                               false))
        return;
    show_bar();
    // The folder is fixed here for the whole sort; browsing to another one meanwhile does not
    // change what the thread works on.
    const QString folder = m_page.current_folder_id();
    auto* thread = new SortFilesThread(m_services.index, FolderId{folder.toStdString()}, &m_page);
    m_sort_thread = thread;
    // Both signals belong to the SortThread base, which lets the layout sort use the same two
    // handlers. They are connected before start so that no early progress is missed.
    connect(thread, &SortThread::progress, this, &SortFlow::update_sort_progress);
    connect(thread, &SortThread::finishedSorting, this, &SortFlow::finish_sort_progress);
    // Deletes the thread object once its run has ended, which also clears the QPointer read by
    // running and stop.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void SortFlow::sort_emby_jellyfin()
{
    const QString title = text("sort_emby_window_title", "Ordina Emby");
    const auto kind_choice = prompter().ask_choice(BoxKind::information,
                                                   &m_page,
                                                   title,
                                                   text("sort_emby_dialog_text", "Cosa vuoi ordinare?"),
                                                   {},
                                                   {{text("sort_emby_show", "Show (Serie TV)"), Role::accept},
                                                    {text("sort_emby_movie", "Movie (Film)"), Role::accept},
                                                    {text("cancel", "Annulla"), Role::reject}},
                                                   0,
                                                   2);
    // The index follows the button order: 0 is show, 1 is movie, 2 is cancel. No answer, or an
    // index outside 0 and 1, leaves before anything has started, so flow_finished is not emitted.
    if (!kind_choice || *kind_choice < 0 || *kind_choice > 1)
        return;
    const std::string kind = *kind_choice == 0 ? "show" : "movie";
    const QStringList modes{QStringLiteral("Scansione classica"), QStringLiteral("Aggregazione profonda")};
    const auto mode_choice = prompter().ask_choice(BoxKind::information,
                                                   &m_page,
                                                   QStringLiteral("Modalità scansione"),
                                                   QStringLiteral("Scegli come analizzare le cartelle:"),
                                                   {},
                                                   {{modes[0], Role::accept},
                                                    {modes[1], Role::accept},
                                                    {QStringLiteral("Annulla"), Role::reject}},
                                                   0,
                                                   2);
    if (!mode_choice || *mode_choice < 0 || *mode_choice > 1)
        return;
    const QString mode_text = modes[*mode_choice];
    // The mode comes from the label's first word: "Aggregazione profonda" gives "deep" and the
    // other label gives "classic". Rewording or translating the labels means changing this test
    // too. The label itself travels on for the review's summary.
    const std::string mode = mode_text.toLower().startsWith(QLatin1String("aggregazione")) ? "deep" : "classic";
    const std::string folder = m_page.current_folder_id().toStdString();
    const auto index = m_services.index;
    // Set before posting so that running is already true while the task waits in the pool's queue.
    m_preview_pending = true;
    // The task gets copies of the folder, kind, mode and index source, so it reads nothing from
    // the page on the pool thread. The raw this is used only inside the closure handed to the
    // relay.
    const bool queued = m_services.pool && m_services.pool->post([relay = m_relay, index, folder, kind, mode, mode_text, this] {
        Result<org::LayoutPreview> preview = Error(ErrorCode::unknown, "anteprima non calcolata");
        try {
            // The index source is called here, on the pool thread. A std::exception becomes an
            // Error, so it reaches the same message box as an ordinary failure and the pending
            // flag is still cleared.
            preview = org::preview_sort_for_emby_jellyfin(index(), FolderId{folder}, kind, mode);
        } catch (const std::exception& e) {
            preview = Error(ErrorCode::unknown, e.what());
        }
        // Boxes and dialogs need the GUI thread, so the result is moved into a closure that runs
        // there.
        relay->post([this, preview = std::move(preview), kind, mode, mode_text] {
            // Cleared first because the box and the review below run their own event loops and may
            // stay open for long; the preview itself is over by now.
            m_preview_pending = false;
            if (!preview.ok()) {
                prompter().show_box(BoxKind::critical, &m_page, text("error", "Errore"), qs(preview.error().message));
                Q_EMIT flow_finished();
                return;
            }
            review_layout(*preview, kind, mode_text, mode);
        });
    });
    // With no pool, or a refused task, the closure that clears the flag will not run, and running
    // would stay true.
    if (!queued)
        m_preview_pending = false;
}

// Shows the proposed actions in a modal dialog and passes the ticked keys to start_layout. The
// exits that change nothing emit flow_finished here, while an accepted review leaves that to the
// end of the thread.
void SortFlow::review_layout(const org::LayoutPreview& preview,
                             const std::string& kind,
                             const QString& mode_text,
                             const std::string& mode)
{
    const QString title = text("sort_emby_window_title", "Ordina Emby");
    // A folder that already has subfolders is treated as sorted: only its "file_move" actions are
    // offered. With 3 subfolders and 12 actions, 4 of them file moves, the table gets 4 rows; with
    // no subfolders it would get all 12.
    const bool incremental = preview.child_folders_count > 0;
    // Holds pointers into preview.actions, which is neither copied nor changed, so the preview
    // must stay alive until the dialog has closed.
    std::vector<const org::LayoutAction*> offered;
    for (const auto& action : preview.actions)
        if (!incremental || action.kind == "file_move")
            offered.push_back(&action);
    if (offered.empty()) {
        prompter().show_box(BoxKind::information,
                            &m_page,
                            title,
                            incremental ? QStringLiteral("Cartella già ordinata.\n\nNon risultano file sfusi da ordinare "
                                                         "nella cartella corrente.")
                                        : QStringLiteral("Nessuna modifica proposta."));
        Q_EMIT flow_finished();
        return;
    }
    // The dialog is on the stack and owns the widgets made below, so the ticks have to be read
    // before this method returns.
    QDialog dialog(&m_page);
    dialog.setObjectName(QStringLiteral("layoutSortPreviewDialog"));
    dialog.setWindowTitle(incremental ? QStringLiteral("Cartella già ordinata") : QStringLiteral("Anteprima Ordina Jellyfin/Emby"));
    dialog.resize(920, 560);
    auto* column = new QVBoxLayout(&dialog);
    QString summary_text;
    if (incremental) {
        summary_text = QStringLiteral("Cartella già ordinata. Mancano solo: %1 file sfusi nella cartella corrente. Sono tutti "
                                      "selezionati: puoi togliere la spunta a quelli da lasciare fermi e poi premere Procedi.")
                           .arg(offered.size());
        if (preview.folder_merge_actions_count > 0)
            summary_text += QStringLiteral(" Le sottocartelle già ordinate restano intatte (%1 azioni di merge ignorate in "
                                           "questa modalità).")
                                .arg(preview.folder_merge_actions_count);
    } else {
        summary_text = QStringLiteral("Preset: %1 | Elementi: %2 | Gruppi aggregabili: %3")
                           .arg(mode_text)
                           .arg(offered.size())
                           .arg(preview.merge_groups_count);
    }
    auto* summary = new QLabel(summary_text, &dialog);
    summary->setObjectName(QStringLiteral("layoutSortSummary"));
    summary->setWordWrap(true);
    column->addWidget(summary);
    auto* table = new QTableWidget(static_cast<int>(offered.size()), 5, &dialog);
    table->setObjectName(QStringLiteral("layoutSortTable"));
    // Both forms have five columns, but column 3 differs: an incremental review shows which target
    // folders exist, a full one shows the merge key. The headings here and the cells filled below
    // must change together.
    table->setHorizontalHeaderLabels(incremental ? QStringList{QStringLiteral("Usa"), QStringLiteral("File mancante"),
                                                               QStringLiteral("Verrà ordinato in"), QStringLiteral("Destinazione"),
                                                               QStringLiteral("Sorgente")}
                                                 : QStringList{QStringLiteral("Usa"), QStringLiteral("Originale"),
                                                               QStringLiteral("Destinazione"), QStringLiteral("Match"),
                                                               QStringLiteral("Sorgente")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    // The tick, state and source columns fit their contents; the two name columns share the width
    // that is left.
    for (int col : {0, 3, 4})
        table->horizontalHeader()->setSectionResizeMode(col, QHeaderView::ResizeToContents);
    for (int col : {1, 2})
        table->horizontalHeader()->setSectionResizeMode(col, QHeaderView::Stretch);
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const auto& action = *offered[i];
        const int row = static_cast<int>(i);
        auto* use = new QTableWidgetItem;
        use->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        use->setCheckState(Qt::Checked);
        // The action's key travels in the tick cell, so confirming reads each row by itself and
        // needs no look-up in the offered list.
        use->setData(Qt::UserRole, qs(action.key));
        table->setItem(row, 0, use);
        table->setItem(row, 1, cell(qs(action.original_name)));
        table->setItem(row, 2, cell(qs(action.target_path)));
        table->setItem(row, 3, cell(incremental ? layout_target_state(action.existing_path) : qs(action.merge_key)));
        table->setItem(row, 4, cell(qs(action.source)));
    }
    column->addWidget(table, 1);
    auto* buttons = new QHBoxLayout;
    // Adds each button to the row as it is made, so the order of the calls is the order on screen.
    // The stretch between them puts the two selection buttons left and the two closing ones right.
    const auto make = [&](const char* object, const QString& label) {
        auto* b = new QPushButton(label, &dialog);
        b->setObjectName(QLatin1String(object));
        buttons->addWidget(b);
        return b;
    };
    auto* all = make("layoutSortAllButton", QStringLiteral("Seleziona tutto"));
    auto* none = make("layoutSortNoneButton", QStringLiteral("Deseleziona tutto"));
    buttons->addStretch(1);
    auto* cancel = make("layoutSortCancelButton", QStringLiteral("Annulla"));
    auto* apply = make("layoutSortApplyButton", incremental ? QStringLiteral("Procedi") : QStringLiteral("Conferma merge/ordinamento"));
    column->addLayout(buttons);
    // Captures the table pointer by value, since the connections keep copies of this lambda. Every
    // row received its column 0 item above, so the item is not null.
    const auto tick = [table](bool on) {
        for (int row = 0; row < table->rowCount(); ++row)
            table->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    };
    connect(all, &QPushButton::clicked, &dialog, [tick] { tick(true); });
    connect(none, &QPushButton::clicked, &dialog, [tick] { tick(false); });
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(apply, &QPushButton::clicked, &dialog, &QDialog::accept);
    // Anything but the apply button, closing the window included, ends the flow with nothing
    // moved.
    if (dialog.exec() != QDialog::Accepted) {
        Q_EMIT flow_finished();
        return;
    }
    std::vector<std::string> keys;
    // A row whose action has no key is left out, because the thread is told what to move by key
    // alone. The check for an empty list below thus also covers ticked rows without keys.
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 0)->checkState() == Qt::Checked && !table->item(row, 0)->data(Qt::UserRole).toString().isEmpty())
            keys.push_back(table->item(row, 0)->data(Qt::UserRole).toString().toStdString());
    if (keys.empty()) {
        prompter().show_box(BoxKind::information, &m_page, title, QStringLiteral("Nessun elemento selezionato."));
        Q_EMIT flow_finished();
        return;
    }
    // Uses the folder the preview was made for, since the page may have moved to another one while
    // the pool was working.
    start_layout(preview.folder_id, kind, mode, std::move(keys));
}

// Passes the folder, kind, mode and chosen keys to the thread, not the reviewed actions. Kind and
// mode must therefore be those of the preview the keys came from.
void SortFlow::start_layout(const std::string& folder, const std::string& kind, const std::string& mode, std::vector<std::string> keys)
{
    show_bar();
    auto* thread = new SortFilesEmbyThread(m_services.index,
                                           FolderId{folder.empty() ? m_page.current_folder_id().toStdString() : folder},
                                           kind,
                                           mode,
                                           std::set<std::string>(keys.begin(), keys.end()),
                                           &m_page);
    m_sort_emby_thread = thread;
    connect(thread, &SortThread::progress, this, &SortFlow::update_sort_progress);
    connect(thread, &SortThread::finishedSorting, this, &SortFlow::finish_sort_progress);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// The order matters: the full bar stays visible behind the modal box and is hidden once the box
// closes, then the page reloads, and flow_finished comes last so that listeners run after the
// reload was asked for. The reload happens on failure too.
void SortFlow::finish_sort_progress(const QString& folder_id, bool ok, const QString& error)
{
    QProgressBar* bar = m_page.widgets().progress_bar;
    bar->setValue(100);
    if (ok)
        prompter().show_box(BoxKind::information, &m_page, QStringLiteral("Operazione completata"),
                            QStringLiteral("Operazione completata correttamente."));
    else
        prompter().show_box(BoxKind::warning, &m_page, QStringLiteral("Operazione non riuscita"), QStringLiteral("Errore: ") + error);
    bar->hide();
    reload_after(folder_id);
    Q_EMIT flow_finished();
}

// Does not start the thread. Its signals are not replayed, so the thread must be handed over
// before it can report its end. Parenting it to the page replaces any earlier parent, and Qt
// requires both objects to live in the same thread.
void SortFlow::track_media_rename(RenameMediaThread* thread)
{
    show_bar();
    thread->setParent(&m_page);
    m_rename_media_thread = thread;
    connect(thread, &RenameMediaThread::progress, this, &SortFlow::update_sort_progress);
    connect(thread, &RenameMediaThread::finishedRenaming, this, &SortFlow::finish_media_rename_progress);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

void SortFlow::finish_media_rename_progress(const QString& folder_id, const MediaRenameRunResult& run)
{
    QProgressBar* bar = m_page.widgets().progress_bar;
    bar->setValue(100);
    // Hidden before the box, unlike after a sort, so no full bar stands behind a message about a
    // failed rename.
    bar->hide();
    const auto& r = run.result;
    if (!run.ok) {
        // A run that is not ok and carries no error text is reported as cancelled.
        const QString reason = !run.error.empty() ? qs(run.error) : QStringLiteral("operazione annullata");
        prompter().show_box(BoxKind::warning, &m_page, QStringLiteral("Rinomina media"),
                            QStringLiteral("Rinomina non completata:\n") + reason);
    } else {
        prompter().show_box(BoxKind::information,
                            &m_page,
                            QStringLiteral("Rinomina media"),
                            QStringLiteral("Completato: %1 elementi, %2 file rinominati, %3 spostamenti, %4 cartelle create, "
                                           "%5 cartelle rinominate.")
                                .arg(r.processed)
                                .arg(r.renamed)
                                .arg(r.moved)
                                .arg(r.created_folders)
                                .arg(r.renamed_folders));
    }
    reload_after(folder_id);
    Q_EMIT flow_finished();
}

void SortFlow::reload_after(const QString& folder_id)
{
    // Sorts make folders, so the tree is read again too; a folder shown meanwhile stays shown.
    const QString current = m_page.current_folder_id();
    // The finished run's folder is used only when the page shows none.
    m_page.reload_tree_and_content(current.isEmpty() ? folder_id : current);
}

} // namespace qv::pages::file_manager
