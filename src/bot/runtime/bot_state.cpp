/*
 * Wires the bot's shared state together: the constructor creates the conversation and delivery
 * parts and registers their cleanup in m_expiry, whose callbacks hold this object's address.
 */
#include "bot/runtime/bot_state.h"

#include "bot/conversation/conversation_state.h"
#include "bot/delivery/delivery_state.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {

BotState::BotState(BotConfigSource::Options config, BlockingRunner& db)
    : m_db(db)
    , m_config([&] {
        if (config.db_runner == nullptr)
            config.db_runner = &db;
        // Returns a copy, so the constructor's body can still read config.
        return config;
    }())
{
    BotPaths* paths = config.services.paths;
    // Captures the pointer alone, since config ends with the constructor; without paths the
    // storage settings supply the commands path.
    m_conversation = std::make_unique<ConversationState>([paths] {
        return paths != nullptr ? paths->get_commands_path() : storage::settings::get_commands_path();
    });
    m_expiry.passes.push_back([this](double monotonic_now, double) { m_conversation->prune(monotonic_now); });
    m_expiry.search_of_user.push_back(
        [this](std::int64_t user_id) { m_conversation->forget_search(user_id); });
    m_expiry.user.push_back([this](std::int64_t user_id) { m_conversation->forget_user(user_id); });
    m_delivery = std::make_unique<DeliveryState>();
    m_expiry.passes.push_back(
        [this](double monotonic_now, double) { m_delivery->locks.prune(monotonic_now); });
}

BotState::~BotState() = default;

} // namespace qv::bot
