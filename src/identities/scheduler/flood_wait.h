#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mtproto {
class Error;
}

namespace qv::identities::scheduler {

/// A bot failure as the scheduler records it: the error's type name, its text, and the flood wait it
/// carries when the client library knows one.
struct BotError
{
    std::string type_name{"Error"};
    std::string message;
    std::optional<nlohmann::json> seconds;
    bool is_text = true; // a bare text, not an error object

    /// A bare error text (type "Error").
    [[nodiscard]] static BotError text(std::string message);
    /// A client error; a flood wait brings its seconds.
    [[nodiscard]] static BotError from(const mtproto::Error& error);
    /// A product error; retry_after is its flood wait.
    [[nodiscard]] static BotError from(const Error& error);
};

/// The flood wait of an error in seconds (0 when it is not a flood; at least 1 when it is; 60 when a flood
/// text names no number).
[[nodiscard]] std::int64_t extract_flood_seconds(const std::optional<BotError>& error);
[[nodiscard]] bool is_flood_like(const std::optional<BotError>& error);

} // namespace qv::identities::scheduler
