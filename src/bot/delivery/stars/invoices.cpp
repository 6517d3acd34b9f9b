#include "bot/delivery/stars/invoices.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "bot/delivery/stars/payload.h"
#include "bot/delivery/stars/prices.h"
#include "bot/delivery/stars/stars_api.h"

namespace qv::bot::stars {
namespace {

namespace asio = boost::asio;
using storage::bot::Row;

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

struct Prepared
{
    std::string refusal;
    Row product;
    std::string payload;
};

} // namespace

asio::awaitable<std::pair<bool, std::string>>
send_premium_invoice(StarsBotApi& api,
                     BlockingRunner& db,
                     std::string bot_token,
                     InvoiceRequest request,
                     std::function<bool(std::int64_t)> payer_allowed)
{
    std::function<Prepared()> prepare = [request, bot_token, payer_allowed] {
        Prepared out;
        if (payer_allowed && !payer_allowed(request.user_id)) {
            out.refusal = kPayerNotAllowed;
            return out;
        }
        auto product = storage::bot::get_payment_product(request.product_code);
        if (!product.ok())
            throw std::runtime_error(product.error().message);
        const auto& row = product.value();
        const std::int64_t price = row ? effective_product_stars(*row) : 0;
        const bool enabled = row && row->contains("enabled") &&
                             pyforms::truthy(nlohmann::json::parse((*row)["enabled"].dump()));
        if (!row || !enabled || price <= 0) {
            out.refusal = kProductUnavailable;
            return out;
        }
        out.product = *row;
        out.payload = build_payload(bot_token, request.user_id, request.product_code);
        auto stored = storage::bot::create_pending_payment(
            request.user_id, request.product_code, out.payload, price, request.user_profile);
        if (!stored.ok())
            throw std::runtime_error(stored.error().message);
        return out;
    };
    Prepared prepared;
    try {
        prepared = co_await run_blocking<Prepared>(db, std::move(prepare));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        const std::string error = redact_bot_api_text(e.what());
        log::get("bot.payments")->error("Invio invoice Stars fallito: {}", error);
        co_return std::pair<bool, std::string>{false, error};
    }
    if (!prepared.refusal.empty())
        co_return std::pair<bool, std::string>{false, prepared.refusal};

    std::string error;
    nlohmann::json sent;
    try {
        auto product = nlohmann::json::parse(prepared.product.dump());
        sent = co_await api.send_invoice(
            request.chat_id, std::move(product), prepared.payload, request.bot_name);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        error = redact_bot_api_text(e.what());
    }
    if (!error.empty()) {
        log::get("bot.payments")->error("Invio invoice Stars fallito: {}", error);
        co_return std::pair<bool, std::string>{false, error};
    }
    if (sent.is_object() && sent.contains("message_id") && sent["message_id"].is_number_integer()) {
        const std::int64_t message_id = sent["message_id"].get<std::int64_t>();
        std::function<bool()> mark = [payload = prepared.payload, message_id] {
            return storage::bot::mark_payment_invoice_sent(payload, message_id).ok();
        };
        try {
            if (!co_await run_blocking<bool>(db, std::move(mark)))
                log::get("bot.payments")->debug("Messaggio invoice non salvato");
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot.payments")->debug("Messaggio invoice non salvato: {}", e.what());
        }
    }
    co_return std::pair<bool, std::string>{true, std::string()};
}

} // namespace qv::bot::stars
