/*
 * Converts loosely typed JSON values, ISO time texts and clock times into fixed values and
 * strings, and scores how alike two texts are. Times are printed from the UTC fields that civil_of
 * splits them into, while parse_iso walks its text with one position that digits and read_offset
 * move forward. The JSON forms differ only in the settings they hand to json_text. No state is
 * kept between calls.
 */
#include "base/python_forms.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text/bool_text.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace qv::pyforms {

namespace {

using std::chrono::microseconds;

// Accepts a string only if all of it, after trimming, is one integer that fits 64 bits: " +42 "
// gives 42, while "1.5" stops at the dot and is refused.
std::optional<std::int64_t> integer_text(std::string_view raw)
{
    std::string_view text = text::trim_unicode(raw);
    // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The check
    // for a minus behind it keeps "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An out-of-range number sets error; trailing characters leave end short of the text's end.
    // Both tests are needed.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Calendar fields in UTC; micro is always 0 to 999999, also for times before 1970.
struct Civil
{
    int year, month, day, hour, minute, second;
    std::int64_t micro;
};

Civil civil_of(TimePoint when)
{
    // Floor rather than a plain cast, so that times before the epoch also round towards the past.
    const auto micros = std::chrono::floor<microseconds>(when).time_since_epoch().count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    // Division truncates towards zero, so a negative time leaves a negative fraction. One
    // microsecond before the epoch gives seconds 0 and fraction -1, corrected here to -1 and
    // 999999, which prints as 1969-12-31T23:59:59.999999.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const auto days =
        std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
    const std::chrono::year_month_day date{days};
    // Seconds since midnight, 0 to 86399, because days was floored as well: second -1 belongs to
    // day -1 and leaves 86399.
    const std::int64_t rest = seconds - std::chrono::sys_seconds{days}.time_since_epoch().count();
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(rest / 3600),
            static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60),
            fraction};
}

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out)
{
    // On failure neither pos nor out is changed; pos moves only once all the digits have been
    // accepted.
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

// Must be called with pos inside the text, since the sign is read without a bounds check. The zone
// has to be the last thing in the text: "+0530" gives 19800 seconds, and "Z" followed by anything
// is refused.
bool read_offset(std::string_view text, std::size_t& pos, int& offset_seconds)
{
    if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
        ++pos;
        offset_seconds = 0;
        return true;
    }
    const char sign = text[pos];
    if (sign != '+' && sign != '-')
        return false;
    ++pos;
    int hours = 0, minutes = 0;
    if (!digits(text, pos, 2, hours))
        return false;
    // Minutes may be absent, but once anything follows the hours it must be two digits, with or
    // without a colon; "+05:" therefore fails.
    if (pos < text.size()) {
        if (text[pos] == ':')
            ++pos;
        if (!digits(text, pos, 2, minutes))
            return false;
    }
    if (pos != text.size() || hours > 23 || minutes > 59)
        return false;
    offset_seconds = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

// A template so that sorted and insertion-ordered JSON share one set of style settings. The two
// flags are adjacent booleans, sorted before ascii, so swapping them at a call compiles but
// changes the output.
template <class Json>
std::string json_text(
    const Json& value, json::Style::Separators separators, bool sorted, bool ascii, std::optional<int> indent)
{
    json::Style style;
    style.separators = separators;
    style.sort_keys = sorted;
    style.ensure_ascii = ascii;
    style.indent = indent;
    style.final_newline = false;
    return json::write(value, style);
}

// Comparing code points instead of bytes makes "è" count as one character, not two. The loop
// relies on decode_utf8 to advance pos.
std::u32string code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(text::decode_utf8(text, pos));
    return out;
}

/// Characters matched inside [alo, ahi) x [blo, bhi).
std::size_t matched(const std::u32string& a,
                    const std::u32string& b,
                    std::size_t alo,
                    std::size_t ahi,
                    std::size_t blo,
                    std::size_t bhi)
{
    // An empty range on either side ends the recursion.
    if (alo >= ahi || blo >= bhi)
        return 0;
    // run[j + 1]: length of the common run ending at a[i], b[j]; strictly longer runs only replace the best,
    // so ties keep the earliest start in a, then in b.
    std::vector<std::size_t> run(bhi - blo + 1, 0), next(bhi - blo + 1, 0);
    std::size_t best_i = alo, best_j = blo, best_k = 0;
    for (std::size_t i = alo; i < ahi; ++i) {
        for (std::size_t j = blo; j < bhi; ++j) {
            const std::size_t col = j - blo + 1;
            // Extends the run that ended one character earlier in both texts, which sits one
            // column to the left in the previous row. Column 0 stays 0, so the first character of
            // b needs no special case.
            next[col] = a[i] == b[j] ? run[col - 1] + 1 : 0;
            if (next[col] > best_k) {
                best_k = next[col];
                // Uses the best_k just updated. For "abcd" and "bcde" the run "bcd" ends at i = 3,
                // j = 2 with length 3, so it starts at 1 in a and 0 in b.
                best_i = i + 1 - best_k;
                best_j = j + 1 - best_k;
            }
        }
        std::swap(run, next);
        std::fill(next.begin(), next.end(), 0);
    }
    // Without this return the second recursive call would get the same ranges again and never end.
    if (best_k == 0)
        return 0;
    // Only text left of the block in both, or right of it in both, may still match, so matches
    // never cross.
    return best_k + matched(a, b, alo, best_i, blo, best_j) +
           matched(a, b, best_i + best_k, ahi, best_j + best_k, bhi);
}

} // namespace

std::int64_t safe_int(const nlohmann::json& value, std::int64_t fallback)
{
    if (value.is_number_integer()) {
        // An unsigned value above the signed maximum would wrap to a negative number in the
        // conversion below.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fallback;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // Truncation comes before the range test, so -2.7 gives -2. NaN and infinities fail
        // isfinite; casting them or an out-of-range double to an integer is undefined behaviour.
        const double number = std::trunc(value.get<double>());
        // 2^63 is exactly representable; everything below it in magnitude fits.
        if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0)
            return fallback;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string())
        return integer_text(value.get_ref<const std::string&>()).value_or(fallback);
    return fallback;
}

bool truthy(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return false;
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true.
    case nlohmann::json::value_t::number_float:
        return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        // The library's empty() looks into arrays and objects but returns false for a string, even
        // "", hence the separate string test.
        return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
    default:
        return true;
    }
}

bool switch_on(const nlohmann::json& value)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The second argument gives the same answer truthy would give for a string.
        return text::parse_bool_or(text, !text.empty());
    }
    return truthy(value);
}

// The fraction is dropped, not rounded: 09:05:00.999999 prints as 09:05:00.
std::string iso_seconds(TimePoint when)
{
    const Civil c = civil_of(when);
    return fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string iso_micro(TimePoint when)
{
    // Zero padding keeps the place value: 42 microseconds become ".000042".
    return fmt::format("{}.{:06}", iso_seconds(when), civil_of(when).micro);
}

std::string iso_auto(TimePoint when)
{
    // Anything finer than a microsecond is already floored away, so a time 500 ns past a full
    // second takes the short form.
    return civil_of(when).micro == 0 ? iso_seconds(when) : iso_micro(when);
}

std::string iso_seconds_z(TimePoint when)
{
    return iso_seconds(when) + "Z";
}

std::optional<TimePoint> parse_iso(std::string_view text)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    std::int64_t micro = 0;
    // Each step moves pos, so the order of the short-circuited tests is the grammar itself, and
    // the bounds test must precede each text[pos++].
    if (!digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
        !digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
        !digits(text, pos, 2, day))
        return std::nullopt;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ')
            return std::nullopt;
        ++pos;
        if (!digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
            !digits(text, pos, 2, minute))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!digits(text, pos, 2, second))
                return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t count = 0;
                // The limit of 7 lets one digit too many be read, so that the count check below
                // can refuse it.
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && count < 7) {
                    micro = micro * 10 + (text[pos] - '0');
                    ++pos;
                    ++count;
                }
                if (count == 0 || count > 6)
                    return std::nullopt;
                // Scales short fractions to microseconds: ".5" reads as 5 and becomes 500000.
                for (; count < 6; ++count)
                    micro *= 10;
            }
        }
        if (pos < text.size() && !read_offset(text, pos, offset))
            return std::nullopt;
    }
    // Hour 24 and leap second 60 are refused.
    if (pos != text.size() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // Catches what digit counts cannot, such as month 13 or 30 February.
    if (!date.ok())
        return std::nullopt;
    // The offset is subtracted to reach UTC: 09:05+02:00 becomes 07:05.
    const auto seconds = std::chrono::sys_days{date}.time_since_epoch() + std::chrono::hours{hour} +
                         std::chrono::minutes{minute} + std::chrono::seconds{second} -
                         std::chrono::seconds{offset};
    return TimePoint{std::chrono::duration_cast<TimePoint::duration>(seconds + microseconds{micro})};
}

std::string compact_sorted_raw(const nlohmann::json& value)
{
    return json_text(value, json::Style::Separators::compact, true, false, std::nullopt);
}

std::string compact_sorted_raw(const nlohmann::ordered_json& value)
{
    return json_text(value, json::Style::Separators::compact, true, false, std::nullopt);
}

std::string compact_ascii(const nlohmann::json& value)
{
    return json_text(value, json::Style::Separators::compact, false, true, std::nullopt);
}

std::string compact_ascii(const nlohmann::ordered_json& value)
{
    return json_text(value, json::Style::Separators::compact, false, true, std::nullopt);
}

std::string spaced_sorted_raw(const nlohmann::json& value)
{
    return json_text(value, json::Style::Separators::spaced, true, false, std::nullopt);
}

std::string spaced_sorted_raw(const nlohmann::ordered_json& value)
{
    return json_text(value, json::Style::Separators::spaced, true, false, std::nullopt);
}

std::string indent2_sorted_raw(const nlohmann::json& value)
{
    return json_text(value, json::Style::Separators::spaced, true, false, 2);
}

std::string indent2_sorted_raw(const nlohmann::ordered_json& value)
{
    return json_text(value, json::Style::Separators::spaced, true, false, 2);
}

std::string indent2_raw(const nlohmann::json& value)
{
    return json_text(value, json::Style::Separators::spaced, false, false, 2);
}

std::string indent2_raw(const nlohmann::ordered_json& value)
{
    return json_text(value, json::Style::Separators::spaced, false, false, 2);
}

std::string indent4_raw(const nlohmann::json& value)
{
    return json_text(value, json::Style::Separators::spaced, false, false, 4);
}

std::string indent4_raw(const nlohmann::ordered_json& value)
{
    return json_text(value, json::Style::Separators::spaced, false, false, 4);
}

double similarity_ratio(std::string_view a, std::string_view b)
{
    const std::u32string left = code_points(a);
    const std::u32string right = code_points(b);
    const std::size_t total = left.size() + right.size();
    if (total == 0)
        return 1.0;
    // For "abcd" and "bcde", 3 characters match out of 8 in total, giving 2 * 3 / 8 = 0.75.
    return 2.0 * static_cast<double>(matched(left, right, 0, left.size(), 0, right.size())) /
           static_cast<double>(total);
}

} // namespace qv::pyforms
