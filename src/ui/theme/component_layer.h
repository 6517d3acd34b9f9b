#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/theme/css_rules.h"

/// The component layer: the one contract for the reusable controls of every page, built from the theme
/// tokens and appended last to the application sheet and to every adapted page sheet.
namespace qv::ui {

struct ThemeTokens;

/// The 64 rules of the layer for one token set.
[[nodiscard]] CssRules component_rules(const ThemeTokens& tokens);

/// The dynamic properties the layer's selectors read (variant, qv_primary, qv_role, qv_breadcrumb,
/// qv_text_size), taken from its rules. Qt matches a property selector when it polishes the widget, not
/// when the property changes, so a widget that carries one is polished again when the theme is refreshed.
[[nodiscard]] const std::vector<std::string>& component_state_properties();

/// The layer for theme_tokens(dark, scale), headed by a comment line; an absent argument follows the
/// application's current mode or scale.
[[nodiscard]] std::string component_override_stylesheet(std::optional<bool> dark = std::nullopt,
                                                        std::optional<double> scale = std::nullopt);

} // namespace qv::ui
