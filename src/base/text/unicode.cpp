#include "base/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qv::text {

namespace {

icu::UnicodeString from_utf8(std::string_view text)
{
    // fromUTF8 substitutes U+FFFD for ill-formed sequences. ICU lengths are 32-bit: the cut keeps
    // a gigantic input from wrapping around (such a text is not a name or a title anyway).
    text = text.substr(0, std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

/// NFKD of `text`, or the text unchanged if ICU's data cannot be loaded (never in a sound install).
icu::UnicodeString decompose(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd_instance = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status) || nfkd_instance == nullptr)
        return text;
    icu::UnicodeString out = nfkd_instance->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

} // namespace

std::string casefold(std::string_view text)
{
    icu::UnicodeString value = from_utf8(text);
    value.foldCase(U_FOLD_CASE_DEFAULT);
    return to_utf8(value);
}

std::string to_lower(std::string_view text)
{
    // Plain ASCII lowers the same in the root locale; names and keys mostly are, and ICU's round trip
    // costs far more than the loop.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString value = from_utf8(text);
    value.toLower(icu::Locale::getRoot());
    return to_utf8(value);
}

std::string to_upper(std::string_view text)
{
    icu::UnicodeString value = from_utf8(text);
    value.toUpper(icu::Locale::getRoot());
    return to_utf8(value);
}

std::string title_case(std::string_view text)
{
    const icu::UnicodeString value = from_utf8(text);
    icu::UnicodeString out;
    bool after_letter = false;
    for (std::int32_t i = 0; i < value.length();) {
        const UChar32 cp = value.char32At(i);
        icu::UnicodeString one(cp);
        if (u_isalpha(cp)) {
            // Full mappings, one character at a time: "ß" opening a word becomes "Ss".
            if (after_letter)
                one.toLower(icu::Locale::getRoot());
            else
                one.toTitle(nullptr,
                            icu::Locale::getRoot(),
                            U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
        }
        after_letter = u_isalpha(cp) != 0;
        out.append(one);
        i += U16_LENGTH(cp);
    }
    return to_utf8(out);
}

std::string nfkd(std::string_view text)
{
    return to_utf8(decompose(from_utf8(text)));
}

std::string nfkd_without_marks(std::string_view text)
{
    const icu::UnicodeString decomposed = decompose(from_utf8(text));
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 cp = decomposed.char32At(i);
        if (u_charType(cp) != U_NON_SPACING_MARK)
            kept.append(cp);
        i += U16_LENGTH(cp);
    }
    return to_utf8(kept);
}

bool is_letter(char32_t cp)
{
    return u_isalpha(static_cast<UChar32>(cp)) != 0;
}

bool is_python_space(char32_t cp)
{
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view text)
{
    // Reads one code point at i (advancing i); ill-formed input gives a negative value and one byte.
    const auto next_code_point = [&text](std::size_t& i) {
        UChar32 cp = 0;
        auto pos = static_cast<std::int32_t>(i);
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()),
                pos,
                static_cast<std::int32_t>(text.size()),
                cp);
        i = static_cast<std::size_t>(pos);
        return cp;
    };
    const auto space = [](UChar32 cp) {
        return cp >= 0 && is_python_space(static_cast<char32_t>(cp));
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!space(next_code_point(next)))
            break;
        begin = next;
    }
    // Trailing side: walk back over whole code points.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t probe = start;
        const UChar32 cp = next_code_point(probe);
        if (probe != end || !space(cp))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace qv::text
