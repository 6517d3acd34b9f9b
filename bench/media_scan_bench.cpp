// Media catalogue over a large index: one library root holding 100 000 active files in 1 000 folders,
// films named "Title NNNNN (YYYY).mkv", one film in a hundred split in three parts. The baseline walks the
// library's files and reads every column; the alignment of an already aligned library, the quick check, a
// scan into an empty catalogue and a rescan of the unchanged library (a movie library, TMDB off, no real
// paths) are reported against it. A music library beside it holds 100 000 tracks, 12 per album folder,
// under 100 artist folders; its scan into an empty catalogue (tags, TIDAL and the genre fallback off) is
// reported against the same baseline.
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_dir.h"
#include "media/catalog/alignment.h"
#include "media/catalog/library_scan.h"
#include "media_bench_index.h"
#include "ratio_reporter.h"
#include "storage/index/index_db.h"
#include "storage/index/library_tree.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/media_settings.h"

namespace {

namespace fs = std::filesystem;
namespace idx = qv::storage::index;
namespace sm = qv::storage::media;

using namespace qv::bench::media_index;

struct Fixture
{
    fs::path index;
    sm::MediaDb media;
    std::int64_t library = 0;
    std::int64_t scanned = 0; // a second library over the same folder, for the scans
    std::int64_t music = 0;
};

const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_media_scan_bench");
        Fixture f{dir / "database.db", sm::MediaDb(dir / sm::kMediaDbFileName), 0, 0};
        build_index(f.index);
        sm::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = kRoot;
        f.library = sm::add_library(f.media, fields).value();
        fields.name = "Film scansionati";
        f.scanned = sm::add_library(f.media, fields).value();
        fields.name = "Musica";
        fields.type = "music";
        fields.root_folder_id = kMusicRoot;
        f.music = sm::add_library(f.media, fields).value();
        for (const char* off : {"music_use_local_tags", "music_use_tidal_album_id", "music_use_genre_fallback"})
            if (!sm::set_setting(f.media, off, "0").ok())
                throw std::runtime_error("music settings");
        // The library is aligned once before anything is timed: the runs measure an unchanged library.
        if (!qv::media::catalog::align_library_with_filesystem(f.media, f.index, f.library).ok())
            throw std::runtime_error("first alignment");
        return f;
    }();
    return built;
}

void BM_IndexWalk100k(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        auto cursor = idx::iter_files_for_library(f.index, kRoot).value();
        std::size_t bytes = 0;
        std::int64_t rows = 0;
        while (auto next = cursor.next().value()) {
            const auto& r = *next;
            bytes += r.message_id.size() + r.channel_id.size() + r.file_id.size() + r.file_name.size() +
                     r.original_filename.size() + r.date.size() + r.caption.size() + r.parent_id.size() +
                     r.type.size() + r.ext.size() + r.additional_info.size() + r.status.size() +
                     (r.peso ? 1 : 0);
            ++rows;
        }
        benchmark::DoNotOptimize(bytes);
        state.counters["rows"] = static_cast<double>(rows);
    }
}

void BM_AlignUnchanged100k(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        auto out = qv::media::catalog::align_library_with_filesystem(f.media, f.index, f.library).value();
        if (out["added_items"] != 0 || out["removed_items"] != 0)
            state.SkipWithError("the library changed between runs");
        state.counters["items"] = out["checked_items"].get<double>();
    }
}

void BM_QuickCheck100k(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        auto out = qv::media::catalog::preview_library_filesystem_changes(f.media, f.index, f.library).value();
        if (out["has_changes"].get<bool>())
            state.SkipWithError("the quick check sees changes");
    }
}

qv::media::catalog::ScanResult scan_once(const Fixture& f)
{
    qv::media::catalog::ScanOptions options;
    options.library_id = f.scanned;
    return qv::media::catalog::run_library_scan(f.media, f.index, options, {});
}

void BM_MovieScan100k(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        if (!sm::clear_library_catalog(f.media, f.scanned).ok())
            state.SkipWithError("the catalogue could not be emptied");
        state.ResumeTiming();
        const auto out = scan_once(f);
        if (!out.ok)
            state.SkipWithError(out.message.c_str());
        state.counters["items"] = out.stats["inserted"].get<double>();
    }
}

void BM_MovieRescan100k(benchmark::State& state)
{
    const auto& f = fixture();
    // Outside the timed loop: the library is scanned once before the rescans.
    if (!scan_once(f).ok)
        state.SkipWithError("the first scan failed");
    for (auto _ : state) {
        const auto out = scan_once(f);
        if (!out.ok)
            state.SkipWithError(out.message.c_str());
        state.counters["items"] = out.stats["inserted"].get<double>();
    }
}

void BM_MusicScan100k(benchmark::State& state)
{
    const auto& f = fixture();
    qv::media::catalog::ScanOptions options;
    options.library_id = f.music;
    for (auto _ : state) {
        state.PauseTiming();
        if (!sm::clear_library_catalog(f.media, f.music).ok())
            state.SkipWithError("the catalogue could not be emptied");
        state.ResumeTiming();
        const auto out = qv::media::catalog::run_library_scan(f.media, f.index, options, {});
        if (!out.ok)
            state.SkipWithError(out.message.c_str());
        state.counters["tracks"] = out.stats["music"]["tracks"].get<double>();
        state.counters["albums"] = out.stats["music"]["albums"].get<double>();
    }
}

// The baseline runs more often: a short run on a shared machine would make every ratio noisy.
BENCHMARK(BM_IndexWalk100k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AlignUnchanged100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuickCheck100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MovieScan100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MovieRescan100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MusicScan100k)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    const std::string runs = "/iterations:3";
    return qv::bench::run_with_ratios(argc,
                                      argv,
                                      {{"BM_AlignUnchanged100k" + runs, "BM_IndexWalk100k/iterations:10"},
                                       {"BM_QuickCheck100k" + runs, "BM_IndexWalk100k/iterations:10"},
                                       {"BM_MovieScan100k" + runs, "BM_IndexWalk100k/iterations:10"},
                                       {"BM_MovieRescan100k" + runs, "BM_IndexWalk100k/iterations:10"},
                                       {"BM_MusicScan100k/iterations:2", "BM_IndexWalk100k/iterations:10"},
                                       {"BM_ResolveQvsrcs128", "BM_ItemPointLookup"}});
}
