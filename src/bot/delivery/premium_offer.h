#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mtproto/types.h"

// What the bot chat shows around the Stars sales: the /premium offer with its automatic price list and
// plan buttons, the receipt and the administrators' notices after a payment, and the reminders before and
// after a Premium subscription ends (which also return an expired user to the normal role).
namespace qv::bot {

struct BotEnv;
class BotConfigView;

using ProductRow = nlohmann::ordered_json;
using InlineRows = std::vector<std::vector<mtproto::InlineButton>>;

/// One Star in euro: stars_eur_per_star when it reads as a number above 0, else 0.01; at least 0.0001.
[[nodiscard]] double stars_eur_rate(const nlohmann::json& configured);
/// "1,50 €" (negative counts as 0).
[[nodiscard]] std::string format_eur(double amount);
/// "1 mese", "3 mesi", "Annuale", "2 mesi", "400 giorni", "Lifetime", or the label without "premium".
[[nodiscard]] std::string premium_period_label(const ProductRow& product);
/// "250 XTR (2,50 €)", compact "⭐ 250 (2,50 €)": the price charged.
[[nodiscard]] std::string premium_price_label(const ProductRow& product, double rate, bool compact);
/// "💳 **Listino automatico**" and one line per priced plan; empty without one.
[[nodiscard]] std::string build_premium_price_list(const std::vector<ProductRow>& products, double rate);
/// The plan buttons (cfg:p: data), two per row.
[[nodiscard]] InlineRows build_premium_product_rows(const std::vector<ProductRow>& products, double rate);
[[nodiscard]] std::string premium_message_text();
/// The command's own text (else the default) and the price list after a blank line.
[[nodiscard]] std::string build_premium_message(std::string_view response, const std::string& price_list);
/// The configured rows, the plan rows (else "🆘 Richiedi info"), then back and close.
[[nodiscard]] mtproto::InlineKeyboard build_premium_keyboard(InlineRows configured, InlineRows products);
/// "Anna Rossi (@anna)", "@anna", the id, else "utente".
[[nodiscard]] std::string subscription_user_label(const nlohmann::json& user, std::int64_t telegram_id);
/// "DD/MM/YYYY" of an ISO date or date-time; "-" for an empty text, else its first 10 characters.
[[nodiscard]] std::string format_iso_date(std::string_view iso);

struct ReceiptTexts
{
    std::string user;        // Markdown
    std::string action;      // the user's action log entry
    std::string admin;       // plain text
    std::string admin_title; // the notification row's title
};

/// The receipt of a paid payment (record as completed, with the user's current expiry fields).
[[nodiscard]] ReceiptTexts
payment_receipt_texts(const nlohmann::json& payment, const std::string& label, const std::string& user_label);

struct SubscriptionNotice
{
    std::string user;          // Markdown
    std::string admin;         // plain text
    std::string title;         // the notification row's title
    bool plan_buttons = false; // warn2 adds the plan rows and the ticket button
};

/// The texts of warn7, warn2 and expired; none for another event.
[[nodiscard]] std::optional<SubscriptionNotice> subscription_notice(std::string_view event,
                                                                    const std::string& expires_at,
                                                                    std::int64_t uid,
                                                                    const std::string& label);

/// The enabled priced plans while Stars payments are on (empty otherwise or when the read fails).
/// Blocking.
[[nodiscard]] std::vector<ProductRow> premium_products(const BotConfigView& cfg);

/// The receipt to the user, the action log, the admin notification row and the admins' messages; each
/// step best effort. On the bot loop.
boost::asio::awaitable<void> notify_payment_paid(BotEnv& env, nlohmann::json payment, std::string label);
boost::asio::awaitable<void> notify_payment_error(std::string message);
boost::asio::awaitable<void> notify_admins_subscription(BotEnv& env, std::string text);

/// The subscription events' database steps, blocking; each throws on failure.
struct SubscriptionStore
{
    std::function<std::vector<nlohmann::ordered_json>(std::chrono::system_clock::time_point)> list_events;
    std::function<void(std::int64_t)> expire_user;
    std::function<void(std::int64_t, const std::string&)> mark_notice;

    [[nodiscard]] static SubscriptionStore bot_database();
};

/// One pass over the due subscription events, at the bot clock's time. Throws when an expired user's role
/// cannot be reset: the pass ends, and the unstamped event comes again in the next one.
boost::asio::awaitable<void>
process_premium_subscription_events(BotEnv& env, SubscriptionStore store = SubscriptionStore::bot_database());

} // namespace qv::bot
