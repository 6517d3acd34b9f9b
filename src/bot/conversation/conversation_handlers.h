#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bot/conversation/background_tasks.h"
#include "bot/ports/bot_services.h"

// The bot's conversation on the handler chain: slot 3 the message dispatcher and slot 4 the callback
// dispatcher (both inside the wait indicator), then the registration handlers.
namespace qv::bot {

class BotState;

class BotConversation final : public ConversationHandlers
{
public:
    /// `services`: the other subsystems' services this conversation calls (paths, Premium, Telegraph).
    explicit BotConversation(BotServices services);

    boost::asio::awaitable<Flow> on_message(const mtproto::NewMessage& message,
                                            std::shared_ptr<UpdateContext> context) override;
    boost::asio::awaitable<Flow> on_callback(const mtproto::CallbackQuery& query,
                                             std::shared_ptr<UpdateContext> context) override;
    /// The login command, registration replies and callbacks come with registration.
    [[nodiscard]] std::vector<ChainEntry> registration_handlers(BotEnv& env) override;
    boost::asio::awaitable<void> cancel_run_tasks() override;

    [[nodiscard]] BackgroundTasks& tasks() { return m_tasks; }

private:
    /// The housekeeping of `state` forgets the refresh presses past their lifetime (once per state).
    void prune_with(BotState& state);

    BotServices m_services;
    BackgroundTasks m_tasks;
    /// The clock of the run the tasks belong to (loop thread only).
    Clock* m_clock = nullptr;
    BotState* m_pruned_by = nullptr;
};

} // namespace qv::bot
