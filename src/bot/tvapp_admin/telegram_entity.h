#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mtproto {
struct Message;
} // namespace mtproto

// How the TV-app administration names Telegram things: the store keeps channel ids as text, bare or with
// "-100", as the index holds them; calls take the numeric peer id.
namespace qv::bot::tvapp_admin {

/// The numeric peer id of a stored channel id: a leading minus is taken as it stands, eight or more bare
/// digits get "-100", fewer stay a positive number. Empty: "Canale Telegram non configurato."; no number:
/// invalid_argument.
[[nodiscard]] Result<std::int64_t> telegram_entity(std::string_view channel_id);

struct BackupFileInfo
{
    std::string file_name;
    std::int64_t size = 0;
    std::string caption;
};

/// The backup a message carries: a document whose name ends in ".enc" (any case); none otherwise.
[[nodiscard]] std::optional<BackupFileInfo> message_file_info(const mtproto::Message& message);

} // namespace qv::bot::tvapp_admin
