// The missing-episode finder over a catalogue of 2 000 series of 3 seasons of 10 episodes (TMDB season lists
// of 10, a season detail for every season, episode 10 of each last season absent), made once. The finding
// without its alignment and report files is reported against its four statements stepped bare on the same
// file. The TMDB duplicate finder over 100 000 films in two libraries (each title in both, with its TMDB id
// and a poster), made once, without its report, against its candidates' statement stepped bare.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_dir.h"
#include "media/health/missing_episodes.h"
#include "media/health/tmdb_duplicates.h"
#include "ratio_reporter.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

namespace {

namespace fs = std::filesystem;
namespace sm = qv::storage::media;
namespace health = qv::media::health;

// Fills two SQLite catalogues, one of series and one of films, and times a health finder on each
// next to a run that merely steps the finder's SQL and reads the columns. Each catalogue is a
// function-local static: the first benchmark that asks for it builds it ahead of its timing loop,
// and the finder and its bare run then read the same file. The catalogues are shaped so that the
// right number of results is known beforehand, and the finder runs check it. main pairs the
// benchmarks by their registered names, so names and iteration counts must agree between the
// registrations and main.
constexpr int kSeries = 2000;
constexpr int kSeasons = 3;
constexpr int kEpisodes = 10;

// The series catalogue and the id of its single library, which both episode benchmarks use to
// select what they read.
struct Fixture
{
    sm::MediaDb media;
    std::int64_t library = 0;
};

// The lambda runs once, on the first call; later calls return the same object, so no benchmark may
// change the rows behind it.
const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_health_bench");
        Fixture f{sm::MediaDb(dir / sm::kMediaDbFileName), 0};
        sm::LibraryFields fields;
        fields.name = "Serie";
        fields.type = "series";
        fields.root_folder_id = "root";
        f.library = sm::add_library(f.media, fields).value();
        // The rows go in through a second connection with plain SQL, after add_library has made
        // the library whose id they carry.
        SQLite::Database db(f.media.file().string(), SQLite::OPEN_READWRITE);
        // Skips waiting for the disk to sync. A crash could damage the file, which is tolerable
        // for generated data.
        db.exec("PRAGMA synchronous = OFF");
        // One commit covers everything. A series takes 1 + 3 + 29 = 33 items and 4 metadata rows,
        // so 2000 series make 74 000 inserts, which would each be a transaction of their own
        // without this.
        SQLite::Transaction tx(db);
        SQLite::Statement item(db,
                               "INSERT INTO media_items (library_id, type, title, sort_title, series_key, "
                               "season_number, episode_number, file_channel_id, file_message_id, created_at, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '-1001', ?, 'x', 'x')");
        SQLite::Statement meta(
            db,
            "INSERT INTO media_metadata (item_id, provider, provider_id, extra_json, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, 'x', 'x')");
        int message = 0;
        const auto add =
            [&](const char* type, const std::string& title, const std::string& key, int season, int episode) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset has to come before the binds.
                item.reset();
                item.bind(1, f.library);
                item.bind(2, type);
                item.bind(3, title);
                item.bind(4, title);
                item.bind(5, key);
                item.bind(6, season);
                item.bind(7, episode);
                // The channel is the same for every item, so the running number is what keeps the
                // channel and message pair unique.
                item.bind(8, std::to_string(++message));
                item.exec();
                // Read straight after the insert: the next row that add_meta writes on this
                // connection would replace the value.
                return db.getLastInsertRowid();
            };
        const auto add_meta =
            [&](std::int64_t id, const char* provider, const std::string& tmdb, const std::string& extra) {
                meta.reset();
                meta.bind(1, id);
                meta.bind(2, provider);
                meta.bind(3, tmdb);
                meta.bind(4, extra);
                meta.exec();
            };
        // Doubled braces are fmt's escape for literal ones, and the first argument puts a comma
        // before every entry but the first. The text lists seasons 1 to 3 with 10 episodes each
        // and is the same for all series.
        std::string seasons = "{\"seasons\": [";
        for (int s = 1; s <= kSeasons; ++s)
            seasons += fmt::format(
                "{}{{\"season_number\": {}, \"episode_count\": {}}}", s > 1 ? ", " : "", s, kEpisodes);
        seasons += "]}";
        // One season detail, reused for all 6000 seasons. For e = 3 the loop appends a comma and
        // an entry with number 3, the name Episode 3 and the day padded to 03.
        std::string detail = "{\"episodes\": [";
        for (int e = 1; e <= kEpisodes; ++e)
            detail += fmt::format(
                "{}{{\"episode_number\": {}, \"name\": \"Episode {}\", \"air_date\": \"2020-01-{:02d}\"}}",
                e > 1 ? ", " : "",
                e,
                e,
                e);
        detail += "]}";
        for (int s = 0; s < kSeries; ++s) {
            // The series, its seasons and its episodes all carry this key, which ties them
            // together; s = 7 gives "series 0007|2001".
            const auto key = fmt::format("series {:04d}|2001", s);
            const auto series = add("series", fmt::format("Series {:04d}", s), key, 0, 0);
            add_meta(series, "tmdb", std::to_string(10000 + s), seasons);
            for (int season = 1; season <= kSeasons; ++season) {
                // The inner add runs first and returns the season's item id, to which the detail
                // is then attached.
                add_meta(add("season", fmt::format("Season {}", season), key, season, 0),
                         "tmdb-season",
                         "",
                         detail);
                // Leaves out just season 3, episode 10, so a series has 29 of its 30 listed
                // episodes and exactly one gap.
                for (int e = 1; e <= kEpisodes; ++e)
                    if (!(season == kSeasons && e == kEpisodes))
                        add("episode", fmt::format("Episode {}", e), key, season, e);
            }
        }
        tx.commit();
        return f;
    }();
    return built;
}

void BM_FindMissingEpisodes(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        // A new connection per iteration, here and in the bare run, so that opening it weighs on
        // both sides of the ratio.
        auto db = f.media.connect_media_db().value();
        const auto report = health::compute_missing_episode_report(*db, {f.library}, {}, "2026-06-15");
        // One gap in each series means 2000 rows. Any other count marks the run as failed, so a
        // finder that misses work can't pass for a fast one.
        if (report["rows"].size() != std::size_t(kSeries))
            state.SkipWithError("missing rows");
        benchmark::DoNotOptimize(report);
    }
}

void BM_FindMissingEpisodes_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    // The SQL comes from the finder's own module, so the bare run follows when those statements
    // change.
    const auto& statements = health::missing_episode_statements();
    // The library ids are passed as the text of a JSON array, for example "[1]", in the one
    // parameter bound for each statement.
    const std::string ids = "[" + std::to_string(f.library) + "]";
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        for (const auto* sql :
             {&statements.libraries, &statements.series, &statements.present, &statements.seasons}) {
            // Prepared inside the loop, so compiling the SQL is part of the measured time.
            SQLite::Statement q(*db, *sql);
            q.bind(1, ids);
            // Reading every column as text makes SQLite fetch and convert the values; stepping
            // alone could leave much of that undone.
            while (q.executeStep())
                for (int c = 0; c < q.getColumnCount(); ++c)
                    benchmark::DoNotOptimize(q.getColumn(c).getText());
        }
    }
}

// Also the number of duplicate groups to expect, since each title is in both libraries.
constexpr int kFilmsPerLibrary = 50000;

// The film catalogue and the ids of its two libraries, filled in by duplicate_fixture.
struct DuplicateFixture
{
    sm::MediaDb media;
    std::int64_t a = 0;
    std::int64_t b = 0;
};

const DuplicateFixture& duplicate_fixture()
{
    static const DuplicateFixture built = [] {
        // A directory of its own, because the database file has the same name as the series
        // catalogue's and would otherwise be the same file.
        const fs::path dir = qv::bench::bench_dir("qv_health_bench") / "duplicates";
        fs::create_directories(dir);
        DuplicateFixture f{sm::MediaDb(dir / sm::kMediaDbFileName), 0, 0};
        // Walks over pointers to the two id fields, so one body creates both libraries; comparing
        // with &f.a picks the name and root folder.
        for (auto* id : {&f.a, &f.b}) {
            sm::LibraryFields fields;
            fields.name = id == &f.a ? "Archivio" : "Film";
            fields.type = "movie";
            fields.root_folder_id = id == &f.a ? "roota" : "rootb";
            *id = sm::add_library(f.media, fields).value();
        }
        SQLite::Database db(f.media.file().string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA synchronous = OFF");
        SQLite::Transaction tx(db);
        SQLite::Statement item(
            db,
            "INSERT INTO media_items (library_id, type, title, sort_title, year, folder_id, "
            "file_channel_id, file_message_id, file_name, path, size, created_at, updated_at) "
            "VALUES (?, 'movie', ?, ?, 2001, ?, '-1001', ?, ?, ?, 1000, 'x', 'x')");
        SQLite::Statement ext(
            db,
            "INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES "
            "(?, 'tmdb', ?, 'x')");
        SQLite::Statement image(db,
                                "INSERT INTO media_images (item_id, type, selected, local_path, created_at, "
                                "updated_at) VALUES (?, 'poster', 1, ?, 'x', 'x')");
        int message = 0;
        // The libraries alternate inside the film loop, so both copies share title and TMDB id but
        // not folder or message. Film 0 becomes messages 1 and 2, in folders f000000001 and
        // f000000002, both with provider id 100000.
        for (int i = 0; i < kFilmsPerLibrary; ++i)
            for (const auto library : {f.a, f.b}) {
                const auto title = fmt::format("Film {:05d}", i);
                item.reset();
                item.bind(1, library);
                item.bind(2, title);
                item.bind(3, title);
                // The increment happens here and the next bind reuses the new number, so these two
                // lines must keep their order.
                item.bind(4, fmt::format("f{:09d}", ++message));
                item.bind(5, std::to_string(message));
                item.bind(6, title + ".mkv");
                item.bind(7, "/" + title);
                item.exec();
                // Saved before the next two inserts, which change the last row id; both rows need
                // the film's id.
                const auto id = db.getLastInsertRowid();
                ext.reset();
                ext.bind(1, id);
                ext.bind(2, std::to_string(100000 + i));
                ext.exec();
                image.reset();
                image.bind(1, id);
                image.bind(2, "/posters/" + std::to_string(id) + ".jpg");
                image.exec();
            }
        tx.commit();
        return f;
    }();
    return built;
}

void BM_FindTmdbDuplicates(benchmark::State& state)
{
    const auto& f = duplicate_fixture();
    const health::DuplicateContext ctx{
        f.media, {f.media.root() / "database.db", qv::storage::index::IdentifierKeys::off()}, {}};
    for (auto _ : state) {
        const auto found = health::find_tmdb_duplicate_groups(ctx, {f.a, f.b});
        // The empty result is ruled out before it is dereferenced. Each of the 50 000 titles
        // should form one group.
        if (!found || found->groups.size() != std::size_t(kFilmsPerLibrary))
            state.SkipWithError("groups");
        benchmark::DoNotOptimize(found);
    }
}

void BM_FindTmdbDuplicates_Sqlite(benchmark::State& state)
{
    const auto& f = duplicate_fixture();
    const std::string sql = health::tmdb_duplicate_candidate_sql(true);
    const std::string ids = fmt::format("[{}, {}]", f.a, f.b);
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        SQLite::Statement q(*db, sql);
        q.bind(1, ids);
        while (q.executeStep())
            for (int c = 0; c < q.getColumnCount(); ++c)
                benchmark::DoNotOptimize(q.getColumn(c).getText());
    }
}

// A fixed iteration count becomes part of the benchmark's name, as in "/iterations:3", and main
// relies on that suffix.
BENCHMARK(BM_FindTmdbDuplicates_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindTmdbDuplicates)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindMissingEpisodes_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FindMissingEpisodes)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

// The data directory variable is set before anything runs, replacing any value from the caller's
// environment. Each pair names the finder first and its bare run second; changing an Iterations
// value above means changing the matching suffix here.
int main(int argc, char** argv)
{
    ::setenv("QUIVERLY_DATA_DIR", qv::bench::bench_dir("qv_health_bench").c_str(), 1);
    const std::string runs = "/iterations:5";
    const std::string three = "/iterations:3";
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_FindMissingEpisodes" + runs, "BM_FindMissingEpisodes_Sqlite" + runs},
         {"BM_FindTmdbDuplicates" + three, "BM_FindTmdbDuplicates_Sqlite" + three}});
}
