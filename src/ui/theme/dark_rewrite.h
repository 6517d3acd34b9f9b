#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <QColor>

/// Turns a light page style sheet into a dark one: first a fixed table of known light declarations, then a
/// rule on every colour declaration (its property, the colour's luminance and hue). Pure text functions.
namespace qv::ui {

struct ThemeTokens;

/// One pair of the replacement table: a light text (lower case) and its dark text.
struct DarkReplacement
{
    std::string_view light;
    std::string_view dark;
};

/// The 117 pairs of the replacement table, in the order they are applied.
[[nodiscard]] std::span<const DarkReplacement> dark_style_replacements();

/// Applies the replacement table in order, each source over the whole text, without regard to case.
[[nodiscard]] std::string apply_dark_replacements(std::string_view css);

/// A CSS colour: rgb()/rgba() with numbers or percentages, else what Qt reads (#rgb, #rrggbb,
/// #aarrggbb, names). An invalid colour for anything else.
[[nodiscard]] QColor css_qcolor(std::string_view raw);

/// sRGB relative luminance, 0..1; alpha is ignored.
[[nodiscard]] double relative_luminance(const QColor& color);

/// The dark text colour that keeps a colour's meaning (danger, warning, success, info, or plain text).
[[nodiscard]] std::string_view semantic_dark_foreground(const QColor& color, const ThemeTokens& dark_tokens);

/// The dark form of one colour literal of a declaration of `property_name`; `raw` when it stays.
[[nodiscard]] std::string normalize_dark_css_color(std::string_view raw,
                                                   std::string_view property_name,
                                                   const ThemeTokens& dark_tokens);

/// The colour rule applied to every colour literal of every colour declaration; other text stays.
[[nodiscard]] std::string normalize_dark_stylesheet(std::string_view css);

/// A page sheet for the mode (`dark` absent: is_dark_mode()): in the dark mode the table and then the
/// colour rule; in both modes followed by the component layer. Empty text comes back unchanged.
[[nodiscard]] std::string adapt_local_stylesheet(std::string_view css,
                                                 std::optional<bool> dark = std::nullopt);

} // namespace qv::ui
