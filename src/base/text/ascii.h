#pragma once

#include <string>
#include <string_view>

namespace qv::text {

/// Trims ASCII blanks (space, tab, CR, LF, VT, FF) from both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

/// Lower-cases A-Z only; other bytes (UTF-8 included) stay as they are.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

} // namespace qv::text
