#include "base/text/bool_text.h"

#include <algorithm>
#include <array>
#include <string>

namespace qv::text {

namespace {
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}
} // namespace

std::string_view trim_ascii(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::optional<bool> parse_bool(std::string_view text)
{
    static constexpr std::array<std::string_view, 6> kTrue = {"1", "true", "yes", "on", "si", "s\xc3\xac"};
    static constexpr std::array<std::string_view, 5> kFalse = {"", "0", "false", "no", "off"};
    // "SÌ" upper-cased keeps its two UTF-8 bytes; map the capital to the small letter first.
    std::string value = lower_ascii(trim_ascii(text));
    if (auto pos = value.find("\xc3\x8c"); pos != std::string::npos)
        value.replace(pos, 2, "\xc3\xac");
    if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end())
        return true;
    if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end())
        return false;
    return std::nullopt;
}

bool parse_bool_or(std::string_view text, bool fallback)
{
    return parse_bool(text).value_or(fallback);
}

} // namespace qv::text
