#include "bot/admin/cash_register.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "bot/admin/stars_format.h"
#include "bot/delivery/stars/prices.h"
#include "storage/settings/bot_plugin_document.h"

namespace qv::bot::admin {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

/// The document as an object; none when it is missing, unreadable or no object.
std::optional<nlohmann::json> read_document(const fs::path& config)
{
    std::ifstream in(config, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

std::int64_t int_field(const ojson& row, const char* key, std::int64_t fallback)
{
    const auto it = row.find(key);
    return it == row.end() ? fallback : pyforms::safe_int(nlohmann::json::parse(it->dump()), fallback);
}

std::string text_field(const ojson& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
}

bool flag_field(const ojson& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && pyforms::truthy(nlohmann::json::parse(it->dump()));
}

} // namespace

double load_stars_eur_rate(const fs::path& config)
{
    const auto doc = read_document(config);
    if (!doc)
        return kDefaultEurPerStar;
    const auto it = doc->find("stars_eur_per_star");
    if (it == doc->end())
        return kDefaultEurPerStar;
    double rate = 0;
    if (it->is_number() && !it->is_boolean()) {
        rate = it->get<double>();
    } else if (it->is_string()) {
        const std::string text = text::trimmed_unicode(it->get<std::string>());
        try {
            std::size_t used = 0;
            rate = std::stod(text, &used);
            if (used != text.size())
                rate = 0;
        } catch (const std::exception&) {
            rate = 0;
        }
    }
    return std::isfinite(rate) && rate > 0 ? rate : kDefaultEurPerStar;
}

Result<double> save_stars_eur_rate(const fs::path& config, double value)
{
    if (!std::isfinite(value) || value == 0)
        value = kDefaultEurPerStar;
    value = std::max(value, kLowestStoredEurPerStar);
    QV_TRY_VOID(storage::settings::update_key(config, "stars_eur_per_star", ojson(value)));
    return value;
}

bool cash_payments_enabled(const fs::path& config)
{
    const auto doc = read_document(config);
    if (!doc) {
        log::get("bot.user_admin")->debug("Config pagamenti Stars non leggibile");
        return false;
    }
    const auto it = doc->find("stars_payments_enabled");
    return it != doc->end() && pyforms::switch_on(*it);
}

std::string clean_plan_code(std::string_view text)
{
    const std::string trimmed = text::trimmed_unicode(text);
    std::string out;
    // One "_" per code point, not per byte: "über-plan" keeps one mark for its "ü".
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const auto c = static_cast<unsigned char>(trimmed[i]);
        if ((c & 0xC0) == 0x80)
            continue;
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-' || c == '\\';
        out += kept ? static_cast<char>(c) : '_';
    }
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos)
        return {};
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

double stars_to_eur(std::int64_t stars, double eur_per_star)
{
    return std::round(static_cast<double>(std::max<std::int64_t>(stars, 0)) * eur_per_star * 100.0) / 100.0;
}

std::int64_t eur_to_stars(double eur, double eur_per_star)
{
    if (!(eur_per_star > 0) || !std::isfinite(eur))
        return 0;
    const double stars = std::nearbyint(eur / eur_per_star); // the default rounding: halves to even
    return stars <= 0 ? 0 : static_cast<std::int64_t>(stars);
}

PlanForm plan_form_of(const ojson& plan)
{
    PlanForm form;
    if (!plan.is_object())
        return form;
    form.code = text_field(plan, "code");
    form.label = text_field(plan, "label");
    const auto days = int_field(plan, "duration_days", 0);
    form.duration_days = days > 0 ? days : 30;
    form.lifetime = flag_field(plan, "lifetime");
    form.stars = std::max<std::int64_t>(int_field(plan, "stars", 0), 0);
    form.original_stars = std::max<std::int64_t>(int_field(plan, "original_stars", 0), 0);
    form.offer_label = text_field(plan, "offer_label");
    const auto order = int_field(plan, "sort_order", 0);
    form.sort_order = order != 0 ? order : 100;
    form.enabled = flag_field(plan, "enabled");
    return form;
}

storage::bot::PaymentProduct plan_from_form(const PlanForm& form)
{
    storage::bot::PaymentProduct plan;
    plan.code = clean_plan_code(form.code);
    plan.label = text::trimmed_unicode(form.label);
    if (plan.label.empty())
        plan.label = plan.code;
    plan.kind = "premium";
    plan.lifetime = form.lifetime;
    plan.duration_days = form.lifetime ? 0 : std::max<std::int64_t>(form.duration_days, 0);
    plan.original_stars = std::max<std::int64_t>(form.original_stars, 0);
    plan.offer_label = text::trimmed_unicode(form.offer_label);
    plan.stars = stars::effective_product_stars(nlohmann::json{{"stars", std::max<std::int64_t>(form.stars, 0)},
                                                               {"original_stars", plan.original_stars},
                                                               {"offer_label", plan.offer_label}});
    plan.enabled = form.enabled;
    plan.sort_order = form.sort_order;
    return plan;
}

std::string plan_refusal(const storage::bot::PaymentProduct& plan)
{
    if (plan.code.empty())
        return "Inserisci un codice piano valido.";
    if (plan.enabled && plan.stars <= 0)
        return "Un piano visibile deve avere un prezzo in Stars maggiore di zero.";
    if (!plan.lifetime && plan.duration_days <= 0)
        return "Inserisci una durata maggiore di zero oppure abilita Lifetime.";
    return {};
}

ojson plan_record(const storage::bot::PaymentProduct& plan)
{
    return ojson{{"code", plan.code},
                 {"label", plan.label},
                 {"kind", plan.kind},
                 {"duration_days", plan.duration_days},
                 {"lifetime", plan.lifetime ? 1 : 0},
                 {"stars", plan.stars},
                 {"enabled", plan.enabled ? 1 : 0},
                 {"sort_order", plan.sort_order},
                 {"original_stars", plan.original_stars},
                 {"offer_label", plan.offer_label}};
}

Result<void> save_plan(const storage::bot::PaymentProduct& plan)
{
    if (const auto refusal = plan_refusal(plan); !refusal.empty())
        return Error(ErrorCode::invalid_argument, refusal);
    auto stored = plan;
    if (stored.kind.empty())
        stored.kind = "premium";
    stored.offer_label = text::trimmed_unicode(stored.offer_label);
    return storage::bot::upsert_payment_product(stored);
}

Result<std::pair<bool, std::string>> delete_plan(std::string_view code)
{
    const std::string trimmed = text::trimmed_unicode(code);
    if (trimmed.empty())
        return std::pair<bool, std::string>{false, ""};
    return storage::bot::delete_payment_product(trimmed);
}

Result<ojson> cash_summary(const fs::path& config, int recent_limit)
{
    QV_TRY(auto summary, storage::bot::get_cash_register_summary(recent_limit));
    const double rate = load_stars_eur_rate(config);
    summary["eur_per_star"] = rate;
    for (auto& plan : summary["products_all"]) {
        plan["duration_text"] = plan_duration_label(plan);
        plan["price_text"] = plan_price_text(plan, rate);
        plan["offer_text"] = plan_offer_text(plan, rate);
        plan["state_text"] = plan_state_text(plan);
    }
    for (auto& row : summary["recent"]) {
        const std::string paid = text_field(row, "paid_at");
        row["date_text"] = format_stars_datetime(paid.empty() ? text_field(row, "created_at") : paid);
        row["user_label"] = payment_user_label(row);
        row["user_link"] = payment_user_link(row);
        row["amount_text"] = format_stars_with_eur(row.value("stars", ojson(0)), rate);
    }
    return summary;
}

} // namespace qv::bot::admin
