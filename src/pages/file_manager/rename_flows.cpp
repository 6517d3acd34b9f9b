// The File Manager page's renaming tools: "Rinomina" following the selection, the bulk rename dialog and
// the media renamer.

#include <set>

#include <QAction>
#include <QItemSelectionModel>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QVariant>

#include "base/worker_pool.h"
#include "pages/file_manager/dialogs/bulk_rename_dialog.h"
#include "pages/file_manager/dialogs/media_renamer_dialog.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/page_layout.h"
#include "pages/file_manager/sort_flow.h"
#include "pages/file_manager/workers/media_rename_threads.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace {

// The font "Rinomina"'s width was measured in, kept on the button.
constexpr char kMeasuredFontProperty[] = "qvMeasuredFont";

} // namespace

RenameJobSetup FileManagerTab::rename_setup() const
{
    RenameJobSetup setup;
    setup.index = m_services.index;
    // The callable is copied, so the returned setup can open a database later without going back
    // through the page. When none is configured, a default-constructed MediaDb stands in for it.
    const auto media_db = m_services.media_db;
    setup.media_db = [media_db] {
        return media_db ? storage::media::MediaDb(media_db()) : storage::media::MediaDb();
    };
    setup.links = m_services.rename_links ? m_services.rename_links : no_stream_links();
    return setup;
}

// Call this once both views have their model: a view without a selection model is skipped, and
// QAbstractItemView::setModel installs a new selection model that these connections would not
// follow.
void FileManagerTab::wire_rename_button()
{
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_widgets.table_view),
                                    static_cast<QAbstractItemView*>(m_widgets.grid_view)})
        if (QItemSelectionModel* selection = view->selectionModel())
            connect(selection, &QItemSelectionModel::selectionChanged, this, &FileManagerTab::update_bulk_rename_button);
    // A model reset drops the selection without emitting selectionChanged, so without this
    // connection the button would keep showing the old count.
    connect(m_model, &QAbstractItemModel::modelReset, this, &FileManagerTab::update_bulk_rename_button);
    update_bulk_rename_button();
}

// Returns one tuple for each selected file of the view in use, in row order. It reads the
// selection afresh on each call, so the button's count and the dialog's list follow the same
// rules.
std::vector<QStringList> FileManagerTab::selected_file_items_for_bulk_rename() const
{
    std::vector<QStringList> items;
    const bool grid = m_grid_mode && m_widgets.file_view_stack->currentWidget() == m_widgets.grid_view;
    QAbstractItemView* view = grid ? static_cast<QAbstractItemView*>(m_widgets.grid_view)
                                   : static_cast<QAbstractItemView*>(m_widgets.table_view);
    QItemSelectionModel* selection = view->selectionModel();
    if (selection == nullptr)
        return items;
    // The set removes repeats and sorts: indexes on rows 5, 2 and 5 become 2, 5. The table asks
    // for selectedRows(0), which yields one index for each fully selected row, while the grid
    // takes its selected indexes directly.
    std::set<int> rows;
    for (const QModelIndex& index : grid ? selection->selectedIndexes() : selection->selectedRows(0))
        rows.insert(index.row());
    for (const int row : rows) {
        const QVariant item = m_model->item_at(row);
        if (!is_file_item(item))
            continue;
        QStringList tuple = item.toStringList();
        // value(3) gives an empty string when the list is too short, so this covers both a missing
        // and a blank field. A tuple of two fields is padded to four before slot 3 is assigned,
        // since writing past the end of a QStringList is invalid. The text then comes from column
        // 1 of the same row.
        if (tuple.value(3).isEmpty()) {
            while (tuple.size() < 4)
                tuple << QString();
            tuple[3] = m_model->data(m_model->index(row, 1)).toString();
        }
        items.push_back(tuple);
    }
    return items;
}

void FileManagerTab::update_bulk_rename_button()
{
    QPushButton* button = m_widgets.btn_media_rename;
    const auto count = selected_file_items_for_bulk_rename().size();
    // Every model reset lands here (each listing page, each search): the text is measured again only
    // when it or the font changed.
    const auto show = [button](const QString& text, const QString& tip, bool enabled, int least) {
        button->setToolTip(tip);
        button->setEnabled(enabled);
        // Tooltip and enabled state are already set by now, so the early return skips only the
        // measuring. On the first call the font property is unset and equals no font, so the width
        // is measured even if the label already matches.
        if (button->property(kFullTextProperty).toString() == text &&
            button->property(kMeasuredFontProperty) == QVariant(button->font()))
            return;
        button->setProperty(kMeasuredFontProperty, QVariant(button->font()));
        // The width is the text's advance plus 54, but never under `least`. With a least of 96, an
        // advance of 30 gives 84 and is raised to 96, while 150 gives 204.
        set_toolbar_label(*button, text, std::max(least, button->fontMetrics().horizontalAdvance(text) + 54));
    };
    if (count == 0) {
        show(QStringLiteral("Rinomina"),
             QStringLiteral("Seleziona uno o più file per la rinomina in massa"),
             false,
             96);
        return;
    }
    const QString suffix = count == 1 ? QStringLiteral("file selezionato") : QStringLiteral("file selezionati");
    show(QStringLiteral("Rinomina (%1 %2)").arg(count).arg(suffix),
         QStringLiteral("Rinomina in massa %1 %2").arg(count).arg(suffix),
         true,
         120);
}

void FileManagerTab::open_bulk_renamer()
{
    open_bulk_renamer(selected_file_items_for_bulk_rename());
}

void FileManagerTab::open_bulk_renamer(const std::vector<QStringList>& items)
{
    if (items.empty()) {
        prompter().show_box(ui::BoxKind::information, this, QStringLiteral("Rinomina in massa"),
                            QStringLiteral("Seleziona uno o più file nel File Manager."));
        update_bulk_rename_button();
        return;
    }
    auto* dialog = new BulkRenameDialog(
        {rename_setup(), m_services.pool, m_services.prompter, current_folder_id().toStdString()},
        items,
        this);
    connect(dialog, &BulkRenameDialog::bulkRenameFinished, this, [this] {
        reload_current_folder();
        // The zero timer puts the count off until control is back in the event loop, after the
        // reload call has returned.
        QTimer::singleShot(0, this, [this] { update_bulk_rename_button(); });
    });
    dialog->exec();
    // A rename still running reports to the dialog, which must outlive it.
    if (dialog->apply_running())
        connect(dialog, &BulkRenameDialog::applyFinished, dialog, &QObject::deleteLater);
    else
        dialog->deleteLater();
}

void FileManagerTab::open_media_renamer()
{
    MediaRenamerServices services{rename_setup(), m_services.pool, m_services.prompter, {}};
    // The page starts the thread on the dialog's behalf, and m_sorts is told of it before start(),
    // so the thread cannot finish before it is being tracked.
    services.start_rename = [this](RenameMediaThread* thread) {
        m_sorts->track_media_rename(thread);
        thread->start();
    };
    auto* dialog = new MediaRenamerDialog(std::move(services), current_folder_id().toStdString(), this);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace qv::pages::file_manager
