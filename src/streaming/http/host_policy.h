#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::streaming::http {

/// The host a Host field (or an absolute target's authority) names, in the form hosts are compared in:
/// lower-cased, without the port and a trailing dot, an IP literal in its canonical text ("::1" for
/// "[::1]", an IPv4 address mapped into IPv6 as IPv4). Nullopt for a value that is not `host[:port]`.
[[nodiscard]] std::optional<std::string> canonical_host(std::string_view authority);

/// The host of a URL or of an address that may carry a scheme, a port and a path ("host/sub",
/// "https://host:8443/tv"), compared as canonical_host; nullopt when there is none.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

/// This machine's interface addresses (IPv4 and IPv6), in canonical_host's form.
[[nodiscard]] std::set<std::string> interface_addresses();

/// The names this server is reached by from outside besides its own addresses: the public host of stream
/// links (SERVER_ADDRESS, the public base URL) and of the catalogue. Set by the server's owner whenever
/// the addresses may have changed, read by every connection.
/// Thread: any.
class PublicHosts final
{
public:
    /// Each entry is a host, an address or a URL; entries without a host are ignored.
    void set(const std::vector<std::string>& hosts);
    [[nodiscard]] bool contains(const std::string& canonical) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_hosts;
};

/// Which requests the server answers, by the host they name: only a name of this machine or its public
/// host, so a web page whose name was rebound to this machine cannot read it through the user's browser.
/// Thread: any.
class HostPolicy final
{
public:
    enum class Standing
    {
        own,     // a loopback name or the address the server is bound to
        known,   // another address of this machine (bound to all of them) or the public host
        unknown, // answered 421
    };

    /// `bind_address` as configured (a name, an address, or 0.0.0.0 / :: for every interface);
    /// `bound` the address it resolved to. `public_hosts` may be null.
    HostPolicy(std::string_view bind_address,
               std::string_view bound,
               std::shared_ptr<const PublicHosts> public_hosts);

    /// `canonical` as canonical_host gives it.
    [[nodiscard]] Standing standing(const std::string& canonical) const;

private:
    [[nodiscard]] bool is_interface_address(const std::string& canonical) const;

    std::set<std::string> m_own; // loopback names and the bind address
    bool m_every_interface = false;
    std::shared_ptr<const PublicHosts> m_public;

    // The machine's interface addresses, read again (at most once a second) when a host is not among them.
    mutable std::mutex m_mutex;
    mutable std::set<std::string> m_interfaces;
    mutable std::optional<std::chrono::steady_clock::time_point> m_read_at;
};

} // namespace qv::streaming::http
