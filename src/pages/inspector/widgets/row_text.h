#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

#include "media/inspector/inspector_format.h"

// How the inspector's widgets read the fields of the records they show: numbers leniently (missing or
// empty as 0), flags as false when missing, texts trimmed. Thread: any.
namespace qv::pages::inspector::rows {

using media::inspector::Record;

[[nodiscard]] inline QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

/// The field `key` of an object record; null when it lacks it.
[[nodiscard]] const Record& field(const Record& row, std::string_view key);
/// The field as a whole number; 0 when missing, empty or unreadable.
[[nodiscard]] std::int64_t number(const Record& row, std::string_view key);
/// The field as a switch: false for missing, null, false, 0, "0", "false" and empty text.
[[nodiscard]] bool flag(const Record& row, std::string_view key);
/// The field's trimmed text (null, 0 and false count as empty); `fallback` when that is empty.
[[nodiscard]] std::string text(const Record& row, std::string_view key, std::string_view fallback = "");
/// The field as stored: a string as it is, null or missing empty, any other value its JSON.
[[nodiscard]] std::string raw_text(const Record& row, std::string_view key);
/// `display_title`, else the title of the row (title, file name, name, "Senza titolo").
[[nodiscard]] std::string display_title(const Record& row);
/// Every word's first letter in upper case, its other letters in lower case; any other character ends a
/// word ("tv show" gives "Tv Show").
[[nodiscard]] QString capitalize_words(const QString& text);
/// The number with at least two digits, zero-padded on the left.
[[nodiscard]] QString two_digits(std::int64_t value);

} // namespace qv::pages::inspector::rows
