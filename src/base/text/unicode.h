#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Unicode transforms on UTF-8 text (ICU). Invalid UTF-8 never fails: each ill-formed
// sequence is read as U+FFFD, so the result is always valid UTF-8. Texts are cut at 2 GiB
// (ICU lengths are 32-bit). Thread-safe.

/// Full Unicode case folding, as for caseless matching ("Straße" -> "strasse", "ΣΑΣ" -> "σασ").
[[nodiscard]] std::string casefold(std::string_view text);

/// Full Unicode lower-casing ("İ" -> "i̇"); for display rules, casefold for comparisons.
[[nodiscard]] std::string to_lower(std::string_view text);

/// Full Unicode upper-casing ("straße" -> "STRASSE").
[[nodiscard]] std::string to_upper(std::string_view text);
/// Every letter that follows no other letter in title case, every other letter in lower case: digits and
/// signs separate words ("the 1st it's" -> "The 1St It'S", "ǆemal" -> "ǅemal").
[[nodiscard]] std::string title_case(std::string_view text);
/// Compatibility decomposition (NFKD): "ﬁ" -> "fi", "è" -> "e" + U+0300.
[[nodiscard]] std::string nfkd(std::string_view text);

/// NFKD with every non-spacing mark (general category Mn) removed: "Crème Brûlée" -> "Creme Brulee".
[[nodiscard]] std::string nfkd_without_marks(std::string_view text);

/// A letter of any alphabet (Unicode alphabetic).
[[nodiscard]] bool is_letter(char32_t cp);

/// Python's str.isspace() set: the Unicode white space that trim_unicode removes.
[[nodiscard]] bool is_python_space(char32_t cp);

/// Trims the characters Python's str.strip() removes (Unicode white space) from both ends; for ASCII
/// blanks only, trim_ascii (text/ascii.h).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

/// trim_unicode's result as a string of its own.
[[nodiscard]] inline std::string trimmed_unicode(std::string_view text)
{
    return std::string(trim_unicode(text));
}

} // namespace qv::text
