#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/settings/settings_store.h"

namespace qv::http {
class HttpClient;
} // namespace qv::http

// The device's server addresses as the server page and `qvctl server` read, save and apply them: six
// settings keys, their normalising rules and the connection test through the public URL. No Qt.
namespace qv::streaming::http {

class Config;

inline constexpr std::int64_t kDefaultServerPort = 8083;
inline constexpr std::int64_t kDefaultPartThreshold = 2;
inline constexpr char kPublicBaseEnv[] = "QUIVERLY_PUBLIC_STREAM_BASE_URL";

/// The server settings record: exactly the six keys SERVER_ADDRESS, SERVER_PORT, SERVER_BIND_ADDRESS,
/// SERVER_BIND_PORT, SERVER_PUBLIC_STREAM_BASE_URL, STREAM_SINGLE_BOT_PART_THRESHOLD.
struct ServerSettings
{
    std::string address = "localhost";
    std::int64_t port = kDefaultServerPort;
    std::string bind_address = "127.0.0.1";
    std::int64_t bind_port = kDefaultServerPort;
    std::string public_base_url;
    std::int64_t threshold = kDefaultPartThreshold;

    [[nodiscard]] nlohmann::json to_json() const;
    bool operator==(const ServerSettings&) const = default;
};

/// A URL authority names a port: after its last "@", "[...]:" for a bracketed host, else any ":".
[[nodiscard]] bool netloc_has_port(std::string_view netloc);
/// The public stream base URL of an address and a port (0: no port added).
[[nodiscard]] std::string compose_stream_base_url(std::string_view address, std::int64_t port);
/// Any value as an integer clamped to 0..100; 2 when it is not an integer.
[[nodiscard]] std::int64_t normalize_single_bot_part_threshold(const nlohmann::json& value);

/// The record as saved: the settings, else the live `runtime` values, else the defaults; an empty stored
/// public base is composed from address and port. An unreadable document counts as empty.
[[nodiscard]] ServerSettings saved_server_settings(const nlohmann::json& settings, const Config* runtime);
/// Reads the document from `source` (read_config() when empty) first.
[[nodiscard]] ServerSettings saved_server_settings(const storage::settings::SettingsSource& source,
                                                   const Config* runtime);

/// The record the dialog saves: texts trimmed or defaulted, ports defaulted, the public base always
/// composed from address and port.
[[nodiscard]] ServerSettings normalize_server_settings(std::string_view address,
                                                       std::int64_t port,
                                                       std::string_view bind_address,
                                                       std::int64_t bind_port,
                                                       std::int64_t threshold = kDefaultPartThreshold);

/// Overlays the six keys on the whole document and saves it (one atomic replace); a failure is logged as
/// "Salvataggio impostazioni server fallito". Empty functions: the process's settings store.
struct SettingsIo
{
    storage::settings::SettingsSource read;
    std::function<Result<void>(const nlohmann::json&)> save;
};

[[nodiscard]] Result<void> save_server_settings(const ServerSettings& settings, const SettingsIo& io = {});

/// Writes the record into the live configuration, then exports the public base as
/// QUIVERLY_PUBLIC_STREAM_BASE_URL for child processes started afterwards.
void apply_server_settings_to_runtime(const ServerSettings& settings, Config& runtime);

/// True when the address listens beyond this machine (anything but a loopback address or "localhost").
[[nodiscard]] bool binds_beyond_loopback(std::string_view bind_address);

/// The link the connection test requests: "<base>/multi/<token>" for "qvmulti:<token>", else
/// "<base>/<message_id>?chid=<channel_id>", each inserted value percent-encoded.
[[nodiscard]] std::string
stream_test_url(std::string_view base_url, std::string_view message_id, std::string_view channel_id);

/// The Docker host alias the "Docker stesso host" preset writes.
inline constexpr char kDockerHostAlias[] = "host.docker.internal";

/// This device's address as other machines on its network likely reach it (a UDP socket's local address
/// towards public resolvers, no packet sent; else the host name's first non-loopback IPv4); empty when
/// none is found. Blocking (at most about half a second).
[[nodiscard]] std::string guess_reachable_address();

inline constexpr char kTestUserAgent[] = "Quiverly-Server-Settings-Test/1.0";
inline constexpr std::size_t kTestBytes = 65536;

struct ConnectionTestOutcome
{
    bool ok = false;
    std::string message;
    std::uint64_t bytes = 0; // received by the successful probe
};

struct ConnectionTestInputs
{
    std::string base_url;
    std::filesystem::path index_db;                // database.db
    std::set<std::string, std::less<>> extensions; // lower case, without the leading dot
    qv::http::HttpClient* client = nullptr;        // empty: one of the test's own (18 s time-outs)
};

/// Streams the first 64 KiB of up to three active videos of the index through the base URL; never throws.
/// Blocking: run it on a worker thread.
[[nodiscard]] ConnectionTestOutcome run_connection_test(const ConnectionTestInputs& inputs);

} // namespace qv::streaming::http
