#pragma once

#include <string_view>

#include <QString>

#include "ui/icon_helpers.h"
#include "ui/theme/theme_tokens.h"

class QFrame;
class QPushButton;
class QTabWidget;

// One look for the pages of the Bot section: a centred sub-tab bar, a page header, a framed panel and a
// button with an icon and a colour role. The bot pages take px and the icons from here too. Thread: GUI.
namespace qv::pages::bot_users {

using ui::make_icon;
using ui::px;
using ui::set_button_icon;

/// Restyles the tab widget in place (object name botSubtabs, centred bar).
void apply_bot_tabs_style(QTabWidget* tabs);

/// A header frame (botHero): the key's icon, the title and the word-wrapped subtitle. An unknown key shows
/// an empty icon square.
[[nodiscard]] QFrame*
bot_header(const QString& title, const QString& subtitle, std::string_view icon_key = "bot");

/// A frame (botPanel) with a vertical layout for the caller to fill; a title, when given, is its first item.
[[nodiscard]] QFrame* panel(const QString& title = {});

/// A push button carrying `qv_role` for the theme and the key's icon (none for an unknown key).
[[nodiscard]] QPushButton*
icon_button(const QString& text, std::string_view icon_key, std::string_view role = "neutral");

} // namespace qv::pages::bot_users
