/*
 * Encodes code points as UTF-8 and walks UTF-8 text sequence by sequence to decode, check, repair
 * or count it. These walks share one step built on ICU's U8_NEXT, which moves a byte position
 * forward and reports ill-formed input as a negative value; the callers then choose their own
 * answer, such as U+FFFD or false. first_code_points works differently: it looks at lead bytes
 * only and validates nothing.
 */
#include "base/text/utf8.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace qv::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// ICU's well-formedness rules (no overlongs, no surrogates); negative for an ill-formed byte.
std::int32_t next_code_point(std::string_view text, std::size_t& pos)
{
    // Needs pos below text.size(): U8_NEXT reads the byte at the position before it compares with
    // the length.
    UChar32 cp = 0;
    auto at = static_cast<std::int32_t>(pos);
    U8_NEXT(
        reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), cp);
    pos = static_cast<std::size_t>(at);
    return cp;
}
} // namespace

bool append_utf8(std::string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC: 0x20AC >> 12 is 2, giving E2; the middle six bits are 0x02, giving 82; the low
        // six are 0x2C, giving AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos)
{
    const std::size_t start = pos;
    const std::int32_t cp = next_code_point(text, pos);
    if (cp < 0) {
        // U8_NEXT may already have passed several bytes of a truncated sequence. Going back to
        // start + 1 makes the following bytes be decoded on their own.
        pos = start + 1;
        return kReplacement;
    }
    return static_cast<char32_t>(cp);
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size())
        if (next_code_point(text, pos) < 0)
            return false;
    return true;
}

std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (next_code_point(text, pos) < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::size_t code_point_count(std::string_view text)
{
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++count;
    }
    return count;
}

std::string first_code_points(std::string_view text, std::size_t limit)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a sequence and are not counted. The count is
        // compared before it grows, so "aèb" with limit 2 stops at "b" (byte 3) and returns the
        // first three bytes, "aè".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

} // namespace qv::text
