#pragma once

// qv-stream-harness for the stream benchmarks: started on a data root of its own with a file posted to its
// simulated channel, ended by its process id; and plain loopback HTTP/1.1 clients for it.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/interop.h"
#include "support/test_data.h"

namespace qv::bench {

namespace fs = std::filesystem;

inline int connect_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/// One keep-alive HTTP/1.1 connection that reads each answer's body and drops it.
class Connection
{
public:
    explicit Connection(std::uint16_t port)
        : m_fd(connect_loopback(port))
        , m_buffer(256u << 10)
    {
        if (m_fd < 0)
            throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port));
    }

    ~Connection() { ::close(m_fd); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct Answer
    {
        int status = 0;
        std::size_t length = 0;
        double first_byte_seconds = 0; // from the request's send to the first body byte
    };

    /// GET `target` (with a Range header when `range` is not empty); the body's length.
    std::size_t get(const std::string& target, const std::string& range)
    {
        return timed_get(target, range).length;
    }

    /// A GET that must succeed (2xx).
    Answer timed_get(const std::string& target, const std::string& range)
    {
        const auto answer = exchange(target, range);
        if (answer.status / 100 != 2)
            throw std::runtime_error("answer " + std::to_string(answer.status) + " for " + target);
        return answer;
    }

    /// A GET whatever its answer; the body is read and dropped.
    Answer exchange(const std::string& target, const std::string& range)
    {
        const auto sent_at = std::chrono::steady_clock::now();
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!range.empty())
            request += "Range: bytes=" + range + "\r\n";
        request += "\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const auto n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
        std::string head;
        std::size_t end = std::string::npos;
        while (end == std::string::npos) {
            const auto n = read_some();
            head.append(m_buffer.data(), n);
            end = head.find("\r\n\r\n");
        }
        std::size_t body = head.size() - (end + 4);
        head.resize(end + 2);
        if (head.compare(0, 9, "HTTP/1.1 ") != 0)
            throw std::runtime_error("answer: " + head.substr(0, head.find('\r')));
        Answer answer;
        answer.status = std::stoi(head.substr(9, 3));
        answer.length = content_length(head);
        if (body == 0 && answer.length > 0)
            body += read_some();
        answer.first_byte_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
        while (body < answer.length)
            body += read_some();
        if (body != answer.length)
            throw std::runtime_error("body past its Content-Length");
        return answer;
    }

private:
    std::size_t read_some()
    {
        const auto n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n <= 0)
            throw std::runtime_error("the server closed the connection");
        return static_cast<std::size_t>(n);
    }

    static std::size_t content_length(const std::string& head)
    {
        std::string lower = head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos)
            throw std::runtime_error("no Content-Length");
        return std::stoull(lower.substr(at + 17));
    }

    int m_fd;
    std::vector<char> m_buffer;
};

/// A free loopback port: bound once by the kernel's choice, then released for the server.
inline std::uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Server
{
    std::uint16_t port = 0;
    std::string target;
};

/// `size` bytes no layer can compress or guess.
inline void write_random_file(const fs::path& file, std::size_t size)
{
    constexpr std::size_t kPiece = 1u << 20; // the file is a whole number of pieces
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(35);
    std::vector<std::uint64_t> piece(kPiece / sizeof(std::uint64_t));
    for (std::size_t at = 0; at < size; at += kPiece) {
        for (auto& word : piece)
            word = random();
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(kPiece));
    }
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

inline void wait_listening(std::uint16_t port, const std::string& why)
{
    for (int i = 0; i < 300; ++i) {
        if (const int fd = connect_loopback(port); fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(why);
}

// Programs that start no harness (they define no QV_STREAM_HARNESS_EXE) use only the clients above.
#ifdef QV_STREAM_HARNESS_EXE
/// qv-stream-harness on its own data root under `dir`, streaming `file` from its simulated channel
/// (`extra` adds the simulator's latency and cap); ended by its process id.
class Harness
{
public:
    Harness(const fs::path& dir, const fs::path& file, const std::vector<std::string>& extra)
    {
        fs::create_directories(dir / "data");
        std::vector<std::string> argv{QV_STREAM_HARNESS_EXE,
                                      "--data-root",
                                      (dir / "data").string(),
                                      "--port",
                                      "0",
                                      "--fixture",
                                      "--bots",
                                      "3",
                                      "--register-bots",
                                      "--post",
                                      file.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_program = std::make_unique<qv::test::BackgroundProgram>(argv, dir / "harness");
        m_out = dir / "harness.out";
        server = link(m_out);
    }

    /// What it printed so far (its links, catalogue links, ...).
    [[nodiscard]] std::string output() const { return qv::test::read_text_file(m_out); }

    [[nodiscard]] int pid() const { return m_program->pid(); }

    Server server;

private:
    /// The stream link the harness prints once it listens and has posted the file.
    Server link(const fs::path& out)
    {
        const std::string prefix = "link http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = qv::test::read_text_file(out);
            if (const auto at = text.find(prefix); at != std::string::npos) {
                const auto end = text.find('\n', at);
                if (end != std::string::npos) {
                    const std::string rest = text.substr(at + prefix.size(), end - at - prefix.size());
                    const auto slash = rest.find('/');
                    return {static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash))), rest.substr(slash)};
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the harness printed no link: " + m_program->errors());
    }

    std::unique_ptr<qv::test::BackgroundProgram> m_program;
    fs::path m_out;
};

#endif

} // namespace qv::bench
