// Writing a 256 MiB backup archive, plain and encrypted, as ratios to copying the same bytes in the same
// run; and the peak memory growth of encrypting and of decrypting it, as a fraction of the archive's
// size (the counter `peak_growth_fraction`, from VmHWM after resetting it through /proc/self/clear_refs).
//   qv_backup_bench                     (build with the bench preset for figures)
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "backup/archive/backup_writer.h"
#include "backup/archive/byte_sink.h"
#include "backup/archive/fernet_stream.h"
#include "bench/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using qv::backup::BackupItem;

// 256 shifted left by 20 is 268,435,456 bytes. BenchDir writes whole blocks of 1 MiB, so the file
// has exactly this size only while the value is a multiple of 1 MiB. The same number is the item
// size in the request and the divisor of the growth fraction.
constexpr std::size_t kBytes = std::size_t{256} << 20;
const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// Owns the input file and the `out` folder for the life of the process. The process id in the path
// keeps two runs at the same time apart.
struct BenchDir
{
    fs::path path = fs::temp_directory_path() / ("qv_backup_bench_" + std::to_string(::getpid()));

    BenchDir()
    {
        fs::create_directories(path / "out");
        // Half random, half repeated text: what a data root of databases and JSON files compresses like.
        std::ofstream out(path / "data.bin", std::ios::binary);
        // The fixed seed gives the same bytes in each run, so the compressed size does not vary
        // between runs.
        std::mt19937_64 random(7);
        std::string block(1 << 20, '\0');
        for (std::size_t written = 0; written < kBytes; written += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                // Eight-byte words alternate: offsets 0 and 16 get the constant, offsets 8 and 24
                // a new random value, so half of each block is random.
                const auto v = (i / 8) % 2 ? random() : 0x2020202061746164ull;
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    ~BenchDir()
    {
        // The overload with an error code is used because a destructor must not throw.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const BenchDir& dir()
{
    // The folder and its data are made at the first call and removed when static objects are
    // destroyed at exit.
    static const BenchDir d;
    return d;
}

// `field` must include the colon and match at the start of a line. For "VmHWM:   2048 kB", stol
// skips the blanks, stops at the unit and gives 2048. A field that is not found gives 0.
long status_kib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

/// Resets the peak resident size to the current one; the returned function gives the growth in bytes.
std::function<long()> peak_meter()
{
    // The temporary stream is flushed and closed at the end of this statement, so the reset is
    // done before the base is read below.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = status_kib("VmRSS:");
    // The base is captured by value because the function outlives this call. With a base of 40,000
    // KiB and a peak of 66,214 KiB it gives 26,214 * 1024 bytes, about 0.1 of kBytes.
    return [base] {
        return (status_kib("VmHWM:") - base) * 1024;
    };
}

qv::backup::BackupRequest request(bool encrypt)
{
    qv::backup::BackupRequest r;
    r.target = dir().path / "out" / "quiverly-backup-bench.zip";
    r.encrypt = encrypt;
    r.key = encrypt ? kKey : "";
    BackupItem item;
    item.source_path = (dir().path / "data.bin").string();
    item.archive_path = "data.bin";
    item.category_id = "runtime_cache";
    item.kind = "file";
    item.size = static_cast<std::int64_t>(kBytes);
    r.items = {item};
    r.read_config = [] {
        return nlohmann::json::object();
    };
    return r;
}

void BM_CopyBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        fs::copy_file(
            dir().path / "data.bin", dir().path / "out/copy.bin", fs::copy_options::overwrite_existing);
        // The copy is removed with the timer stopped, so each iteration writes a new file and the
        // removal is not counted.
        state.PauseTiming();
        fs::remove(dir().path / "out/copy.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void run_backup(benchmark::State& state, bool encrypt)
{
    double growth = 0;
    for (auto _ : state) {
        // The meter starts before the request is built and is read right after the write. The
        // counter keeps the growth of the last iteration, not a mean or a maximum.
        const auto meter = peak_meter();
        const auto out = qv::backup::write_backup(request(encrypt), {}, {});
        growth = static_cast<double>(meter()) / static_cast<double>(kBytes);
        if (out.status != "ok")
            state.SkipWithError(out.extra.c_str());
        state.PauseTiming();
        fs::remove(out.written);
        state.ResumeTiming();
    }
    state.counters["peak_growth_fraction"] = growth;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_WritePlain(benchmark::State& state)
{
    run_backup(state, false);
}

void BM_WriteEncrypted(benchmark::State& state)
{
    run_backup(state, true);
}

void BM_Decrypt(benchmark::State& state)
{
    // The archive is written once before the loop, where the timer is not yet running, so the
    // figure holds decryption alone.
    const auto made = qv::backup::write_backup(request(true), {}, {});
    double growth = 0;
    for (auto _ : state) {
        const fs::path plain = dir().path / "out/plain.zip";
        const auto meter = peak_meter();
        auto sink = qv::backup::FileSink::create(plain);
        const auto done = qv::backup::decrypt_fernet_file(made.written, kKey, *sink.value());
        growth = static_cast<double>(meter()) / static_cast<double>(kBytes);
        if (!done.ok())
            state.SkipWithError(done.error().message.c_str());
        state.PauseTiming();
        fs::remove(plain);
        state.ResumeTiming();
    }
    fs::remove(made.written);
    state.counters["peak_growth_fraction"] = growth;
}

// A fixed iteration count adds "/iterations:3" to the reported name. The names in main carry that
// suffix, so a change of the count here must be made there too.
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WritePlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteEncrypted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {"BM_WritePlain/iterations:3", "BM_WriteEncrypted/iterations:3", "BM_Decrypt/iterations:3"},
        {"BM_CopyBaseline/iterations:3"});
}
