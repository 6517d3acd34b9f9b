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
using Clock = std::chrono::steady_clock;
using qv::bench::direct_rate;
using qv::bench::Fetch;
using qv::bench::first_body_byte;
using qv::bench::Net;
using qv::bench::seconds_since;

constexpr std::int64_t kMiB = 1048576;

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
        const double rate = direct_rate(root(), net);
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
    const double direct = direct_rate(root(), net);
    for (auto _ : state) {
        qv::bench::StreamHarness harness(root(), "seq" + std::to_string(bots), bots, net, {video()});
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
        qv::bench::StreamHarness harness(root(), "seek", 3, net, {video()});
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
        qv::bench::StreamHarness harness(root(), "concurrent", 3, Net{20, 4}, {video()});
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
