/*
 * Long-polls the Bot API for Stars updates and takes each one through checking, completion and
 * receipt. poll_updates_loop reads the stored offset, sends the receipts still owed, then hands
 * updates one at a time to handle_update, which routes a pre-checkout query to an answer and a
 * successful payment to the store's complete step. Database work goes through store_step, and its
 * PaymentStoreError is what keeps the offset from moving past a payment. The coroutines share the
 * PollerDeps the loop holds by value, so the objects behind its raw pointers must outlive the
 * loop.
 */
#include "bot/delivery/stars/poller.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "bot/delivery/stars/payload.h"
#include "bot/delivery/stars/stars_api.h"
#include "storage/bot/users.h"

namespace qv::bot::stars {
namespace {

namespace asio = boost::asio;
using storage::bot::Row;

// Cancellation arrives as a system_error with operation_aborted. The broad std::exception handlers
// ask this first and rethrow, since otherwise a cancelled loop would log the abort as a failure
// and carry on.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

log::Logger& plog()
{
    static auto logger = log::get("bot.payments");
    return *logger;
}

std::int64_t int_of(const Row& row, const char* key)
{
    // A missing key reads as 0. The dump and parse rebuild the value as a plain nlohmann::json
    // before safe_int, whose fallback here is 0 as well.
    const auto it = row.find(key);
    return it == row.end() ? 0 : pyforms::safe_int(nlohmann::json::parse(it->dump()), 0);
}

std::string text_of(const nlohmann::json& row, const char* key)
{
    // A missing key, null or number gives an empty string instead of a JSON type error, so callers
    // can compare fields without testing their type first.
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T> T must(Result<T> result)
{
    // Turns a storage Result into the exception that the PaymentStore functions promise; the
    // Result is taken by value so that its content can be moved out.
    if (!result.ok())
        throw PaymentStoreError(result.error().message);
    return std::move(result).value();
}

void must(Result<void> result)
{
    if (!result.ok())
        throw PaymentStoreError(result.error().message);
}

/// A database step on the database share; every failure of it is a PaymentStoreError.
template <class T> asio::awaitable<T> store_step(PollerDeps& deps, std::function<T()> job)
{
    try {
        co_return co_await run_blocking<T>(*deps.db, std::move(job));
    } catch (const PaymentStoreError&) {
        throw;
    } catch (const std::exception& e) {
        // Cancellation keeps its own type: wrapped as a PaymentStoreError it would look like a
        // database failure, and the loop would retry instead of ending.
        if (is_cancel(e))
            throw;
        throw PaymentStoreError(e.what());
    }
}

std::chrono::steady_clock::duration seconds(double s)
{
    // The double duration keeps the fraction until the cast to clock ticks, so a wait of 1.5 s is
    // not cut to 1 s.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::string receipt_label(const Row& payment)
{
    // A stored label wins. Without one the kind decides, ignoring ASCII case: "Balance" gives
    // "Ricarica Stars", any other or missing kind gives "Premium".
    auto label = text_of(payment, "label");
    if (!label.empty())
        return label;
    return text::to_lower_ascii(text_of(payment, "kind")) == "balance" ? "Ricarica Stars" : "Premium";
}

asio::awaitable<void> handle_pre_checkout(PollerDeps& deps, const nlohmann::json& query)
{
    // The refusal text carries the decision: empty means the payment may go on. A
    // PaymentStoreError from the reads is absorbed here and answered with a refusal, so unlike in
    // handle_payment it does not hold the offset back.
    const std::string payload = text_of(query, "invoice_payload");
    std::string refusal;
    try {
        // A query without a sender object or id gives payer 0, which must then still match the
        // user id in the signed payload.
        const auto from = query.value("from", nlohmann::json::object());
        const std::int64_t payer = from.is_object() ? from.value("id", std::int64_t{0}) : 0;
        // The store functions are copied into locals and captured by value, so a job running on
        // the database runner holds no reference to deps or to the query.
        auto read = deps.store.payment_by_payload;
        auto allowed = deps.store.payer_allowed;
        std::function<std::optional<Row>()> read_job = [read, payload] {
            return read(payload);
        };
        std::function<bool()> allowed_job = [allowed, payer] {
            return allowed(payer);
        };
        const auto payment = co_await store_step<std::optional<Row>>(deps, std::move(read_job));
        const bool permitted = co_await store_step<bool>(deps, std::move(allowed_job));
        refusal = pre_checkout_refusal(deps.bot_token, query, payment, permitted);
    } catch (const PaymentStoreError& e) {
        // Without the stored payment nothing can be checked: the payment is refused, nothing is charged.
        plog().warn("Controllo pre-checkout non riuscito: {}", redact_bot_api_text(e.what()));
        refusal = kPreCheckoutRefused;
    }
    // An id that is not a string is sent back as its JSON text, so the number 42 becomes "42".
    const auto id_field = query.value("id", nlohmann::json());
    const std::string id = id_field.is_string() ? id_field.get<std::string>() : id_field.dump();
    if (!refusal.empty())
        plog().info("Pre-checkout rifiutato: {}",
                    refusal == kPreCheckoutRefused ? "pagamento non valido" : refusal);
    const bool ok = refusal.empty();
    co_await deps.api->answer_pre_checkout_query(id, ok, refusal);
}

asio::awaitable<void> handle_payment(PollerDeps& deps, const nlohmann::json& message)
{
    // The order matters: the buyer is compared before anything is completed, and receipts go out
    // only after the completion is stored. A PaymentStoreError from the read or the completion
    // leaves this function, which makes the loop keep its offset.
    const auto& paid = message["successful_payment"];
    const std::string payload = text_of(paid, "invoice_payload");
    const auto from = message.value("from", nlohmann::json::object());
    const std::int64_t payer = from.is_object() ? from.value("id", std::int64_t{0}) : 0;

    auto read = deps.store.payment_by_payload;
    std::function<std::optional<Row>()> read_job = [read, payload] {
        return read(payload);
    };
    const auto payment = co_await store_step<std::optional<Row>>(deps, std::move(read_job));
    // Without a stored row there is no buyer to compare, so the payment goes on to the complete
    // step.
    if (payment && int_of(*payment, "user_id") != payer) {
        // Telegram has charged someone who is not the buyer: nothing is credited, an admin must refund.
        plog().warn("Pagamento Stars da {} per un invoice di {}: non applicato, serve un rimborso",
                    payer,
                    int_of(*payment, "user_id"));
        if (deps.on_foreign_payer)
            co_await deps.on_foreign_payer(*payment, payer);
        // A normal return counts as handled, so the loop moves the offset past this update.
        co_return;
    }

    storage::bot::StarPayment star;
    star.telegram_payment_charge_id = text_of(paid, "telegram_payment_charge_id");
    star.provider_payment_charge_id = text_of(paid, "provider_payment_charge_id");
    star.total_amount = pyforms::safe_int(paid.value("total_amount", nlohmann::json()), 0);
    // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw, so a bad
    // byte cannot keep a charged payment from reaching the complete step.
    star.raw_json = paid.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (from.is_object()) {
        star.names.first_name = text_of(from, "first_name");
        star.names.last_name = text_of(from, "last_name");
        star.names.username = text_of(from, "username");
    }
    auto complete = deps.store.complete;
    std::function<storage::bot::Completion()> complete_job = [complete, payload, star] {
        return complete(payload, star);
    };
    const auto done = co_await store_step<storage::bot::Completion>(deps, std::move(complete_job));
    // Not activated means the step succeeded but applied nothing this time, as when an update is
    // delivered twice. Receipts are tried all the same, so one still owed from an earlier pass
    // goes out.
    if (!done.activated)
        plog().info("Pagamento Stars non applicato di nuovo: {}", done.label);
    co_await send_pending_receipts(deps);
}

asio::awaitable<void> handle_update(PollerDeps& deps, const nlohmann::json& update)
{
    // An update of neither kind, such as an ordinary chat message, falls through and returns
    // normally, which lets the offset move past it.
    if (const auto query = update.find("pre_checkout_query"); query != update.end() && query->is_object()) {
        co_await handle_pre_checkout(deps, *query);
        co_return;
    }
    // These checks are the precondition of handle_payment: it uses operator[] on a const object,
    // where a missing "successful_payment" would be undefined behaviour.
    if (const auto message = update.find("message"); message != update.end() && message->is_object())
        if (const auto paid = message->find("successful_payment");
            paid != message->end() && paid->is_object())
            co_await handle_payment(deps, *message);
}

asio::awaitable<void> report_error(PollerDeps& deps, const std::string& message)
{
    // The callback is optional and its failures, cancellation apart, end here, so a notice that
    // cannot be delivered does not stop the polling.
    if (!deps.on_payment_error)
        co_return;
    try {
        co_await deps.on_payment_error(message);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        plog().debug("Callback errore pagamenti fallita");
    }
}

} // namespace

PaymentStore PaymentStore::bot_database(std::function<bool()> private_bot, std::string bot_key)
{
    namespace db = storage::bot;
    // Each function unwraps its storage Result through must, so a failure leaves it as a
    // PaymentStoreError, the type store_step passes on unchanged.
    PaymentStore store;
    store.read_offset = [] {
        return must(db::get_payment_state(kOffsetKey, "0"));
    };
    store.store_offset = [](std::int64_t offset) {
        must(db::set_payment_state(kOffsetKey, std::to_string(offset)));
    };
    store.payment_by_payload = [](const std::string& payload) {
        return must(db::get_payment_by_payload(payload));
    };
    // The ban is tested first and so holds in both modes. A user without a row is allowed on a
    // public bot but refused on a private one. private_bot is asked again at each check, so a
    // change of mode needs no new store, and it must be callable from the database runner.
    store.payer_allowed = [private_bot = std::move(private_bot),
                           bot_key = std::move(bot_key)](std::int64_t user) {
        const auto row = must(db::get_user_for_bot(user, bot_key));
        if (row && int_of(*row, "banned") != 0)
            return false;
        if (private_bot && private_bot())
            return row && int_of(*row, "status") == 1;
        return true;
    };
    store.complete = [](const std::string& payload, const db::StarPayment& payment) {
        return must(db::complete_star_payment(payload, payment));
    };
    store.unsent_receipts = [] {
        return must(db::list_unsent_payment_receipts());
    };
    store.mark_receipt_sent = [](const std::string& payload) {
        must(db::mark_payment_receipt_sent(payload));
    };
    return store;
}

std::string pre_checkout_refusal(const std::string& bot_token,
                                 const nlohmann::json& query,
                                 const std::optional<Row>& payment,
                                 bool payer_allowed)
{
    // The signed payload supplies the user id and product code that the payer and the stored row
    // are compared with, so it has to verify before either value is used.
    const auto check = verify_payload(bot_token, text_of(query, "invoice_payload"));
    if (!check.valid || !payment)
        return kPreCheckoutRefused;
    const auto from = query.value("from", nlohmann::json::object());
    const std::int64_t payer = from.is_object() ? from.value("id", std::int64_t{0}) : 0;
    const std::string status = text_of(*payment, "status");
    // An unreadable amount becomes -1 while a row without stars reads as 0, so two missing values
    // do not pass as equal.
    const std::int64_t amount = pyforms::safe_int(query.value("total_amount", nlohmann::json()), -1);
    // A failed payment may be tried again on the same invoice; any other or missing status refuses
    // it.
    const bool open = status == "pending" || status == "failed";
    // One mismatch is enough to refuse. If a payload signed for user 5 is paid by user 7, payer
    // differs from check.user_id even though row and payload agree.
    if (!open || payer != check.user_id || int_of(*payment, "user_id") != check.user_id ||
        text_of(*payment, "product_code") != check.product_code || int_of(*payment, "stars") != amount ||
        int_of(*payment, "enabled") != 1)
        return kPreCheckoutRefused;
    if (!payer_allowed)
        return kPreCheckoutRefused;
    return {};
}

asio::awaitable<void> send_pending_receipts(PollerDeps& deps)
{
    std::vector<Row> owed;
    try {
        auto list = deps.store.unsent_receipts;
        std::function<std::vector<Row>()> list_job = [list] {
            return list();
        };
        owed = co_await store_step<std::vector<Row>>(deps, std::move(list_job));
    } catch (const PaymentStoreError& e) {
        // An unread list is only logged: the receipts stay owed and the next call asks for them
        // again.
        plog().debug("Ricevute Stars non lette: {}", e.what());
        co_return;
    }
    for (auto& payment : owed) {
        const std::string payload = text_of(payment, "payload");
        const std::string label = receipt_label(payment);
        // Sent first and marked afterwards. If the mark fails, the row stays unsent and a later
        // call sends the receipt again; if the callback throws, the mark is skipped and the
        // receipt remains owed.
        if (deps.on_payment_paid)
            co_await deps.on_payment_paid(payment, label);
        try {
            auto mark = deps.store.mark_receipt_sent;
            std::function<bool()> mark_job = [mark, payload] {
                mark(payload);
                return true;
            };
            co_await store_step<bool>(deps, std::move(mark_job));
        } catch (const PaymentStoreError& e) {
            plog().debug("Ricevuta Stars non segnata: {}", e.what());
        }
    }
}

asio::awaitable<void> poll_updates_loop(PollerDeps deps)
{
    double backoff = 1;
    // Empty until the store has been read, so a failed read is repeated on the next pass;
    // receipts_done works the same way for the receipts owed at start.
    std::optional<std::int64_t> offset;
    bool receipts_done = false;
    while (!deps.stop->is_set()) {
        double wait = 0;
        std::optional<std::string> api_error;
        try {
            if (!offset) {
                auto read = deps.store.read_offset;
                std::function<std::string()> read_job = [read] {
                    return read();
                };
                const auto text = co_await store_step<std::string>(deps, std::move(read_job));
                // The stored text is wrapped as a JSON string for safe_int, and text that is no
                // number starts the polling at 0.
                offset = pyforms::safe_int(nlohmann::json(text), 0);
            }
            if (!receipts_done) {
                co_await send_pending_receipts(deps);
                receipts_done = true;
            }
            // The offset also confirms to the Bot API all updates below it, which are then not
            // sent again, so it must not run ahead of what was handled.
            const auto updates = co_await deps.api->get_updates(*offset, kLongPollSec);
            backoff = 1;
            for (const auto& update : updates) {
                if (!update.is_object())
                    continue;
                // An update without a usable id gets -1 and is skipped by an offset of 0 or more,
                // as is one that was already handled.
                const std::int64_t id = pyforms::safe_int(update.value("update_id", nlohmann::json()), -1);
                if (id < *offset)
                    continue;
                try {
                    co_await handle_update(deps, update);
                } catch (const PaymentStoreError&) {
                    throw; // not confirmed: the Bot API sends it again
                } catch (const std::exception& e) {
                    // Failures other than a store error are logged and the offset still moves on,
                    // so one malformed update does not hold up those behind it.
                    if (is_cancel(e))
                        throw;
                    plog().warn(
                        "Aggiornamento pagamenti {} non gestito: {}", id, redact_bot_api_text(e.what()));
                }
                // Stored after each update, not after the batch, and before the local copy
                // changes: handling update 41 stores 42, and if that fails the offset stays at 41
                // and the update is fetched again.
                auto store = deps.store.store_offset;
                const std::int64_t next = id + 1;
                std::function<bool()> store_job = [store, next] {
                    store(next);
                    return true;
                };
                co_await store_step<bool>(deps, std::move(store_job));
                offset = next;
            }
            // No pause after a successful poll, because the long poll itself does the waiting.
            continue;
        } catch (const BotApiError& e) {
            // The wait named by the API comes first, then the fixed 30 s for a conflict, then the
            // doubling backoff: 1, 2, 4, 8, 16, 32 and from there 60 s.
            wait = e.retry_after > 0 ? e.retry_after
                   : e.code == 409   ? kConflictWaitSec
                                     : std::min(kMaxBackoffSec, backoff);
            api_error = "Pagamenti Stars: " + redact_bot_api_text(e.what());
            plog().warn("{}; nuovo tentativo tra {:.1f}s", *api_error, wait);
            backoff = std::min(kMaxBackoffSec, backoff * 2);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            // Store failures that left the update loop arrive here too. They are logged and
            // retried but leave api_error empty, so on_payment_error hears only of Bot API errors.
            wait = std::min(kMaxBackoffSec, backoff);
            plog().warn("Polling pagamenti Stars fallito: {}", redact_bot_api_text(e.what()));
            backoff = std::min(kMaxBackoffSec, backoff * 2);
        }
        // Awaited outside the handlers: a coroutine may not suspend inside one.
        if (api_error)
            co_await report_error(deps, *api_error);
        const auto pause = seconds(wait);
        (void)co_await deps.stop->wait_for(*deps.clock, pause);
    }
}

} // namespace qv::bot::stars
