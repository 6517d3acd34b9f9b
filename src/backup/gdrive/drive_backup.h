#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Google Drive as a place for backup archives: the OAuth 2.0 installed-application flow with a loopback
// redirect (state and PKCE S256, so no other local process or web page can hand in its own code), an
// owner-only token file, and the Drive v3 calls of the backups. Every call blocks; callers run it on a
// worker thread. Secrets (client secret, tokens, codes, the verifier) never reach a log line or a message.
namespace qv::http {
class HttpClient;
}

namespace qv::backup::gdrive {

inline constexpr const char* DEFAULT_FOLDER_NAME = "Quiverly_backup";
inline constexpr std::int64_t DEFAULT_CHUNK_SIZE = 1048576;
inline constexpr const char* GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr const char* DEFAULT_API_BASE_URL = "https://www.googleapis.com";

/// The one per-file scope: the application sees only what it created.
[[nodiscard]] const std::vector<std::string>& SCOPES();

struct DriveFileItem
{
    std::string id;
    std::string name;
    std::int64_t size = 0;
    std::string modified_time; // RFC 3339 as Drive sent it
};

class DriveAuthError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class DriveApiError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct CredentialsInspection
{
    bool usable = false;
    std::string kind; // desktop, web-localhost, web, invalid
    std::string message;
};

/// The OAuth client of a client-secrets file, with the endpoints it names (Google's when absent).
struct OAuthFlow
{
    std::string client_id;
    std::string client_secret;
    std::string auth_uri = GOOGLE_AUTH_URI;
    std::string token_uri = GOOGLE_TOKEN_URI;
    std::vector<std::string> scopes;
};

struct Credentials
{
    std::string access_token;
    std::string refresh_token;
    std::chrono::system_clock::time_point expiry{};
    std::string client_id;
    std::string token_uri;
    std::vector<std::string> scopes;
};

/// percent, speed (bytes/s), bytes done, bytes in total (0: unknown).
using ProgressCallback = std::function<void(int, double, std::int64_t, std::int64_t)>;
using StageCallback = std::function<void(const std::string&)>;
using AuthUrlCallback = std::function<void(const std::string&)>;

/// Refused unless https, or http to a loopback host (the tests' fixtures).
[[nodiscard]] bool allowed_endpoint(const std::string& url);

/// QUIVERLY_DRIVE_API_BASE_URL or Google's; throws DriveApiError for a base that is not allowed.
[[nodiscard]] std::string api_base_url();

/// A name as a single-quoted literal of Drive's query language.
[[nodiscard]] std::string query_literal(const std::string& name);

[[nodiscard]] std::string format_size(double bytes);
[[nodiscard]] std::string format_speed(double bytes_per_second);

/// "Spazio Google Drive insufficiente." and the hint for storageQuotaExceeded, else "{prefix}: {error}".
[[nodiscard]] std::string
friendly_http_error(const std::string& prefix, const std::string& error, const std::string& body);

/// The flow of a client file (throws DriveAuthError with the inspection's message when unusable).
[[nodiscard]] OAuthFlow load_flow(const std::filesystem::path& credentials_json_path,
                                  const std::vector<std::string>& scopes);

[[nodiscard]] std::string token_json(const Credentials& credentials);
[[nodiscard]] std::optional<Credentials> parse_token_json(const std::string& text);

class DriveBackupManager final
{
public:
    DriveBackupManager();
    ~DriveBackupManager();
    DriveBackupManager(const DriveBackupManager&) = delete;
    DriveBackupManager& operator=(const DriveBackupManager&) = delete;

    void authorize(const std::filesystem::path& credentials_json_path,
                   const std::filesystem::path& token_json_path,
                   bool show_browser = true,
                   const AuthUrlCallback& auth_url_callback = {},
                   std::optional<double> timeout_seconds = 300.0);
    [[nodiscard]] bool is_authorized() const;

    [[nodiscard]] static CredentialsInspection inspect_credentials(const std::filesystem::path& path);
    [[nodiscard]] static int oauth_port_from_credentials(const std::filesystem::path& path);
    /// One-shot loopback listener: hands the authorisation URL to the callback, takes the one request that
    /// carries this flow's state and exchanges its code (with the PKCE verifier).
    [[nodiscard]] static Credentials run_local_server_with_callback(const OAuthFlow& flow,
                                                                    int port,
                                                                    const AuthUrlCallback& auth_url_callback,
                                                                    std::optional<double> timeout_seconds);

    [[nodiscard]] std::string ensure_folder(const std::string& folder_name = DEFAULT_FOLDER_NAME);
    [[nodiscard]] std::map<std::string, std::int64_t> get_storage_quota();
    [[nodiscard]] std::pair<std::string, std::int64_t> get_file_metadata(const std::string& file_id);
    [[nodiscard]] std::string upload_backup(const std::filesystem::path& local_path,
                                            const std::string& folder_name = DEFAULT_FOLDER_NAME,
                                            bool update_if_exists = true,
                                            const ProgressCallback& progress_callback = {},
                                            const StageCallback& stage_callback = {},
                                            std::int64_t chunk_size = DEFAULT_CHUNK_SIZE);
    [[nodiscard]] std::vector<DriveFileItem>
    list_backups(const std::string& folder_name = DEFAULT_FOLDER_NAME, int limit = 200);
    /// Writes `<dest>.partial` and renames it only when complete; a failure leaves no file at `dest_path`.
    std::filesystem::path download_file(const std::string& file_id,
                                        const std::filesystem::path& dest_path,
                                        const ProgressCallback& progress_callback = {},
                                        const StageCallback& stage_callback = {},
                                        std::int64_t chunk_size = DEFAULT_CHUNK_SIZE);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace qv::backup::gdrive
