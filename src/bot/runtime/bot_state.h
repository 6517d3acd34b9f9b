#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_runner.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/telegram_features.h"
#include "bot/runtime/update_guards.h"

// The bot's state for the whole process, kept across stops and starts: the configuration view, the
// signature identity and the Bot API feature marks. Later parts add their maps here, each with its expiry.
namespace qv::bot {

struct ConversationState;
struct DeliveryState;

class BotState
{
public:
    /// `db` is the bot's share of the worker pool (blocking database and file work); it must outlive this.
    BotState(BotConfigSource::Options config, BlockingRunner& db);
    ~BotState();
    BotState(const BotState&) = delete;
    BotState& operator=(const BotState&) = delete;

    /// The current configuration view (any thread).
    [[nodiscard]] std::shared_ptr<const BotConfigView> config() { return m_config.get(); }

    [[nodiscard]] BotConfigSource& config_source() { return m_config; }

    [[nodiscard]] SignatureIdentity& signature() { return m_signature; }

    /// Loop thread only.
    [[nodiscard]] FeatureMarks& feature_marks() { return m_marks; }

    [[nodiscard]] BlockingRunner& db_runner() { return m_db; }

    /// Loop thread only.
    [[nodiscard]] GuardMaps& guards() { return m_guards; }

    /// What the housekeeping clears beyond the guards, registered by the subsystem that owns the state.
    /// Loop thread only.
    struct Expiry
    {
        /// Records with their own time-to-live: (monotonic now, wall-clock now).
        std::vector<std::function<void(double, double)>> passes;
        /// A user's search state and prompt (3600 s after the last counted press).
        std::vector<std::function<void(std::int64_t)>> search_of_user;
        /// Every other per-user state (21600 s after the user's last activity).
        std::vector<std::function<void(std::int64_t)>> user;
    };

    [[nodiscard]] Expiry& expiry() { return m_expiry; }

    /// The conversation's maps and its command table. Loop thread only (the table source: any).
    [[nodiscard]] ConversationState& conversation() { return *m_conversation; }

    /// The delivery's locks and source access. Loop thread only.
    [[nodiscard]] DeliveryState& delivery() { return *m_delivery; }

private:
    BlockingRunner& m_db;
    BotConfigSource m_config;
    SignatureIdentity m_signature;
    FeatureMarks m_marks;
    GuardMaps m_guards;
    Expiry m_expiry;
    std::unique_ptr<ConversationState> m_conversation;
    std::unique_ptr<DeliveryState> m_delivery;
};

/// Blocking work from the bot loop: `job` runs on the bot's share of the pool, its result (or its
/// exception, unchanged) comes back to the awaiting handler.
template <class T> boost::asio::awaitable<T> db_call(BotState& state, std::function<T()> job)
{
    return run_blocking<T>(state.db_runner(), std::move(job));
}

} // namespace qv::bot
