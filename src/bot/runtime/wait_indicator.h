#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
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

/// The indicator task once its delay has passed without an answer (its own failures are logged at debug
/// level and end it).
boost::asio::awaitable<void> native_wait_indicator(BotEnv& env,
                                                   std::int64_t chat_id,
                                                   std::shared_ptr<UpdateContext> context,
                                                   mtproto::ChatAction action);

/// The updates of a loop waiting out their indicator's delay, oldest first (every delay is the same, so
/// arrival order is deadline order): one task sleeps until the oldest is due and starts the indicators of
/// those still unanswered, so a quick answer costs no timer of its own. Thread: the bot loop only.
class WaitScheduler : public std::enable_shared_from_this<WaitScheduler>
{
public:
    WaitScheduler(BotEnv& env, boost::asio::any_io_executor executor);

    void add(std::shared_ptr<UpdateContext> context, mtproto::ChatAction action);
    /// Forgets the answered updates at the front.
    void prune();
    /// Forgets every pending update (the run ends); started indicators are cancelled by their wrappers.
    void stop();

private:
    struct Pending
    {
        std::weak_ptr<UpdateContext> context;
        std::chrono::steady_clock::time_point due;
        mtproto::ChatAction action;
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<WaitScheduler> self);

    BotEnv& m_env;
    boost::asio::any_io_executor m_executor;
    std::deque<Pending> m_pending;
    bool m_running = false;
    AsyncEvent m_wake;
};

} // namespace qv::bot
