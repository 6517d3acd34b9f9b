/*
 * Connects the bot's runtime to the Stars sales code: it gathers the dependencies, hands them over
 * and passes the results back. The poller and the invoice sender take their payer rule from the
 * same store builder, so an invoice and its later payment are judged alike. Callbacks given to the
 * poller turn payment results into receipts and admin notices. Blocking database work goes through
 * db_call, and when it throws, the error is logged and the chat side still goes ahead.
 */
#include "bot/delivery/premium_services.h"

#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/conversation/command_table.h"
#include "bot/delivery/premium_offer.h"
#include "bot/delivery/stars/invoices.h"
#include "bot/delivery/stars/poller.h"
#include "bot/delivery/stars/prices.h"
#include "bot/delivery/stars/stars_api.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/admin_records.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

// The lambda asks the state for its configuration on every call, so the mode is judged at that
// moment, while the bot key is computed once, here. It holds a plain pointer, so the BotState must
// outlive the store.
stars::PaymentStore bot_store(BotEnv& env)
{
    BotState* state = env.state;
    return stars::PaymentStore::bot_database([state] { return state->config()->mode == "private"; },
                                             current_bot_key(*state->config()));
}

/// A payment charged to someone who is not its buyer: the admins hear of it, since only they can refund.
asio::awaitable<void> notify_foreign_payer(BotEnv& env, storage::bot::Row payment, std::int64_t payer)
{
    // A missing user_id or stars is shown as 0.
    const std::string text = "⚠️ Pagamento Stars da rimborsare\nPagante: " + std::to_string(payer) +
                             "\nAcquirente: " + std::to_string(payment.value("user_id", std::int64_t{0})) +
                             "\nStars: " + std::to_string(payment.value("stars", std::int64_t{0})) +
                             "\nIl pagamento non è stato applicato.";
    // Text and payer are captured by value, so the write does not depend on this coroutine's
    // locals.
    std::function<bool()> write = [text, payer] {
        return storage::bot::create_admin_notification(
                   "premium", "Pagamento Stars da rimborsare", text, std::to_string(payer))
            .ok();
    };
    // The stored row is best effort: a false result is dropped and an exception only logged, so
    // the admins still get the chat message below.
    try {
        (void)co_await db_call<bool>(*env.state, std::move(write));
    } catch (const std::exception& e) {
        log::get("bot.payments")->debug("Notifica rimborso non salvata: {}", e.what());
    }
    co_await notify_admins_subscription(env, text);
}

} // namespace

asio::awaitable<void>
StarsPremiumServices::poll_updates_loop(BotEnv& env, std::string bot_token, std::shared_ptr<RunContext> run)
{
    // Without the Bot API or a run the loop ends normally, with no exception for the caller to
    // handle.
    if (env.botapi == nullptr || !run) {
        log::get("bot.payments")->info("Pagamenti Stars: Bot API non disponibile, poller non avviato");
        co_return;
    }
    stars::StarsBotApi api(*env.botapi, bot_token);
    stars::PollerDeps deps;
    deps.clock = env.clock;
    // deps keeps raw pointers to the run's stop member and to the local api. Both stay valid
    // because this coroutine holds run and api in its frame until the awaited loop ends.
    deps.stop = &run->stop;
    deps.api = &api;
    deps.db = &env.state->db_runner();
    deps.bot_token = text::trimmed_unicode(bot_token);
    deps.store = bot_store(env);
    // The callback returns the awaitable without waiting for it. The receipt takes its JSON and
    // label by value, so it does not refer to the poller's row once the callback has returned.
    deps.on_payment_paid = [&env](const storage::bot::Row& payment, const std::string& label) {
        return notify_payment_paid(env, nlohmann::json::parse(payment.dump()), label);
    };
    deps.on_payment_error = [](const std::string& message) {
        return notify_payment_error(message);
    };
    deps.on_foreign_payer = [&env](const storage::bot::Row& payment, std::int64_t payer) {
        return notify_foreign_payer(env, payment, payer);
    };
    co_await stars::poll_updates_loop(std::move(deps));
}

asio::awaitable<void> StarsPremiumServices::process_premium_subscription_events(BotEnv& env)
{
    // The guard lives across the co_await, so a second caller waits for the whole pass, and the
    // lock is also released when the pass throws.
    const auto guard = co_await m_events.lock();
    // The bot:: prefix is needed: without it the name would resolve to this method, which would
    // call itself while holding the lock.
    co_await bot::process_premium_subscription_events(env);
}

std::optional<nlohmann::ordered_json>
StarsPremiumServices::normalize_config_products(const nlohmann::json& products)
{
    auto table = stars::normalize_config_products(products);
    // An empty table becomes nullopt, so a returned value has at least one entry.
    if (table.empty())
        return std::nullopt;
    return table;
}

asio::awaitable<PremiumOffer> StarsPremiumServices::premium_offer(
    BotEnv& env, std::string response, std::vector<std::vector<mtproto::InlineButton>> configured)
{
    const auto view = env.state->config();
    std::function<std::vector<ProductRow>()> read = [view] {
        return premium_products(*view);
    };
    // Declared outside the try so that a failed read leaves it empty: the offer then goes out
    // without a price list, and with the information button in place of the plans.
    std::vector<ProductRow> products;
    try {
        products = co_await db_call<std::vector<ProductRow>>(*env.state, std::move(read));
    } catch (const std::exception& e) {
        log::get("bot.payments")->debug("Listino premium non disponibile: {}", e.what());
    }
    // One rate serves both the list and the buttons, so 250 Stars at 0.01 read 2,50 € in each.
    const double rate = stars_eur_rate(view->stars_eur_per_star);
    PremiumOffer offer;
    offer.text = build_premium_message(response, build_premium_price_list(products, rate));
    offer.keyboard =
        build_premium_keyboard(std::move(configured), build_premium_product_rows(products, rate));
    co_return offer;
}

asio::awaitable<std::pair<bool, std::string>>
StarsPremiumServices::send_premium_invoice(BotEnv& env, PremiumBuyer buyer, std::string product_code)
{
    if (env.botapi == nullptr)
        co_return std::pair<bool, std::string>{false, "Bot API non disponibile"};
    const auto view = env.state->config();
    stars::InvoiceRequest request;
    request.chat_id = buyer.chat_id;
    request.user_id = buyer.user_id;
    request.product_code = std::move(product_code);
    request.bot_name = text::trimmed_unicode(view->bot_name);
    // The configured name comes first, then the run's username, then a fixed name. A name of
    // blanks only is already trimmed to empty and falls through too.
    if (request.bot_name.empty() && env.run)
        request.bot_name = env.run->username;
    if (request.bot_name.empty())
        request.bot_name = "Quiverly";
    request.user_profile = {buyer.first_name, buyer.last_name, buyer.username};
    stars::StarsBotApi api(*env.botapi, view->bot_token);
    auto allowed = bot_store(env).payer_allowed;
    // Awaiting here keeps the local api alive until the send has finished.
    co_return co_await stars::send_premium_invoice(
        api, env.state->db_runner(), view->bot_token, std::move(request), std::move(allowed));
}

} // namespace qv::bot
