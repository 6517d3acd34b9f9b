#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/python_forms.h"
#include "base/result.h"
#include "storage/bot/users.h"

// Premium for Telegram Stars: the plans for sale, one payment record per invoice payload, the internal
// wallet and its ledger, the payment poller's state, and the Premium subscription on the user row with its
// expiry events. A completion is applied exactly once, also when two processes deliver the same payment.
// Thread: any thread that may block; the bot reaches these through db_call.
namespace qv::storage::bot {

struct PaymentProduct
{
    std::string code;
    std::string label;
    std::string kind = "premium"; // "premium" or "balance"
    std::int64_t duration_days = 0;
    bool lifetime = false;
    std::int64_t stars = 0;
    bool enabled = false;
    std::int64_t sort_order = 0;
    std::int64_t original_stars = 0;
    std::string offer_label;
};

/// The five Premium plans an empty plan table gets: disabled and unpriced.
[[nodiscard]] const std::vector<PaymentProduct>& default_payment_products();

/// Inserts or replaces a plan, normalised; an empty code does nothing.
[[nodiscard]] Result<void> upsert_payment_product(const PaymentProduct& product);
/// Imports the plans of an older configuration in their order (an object keyed by code, or a list of entries
/// with `code`), never overwriting a plan already present.
[[nodiscard]] Result<void> sync_payment_products_from_config(const nlohmann::ordered_json& plans);
[[nodiscard]] Result<void> ensure_default_payment_products();
/// Plan records by sort order, stars and code; with `enabled_only` only enabled plans with a price.
[[nodiscard]] Result<std::vector<Row>> list_payment_products(bool enabled_only = true);
[[nodiscard]] Result<std::optional<Row>> get_payment_product(const std::string& code);
/// (done, message): a plan that payments reference is only disabled.
[[nodiscard]] Result<std::pair<bool, std::string>> delete_payment_product(const std::string& code);

struct PayerNames
{
    std::string first_name;
    std::string last_name;
    std::string username; // a leading "@" is dropped
};

/// The id of the payment row of `payload` (inserted "pending" unless it exists). When a name is given, a
/// payer without a user row gets one, pending: an invoice approves no one.
[[nodiscard]] Result<std::int64_t> create_pending_payment(std::int64_t user_id,
                                                          const std::string& product_code,
                                                          const std::string& payload,
                                                          std::int64_t stars,
                                                          const PayerNames& names = {});
[[nodiscard]] Result<void> mark_payment_invoice_sent(const std::string& payload,
                                                     std::optional<std::int64_t> invoice_message_id);
/// The payment row joined with its plan's label, kind, duration_days, lifetime and enabled.
[[nodiscard]] Result<std::optional<Row>> get_payment_by_payload(const std::string& payload);

struct StarPayment
{
    std::string telegram_payment_charge_id;
    std::string provider_payment_charge_id;
    std::int64_t total_amount = 0;
    std::string raw_json;
    PayerNames names;
};

struct Completion
{
    bool activated = false;     // true once per payload: the receipts and notices go out on this
    std::optional<Row> payment; // the row, with what this completion added
    std::string label;
};

/// Applies a successful payment once: a repeated delivery, or one another connection applied first, is
/// not activated and writes nothing; a wrong amount marks the payment "failed". A Premium plan extends the
/// subscription from the later of now and the stored expiry and raises the role to at least 2; a top-up
/// credits the balance and leaves the role alone; the ban flag is never touched.
[[nodiscard]] Result<Completion> complete_star_payment(const std::string& payload,
                                                       const StarPayment& payment);

/// The paid payments whose receipt was not sent (oldest first, at most `limit`), each as
/// get_payment_by_payload gives it.
[[nodiscard]] Result<std::vector<Row>> list_unsent_payment_receipts(int limit = 50);
/// Stamps the receipt of a paid payment as sent now.
[[nodiscard]] Result<void> mark_payment_receipt_sent(const std::string& payload);

[[nodiscard]] Result<void> upsert_user_profile(std::int64_t user_id,
                                               const PayerNames& names,
                                               const std::string& request_text = "Profilo Telegram");
/// A payer's names from Telegram: stored on an existing user row only; a payer without one gets a pending
/// row, as an invoice's payer does (naming a payer approves no one).
[[nodiscard]] Result<void>
name_payer(std::int64_t user_id, const PayerNames& names, const std::string& request_text);
/// Every paid payment as `id`, `user_id`, `stars`, `paid_at` (else `created_at`) and
/// `telegram_payment_charge_id`, newest first.
[[nodiscard]] Result<std::vector<Row>> list_paid_payment_charges();
/// The wallet row, created with zeros when missing.
[[nodiscard]] Result<Row> get_user_wallet(std::int64_t user_id);
[[nodiscard]] Result<std::string> get_payment_state(const std::string& key, const std::string& fallback = {});
[[nodiscard]] Result<void> set_payment_state(const std::string& key, const std::string& value);

/// Stamps "warn7", "warn2", "warn1" or "expired" as sent now; another name does nothing.
[[nodiscard]] Result<void> mark_premium_notice(std::int64_t user_id, const std::string& notice);
/// A Premium user back to role 1; true when the row changed.
[[nodiscard]] Result<bool> expire_premium_user(std::int64_t user_id);
/// At most one event per timed Premium user: "expired", "warn2" or "warn7", each until its stamp is set.
[[nodiscard]] Result<std::vector<Row>>
list_premium_subscription_events(std::optional<pyforms::TimePoint> now = std::nullopt);

[[nodiscard]] Result<Row> get_star_payments_summary(int recent_limit = 10);
[[nodiscard]] Result<Row> get_cash_register_summary(int recent_limit = 20);

} // namespace qv::storage::bot
