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

/// The buttons and arrows of spin boxes and combo boxes, rendered after component_rules. Once a sheet styles
/// a field's frame, Qt draws these sub-controls from the sheet alone: without rules of their own the spin
/// buttons show no arrow and the drop-down keeps a native dark edge.
/// Their arrows are the images :/qv-theme/arrow-<up|down>-<colour hex>.svg, one per token colour used. The
/// check boxes' tick is drawn here too, as :/qv-theme/check-<colour hex>.svg.
[[nodiscard]] CssRules field_button_rules(const ThemeTokens& tokens);

/// Makes the arrow images reachable under :/qv-theme (once; the library is static, so its resources are
/// registered by this call, not by a static initialiser the linker might drop).
void register_arrow_images();

/// The dynamic properties the layer's selectors read (variant, qv_primary, qv_role, qv_breadcrumb,
/// qv_text_size), taken from its rules. Qt matches a property selector when it polishes the widget, not
/// when the property changes, so a widget that carries one is polished again when the theme is refreshed.
[[nodiscard]] const std::vector<std::string>& component_state_properties();

/// The layer for theme_tokens(dark, scale), headed by a comment line; an absent argument follows the
/// application's current mode or scale.
[[nodiscard]] std::string component_override_stylesheet(std::optional<bool> dark = std::nullopt,
                                                        std::optional<double> scale = std::nullopt);

} // namespace qv::ui
