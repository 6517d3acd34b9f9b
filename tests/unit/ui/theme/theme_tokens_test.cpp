/*
 * Checks how a scale and a dark flag become sizes, colours and palettes, and how view items are
 * recoloured after a mode change. The fixture clears both theme properties and sets the remembered
 * mode to false, so a test first sets whatever application property it wants the defaults to pick
 * up.
 */
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include <QListWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>

#include "ui/theme/theme_tokens.h"
#include "unit/ui/theme_fixture.h"

namespace qv::ui {
namespace {

using ThemeTokens = test::ThemeTest;

TEST_F(ThemeTokens, MetricsFollowTheNormalisedScale)
{
    struct Case
    {
        std::optional<double> scale; // absent: the application property (unset here)
        double s;
        int radius, radius_lg, control_h, compact_h, pad_y, pad_x, text, small;
    };

    // The 1.0 row holds the base sizes; the others show two kinds of rounding. At 1.5 pad_y is 5 *
    // 1.5 = 7.5 and is cut to 7, and at 0.85 the radius is 6.8 and is cut to 6, but the text size
    // 13 * 1.5 = 19.5 rounds to 20. A scale of 0.1 is raised to 0.85, so its row repeats the
    // first.
    const Case cases[] = {
        {0.85, 0.85, 6, 8, 27, 20, 4, 8, 12, 11}, // near(11.05) = 11 is raised to 12
        {1.0, 1.0, 8, 10, 32, 24, 5, 10, 13, 12},
        {1.5, 1.5, 12, 15, 48, 36, 7, 15, 20, 18},
        {2.0, 2.0, 16, 20, 64, 48, 10, 20, 26, 24},
        {0.1, 0.85, 6, 8, 27, 20, 4, 8, 12, 11},
        {std::nullopt, 1.0, 8, 10, 32, 24, 5, 10, 13, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        const auto t = theme_tokens(false, c.scale);
        EXPECT_DOUBLE_EQ(t.scale, c.s);
        EXPECT_EQ(t.radius, c.radius);
        EXPECT_EQ(t.radius_lg, c.radius_lg);
        EXPECT_EQ(t.control_h, c.control_h);
        EXPECT_EQ(t.compact_h, c.compact_h);
        EXPECT_EQ(t.pad_y, c.pad_y);
        EXPECT_EQ(t.pad_x, c.pad_x);
        EXPECT_EQ(t.text_px, c.text);
        EXPECT_EQ(t.small_px, c.small);
    }
    // Set only after the loop, because the std::nullopt row reads this property and needs it
    // unset.
    qApp->setProperty(kScaleProperty, 2.0);
    EXPECT_EQ(theme_tokens(false).control_h, 64) << "the applied scale is the default";
}

TEST_F(ThemeTokens, ScaleInputsAndRoundingEdges)
{
    struct Case
    {
        QVariant value;
        double fallback;
        double expected;
    };

    // Text that is no number gives way to the fallback, which is limited as well: 3.0 comes back
    // as 2.0. Numbers outside 0.85 to 2.0 move to the nearer end, and numeric text counts as its
    // number.
    const Case cases[] = {
        {QStringLiteral("abc"), 1.0, 1.0},
        {QStringLiteral("abc"), 3.0, 2.0},
        {0.5, 1.0, 0.85},
        {5, 1.0, 2.0},
        {QStringLiteral("1.2"), 1.0, 1.2},
        {QVariant(), 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        EXPECT_DOUBLE_EQ(normalize_ui_scale(c.value, c.fallback), c.expected);
    }
    // Both thresholds are tested from each side: 3600 still gets 1.15 and 3599 does not, 2500
    // still gets 1.08 and 2499 does not.
    for (const auto& [width, scale] : {std::pair{3600, 1.15}, {3599, 1.08}, {2500, 1.08}, {2499, 1.0}})
        EXPECT_DOUBLE_EQ(recommended_scale_for_width(width), scale) << width;
    // Halves go to the even neighbour: 12.5 gives 12 while 19.5 gives 20.
    for (const auto& [x, n] : {std::pair{12.5, 12}, {19.5, 20}, {11.05, 11}, {-0.5, 0}})
        EXPECT_EQ(near(x), n) << x;
}

TEST_F(ThemeTokens, DarkModeComesFromThePropertyThenTheRememberedModeNeverTheSettings)
{
    EXPECT_FALSE(is_dark_mode());
    EXPECT_FALSE(std::filesystem::exists(m_root.path() / "config.json"))
        << "asking the mode reads and writes no settings file";
    save_dark_mode_setting(true);
    EXPECT_FALSE(is_dark_mode()) << "the settings answer only through the entry, before the window";
    remember_dark_mode(true);
    EXPECT_TRUE(is_dark_mode()) << "before the theme is applied the remembered mode answers";
    // The remembered mode is still true here, so a lookup that skipped a false property would
    // answer true.
    qApp->setProperty(kDarkModeProperty, false);
    EXPECT_FALSE(is_dark_mode()) << "a property set to false does not fall through";
    remember_dark_mode(false);
    qApp->setProperty(kDarkModeProperty, true);
    EXPECT_TRUE(is_dark_mode());
    EXPECT_EQ(theme_tokens().color("app_bg"), "#0f172a");
}

TEST_F(ThemeTokens, ColoursAlphaAndUnknownNames)
{
    EXPECT_EQ(theme_color("app_bg", false).name(), "#f8fbff");
    EXPECT_EQ(theme_color("app_bg", true).name(), "#0f172a");
    // An unknown name still gives a valid colour, and one that follows the mode.
    EXPECT_EQ(theme_color("no_such_token", false).name(), "#1d2a44");
    EXPECT_EQ(theme_color("no_such_token", true).name(), "#e5eefc");
    // Alpha is limited to 0..255. The checks above compare name(), which leaves alpha out.
    EXPECT_EQ(theme_color("danger_text", false, 300).alpha(), 255);
    EXPECT_EQ(theme_color("danger_text", false, -4).alpha(), 0);
    EXPECT_EQ(theme_color("danger_text", false, 128).alpha(), 128);
    EXPECT_EQ(theme_color("danger_text", true).name(), "#fca5a5");
}

TEST_F(ThemeTokens, PaletteRolesPerColourGroup)
{
    struct Case
    {
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
        const char* light;
        const char* dark;
    };

    // Disabled rows carry colours of their own: Window is #f8fbff when active but #f4f7fb when
    // disabled, and disabled HighlightedText equals disabled Text.
    const Case cases[] = {
        {QPalette::Active, QPalette::Window, "#f8fbff", "#0f172a"},
        {QPalette::Inactive, QPalette::Base, "#ffffff", "#172033"},
        {QPalette::Active, QPalette::AlternateBase, "#f7f9fc", "#16233a"},
        {QPalette::Active, QPalette::ToolTipBase, "#f8fbff", "#1e2b43"},
        {QPalette::Inactive, QPalette::ButtonText, "#1d2a44", "#e5eefc"},
        {QPalette::Active, QPalette::BrightText, "#10223d", "#f8fbff"},
        {QPalette::Active, QPalette::Highlight, "#dbeafe", "#1d4ed8"},
        {QPalette::Active, QPalette::HighlightedText, "#10223d", "#ffffff"},
        {QPalette::Inactive, QPalette::LinkVisited, "#0b61ad", "#93c5fd"},
        {QPalette::Active, QPalette::PlaceholderText, "#8d9bb0", "#60708a"},
        {QPalette::Disabled, QPalette::Window, "#f4f7fb", "#121a2a"},
        {QPalette::Disabled, QPalette::Button, "#f4f7fb", "#121a2a"},
        {QPalette::Disabled, QPalette::Highlight, "#dfe7f2", "#2d3b55"},
        {QPalette::Disabled, QPalette::HighlightedText, "#8d9bb0", "#60708a"},
        {QPalette::Disabled, QPalette::Text, "#8d9bb0", "#60708a"},
    };
    const QPalette light = quiverly_palette(false, 1.0);
    const QPalette dark = quiverly_palette(true, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << "/" << c.role);
        EXPECT_EQ(light.color(c.group, c.role).name(), c.light);
        EXPECT_EQ(dark.color(c.group, c.role).name(), c.dark);
    }
}

TEST_F(ThemeTokens, ItemsRememberTheirTokens)
{
    qApp->setProperty(kDarkModeProperty, false);
    QTableWidgetItem table_item;
    set_item_theme_colors(&table_item, "success_text", "warning_bg");
    EXPECT_EQ(table_item.foreground().color().name(), "#176534");
    EXPECT_EQ(table_item.background().color().name(), "#fff6e8");
    EXPECT_EQ(table_item.data(THEME_FOREGROUND_ROLE).toString(), "success_text");
    // The role is written as a number here, so a change to the constant's value fails the test.
    EXPECT_EQ(table_item.data(1038).toString(), "warning_bg");

    QListWidgetItem untouched;
    const QBrush before = untouched.foreground();
    set_item_theme_colors(&untouched, "");
    EXPECT_FALSE(untouched.data(THEME_FOREGROUND_ROLE).isValid()) << "an empty name stores nothing";
    EXPECT_EQ(untouched.foreground(), before);
    // The cast picks the overload; a bare nullptr would fit several item types.
    set_item_theme_colors(static_cast<QStandardItem*>(nullptr), "text"); // a missing item is ignored

    QTreeWidget tree;
    tree.setColumnCount(3);
    auto* parent = new QTreeWidgetItem(&tree);
    auto* child = new QTreeWidgetItem(parent);
    set_item_theme_colors(child, 2, "danger_text");
    EXPECT_EQ(child->data(2, THEME_FOREGROUND_ROLE).toString(), "danger_text");
    EXPECT_FALSE(child->data(0, THEME_FOREGROUND_ROLE).isValid());

    // Changing the property alone recolours nothing: retint_item_view looks the stored names up
    // again in the new mode.
    qApp->setProperty(kDarkModeProperty, true);
    retint_item_view(&tree);
    EXPECT_EQ(child->foreground(2).color().name(), "#fca5a5") << "children of column 0 are visited";
    EXPECT_NE(child->foreground(0).color().name(), "#fca5a5") << "other columns keep their colour";

    // The model owns the cell but the view does not own the model. Declared first, the model is
    // destroyed after the view that shows it.
    QStandardItemModel model(1, 1);
    auto* cell = new QStandardItem(QStringLiteral("x"));
    model.setItem(0, 0, cell);
    // An empty foreground name leaves just the background to set, in the dark mode that is still
    // on from the tree check.
    set_item_theme_colors(cell, {}, "surface");
    EXPECT_EQ(cell->background().color().name(), "#172033");
    QTableView view;
    view.setModel(&model);
    qApp->setProperty(kDarkModeProperty, false);
    retint_item_view(&view);
    EXPECT_EQ(cell->background().color().name(), "#ffffff");
}

} // namespace
} // namespace qv::ui
