/*
 * Turns loosely typed JSON settings into values of a known form. value_text(), switch_value(),
 * integer_value() and decimal_value() do the basic conversions, and the normalise functions build
 * on trimmed text, returning either a canonical spelling or a fallback instead of reporting an
 * error. The list functions also drop duplicates and cap their length, with
 * normalise_export_list() using clean_alias() and channel_list() for the parts of an entry. The
 * functions keep no state between calls.
 */
#include "storage/settings/settings_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/text/bool_text.h"
#include "storage/settings/legacy_settings.h"

namespace qv::storage::settings {

namespace {

// Limits on characters are applied through utf8_prefix(), so they count UTF-8 sequences, not
// bytes; the address limit cuts bytes, which is the same thing because only ASCII is left by then.
constexpr std::size_t kMaxAliasChars = 120;
constexpr std::size_t kMaxChannelChars = 120;
constexpr std::size_t kMaxChannels = 100;
constexpr std::size_t kMaxExports = 200;
constexpr std::size_t kMaxRemoteNameChars = 80;
constexpr std::size_t kMaxMountPointChars = 300;
constexpr std::size_t kMaxRcAddressChars = 80;

bool is_ascii_alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Empty text is refused, so a size or duration made of a unit alone, such as "K", is not taken for
// a number.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// "0016" -> "16", "000" -> "0".
std::string without_leading_zeros(std::string_view digits)
{
    auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Takes an optional sign and decimal digits, with blanks allowed around the whole. Text with a
// fraction, an exponent or a number too large gives no value.
std::optional<std::int64_t> strict_integer_text(std::string_view text)
{
    text = text::trim_ascii(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text))
        return std::nullopt;
    std::int64_t out = 0;
    for (char c : text) {
        int digit = c - '0';
        // Checks before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 passes (the limit is 922337203685477580) and 8 fails (the
        // limit drops to 922337203685477579). The result never exceeds the int64 maximum, so
        // negating it can't overflow, but the int64 minimum is refused as text.
        if (out > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        out = out * 10 + digit;
    }
    return negative ? -out : out;
}

// The length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    // A stray continuation byte or invalid lead counts as one byte, so loops that step by this
    // length always advance.
    return 1;
}

std::string strip_chars(std::string_view text, std::string_view chars)
{
    auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(chars);
    return std::string(text.substr(first, last - first + 1));
}

// Zero and false count as present; null, blank text and empty containers do not.
bool is_non_empty_value(const nlohmann::json& value)
{
    if (value.is_string())
        return !text::trim_ascii(value.get_ref<const std::string&>()).empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return !value.is_null();
}

// Makes an absent key and a stored null look the same to the caller.
nlohmann::json item_or_null(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
}

} // namespace

std::string trimmed_text(const nlohmann::json& value)
{
    return std::string(text::trim_ascii(value_text(value)));
}

std::string value_text(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    // Numbers and booleans become their JSON text, so 16 gives "16". The replace handler matters
    // for containers holding invalid UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The fallback is used only for text, through parse_bool_or(). Null gives false whatever the
// fallback is, numbers are true unless zero, and containers are true unless empty.
bool switch_value(const nlohmann::json& value, bool fallback)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>() != 0 ||
               (value.is_number_unsigned() && value.get<std::uint64_t>() != 0);
    if (value.is_number_float())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return text::parse_bool_or(value.get_ref<const std::string&>(), fallback);
    if (value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

std::optional<std::int64_t> integer_value(const nlohmann::json& value)
{
    // Must come before the signed test: is_number_integer() is also true for unsigned numbers, and
    // one above the int64 maximum would be converted to a wrong value there.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Cuts towards zero, so 3.9 gives 3 and -3.9 gives -3.
        double v = std::trunc(value.get<double>());
        // Outside int64 the conversion would be undefined; such a value is no usable integer.
        if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_string())
        return strict_integer_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> decimal_value(const nlohmann::json& value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string())
        return parse_double_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Cuts between characters, never inside a complete one: "éa" with a limit of 1 keeps the two bytes
// of "é". If the text ends in the middle of a sequence, pos can run past the end, hence the clamp
// to its size.
std::string utf8_prefix(std::string_view text, std::size_t max_chars)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n)
        pos += utf8_length(static_cast<unsigned char>(text[pos]));
    return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string normalise_time(const nlohmann::json& value)
{
    constexpr const char* kDefault = "03:00";
    if (!value.is_string())
        return kDefault;
    std::string_view text = text::trim_ascii(value.get_ref<const std::string&>());
    // Both parts need two characters, so "7:05" gives the default.
    if (text.size() != 5 || text[2] != ':')
        return kDefault;
    auto hour = strict_integer_text(text.substr(0, 2));
    auto minute = strict_integer_text(text.substr(3, 2));
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
        return kDefault;
    char out[6];
    // Rewrites the parsed numbers instead of returning the input, because the integer parser also
    // takes a sign: "+7:05" becomes "07:05". The range check above guarantees five characters plus
    // the terminator, which is what the buffer holds.
    std::snprintf(out, sizeof out, "%02d:%02d", static_cast<int>(*hour), static_cast<int>(*minute));
    return out;
}

std::string normalise_frequency(const nlohmann::json& value)
{
    std::string text = text::to_lower_ascii(trimmed_text(value));
    return text == "weekly" ? "weekly" : "daily";
}

// Each character outside ASCII letters, digits, '-', '_' and '.' becomes a single '-', however
// many bytes it has. "My Drive é" first becomes "My-Drive--", then loses the marks at its ends and
// gives "My-Drive". A name made only of such characters ends up empty and yields the fallback.
std::string normalise_remote_name(const nlohmann::json& value, std::string_view fallback)
{
    std::string text = trimmed_text(value);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_length(static_cast<unsigned char>(text[i]));
        char c = text[i];
        out += (len == 1 && (is_ascii_alnum(c) || c == '-' || c == '_' || c == '.')) ? c : '-';
        i += len;
    }
    out = utf8_prefix(strip_chars(out, "-_."), kMaxRemoteNameChars);
    return out.empty() ? std::string(fallback) : out;
}

std::string normalise_mount_point(const nlohmann::json& value, std::string_view fallback)
{
    std::string text = trimmed_text(value);
    if (text.empty())
        return std::string(fallback);
    std::string kept;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 32)
            kept += c;
    kept = utf8_prefix(kept, kMaxMountPointChars);
    return kept.empty() ? std::string(fallback) : kept;
}

std::string normalise_cache_mode(const nlohmann::json& value, std::string_view fallback)
{
    std::string text = text::to_lower_ascii(trimmed_text(value));
    if (text == "off" || text == "full" || text == "writes" || text == "minimal")
        return text;
    return std::string(fallback);
}

// Accepts "0", "off", or digits with at most one unit letter. "0016m" gives "16M" and "512" stays
// "512", while "1.5G" and "10GB" give the fallback because what precedes the last letter isn't all
// digits.
std::string normalise_size(const nlohmann::json& value, std::string_view fallback)
{
    std::string text = trimmed_text(value);
    std::string lower = text::to_lower_ascii(text);
    if (lower == "0" || lower == "off")
        return lower;
    if (text.empty())
        return std::string(fallback);
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    bool has_unit = std::string_view("BKMGT").find(last) != std::string_view::npos;
    std::string_view number =
        has_unit ? std::string_view(text).substr(0, text.size() - 1) : std::string_view(text);
    if (!all_digits(number))
        return std::string(fallback);
    return without_leading_zeros(number) + (has_unit ? std::string(1, last) : std::string());
}

// Unlike a size, a duration needs its unit: "30" gives the fallback and "05M" gives "5m". Only one
// number and unit are taken, so "1h30m" also gives the fallback.
std::string normalise_duration(const nlohmann::json& value, std::string_view fallback)
{
    std::string text = text::to_lower_ascii(trimmed_text(value));
    if (text == "0" || text == "off")
        return text;
    if (text.empty())
        return std::string(fallback);
    char unit = text.back();
    if (std::string_view("dhms").find(unit) == std::string_view::npos)
        return std::string(fallback);
    std::string_view number = std::string_view(text).substr(0, text.size() - 1);
    if (!all_digits(number))
        return std::string(fallback);
    return without_leading_zeros(number) + unit;
}

std::string normalise_rc_address(const nlohmann::json& value, std::string_view fallback)
{
    std::string text = trimmed_text(value);
    if (text.empty())
        return std::string(fallback);
    if (auto scheme = text.find("://"); scheme != std::string::npos)
        text.erase(0, scheme + 3);
    if (auto slash = text.find('/'); slash != std::string::npos)
        text.erase(slash);
    std::string kept;
    for (char c : text::trim_ascii(text))
        if (is_ascii_alnum(c) || c == '.' || c == ':' || c == '-' || c == '[' || c == ']')
            kept += c;
    // An address without a colon, such as a bare host name, is refused; brackets are kept above so
    // that an IPv6 host survives.
    if (kept.empty() || kept.find(':') == std::string::npos)
        return std::string(fallback);
    return kept.substr(0, kMaxRcAddressChars);
}

// Removes all trailing slashes, so "a/b//" gives "a/b" and text made only of slashes gives an
// empty string. There is no fallback, and the form of the URL isn't checked.
std::string normalise_base_url(const nlohmann::json& value)
{
    std::string text = trimmed_text(value);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// Separators and control characters become blanks, runs of blanks become one space, and spaces and
// dots are then stripped from both ends: "a//b." gives "a b". Replacing must precede collapsing,
// or adjacent separators would leave double spaces. A name such as ".." ends up empty and gives
// the fallback, which is returned as it stands.
std::string clean_alias(std::string_view text, std::string_view fallback)
{
    std::string replaced;
    for (char c : text::trim_ascii(text)) {
        bool drop = c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32;
        replaced += drop ? ' ' : c;
    }
    std::string collapsed;
    for (char c : replaced) {
        if (text::is_ascii_blank(c)) {
            if (collapsed.empty() || collapsed.back() != ' ')
                collapsed += ' ';
        } else {
            collapsed += c;
        }
    }
    std::string out = utf8_prefix(strip_chars(collapsed, " ."), kMaxAliasChars);
    return out.empty() ? std::string(fallback) : out;
}

// Takes one text split at commas, semicolons and line ends, or an array of values; another type
// gives an empty list. "a; A,,b" gives ["a", "b"]: blanks are skipped, and names differing only in
// ASCII case count as one, with the first spelling kept.
nlohmann::json channel_list(const nlohmann::json& value)
{
    std::vector<std::string> raw;
    if (value.is_string()) {
        std::string current;
        for (char c : value.get_ref<const std::string&>()) {
            if (c == ',' || c == ';' || c == '\n' || c == '\r') {
                raw.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before collecting
                // the next name.
                current.clear();
            } else {
                current += c;
            }
        }
        raw.push_back(std::move(current));
    } else if (value.is_array()) {
        for (const auto& item : value)
            raw.push_back(value_text(item));
    }
    nlohmann::json out = nlohmann::json::array();
    std::set<std::string> seen;
    for (const auto& item : raw) {
        std::string text = utf8_prefix(text::trim_ascii(item), kMaxChannelChars);
        if (text.empty() || !seen.insert(text::to_lower_ascii(text)).second)
            continue;
        out.push_back(text);
        if (out.size() >= kMaxChannels)
            break;
    }
    return out;
}

// Entries that aren't objects or have no folder_id are skipped, and the rest keep their order.
// Text is parsed as a literal first; if that fails or the result isn't an array, the list is
// empty.
nlohmann::json normalise_export_list(const nlohmann::json& value)
{
    nlohmann::json items = value;
    if (value.is_string())
        items = parse_literal(value.get_ref<const std::string&>()).value_or(nlohmann::json::array());
    nlohmann::json out = nlohmann::json::array();
    if (!items.is_array())
        return out;
    std::set<std::string> taken;
    for (const auto& item : items) {
        if (!item.is_object())
            continue;
        std::string folder_id = trimmed_text(item_or_null(item, "folder_id"));
        if (folder_id.empty())
            continue;
        // The alias is the first non-blank of "alias", "name" and the folder id.
        std::string base = folder_id;
        for (const char* key : {"alias", "name"}) {
            std::string candidate = trimmed_text(item_or_null(item, key));
            if (!candidate.empty()) {
                base = candidate;
                break;
            }
        }
        base = clean_alias(base, folder_id);
        std::string alias = base;
        // Aliases are unique regardless of ASCII case: "Docs", "docs" and "DOCS" become "Docs",
        // "docs 2" and "DOCS 3". The number is added after clean_alias() has cut the text, so the
        // result can be longer than kMaxAliasChars.
        for (int n = 2; taken.count(text::to_lower_ascii(alias)) != 0; ++n)
            alias = base + " " + std::to_string(n);
        taken.insert(text::to_lower_ascii(alias));

        nlohmann::json channels;
        // The first key with a non-empty value wins and the lists aren't merged. With none,
        // channels stays null, which channel_list() turns into an empty list.
        for (const char* key : {"channels", "channel_ids", "telegram_channels"}) {
            nlohmann::json candidate = item_or_null(item, key);
            if (is_non_empty_value(candidate)) {
                channels = std::move(candidate);
                break;
            }
        }
        // A missing "enabled" means true, but a stored null goes through switch_value() and gives
        // false.
        auto enabled = item.find("enabled");
        out.push_back({{"alias", alias},
                       {"folder_id", folder_id},
                       {"enabled", enabled == item.end() ? true : switch_value(*enabled, true)},
                       {"channels", channel_list(channels)}});
        // Counts entries kept, not entries read, so skipped ones don't use up the limit.
        if (out.size() >= kMaxExports)
            break;
    }
    return out;
}

} // namespace qv::storage::settings
