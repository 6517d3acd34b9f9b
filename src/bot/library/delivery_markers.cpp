/*
 * Builds the marker text, fits a caption in front of it, and finds the request tag in a text.
 * Captions are held to two limits at once, one counted in code points and one in UTF-16 units, so
 * the helpers measure the same bytes both ways. The parser looks for lowercase "qvreq:" while the
 * builder writes "QVREQ:", so the prefix of a finished marker is not taken for a request.
 */
#include "bot/library/delivery_markers.h"

#include <vector>

#include "base/text/ascii.h"

namespace qv::bot {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_tag_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// Byte offsets of each code point's start (invalid bytes count one each), with the end appended.
std::vector<std::size_t> code_point_starts(std::string_view s)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        const auto b = static_cast<unsigned char>(s[i]);
        // Only the lead byte decides the length; a sequence that would run past the end counts as
        // one byte, so no offset exceeds the size.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + len > s.size())
            len = 1;
        i += len;
    }
    starts.push_back(s.size());
    return starts;
}

std::size_t utf16_units(std::string_view s)
{
    std::size_t n = 0;
    for (char c : s) {
        // Continuation bytes add nothing; a four-byte lead adds two, for its surrogate pair.
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80)
            n += (b >> 3) == 0x1E ? 2 : 1;
    }
    return n;
}

std::string_view rtrim(std::string_view s)
{
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::string delivery_marker(std::int64_t item_id, int index, int total, std::string_view request_tag)
{
    // Item 42, file 1 of 3 gives "QVLIB:42:1:3"; with the tag "abcd1234" it gives
    // "QVREQ:abcd1234:1:3", without the item id.
    const std::string tag(text::trim_ascii(request_tag));
    const std::string tail = ":" + std::to_string(index) + ":" + std::to_string(total);
    return tag.empty() ? "QVLIB:" + std::to_string(item_id) + tail : "QVREQ:" + tag + tail;
}

std::string append_delivery_marker(std::string_view caption_text, std::string_view marker)
{
    const std::string_view caption = text::trim_ascii(caption_text);
    if (caption.empty())
        return std::string(marker);
    const std::string suffix = "\n\n" + std::string(marker);
    const auto starts = code_point_starts(caption);
    const std::size_t caption_points = starts.size() - 1;
    const std::size_t suffix_points = code_point_starts(suffix).size() - 1;
    const std::size_t suffix_units = utf16_units(suffix);
    if (caption_points + suffix_points <= kMarkedCaptionLimit &&
        utf16_units(caption) + suffix_units <= kCaptionUtf16Limit)
        return std::string(caption) + suffix;
    // For "QVLIB:42:1:3" the suffix is 14 points, so a caption over 986 points is cut to 985. The
    // comparison keeps the unsigned subtraction from wrapping on a very long marker.
    const std::size_t keep =
        kMarkedCaptionLimit > suffix_points + 1 ? kMarkedCaptionLimit - suffix_points - 1 : 0;
    std::size_t points = std::min(keep, caption_points);
    // Characters outside the BMP take two UTF-16 units: cut further until Telegram's own limit holds.
    while (points > 0 && utf16_units(caption.substr(0, starts[points])) + suffix_units > kCaptionUtf16Limit)
        --points;
    // The cut can land after a blank, which would otherwise stay in front of the separating blank
    // line.
    const std::string_view cut = rtrim(caption.substr(0, starts[points]));
    return cut.empty() ? std::string(marker) : std::string(cut) + suffix;
}

std::string parse_delivery_request_tag(std::string_view text)
{
    constexpr std::string_view kWord = "qvreq:";
    for (std::size_t at = text.find(kWord); at != std::string_view::npos; at = text.find(kWord, at + 1)) {
        if (at > 0 && !is_blank(text[at - 1]))
            continue;
        std::size_t end = at + kWord.size();
        while (end < text.size() && is_tag_char(text[end]))
            ++end;
        // The whole run of tag characters is measured, so 33 of them are refused rather than
        // shortened to 32.
        const std::size_t length = end - at - kWord.size();
        if (length >= 8 && length <= 32 && (end == text.size() || is_blank(text[end])))
            return std::string(text.substr(at + kWord.size(), length));
    }
    return {};
}

} // namespace qv::bot
