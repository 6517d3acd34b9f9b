#include "file_manager/keyset_cursor.h"

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/json_text.h"

namespace qv::file_manager {

namespace {

using nlohmann::ordered_json;

// False for a value no sort expression yields (arrays, objects).
bool json_value(const ordered_json& value, SortValue& out)
{
    if (value.is_null())
        out = std::monostate{};
    else if (value.is_number_integer())
        out = value.get<std::int64_t>();
    else if (value.is_number_float())
        out = value.get<double>();
    else if (value.is_string())
        out = value.get<std::string>();
    else if (value.is_boolean())
        out = static_cast<std::int64_t>(value.get<bool>() ? 1 : 0);
    else
        return false;
    return true;
}

std::string encode(const ordered_json& object)
{
    return crypto::base64url_encode(json::write(object, json::compact()), true);
}

std::optional<ordered_json> decode_object(std::string_view token)
{
    if (token.empty())
        return std::nullopt;
    std::string padded(token);
    while (padded.size() % 4 != 0)
        padded.push_back('=');
    auto bytes = crypto::base64url_decode(padded, crypto::Base64Padding::required);
    if (!bytes.ok())
        return std::nullopt;
    auto parsed = json::parse_ordered(*bytes); // nullopt for ill-formed UTF-8 too
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

std::optional<std::string> text_member(const ordered_json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

bool sort_member(const ordered_json& object, SortValue& out)
{
    const auto it = object.find("v");
    return it != object.end() && json_value(*it, out);
}

} // namespace

ordered_json sort_value_json(const SortValue& value)
{
    if (const auto* i = std::get_if<std::int64_t>(&value))
        return *i;
    if (const auto* d = std::get_if<double>(&value))
        return *d;
    if (const auto* s = std::get_if<std::string>(&value))
        return *s;
    return nullptr;
}

std::string encode_cursor(const FolderCursor& cursor)
{
    ordered_json object;
    object["v"] = sort_value_json(cursor.v);
    object["id"] = cursor.id;
    return encode(object);
}

std::string encode_cursor(const FileCursor& cursor)
{
    ordered_json object;
    object["v"] = sort_value_json(cursor.v);
    object["mid"] = cursor.mid;
    object["ch"] = cursor.ch;
    return encode(object);
}

std::optional<FolderCursor> decode_folder_cursor(std::string_view token)
{
    const auto object = decode_object(token);
    if (!object)
        return std::nullopt;
    FolderCursor cursor;
    auto id = text_member(*object, "id");
    if (!sort_member(*object, cursor.v) || !id || id->empty())
        return std::nullopt;
    cursor.id = std::move(*id);
    return cursor;
}

std::optional<FileCursor> decode_file_cursor(std::string_view token)
{
    const auto object = decode_object(token);
    if (!object)
        return std::nullopt;
    FileCursor cursor;
    auto mid = text_member(*object, "mid");
    auto ch = text_member(*object, "ch");
    if (!sort_member(*object, cursor.v) || !mid || mid->empty() || !ch || ch->empty())
        return std::nullopt;
    cursor.mid = std::move(*mid);
    cursor.ch = std::move(*ch);
    return cursor;
}

} // namespace qv::file_manager
