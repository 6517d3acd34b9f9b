// Multi-bot raw streaming in real time: qv-stream-harness (pool, scheduler and streamer over the simulated
// Telegram, each connection with round trip R and cap C) serves a posted video over loopback HTTP and curl
// reads it as a player would. Figures, each measured in this run:
//   - a sequential read of the whole video over N = 1, 2, 3, 4 and 8 bots, as a ratio to N direct getFile
//     connections (one 1 MiB request on the wire at a time, the in-process simulator at the same R and C)
//     and to the target 0.8 × N × C; at R = 20 ms, C = 4 MiB/s, and beside it at R = 100 ms, C = 6 MiB/s;
//   - a seek with 3 bots: the first byte of the body against 2R + 1 MiB / C;
//   - 16 concurrent ranges of one video: the bytes getFile answered over the distinct bytes among them.
// The streamer's bot maximum is raised to N above 3 through the harness's --max-stream-bots.
//   qv_stream_bench                                    all (several minutes: the reads are capped)
//   QV_STREAM_BENCH_MIB=64 qv_stream_bench             a smaller video for a quick look
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_dir.h"
#include "bench/sim_document_bed.h"
#include "support/interop.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kDirectSize = 32 * kMiB; // enough for a steady rate of one connection

struct Net
{
    int rtt_ms = 0;
    int cap_mib = 0; // MiB/s per connection

    [[nodiscard]] double cap() const { return static_cast<double>(cap_mib) * kMiB; }

    [[nodiscard]] double rtt() const { return rtt_ms / 1000.0; }

    bool operator<(const Net& other) const
    {
        return std::pair(rtt_ms, cap_mib) < std::pair(other.rtt_ms, other.cap_mib);
    }
};

std::int64_t video_size()
{
    const char* mib = std::getenv("QV_STREAM_BENCH_MIB");
    const std::int64_t value = mib ? std::atoll(mib) : 256;
    return std::max<std::int64_t>(16, value) * kMiB;
}

const fs::path& root()
{
    return qv::bench::bench_dir("qv_stream_bench");
}

/// The video every harness posts, written once.
const fs::path& video()
{
    static const fs::path file = [] {
        fs::create_directories(root() / "in");
        auto path = root() / "in" / "film.mkv";
        qv::bench::write_noise_file(path, video_size(), 7);
        return path;
    }();
    return file;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Throughput of one direct getFile connection: 1 MiB requests, one on the wire at a time (memoised per
/// network, so every ratio of a run divides by the same figure).
double direct_rate(Net net)
{
    static std::map<Net, double> rates;
    if (const auto found = rates.find(net); found != rates.end())
        return found->second;
    qv::bench::SimDocumentBed bed(root() / "direct",
                                  mtproto::sim::LatencyModel{std::chrono::milliseconds(net.rtt_ms),
                                                             std::chrono::milliseconds(0),
                                                             net.cap()},
                                  kDirectSize);
    auto connection = bed.run(bed.client->open_media_connection(bed.dc_id));
    const auto start = Clock::now();
    const auto bytes = bed.run(
        [](mtproto::MediaConnection& media, mtproto::FileLocation location) -> mtproto::Task<std::int64_t> {
            std::int64_t total = 0;
            for (std::int64_t offset = 0; offset < kDirectSize; offset += kMiB) {
                const auto part = co_await media.get_file_part(
                    location, offset, static_cast<std::int32_t>(kMiB), std::chrono::seconds(60));
                total += static_cast<std::int64_t>(part.size());
            }
            co_return total;
        }(*connection, mtproto::FileLocation(bed.location)));
    const double rate = static_cast<double>(bytes) / seconds_since(start);
    bed.run(connection->close());
    rates.emplace(net, rate);
    return rate;
}

struct Fetch
{
    std::int64_t bytes = 0;
    double total = 0;      // seconds
    double first_byte = 0; // seconds from the request to the first body byte
};

struct Traffic
{
    std::int64_t bytes = 0;
    std::int64_t distinct = 0;
};

/// One qv-stream-harness on a fresh data root with the video posted; ended by its pid.
class Harness
{
public:
    Harness(const std::string& tag, int bots, Net net)
        : m_data(root() / ("data-" + tag))
        , m_log(root() / ("harness-" + tag))
    {
        fs::remove_all(m_data);
        fs::create_directories(m_data);
        m_program = std::make_unique<qv::test::BackgroundProgram>(
            std::vector<std::string>{QV_STREAM_HARNESS_EXE,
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
                                     "--traffic-report",
                                     "--post",
                                     video().string()},
            m_log);
        link = wait_for_line("link ").substr(5);
    }

    ~Harness()
    {
        (void)m_program->stop();
        std::error_code ec;
        fs::remove_all(m_data, ec);
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    /// GET of the link (a Range when `range` is not empty) read to its end by curl.
    [[nodiscard]] Fetch get(const std::string& range, const std::string& tag) const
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
        argv.push_back(link);
        const auto run =
            qv::test::run_program(argv, root() / ("curl-" + tag + ".log"), std::chrono::minutes(16));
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

    /// Stops the harness; what the simulator answered to getFile meanwhile (printed as it stops).
    [[nodiscard]] Traffic stop()
    {
        (void)m_program->stop();
        std::istringstream words(line_starting("getfile "));
        std::string word, calls, bytes, distinct;
        if (!(words >> word >> calls >> bytes >> distinct))
            throw std::runtime_error("the harness printed no traffic report");
        const auto value = [](const std::string& pair) {
            return std::stoll(pair.substr(pair.find('=') + 1));
        };
        return Traffic{value(bytes), value(distinct)};
    }

    std::string link;

private:
    [[nodiscard]] std::string line_starting(const std::string& prefix) const
    {
        std::istringstream lines(qv::test::read_text_file(m_log.string() + ".out"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0)
                return line;
        }
        return {};
    }

    std::string wait_for_line(const std::string& prefix) const
    {
        const auto deadline = Clock::now() + std::chrono::minutes(10);
        while (Clock::now() < deadline) {
            if (auto line = line_starting(prefix); !line.empty())
                return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the harness printed no " + prefix + "line: " + m_program->errors());
    }

    fs::path m_data;
    fs::path m_log;
    std::unique_ptr<qv::test::BackgroundProgram> m_program;
};

/// Seconds from sending a GET of `link` with a Range to the arrival of the first byte of the answer's body
/// (curl's start-transfer time is the header's, which the server sends before it has any byte).
double first_body_byte(const std::string& link, const std::string& range)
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
    const auto start = Clock::now();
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

Net net_of(const benchmark::State& state, int first)
{
    return Net{static_cast<int>(state.range(first)), static_cast<int>(state.range(first + 1))};
}

// Args: R ms, C MiB/s.
void BM_DirectGetFile(benchmark::State& state)
{
    const Net net = net_of(state, 0);
    for (auto _ : state) {
        const auto start = Clock::now();
        const double rate = direct_rate(net);
        state.SetIterationTime(seconds_since(start));
        const double ceiling = kMiB / (net.rtt() + kMiB / net.cap());
        state.counters["MiB/s"] = rate / kMiB;
        state.counters["ratio_to_ceiling"] = rate / ceiling;
    }
}

// Args: N bots, R ms, C MiB/s.
void BM_SequentialRead(benchmark::State& state)
{
    const int bots = static_cast<int>(state.range(0));
    const Net net = net_of(state, 1);
    const double direct = direct_rate(net);
    for (auto _ : state) {
        Harness harness("seq" + std::to_string(bots), bots, net);
        const auto fetch = harness.get("", "seq");
        if (fetch.bytes != video_size())
            state.SkipWithError("the read was short");
        state.SetIterationTime(fetch.total);
        const double rate = static_cast<double>(fetch.bytes) / fetch.total;
        state.counters["MiB/s"] = rate / kMiB;
        state.counters["ratio_to_N_direct"] = rate / (bots * direct);
        state.counters["ratio_to_target"] = rate / (0.8 * bots * net.cap());
        state.counters["header_s"] = fetch.first_byte; // curl: the header, not the first body byte
    }
}

// A player's first range at 0, then seeks deep into the video on the warm session; 3 bots, R 20 ms, C 4
// MiB/s.
void BM_SeekFirstByte(benchmark::State& state)
{
    const Net net{20, 4};
    const double bound = 2 * net.rtt() + kMiB / net.cap();
    for (auto _ : state) {
        Harness harness("seek", 3, net);
        (void)harness.get("0-" + std::to_string(2 * kMiB - 1), "seek-start");
        double worst = 0, sum = 0;
        constexpr int kSeeks = 5;
        for (int i = 1; i <= kSeeks; ++i) {
            const std::int64_t at = video_size() * i / (kSeeks + 1) + 12345;
            const double first =
                first_body_byte(harness.link, std::to_string(at) + "-" + std::to_string(at + 2 * kMiB - 1));
            worst = std::max(worst, first);
            sum += first;
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the range ends before the next
        }
        state.SetIterationTime(sum / kSeeks);
        state.counters["first_byte_s"] = sum / kSeeks;
        state.counters["worst_s"] = worst;
        state.counters["bound_s"] = bound;
        state.counters["ratio_to_bound"] = sum / kSeeks / bound;
    }
}

// 16 ranges of one player over one region of the video (8 MiB each, 1 MiB apart); 3 bots. The first
// starts alone and the other 15 together a second later, on the bots it published in the session (ranges
// that start before any is published race for the same leases, and all but one are refused).
void BM_ConcurrentRanges(benchmark::State& state)
{
    constexpr int kRanges = 16;
    constexpr std::int64_t kLength = 8 * kMiB;
    for (auto _ : state) {
        Harness harness("concurrent", 3, Net{20, 4});
        std::vector<std::thread> players;
        std::vector<Fetch> fetched(kRanges);
        std::vector<std::string> failures(kRanges);
        const auto start = Clock::now();
        for (int i = 0; i < kRanges; ++i) {
            if (i == 1)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            players.emplace_back([&, i] {
                const std::int64_t at = i * kMiB;
                try {
                    fetched[static_cast<std::size_t>(i)] =
                        harness.get(std::to_string(at) + "-" + std::to_string(at + kLength - 1),
                                    "range" + std::to_string(i));
                } catch (const std::exception& e) {
                    failures[static_cast<std::size_t>(i)] = e.what();
                }
            });
        }
        for (auto& player : players)
            player.join();
        state.SetIterationTime(seconds_since(start));
        std::string failed;
        for (int i = 0; i < kRanges; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (failed.empty() && (!failures[at].empty() || fetched[at].bytes != kLength))
                failed = "range " + std::to_string(i) + ": " + failures[at] + " " +
                         std::to_string(fetched[at].bytes);
        }
        if (!failed.empty())
            state.SkipWithError(failed.c_str());
        const auto traffic = harness.stop();
        state.counters["getfile_MiB"] = static_cast<double>(traffic.bytes) / kMiB;
        state.counters["distinct_MiB"] = static_cast<double>(traffic.distinct) / kMiB;
        state.counters["getfile_over_distinct"] =
            traffic.distinct > 0 ? static_cast<double>(traffic.bytes) / traffic.distinct : 0;
    }
}

BENCHMARK(BM_DirectGetFile)
    ->Args({20, 4})
    ->Args({100, 6})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SequentialRead)
    ->ArgsProduct({{1, 2, 3, 4, 8}, {20}, {4}})
    ->ArgsProduct({{1, 2, 3, 4, 8}, {100}, {6}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SeekFirstByte)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentRanges)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
