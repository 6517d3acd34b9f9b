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
/// The attribute that selects the dark rules of quiverly_theme_sheet: the dark-mode property, true on the
/// root of the widget's window.
[[nodiscard]] std::string dark_scope_attribute();
/// Both modes in one application sheet, so a mode switch never replaces it: the light sheet as it is, then
/// the dark sheet with every selector limited to widgets whose root carries the dark-mode property. Each
/// dark rule beats its light twin and the dark rules keep their order, so a dark window resolves exactly
/// as under quiverly_stylesheet(scale, true) and a light one as under quiverly_stylesheet(scale, false).
[[nodiscard]] std::string quiverly_theme_sheet(double scale = 1.0);
[[nodiscard]] std::string dark_theme_overrides(double scale = 1.0);
[[nodiscard]] std::string legacy_settings_stylesheet(double scale = 1.0);

} // namespace qv::ui
