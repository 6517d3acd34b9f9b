/*
 * Adapts a page's light style sheet to dark mode and appends the component layer in either mode.
 * In dark mode adapt_local_stylesheet first swaps the exact light declarations of a fixed table,
 * then normalize_dark_stylesheet walks the result and judges colour literals by property and
 * luminance, taking replacements from the dark theme's tokens. Both passes work on plain text,
 * without parsing selectors or blocks, and copy what they do not recognise as it stands. No state
 * changes outlive a call; the views passed between the helpers point into the sheet being read, so
 * that text must stay alive and unchanged during the pass.
 */
#include "ui/theme/dark_rewrite.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text/ascii.h"
#include "ui/theme/component_layer.h"
#include "ui/theme/theme_tokens.h"

namespace qv::ui {

namespace {

// Plain-text replacements of the light declarations pages are known to write. A source that begins with
// "color" also matches inside a longer property name (background-color: #333333 meets row 56); pages are
// written against that, so it stays.
constexpr DarkReplacement kReplacements[] = {
    {"rgba(255,255,255,20%)", "rgba(255,255,255,12%)"},                             // 1
    {"alternate-background-color: #f7f9fc", "alternate-background-color: #16233a"}, // 2
    {"alternate-background-color: #f7fbff", "alternate-background-color: #16233a"}, // 2
    {"selection-background-color: #dbeafe", "selection-background-color: #1d4ed8"}, // 3
    {"selection-color: #10223d", "selection-color: #ffffff"},                       // 4
    {"gridline-color: #edf1f7", "gridline-color: #27364f"},                         // 5
    {"gridline-color: #e0e0e0", "gridline-color: #27364f"},                         // 5
    {"background-color: #ffffff", "background-color: #172033"},                     // 6
    {"background-color: white", "background-color: #172033"},                       // 6
    {"background: #ffffff", "background: #172033"},                                 // 7
    {"background: white", "background: #172033"},                                   // 7
    {"background:#ffffff", "background:#172033"},                                   // 8
    {"background:#f7f7f7", "background:#16233a"},                                   // 9
    {"background:#eaeaea", "background:#111a2d"},                                   // 10
    {"background: #fbfdff", "background: #111a2d"},                                 // 11
    {"background: #f8fbff", "background: #0f172a"},                                 // 12
    {"background: #f7faff", "background: #111a2d"},                                 // 13
    {"background: #f8fafc", "background: #16233a"},                                 // 14
    {"background: #f7f9fc", "background: #16233a"},                                 // 14
    {"background: #f6f9fd", "background: #16233a"},                                 // 14
    {"background: #f4f8ff", "background: #1e2b43"},                                 // 15
    {"background: #f3f6fb", "background: #172033"},                                 // 16
    {"background: #f1f4f7", "background: #121a2a"},                                 // 17
    {"background: #d8e4f3", "background: #121a2a"},                                 // 17
    {"background: #eef6ff", "background: #172b4a"},                                 // 18
    {"background: #eef5ff", "background: #172b4a"},                                 // 18
    {"background: #eef4fc", "background: #172033"},                                 // 19
    {"background: #edf5ff", "background: #20314e"},                                 // 20
    {"background: #e8f2ff", "background: #20314e"},                                 // 20
    {"background:#eaf3ff", "background:#20314e"},                                   // 21
    {"background:#eaf4ff", "background:#172b4a"},                                   // 22
    {"background: #eaf4ff", "background: #172b4a"},                                 // 23
    {"background: #eaf7ee", "background: #123221"},                                 // 24
    {"background: #eaf8ef", "background: #123221"},                                 // 24
    {"background: #eef7f1", "background: #123221"},                                 // 24
    {"background: #fff0f0", "background: #3b1518"},                                 // 25
    {"background: #fff6e8", "background: #3b2a11"},                                 // 26
    {"background: #fdecec", "background: #3b1518"},                                 // 27
    {"background: #f2f7ff", "background: #172b4a"},                                 // 28
    {"background: #dcecff", "background: #1e3a5f"},                                 // 29
    {"background:#dceeff", "background:#20314e"},                                   // 30
    {"background: #dbeafe", "background: #1d4ed8"},                                 // 31
    {"border: 1px solid #dfe7f2", "border: 1px solid #33445f"},                     // 32
    {"border: 1px solid #dce6f4", "border: 1px solid #2d3b55"},                     // 33
    {"border: 1px solid #d8e3f2", "border: 1px solid #2d3b55"},                     // 33
    {"border: 1px solid #d6e0ec", "border: 1px solid #33445f"},                     // 34
    {"border: 1px solid #d9e3f1", "border: 1px solid #33445f"},                     // 34
    {"border: 1px solid #d9e6f5", "border: 1px solid #33445f"},                     // 34
    {"border: 1px solid #dde7f5", "border: 1px solid #2d3b55"},                     // 35
    {"border: 1px solid #d4e4ff", "border: 1px solid #315b96"},                     // 36
    {"border: 1px solid #cfe0f7", "border: 1px solid #315b96"},                     // 36
    {"border: 1px solid #c9def8", "border: 1px solid #315b96"},                     // 36
    {"border: 1px solid #c7d5ea", "border: 1px solid #33445f"},                     // 37
    {"border: 1px solid #bfe8cc", "border: 1px solid #2f855a"},                     // 38
    {"border: 1px solid #cdebd7", "border: 1px solid #2f855a"},                     // 38
    {"border: 1px solid #d7e1ef", "border: 1px solid #33445f"},                     // 39
    {"border: 1px solid #e1e8f2", "border: 1px solid #2d3b55"},                     // 40
    {"border:1px solid #d9e6f5", "border:1px solid #33445f"},                       // 41
    {"border-color: #e2e7ef", "border-color: #25334a"},                             // 42
    {"border-color: #d8e4f3", "border-color: #25334a"},                             // 42
    {"border-color: #dfe7f2", "border-color: #33445f"},                             // 43
    {"border-color: #dce6f4", "border-color: #2d3b55"},                             // 44
    {"border-color: #d6e0ec", "border-color: #33445f"},                             // 45
    {"border-color: #d9e3f1", "border-color: #33445f"},                             // 45
    {"border-color: #c7d5ea", "border-color: #33445f"},                             // 45
    {"border-color: #afcbfa", "border-color: #315b96"},                             // 46
    {"border-color: #8ed0a3", "border-color: #2f855a"},                             // 47
    {"border-color: #ef9a9a", "border-color: #b91c1c"},                             // 48
    {"border-color: #efbd75", "border-color: #a16207"},                             // 49
    {"border-color: #8cbff4", "border-color: #315b96"},                             // 50
    {"border-color: #c8d6e6", "border-color: #33445f"},                             // 51
    {"border-bottom-color: #ffffff", "border-bottom-color: #172033"},               // 52
    {"border-bottom-color: #dfe7f2", "border-bottom-color: #33445f"},               // 53
    {"color:#0f172a", "color:#f8fbff"},                                             // 54
    {"color: #10223d", "color: #f8fbff"},                                           // 55
    {"color: #101b31", "color: #f8fbff"},                                           // 55
    {"color: #0f172a", "color: #f8fbff"},                                           // 55
    {"color: #162033", "color: #e5eefc"},                                           // 56
    {"color: #17233b", "color: #e5eefc"},                                           // 56
    {"color: #1e2b45", "color: #e5eefc"},                                           // 56
    {"color: #1d2a44", "color: #e5eefc"},                                           // 56
    {"color: #1f2a3e", "color: #e5eefc"},                                           // 56
    {"color: #1f2d3d", "color: #e5eefc"},                                           // 56
    {"color: #333333", "color: #e5eefc"},                                           // 56
    {"color:#333333", "color:#e5eefc"},                                             // 57
    {"color: #13213a", "color: #e5eefc"},                                           // 58
    {"color: #142033", "color: #e5eefc"},                                           // 58
    {"color:#142033", "color:#e5eefc"},                                             // 59
    {"color:#14375f", "color:#bfdbfe"},                                             // 60
    {"color: #14375f", "color: #bfdbfe"},                                           // 61
    {"color: #283955", "color: #dbe7f8"},                                           // 62
    {"color: #34425c", "color: #dbe7f8"},                                           // 62
    {"color: #334155", "color: #c0cdea"},                                           // 63
    {"color: #40506b", "color: #c0cdea"},                                           // 63
    {"color: #516078", "color: #c0cdea"},                                           // 63
    {"color: #526077", "color: #c0cdea"},                                           // 63
    {"color: #53627a", "color: #c0cdea"},                                           // 63
    {"color: #556176", "color: #c0cdea"},                                           // 63
    {"color: #56637a", "color: #c0cdea"},                                           // 63
    {"color: #61708a", "color: #c0cdea"},                                           // 63
    {"color: #62728a", "color: #c0cdea"},                                           // 63
    {"color: #64748b", "color: #c0cdea"},                                           // 63
    {"color:#64748b", "color:#c0cdea"},                                             // 64
    {"color: #657187", "color: #c0cdea"},                                           // 65
    {"color: #6b7688", "color: #c0cdea"},                                           // 65
    {"color: #7890ad", "color: #7f8fa8"},                                           // 66
    {"color: #9aa7b8", "color: #7f8fa8"},                                           // 66
    {"color: #0b63ce", "color: #7db4ff"},                                           // 67
    {"color: #0b63db", "color: #7db4ff"},                                           // 67
    {"color: #0b61ad", "color: #93c5fd"},                                           // 68
    {"color: #0b55bd", "color: #93c5fd"},                                           // 68
    {"color: #0f376c", "color: #bfdbfe"},                                           // 69
    {"color: #0b7a3b", "color: #86efac"},                                           // 70
    {"color: #176534", "color: #86efac"},                                           // 70
    {"color: #217547", "color: #86efac"},                                           // 70
    {"color: #a82929", "color: #fca5a5"},                                           // 71
    {"color: #9a5b08", "color: #facc15"},                                           // 72
};

// Folds only A to Z, so other bytes, such as those of UTF-8 text, pass unchanged and the result
// does not depend on the locale.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The hyphen does not count as a word character here. normalize_dark_stylesheet therefore tests
// for it separately when it looks for the start of a property name.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// Case-free match of the lower-case `word` at `pos`.
bool matches_at(std::string_view text, std::size_t pos, std::string_view word)
{
    // Checked first so that the loop cannot read past the end when a word is tried close to the
    // end of the sheet. Only the text is folded below, so an upper-case letter in `word` would
    // never match.
    if (pos + word.size() > text.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[pos + i]) != word[i])
            return false;
    return true;
}

std::optional<double> number(std::string_view s)
{
    s = text::trim_ascii(s);
    // from_chars accepts a leading minus but no plus, so the plus is taken off by hand.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be one number: "12px" stops at the p and is refused, as are empty text
    // and the "inf" and "nan" that from_chars itself would accept.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

/// One part of rgb()/rgba(): a percentage is scaled by 2.55; `unit_alpha` scales plain numbers up to 1.
std::optional<int> channel(std::string_view part, bool unit_alpha)
{
    part = text::trim_ascii(part);
    double value = 0;
    // A percentage means the same for a colour part and for alpha: "50%" gives 127.5 and "20%"
    // gives 51.
    if (!part.empty() && part.back() == '%') {
        const auto n = number(part.substr(0, part.size() - 1));
        if (!n)
            return std::nullopt;
        value = *n * 2.55;
    } else {
        const auto n = number(part);
        if (!n)
            return std::nullopt;
        // Alpha may be written as a fraction or on the 0 to 255 scale, and the value decides
        // which: "0.5" gives 127.5, "1" counts as a full fraction and gives 255, "128" stays 128.
        // For red, green and blue a "1" stays 1.
        value = (unit_alpha && *n <= 1.0) ? *n * 255.0 : *n;
    }
    // The bounds keep each part in the range QColor accepts: "300" ends as 255 and "-5" as 0.
    return std::clamp(near(value), 0, 255);
}

// Splits the text between the brackets at its commas and converts part by part. One bad part makes
// the whole colour invalid, and normalize_dark_css_color then leaves the literal as the page wrote
// it.
QColor parse_rgb(std::string_view inner)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = inner.find(',', start);
        parts.push_back(
            inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // The number of parts alone decides whether alpha is given, not the function name, and it also
    // bounds the index into `values`. Empty brackets yield one empty part and fail here; "1,2,3,"
    // yields an empty fourth part, which channel refuses.
    if (parts.size() != 3 && parts.size() != 4)
        return {};
    // Alpha starts at 255, so a colour with three parts is opaque.
    int values[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto v = channel(parts[i], i == 3);
        if (!v)
            return {};
        values[i] = *v;
    }
    return QColor(values[0], values[1], values[2], values[3]);
}

// Declarations whose colours the rule rewrites, longest first so that a longer name wins at one place.
constexpr std::string_view kColorProperties[] = {
    "selection-background-color",
    "alternate-background-color",
    "selection-background",
    "alternate-background",
    "border-bottom-color",
    "border-right-color",
    "border-left-color",
    "border-top-color",
    "background-color",
    "selection-color",
    "alternate-color",
    "gridline-color",
    "border-bottom",
    "border-right",
    "border-color",
    "border-left",
    "border-top",
    "background",
    "border",
    "color",
};

// A declaration found in the sheet. The property is a view into the sheet's text, and the value is
// the half-open range from value_begin to value_end, as offsets into the same text; the closing
// semicolon or brace lies outside it.
struct Declaration
{
    std::string_view property; // as written
    std::size_t value_begin;
    std::size_t value_end;
};

/// A colour declaration starting at `pos`: property, optional blanks, colon, optional blanks, value up to
/// the next semicolon or brace.
std::optional<Declaration> declaration_at(std::string_view css, std::size_t pos)
{
    for (std::string_view name : kColorProperties) {
        if (!matches_at(css, pos, name))
            continue;
        std::size_t i = pos + name.size();
        while (i < css.size() && is_blank(css[i]))
            ++i;
        // A matching name without a colon behind it is only the start of another property, so the
        // search goes on. In "border-radius: 4px" the name "border" matches but meets a hyphen, no
        // other name fits, and the result is empty.
        if (i >= css.size() || css[i] != ':')
            continue;
        ++i;
        while (i < css.size() && is_blank(css[i]))
            ++i;
        std::size_t end = i;
        // The end of the sheet also ends a value, so a last declaration without a semicolon is
        // still found.
        while (end < css.size() && css[end] != ';' && css[end] != '{' && css[end] != '}')
            ++end;
        return Declaration{css.substr(pos, name.size()), i, end};
    }
    return std::nullopt;
}

/// Length of a colour literal at `pos` of `value` (0 when none starts there).
std::size_t color_literal_at(std::string_view value, std::size_t pos)
{
    // Keeps rgb() and the colour names from being found in the middle of a longer word. Callers
    // pass a `pos` inside `value`, since the next line reads that character unchecked.
    const bool word_start = pos == 0 || !is_word_char(value[pos - 1]);
    if (value[pos] == '#') {
        std::size_t n = 0;
        while (pos + 1 + n < value.size() && is_hex(value[pos + 1 + n]))
            ++n;
        // The hex run must end at a word boundary; a longer run is no literal at all.
        const bool boundary = pos + 1 + n >= value.size() || !is_word_char(value[pos + 1 + n]);
        // The length includes the hash sign: "#fff" gives 4 and "#ffffff" gives 7.
        return (boundary && (n == 3 || n == 5 || n == 6 || n == 8)) ? n + 1 : 0;
    }
    if (!word_start)
        return 0;
    for (std::string_view fn : {std::string_view("rgba("), std::string_view("rgb(")}) {
        if (matches_at(value, pos, fn)) {
            // The literal runs up to and including the bracket, so "rgb(1,2,3)" gives 10. Without
            // a closing bracket there is no literal, and the text is copied character by
            // character.
            const std::size_t close = value.find(')', pos + fn.size());
            return close == std::string_view::npos ? 0 : close + 1 - pos;
        }
    }
    for (std::string_view word : {std::string_view("white"), std::string_view("black")}) {
        const std::size_t end = pos + word.size();
        // The word has to end here too; otherwise "whitesmoke" would be cut into a replaced
        // "white" and a leftover "smoke".
        if (matches_at(value, pos, word) && (end >= value.size() || !is_word_char(value[end])))
            return word.size();
    }
    return 0;
}

// Copies the value to `out` and exchanges only its colour literals, so in "1px solid #dfe7f2" the
// width and style survive. A value with several colours, such as a gradient, has each literal
// judged on its own, under the same property.
void append_normalized_value(std::string& out,
                             std::string_view value,
                             std::string_view property,
                             const ThemeTokens& tokens)
{
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t n = color_literal_at(value, i);
        if (n == 0) {
            out += value[i++];
            continue;
        }
        out += normalize_dark_css_color(value.substr(i, n), property, tokens);
        i += n;
    }
}

} // namespace

// The span views a constant table that lives as long as the program, in the order in which
// apply_dark_replacements works through it.
std::span<const DarkReplacement> dark_style_replacements()
{
    return kReplacements;
}

std::string apply_dark_replacements(std::string_view css)
{
    std::string text(css);
    // The search runs on a lower-case copy while the output is cut from the original, so "#FFFFFF"
    // is found and the case of the remaining text is kept. Folding changes no lengths; both
    // strings get the same edits in every round, so an offset found in one holds in the other.
    std::string folded = text::to_lower_ascii(css);
    // Each row runs over the whole text before the next begins, so order matters:
    // "selection-color: #10223d" must be handled before the shorter "color: #10223d", which also
    // occurs inside it and would give #f8fbff instead of #ffffff. A later row also sees what
    // earlier rows wrote.
    for (const DarkReplacement& r : kReplacements) {
        std::size_t at = folded.find(r.light);
        if (at == std::string::npos)
            continue;
        std::string next_text;
        std::string next_folded;
        next_text.reserve(text.size());
        next_folded.reserve(text.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = folded.find(r.light, from)) {
            next_text.append(text, from, at - from);
            next_folded.append(folded, from, at - from);
            next_text += r.dark;
            next_folded += r.dark; // replacements are lower case already
            // Continuing behind the match keeps a row from searching its own replacement again,
            // and so from looping on it.
            from = at + r.light.size();
        }
        next_text.append(text, from);
        next_folded.append(folded, from);
        text.swap(next_text);
        folded.swap(next_folded);
    }
    return text;
}

// Reads rgb() and rgba() itself, because QColor's named-colour parser does not take them, and
// leaves hash forms and colour names to Qt. Text that cannot be read gives an invalid colour, so
// callers test isValid before using it.
QColor css_qcolor(std::string_view raw)
{
    const std::string_view s = text::trim_ascii(raw);
    for (std::string_view fn : {std::string_view("rgba("), std::string_view("rgb(")}) {
        if (matches_at(s, 0, fn)) {
            // The prefix has matched, so the text is not empty and back() may be read.
            if (s.back() != ')')
                return {};
            return parse_rgb(s.substr(fn.size(), s.size() - fn.size() - 1));
        }
    }
    QColor color;
    // Qt reads eight hex digits as #AARRGGBB, alpha first. The length is passed along because a
    // view need not end in a null character.
    color.setNamedColor(QString::fromLatin1(s.data(), static_cast<int>(s.size())));
    return color;
}

// Undoes the sRGB curve for each channel and adds the results by the eye's sensitivity, from 0 for
// black to 1 for white. The scale is not linear in the hex value: #808080 comes to about 0.22, not
// 0.5, which matters when a threshold is changed. Alpha plays no part.
double relative_luminance(const QColor& color)
{
    const auto linear = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.red()) + 0.7152 * linear(color.green()) + 0.0722 * linear(color.blue());
}

// Keeps the meaning of a dark text colour by choosing a token of the same hue family. For example,
// #a82929 has hue 0 and becomes danger_text, #9a5b08 about 34 and warning_text, #0b7a3b about 146
// and success_text, #0b63ce about 213 and info_text.
std::string_view semantic_dark_foreground(const QColor& color, const ThemeTokens& tokens)
{
    const double hue = color.hsvHueF() * 360.0;
    // Greys have no hue, which Qt reports as -1, and in weak colours the hue says little; both
    // become ordinary text. This must come before the hue ranges, where -1 would pass as red.
    if (color.hsvSaturationF() < 0.55 || color.hsvHue() < 0)
        return tokens.color("text");
    // Red lies on both sides of 0 on the colour circle, hence the two-sided test.
    if (hue < 24 || hue >= 335)
        return tokens.color("danger_text");
    if (hue < 70)
        return tokens.color("warning_text");
    if (hue < 170)
        return tokens.color("success_text");
    return tokens.color("info_text");
}

// Returns the text to put in place of one literal: a token colour, or `raw` itself when the colour
// cannot be read or already suits a dark page. What counts as suitable depends on the property,
// since a light colour is wrong for a background but right for text.
std::string
normalize_dark_css_color(std::string_view raw, std::string_view property_name, const ThemeTokens& tokens)
{
    const QColor color = css_qcolor(raw);
    // A mostly transparent colour is a tint over whatever lies below, and an opaque token would
    // hide that. "rgba(255,255,255,20%)" has alpha 51 and stays as written.
    if (!color.isValid() || color.alpha() < 96)
        return std::string(raw);
    const double l = relative_luminance(color);
    const std::string property = text::to_lower_ascii(property_name);
    // Backgrounds come first because names such as "selection-background-color" also end in
    // "color" and would otherwise reach the text rule. The lighter the original, the closer to the
    // plain surface: white (1.0) becomes surface, #eeeeee (about 0.86) surface_alt, #dddddd (about
    // 0.72) surface_soft, while #cccccc (about 0.60) stays.
    if (property.find("background") != std::string::npos) {
        if (l >= 0.94)
            return std::string(tokens.color("surface"));
        if (l >= 0.82)
            return std::string(tokens.color("surface_alt"));
        if (l >= 0.62)
            return std::string(tokens.color("surface_soft"));
        return std::string(raw);
    }
    // Also ahead of the text rule, because "border-color" and "gridline-color" end in "color". The
    // limit is lower than for backgrounds: #cccccc, at about 0.60, is replaced here.
    if (property.find("border") != std::string::npos || property.find("gridline") != std::string::npos)
        return l >= 0.55 ? std::string(tokens.color("border")) : std::string(raw);
    // What is left is text, such as "color" and "selection-color", and only dark text is changed:
    // #333333 (about 0.03) becomes the text token, #aaaaaa (about 0.40) stays.
    if (property.ends_with("color") && l <= 0.34)
        return std::string(semantic_dark_foreground(color, tokens));
    return std::string(raw);
}

// Walks the sheet once from front to back, copying characters until a colour declaration starts
// and then rewriting its value. Output is never read again, so a token colour just written is not
// judged a second time.
std::string normalize_dark_stylesheet(std::string_view css)
{
    if (css.empty())
        return {};
    // Only colours are read from these tokens, so the fixed scale of 1.0 does not affect the
    // result.
    const ThemeTokens tokens = theme_tokens(true, 1.0);
    std::string out;
    out.reserve(css.size());
    std::size_t i = 0;
    while (i < css.size()) {
        // A name counts only at its own start. Without the hyphen test, the "color" in
        // "outline-color" would be taken for a text colour, although that property is not in the
        // list.
        const bool boundary = i == 0 || !(is_word_char(css[i - 1]) || css[i - 1] == '-');
        const char c = lower(css[i]);
        // A cheap filter that saves trying every name at every character. It holds the first
        // letters of all names in kColorProperties, so a new name that starts with another letter
        // must be added here as well, or it will never be found.
        const auto decl = (boundary && (c == 'b' || c == 'c' || c == 's' || c == 'a' || c == 'g'))
                              ? declaration_at(css, i)
                              : std::nullopt;
        if (!decl) {
            out += css[i++];
            continue;
        }
        // The name, the colon and the blanks go out exactly as the page wrote them.
        out.append(css, i, decl->value_begin - i);
        append_normalized_value(
            out, css.substr(decl->value_begin, decl->value_end - decl->value_begin), decl->property, tokens);
        // Resumes at the semicolon or brace, which the next round copies. The value ends behind a
        // non-empty name, so every round moves forward and the loop ends.
        i = decl->value_end;
    }
    return out;
}

// An empty sheet stays empty and does not receive the component layer either, so a widget without
// local styles gets none from here.
std::string adapt_local_stylesheet(std::string_view css, std::optional<bool> dark)
{
    if (css.empty())
        return {};
    // The mode is settled once and handed on below, so the page's colours and the layer's cannot
    // come from different modes.
    const bool d = dark ? *dark : is_dark_mode();
    // The table goes first because it matches the light values as written; after the luminance
    // rule many of them would already be token colours and no row would find them. In light mode
    // the sheet is copied unchanged.
    std::string out = d ? normalize_dark_stylesheet(apply_dark_replacements(css)) : std::string(css);
    // Appended after the rewriting, so the layer's own colours are not judged again, and at the
    // end, so that its rules win over page rules of equal specificity.
    out += component_override_stylesheet(d);
    return out;
}

} // namespace qv::ui
