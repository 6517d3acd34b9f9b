// The media database's published forms against the bare work they are made of, in one run:
// BM_EncryptStream256MiB (the Fernet stream of a 256 MiB file, as the publication's working copy) against
// BM_AesCbcHmac256MiB (the same bytes through OpenSSL's AES-128-CBC and HMAC-SHA256 alone; one core), and
// BM_EncryptStreamSynced256MiB (the same stream synced to the disk, as a backup asked for elsewhere);
// BM_Gzip9_64MiB (the exact gzip form of a 64 MiB file) against BM_Deflate9_64MiB (zlib's level-9 deflate of
// the same bytes in memory); BM_TvSnapshotNoMusic100k (the four TV-app steps on a copy of the 100 000-film
// catalogue of qv_media_page_bench) against BM_VacuumInto100k (the copy alone). BM_EncryptTokens256MiB (the
// tokens of the stream built in memory, no file) against the same baseline shows the share of the file's
// reading, writing and fsync. BM_IncrementalPatch100k (the patch between two snapshots of that catalogue with
// 1 % of its items changed) against BM_ReadBothSnapshots100k (every covered row of both read bare). It also
// prints the peak memory growth of encrypting and decrypting the 256 MiB file as a fraction of its size
// (VmHWM after clear_refs), each measured in a fresh process of this program: in the benchmark's own process,
// heap pages freed by the benchmarks before stay resident and hide it.
//   qv_publish_bench                     (build with the bench preset for figures)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <zlib.h>

#include "base/crypto/fernet.h"
#include "base/gzip_file.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"
#include "bench_dir.h"
#include "media/catalog/alignment.h"
#include "media/publishing/fernet_stream.h"
#include "media/publishing/snapshots.h"
#include "media/publishing/tv_snapshot.h"
#include "media_bench_index.h"
#include "ratio_reporter.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

namespace {

namespace fs = std::filesystem;
namespace pub = qv::media::publishing;
namespace sm = qv::storage::media;

constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
constexpr std::size_t kGzipBytes = std::size_t{64} << 20;
const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

/// Half random, half repeated text: how a database of ids and names compresses.
void write_sample(const fs::path& file, std::size_t bytes)
{
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(7);
    std::string block(1 << 20, '\0');
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const auto v = (i / 8) % 2 ? random() : 0x2020202061746164ull;
            std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

const fs::path& dir()
{
    static const fs::path d = [] {
        const auto& path = qv::bench::bench_dir("qv_publish_bench");
        write_sample(path / "stream.bin", kStreamBytes);
        write_sample(path / "gzip.bin", kGzipBytes);
        return path;
    }();
    return d;
}

long status_kib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

std::function<long()> peak_meter()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = status_kib("VmRSS:");
    return [base] {
        return (status_kib("VmHWM:") - base) * 1024;
    };
}

std::string read_all(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_AesCbcHmac256MiB(benchmark::State& state)
{
    const std::string data = read_all(dir() / "stream.bin");
    const auto raw = std::string(32, '\x11');
    std::vector<unsigned char> out(pub::FERNET_STREAM_CHUNK_SIZE + 32);
    const unsigned char iv[16] = {};
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); at += pub::FERNET_STREAM_CHUNK_SIZE) {
            const auto n = std::min(pub::FERNET_STREAM_CHUNK_SIZE, data.size() - at);
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int len = 0;
            int tail = 0;
            EVP_EncryptInit_ex(
                ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(raw.data() + 16), iv);
            EVP_EncryptUpdate(ctx,
                              out.data(),
                              &len,
                              reinterpret_cast<const unsigned char*>(data.data() + at),
                              static_cast<int>(n));
            EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
            EVP_CIPHER_CTX_free(ctx);
            unsigned char mac[32];
            unsigned int mac_len = 0;
            HMAC(EVP_sha256(),
                 raw.data(),
                 16,
                 out.data(),
                 static_cast<std::size_t>(len + tail),
                 mac,
                 &mac_len);
            benchmark::DoNotOptimize(mac);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void encrypt_stream(benchmark::State& state, pub::StreamDurability durability)
{
    const auto cipher = qv::crypto::Fernet::from_key(kKey).value();
    for (auto _ : state) {
        const auto done =
            pub::write_fernet_stream(dir() / "stream.bin", dir() / "stream.enc", cipher, durability);
        if (!done.ok())
            state.SkipWithError(done.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// The publication's working copy, as it is sent.
void BM_EncryptStream256MiB(benchmark::State& state)
{
    encrypt_stream(state, pub::StreamDurability::scratch);
}

// A backup written elsewhere on request, synced before it takes its name: bounded by the disk.
void BM_EncryptStreamSynced256MiB(benchmark::State& state)
{
    encrypt_stream(state, pub::StreamDurability::synced);
}

void BM_EncryptTokens256MiB(benchmark::State& state)
{
    const std::string data = read_all(dir() / "stream.bin");
    const auto cipher = qv::crypto::Fernet::from_key(kKey).value();
    std::string token;
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); at += pub::FERNET_STREAM_CHUNK_SIZE) {
            const auto n = std::min(pub::FERNET_STREAM_CHUNK_SIZE, data.size() - at);
            if (!cipher.encrypt_into(std::string_view(data).substr(at, n), token).ok())
                state.SkipWithError("encrypt");
            benchmark::DoNotOptimize(token.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_DecryptStream256MiB(benchmark::State& state)
{
    const auto cipher =
        std::make_shared<const qv::crypto::Fernet>(qv::crypto::Fernet::from_key(kKey).value());
    if (!fs::exists(dir() / "stream.enc"))
        (void)pub::write_fernet_stream(dir() / "stream.bin", dir() / "stream.enc", *cipher);
    for (auto _ : state) {
        const auto done = pub::read_fernet_stream(
            dir() / "stream.enc", dir() / "stream.out", {{pub::fernet_key_id(kKey), cipher}});
        if (!done.ok())
            state.SkipWithError(done.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_Deflate9_64MiB(benchmark::State& state)
{
    const std::string data = read_all(dir() / "gzip.bin");
    std::vector<unsigned char> out(compressBound(static_cast<uLong>(data.size())));
    for (auto _ : state) {
        uLongf size = static_cast<uLongf>(out.size());
        compress2(out.data(),
                  &size,
                  reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()),
                  9);
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGzipBytes));
}

void BM_Gzip9_64MiB(benchmark::State& state)
{
    for (auto _ : state) {
        const auto done = qv::gzip_file(dir() / "gzip.bin", dir() / "gzip.bin.gz", 9);
        if (!done.ok())
            state.SkipWithError(done.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGzipBytes));
}

/// The 100 000-film catalogue with its music library, aligned once.
const sm::MediaDb& catalogue()
{
    static const sm::MediaDb media = [] {
        using namespace qv::bench::media_index;
        const fs::path folder = dir() / "catalogue";
        fs::create_directories(folder);
        build_index(folder / "database.db");
        sm::MediaDb db(folder / sm::kMediaDbFileName);
        sm::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = kRoot;
        const auto films = sm::add_library(db, fields).value();
        fields.name = "Musica";
        fields.type = "music";
        fields.root_folder_id = kMusicRoot;
        (void)sm::add_library(db, fields).value();
        if (!qv::media::catalog::align_library_with_filesystem(db, folder / "database.db", films).ok())
            throw std::runtime_error("the catalogue");
        return db;
    }();
    return media;
}

void vacuum_into(const fs::path& copy)
{
    fs::remove(copy);
    SQLite::Database db(catalogue().file().string(), SQLite::OPEN_READONLY);
    db.exec("VACUUM INTO '" + copy.string() + "'");
}

void BM_VacuumInto100k(benchmark::State& state)
{
    const auto copy = dir() / "copy.db";
    (void)catalogue(); // built once, outside the timing
    for (auto _ : state)
        vacuum_into(copy);
}

void BM_TvSnapshotNoMusic100k(benchmark::State& state)
{
    const auto copy = dir() / "tv.db";
    for (auto _ : state) {
        state.PauseTiming();
        vacuum_into(copy);
        state.ResumeTiming();
        const auto done = pub::prepare_tv_snapshot(copy, "no_music");
        if (!done.ok())
            state.SkipWithError(done.error().message.c_str());
    }
}

/// Two snapshots of the catalogue, the second with every hundredth item renamed.
const std::pair<fs::path, fs::path>& snapshot_pair()
{
    static const std::pair<fs::path, fs::path> pair = [] {
        const auto previous = dir() / "previous.db";
        const auto current = dir() / "current.db";
        vacuum_into(previous);
        vacuum_into(current);
        SQLite::Database db(current.string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE media_items SET title = title || ' (rimasterizzato)' WHERE id % 100 = 0");
        return std::pair{previous, current};
    }();
    return pair;
}

void BM_ReadBothSnapshots100k(benchmark::State& state)
{
    const auto& [previous, current] = snapshot_pair();
    for (auto _ : state) {
        std::int64_t cells = 0;
        for (const auto& file : {previous, current}) {
            SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
            for (const auto& table : pub::snapshot_tables(db)) {
                SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\"");
                while (rows.executeStep())
                    for (int i = 0; i < rows.getColumnCount(); ++i) {
                        const auto column = rows.getColumn(i);
                        cells += column.isText() ? static_cast<std::int64_t>(column.getString().size()) : 1;
                    }
            }
        }
        benchmark::DoNotOptimize(cells);
    }
}

void BM_IncrementalPatch100k(benchmark::State& state)
{
    const auto& [previous, current] = snapshot_pair();
    const std::string from(64, 'a');
    const std::string to(64, 'b');
    for (auto _ : state) {
        const auto made =
            pub::create_incremental_patch(previous, current, dir() / "patch.db", "full", from, to);
        if (!made.ok() || !made.value())
            state.SkipWithError("no patch");
    }
}

BENCHMARK(BM_AesCbcHmac256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncryptStream256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncryptStreamSynced256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncryptTokens256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecryptStream256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Deflate9_64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Gzip9_64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VacuumInto100k)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TvSnapshotNoMusic100k)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadBothSnapshots100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IncrementalPatch100k)->Unit(benchmark::kMillisecond)->Iterations(3);

/// Run as `qv_publish_bench --peak-growth encrypt|decrypt <folder>` (a fresh process): the growth of the
/// process's peak memory over one pass on <folder>/stream.bin or stream.enc, as a fraction of the file.
int peak_growth(const std::string& what, const fs::path& folder)
{
    const auto cipher =
        std::make_shared<const qv::crypto::Fernet>(qv::crypto::Fernet::from_key(kKey).value());
    const auto meter = peak_meter();
    std::optional<qv::Error> failed;
    if (what == "encrypt") {
        if (auto done = pub::write_fernet_stream(folder / "stream.bin", folder / "growth.enc", *cipher); !done.ok())
            failed = done.error();
    } else if (auto done = pub::read_fernet_stream(
                   folder / "stream.enc", folder / "growth.out", {{pub::fernet_key_id(kKey), cipher}});
               !done.ok()) {
        failed = done.error();
    }
    const long grown = meter();
    if (failed) {
        std::fprintf(stderr, "%s\n", failed->message.c_str());
        return 1;
    }
    std::printf("%.3f\n", static_cast<double>(grown) / static_cast<double>(kStreamBytes));
    return 0;
}

void print_peak_growth()
{
    if (!fs::exists(dir() / "stream.enc"))
        return; // the decrypt benchmark did not run: nothing to measure on
    for (const char* what : {"encrypt", "decrypt"}) {
        const auto run = qv::run_program_capture(
            {fs::read_symlink("/proc/self/exe").string(), "--peak-growth", what, dir().string()},
            std::chrono::minutes(5));
        if (run.ok() && run.value().exit_code == 0)
            std::printf("peak memory growth / file size = %s (%s)\n",
                        std::string(qv::text::trim_ascii(run.value().out)).c_str(),
                        what);
        else
            std::printf("peak memory growth (%s): not measured: %s\n",
                        what,
                        run.ok() ? run.value().err.c_str() : run.error().message.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--peak-growth")
        return peak_growth(argv[2], argv[3]);
    const int status = qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_EncryptStream256MiB/iterations:3", "BM_AesCbcHmac256MiB/iterations:3"},
         {"BM_EncryptStreamSynced256MiB/iterations:3", "BM_AesCbcHmac256MiB/iterations:3"},
         {"BM_EncryptTokens256MiB/iterations:3", "BM_AesCbcHmac256MiB/iterations:3"},
         {"BM_Gzip9_64MiB/iterations:2", "BM_Deflate9_64MiB/iterations:2"},
         {"BM_TvSnapshotNoMusic100k/iterations:2", "BM_VacuumInto100k/iterations:2"},
         {"BM_IncrementalPatch100k/iterations:3", "BM_ReadBothSnapshots100k/iterations:3"}});
    print_peak_growth();
    return status;
}
