#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

/// Space, tab, CR, LF, VT or FF.
[[nodiscard]] constexpr bool is_ascii_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/// Trims ASCII blanks (is_ascii_blank) from both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

/// Removes every character of `chars` from both ends.
[[nodiscard]] std::string_view strip_chars(std::string_view text, std::string_view chars);

/// Lower-cases A-Z only; other bytes (UTF-8 included) stay as they are.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);
/// Upper-cases a-z only; other bytes (UTF-8 included) stay as they are.
[[nodiscard]] std::string to_upper_ascii(std::string_view text);
/// `&`, `<`, `>`, `"` and `'` as HTML character references (`&#x27;` for the apostrophe); every other byte,
/// UTF-8 included, as it is.
[[nodiscard]] std::string escape_html(std::string_view text);
/// The items with `separator` between them ("" for none).
[[nodiscard]] std::string join(const std::vector<std::string>& items, std::string_view separator);

} // namespace qv::text
