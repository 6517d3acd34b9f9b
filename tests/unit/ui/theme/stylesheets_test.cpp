/*
 * Checks the theme's style sheets first as text and then as Qt paints them. The text tests count
 * the rules of each layer, look for rendered pieces at several scales and follow selectors through
 * scope_rules and render_rules. The painting tests put a sheet on qApp, grab windows that are
 * never shown, and compare the pictures or count pixels of a theme colour inside one control. The
 * application's style sheet is shared by the process, so the code that installs one clears it
 * again when it is done.
 */
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOption>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/theme/component_layer.h"
#include "ui/theme/stylesheets.h"
#include "unit/ui/theme_fixture.h"

namespace qv::ui {
namespace {

using ThemeSheets = test::ThemeTest;

bool contains(const std::string& sheet, const std::string& piece)
{
    return sheet.find(piece) != std::string::npos;
}

TEST_F(ThemeSheets, LayersInOrderCountedByRule)
{
    // Exact counts make an added, dropped or merged rule fail here even if no other expectation
    // reads that rule; they have to be updated along with the layer.
    EXPECT_EQ(base_layer_rules(1.0).size(), 79U);
    EXPECT_EQ(dark_override_rules(1.0).size(), 38U);
    EXPECT_EQ(component_rules(theme_tokens(false, 1.0)).size(), 64U);
    EXPECT_EQ(legacy_settings_rules(1.0).size(), 18U);

    const std::string base = render_rules(base_layer_rules(1.0));
    // The component layer comes last in both modes. Between selectors of equal specificity the
    // later rule wins, so the layer overrides the base and, in the dark mode, the dark overrides
    // placed between the two.
    EXPECT_EQ(quiverly_stylesheet(1.0, false), base + component_override_stylesheet(false, 1.0));
    EXPECT_EQ(quiverly_stylesheet(1.0, true),
              base + dark_theme_overrides(1.0) + component_override_stylesheet(true, 1.0));
    EXPECT_FALSE(contains(quiverly_stylesheet(1.0, false), "#0f172a"))
        << "no dark override in the light sheet";
    EXPECT_EQ(component_override_stylesheet(false, 1.0).rfind("/*", 0), 0U)
        << "the layer opens with a comment";
}

TEST_F(ThemeSheets, SpotValuesAtTheScaleLimits)
{
    struct Case
    {
        double scale;
        std::string piece;
    };

    // Scales outside the limits are clamped before any length is built, so 3.0 gives the lengths
    // of 2.0. Minimums show at the small end: the action button is 51 wide at 1.0 and 102 at 2.0,
    // but at 0.85, where 51 × 0.85 = 43.35, it is held at 48.
    const Case cases[] = {
        // 0.5 is built for 0.85: radius 8, row height 30, tab height 35.
        {0.5,
         "QFrame#qvBreadcrumbBar { background: rgba(255, 255, 255, 0.92); border: 1px solid #dce6f4; "
         "border-radius: 8px; }"},
        {0.5, "QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTimeEdit { min-height: 30px;"},
        {0.5, "QTabBar::tab { min-height: 35px;"},
        {3.0, "border-radius: 20px; }"},
        {3.0, "QPushButton, QToolButton { min-height: 72px;"},
        {3.0, "QTabBar::tab { min-height: 84px;"},
        {1.0, "QLabel#qvTitle { color: #101b31; font-size: 18px; font-weight: 500; }"},
        {1.0,
         "QPushButton, QToolButton { min-height: 32px; border: 1px solid #d6e0ec; border-radius: 8px; "
         "padding: 5px 10px; background: #f8fbff; color: #1d2a44; font-size: 13px; font-weight: 500; }"},
        {1.0,
         "QPushButton:disabled, QToolButton:disabled { color: #8d9bb0; background: #f4f7fb; "
         "border-color: #dfe7f2; }"},
        {1.0, "QPushButton#tableActionButton { min-width: 51px; max-width: 51px;"},
        {0.85, "QPushButton#tableActionButton { min-width: 48px; max-width: 48px;"},
        {2.0, "QPushButton#tableActionButton { min-width: 102px; max-width: 102px;"},
        {0.85,
         "QCheckBox::indicator, QRadioButton::indicator { width: 18px; height: 18px; border: 2px solid "
         "#8cbff4; background: #f7f9fc; }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        // The search proves that the rule is in the sheet, not that it wins; a later layer may
        // style the same widget again, which is what the measured and painted tests look at.
        EXPECT_TRUE(contains(quiverly_stylesheet(c.scale, false), c.piece));
    }
    const std::string dark = quiverly_stylesheet(1.0, true);
    EXPECT_TRUE(contains(dark,
                         "QFrame#botHero, QFrame#botPanel { background: #172033; border: 1px solid "
                         "#2d3b55; border-radius: 10px; }"));
    EXPECT_TRUE(contains(dark,
                         "QPushButton[variant=\"danger\"], QPushButton[qv_role=\"danger\"] { background: "
                         "#3b1518; border-color: #b91c1c; color: #fca5a5; }"));
}

TEST_F(ThemeSheets, LegacySheetScalesInPointsAndPixels)
{
    struct Case
    {
        double scale;
        std::string font;
        std::string control;
    };

    // Points and pixels are both scaled and rounded to whole numbers: at 0.85 the font is 11 ×
    // 0.85 = 9.35, so 9pt, and the control height 18 × 0.85 = 15.3, so 15px.
    const Case cases[] = {
        {1.0, "font-size: 11pt", "min-height: 18px; max-height: 18px;"},
        {0.85, "font-size: 9pt", "min-height: 15px; max-height: 15px;"},
        {2.0, "font-size: 22pt", "min-height: 36px; max-height: 36px;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        const std::string sheet = legacy_settings_stylesheet(c.scale);
        EXPECT_TRUE(contains(sheet,
                             "QWidget { background-color: #f0f2f5; font-family: \"Segoe UI\", sans-serif; " +
                                 c.font + "; }"));
        EXPECT_TRUE(contains(sheet, "QLineEdit, QComboBox, QCheckBox { " + c.control));
    }
}

/// The height Qt gives a push button under `sheet` as the application's style sheet.
int button_height(const QString& sheet)
{
    qApp->setStyleSheet(sheet);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Adding the button to the installed layout makes the window its parent, so the window on the
    // stack deletes both.
    auto* button = new QPushButton(QStringLiteral("Salva"));
    layout->addWidget(button);
    // Qt normally polishes a widget when it is first shown, and this window never is, so polishing
    // is requested before the size is read.
    button->ensurePolished();
    const int height = button->sizeHint().height();
    qApp->setStyleSheet(QString());
    return height;
}

TEST_F(ThemeSheets, PlainPushButtonResolvesToTheLayerHeight)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        const QString sheet = QString::fromStdString(quiverly_stylesheet(1.0, dark));
        const int resolved = button_height(sheet);
        // A rule appended last beats an earlier one of equal specificity. If forcing 32px changes
        // nothing, the sheet already resolved to that height; the 36px probe then has to give
        // another height, which shows that the measurement does react to the rule.
        EXPECT_EQ(resolved, button_height(sheet + "QPushButton { min-height: 32px; }"));
        EXPECT_NE(resolved, button_height(sheet + "QPushButton { min-height: 36px; }"));
    }
}

TEST_F(ThemeSheets, ScopedSelectorsGainOneAttributeEitherAboveOrOnTheFirstCompound)
{
    struct Case
    {
        std::string selectors;
        std::string scoped;
    };

    // Each selector becomes two. The first, with the attribute as an ancestor, reaches widgets
    // below the root that carries it; a descendant selector never matches the root itself, so the
    // second puts the attribute on the first compound. It goes after the type and the id but
    // before other attributes, pseudo-states and sub-controls, as in QTabBar[m="1"]::tab:selected.
    // Both forms gain exactly one attribute, so scoped rules keep their order of precedence among
    // themselves.
    const Case cases[] = {
        {"*", "[m=\"1\"] *, *[m=\"1\"]"},
        {"QTabBar::tab:selected", "[m=\"1\"] QTabBar::tab:selected, QTabBar[m=\"1\"]::tab:selected"},
        {"QFrame#qvContentPanel QTableWidget",
         "[m=\"1\"] QFrame#qvContentPanel QTableWidget, QFrame#qvContentPanel[m=\"1\"] QTableWidget"},
        {"QPushButton[qv_primary=\"true\"]:hover, QToolButton",
         "[m=\"1\"] QPushButton[qv_primary=\"true\"]:hover, QPushButton[m=\"1\"][qv_primary=\"true\"]:hover, "
         "[m=\"1\"] QToolButton, QToolButton[m=\"1\"]"},
        {"QPushButton[variant=\"a,b\"],\n QLabel", // a comma inside an attribute does not split
         "[m=\"1\"] QPushButton[variant=\"a,b\"], QPushButton[m=\"1\"][variant=\"a,b\"], [m=\"1\"] QLabel, "
         "QLabel[m=\"1\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selectors);
        const CssRules scoped = scope_rules({{c.selectors, {{"color", "red"}}}}, "[m=\"1\"]");
        // The pairs are joined into one selector list, so one rule in stays one rule out; the size
        // is confirmed before element 0 is read.
        ASSERT_EQ(scoped.size(), 1U);
        EXPECT_EQ(scoped[0].selectors, c.scoped);
        EXPECT_EQ(render_rules(scoped), c.scoped + " { color: red; }\n");
    }
}

/// One of each kind of widget the sheets style, with the names and roles their rules select.
std::unique_ptr<QWidget> make_gallery()
{
    // Only the root is held by the smart pointer. The layouts, the tab widget and the table take
    // the other objects as they are added, so deleting the root frees the whole tree.
    auto root = std::make_unique<QWidget>();
    root->setObjectName(QStringLiteral("MainWindow"));
    root->resize(520, 760);
    auto* layout = new QVBoxLayout(root.get());
    auto* panel = new QFrame;
    // The name gives descendant selectors such as "QFrame#qvContentPanel QTableWidget" something
    // to match in the gallery.
    panel->setObjectName(QStringLiteral("qvContentPanel"));
    auto* inner = new QVBoxLayout(panel);
    auto* title = new QLabel(QStringLiteral("Titolo"));
    title->setObjectName(QStringLiteral("qvTitle"));
    inner->addWidget(title);
    auto* muted = new QLabel(QStringLiteral("Testo secondario"));
    muted->setObjectName(QStringLiteral("mutedText"));
    inner->addWidget(muted);
    inner->addWidget(new QPushButton(QStringLiteral("Normale")));
    const std::pair<const char*, const char*> roles[] = {
        {"qv_primary", "true"}, {"qv_role", "danger"}, {"variant", "success"}, {"qv_toolbar", "true"}};
    for (const auto& [name, value] : roles) {
        auto* button = new QPushButton(QString::fromLatin1(name));
        // The property is set before the button is first polished, so the attribute selectors find
        // it without a second polish.
        button->setProperty(name, QString::fromLatin1(value));
        inner->addWidget(button);
    }
    auto* disabled = new QPushButton(QStringLiteral("Spento"));
    disabled->setEnabled(false);
    inner->addWidget(disabled);
    inner->addWidget(new QLineEdit(QStringLiteral("campo")));
    auto* check = new QCheckBox(QStringLiteral("Scelta"));
    check->setChecked(true);
    inner->addWidget(check);
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("uno"), QStringLiteral("due")});
    inner->addWidget(combo);
    auto* spin = new QSpinBox;
    spin->setRange(0, 10);
    // The value is at the top of the range, so the picture includes an up button that can go no
    // further beside a down button that can.
    spin->setValue(10);
    inner->addWidget(spin);
    auto* progress = new QProgressBar;
    progress->setValue(40);
    inner->addWidget(progress);
    auto* tabs = new QTabWidget;
    auto* table = new QTableWidget(3, 2);
    table->setHorizontalHeaderLabels({QStringLiteral("Nome"), QStringLiteral("Stato")});
    table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("a")));
    table->selectRow(1);
    tabs->addTab(table, QStringLiteral("File"));
    tabs->addTab(new QGroupBox(QStringLiteral("Gruppo")), QStringLiteral("Altro"));
    inner->addWidget(tabs);
    layout->addWidget(panel);
    return root;
}

/// What `widget` paints under `sheet` as the application's style sheet, its root carrying `root_mode`.
QImage painted(QWidget& widget, const QString& sheet, const QVariant& root_mode)
{
    // The mode has to be on the root before the sheet is set, because Qt matches attribute
    // selectors while it polishes and does not look again when a property changes later. An
    // invalid QVariant removes the property, which leaves a root that belongs to no mode.
    widget.setProperty(kDarkModeProperty, root_mode);
    qApp->setStyleSheet(sheet); // restyles every widget from scratch
    // The window is not shown, so its descendants are polished by hand before the picture is
    // taken.
    for (QWidget* w : widget.findChildren<QWidget*>())
        w->ensurePolished();
    return widget.grab().toImage();
}

TEST_F(ThemeSheets, TheSheetOfBothModesPaintsEachModeAsItsOwnSheet)
{
    const QString both = QString::fromStdString(quiverly_theme_sheet(1.0));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        const QString own = QString::fromStdString(quiverly_stylesheet(1.0, dark));
        const auto gallery = make_gallery();
        QDialog dialog; // a second window, with a root of its own
        dialog.resize(200, 120);
        new QPushButton(QStringLiteral("Chiudi"), &dialog);
        QMenu menu;
        menu.addAction(QStringLiteral("Apri"));
        menu.addAction(QStringLiteral("Elimina"))->setEnabled(false);
        // These are three separate top-level widgets, so none inherits the mode from another;
        // painted() marks each one as its own root.
        for (QWidget* window : std::initializer_list<QWidget*>{gallery.get(), &dialog, &menu}) {
            SCOPED_TRACE(window->metaObject()->className());
            const QImage expected = painted(*window, own, QVariant());
            const QImage actual = painted(*window, both, QVariant(dark));
            // Two null images compare equal, so without this check a grab that produced nothing
            // would pass as a match.
            ASSERT_FALSE(expected.isNull());
            EXPECT_TRUE(actual == expected);
        }
        // This is the counterpart of the equality above: if the property had no effect, the two
        // modes could not be told apart by it and the matching pictures would prove little.
        EXPECT_NE(painted(*gallery, both, QVariant(!dark)), painted(*gallery, own, QVariant()))
            << "the other mode paints differently";
    }
    qApp->setStyleSheet(QString());
}

/// A spin box whose style option a test can read.
class OpenSpinBox final : public QSpinBox
{
public:
    // The option is filled by initStyleOption, which is protected in the spin box, hence the
    // subclass. The style answers in the spin box's own coordinates, and adding pos() moves the
    // rectangle into those of its parent. That is the coordinate system of the grabbed picture
    // only if the spin box is a direct child of the grabbed window.
    [[nodiscard]] QRect sub_control(QStyle::SubControl control) const
    {
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_SpinBox, &option, control, this).translated(pos());
    }
};

QRect combo_arrow(const QComboBox& combo)
{
    // The combo box's own option filler is protected too, so the option is built from public
    // state. initFrom covers only what all widgets share; whether the combo is editable and which
    // parts are wanted have to be added for a combo box.
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.editable = combo.isEditable();
    option.subControls = QStyle::SC_All;
    return combo.style()
        ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, &combo)
        .translated(combo.pos());
}

// Only exact matches count, so pixels blended by antialiasing are left out and a result above zero
// means that the plain colour was drawn. Transparency is ignored, because rgb() reports each
// colour as opaque. QRect's right() and bottom() are the last pixels inside it, hence the
// inclusive loops; an empty rectangle gives 0.
int pixels_of(const QImage& image, const QRect& rect, const QColor& colour)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            count += image.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
    return count;
}

// The comparison uses QColor's HSL lightness, not the relative luminance of the dark rewrite, and
// it is strict, so pixels of the reference colour itself do not count.
int pixels_darker_than(const QImage& image, const QRect& rect, const QColor& colour)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            count += image.pixelColor(x, y).lightness() < colour.lightness() ? 1 : 0;
    return count;
}

TEST_F(ThemeSheets, SpinButtonsAndTheDropDownShowArrowsInTheThemeColours)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        const ThemeTokens tokens = theme_tokens(dark, 1.0);
        const QColor arrow(QString::fromStdString(std::string(tokens.color("muted"))));
        const QColor spent(QString::fromStdString(std::string(tokens.color("disabled_text"))));
        qApp->setStyleSheet(QString::fromStdString(quiverly_stylesheet(1.0, dark)));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* spin = new OpenSpinBox;
        spin->setRange(0, 10);
        spin->setValue(5);
        auto* at_top = new OpenSpinBox;
        at_top->setRange(0, 10);
        at_top->setValue(10);
        auto* combo = new QComboBox;
        combo->addItems({QStringLiteral("Piccolo"), QStringLiteral("Medio"), QStringLiteral("Grande")});
        for (QWidget* field : std::initializer_list<QWidget*>{spin, at_top, combo})
            layout->addWidget(field);
        window.resize(240, 180);
        // Grabbing a window that was never shown also polishes and lays it out, so the controls
        // have their final places only from here on, and their rectangles are asked for
        // afterwards.
        const QImage image = window.grab().toImage();

        for (const auto control : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
            SCOPED_TRACE(control);
            const QRect button = spin->sub_control(control);
            // An empty rectangle would make the count 0 and look like a missing arrow; this tells
            // a missing button apart from a missing drawing.
            ASSERT_FALSE(button.isEmpty());
            EXPECT_GT(pixels_of(image, button, arrow), 0);
        }
        // At the top of its range the up arrow is drawn spent, the down arrow still live.
        EXPECT_GT(pixels_of(image, at_top->sub_control(QStyle::SC_SpinBoxUp), spent), 0);
        EXPECT_EQ(pixels_of(image, at_top->sub_control(QStyle::SC_SpinBoxUp), arrow), 0);
        EXPECT_GT(pixels_of(image, at_top->sub_control(QStyle::SC_SpinBoxDown), arrow), 0);

        const QRect drop_down = combo_arrow(*combo);
        ASSERT_FALSE(drop_down.isEmpty());
        EXPECT_GT(pixels_of(image, drop_down, arrow), 0);
        // The lightness check runs only for the light sheet, where the arrow is expected to be the
        // darkest thing in its area.
        if (!dark) {
            EXPECT_EQ(pixels_darker_than(image, drop_down, arrow), 0) << "no edge darker than the arrow";
        }
    }
    qApp->setStyleSheet(QString());
}

QRect check_indicator(const QCheckBox& box)
{
    QStyleOptionButton option;
    // The ticked state is not copied into this option, which is enough here because only the place
    // of the indicator is asked for, not its drawing.
    option.initFrom(&box);
    return box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box).translated(box.pos());
}

TEST_F(ThemeSheets, ATickedBoxShowsItsTickEnabledOrDisabled)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        const ThemeTokens tokens = theme_tokens(dark, 1.0);
        const QColor white(Qt::white);
        const QColor spent(QString::fromStdString(std::string(tokens.color("disabled_text"))));
        qApp->setStyleSheet(QString::fromStdString(quiverly_stylesheet(1.0, dark)));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* ticked = new QCheckBox(QStringLiteral("Ticked"));
        ticked->setChecked(true);
        auto* held = new QCheckBox(QStringLiteral("Held"));
        held->setChecked(true);
        held->setEnabled(false);
        auto* off = new QCheckBox(QStringLiteral("Off"));
        auto* off_held = new QCheckBox(QStringLiteral("Off held"));
        off_held->setEnabled(false);
        for (QWidget* box : std::initializer_list<QWidget*>{ticked, held, off, off_held})
            layout->addWidget(box);
        window.resize(240, 200);
        const QImage image = window.grab().toImage();

        EXPECT_GT(pixels_of(image, check_indicator(*ticked), white), 0) << "a white tick on the fill";
        EXPECT_GT(pixels_of(image, check_indicator(*held), spent), 0) << "a disabled tick still shows";
        // The unticked boxes are the control group: with no white and no disabled-text pixels in
        // their indicators, the counts above must come from the ticks and not from the boxes. The
        // light sheet's #f7f9fc indicator fill is near white but not equal to it, so the exact
        // match in pixels_of matters.
        for (const QCheckBox* box : {off, off_held}) {
            SCOPED_TRACE(box->text().toStdString());
            EXPECT_EQ(pixels_of(image, check_indicator(*box), white), 0);
            EXPECT_EQ(pixels_of(image, check_indicator(*box), spent), 0);
        }
    }
    qApp->setStyleSheet(QString());
}

} // namespace
} // namespace qv::ui
