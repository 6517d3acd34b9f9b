/*
 * Decides for each request whether a WebDAV client is served, must log in or is refused. check
 * lets access_rule sort the request by origin and settings, and only the authenticate case goes on
 * to the Authorization header. From there the cheap tests come first: remembered header, lockout,
 * parsing; the slow key derivation comes last, on its own bounded runner. A success is noted in
 * m_passed and a failure in m_failures, both under m_mutex, which is taken inside the small
 * helpers and not held across the co_await.
 */
#include "exports/webdav/dav_access.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/formats/identifier_crypto.h"
#include "streaming/http/request.h"
#include "streaming/http/request_origin.h"

namespace qv::exports::webdav {

namespace {

constexpr std::size_t kHmacKeyBytes = 32;
constexpr std::size_t kMaxRemembered = 4096;
constexpr std::size_t kMaxClients = 4096;

auto logger()
{
    return qv::log::get("webdav");
}

AccessDecision refused(int status, std::string_view text)
{
    return AccessDecision{status, std::string(text)};
}

/// The derived key of `password` under the stored salt, or none when the salt is not what we write.
std::optional<std::string> derive(const std::string& password, const std::string& salt_text)
{
    const auto salt = crypto::base64url_decode(salt_text, crypto::Base64Padding::optional);
    if (!salt.ok())
        return std::nullopt;
    // The stored hash must have been made with this same iteration count; changing the constant
    // makes existing passwords stop matching.
    auto key = storage::derive_key_from_password(password, *salt, storage::kDefaultKeyIterations);
    if (!key.ok())
        return std::nullopt;
    return std::move(key).value();
}

} // namespace

bool password_matches(const std::string& password, const WebDavConfig& config)
{
    if (!config.has_password())
        return false;
    // Derives on the calling thread, unlike check, so the caller is blocked for the whole
    // derivation.
    const auto derived = derive(password, config.auth_password_salt);
    // Hashing both sides gives constant_time_equal inputs of equal length whatever the stored text
    // is.
    return derived &&
           crypto::constant_time_equal(crypto::sha256(*derived), crypto::sha256(config.auth_password_hash));
}

AccessRule access_rule(bool local, const WebDavConfig& config)
{
    // On this machine a login is asked for only when require_auth is set; with it set and no
    // password stored, the request is refused, not let through.
    if (local) {
        if (!config.require_auth)
            return AccessRule::serve;
        return config.has_password() ? AccessRule::authenticate : AccessRule::no_password;
    }
    // Tested first, so with LAN access off another machine gets that answer whatever the password
    // settings are.
    if (!config.allow_lan)
        return AccessRule::lan_off;
    // Another machine always logs in, and only with a password that was set.
    if (!config.require_auth || !config.has_password())
        return AccessRule::lan_needs_password;
    return AccessRule::authenticate;
}

std::optional<BasicCredentials> parse_basic_credentials(std::string_view header)
{
    header = text::trim_ascii(header);
    const auto space = header.find(' ');
    if (space == std::string_view::npos || text::to_lower_ascii(header.substr(0, space)) != "basic")
        return std::nullopt;
    const auto encoded = text::trim_ascii(header.substr(space + 1));
    auto decoded = crypto::base64_decode(encoded, crypto::Base64Padding::optional);
    if (!decoded.ok())
        return std::nullopt;
    // The first colon divides, so a password may hold colons: "user:a:b" gives "user" and "a:b".
    // Either part may be empty.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

DavAccess::DavAccess(Options options)
    : m_options(options)
    , m_clock(options.clock != nullptr ? *options.clock : system_clock())
    , m_derivations(std::make_unique<BoundedRunner>(*options.runner, std::max<std::size_t>(options.derivations, 1)))
{
    // A new random key for each instance, so remembered entries mean nothing to another one.
    // Without random bytes construction fails instead of going on with a weaker key.
    auto key = crypto::random_bytes(kHmacKeyBytes);
    if (!key.ok())
        throw std::runtime_error("chiave casuale non disponibile: " + key.error().message);
    m_hmac_key = std::move(key).value();
}

DavAccess::~DavAccess() = default;

std::string DavAccess::remembered_key(std::string_view header, const WebDavConfig& config) const
{
    // The verifier is part of what is remembered: a new password forgets every header at once.
    std::string material(header);
    // A changed user name has the same effect. Old entries no longer match but stay in the map
    // until they are purged or evicted.
    for (const auto* part : {&config.auth_username, &config.auth_password_salt, &config.auth_password_hash}) {
        material += '\n';
        material += *part;
    }
    // The header carries the password, so the map holds this HMAC in its place.
    return crypto::hmac_sha256(m_hmac_key, material);
}

bool DavAccess::remembered(const std::string& key)
{
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    const auto it = m_passed.find(key);
    if (it == m_passed.end())
        return false;
    // The deadline is set once by remember and a hit does not extend it, so a client in steady use
    // is derived again after kRemembered.
    if (it->second <= now) {
        m_passed.erase(it);
        return false;
    }
    return true;
}

void DavAccess::remember(std::string key)
{
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    // Expired entries go first; if none were, the map's first entry makes room. Losing a live
    // entry costs its client one more derivation.
    if (m_passed.size() >= kMaxRemembered) {
        std::erase_if(m_passed, [now](const auto& item) { return item.second <= now; });
        if (m_passed.size() >= kMaxRemembered)
            m_passed.erase(m_passed.begin());
    }
    m_passed[std::move(key)] = now + kRemembered;
}

bool DavAccess::locked_out(const std::string& client)
{
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    const auto it = m_failures.find(client);
    if (it == m_failures.end())
        return false;
    auto& times = it->second;
    // Times are appended in order, so the oldest is in front and popping there is enough. Failures
    // age out one by one, and a lockout ends once fewer than kMaxFailures remain in the window.
    while (!times.empty() && now - times.front() >= kFailureWindow)
        times.pop_front();
    if (times.empty()) {
        // This also destroys what `times` refers to, so it must not be used afterwards.
        m_failures.erase(it);
        return false;
    }
    return times.size() >= kMaxFailures;
}

void DavAccess::count_failure(const std::string& client)
{
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    // A client already listed needs no new entry, so nothing is purged for it.
    if (m_failures.size() >= kMaxClients && !m_failures.contains(client)) {
        std::erase_if(m_failures, [now](const auto& item) {
            // back() is the latest failure; once that is outside the window, the older ones are
            // too.
            return item.second.empty() || now - item.second.back() >= kFailureWindow;
        });
        if (m_failures.size() >= kMaxClients)
            m_failures.erase(m_failures.begin());
    }
    auto& times = m_failures[client];
    times.push_back(now);
    // locked_out needs no more than kMaxFailures times, so only the newest are kept and each entry
    // stays small.
    while (times.size() > kMaxFailures)
        times.pop_front();
}

// Both parameters are references, and config is read again after the co_await, so the caller must
// keep them alive until the coroutine ends.
boost::asio::awaitable<AccessDecision> DavAccess::check(const streaming::http::Request& request,
                                                        const WebDavConfig& config)
{
    const bool local = streaming::http::is_loopback_request(request);
    switch (access_rule(local, config)) {
    case AccessRule::serve:
        co_return AccessDecision{};
    case AccessRule::no_password:
        co_return refused(403, kNoPasswordText);
    case AccessRule::lan_off:
        co_return refused(403, kLanOffText);
    case AccessRule::lan_needs_password:
        co_return refused(403, kLanNeedsPasswordText);
    case AccessRule::authenticate:
        break;
    }
    const std::string header(request.header("Authorization"));
    // Not counted as a failure: HTTP clients commonly send a first request without credentials and
    // wait for the 401.
    if (header.empty())
        co_return refused(401, kUnauthorizedText);
    auto key = remembered_key(header, config);
    // Comes before the lockout, so a client with a remembered header is still served while
    // failures from the same address are locked out.
    if (remembered(key))
        co_return AccessDecision{};
    const std::string client = request.remote;
    // Returns before count_failure, so retries during a lockout do not prolong it.
    if (locked_out(client))
        co_return refused(401, kUnauthorizedText);
    const auto credentials = parse_basic_credentials(header);
    if (!credentials) {
        count_failure(client);
        co_return refused(401, kUnauthorizedText);
    }
    // Both comparisons always run, so the time taken says nothing of which one failed.
    const bool user_matches =
        crypto::constant_time_equal(crypto::sha256(credentials->user), crypto::sha256(config.auth_username));
    // The job owns copies of the password and salt, so the worker thread does not touch config or
    // this frame's credentials.
    std::function<std::optional<std::string>()> job = [password = credentials->password,
                                                       salt = config.auth_password_salt] {
        return derive(password, salt);
    };
    const auto derived = co_await run_blocking<std::optional<std::string>>(*m_derivations, std::move(job));
    // An empty result, from an undecodable salt or a failed derivation, counts as a wrong
    // password.
    const bool key_matches = derived && crypto::constant_time_equal(crypto::sha256(*derived),
                                                                     crypto::sha256(config.auth_password_hash));
    if (!user_matches || !key_matches) {
        count_failure(client);
        logger()->info("Credenziali WebDAV rifiutate (da {})", client);
        co_return refused(401, kUnauthorizedText);
    }
    // Only a full match gets here; the next request with the same header and settings returns at
    // the remembered test. Earlier failures are not cleared and still age out on their own.
    remember(std::move(key));
    co_return AccessDecision{};
}

} // namespace qv::exports::webdav
