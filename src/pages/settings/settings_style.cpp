#include "pages/settings/settings_style.h"

#include <string>
#include <string_view>

#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {

namespace {

QString token_colour(const ui::ThemeTokens& tokens, const char* name)
{
    const std::string_view value = tokens.color(name);
    return QString::fromUtf8(value.data(), static_cast<int>(value.size()));
}

} // namespace

QString bot_tokens_stylesheet(const QString& root)
{
    const ui::ThemeTokens t = ui::theme_tokens(ui::is_dark_mode());
    const auto c = [&t](const char* name) {
        return token_colour(t, name);
    };
    const auto n = [](int v) {
        return QString::number(v);
    };
    QString sheet;
    sheet += QStringLiteral("QWidget#%1 { background: %2; color: %3; }").arg(root, c("app_bg"), c("text"));
    sheet +=
        QStringLiteral(" QGroupBox#sectionCard { background: %1; border: 1px solid %2; border-radius: %3px;"
                       " margin-top: 14px; padding-top: 8px; }")
            .arg(c("surface"), c("border_soft"), n(ui::px(8, 6)));
    sheet += QStringLiteral(" QGroupBox#sectionCard::title { color: %1; font-weight: 600; font-size: %2px;"
                            " subcontrol-origin: margin; left: 10px; }")
                 .arg(c("title"), n(ui::px(12, 11)));
    sheet += QStringLiteral(" QGroupBox#sectionCard QPushButton { border: 1px solid %1; border-radius: %2px;"
                            " background: %3; padding: 4px 10px; } QGroupBox#sectionCard QPushButton:hover {"
                            " background: %4; }")
                 .arg(c("border"), n(ui::px(7, 5)), c("surface_soft"), c("hover"));
    for (const char* role : {"success", "info", "danger"}) {
        const QString r = QString::fromLatin1(role);
        sheet += QStringLiteral(
                     " QPushButton[qv_role=\"%1\"] { background: %2; border: 1px solid %3; color: %4; }")
                     .arg(r,
                          c((std::string(role) + "_bg").c_str()),
                          c((std::string(role) + "_border").c_str()),
                          c((std::string(role) + "_text").c_str()));
    }
    sheet +=
        QStringLiteral(" QTableWidget { background: %1; alternate-background-color: %2; gridline-color: %3;"
                       " border: 1px solid %3; selection-background-color: %4; selection-color: %5; }"
                       " QHeaderView::section { background: %6; font-weight: 600; }")
            .arg(c("surface"),
                 c("table_alt"),
                 c("border_soft"),
                 c("selection_bg"),
                 c("selection_text"),
                 c("surface_soft"));
    // Labels sit on their card's colour; only the hint boxes draw their own.
    sheet += QStringLiteral(" QWidget#%1 QLabel { background: transparent; }").arg(root);
    sheet += QStringLiteral(" QWidget#%7 QLabel#hintText, QDialog#botTokenPicker QLabel#hintText,"
                            " QDialog#accountSwitchDialog QLabel#hintText { "
                            "color: %1; background: %2; border: 1px solid %3; border-radius: %4px;"
                            " padding: %5px %6px; }")
                 .arg(c("muted"),
                      c("surface_alt"),
                      c("border_soft"),
                      n(ui::px(8, 6)),
                      n(ui::px(8, 6)),
                      n(ui::px(10, 8)),
                      root);
    sheet +=
        QStringLiteral(" QPushButton#infoDot { border-radius: %1px; background: %2; border: 1px solid %3;"
                       " color: %4; font-weight: 700; }")
            .arg(n(ui::px(14, 12)), c("info_bg"), c("info_border"), c("info_text"));
    sheet +=
        QStringLiteral(" QFrame#botHero, QFrame#botMetricCard, QFrame#prioritySummaryCard { background: %1;"
                       " border: 1px solid %2; border-radius: %3px; }")
            .arg(c("surface"), c("border_soft"), n(ui::px(8, 6)));
    sheet += QStringLiteral(" QLabel#botHeroTitle { color: %1; font-size: %2px; font-weight: 800; }"
                            " QLabel#botMetricValue { color: %1; font-size: %2px; font-weight: 700; }")
                 .arg(c("title"), n(ui::px(20, 16)));
    sheet += QStringLiteral(" QLabel#botHeroText { color: %1; font-size: %2px; }"
                            " QLabel#botMetricLabel { color: %1; font-size: %3px; }")
                 .arg(c("muted"), n(ui::px(12, 11)), n(ui::px(11, 10)));
    sheet += QStringLiteral(" QLabel#channelBotTitle { color: %1; font-size: %2px; font-weight: 700; }")
                 .arg(c("title"), n(ui::px(14, 12)));
    sheet +=
        QStringLiteral(" QPushButton#primaryBotFixButton { background: %1; border: 1px solid %2; color: %3;"
                       " border-radius: %4px; font-size: %5px; font-weight: 800; padding: %6px %7px; }")
            .arg(c("success_bg"),
                 c("success_border"),
                 c("success_text"),
                 n(ui::px(8, 6)),
                 n(ui::px(14, 12)),
                 n(ui::px(10, 8)),
                 n(ui::px(16, 12)));
    sheet += QStringLiteral(
                 " QPushButton#flatToolButton { background: %1; border: 1px solid %2; border-radius: %3px;"
                 " font-weight: 600; padding: %4px %5px; }")
                 .arg(c("surface_soft"), c("border"), n(ui::px(7, 5)), n(ui::px(7, 5)), n(ui::px(10, 8)));
    sheet += QStringLiteral(" QTabWidget#botAdvancedTabs::pane { border: 1px solid %1; border-radius: %2px;"
                            " background: %3; }")
                 .arg(c("border_soft"), n(ui::px(8, 6)), c("surface"));
    sheet += QStringLiteral(" QTableWidget#channelBotPermissionTable { font-size: %1px; }"
                            " QTableWidget#channelBotPermissionTable::item { padding: %2px %3px; }")
                 .arg(n(ui::px(12, 11)), n(ui::px(6, 5)), n(ui::px(7, 5)));
    sheet += QStringLiteral(" QLabel#priorityPageTitle { font-size: %1px; font-weight: 800; color: %2; }")
                 .arg(n(ui::px(20, 16)), c("title"));
    sheet += QStringLiteral(" QLabel#priorityIntro { color: %1; font-size: %2px; }")
                 .arg(c("muted"), n(ui::px(12, 11)));
    sheet += QStringLiteral(" QLabel#priorityWarning { background: %1; border: 1px solid %2; color: %3;"
                            " border-radius: %4px; font-weight: 600; padding: 6px 8px; }")
                 .arg(c("warning_bg"), c("warning_border"), c("warning_text"), n(ui::px(8, 6)));
    sheet += QStringLiteral(" QLabel#prioritySummaryValue { font-size: %1px; font-weight: 800; color: %2; }"
                            " QLabel#prioritySummaryLabel { color: %3; font-size: %4px; font-weight: 600; }")
                 .arg(n(ui::px(18, 15)), c("title"), c("muted"), n(ui::px(11, 10)));
    sheet += QStringLiteral(" QLabel#priorityRoleLabel { color: %1; font-weight: 700; }"
                            " QLabel#priorityRecommended { color: %2; font-size: %3px; }")
                 .arg(c("title"), c("muted"), n(ui::px(11, 10)));
    return sheet;
}
} // namespace qv::pages::settings
