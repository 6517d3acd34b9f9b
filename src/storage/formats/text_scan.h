#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::storage::formats {

// Small UTF-8 helpers shared by the caption and multipart readers.

/// Full case folding with an ASCII fast path (the common case for keys and names).
[[nodiscard]] std::string fold_case(std::string_view text);

/// Replaces CR, LF, every other C0/C1 control, DEL and the Unicode line/paragraph separators with a blank:
/// a value written into a caption line can never start another line.
[[nodiscard]] std::string one_line(std::string_view text);

/// The last component after '/' (and '\' on Windows).
[[nodiscard]] std::string_view last_path_component(std::string_view text);

} // namespace qv::storage::formats

namespace qv::storage::formats {

/// The text without Unicode white space, '_' and '-' (for compact caption keys).
[[nodiscard]] std::string without_separators(std::string_view text);

/// A run of Unicode decimal digits (any script) as a number; nullopt when empty, not digits or over int64.
[[nodiscard]] std::optional<std::int64_t> parse_unicode_digits(std::string_view digits);

/// Position after the Unicode white space starting at `pos`.
[[nodiscard]] std::size_t skip_space(std::string_view text, std::size_t pos);
/// Position after the run of Unicode decimal digits starting at `pos`.
[[nodiscard]] std::size_t skip_digits(std::string_view text, std::size_t pos);
/// Start of the run of Unicode decimal digits that ends the text (text.size() when there is none).
[[nodiscard]] std::size_t trailing_digits_start(std::string_view text);
/// Start of the code point that ends at `end` (end > 0), or end - 1 for an ill-formed tail byte.
[[nodiscard]] std::size_t previous_code_point_start(std::string_view text, std::size_t end);
[[nodiscard]] bool is_space_at(std::string_view text, std::size_t pos, std::size_t& next);
/// ASCII case-insensitive test that `word` (lower-case ASCII) is at `pos`.
[[nodiscard]] bool ascii_word_at(std::string_view text, std::size_t pos, std::string_view word);

} // namespace qv::storage::formats
