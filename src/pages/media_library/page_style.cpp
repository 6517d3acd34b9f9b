/*
 * Builds the page's style sheet as one string of Qt rules. media_library_style_sheet starts from
 * light_sheet, which holds the scaled lengths, fonts and border styles along with the light
 * colours, and dark mode appends dark_sheet, which restates colours only. Between equally specific
 * rules Qt takes the later one, so the dark block must come second, and a dark selector must be at
 * least as specific as the light one it replaces. Pixel sizes are fixed when the text is built, so
 * a new interface scale shows only after the sheet is built and set again.
 */
#include "pages/media_library/page_style.h"

#include <string>

#include "ui/theme/theme_tokens.h"

namespace qv::pages::media_library {

namespace {

QString n(int value)
{
    return QString::number(value);
}

// Looks up one theme colour by token name. The std::string copy supplies the terminating NUL that
// fromUtf8 relies on when it is given a bare char pointer.
QString tok(const ui::ThemeTokens& t, const char* name)
{
    return QString::fromUtf8(std::string(t.color(name)).c_str());
}

QString light_sheet()
{
    // The second argument is a floor that keeps text readable at small scales. At scale 0.85, 13
    // gives 11.05, rounds to 11 and is raised to 12; at 2.0 it gives 26.
    const QString body = n(page_px(13, 12));
    const QString small = n(page_px(12, 11));
    const QString title = n(page_px(18, 16));
    const QString card_radius = n(page_px(8, 6));
    const QString control_radius = n(page_px(6, 5));
    const QString pad_y = n(page_px(6, 5));
    const QString pad_x = n(page_px(9, 7));
    const QString header_pad = n(page_px(6, 5));
    const QString progress_h = n(page_px(14, 12));
    QString s;
    s += "QWidget { color: #1d2a44; font-size: " + body + "px; }\n";
    s += "QFrame#mediaHero, QFrame#summaryCard, QGroupBox#sectionCard, QGroupBox#innerCard { background: "
         "#ffffff; "
         "border: 1px solid #dfe7f2; border-radius: " +
         card_radius + "px; }\n";
    // The top margin makes the strip in which the group box title is drawn, and the top padding
    // keeps the content clear of it. Without the margin the title would have no room above the
    // frame.
    s += "QGroupBox#sectionCard { margin-top: " + n(page_px(9)) + "px; padding-top: " + n(page_px(9)) +
         "px; }\n";
    s += "QGroupBox#innerCard { margin-top: " + n(page_px(8)) + "px; padding-top: " + n(page_px(8)) +
         "px; }\n";
    s += "QGroupBox::title { subcontrol-origin: margin; left: " + n(page_px(10)) + "px; color: #17233b; }\n";
    s += "QTabWidget#libraryManagementTabs::pane { background: #ffffff; border: 1px solid #dfe7f2; }\n";
    s += "QTabWidget#libraryManagementTabs QTabBar::tab { background: #f6f9fd; color: #516078; min-height: " +
         n(page_px(36, 32)) + "px; min-width: " + n(page_px(146, 124)) + "px; font-weight: 600; }\n";
    // Selected and hover are equally specific, so for a selected tab under the mouse the later
    // hover rule sets the background, while the blue text from this rule stays because hover sets
    // no text colour.
    s += "QTabWidget#libraryManagementTabs QTabBar::tab:selected { background: #ffffff; color: #0b63ce; }\n";
    s += "QTabWidget#libraryManagementTabs QTabBar::tab:hover { background: #eef6ff; }\n";
    s += "QLabel#pageTitle { color: #10223d; font-size: " + title + "px; }\n";
    s += "QLabel#summaryValue { color: #10223d; font-size: " + n(page_px(17, 15)) + "px; }\n";
    s +=
        "QLabel#summaryCaption, QLabel#mutedText, QLabel#pageSubtitle { color: #657187; font-size: " + small +
        "px; }\n";
    s += "QLabel#sideSectionLabel { color: #516078; font-size: " + small +
         "px; font-weight: 700; margin-top: " + n(page_px(5)) + "px; }\n";
    s += "QLabel#formSectionTitle { color: #17233b; font-size: " + small + "px; font-weight: 700; }\n";
    s += "QLabel#statusPill { background: #eef7f1; color: #217547; border: 1px solid #cdebd7; "
         "border-radius: " +
         n(page_px(12, 8)) + "px; padding: " + n(page_px(5)) + "px " + n(page_px(12)) + "px; }\n";
    s += "QPushButton { border: 1px solid #d6e0ec; background: #f8fbff; border-radius: " + control_radius +
         "px; padding: " + pad_y + "px " + pad_x + "px; }\n";
    s += "QPushButton:hover { background: #eef5ff; }\n";
    s += "QPushButton:disabled { color: #9aa7b8; background: #f1f4f7; }\n";
    // Both bounds scale together, giving 24 to 28 px at scale 1.0 and 20 to 24 px at 0.85. The
    // zero padding replaces the general button padding, which would take up much of so small a
    // button.
    s += "QPushButton#infoButton { padding: 0px; min-width: " + n(page_px(24)) +
         "px; max-width: " + n(page_px(28)) + "px; min-height: " + n(page_px(24)) +
         "px; max-height: " + n(page_px(28)) + "px; background: #ffffff; border: 1px solid #c8d6e6; }\n";
    s += "QPushButton#infoButton:hover { background: #eef6ff; border-color: #8cbff4; }\n";
    // The floors are chosen so that the minimum height stays below the maximum: at scale 0.85 the
    // minimum is 26 raised to 28 and the maximum is 29 raised to 30.
    s += "QPushButton#tableActionButton { padding: 0px; min-width: " + n(page_px(50, 44)) +
         "px; min-height: " + n(page_px(30, 28)) + "px; max-height: " + n(page_px(34, 30)) +
         "px; background: #ffffff; color: #61708a; "
         "font-size: " +
         n(page_px(18, 15)) + "px; font-weight: 700; }\n";
    s += "QPushButton#tableActionButton:hover { color: #0b63ce; background: #eef6ff; }\n";

    // The rows are filled by position, so their order must follow the fields: variant, background,
    // border, text, hover background.
    const struct
    {
        const char* variant;
        const char* bg;
        const char* border;
        const char* text;
        const char* hover;
    } variants[] = {
        {"success", "#eaf7ee", "#8ed0a3", "#176534", "#dcf1e3"},
        {"info", "#eef6ff", "#8cbff4", "#0b61ad", "#e0eeff"},
        {"warning", "#fff6e8", "#efbd75", "#9a5b08", "#ffeed6"},
        {"danger", "#fff0f0", "#ef9a9a", "#a82929", "#ffe3e3"},
    };

    for (const auto& v : variants) {
        // Matches buttons by their dynamic property "variant". Qt does not re-evaluate such
        // selectors by itself when the property changes, so a button whose variant is switched
        // later has to be re-polished.
        s += QStringLiteral("QPushButton[variant=\"%1\"] { background: %2; border-color: %3; color: %4; }\n")
                 .arg(QLatin1String(v.variant),
                      QLatin1String(v.bg),
                      QLatin1String(v.border),
                      QLatin1String(v.text));
        // The plain button hover rule is only as specific as the variant rule and comes earlier,
        // so it loses to it. Without this rule a variant button would not change its background
        // under the mouse.
        s += QStringLiteral("QPushButton[variant=\"%1\"]:hover { background: %2; }\n")
                 .arg(QLatin1String(v.variant), QLatin1String(v.hover));
    }
    // The alternate row colour shows only in views that have alternating row colours turned on.
    s += "QTableWidget, QTableView { background: #ffffff; alternate-background-color: #f7f9fc; border: 1px "
         "solid "
         "#e1e8f2; gridline-color: #edf1f7; selection-background-color: #dbeafe; selection-color: #10223d; "
         "}\n";
    // "border: none" clears all four sides, so it has to stand before border-bottom; the other way
    // round, the line under the header would vanish.
    s += "QHeaderView::section { background: #f3f6fb; color: #283955; border: none; border-bottom: 1px solid "
         "#dfe7f2; padding: " +
         header_pad + "px; font-weight: 700; font-size: " + small + "px; }\n";
    s += "QLineEdit, QComboBox, QSpinBox { border: 1px solid #d6e0ec; border-radius: " + control_radius +
         "px; padding: " + n(page_px(5)) + "px; background: #ffffff; }\n";
    s += "QProgressBar { border: 1px solid #d6e0ec; background: #f3f6fb; min-height: " + progress_h +
         "px; text-align: center; border-radius: " + control_radius + "px; }\n";
    s += "QProgressBar::chunk { background: #22a06b; border-radius: " + control_radius + "px; }\n";
    return s;
}

// Gives no widths, radii or font sizes. The border-color entries for cards, buttons, tables and
// inputs take effect because the light rules have already given those widgets a 1px solid border.
QString dark_sheet()
{
    const ui::ThemeTokens t = ui::theme_tokens(true);
    QString s;
    s += "QFrame#mediaHero, QFrame#summaryCard, QGroupBox#sectionCard, QGroupBox#innerCard { background: " +
         tok(t, "surface") + "; border-color: " + tok(t, "border_soft") + "; }\n";
    s += "QGroupBox::title { background: " + tok(t, "surface") + "; color: " + tok(t, "title") + "; }\n";
    s += "QTabWidget#libraryManagementTabs::pane { background: " + tok(t, "surface") + "; }\n";
    s +=
        "QTabWidget#libraryManagementTabs QTabBar::tab { background: transparent; color: " + tok(t, "muted") +
        "; }\n";
    s += "QTabWidget#libraryManagementTabs QTabBar::tab:selected { background: " + tok(t, "primary_soft") +
         "; color: " + tok(t, "info_text") + "; border-color: " + tok(t, "info_border") + "; }\n";
    s += "QTabWidget#libraryManagementTabs QTabBar::tab:hover { background: " + tok(t, "hover") +
         "; color: " + tok(t, "title") + "; }\n";
    s += "QLabel#pageTitle, QLabel#summaryValue, QLabel#formSectionTitle { color: " + tok(t, "title") +
         "; }\n";
    // sideSectionLabel has a grey of its own in the light sheet but shares the muted colour here;
    // its size, weight and top margin still come from the light rule.
    s += "QLabel#summaryCaption, QLabel#mutedText, QLabel#pageSubtitle, QLabel#sideSectionLabel { color: " +
         tok(t, "muted") + "; }\n";
    s += "QPushButton { background: transparent; color: " + tok(t, "text") +
         "; border-color: " + tok(t, "border") + "; }\n";
    s += "QPushButton:hover { background: " + tok(t, "hover") + "; border-color: " + tok(t, "info_border") +
         "; }\n";
    s += "QPushButton:disabled { color: " + tok(t, "disabled_text") + "; }\n";
    // Needed although plain buttons are already transparent: the light sheet sets a white
    // background through the infoButton id, and a rule without the id cannot override that.
    s += "QPushButton#infoButton { background: transparent; }\n";
    s += "QPushButton#infoButton:hover { background: " + tok(t, "hover") + "; }\n";
    // Token names are put together from the variant name, so "success" asks for success_bg,
    // success_border and success_text. A variant added here needs all three tokens in the theme,
    // and a row in the light table for its hover colour.
    for (const char* v : {"success", "info", "warning", "danger"}) {
        const std::string base(v);
        s += QStringLiteral("QPushButton[variant=\"%1\"] { background: %2; border-color: %3; color: %4; }\n")
                 .arg(QLatin1String(v),
                      tok(t, (base + "_bg").c_str()),
                      tok(t, (base + "_border").c_str()),
                      tok(t, (base + "_text").c_str()));
    }
    s += "QTableWidget, QTableView { background: " + tok(t, "surface") +
         "; alternate-background-color: " + tok(t, "table_alt") + "; border-color: " + tok(t, "border_soft") +
         "; selection-background-color: " + tok(t, "selection_bg") +
         "; selection-color: " + tok(t, "selection_text") + "; }\n";
    s += "QHeaderView::section { background: " + tok(t, "surface_soft") + "; color: " + tok(t, "title") +
         "; }\n";
    // Progress bars join the inputs here, but their chunk is not restyled, so the green fill of
    // the light sheet carries over.
    s += "QLineEdit, QComboBox, QSpinBox, QProgressBar { background: " + tok(t, "surface_alt") +
         "; color: " + tok(t, "text") + "; border-color: " + tok(t, "border") + "; }\n";
    // These two containers have no rule by name in the light sheet; transparent, they let the
    // surface behind them show through.
    s += "QWidget#libraryButtonRow, QWidget#libraryTabPage { background: transparent; }\n";
    return s;
}

} // namespace

double page_ui_scale()
{
    return ui::ui_scale();
}

// With the rounding given in the header, page_px(10) at scale 1.25 is 12.5 and becomes 12. The
// default floor of 1 keeps a small length from rounding down to nothing.
int page_px(double value, int minimum)
{
    return ui::px(value, minimum);
}

QString media_library_style_sheet(bool dark)
{
    QString sheet = light_sheet();
    if (dark)
        sheet += dark_sheet();
    return sheet;
}

} // namespace qv::pages::media_library
