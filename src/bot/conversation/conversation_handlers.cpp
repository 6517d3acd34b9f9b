/*
 * Receives the messages and button presses of the chain, sets up what one update needs and hands
 * it to the message or callback dispatcher. Both entry points take the same steps: pass on an
 * update without an env, store the clock, register pruning, then build a Conversation around the
 * shared task registry. The registration handlers and cancel_run_tasks work on that same registry.
 */
#include "bot/conversation/conversation_handlers.h"

#include "bot/conversation/callback_dispatch.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/message_dispatch.h"
#include "bot/conversation/registration.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"

namespace qv::bot {

BotConversation::BotConversation(BotServices services)
    : m_services(services)
{}

boost::asio::awaitable<Flow> BotConversation::on_message(const mtproto::NewMessage& message,
                                                         std::shared_ptr<UpdateContext> context)
{
    if (!context || context->env == nullptr)
        co_return Flow::next; // not a private chat: nothing of the conversation's
    // Kept because cancel_run_tasks gets no env of its own; until a first update sets it, that
    // call does nothing.
    m_clock = context->env->clock;
    if (context->env->state != nullptr)
        prune_with(*context->env->state);
    Conversation c{*context->env, m_tasks, m_services, context};
    co_return co_await dispatch_message(c, message);
}

boost::asio::awaitable<Flow> BotConversation::on_callback(const mtproto::CallbackQuery& query,
                                                          std::shared_ptr<UpdateContext> context)
{
    if (!context || context->env == nullptr)
        co_return Flow::next;
    m_clock = context->env->clock;
    if (context->env->state != nullptr)
        prune_with(*context->env->state);
    Conversation c{*context->env, m_tasks, m_services, context};
    co_return co_await dispatch_callback(c, query);
}

void BotConversation::prune_with(BotState& state)
{
    // Without this test each update would add another pass to the same state.
    if (m_pruned_by == &state)
        return;
    m_pruned_by = &state;
    // The pass keeps a raw pointer to m_tasks, so this object must outlive the state's use of the
    // pass.
    state.expiry().passes.push_back(
        [tasks = &m_tasks](double monotonic_now, double) { tasks->prune(monotonic_now); });
}

std::vector<ChainEntry> BotConversation::registration_handlers(BotEnv& env)
{
    return bot::registration_handlers(env, m_tasks, m_services);
}

boost::asio::awaitable<void> BotConversation::cancel_run_tasks()
{
    if (m_clock != nullptr)
        co_await m_tasks.cancel_all(*m_clock);
}

} // namespace qv::bot
