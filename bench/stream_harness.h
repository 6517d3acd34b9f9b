#pragma once

// qv-stream-harness for the stream benchmarks: a harness on a fresh data root with files posted, ended by
// its pid; curl reads of its links; the first body byte of a range; the rate of one direct getFile
// connection of the in-process simulator (the baseline the harness's reads are compared with).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/sim_document_bed.h"
#include "support/interop.h"
#include "support/test_data.h"

namespace qv::bench {

inline constexpr std::int64_t kStreamMiB = 1048576;

using StreamClock = std::chrono::steady_clock;

inline double seconds_since(StreamClock::time_point start)
{
    return std::chrono::duration<double>(StreamClock::now() - start).count();
}

/// The simulator's network for each connection: round trip R and cap C.
struct Net
{
    int rtt_ms = 0;
    int cap_mib = 0; // MiB/s per connection

    [[nodiscard]] double cap() const { return static_cast<double>(cap_mib) * kStreamMiB; }

    [[nodiscard]] double rtt() const { return rtt_ms / 1000.0; }

    bool operator<(const Net& other) const
    {
        return std::pair(rtt_ms, cap_mib) < std::pair(other.rtt_ms, other.cap_mib);
    }
};

struct Fetch
{
    std::int64_t bytes = 0;
    double total = 0;      // seconds
    double first_byte = 0; // seconds from the request to the answer's header (curl's start transfer)
};

struct Traffic
{
    std::int64_t bytes = 0;
    std::int64_t distinct = 0;
};

/// Throughput of one direct getFile connection: 1 MiB requests, one on the wire at a time (memoised per
/// network, so every ratio of a run divides by the same figure).
inline double direct_rate(const std::filesystem::path& root, Net net)
{
    constexpr std::int64_t kDirectSize = 32 * kStreamMiB; // enough for a steady rate of one connection
    static std::map<Net, double> rates;
    if (const auto found = rates.find(net); found != rates.end())
        return found->second;
    SimDocumentBed bed(root / "direct",
                       mtproto::sim::LatencyModel{
                           std::chrono::milliseconds(net.rtt_ms), std::chrono::milliseconds(0), net.cap()},
                       kDirectSize);
    auto connection = bed.run(bed.client->open_media_connection(bed.dc_id));
    const auto start = StreamClock::now();
    const auto bytes = bed.run(
        [](mtproto::MediaConnection& media, mtproto::FileLocation location) -> mtproto::Task<std::int64_t> {
            std::int64_t total = 0;
            for (std::int64_t offset = 0; offset < kDirectSize; offset += kStreamMiB) {
                const auto part = co_await media.get_file_part(
                    location, offset, static_cast<std::int32_t>(kStreamMiB), std::chrono::seconds(60));
                total += static_cast<std::int64_t>(part.size());
            }
            co_return total;
        }(*connection, mtproto::FileLocation(bed.location)));
    const double rate = static_cast<double>(bytes) / seconds_since(start);
    bed.run(connection->close());
    rates.emplace(net, rate);
    return rate;
}

/// One qv-stream-harness on a fresh data root with `posts` posted (one link each, in order); ended by
/// its pid.
class StreamHarness
{
public:
    StreamHarness(std::filesystem::path root,
                  const std::string& tag,
                  int bots,
                  Net net,
                  const std::vector<std::filesystem::path>& posts)
        : m_root(std::move(root))
        , m_data(m_root / ("data-" + tag))
        , m_log(m_root / ("harness-" + tag))
    {
        std::filesystem::remove_all(m_data);
        std::filesystem::create_directories(m_data);
        std::vector<std::string> argv{QV_STREAM_HARNESS_EXE,
                                      "--data-root",
                                      m_data.string(),
                                      "--port",
                                      "0",
                                      "--fixture",
                                      "--bots",
                                      std::to_string(bots),
                                      "--max-stream-bots",
                                      std::to_string(bots),
                                      "--refresh-cache",
                                      "--rtt-ms",
                                      std::to_string(net.rtt_ms),
                                      "--cap-kib",
                                      std::to_string(net.cap_mib * 1024),
                                      "--traffic-report"};
        for (const auto& post : posts) {
            argv.emplace_back("--post");
            argv.push_back(post.string());
        }
        m_program = std::make_unique<qv::test::BackgroundProgram>(argv, m_log);
        const auto deadline = StreamClock::now() + std::chrono::minutes(10);
        while (links.size() < posts.size()) {
            links = lines_after("link ");
            if (StreamClock::now() > deadline)
                throw std::runtime_error("the harness printed too few links: " + m_program->errors());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        link = links.front();
    }

    ~StreamHarness()
    {
        (void)m_program->stop();
        std::error_code ec;
        std::filesystem::remove_all(m_data, ec);
    }

    StreamHarness(const StreamHarness&) = delete;
    StreamHarness& operator=(const StreamHarness&) = delete;

    /// GET of `of` (a Range when `range` is not empty) read to its end by curl.
    [[nodiscard]] Fetch get(const std::string& of, const std::string& range, const std::string& tag) const
    {
        std::vector<std::string> argv{
            "curl",
            "-sS",
            "--max-time",
            "900",
            "-o",
            "/dev/null",
            "-w",
            "%{http_code} %{size_download} %{time_total} %{time_pretransfer} %{time_starttransfer}"};
        if (!range.empty()) {
            argv.push_back("-r");
            argv.push_back(range);
        }
        argv.push_back(of);
        const auto run =
            qv::test::run_program(argv, m_root / ("curl-" + tag + ".log"), std::chrono::minutes(16));
        std::istringstream words(run.output);
        int code = 0;
        double pretransfer = 0;
        Fetch out;
        if (run.exit_code != 0 ||
            !(words >> code >> out.bytes >> out.total >> pretransfer >> out.first_byte) || code / 100 != 2)
            throw std::runtime_error("curl " + range + ": " + run.output);
        out.first_byte -= pretransfer;
        return out;
    }

    [[nodiscard]] Fetch get(const std::string& range, const std::string& tag) const
    {
        return get(link, range, tag);
    }

    /// Stops the harness; what the simulator answered to getFile meanwhile (printed as it stops).
    [[nodiscard]] Traffic stop()
    {
        (void)m_program->stop();
        const auto reports = lines_after("getfile ");
        std::istringstream words(reports.empty() ? std::string() : "getfile " + reports.front());
        std::string word, calls, bytes, distinct;
        if (!(words >> word >> calls >> bytes >> distinct))
            throw std::runtime_error("the harness printed no traffic report");
        const auto value = [](const std::string& pair) {
            return std::stoll(pair.substr(pair.find('=') + 1));
        };
        return Traffic{value(bytes), value(distinct)};
    }

    std::string link; // the first post's
    std::vector<std::string> links;

private:
    /// The rest of every output line that begins with `prefix`, in order.
    [[nodiscard]] std::vector<std::string> lines_after(const std::string& prefix) const
    {
        std::istringstream lines(qv::test::read_text_file(m_log.string() + ".out"));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        }
        return out;
    }

    std::filesystem::path m_root;
    std::filesystem::path m_data;
    std::filesystem::path m_log;
    std::unique_ptr<qv::test::BackgroundProgram> m_program;
};

/// Seconds from sending a GET of `link` with a Range to the arrival of the first byte of the answer's body
/// (curl's start-transfer time is the header's, which the server sends before it has any byte).
inline double first_body_byte(const std::string& link, const std::string& range)
{
    const std::string prefix = "http://127.0.0.1:";
    const auto slash = link.find('/', prefix.size());
    if (link.rfind(prefix, 0) != 0 || slash == std::string::npos)
        throw std::runtime_error("not a loopback link: " + link);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(link.substr(prefix.size()))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot connect to " + link);
    }
    const std::string request = "GET " + link.substr(slash) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range +
                                "\r\nConnection: close\r\n\r\n";
    const auto start = StreamClock::now();
    std::string head;
    bool sent =
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buffer[4096];
    while (sent) {
        const auto end = head.find("\r\n\r\n");
        if (end != std::string::npos && head.size() > end + 4)
            break;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            sent = false;
        else
            head.append(buffer, static_cast<std::size_t>(n));
    }
    const double seconds = seconds_since(start);
    ::close(fd); // the rest of the body is not wanted: the server sees the player leave
    if (!sent || head.compare(0, 12, "HTTP/1.1 206") != 0)
        throw std::runtime_error("no partial answer for " + range + ": " + head.substr(0, head.find('\r')));
    return seconds;
}

} // namespace qv::bench
