#include "bot/admin/catalog_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/unicode.h"

namespace qv::bot::admin {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct UrlParts
{
    std::string scheme;
    std::string host;
    std::string path;
};

/// scheme://[userinfo@]host[:port][/path][?query][#fragment], enough for the rules below.
UrlParts split_url(const std::string& url)
{
    UrlParts parts;
    const auto sep = url.find("://");
    if (sep == std::string::npos)
        return parts;
    parts.scheme = lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        parts.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        parts.host = authority.substr(0, authority.find(':'));
    }
    parts.path = tail.substr(0, tail.find_first_of("?#"));
    return parts;
}

} // namespace

std::string normalize_catalog_public_url(std::string_view value)
{
    std::string text(text::trim_unicode(value));
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    if (!text.empty() && text.find("://") == std::string::npos)
        text = "https://" + text;
    return text;
}

CatalogUrlCheck validate_catalog_public_url(std::string_view value)
{
    const std::string url = normalize_catalog_public_url(value);
    if (url.empty())
        return {true, {}};
    const UrlParts parts = split_url(url);
    const std::string example(kCatalogExampleBase);
    if (parts.scheme != "https")
        return {false, "Il catalogo MiniApp deve usare HTTPS. Esempio: " + example};
    if (parts.host.empty())
        return {false, "URL catalogo non valida: manca il dominio."};
    const std::string host = lower(parts.host);
    if (host == "localhost" || host == "::1" || host == "0.0.0.0" || host == "127.0.0.1")
        return {false, "Non usare localhost o IP locali: Telegram non riuscira' ad aprire il catalogo."};
    std::string path = parts.path;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path == "/catalog")
        return {false, "Inserisci solo la base URL, senza /catalog. Esempio: " + example};
    return {true, url};
}

namespace {

bool special_v4(std::uint32_t a)
{
    const auto in = [a](std::uint32_t net, int bits) {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a & mask) == net;
    };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
           in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
           in(0xF0000000, 4);
}

bool special_v6(const std::uint8_t* b)
{
    static constexpr std::array<std::uint8_t, 16> zero{};
    std::array<std::uint8_t, 16> loop{};
    loop[15] = 1;
    if (std::memcmp(b, zero.data(), 16) == 0 || std::memcmp(b, loop.data(), 16) == 0)
        return true;
    // ::ffff:a.b.c.d and 64:ff9b::a.b.c.d carry an IPv4 address.
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0)
        return special_v4(static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15]);
    if ((b[0] & 0xfe) == 0xfc) // fc00::/7 unique local
        return true;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // fe80::/10 link-local
        return true;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) // fec0::/10 site-local
        return true;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) // 2001:db8::/32 documentation
        return true;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && (b[3] & 0xfe) == 0x00) // 2001::/23 special
        return true;
    return b[0] == 0xff; // multicast
}

struct Probe
{
    long status = 0;
    std::string body; // at most 512 bytes, decoded leniently
};

/// The error as the test reports it: a failed connection, or any other failure.
std::string failure_text(const http::HttpError& error)
{
    if (error.kind == http::ErrorKind::unreachable)
        return "Connessione fallita: " + error.message;
    return "Test fallito: " + error.message;
}

std::string utf8_lenient(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const std::size_t len = c < 0x80           ? 1
                                : (c >> 5) == 0x6  ? 2
                                : (c >> 4) == 0xe  ? 3
                                : (c >> 3) == 0x1e ? 4
                                                   : 0;
        bool good = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; good && k < len; ++k)
            good = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
        if (good)
            out.append(bytes, i, len);
        i += good ? len : 1;
    }
    return out;
}

} // namespace

bool is_local_or_private_host(std::string_view raw)
{
    const std::string host = lower(std::string(text::trim_unicode(raw)));
    if (host == "localhost" || host == "::1" || host == "0.0.0.0" || host == "127.0.0.1")
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    bool local = false;
    for (const addrinfo* a = found; a && !local; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            local = special_v4(ntohl(v4->sin_addr.s_addr));
        } else if (a->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            local = special_v6(v6->sin6_addr.s6_addr);
        }
    }
    ::freeaddrinfo(found);
    return local;
}

CatalogTestResult test_catalog_url(std::string_view base_url, const CatalogTestOptions& options)
{
    try {
        const std::string url = normalize_catalog_public_url(base_url);
        if (url.empty())
            return {false, "Inserisci una URL pubblica HTTPS, esempio " + std::string(kCatalogExampleBase)};
        const UrlParts parts = split_url(url);
        if (parts.scheme != "https" && (options.require_https || parts.scheme != "http"))
            return {false, "Telegram MiniApp richiede HTTPS. Usa https://, non http://."};
        if (parts.host.empty())
            return {false, "URL non valida: manca il dominio."};
        if (options.is_local && options.is_local(parts.host))
            return {false,
                    "Il dominio punta a un indirizzo locale/privato. Da Telegram non sara' raggiungibile."};

        http::ClientOptions client_options;
        client_options.connect_timeout = options.timeout;
        client_options.total_timeout = options.timeout;
        client_options.user_agent = "Quiverly-Catalog-Check/1.0";
        // Only the start of each answer is read for the test; a larger one is still an answer.
        client_options.max_body_bytes = std::size_t{1} << 20;
        http::HttpClient client(client_options);
        const auto request = [&](const std::string& target) -> http::HttpResult<Probe> {
            http::Request get;
            get.url = target;
            get.headers = {{"Accept", "text/plain,text/html,*/*"}};
            get.total_timeout = options.timeout;
            auto answer = client.send(get);
            if (answer.ok()) {
                std::string body = answer.value().body.substr(0, 512);
                return Probe{answer.value().status, utf8_lenient(body)};
            }
            const auto& error = answer.error();
            if (error.kind == http::ErrorKind::status)
                return Probe{error.status, utf8_lenient(error.body.substr(0, 512))};
            return error;
        };
        const auto health = request(url + "/healthz");
        if (!health.ok())
            return {false, failure_text(health.error())};
        if (health.value().status == 200)
            return {true, "OK: " + url + "/healthz risponde correttamente."};
        const auto catalog = request(url + "/catalog");
        if (!catalog.ok())
            return {false, failure_text(catalog.error())};
        const auto& answer = catalog.value();
        if ((answer.status == 400 || answer.status == 403) &&
            (answer.body.find("Cartella mancante") != std::string::npos ||
             answer.body.find("Token catalogo") != std::string::npos))
            return {true,
                    "OK: " + url + "/catalog raggiunge Quiverly. /healthz ha risposto " +
                        std::to_string(health.value().status) + "."};
        return {false,
                "URL raggiunta ma non sembra Quiverly: /healthz=" + std::to_string(health.value().status) +
                    ", /catalog=" + std::to_string(answer.status) + "."};
    } catch (const std::exception& e) {
        log::get("bot")->error("Test catalogo fallito: {}", e.what());
        return {false, std::string("Test fallito: ") + e.what()};
    }
}

} // namespace qv::bot::admin
