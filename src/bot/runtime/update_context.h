#pragma once

#include <cstdint>

#include <boost/asio/cancellation_signal.hpp>

#include "base/async_primitives.h"
#include "bot/runtime/telegram_features.h"

// What one handled update carries through its handlers and the tasks they start: whether its first answer
// has left (the wait indicator stops then) and the progress a visible draft shows.
namespace qv::bot {

struct BotEnv;

/// A handler's word on the rest of the chain: `stop` ends the dispatch of its update.
enum class Flow
{
    next,
    stop,
};

/// Thread: the bot loop's executor. A task started from a handler holds it by shared_ptr, so its sends
/// count as the answer too.
struct UpdateContext
{
    std::int64_t chat_id = 0;
    /// The bot the update came to (its handlers reach the run, the state and the clock through it).
    BotEnv* env = nullptr;
    AsyncEvent responded;
    OperationProgress progress;
    /// Set by set_operation_progress; until then a draft shows the initial progress.
    bool progress_touched = false;
    /// The indicator, once its delay has passed without an answer (the wrapper awaits it).
    bool indicator_started = false;
    AsyncEvent indicator_done;
    boost::asio::cancellation_signal indicator_cancel;
};

/// Sets the update's response flag (none: nothing).
inline void mark_native_response_sent(UpdateContext* context)
{
    if (context != nullptr && !context->responded.is_set())
        context->responded.set();
}

/// Replaces the progress a visible draft shows (none: nothing).
inline void
set_operation_progress(UpdateContext* context, std::string title, std::vector<OperationProgress::Step> steps)
{
    if (context != nullptr) {
        context->progress_touched = true;
        context->progress.set(std::move(title), std::move(steps));
    }
}

} // namespace qv::bot
