#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

/// Appends the UTF-8 form of a code point; false (nothing appended) for surrogates and values past U+10FFFF.
bool append_utf8(std::string& out, char32_t cp);

/// Decodes one UTF-8 sequence at `pos` and advances past it; an ill-formed or truncated sequence
/// gives U+FFFD and advances one byte.
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& pos);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (unchanged when already valid).
[[nodiscard]] std::string valid_utf8(std::string_view text);

/// Number of code points; an ill-formed byte counts as one.
[[nodiscard]] std::size_t code_point_count(std::string_view text);

/// The first `limit` code points of the text (all of it when shorter), cut between sequences.
[[nodiscard]] std::string first_code_points(std::string_view text, std::size_t limit);

} // namespace qv::text
