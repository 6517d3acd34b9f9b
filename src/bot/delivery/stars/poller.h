#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "storage/bot/payments.h"

namespace qv {
class AsyncEvent;
class BlockingRunner;
class Clock;
} // namespace qv

// The Stars poller: long-polls the Bot API for pre-checkout queries and successful payments, checks the
// first against the stored payment and applies the second once. An update's offset is stored only after
// it was handled, and a completion the database could not take leaves the offset where it was, so the
// Bot API sends the update again: a charged payment is never lost, and the completion's idempotence keeps
// it from being applied twice.
namespace qv::bot::stars {

class StarsUpdatesApi;

inline constexpr const char* kOffsetKey = "stars_updates_offset";
inline constexpr double kMaxBackoffSec = 60;
inline constexpr double kConflictWaitSec = 30;
inline constexpr const char* kPreCheckoutRefused = "Pagamento non valido o prodotto non più disponibile.";

/// The database could not take a step the poller must not skip.
class PaymentStoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The poller's database steps, blocking (run on the database share); each throws on failure. The
/// defaults are the bot database's.
struct PaymentStore
{
    std::function<std::string()> read_offset;
    std::function<void(std::int64_t)> store_offset;
    std::function<std::optional<storage::bot::Row>(const std::string&)> payment_by_payload;
    /// False for a banned payer, and for one not approved while the bot is private.
    std::function<bool(std::int64_t)> payer_allowed;
    std::function<storage::bot::Completion(const std::string&, const storage::bot::StarPayment&)> complete;
    std::function<std::vector<storage::bot::Row>()> unsent_receipts;
    std::function<void(const std::string&)> mark_receipt_sent;

    /// The bot database's steps; `private_bot` and `bot_key` decide payer_allowed.
    [[nodiscard]] static PaymentStore bot_database(std::function<bool()> private_bot, std::string bot_key);
};

struct PollerDeps
{
    Clock* clock = nullptr;
    /// The run's stop event: the loop ends once it is set, also in the middle of a wait.
    AsyncEvent* stop = nullptr;
    StarsUpdatesApi* api = nullptr;
    BlockingRunner* db = nullptr;
    std::string bot_token;
    PaymentStore store;
    /// The receipt of a paid payment (record, label); stamped as sent after it returns.
    std::function<boost::asio::awaitable<void>(const storage::bot::Row&, const std::string&)> on_payment_paid;
    std::function<boost::asio::awaitable<void>(const std::string&)> on_payment_error;
    /// A payment charged to someone other than its buyer (payment record, payer id): an admin must refund.
    std::function<boost::asio::awaitable<void>(const storage::bot::Row&, std::int64_t)> on_foreign_payer;
};

/// Why a pre-checkout query is refused; empty when it may be paid.
[[nodiscard]] std::string pre_checkout_refusal(const std::string& bot_token,
                                               const nlohmann::json& query,
                                               const std::optional<storage::bot::Row>& payment,
                                               bool payer_allowed);

/// Runs until the stop event is set; cancellation ends it at once.
boost::asio::awaitable<void> poll_updates_loop(PollerDeps deps);

/// The receipts still owed (at the poller's start and after each completion); public for tests.
boost::asio::awaitable<void> send_pending_receipts(PollerDeps& deps);

} // namespace qv::bot::stars
