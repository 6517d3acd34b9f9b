#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bot/runtime/update_context.h"
#include "mtproto/types.h"

// While an answer is prepared the user sees that the bot works: after 2 s without an answer, a message
// draft with the progress (where the Bot API offers drafts), else the chat action, until the first answer.
namespace qv::bot {

struct BotEnv;

inline constexpr double kNativeWaitDelaySec = 2.0;
inline constexpr double kNativeWaitRefreshSec = 4.0;
inline constexpr double kDraftCheckSec = 5.0;
inline constexpr std::string_view kInitialProgressTitle = "Sto preparando la risposta…";

/// `upload_document` for updates answered with files (file buttons, file deep links), else `typing`.
[[nodiscard]] mtproto::ChatAction native_wait_action_for_event(const mtproto::Update& update);

using WrappedHandler = std::function<boost::asio::awaitable<Flow>(std::shared_ptr<UpdateContext>)>;

/// Runs `handler` with a fresh update context and the indicator beside it; the handler's result or failure
/// passes unchanged, and no indicator outlives it. A chat that is not private runs the handler alone.
boost::asio::awaitable<Flow>
run_with_native_wait_indicator(BotEnv& env, const mtproto::Update& update, WrappedHandler handler);

/// The indicator task (its own failures are logged at debug level and end it).
boost::asio::awaitable<void> delayed_native_wait_indicator(BotEnv& env,
                                                           std::int64_t chat_id,
                                                           std::shared_ptr<UpdateContext> context,
                                                           mtproto::ChatAction action);

} // namespace qv::bot
