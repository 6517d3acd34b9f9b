#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::ui {

/// One declaration of a style-sheet rule, rendered as `property: value;`.
struct CssDeclaration
{
    std::string property;
    std::string value;
};

/// One rule: its selector list as written and its declarations in order.
struct CssRule
{
    std::string selectors;
    std::vector<CssDeclaration> declarations;
};

using CssRules = std::vector<CssRule>;
using CssDeclarationList = std::vector<CssDeclaration>;

/// The one renderer of the kit's rule tables: one line per rule, declarations in table order.
[[nodiscard]] std::string render_rules(const CssRules& rules);

/// The rules with every selector limited to widgets under (or being) one that carries `attribute`, such as
/// `[name="true"]`: each selector becomes `attribute selector, first-compound-with-attribute rest`. Every
/// selector gains exactly one attribute, so the rules keep their order of precedence among themselves and
/// each beats its unlimited twin.
[[nodiscard]] CssRules scope_rules(const CssRules& rules, std::string_view attribute);

/// A pixel length as the sheets write it: "12px".
[[nodiscard]] std::string css_px(int value);

/// ⌊value × scale⌋, the integer part the sheets' metrics use (the product is never negative).
[[nodiscard]] int floor_scaled(double value, double scale);

} // namespace qv::ui
