#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mtproto {

inline constexpr std::size_t kAuthKeySize = 256;
using AuthKey = std::array<std::uint8_t, kAuthKeySize>;

/// The authorised connection state of the user account, kept by the product as opaque text.
struct StringSession
{
    int dc_id = 0;
    std::string ip;
    int port = 0;
    AuthKey auth_key{};
};

/// "1" + unpadded base64url of: u8 layout 1, u8 dc, u8 length + ip text, u16 port (big-endian), 256-byte key.
[[nodiscard]] std::string encode_string_session(const StringSession& session);
/// Blank text (after trimming) is nullopt: a new session. Malformed text is an invalid_argument error.
[[nodiscard]] qv::Result<std::optional<StringSession>> decode_string_session(std::string_view text);

} // namespace mtproto
