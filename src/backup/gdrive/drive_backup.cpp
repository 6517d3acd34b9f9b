/*
 * Authorizes the program with Google Drive through OAuth and then uploads, lists and downloads
 * backup files over Drive's HTTP interface. Authorization reuses or refreshes a stored token, or
 * sends the user to the browser and catches the answer on a local port; it must succeed before the
 * calls that reach Drive's files and quota. Those calls go through one function that adds the
 * token and refreshes it when it has run out. Failures travel inside as two private exception
 * types, one for an HTTP error status and one for the rest, and the public methods turn them into
 * DriveApiError with a message for the user.
 */
#include "backup/gdrive/drive_backup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/env.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/process_runner.h"

namespace qv::backup::gdrive {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kDonePage = "Autorizzazione completata. Puoi tornare a Quiverly.";
constexpr const char* kNotAuthorized = "Google Drive non autorizzato. Premi 'Autorizza Google Drive'.";

// The static is set up at the first call, so the logger is not fetched while the program's globals
// are still being initialized.
const std::shared_ptr<log::Logger>& logger()
{
    static const auto instance = log::get("quiverly.drive_backup");
    return instance;
}

/// Not a Drive answer at all (a broken connection, a bad file): the "Errore ..." family of messages.
class LocalFailure final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A Drive answer with an error status; `body` is its JSON error document.
class HttpStatusFailure final : public std::runtime_error
{
public:
    // The body is kept beside the message because friendly_http_error looks in it for Drive's
    // reason, such as a full quota.
    HttpStatusFailure(const std::string& message, long http_status, std::string error_body)
        : std::runtime_error(message)
        , status(http_status)
        , body(std::move(error_body))
    {}

    long status;
    std::string body;
};

std::string host_of(const std::string& url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return {};
    std::string rest = url.substr(scheme_end + 3);
    // The path and query go first, so that an '@' or ':' further on is not taken for part of the
    // host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    // An IPv6 address holds colons of its own, so the bracketed form is handled before the cut at
    // the port's colon.
    if (!rest.empty() && rest.front() == '[')
        return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the cast.
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Reads a number in whichever form it comes. Drive sends 64-bit values as strings, such as "size":
// "1048576", while expires_in is a plain number. A missing key, another type or unreadable text
// gives 0, so callers cannot tell these from a real 0.
std::int64_t json_int(const json& doc, const char* key)
{
    const auto it = doc.find(key);
    if (it == doc.end())
        return 0;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_number())
        return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string())
        return parse_int_text(it->get<std::string>()).value_or(0);
    return 0;
}

// Gives an empty string for a missing key, for a value that is not a string, and for a document
// that is not an object, since find() then returns end().
std::string json_text(const json& doc, const char* key)
{
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes UTC to the whole second, for example "2030-01-02T03:04:05Z"; fractions of a second are
// dropped.
std::string rfc3339(Clock::time_point time)
{
    const std::time_t t = Clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Reads the date and time up to the seconds and takes them as UTC, which matches what rfc3339()
// writes. Whatever follows the seconds is not looked at.
std::optional<Clock::time_point> parse_rfc3339(const std::string& text)
{
    std::tm tm{};
    if (std::sscanf(text.c_str(),
                    "%4d-%2d-%2dT%2d:%2d:%2d",
                    &tm.tm_year,
                    &tm.tm_mon,
                    &tm.tm_mday,
                    &tm.tm_hour,
                    &tm.tm_min,
                    &tm.tm_sec) != 6)
        return std::nullopt;
    if (tm.tm_year < 1970 || tm.tm_year > 2200)
        return std::nullopt; // beyond what the clock's nanoseconds hold
    // struct tm counts years from 1900 and months from 0, so 2030-01 becomes 130 and 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the expiry by the local time zone.
    return Clock::from_time_t(timegm(&tm));
}

// The argument counts random bytes, not characters: 32 bytes give 43 characters and 48 give 64,
// without padding. The alphabet fits a URL unescaped. A failing random source throws, so no weaker
// token takes its place.
std::string random_token(std::size_t bytes)
{
    auto random = crypto::random_bytes(bytes);
    if (!random)
        throw DriveAuthError("random source unavailable: " + random.error().message);
    return crypto::base64url_encode(random.value(), false);
}

/// A query value of a request target, percent-decoded.
std::map<std::string, std::string> parse_query(const std::string& query)
{
    std::map<std::string, std::string> out;
    auto decode = [](std::string_view text) {
        std::string value;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                value += ' ';
            } else if (text[i] == '%' && i + 2 < text.size() &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                value += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                value += text[i];
            }
        }
        return value;
    };
    std::size_t start = 0;
    // For "a=1&b=2" the parts end at 3 and 7; start then becomes 8, past the length, and the loop
    // stops. Clamping the end to the size covers the last part, which has no '&' behind it.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair(query.data() + start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string name = decode(pair.substr(0, eq));
            const std::string value =
                eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
            // emplace keeps the first value when a name comes twice.
            out.emplace(name, value);
        }
        start = end + 1;
    }
    return out;
}

// Failure is a null document with the reason in error. A file that holds the JSON literal null
// also comes back as null, but leaves error untouched.
json read_json_file(const fs::path& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::error_code(errno, std::generic_category()).message();
        return nullptr;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions switched off, broken JSON comes back as a discarded value, which is tested
    // next.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        error = "JSON non valido";
        return nullptr;
    }
    return doc;
}

bool loopback_redirect_with_port(const std::string& uri, int* port_out)
{
    const std::string host = lower(host_of(uri));
    if (host != "localhost" && host != "127.0.0.1")
        return false;
    const auto scheme_end = uri.find("://");
    // The "://" surely exists here, because host_of returns an empty host without it and that was
    // turned away above.
    std::string authority = uri.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto colon = authority.rfind(':');
    int port = 0;
    if (colon != std::string::npos)
        port = static_cast<int>(parse_int_text(authority.substr(colon + 1)).value_or(0));
    if (port_out != nullptr)
        *port_out = port;
    return true;
}

// --- the one-shot loopback listener ----------------------------------------------------------------------

struct Listener
{
    // The listener owns these sockets, and the destructor closes them also when the wait throws.
    std::vector<int> fds;
    int port = 0;

    ~Listener()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

// Opens one listening socket on the loopback address of the family, or returns -1. With port 0 the
// system picks a free one, and actual receives the port really bound.
int bind_one(int family, int port, int* actual)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // Binding to loopback keeps the port out of reach of other machines.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        // Keeps this socket to IPv6, so that the IPv4 socket can hold the same port number beside
        // it.
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<std::uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    *actual = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
    return fd;
}

/// 127.0.0.1 always, ::1 on the same port when the machine has it; no address reuse.
void open_listener(Listener& listener, int port)
{
    int actual = 0;
    const int v4 = bind_one(AF_INET, port, &actual);
    if (v4 < 0)
        throw DriveAuthError("impossibile aprire la porta locale " + std::to_string(port) + ": " +
                             std::strerror(errno));
    listener.fds.push_back(v4);
    // The redirect address names "localhost", which a browser may resolve to either family, so the
    // IPv6 socket must use the very port that IPv4 received. If it cannot be opened, IPv4 alone
    // serves.
    listener.port = actual;
    int same = 0;
    if (const int v6 = bind_one(AF_INET6, actual, &same); v6 >= 0)
        listener.fds.push_back(v6);
}

void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the browser into an error return instead of a
        // SIGPIPE that would end the program. The page is then simply dropped; the authorization
        // does not depend on it.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The text goes into the page unescaped, so callers pass fixed texts and nothing from the request.
// Content-Length counts bytes, which size() gives for UTF-8 as well.
void answer(int fd, int status, const char* reason, const std::string& text)
{
    const std::string page = "<!doctype html><html><body><p>" + text + "</p></body></html>";
    write_all(fd,
              "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
}

/// The request line's target, read within `budget`; empty when the peer sent none in time.
std::string read_target(int fd, std::chrono::milliseconds budget)
{
    std::string data;
    const auto until = std::chrono::steady_clock::now() + budget;
    // Reading stops at the first line end, since the headers are not needed, or at about 8 KiB if
    // no line end comes.
    while (data.find("\r\n") == std::string::npos && data.size() < 8192) {
        // The time left is worked out anew in each round, so a peer sending byte by byte cannot
        // stretch the budget.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // "GET /?code=x&state=y HTTP/1.1" gives "/?code=x&state=y". Another method or a line without
    // two spaces gives an empty target.
    const std::string line = data.substr(0, data.find("\r\n"));
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos || line.substr(0, first) != "GET")
        return {};
    return line.substr(first + 1, second - first - 1);
}

// Exactly one of the two is filled: an error that arrives empty is replaced by the word "error",
// and an empty code does not end the wait.
struct Callback
{
    std::string code;
    std::string error; // Google's error= answer
};

/// Waits for the one request of this flow; the others get 400 or 404 and leave the wait running.
std::optional<Callback>
wait_for_callback(const Listener& listener, const std::string& state, std::optional<double> timeout_seconds)
{
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> until;
    // A negative timeout counts as 0 and ends the wait at once; without a timeout, until stays
    // empty and poll waits without limit.
    if (timeout_seconds)
        until = start +
                std::chrono::microseconds(static_cast<std::int64_t>(std::max(0.0, *timeout_seconds) * 1e6));
    while (true) {
        int wait_ms = -1;
        if (until) {
            // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as
            // expired.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            wait_ms = static_cast<int>(left.count());
        }
        std::vector<pollfd> polls;
        for (int fd : listener.fds)
            polls.push_back({fd, POLLIN, 0});
        const int ready = ::poll(polls.data(), polls.size(), wait_ms);
        // After an interrupting signal the revents fields are still 0, so the loop below finds
        // nothing and the wait starts again with the time left.
        if (ready < 0 && errno != EINTR)
            throw DriveAuthError(std::string("attesa del browser fallita: ") + std::strerror(errno));
        for (const auto& p : polls) {
            if ((p.revents & POLLIN) == 0)
                continue;
            const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Clients are served one after another, so a connection that sends nothing holds up
            // the others for at most 3 seconds. Its empty target then ends in the 404 branch.
            const std::string target = read_target(client, std::chrono::milliseconds(3000));
            const auto q = target.find('?');
            const std::string path = target.substr(0, q);
            const auto params = parse_query(q == std::string::npos ? std::string() : target.substr(q + 1));
            const auto state_it = params.find("state");
            // The state ties the answer to this flow: another page opening the local address does
            // not know it. The comparison takes constant time so that it gives no hint of how much
            // matched.
            const bool state_ok =
                state_it != params.end() && crypto::constant_time_equal(state_it->second, state);
            if (path != "/") {
                answer(client, 404, "Not Found", "Pagina non trovata.");
                ::close(client);
                logger()->warn("Drive OAuth: richiesta ignorata sul percorso sbagliato");
                continue;
            }
            // The state is checked before both error and code, so a request without the right
            // state can neither cancel the flow nor plant a code.
            if (!state_ok) {
                answer(client, 400, "Bad Request", "Richiesta non valida per questa autorizzazione.");
                ::close(client);
                logger()->warn("Drive OAuth: richiesta con state errato ignorata");
                continue;
            }
            if (const auto err = params.find("error"); err != params.end()) {
                answer(client, 200, "OK", "Autorizzazione non concessa. Puoi tornare a Quiverly.");
                ::close(client);
                return Callback{{}, err->second.empty() ? std::string("error") : err->second};
            }
            const auto code = params.find("code");
            // A request with the right state but no code does not end the flow; the real answer
            // may still come.
            if (code == params.end() || code->second.empty()) {
                answer(client, 400, "Bad Request", "Codice di autorizzazione mancante.");
                ::close(client);
                continue;
            }
            // The browser gets its page before the caller exchanges the code, so a failure in that
            // exchange shows up in the program and not on this page.
            answer(client, 200, "OK", kDonePage);
            ::close(client);
            return Callback{code->second, {}};
        }
    }
}

void open_browser(const std::string& url)
{
    // The URL is an argument of its own, so its '&' and '?' need no quoting here. A failed start
    // is just logged, since the user can still open the address by hand.
    if (!spawn_detached({"xdg-open", url}))
        logger()->warn("Drive OAuth: browser non avviato (xdg-open)");
}

/// The token endpoint's error (error and error_description only: never the whole answer).
std::string token_error_text(const http::HttpError& error)
{
    // A typical result is "token endpoint: HTTP 400 invalid_grant: Bad Request". When no HTTP
    // status arrived, the client's own message is used.
    std::string text = "token endpoint";
    if (error.kind != http::ErrorKind::status)
        return text + ": " + error.message;
    text += ": HTTP " + std::to_string(error.status);
    const json doc = json::parse(error.body, nullptr, false);
    if (doc.is_object()) {
        if (const std::string e = json_text(doc, "error"); !e.empty())
            text += " " + e;
        if (const std::string d = json_text(doc, "error_description"); !d.empty())
            text += ": " + d;
    }
    return text;
}

// Turns a token answer into credentials, for the first exchange as well as for a refresh.
// old_refresh is empty in the first case. An answer without an access token throws, so the result
// holds a usable one.
Credentials
credentials_from_token_answer(const std::string& body, const OAuthFlow& flow, const std::string& old_refresh)
{
    const json doc = json::parse(body, nullptr, false);
    if (!doc.is_object() || json_text(doc, "access_token").empty())
        throw DriveAuthError("token endpoint: risposta senza access_token");
    Credentials out;
    out.access_token = json_text(doc, "access_token");
    out.refresh_token = json_text(doc, "refresh_token");
    if (out.refresh_token.empty())
        out.refresh_token = old_refresh; // a refresh answer usually omits it: the old one stays valid
    const std::int64_t expires_in = json_int(doc, "expires_in");
    // A missing or non-positive lifetime counts as one hour; taking 0 as it stands would make the
    // token expired at birth.
    out.expiry = Clock::now() + std::chrono::seconds(expires_in > 0 ? expires_in : 3600);
    // The client id is stored so that authorize() can notice a token file that belongs to other
    // credentials.
    out.client_id = flow.client_id;
    out.token_uri = flow.token_uri;
    out.scopes = flow.scopes;
    return out;
}

// Returns new credentials and leaves the old ones unchanged. It throws DriveAuthError on failure,
// which authorize() takes as a reason to ask the user again and Impl::refresh() reports as a
// failed call.
Credentials refresh_credentials(http::HttpClient& client, const OAuthFlow& flow, const Credentials& old)
{
    if (old.refresh_token.empty())
        throw DriveAuthError("refresh token assente");
    auto answer = client.post_form(flow.token_uri,
                                   {{"grant_type", "refresh_token"},
                                    {"refresh_token", old.refresh_token},
                                    {"client_id", flow.client_id},
                                    {"client_secret", flow.client_secret}});
    if (!answer)
        throw DriveAuthError(token_error_text(answer.error()));
    return credentials_from_token_answer(answer.value().body, flow, old.refresh_token);
}

http::ClientOptions client_options()
{
    http::ClientOptions options;
    options.total_timeout = std::chrono::milliseconds(120000);
    // A download chunk arrives as one response body, so the chunk size given to download_file has
    // to stay within this limit.
    options.max_body_bytes = 64u * 1024 * 1024;
    return options;
}

} // namespace

// --- free helpers -----------------------------------------------------------------------------------------

const std::vector<std::string>& SCOPES()
{
    // This scope covers files the app created or the user opened with it, so the searches and
    // listings below do not see the rest of the Drive.
    static const std::vector<std::string> scopes{"https://www.googleapis.com/auth/drive.file"};
    return scopes;
}

bool allowed_endpoint(const std::string& url)
{
    const std::string text = lower(url);
    if (text.rfind("https://", 0) == 0)
        return !host_of(url).empty();
    if (text.rfind("http://", 0) != 0)
        return false;
    const std::string host = lower(host_of(url));
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string api_base_url()
{
    std::string base = env_text("QUIVERLY_DRIVE_API_BASE_URL").value_or(DEFAULT_API_BASE_URL);
    if (base.empty())
        base = DEFAULT_API_BASE_URL;
    // Request paths are appended with a leading slash, so a base ending in '/' would give a double
    // one.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (!allowed_endpoint(base))
        throw DriveApiError("QUIVERLY_DRIVE_API_BASE_URL rifiutato: serve https (o http solo su loopback).");
    return base;
}

// Builds a quoted string for Drive's search language: L'auto becomes 'L\'auto'. Unescaped, the
// apostrophe would end the literal and the rest of the name would be read as query.
std::string query_literal(const std::string& name)
{
    std::string out = "'";
    for (const char ch : name) {
        if (ch == '\'' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "'";
}

// Divides by 1024 until the number fits the unit: 512 gives "512 B" and 1536 gives "1.50 KiB".
// Bytes are shown without decimals. Whatever is left after five divisions is given in PiB.
std::string format_size(double bytes)
{
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    for (const char* unit : units) {
        if (std::fabs(bytes) < 1024.0) {
            char text[64];
            // Compares pointers, not texts: the loop variable holds the same pointer as the first
            // array element.
            if (unit == units[0])
                std::snprintf(text, sizeof text, "%.0f %s", bytes, unit);
            else
                std::snprintf(text, sizeof text, "%.2f %s", bytes, unit);
            return text;
        }
        bytes /= 1024.0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f PiB", bytes);
    return text;
}

// Steps are 1024 here too although the labels read KB/s and MB/s: 1536 gives "1.5 KB/s".
std::string format_speed(double speed)
{
    static const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    for (const char* unit : units) {
        if (std::fabs(speed) < 1024.0) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f %s", speed, unit);
            return text;
        }
        speed /= 1024.0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f TB/s", speed);
    return text;
}

// Looks for Drive's reason in the first entry of error.errors and, without such a list, in
// error.status. A full quota gets its own text with advice; other reasons, and a body that is not
// JSON, give the prefix and the error.
std::string friendly_http_error(const std::string& prefix, const std::string& error, const std::string& body)
{
    std::string reason;
    const json doc = json::parse(body, nullptr, false); // the parser replaces nothing; bad bytes fail it
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
        const json& err = doc["error"];
        if (err.contains("errors") && err["errors"].is_array() && !err["errors"].empty() &&
            err["errors"][0].is_object())
            reason = json_text(err["errors"][0], "reason");
        else
            reason = json_text(err, "status");
    }
    if (reason == "storageQuotaExceeded")
        return "Spazio Google Drive insufficiente.\nL'account collegato ha superato la quota disponibile: "
               "elimina file/backup da Drive, svuota il cestino oppure collega un account con piu' spazio.";
    return prefix + ": " + error;
}

// Runs the same inspection the user sees first, so both accept the same files and give the same
// message. Then it reads the file again for its values.
OAuthFlow load_flow(const fs::path& path, const std::vector<std::string>& scopes)
{
    const CredentialsInspection inspection = DriveBackupManager::inspect_credentials(path);
    if (!inspection.usable)
        throw DriveAuthError(inspection.message);
    std::string error;
    const json doc = read_json_file(path, error);
    // The inspection has established that one of the two sections exists. That matters because doc
    // is const, and looking up a missing key in a const document is undefined.
    const json& client = doc.contains("installed") ? doc["installed"] : doc["web"];
    OAuthFlow flow;
    flow.client_id = json_text(client, "client_id");
    flow.client_secret = json_text(client, "client_secret");
    // A file without these addresses keeps the ones OAuthFlow starts with.
    if (const std::string uri = json_text(client, "auth_uri"); !uri.empty())
        flow.auth_uri = uri;
    if (const std::string uri = json_text(client, "token_uri"); !uri.empty())
        flow.token_uri = uri;
    flow.scopes = scopes;
    if (flow.client_id.empty())
        throw DriveAuthError("credentials.json non valido: client_id mancante.");
    // The client secret and the tokens are later sent to token_uri, so both addresses are checked
    // before the flow can be used.
    if (!allowed_endpoint(flow.auth_uri) || !allowed_endpoint(flow.token_uri))
        throw DriveAuthError("credentials.json non valido: auth_uri e token_uri devono essere https.");
    return flow;
}

// The client secret is left out of the file; a refresh takes it from credentials.json through the
// flow.
std::string token_json(const Credentials& c)
{
    json doc = {{"access_token", c.access_token},
                {"refresh_token", c.refresh_token},
                {"expiry", rfc3339(c.expiry)},
                {"client_id", c.client_id},
                {"token_uri", c.token_uri},
                {"scopes", c.scopes}};
    return doc.dump(2) + "\n";
}

// Gives nothing for broken JSON or when both tokens are missing. Other absent fields stay at their
// starting values, so an older or partly filled file can still serve.
std::optional<Credentials> parse_token_json(const std::string& text)
{
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    Credentials c;
    c.access_token = json_text(doc, "access_token");
    c.refresh_token = json_text(doc, "refresh_token");
    c.client_id = json_text(doc, "client_id");
    c.token_uri = json_text(doc, "token_uri");
    if (const auto expiry = parse_rfc3339(json_text(doc, "expiry")))
        c.expiry = *expiry;
    if (doc.contains("scopes") && doc["scopes"].is_array())
        for (const auto& s : doc["scopes"])
            if (s.is_string())
                c.scopes.push_back(s.get<std::string>());
    // A refresh token alone is enough, since an access token can be fetched with it.
    if (c.access_token.empty() && c.refresh_token.empty())
        return std::nullopt;
    return c;
}

// --- the manager ------------------------------------------------------------------------------------------

struct DriveBackupManager::Impl
{
    std::unique_ptr<http::HttpClient> client;
    OAuthFlow flow;
    // Replaced as a whole by refresh(), so a request takes the access token from here when it is
    // sent, not earlier.
    Credentials credentials;
    std::string base;
    // Folder ids by trimmed name. A hit is returned without asking Drive again; authorize()
    // empties the map, since another account has other folders.
    std::map<std::string, std::string> folders;
    // Set as the last step of authorize(), when the fields above are filled.
    bool authorized = false;

    // Public methods call this first: until authorize() has succeeded, client is null and base is
    // empty.
    void require_authorized() const
    {
        if (!authorized)
            throw DriveAuthError(kNotAuthorized);
    }

    /// One Drive call with the bearer; a 401 refreshes the token once and tries again.
    http::Response call(http::Request request)
    {
        request.headers.emplace_back("Expect", "");
        for (int attempt = 0;; ++attempt) {
            // Past its expiry the token is refreshed first; one that runs out on the way gets Drive's 401.
            if (credentials.expiry <= Clock::now() && !credentials.refresh_token.empty() && attempt == 0)
                refresh();
            // Works on a copy, so a second attempt carries one Authorization header with the new
            // token and not the old one as well.
            http::Request sent = request;
            sent.headers.emplace_back("Authorization", "Bearer " + credentials.access_token);
            auto result = client->send(sent);
            if (result)
                return std::move(result).value();
            const auto& error = result.error();
            // attempt allows a single repeat: a 401 on the second try goes to the caller as a
            // failure, so a token that Drive keeps refusing cannot cause an endless loop.
            if (error.kind == http::ErrorKind::status && error.status == 401 && attempt == 0 &&
                !credentials.refresh_token.empty()) {
                refresh();
                continue;
            }
            // The split matters to upload_backup, which resumes after a LocalFailure but gives up
            // on an error status.
            if (error.kind == http::ErrorKind::status)
                throw HttpStatusFailure(error.message, error.status, error.body);
            throw LocalFailure(error.message);
        }
    }

    // Turns the authorization error into a LocalFailure, so that a refresh failing in the middle
    // of a call is reported like the other failures of that call.
    void refresh()
    {
        try {
            credentials = refresh_credentials(*client, flow, credentials);
        } catch (const DriveAuthError& e) {
            throw LocalFailure(std::string("refresh del token fallito: ") + e.what());
        }
        if (!token_path.empty()) {
            // A failed save is just logged: the new token in memory still works for this session.
            if (auto saved = write_private_file_atomic(token_path, token_json(credentials)); !saved)
                logger()->warn("Drive: token aggiornato non salvato: {}", saved.error().message);
        }
    }

    // The result is a JSON object or an exception, so callers can look up keys without testing the
    // type.
    json get_json(const std::string& path, http::Params query)
    {
        http::Request request;
        request.url = base + path;
        request.query = std::move(query);
        const auto response = call(std::move(request));
        json doc = json::parse(response.body, nullptr, false);
        if (!doc.is_object())
            throw LocalFailure("risposta Drive non valida");
        return doc;
    }

    // Finds the id and size of a file with this name in the folder, or an empty id. A failed
    // search counts as not found, so the upload then creates a new file instead of failing. If
    // several files share the name, the first one Drive returns is taken.
    std::pair<std::string, std::int64_t> find_same_named(const std::string& folder_id,
                                                         const std::string& name)
    {
        try {
            const json doc = get_json("/drive/v3/files",
                                      {{"q",
                                        "name = " + query_literal(name) + " and " + query_literal(folder_id) +
                                            " in parents and trashed = false"},
                                       {"spaces", "drive"},
                                       {"fields", "files(id, name, size)"},
                                       {"pageSize", "1"}});
            if (doc.contains("files") && doc["files"].is_array() && !doc["files"].empty())
                return {json_text(doc["files"][0], "id"), json_int(doc["files"][0], "size")};
        } catch (const std::exception& e) {
            logger()->debug("Drive: ricerca del file omonimo fallita: {}", e.what());
        }
        return {{}, 0};
    }

    fs::path token_path;
};

DriveBackupManager::DriveBackupManager()
    : m_impl(std::make_unique<Impl>())
{}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header does
// not have.
DriveBackupManager::~DriveBackupManager() = default;

bool DriveBackupManager::is_authorized() const
{
    return m_impl->authorized;
}

// Classifies a credentials file without throwing for bad content. Usable are a desktop client and
// a web client with a localhost redirect that names a port; the message is meant for the user in
// both outcomes. A desktop section wins if the file has both.
CredentialsInspection DriveBackupManager::inspect_credentials(const fs::path& path)
{
    std::string error;
    const json doc = read_json_file(path, error);
    if (doc.is_null())
        return {false, "invalid", "credentials.json non leggibile: " + error};
    const char* invalid = "credentials.json non valido: serve un client OAuth Desktop.";
    if (!doc.is_object())
        return {false, "invalid", invalid};
    if (doc.contains("installed") && doc["installed"].is_object())
        return {true, "desktop", "OAuth Desktop valido."};
    if (!doc.contains("web") || !doc["web"].is_object())
        return {false, "invalid", invalid};
    const json& web = doc["web"];
    if (web.contains("redirect_uris") && web["redirect_uris"].is_array()) {
        for (const auto& uri : web["redirect_uris"]) {
            int port = 0;
            // A web client may redirect just to addresses registered with Google, so the port must
            // be known beforehand; without one there is nothing to listen on.
            if (uri.is_string() && loopback_redirect_with_port(uri.get<std::string>(), &port) && port > 0)
                return {true, "web-localhost", "OAuth Web con redirect localhost valido."};
        }
    }
    return {false,
            "web",
            "Le credenziali incluse sono di tipo Web e non hanno una redirect URI localhost. Serve un OAuth "
            "Client di tipo Desktop app."};
}

int DriveBackupManager::oauth_port_from_credentials(const fs::path& path)
{
    std::string error;
    const json doc = read_json_file(path, error);
    if (doc.is_null())
        throw DriveAuthError("credentials.json non leggibile: " + error);
    // Port 0 lets the system pick a free one, which works because Google accepts any loopback port
    // for desktop clients.
    if (doc.is_object() && doc.contains("installed") && doc["installed"].is_object())
        return 0;
    if (doc.is_object() && doc.contains("web") && doc["web"].is_object() &&
        doc["web"].contains("redirect_uris") && doc["web"]["redirect_uris"].is_array()) {
        for (const auto& uri : doc["web"]["redirect_uris"]) {
            int port = 0;
            if (uri.is_string() && loopback_redirect_with_port(uri.get<std::string>(), &port)) {
                if (port <= 0)
                    throw DriveAuthError("Le credenziali Web hanno redirect URI localhost senza porta fissa. "
                                         "Usa un OAuth Client di tipo 'Desktop app'.");
                return port;
            }
        }
    }
    // No usable redirect was found; the inspection is run once more for its message, which
    // explains why.
    throw DriveAuthError(inspect_credentials(path).message);
}

// Runs the browser flow from start to token. The listener opens first because its port is part of
// the redirect address; then the URL is handed out, the code awaited, the sockets closed and the
// code exchanged. Failures come as DriveAuthError.
Credentials DriveBackupManager::run_local_server_with_callback(const OAuthFlow& flow,
                                                               int port,
                                                               const AuthUrlCallback& auth_url_callback,
                                                               std::optional<double> timeout_seconds)
{
    Listener listener;
    open_listener(listener, port);
    // The same string goes into the authorization URL and into the token request, since OAuth
    // requires the two to match.
    const std::string redirect_uri = "http://localhost:" + std::to_string(listener.port) + "/";
    const std::string state = random_token(32);
    // The verifier stays in memory while just its hash goes through the browser. The token request
    // then proves that it comes from the program that started the flow, so a code seen by someone
    // else is of no use alone.
    const std::string verifier = random_token(48);
    const std::string challenge = crypto::base64url_encode(crypto::sha256(verifier), false);
    std::string scope;
    for (const auto& s : flow.scopes)
        scope += (scope.empty() ? "" : " ") + s;
    // Offline access asks for a refresh token, and the consent prompt makes Google issue one even
    // if the user granted access before.
    const std::string url = http::url_with_query(flow.auth_uri,
                                                 {{"response_type", "code"},
                                                  {"client_id", flow.client_id},
                                                  {"redirect_uri", redirect_uri},
                                                  {"scope", scope},
                                                  {"state", state},
                                                  {"code_challenge", challenge},
                                                  {"code_challenge_method", "S256"},
                                                  {"access_type", "offline"},
                                                  {"include_granted_scopes", "true"},
                                                  {"prompt", "consent"}});
    // Runs on this thread before the wait begins, so it has to return soon; a browser that answers
    // meanwhile is held in the socket's queue.
    if (auth_url_callback)
        auth_url_callback(url);
    const auto got = wait_for_callback(listener, state, timeout_seconds);
    // The port is freed before the token exchange, which may take a while. Clearing the list keeps
    // the destructor from closing the same numbers again.
    for (int fd : listener.fds)
        ::close(fd);
    listener.fds.clear();
    if (!got)
        throw DriveAuthError("Autenticazione Google Drive non completata: il browser non ha restituito il "
                             "codice a Quiverly.");
    if (!got->error.empty())
        throw DriveAuthError("Google ha rifiutato l'autorizzazione: " + got->error);
    http::HttpClient client(client_options());
    auto answer = client.post_form(flow.token_uri,
                                   {{"grant_type", "authorization_code"},
                                    {"code", got->code},
                                    {"code_verifier", verifier},
                                    {"redirect_uri", redirect_uri},
                                    {"client_id", flow.client_id},
                                    {"client_secret", flow.client_secret}});
    if (!answer)
        throw DriveAuthError(token_error_text(answer.error()));
    return credentials_from_token_answer(answer.value().body, flow, {});
}

// Tries the cheapest way first: a stored token that still holds, then a refresh, then the browser.
// The results are gathered in locals and moved into m_impl at the end, so a failed attempt leaves
// an earlier session in m_impl as it was.
void DriveBackupManager::authorize(const fs::path& credentials_json_path,
                                   const fs::path& token_json_path,
                                   bool show_browser,
                                   const AuthUrlCallback& auth_url_callback,
                                   std::optional<double> timeout_seconds)
{
    std::error_code ec;
    if (credentials_json_path.empty() || !fs::exists(credentials_json_path, ec))
        throw DriveAuthError("credentials.json non trovato. Seleziona il file credenziali OAuth Desktop.");
    if (token_json_path.empty())
        throw DriveAuthError("token_json_path vuoto (serve un percorso dove salvare drive_token.json).");
    auto client = std::make_unique<http::HttpClient>(client_options());
    std::optional<Credentials> creds;
    OAuthFlow flow;
    try {
        flow = load_flow(credentials_json_path, SCOPES());
    } catch (const DriveAuthError& e) {
        // The prefix is added here because load_flow's messages speak just of the file.
        throw DriveAuthError(std::string("OAuth fallito: ") + e.what());
    }
    if (fs::exists(token_json_path, ec)) {
        auto text = read_file(token_json_path);
        creds = text ? parse_token_json(text.value()) : std::nullopt;
        if (creds && !creds->client_id.empty() && creds->client_id != flow.client_id)
            creds.reset(); // another client's token cannot be refreshed with this one
        if (!creds)
            logger()->warn("Token invalido, rifaccio OAuth: {}",
                           text ? std::string("contenuto non valido") : text.error().message);
    }
    // A token that has not run out is taken without contacting Google. If it was revoked
    // meanwhile, the first Drive call gets a 401 and refreshes it.
    if (creds && creds->expiry <= Clock::now()) {
        if (creds->refresh_token.empty()) {
            creds.reset();
        } else {
            try {
                creds = refresh_credentials(*client, flow, *creds);
            } catch (const DriveAuthError& e) {
                // A refused refresh, for instance after the user withdrew access, is no final
                // error; the empty creds lead into the browser flow below.
                logger()->warn("Refresh token fallito, rifaccio OAuth: {}", e.what());
                creds.reset();
            }
        }
    }
    if (!creds) {
        try {
            const int port = oauth_port_from_credentials(credentials_json_path);
            AuthUrlCallback callback = auth_url_callback;
            if (!callback) {
                // Without a callback from the caller the address is printed, so the user can open
                // it by hand even when no browser is started.
                callback = [show_browser](const std::string& url) {
                    std::cerr << "Autorizza Quiverly ad accedere a Google Drive…\n" << url << std::endl;
                    if (show_browser)
                        open_browser(url);
                };
            }
            creds = run_local_server_with_callback(flow, port, callback, timeout_seconds);
        } catch (const std::exception& e) {
            throw DriveAuthError(std::string("OAuth fallito: ") + e.what());
        }
    }
    // Failing to save ends the authorization here, unlike in Impl::refresh(), because the user
    // would have to repeat the browser step at the next start.
    if (auto saved = write_private_file_atomic(token_json_path, token_json(*creds)); !saved)
        throw DriveAuthError("Impossibile salvare token in " + token_json_path.string() + ": " +
                             saved.error().message);
    try {
        m_impl->base = api_base_url();
    } catch (const std::exception& e) {
        throw DriveAuthError(std::string("Impossibile inizializzare Drive service: ") + e.what());
    }
    // Nothing from here on is expected to fail, so session data of the old and the new account do
    // not mix.
    m_impl->client = std::move(client);
    m_impl->flow = std::move(flow);
    m_impl->credentials = std::move(*creds);
    m_impl->token_path = token_json_path;
    m_impl->folders.clear();
    m_impl->authorized = true;
}

// Returns the id of the folder with this name and creates the folder if needed. It goes from the
// cache to a search to a creation, and both the search and the creation fill the cache.
std::string DriveBackupManager::ensure_folder(const std::string& folder_name)
{
    m_impl->require_authorized();
    std::string name = folder_name;
    // For a name made of blanks the search returns npos and erase removes everything. The next
    // line then adds 1 to npos, which wraps to 0, and erases nothing from the empty text, so the
    // default name takes over.
    name.erase(0, name.find_first_not_of(" \t\r\n"));
    name.erase(name.find_last_not_of(" \t\r\n") + 1);
    if (name.empty())
        name = DEFAULT_FOLDER_NAME;
    if (const auto it = m_impl->folders.find(name); it != m_impl->folders.end())
        return it->second;
    try {
        // The query names no parent, so a folder of this name at any depth matches, and the first
        // one returned is used.
        const json found = m_impl->get_json(
            "/drive/v3/files",
            {{"q",
              "name = " + query_literal(name) + " and mimeType = '" + kFolderMime + "' and trashed = false"},
             {"spaces", "drive"},
             {"fields", "files(id, name)"},
             {"pageSize", "10"}});
        if (found.contains("files") && found["files"].is_array() && !found["files"].empty()) {
            const std::string id = json_text(found["files"][0], "id");
            if (!id.empty())
                return m_impl->folders[name] = id;
        }
        http::Request create;
        create.method = "POST";
        create.url = m_impl->base + "/drive/v3/files";
        create.query = {{"fields", "id"}};
        create.content_type = "application/json; charset=UTF-8";
        create.body = json{{"name", name}, {"mimeType", kFolderMime}}.dump();
        const json made = json::parse(m_impl->call(std::move(create)).body, nullptr, false);
        // An answer that is not a JSON object gives an empty id, so both cases end in the same
        // error. That DriveApiError passes the handlers below unchanged.
        const std::string id = made.is_object() ? json_text(made, "id") : std::string();
        if (id.empty())
            throw DriveApiError("Creazione cartella fallita (id mancante).");
        return m_impl->folders[name] = id;
    } catch (const HttpStatusFailure& e) {
        throw DriveApiError(std::string("Drive API error (ensure_folder): ") + e.what());
    } catch (const LocalFailure& e) {
        throw DriveApiError(std::string("Errore ensure_folder: ") + e.what());
    }
}

std::map<std::string, std::int64_t> DriveBackupManager::get_storage_quota()
{
    m_impl->require_authorized();
    try {
        const json doc = m_impl->get_json("/drive/v3/about", {{"fields", "storageQuota"}});
        const json quota = doc.contains("storageQuota") && doc["storageQuota"].is_object()
                               ? doc["storageQuota"]
                               : json::object();
        std::map<std::string, std::int64_t> out;
        out["limit"] = json_int(quota, "limit");
        out["usage"] = json_int(quota, "usage");
        out["usageInDrive"] = json_int(quota, "usageInDrive");
        out["usageInDriveTrash"] = json_int(quota, "usageInDriveTrash");
        // Usage can exceed the limit, so the result is held at 0: limit 100 and usage 130 give 0.
        // An account without a reported limit also gives 0, which is why upload_backup compares
        // just when free is above 0.
        out["free"] = out["limit"] > 0 ? std::max<std::int64_t>(0, out["limit"] - out["usage"]) : 0;
        return out;
    } catch (const HttpStatusFailure& e) {
        throw DriveApiError(friendly_http_error("Drive API error (quota)", e.what(), e.body));
    } catch (const LocalFailure& e) {
        throw DriveApiError(std::string("Errore quota Drive: ") + e.what());
    }
}

std::pair<std::string, std::int64_t> DriveBackupManager::get_file_metadata(const std::string& file_id)
{
    m_impl->require_authorized();
    if (file_id.empty())
        throw DriveApiError("file_id vuoto.");
    try {
        // The id becomes part of the path, so it is encoded to keep a '/' or '?' in it from
        // changing the address.
        const json doc =
            m_impl->get_json("/drive/v3/files/" + http::percent_encode(file_id), {{"fields", "name,size"}});
        // A file for which Drive gives no size, such as a Google document, reports 0;
        // download_file treats that as unknown.
        return {json_text(doc, "name"), json_int(doc, "size")};
    } catch (const HttpStatusFailure& e) {
        throw DriveApiError(std::string("Drive API error (get meta): ") + e.what());
    } catch (const LocalFailure& e) {
        throw DriveApiError(std::string("Errore get meta: ") + e.what());
    }
}

namespace {

/// The confirmed end of a resumable upload from a 308's Range header ("bytes=0-N"), or 0.
std::int64_t confirmed_bytes(const http::Response& response)
{
    const std::string range = response.header("range");
    const auto dash = range.rfind('-');
    if (dash == std::string::npos)
        return 0;
    // The header names the last stored byte, so the count is one more: "bytes=0-262143" gives
    // 262144. Unreadable text gives -1 + 1 = 0, which starts again from the beginning.
    return parse_int_text(range.substr(dash + 1)).value_or(-1) + 1;
}

} // namespace

// Uploads one file through a resumable session and returns its Drive id. The steps are: find the
// folder, look for a file to replace, check the space, open the session, then send chunks until
// Drive answers with something other than 308. Problems with Drive or the file end as
// DriveApiError.
std::string DriveBackupManager::upload_backup(const fs::path& local_path,
                                              const std::string& folder_name,
                                              bool update_if_exists,
                                              const ProgressCallback& progress_callback,
                                              const StageCallback& stage_callback,
                                              std::int64_t chunk_size)
{
    m_impl->require_authorized();
    std::error_code ec;
    if (local_path.empty() || !fs::exists(local_path, ec))
        throw DriveApiError("File locale non trovato per upload.");
    if (fs::is_directory(local_path, ec))
        throw DriveApiError("Il path di upload è una cartella, serve un file.");
    const std::string folder_id = ensure_folder(folder_name);
    const std::string name = local_path.filename().string();
    const auto size = fs::file_size(local_path, ec);
    const std::int64_t total = ec ? 0 : static_cast<std::int64_t>(size);
    std::string existing_id;
    std::int64_t existing_size = 0;
    if (update_if_exists)
        std::tie(existing_id, existing_size) = m_impl->find_same_named(folder_id, name);

    std::optional<std::map<std::string, std::int64_t>> quota;
    // The quota check is a help, not a condition: if it cannot be read the upload goes on, and
    // Drive itself refuses when space runs out.
    try {
        quota = get_storage_quota();
    } catch (const std::exception& e) {
        logger()->debug("Drive: quota non letta prima dell'upload: {}", e.what());
    }
    if (quota) {
        const std::int64_t free = (*quota)["free"];
        // Replacing a file needs just the growth: 120 MiB over an existing 100 MiB asks for 20
        // MiB, and a smaller file asks for 0.
        const std::int64_t needed =
            existing_id.empty() ? total : std::max<std::int64_t>(0, total - existing_size);
        if (free > 0 && needed > free)
            throw DriveApiError(
                "Spazio Google Drive insufficiente.\nFile da caricare: " +
                format_size(static_cast<double>(total)) +
                ".\nSpazio libero su Drive: " + format_size(static_cast<double>(free)) +
                ".\nSpazio aggiuntivo richiesto: " + format_size(static_cast<double>(needed)) +
                ".\n\nLibera spazio su Google Drive, svuota il cestino, elimina vecchi backup "
                "cloud oppure collega un account con piu' spazio.");
    }
    auto report = [&](int percent, double speed, std::int64_t done) {
        if (!progress_callback)
            return;
        // An exception from the caller's display code is swallowed, so it cannot break off a
        // running upload.
        try {
            progress_callback(percent, speed, done, total);
        } catch (...) {
        }
    };
    auto stage = [&](const std::string& text) {
        if (stage_callback) {
            try {
                stage_callback(text);
            } catch (...) {
            }
        }
    };
    stage("Upload in corso...");
    // Drive wants chunks other than the last in multiples of 256 KiB. A size from the caller is
    // used as given, so it has to keep to that.
    if (chunk_size <= 0)
        chunk_size = DEFAULT_CHUNK_SIZE;
    // The session address is a credential of its own (it takes bytes without a token): never in a text.
    std::string session_id;
    // Captures session_id by reference, since it is filled in later. The test for an empty id is
    // needed because an empty text is found everywhere and the loop would not end.
    auto hide = [&session_id](std::string text) {
        for (std::size_t at; !session_id.empty() && (at = text.find(session_id)) != std::string::npos;)
            text.replace(at, session_id.size(), "***");
        return text;
    };
    try {
        http::Request start;
        start.content_type = "application/json; charset=UTF-8";
        start.headers = {{"X-Upload-Content-Type", "application/octet-stream"},
                         {"X-Upload-Content-Length", std::to_string(total)}};
        // An update writes new content under the old id, so links to the file stay valid. The
        // empty object changes neither its name nor its folder.
        if (!existing_id.empty()) {
            logger()->info("Drive: trovato file esistente '{}' -> update ({})", name, existing_id);
            start.method = "PATCH";
            start.url = m_impl->base + "/upload/drive/v3/files/" + http::percent_encode(existing_id);
            start.body = "{}";
        } else {
            start.method = "POST";
            start.url = m_impl->base + "/upload/drive/v3/files";
            start.body = json{{"name", name}, {"parents", json::array({folder_id})}}.dump();
        }
        start.query = {{"uploadType", "resumable"}, {"fields", "id"}};
        const http::Response session = m_impl->call(start);
        const std::string session_url = session.header("location");
        // The chunks go to this address with the bearer token attached, so it must pass the same
        // test as the configured addresses.
        if (session_url.empty() || !allowed_endpoint(session_url))
            throw LocalFailure("sessione di upload senza indirizzo valido");
        if (const auto q = session_url.find('?'); q != std::string::npos)
            session_id = session_url.substr(q + 1);

        std::ifstream in(local_path, std::ios::binary);
        if (!in)
            throw LocalFailure("impossibile leggere " + local_path.string());
        report(0, 0.0, 0);
        std::int64_t done = 0;
        auto last_time = std::chrono::steady_clock::now();
        std::int64_t last_done = 0;
        std::string answer_body;
        int failures = 0;
        // At the top of each round, done is the position from which Drive expects bytes. The chunk
        // is read from the file again at that position, so a resumed upload needs no buffer of
        // what was sent before.
        while (true) {
            const std::int64_t length = std::min(chunk_size, total - done);
            std::string chunk(static_cast<std::size_t>(length), '\0');
            // Clears the stream's error flags, since a stream in a failed state would ignore the
            // seek.
            in.clear();
            in.seekg(done);
            if (length > 0 && !in.read(chunk.data(), length))
                throw LocalFailure("lettura di " + local_path.string() + " fallita");
            http::Request put;
            put.method = "PUT";
            put.url = session_url;
            put.content_type = "application/octet-stream";
            put.body = chunk;
            put.headers = {{"Content-Range",
                            length > 0 ? "bytes " + std::to_string(done) + "-" +
                                             std::to_string(done + length - 1) + "/" + std::to_string(total)
                                       : "bytes */" + std::to_string(total)}};
            http::Response response;
            try {
                response = m_impl->call(put);
            } catch (const LocalFailure& e) {
                // A broken connection: ask the session how far it got and go on from there.
                if (++failures > 5)
                    throw;
                logger()->warn("Drive: chunk interrotto, riprendo: {}", hide(e.what()));
                http::Request status;
                status.method = "PUT";
                status.url = session_url;
                status.headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
                // This request stands outside the inner try, so if it fails too the upload ends
                // with that error.
                response = m_impl->call(status);
                // Any other answer means the session had already finished before the connection
                // broke; it falls through and is taken as the final answer.
                if (response.status == 308) {
                    done = confirmed_bytes(response);
                    continue;
                }
            }
            if (response.status == 308) {
                const std::int64_t confirmed = confirmed_bytes(response);
                if (confirmed < 0 || confirmed > total)
                    throw LocalFailure("posizione di upload non valida");
                // Drive may keep less than was sent: after 0-524287 with only 0-262143 confirmed,
                // the next chunk starts at 262144.
                done = confirmed;
                const auto now = std::chrono::steady_clock::now();
                // The lower bound keeps the division defined when two chunks end at the same clock
                // reading.
                const double seconds = std::max(1e-6, std::chrono::duration<double>(now - last_time).count());
                const double speed = static_cast<double>(done - last_done) / seconds;
                last_time = now;
                last_done = done;
                const int percent = total > 0 ? std::clamp(static_cast<int>(done * 100 / total), 0, 100) : 0;
                report(percent, speed, done);
                continue;
            }
            answer_body = response.body;
            break;
        }
        report(100, 0.0, total);
        stage("Upload completato.");
        const json doc = json::parse(answer_body, nullptr, false);
        const std::string id = doc.is_object() ? json_text(doc, "id") : std::string();
        // After an update the old id is still right, so an answer without one is accepted. For a
        // new file a missing id is an error, as the caller could not find the file again.
        if (!existing_id.empty())
            return id.empty() ? existing_id : id;
        if (id.empty())
            throw LocalFailure("Upload completato ma file_id mancante.");
        return id;
    } catch (const HttpStatusFailure& e) {
        // Both handlers pass the message through hide(), since a connection error may quote the
        // session address.
        throw DriveApiError(friendly_http_error("Drive API error (upload)", hide(e.what()), e.body));
    } catch (const LocalFailure& e) {
        throw DriveApiError("Errore upload: " + hide(e.what()));
    }
}

// Lists the files of the folder, newest first, following the page tokens to the end. The folder is
// created if it does not exist, because ensure_folder does so.
std::vector<DriveFileItem> DriveBackupManager::list_backups(const std::string& folder_name, int limit)
{
    m_impl->require_authorized();
    const std::string folder_id = ensure_folder(folder_name);
    std::vector<DriveFileItem> items;
    try {
        std::string page_token;
        // The page size has to lie between 1 and 1000 for Drive, whatever limit says.
        const int page_size = std::clamp(limit, 1, 1000);
        do {
            http::Params query = {{"q", query_literal(folder_id) + " in parents and trashed = false"},
                                  {"spaces", "drive"},
                                  {"fields", "nextPageToken, files(id, name, size, modifiedTime)"},
                                  {"orderBy", "modifiedTime desc"},
                                  {"pageSize", std::to_string(page_size)}};
            if (!page_token.empty())
                query.emplace_back("pageToken", page_token);
            const json doc = m_impl->get_json("/drive/v3/files", std::move(query));
            if (doc.contains("files") && doc["files"].is_array())
                for (const auto& f : doc["files"])
                    items.push_back({json_text(f, "id"),
                                     json_text(f, "name"),
                                     json_int(f, "size"),
                                     json_text(f, "modifiedTime")});
            // The last page carries no token, so the text is empty and the loop ends.
            page_token = json_text(doc, "nextPageToken");
        } while (!page_token.empty());
    } catch (const HttpStatusFailure& e) {
        throw DriveApiError(std::string("Drive API error (list): ") + e.what());
    } catch (const LocalFailure& e) {
        throw DriveApiError(std::string("Errore list: ") + e.what());
    }
    // Pages are fetched whole and cut here; given the order, the newest files remain. A limit of 0
    // or less leaves the list uncut.
    if (limit > 0 && items.size() > static_cast<std::size_t>(limit))
        items.resize(static_cast<std::size_t>(limit));
    return items;
}

// Downloads a file in ranges into a neighbouring ".partial" file and renames it once it is
// complete. dest_path therefore changes just after a full download, and an earlier file there
// survives a failure.
fs::path DriveBackupManager::download_file(const std::string& file_id,
                                           const fs::path& dest_path,
                                           const ProgressCallback& progress_callback,
                                           const StageCallback& stage_callback,
                                           std::int64_t chunk_size)
{
    m_impl->require_authorized();
    if (file_id.empty())
        throw DriveApiError("file_id vuoto.");
    if (dest_path.empty())
        throw DriveApiError("dest_path vuoto.");
    if (chunk_size <= 0)
        chunk_size = DEFAULT_CHUNK_SIZE;
    // 0 stands for an unknown size. The download then goes by Content-Range or by the length of
    // the answers.
    std::int64_t total = 0;
    try {
        total = get_file_metadata(file_id).second;
    } catch (const std::exception& e) {
        logger()->debug("Drive: dimensione di {} non letta: {}", file_id, e.what());
    }
    auto stage = [&](const std::string& text) {
        if (stage_callback) {
            try {
                stage_callback(text);
            } catch (...) {
            }
        }
    };
    auto report = [&](int percent, double speed, std::int64_t done, std::int64_t of) {
        if (!progress_callback)
            return;
        try {
            progress_callback(percent, speed, done, of);
        } catch (...) {
        }
    };
    // Lies in the same directory as the target, so the rename stays within one file system and
    // replaces the target in one step.
    const fs::path partial = fs::path(dest_path.string() + ".partial");
    std::error_code ec;
    try {
        if (!dest_path.parent_path().empty()) {
            if (const auto made = make_directories(dest_path.parent_path()); made)
                throw LocalFailure("cartella di destinazione: " + made.message());
        }
        stage("Download in corso...");
        // An archive holds the user's data: owner-only from its first byte.
        if (const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0)
            ::close(fd);
        // The mode given to open applies to a new file; this line covers a ".partial" left from an
        // earlier run with wider permissions.
        fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, ec);
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out)
            throw LocalFailure("impossibile scrivere " + partial.string());
        report(0, 0.0, 0, total);
        // Counts the bytes written and is at the same time the start of the next range.
        std::int64_t done = 0;
        std::int64_t whole =
            total; // what Drive says the file holds, from Content-Range when metadata had none
        int last_percent = 0;
        auto last_time = std::chrono::steady_clock::now();
        std::int64_t last_done = 0;
        while (true) {
            http::Request request;
            request.url = m_impl->base + "/drive/v3/files/" + http::percent_encode(file_id);
            request.query = {{"alt", "media"}};
            // Both ends of a range are included, hence the -1: from 0 with a chunk of 1048576 it
            // reads "bytes=0-1048575".
            request.headers = {
                {"Range", "bytes=" + std::to_string(done) + "-" + std::to_string(done + chunk_size - 1)}};
            http::Response response;
            try {
                response = m_impl->call(request);
            } catch (const HttpStatusFailure& e) {
                // Happens when the length is unknown and is an exact multiple of the chunk size:
                // the last full chunk gave no sign of the end, so one more request was sent.
                if (e.status == 416 && done > 0 && whole <= 0)
                    break; // past the end of a file whose size was not given
                throw;
            }
            out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
            if (!out)
                throw LocalFailure("scrittura di " + partial.string() + " fallita");
            done += static_cast<std::int64_t>(response.body.size());
            bool last = false;
            if (response.status == 206) {
                const std::string range = response.header("content-range");
                // "bytes 0-1048575/5000000" gives 5000000. A total that is not a number leaves
                // whole as it was.
                if (const auto slash = range.rfind('/'); slash != std::string::npos)
                    if (const auto of = parse_int_text(range.substr(slash + 1)))
                        whole = *of;
                // With a known size the count decides, so a short answer in the middle simply
                // leads to another request. Without it, an answer shorter than the chunk marks the
                // end.
                last =
                    whole > 0 ? done >= whole : static_cast<std::int64_t>(response.body.size()) < chunk_size;
            } else {
                last = true; // a whole answer: the server ignored the range
            }
            // An empty answer makes no progress, so going on would ask for the same range without
            // end.
            if (response.body.empty())
                last = true;
            const auto now = std::chrono::steady_clock::now();
            const double seconds = std::max(1e-6, std::chrono::duration<double>(now - last_time).count());
            const double speed = static_cast<double>(done - last_done) / seconds;
            last_time = now;
            last_done = done;
            const std::int64_t of = total > 0 ? total : whole;
            const int percent =
                of > 0 ? std::clamp(static_cast<int>(done * 100 / of), 0, 100) : (last ? 100 : 0);
            // Reports go out when the whole percentage changes, so many small chunks do not flood
            // the caller.
            if (percent != last_percent) {
                last_percent = percent;
                logger()->debug("Download {}: {}% ({})", file_id, percent, format_speed(speed));
                report(percent, speed, done, total);
            }
            if (last)
                break;
        }
        // Closing writes out what is still buffered, and a full disk may show up just here. It is
        // therefore tested before the file gets its final name.
        out.close();
        if (!out)
            throw LocalFailure("scrittura di " + partial.string() + " fallita");
        const std::int64_t expected = total > 0 ? total : whole;
        // Catches a transfer that stopped early, for instance on an empty answer, before the short
        // file could replace a good one.
        if (expected > 0 && done != expected)
            throw LocalFailure("download incompleto: " + std::to_string(done) + " di " +
                               std::to_string(expected) + " byte");
        fs::rename(partial, dest_path, ec);
        if (ec)
            throw LocalFailure("impossibile rinominare in " + dest_path.string() + ": " + ec.message());
        const std::int64_t size = total > 0 ? total : done;
        report(100, 0.0, size, size);
        stage("Download completato.");
        return dest_path;
    } catch (const HttpStatusFailure& e) {
        // The error code overload does not throw, so a failed removal cannot hide the error being
        // reported.
        fs::remove(partial, ec);
        throw DriveApiError(std::string("Drive API error (download): ") + e.what());
    } catch (const LocalFailure& e) {
        fs::remove(partial, ec);
        throw DriveApiError(std::string("Errore download: ") + e.what());
    }
}

} // namespace qv::backup::gdrive
