#include "streaming/strm/strm_names.h"

#include <array>
#include <string_view>

#include "base/crypto/digest.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace qv::streaming::strm {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr std::size_t kSuffixLength = 14; // "__" and 12 hex digits

bool is_invalid_char(char c)
{
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
    case '\0':
        return true;
    default:
        return false;
    }
}

/// Every run of white space made one space, then trimmed.
std::string collapse_space(std::string_view text)
{
    std::string out;
    bool in_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(text, pos);
        if (text::is_python_space(cp)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty())
            out += ' ';
        in_space = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

/// Trailing dots and spaces cut, then white space trimmed at both ends.
std::string cut_trailing_dots(std::string_view text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.remove_suffix(1);
    return std::string(text::trim_unicode(text));
}

std::string finish_component(std::string text)
{
    text = cut_trailing_dots(text);
    return text.empty() ? std::string("unknown") : text;
}

/// The last `count` code points of UTF-8 text.
std::string last_code_points(std::string_view text, std::size_t count)
{
    const std::size_t total = text::code_point_count(text);
    if (count >= total)
        return std::string(text);
    std::size_t skip = total - count;
    std::size_t pos = 0;
    while (skip-- > 0)
        (void)text::decode_utf8(text, pos);
    return std::string(text.substr(pos));
}

} // namespace

std::string hash_suffix(std::string_view seed)
{
    return "__" + crypto::to_hex(crypto::sha1(seed)).substr(0, 12);
}

std::string first_code_points(std::string_view text, std::size_t count)
{
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
        (void)text::decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

std::string sanitize_component(std::optional<std::string_view> value)
{
    if (!value)
        return "unknown";
    std::string text(*value);
    for (char& c : text) {
        if (is_invalid_char(c))
            c = '-';
    }
    text = cut_trailing_dots(collapse_space(text));
    if (text.empty())
        return "unknown";
    const std::string upper = text::to_upper_ascii(text);
    for (const auto reserved : kReservedNames) {
        if (upper == reserved)
            return "_" + text + "_";
    }
    return text;
}

std::string shorten_component(std::string_view text, std::ptrdiff_t max_len, std::string_view seed)
{
    std::string clean = sanitize_component(text);
    if (max_len <= 0)
        return {};
    const auto limit = static_cast<std::size_t>(max_len);
    if (text::code_point_count(clean) <= limit)
        return clean;
    const std::string suffix = hash_suffix(seed);
    if (limit <= kSuffixLength + 1)
        return last_code_points(suffix, limit);
    return first_code_points(clean, limit - kSuffixLength) + suffix;
}

std::string make_safe_dirname(std::optional<std::string_view> folder_name, std::string_view seed)
{
    std::string text = sanitize_component(folder_name);
    if (text::code_point_count(text) > MAX_COMPONENT_LEN)
        text = shorten_component(text, static_cast<std::ptrdiff_t>(MAX_COMPONENT_LEN), seed);
    return finish_component(std::move(text));
}

std::string strip_extension(std::string_view name)
{
    const auto slash = name.rfind('/');
    const std::size_t segment = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t first_other = segment; // past the segment's leading dots
    while (first_other < name.size() && name[first_other] == '.')
        ++first_other;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first_other)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string make_safe_filename_without_ext(std::optional<std::string_view> original_name,
                                           std::string_view seed)
{
    return make_safe_dirname(strip_extension(original_name.value_or(std::string_view{})), seed);
}

std::filesystem::path fs_path(const std::filesystem::path& path)
{
    return path;
}

bool is_windows()
{
    return false;
}

bool long_paths_enabled()
{
    return true;
}

bool try_enable_long_paths_admin()
{
    return true;
}

} // namespace qv::streaming::strm
