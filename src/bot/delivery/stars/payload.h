#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The signed payload of a Stars invoice: "qvp|<user>|<code>|<nonce>|<signature>", the signature being the
// first 18 hex digits of HMAC-SHA256 over "<user>|<code>|<nonce>" keyed with the bot token, so a payload
// names its buyer and plan and nothing in it can be changed without the token.
namespace qv::bot::stars {

inline constexpr std::string_view kPayloadTag = "qvp";

/// A fresh payload with a nonce of 6 secure random bytes (8 URL-safe characters). Throws
/// std::invalid_argument for a code holding "|" and std::runtime_error when no random bytes are to be had.
[[nodiscard]] std::string
build_payload(std::string_view bot_token, std::int64_t user_id, std::string_view code);
/// The payload with a nonce of its own ("|" removed from it), for fixed outputs.
[[nodiscard]] std::string build_payload_with_nonce(std::string_view bot_token,
                                                   std::int64_t user_id,
                                                   std::string_view code,
                                                   std::string nonce);

struct PayloadCheck
{
    bool valid = false;
    std::int64_t user_id = 0;
    std::string product_code;
};

/// (true, user, code) for a payload this token signed; (false, 0, "") for anything else.
[[nodiscard]] PayloadCheck verify_payload(std::string_view bot_token, std::string_view payload);

} // namespace qv::bot::stars
