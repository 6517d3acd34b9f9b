/*
 * Wraps items into rows with one routine, place, that serves both halves of Qt's layout protocol:
 * heightForWidth runs it as a dry measurement, setGeometry runs it to move the items. The item
 * list is owned here, in insertion order, which is also the order on screen.
 */
#include "ui/flow_layout.h"

#include <algorithm>

#include <QWidget>

namespace qv::ui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int spacing)
    : QLayout(parent)
    , m_spacing(std::max(0, spacing))
{
    // The margin belongs to the widget the layout lays out: none without one.
    if (parent != nullptr)
        setContentsMargins(margin, margin, margin, margin);
    else
        setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // takeAt gives null once the list is empty, which ends the loop. Deleting a widget's item
    // leaves the widget itself to its parent.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

int FlowLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return place(QRect(0, 0, width, 0), true);
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    // Counted here and not in place, so that measuring passes leave the number alone.
    ++m_placements;
    (void)place(rect, false);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    // Width and height grow separately: items of 100 × 20 and 40 × 50 give 100 × 50 before the
    // margins.
    for (const QLayoutItem* item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

int FlowLayout::place(const QRect& rect, bool measure_only) const
{
    const bool right = (m_row_alignment & Qt::AlignRight) != 0;
    const bool centred = (m_row_alignment & Qt::AlignVCenter) != 0;
    int top = 0;
    if (!measure_only && centred) {
        // Centring needs the total height before the first item is put down. The inner call only
        // measures, so it never reaches this branch again.
        const int height = place(QRect(rect.x(), rect.y(), rect.width(), 0), true);
        top = std::max(0, (rect.height() - height) / 2);
    }
    int x = rect.x();
    int y = rect.y() + top;
    int row_height = 0;
    bool row_has_item = false;
    QList<QPair<QLayoutItem*, QRect>> row;
    // A row is placed once it is complete, so that it can be moved against the right edge.
    auto flush = [&] {
        // Moves the row by the gap after its last item: if the rectangle ends at 199 and that item
        // at 149, each item shifts by 50. An overfull row stays at the left.
        const int shift = right && !row.isEmpty() ? std::max(0, rect.right() - row.last().second.right()) : 0;
        for (auto& [item, geometry] : row)
            item->setGeometry(geometry.translated(shift, 0));
        row.clear();
    };
    for (QLayoutItem* item : m_items) {
        // A hidden item takes no place.
        if (item->widget() != nullptr && item->widget()->isHidden())
            continue;
        const QSize hint = item->sizeHint();
        // With a width of 100, spacing 6 and items of 40 × 20, the second starts at 46 and fits;
        // the third would start at 92 and wraps to y = 26, for a height of 46. Without
        // row_has_item, an item too wide for the rectangle would leave an empty row above it.
        if (x + hint.width() > rect.right() && row_has_item) {
            if (!measure_only)
                flush();
            x = rect.x();
            y += row_height + m_spacing;
            row_height = 0;
            row_has_item = false;
        }
        if (!measure_only)
            row.append({item, QRect(QPoint(x, y), hint)});
        x += hint.width() + m_spacing;
        row_height = std::max(row_height, hint.height());
        row_has_item = true;
    }
    if (!measure_only)
        flush();
    // Taking off the origin and the centring offset leaves the height of the rows alone, 0 when no
    // item is visible.
    return y + row_height - rect.y() - top;
}

} // namespace qv::ui
