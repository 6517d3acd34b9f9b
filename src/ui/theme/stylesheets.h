#pragma once

#include <string>

#include "ui/theme/css_rules.h"

/// The application style sheet (base layer, dark overrides, component layer) and the older light sheet
/// the application entry falls back to. Pure functions of their arguments.
namespace qv::ui {

/// The 79 rules of the base layer for a normalised scale: fixed light colours, metrics of their own.
[[nodiscard]] CssRules base_layer_rules(double scale);
/// The 38 dark overrides, appended after the base layer in the dark mode only.
[[nodiscard]] CssRules dark_override_rules(double scale);
/// The 18 rules of the legacy light sheet.
[[nodiscard]] CssRules legacy_settings_rules(double scale);

/// Base layer + (dark only) dark overrides + component layer, for the normalised `scale`.
[[nodiscard]] std::string quiverly_stylesheet(double scale = 1.0, bool dark = false);
[[nodiscard]] std::string dark_theme_overrides(double scale = 1.0);
[[nodiscard]] std::string legacy_settings_stylesheet(double scale = 1.0);

} // namespace qv::ui
