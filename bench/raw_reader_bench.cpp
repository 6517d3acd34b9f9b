// The raw file-part reader over the simulated Telegram, in real time: one reader's iter_range over a 64 MiB
// document against the ceiling of one request on the wire at a time, 1 MiB / (R + 1 MiB / C), for a round
// trip R and a connection cap C; and, with neither, beside a plain pread loop over the same blob.
//   qv_raw_reader_bench                                  all (about a minute: the capped runs are slow)
//   qv_raw_reader_bench --benchmark_filter=Uncapped      the GB/s comparison only
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "bench/sim_document_bed.h"
#include "streaming/streamer/raw_reader.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;
using qv::streaming::TelegramRawGetFileReader;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kFileSize = 64 * kMiB;

/// A store with one account that posted a 64 MiB document, its logged-in client and a reader on it.
struct Setup
{
    explicit Setup(sim::LatencyModel latency)
        : m_bed(fs::temp_directory_path() / ("qv_raw_reader_bench_" + std::to_string(::getpid())),
                latency,
                kFileSize)
        , blob_path(find_blob())
        , reader(std::make_shared<TelegramRawGetFileReader>(*m_bed.client))
    {}

    ~Setup() { reader.reset(); }

    /// One pass of iter_range over the whole document; the bytes read.
    std::int64_t read_all()
    {
        auto cursor = reader->iter_range(m_bed.location, m_bed.dc_id, kFileSize, 0, kFileSize - 1);
        return m_bed.run([](std::unique_ptr<qv::streaming::RawRangeCursor> c) -> mtproto::Task<std::int64_t> {
            std::int64_t total = 0;
            while (auto block = co_await c->next()) {
                benchmark::DoNotOptimize(block->data());
                total += static_cast<std::int64_t>(block->size());
            }
            co_return total;
        }(std::move(cursor)));
    }

    qv::bench::SimDocumentBed m_bed; // first: the members below are made from it
    fs::path blob_path;
    std::shared_ptr<TelegramRawGetFileReader> reader;

private:
    // The store's only blob: the posted document.
    fs::path find_blob() const
    {
        for (const auto& entry : fs::recursive_directory_iterator(m_bed.dir() / "store" / "blobs"))
            if (entry.is_regular_file() && static_cast<std::int64_t>(entry.file_size()) == kFileSize)
                return entry.path();
        throw std::runtime_error("the posted blob is missing");
    }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: round trip R in ms, connection cap C in MiB/s.
void BM_RawReaderCapped(benchmark::State& state)
{
    const auto round_trip = std::chrono::milliseconds(state.range(0));
    const double cap = static_cast<double>(state.range(1) * kMiB);
    Setup setup(sim::LatencyModel{round_trip, std::chrono::milliseconds(0), cap});
    const double ceiling =
        static_cast<double>(kMiB) / (std::chrono::duration<double>(round_trip).count() + kMiB / cap);
    double bytes = 0, elapsed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes += static_cast<double>(setup.read_all());
        const double took = seconds_since(start);
        elapsed += took;
        state.SetIterationTime(took);
    }
    const double achieved = bytes / elapsed;
    state.counters["MiB/s"] = achieved / kMiB;
    state.counters["ceiling_MiB/s"] = ceiling / kMiB;
    state.counters["ratio_to_ceiling"] = achieved / ceiling;
}

BENCHMARK(BM_RawReaderCapped)
    ->Args({20, 4})
    ->Args({100, 6})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// No round trip, no cap: the simulator's own cost, beside a plain pread loop over the same blob.
void BM_RawReaderUncapped(benchmark::State& state)
{
    Setup setup(sim::LatencyModel{});
    const int fd = ::open(setup.blob_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the blob");
        return;
    }
    std::vector<char> buffer(static_cast<std::size_t>(kMiB));
    double reader_seconds = 0, pread_seconds = 0, bytes = 0;
    (void)setup.read_all(); // the media connection, the caches and the page cache, once
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bytes += static_cast<double>(setup.read_all());
        const double took = seconds_since(start);
        reader_seconds += took;
        state.SetIterationTime(took);

        start = std::chrono::steady_clock::now();
        for (std::int64_t offset = 0; offset < kFileSize; offset += kMiB) {
            const auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
            benchmark::DoNotOptimize(n);
        }
        pread_seconds += seconds_since(start);
    }
    ::close(fd);
    const double gb = 1e9;
    state.counters["reader_GB/s"] = bytes / reader_seconds / gb;
    state.counters["pread_GB/s"] = bytes / pread_seconds / gb;
    state.counters["ratio_to_pread"] = pread_seconds / reader_seconds;
}

BENCHMARK(BM_RawReaderUncapped)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
