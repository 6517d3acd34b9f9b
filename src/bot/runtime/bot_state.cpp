#include "bot/runtime/bot_state.h"

namespace qv::bot {

BotState::BotState(BotConfigSource::Options config, BlockingRunner& db)
    : m_db(db)
    , m_config([&] {
        if (config.db_runner == nullptr)
            config.db_runner = &db;
        return std::move(config);
    }())
{}

} // namespace qv::bot
