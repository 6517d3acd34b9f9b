#pragma once

#include <string>

// One Telegram message to delete for good, with the identifiers its index row is stored under (Fernet
// tokens when identifier encryption is on) beside the plain ones Telegram is called with.
namespace qv::file_manager {

struct TelegramDeleteJob
{
    std::string encrypted_message_id; // files.message_id exactly as stored: finds the row again
    std::string encrypted_channel_id; // files.channel_id exactly as stored
    std::string message_id;           // plain, decimal digits
    std::string channel_id;           // plain, bare (no "-100")
    std::string file_name;            // for log lines only
    std::string date;                 // the row's date as stored

    bool operator==(const TelegramDeleteJob&) const = default;
};

} // namespace qv::file_manager
