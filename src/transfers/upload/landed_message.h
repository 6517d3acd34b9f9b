#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/client.h"

namespace qv::transfers::upload {

/// How far back the check reads: a lost answer is for a send that began at most a few minutes earlier.
inline constexpr int kLandedScanLimit = 200;
inline constexpr auto kLandedClockSlack = std::chrono::minutes(2);

/// The message a send whose answer was lost may have made: the newest document of the channel, read as
/// the account, with this file name, size and caption, dated no earlier than `since` less two minutes
/// (at most 200 messages back), both read on the server's clock. None when it is not there.
mtproto::Task<std::optional<mtproto::Message>> find_landed_message(mtproto::Client& client,
                                                                  mtproto::PeerRef channel,
                                                                  std::string file_name,
                                                                  std::int64_t size,
                                                                  std::string caption,
                                                                  mtproto::SysTime since);

} // namespace qv::transfers::upload
