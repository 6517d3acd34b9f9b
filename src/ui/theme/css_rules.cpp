#include "ui/theme/css_rules.h"

namespace qv::ui {

std::string render_rules(const CssRules& rules)
{
    std::string out;
    out.reserve(rules.size() * 96);
    for (const CssRule& rule : rules) {
        out += rule.selectors;
        out += " {";
        for (const CssDeclaration& d : rule.declarations) {
            out += ' ';
            out += d.property;
            out += ": ";
            out += d.value;
            out += ';';
        }
        out += " }\n";
    }
    return out;
}

std::string css_px(int value)
{
    return std::to_string(value) + "px";
}

int floor_scaled(double value, double scale)
{
    return static_cast<int>(value * scale);
}

} // namespace qv::ui
