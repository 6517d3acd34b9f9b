#pragma once

#include <QLayout>
#include <QList>

// A layout that flows its items left to right into rows, wrapping when the next one would pass the right
// edge (an item wider than the whole width still takes a row of its own; a hidden one takes no place). The
// contents margins take no part in the placement; they count in the minimum size only. Thread: GUI.
namespace qv::ui {

class FlowLayout final : public QLayout
{
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    [[nodiscard]] QLayoutItem* takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    [[nodiscard]] bool hasHeightForWidth() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;

    /// The spacing between items and rows (never the style's: a negative value counts as 0).
    [[nodiscard]] int flow_spacing() const { return m_spacing; }

    /// Where each row sits: Qt::AlignRight puts it against the right edge, Qt::AlignVCenter centres the
    /// rows together in a taller rectangle. Default: left and top.
    void set_row_alignment(Qt::Alignment alignment) { m_row_alignment = alignment; }

    /// How many times the items were placed.
    [[nodiscard]] int placements() const { return m_placements; }

private:
    /// Places the items inside `rect` (only measures when `measure_only`); the arrangement's height.
    int place(const QRect& rect, bool measure_only) const;

    QList<QLayoutItem*> m_items;
    int m_spacing;
    int m_placements = 0;
    Qt::Alignment m_row_alignment = Qt::AlignLeft | Qt::AlignTop;
};

} // namespace qv::ui
