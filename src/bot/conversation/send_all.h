#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mtproto/types.h"

// "💬 Invia tutti": the files of a browse page on screen, or of a whole folder, copied into the chat in one
// ordered batch, for Premium users, at most 40 files a press, one batch per user and target at a time. The
// accounting runs in the background after the copies.
namespace qv::bot {

struct Conversation;

inline constexpr std::size_t kSendAllMaxFiles = 40;

/// Page mode with start and end, folder mode without; `answered`: the press has had its toast.
boost::asio::awaitable<void> send_all_callback(Conversation& c,
                                               const mtproto::CallbackQuery& query,
                                               std::string folder_id,
                                               std::optional<std::int64_t> start,
                                               std::optional<std::int64_t> end,
                                               bool answered);

} // namespace qv::bot
