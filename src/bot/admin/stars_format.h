#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The Stars cash register's texts: euro and Stars amounts, payment dates, plan durations and offers, and
// the payer of a payment. Pure.
namespace qv::bot::admin {

/// "EUR 1.234,50": two decimals (fixed-point rounding of the stored double), "." between thousands, ","
/// before the decimals, the sign kept.
[[nodiscard]] std::string format_eur_amount(double value);
/// The same for a JSON value; anything that is not a number counts as 0.
[[nodiscard]] std::string format_eur_amount(const nlohmann::ordered_json& value);

/// A JSON value as a whole number of Stars (a fraction dropped, a text holding a number read), else 0.
[[nodiscard]] std::int64_t stars_value(const nlohmann::ordered_json& value);
/// "1.250": the whole number with "." between thousands; "0" when it cannot be read.
[[nodiscard]] std::string format_stars(const nlohmann::ordered_json& value);
/// "1.500 XTR (EUR 15,00)" at `eur_per_star`.
[[nodiscard]] std::string format_stars_with_eur(const nlohmann::ordered_json& value, double eur_per_star);

/// An ISO date-time as "%d/%m/%Y %H:%M", as stored; "-" when empty; the first 16 characters otherwise.
[[nodiscard]] std::string format_stars_datetime(std::string_view value);

/// "Lifetime", "-", "Annuale", "<y> anni", "1 mese", "<m> mesi" or "<d> giorni".
[[nodiscard]] std::string plan_duration_label(const nlohmann::ordered_json& plan);
/// The "Prezzo" column: the effective price with its euro value.
[[nodiscard]] std::string plan_price_text(const nlohmann::ordered_json& plan, double eur_per_star);
/// The "Offerta" column: "<offer> · da <list price>", "da <list price>", the offer text or "-".
[[nodiscard]] std::string plan_offer_text(const nlohmann::ordered_json& plan, double eur_per_star);
/// "Attivo" or "Nascosto".
[[nodiscard]] std::string plan_state_text(const nlohmann::ordered_json& plan);

/// "<name> (@<u>)", "@<u>", the name, or the decimal user id.
[[nodiscard]] std::string payment_user_label(const nlohmann::ordered_json& row);
/// The public profile link of the username, else tg://user?id=<id> for a positive id, else "".
[[nodiscard]] std::string payment_user_link(const nlohmann::ordered_json& row);
/// The avatar's letter: the first letter of the label (upper-cased, any alphabet), else of the id, else "U".
[[nodiscard]] std::string payment_user_initial(const nlohmann::ordered_json& row);

} // namespace qv::bot::admin
