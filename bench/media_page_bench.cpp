// The library page's list over a 100 000-film catalogue (the shared media index, aligned once into the
// media database). BM_LibraryListOpen100k_Sqlite steps the statements of one refresh bare on the same
// file; BM_LibraryListOpen100k times the page's refresh from the call until its table and cards are
// filled; BM_LibraryListGuiStall100k reports, as manual time, the longest gap between ticks of a 5 ms GUI
// timer during that refresh. Both are reported against the bare statements.
#include <algorithm>
#include <chrono>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include "bench_dir.h"
#include "media/catalog/alignment.h"
#include "media_bench_index.h"
#include "pages/media_library/media_library_tab.h"
#include "ratio_reporter.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

namespace {

namespace fs = std::filesystem;
namespace sm = qv::storage::media;
namespace ml = qv::pages::media_library;
using namespace qv::bench::media_index;

// What the benchmarks share: the index path, the media database and the id of the film library.
// The music library's id is not kept.
struct Fixture
{
    fs::path index;
    sm::MediaDb media;
    std::int64_t library = 0;
};

// Builds everything on the first call and returns the same object afterwards. The benchmarks reach
// it before their timed loops, so the setup is not measured.
const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_media_page_bench");
        Fixture f{dir / "database.db", sm::MediaDb(dir / sm::kMediaDbFileName), 0};
        // The index has to be filled before the alignment below reads it.
        build_index(f.index);
        sm::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = kRoot;
        f.library = sm::add_library(f.media, fields).value();
        fields.name = "Musica";
        fields.type = "music";
        fields.root_folder_id = kMusicRoot;
        (void)sm::add_library(f.media, fields).value();
        // Only the film library is aligned; the music library is added but not aligned here.
        if (!qv::media::catalog::align_library_with_filesystem(f.media, f.index, f.library).ok())
            throw std::runtime_error("the catalogue");
        return f;
    }();
    return built;
}

// Steps a query to its end without reading any value. The sum of column counts gives the caller a
// result that depends on every row, to keep the work from being optimized away.
std::int64_t step_all(SQLite::Statement& query)
{
    std::int64_t n = 0;
    while (query.executeStep())
        n += query.getColumnCount();
    return n;
}

void BM_LibraryListOpen100k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        // Opened inside the loop, so each iteration also pays for the connection and for preparing
        // every statement.
        SQLite::Database db(f.media.file().string(), SQLite::OPEN_READONLY);
        // The left joins keep libraries that have no bot, and a NULL enabled counts as enabled.
        SQLite::Statement list(
            db,
            "SELECT l.*, COALESCE(NULLIF(l.responsible_bot_username, ''), b.username, b.label, "
            "l.responsible_bot_key, '') AS bot_label FROM media_libraries l LEFT JOIN "
            "media_library_bots b ON b.bot_key = l.responsible_bot_key LEFT JOIN "
            "media_library_bot_links k ON k.library_id = l.id AND k.bot_key = "
            "l.responsible_bot_key WHERE COALESCE(l.enabled, 1) = 1 ORDER BY l.updated_at DESC, "
            "l.name");
        std::int64_t cells = step_all(list);
        // Counts distinct films, not rows: items with the same key and year count once. An empty
        // series_key falls back to the lowered, trimmed title. A missing year becomes 0, because a
        // NULL would make the whole concatenation NULL and COUNT would drop the film.
        SQLite::Statement films(
            db,
            "SELECT COUNT(DISTINCT COALESCE(NULLIF(series_key, ''), LOWER(TRIM(COALESCE(sort_title, "
            "title, file_name, '')))) || '|' || COALESCE(year, 0)) FROM media_items WHERE "
            "library_id = ? AND type IN ('movie', 'video')");
        films.bind(1, f.library);
        cells += step_all(films);
        SQLite::Statement albums(db, "SELECT COUNT(*) FROM music_albums WHERE library_id = ?");
        // Relies on the music library having the id right after the film one, so the fixture must
        // add the two in that order with none between.
        albums.bind(1, f.library + 1);
        cells += step_all(albums);
        SQLite::Statement profiles(db, "SELECT * FROM scraper_profiles ORDER BY name");
        cells += step_all(profiles);
        SQLite::Statement events(
            db, "SELECT * FROM media_sync_events ORDER BY created_at DESC, id DESC LIMIT 200");
        cells += step_all(events);
        SQLite::Statement summary(db, "SELECT COUNT(*), SUM(added_items) FROM media_sync_events");
        cells += step_all(summary);
        benchmark::DoNotOptimize(cells);
    }
}

/// One refresh of the page: from the call until every answer it asked for has been shown.
void refresh_and_wait(ml::MediaLibraryTab& page)
{
    // Must run on the GUI thread. The loop below pumps events until no job is pending, which also
    // lets timers fire during the refresh; the stall benchmark depends on that.
    page.refresh_libraries();
    while (page.pending_jobs() > 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Builds the tab on first use, which needs a live QApplication. It is held by pointer and never
// deleted, so no widget destructor runs at static teardown, after the application object is gone.
ml::MediaLibraryTab& page()
{
    static ml::MediaLibraryTab* built = [] {
        const auto& f = fixture();
        ml::MediaLibraryServices services;
        services.media = f.media;
        services.index_path = [index = f.index] {
            return index;
        };
        auto* tab = new ml::MediaLibraryTab(std::move(services));
        tab->resize(1280, 900);
        tab->show();
        // Both conditions are needed: the job count alone could be zero before the first load has
        // finished. Waiting here keeps that load out of the timings.
        while (!tab->libraries_loaded() || tab->pending_jobs() > 0)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        return tab;
    }();
    return *built;
}

void BM_LibraryListOpen100k(benchmark::State& state)
{
    ml::MediaLibraryTab& tab = page();
    for (auto _ : state) {
        refresh_and_wait(tab);
        // Two rows for the two libraries of the fixture. The item counts are summed so that the
        // check does not depend on the order of the rows.
        if (tab.library_rows().size() != 2 ||
            tab.library_rows()[0].item_count + tab.library_rows()[1].item_count == 0)
            state.SkipWithError("the list is not filled");
    }
}

void BM_LibraryListGuiStall100k(benchmark::State& state)
{
    ml::MediaLibraryTab& tab = page();
    for (auto _ : state) {
        QElapsedTimer clock;
        // Time of the previous tick in nanoseconds since the clock started; 0 makes the first gap
        // run from the start of the refresh.
        qint64 last = 0;
        qint64 longest = 0;
        // Declared after the variables its handler captures by reference, so it is destroyed
        // before them.
        QTimer ticks;
        ticks.setInterval(5);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        ticks.start();
        refresh_and_wait(tab);
        ticks.stop();
        // Counts the stretch after the last tick too. With ticks at 5, 10 and 52 ms and an end at
        // 55 ms, the gaps are 5, 5, 42 and 3, and 42 ms is reported. If no tick fires at all, this
        // line yields the whole refresh.
        longest = std::max(longest, clock.nsecsElapsed() - last);
        // Manual time is given in seconds: 42 000 000 ns becomes 0.042.
        state.SetIterationTime(static_cast<double>(longest) / 1e9);
    }
}

// The fixed iteration count becomes part of the benchmark's name, and UseManualTime adds
// "/manual_time". The names in main must change along with these lines.
BENCHMARK(BM_LibraryListOpen100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LibraryListOpen100k)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LibraryListGuiStall100k)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    // Has to happen before QApplication is constructed, which is when Qt picks its platform
    // plugin. A value already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string baseline = "BM_LibraryListOpen100k_Sqlite/iterations:20";
    return qv::bench::run_with_ratios(argc,
                                      argv,
                                      {{"BM_LibraryListOpen100k/iterations:20", baseline},
                                       {"BM_LibraryListGuiStall100k/iterations:20/manual_time", baseline}});
}
