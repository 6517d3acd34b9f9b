#include "bot/delivery/stars/payload.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"

namespace qv::bot::stars {
namespace {

constexpr std::size_t kSignatureHex = 18;

std::string signature(std::string_view token, std::string_view signed_part)
{
    return crypto::to_hex(crypto::hmac_sha256(token, signed_part)).substr(0, kSignatureHex);
}

std::vector<std::string_view> split_bars(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto bar = text.find('|', start);
        out.push_back(
            text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos)
            return out;
        start = bar + 1;
    }
}

} // namespace

std::string build_payload_with_nonce(std::string_view bot_token,
                                     std::int64_t user_id,
                                     std::string_view code,
                                     std::string nonce)
{
    if (code.find('|') != std::string_view::npos)
        throw std::invalid_argument("codice prodotto non valido");
    std::erase(nonce, '|');
    const std::string signed_part = std::to_string(user_id) + "|" + std::string(code) + "|" + nonce;
    return std::string(kPayloadTag) + "|" + signed_part + "|" + signature(bot_token, signed_part);
}

std::string build_payload(std::string_view bot_token, std::int64_t user_id, std::string_view code)
{
    auto bytes = crypto::random_bytes(6);
    if (!bytes.ok())
        throw std::runtime_error(bytes.error().message);
    return build_payload_with_nonce(bot_token, user_id, code, crypto::base64url_encode(bytes.value(), false));
}

PayloadCheck verify_payload(std::string_view bot_token, std::string_view payload)
{
    const auto fields = split_bars(payload);
    if (fields.size() != 5 || fields[0] != kPayloadTag)
        return {};
    const std::string signed_part =
        std::string(fields[1]) + "|" + std::string(fields[2]) + "|" + std::string(fields[3]);
    if (!crypto::constant_time_equal(signature(bot_token, signed_part), fields[4]))
        return {};
    std::int64_t user = 0;
    const auto* end = fields[1].data() + fields[1].size();
    const auto [ptr, ec] = std::from_chars(fields[1].data(), end, user);
    if (fields[1].empty() || ec != std::errc() || ptr != end)
        return {};
    return {true, user, std::string(fields[2])};
}

} // namespace qv::bot::stars
