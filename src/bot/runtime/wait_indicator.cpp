/*
 * Shows the user that an answer is on its way, and makes sure the sign is gone before the update's
 * wrapper returns. run_with_native_wait_indicator creates the context, queues it in the
 * WaitScheduler and runs the handler; the scheduler's task later starts native_wait_indicator for
 * contexts still unanswered, which tries a draft first and then a repeated chat action. The
 * context's `responded` event ends either form, and `indicator_done` tells the wrapper that the
 * task is over. The state has no lock: the steps rely on running on one loop and on having no
 * suspension between a check and the write that depends on it.
 */
#include "bot/runtime/wait_indicator.h"

#include <chrono>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/ascii.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_guards.h"
#include "mtproto/client.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

std::chrono::steady_clock::duration seconds(double s)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Tells a cancelled operation from a real failure: callers here must pass cancellation on, while
// other errors merely cost the indicator.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Both events are held by reference, so this task must be joined before either of them is
// destroyed.
asio::awaitable<void> set_when(AsyncEvent& source, AsyncEvent& any)
{
    co_await source.wait();
    any.set();
}

/// Waits until the response flag or the progress's change flag is set, at most `bound`.
asio::awaitable<void> response_or_change(Clock& clock, UpdateContext& context, double bound)
{
    if (context.responded.is_set() || context.progress.changed().is_set())
        co_return;
    // One event stands for both sources, so a single bounded wait covers whichever is set first.
    AsyncEvent any;
    TaskGroup waits(co_await asio::this_coro::executor, "bot-wait-indicator");
    waits.spawn(set_when(context.responded, any));
    waits.spawn(set_when(context.progress.changed(), any));
    std::exception_ptr failure;
    // The exception is kept for later because a catch block cannot co_await, and the two waiters
    // must be joined first: they refer to `any` in this frame.
    try {
        (void)co_await any.wait_for(clock, seconds(bound));
    } catch (...) {
        failure = std::current_exception();
    }
    waits.cancel_all();
    // If this coroutine was itself cancelled, its next co_await would throw at once; the reset
    // lets the join run to its end before the failure is rethrown.
    co_await asio::this_coro::reset_cancellation_state();
    co_await waits.join();
    if (failure)
        std::rethrow_exception(failure);
}

/// True when a draft was shown (and is cleared again).
asio::awaitable<bool> show_draft(BotEnv& env, std::int64_t chat_id, UpdateContext& context)
{
    if (env.features == nullptr)
        co_return false;
    StreamingDraft draft(*env.features, env.bot_token, chat_id);
    const auto first = context.progress.render();
    const bool shown = co_await draft.update(first, true);
    if (!shown)
        co_return false;
    context.progress.changed().clear();
    for (;;) {
        if (context.responded.is_set())
            break;
        // Wakes on an answer, on a change of progress, or after kDraftCheckSec at the latest; a
        // wake by timeout alone goes round without an update.
        co_await response_or_change(*env.clock, context, kDraftCheckSec);
        if (context.responded.is_set())
            break;
        if (!context.progress.changed().is_set())
            continue;
        // The flag is cleared before rendering, with no suspension between: a change that comes
        // during the update below sets it again and is drawn in the next round.
        context.progress.changed().clear();
        const auto text = context.progress.render();
        const bool updated = co_await draft.update(text, false);
        (void)updated; // a failed update leaves the last text shown
    }
    co_await draft.clear();
    co_return true;
}

std::string_view action_name(mtproto::ChatAction action)
{
    return action == mtproto::ChatAction::upload_document ? "document" : "typing";
}

} // namespace

mtproto::ChatAction native_wait_action_for_event(const mtproto::Update& update)
{
    if (const auto* query = std::get_if<mtproto::CallbackQuery>(&update)) {
        const std::string data(query->data.begin(), query->data.end());
        // Only the start of the data counts: "sendfile:12" gives upload_document, while "lib:x:12"
        // matches no prefix and gives typing.
        for (const char* prefix : {"lib:c:",
                                   "lib:a:",
                                   "sa:",
                                   "sendfile:",
                                   "sendvfile:",
                                   "sendall:",
                                   "forwardall:",
                                   "apppkg:",
                                   "apppkgkey:",
                                   "apppkgfile:",
                                   "apppkgfkey:"})
            if (data.starts_with(prefix))
                return mtproto::ChatAction::upload_document;
        return mtproto::ChatAction::typing;
    }
    const auto& message = std::get<mtproto::NewMessage>(update);
    // Lowercased for the comparison only, so "/START QVF_ab" is recognised as a file link too.
    const auto text = text::to_lower_ascii(text::trim_ascii(message.message.text.text));
    if (text.starts_with("/start qvf_") || text.starts_with("/start f_"))
        return mtproto::ChatAction::upload_document;
    return mtproto::ChatAction::typing;
}

asio::awaitable<void> native_wait_indicator(BotEnv& env,
                                            std::int64_t chat_id,
                                            std::shared_ptr<UpdateContext> context,
                                            mtproto::ChatAction action)
{
    const auto run = env.run;
    if (!run || !run->client || context->responded.is_set() || !is_private_chat_id(chat_id))
        co_return;
    // The placeholder must not replace steps the handler has already set. Its change flag is
    // cleared so that the draft does not take the placeholder for news.
    if (!context->progress_touched) {
        context->progress.set(std::string(kInitialProgressTitle),
                              std::vector<OperationProgress::Step>{{"⏳", "Elaborazione in corso"}});
        context->progress.changed().clear();
    }
    // True means the draft stayed until the answer and nothing is left to do. False or an ordinary
    // failure falls through to the chat action.
    try {
        if (co_await show_draft(env, chat_id, *context))
            co_return;
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot.core")->debug("Streaming Reply non disponibile chat={}", chat_id);
    }
    const auto client = run->client;
    const mtproto::PeerRef peer(static_cast<mtproto::PeerId>(chat_id));
    try {
        const auto refresh = seconds(kNativeWaitRefreshSec);
        // Telegram drops a chat action after about five seconds, so it is sent again every four
        // until the answer comes.
        for (;;) {
            if (context->responded.is_set())
                break;
            co_await client->send_chat_action(peer, action);
            const bool answered = co_await context->responded.wait_for(*env.clock, refresh);
            if (answered)
                break;
        }
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot.core")
            ->debug(
                "Indicatore nativo Telegram non disponibile chat={} action={}", chat_id, action_name(action));
        co_return;
    }
    // Takes the last action down early; a failure is ignored because the action expires by itself.
    try {
        co_await client->send_chat_action(peer, mtproto::ChatAction::cancel);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
    }
}

// Keeps a reference to `env`, which must outlive the scheduler. The object must be owned by a
// shared_ptr, since add() calls shared_from_this().
WaitScheduler::WaitScheduler(BotEnv& env, asio::any_io_executor executor)

    : m_env(env)
    , m_executor(std::move(executor))
{}

void WaitScheduler::add(std::shared_ptr<UpdateContext> context, mtproto::ChatAction action)
{
    // A sleeping task needs no wake for this entry: with one common delay it cannot fall due
    // before those ahead of it.
    m_pending.push_back(Pending{context, m_env.clock->steady_now() + seconds(kNativeWaitDelaySec), action});
    if (!m_running) {
        // Set before the spawn, so an add() that comes before the task first runs does not start a
        // second one.
        m_running = true;
        asio::co_spawn(m_executor, run(shared_from_this()), asio::detached);
    }
}

void WaitScheduler::prune()
{
    bool moved = false;
    while (!m_pending.empty()) {
        const auto context = m_pending.front().context.lock();
        // Stops at the first update still waiting; answered ones behind it are dropped when they
        // reach the front.
        if (context && !context->responded.is_set())
            break;
        m_pending.pop_front();
        moved = true;
    }
    // The task may be sleeping until the deadline of an entry just removed; the wake makes it look
    // at the new front.
    if (moved)
        m_wake.set();
}

void WaitScheduler::stop()
{
    m_pending.clear();
    m_wake.set();
}

// The shared_ptr parameter keeps the scheduler alive while its task is suspended.
asio::awaitable<void> WaitScheduler::run(std::shared_ptr<WaitScheduler> self)
{
    try {
        while (!self->m_pending.empty()) {
            auto& front = self->m_pending.front();
            auto context = front.context.lock();
            if (!context || context->responded.is_set()) {
                self->m_pending.pop_front();
                continue;
            }
            const auto now = self->m_env.clock->steady_now();
            if (front.due > now) {
                // Cleared just before the sleep with no suspension between, so a wake set during
                // the sleep is not lost.
                self->m_wake.clear();
                const auto wait = front.due - now;
                // Released so that the sleep does not keep the context of a finished update alive;
                // `front` must not be used after the wait either, as the queue may have changed.
                context.reset();
                (void)co_await self->m_wake.wait_for(*self->m_env.clock, wait);
                continue;
            }
            // Copied out first, because pop_front destroys the entry `front` refers to.
            const auto action = front.action;
            self->m_pending.pop_front();
            // Set before the spawn: the wrapper reads it to know that it has to wait for
            // `indicator_done`. The completion handler holds the context, so the signal and the
            // event outlive the task.
            context->indicator_started = true;
            asio::co_spawn(
                self->m_executor,
                native_wait_indicator(self->m_env, context->chat_id, context, action),
                asio::bind_cancellation_slot(context->indicator_cancel.slot(), [context](std::exception_ptr) {
                    context->indicator_done.set();
                }));
        }
    } catch (const std::exception& e) {
        if (!is_cancel(e))
            log::get("bot.core")->debug("Indicatori di attesa: {}", e.what());
    }
    // No suspension lies between finding the queue empty and this line, so an add() either is seen
    // by the loop or starts a new task.
    self->m_running = false;
}

asio::awaitable<Flow>
run_with_native_wait_indicator(BotEnv& env, const mtproto::Update& update, WrappedHandler handler)
{
    const auto chat_id = chat_id_of(update);
    // The handler gets a null context here, which the helpers that take a context accept.
    if (!is_private_chat_id(chat_id))
        co_return co_await handler(nullptr);
    auto context = std::make_shared<UpdateContext>();
    context->chat_id = chat_id;
    context->env = &env;
    if (!env.waits)
        env.waits = std::make_shared<WaitScheduler>(env, co_await asio::this_coro::executor);
    const auto waits = env.waits;
    waits->add(context, native_wait_action_for_event(update));
    Flow flow = Flow::next;
    std::exception_ptr failure;
    try {
        // The handler's task is made outside the co_await: GCC 12 may destroy a temporary of the awaited
        // expression twice, and here that temporary is a copy of the context this frame still uses.
        auto handled = handler(context);
        flow = co_await std::move(handled);
    } catch (...) {
        failure = std::current_exception();
    }
    // Set after a failure as well, since this is what ends the draft or the chat action.
    context->responded.set();
    waits->prune();
    if (context->indicator_started && !context->indicator_done.is_set()) {
        std::exception_ptr interrupted;
        try {
            co_await context->indicator_done.wait();
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (interrupted) {
            // Reached when this coroutine is cancelled during the wait, or already was when the
            // handler ended. The indicator is cancelled, the state is reset so that the second
            // wait can suspend, and the interruption then takes precedence over the handler's own
            // failure.
            context->indicator_cancel.emit(asio::cancellation_type::terminal);
            co_await asio::this_coro::reset_cancellation_state();
            co_await context->indicator_done.wait();
            std::rethrow_exception(interrupted);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return flow;
}

} // namespace qv::bot
