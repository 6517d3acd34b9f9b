/*
 * Turns fields of JSON records into plain values for the widgets. The readers share one lookup
 * that gives a null value when the key is absent or the row is no object, and then convert what
 * they get in their own way. The remaining helpers shape text for display.
 */
#include "pages/inspector/widgets/row_text.h"

#include "base/text/ascii.h"

namespace qv::pages::inspector::rows {

namespace mi = media::inspector;

// The result points into `row` or at a shared static null, so a reference kept from a temporary
// record would dangle.
const Record& field(const Record& row, std::string_view key)
{
    static const Record kNull;
    if (!row.is_object())
        return kNull;
    const auto found = row.find(key);
    return found == row.end() ? kNull : *found;
}

std::int64_t number(const Record& row, std::string_view key)
{
    return mi::int_or_none(field(row, key)).value_or(0);
}

bool flag(const Record& row, std::string_view key)
{
    const auto& value = field(row, key);
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    // Only these spellings mean off: " False " does after trimming and lowering, while "0.0" and
    // "no" count as on.
    if (value.is_string()) {
        const auto lowered = text::to_lower_ascii(text::trim_ascii(value.get_ref<const std::string&>()));
        return !lowered.empty() && lowered != "0" && lowered != "false";
    }
    // An array or object is on when it holds at least one element.
    return !value.is_null() && !value.empty();
}

std::string text(const Record& row, std::string_view key, std::string_view fallback)
{
    return mi::compact(field(row, key), fallback);
}

std::string raw_text(const Record& row, std::string_view key)
{
    const auto& value = field(row, key);
    if (value.is_null())
        return {};
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string display_title(const Record& row)
{
    auto shown = text(row, "display_title");
    return shown.empty() ? mi::title(row) : shown;
}

QString capitalize_words(const QString& text)
{
    QString out = text;
    bool start = true;
    for (auto& c : out) {
        // Digits end a word too, so "s01e05" becomes "S01E05".
        if (c.isLetter()) {
            c = start ? c.toUpper() : c.toLower();
            start = false;
        } else {
            start = true;
        }
    }
    return out;
}

QString two_digits(std::int64_t value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace qv::pages::inspector::rows
