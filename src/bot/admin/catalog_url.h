#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// The self-hosted catalogue's public base address as the bot's configuration holds it: the form it is
// saved in and the rules the editor and qvctl refuse it by, before anything is written.
namespace qv::bot::admin {

/// The example base the refusals show.
inline constexpr std::string_view kCatalogExampleBase = "https://catalogo.example.com";

/// Trimmed, every trailing "/" removed; "https://" put in front of a text without "://".
[[nodiscard]] std::string normalize_catalog_public_url(std::string_view value);

struct CatalogUrlCheck
{
    bool valid = false;
    std::string text; // the normalised address when valid (empty: no self-hosted catalogue), else the refusal
};

/// The first rule that applies to the normalised text: empty is valid; not https; no host; a local host;
/// a base that already ends in /catalog; otherwise valid.
[[nodiscard]] CatalogUrlCheck validate_catalog_public_url(std::string_view value);

/// True for "localhost", "::1", "0.0.0.0", "127.0.0.1", and a name any of whose addresses (every family)
/// is private, loopback, link-local or otherwise special-purpose; a name that does not resolve is not local.
/// Blocking (name resolution).
[[nodiscard]] bool is_local_or_private_host(std::string_view host);

struct CatalogTestOptions
{
    /// Suites point it elsewhere to reach a loopback fixture.
    std::function<bool(std::string_view host)> is_local = is_local_or_private_host;
    /// Suites turn it off for a plain-HTTP loopback fixture; the product always asks for HTTPS.
    bool require_https = true;
    std::chrono::milliseconds timeout{8000};
};

struct CatalogTestResult
{
    bool ok = false;
    std::string message;
};

/// Whether the base reaches this program's HTTP server: GET <base>/healthz, else <base>/catalog answering
/// with the catalogue route's refusal; at most two calls, 512 bytes read of each. Never throws; blocking.
[[nodiscard]] CatalogTestResult test_catalog_url(std::string_view base_url,
                                                 const CatalogTestOptions& options = {});

} // namespace qv::bot::admin
