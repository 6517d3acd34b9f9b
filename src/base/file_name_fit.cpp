/*
 * Shortens names by bytes while keeping UTF-8 sequences whole. Both fitting functions return a
 * name that fits unchanged; otherwise they reserve room for the parts that must survive and give
 * the rest to cut_utf8_bytes.
 */
#include "base/file_name_fit.h"

#include "base/crypto/digest.h"

namespace qv {

namespace {

constexpr std::size_t kMaxExtensionBytes = 16;
constexpr std::size_t kHashDigits = 8;

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

std::string cut_utf8_bytes(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return std::string(text);
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the lead byte of the sequence the limit splits; that lead byte
    // goes too. A run of stray continuation bytes (invalid UTF-8) is cut as single bytes.
    std::size_t back = end;
    // For "aéb" (61 C3 A9 62) cut at 2, this steps from A9 back to C3 and the result is "a"; cut
    // at 3, it stays on 62 and "aé" is kept.
    while (back > 0 && end - back < 4 && is_continuation(static_cast<unsigned char>(text[back])))
        --back;
    if (back < end && !is_continuation(static_cast<unsigned char>(text[back])) &&
        static_cast<unsigned char>(text[back]) >= 0xC0)
        end = back;
    return std::string(text.substr(0, end));
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes)
{
    if (name.size() <= max_bytes)
        return std::string(name);
    std::string_view extension;
    // The extension's length counts its dot. Being shorter than max_bytes, it leaves the stem at
    // least one byte and the subtraction below cannot wrap.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                          name.size() - dot <= kMaxExtensionBytes &&
                                          name.size() - dot < max_bytes)
        extension = name.substr(dot);
    const auto stem = name.substr(0, name.size() - extension.size());
    return cut_utf8_bytes(stem, max_bytes - extension.size()) + std::string(extension);
}

std::string fit_companion_name(std::string_view prefix,
                               std::string_view name,
                               std::string_view suffix,
                               std::size_t max_bytes)
{
    if (prefix.size() + name.size() + suffix.size() <= max_bytes)
        return std::string(prefix) + std::string(name) + std::string(suffix);
    const std::size_t fixed = prefix.size() + 1 + kHashDigits + suffix.size();
    // With "." and ".qvparts" the fixed part is 1 + 1 + 8 + 8 = 18, leaving 237 of 255 bytes. The
    // test keeps the unsigned difference from wrapping.
    const std::size_t room = max_bytes > fixed ? max_bytes - fixed : 0;
    // The whole name is hashed, not its cut form, so names that differ only past the cut still
    // differ here.
    const auto hash = crypto::to_hex(crypto::sha256(name)).substr(0, kHashDigits);
    return std::string(prefix) + cut_utf8_bytes(name, room) + "~" + hash + std::string(suffix);
}

} // namespace qv
