#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Reading the fields of an outside service's answer, whose every field may be missing or of another type.
namespace qv::media::scrapers {

/// A text field; absent, null or not a text gives "".
inline std::string text_of(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

/// The first non-empty of two text fields.
inline std::string text_or(const nlohmann::json& object, const char* first, const char* second)
{
    auto value = text_of(object, first);
    return value.empty() ? text_of(object, second) : value;
}

} // namespace qv::media::scrapers
