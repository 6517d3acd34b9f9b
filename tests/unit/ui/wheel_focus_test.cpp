/*
 * Checks that the mouse wheel changes a spin box or combo box only while that field has the focus,
 * and otherwise scrolls the page around it. Each kind of field gets a fresh page, on which the
 * wheel is turned once without focus and once with it, comparing the field's value and the scroll
 * bar each time.
 */
#include <functional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include "support/qt_wait.h"
#include "support/qt_wheel.h"
#include "ui/wheel_focus.h"

namespace qv::ui {
namespace {

struct Field
{
    const char* kind;
    // Returns a widget without a parent; the page's layout then gives it one, which is what frees
    // it.
    std::function<QWidget*()> make;
    std::function<double(QWidget*)> value;
};

/// A field in the middle of a page taller than its scroll area, below a line edit that holds the focus.
struct ScrolledPage
{
    QScrollArea area;
    // The raw pointers own nothing: the layout makes both fields children of body, and
    // area.setWidget() takes body, so all go when area is destroyed.
    QWidget* body = new QWidget;
    QLineEdit* other = new QLineEdit;
    QWidget* field = nullptr;

    explicit ScrolledPage(QWidget* made)
        : field(made)
    {
        auto* column = new QVBoxLayout(body);
        column->addWidget(other);
        // 600 pixels on either side of the field, in an area 200 high, leave the scroll bar room
        // to move both ways.
        column->addSpacing(600);
        column->addWidget(field);
        column->addSpacing(600);
        area.setWidgetResizable(true);
        area.setWidget(body);
        area.resize(300, 200);
    }
};

TEST(WheelFocus, AFieldWithoutFocusLetsThePageScrollAndOneWithFocusTakesTheWheel)
{
    // Start values lie inside their range, so a wheel step in either direction can change them.
    const Field fields[] = {
        {"spin box",
         [] {
             auto* spin = new QSpinBox;
             spin->setRange(0, 100);
             spin->setValue(50);
             return spin;
         },
         [](QWidget* w) { return static_cast<QSpinBox*>(w)->value(); }},
        {"decimal spin box",
         [] {
             auto* spin = new QDoubleSpinBox;
             spin->setRange(0, 100);
             spin->setValue(50);
             return spin;
         },
         [](QWidget* w) { return static_cast<QDoubleSpinBox*>(w)->value(); }},
        {"combo box",
         [] {
             auto* combo = new QComboBox;
             combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
             combo->setCurrentIndex(1);
             return combo;
         },
         [](QWidget* w) { return static_cast<QComboBox*>(w)->currentIndex(); }},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.kind);
        ScrolledPage page(f.make());
        wheel_needs_focus(*page.body);
        wheel_needs_focus(*page.body); // twice changes nothing
        page.area.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page.area));
        QApplication::setActiveWindow(&page.area);
        page.other->setFocus();
        ASSERT_TRUE(test::wait_until([&] { return page.other->hasFocus(); }));
        // Must come before the position is read, since it moves the scroll bar itself.
        page.area.ensureWidgetVisible(page.field);
        QScrollBar* bar = page.area.verticalScrollBar();
        const int scrolled = bar->value();
        const double before = f.value(page.field);

        test::turn_wheel(*page.field, -1);
        EXPECT_EQ(f.value(page.field), before) << "the field the page scrolls past keeps its value";
        EXPECT_GT(bar->value(), scrolled) << "the page scrolled";
        // Qt::StrongFocus accepts Tab and click but, unlike Qt::WheelFocus, not the wheel.
        EXPECT_EQ(page.field->focusPolicy(), Qt::StrongFocus) << "the wheel gives no focus";

        page.field->setFocus();
        ASSERT_TRUE(test::wait_until([&] { return page.field->hasFocus(); }));
        // Read again because the first turn moved the page; before still holds, as that turn left
        // the field alone.
        const int held = bar->value();
        test::turn_wheel(*page.field, -1);
        EXPECT_NE(f.value(page.field), before) << "a focused field takes the wheel";
        EXPECT_EQ(bar->value(), held) << "and the page stays";
    }
}

} // namespace
} // namespace qv::ui
