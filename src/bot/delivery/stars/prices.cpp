/*
 * Works out the Stars price of a plan and normalises a configured plan table. For a price, the
 * offer label is scanned for a percentage, which is taken off the original price and rounded up;
 * without one the plain price counts. Both public overloads share one template, so the two JSON
 * types give the same number. For the table, a list or an object is fed entry by entry to
 * add_entry, which fills in defaults and files each record under its code.
 */
#include "bot/delivery/stars/prices.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/python_forms.h"
#include "base/text/unicode.h"

namespace qv::bot::stars {
namespace {

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

/// The discount at `at`, when a match starts there.
std::optional<double> discount_at(std::string_view s, std::size_t at)
{
    // One or two digits (the longer first, as a regular expression backtracks), then the fraction.
    for (std::size_t whole = 2; whole >= 1; --whole) {
        if (at + whole > s.size())
            continue;
        bool digits = true;
        for (std::size_t i = 0; i < whole; ++i)
            digits = digits && digit(s[at + i]);
        if (!digits)
            continue;
        std::size_t end = at + whole;
        std::string number(s.substr(at, whole));
        // The fraction is optional: try it first, then without it.
        for (int with_fraction = 1; with_fraction >= 0; --with_fraction) {
            std::size_t pos = end;
            std::string value = number;
            if (with_fraction == 1) {
                // A separator counts only with a digit behind it; otherwise this pass is dropped
                // and the number is tried without a fraction.
                if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',') || pos + 1 >= s.size() ||
                    !digit(s[pos + 1]))
                    continue;
                // A comma is stored as a point, so "12,5 %" is converted from "12.5".
                value += '.';
                ++pos;
                while (pos < s.size() && digit(s[pos]))
                    value += s[pos++];
            }
            while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r' ||
                                      s[pos] == '\f' || s[pos] == '\v'))
                ++pos;
            // Digits alone are no discount: the percent sign must follow, with nothing but
            // whitespace between. Otherwise the next shorter reading is tried.
            if (pos < s.size() && s[pos] == '%')
                return std::stod(value);
        }
    }
    return std::nullopt;
}

template <class Json> std::int64_t effective_of(const Json& product)
{
    if (!product.is_object())
        return 0;
    const auto field = [&](const char* key) -> nlohmann::json {
        const auto it = product.find(key);
        // The dump and parse turn a value of either JSON type into a plain nlohmann::json, so the
        // rest of the template needs one form only. A missing key becomes null.
        return it == product.end() ? nlohmann::json() : nlohmann::json::parse(it->dump());
    };
    const std::int64_t original = pyforms::safe_int(field("original_stars"), 0);
    const auto label = field("offer_label");
    const double discount =
        label.is_string() ? parse_offer_discount_percent(label.template get<std::string>()) : 0;
    // The `stars` field is ignored in this branch. An original price of 250 with 15 % off gives
    // 212.5 and is charged as 213.
    if (original > 0 && discount > 0)
        return std::max<std::int64_t>(
            1,
            static_cast<std::int64_t>(std::ceil(static_cast<double>(original) * (100.0 - discount) / 100.0)));
    return std::max<std::int64_t>(0, pyforms::safe_int(field("stars"), 0));
}

std::string text_field(const nlohmann::json& entry, const char* key, const std::string& fallback = {})
{
    const auto it = entry.find(key);
    // Null and blank text count as missing. A value that is not a string is taken as its JSON
    // text, so a code written as the number 30 becomes "30".
    if (it == entry.end() || it->is_null())
        return fallback;
    std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    value = text::trimmed_unicode(value);
    return value.empty() ? fallback : value;
}

std::int64_t int_field(const nlohmann::json& entry, const char* key, std::int64_t fallback)
{
    const auto it = entry.find(key);
    return it == entry.end() ? fallback : pyforms::safe_int(*it, fallback);
}

bool bool_field(const nlohmann::json& entry, const char* key)
{
    const auto it = entry.find(key);
    // A missing key is false, so an entry that does not mention "enabled" is recorded as disabled.
    return it != entry.end() && pyforms::truthy(*it);
}

void add_entry(nlohmann::ordered_json& out, const std::string& key, const nlohmann::json& entry)
{
    if (!entry.is_object())
        return;
    // The object key wins over the entry's own code. List entries come with an empty key and use
    // "code"; an entry with neither is dropped, as it could not be filed.
    std::string code = text::trimmed_unicode(key);
    if (code.empty())
        code = text_field(entry, "code");
    if (code.empty())
        return;
    nlohmann::ordered_json record;
    record["code"] = code;
    record["label"] = text_field(entry, "label", code);
    record["kind"] = text_field(entry, "kind", "premium");
    record["duration_days"] = std::max<std::int64_t>(0, int_field(entry, "duration_days", 0));
    record["lifetime"] = bool_field(entry, "lifetime");
    record["stars"] = std::max<std::int64_t>(0, int_field(entry, "stars", 0));
    record["enabled"] = bool_field(entry, "enabled");
    record["sort_order"] = int_field(entry, "sort_order", 0);
    record["original_stars"] = std::max<std::int64_t>(0, int_field(entry, "original_stars", 0));
    record["offer_label"] = text_field(entry, "offer_label");
    out[code] = std::move(record); // a later entry replaces an earlier one in its place
}

} // namespace

double parse_offer_discount_percent(std::string_view offer_label)
{
    // Each digit is tried as a start until one matches: in "3 mesi -20%" the 3 is followed by a
    // letter, so the scan goes on and finds 20. The clamp lowers 99.9 to 99, so the discount never
    // reaches the full price.
    for (std::size_t at = 0; at < offer_label.size(); ++at)
        if (digit(offer_label[at]))
            if (const auto found = discount_at(offer_label, at))
                return std::clamp(*found, 0.0, 99.0);
    return 0;
}

std::int64_t effective_product_stars(const nlohmann::json& product)
{
    return effective_of(product);
}

std::int64_t effective_product_stars(const nlohmann::ordered_json& product)
{
    return effective_of(product);
}

nlohmann::ordered_json normalize_config_products(const nlohmann::json& products)
{
    // Created as an object from the start, so input that is neither a list nor an object returns
    // {} and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (products.is_array()) {
        for (const auto& entry : products)
            add_entry(out, {}, entry);
    } else if (products.is_object()) {
        for (const auto& [key, entry] : products.items())
            add_entry(out, key, entry);
    }
    return out;
}

} // namespace qv::bot::stars
