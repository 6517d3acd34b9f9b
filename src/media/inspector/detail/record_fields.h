#pragma once

#include <string>
#include <string_view>

#include "media/inspector/inspector_format.h"

// How the inspector's sources read one record's fields; kept to the inspector's own files.
namespace qv::media::inspector::detail {

/// The field `key` of an object record; null when the record is no object or lacks it.
inline const Record& field(const Record& row, std::string_view key)
{
    static const Record kNull;
    if (!row.is_object())
        return kNull;
    const auto found = row.find(key);
    return found == row.end() ? kNull : *found;
}

/// False for null, false, 0, empty text and an empty array or object.
inline bool is_set(const Record& value)
{
    if (value.is_null())
        return false;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    return !value.empty();
}

/// A stored value as the inspector prints it: strings as they are, null empty, booleans True/False.
inline std::string value_text(const Record& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    return value.dump();
}

/// The field's text as stored: strings as they are, null empty, anything else its JSON.
inline std::string field_text(const Record& row, std::string_view key)
{
    const auto& value = field(row, key);
    if (value.is_null())
        return {};
    return value.is_string() ? value.get<std::string>() : value.dump();
}

} // namespace qv::media::inspector::detail
