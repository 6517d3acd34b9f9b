#include "base/crypto/base64.h"

#include <array>
#include <cstdint>

namespace qv::crypto {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int8_t kInvalid = -1;

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet)
{
    DecodeTable table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (pad) {
            out.append("==");
        }
    } else if (rest == 2) {
        const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) {
            out.push_back('=');
        }
    }
    return out;
}

Error bad(std::string_view why)
{
    return Error(ErrorCode::invalid_argument, "base64 non valido: " + std::string(why));
}

Result<std::string> decode(std::string_view text, const DecodeTable& table, Base64Padding padding)
{
    std::size_t pad_count = 0;
    while (pad_count < text.size() && pad_count < 3 && text[text.size() - 1 - pad_count] == '=') {
        ++pad_count;
    }
    const std::string_view body = text.substr(0, text.size() - pad_count);
    if (pad_count > 2) {
        return bad("troppi '='");
    }
    if (body.size() % 4 == 1) {
        return bad("lunghezza impossibile");
    }
    const std::size_t missing = (4 - body.size() % 4) % 4;
    if (pad_count > 0) {
        if (padding == Base64Padding::omitted) {
            return bad("'=' non ammesso");
        }
        if (pad_count != missing) {
            return bad("padding errato");
        }
    } else if (missing != 0 && padding == Base64Padding::required) {
        return bad("padding mancante");
    }

    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : body) {
        const std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v == kInvalid) {
            return bad("carattere non ammesso");
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Only the canonical encoding is accepted: the unused low bits of the last symbol are zero.
    if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) {
        return bad("bit finali non nulli");
    }
    return out;
}

} // namespace

std::string base64_encode(std::string_view bytes)
{
    return encode(bytes, kStandardAlphabet, true);
}

std::string base64url_encode(std::string_view bytes, bool pad)
{
    return encode(bytes, kUrlAlphabet, pad);
}

Result<std::string> base64_decode(std::string_view text, Base64Padding padding)
{
    return decode(text, kStandardTable, padding);
}

Result<std::string> base64url_decode(std::string_view text, Base64Padding padding)
{
    return decode(text, kUrlTable, padding);
}

} // namespace qv::crypto
