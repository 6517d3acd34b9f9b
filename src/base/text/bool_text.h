#pragma once

#include <optional>
#include <string_view>

#include "base/text/ascii.h"

namespace qv::text {

/// Switch text with explicit sets, compared after trimming and ASCII lower-casing:
/// true  = 1 true yes on si sì
/// false = 0 false no off, and the empty text.
/// Anything else is nullopt, so callers choose their own default.
[[nodiscard]] std::optional<bool> parse_bool(std::string_view text);

/// parse_bool with a default for unknown text.
[[nodiscard]] bool parse_bool_or(std::string_view text, bool fallback);

} // namespace qv::text
