/*
 * Turns rule tables into style-sheet text and can first narrow them to widgets marked by an
 * attribute. scope_rules splits each selector list, writes two narrowed forms of every selector
 * and returns a new table, which render_rules can print like any other. Nothing here keeps state;
 * the split pieces are views into the rule's own string, which must outlive them.
 */
#include "ui/theme/css_rules.h"

namespace qv::ui {

namespace {

/// The selectors of a list, split at the commas outside brackets and quotes, without surrounding blanks.
std::vector<std::string_view> split_selectors(std::string_view list)
{
    std::vector<std::string_view> out;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    const auto push = [&](std::size_t end) {
        std::string_view one = list.substr(start, end - start);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\n'))
            one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\n'))
            one.remove_suffix(1);
        if (!one.empty())
            out.push_back(one);
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        // Inside quotes only the same quote character counts, so a comma or bracket in
        // `[text="a,b]"]` neither splits the list nor changes the depth.
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '(') {
            ++depth;
        } else if (c == ']' || c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            push(i);
            start = i + 1;
        }
    }
    // The last selector has no comma after it. push drops a blank piece, so a trailing comma adds
    // no empty selector.
    push(list.size());
    return out;
}

/// Where an attribute goes in the selector's first compound: after its type, id and classes, before its
/// first attribute, pseudo-state or sub-control (or at its end).
std::size_t first_compound_insertion(std::string_view selector)
{
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        if (c == ':' || c == '[' || c == ' ' || c == '>')
            return i;
    }
    return selector.size();
}

} // namespace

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

CssRules scope_rules(const CssRules& rules, std::string_view attribute)
{
    CssRules out;
    out.reserve(rules.size());
    for (const CssRule& rule : rules) {
        std::string selectors;
        for (const std::string_view one : split_selectors(rule.selectors)) {
            if (!selectors.empty())
                selectors += ", ";
            selectors.append(attribute).append(" ").append(one);
            // With `[a="b"]`, `QLabel:hover` becomes `[a="b"] QLabel:hover, QLabel[a="b"]:hover`:
            // the first form reaches descendants, the second the marked widget itself.
            const std::size_t at = first_compound_insertion(one);
            selectors.append(", ").append(one.substr(0, at)).append(attribute).append(one.substr(at));
        }
        out.push_back({std::move(selectors), rule.declarations});
    }
    return out;
}

std::string css_px(int value)
{
    return std::to_string(value) + "px";
}

// The cast drops the fraction: 13 at 1.25 is 16.25 and gives 16.
int floor_scaled(double value, double scale)
{
    return static_cast<int>(value * scale);
}

} // namespace qv::ui
