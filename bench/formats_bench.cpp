// Throughput of the caption reader and of identifier decryption: a channel scan does both per message.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/crypto/fernet.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/multipart_group.h"

namespace {

// Times four operations with Google Benchmark: parsing a caption, deriving metadata from a parsed
// one, decrypting a Fernet token and collapsing a listing of file rows. Each function prepares its
// input before the timing loop, so the loop holds just the operation and a DoNotOptimize that
// keeps its unused result from being optimized away. SetItemsProcessed turns the iteration count
// into items per second, where an item is one caption or token, but one row in the listing case.
const std::string kCaption =
    "fileName: Il Signore degli Anelli - La Compagnia dell'Anello (2001) Extended 2160p.mkv.part002\n"
    "path: Film/Fantasy/Il Signore degli Anelli\n"
    "tmdb: 120\n"
    "skip: 30-95\n"
    "part: 2/7\n"
    "Quiverly-Media: 2\n"
    "Device-ID: 7f3c2a9e-phone\n"
    "Device-Name: Pixel 8\n"
    "qvg-item-id: 1700000000123\n"
    "Size: 13958643712\n"
    "SHA256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
    "Part-SHA256: 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae\n"
    "Original-Path: /storage/emulated/0/Movies/lotr.mkv";

void BM_parse_caption(benchmark::State& state)
{
    for (auto _ : state) {
        auto parsed = qv::storage::parse_caption(kCaption);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_parse_caption);

void BM_caption_metadata(benchmark::State& state)
{
    // Parsed once outside the loop, so this figure leaves out the parsing that BM_parse_caption
    // measures.
    const auto parsed = qv::storage::parse_caption(kCaption);
    for (auto _ : state) {
        auto meta = parsed.metadata();
        benchmark::DoNotOptimize(meta);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_caption_metadata);

void BM_fernet_decrypt_identifier(benchmark::State& state)
{
    // Building the cipher and encrypting stay outside the loop; each iteration decrypts the same
    // token.
    const auto cipher = qv::crypto::Fernet::from_key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=").value();
    const std::string token = cipher.encrypt("-1001234567890").value();
    for (auto _ : state) {
        auto plain = cipher.decrypt(token);
        benchmark::DoNotOptimize(plain);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_fernet_decrypt_identifier);

void BM_group_rows_listing(benchmark::State& state)
{
    // A folder of 1000 rows: 100 seven-part files and 300 plain files.
    std::vector<qv::storage::MultipartRow> rows;
    for (int f = 0; f < 100; ++f) {
        for (int p = 1; p <= 7; ++p) {
            qv::storage::MultipartRow r;
            // Ids stay distinct across files: f = 99, p = 7 gives 997, still below the 5000 where
            // the plain rows start.
            r.message_id = std::to_string(f * 10 + p);
            r.file_name = "movie" + std::to_string(f) + ".mkv.part00" + std::to_string(p);
            r.peso = std::int64_t{2000000000};
            r.channel_id = "-1001234567890";
            r.parent_id = "0000000001";
            rows.push_back(std::move(r));
        }
    }
    for (int i = 0; i < 300; ++i) {
        qv::storage::MultipartRow r;
        r.message_id = std::to_string(5000 + i);
        r.file_name = "photo" + std::to_string(i) + ".jpg";
        r.channel_id = "-1001234567890";
        rows.push_back(std::move(r));
    }
    const auto& patterns = qv::storage::PartPatterns::builtin();
    for (auto _ : state) {
        auto listed = qv::storage::collapse_file_rows(rows, "0000000001", patterns);
        benchmark::DoNotOptimize(listed);
    }
    // One iteration handles 100 * 7 + 300 = 1000 rows, so the rate is per row, not per listing.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}

BENCHMARK(BM_group_rows_listing);

} // namespace
