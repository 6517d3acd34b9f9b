/*
 * Normalises switch text once and looks it up in two fixed word lists, so list entries must be
 * trimmed and lower-case to be found.
 */
#include "base/text/bool_text.h"

#include <algorithm>
#include <array>
#include <string>

namespace qv::text {

std::optional<bool> parse_bool(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> kTrue = {"1", "true", "yes", "on", "si", "s\xc3\xac"};
    static constexpr std::array<std::string_view, 5> kFalse = {"", "0", "false", "no", "off"};
    // "SÌ" upper-cased keeps its two UTF-8 bytes; map the capital to the small letter first.
    std::string value = to_lower_ascii(trim_ascii(text));
    if (auto pos = value.find("\xc3\x8c"); pos != std::string::npos)
        value.replace(pos, 2, "\xc3\xac");
    if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end())
        return true;
    if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end())
        return false;
    return std::nullopt;
}

// The fallback replaces nullopt only: with fallback true, "maybe" gives true while "off" still
// gives false.
bool parse_bool_or(std::string_view text, bool fallback)
{
    return parse_bool(text).value_or(fallback);
}

} // namespace qv::text
