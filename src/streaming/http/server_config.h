#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::streaming::http {

/// The server's addresses: where it listens and how the outside world reaches it.
struct ConfigValues
{
    std::int64_t PORT = 8083;                   // public port, in stream links
    std::int64_t BIND_PORT = 8083;              // the port the server listens on
    std::int64_t SINGLE_BOT_PART_THRESHOLD = 2; // shown by the server page
    std::string BIND_ADDRESS = "127.0.0.1";
    std::string ADDRESS = "localhost";  // public host; may carry a scheme, a port and a path
    std::string PUBLIC_STREAM_BASE_URL; // complete public prefix of stream links, or empty
};

/// The values from a settings document: texts trimmed (empty: default), integers missing, empty, zero or
/// unreadable take their default (BIND_PORT's default is PORT); the public prefix is the setting, else
/// `env_public_base` (QUIVERLY_PUBLIC_STREAM_BASE_URL), trimmed and without trailing "/".
[[nodiscard]] ConfigValues config_values_from_settings(const nlohmann::json& settings,
                                                       const std::optional<std::string>& env_public_base);

/// The public prefix of stream links, never ending in "/": the public prefix when set, else built from the
/// address (scheme, host, path) and the public port (0: none).
[[nodiscard]] std::string
stream_base_url(std::string_view address, std::int64_t port, std::string_view public_base);

/// The process's server addresses. Read from any thread; the server page replaces them at run time.
class Config final
{
public:
    Config() = default;

    explicit Config(ConfigValues values)
        : m_values(std::move(values))
    {}

    /// From get_config() and the environment (defaults when the settings cannot be read).
    [[nodiscard]] static ConfigValues load_values();

    [[nodiscard]] ConfigValues values() const;
    void set_values(ConfigValues values);

    [[nodiscard]] std::int64_t get_bind_port() const;
    [[nodiscard]] std::string bind_address() const;
    [[nodiscard]] std::string stream_base_url() const;

private:
    mutable std::mutex m_mutex;
    ConfigValues m_values;
};

} // namespace qv::streaming::http
