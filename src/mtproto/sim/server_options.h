#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"

namespace qv {
class BlockingRunner;
} // namespace qv

namespace mtproto::sim {

struct LatencyModel
{
    std::chrono::milliseconds per_call{0}, jitter{0};
    double bytes_per_second = 0; // 0: unlimited
};

/// A full window answers FLOOD_WAIT with the seconds until a slot frees.
struct FloodWindow
{
    int limit = 0;
    std::chrono::seconds period{0};
};

struct FloodOptions
{
    bool enabled = true;
    FloodWindow bot_messages{30, std::chrono::seconds(1)};      // per bot
    FloodWindow bot_chat{20, std::chrono::seconds(60)};         // per bot and group or channel
    FloodWindow bot_private{5, std::chrono::seconds(5)};        // per bot and private chat: 1/s, burst 5
    FloodWindow user_chat_writes{30, std::chrono::seconds(60)}; // per user account and chat
    FloodWindow user_admin_calls{20,
                                 std::chrono::seconds(3600)}; // channels.editAdmin, channels.inviteToChannel
    FloodWindow send_code{5, std::chrono::seconds(3600)};     // per phone (PHONE_NUMBER_FLOOD)
};

struct ServerOptions
{
    qv::Clock* clock = &qv::system_clock();
    LatencyModel latency;
    FloodOptions flood;
    std::uint64_t seed = 0; // 0: random codes and keys
    std::chrono::seconds file_reference_ttl{7200}, code_ttl{300};
    int admin_limit = 50;
    bool botapi_drafts = false, botapi_rich = false;
    /// Where its file-backed clients open and write their session files; null: the process's session-file
    /// thread. Worlds on a fake clock hand an InlineRunner, so no real thread runs between virtual steps.
    std::shared_ptr<qv::BlockingRunner> session_files;
};

} // namespace mtproto::sim
