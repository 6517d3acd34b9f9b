#pragma once

#include <QString>

// The look table the Bot Tokens and Account tabs share. Thread: the GUI thread.
namespace qv::pages::settings {

/// The sheet of the current theme and scale for the tab whose root widget is named `root` (its
/// background, labels and hint boxes are scoped to it; cards, buttons, roles and tables are shared).
[[nodiscard]] QString bot_tokens_stylesheet(const QString& root);

} // namespace qv::pages::settings
