#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

// What a Stars plan costs: the discount its offer label announces, the price charged (the same number on
// the price list, the invoice, the payment row and at pre-checkout), and the plan table of an older
// configuration.
namespace qv::bot::stars {

/// The first "<one or two digits>[.,<digits>] %" of the label, clamped to 0..99; 0 without one.
[[nodiscard]] double parse_offer_discount_percent(std::string_view offer_label);

/// With original_stars and a discount: max(1, ceil(original × (100 − discount) / 100)); else `stars`
/// (at least 0). Anything but an object counts as an empty product.
[[nodiscard]] std::int64_t effective_product_stars(const nlohmann::json& product);
[[nodiscard]] std::int64_t effective_product_stars(const nlohmann::ordered_json& product);

/// The `stars_products` of an older configuration (a list of entries with `code`, or an object keyed by
/// code) as code → normalised record, a later entry replacing an earlier one; anything else gives an empty
/// object. A number that is not whole is cut; a value that is no number counts as 0.
[[nodiscard]] nlohmann::ordered_json normalize_config_products(const nlohmann::json& products);

} // namespace qv::bot::stars
