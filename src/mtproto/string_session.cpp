/*
 * Packs a session into bytes and spells them as base64url; decoding takes the same steps backwards
 * and checks each result before the next one relies on it. The private coder and decoder share one
 * alphabet and must change together. Bad text comes back as an error value.
 */
#include "mtproto/string_session.h"

#include <algorithm>
#include <vector>

#include "base/text/ascii.h"

namespace mtproto {

namespace {

// Two version marks: this character stands before the base64 text and is checked before decoding,
// while kLayout is the first decoded byte.
constexpr char kVersionChar = '1';
constexpr std::uint8_t kLayout = 1;
// A character's position is its 6-bit value, from A = 0 to _ = 63.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    // Rounds up to the unpadded length: 1 byte needs 2 characters, 2 need 3 and 3 need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> unbase64url(std::string_view text)
{
    // One character left over holds only 6 bits, too few for a byte, so no encoder produces this
    // length.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos)
            return std::nullopt;
        // Old bits may fall off the top of acc; only the low ones, counted by bits, are still
        // needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Refusing these leaves one spelling per byte sequence: "AA" is a single zero byte, while "AB"
    // leaves 0001 in the last four bits and fails.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) // non-canonical trailing bits
        return std::nullopt;
    return out;
}

qv::Error malformed(std::string_view why)
{
    return {qv::ErrorCode::invalid_argument, "invalid session string: " + std::string(why)};
}

} // namespace

// The ip length has one byte, so an ip beyond 255 bytes is cut to fit.
std::string encode_string_session(const StringSession& session)
{
    // Sized once and written in place: GCC 12 at -O3 misreads a vector grown by inserts as overflowing.
    const auto ip_size = std::min<std::size_t>(session.ip.size(), 255);
    std::vector<std::uint8_t> raw(3 + ip_size + 2 + session.auth_key.size());
    auto* at = raw.data();
    *at++ = kLayout;
    *at++ = static_cast<std::uint8_t>(session.dc_id);
    *at++ = static_cast<std::uint8_t>(ip_size);
    at = std::copy_n(reinterpret_cast<const std::uint8_t*>(session.ip.data()), ip_size, at);
    *at++ = static_cast<std::uint8_t>((session.port >> 8) & 0xFF);
    *at++ = static_cast<std::uint8_t>(session.port & 0xFF);
    std::copy(session.auth_key.begin(), session.auth_key.end(), at);
    return kVersionChar + base64url(raw);
}

qv::Result<std::optional<StringSession>> decode_string_session(std::string_view text)
{
    text = qv::text::trim_ascii(text);
    if (text.empty())
        return std::optional<StringSession>{};
    if (text.front() != kVersionChar)
        return malformed("unknown version");
    const auto raw = unbase64url(text.substr(1));
    if (!raw)
        return malformed("not base64url");
    const auto& b = *raw;
    if (b.size() < 3 || b[0] != kLayout)
        return malformed("unknown layout");
    const std::size_t ip_size = b[2];
    // The length must match exactly, because the indexes and the key copy below depend on it.
    if (b.size() != 3 + ip_size + 2 + kAuthKeySize)
        return malformed("wrong length");
    StringSession session;
    session.dc_id = b[1];
    if (session.dc_id < 1 || session.dc_id > 5)
        return malformed("data centre out of range");
    session.ip.assign(b.begin() + 3, b.begin() + 3 + static_cast<std::ptrdiff_t>(ip_size));
    // High byte first: 93 and 193 give 93 * 256 + 193 = 24001.
    session.port = (b[3 + ip_size] << 8) | b[4 + ip_size];
    std::copy(b.begin() + 5 + static_cast<std::ptrdiff_t>(ip_size), b.end(), session.auth_key.begin());
    return std::optional<StringSession>{std::move(session)};
}

} // namespace mtproto
