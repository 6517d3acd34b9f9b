// The trash page offscreen over a trash of 100 000 files in one trashed folder: from the call that opens
// the folder until the table shows its first 500 rows, beside the page's own statement stepped bare
// through SQLite on the same file in the same run, and the longest gap a 5 ms GUI timer saw while the page
// opened (ratios at the end).
//   qv_trash_page_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTimer>

#include "base/worker_pool.h"
#include "bench/ratio_reporter.h"
#include "pages/trash/trash_manager_tab.h"
#include "storage/index/index_db.h"

namespace {

namespace trash = qv::pages::trash;

constexpr int kFiles = 100000;
// The id goes into the SQL text unescaped and through fromLatin1 for the page, so it has to stay
// plain ASCII without quotes.
constexpr const char* kFolder = "tr00000001";

// dir is kept beside path because main removes the whole directory at the end, with anything
// SQLite left next to the database.
struct BenchIndex
{
    std::filesystem::path dir;
    std::filesystem::path path;
};

/// The index, made once: one trashed folder below the root holding every file, each trashed too.
const BenchIndex& bench_index()
{
    // The lambda runs on the first call only; later calls return the same paths. main makes that
    // first call before the benchmarks start, so filling the tables is not measured.
    static const BenchIndex made = [] {
        BenchIndex out;
        out.dir =
            std::filesystem::temp_directory_path() / ("qv_trash_page_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(out.dir);
        out.path = out.dir / "database.db";
        if (!qv::storage::index::create_tables(out.path).ok())
            std::abort();
        SQLite::Database db(out.path.string(), SQLite::OPEN_READWRITE);
        // One transaction holds all the inserts; without it SQLite would commit each of the 100000
        // rows on its own.
        SQLite::Transaction tx(db);
        db.exec(std::string("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('") +
                kFolder + "', 'Archivio', '/Archivio', '0000000000', 'folder', 'deleted')");
        SQLite::Statement add(db,
                              "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id,"
                              " type, status) VALUES (?, '2000000001', ?, ?, ?, ?, 'file', 'deleted')");
        for (int i = 1; i <= kFiles; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            add.reset();
            add.bind(1, std::to_string(i));
            add.bind(2, static_cast<double>(1000 + i));
            add.bind(3, "file_" + std::to_string(i) + ".mkv");
            // i = 1 gives 2024-02-02 01:01:00. Days stop at 28, so they exist in each month. The
            // pattern repeats after 840 files, so about 119 files share each date and the rowid in
            // the page's ORDER BY has real ties to break.
            char date[32];
            std::snprintf(
                date, sizeof date, "2024-%02d-%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
            add.bind(4, date);
            add.bind(5, kFolder);
            add.exec();
        }
        tx.commit();
        // Run after the commit, so the planner's statistics describe the filled tables.
        db.exec("ANALYZE");
        return out;
    }();
    return made;
}

// Runs the event loop on the calling thread until done holds, or gives false after 60 seconds.
// done is tested before any event is handled, so a condition that already holds returns at once.
template <class Done> bool spin_until(Done&& done)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    // The tick has no handler: it only wakes WaitForMoreEvents, which could otherwise block with
    // nothing to handle and leave done and the time limit unchecked.
    tick.start(5);
    while (!done()) {
        if (timer.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::unique_ptr<trash::TrashManagerTab> make_page()
{
    trash::TrashPageServices services;
    const auto path = bench_index().path;
    // Captures the path by value, because the page keeps this function after make_page has
    // returned.
    services.index = [path] {
        return qv::file_manager::IndexRef{path, qv::storage::index::IdentifierKeys::off()};
    };
    services.pool = std::make_shared<qv::WorkerPool>(1);
    auto page = std::make_unique<trash::TrashManagerTab>(std::move(services));
    // The page is handed out only once its first load has settled; the caller gets null if that
    // takes over a minute.
    return spin_until([&] { return page->idle(); }) ? std::move(page) : nullptr;
}

// Written by the two benchmarks and read by main after both have run. They stay 0 if a benchmark
// is filtered out or fails, and main prints the gap ratio only for a baseline above 0.
double g_longest_gap_ms = 0;
double g_baseline_ms = 0;

void BM_TrashPageFirstRows100k(benchmark::State& state)
{
    const auto page = make_page();
    if (!page) {
        state.SkipWithError("the page did not load its top level");
        return;
    }
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Goes back to the top level with the clock paused, so each iteration opens the folder
        // from the same place.
        page->open_crumb(0);
        if (!spin_until([&] { return page->idle(); })) {
            state.SkipWithError("the top level did not come back");
            return;
        }
        // The GUI thread's own timer: the longest wait between its ticks while the folder opens.
        QElapsedTimer since;
        double gap = 0;
        // Declared after since and gap, which its handler captures by reference, so the timer is
        // destroyed before them.
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] {
            gap = std::max(gap, static_cast<double>(since.nsecsElapsed()) / 1e6);
            since.restart();
        });
        state.ResumeTiming();
        since.start();
        beat.start(5);
        page->open_folder(QString::fromLatin1(kFolder), QStringLiteral("Archivio"));
        // Being idle does not by itself show that rows arrived, so a full page of rows is required
        // too.
        if (!spin_until([&] {
                return page->idle() && page->table()->rowCount() >= trash::TrashManagerTab::kPageRows;
            })) {
            state.SkipWithError("the first rows did not come");
            return;
        }
        state.PauseTiming();
        beat.stop();
        // Counts the stretch after the last tick: if the timer last fired at 20 ms and the page
        // was ready at 32 ms, those 12 ms would otherwise be lost.
        gap = std::max(gap, static_cast<double>(since.nsecsElapsed()) / 1e6);
        longest = std::max(longest, gap);
        state.ResumeTiming();
    }
    g_longest_gap_ms = longest;
    state.counters["longest_gap_ms"] = longest;
}

// The page's statement for a trashed folder's files (the folder holds no subfolder), as get_trash_page
// builds it, on a connection of its own.
const char* const kFilesSql =
    "SELECT f.rowid, f.message_id, f.channel_id, f.file_name, COALESCE(f.peso, 0), f.date,"
    " f.parent_id, p.path, p.name FROM files f LEFT JOIN folders p ON p.id = f.parent_id"
    " WHERE f.status = 'deleted' AND f.parent_id = ? ORDER BY IFNULL(f.date, '') DESC, f.rowid DESC LIMIT ?";

void BM_TrashPageFirstRows100k_Sqlite(benchmark::State& state)
{
    SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READONLY);
    double total_ms = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Prepared inside the loop, so the baseline includes compiling the SQL; opening the
        // connection is left out.
        SQLite::Statement files(db, kFilesSql);
        files.bind(1, kFolder);
        files.bind(2, trash::TrashManagerTab::kPageRows + 1);
        int rows = 0;
        while (files.executeStep())
            ++rows;
        // The limit is one row more than a page, 501 for pages of 500, and the folder has far more
        // files than that. Any other count means the baseline did not do the expected work.
        if (rows != trash::TrashManagerTab::kPageRows + 1) {
            state.SkipWithError("the statement did not give a page");
            return;
        }
        benchmark::DoNotOptimize(rows);
        total_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    g_baseline_ms = runs > 0 ? total_ms / static_cast<double>(runs) : 0;
}

// Wall time is needed because the page has a worker pool, whose work the main thread's CPU time
// would not show. UseRealTime and Iterations(5) also add "/iterations:5/real_time" to the names
// main looks up.
BENCHMARK(BM_TrashPageFirstRows100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TrashPageFirstRows100k_Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    (void)bench_index();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    qv::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("BM_TrashPageFirstRows100k/iterations:5/real_time",
                         "BM_TrashPageFirstRows100k_Sqlite/iterations:5/real_time");
    // The longest GUI-timer gap against the same baseline.
    if (g_baseline_ms > 0)
        std::printf("longest GUI gap / BM_TrashPageFirstRows100k_Sqlite = %.2f (%.2f ms / %.2f ms)\n",
                    g_longest_gap_ms / g_baseline_ms,
                    g_longest_gap_ms,
                    g_baseline_ms);
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing once the results are printed.
    std::filesystem::remove_all(bench_index().dir, ignored);
    return 0;
}
