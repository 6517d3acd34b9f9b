// qvctl botdb pay ...: the plans for Stars, invoices and their completion, Premium expiry, wallets.

#include "base/python_forms.h"
#include "botdb_commands.h"
#include "storage/bot/payments.h"

namespace qv::qvctl::botdb {

namespace {

namespace bot = storage::bot;

// Runs the payment commands: plans, invoices and their completion, Premium expiry and notices, and
// the money summaries. run_pay chooses by word 2; each handler checks its options and words before
// it touches the store, and passes store results through checked. In the order of a purchase,
// product-set stores a plan, invoice creates a pending payment with a payload, and complete names
// that payload together with the charge. Rows are printed as the store returns them.
nlohmann::ordered_json rows(const std::vector<bot::Row>& list)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : list)
        out.push_back(row);
    return out;
}

int products(const Context& ctx)
{
    ctx.cl.allow_only({"all"});
    ctx.max_words(3);
    // The store's argument is the opposite of the flag: true without --all, false with it.
    return print_row(ctx, rows(checked(bot::list_payment_products(!ctx.cl.flag("all")), "pay products")));
}

int product_set(const Context& ctx)
{
    ctx.cl.allow_only(
        {"label", "kind", "days", "lifetime", "stars", "enabled", "sort", "original-stars", "offer"});
    ctx.max_words(4);
    const auto& code = ctx.cl.word(3, "plan code");
    // Runs before the lookup, so that changing a default plan starts from its stored values even
    // if the defaults had not been written yet.
    checked(bot::ensure_default_payment_products(), "pay product-set");
    bot::PaymentProduct product;
    // Loads the stored plan so that options left out keep their values; a new code starts from the
    // defaults of PaymentProduct. lifetime is stored as a number, and any value but 0 counts as
    // true.
    if (auto current = checked(bot::get_payment_product(code), "pay product-set")) {
        product.label = (*current)["label"].get<std::string>();
        product.kind = (*current)["kind"].get<std::string>();
        product.duration_days = (*current)["duration_days"].get<std::int64_t>();
        product.lifetime = (*current)["lifetime"].get<std::int64_t>() != 0;
        product.stars = (*current)["stars"].get<std::int64_t>();
        product.sort_order = (*current)["sort_order"].get<std::int64_t>();
        product.original_stars = (*current)["original_stars"].get<std::int64_t>();
        product.offer_label = (*current)["offer_label"].get<std::string>();
    }
    product.code = code;
    // Each given option replaces the loaded value. With 100 stars stored, leaving out --stars
    // keeps 100 and --stars 250 makes it 250; an explicit 0 also counts as given.
    product.label = ctx.cl.option("label").value_or(product.label);
    product.kind = ctx.cl.option("kind").value_or(product.kind);
    product.duration_days = ctx.cl.integer("days").value_or(product.duration_days);
    // The flag can switch lifetime on, but leaving it out keeps what was stored, so this command
    // does not switch it off.
    product.lifetime = ctx.cl.flag("lifetime") || product.lifetime;
    product.stars = ctx.cl.integer("stars").value_or(product.stars);
    // This value is not carried over from the stored plan: --enabled has to be repeated on each
    // change for the plan to stay enabled.
    product.enabled = ctx.cl.flag("enabled");
    product.sort_order = ctx.cl.integer("sort").value_or(product.sort_order);
    product.original_stars = ctx.cl.integer("original-stars").value_or(product.original_stars);
    product.offer_label = ctx.cl.option("offer").value_or(product.offer_label);
    checked(bot::upsert_payment_product(product), "pay product-set");
    // Reads the plan back so that the output is what the store now holds, not the values that were
    // sent.
    const auto stored = checked(bot::get_payment_product(code), "pay product-set");
    if (!stored)
        throw Failure("pay product-set: no plan code given");
    return print_row(ctx, *stored);
}

int product_delete(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    // Two kinds of refusal are kept apart: checked deals with a store error, while a false done is
    // the store's answer that the plan was not deleted, with its reason in message.
    const auto [done, message] =
        checked(bot::delete_payment_product(ctx.cl.word(3, "plan code")), "pay product-delete");
    if (!done)
        throw Failure("pay product-delete: " + message);
    return ctx.print(nlohmann::json{{"done", done}, {"message", message}}, message);
}

int invoice(const Context& ctx)
{
    ctx.cl.allow_only({"user", "product", "payload", "stars", "first", "last", "username"});
    ctx.max_words(3);
    const auto user = ctx.cl.integer("user");
    const auto stars = ctx.cl.integer("stars");
    // This tests whether the options are present, not their values, so --stars 0 passes here and
    // is left to the store.
    if (!user || !stars)
        throw UsageError("pay invoice needs --user ID and --stars N");
    bot::PayerNames names{ctx.cl.option("first").value_or(""),
                          ctx.cl.option("last").value_or(""),
                          ctx.cl.option("username").value_or("")};
    // product and payload are required as well, but are demanded here by required. The payload
    // matters later: pay complete takes it as its word 3 to find the payment.
    const auto id = checked(bot::create_pending_payment(
                                *user, ctx.cl.required("product"), ctx.cl.required("payload"), *stars, names),
                            "pay invoice");
    return ctx.print(nlohmann::json{{"id", id}}, std::to_string(id));
}

int complete(const Context& ctx)
{
    ctx.cl.allow_only({"charge", "amount", "provider", "raw"});
    ctx.max_words(4);
    const auto& payload = ctx.cl.word(3, "payload");
    const auto amount = ctx.cl.integer("amount");
    // The amount has no default, because it is reported to the store as what was paid; the charge
    // id is required for the same reason.
    if (!amount)
        throw UsageError("pay complete needs --amount N");
    bot::StarPayment paid;
    paid.telegram_payment_charge_id = ctx.cl.required("charge");
    paid.provider_payment_charge_id = ctx.cl.option("provider").value_or("");
    paid.total_amount = *amount;
    paid.raw_json = ctx.cl.option("raw").value_or("");
    const auto done = checked(bot::complete_star_payment(payload, paid), "pay complete");
    nlohmann::ordered_json value;
    value["activated"] = done.activated;
    // Without a payment the field is an explicit null, so the JSON output has the same three keys
    // in each case.
    value["payment"] = done.payment ? *done.payment : nlohmann::ordered_json(nullptr);
    value["label"] = done.label;
    // JSON gets the whole payment row; the plain form below is one line with the outcome, the
    // payment's status and the label.
    if (ctx.json)
        return print_row(ctx, value);
    // The status is read from the row only if there is one; "none" keeps the line's order of
    // fields otherwise.
    const std::string status =
        done.payment ? (*done.payment)["status"].get<std::string>() : std::string("none");
    ctx.out << (done.activated ? "activated" : "not activated") << " " << status << " " << done.label
            << std::endl;
    return 0;
}

int events(const Context& ctx)
{
    ctx.cl.allow_only({"now"});
    ctx.max_words(3);
    // Stays empty without --now, leaving the moment to the store; a given time makes the list
    // repeatable for a chosen moment. Text that does not parse is refused instead of being treated
    // as no option.
    std::optional<pyforms::TimePoint> now;
    if (const auto given = ctx.cl.option("now")) {
        now = pyforms::parse_iso(*given);
        if (!now)
            throw UsageError("--now must be an ISO date and time, not \"" + *given + "\"");
    }
    return print_row(ctx, rows(checked(bot::list_premium_subscription_events(now), "pay events")));
}

int expire(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    // A false result is an ordinary answer, printed as "unchanged", and not a failure.
    const bool changed = checked(bot::expire_premium_user(id_word(ctx, 3, "user id")), "pay expire");
    return ctx.print(nlohmann::json{{"changed", changed}}, changed ? "changed" : "unchanged");
}

int notice(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(5);
    const auto id = id_word(ctx, 3, "user id");
    const auto& kind = ctx.cl.word(4, "notice (warn7, warn2, warn1, expired)");
    // The kind is compared with the four known names before anything is marked, so a misspelt
    // notice is not recorded.
    if (kind != "warn7" && kind != "warn2" && kind != "warn1" && kind != "expired")
        throw UsageError("unknown notice (warn7, warn2, warn1, expired)");
    checked(bot::mark_premium_notice(id, kind), "pay notice");
    return ctx.print(nlohmann::json{{"marked", kind}}, "marked " + kind);
}

} // namespace

int run_pay(const Context& ctx)
{
    // One text serves both the prompt for a missing word and the error for an unknown one, so a
    // new sub-command has to be added here once, next to its test below.
    constexpr const char* kCommands = "botdb pay command (products, product-set, product-delete, invoice, "
                                      "complete, events, expire, notice, "
                                      "summary, wallet)";
    const auto& command = ctx.cl.word(2, kCommands);
    if (command == "products")
        return products(ctx);
    if (command == "product-set")
        return product_set(ctx);
    if (command == "product-delete")
        return product_delete(ctx);
    if (command == "invoice")
        return invoice(ctx);
    if (command == "complete")
        return complete(ctx);
    if (command == "events")
        return events(ctx);
    if (command == "expire")
        return expire(ctx);
    if (command == "notice")
        return notice(ctx);
    if (command == "summary") {
        ctx.cl.allow_only({});
        ctx.max_words(3);
        return print_row(ctx, checked(bot::get_cash_register_summary(), "pay summary"));
    }
    if (command == "wallet") {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        return print_row(ctx, checked(bot::get_user_wallet(id_word(ctx, 3, "user id")), "pay wallet"));
    }
    // Reached when no name matched; joined with the shared text it reads "unknown botdb pay
    // command (...)".
    throw UsageError(std::string("unknown ") + kCommands);
}

} // namespace qv::qvctl::botdb
