/*
 * Scans UTF-8 text one code point at a time, so that digits and white space of any script are
 * recognised. Positions going in and out are byte offsets into the caller's view. The forward
 * skippers stop at the first code point that doesn't fit, and the backward search checks each step
 * by decoding forward again. Ill-formed input decodes to a negative value, which never counts as a
 * space, digit or separator.
 */
#include "storage/formats/text_scan.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text/unicode.h"

namespace qv::storage::formats {
namespace {

bool breaks_line(UChar32 cp)
{
    // Covers C0, DEL with C1 (0x7F to 0x9F), and U+2028 and U+2029. The tab falls in the first
    // range, so it becomes a blank too.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Reads one code point at i (advancing i); ill-formed input gives a negative value and one byte.
UChar32 next_code_point(std::string_view text, std::size_t& i)
{
    UChar32 cp = 0;
    auto pos = static_cast<std::int32_t>(i);
    U8_NEXT(
        reinterpret_cast<const std::uint8_t*>(text.data()), pos, static_cast<std::int32_t>(text.size()), cp);
    i = static_cast<std::size_t>(pos);
    return cp;
}

} // namespace

std::string fold_case(std::string_view text)
{
    bool ascii = true;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // A single byte of 0x80 or above sends the whole text to full folding, which can change its
    // length; the ASCII path keeps it.
    if (!ascii) {
        return text::casefold(text);
    }
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string one_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const UChar32 cp = next_code_point(text, i);
        // Each control gives its own blank, so "a\r\nb" becomes "a", two blanks and "b".
        // Ill-formed bytes are copied unchanged.
        if (cp >= 0 && breaks_line(cp)) {
            out.push_back(' ');
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::string_view last_path_component(std::string_view text)
{
#ifdef _WIN32
    const auto pos = text.find_last_of("/\\");
#else
    const auto pos = text.find_last_of('/');
#endif
    return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

std::string without_separators(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const UChar32 cp = next_code_point(text, i);
        // For example, "part-no _1" becomes "partno1". Ill-formed bytes have a negative value and
        // are kept.
        if (cp == '_' || cp == '-' || (cp >= 0 && text::is_python_space(cp))) {
            continue;
        }
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::int64_t> parse_unicode_digits(std::string_view digits)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    std::size_t i = 0;
    while (i < digits.size()) {
        const UChar32 cp = next_code_point(digits, i);
        // ASCII digits pass by range, and the slower ICU category lookup runs only above '9'. A
        // sign or blank lies below '0' and makes the whole text fail.
        if (cp < 0 || (cp > '9' && u_charType(cp) != U_DECIMAL_DIGIT_NUMBER) || (cp < '0')) {
            return std::nullopt;
        }
        const std::int32_t d = cp <= '9' ? cp - '0' : u_charDigitValue(cp);
        // Both steps are checked: 9223372036854775807 is accepted, while a final 8 overflows in
        // the addition and gives nullopt. Leading zeros are harmless, as "012" runs through 0, 1
        // and 12.
        if (d < 0 || __builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, d, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

bool is_space_at(std::string_view text, std::size_t pos, std::size_t& next)
{
    // Set before the bounds test so that `next` is defined even at the end of the text. It also
    // moves past a code point that is not a space, so use it only when the result is true.
    next = pos;
    if (pos >= text.size()) {
        return false;
    }
    const UChar32 cp = next_code_point(text, next);
    return cp >= 0 && text::is_python_space(cp);
}

std::size_t skip_space(std::string_view text, std::size_t pos)
{
    std::size_t next = pos;
    while (is_space_at(text, pos, next)) {
        pos = next;
    }
    return pos;
}

namespace {

bool is_digit_code_point(UChar32 cp)
{
    if (cp >= '0' && cp <= '9') {
        return true;
    }
    return cp >= 0x80 && u_charType(cp) == U_DECIMAL_DIGIT_NUMBER;
}

} // namespace

std::size_t skip_digits(std::string_view text, std::size_t pos)
{
    while (pos < text.size()) {
        std::size_t next = pos;
        const UChar32 cp = next_code_point(text, next);
        if (cp < 0 || !is_digit_code_point(cp)) {
            break;
        }
        pos = next;
    }
    return pos;
}

std::size_t previous_code_point_start(std::string_view text, std::size_t end)
{
    std::size_t start = end - 1;
    // A UTF-8 sequence has at most four bytes, so the search goes back no further than end - 4.
    const std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t probe = start;
    next_code_point(text, probe);
    // The candidate counts only if decoding from it stops exactly at `end`. For a two-byte letter
    // ending at 2, the start is 0; a stray continuation byte fails the test and is taken alone.
    return probe == end ? start : end - 1;
}

std::size_t trailing_digits_start(std::string_view text)
{
    std::size_t start = text.size();
    while (start > 0) {
        const std::size_t prev = previous_code_point_start(text, start);
        std::size_t probe = prev;
        const UChar32 cp = next_code_point(text, probe);
        // With "abc012" the start moves from 6 to 5, 4 and 3, then stops at 'c' and returns 3.
        if (probe != start || cp < 0 || !is_digit_code_point(cp)) {
            break;
        }
        start = prev;
    }
    return start;
}

bool ascii_word_at(std::string_view text, std::size_t pos, std::string_view word)
{
    // The position is tested first because the unsigned subtraction would wrap for a `pos` beyond
    // the end.
    if (pos > text.size() || text.size() - pos < word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        // Only the text is lowered, so a capital in `word` would never match.
        char c = text[pos + k];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[k]) {
            return false;
        }
    }
    return true;
}

} // namespace qv::storage::formats
