#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "exports/webdav/webdav_config.h"

namespace qv {
class BlockingRunner;
class BoundedRunner;
class Clock;
} // namespace qv

namespace qv::streaming::http {
struct Request;
}

namespace qv::exports::webdav {

inline constexpr std::string_view kRealmHeader = "Basic realm=\"Quiverly WebDAV\", charset=\"UTF-8\"";
inline constexpr std::string_view kNoPasswordText = "Password WebDAV non impostata";
inline constexpr std::string_view kLanOffText = "Accesso WebDAV consentito solo da questo computer";
inline constexpr std::string_view kLanNeedsPasswordText = "L'accesso WebDAV dalla rete richiede una password";
inline constexpr std::string_view kUnauthorizedText = "Autenticazione WebDAV richiesta";

/// What the access table says of a client before any credentials are read.
enum class AccessRule
{
    serve,             // served without credentials (local, no authentication)
    authenticate,      // Basic credentials decide
    no_password,       // 403: authentication is required and no password was ever set
    lan_off,           // 403: a remote client while LAN access is off
    lan_needs_password // 403: a remote client while LAN access has no password to ask for
};

/// The access table: `local` is the server's loopback test (is_loopback_request), nothing else.
[[nodiscard]] AccessRule access_rule(bool local, const WebDavConfig& config);

struct BasicCredentials
{
    std::string user;
    std::string password;
};

/// The credentials of an `Authorization: Basic ...` value (scheme in any case, base64 of "user:password"
/// split at the first ":"); none for any other value.
[[nodiscard]] std::optional<BasicCredentials> parse_basic_credentials(std::string_view header);

/// `password` derives the stored verifier (a set password only); constant time in the comparison. Blocking:
/// one PBKDF2 derivation.
[[nodiscard]] bool password_matches(const std::string& password, const WebDavConfig& config);

/// The outcome of the access check for one request.
struct AccessDecision
{
    int status = 200;  // 200: go on; 401 (with the realm) or 403
    std::string text;  // the refusal's body
};

/// The share's guard: the access table, then Basic credentials checked against the stored PBKDF2
/// verifier. Derivations run on the runner, at most two at once; the user name and the derived key are
/// compared as SHA-256 digests with crypto::constant_time_equal. A header that passed is remembered (as
/// an HMAC under a key drawn at start) for 10 minutes or until the stored verifier changes, so a
/// client's next requests cost one HMAC. Ten failures of one client address within 60 s refuse its new
/// attempts with 401 unverified until the oldest of them is a minute old; a remembered header still passes.
/// Thread-safe; `check` may be awaited from any loop.
class DavAccess final
{
public:
    struct Options
    {
        BlockingRunner* runner = nullptr; // outlives the guard
        Clock* clock = nullptr;           // empty: the system clock
        std::size_t derivations = 2;      // PBKDF2 runs at once
    };

    static constexpr std::size_t kMaxFailures = 10;
    static constexpr std::chrono::seconds kFailureWindow{60};
    static constexpr std::chrono::minutes kRemembered{10};

    explicit DavAccess(Options options);
    ~DavAccess();
    DavAccess(const DavAccess&) = delete;
    DavAccess& operator=(const DavAccess&) = delete;

    [[nodiscard]] boost::asio::awaitable<AccessDecision> check(const streaming::http::Request& request,
                                                               const WebDavConfig& config);

private:
    [[nodiscard]] std::string remembered_key(std::string_view header, const WebDavConfig& config) const;
    [[nodiscard]] bool remembered(const std::string& key);
    void remember(std::string key);
    [[nodiscard]] bool locked_out(const std::string& client);
    void count_failure(const std::string& client);

    Options m_options;
    Clock& m_clock;
    std::unique_ptr<BoundedRunner> m_derivations;
    std::string m_hmac_key;

    std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_passed; // HMAC -> until
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_failures;
};

} // namespace qv::exports::webdav
