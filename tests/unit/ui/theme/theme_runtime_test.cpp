/*
 * Runs the theme against live widgets: a test applies a mode to qApp, then sets sheets, shows,
 * hides or moves widgets, and checks which of them took the theme and how often. Sheets set in the
 * usual way are adapted by a hook, while set_stylesheet_raw goes past it, so a test can tell what
 * a refresh did by itself. Adaptation after a show is queued, so tests that depend on it turn the
 * event loop first. The mode, the style and the application's sheet are shared state, which the
 * fixture and the tests put back.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/theme/component_layer.h"
#include "ui/theme/dark_rewrite.h"
#include "ui/theme/stylesheets.h"
#include "ui/theme/theme_runtime.h"
#include "support/qt_wait.h"
#include "unit/ui/theme_fixture.h"

namespace qv::ui {
namespace {

// The dark mode rewrites both declarations and the light mode only appends the layer, so the raw,
// light and dark forms of this sheet all differ.
const QString kPageSheet = QStringLiteral("QFrame { background: #ffffff; border: 1px solid #dfe7f2; }");

// Expected sheets come from the same function that the theme builds on, so these tests check which
// text is adapted and when, not how the colours are chosen.
QString adapted(const QString& css, bool dark)
{
    return QString::fromStdString(adapt_local_stylesheet(css.toStdString(), dark));
}

class ThemeRuntime : public test::ThemeTest
{
protected:
    // The cleanup is in the destructor so that it also runs when a fatal assertion leaves the test
    // early; otherwise the sheet would still be on qApp for the next test.
    ~ThemeRuntime() override { qApp->setStyleSheet(QString()); }

    static void apply(bool dark) { apply_quiverly_theme(qApp, 1.0, dark); }
};

/// Counts how often the kit asks it to rebuild its own look.
class CountingFrame final : public QFrame, public ThemeAware
{
public:
    void apply_modern_style() override { ++calls; }

    int calls = 0;
};

TEST_F(ThemeRuntime, ApplySetsPropertiesFontPaletteAndSheet)
{
    apply_quiverly_theme(qApp, 1.5, true);
    EXPECT_DOUBLE_EQ(qApp->property(kScaleProperty).toDouble(), 1.5);
    EXPECT_TRUE(qApp->property(kDarkModeProperty).toBool());
    EXPECT_EQ(QApplication::font().family(), "Inter");
    // A 13-pixel font at 1.5 is 19.5, and the tie goes to the even 20.
    EXPECT_EQ(QApplication::font().pixelSize(), 20);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).name(), "#0f172a");
    // The installed sheet depends on the scale and holds both modes, so the mode is not an
    // argument here.
    EXPECT_EQ(qApp->styleSheet().toStdString(), quiverly_theme_sheet(1.5));
    clear_theme_properties();
    EXPECT_TRUE(is_dark_mode()) << "the applied mode is remembered";
    apply_quiverly_theme(qApp, 1.5);
    EXPECT_TRUE(qApp->property(kDarkModeProperty).toBool()) << "no mode given: the remembered one";
    // The property receives the clamped scale and not the 0.2 asked for, so later readers see the
    // factor that the sheet was built with.
    apply_quiverly_theme(qApp, 0.2, false);
    EXPECT_DOUBLE_EQ(qApp->property(kScaleProperty).toDouble(), 0.85);
    EXPECT_FALSE(is_dark_mode());
}

TEST_F(ThemeRuntime, EverySheetSetAfterApplyIsAdaptedWithTheLayer)
{
    apply(true);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* frame = new QFrame;
    layout->addWidget(frame);
    QFrame loose;

    // One frame sits in a window's layout and the other is a window of its own; neither has been
    // shown yet, so the adaptation cannot rest on a show event.
    for (QFrame* widget : {frame, &loose}) {
        widget->setStyleSheet(kPageSheet);
        EXPECT_EQ(widget->styleSheet(), adapted(kPageSheet, true));
        EXPECT_TRUE(widget->styleSheet().contains("background: #172033; border: 1px solid #33445f;"));
        const QString second = QStringLiteral("QFrame { color: #176534; }");
        widget->setStyleSheet(second);
        EXPECT_EQ(widget->styleSheet(), adapted(second, true)) << "a second sheet is page text again";
        widget->setStyleSheet(QStringLiteral("   "));
        EXPECT_EQ(widget->styleSheet(), QStringLiteral("   ")) << "a blank sheet gets no layer";
    }
    window.show();
    frame->setStyleSheet(kPageSheet);
    EXPECT_EQ(frame->styleSheet(), adapted(kPageSheet, true)) << "also once shown";
}

TEST_F(ThemeRuntime, ModeSwitchesAlwaysStartFromThePageText)
{
    apply(true);
    QWidget window;
    auto* frame = new QFrame(&window);
    frame->setStyleSheet(kPageSheet);
    window.show();
    // A dark sheet no longer contains the page's #ffffff, so it could not be turned back into the
    // light one. Each switch has to begin with the remembered page text, and getting the identical
    // dark sheet the second time shows that neither the rewrite nor the layer piles up.
    const QString dark_once = frame->styleSheet();
    apply(false);
    EXPECT_EQ(frame->styleSheet(), adapted(kPageSheet, false));
    apply(true);
    EXPECT_EQ(frame->styleSheet(), dark_once);
}

TEST_F(ThemeRuntime, AWidgetShownLaterIsAdaptedOnce)
{
    apply(true);
    CountingFrame frame;
    set_stylesheet_raw(&frame, kPageSheet); // a sheet that bypassed the hook
    EXPECT_EQ(frame.styleSheet(), kPageSheet);
    frame.show(); // Polish and Show in one turn of the loop
    // The mark is set while an adaptation waits in the queue. Polish and Show both ask for one,
    // and the single call counted after the loop has turned shows that the two requests became one
    // run.
    EXPECT_TRUE(frame.property(kAdaptPendingProperty).toBool());
    QApplication::processEvents();
    EXPECT_EQ(frame.calls, 1);
    EXPECT_FALSE(frame.property(kAdaptPendingProperty).toBool());
    EXPECT_EQ(frame.styleSheet(), adapted(kPageSheet, true));
    // The raw sheet is kept beside the adapted one, as the starting text for later mode switches.
    EXPECT_EQ(frame.property(kOriginalSheetProperty).toString(), kPageSheet);

    auto* doomed = new QFrame;
    doomed->show();
    delete doomed; // its queued adaptation must not run
    QApplication::processEvents();
}

TEST_F(ThemeRuntime, ItemColoursFollowTheModeWithoutReload)
{
    apply(false);
    QTableWidget table(3, 2);
    auto* item = new QTableWidgetItem(QStringLiteral("ok"));
    table.setItem(1, 1, item);
    // The item is given the name of a token and not a colour, so the same call resolves to #176534
    // in the light mode and to #86efac in the dark one.
    set_item_theme_colors(item, "success_text");
    table.show();
    EXPECT_EQ(item->foreground().color().name(), "#176534");
    apply(true);
    EXPECT_EQ(table.item(1, 1), item) << "the data was not reloaded";
    EXPECT_EQ(item->foreground().color().name(), "#86efac");
}

TEST_F(ThemeRuntime, AComboOpensItsWholeListWhateverPaddingItsPopupWasMadeUnder)
{
    // Qt makes a combo's popup when something first asks for the view (the combo's first style change
    // does) and the popup measures its margins from the combo's padding then; a sheet the combo takes
    // before it is polished never reaches the popup, while opening it measures the padding afresh.
    apply(false);
    qApp->setStyleSheet(QStringLiteral("QComboBox { padding: 6px 10px; }"));
    QWidget window;
    auto* combo = new QComboBox(&window);
    combo->setObjectName(QStringLiteral("channelCombo"));
    for (const char* name : {"Seleziona un canale", "Messaggi salvati", "Film"})
        combo->addItem(QString::fromUtf8(name));
    // Asking for the view creates the popup now, under the 6px padding; the sheet set on the next
    // line then takes that padding away from the combo only.
    QAbstractItemView* view = combo->view();
    set_page_stylesheet(combo, QStringLiteral("QComboBox#channelCombo { padding-top: 0px; padding-bottom: 0px; }"));
    window.resize(300, 200);
    window.show();
    QApplication::processEvents(); // a click comes after the window's first turn of the loop
    combo->showPopup();
    QWidget* popup = view->parentWidget();
    int rows = 0;
    for (int row = 0; row < combo->count(); ++row)
        rows += view->visualRect(combo->model()->index(row, 0)).height();
    // The popup may reach its final size some time after showPopup returns, so the condition is
    // polled. The viewport has to be at least as high as the sum of the row heights, or the last
    // row would need scrolling.
    EXPECT_TRUE(qv::test::wait_until([&] { return popup->isVisible() && view->viewport()->height() >= rows; }))
        << "the list is cut: " << view->viewport()->height() << " of " << rows << " pixels in a popup "
        << popup->height() << " high";
    combo->hidePopup();
}

int text_width(const QAbstractButton& button, const QString& text)
{
    QFont font = button.font();
    // The width is measured at 13 pixels whatever size the button's font has at the moment, since
    // the tests that call this apply the theme at scale 1.0.
    font.setPixelSize(13);
    return QFontMetrics(font).horizontalAdvance(text);
}

TEST_F(ThemeRuntime, ButtonsAreWidenedToTheirFullText)
{
    apply(false);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);

    QPushButton with_icon(QStringLiteral("Sincronizza adesso i canali"));
    with_icon.setIcon(QIcon(pixmap));
    with_icon.setIconSize(QSize(16, 16));
    with_icon.setMaximumWidth(40);
    with_icon.setProperty("qv_text_size", QStringLiteral("small"));
    fit_button_text(&with_icon);
    // The first 16 is the icon's width, and the 12 is added only along with an icon. The closing
    // 28 and 4 return in the tool button's sum below, where 17 for the menu stands in their place.
    const int expected = text_width(with_icon, with_icon.text()) + 16 + 12 + 28 + 4;
    EXPECT_EQ(with_icon.minimumWidth(), expected);
    EXPECT_EQ(with_icon.maximumWidth(), expected) << "a smaller limit is raised";
    EXPECT_EQ(with_icon.property("qv_text_size").toString(), QString()) << "fitting clears the text size";

    QPushButton tiny(QStringLiteral("i"));
    fit_button_text(&tiny);
    // The sum for a single letter would be smaller, so this reads the lower limit of the fitted
    // width.
    EXPECT_EQ(tiny.minimumWidth(), 48);

    QToolButton tool;
    tool.setText(QStringLiteral("Strumenti del canale"));
    QMenu menu;
    tool.setMenu(&menu);
    fit_button_text(&tool);
    EXPECT_EQ(tool.minimumWidth(), text_width(tool, tool.text()) + 17 + 28 + 4);

    // Each of these marks by itself exempts a button, whether its value is a boolean or the text
    // "true". The maximum of 30 is far below what the text needs, so any fitting would show in one
    // of the two widths.
    for (const auto& [property, value] : {std::pair{"qv_no_text_fit", QVariant(true)},
                                          {"qv_toolbar", QVariant(QStringLiteral("true"))},
                                          {"qv_nav", QVariant(true)}}) {
        QPushButton kept(QStringLiteral("Un testo piuttosto lungo"));
        kept.setProperty(property, value);
        kept.setMaximumWidth(30);
        fit_button_text(&kept);
        EXPECT_EQ(kept.minimumWidth(), 0) << property;
        EXPECT_EQ(kept.maximumWidth(), 30) << property;
    }
}

TEST_F(ThemeRuntime, AnEmptiedLabelComesBack)
{
    apply(false);
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* button = new QPushButton(QStringLiteral("Salva"));
    auto* nav = new QPushButton(QStringLiteral("Home"));
    nav->setObjectName(QStringLiteral("primaryNavButton"));
    layout->addWidget(button);
    layout->addWidget(nav);
    // The first refresh records each label; without it there would be nothing to restore once the
    // texts are emptied.
    refresh_widget_tree(&page);
    button->setText(QString());
    nav->setText(QString());
    refresh_widget_tree(&page);
    EXPECT_EQ(button->text(), "Salva");
    EXPECT_EQ(nav->text(), "Home") << "protected buttons keep their label too";
    // A new text that is not empty replaces the remembered one, so a later refresh cannot bring
    // back the old "Salva".
    button->setText(QStringLiteral("Salva tutto"));
    refresh_widget_tree(&page);
    EXPECT_EQ(button->property(kFullButtonTextProperty).toString(), "Salva tutto");
}

TEST_F(ThemeRuntime, RefreshTouchesOnlyThePageGiven)
{
    apply(false);
    QFrame page;
    QFrame other;
    auto* inner = new QFrame(&page);
    set_stylesheet_raw(inner, kPageSheet);
    set_stylesheet_raw(&other, kPageSheet);
    // The application is in the light mode and both sheets went past the hook, so a dark sheet can
    // only come from this call and its explicit true.
    refresh_widget_tree(&page, std::nullopt, true);
    EXPECT_EQ(inner->styleSheet(), adapted(kPageSheet, true));
    EXPECT_EQ(other.styleSheet(), kPageSheet);
}

/// The application's base style, counting the widgets it polishes.
class CountingStyle final : public QProxyStyle
{
public:
    // Overriding one overload hides the base's others, so the using-declaration below keeps the
    // palette and application versions of polish visible.
    void polish(QWidget* widget) override
    {
        ++polished[widget];
        QProxyStyle::polish(widget);
    }

    using QProxyStyle::polish;

    // The pointers serve only as keys. Reading a widget that is not there with [] inserts it with
    // 0, so "never polished" can be checked without a lookup first.
    std::map<QWidget*, int> polished;
};

TEST_F(ThemeRuntime, OnlyWidgetsWhoseLookRestsOnStateArePolishedAgain)
{
    EXPECT_EQ(
        component_state_properties(),
        (std::vector<std::string>{"qv_breadcrumb", "variant", "qv_primary", "qv_role", "qv_text_size"}));
    auto* style = new CountingStyle; // the application takes it
    QApplication::setStyle(style);
    apply(false);
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* label = new QLabel(QStringLiteral("Etichetta"));
    auto* plain = new QPushButton(QStringLiteral("Annulla"));
    auto* role = new QPushButton(QStringLiteral("Elimina"));
    auto* aware = new CountingFrame;
    for (QWidget* w : std::initializer_list<QWidget*>{label, plain, role, aware})
        layout->addWidget(w);
    page.show();
    // The show's queued adaptations have to finish here, or their polishes would be counted
    // against the refresh below.
    QApplication::processEvents();
    // A page that sets a role after the button was polished: Qt does not match its selector again.
    role->setProperty("variant", QStringLiteral("danger"));
    EXPECT_NE(role->palette().color(QPalette::ButtonText).name(), "#a82929");

    style->polished.clear();
    refresh_widget_tree(&page);
    // The label has no state property and the plain button has none set, so polishing them again
    // could change nothing and would only cost time on large pages.
    EXPECT_EQ(style->polished[label], 0);
    EXPECT_EQ(style->polished[plain], 0);
    EXPECT_EQ(style->polished[role], 1);
    EXPECT_EQ(style->polished[aware], 1) << "its own look may have changed what its selectors read";
    EXPECT_EQ(role->palette().color(QPalette::ButtonText).name(), "#a82929") << "the danger role's text";

    // A mode switch keeps the application sheet and polishes each widget once (Qt's own restyle for a new
    // application sheet polishes them more often), and they show the dark look.
    style->polished.clear();
    // Setting the same sheet again makes Qt restyle everything, and the counts from that serve as
    // the upper bound for the switch below.
    qApp->setStyleSheet(qApp->styleSheet());
    const std::map<QWidget*, int> by_qt = style->polished;
    style->polished.clear();
    const QString sheet = qApp->styleSheet();
    apply(true);
    EXPECT_EQ(qApp->styleSheet(), sheet);
    EXPECT_EQ(style->polished[label], 1);
    EXPECT_EQ(style->polished[plain], 1);
    EXPECT_LE(style->polished[label], by_qt.at(label));
    EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), "#e5eefc");
    EXPECT_EQ(role->palette().color(QPalette::ButtonText).name(), "#fca5a5");
    // QApplication deletes the style it replaces, so the counting style must not be touched after
    // this.
    QApplication::setStyle(QStringLiteral("Fusion"));
}

TEST_F(ThemeRuntime, AfterAModeChangeOnlyTheHiddenWidgetsOfAPageAreRefreshed)
{
    apply(false);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* shown = new QFrame;
    auto* hidden = new QFrame;
    layout->addWidget(shown);
    layout->addWidget(hidden);
    // An explicit hide before the window is shown keeps this frame hidden when its parent appears,
    // which gives the page one widget of each kind.
    hidden->hide();
    window.show();
    QApplication::processEvents();
    set_stylesheet_raw(shown, kPageSheet); // past the hook: only a refresh adapts it
    set_stylesheet_raw(hidden, kPageSheet);
    refresh_hidden_widgets(&window, std::nullopt, true);
    EXPECT_EQ(hidden->styleSheet(), adapted(kPageSheet, true));
    EXPECT_EQ(shown->styleSheet(), kPageSheet) << "apply_quiverly_theme's pass covers what shows";
}

QString text_colour(const QWidget* widget)
{
    // A style sheet's text colour is written into the palette when the widget is polished, so this
    // reads the result without painting. It tells the colour of the last polish, not what the
    // sheet would give now.
    return widget->palette().color(QPalette::WindowText).name();
}

QString painted_colour(QWidget& widget)
{
    // Two pixels in from the corner is clear of the content, so this reads the window's
    // background.
    return widget.grab().toImage().pixelColor(2, 2).name();
}

TEST_F(ThemeRuntime, ASwitchReachesHiddenWidgetsOtherWindowsAndWidgetsMadeOrMovedAfterIt)
{
    apply(false);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* shown = new QLabel(QStringLiteral("visibile"));
    auto* hidden = new QLabel(QStringLiteral("nascosta"));
    auto* detached = new QLabel(QStringLiteral("staccata"));
    for (QLabel* label : {shown, hidden, detached})
        layout->addWidget(label);
    hidden->hide();
    // Its bottom border is there in the dark mode only: the frame must take the width of the new border.
    const auto make_bar = [] {
        auto* bar = new QFrame;
        bar->setObjectName(QStringLiteral("qvBreadcrumbBar"));
        (new QVBoxLayout(bar))->addWidget(new QPushButton(QStringLiteral("Cartella Radice")));
        return bar;
    };
    QFrame* bar = make_bar();
    layout->addWidget(bar);
    QDialog before;
    window.show();
    before.show();
    QApplication::processEvents();
    // The light values are taken from the live widgets, to be compared after the way back from the
    // dark mode.
    const QString light_text = text_colour(shown);
    const QString light_dialog = painted_colour(before);

    apply(true);
    EXPECT_EQ(text_colour(shown), "#e5eefc");
    EXPECT_EQ(painted_colour(before), "#0f172a") << "another window";
    QWidget made_dark;
    QFrame* fresh_bar = make_bar();
    (new QVBoxLayout(&made_dark))->addWidget(fresh_bar);
    made_dark.show();
    QApplication::processEvents(); // the queued adaptations, and the layouts
    // The bar that lived through the switch has to measure the same as one made under the dark
    // mode. A stale border width would show in the size hint or in the difference between the
    // outer height and the contents.
    EXPECT_EQ(bar->sizeHint(), fresh_bar->sizeHint());
    EXPECT_EQ(bar->height() - bar->contentsRect().height(),
              fresh_bar->height() - fresh_bar->contentsRect().height());
    hidden->show();
    EXPECT_EQ(text_colour(hidden), "#e5eefc") << "first polished after the switch";
    QDialog after;
    after.show();
    EXPECT_EQ(painted_colour(after), "#0f172a") << "a window made after the switch";
    // As a child it took the mode from the window's root. Without a parent it is its own root, so
    // it has to carry the mode itself, and no first polish will come to set it.
    detached->setParent(nullptr); // a window of its own now, already polished
    detached->show();
    EXPECT_EQ(text_colour(detached), "#e5eefc");

    QLabel loose(QStringLiteral("sciolta")); // a window in the dark mode, then part of another window
    loose.show();
    // This is the opposite move: a former root becomes a child. If it kept its dark mark, the dark
    // rules would still match it inside a light window.
    layout->addWidget(&loose);
    apply(false);
    EXPECT_EQ(text_colour(shown), light_text);
    EXPECT_EQ(text_colour(&loose), light_text) << "a former window no longer carries the mode";
    EXPECT_EQ(text_colour(detached), light_text);
    EXPECT_EQ(painted_colour(after), light_dialog);
    layout->removeWidget(&loose);
    // The label is on the stack, so it is taken out of the window's ownership again; the detached
    // one has no parent left to delete it and is freed by hand.
    loose.setParent(nullptr);
    delete detached;
}

} // namespace
} // namespace qv::ui
