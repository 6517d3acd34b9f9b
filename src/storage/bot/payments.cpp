/*
 * Stores the payment side of the bot: plans, invoices, wallets, receipts and the Premium period.
 * An invoice is written as a pending row and found again by its payload; complete_star_payment
 * checks the amount, marks it paid, books the stars and approves the payer or extends Premium, all
 * in one transaction. The receipt and notice functions then work from the rows it leaves, each
 * stamping what has been dealt with. Plans are copied from the configuration only when their code
 * is new, and the default ones are added when a listing finds the plan table empty.
 */
#include "storage/bot/payments.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/text/ascii.h"
#include "storage/bot/detail/store_call.h"

namespace qv::storage::bot {

namespace {

using detail::now_micro;
using detail::row_json;
using detail::store_call;
using detail::trimmed;

// Stored as the request text of a user whose row is first created by an invoice or a payment.
constexpr const char* kPaymentRequestText = "Pagamento Telegram Stars";
// write_product binds eleven values in exactly this order, so a change here has to be made there
// as well.
constexpr const char* kProductColumns =
    "code, label, kind, duration_days, lifetime, stars, enabled, sort_order, original_stars, offer_label, "
    "updated_at";

// Trims first and then removes each leading "@": " @@anna " gives "anna", and a lone "@" gives an
// empty name.
std::string without_at(std::string_view username)
{
    std::string name = trimmed(username);
    while (!name.empty() && name.front() == '@')
        name.erase(0, 1);
    return name;
}

// One name is enough. A username made only of "@" does not count, since without_at leaves nothing
// of it.
bool has_name(const PayerNames& names)
{
    return !trimmed(names.first_name).empty() || !trimmed(names.last_name).empty() ||
           !without_at(names.username).empty();
}

bool user_exists(sqlite::Database& db, std::int64_t user_id)
{
    SQLite::Statement query(db, "SELECT 1 FROM users WHERE telegram_id = ?");
    query.bind(1, user_id);
    return query.executeStep();
}

/// Non-empty names replace the stored ones.
void refresh_names(sqlite::Database& db, std::int64_t user_id, const PayerNames& names)
{
    // Empty text means the name is not known, not that it should be erased: with "Anna", "" and ""
    // only first_name changes. An id without a row changes nothing, so callers look with
    // user_exists first.
    SQLite::Statement update(
        db,
        "UPDATE users SET first_name = CASE WHEN ?1 <> '' THEN ?1 ELSE first_name END, "
        "last_name = CASE WHEN ?2 <> '' THEN ?2 ELSE last_name END, username = CASE WHEN ?3 "
        "<> '' THEN ?3 ELSE username END WHERE telegram_id = ?4");
    update.bind(1, trimmed(names.first_name));
    update.bind(2, trimmed(names.last_name));
    update.bind(3, without_at(names.username));
    update.bind(4, user_id);
    update.exec();
}

// A plain INSERT with no conflict clause, so the callers check user_exists beforehand, inside the
// transaction that also holds this insert. The new user is never banned.
void insert_user(sqlite::Database& db,
                 std::int64_t user_id,
                 const PayerNames& names,
                 const std::string& request_text,
                 int status,
                 int role)
{
    const std::string now = now_micro();
    SQLite::Statement insert(
        db,
        "INSERT INTO users (telegram_id, first_name, last_name, username, request_text, "
        "status, banned, request_date, joined_at, role) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)");
    insert.bind(1, user_id);
    insert.bind(2, trimmed(names.first_name));
    insert.bind(3, trimmed(names.last_name));
    insert.bind(4, without_at(names.username));
    insert.bind(5, request_text);
    insert.bind(6, status);
    insert.bind(7, now);
    // The join date belongs to approval. A user stored with another status gets NULL here, and a
    // later Premium payment fills it in.
    if (status == 1)
        insert.bind(8, now);
    else
        insert.bind(8);
    insert.bind(9, role);
    insert.exec();
}

// Tidies a plan before storing it. A blank code is ignored without an error, a blank label becomes
// the code, a blank kind becomes "premium", and negative numbers become 0; a price of -5 is stored
// as 0, which keeps the plan out of the enabled-only listing.
void write_product(sqlite::Database& db, const PaymentProduct& product)
{
    const std::string code = trimmed(product.code);
    if (code.empty())
        return;
    const std::string label = trimmed(product.label);
    const std::string kind = trimmed(product.kind);
    // REPLACE puts a whole new row in place of the old one, so a caller that wants to change one
    // field must pass all the others with their current values.
    SQLite::Statement upsert(db,
                             std::string("INSERT OR REPLACE INTO bot_payment_products (") + kProductColumns +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    upsert.bind(1, code);
    upsert.bind(2, label.empty() ? code : label);
    upsert.bind(3, kind.empty() ? std::string("premium") : kind);
    upsert.bind(4, std::max<std::int64_t>(product.duration_days, 0));
    upsert.bind(5, product.lifetime ? 1 : 0);
    upsert.bind(6, std::max<std::int64_t>(product.stars, 0));
    upsert.bind(7, product.enabled ? 1 : 0);
    upsert.bind(8, product.sort_order);
    upsert.bind(9, std::max<std::int64_t>(product.original_stars, 0));
    upsert.bind(10, trimmed(product.offer_label));
    upsert.bind(11, now_micro());
    upsert.exec();
}

// Fills the table only when it holds no plan at all, disabled ones included. Deleting one default
// plan therefore does not bring it back, while deleting the last plan in the table brings all the
// defaults back at the next listing. It opens a transaction of its own and SQLite does not nest
// them, so it must not be called inside another.
void ensure_defaults(sqlite::Database& db)
{
    if (db.execAndGet("SELECT COUNT(*) FROM bot_payment_products").getInt64() > 0)
        return;
    // All the defaults go in or none: a table left half filled would pass the count test above and
    // never be completed.
    SQLite::Transaction transaction(db);
    for (const auto& product : default_payment_products())
        write_product(db, product);
    transaction.commit();
}

// Returns the payment's own columns with those of its plan. The LEFT JOIN keeps a payment whose
// plan no longer exists, with NULL for the plan's fields. The `stars` value is the payment's, so
// changing a plan's price does not alter an invoice already made.
std::optional<Row> payment_by_payload(sqlite::Database& db, const std::string& payload)
{
    SQLite::Statement query(
        db,
        "SELECT p.*, pr.label AS label, pr.kind AS kind, pr.duration_days AS duration_days, "
        "pr.lifetime AS lifetime, pr.enabled AS enabled FROM bot_payments p LEFT JOIN "
        "bot_payment_products pr ON pr.code = p.product_code WHERE p.payload = ?");
    query.bind(1, payload);
    if (!query.executeStep())
        return std::nullopt;
    return row_json(query);
}

// NULL and any value that is not text become empty text, which lets callers use joined plan fields
// without testing for NULL.
std::string text_of(const Row& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// A NULL, a boolean or a fraction gives the fallback; it is not converted.
std::int64_t int_of(const Row& value, std::int64_t fallback = 0)
{
    return value.is_number_integer() ? value.get<std::int64_t>() : fallback;
}

// Tries the plan's label, then its code, then the fallback. The row is const, so `[]` cannot add a
// missing key: the row must hold both keys, as those from payment_by_payload do.
std::string label_of(const Row& row, const char* fallback)
{
    if (const std::string label = text_of(row["label"]); !label.empty())
        return label;
    if (const std::string code = text_of(row["product_code"]); !code.empty())
        return code;
    return fallback;
}

/// Adds `stars` to the wallet: to the balance and total paid for a top-up, to total paid and spent for
/// Premium; one ledger row.
void credit_wallet(
    sqlite::Database& db, const Row& payment, std::int64_t stars, bool top_up, const std::string& now)
{
    // Has to run inside the caller's transaction, so that the payment's status, the wallet and the
    // ledger change together.
    const std::int64_t user_id = int_of(payment["user_id"]);
    // The values are the first totals of a new wallet and the amounts added to an existing one. A
    // top-up of 100 gives balance +100, paid +100, spent +0; a Premium payment of 100 gives
    // balance +0, paid +100, spent +100. Both keep the balance equal to paid minus spent.
    SQLite::Statement wallet(
        db,
        "INSERT INTO bot_wallets (user_id, balance_stars, total_paid_stars, total_spent_stars, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(user_id) DO UPDATE SET "
        "balance_stars = balance_stars + ?2, total_paid_stars = total_paid_stars + ?3, "
        "total_spent_stars = total_spent_stars + ?4, updated_at = ?5");
    wallet.bind(1, user_id);
    wallet.bind(2, top_up ? stars : 0);
    wallet.bind(3, stars);
    wallet.bind(4, top_up ? 0 : stars);
    wallet.bind(5, now);
    wallet.exec();
    SQLite::Statement ledger(db,
                             "INSERT INTO bot_wallet_ledger (user_id, direction, stars, reason, payment_id, "
                             "product_code, created_at, meta_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // The id and the raw JSON are taken from the in-memory row, so the caller must have put the
    // new raw_json into it beforehand, as complete_star_payment does.
    ledger.bind(1, user_id);
    ledger.bind(2, top_up ? "credit" : "debit");
    ledger.bind(3, stars);
    ledger.bind(4, top_up ? "stars_topup" : "premium_subscription");
    ledger.bind(5, int_of(payment["id"]));
    ledger.bind(6, text_of(payment["product_code"]));
    ledger.bind(7, now);
    ledger.bind(8, text_of(payment["raw_json"]));
    ledger.exec();
}

// Turns a notice name into its column, or nullptr for an unknown name. The result is joined into
// SQL text, so it must stay a fixed literal.
const char* notice_column(const std::string& notice)
{
    if (notice == "warn7")
        return "premium_notice_7_sent_at";
    if (notice == "warn2")
        return "premium_notice_2_sent_at";
    if (notice == "warn1")
        return "premium_notice_1_sent_at";
    if (notice == "expired")
        return "premium_expired_notified_at";
    return nullptr;
}

} // namespace

// These start disabled and priced at 0 stars, so none is offered until it is given a price and
// enabled. The lifetime plan has 0 days because its flag, not its duration, decides the expiry.
// The values are positional and follow the field order of PaymentProduct; the list is built once,
// and the reference stays valid for the rest of the program.
const std::vector<PaymentProduct>& default_payment_products()
{
    static const std::vector<PaymentProduct> kDefaults{
        {"premium_1m", "Premium 1 mese", "premium", 30, false, 0, false, 10, 0, ""},
        {"premium_3m", "Premium 3 mesi", "premium", 90, false, 0, false, 20, 0, ""},
        {"premium_6m", "Premium 6 mesi", "premium", 180, false, 0, false, 30, 0, ""},
        {"premium_annual", "Premium annuale", "premium", 365, false, 0, false, 40, 0, ""},
        {"premium_lifetime", "Premium lifetime", "premium", 0, true, 0, false, 50, 0, ""},
    };
    return kDefaults;
}

// Succeeds without writing anything when the code is blank, as write_product ignores such a plan.
Result<void> upsert_payment_product(const PaymentProduct& product)
{
    return store_call("a payment plan", [&](sqlite::Database& db) { write_product(db, product); });
}

// Adds plans whose code is not stored yet and leaves the others as they are, so prices and
// switches changed in the database survive a new sync. A configuration value that is neither an
// object nor an array counts as nothing to do.
Result<void> sync_payment_products_from_config(const nlohmann::ordered_json& plans)
{
    if (!plans.is_object() && !plans.is_array())
        return ok_result();
    return store_call("the payment plans", [&](sqlite::Database& db) {
        // Brings both accepted shapes to one list: in an object the key is the plan's code, in an
        // array the key stays empty and the code is read from the entry.
        std::vector<std::pair<std::string, nlohmann::ordered_json>> entries;
        if (plans.is_object()) {
            for (auto it = plans.begin(); it != plans.end(); ++it)
                entries.emplace_back(it.key(), it.value());
        } else {
            for (const auto& entry : plans)
                entries.emplace_back(std::string(), entry);
        }
        SQLite::Transaction transaction(db);
        std::int64_t position = 0;
        for (const auto& [key, raw] : entries) {
            // Counts the skipped entries too, so a plan's index is its place in the configuration.
            // If the first of two entries has no code, the second still gets 1.
            const std::int64_t index = position++;
            // An entry that is not an object is read as an empty one. In the object form its key
            // is still a code, so {"x": 5} stores a plan "x" with label "x", kind "premium", 0
            // stars, disabled.
            const nlohmann::json entry = raw.is_object() ? nlohmann::json(raw) : nlohmann::json::object();
            auto text = [&](const char* name) {
                return entry.contains(name) && entry[name].is_string() ? entry[name].get<std::string>()
                                                                       : std::string();
            };
            std::string code = trimmed(key);
            if (code.empty())
                code = trimmed(text("code"));
            if (code.empty())
                continue;
            // Also sees the plans inserted earlier in this loop, so of two entries with the same
            // code the first is kept.
            SQLite::Statement present(db, "SELECT 1 FROM bot_payment_products WHERE code = ?");
            present.bind(1, code);
            if (present.executeStep())
                continue;
            // A missing field counts as 0, and safe_int is given 0 as its default as well.
            auto number = [&](const char* name) {
                return entry.contains(name) ? pyforms::safe_int(entry[name], 0) : 0;
            };
            auto flag = [&](const char* name) {
                return entry.contains(name) && pyforms::truthy(entry[name]);
            };
            // Positional, in the field order of PaymentProduct. A sort_order of 0 is treated as
            // not given and replaced by the index.
            PaymentProduct product{code,
                                   text("label"),
                                   text("kind"),
                                   number("duration_days"),
                                   flag("lifetime"),
                                   number("stars"),
                                   flag("enabled"),
                                   number("sort_order") != 0 ? number("sort_order") : index,
                                   number("original_stars"),
                                   text("offer_label")};
            write_product(db, product);
        }
        transaction.commit();
    });
}

Result<void> ensure_default_payment_products()
{
    return store_call("the payment plans", [](sqlite::Database& db) { ensure_defaults(db); });
}

// Not a pure read: it may first insert the default plans. With `enabled_only` a plan also needs a
// price above 0, since an enabled plan of 0 stars could not be paid; complete_star_payment refuses
// that amount.
Result<std::vector<Row>> list_payment_products(bool enabled_only)
{
    return store_call("the payment plans", [&](sqlite::Database& db) {
        ensure_defaults(db);
        SQLite::Statement query(db,
                                std::string("SELECT ") + kProductColumns + " FROM bot_payment_products" +
                                    (enabled_only ? " WHERE enabled = 1 AND stars > 0" : "") +
                                    " ORDER BY sort_order, stars, code");
        std::vector<Row> out;
        while (query.executeStep())
            out.push_back(row_json(query));
        return out;
    });
}

// Unlike the listing, this does not add the default plans, so on an empty table even a default
// code gives none.
Result<std::optional<Row>> get_payment_product(const std::string& code)
{
    return store_call("a payment plan", [&](sqlite::Database& db) -> std::optional<Row> {
        SQLite::Statement query(
            db, std::string("SELECT ") + kProductColumns + " FROM bot_payment_products WHERE code = ?");
        query.bind(1, trimmed(code));
        if (!query.executeStep())
            return std::nullopt;
        return row_json(query);
    });
}

// Deletes a plan only if no payment, whatever its status, refers to it; otherwise it is disabled.
// The plan's kind and duration are read again when an invoice is paid: with the row gone, a
// pending top-up would have no kind and be handled as Premium, and a 90-day plan would count as 1
// day.
Result<std::pair<bool, std::string>> delete_payment_product(const std::string& code_text)
{
    const std::string code = trimmed(code_text);
    if (code.empty())
        return std::pair<bool, std::string>{false, "Codice piano non valido."};
    return store_call("a payment plan", [&](sqlite::Database& db) -> std::pair<bool, std::string> {
        SQLite::Statement used(db, "SELECT 1 FROM bot_payments WHERE product_code = ? LIMIT 1");
        used.bind(1, code);
        if (used.executeStep()) {
            SQLite::Statement disable(
                db, "UPDATE bot_payment_products SET enabled = 0, updated_at = ? WHERE code = ?");
            disable.bind(1, now_micro());
            disable.bind(2, code);
            disable.exec();
            return {true, "Piano con storico pagamenti disattivato."};
        }
        SQLite::Statement remove(db, "DELETE FROM bot_payment_products WHERE code = ?");
        remove.bind(1, code);
        // The flag tells whether a row was deleted; it is false for an unknown code, while the
        // text is the same in both cases.
        return {remove.exec() > 0, "Piano eliminato."};
    });
}

Result<std::int64_t> create_pending_payment(std::int64_t user_id,
                                            const std::string& product_code,
                                            const std::string& payload,
                                            std::int64_t stars,
                                            const PayerNames& names)
{
    return store_call("an invoice", [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Transaction transaction(db);
        // With no usable name, no user row is made here; complete_star_payment creates it if the
        // invoice is paid. A user created at this point has status 0, so asking for an invoice
        // does not approve anyone.
        if (has_name(names)) {
            if (user_exists(db, user_id))
                refresh_names(db, user_id, names);
            else
                insert_user(db, user_id, names, kPaymentRequestText, 0, kRoleUser);
        }
        // An insert that would break a uniqueness rule is skipped and leaves the stored payment as
        // it was.
        SQLite::Statement insert(
            db,
            "INSERT OR IGNORE INTO bot_payments (payload, user_id, product_code, stars, status, "
            "created_at) VALUES (?, ?, ?, ?, 'pending', ?)");
        insert.bind(1, payload);
        insert.bind(2, user_id);
        insert.bind(3, product_code);
        insert.bind(4, stars);
        insert.bind(5, now_micro());
        insert.exec();
        transaction.commit();
        // The id is looked up by payload because a skipped insert does not update the connection's
        // last row id. When no row is found the result is 0.
        SQLite::Statement id(db, "SELECT id FROM bot_payments WHERE payload = ?");
        id.bind(1, payload);
        return id.executeStep() ? id.getColumn(0).getInt64() : 0;
    });
}

Result<void> mark_payment_invoice_sent(const std::string& payload,
                                       std::optional<std::int64_t> invoice_message_id)
{
    // Without a message id there is nothing to record, and a value already stored is kept.
    if (!invoice_message_id)
        return ok_result();
    return store_call("an invoice", [&](sqlite::Database& db) {
        SQLite::Statement update(db, "UPDATE bot_payments SET invoice_message_id = ? WHERE payload = ?");
        update.bind(1, *invoice_message_id);
        update.bind(2, payload);
        update.exec();
    });
}

Result<std::optional<Row>> get_payment_by_payload(const std::string& payload)
{
    return store_call("a payment", [&](sqlite::Database& db) { return payment_by_payload(db, payload); });
}

// Applies a payment at most once. The flag in the result is true only for the call that applied
// it; an unknown payload, a wrong amount and a repeated notification all give false, told apart by
// the row and the text.
Result<Completion> complete_star_payment(const std::string& payload, const StarPayment& paid)
{
    return store_call("a Stars payment", [&](sqlite::Database& db) -> Completion {
        auto found = payment_by_payload(db, payload);
        if (!found)
            return {false, std::nullopt, "Pagamento non riconosciuto"};
        Row payment = *found;
        // A quick way out for a repeated notification. It is not the real guard, as another
        // connection may mark the payment between this read and the update below.
        if (text_of(payment["status"]) == "paid")
            return {false, payment, label_of(payment, "Premium")};
        const std::int64_t expected = int_of(payment["stars"]);
        // The amount must equal the one stored with the invoice, and an invoice of 0 or less
        // cannot be completed. For an invoice of 100 a payment of 90 is marked failed; a later
        // notification of 100 still goes through, because the update below excludes only payments
        // already paid.
        if (expected <= 0 || expected != paid.total_amount) {
            SQLite::Statement fail(
                db, "UPDATE bot_payments SET status = 'failed', raw_json = ? WHERE payload = ?");
            fail.bind(1, paid.raw_json);
            fail.bind(2, payload);
            fail.exec();
            // Brings the returned row in line with what was just stored, without reading it again.
            payment["status"] = "failed";
            payment["raw_json"] = paid.raw_json;
            return {false, payment, "Importo Stars non valido"};
        }

        // From here one write transaction: the guarded update lets only the first connection, in this
        // process or another, apply the payment.
        detail::ImmediateTransaction transaction(db);
        const std::string now = now_micro();
        SQLite::Statement mark(
            db,
            "UPDATE bot_payments SET status = 'paid', telegram_payment_charge_id = ?, "
            "provider_payment_charge_id = ?, paid_at = ?, raw_json = ? WHERE payload = ? AND "
            "status <> 'paid'");
        // An empty charge id is stored as NULL, and list_paid_payment_charges turns it back into
        // ''.
        if (paid.telegram_payment_charge_id.empty())
            mark.bind(1);
        else
            mark.bind(1, paid.telegram_payment_charge_id);
        mark.bind(2, paid.provider_payment_charge_id);
        mark.bind(3, now);
        mark.bind(4, paid.raw_json);
        mark.bind(5, payload);
        // No row changed means another connection marked the payment after it was read above. The
        // transaction has nothing to write, and the row is read again so that the caller sees the
        // stored charge ids and date. Going on here would credit the stars twice.
        if (mark.exec() == 0) {
            transaction.commit();
            auto current = payment_by_payload(db, payload);
            return {false, current ? *current : payment, label_of(payment, "Premium")};
        }
        // The in-memory row now has to match the stored one: credit_wallet takes raw_json from it,
        // and it is what the caller receives.
        payment["status"] = "paid";
        payment["telegram_payment_charge_id"] = paid.telegram_payment_charge_id;
        payment["provider_payment_charge_id"] = paid.provider_payment_charge_id;
        payment["paid_at"] = now;
        payment["raw_json"] = paid.raw_json;

        const std::int64_t user_id = int_of(payment["user_id"]);
        // Only the kind "balance", in any letter case, is a top-up. Any other kind, or none
        // because the plan is gone, is handled as Premium.
        const bool top_up = text::to_lower_ascii(text_of(payment["kind"])) == "balance";
        if (!user_exists(db, user_id)) {
            // Someone who pays without a user row is created already approved, with the role that
            // fits the purchase.
            insert_user(db, user_id, paid.names, kPaymentRequestText, 1, top_up ? kRoleUser : kRolePremium);
        } else {
            refresh_names(db, user_id, paid.names);
            // A payment approves the payer; a top-up changes no role, and the ban stays as it is.
            SQLite::Statement raise(db,
                                    std::string("UPDATE users SET status = MAX(COALESCE(status, 0), 1)") +
                                        (top_up ? "" : ", role = MAX(COALESCE(role, 1), 2)") +
                                        " WHERE telegram_id = ?");
            // MAX makes these values only go up: a role of 1 or NULL becomes 2 for Premium, and a
            // role above 2 stays as it is, so an administrator who pays is not lowered.
            raise.bind(1, user_id);
            raise.exec();
        }

        // A top-up ends here and leaves the Premium expiry and the notice stamps alone.
        if (top_up) {
            credit_wallet(db, payment, expected, true, now);
            transaction.commit();
            // Exists only in the returned row, not in a column.
            payment["balance_stars_delta"] = expected;
            return {true, payment, label_of(payment, "Ricarica Stars")};
        }

        credit_wallet(db, payment, expected, false, now);
        const bool lifetime = int_of(payment["lifetime"]) != 0;
        std::optional<std::string> expiry;
        // Time already paid for is kept: with 10 days left, a 30-day plan ends 40 days from now.
        // An expiry that is absent, unreadable or past starts the period from now. A lifetime plan
        // skips this and stores NULL as its expiry.
        if (!lifetime) {
            const auto clock_now = std::chrono::system_clock::now();
            auto base = clock_now;
            SQLite::Statement stored(db, "SELECT premium_expires_at FROM users WHERE telegram_id = ?");
            stored.bind(1, user_id);
            if (stored.executeStep() && !stored.getColumn(0).isNull()) {
                if (const auto at = pyforms::parse_iso(stored.getColumn(0).getString());
                    at && *at > clock_now)
                    base = *at;
            }
            // A plan that is not lifetime and has no duration still gives one day, so its expiry
            // lies after its start.
            const std::int64_t days = std::max<std::int64_t>(int_of(payment["duration_days"]), 1);
            expiry = pyforms::iso_micro(base + std::chrono::hours(24 * days));
        }
        // Clearing the four notice stamps lets the warnings go out again for the new period;
        // list_premium_subscription_events would otherwise take them as already sent. The first
        // join date is kept when there is one.
        SQLite::Statement premium(
            db,
            "UPDATE users SET role = MAX(COALESCE(role, 1), 2), status = 1, joined_at = "
            "COALESCE(joined_at, ?), premium_expires_at = ?, premium_lifetime = ?, "
            "premium_notice_7_sent_at = NULL, premium_notice_2_sent_at = NULL, "
            "premium_notice_1_sent_at = NULL, premium_expired_notified_at = NULL WHERE "
            "telegram_id = ?");
        premium.bind(1, now);
        if (expiry)
            premium.bind(2, *expiry);
        else
            premium.bind(2);
        premium.bind(3, lifetime ? 1 : 0);
        premium.bind(4, user_id);
        premium.exec();
        transaction.commit();
        // Added to the returned row after the commit, so the caller is told an expiry that has
        // really been stored.
        payment["premium_expires_at"] = expiry ? Row(*expiry) : Row(nullptr);
        payment["premium_lifetime"] = lifetime ? 1 : 0;
        return {true, payment, label_of(payment, "Premium")};
    });
}

// Lists paid payments with no receipt stamp, oldest first. The payloads are collected before
// payment_by_payload is called for each, which adds the plan's fields the receipt may need. A
// limit below 1 is raised to 1, as SQLite reads a negative LIMIT as no limit.
Result<std::vector<Row>> list_unsent_payment_receipts(int limit)
{
    return store_call("the unsent receipts", [&](sqlite::Database& db) {
        std::vector<std::string> payloads;
        SQLite::Statement query(db,
                                "SELECT payload FROM bot_payments WHERE status = 'paid' AND "
                                "COALESCE(receipt_sent_at, '') = '' ORDER BY paid_at, id LIMIT ?");
        query.bind(1, std::max(1, limit));
        while (query.executeStep())
            payloads.push_back(query.getColumn(0).getString());
        std::vector<Row> out;
        for (const auto& payload : payloads)
            if (auto row = payment_by_payload(db, payload))
                out.push_back(std::move(*row));
        return out;
    });
}

// Takes the payment off the list above. Until this is called the payment keeps coming back there,
// so a stop between sending a receipt and stamping it means the receipt is listed once more.
Result<void> mark_payment_receipt_sent(const std::string& payload)
{
    return store_call("a receipt stamp", [&](sqlite::Database& db) {
        SQLite::Statement stamp(db, "UPDATE bot_payments SET receipt_sent_at = ? WHERE payload = ?");
        stamp.bind(1, now_micro());
        stamp.bind(2, payload);
        stamp.exec();
    });
}

// Approves a new user by storing status 1; for a known one only the non-empty names change, and
// status and role stay. An id of 0 or less is ignored and counts as success.
Result<void>
upsert_user_profile(std::int64_t user_id, const PayerNames& names, const std::string& request_text)
{
    if (user_id <= 0)
        return ok_result();
    return store_call("a user profile", [&](sqlite::Database& db) {
        SQLite::Transaction transaction(db);
        if (user_exists(db, user_id))
            refresh_names(db, user_id, names);
        else
            insert_user(db, user_id, names, request_text, 1, kRoleUser);
        transaction.commit();
    });
}

// Differs from upsert_user_profile only for a new user, who is stored with status 0, that is,
// known by name but not approved.
Result<void> name_payer(std::int64_t user_id, const PayerNames& names, const std::string& request_text)
{
    if (user_id <= 0)
        return ok_result();
    return store_call("a payer's names", [&](sqlite::Database& db) {
        SQLite::Transaction transaction(db);
        if (user_exists(db, user_id))
            refresh_names(db, user_id, names);
        else
            insert_user(db, user_id, names, request_text, 0, kRoleUser);
        transaction.commit();
    });
}

Result<std::vector<Row>> list_paid_payment_charges()
{
    return store_call("the paid payments", [&](sqlite::Database& db) {
        // A paid row without a payment date falls back to its creation date, and a NULL charge id
        // is given as ''.
        SQLite::Statement query(db,
                                "SELECT id, user_id, stars, COALESCE(paid_at, created_at) AS paid_at, "
                                "COALESCE(telegram_payment_charge_id, '') AS telegram_payment_charge_id "
                                "FROM bot_payments WHERE status = 'paid' ORDER BY paid_at DESC, id DESC");
        std::vector<Row> out;
        while (query.executeStep())
            out.push_back(row_json(query));
        return out;
    });
}

// Writes as well as reads: a user without a wallet gets one with zeros, so the query below has a
// row to return. An existing wallet is left alone by the OR IGNORE.
Result<Row> get_user_wallet(std::int64_t user_id)
{
    return store_call("a wallet", [&](sqlite::Database& db) {
        SQLite::Statement create(
            db,
            "INSERT OR IGNORE INTO bot_wallets (user_id, balance_stars, total_paid_stars, "
            "total_spent_stars, updated_at) VALUES (?, 0, 0, 0, ?)");
        create.bind(1, user_id);
        create.bind(2, now_micro());
        create.exec();
        SQLite::Statement query(
            db,
            "SELECT user_id, balance_stars, total_paid_stars, total_spent_stars, updated_at FROM "
            "bot_wallets WHERE user_id = ?");
        query.bind(1, user_id);
        query.executeStep();
        return row_json(query);
    });
}

Result<std::string> get_payment_state(const std::string& key, const std::string& fallback)
{
    return store_call("the payment state", [&](sqlite::Database& db) {
        SQLite::Statement query(db, "SELECT value FROM bot_payment_state WHERE key = ?");
        query.bind(1, key);
        // A missing key and a stored NULL both give the fallback, while a stored empty text is
        // returned as it is.
        if (!query.executeStep() || query.getColumn(0).isNull())
            return fallback;
        return query.getColumn(0).getString();
    });
}

Result<void> set_payment_state(const std::string& key, const std::string& value)
{
    return store_call("the payment state", [&](sqlite::Database& db) {
        SQLite::Statement upsert(
            db, "INSERT OR REPLACE INTO bot_payment_state (key, value, updated_at) VALUES (?, ?, ?)");
        upsert.bind(1, key);
        upsert.bind(2, value);
        upsert.bind(3, now_micro());
        upsert.exec();
    });
}

Result<void> mark_premium_notice(std::int64_t user_id, const std::string& notice)
{
    const char* column = notice_column(notice);
    // An unknown notice name counts as success and writes nothing.
    if (column == nullptr)
        return ok_result();
    return store_call("a Premium notice", [&](sqlite::Database& db) {
        // The column is one of four fixed names, never caller text.
        SQLite::Statement update(db,
                                 std::string("UPDATE users SET ") + column + " = ? WHERE telegram_id = ?");
        update.bind(1, now_micro());
        update.bind(2, user_id);
        update.exec();
    });
}

// Ends Premium for a user whose role is exactly 2, so higher roles are not lowered and a second
// call returns false. It does not look at the expiry date: the caller has to have decided that the
// time is up. An expiry notice already stamped keeps its time.
Result<bool> expire_premium_user(std::int64_t user_id)
{
    return store_call("a Premium expiry", [&](sqlite::Database& db) {
        SQLite::Statement update(
            db,
            "UPDATE users SET role = 1, premium_lifetime = 0, premium_expired_notified_at = "
            "COALESCE(premium_expired_notified_at, ?) WHERE telegram_id = ? AND role = 2");
        update.bind(1, now_micro());
        update.bind(2, user_id);
        return update.exec() > 0;
    });
}

// Gives at most one event per user. All rows are judged against a single moment, which the caller
// can pass in place of the current time.
Result<std::vector<Row>> list_premium_subscription_events(std::optional<pyforms::TimePoint> now_given)
{
    const auto now = now_given.value_or(std::chrono::system_clock::now());
    const auto in7 = now + std::chrono::hours(24 * 7);
    const auto in2 = now + std::chrono::hours(24 * 2);
    return store_call("the Premium events", [&](sqlite::Database& db) {
        // Takes only approved users with role 2 who are not banned, not lifetime and have an
        // expiry date, so a higher role gets no expiry events even if a date is stored.
        SQLite::Statement query(
            db,
            "SELECT telegram_id, first_name, last_name, username, role, status, banned, "
            "joined_at, premium_expires_at, premium_lifetime, premium_notice_7_sent_at, "
            "premium_notice_2_sent_at, premium_notice_1_sent_at, premium_expired_notified_at "
            "FROM users WHERE role = 2 AND status = 1 AND banned = 0 AND "
            "COALESCE(premium_lifetime, 0) = 0 AND COALESCE(premium_expires_at, '') <> '' "
            "ORDER BY telegram_id");
        std::vector<Row> events;
        while (query.executeStep()) {
            Row row = row_json(query);
            // A date that cannot be parsed gives no event, so such a user is neither warned nor
            // reported as expired.
            const auto expires = pyforms::parse_iso(text_of(row["premium_expires_at"]));
            if (!expires)
                continue;
            auto unset = [&](const char* key) {
                return text_of(row[key]).empty();
            };
            const char* event = nullptr;
            // The nearest deadline is tested first. With 5 days left the event is "warn7", with 1
            // day left "warn2", and once the date has passed "expired". An expired user who has
            // been told stays in this branch and gets nothing, where falling through would send a
            // warning about days left.
            if (*expires <= now)
                event = unset("premium_expired_notified_at") ? "expired" : nullptr;
            else if (*expires <= in2 && unset("premium_notice_2_sent_at"))
                event = "warn2";
            else if (*expires <= in7 && unset("premium_notice_7_sent_at"))
                event = "warn7";
            if (event == nullptr)
                continue;
            // The expiry written again in one uniform format, next to the stored text.
            row["expires_dt"] = pyforms::iso_micro(*expires);
            row["event"] = event;
            events.push_back(std::move(row));
        }
        return events;
    });
}

namespace {

// Builds the totals shared by both summaries below. It expects a limit already brought into range
// by its callers.
Row star_summary(sqlite::Database& db, int limit)
{
    Row out;
    // In SQLite a comparison yields 1 or 0, so SUM(status = 'paid') counts the paid rows. On an
    // empty table these sums are NULL, which the loop below turns into 0.
    SQLite::Statement counts(
        db,
        "SELECT COUNT(*), SUM(status = 'pending'), SUM(status = 'paid'), SUM(status = "
        "'failed'), SUM(status = 'refunded'), COALESCE(SUM(CASE WHEN status = 'paid' THEN stars "
        "END), 0), COALESCE(MAX(CASE WHEN status = 'paid' THEN paid_at END), '') FROM "
        "bot_payments");
    // An aggregate without GROUP BY returns exactly one row, even from an empty table, so the
    // result needs no test.
    counts.executeStep();
    // In the order of the query's first six columns; the loop pairs them by index.
    const char* keys[] = {
        "total_count", "pending_count", "paid_count", "failed_count", "refunded_count", "paid_stars"};
    for (int i = 0; i < 6; ++i)
        out[keys[i]] = counts.getColumn(i).isNull() ? 0 : counts.getColumn(i).getInt64();
    out["last_paid_at"] = counts.getColumn(6).getString();
    // These totals are summed over the wallets, while `paid_stars` above is summed over the
    // payments.
    SQLite::Statement wallets(db,
                              "SELECT COALESCE(SUM(balance_stars), 0), COALESCE(SUM(total_paid_stars), 0), "
                              "COALESCE(SUM(total_spent_stars), 0) FROM bot_wallets");
    wallets.executeStep();
    out["internal_balance_stars"] = wallets.getColumn(0).getInt64();
    out["total_paid_stars"] = wallets.getColumn(1).getInt64();
    out["total_spent_stars"] = wallets.getColumn(2).getInt64();
    // The six plans that brought in the most stars, with ties broken by number of sales. Grouping
    // is by the code kept in the payment, so sales of a deleted plan still count and show the code
    // as their label.
    SQLite::Statement products(
        db,
        "SELECT p.product_code, COALESCE(NULLIF(pr.label, ''), p.product_code) AS label, "
        "COUNT(*) AS paid_count, SUM(p.stars) AS paid_stars FROM bot_payments p LEFT JOIN "
        "bot_payment_products pr ON pr.code = p.product_code WHERE p.status = 'paid' GROUP BY "
        "p.product_code ORDER BY paid_stars DESC, paid_count DESC, label LIMIT 6");
    Row list = Row::array();
    while (products.executeStep())
        list.push_back(row_json(products));
    out["products"] = std::move(list);
    // Newest first, by payment date or else creation date, whatever the status. A payer without a
    // first name in users is looked up in download_stat, and one found in neither place gets ''.
    SQLite::Statement recent(
        db,
        "SELECT p.id, p.user_id, p.product_code, COALESCE(NULLIF(pr.label, ''), p.product_code) AS label, "
        "p.stars, "
        "p.status, p.created_at, p.paid_at, COALESCE(p.payload, '') AS payload, COALESCE(NULLIF(u.first_name, ''), (SELECT d.user_name FROM "
        "download_stat d WHERE d.user_id = p.user_id AND COALESCE(d.user_name, '') <> '' LIMIT 1), '') AS "
        "first_name, COALESCE(u.last_name, '') AS last_name, COALESCE(NULLIF(u.username, ''), '') AS "
        "username FROM "
        "bot_payments p LEFT JOIN bot_payment_products pr ON pr.code = p.product_code LEFT JOIN users u ON "
        "u.telegram_id = p.user_id ORDER BY COALESCE(p.paid_at, p.created_at) DESC, p.id DESC LIMIT ?");
    recent.bind(1, limit);
    Row items = Row::array();
    while (recent.executeStep())
        items.push_back(row_json(recent));
    out["recent"] = std::move(items);
    return out;
}

} // namespace

Result<Row> get_star_payments_summary(int recent_limit)
{
    // Zero or less means the default of 10; above that the limit is capped, so 80 gives 50.
    const int limit = recent_limit <= 0 ? 10 : std::clamp(recent_limit, 1, 50);
    return store_call("the payments summary", [&](sqlite::Database& db) { return star_summary(db, limit); });
}

Result<Row> get_cash_register_summary(int recent_limit)
{
    // Zero or less gives 20, and 500 gives 100. The recent payments are cut again to 50 in the
    // call below.
    const int limit = recent_limit <= 0 ? 20 : std::clamp(recent_limit, 1, 100);
    return store_call("the cash register summary", [&](sqlite::Database& db) {
        // Run first, so that an empty plan table is filled before the plans are listed.
        ensure_defaults(db);
        Row out = star_summary(db, std::min(limit, 50));
        // Every plan, disabled and unpriced ones included, whereas `products` from star_summary
        // holds only plans with paid sales.
        SQLite::Statement all(db,
                              std::string("SELECT ") + kProductColumns +
                                  " FROM bot_payment_products ORDER BY sort_order, stars, label");
        Row products = Row::array();
        while (all.executeStep())
            products.push_back(row_json(all));
        out["products_all"] = std::move(products);
        // The first ten characters of an ISO timestamp are its date. The limit counts days that
        // had a payment: a day without one has no row, so the 14 rows may span more than two
        // weeks.
        SQLite::Statement daily(
            db,
            "SELECT SUBSTR(COALESCE(paid_at, created_at), 1, 10) AS day, COUNT(*) AS paid_count, "
            "SUM(stars) AS stars FROM bot_payments WHERE status = 'paid' GROUP BY day ORDER BY "
            "day DESC LIMIT 14");
        Row days = Row::array();
        while (daily.executeStep())
            days.push_back(row_json(daily));
        out["daily_paid"] = std::move(days);
        // The last 24 hours by the clock, not the UTC day that holds the local date.
        SQLite::Statement day(db,
                              "SELECT COUNT(*), COALESCE(SUM(stars), 0) FROM bot_payments WHERE status = 'paid' "
                              "AND COALESCE(paid_at, created_at) >= strftime('%Y-%m-%dT%H:%M:%S', 'now', "
                              "'-1 day')");
        // The bound is compared as text, so it is formatted with the "T" that ISO timestamps have
        // between date and time. A space there would sort before "T" and let in earlier payments
        // of the bound's own day.
        day.executeStep();
        out["last_24h"] = Row{{"paid_count", day.getColumn(0).getInt64()}, {"stars", day.getColumn(1).getInt64()}};
        return out;
    });
}

} // namespace qv::storage::bot
