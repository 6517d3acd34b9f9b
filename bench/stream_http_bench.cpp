// The stream routes of qv-stream-harness (simulated Telegram at latency 0, no bandwidth cap, three stream
// bots registered as checked: as many as one video stream reads with, so the player's session never
// looks for more) against
// nginx-light serving the same 100 MiB file from disk (2 workers, sendfile on), both on loopback and
// measured in the same run and in turn: random 1 MiB ranges over 16 keep-alive connections per server,
// and whole sequential reads. The ratios printed at the end read as our throughput relative to nginx's;
// the target is at least 0.9, with and without the background load below.
//
// A whole read takes 13-20 ms, and what it takes depends mostly on which processors the client and the
// sending thread run on (the same thread pair on one processor costs about twice as much; some pairs of
// this VM's processors are slower than others), for either server. So during the sequential reads the
// client runs on one processor of its own, the background load on all the others, and for each pair the
// threads of both servers on the same three of those, drawn afresh: the scheduler keeps a busy thread on
// the processor it first ran on, so with both servers free on all of them one draw decided a whole run
// (medians of 0.65 and of 1.40 from one build) where the median is meant to drop it. Every read opens a
// fresh connection. The client reads into a 256 KiB buffer on the heap, as a real client does: the
// allocator's mmap threshold is fixed at start, so the buffer never lands in a mapping of its own (which
// copies over twice as slowly) by the history of earlier allocations.
//
// The seek: a second harness whose simulator answers after R = 100 ms per call and carries C = 6 MiB/s
// per connection holds a 256 MiB file. After one warm range at its start, 1 MiB ranges at 60 % of the
// file are timed to their first body byte, against the first byte of the warm range itself (which also
// pays for the file's properties and the first connection); the absolute time is printed beside the
// bound 2R + 1 MiB/C.
//
// Beside them: the random ranges on our server with and without 40 clients in the background that each
// ask for the whole file and read nothing (a small receive window, never read), in alternating phases of
// the same run; the ratio (throughput beside them over throughput alone) is meant to stay at least 0.8.
//
// QV_STREAM_HTTP_BENCH_LOAD=N runs N busy threads of this process while both servers are measured (the
// same for both), for the figures on a machine that is not idle; the machine's load average is printed.
//
// Beside the ratios: how often each server's threads went to sleep and were woken again per random range
// and per MiB of the sequential reads (the voluntary context switches of every thread of the process, and
// of nginx's workers), counted from /proc over the measured phases. Each wake-up costs more the busier
// the machine is. And the processor time of each side's busiest thread (ours: the handlers' loop) per
// range and per MiB, from the threads' schedstat.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_dir.h"
#include "bench/harness_client.h"
#include "bench/ratio_reporter.h"
#include "support/interop.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Connection;
using qv::bench::free_port;
using qv::bench::Harness;
using qv::bench::Server;
using qv::bench::wait_listening;
using qv::bench::write_random_file;

constexpr std::size_t kFileSize = 100u << 20;
constexpr std::size_t kRange = 1u << 20;
constexpr std::size_t kSeekFileSize = 256u << 20;
constexpr int kSeekRttMs = 100;
constexpr int kSeekCapKib = 6 * 1024;
constexpr double kSeekBoundMs = 2.0 * kSeekRttMs + 1000.0 * 1024 / kSeekCapKib;

/// The file, the harness streaming it from its simulated channel, and nginx serving it from disk; both
/// servers are ended by their process ids.
class Bed
{
public:
    Bed()
    {
        const fs::path dir = qv::bench::bench_dir("qv_stream_http_bench") / "throughput";
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "nginx");
        const fs::path file = dir / "in" / "movie.mkv";
        write_random_file(file, kFileSize);
        m_harness = std::make_unique<Harness>(dir, file, std::vector<std::string>{});
        ours = m_harness->server;
        // A player opens with one range; its session then holds the bots the ranges that follow share.
        Connection(ours.port).get(ours.target, "0-" + std::to_string(kRange - 1));

        theirs.port = free_port();
        theirs.target = "/movie.mkv";
        const fs::path conf = dir / "nginx" / "nginx.conf";
        std::ofstream(conf) << "worker_processes 2;\ndaemon off;\npid "
                            << (dir / "nginx" / "nginx.pid").string() << ";\nerror_log "
                            << (dir / "nginx" / "error.log").string()
                            << ";\nevents { worker_connections 256; }\n"
                               "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
                               "  keepalive_timeout 600s;\n  default_type application/octet-stream;\n"
                               "  client_body_temp_path "
                            << (dir / "nginx" / "body").string()
                            << ";\n  server {\n    listen 127.0.0.1:" << theirs.port << ";\n    root "
                            << (dir / "in").string() << ";\n  }\n}\n";
        m_nginx = std::make_unique<qv::test::BackgroundProgram>(
            std::vector<std::string>{"/usr/sbin/nginx",
                                     "-p",
                                     (dir / "nginx").string(),
                                     "-e",
                                     (dir / "nginx" / "error.log").string(),
                                     "-c",
                                     conf.string()},
            dir / "nginx" / "run");
        wait_listening(theirs.port, "nginx: " + m_nginx->errors());
    }

    Server ours, theirs;

    /// The processes whose threads serve each side: the harness, and nginx's master with its workers.
    [[nodiscard]] std::vector<int> processes(bool of_ours) const
    {
        if (of_ours)
            return {m_harness->pid()};
        std::vector<int> out{m_nginx->pid()};
        std::ifstream children("/proc/" + std::to_string(out.front()) + "/task/" +
                               std::to_string(out.front()) + "/children");
        for (int child = 0; children >> child;)
            out.push_back(child);
        return out;
    }

private:
    std::unique_ptr<Harness> m_harness;
    std::unique_ptr<qv::test::BackgroundProgram> m_nginx;
};

/// Calls `read(thread_dir, tid)` for every thread of `processes` that is still there.
template <class Read> void for_each_thread(const std::vector<int>& processes, Read&& read)
{
    for (const int pid : processes) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                read(tasks + "/" + entry->d_name, std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
}

/// The voluntary context switches of every thread of `processes` so far: each is a sleep its thread
/// was woken from.
std::uint64_t wake_ups(const std::vector<int>& processes)
{
    std::uint64_t total = 0;
    for_each_thread(processes, [&total](const std::string& thread, int) {
        std::ifstream status(thread + "/status");
        for (std::string line; std::getline(status, line);) {
            constexpr std::string_view key = "voluntary_ctxt_switches:";
            if (line.rfind(key, 0) == 0)
                total += std::stoull(line.substr(key.size()));
        }
    });
    return total;
}

/// The processor time (ns) each thread of `processes` has run so far, by thread id.
std::map<int, std::uint64_t> thread_run_ns(const std::vector<int>& processes)
{
    std::map<int, std::uint64_t> out;
    for_each_thread(processes, [&out](const std::string& thread, int tid) {
        std::ifstream schedstat(thread + "/schedstat");
        std::uint64_t ns = 0;
        if (schedstat >> ns)
            out[tid] = ns;
    });
    return out;
}

/// The most processor time one thread took between two readings: the thread that bounds the server.
std::uint64_t busiest_thread_ns(const std::map<int, std::uint64_t>& before, const std::map<int, std::uint64_t>& after)
{
    std::uint64_t most = 0;
    for (const auto& [thread, ns] : after) {
        const auto it = before.find(thread);
        most = std::max(most, ns - (it == before.end() ? 0 : it->second));
    }
    return most;
}

/// Wake-ups of one side over the measured phases, the busiest thread's processor time over them, and
/// what they served.
struct WakeCount
{
    std::uint64_t wake_ups = 0;
    std::uint64_t busiest_ns = 0;
    double served = 0; // ranges, or MiB

    [[nodiscard]] double per_unit() const { return served > 0 ? static_cast<double>(wake_ups) / served : 0; }
    [[nodiscard]] double busiest_us_per_unit() const
    {
        return served > 0 ? static_cast<double>(busiest_ns) / 1000.0 / served : 0;
    }
};

WakeCount g_random_wakes[2], g_sequential_wakes[2]; // [0] ours, [1] nginx's

/// The 256 MiB file behind a simulator with the seek's latency and cap, built on first use (and removed
/// with the run's folder) so that runs filtered to the throughput figures never write it.
class SeekBed
{
public:
    SeekBed()
    {
        const fs::path dir = qv::bench::bench_dir("qv_stream_http_bench") / "seek";
        fs::create_directories(dir / "in");
        const fs::path file = dir / "in" / "film.mkv";
        write_random_file(file, kSeekFileSize);
        m_harness = std::make_unique<Harness>(
            dir,
            file,
            std::vector<std::string>{
                "--rtt-ms", std::to_string(kSeekRttMs), "--cap-kib", std::to_string(kSeekCapKib)});
        // The blob now lives in the simulator's store; the source copy is not needed any more.
        fs::remove(file);
        connection = std::make_unique<Connection>(m_harness->server.port);
    }

    static SeekBed& get()
    {
        static SeekBed bed;
        return bed;
    }

    /// The player's first range (the head of the file), once; the first byte's time.
    double warm()
    {
        if (!m_warm)
            m_warm = connection->timed_get(target(), "0-" + std::to_string(kRange - 1)).first_byte_seconds;
        return *m_warm;
    }

    [[nodiscard]] const std::string& target() const { return m_harness->server.target; }

    std::unique_ptr<Connection> connection;

private:
    std::unique_ptr<Harness> m_harness;
    std::optional<double> m_warm;
};

Bed& bed()
{
    static Bed bed;
    return bed;
}

const Server& server_of(bool ours)
{
    return ours ? bed().ours : bed().theirs;
}

/// Runs `phase` (which returns what it served and a figure) and adds its wake-ups to `count`.
template <class Phase> double counted(bool ours, WakeCount& count, const Phase& phase)
{
    const auto processes = bed().processes(ours);
    const auto before = wake_ups(processes);
    const auto ran_before = thread_run_ns(processes);
    const auto [served, figure] = phase();
    count.busiest_ns += busiest_thread_ns(ran_before, thread_run_ns(processes));
    count.wake_ups += wake_ups(processes) - before;
    count.served += served;
    return figure;
}

/// One measurement of each server, nginx's first in even rounds and ours first in odd ones, so that
/// neither always follows the other: {ours, nginx's}.
template <class Ours, class Theirs>
std::pair<double, double> in_turn(std::size_t round, const Ours& ours, const Theirs& theirs)
{
    double mine = 0, nginx = 0;
    if (round % 2 == 0) {
        nginx = theirs();
        mine = ours();
    } else {
        mine = ours();
        nginx = theirs();
    }
    return {mine, nginx};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// During a pair both servers' threads share this many processors, drawn for each pair: room for a sending
// thread beside the threads that feed it, and the same processors for both sides.
constexpr int kPlacementProcessors = 3;

std::string g_placement = "not pinned (fewer than three processors)";

/// The threads of `processes` (every task of each).
std::vector<int> threads_of(const std::vector<int>& processes)
{
    std::vector<int> out;
    for (const int pid : processes) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                out.push_back(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return out;
}

/// For its lifetime, the calling thread runs on the last processor it may use and every thread of both
/// servers on the others, the same set for both; then all of them get back the processors they had.
/// With fewer than three processors nothing is pinned.
class CpuSplit
{
public:
    CpuSplit()
    {
        CPU_ZERO(&m_before);
        if (::sched_getaffinity(0, sizeof m_before, &m_before) != 0 || CPU_COUNT(&m_before) < 3)
            return;
        int client = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_before))
                client = cpu;
        m_servers = m_before;
        CPU_CLR(client, &m_servers);
        cpu_set_t mine;
        CPU_ZERO(&mine);
        CPU_SET(client, &mine);
        if (::sched_setaffinity(0, sizeof mine, &mine) != 0)
            throw std::runtime_error("cannot pin the client thread");
        m_pinned = true;
        m_threads = threads_of(bed().processes(true));
        const auto theirs = threads_of(bed().processes(false));
        m_threads.insert(m_threads.end(), theirs.begin(), theirs.end());
        for (const int tid : m_threads) {
            // A thread that ended since it was listed serves nothing any more.
            if (::sched_setaffinity(tid, sizeof m_servers, &m_servers) != 0 && errno != ESRCH) {
                restore();
                throw std::runtime_error("cannot place server thread " + std::to_string(tid));
            }
        }
        g_placement = "client on processor " + std::to_string(client) + ", both servers on the same " +
                      std::to_string(std::min(kPlacementProcessors, CPU_COUNT(&m_servers))) +
                      " of the other " + std::to_string(CPU_COUNT(&m_servers)) + ", drawn for each pair";
    }

    ~CpuSplit() { restore(); }

    CpuSplit(const CpuSplit&) = delete;
    CpuSplit& operator=(const CpuSplit&) = delete;

    /// The servers' processors, or null when nothing is pinned.
    [[nodiscard]] const cpu_set_t* server_cpus() const { return m_pinned ? &m_servers : nullptr; }

    /// Moves every thread of both servers onto the same `count` of the servers' processors, drawn afresh
    /// by `random`: the scheduler keeps a busy thread where it first ran, so without a fresh draw one
    /// server's sending thread can sit on a slow processor for the whole run and every pair carries that
    /// one draw, where the median is meant to drop it.
    void draw_placement(std::mt19937_64& random, int count)
    {
        if (!m_pinned)
            return;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_servers))
                cpus.push_back(cpu);
        std::shuffle(cpus.begin(), cpus.end(), random);
        cpu_set_t drawn;
        CPU_ZERO(&drawn);
        for (int i = 0; i < count && i < static_cast<int>(cpus.size()); ++i)
            CPU_SET(cpus[static_cast<std::size_t>(i)], &drawn);
        // Listed again each time: a server may have started a thread since the last draw.
        auto threads = threads_of(bed().processes(true));
        const auto theirs = threads_of(bed().processes(false));
        threads.insert(threads.end(), theirs.begin(), theirs.end());
        for (const int tid : threads) {
            if (::sched_setaffinity(tid, sizeof drawn, &drawn) != 0 && errno != ESRCH)
                throw std::runtime_error("cannot place server thread " + std::to_string(tid));
            if (std::find(m_threads.begin(), m_threads.end(), tid) == m_threads.end())
                m_threads.push_back(tid);
        }
    }

private:
    void restore()
    {
        if (!m_pinned)
            return;
        ::sched_setaffinity(0, sizeof m_before, &m_before);
        for (const int tid : m_threads)
            ::sched_setaffinity(tid, sizeof m_before, &m_before);
        m_pinned = false;
    }

    cpu_set_t m_before{};
    cpu_set_t m_servers{};
    std::vector<int> m_threads;
    bool m_pinned = false;
};

/// Busy threads of the bench's own, started for a measurement and stopped after it, so both servers face
/// the same competition for the processors.
class BackgroundLoad
{
public:
    /// `cpus`: where the busy threads may run; without it, wherever this thread may.
    explicit BackgroundLoad(const cpu_set_t* cpus)
    {
        for (int i = 0, n = threads(); i < n; ++i) {
            m_threads.emplace_back([this, i, cpus] {
                if (cpus != nullptr)
                    ::sched_setaffinity(0, sizeof *cpus, cpus);
                std::uint64_t x = static_cast<std::uint64_t>(i) + 1;
                while (!m_stop.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 4096; ++k)
                        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                    m_sink.fetch_add(x & 1, std::memory_order_relaxed);
                }
            });
        }
    }

    ~BackgroundLoad()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

    static int threads()
    {
        const char* value = std::getenv("QV_STREAM_HTTP_BENCH_LOAD");
        return value ? std::max(0, std::atoi(value)) : 0;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_sink{0};
    std::vector<std::thread> m_threads;
};

constexpr int kClients = 16;
constexpr int kRandomRounds = 8;
constexpr auto kRandomPhase = std::chrono::milliseconds(1500);
double g_random_ratio = 0;

/// Random 1 MiB ranges on `clients` keep-alive connections to one server, one thread each, for one
/// phase: how many were read, and the bytes per second they read together.
std::pair<double, double>
random_phase(const Server& server, std::vector<std::unique_ptr<Connection>>& clients, int round)
{
    std::vector<std::thread> threads;
    std::vector<std::size_t> ranges(clients.size(), 0);
    std::vector<std::string> failures(clients.size());
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + kRandomPhase;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                std::mt19937_64 random(static_cast<std::uint64_t>(round) * 1000 + i + 1);
                std::uniform_int_distribution<std::size_t> start(0, kFileSize - kRange);
                while (std::chrono::steady_clock::now() < deadline) {
                    const auto first = start(random);
                    const auto read = clients[i]->get(
                        server.target, std::to_string(first) + "-" + std::to_string(first + kRange - 1));
                    if (read != kRange)
                        throw std::runtime_error("short range");
                    ++ranges[i];
                }
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& failure : failures)
        if (!failure.empty())
            throw std::runtime_error(failure);
    std::size_t total = 0;
    for (const auto n : ranges)
        total += n;
    return {static_cast<double>(total), static_cast<double>(total) * static_cast<double>(kRange) / seconds};
}

/// Random ranges from the two servers in alternating phases, the order swapped each round: this VM's
/// load comes and goes within minutes, and a baseline measured minutes apart from the figure it judges
/// says more about the machine than about the server. The figure is the median of the rounds' ratios
/// (our throughput over nginx's), beside each side's mean throughput.
void BM_RandomRanges(benchmark::State& state)
{
    try {
        const Server& ours = server_of(true);
        const Server& theirs = server_of(false);
        std::vector<std::unique_ptr<Connection>> to_ours, to_theirs;
        for (int i = 0; i < kClients; ++i) {
            to_ours.push_back(std::make_unique<Connection>(ours.port));
            to_theirs.push_back(std::make_unique<Connection>(theirs.port));
        }
        std::vector<double> ratios;
        double ours_rate = 0, theirs_rate = 0;
        const BackgroundLoad load(nullptr);
        for (auto _ : state) {
            const int round = static_cast<int>(ratios.size());
            const auto [mine, nginx] = in_turn(
                ratios.size(),
                [&] {
                    return counted(true, g_random_wakes[0], [&] { return random_phase(ours, to_ours, round); });
                },
                [&] {
                    return counted(
                        false, g_random_wakes[1], [&] { return random_phase(theirs, to_theirs, round); });
                });
            ours_rate += mine;
            theirs_rate += nginx;
            ratios.push_back(mine / nginx);
        }
        if (ratios.empty())
            return;
        const auto n = ratios.size();
        g_random_ratio = median(ratios);
        state.counters["quiverly_GB/s"] = ours_rate / static_cast<double>(n) / 1e9;
        state.counters["nginx_GB/s"] = theirs_rate / static_cast<double>(n) / 1e9;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

constexpr int kSilentClients = 40;
double g_silent_ratio = 0;

/// Clients that each ask for the whole file and never read: a small receive window that fills at once.
class SilentClients
{
public:
    SilentClients(std::uint16_t port, const std::string& target, int count)
    {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0)
                throw std::runtime_error("socket");
            m_fds.push_back(fd);
            const int window = 16384; // before connecting, so the window stays small
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size()))
                throw std::runtime_error("silent client");
        }
        // Their answers begin before the measured phase does.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    ~SilentClients()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }

    SilentClients(const SilentClients&) = delete;
    SilentClients& operator=(const SilentClients&) = delete;

private:
    std::vector<int> m_fds;
};

/// Our random ranges alone and beside the silent clients, in alternating phases (the order swapped each
/// round); the figure is the median of the rounds' ratios (beside them over alone).
void BM_RandomRangesBesideSilentClients(benchmark::State& state)
{
    try {
        const Server& ours = server_of(true);
        std::vector<std::unique_ptr<Connection>> to_ours;
        for (int i = 0; i < kClients; ++i)
            to_ours.push_back(std::make_unique<Connection>(ours.port));
        std::vector<double> ratios;
        double alone_rate = 0, beside_rate = 0;
        for (auto _ : state) {
            const int round = static_cast<int>(ratios.size());
            const auto [beside, alone] = in_turn(
                ratios.size(),
                [&] {
                    const SilentClients silent(ours.port, ours.target, kSilentClients);
                    return random_phase(ours, to_ours, round).second;
                },
                [&] { return random_phase(ours, to_ours, round).second; });
            beside_rate += beside;
            alone_rate += alone;
            ratios.push_back(beside / alone);
        }
        if (ratios.empty())
            return;
        const auto n = static_cast<double>(ratios.size());
        g_silent_ratio = median(ratios);
        state.counters["alone_GB/s"] = alone_rate / n / 1e9;
        state.counters["beside_silent_GB/s"] = beside_rate / n / 1e9;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

constexpr int kSequentialPairs = 41;
double g_sequential_ratio = 0;

/// Seconds for one whole read of the file on a fresh connection (its connect not counted).
double timed_whole_read(const Server& server)
{
    Connection connection(server.port);
    const auto started = std::chrono::steady_clock::now();
    if (connection.get(server.target, "") != kFileSize)
        throw std::runtime_error("short read");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

/// One whole read from each server per iteration, the order swapped each time so that neither always
/// follows the other, with the client and the servers on processors apart (`CpuSplit`). A read takes
/// well under a second, so a moment of the machine's own load or one unlucky placement can halve one; the
/// figure is therefore the median of the pairs' ratios (nginx's time over ours), beside each side's total
/// throughput.
void BM_SequentialRead(benchmark::State& state)
{
    try {
        const Server& ours = server_of(true);
        const Server& theirs = server_of(false);
        std::vector<double> ratios;
        double ours_seconds = 0, theirs_seconds = 0;
        CpuSplit split;
        const BackgroundLoad load(split.server_cpus());
        std::mt19937_64 placement(std::random_device{}());
        for (auto _ : state) {
            split.draw_placement(placement, kPlacementProcessors);
            constexpr double kMiBs = static_cast<double>(kFileSize >> 20);
            const auto [mine, nginx] = in_turn(
                ratios.size(),
                [&] {
                    return counted(true, g_sequential_wakes[0], [&] {
                        return std::pair(kMiBs, timed_whole_read(ours));
                    });
                },
                [&] {
                    return counted(false, g_sequential_wakes[1], [&] {
                        return std::pair(kMiBs, timed_whole_read(theirs));
                    });
                });
            ours_seconds += mine;
            theirs_seconds += nginx;
            ratios.push_back(nginx / mine);
        }
        if (ratios.empty())
            return;
        const auto n = ratios.size();
        g_sequential_ratio = median(ratios);
        const auto bytes = static_cast<double>(n) * static_cast<double>(kFileSize);
        state.counters["quiverly_GB/s"] = bytes / ours_seconds / 1e9;
        state.counters["nginx_GB/s"] = bytes / theirs_seconds / 1e9;
        state.SetBytesProcessed(static_cast<std::int64_t>(2 * n * kFileSize));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

double g_seek_ms = 0;

/// The warm range's first byte (the baseline), or a range at 60 % of the file, 3 MiB further on each
/// iteration so that no block of an earlier one is cached; each range is read whole, as a player would.
void BM_Seek(benchmark::State& state, bool seek)
{
    try {
        SeekBed& bed = SeekBed::get();
        if (!seek) {
            for (auto _ : state)
                state.SetIterationTime(bed.warm());
            return;
        }
        (void)bed.warm();
        const auto at_60 = static_cast<std::size_t>(0.6 * static_cast<double>(kSeekFileSize));
        double total = 0;
        std::size_t k = 0;
        for (auto _ : state) {
            const auto first = at_60 + 3 * kRange * k++;
            const auto answer = bed.connection->timed_get(
                bed.target(), std::to_string(first) + "-" + std::to_string(first + kRange - 1));
            if (answer.length != kRange)
                state.SkipWithError("short range");
            state.SetIterationTime(answer.first_byte_seconds);
            total += answer.first_byte_seconds;
        }
        g_seek_ms = k > 0 ? 1000.0 * total / static_cast<double>(k) : 0;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_RandomRanges)->Iterations(kRandomRounds)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomRangesBesideSilentClients)
    ->Iterations(kRandomRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialRead)->Iterations(kSequentialPairs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Seek, warm_range, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Seek, at_60_percent, true)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The client's 256 KiB receive buffers come from the heap whatever was allocated and freed before.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    const int status = qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_Seek/at_60_percent/iterations:5/manual_time", "BM_Seek/warm_range/iterations:1/manual_time"}});
    if (g_random_ratio > 0)
        std::printf(
            "BM_RandomRanges: quiverly throughput / nginx throughput, median of %d alternating rounds "
            "= %.2f\n",
            kRandomRounds,
            g_random_ratio);
    if (g_silent_ratio > 0)
        std::printf("BM_RandomRangesBesideSilentClients: throughput beside %d silent clients / throughput "
                    "alone, median of %d alternating rounds = %.2f\n",
                    kSilentClients,
                    kRandomRounds,
                    g_silent_ratio);
    if (g_sequential_ratio > 0)
        std::printf("BM_SequentialRead: nginx time / quiverly time, median of %d alternating pairs = %.2f\n",
                    kSequentialPairs,
                    g_sequential_ratio);
    if (g_sequential_ratio > 0)
        std::printf("BM_SequentialRead: %s, a fresh connection per read\n", g_placement.c_str());
    if (g_random_wakes[0].served > 0)
        std::printf("BM_RandomRanges: wake-ups per range, quiverly %.3f, nginx %.3f\n",
                    g_random_wakes[0].per_unit(),
                    g_random_wakes[1].per_unit());
    if (g_sequential_wakes[0].served > 0)
        std::printf("BM_SequentialRead: wake-ups per MiB, quiverly %.3f, nginx %.3f\n",
                    g_sequential_wakes[0].per_unit(),
                    g_sequential_wakes[1].per_unit());
    // The busiest thread's processor time bounds what a server can serve; as a ratio to nginx's it
    // depends less on the machine's load than the throughput does.
    if (g_random_wakes[0].served > 0 && g_random_wakes[1].busiest_ns > 0)
        std::printf("BM_RandomRanges: busiest thread's processor time per range, quiverly %.1f us, nginx %.1f us "
                    "(%.2f x nginx's)\n",
                    g_random_wakes[0].busiest_us_per_unit(),
                    g_random_wakes[1].busiest_us_per_unit(),
                    g_random_wakes[0].busiest_us_per_unit() / g_random_wakes[1].busiest_us_per_unit());
    if (g_sequential_wakes[0].served > 0 && g_sequential_wakes[1].busiest_ns > 0)
        std::printf("BM_SequentialRead: busiest thread's processor time per MiB, quiverly %.1f us, nginx %.1f us "
                    "(%.2f x nginx's)\n",
                    g_sequential_wakes[0].busiest_us_per_unit(),
                    g_sequential_wakes[1].busiest_us_per_unit(),
                    g_sequential_wakes[0].busiest_us_per_unit() / g_sequential_wakes[1].busiest_us_per_unit());
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3)
        std::printf("background load: %d busy threads of the bench; machine load average %.2f %.2f %.2f\n",
                    BackgroundLoad::threads(),
                    load[0],
                    load[1],
                    load[2]);
    if (g_seek_ms > 0)
        std::printf("seek first byte at 60 %% of 256 MiB: %.0f ms (bound 2R + 1 MiB/C = %.0f ms)\n",
                    g_seek_ms,
                    kSeekBoundMs);
    return status;
}
