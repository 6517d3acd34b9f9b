#pragma once

#include "base/async_primitives.h"
#include "bot/ports/bot_services.h"

// Premium for Telegram Stars as the bot uses it: the poller of each run, the subscription events of each
// housekeeping pass, the legacy plan table, the /premium offer and its invoices.
namespace qv::bot {

class StarsPremiumServices final : public PremiumServices
{
public:
    bool has_payment_poller() override { return true; }

    boost::asio::awaitable<void>
    poll_updates_loop(BotEnv& env, std::string bot_token, std::shared_ptr<RunContext> run) override;
    boost::asio::awaitable<void> process_premium_subscription_events(BotEnv& env) override;
    [[nodiscard]] std::optional<nlohmann::ordered_json>
    normalize_config_products(const nlohmann::json& products) override;
    boost::asio::awaitable<PremiumOffer>
    premium_offer(BotEnv& env,
                  std::string response,
                  std::vector<std::vector<mtproto::InlineButton>> configured) override;
    boost::asio::awaitable<std::pair<bool, std::string>>
    send_premium_invoice(BotEnv& env, PremiumBuyer buyer, std::string product_code) override;

private:
    /// One events pass at a time (housekeeping and a pass asked for now), so no notice goes out twice.
    AsyncMutex m_events;
};

} // namespace qv::bot
