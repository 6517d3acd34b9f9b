// Several players on three bots in real time: qv-stream-harness (pool, scheduler and streamer over the
// simulated Telegram, each connection with round trip R = 20 ms and cap C = 4 MiB/s) serves different
// videos over loopback HTTP and curl reads them as players do. Figures, each measured in this run:
//   - 1, 2 and 4 players reading different videos sequentially at once: the total rate over 3 × C (target
//     at least 0.8 for 2 and 4 players), the slowest player's rate over its fair share 3 × C / players
//     (target at least 0.7), both also over the same figures of a direct getFile connection measured
//     here, and the requests that failed (target 0);
//   - a seek by one player while three others play: the first body byte over 2R + 2 × 1 MiB / C.
//   qv_stream_share_bench                                  all (minutes: the reads are capped)
//   QV_STREAM_SHARE_BENCH_MIB=64 qv_stream_share_bench     smaller videos for a quick look
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_dir.h"
#include "bench/stream_harness.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Fetch;
using qv::bench::Net;
using qv::bench::seconds_since;
using qv::bench::StreamClock;

constexpr std::int64_t kMiB = qv::bench::kStreamMiB;
constexpr int kBots = 3;
constexpr int kVideos = 4;
const Net kNet{20, 4};

std::int64_t video_size()
{
    const char* mib = std::getenv("QV_STREAM_SHARE_BENCH_MIB");
    const std::int64_t value = mib ? std::atoll(mib) : 256;
    return std::max<std::int64_t>(16, value) * kMiB;
}

const fs::path& root()
{
    return qv::bench::bench_dir("qv_stream_share_bench");
}

/// The videos every harness posts, written once.
const std::vector<fs::path>& videos()
{
    static const std::vector<fs::path> files = [] {
        fs::create_directories(root() / "in");
        std::vector<fs::path> out;
        for (int i = 0; i < kVideos; ++i) {
            out.push_back(root() / "in" / ("film" + std::to_string(i) + ".mkv"));
            qv::bench::write_noise_file(out.back(), video_size(), 11 + static_cast<std::uint64_t>(i));
        }
        return out;
    }();
    return files;
}

/// Each player reads its own video whole; all start together.
struct Players
{
    std::vector<Fetch> fetched;
    int failed = 0;
    double wall = 0; // from the start to the last player's end
};

Players play(const qv::bench::StreamHarness& harness, int players, const std::string& tag)
{
    Players out;
    out.fetched.resize(static_cast<std::size_t>(players));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto start = StreamClock::now();
    for (int p = 0; p < players; ++p) {
        threads.emplace_back([&, p] {
            try {
                auto& got = out.fetched[static_cast<std::size_t>(p)];
                got = harness.get(harness.links[static_cast<std::size_t>(p)], "", tag + std::to_string(p));
                if (got.bytes != video_size())
                    ++failed;
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    out.wall = seconds_since(start);
    out.failed = failed.load();
    return out;
}

// Args: players.
void BM_PlayersShareThreeBots(benchmark::State& state)
{
    const int players = static_cast<int>(state.range(0));
    const double direct = qv::bench::direct_rate(root(), kNet);
    for (auto _ : state) {
        qv::bench::StreamHarness harness(root(), "players" + std::to_string(players), kBots, kNet, videos());
        const auto run = play(harness, players, "player");
        state.SetIterationTime(run.wall);
        std::int64_t bytes = 0;
        double slowest = 0;
        for (const auto& fetch : run.fetched) {
            bytes += fetch.bytes;
            slowest = std::max(slowest, fetch.total);
        }
        const double total = static_cast<double>(bytes) / run.wall;
        const double worst = slowest > 0 ? static_cast<double>(video_size()) / slowest : 0;
        state.counters["total_MiB/s"] = total / kMiB;
        state.counters["total_over_3C"] = total / (kBots * kNet.cap());
        state.counters["total_over_3_direct"] = total / (kBots * direct);
        state.counters["slowest_over_fair_share"] = worst / (kBots * kNet.cap() / players);
        state.counters["slowest_over_direct_share"] = worst / (kBots * direct / players);
        state.counters["failed"] = run.failed;
    }
}

// Three players read their videos whole while a fourth seeks into its own video a few times.
void BM_SeekBesideThreePlayers(benchmark::State& state)
{
    const double bound = 2 * kNet.rtt() + 2 * kMiB / kNet.cap();
    for (auto _ : state) {
        qv::bench::StreamHarness harness(root(), "seek", kBots, kNet, videos());
        std::atomic<int> failed{0};
        std::vector<std::thread> others;
        for (int p = 0; p < 3; ++p) {
            others.emplace_back([&, p] {
                try {
                    (void)harness.get(
                        harness.links[static_cast<std::size_t>(p)], "", "busy" + std::to_string(p));
                } catch (const std::exception&) {
                    ++failed;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the three are reading
        const auto& link = harness.links[3];
        (void)harness.get(link, "0-" + std::to_string(2 * kMiB - 1), "seek-start");
        constexpr int kSeeks = 5;
        double sum = 0, worst = 0;
        for (int i = 1; i <= kSeeks; ++i) {
            const std::int64_t at = video_size() * i / (kSeeks + 1) + 12345;
            double first = 0;
            try {
                first = qv::bench::first_body_byte(
                    link, std::to_string(at) + "-" + std::to_string(at + 2 * kMiB - 1));
            } catch (const std::exception&) {
                ++failed;
            }
            sum += first;
            worst = std::max(worst, first);
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the range ends before the next
        }
        for (auto& thread : others)
            thread.join();
        state.SetIterationTime(sum / kSeeks);
        state.counters["first_byte_s"] = sum / kSeeks;
        state.counters["worst_s"] = worst;
        state.counters["bound_s"] = bound;
        state.counters["ratio_to_bound"] = sum / kSeeks / bound;
        state.counters["worst_to_bound"] = worst / bound;
        state.counters["failed"] = failed.load();
    }
}

BENCHMARK(BM_PlayersShareThreeBots)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SeekBesideThreePlayers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
