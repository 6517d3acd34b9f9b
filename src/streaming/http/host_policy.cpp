#include "streaming/http/host_policy.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "base/text/ascii.h"

namespace qv::streaming::http {

namespace asio = boost::asio;

namespace {

constexpr auto kInterfaceReread = std::chrono::seconds(1);

std::string address_text(const asio::ip::address& address)
{
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        return asio::ip::address_v6(v6.to_bytes()).to_string(); // without a scope id
    }
    return address.to_string();
}

/// The canonical text of an IP address, or nullopt when `text` is none.
std::optional<std::string> ip_text(std::string_view text)
{
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return address_text(address);
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_port(std::string_view text)
{
    return text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::set<std::string> interface_addresses()
{
    std::set<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            asio::ip::address_v4::bytes_type bytes;
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::copy_n(reinterpret_cast<const unsigned char*>(&in->sin_addr), bytes.size(), bytes.begin());
            out.insert(address_text(asio::ip::address_v4(bytes)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            asio::ip::address_v6::bytes_type bytes;
            const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::copy_n(reinterpret_cast<const unsigned char*>(&in->sin6_addr), bytes.size(), bytes.begin());
            out.insert(address_text(asio::ip::address_v6(bytes)));
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::string> canonical_host(std::string_view authority)
{
    authority = text::trim_ascii(authority);
    if (authority.empty())
        return std::nullopt;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1))))
            return std::nullopt;
        const auto literal = authority.substr(1, close - 1);
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v6(std::string(literal), ec);
        if (ec || address.scope_id() != 0)
            return std::nullopt;
        return address_text(address);
    }
    auto host = authority;
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        if (!is_port(authority.substr(colon + 1)))
            return std::nullopt; // a second colon, or a port that is no number
        host = authority.substr(0, colon);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_name_char))
        return std::nullopt;
    std::string name = text::to_lower_ascii(host);
    if (name.back() == '.')
        name.pop_back();
    if (name.empty())
        return std::nullopt;
    if (auto address = ip_text(name))
        return address;
    return name;
}

std::optional<std::string> url_host(std::string_view url)
{
    url = text::trim_ascii(url);
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos)
        url.remove_prefix(at + 1);
    return canonical_host(url);
}

void PublicHosts::set(const std::vector<std::string>& hosts)
{
    std::set<std::string> found;
    for (const auto& entry : hosts) {
        if (auto host = url_host(entry))
            found.insert(std::move(*host));
    }
    std::lock_guard lock(m_mutex);
    m_hosts = std::move(found);
}

bool PublicHosts::contains(const std::string& canonical) const
{
    std::lock_guard lock(m_mutex);
    return m_hosts.contains(canonical);
}

HostPolicy::HostPolicy(std::string_view bind_address,
                       std::string_view bound,
                       std::shared_ptr<const PublicHosts> public_hosts)
    : m_own{"localhost", "127.0.0.1", "::1"}
    , m_public(std::move(public_hosts))
{
    for (const auto text : {bind_address, bound}) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(std::string(text::trim_ascii(text)), ec);
        if (!ec && address.is_unspecified()) {
            m_every_interface = true;
            continue;
        }
        if (!ec)
            m_own.insert(address_text(address));
        else if (auto name = canonical_host(text))
            m_own.insert(std::move(*name));
    }
}

HostPolicy::Standing HostPolicy::standing(const std::string& canonical) const
{
    if (m_own.contains(canonical))
        return Standing::own;
    if (m_public && m_public->contains(canonical))
        return Standing::known;
    if (m_every_interface && is_interface_address(canonical))
        return Standing::known;
    return Standing::unknown;
}

bool HostPolicy::is_interface_address(const std::string& canonical) const
{
    if (!ip_text(canonical))
        return false; // names are not looked up: a name is this machine's only when configured
    std::lock_guard lock(m_mutex);
    if (m_interfaces.contains(canonical))
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (m_read_at && now - *m_read_at < kInterfaceReread)
        return false;
    m_read_at = now;
    m_interfaces = interface_addresses();
    return m_interfaces.contains(canonical);
}

} // namespace qv::streaming::http
