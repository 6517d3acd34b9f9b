#include "streaming/http/request.h"

namespace qv::streaming::http {

std::optional<std::string> Request::query_value(std::string_view name) const
{
    for (const auto& [key, value] : query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::string_view Request::header(std::string_view name) const
{
    const auto it = message.find(boost::beast::string_view(name.data(), name.size()));
    if (it == message.end())
        return {};
    const auto value = it->value();
    return {value.data(), value.size()};
}

bool Request::has_header(std::string_view name) const
{
    return message.find(boost::beast::string_view(name.data(), name.size())) != message.end();
}

} // namespace qv::streaming::http
