// The skip-intro radar's list of logical episodes over a catalogue of 50 000 episodes (500 series of 10
// seasons of 10 episodes; every tenth episode with a second file, every fifth with metadata and a still,
// every fiftieth split in two parts), made once. The list is reported against its one statement stepped
// bare on the same file.
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_dir.h"
#include "ratio_reporter.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/skip_intro_store.h"

namespace {

namespace fs = std::filesystem;
namespace sm = qv::storage::media;

constexpr int kSeries = 500;
constexpr int kSeasons = 10;
constexpr int kEpisodes = 10;

struct Fixture
{
    sm::MediaDb media;
    std::int64_t library = 0;
};

const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_skip_intro_bench");
        Fixture f{sm::MediaDb(dir / sm::kMediaDbFileName), 0};
        sm::LibraryFields fields;
        fields.name = "Serie";
        fields.type = "series";
        fields.root_folder_id = "root";
        f.library = sm::add_library(f.media, fields).value();
        SQLite::Database db(f.media.file().string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA synchronous = OFF");
        SQLite::Transaction tx(db);
        SQLite::Statement item(
            db,
            "INSERT INTO media_items (library_id, type, title, file_name, series_key, "
            "season_number, episode_number, file_channel_id, file_message_id, size, duration, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1500, 'x', 'x')");
        SQLite::Statement meta(db,
                               "INSERT INTO media_metadata (item_id, provider, created_at, updated_at) "
                               "VALUES (?, 'tmdb', 'x', 'x')");
        SQLite::Statement still(db,
                                "INSERT INTO media_images (item_id, type, local_path, selected, created_at) "
                                "VALUES (?, 'still', '/s.jpg', 1, 'x')");
        SQLite::Statement part(db,
                               "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, "
                               "created_at, updated_at) VALUES (?, ?, '-1002', ?, 'x', 'x')");
        int message = 0;
        const auto add = [&](const std::string& type,
                             const std::string& title,
                             const std::string& key,
                             int season,
                             int episode,
                             const std::string& channel) {
            item.reset();
            item.bind(1, f.library);
            item.bind(2, type);
            item.bind(3, title);
            item.bind(4, title + ".mkv");
            item.bind(5, key);
            item.bind(6, season);
            item.bind(7, episode);
            item.bind(8, channel);
            item.bind(9, std::to_string(++message));
            item.bind(10, 1'000'000 + message);
            item.exec();
            return db.getLastInsertRowid();
        };
        int count = 0;
        for (int s = 0; s < kSeries; ++s) {
            const auto key = fmt::format("series {:03d}", s);
            add("series", fmt::format("Series {:03d}", s), key, 0, 0, "");
            for (int season = 1; season <= kSeasons; ++season)
                for (int e = 1; e <= kEpisodes; ++e) {
                    ++count;
                    const bool split = count % 50 == 0;
                    const auto id = add(
                        "episode", fmt::format("Episode {}", e), key, season, e, split ? "qvmulti" : "-1001");
                    if (count % 5 == 0) {
                        meta.reset();
                        meta.bind(1, id);
                        meta.exec();
                        still.reset();
                        still.bind(1, id);
                        still.exec();
                    }
                    if (split)
                        for (int p = 0; p < 2; ++p) {
                            part.reset();
                            part.bind(1, id);
                            part.bind(2, p);
                            part.bind(3, std::to_string(++message));
                            part.exec();
                        }
                    if (count % 10 == 0)
                        add("episode", fmt::format("Episode {} copy", e), key, season, e, "-1001");
                }
        }
        tx.commit();
        return f;
    }();
    return built;
}

void BM_LogicalEpisodes50k(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        auto rows = sm::list_skip_intro_logical_episodes(f.media, f.library);
        if (!rows.ok() || rows.value().size() != std::size_t(kSeries * kSeasons * kEpisodes))
            state.SkipWithError("logical episodes");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_LogicalEpisodes50k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        SQLite::Statement q(*db, sm::skip_intro_logical_episodes_statement());
        q.bind(1, f.library);
        while (q.executeStep())
            for (int c = 0; c < q.getColumnCount(); ++c)
                benchmark::DoNotOptimize(q.getColumn(c).getText());
    }
}

BENCHMARK(BM_LogicalEpisodes50k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LogicalEpisodes50k)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    const std::string runs = "/iterations:5";
    return qv::bench::run_with_ratios(
        argc, argv, {{"BM_LogicalEpisodes50k" + runs, "BM_LogicalEpisodes50k_Sqlite" + runs}});
}
