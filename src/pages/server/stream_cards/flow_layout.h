#pragma once

#include <QLayout>
#include <QList>

namespace qv::pages::server {

/// Places its items left to right at their size hints and wraps to a new row when the next would pass the
/// right edge. Thread: the GUI thread.
class FlowLayout final : public QLayout
{
public:
    /// The margin applies only with a parent widget.
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int spacing = 10);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    [[nodiscard]] bool hasHeightForWidth() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;

    /// How many times the items were placed.
    [[nodiscard]] int placements() const { return m_placements; }

private:
    int do_layout(const QRect& rect, bool test_only) const;

    QList<QLayoutItem*> m_items;
    int m_spacing;
    int m_placements = 0;
};

} // namespace qv::pages::server
