#include "streaming/http/server_config.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/settings/settings_store.h"

namespace qv::streaming::http {

namespace {

constexpr std::int64_t kMaxPort = 65535;

std::string_view strip_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

std::string_view strip_slashes(std::string_view text)
{
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    return strip_trailing_slashes(text);
}

std::string text_value(const nlohmann::json& settings, const char* key, std::string_view fallback)
{
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string())
        return std::string(fallback);
    const auto value = text::trim_ascii(it->get_ref<const std::string&>());
    return std::string(value.empty() ? fallback : value);
}

std::optional<std::int64_t> int_value(const nlohmann::json& settings, const char* key)
{
    const auto it = settings.find(key);
    if (it == settings.end())
        return std::nullopt;
    std::optional<std::int64_t> value;
    if (it->is_number_integer())
        value = it->get<std::int64_t>();
    else if (it->is_number_float())
        value = static_cast<std::int64_t>(it->get<double>());
    else if (it->is_string())
        value = parse_int_text(it->get_ref<const std::string&>());
    if (!value || *value == 0)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> port_value(const nlohmann::json& settings, const char* key)
{
    const auto value = int_value(settings, key);
    if (!value || *value < 1 || *value > kMaxPort)
        return std::nullopt;
    return value;
}

/// A network location has a port when, after its last "@", a bracketed IPv6 host is followed by "]:", or
/// any other host holds ":".
bool has_port(std::string_view netloc)
{
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos)
        netloc.remove_prefix(at + 1);
    if (!netloc.empty() && netloc.front() == '[')
        return netloc.find("]:") != std::string_view::npos;
    return netloc.find(':') != std::string_view::npos;
}

} // namespace

ConfigValues config_values_from_settings(const nlohmann::json& settings,
                                         const std::optional<std::string>& env_public_base)
{
    ConfigValues values;
    values.PORT = port_value(settings, "SERVER_PORT").value_or(values.PORT);
    values.BIND_PORT = port_value(settings, "SERVER_BIND_PORT").value_or(values.PORT);
    values.SINGLE_BOT_PART_THRESHOLD =
        int_value(settings, "STREAM_SINGLE_BOT_PART_THRESHOLD").value_or(values.SINGLE_BOT_PART_THRESHOLD);
    values.BIND_ADDRESS = text_value(settings, "SERVER_BIND_ADDRESS", values.BIND_ADDRESS);
    values.ADDRESS = text_value(settings, "SERVER_ADDRESS", values.ADDRESS);
    values.PUBLIC_STREAM_BASE_URL =
        std::string(strip_trailing_slashes(text_value(settings, "SERVER_PUBLIC_STREAM_BASE_URL", "")));
    if (values.PUBLIC_STREAM_BASE_URL.empty() && env_public_base)
        values.PUBLIC_STREAM_BASE_URL =
            std::string(strip_trailing_slashes(text::trim_ascii(*env_public_base)));
    return values;
}

std::string stream_base_url(std::string_view address, std::int64_t port, std::string_view public_base)
{
    const auto public_prefix = strip_trailing_slashes(text::trim_ascii(public_base));
    if (!public_prefix.empty())
        return std::string(public_prefix);
    address = text::trim_ascii(address);
    if (address.empty())
        address = "localhost";
    const std::string port_suffix = port > 0 ? ":" + std::to_string(port) : std::string();

    if (const auto marker = address.find("://"); marker != std::string_view::npos) {
        std::string scheme = text::to_lower_ascii(address.substr(0, marker));
        const auto rest = address.substr(marker + 3);
        const auto netloc_end = rest.find_first_of("/?#");
        std::string netloc(rest.substr(0, netloc_end));
        std::string_view path =
            netloc_end == std::string_view::npos ? std::string_view() : rest.substr(netloc_end);
        path = path.substr(0, path.find_first_of("?#")); // query and fragment are dropped
        if (!has_port(netloc))
            netloc += port_suffix;
        std::string url = (scheme.empty() ? "http" : scheme) + "://" + netloc;
        url += strip_trailing_slashes(path);
        return std::string(strip_trailing_slashes(url));
    }

    const auto slash = address.find('/');
    std::string host(text::trim_ascii(address.substr(0, slash)));
    const auto path = slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);
    if (!host.empty() && !has_port(host))
        host += port_suffix;
    std::string url = "http://" + host;
    if (const auto inner = strip_slashes(text::trim_ascii(path)); !inner.empty())
        url += "/" + std::string(inner);
    return std::string(strip_trailing_slashes(url));
}

ConfigValues Config::load_values()
{
    auto settings = storage::settings::read_config();
    if (!settings.ok())
        qv::log::get("server")->warn("Impostazioni del server non leggibili, uso i valori predefiniti: {}",
                                     settings.error().message);
    return config_values_from_settings(settings.value_or(nlohmann::json::object()),
                                       env_text("QUIVERLY_PUBLIC_STREAM_BASE_URL"));
}

ConfigValues Config::values() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

void Config::set_values(ConfigValues values)
{
    std::lock_guard lock(m_mutex);
    m_values = std::move(values);
}

std::int64_t Config::get_bind_port() const
{
    std::lock_guard lock(m_mutex);
    return m_values.BIND_PORT;
}

std::string Config::bind_address() const
{
    std::lock_guard lock(m_mutex);
    return m_values.BIND_ADDRESS;
}

std::string Config::stream_base_url() const
{
    const auto values = this->values();
    return http::stream_base_url(values.ADDRESS, values.PORT, values.PUBLIC_STREAM_BASE_URL);
}

} // namespace qv::streaming::http
