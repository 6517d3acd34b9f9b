/*
 * Turns index names into path segments that are fit for the profile and unique within a folder.
 * clean_name replaces what a segment cannot hold and cuts the result to the byte limit;
 * UniqueNames::claim then tests its name_key against the keys already taken and, on a clash, sends
 * the cleaned name through fit again with a numbered tail. Since cleaning comes before the test,
 * raw names that differ only in replaced characters still end up apart. The numbers depend on
 * claim order, so the same entries claimed in another order can swap names.
 */
#include "exports/vfs/node_names.h"

#include <algorithm>
#include <array>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace qv::exports::vfs {

namespace {

constexpr std::size_t kMinNameBytes = 32; // room for a stem, an extension and " (n)"
constexpr std::string_view kUnsafeCharacters = "\\:*?\"<>|";
constexpr std::array<std::string_view, 4> kReservedNames = {"CON", "PRN", "AUX", "NUL"};

bool is_control(char32_t cp)
{
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

/// The longest prefix of at most `max` bytes that ends on a code point boundary.
std::string_view utf8_cut(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    // text[end] is the first byte left out; while it is a continuation byte the cut would split a
    // character. With 61 C3 A9 and max 2, text[2] is A9, so end moves to 1 and only "a" is kept.
    std::size_t end = max;
    while (end > 0 && is_continuation(text[end]))
        --end;
    return text.substr(0, end);
}

/// Where a kept extension begins ("name.mkv" -> 4); npos when there is none worth keeping.
std::size_t extension_start(std::string_view name)
{
    const auto dot = name.rfind('.');
    // The 16 bytes include the dot. A leading dot starts no extension, so ".profile" is all stem.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kKeptExtensionMaxBytes)
        return std::string_view::npos;
    return dot;
}

/// `stem` + `tail` + the name's extension, the stem cut so the whole fits in `max` bytes.
std::string fit(std::string_view name, std::string_view tail, std::size_t max)
{
    const auto dot = extension_start(name);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    // `>=` leaves at least one byte for the stem and keeps the subtraction below from wrapping.
    // With max 10, "film.mkv" and " (2)" need 8 bytes besides the stem, which is cut to 2: "fi
    // (2).mkv".
    if (ext.size() + tail.size() >= max) { // no room for the extension: it goes, the tail stays
        std::string out(utf8_cut(name, max > tail.size() ? max - tail.size() : 0));
        return out + std::string(tail);
    }
    std::string out(utf8_cut(stem, max - ext.size() - tail.size()));
    out += tail;
    out += ext;
    return out;
}

bool is_reserved_device(std::string_view name)
{
    // The stem ends at the first dot, so "con.tar.gz" counts as CON. COM1 to COM9 match below,
    // COM0 and COM10 do not.
    const auto stem = name.substr(0, std::min(name.find('.'), name.size()));
    std::string upper;
    for (const char c : stem)
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (std::find(kReservedNames.begin(), kReservedNames.end(), upper) != kReservedNames.end())
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

std::string trim_safe(std::string_view text)
{
    std::string_view rest = text::trim_unicode(text);
    // Removing a dot can bare a blank and the other way round, so both are trimmed in turn: "a. ."
    // becomes "a.", then "a". The result may be empty.
    while (!rest.empty() && rest.back() == '.') {
        rest.remove_suffix(1);
        rest = text::trim_unicode(rest);
    }
    return std::string(rest);
}

} // namespace

std::string NameProfile::key() const
{
    // Gives "s220" or "p255"; the letter keeps a safe profile of 255 bytes apart from the plain
    // one.
    std::string out(1, safe ? 's' : 'p');
    out += std::to_string(max_bytes);
    return out;
}

NameProfile name_profile(bool safe, std::size_t safe_max_bytes)
{
    return NameProfile{safe, safe ? std::clamp<std::size_t>(safe_max_bytes, kMinNameBytes, kPlainNameMaxBytes)
                                  : kPlainNameMaxBytes};
}

std::string clean_name(std::string_view raw, const NameProfile& profile)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t pos = 0; pos < raw.size();) {
        const char c = raw[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            ++pos;
            const bool unsafe = c == '/' || is_control(static_cast<unsigned char>(c)) ||
                                (profile.safe && kUnsafeCharacters.find(c) != std::string_view::npos);
            out.push_back(unsafe ? '_' : c);
            continue;
        }
        // decode_utf8 moves pos past what it read; the loop relies on that to advance.
        const char32_t cp = text::decode_utf8(raw, pos);
        if (is_control(cp))
            out.push_back('_');
        else
            text::append_utf8(out, cp); // U+FFFD for an ill-formed sequence
    }
    // Trimming has to come before the device test: "CON ." has the stem "CON " and would not
    // match, but trimmed to "CON" it becomes "_CON".
    if (profile.safe) {
        out = trim_safe(out);
        if (out.empty())
            out.assign(1, '_');
        if (is_reserved_device(out))
            out.insert(out.begin(), '_');
    } else if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) {
        // "", "." and "..": no path segment can name them
        out.assign(std::max<std::size_t>(out.size(), 1), '_');
    }
    return fit(out, {}, profile.max_bytes);
}

std::string name_key(std::string_view name, const NameProfile& profile)
{
    if (!profile.safe)
        return std::string(name);
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(name);
        for (char& c : out)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    return text::casefold(name);
}

UniqueNames::UniqueNames(NameProfile profile, std::size_t expected)
    : m_profile(profile)
{
    m_taken.reserve(expected);
}

std::string UniqueNames::claim(std::string_view raw)
{
    std::string name = clean_name(raw, m_profile);
    if (m_taken.insert(name_key(name, m_profile)).second)
        return name;
    // Each candidate starts from the cleaned name, not from the last candidate. After "a.mkv" and
    // "a (2).mkv", another "a.mkv" finds 2 taken and becomes "a (3).mkv".
    for (std::size_t n = 2;; ++n) {
        std::string candidate = fit(name, " (" + std::to_string(n) + ")", m_profile.max_bytes);
        if (m_taken.insert(name_key(candidate, m_profile)).second)
            return candidate;
    }
}

} // namespace qv::exports::vfs
