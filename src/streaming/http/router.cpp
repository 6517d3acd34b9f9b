#include "streaming/http/router.h"

#include <algorithm>
#include <stdexcept>

#include <boost/url/pct_string_view.hpp>

namespace qv::streaming::http {

namespace {

constexpr std::string_view kAnyMethod = "*";
constexpr std::string_view kTailSuffix = ":.*}";

/// The segments of a path or pattern after its leading "/" ("/" gives one empty segment).
std::vector<std::string_view> split_segments(std::string_view path)
{
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool method_allows(std::string_view route_method, std::string_view method)
{
    return route_method == kAnyMethod || route_method == method ||
           (route_method == "GET" && method == "HEAD");
}

void add_allowed(std::vector<std::string>& allowed, std::string_view route_method)
{
    const auto add = [&allowed](std::string_view method) {
        if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
            allowed.emplace_back(method);
    };
    add(route_method);
    if (route_method == "GET")
        add("HEAD");
}

} // namespace

std::string percent_decode(std::string_view text)
{
    const auto valid = boost::urls::make_pct_string_view(boost::core::string_view(text.data(), text.size()));
    return valid ? valid->decode() : std::string(text);
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, Prepare prepare)
{
    RouteOptions options;
    options.prepare = std::move(prepare);
    add(method, pattern, std::move(handler), std::move(options));
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options)
{
    if (method.empty())
        throw std::invalid_argument("route method is empty");
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("route pattern must begin with /: " + std::string(pattern));
    Route route;
    route.method = std::string(method);
    route.pattern = std::string(pattern);
    route.handler = std::move(handler);
    route.options = std::move(options);
    const auto parts = split_segments(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = parts[i];
        if (part.empty() || part.front() != '{') {
            if (part.find_first_of("{}") != std::string_view::npos)
                throw std::invalid_argument("bad route segment: " + std::string(pattern));
            route.segments.push_back({Segment::Kind::literal, std::string(part)});
            continue;
        }
        if (part.size() > kTailSuffix.size() &&
            part.substr(part.size() - kTailSuffix.size()) == kTailSuffix) {
            const auto name = part.substr(1, part.size() - 1 - kTailSuffix.size());
            if (!is_identifier(name) || i + 1 != parts.size())
                throw std::invalid_argument("bad tail segment: " + std::string(pattern));
            route.segments.push_back({Segment::Kind::tail, std::string(name)});
            continue;
        }
        const auto name = part.substr(1, part.size() - 2);
        if (part.back() != '}' || !is_identifier(name))
            throw std::invalid_argument("bad route segment: " + std::string(pattern));
        route.segments.push_back({Segment::Kind::name, std::string(name)});
    }
    m_routes.push_back(std::move(route));
}

void Router::append(Router&& other)
{
    for (auto& route : other.m_routes)
        m_routes.push_back(std::move(route));
    other.m_routes.clear();
}

bool Router::matches(const Route& route,
                     const std::vector<std::string_view>& parts,
                     std::map<std::string, std::string, std::less<>>& match_info)
{
    std::map<std::string, std::string, std::less<>> found;
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const auto& segment = route.segments[i];
        if (i >= parts.size())
            return false;
        if (segment.kind == Segment::Kind::tail) {
            std::string rest;
            for (std::size_t j = i; j < parts.size(); ++j) {
                if (j > i)
                    rest += '/';
                rest += percent_decode(parts[j]);
            }
            found[segment.text] = std::move(rest);
            match_info = std::move(found);
            return true;
        }
        std::string value = percent_decode(parts[i]);
        if (segment.kind == Segment::Kind::literal) {
            if (value != segment.text)
                return false;
        } else {
            if (value.empty())
                return false;
            found[segment.text] = std::move(value);
        }
    }
    if (parts.size() != route.segments.size())
        return false;
    match_info = std::move(found);
    return true;
}

Router::Resolution Router::resolve(std::string_view method, std::string_view path) const
{
    Resolution resolution;
    const auto parts = split_segments(path);
    for (const auto& route : m_routes) {
        std::map<std::string, std::string, std::less<>> match_info;
        if (!matches(route, parts, match_info))
            continue;
        if (method_allows(route.method, method)) {
            resolution.kind = Resolution::Kind::found;
            resolution.handler = &route.handler;
            resolution.prepare = route.options.prepare ? &route.options.prepare : nullptr;
            resolution.admit_body = route.options.admit_body ? &route.options.admit_body : nullptr;
            resolution.body_limit = route.options.body_limit;
            resolution.on_connection = route.options.on_connection;
            resolution.answer_unread_body = route.options.answer_unread_body;
            resolution.match_info = std::move(match_info);
            resolution.allowed.clear();
            return resolution;
        }
        add_allowed(resolution.allowed, route.method);
    }
    resolution.kind =
        resolution.allowed.empty() ? Resolution::Kind::not_found : Resolution::Kind::method_not_allowed;
    return resolution;
}

} // namespace qv::streaming::http
