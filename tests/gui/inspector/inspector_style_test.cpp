// The inspector's style sheet: the generated text against the files kept beside the tests, its colours in
// both themes, and badges and cards painted by it.

#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "pages/inspector/inspector_style.h"
#include "pages/inspector/widgets/cards.h"
#include "support/test_data.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {
namespace {

/// The interface scale and the mode for one test, as the theme leaves them on the application.
class InspectorStyle : public ::testing::Test
{
protected:
    // The properties sit on the one application object that all tests share. Setting an invalid
    // QVariant removes a dynamic property, so the next test starts without a leftover scale or
    // mode.
    void TearDown() override
    {
        qApp->setProperty(ui::kScaleProperty, QVariant());
        qApp->setProperty(ui::kDarkModeProperty, QVariant());
    }

    // Only sets the properties. A sheet generated or applied earlier is not renewed here, so tests
    // call this first and then build or apply the sheet.
    static void theme(double scale, bool dark)
    {
        qApp->setProperty(ui::kScaleProperty, scale);
        qApp->setProperty(ui::kDarkModeProperty, dark);
    }

    /// The rule of `selectors` in the sheet, from its selectors to its closing brace (the last such rule).
    static std::string rule(const QString& sheet, const std::string& selectors)
    {
        // The added newline lets a rule on the very first line match the same pattern as the
        // others.
        const std::string text = "\n" + sheet.toStdString();
        // Searching from the end makes an override in the dark block win over the base rule, as it
        // does when the sheet is applied. The newline and the " {" force a match on the whole
        // selector line, so "QLabel" does not find "QLabel[state=...]".
        const auto at = text.rfind("\n" + selectors + " {");
        if (at == std::string::npos)
            return {};
        // Starts after the newline and ends on the brace: in "\nA {x}" at is 0 and the brace is at
        // 5, so substr(1, 5) gives "A {x}".
        return text.substr(at + 1, text.find('}', at) - at);
    }
};

/// The colour at the point of `widget`, as its top-level window paints it.
QColor painted(QWidget& window, QWidget& widget, QPoint point)
{
    // Grabbing the whole window, not just the widget, includes the backgrounds of its ancestors.
    // The mapped point is used directly as an image pixel, which fits a device pixel ratio of 1.
    const QImage image = window.grab().toImage();
    return image.pixelColor(widget.mapTo(&window, point));
}

TEST_F(InspectorStyle, TheSheetMatchesTheKeptFilesInBothThemesAndScales)
{
    // With the variable set, each file is rewritten and then read back, so such a run compares the
    // sheet with itself. Only a run without it tests against the kept text.
    const bool write = qEnvironmentVariableIsSet("QV_WRITE_INSPECTOR_SHEETS");
    for (const double scale : {1.0, 0.85})
        for (const bool dark : {false, true}) {
            theme(scale, dark);
            // Gives four names, for example inspector/inspector_sheet_dark_085.qss for the dark
            // mode at 0.85.
            const std::string name = std::string("inspector/inspector_sheet_") + (dark ? "dark" : "light") +
                                     "_" + (scale == 1.0 ? "100" : "085") + ".qss";
            const std::string sheet = inspector_style_sheet(dark).toStdString();
            if (write)
                qv::test::write_text_file(qv::test::test_data_path(name), sheet);
            const std::string kept = qv::test::read_text_file(qv::test::test_data_path(name));
            ASSERT_FALSE(kept.empty()) << name << " (QV_WRITE_INSPECTOR_SHEETS=1 writes it)";
            EXPECT_EQ(sheet, kept) << name;
        }
}

TEST_F(InspectorStyle, DarkModeGivesBadgesAndRowsTheDarkColoursAndKeepsTheHeroBand)
{
    theme(1.0, false);
    const QString light = inspector_style_sheet(false);
    theme(1.0, true);
    const QString dark = inspector_style_sheet(true);
    EXPECT_GT(dark.size(), light.size());
    // The base rules keep the light literals; the dark block after them restates them.
    EXPECT_TRUE(dark.contains(QStringLiteral("QLabel[state=\"ok\"] { color: #0B7A3B;")));

    const ui::ThemeTokens tokens = ui::theme_tokens(true);
    const auto has = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };
    const std::string light_ok = rule(light, "QLabel[state=\"ok\"]");
    EXPECT_TRUE(has(light_ok, "color: #0B7A3B; background: #EAF8EF; border: 1px solid #BFE8CC;")) << light_ok;
    EXPECT_TRUE(has(light_ok, "border-radius: 9px; padding: 3px 7px; font-size: 11px; font-weight: 700;"));
    const std::string dark_warning = rule(dark, "QLabel[state=\"warning\"]");
    EXPECT_TRUE(has(dark_warning,
                    "color: " + std::string(tokens.color("warning_text")) +
                        "; background: " + std::string(tokens.color("warning_bg"))))
        << dark_warning;
    EXPECT_TRUE(
        has(rule(dark, "QLabel#episodeState[state=\"ignored\"]"), "color: #CBD5E1; background: #1E293B"));
    // The search is plain text and case-sensitive, so the lower-case hex digits here must match
    // the sheet's spelling.
    EXPECT_TRUE(has(rule(dark, "QFrame#skipMetricCard[state=\"red\"]"),
                    "background: #3b1218; border: 1px solid #fb7185"));
    EXPECT_TRUE(
        has(rule(light, "QFrame#missingEpisodeRow[state=\"future\"]"), "border-left: 3px solid #60A5FA"));
    // Since rule() returns the last match, this also shows that no later dark rule gives the hero
    // band other colours.
    for (const QString& sheet : {light, dark})
        EXPECT_TRUE(has(rule(sheet, "#seriesHero"), "background: #17213A; border: 1px solid #233154"));
    EXPECT_TRUE(has(rule(dark, "#heroMeta, #heroFactKey"), "color: " + std::string(tokens.color("muted"))));
    EXPECT_TRUE(has(rule(dark, "QPushButton"), "background: transparent"));
    EXPECT_FALSE(has(rule(light, "QPushButton"), "transparent"));
}

TEST_F(InspectorStyle, AtScale085TheBaseFontKeepsItsMinimum)
{
    theme(0.85, false);
    const QString sheet = inspector_style_sheet(false);
    EXPECT_NE(rule(sheet, "QWidget").find("font-size: 12px;"), std::string::npos) << rule(sheet, "QWidget");
    EXPECT_NE(rule(sheet, "#heroTitle").find("font-size: 26px;"), std::string::npos); // 25.5 to the even 26
    // The larger scale shows that 12px is a floor and not a fixed size: the base font still grows
    // to 16px.
    theme(1.25, false);
    EXPECT_NE(rule(inspector_style_sheet(false), "QWidget").find("font-size: 16px;"), std::string::npos);
}

TEST_F(InspectorStyle, ABadgeTakesItsNewColoursAtOnceAndAPlainLabelHasNoFrame)
{
    theme(1.0, false);
    QWidget root;
    root.setObjectName(QStringLiteral("mediaHierarchyInspector"));
    auto* column = new QVBoxLayout(&root);
    auto* badge = new StatusBadge(QStringLiteral("Metadata"), QStringLiteral("ok"));
    auto* plain = new QLabel(QStringLiteral("Testo"));
    // Adding a widget to the layout makes root its parent, so root deletes both labels when it
    // leaves scope.
    column->addWidget(badge);
    column->addWidget(plain);
    apply_style(&root);
    root.resize(240, 120);
    root.show();
    // The layout has to run before the badge's width is read for the sample point.
    QApplication::processEvents();

    const QPoint inside(badge->width() / 2, 2); // in the padding above the text
    EXPECT_EQ(painted(root, *badge, inside), QColor(0xEA, 0xF8, 0xEF));
    badge->set_state(QStringLiteral("warning"));
    // No events are processed between set_state and the grab, so the new colours must come from
    // set_state itself and not from a later pass of the event loop.
    EXPECT_EQ(painted(root, *badge, inside), QColor(0xFF, 0xF6, 0xE8));
    badge->set_state(QStringLiteral("error"));
    EXPECT_EQ(painted(root, *badge, inside), QColor(0xFD, 0xEC, 0xEC));
    const QColor app_bg(QString::fromLatin1(ui::theme_tokens(false).color("app_bg").data()));
    EXPECT_EQ(painted(root, *plain, QPoint(1, 1)), app_bg);

    theme(1.0, true); // the page re-applies the sheet when the theme changes
    apply_style(&root);
    QApplication::processEvents();
    // The badge was left in the error state, so this is a real change of state under the dark
    // sheet.
    badge->set_state(QStringLiteral("ok"));
    const QColor dark_ok(QString::fromLatin1(ui::theme_tokens(true).color("success_bg").data()));
    EXPECT_EQ(painted(root, *badge, inside), dark_ok);
}

TEST_F(InspectorStyle, APosterCardUnderSelectionTakesThePrimaryBorder)
{
    theme(1.0, false);
    QWidget root;
    auto* column = new QVBoxLayout(&root);
    auto* card = new MediaPosterCard(Record{{"type", "movie"}, {"title", "Metropolis"}});
    column->addWidget(card);
    apply_style(&root);
    root.show();
    QApplication::processEvents();
    // The middle of the top row lies on the border and away from the corners.
    const QPoint edge(card->width() / 2, 0);
    // Taken from the painted card instead of a literal, so the last check proves that deselecting
    // restores exactly what was there before.
    const QColor idle = painted(root, *card, edge);
    card->set_selected(true);
    EXPECT_EQ(painted(root, *card, edge), QColor(0x14, 0x63, 0xF3));
    EXPECT_EQ(painted(root, *card, QPoint(card->width() / 2, 1)), QColor(0x14, 0x63, 0xF3)); // two pixels
    // Four pixels in is past the two-pixel border, so this samples the card's selected background.
    EXPECT_EQ(painted(root, *card, QPoint(4, card->height() / 2)), QColor(0xF2, 0xF7, 0xFF));
    card->set_selected(false);
    EXPECT_EQ(painted(root, *card, edge), idle);
}

TEST_F(InspectorStyle, APosterCardPaintsItsBadgesInTheSheetsBadgeColoursInBothThemes)
{
    QWidget root;
    auto* column = new QVBoxLayout(&root);
    auto* card = new MediaPosterCard(Record{{"type", "movie"}, {"title", "Metropolis"}});
    card->set_card_width(260);
    column->addWidget(card);
    // The same card goes through both themes, so the second pass also shows that it drops the
    // light badge colours once the dark sheet is applied.
    for (const bool dark : {false, true}) {
        theme(1.0, dark);
        apply_style(&root);
        root.show();
        QApplication::processEvents();
        const auto rects = card->badge_rects();
        // The loop uses one index for both lists, so they must be equally long before it starts.
        ASSERT_EQ(rects.size(), card->badges().size());
        ASSERT_EQ(rects.size(), 4u); // Film, TMDB, Metadata, File
        for (std::size_t i = 0; i < rects.size(); ++i) {
            EXPECT_TRUE(card->rect().contains(rects[i])) << i;
            if (i > 0) {
                // QRect::right() is inclusive: a badge at 10 with width 20 ends at 29, so the next
                // may start at 30. The badges therefore run left to right without overlapping.
                EXPECT_GT(rects[i].left(), rects[i - 1].right()) << i;
            }
            const QPoint inside(rects[i].center().x(), rects[i].top() + 2); // the padding above the text
            EXPECT_EQ(painted(root, *card, inside), badge_colours(card->badges()[i].state, dark).background)
                << i << (dark ? " dark" : " light");
        }
        // The loop compares the paint with badge_colours, which would still agree if both were
        // wrong; these fixed values tie the function to known colours.
        if (!dark) {
            EXPECT_EQ(badge_colours(QStringLiteral("info"), false).background, QColor(0xEE, 0xF5, 0xFF));
            EXPECT_EQ(badge_colours(QStringLiteral("error"), false).background, QColor(0xFD, 0xEC, 0xEC));
        } else {
            EXPECT_EQ(badge_colours(QStringLiteral("warning"), true).background,
                      QColor(QString::fromLatin1(ui::theme_tokens(true).color("warning_bg").data())));
        }
    }
}

} // namespace
} // namespace qv::pages::inspector
