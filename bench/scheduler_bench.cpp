// Bot scheduler: lease acquire/release pairs on bot_access.db with a day's finished history kept, against a
// bare BEGIN IMMEDIATE/COMMIT on the same store measured in the same run; and 8 threads over 20 identities.
//   qv_scheduler_bench --benchmark_min_time=2
// Counters: pairs/s; x_bare_tx = the cost of one pair in bare write transactions; store_errors must be 0
// (a busy store reaching a caller), refusals are the one-active-lease rule meeting two threads on one bot.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench_dir.h"
#include "identities/scheduler/bot_runtime_manager.h"

namespace {

namespace fs = std::filesystem;
namespace sched = qv::identities::scheduler;
using qv::storage::bot_access::BotAccessDb;

constexpr int kFinishedLeases = 10000;
constexpr int kIdentities = 20;
constexpr int kBaselineRounds = 200;

const fs::path& bench_dir()
{
    return qv::bench::bench_dir("qv_scheduler_bench");
}

/// A fresh store holding `finished` released leases of the last hour (kept: the history lasts a day).
BotAccessDb fresh_store(const std::string& name, int finished)
{
    const fs::path file = bench_dir() / name;
    // The write-ahead log and shared-memory files belong to the old database: left behind, they
    // could be applied to the new one of the same name. Removing a file that does not exist is no
    // error here.
    for (const auto* suffix : {"", "-wal", "-shm"})
        fs::remove(file.string() + suffix);
    BotAccessDb db(file);
    // Must come before the inserts below, which need the table it creates.
    if (!db.init_bot_access_db().ok())
        throw std::runtime_error("bot_access.db not created");
    SQLite::Database conn(file.string(), SQLite::OPEN_READWRITE);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // One transaction for all the rows: without it each insert would commit on its own, and
    // filling the history would take thousands of commits.
    SQLite::Transaction tx(conn);
    SQLite::Statement insert(
        conn,
        "INSERT INTO bot_operation_leases (lease_id, identity_key, plugin, operation, status, "
        "acquired_at, released_at, expires_at, created_at, updated_at) "
        "VALUES (?, ?, 'download', 'fetch', 'done', ?, ?, ?, '', '')");
    for (int i = 0; i < finished; ++i) {
        // A statement that has been executed must be reset before new values can be bound to it.
        insert.reset();
        insert.bind(1, "history-" + std::to_string(i));
        // Spreads the history over 50 identities, 200 leases each for 10000 rows. The "old" names
        // never match the "single" and "pool" identities the benchmarks lease.
        insert.bind(2, "bot_sig:old" + std::to_string(i % 50));
        // Row 0 was acquired 3600 s ago and released 3500 s ago, row 2999 at 601 s and 501 s; row
        // 3000 starts again at 3600 s.
        insert.bind(3, now - 3600 + i % 3000);
        insert.bind(4, now - 3500 + i % 3000);
        insert.bind(5, now + 3600);
        insert.exec();
    }
    tx.commit();
    return db;
}

/// Seconds per bare write transaction on the store's own connection path (open, schema check, BEGIN
/// IMMEDIATE, COMMIT), measured once per program run.
double bare_transaction_seconds(const BotAccessDb& db)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBaselineRounds; ++i)
        if (!db.write("bench", [](qv::storage::sqlite::Database&) {}).ok())
            throw std::runtime_error("bare transaction failed");
    // The mean over all rounds, so a single slow commit weighs little.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kBaselineRounds;
}

sched::LeaseRequest request_for(const std::string& sig)
{
    sched::LeaseRequest request;
    request.candidate = sched::Candidate(nlohmann::json{{"bot_sig", sig}});
    request.plugin = "download";
    request.operation = "fetch";
    return request;
}

void BM_BareWriteTransaction(benchmark::State& state)
{
    const BotAccessDb db = fresh_store("bare.db", kFinishedLeases);
    for (auto _ : state)
        if (!db.write("bench", [](qv::storage::sqlite::Database&) {}).ok())
            state.SkipWithError("bare transaction failed");
    state.counters["tx/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall-clock time, because a commit may spend much of its time waiting for the disk, which CPU
// time would not show.
BENCHMARK(BM_BareWriteTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcquireReleaseOneIdentity(benchmark::State& state)
{
    const BotAccessDb db = fresh_store("pairs.db", kFinishedLeases);
    // Measured on the same store, with the same history, and before the timed loop, so it is not
    // part of the pairs' time.
    const double baseline = bare_transaction_seconds(db);
    const sched::BotRuntimeManager manager(db);
    const auto request = request_for("single");
    std::int64_t errors = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The lease is released before the next acquire and no other thread uses this store, so
        // the one-active-lease rule has nothing to refuse here.
        auto lease = manager.acquire_operation(request);
        if (!lease.ok() || !lease->release().ok())
            ++errors;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto pairs = static_cast<double>(state.iterations());
    state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
    // Seconds per pair divided by seconds per bare transaction: 1000 pairs in 2 s are 2 ms each,
    // and against a baseline of 0.5 ms the counter shows 4.
    state.counters["x_bare_tx"] = elapsed / pairs / baseline;
    state.counters["store_errors"] = static_cast<double>(errors);
}

BENCHMARK(BM_AcquireReleaseOneIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shared by the eight threads, hence atomic and outside the function.
std::atomic<std::int64_t> g_refusals{0};
std::atomic<std::int64_t> g_store_errors{0};

void BM_EightThreadsTwentyIdentities(benchmark::State& state)
{
    // The function runs on all threads at once and may be called again for further runs: the first
    // caller builds the store, the others wait for it, and later runs reuse it.
    static std::once_flag made;
    static std::optional<BotAccessDb> db;
    std::call_once(made, [] { db = fresh_store("threads.db", kFinishedLeases); });
    const sched::BotRuntimeManager manager(*db);
    // Thread t starts at identity t and steps by 8, modulo 20. Thread 3 visits 3, 11, 19, 7, 15
    // and then 3 again; thread 7 goes round the same five. So threads t and t + 4 compete for the
    // same bots, which is where refusals come from.
    int next = state.thread_index();
    for (auto _ : state) {
        const auto request = request_for("pool" + std::to_string(next % kIdentities));
        next += state.threads();
        // The two outcomes arrive by different ways: a refusal is thrown, a store failure comes
        // back as a result that is not ok.
        try {
            auto lease = manager.acquire_operation(request);
            if (!lease.ok() || !lease->release().ok())
                ++g_store_errors;
        } catch (const sched::BotRuntimeUnavailable&) {
            ++g_refusals;
        }
    }
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The library adds up the counters of all threads, so only one thread may report these totals.
    // No thread leaves the loop above before all have finished it, so the totals are complete;
    // exchange(0) clears them for the next run.
    if (state.thread_index() == 0) {
        state.counters["refusals"] = static_cast<double>(g_refusals.exchange(0));
        state.counters["store_errors"] = static_cast<double>(g_store_errors.exchange(0));
    }
}

BENCHMARK(BM_EightThreadsTwentyIdentities)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
