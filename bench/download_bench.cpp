// The download engine over the simulated Telegram, in real time, on a 256 MiB document: one client with six
// block workers against a connection cap C with a 20 ms round trip; the blocks striped over N clients (each
// with a connection and a cap of its own) against N x C; and, uncapped, beside AES-256-IGE both ways over
// the same bytes measured in the same run.
//   qv_download_bench                                 all (a few minutes: the capped runs are slow)
//   qv_download_bench --benchmark_filter=Uncapped     the comparison with AES-256-IGE only
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "bench/sim_document_bed.h"
#include "transfers/download/download_engine.h"
// Last: it opens qv::mtproto, which would hide ::mtproto from the headers above inside namespace qv.
#include "bench/aes_ige_baseline.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
namespace tr = qv::transfers;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kFileSize = 256 * kMiB;
constexpr auto kRoundTrip = std::chrono::milliseconds(20);

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Setup
{
    explicit Setup(sim::LatencyModel latency, int clients)
        : bed(fs::temp_directory_path() / ("qv_download_bench_" + std::to_string(::getpid())),
              latency,
              kFileSize)
    {
        // The settings and the index the engine reads live beside the store, not in the working folder.
        ::setenv("QUIVERLY_DATA_DIR", bed.dir().c_str(), 1);
        ::setenv("QUIVERLY_ROOT", bed.dir().c_str(), 1);
        (void)bed.run(bed.client->get_dialogs());
        striped.push_back({bed.client, "c0"});
        for (int i = 1; i < clients; ++i)
            striped.push_back({bed.another_client(), "c" + std::to_string(i)});
        env.runner = &runner;
        env.tunables = tr::DownloadTunables::from_env({});
        env.index_db = bed.dir() / "database.db"; // none: no Saved Messages row to find
    }

    ~Setup() { striped.clear(); }

    /// One whole download to a fresh destination; its bytes.
    std::int64_t download()
    {
        const auto destination = bed.dir() / "out" / "film.bin";
        fs::remove_all(destination.parent_path());
        const auto channel = std::to_string(bed.channel_id), message = std::to_string(bed.message_id);
        const auto path =
            striped.size() == 1
                ? bed.run(tr::download_file_async(env, bed.client, channel, message, destination))
                : bed.run(tr::download_file_multi_client_async(env, striped, channel, message, destination));
        const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
        fs::remove(path);
        return bytes;
    }

    qv::bench::SimDocumentBed bed;
    std::vector<tr::LabelledClient> striped;
    qv::InlineRunner runner;
    tr::DownloadEnv env;
};

// Args: clients N, connection cap C in MiB/s.
void BM_DownloadCapped(benchmark::State& state)
{
    const auto clients = static_cast<int>(state.range(0));
    const double cap = static_cast<double>(state.range(1) * kMiB);
    Setup setup(sim::LatencyModel{kRoundTrip, std::chrono::milliseconds(0), cap}, clients);
    double bytes = 0, elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes += static_cast<double>(setup.download());
        const double took = seconds_since(start);
        elapsed += took;
        state.SetIterationTime(took);
    }
    const double achieved = bytes / elapsed;
    state.counters["MiB/s"] = achieved / kMiB;
    state.counters["ratio_to_NxC"] = achieved / (clients * cap);
}

BENCHMARK(BM_DownloadCapped)
    ->Args({1, 8})
    ->Args({2, 8})
    ->Args({4, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// No round trip and no cap: the engine's own cost, beside AES-256-IGE both ways over the same bytes.
void BM_DownloadUncapped(benchmark::State& state)
{
    Setup setup(sim::LatencyModel{}, 1);
    double download_seconds = 0, aes_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(setup.download());
        const double took = seconds_since(start);
        download_seconds += took;
        state.SetIterationTime(took);
        const std::string key = qv::mtproto::net::random_bytes(32), iv = qv::mtproto::net::random_bytes(32);
        std::string data(static_cast<std::size_t>(kFileSize), 'x');
        start = std::chrono::steady_clock::now();
        qv::mtproto::net::aes_ige_encrypt(key, iv, data.data(), data.data(), data.size());
        qv::mtproto::net::aes_ige_decrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
        aes_seconds += seconds_since(start);
    }
    state.counters["download_MiB/s"] =
        static_cast<double>(kFileSize) * state.iterations() / download_seconds / kMiB;
    state.counters["aes_ige_MiB/s"] =
        static_cast<double>(kFileSize) * state.iterations() / aes_seconds / kMiB;
    state.counters["ratio_to_aes_ige"] = aes_seconds / download_seconds;
}

BENCHMARK(BM_DownloadUncapped)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
