/*
 * Builds and parses the texts of the activation protocol and runs the blocking client that asks a
 * running instance to come forward. request_activation loops: tcp_activate reads the activation
 * file, checks its pid and exchanges one token-bearing line, and when that fails
 * local_socket_activate tries the two local sockets. The listener uses the same helpers for its
 * socket paths, file text, token and replies, so a change to a format here moves both ends
 * together. No state is kept between calls: the file is read again on each attempt, so an endpoint
 * published while the client waits is still found.
 */
#include "launcher/activation_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QLocalSocket>
#include <QString>

#include "base/crypto/digest.h"
#include "base/fd.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "launcher/boot_log.h"
#include "launcher/process_tools.h"
#include "storage/data_root.h"

namespace qv::launcher {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bounds the connect and each wait for room to send separately, but the reading of the answer as a
// whole.
constexpr int kTcpTimeoutMs = 1200;
constexpr int kLocalTimeoutMs = 500;

// An empty expected token matches nothing, not even an empty given one, so a listener whose token
// could not be generated denies every TCP request.
bool token_matches(std::string_view given, std::string_view expected)
{
    return !expected.empty() && crypto::constant_time_equal(given, expected);
}

/// UTF-8 decoded with bad bytes dropped, trimmed, lower-cased.
std::string normalise_answer(const std::string& raw)
{
    QString text = QString::fromUtf8(raw.data(), static_cast<int>(raw.size()));
    text.remove(QChar(QChar::ReplacementCharacter));
    return qv::text::to_lower_ascii(text.trimmed().toStdString());
}

// True also when poll reports only an error or a hang-up, so the caller's next socket call must
// find out which it was. A signal restarts the wait with the full timeout.
bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

/// Connects, sends `line` and returns the answer (at most 128 bytes; empty when the read fails).
std::string tcp_exchange(const std::string& host, int port, const std::string& line)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        throw std::runtime_error(::gai_strerror(rc));
    // Frees the address list on every way out, the throws below included. Only its first entry is
    // tried.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // Non-blocking, so that connect, send and recv never hang and every wait goes through wait_fd
    // with a limit.
    Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    // On a non-blocking socket EINPROGRESS means the connection is still being made, not that it
    // failed.
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            throw std::system_error(errno, std::generic_category(), "connect");
        if (!wait_fd(fd.get(), POLLOUT, kTcpTimeoutMs))
            throw std::runtime_error("connect timed out");
        // Becoming writable only says the attempt has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "connect");
    }
    // send may take only part of the line, so the loop goes on from the first unsent byte; EAGAIN
    // and EINTR just lead to another wait.
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!wait_fd(fd.get(), POLLOUT, kTcpTimeoutMs))
            throw std::runtime_error("send timed out");
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "send");
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    // One deadline for the whole answer: a peer that sends a byte at a time cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTcpTimeoutMs);
    char buffer[128];
    while (answer.size() < sizeof buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_fd(fd.get(), POLLIN, static_cast<int>(left.count())))
            break;
        // Asks only for what is still missing from 128 bytes: with 100 already held, at most 28
        // more are read.
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer - answer.size(), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.find('\n') != std::string::npos)
            break;
    }
    return answer;
}

// A file that cannot be opened gives empty text, which parse_activation_info then rejects as not
// being JSON.
std::string read_text(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string pid_text(long pid)
{
    return pid > 0 ? std::to_string(pid) : std::string("-");
}

// The first name that accepts a connection ends the search. The listener acts on the connection
// itself and does not read the word sent, so its "ok" is not waited for here.
bool local_socket_activate(const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(name));
        if (!socket.waitForConnected(kLocalTimeoutMs)) {
            boot_line("activation server non raggiunto: " + fs::path(name).filename().string());
            continue;
        }
        socket.write("activate");
        socket.flush();
        socket.waitForBytesWritten(kLocalTimeoutMs);
        socket.disconnectFromServer();
        boot_line("activation request inviata via " + fs::path(name).filename().string());
        return true;
    }
    return false;
}

} // namespace

// The names depend on the resolved path alone, so client and listener meet only when both start
// from the same data root. Sixteen hex digits are the first 8 of the digest's 20 bytes.
std::vector<std::string> local_socket_names(const fs::path& root_dir)
{
    const fs::path resolved = storage::resolved_path(root_dir);
    const QString native = QDir::toNativeSeparators(QString::fromStdString(resolved.string()));
    const std::string d = crypto::to_hex(crypto::sha1(native.toStdString())).substr(0, 16);
    return {"quiverly-" + d, "quiverly-main-" + d};
}

std::vector<std::string> local_socket_paths(const fs::path& root_dir)
{
    const fs::path resolved = storage::resolved_path(root_dir);
    std::vector<std::string> out;
    for (const auto& name : local_socket_names(root_dir))
        out.push_back((resolved / name).string());
    return out;
}

// The comparison is exact: "LOCALHOST" or an empty host also becomes 127.0.0.1.
std::string activation_host(std::string_view host)
{
    if (host == "::1" || host == "localhost" || host == "127.0.0.1")
        return std::string(host);
    return "127.0.0.1";
}

std::optional<ActivationInfo> parse_activation_info(std::string_view json_text)
{
    // With exceptions switched off, broken JSON comes back as a discarded value, tested next.
    const json doc = json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    // A missing field or one of the wrong type keeps its default and does not reject the file;
    // tcp_activate decides what it can do without.
    ActivationInfo info;
    if (auto it = doc.find("pid"); it != doc.end() && it->is_number_integer())
        info.pid = it->get<long>();
    if (auto it = doc.find("host"); it != doc.end() && it->is_string())
        info.host = it->get<std::string>();
    // An integer outside 1 to 65535 leaves the port at 0, while text is clamped: 70000 gives 0,
    // "70000" gives 65535, "abc" gives 0.
    if (auto it = doc.find("port"); it != doc.end()) {
        if (it->is_number_integer() && it->get<long>() > 0 && it->get<long>() <= 65535)
            info.port = it->get<int>();
        else if (it->is_string())
            info.port =
                static_cast<int>(std::clamp<long>(std::atol(it->get<std::string>().c_str()), 0, 65535));
    }
    if (auto it = doc.find("token"); it != doc.end() && it->is_string())
        info.token = it->get<std::string>();
    return info;
}

std::string activation_request_line(std::string_view token)
{
    nlohmann::ordered_json request;
    request["cmd"] = "activate";
    request["token"] = std::string(token);
    // dump writes everything on one line and escapes line feeds inside the token, so the one added
    // here is the only one and marks the end of the request.
    return request.dump() + "\n";
}

namespace {

/// A JSON member as text: a string as it is, a missing member or null as empty, anything else in JSON form.
std::string member_text(const json& doc, const char* name)
{
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

} // namespace

std::string activation_reply(std::string_view request, std::string_view expected_token)
{
    const std::string_view text = text::trim_ascii(request);
    if (text.empty())
        return "denied";
    // Only a JSON object is judged as JSON; broken JSON, arrays and numbers are judged by their text.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) {
        // member_text turns other JSON types into text, so a numeric token 123 is compared as
        // "123". The command may be in any case, the token may not.
        const bool ok = qv::text::to_lower_ascii(member_text(doc, "cmd")) == "activate" &&
                        token_matches(member_text(doc, "token"), expected_token);
        return ok ? "ok" : "denied";
    }
    // Unlike the JSON command, this prefix must be in lower case. "activate: abc " yields the
    // token "abc".
    constexpr std::string_view kPlain = "activate:";
    if (text.substr(0, kPlain.size()) != kPlain)
        return "denied";
    return token_matches(text::trim_ascii(text.substr(kPlain.size())), expected_token) ? "ok" : "denied";
}

std::string activation_file_text(
    long pid, int port, std::string_view token, double created_at, const std::vector<std::string>& names)
{
    nlohmann::ordered_json doc;
    doc["pid"] = pid;
    doc["host"] = "127.0.0.1";
    doc["port"] = port;
    doc["token"] = std::string(token);
    doc["created_at"] = created_at;
    doc["qlocal_names"] = names;
    // Spelled qv::json because plain json in this file is the nlohmann type.
    qv::json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    return qv::json::write(doc, style);
}

std::string new_activation_token()
{
    // Without the system's random source no token can be trusted: an empty one matches no request.
    auto bytes = crypto::random_bytes(24);
    if (!bytes.ok()) {
        boot_line("activation token non generato: " + bytes.error().message);
        return {};
    }
    return crypto::to_hex(bytes.value());
}

// The checks run from cheap to costly, and the network is used only when all have passed. Each
// failure is logged and returned as false, which lets request_activation go on to the local
// sockets.
bool tcp_activate(const fs::path& root_dir)
{
    try {
        const fs::path file = root_dir / kActivationFileName;
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            boot_line("activation tcp: file assente");
            return false;
        }
        const auto info = parse_activation_info(read_text(file));
        if (!info)
            throw std::runtime_error("activation file is not a JSON object");
        // A pid of 0 means the file named none, so the check is skipped. A dead pid shows the file
        // was left behind by an earlier run.
        if (info->pid != 0 && !process_exists(info->pid)) {
            boot_line("activation tcp: pid non vivo " + std::to_string(info->pid));
            return false;
        }
        if (info->port <= 0 || info->token.empty()) {
            boot_line("activation tcp: port/token mancanti");
            return false;
        }
        const std::string answer = normalise_answer(
            tcp_exchange(activation_host(info->host), info->port, activation_request_line(info->token)));
        // A prefix test on trimmed, lower-cased text: "OK\n" passes, while "denied", "error" and
        // an empty answer do not.
        const bool ok = answer.rfind("ok", 0) == 0;
        boot_line(std::string(ok ? "activation tcp: ok" : "activation tcp: risposta non valida") +
                  " pid=" + pid_text(info->pid) + " port=" + std::to_string(info->port));
        return ok;
    } catch (const std::exception& error) {
        boot_line(std::string("activation tcp fallita: ") + error.what());
        return false;
    }
}

bool request_activation(const fs::path& root_dir, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    const auto names = local_socket_paths(root_dir);
    for (int attempt = 1;; ++attempt) {
        if (tcp_activate(root_dir))
            return true;
        try {
            if (local_socket_activate(names))
                return true;
        } catch (const std::exception& error) {
            boot_line(std::string("activation request fallita: ") + error.what());
        }
        // Tested after the attempt, so even a zero deadline gets one full try, and a try begun in
        // time may end after the deadline.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // The pause grows with each attempt: 0.08, 0.16, 0.24, then 0.25 seconds from the fourth
        // on.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.25, 0.08 * attempt)));
    }
}

} // namespace qv::launcher
