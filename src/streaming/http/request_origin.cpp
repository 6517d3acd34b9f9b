#include "streaming/http/request_origin.h"

#include <array>
#include <string>

#include "base/text/ascii.h"

namespace qv::streaming::http {

namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";
constexpr std::array<std::string_view, 9> kForwardingHeaders = {"Forwarded",
                                                                "X-Forwarded-For",
                                                                "X-Forwarded-Host",
                                                                "X-Forwarded-Proto",
                                                                "X-Real-IP",
                                                                "X-Client-IP",
                                                                "True-Client-IP",
                                                                "CF-Connecting-IP",
                                                                "Via"};

} // namespace

bool is_loopback_address(std::string_view address)
{
    std::string value = text::to_lower_ascii(text::trim_ascii(address));
    if (value.rfind(kMappedPrefix, 0) == 0 && value.find('.') != std::string::npos)
        value.erase(0, kMappedPrefix.size());
    return value == "::1" || value == "127.0.0.1" || value == "localhost";
}

bool has_forwarding_headers(const Request& request)
{
    for (const auto name : kForwardingHeaders) {
        if (request.has_header(name))
            return true;
    }
    return false;
}

bool is_from_other_site(const Request& request)
{
    const std::string site = text::to_lower_ascii(text::trim_ascii(request.header("Sec-Fetch-Site")));
    if (site == "cross-site" || site == "same-site")
        return true;
    if (!request.has_header("Origin"))
        return false;
    const std::string origin = text::to_lower_ascii(text::trim_ascii(request.header("Origin")));
    const std::string host = text::to_lower_ascii(text::trim_ascii(request.header("Host")));
    // Our own pages' requests name the address they were loaded from; "null" (a sandbox, a file) is none.
    return host.empty() || (origin != "http://" + host && origin != "https://" + host);
}

bool is_loopback_request(const Request& request)
{
    return is_loopback_address(request.remote) && request.own_host && !has_forwarding_headers(request) &&
           !is_from_other_site(request);
}

} // namespace qv::streaming::http
