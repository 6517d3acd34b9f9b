/*
 * Sets up item views so that their columns share the width of the viewport. The view gets its
 * elision and scrolling settings first, then its header is stretched as a whole, and last the
 * short or listed columns are switched to the width of their contents. Views without a column
 * header, such as lists, stop after the first step.
 */
#include "ui/table_utils.h"

#include <QHeaderView>
#include <QListView>
#include <QTableView>
#include <QTableWidget>
#include <QTreeView>

#include "ui/theme/theme_tokens.h"

namespace qv::ui {

namespace {

// Null for a view that is neither a table nor a tree; the caller then leaves the columns alone.
QHeaderView* columns_header(QWidget* view)
{
    if (auto* table = qobject_cast<QTableView*>(view))
        return table->horizontalHeader();
    if (auto* tree = qobject_cast<QTreeView*>(view))
        return tree->header();
    return nullptr;
}

void configure_view(QAbstractItemView* view)
{
    view->setAlternatingRowColors(true);
    view->setTextElideMode(Qt::ElideMiddle);
    // Word wrap and what follows only exist on list, table and tree views.
    if (auto* list = qobject_cast<QListView*>(view))
        list->setWordWrap(false);
    else if (auto* table = qobject_cast<QTableView*>(view))
        table->setWordWrap(false);
    else if (auto* tree = qobject_cast<QTreeView*>(view))
        tree->setWordWrap(false);
    else
        return;
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

} // namespace

// Entries must be trimmed and in lower case, because the lookup normalises the view's title and
// then compares it exactly.
const std::set<QString>& compact_headers()
{
    static const std::set<QString> headers = {
        QStringLiteral("ultimo accesso"),
        QString(),
        QStringLiteral("#"),
        QStringLiteral("id"),
        QStringLiteral("ban"),
        QStringLiteral("usa"),
        QStringLiteral("data"),
        QStringLiteral("tipo"),
        QStringLiteral("stato"),
        QStringLiteral("azioni"),
        QStringLiteral("backup"),
        QStringLiteral("device"),
        QStringLiteral("licenza"),
        QStringLiteral("elementi"),
        QStringLiteral("aggiornata"),
        QStringLiteral("dimensione"),
    };
    return headers;
}

int column_count(QWidget* view)
{
    // The header also answers for a table without a model, where it has no sections and the result
    // is 0.
    if (auto* table = qobject_cast<QTableView*>(view))
        return table->horizontalHeader()->count();
    auto* item_view = qobject_cast<QAbstractItemView*>(view);
    if (item_view == nullptr || item_view->model() == nullptr)
        return 0;
    return item_view->model()->columnCount();
}

QString header_text(QWidget* view, int column)
{
    if (auto* table = qobject_cast<QTableWidget*>(view)) {
        const QTableWidgetItem* item = table->horizontalHeaderItem(column);
        // A column without a header item yields an empty title here, although Qt would paint its
        // number.
        return item != nullptr ? item->text() : QString();
    }
    auto* item_view = qobject_cast<QAbstractItemView*>(view);
    if (item_view == nullptr || item_view->model() == nullptr)
        return {};
    return item_view->model()->headerData(column, Qt::Horizontal).toString();
}

// Titles are read once, during this call, so the view needs its columns and header texts
// beforehand. A title set later does not change the column's mode.
void configure_responsive_table(QWidget* widget, const std::set<QString>& compact)
{
    auto* view = qobject_cast<QAbstractItemView*>(widget);
    if (view == nullptr || property_is_true(view, "qv_table_fixed_width"))
        return;
    configure_view(view);
    QHeaderView* header = columns_header(view);
    if (header == nullptr)
        return;
    header->setHighlightSections(false);
    header->setMinimumSectionSize(px(42, 36));
    header->setDefaultSectionSize(px(132, 92));
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Overrides the resize mode of the last column: it fills the remaining width even when the
    // loop below picks it as compact.
    header->setStretchLastSection(true);
    const int columns = column_count(view);
    // Applies to all sections at once, so it must come before the loop; afterwards it would wipe
    // the modes set per column.
    header->setSectionResizeMode(QHeaderView::Stretch);
    // With ten columns or more no title is looked at and the columns stay stretched.
    if (columns < 1 || columns > 9)
        return;
    // A caller's set replaces the default titles and is not added to them.
    const std::set<QString>& titles = compact.empty() ? compact_headers() : compact;
    for (int column = 0; column < columns; ++column) {
        // " Data " becomes "data", which is in the default set, and shrinks to its contents. "URL"
        // does so by its length of three, while "Nome", with four letters and no entry, stays
        // stretched.
        const QString title = header_text(view, column).trimmed().toLower();
        if (titles.count(title) != 0 || title.size() <= 3)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
}

} // namespace qv::ui
