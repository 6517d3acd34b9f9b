/*
 * Encodes and decodes base64 in the standard and URL-safe alphabets through one shared encoder and
 * one shared decoder. The public functions only choose the alphabet or table and the padding rule.
 * Encoding computes the exact output size first and then writes whole 3-byte groups and a tail,
 * which also lets it run inside the buffer that holds the input. Decoding settles padding and
 * length before it looks at any symbol, then turns 4 symbols into 3 bytes at a time and rejects a
 * tail that is not canonical.
 */
#include "base/crypto/base64.h"

#include <array>
#include <cstdint>

#include "base/assert.h"

namespace qv::crypto {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int8_t kInvalid = -1;

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry for a symbol's byte is its 6-bit value, and all other bytes, '='
// included, stay kInvalid. With 256 entries, any unsigned char is a valid index.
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

// Both directions write into a buffer sized once, a group at a time: Fernet tokens of several MiB go
// through here, and a byte-wise append costs more than the cipher.
/// Two symbols for every 12 bits: half the lookups of one symbol per 6 bits.
using PairTable = std::array<std::array<char, 2>, 4096>;

PairTable make_pairs(std::string_view alphabet)
{
    PairTable pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The upper 6 bits of the index choose the first symbol and the lower 6 the second. Index
        // 65 is 1 * 64 + 1, so it gives "BB".
        pairs[i] = {alphabet[i >> 6], alphabet[i & 63]};
    }
    return pairs;
}

// The tables are built once, on the first call. An alphabet other than the URL-safe one gets the
// standard table.
const PairTable& pairs_of(std::string_view alphabet)
{
    static const PairTable standard = make_pairs(kStandardAlphabet);
    static const PairTable url = make_pairs(kUrlAlphabet);
    return alphabet == kUrlAlphabet ? url : standard;
}

// The exact output length, which encode_to relies on because it does no bounds checks. For 4 bytes
// there is one whole group and a rest of 1: 4 + 4 = 8 symbols padded, 4 + 2 = 6 unpadded.
std::size_t encoded_size(std::size_t bytes, bool pad)
{
    const std::size_t whole = bytes / 3;
    const std::size_t rest = bytes - whole * 3;
    return whole * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

/// Encodes `size` bytes at `in` into `o`. `o` may lie before `in` in one buffer when the input ends it:
/// a group is read whole before its symbols are written, and the input starts at least one byte per
/// group past the output, so no write reaches a byte not yet read.
void encode_to(const unsigned char* in, std::size_t size, char* o, std::string_view alphabet, bool pad)
{
    const PairTable& pairs = pairs_of(alphabet);
    const std::size_t whole = size / 3;
    const std::size_t rest = size - whole * 3;
    const char* abc = alphabet.data();
    for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
        // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, are the symbols 19 and 22 ("TW"), the lower
        // 12, 0x16E, are 5 and 46 ("Fu").
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        const auto& high = pairs[n >> 12];
        const auto& low = pairs[n & 0xFFF];
        o[0] = high[0];
        o[1] = high[1];
        o[2] = low[0];
        o[3] = low[1];
    }
    // The tail bytes are shifted to the top of a 24-bit group, so the missing bits become zeros.
    // "M" (0x4D) gives the symbols 19 and 16, "TQ", then "==" when padded. These zero bits are the
    // ones decode insists on.
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{in[0]} << 16;
        o[0] = abc[(n >> 18) & 63];
        o[1] = abc[(n >> 12) & 63];
        if (pad) {
            o[2] = '=';
            o[3] = '=';
        }
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        o[0] = abc[(n >> 18) & 63];
        o[1] = abc[(n >> 12) & 63];
        o[2] = abc[(n >> 6) & 63];
        if (pad) {
            o[3] = '=';
        }
    }
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad)
{
    std::string out(encoded_size(bytes.size(), pad), '\0');
    encode_to(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), alphabet, pad);
    return out;
}

Error bad(std::string_view why)
{
    return Error(ErrorCode::invalid_argument, "base64 non valido: " + std::string(why));
}

Result<std::string> decode(std::string_view text, const DecodeTable& table, Base64Padding padding)
{
    std::size_t pad_count = 0;
    // Counting stops at 3, which is enough to know there are too many. An '=' further inside stays
    // in the body and fails the table lookup.
    while (pad_count < text.size() && pad_count < 3 && text[text.size() - 1 - pad_count] == '=') {
        ++pad_count;
    }
    const std::string_view body = text.substr(0, text.size() - pad_count);
    if (pad_count > 2) {
        return bad("troppi '='");
    }
    // A lone last symbol carries 6 bits, too few for a byte, so no input encodes to this length.
    if (body.size() % 4 == 1) {
        return bad("lunghezza impossibile");
    }
    // The '=' count that completes the last group: a body of 6 needs 2, a body of 8 needs 0.
    // "TWFu=" therefore fails, since its body of 4 needs none.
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

    const std::size_t groups = body.size() / 4;
    const std::size_t rest = body.size() % 4; // 0, 2 or 3
    // A tail of 2 symbols yields 1 byte and a tail of 3 yields 2. Empty text passes the checks
    // above and gives an empty string.
    std::string out(groups * 3 + (rest == 0 ? 0 : rest - 1), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(body.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        const std::int8_t a = table[in[0]];
        const std::int8_t b = table[in[1]];
        const std::int8_t c = table[in[2]];
        const std::int8_t d = table[in[3]];
        // Valid values are 0 to 63 and kInvalid is negative, so the OR is negative exactly when at
        // least one symbol is invalid. One branch covers all four.
        if ((a | b | c | d) < 0) {
            return bad("carattere non ammesso");
        }
        const std::uint32_t n = (static_cast<std::uint32_t>(a) << 18) |
                                (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6) |
                                static_cast<std::uint32_t>(d);
        o[0] = static_cast<unsigned char>(n >> 16);
        o[1] = static_cast<unsigned char>(n >> 8);
        o[2] = static_cast<unsigned char>(n);
    }
    if (rest > 0) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < rest; ++i) {
            const std::int8_t v = table[in[i]];
            if (v < 0) {
                return bad("carattere non ammesso");
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Only the canonical encoding is accepted: the unused low bits of the last symbol are zero.
        if (rest == 2) {
            // Two symbols hold 12 bits, of which 8 are data. "TQ" gives 1232, whose low 4 bits are
            // zero, and 1232 >> 4 is 77, "M". "TR" gives 1233 and is refused, so two texts cannot
            // decode to the same bytes.
            if ((n & 0xF) != 0) {
                return bad("bit finali non nulli");
            }
            o[0] = static_cast<unsigned char>(n >> 4);
        } else {
            // Three symbols hold 18 bits: 16 of data and 2 that must be zero.
            if ((n & 0x3) != 0) {
                return bad("bit finali non nulli");
            }
            o[0] = static_cast<unsigned char>(n >> 10);
            o[1] = static_cast<unsigned char>(n >> 2);
        }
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

std::size_t base64url_encoded_size(std::size_t bytes, bool pad)
{
    return encoded_size(bytes, pad);
}

void base64url_encode_in_place(std::string& buffer, std::size_t bytes, bool pad)
{
    // The output fills the buffer exactly and the input must sit at its very end. For 4 padded
    // bytes the buffer is 8 long and the input starts at offset 4; any other layout would
    // overwrite input before it is read.
    QV_ASSERT(buffer.size() == encoded_size(bytes, pad) && bytes <= buffer.size());
    const auto* in = reinterpret_cast<const unsigned char*>(buffer.data() + buffer.size() - bytes);
    encode_to(in, bytes, buffer.data(), kUrlAlphabet, pad);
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
