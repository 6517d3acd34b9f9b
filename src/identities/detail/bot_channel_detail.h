#pragma once

// Internal to the bot channel checks and promotions: what bot_channel_access.cpp, bot_channel_runs.cpp,
// bot_availability.cpp and bot_promotion.cpp share.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

#include "identities/bot_channel_access.h"
#include "mtproto/client.h"

namespace qv::identities::detail {

[[nodiscard]] std::shared_ptr<qv::log::Logger> logger();

/// Only ASCII digits, at least one (Telegram's numeric ids).
[[nodiscard]] bool all_digits(std::string_view text);

/// The awaiting coroutine was cancelled: never turned into a row's detail.
[[nodiscard]] bool is_cancellation(const std::exception& error);

/// The bot as the user account addresses it: its user name without "@", else its numeric token id.
[[nodiscard]] mtproto::PeerRef bot_user_ref(const BotRuntime& runtime);

/// close_bot_runtimes for one runtime.
mtproto::Task<void> close_bot_runtime(const BotRuntime& runtime);

struct ResolvedChannel
{
    std::optional<mtproto::InputPeer> peer;
    std::string reason; // the last failure when none resolved
};

/// The first candidate form of the channel id the client resolves.
mtproto::Task<ResolvedChannel> resolve_channel(mtproto::Client& client, std::string channel_id);

/// Calls a run's callbacks, ignoring their failures.
void report_status(const RunCallbacks& callbacks, const std::string& text);
void report_progress(const RunCallbacks& callbacks, int done, int total, const nlohmann::json& row);

/// The mirror's summary of a save, or (after logging `warning` with the failure) the fallback counts.
mtproto::Task<nlohmann::json> save_rows(const BotChannelServices& services,
                                        const std::vector<nlohmann::json>& rows,
                                        std::string_view source,
                                        std::string_view warning);

// The scheduler hooks (plug-in "settings"); without a scheduler each does nothing, and a scheduler that
// fails blocks nothing (logged at debug level).

/// The reason the scheduler would not offer the bot for the pair now; empty when it would.
// Texts come as views: GCC 12 moves class-type temporaries of a co_await expression byte by byte, which
// breaks std::string, so callers pass names and literals, never built strings.
mtproto::Task<std::string> scheduler_blocked_reason(const BotChannelServices& services,
                                                    const BotRuntime& runtime,
                                                    std::string_view channel_id,
                                                    std::string_view operation,
                                                    std::string_view permission,
                                                    bool require_permission);
mtproto::Task<void> scheduler_success(const BotChannelServices& services,
                                      const BotRuntime& runtime,
                                      std::string_view channel_id,
                                      std::string_view operation,
                                      std::string_view permission);
/// `error` may be empty (no failure text).
mtproto::Task<void> scheduler_exception(const BotChannelServices& services,
                                        const BotRuntime& runtime,
                                        std::string_view channel_id,
                                        std::string_view operation,
                                        std::string_view permission,
                                        std::string_view error,
                                        std::int64_t attempts,
                                        std::string_view rotation,
                                        bool requeued);

} // namespace qv::identities::detail
