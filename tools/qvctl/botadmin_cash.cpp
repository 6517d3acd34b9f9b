// qvctl botadmin cash ...: the Stars cash register of the users page: the plans with the page's texts,
// a plan written by the plan editor's rules, a plan deleted (or hidden when payments name it), the euro
// value of a Star.

#include <cmath>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "bot/admin/cash_register.h"
#include "bot/admin/stars_balance.h"
#include "bot/admin/stars_format.h"
#include "qvctl.h"
#include "qvctl/bot_api_endpoint.h"
#include "storage/bot/bot_schema.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::qvctl {

namespace {

namespace ba = bot::admin;
using ojson = nlohmann::ordered_json;

// Makes sure the bot tables exist before a command reads or writes them. The rate command goes
// without it because it writes to the configuration file alone.
void prepare_database()
{
    checked(storage::bot::create_tables(), "bot database");
}

int summary(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    prepare_database();
    const auto path = storage::settings::get_config_path();
    // The page's own summary is the source for both outputs: the JSON fields and the text lines
    // below are picked from it, so their wording is not built here.
    const auto s = checked(ba::cash_summary(path), "cash summary");
    ojson plans = ojson::array();
    std::string text = ba::cash_payments_enabled(path) ? "Pagamenti Stars attivi" : "Pagamento in stelle non abilitato";
    for (const auto& p : s["products_all"]) {
        // value() supplies a default for a missing key, while the fields read with [] must be
        // present: the summary is const, and nlohmann's const operator[] does not create a missing
        // key.
        plans.push_back(ojson{{"code", p.value("code", "")},
                              {"label", p.value("label", "")},
                              {"duration_text", p["duration_text"]},
                              {"price_text", p["price_text"]},
                              {"offer_text", p["offer_text"]},
                              {"state_text", p["state_text"]},
                              {"stars", p.value("stars", ojson(0))},
                              {"original_stars", p.value("original_stars", ojson(0))},
                              {"enabled", p.value("enabled", ojson(0))}});
        text += "\n" + p.value("code", std::string()) + "  " + p["duration_text"].get<std::string>() + "  " +
                p["price_text"].get<std::string>() + "  " + p["offer_text"].get<std::string>() + "  " +
                p["state_text"].get<std::string>();
    }
    ojson out{{"enabled", ba::cash_payments_enabled(path)},
              {"eur_per_star", s["eur_per_star"]},
              {"paid_count", s.value("paid_count", ojson(0))},
              {"paid_stars", s.value("paid_stars", ojson(0))},
              {"last_24h", s.value("last_24h", ojson::object())},
              {"plans", plans},
              {"recent", s["recent"]}};
    // The document is built as ordered_json, but print is given a plain json, hence the trip
    // through text. Plain json sorts its keys, so the order written above is not the order
    // printed.
    return ctx.print(nlohmann::json::parse(out.dump()), text);
}

// Reads an optional count. When the option is absent the fallback is returned unchanged, which is
// how plan_set keeps the stored number; a negative number is refused and 0 is accepted.
std::int64_t whole(const Context& ctx, const std::string& name, std::int64_t fallback)
{
    const auto value = ctx.cl.integer(name);
    if (!value)
        return fallback;
    if (*value < 0)
        throw UsageError("--" + name + " takes a whole number of at least 0");
    return *value;
}

int plan_set(const Context& ctx)
{
    ctx.cl.allow_only({"label", "days", "lifetime", "stars", "original-stars", "offer", "order", "enabled"});
    ctx.max_words(4);
    prepare_database();
    const std::string code = ctx.cl.word(3, "plan code");
    // An existing plan is the editor's starting point, as "Modifica" opens it; a new one starts empty.
    ojson stored = ojson::object();
    // The lookup uses the cleaned code, so a code typed in another form can still find its plan.
    // No plan found is not an error: stored stays an empty object and the form starts from its
    // defaults.
    if (const auto found = checked(storage::bot::get_payment_product(ba::clean_plan_code(code)), "plan");
        found && found->is_object())
        stored = *found;
    ba::PlanForm form = ba::plan_form_of(stored);
    // Set after the form is filled, because a new plan has no stored code and plan_form_of would
    // leave the typed one out.
    form.code = code;
    if (const auto label = ctx.cl.option("label"))
        form.label = *label;
    // Each option given replaces one field and the others keep their stored values. For a plan
    // stored with 100 stars and 30 days, --stars 150 alone gives 150 stars and still 30 days.
    form.duration_days = whole(ctx, "days", form.duration_days);
    // This flag and --enabled can turn a field on; leaving them out keeps what is stored and does
    // not turn it off.
    if (ctx.cl.flag("lifetime"))
        form.lifetime = true;
    form.stars = whole(ctx, "stars", form.stars);
    form.original_stars = whole(ctx, "original-stars", form.original_stars);
    if (const auto offer = ctx.cl.option("offer"))
        form.offer_label = *offer;
    form.sort_order = whole(ctx, "order", form.sort_order);
    if (ctx.cl.flag("enabled"))
        form.enabled = true;
    const auto plan = ba::plan_from_form(form);
    // An empty refusal means the plan is accepted. The check runs before save_plan, so a refused
    // plan leaves the stored one as it was.
    if (const auto refusal = ba::plan_refusal(plan); !refusal.empty())
        throw Failure(refusal);
    checked(ba::save_plan(plan), "Impossibile salvare il piano");
    const ojson record = ba::plan_record(plan);
    return ctx.print(nlohmann::json::parse(record.dump()),
                     "piano " + plan.code + " salvato: " + std::to_string(plan.stars) + " XTR");
}

int plan_delete(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    prepare_database();
    const auto [done, message] = checked(ba::delete_plan(ctx.cl.word(3, "plan code")), "Impossibile eliminare il piano");
    // A message alone is not an error. When done is true it is printed in place of "eliminato",
    // since the plan may have been dealt with in another way than by removing it.
    if (!done && !message.empty())
        throw Failure(message);
    return ctx.print(nlohmann::json{{"done", done}, {"message", message}}, message.empty() ? "eliminato" : message);
}

int rate(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(4);
    const std::string& text = ctx.cl.word(3, "euro value of one Star");
    double value = 0;
    try {
        // stod stops at the first character it cannot use, so the count of characters read must
        // equal the length: "0.02x" reads 4 of 5 and is refused. It also accepts "inf" and "nan",
        // which isfinite keeps out, and throws on text without a number or with one too large,
        // such as "1e400". Each of these ends in the one usage message below.
        std::size_t used = 0;
        value = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(value) || value < 0)
            throw UsageError("");
    } catch (const std::exception&) {
        throw UsageError("cash rate takes a decimal number of euros of at least 0, not \"" + text + "\"");
    }
    // The answer shows the value the save returned, not the one typed.
    const double stored = checked(ba::save_stars_eur_rate(storage::settings::get_config_path(), value), "cash rate");
    // fmt's "{}" writes the shortest digits that read back as the same number, so 0.02 appears as
    // 0.02, where std::to_string would give 0.020000.
    return ctx.print(nlohmann::json{{"eur_per_star", stored}}, "1 XTR = " + ba::format_eur_amount(stored) + " (" + fmt::format("{}", stored) + " EUR)");
}

/// The Stars panel's live refresh: the balance, the payers named, the ledger checked against Telegram.
int stars_refresh(const Context& ctx)
{
    ctx.cl.allow_only({});
    ctx.max_words(3);
    prepare_database();
    BotApiEndpoint endpoint;
    const auto snapshot = ba::refresh_stars_snapshot(storage::settings::get_config_path(), endpoint.config);
    // The outcome travels as data: ok and error are copied into the output next to the balance,
    // and the status text is built from the same snapshot.
    ojson out{{"ok", snapshot["ok"]}, {"balance", snapshot["balance"]}, {"error", snapshot["error"]}};
    const auto& summary = snapshot["summary"];
    // The counters are copied one by one from the nested summary, and one that is absent there is
    // shown as 0.
    for (const char* key : {"paid_count",
                            "paid_stars",
                            "pending_count",
                            "failed_count",
                            "total_paid_stars",
                            "total_spent_stars"})
        out[key] = summary.value(key, ojson(0));
    // The key appears in the output when the snapshot has it, so a reader can tell a missing
    // ledger check from an empty one.
    if (snapshot.contains("ledger"))
        out["ledger"] = snapshot["ledger"];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The format gives 16 characters plus the terminator, well within the buffer. A longer format
    // must still fit, as strftime leaves the contents undefined when it does not.
    char now[32];
    std::strftime(now, sizeof now, "%d/%m/%Y %H:%M", &tm);
    return ctx.print(nlohmann::json::parse(out.dump()), ba::stars_status_text(snapshot, now));
}

} // namespace

// Handles the commands "stars" and "cash" and returns an empty optional for others, so that
// run_botadmin goes on looking. A wrong subcommand throws instead, because the command itself was
// recognised.
std::optional<int> run_botadmin_cash(const Context& ctx, const std::string& command)
{
    if (command == "stars") {
        const auto& sub = ctx.cl.word(2, "stars command (refresh)");
        if (sub == "refresh")
            return stars_refresh(ctx);
        throw UsageError("unknown stars command (refresh)");
    }
    if (command != "cash")
        return std::nullopt;
    const auto& sub = ctx.cl.word(2, "cash command (summary, plan-set, plan-delete, rate)");
    if (sub == "summary")
        return summary(ctx);
    if (sub == "plan-set")
        return plan_set(ctx);
    if (sub == "plan-delete")
        return plan_delete(ctx);
    if (sub == "rate")
        return rate(ctx);
    throw UsageError("unknown cash command (summary, plan-set, plan-delete, rate)");
}

} // namespace qv::qvctl
