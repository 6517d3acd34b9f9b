#include "base/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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
    icu::UnicodeString value = from_utf8(text);
    value.toLower(icu::Locale::getRoot());
    return to_utf8(value);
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

} // namespace qv::text
