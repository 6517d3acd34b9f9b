// The main-account upload lane over the simulated Telegram, in real time, on a 256 MiB file: with a
// connection cap C and a 50 ms round trip, three part blocks against C and one part block beside it; and,
// uncapped, beside AES-256-IGE both ways over the same bytes measured in the same run.
//   qv_upload_bench                                 all (a minute or two: the capped runs are slow)
//   qv_upload_bench --benchmark_filter=Uncapped     the comparison with AES-256-IGE only
//   qv_upload_bench --benchmark_filter=BotLane      four bots, eight files of 32 MiB, each connection capped
//                                                   at C: the aggregate against 4 x C (at least 0.8 expected)
//   qv_upload_bench --benchmark_filter=WatchedFolder  a watched-folder run of 24 files of 8 MiB over three
//                                                   bots and the account, each connection capped at C: the
//                                                   aggregate against 4 x C (at least 0.7 expected)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "bench/sim_document_bed.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "storage/bot_access/bot_access_db.h"
#include "base/loop.h"
#include "storage/index/upload_schema.h"
#include "transfers/upload/bot_lane.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/upload_run.h"
#include "transfers/upload/upload_run_lanes.h"
#include "transfers/upload/upload_tunables.h"
// Last: it opens qv::mtproto, which would hide ::mtproto from the headers above inside namespace qv.
#include "bench/aes_ige_baseline.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
namespace up = qv::transfers::upload;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kFileSize = 256 * kMiB;
constexpr auto kRoundTrip = std::chrono::milliseconds(50);

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Setup
{
    explicit Setup(sim::LatencyModel latency)
        : bed(fs::temp_directory_path() / ("qv_upload_bench_" + std::to_string(::getpid())), latency, 1)
        , runner(workers)
    {
        ::setenv("QUIVERLY_DATA_DIR", bed.dir().c_str(), 1);
        source = bed.dir() / "film.bin";
        qv::bench::write_noise_file(source, kFileSize, 7);
    }

    ~Setup() { workers.stop(); }

    /// One upload of the file through a fresh lane with `blocks` parts in flight; its bytes.
    std::int64_t upload(int blocks)
    {
        up::MainLaneOptions options;
        options.channel_id = std::to_string(bed.channel_id);
        options.part_blocks = blocks;
        options.upload_workers = blocks;
        options.factory = bed.server->factory();
        options.session_string = bed.client->session_string();
        options.client_options.api_id = 12345;
        options.client_options.api_hash = "0123456789abcdef0123456789abcdef";
        options.runner = &runner;
        options.tunables = &tunables;
        options.clock_check_urls = std::vector<std::string>{};
        up::SyncUploader lane(std::move(options));
        lane.start();
        auto fut = std::make_shared<up::UploadCompletion>();
        up::UploadJob job;
        job.path = source;
        job.fut = fut;
        lane.enqueue(std::move(job));
        lane.close();
        (void)fut->wait_for(std::chrono::hours(1));
        std::int64_t bytes = 0;
        for (const auto& r : fut->get())
            bytes += r.size;
        (void)lane.join(std::chrono::seconds(15));
        return bytes;
    }

    qv::bench::SimDocumentBed bed;
    qv::WorkerPool workers{2};
    qv::WorkerPoolRunner runner;
    up::UploadTunables tunables = up::UploadTunables::from_env({});
    fs::path source;
};

// Args: part blocks, connection cap C in MiB/s.
void BM_UploadCapped(benchmark::State& state)
{
    const auto blocks = static_cast<int>(state.range(0));
    const double cap = static_cast<double>(state.range(1) * kMiB);
    Setup setup(sim::LatencyModel{kRoundTrip, std::chrono::milliseconds(0), cap});
    double bytes = 0, elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes += static_cast<double>(setup.upload(blocks));
        const double took = seconds_since(start);
        elapsed += took;
        state.SetIterationTime(took);
    }
    const double achieved = bytes / elapsed;
    state.counters["MiB/s"] = achieved / kMiB;
    state.counters["ratio_to_C"] = achieved / cap;
}

BENCHMARK(BM_UploadCapped)->Args({3, 16})->Args({1, 16})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// No round trip and no cap: the lane's own cost, beside AES-256-IGE both ways over the same bytes.
void BM_UploadUncapped(benchmark::State& state)
{
    Setup setup(sim::LatencyModel{});
    double upload_seconds = 0, aes_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(setup.upload(3));
        const double took = seconds_since(start);
        upload_seconds += took;
        state.SetIterationTime(took);
        const std::string key = qv::mtproto::net::random_bytes(32), iv = qv::mtproto::net::random_bytes(32);
        std::string data(static_cast<std::size_t>(kFileSize), 'x');
        start = std::chrono::steady_clock::now();
        qv::mtproto::net::aes_ige_encrypt(key, iv, data.data(), data.data(), data.size());
        qv::mtproto::net::aes_ige_decrypt(key, iv, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
        aes_seconds += seconds_since(start);
    }
    state.counters["upload_MiB/s"] = static_cast<double>(kFileSize) * state.iterations() / upload_seconds / kMiB;
    state.counters["aes_ige_MiB/s"] = static_cast<double>(kFileSize) * state.iterations() / aes_seconds / kMiB;
    state.counters["ratio_to_aes_ige"] = aes_seconds / upload_seconds;
}

/// `count` bots owned by the bed's account, admins of its channel and known to the registry as its senders.
std::vector<nlohmann::json> add_channel_bots(Setup& setup, int count, const qv::storage::bot_access::BotAccessDb& access)
{
    auto& admin = setup.bed.server->admin();
    std::vector<nlohmann::json> records;
    for (int i = 0; i < count; ++i) {
        const std::string name = "bench" + std::to_string(i + 1) + "_bot";
        auto bot = admin.add_bot(sim::BotSpec{"+390000000001", name, name, {}});
        if (!bot.ok() || !admin.set_admin(std::to_string(setup.bed.channel_id), "@" + name, mtproto::AdminRights::all()).ok())
            throw std::runtime_error("bench bot not made");
        records.push_back(nlohmann::json{{"token", bot->token}, {"bot_key", qv::identities::bot_key(bot->token)}, {"label", name}});
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : records)
        rows.push_back({{"channel_id", std::to_string(setup.bed.channel_id)},
                        {"token_sig", qv::identities::token_sig(r["token"].get<std::string>())},
                        {"bot_key", r["bot_key"]},
                        {"can_read", true},
                        {"can_send", true},
                        {"is_admin", true},
                        {"status", "messaggi ok"}});
    if (!qv::identities::save_channel_access_rows(access, rows).ok())
        throw std::runtime_error("bench access rows not saved");
    return records;
}

// Args: connection cap C in MiB/s. Four bots share eight files; each bot's connection is capped at C.
void BM_BotLaneFourBots(benchmark::State& state)
{
    const double cap = static_cast<double>(state.range(0) * kMiB);
    constexpr int kBots = 4, kFiles = 8;
    constexpr std::int64_t kEach = 32 * kMiB;
    Setup setup(sim::LatencyModel{kRoundTrip, std::chrono::milliseconds(0), cap});
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(setup.bed.dir() / ("f" + std::to_string(i) + ".bin"));
        qv::bench::write_noise_file(files.back(), kEach, 11 + static_cast<std::uint64_t>(i));
    }
    // The registry knows the bots as senders of the channel, as it does once they were detected there.
    const qv::storage::bot_access::BotAccessDb access(setup.bed.dir() / "bot_access.db");
    const auto records = add_channel_bots(setup, kBots, access);
    const qv::identities::scheduler::BotRuntimeManager manager{access};
    qv::identities::scheduler::AsyncBotRuntime runtime(manager, setup.runner);
    double bytes = 0, elapsed = 0;
    for (auto _ : state) {
        up::BotLaneOptions options;
        options.channel_id = std::to_string(setup.bed.channel_id);
        options.bot_records = records;
        options.max_parallel = kBots;
        options.start_parallel = kBots;
        options.factory = setup.bed.server->factory();
        options.client_options.api_id = 12345;
        options.client_options.api_hash = "0123456789abcdef0123456789abcdef";
        options.data_root = setup.bed.dir();
        options.runner = &setup.runner;
        options.tunables = &setup.tunables;
        options.scheduler = &runtime;
        up::BotUploadBackend lane(std::move(options));
        lane.start();
        std::vector<std::shared_ptr<up::UploadCompletion>> futs;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& file : files) {
            futs.push_back(std::make_shared<up::UploadCompletion>());
            up::UploadJob job;
            job.path = file;
            job.fut = futs.back();
            lane.enqueue(std::move(job));
        }
        lane.close();
        for (const auto& fut : futs) {
            (void)fut->wait_for(std::chrono::hours(1));
            for (const auto& r : fut->get())
                bytes += static_cast<double>(r.size);
        }
        const double took = seconds_since(start);
        elapsed += took;
        state.SetIterationTime(took);
        (void)lane.join(std::chrono::seconds(15));
    }
    const double achieved = bytes / elapsed;
    state.counters["MiB/s"] = achieved / kMiB;
    state.counters["ratio_to_4C"] = achieved / (kBots * cap);
}

BENCHMARK(BM_BotLaneFourBots)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

/// Lines and events of a benchmarked run are dropped.
struct QuietSink final : up::UploadEventSink
{
    void progress_update(const std::string&, std::int64_t, std::int64_t) override {}
    void file_uploaded(const std::string&) override {}
    void counts_update(int, int, bool) override {}
    void no_files_to_upload() override {}
    void error_occurred(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    void log_update(const std::string&) override {}
    void upload_canceled(const std::string& name) override { std::fprintf(stderr, "canceled %s\n", name.c_str()); }
};

// Args: connection cap C in MiB/s. A watched folder of 24 files of 8 MiB goes through three bots and the
// account, each connection capped at C; 24 files stay within the channel's 29 messages a minute.
void BM_WatchedFolderRun(benchmark::State& state)
{
    const double cap = static_cast<double>(state.range(0) * kMiB);
    constexpr int kBots = 3, kFiles = 24;
    constexpr std::int64_t kEach = 8 * kMiB;
    Setup setup(sim::LatencyModel{kRoundTrip, std::chrono::milliseconds(0), cap});
    const qv::storage::bot_access::BotAccessDb access(setup.bed.dir() / "bot_access.db");
    const auto records = add_channel_bots(setup, kBots, access);
    const qv::identities::scheduler::BotRuntimeManager manager{access};
    qv::identities::scheduler::AsyncBotRuntime runtime(manager, setup.runner);
    const fs::path db = setup.bed.dir() / "database.db";
    if (!qv::storage::index::ensure_upload_schema(db).ok())
        throw std::runtime_error("bench database not made");
    double bytes = 0, elapsed = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path folder = setup.bed.dir() / ("watched" + std::to_string(++round));
        fs::create_directories(folder);
        for (int i = 0; i < kFiles; ++i)
            qv::bench::write_noise_file(folder / ("f" + std::to_string(i) + ".bin"), kEach, 100 + static_cast<std::uint64_t>(i));
        up::RealLaneServices lanes;
        lanes.factory = setup.bed.server->factory();
        lanes.session_string = setup.bed.client->session_string();
        lanes.client_options.api_id = 12345;
        lanes.client_options.api_hash = "0123456789abcdef0123456789abcdef";
        lanes.runner = &setup.runner;
        lanes.tunables = &setup.tunables;
        lanes.data_root = setup.bed.dir();
        lanes.scheduler = &runtime;
        lanes.clock_check_urls = std::vector<std::string>{};
        up::UploadRunServices services;
        services.runner = &setup.runner;
        services.tunables = &setup.tunables;
        services.db_path = db;
        services.data_root = setup.bed.dir();
        services.main_lane = up::main_lane_factory(lanes);
        services.bot_lane = up::bot_lane_factory(lanes);
        services.bot_records = [records] { return records; };
        up::UploadRunOptions options;
        options.folder = folder;
        options.channel_id = std::to_string(setup.bed.channel_id);
        options.bot_parallel_limit = kBots;
        QuietSink sink;
        qv::Loop loop("bench-account");
        loop.start();
        const auto start = std::chrono::steady_clock::now();
        up::UploadRunSummary summary;
        {
            up::UploadRun run(options, services, sink);
            auto done = loop.submit(run.run(), std::chrono::hours(1));
            if (!done.ok() || done->uploaded != kFiles)
                throw std::runtime_error("bench run did not upload every file");
            summary = *done;
        }
        const double took = seconds_since(start);
        loop.stop();
        bytes += static_cast<double>(kFiles * kEach);
        elapsed += took;
        state.SetIterationTime(took);
    }
    const double achieved = bytes / elapsed;
    state.counters["MiB/s"] = achieved / kMiB;
    state.counters["ratio_to_4C"] = achieved / ((kBots + 1) * cap);
}

BENCHMARK(BM_WatchedFolderRun)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_UploadUncapped)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
