/*
 * Turns loosely typed JSON rows and plain numbers into the Italian texts shown for payments,
 * payers and plans. Stars amounts are read from numbers or numeric text, with 0 for what cannot be
 * read, and they share one grouping routine with the euro amounts, so both are punctuated alike.
 * Absent fields and blank strings lead to a default such as "-" or the user id. Nothing is kept
 * between calls, so the functions can be called in any order.
 */
#include "bot/admin/stars_format.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/delivery/stars/prices.h"

namespace qv::bot::admin {

namespace {

using ojson = nlohmann::ordered_json;

/// "1234567" as "1.234.567" (a leading "-" kept apart).
std::string grouped(std::string digits)
{
    // The sign is set aside because it would count as a digit in the grouping: "-123" would come
    // out as "-.123".
    std::string sign;
    if (!digits.empty() && digits.front() == '-') {
        sign = "-";
        digits.erase(0, 1);
    }
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A dot goes before a digit when the digits still to write are a multiple of three. For
        // "1234567" (n = 7) that is at i = 1 and i = 4; i > 0 keeps a dot from leading "123".
        if (i > 0 && (n - i) % 3 == 0)
            out += '.';
        out += digits[i];
    }
    return sign + out;
}

// Reads a number, or a text that is a number once trimmed; everything else, booleans and null
// included, gives no value.
std::optional<double> number_of(const ojson& value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        const std::string text = text::trimmed_unicode(value.get<std::string>());
        if (text.empty())
            return std::nullopt;
        try {
            std::size_t used = 0;
            // std::stod throws on text with no number or one out of range, and the empty catch
            // turns both into "no value". It also stops quietly at trailing text, so `used` must
            // reach the end: "12 abc" is rejected. The finite test drops "nan" and "inf", which it
            // does parse.
            const double parsed = std::stod(text, &used);
            if (used == text.size() && std::isfinite(parsed))
                return parsed;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

std::string text_of(const ojson& row, const char* key)
{
    // An absent key, a value of another type and a blank text all come back as "", so callers need
    // a single empty() test.
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return {};
    return text::trimmed_unicode(it->get<std::string>());
}

std::int64_t int_of(const ojson& row, const char* key)
{
    const auto it = row.find(key);
    // Dumping and parsing again turns the ordered value into the plain json type; an absent key
    // counts as 0.
    return it == row.end() ? 0 : pyforms::safe_int(nlohmann::json::parse(it->dump()), 0);
}

bool digits_at(std::string_view text, std::size_t from, std::size_t count)
{
    // The length is checked first so that the loop cannot index past the end of the view.
    if (text.size() < from + count)
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

} // namespace

std::string format_eur_amount(double value)
{
    // A NaN or an infinity would be formatted without a ".", and the split below relies on finding
    // one.
    if (!std::isfinite(value))
        value = 0;
    const std::string fixed = fmt::format("{:.2f}", value);
    const auto dot = fixed.find('.');
    return "EUR " + grouped(fixed.substr(0, dot)) + "," + fixed.substr(dot + 1);
}

std::string format_eur_amount(const ojson& value)
{
    return format_eur_amount(value.is_number() ? value.get<double>() : 0.0);
}

std::int64_t stars_value(const ojson& value)
{
    // Converting a double outside the range of int64 is undefined, so magnitudes from 9.2e18, just
    // under that limit, count as 0. Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2.
    const auto number = number_of(value);
    if (!number || std::fabs(*number) >= 9.2e18)
        return 0;
    return static_cast<std::int64_t>(std::trunc(*number));
}

std::string format_stars(const ojson& value)
{
    return grouped(std::to_string(stars_value(value)));
}

std::string format_stars_with_eur(const ojson& value, double eur_per_star)
{
    const std::int64_t stars = stars_value(value);
    // The euro value comes from the whole Stars already cut, so both figures agree: "1500.9" at
    // 0.01 gives 1.500 XTR and EUR 15,00.
    return grouped(std::to_string(stars)) + " XTR (" +
           format_eur_amount(static_cast<double>(stars) * eur_per_star) + ")";
}

std::string format_stars_datetime(std::string_view value)
{
    const std::string text = text::trimmed_unicode(value);
    if (text.empty())
        return "-";
    // The wall time as written (no zone conversion): the fields are taken from the text once it reads as
    // an ISO date-time.
    const bool date = digits_at(text, 0, 4) && text[4] == '-' && digits_at(text, 5, 2) && text.size() >= 10 &&
                      text[7] == '-' && digits_at(text, 8, 2);
    // Both tests are needed: the digit pattern guarantees the fixed positions cut below, and the
    // parser rules on the value as a whole. "2024-03-05T14:07:09" becomes "05/03/2024 14:07".
    if (date && pyforms::parse_iso(text)) {
        // A date without a readable time at positions 11 to 15 is shown at 00:00.
        std::string hh = "00", mm = "00";
        if (text.size() >= 16 && (text[10] == 'T' || text[10] == ' ') && digits_at(text, 11, 2) &&
            text[13] == ':' && digits_at(text, 14, 2)) {
            hh = text.substr(11, 2);
            mm = text.substr(14, 2);
        }
        return text.substr(8, 2) + "/" + text.substr(5, 2) + "/" + text.substr(0, 4) + " " + hh + ":" + mm;
    }
    // At most 16 characters, never a cut code point.
    std::size_t pos = 0, points = 0;
    while (pos < text.size() && points < 16) {
        (void)text::decode_utf8(text, pos);
        ++points;
    }
    return text.substr(0, pos);
}

std::string plan_duration_label(const ojson& plan)
{
    if (pyforms::truthy(nlohmann::json::parse(plan.value("lifetime", ojson(false)).dump())))
        return "Lifetime";
    const std::int64_t days = int_of(plan, "duration_days");
    if (days <= 0)
        return "-";
    // Years are tried before months, so 2190 days, a multiple of both 365 and 30, reads "6 anni".
    // 90 days give "3 mesi" and 45 give "45 giorni".
    if (days % 365 == 0) {
        const auto years = days / 365;
        return years == 1 ? "Annuale" : std::to_string(years) + " anni";
    }
    if (days % 30 == 0) {
        const auto months = days / 30;
        return months == 1 ? "1 mese" : std::to_string(months) + " mesi";
    }
    return std::to_string(days) + " giorni";
}

std::string plan_offer_text(const ojson& plan, double eur_per_star)
{
    const std::int64_t original = int_of(plan, "original_stars");
    const std::int64_t effective = stars::effective_product_stars(plan);
    const std::string offer = text_of(plan, "offer_label");
    // The list price is shown only when it is above the price actually charged; an equal or absent
    // original (0) leaves the offer text alone.
    if (original > effective) {
        const std::string list_price = format_stars_with_eur(ojson(original), eur_per_star);
        return offer.empty() ? "da " + list_price : offer + " \u00b7 da " + list_price;
    }
    return offer.empty() ? "-" : offer;
}

std::string plan_price_text(const ojson& plan, double eur_per_star)
{
    return format_stars_with_eur(ojson(stars::effective_product_stars(plan)), eur_per_star);
}

std::string plan_state_text(const ojson& plan)
{
    return pyforms::truthy(nlohmann::json::parse(plan.value("enabled", ojson(false)).dump())) ? "Attivo"
                                                                                            : "Nascosto";
}

std::string payment_user_label(const ojson& row)
{
    std::string name = text_of(row, "first_name");
    if (const auto last = text_of(row, "last_name"); !last.empty())
        name += (name.empty() ? "" : " ") + last;
    const std::string user = text_of(row, "username");
    if (!name.empty() && !user.empty())
        return name + " (@" + user + ")";
    if (!user.empty())
        return "@" + user;
    if (!name.empty())
        return name;
    return std::to_string(int_of(row, "user_id"));
}

std::string payment_user_link(const ojson& row)
{
    std::string user = text_of(row, "username");
    // Names stored with their "@" are accepted too, since the link takes the bare name.
    while (!user.empty() && user.front() == '@')
        user.erase(0, 1);
    if (!user.empty())
        return "https://t.me/" + user;
    const std::int64_t id = int_of(row, "user_id");
    return id > 0 ? "tg://user?id=" + std::to_string(id) : std::string();
}

std::string payment_user_initial(const ojson& row)
{
    std::string label = payment_user_label(row);
    // Skips the "@" that the label carries when the payer has only a username, so "@anna" gives
    // "A".
    std::size_t start = 0;
    while (start < label.size() && (label[start] == '@' || label[start] == ' '))
        ++start;
    label = label.substr(start);
    if (label.empty())
        label = std::to_string(int_of(row, "user_id"));
    // Walks by code point, not by byte, so that an accented or non-Latin letter is passed whole to
    // the upper-casing. Digits and symbols are skipped, which means that a label made of the id
    // alone ends in "U".
    for (std::size_t pos = 0; pos < label.size();) {
        const std::size_t at = pos;
        const char32_t cp = text::decode_utf8(label, pos);
        if (text::is_letter(cp))
            return text::to_upper(std::string_view(label).substr(at, pos - at));
    }
    return "U";
}

} // namespace qv::bot::admin
