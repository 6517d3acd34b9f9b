/*
 * Builds the texts and buttons of the premium offer and sends the payment and subscription
 * messages. Plain functions turn product rows, users and payments into labels, prices, keyboards
 * and receipts; the coroutines read the database through blocking and send what those functions
 * return. A paid order gives a receipt, a logged action, an admin row and a message to each admin.
 * The subscription pass handles one event at a time: role reset if expired, message to the user,
 * notice to the admins, and the mark last. The coroutines' handlers let cancellation through
 * before they log anything.
 */
#include "bot/delivery/premium_offer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/delivery/stars/prices.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/action_logs.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/payments.h"
#include "storage/bot/users.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

const std::string kRule = "━━━━━━━━━━━━━━";

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// The bare throw passes on the exception now being handled with its type intact. It must be called
// from inside a catch block, since outside one it would end the program.
void rethrow_cancel(const std::exception& e)
{
    if (is_cancel(e))
        throw;
}

log::Logger& plog()
{
    // The static handle keeps the logger alive, so the returned reference stays valid across
    // suspensions. It is fetched once, on the first call.
    static auto logger = log::get("bot.payments");
    return *logger;
}

log::Logger& hklog()
{
    static auto logger = log::get("bot.hk");
    return *logger;
}

template <class Json> std::int64_t int_of(const Json& row, const char* key)
{
    // Goes through text so that rows of either JSON flavour, plain or ordered, reach safe_int as
    // plain JSON. A missing key gives 0, and 0 is also the fallback for a value that is no
    // integer.
    const auto it = row.find(key);
    return it == row.end() ? 0 : pyforms::safe_int(nlohmann::json::parse(it->dump()), 0);
}

template <class Json> std::string text_of(const Json& row, const char* key)
{
    // A number is not turned into text: a value that is not a string counts as missing.
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

template <class Json> bool flag_of(const Json& row, const char* key)
{
    // A missing key is false. A present one is judged by truthy, so it need not be a JSON boolean.
    const auto it = row.find(key);
    return it != row.end() && pyforms::truthy(nlohmann::json::parse(it->dump()));
}

/// Strips spaces, "-" and "·" from both ends.
std::string strip_label(std::string text)
{
    static const std::string kDot = "·";
    // Each pass takes at most one mark from each end, and the loop goes on until a pass changes
    // nothing, because the marks can be mixed: "- · Gold -" loses the dash at both ends first,
    // then the spaces and the dot, and ends as "Gold". The dot is longer than one byte in UTF-8
    // and is therefore compared as a string.
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (text.front() == ' ' || text.front() == '-') {
            text.erase(0, 1);
            changed = true;
        } else if (text.starts_with(kDot)) {
            text.erase(0, kDot.size());
            changed = true;
        }
        // Tested again because the step above may have removed the last character, and back()
        // needs a text that is not empty.
        if (!text.empty() && (text.back() == ' ' || text.back() == '-')) {
            text.pop_back();
            changed = true;
        } else if (text.ends_with(kDot)) {
            text.erase(text.size() - kDot.size());
            changed = true;
        }
    }
    return text;
}

bool is_priced(const ProductRow& product)
{
    // A product needs a code, which its button carries, and a price above zero. The price list and
    // the buttons both use this test, so they show the same products.
    return !text::trimmed_unicode(text_of(product, "code")).empty() &&
           stars::effective_product_stars(product) > 0;
}

template <class T> asio::awaitable<T> blocking(BotEnv& env, std::function<T()> job)
{
    // Not a coroutine itself: it hands on the awaitable of db_call, and the job is moved into
    // that.
    return db_call<T>(*env.state, std::move(job));
}

mtproto::InlineKeyboard renew_keyboard()
{
    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back({direct_inline_button("⭐ Rinnova Abbonamento", "cmd:/premium")});
    return keyboard;
}

/// The admin notification row; best effort (logged on `logger`).
asio::awaitable<void>
notification_row(BotEnv& env, log::Logger& logger, std::string title, std::string text, std::int64_t uid)
{
    // The three values are copied into the job. The logger is only a reference held across the
    // suspension, which works because the callers pass plog() or hklog(), whose handles are
    // static.
    std::function<bool()> write = [title, text, uid] {
        auto made = storage::bot::create_admin_notification("premium", title, text, std::to_string(uid));
        // Thrown so that a failed write and an exception from the database end in the one handler
        // below.
        if (!made.ok())
            throw std::runtime_error(made.error().message);
        return true;
    };
    try {
        (void)co_await blocking<bool>(env, std::move(write));
    } catch (const std::exception& e) {
        rethrow_cancel(e);
        logger.debug("Notifica admin premium non salvata: {}", e.what());
    }
}

} // namespace

double stars_eur_rate(const nlohmann::json& configured)
{
    double rate = 0;
    if (configured.is_number())
        rate = configured.get<double>();
    else if (configured.is_string()) {
        try {
            std::size_t used = 0;
            const auto text = text::trimmed_unicode(configured.get<std::string>());
            // stod stops at the first character it cannot read, so the whole length has to be used
            // up. For "0.02 eur" it reads 4 of 8 characters, and the rate falls back to the
            // default below.
            rate = std::stod(text, &used);
            if (used != text.size())
                rate = 0;
        } catch (const std::exception&) {
            rate = 0;
        }
    }
    // Zero stands for "not set or not readable" and becomes 0.01, as do infinity and NaN. A
    // negative rate passes this test.
    if (!std::isfinite(rate) || rate == 0)
        rate = 0.01;
    // Keeps the rate above zero: a configured -1 comes out as 0.0001.
    return std::max(rate, 0.0001);
}

std::string format_eur(double amount)
{
    char buffer[64];
    // Amounts below zero print as zero. The decimal point then becomes a comma, with no mark for
    // thousands: 1234.5 gives "1234,50 €".
    std::snprintf(buffer, sizeof buffer, "%.2f", std::max(amount, 0.0));
    std::string text(buffer);
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " €";
}

std::string premium_period_label(const ProductRow& product)
{
    // Tested first, so a lifetime product keeps this label whatever duration its row also carries.
    if (flag_of(product, "lifetime"))
        return "Lifetime";
    const std::int64_t d = int_of(product, "duration_days");
    if (d > 0) {
        // The ranges take in the different lengths of calendar periods: 28, 30 and 31 days are all
        // one month, and 360, 365 and 366 days are all a year.
        if (d >= 27 && d <= 32)
            return "1 mese";
        if (d >= 84 && d <= 96)
            return "3 mesi";
        if (d >= 170 && d <= 190)
            return "6 mesi";
        if (d >= 350 && d <= 380)
            return "Annuale";
        // Reached only by lengths outside the ranges above: 60 days give "2 mesi", while 45 give
        // "45 giorni". The upper bound keeps long plans in days, so 390 gives "390 giorni"
        // although it divides by 30.
        if (d % 30 == 0 && d < 350)
            return std::to_string(d / 30) + " mesi";
        return std::to_string(d) + " giorni";
    }
    // Without a duration the name comes from the label, then from the code, then from a fixed
    // word.
    std::string base = text::trimmed_unicode(text_of(product, "label"));
    if (base.empty())
        base = text::trimmed_unicode(text_of(product, "code"));
    if (base.empty())
        base = "Piano";
    // Finds "premium" in any case, but only as a whole word. This regex grammar has no
    // look-behind, so the character before the word is captured and put back by $1. "Premium Gold"
    // becomes " Gold" and "Premiums" stays as it is. Static, so the pattern is compiled once.
    static const std::regex word(R"((^|[^A-Za-z0-9_])[Pp][Rr][Ee][Mm][Ii][Uu][Mm](?![A-Za-z0-9_]))");
    base = std::regex_replace(base, word, "$1");
    base = strip_label(base);
    // A label made of that word alone is empty by now and gets the fixed word.
    return base.empty() ? std::string("Piano") : base;
}

std::string premium_price_label(const ProductRow& product, double rate, bool compact)
{
    const std::int64_t price = stars::effective_product_stars(product);
    // The euro amount is only the star price times the rate: 500 stars at 0.01 give "⭐ 500 (5,00
    // €)" in the compact form and "500 XTR (5,00 €)" in the long one.
    const std::string eur = format_eur(static_cast<double>(price) * rate);
    return compact ? "⭐ " + std::to_string(price) + " (" + eur + ")"
                   : std::to_string(price) + " XTR (" + eur + ")";
}

std::string build_premium_price_list(const std::vector<ProductRow>& products, double rate)
{
    std::vector<std::string> lines;
    for (const auto& product : products) {
        if (!is_priced(product))
            continue;
        const std::int64_t price = stars::effective_product_stars(product);
        std::string extra;
        // An offer text of the product's own takes precedence over the comparison with the
        // original price. It is escaped because the list is written as Markdown.
        const auto offer = text::trimmed_unicode(text_of(product, "offer_label"));
        if (!offer.empty())
            extra = " · " + escape_markdown(offer);
        else if (int_of(product, "original_stars") > price)
            extra = " · invece di " + std::to_string(int_of(product, "original_stars")) + " XTR";
        lines.push_back("⭐ **" + premium_period_label(product) + "** — " +
                        premium_price_label(product, rate, false) + extra);
    }
    // An empty text, without even the heading, tells build_premium_message to add nothing.
    if (lines.empty())
        return {};
    std::string out = "💳 **Listino automatico**";
    for (const auto& line : lines)
        out += "\n" + line;
    return out;
}

InlineRows build_premium_product_rows(const std::vector<ProductRow>& products, double rate)
{
    InlineRows rows;
    std::vector<mtproto::InlineButton> row;
    for (const auto& product : products) {
        if (!is_priced(product))
            continue;
        // The trimmed code goes into the button's callback data, so it is what comes back when the
        // button is pressed.
        const auto code = text::trimmed_unicode(text_of(product, "code"));
        row.push_back(direct_inline_button(premium_period_label(product) + " · " +
                                               premium_price_label(product, rate, true),
                                           config_callback_data("p", code)));
        // Two buttons to a row. The exchange stores the full row and leaves an empty one for the
        // next products: five products make rows of 2, 2 and 1.
        if (row.size() == 2)
            rows.push_back(std::exchange(row, {}));
    }
    // An odd number of products leaves one button that the loop has not stored.
    if (!row.empty())
        rows.push_back(std::move(row));
    return rows;
}

std::string premium_message_text()
{
    return "⭐ **Quiverly Premium**\n\n"
           "Sblocca un accesso più comodo e completo alle funzionalità premium del bot.\n\n"
           "💳 **Pagamenti automatici**\n"
           "Se vedi i piani in Stelle qui sotto, puoi attivare Premium subito da Telegram.\n\n"
           "ℹ️ Per assistenza o pagamenti manuali, apri un ticket con /help.";
}

std::string build_premium_message(std::string_view response, const std::string& price_list)
{
    // A configured response replaces the default text as a whole. The price list is added to
    // either of them.
    std::string text = text::trimmed_unicode(response);
    if (text.empty())
        text = premium_message_text();
    if (!price_list.empty())
        text += "\n\n" + price_list;
    return text;
}

mtproto::InlineKeyboard build_premium_keyboard(InlineRows configured, InlineRows products)
{
    mtproto::InlineKeyboard keyboard;
    for (auto& row : configured)
        keyboard.rows.push_back(std::move(row));
    for (auto& row : products)
        keyboard.rows.push_back(std::move(row));
    // Tested before the back row is added, since after it the keyboard is never empty. The help
    // button appears only when there are neither configured rows nor products.
    if (keyboard.rows.empty())
        keyboard.rows.push_back({direct_inline_button("🆘 Richiedi info", "cmd:/help")});
    keyboard.rows.push_back(back_close_row());
    return keyboard;
}

std::string subscription_user_label(const nlohmann::json& user, std::int64_t telegram_id)
{
    std::string name;
    // The user may be null JSON, as when notify_payment_paid could not read it, hence the
    // is_object tests here and for the username.
    for (const char* key : {"first_name", "last_name"}) {
        const auto part = text::trimmed_unicode(user.is_object() ? text_of(user, key) : std::string());
        if (part.empty())
            continue;
        name += (name.empty() ? "" : " ") + part;
    }
    std::string username =
        text::trimmed_unicode(user.is_object() ? text_of(user, "username") : std::string());
    // Drops one leading @, because the label puts its own in front.
    if (username.starts_with("@"))
        username.erase(0, 1);
    // With a username the label is "Anna (@anna)", or "anna (@anna)" when there is no name.
    // Without one it falls back to the name, then to the id, then to a fixed word.
    if (!username.empty())
        return (name.empty() ? username : name) + " (@" + username + ")";
    if (!name.empty())
        return name;
    if (telegram_id != 0)
        return std::to_string(telegram_id);
    return "utente";
}

std::string format_iso_date(std::string_view iso)
{
    const auto text = text::trimmed_unicode(iso);
    if (text.empty())
        return "-";
    const auto at = pyforms::parse_iso(text);
    // A date that cannot be parsed is shown as its first ten characters, the length of an ISO
    // calendar date. Code points are counted and not bytes, so no UTF-8 character is cut in half.
    if (!at)
        return text::first_code_points(text, 10);
    // Rounds down to the start of the day, as year_month_day is built from whole days.
    const auto day = std::chrono::floor<std::chrono::days>(*at);
    const std::chrono::year_month_day ymd{day};
    char buffer[32];
    std::snprintf(buffer,
                  sizeof buffer,
                  "%02u/%02u/%04d",
                  static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()),
                  static_cast<int>(ymd.year()));
    return buffer;
}

ReceiptTexts
payment_receipt_texts(const nlohmann::json& payment, const std::string& label, const std::string& user_label)
{
    ReceiptTexts out;
    const std::string kind = [&] {
        // A missing or blank kind counts as premium. Only "balance" takes the branch below, so an
        // unknown kind also gets the premium receipt.
        auto k = text::to_lower_ascii(text::trimmed_unicode(text_of(payment, "kind")));
        return k.empty() ? std::string("premium") : k;
    }();
    const std::string stars = std::to_string(int_of(payment, "stars"));
    // The escaped label is for the user's receipt, which is sent as Markdown. The admin text and
    // the action name keep the label as it came.
    const std::string safe_label = escape_markdown(label);
    if (kind == "balance") {
        out.user = "⭐ **Saldo Stars aggiornato**\n" + kRule + "\n✅ Prodotto: " + safe_label +
                   "\n💫 Accreditate: " + stars +
                   " Stars\n\nIl tuo saldo Quiverly è stato aggiornato automaticamente.";
        out.action = "stars_topup_" + label;
        out.admin = "⭐ Ricarica Stars completata\nUtente: " + user_label + "\nProdotto: " + label +
                    "\nStars: " + stars;
        out.admin_title = "Ricarica Stars";
        return out;
    }
    // The lifetime flag wins over a date. With neither, format_iso_date gives "-".
    const std::string expiry = flag_of(payment, "premium_lifetime")
                                   ? std::string("lifetime")
                                   : format_iso_date(text_of(payment, "premium_expires_at"));
    out.user = "⭐ **Premium attivato**\n" + kRule + "\n✅ Piano: " + safe_label + "\n💫 Pagato: " + stars +
               " Stars\n📅 Scadenza: " + expiry +
               "\n\nGrazie! Il tuo profilo è stato aggiornato automaticamente.";
    out.action = "premium_stars_" + label;
    out.admin = "⭐ Pagamento Stars completato\nUtente: " + user_label + "\nPiano: " + label +
                "\nStars: " + stars + "\nScadenza: " + expiry;
    out.admin_title = "Pagamento Stars";
    return out;
}

std::optional<SubscriptionNotice> subscription_notice(std::string_view event,
                                                      const std::string& expires_at,
                                                      std::int64_t uid,
                                                      const std::string& label)
{
    // The tail that the admin texts of all three events share.
    const std::string who = "\n👤 " + label + "\n🆔 " + std::to_string(uid) + "\n📅 " + expires_at;
    if (event == "warn7")
        return SubscriptionNotice{"⭐ **Promemoria Premium**\n\nIl tuo abbonamento scade il " + expires_at +
                                      ".\nPer rinnovare, apri un ticket con /help.",
                                  "🔔 Premium in scadenza entro 7 giorni" + who,
                                  "Premium in scadenza",
                                  false};
    // The only notice that asks for plan buttons, so the pass adds the products to its keyboard.
    if (event == "warn2")
        return SubscriptionNotice{
            "⚠️ **Premium in scadenza**\n\nIl tuo abbonamento scade il " + expires_at +
                ".\nNon rimanere a corto di download: rinnova ora e continua a scaricare senza "
                "interruzioni.\n\nSe hai bisogno di aiuto apri un ticket con /help.",
            "⚠️ Premium in scadenza entro 48 ore" + who,
            "Premium in scadenza",
            true};
    if (event == "expired")
        return SubscriptionNotice{"⌛ **Premium scaduto**\n\nIl tuo abbonamento Premium è scaduto il " +
                                      expires_at +
                                      ".\nIl profilo è tornato a utente classico. Per rinnovare, apri /help.",
                                  "⌛ Premium scaduto" + who + "\nRuolo riportato a utente classico.",
                                  "Premium scaduto",
                                  false};
    // An unknown event has no notice, and the pass then skips it without marking it.
    return std::nullopt;
}

std::vector<ProductRow> premium_products(const BotConfigView& cfg)
{
    // With payments switched off the database is not read, and the callers see the same empty list
    // as for a shop without products.
    if (!cfg.stars_payments_enabled)
        return {};
    auto products = storage::bot::list_payment_products(true);
    // The function blocks, so the subscription pass runs it inside a database job. A failed read
    // also gives an empty list instead of an exception.
    if (!products.ok()) {
        plog().debug("Listino premium non disponibile");
        return {};
    }
    return products.value();
}

asio::awaitable<void> notify_admins_subscription(BotEnv& env, std::string text)
{
    std::vector<std::int64_t> admins;
    try {
        std::function<std::vector<std::int64_t>()> read = [] {
            auto ids = storage::bot::list_admin_ids();
            if (!ids.ok())
                throw std::runtime_error(ids.error().message);
            return ids.value();
        };
        admins = co_await blocking<std::vector<std::int64_t>>(env, std::move(read));
    } catch (const std::exception& e) {
        // Without the list there is nobody to write to, so the call ends quietly and its caller
        // goes on.
        rethrow_cancel(e);
        plog().debug("Lista admin non disponibile per avviso premium");
        co_return;
    }
    // Gives a fixed order of sending, whatever order the store returns.
    std::sort(admins.begin(), admins.end());
    for (const auto admin : admins) {
        // The handler sits inside the loop, so one admin who cannot be reached does not keep the
        // message from the others. The text is not moved, as the next round needs it again.
        try {
            SendTextOptions options;
            (void)co_await send_text(env, admin, text, std::move(options), nullptr);
        } catch (const std::exception& e) {
            rethrow_cancel(e);
            plog().debug("Avviso premium non inviato ad admin {}", admin);
        }
    }
}

asio::awaitable<void> notify_payment_error(std::string message)
{
    // The message is passed as an argument and not as the format, so braces in it are printed as
    // they are.
    plog().warn("{}", message);
    // Makes the function a coroutine, so the warning is written when the result is awaited and not
    // at the call.
    co_return;
}

asio::awaitable<void> notify_payment_paid(BotEnv& env, nlohmann::json payment, std::string label)
{
    const std::int64_t uid = int_of(payment, "user_id");
    // Without a usable user id there is nobody to send a receipt to, and the admins are not told
    // either.
    if (uid <= 0)
        co_return;
    nlohmann::json user;
    try {
        std::function<nlohmann::json()> read = [uid] {
            auto row = storage::bot::get_user(uid);
            // A failed read and an unknown user both give null JSON. The receipt is still sent,
            // and the label for the admins falls back to the id.
            if (!row.ok() || !row.value())
                return nlohmann::json();
            return nlohmann::json::parse(row.value()->dump());
        };
        user = co_await blocking<nlohmann::json>(env, std::move(read));
    } catch (const std::exception& e) {
        rethrow_cancel(e);
        plog().debug("Utente del pagamento non letto: {}", e.what());
    }
    // The expiry is the user's as it is now, when the record does not carry it.
    if (user.is_object()) {
        // Only the presence of the key counts: a record that carries a null expiry keeps it, and
        // the receipt then shows "-".
        if (!payment.contains("premium_expires_at") && user.contains("premium_expires_at"))
            payment["premium_expires_at"] = user["premium_expires_at"];
        if (!payment.contains("premium_lifetime") && user.contains("premium_lifetime"))
            payment["premium_lifetime"] = user["premium_lifetime"];
    }
    // Built once, after the expiry has been filled in, so the user and the admins are told the
    // same date.
    const auto texts = payment_receipt_texts(payment, label, subscription_user_label(user, uid));
    // Each step from here on handles its own failure, so a user who cannot be reached does not
    // stop the action log, the admin row or the messages to the admins.
    try {
        SendTextOptions options;
        options.parse_mode = mtproto::ParseMode::markdown;
        (void)co_await send_text(env, uid, texts.user, std::move(options), nullptr);
    } catch (const std::exception& e) {
        rethrow_cancel(e);
        plog().debug("Ricevuta Stars non inviata a {}: {}", uid, e.what());
    }
    try {
        std::function<bool()> log_action = [uid, action = texts.action] {
            return storage::bot::log_user_action(std::nullopt, uid, action).ok();
        };
        (void)co_await blocking<bool>(env, std::move(log_action));
    } catch (const std::exception& e) {
        rethrow_cancel(e);
        plog().debug("Log azione pagamento non scritto: {}", e.what());
    }
    co_await notification_row(env, plog(), texts.admin_title, texts.admin, uid);
    co_await notify_admins_subscription(env, texts.admin);
}

SubscriptionStore SubscriptionStore::bot_database()
{
    // The store is three plain functions, so the pass can be run with others in their place. Each
    // turns a failed result into an exception, the only sign of failure the pass looks for. They
    // block and belong inside a database job.
    SubscriptionStore store;
    store.list_events = [](std::chrono::system_clock::time_point now) {
        auto events = storage::bot::list_premium_subscription_events(now);
        if (!events.ok())
            throw std::runtime_error(events.error().message);
        return events.value();
    };
    store.expire_user = [](std::int64_t uid) {
        auto done = storage::bot::expire_premium_user(uid);
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    };
    store.mark_notice = [](std::int64_t uid, const std::string& event) {
        auto done = storage::bot::mark_premium_notice(uid, event);
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    };
    return store;
}

asio::awaitable<void> process_premium_subscription_events(BotEnv& env, SubscriptionStore store)
{
    std::vector<nlohmann::ordered_json> events;
    try {
        // The time is read here, when the job is made, so a wait for the database does not change
        // which moment the events are judged by.
        std::function<std::vector<nlohmann::ordered_json>()> read = [list = store.list_events,
                                                                     now = env.clock->system_now()] {
            return list(now);
        };
        events = co_await blocking<std::vector<nlohmann::ordered_json>>(env, std::move(read));
    } catch (const std::exception& e) {
        rethrow_cancel(e);
        // Without the list there is nothing to do, so the pass ends without an error.
        hklog().debug("Controllo scadenze premium non riuscito");
        co_return;
    }
    for (const auto& event : events) {
        const std::int64_t uid = int_of(event, "telegram_id");
        if (uid <= 0)
            continue;
        const std::string name = text_of(event, "event");
        const std::string expires_at = format_iso_date(text_of(event, "premium_expires_at"));
        const auto notice = subscription_notice(
            name, expires_at, uid, subscription_user_label(nlohmann::json::parse(event.dump()), uid));
        // Tested before anything is written or sent, so an event without a notice leaves no trace.
        if (!notice)
            continue;
        // The reset comes before the message because that text tells the user the role has already
        // changed.
        if (name == "expired") {
            // Not caught: without the role reset the pass ends and the event comes again.
            std::function<bool()> expire = [expire_user = store.expire_user, uid] {
                expire_user(uid);
                return true;
            };
            (void)co_await blocking<bool>(env, std::move(expire));
        }
        // Every notice has the renew button. The rows for the plans and the ticket are added only
        // below it.
        mtproto::InlineKeyboard keyboard = renew_keyboard();
        if (notice->plan_buttons) {
            const auto view = env.state->config();
            std::function<std::vector<ProductRow>()> read = [view] {
                return premium_products(*view);
            };
            // Declared outside the try, so a failed read leaves it empty and the notice still goes
            // out with the renew and ticket buttons.
            std::vector<ProductRow> products;
            try {
                products = co_await blocking<std::vector<ProductRow>>(env, std::move(read));
            } catch (const std::exception& e) {
                rethrow_cancel(e);
            }
            // Uses the same configuration view as the product read, so the list and its prices
            // come from one state of the settings.
            for (auto& row : build_premium_product_rows(products, stars_eur_rate(view->stars_eur_per_star)))
                keyboard.rows.push_back(std::move(row));
            keyboard.rows.push_back({direct_inline_button("🆘 Apri ticket", "cmd:/help")});
        }
        // A failed send is logged and the event goes on: the admins are still told, and the mark
        // is still set.
        try {
            SendTextOptions options;
            options.parse_mode = mtproto::ParseMode::markdown;
            options.buttons = std::move(keyboard);
            (void)co_await send_text(env, uid, notice->user, std::move(options), nullptr);
        } catch (const std::exception& e) {
            rethrow_cancel(e);
            hklog().debug("Avviso premium {} non inviato a {}: {}", name, uid, e.what());
        }
        co_await notification_row(env, hklog(), notice->title, notice->admin, uid);
        co_await notify_admins_subscription(env, notice->admin);
        // The mark comes last, so a cancellation during the sends leaves the event unmarked. It is
        // also set when the message to the user failed, so it does not prove that the user was
        // reached. A failed mark is only logged, and the pass moves on to the next event.
        try {
            std::function<bool()> mark = [mark_notice = store.mark_notice, uid, name] {
                mark_notice(uid, name);
                return true;
            };
            (void)co_await blocking<bool>(env, std::move(mark));
        } catch (const std::exception& e) {
            rethrow_cancel(e);
            hklog().debug("Avviso premium {} non segnato per {}: {}", name, uid, e.what());
        }
    }
}

} // namespace qv::bot
