#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/bot/payments.h"

// The Stars cash register of the users page: the euro value of a Star, whether Stars sales are on, the
// plan editor's rules (code cleaning, the Stars/euro conversions, the effective price and the checks), the
// plan writes and the summary with each plan's texts. Blocking (files and the bot database): from a worker.
namespace qv::bot::admin {

inline constexpr double kDefaultEurPerStar = 0.01;
inline constexpr double kLowestStoredEurPerStar = 0.0001;

/// `stars_eur_per_star` of the bot plug-in's configuration at `config`: a positive number (a text holding
/// one counts), else 0.01 (missing, zero, negative, unreadable file); no lower bound.
[[nodiscard]] double load_stars_eur_rate(const std::filesystem::path& config);
/// Stores the euro value (0 as 0.01, at least 0.0001) as the document's one changed key; the value stored.
/// A document that cannot be read or parsed stays as it is and the error is returned.
[[nodiscard]] Result<double> save_stars_eur_rate(const std::filesystem::path& config, double value);
/// `stars_payments_enabled` of the document; false when missing or unreadable.
[[nodiscard]] bool cash_payments_enabled(const std::filesystem::path& config);

/// Trimmed; every character but ASCII letters, digits, "_", "-" and "\" replaced by "_"; "_" stripped from
/// both ends ("premium 30" -> "premium_30").
[[nodiscard]] std::string clean_plan_code(std::string_view text);
/// Stars (below 0 as 0) times the rate, to two decimals.
[[nodiscard]] double stars_to_eur(std::int64_t stars, double eur_per_star);
/// Euros over the rate, to the nearest whole number (halves to even), never below 0.
[[nodiscard]] std::int64_t eur_to_stars(double eur, double eur_per_star);

/// What the plan editor holds.
struct PlanForm
{
    std::string code;
    std::string label;
    std::int64_t duration_days = 30;
    bool lifetime = false;
    std::int64_t stars = 0;
    std::int64_t original_stars = 0;
    std::string offer_label;
    std::int64_t sort_order = 100;
    bool enabled = false;
};

/// The editor's initial values for a stored plan (none: a new plan): a missing or zero duration reads 30,
/// a zero order 100, a negative price 0.
[[nodiscard]] PlanForm plan_form_of(const nlohmann::ordered_json& plan);
/// The plan to save: the cleaned code, the label (else the code), the effective price of the form's
/// price, list price and offer, 0 days for a lifetime plan.
[[nodiscard]] storage::bot::PaymentProduct plan_from_form(const PlanForm& form);
/// The editor's refusal of a plan ("" when it may be saved), in the order the editor checks.
[[nodiscard]] std::string plan_refusal(const storage::bot::PaymentProduct& plan);
[[nodiscard]] nlohmann::ordered_json plan_record(const storage::bot::PaymentProduct& plan);

/// Saves a valid plan (the refusal as an error otherwise).
[[nodiscard]] Result<void> save_plan(const storage::bot::PaymentProduct& plan);
/// (done, message) of the store: a plan payments refer to is only hidden. An empty code does nothing.
[[nodiscard]] Result<std::pair<bool, std::string>> delete_plan(std::string_view code);

/// The cash register summary (its `recent` the 30 newest payments) with, per plan of `products_all`,
/// `duration_text`, `price_text`, `offer_text` and `state_text` at the document's euro value, and per
/// payment `date_text`, `user_label`, `user_link` and `amount_text`; `eur_per_star` beside them.
[[nodiscard]] Result<nlohmann::ordered_json> cash_summary(const std::filesystem::path& config,
                                                          int recent_limit = 30);

} // namespace qv::bot::admin
