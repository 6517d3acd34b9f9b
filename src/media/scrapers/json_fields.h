#pragma once

#include <exception>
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

/// A number field, or a text that spells one; anything else gives 0.
inline double number_of(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return 0;
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        try {
            return std::stod(it->get<std::string>());
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

inline int int_of(const nlohmann::json& object, const char* key)
{
    return static_cast<int>(number_of(object, key));
}

/// An object field; absent or of another type gives an empty object.
inline const nlohmann::json& object_at(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json empty = nlohmann::json::object();
    if (!object.is_object())
        return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

/// A list field; absent or of another type gives an empty list.
inline const nlohmann::json& list_at(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json empty = nlohmann::json::array();
    if (!object.is_object())
        return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

/// The first non-empty of two text fields.
inline std::string text_or(const nlohmann::json& object, const char* first, const char* second)
{
    auto value = text_of(object, first);
    return value.empty() ? text_of(object, second) : value;
}

} // namespace qv::media::scrapers
