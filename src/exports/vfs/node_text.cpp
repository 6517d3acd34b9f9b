/*
 * Converts node data to the text clients read, and stored dates to Unix seconds. The functions
 * share no state, only the constant tables and helpers of the anonymous namespace.
 * parse_index_date yields the seconds that http_date takes, so a stored date can pass through
 * both. The escaping functions do not look for earlier escaping: encoding "%20" again gives
 * "%2520", so each text should pass through once.
 */
#include "exports/vfs/node_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace qv::exports::vfs {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Indexed by tm_wday and tm_mon, which count from Sunday and January as 0. The fixed English names
// keep HTTP dates independent of the process locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

/// Reads `count` digits at `pos`; false when they are not all digits.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out)
{
    if (pos + count > text.size())
        return false;
    const auto* first = text.data() + pos;
    const auto [end, ec] = std::from_chars(first, first + count, out);
    // from_chars stops at the first character it cannot use without reporting an error, so the end
    // test is what rejects "2-" as a two-digit field.
    return ec == std::errc() && end == first + count;
}

/// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d)
{
    // January and February count as the end of the year before, which puts the leap day last. For
    // 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
    // 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted by 399 to round down.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

} // namespace

std::string percent_encode_segment(std::string_view segment)
{
    std::string out;
    out.reserve(segment.size() + segment.size() / 2);
    for (const char ch : segment) {
        // Unsigned, as a negative char would index kHex out of range below. A "/" becomes "%2F"
        // and so cannot split the segment.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

void append_xml_text(std::string& out, std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            ++pos;
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += kReplacement;
                else
                    out.push_back(c);
            }
            continue;
        }
        const auto start = pos;
        const char32_t cp = text::decode_utf8(text, pos);
        // Ill-formed input decodes to U+FFFD and ends here too; other code points are copied as
        // their original bytes.
        if (cp == 0xFFFE || cp == 0xFFFF || cp == 0xFFFD)
            out += kReplacement;
        else
            out.append(text.substr(start, pos - start));
    }
}

std::string xml_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_xml_text(out, text);
    return out;
}

std::string http_date(std::int64_t unix_seconds)
{
    const std::time_t when = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (gmtime_r(&when, &tm) == nullptr)
        return "Thu, 01 Jan 1970 00:00:00 GMT";
    // The usual text is 29 characters plus the terminator; the spare bytes take years of more than
    // four digits.
    char buffer[40];
    const int n = std::snprintf(buffer,
                                sizeof buffer,
                                "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[static_cast<std::size_t>(tm.tm_wday) % 7],
                                tm.tm_mday,
                                kMonths[static_cast<std::size_t>(tm.tm_mon) % 12],
                                tm.tm_year + 1900,
                                tm.tm_hour,
                                tm.tm_min,
                                tm.tm_sec);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::int64_t parse_index_date(std::string_view text)
{
    text = text::trim_ascii(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test must stand before text[4] and text[7] are read; the time part below guards its
    // own indexes the same way.
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day))
        return 0;
    if (text.size() > 10) {
        if ((text[10] != ' ' && text[10] != 'T') || text.size() < 19 || !digits(text, 11, 2, hour) ||
            text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
            return 0;
        // A fraction is dropped, not rounded. An offset such as "+02:00" is left over and makes
        // the whole date 0.
        std::string_view rest = text.substr(19);
        if (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
            while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9')
                rest.remove_prefix(1);
        }
        if (rest == "Z")
            rest = {};
        if (!rest.empty())
            return 0;
    }
    // Second 60 lets a leap second through; it comes out as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace qv::exports::vfs
