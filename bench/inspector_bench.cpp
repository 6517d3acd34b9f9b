// The library inspector over a 100 000-film catalogue: an index of films named "Title NNNNN (YYYY).mkv" in
// 1 000 folders (one film in a hundred split in three parts), scanned once into a movie library with TMDB
// off. The catalogue's first page (order "recent", 72 rows, caches cleared) and its statistics are each
// reported against their own statements stepped bare on the same file. The inspector tab, offscreen: the
// catalogue opened until its 72 rows are in, the cards near the viewport shown and the six statistics
// filled, one further batch of 72 rows (asked for as a person does, the grid scrolled to its end, the cards
// that come near the viewport shown), each against its statements stepped bare, and the longest
// gap between ticks of a 5 ms GUI timer while the catalogue opens and 20 batches follow (manual time),
// against the bare open.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "bench_dir.h"
#include "media/catalog/library_scan.h"
#include "media/inspector/inspector_repository.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "ratio_reporter.h"
#include "storage/index/index_db.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

namespace {

namespace fs = std::filesystem;
namespace idx = qv::storage::index;
namespace sm = qv::storage::media;
namespace mi = qv::media::inspector;

// Counts rows of the files table, not films. A run of 100 films takes 102 rows, because its first
// film is split in three, so the 100 000 rows hold 98 038 films, 981 of them split.
constexpr int kFiles = 100'000;
constexpr int kFolders = 1'000;
// One id in three places: the root folder's row, the parent of the 1 000 folders, and the root the
// library is scanned from. They must stay equal for the films to lie under the library's root.
constexpr const char* kRoot = "films";

struct Fixture
{
    fs::path index;
    sm::MediaDb media;
    std::int64_t library = 0;
};

// Fills the index with plain inserts: one root, 1 000 folders, 100 000 files. Throws if the tables
// cannot be created.
void build_index(const fs::path& path)
{
    if (!idx::create_tables(path).ok())
        throw std::runtime_error("index");
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    // Stands before the transaction because SQLite refuses to change this setting inside one.
    db.exec("PRAGMA synchronous = OFF");
    // A single transaction spans the 101 001 inserts, which would otherwise each commit on their
    // own. An exception before the commit rolls them back.
    SQLite::Transaction tx(db);
    db.exec(
        fmt::format("INSERT INTO folders (id, name, path, parent_folders, status) VALUES ('{}', 'Film', '', "
                    "'0000000000', 'active')",
                    kRoot));
    SQLite::Statement folder(
        db,
        "INSERT INTO folders (id, name, path, parent_folders, status) VALUES (?, ?, '', ?, "
        "'active')");
    for (int f = 0; f < kFolders; ++f) {
        // A stepped statement must be reset before it takes new values. The bound strings are
        // temporaries, which is fine since bind copies them.
        folder.reset();
        folder.bind(1, fmt::format("f{:04d}", f));
        folder.bind(2, fmt::format("Cartella {:04d}", f));
        folder.bind(3, kRoot);
        folder.exec();
    }
    SQLite::Statement file(
        db,
        "INSERT INTO files (message_id, channel_id, peso, file_id, file_name, date, caption, "
        "parent_id, type, ext, status) VALUES (?, '-1001', ?, '', ?, '2024-01-01', '', ?, "
        "'file', ?, 'active')");
    int message = 0;
    for (int film = 0; message < kFiles; ++film) {
        const std::string base = fmt::format("Title {:05d} ({}).mkv", film, 1950 + film % 70);
        // Films go round the folders in turn: film 1 234 lands in f0234. Split films have numbers
        // divisible by 100, so their parts gather in ten folders, f0000, f0100 and so on to f0900.
        const std::string parent = fmt::format("f{:04d}", film % kFolders);
        // The second test keeps the total at exactly kFiles. The outer loop looks at the count
        // only between films, so a split film starting at 99 998 rows would end at 100 001; it is
        // written as a single file instead.
        const bool split = film % 100 == 0 && message + 3 <= kFiles;
        for (int part = 1; part <= (split ? 3 : 1); ++part) {
            file.reset();
            file.bind(1, std::to_string(++message));
            file.bind(2, 1'000'000 + film);
            // Film 100 gives "Title 00100 (1980).mkv.001" to ".003", with the part number as
            // extension too; film 101 gives "Title 00101 (1981).mkv" and ".mkv". The parts of a
            // film share one size, as it depends on the film number alone.
            file.bind(3, split ? fmt::format("{}.{:03d}", base, part) : base);
            file.bind(4, parent);
            file.bind(5, split ? fmt::format(".{:03d}", part) : std::string(".mkv"));
            file.exec();
        }
    }
    tx.commit();
}

// Builds the catalogue on the first call and hands out the same one afterwards. That first call is
// long, so the benchmarks make it ahead of their timed loops.
const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_inspector_bench");
        Fixture f{dir / "database.db", sm::MediaDb(dir / sm::kMediaDbFileName), 0};
        build_index(f.index);
        sm::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = kRoot;
        // The order is fixed: the index must be filled before the scan reads it, and the library
        // must exist before the scan, which is given its id.
        f.library = sm::add_library(f.media, fields).value();
        qv::media::catalog::ScanOptions options;
        options.library_id = f.library;
        const auto scanned = qv::media::catalog::run_library_scan(f.media, f.index, options, {});
        if (!scanned.ok)
            throw std::runtime_error("scan: " + scanned.message);
        return f;
    }();
    return built;
}

// Shared by the repository benchmark and the bare ones, so both sides ask for the same page. The
// limit of 72 is also the row count that the checks and the batch offsets here rely on.
mi::CatalogQuery first_page()
{
    mi::CatalogQuery query;
    query.library_id = fixture().library;
    query.order = "recent";
    query.limit = 72;
    return query;
}

void BM_CatalogFirstPage100k(benchmark::State& state)
{
    const auto& f = fixture();
    mi::InspectorRepository repo(f.media, f.index);
    for (auto _ : state) {
        // Cleared inside the loop, so that no iteration is answered from what the one before it
        // left in the cache.
        repo.clear_cache();
        auto rows = repo.catalog_items(first_page());
        if (!rows.ok() || rows.value().size() != 72)
            state.SkipWithError("catalogue page");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_CatalogFirstPage100k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    // The SQL is put together before the loop; the timing covers connecting, preparing, binding
    // and stepping.
    const auto statements = mi::catalog_statements(first_page());
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        SQLite::Statement ids(*db, statements.ids_sql);
        // The last two values are bound as integers and those before them as text. With five
        // values paging is 3, so indexes 3 and 4 go to parameters 4 and 5, SQLite counting from 1.
        // At least two values are required, as the subtraction is unsigned.
        const std::size_t paging = statements.ids_values.size() - 2;
        for (std::size_t i = 0; i < statements.ids_values.size(); ++i) {
            if (i >= paging)
                ids.bind(static_cast<int>(i + 1),
                         static_cast<std::int64_t>(std::stoll(statements.ids_values[i])));
            else
                ids.bind(static_cast<int>(i + 1), statements.ids_values[i]);
        }
        // The ids become one JSON array such as "[12,7,30]", in the order they were stepped, and
        // go into a single parameter of the three statements that follow. No ids give "[]".
        std::string list = "[";
        while (ids.executeStep())
            list += (list.size() > 1 ? "," : "") + std::to_string(ids.getColumn(0).getInt64());
        list += "]";
        for (const auto* sql : {&statements.items_sql, &statements.images_sql, &statements.tasks_sql}) {
            SQLite::Statement q(*db, *sql);
            q.bind(1, list);
            while (q.executeStep())
                for (int c = 0; c < q.getColumnCount(); ++c)
                    benchmark::DoNotOptimize(q.getColumn(c).getText());
        }
    }
}

void BM_CatalogStats100k(benchmark::State& state)
{
    const auto& f = fixture();
    mi::InspectorRepository repo(f.media, f.index);
    for (auto _ : state) {
        repo.clear_cache();
        auto stats = repo.catalog_stats(f.library);
        if (!stats.ok())
            state.SkipWithError("statistics");
        benchmark::DoNotOptimize(stats);
    }
}

void BM_CatalogStats100k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    // Two statements, each taking the library id as its first parameter and read here as integers.
    const auto [items, failed] = mi::catalog_stats_statements(true);
    for (auto _ : state) {
        auto db = f.media.connect_media_db().value();
        for (const auto* sql : {&items, &failed}) {
            SQLite::Statement q(*db, *sql);
            q.bind(1, f.library);
            while (q.executeStep())
                for (int c = 0; c < q.getColumnCount(); ++c)
                    benchmark::DoNotOptimize(q.getColumn(c).getInt64());
        }
    }
}

/// The statements of one catalogue page stepped bare on a connection of their own.
void step_page(const mi::CatalogQuery& query)
{
    const auto& f = fixture();
    // Built on each call, so the tab's baselines also pay for assembling the SQL. The binding and
    // the id list follow the same rules as in BM_CatalogFirstPage100k_Sqlite and have to change
    // together with them.
    const auto statements = mi::catalog_statements(query);
    auto db = f.media.connect_media_db().value();
    SQLite::Statement ids(*db, statements.ids_sql);
    const std::size_t paging = statements.ids_values.size() - 2;
    for (std::size_t i = 0; i < statements.ids_values.size(); ++i) {
        if (i >= paging)
            ids.bind(static_cast<int>(i + 1),
                     static_cast<std::int64_t>(std::stoll(statements.ids_values[i])));
        else
            ids.bind(static_cast<int>(i + 1), statements.ids_values[i]);
    }
    std::string list = "[";
    while (ids.executeStep())
        list += (list.size() > 1 ? "," : "") + std::to_string(ids.getColumn(0).getInt64());
    list += "]";
    for (const auto* sql : {&statements.items_sql, &statements.images_sql, &statements.tasks_sql}) {
        SQLite::Statement q(*db, *sql);
        q.bind(1, list);
        while (q.executeStep())
            for (int c = 0; c < q.getColumnCount(); ++c)
                benchmark::DoNotOptimize(q.getColumn(c).getText());
    }
}

void step_stats()
{
    const auto& f = fixture();
    const auto [items, failed] = mi::catalog_stats_statements(true);
    auto db = f.media.connect_media_db().value();
    for (const auto* sql : {&items, &failed}) {
        SQLite::Statement q(*db, *sql);
        q.bind(1, f.library);
        while (q.executeStep())
            for (int c = 0; c < q.getColumnCount(); ++c)
                benchmark::DoNotOptimize(q.getColumn(c).getInt64());
    }
}

namespace qpi = qv::pages::inspector;

/// Runs the GUI loop until `done`; false after 120 s.
template <class Done> bool pump(Done&& done)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before events are processed, so one that already holds costs no turn
    // of the loop. The time limit is looked at between turns: a handler that blocks can run past
    // it.
    while (!done()) {
        if (clock.elapsed() > 120000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

/// The tab of the benchmarks; ended before the application object.
std::unique_ptr<qpi::MediaLibraryHierarchyInspectorTab> g_tab;

/// The tab over the catalogue, shown offscreen, its first view loaded.
qpi::MediaLibraryHierarchyInspectorTab& inspector_tab()
{
    if (!g_tab) {
        const auto& f = fixture();
        qpi::InspectorTabServices services;
        services.repository = std::make_shared<mi::InspectorRepository>(f.media, f.index);
        g_tab = std::make_unique<qpi::MediaLibraryHierarchyInspectorTab>(std::move(services));
        // Sized before it is shown, since the size decides how many cards lie near the viewport
        // and so how much work a view is.
        g_tab->resize(1280, 900);
        g_tab->show();
        if (!pump([&] { return g_tab->catalog_rows().size() == 72 && !g_tab->has_busy_work(); }))
            throw std::runtime_error("the first catalogue view");
    }
    return *g_tab;
}

// The views are cleared first because the wait looks for exactly 72 rows, and an earlier benchmark
// may have left more: 1 512 after 20 batches. The total's label is read only once the wait has
// succeeded, and a "0" there counts as failure.
bool open_catalog(qpi::MediaLibraryHierarchyInspectorTab& tab)
{
    tab.clear_catalog_views();
    tab.load_catalog();
    return pump([&] { return tab.catalog_rows().size() == 72 && !tab.has_busy_work(); }) &&
           tab.stat_total->value()->text() != QStringLiteral("0");
}

/// One further batch as a person asks for it: the grid scrolled to its end (which asks for the batch), the
/// cards that come into view shown.
bool next_batch(qpi::MediaLibraryHierarchyInspectorTab& tab)
{
    // Taken before the scroll, which may itself start the batch.
    const std::size_t before = tab.catalog_rows().size();
    QScrollBar* bar = tab.catalog_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
    // setValue emits no change when the bar already stands at its maximum; this call asks for the
    // batch even then. The wait accepts more than 72 new rows.
    tab.load_more_catalog();
    return pump([&] { return tab.catalog_rows().size() >= before + 72 && !tab.has_busy_work(); });
}

void BM_InspectorCatalogOpen100k(benchmark::State& state)
{
    // Fetched outside the loop, so building the tab and its first load are not timed.
    auto& tab = inspector_tab();
    for (auto _ : state)
        if (!open_catalog(tab))
            state.SkipWithError("catalogue open");
}

// The bare counterpart of an open: statistics, then first page, one after the other on this
// thread. It is registered first, so in a full run its fixture call is the one that builds the
// catalogue, before timing starts.
void BM_InspectorCatalogOpen100k_Sqlite(benchmark::State& state)
{
    (void)fixture();
    for (auto _ : state) {
        step_stats();
        step_page(first_page());
    }
}

void BM_InspectorNextBatch100k(benchmark::State& state)
{
    auto& tab = inspector_tab();
    // Starts from 72 rows. The iterations are not independent: each adds to the same grid, which
    // grows to 792 rows after ten.
    if (!open_catalog(tab))
        state.SkipWithError("catalogue open");
    for (auto _ : state)
        if (!next_batch(tab))
            state.SkipWithError("next batch");
}

void BM_InspectorNextBatch100k_Sqlite(benchmark::State& state)
{
    (void)fixture();
    // Begins after the first page, as the tab does: ten iterations read offsets 72 to 720.
    std::int64_t offset = 72;
    for (auto _ : state) {
        auto query = first_page();
        query.offset = offset;
        offset += 72;
        step_page(query);
    }
}

void BM_InspectorCatalogGuiStall100k(benchmark::State& state)
{
    auto& tab = inspector_tab();
    for (auto _ : state) {
        QTimer ticks;
        ticks.setInterval(5);
        auto last = std::chrono::steady_clock::now();
        double longest = 0;
        // Ticks are delivered only when the GUI thread returns to its event loop, so a handler
        // that runs for 40 ms shows up as a gap of at least that. The usual 5 ms between ticks is
        // part of the figure.
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration<double>(now - last).count());
            last = now;
        });
        ticks.start();
        last = std::chrono::steady_clock::now();
        bool ok = open_catalog(tab);
        for (int batch = 0; ok && batch < 20; ++batch)
            ok = next_batch(tab);
        const auto now = std::chrono::steady_clock::now();
        // Counts the stretch since the last tick too, which no later tick would close.
        longest = std::max(longest, std::chrono::duration<double>(now - last).count());
        ticks.stop();
        if (!ok)
            state.SkipWithError("open and batches");
        // In seconds, as manual time expects. The reported figure is the mean of the three
        // iterations' longest gaps.
        state.SetIterationTime(longest);
    }
}

// The fixed count keeps both sides of the batch pair on the same pages. It also becomes part of
// the reported name, so changing it means changing the names in main.
BENCHMARK(BM_InspectorCatalogOpen100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_InspectorCatalogOpen100k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_InspectorNextBatch100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_InspectorNextBatch100k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_InspectorCatalogGuiStall100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK(BM_CatalogFirstPage100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatalogFirstPage100k)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatalogStats100k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CatalogStats100k)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    // Must be set before the application object, which picks its platform plugin while it is
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string runs = "/iterations:10";
    const int rc = qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_CatalogFirstPage100k" + runs, "BM_CatalogFirstPage100k_Sqlite" + runs},
         {"BM_CatalogStats100k" + runs, "BM_CatalogStats100k_Sqlite" + runs},
         {"BM_InspectorCatalogOpen100k" + runs, "BM_InspectorCatalogOpen100k_Sqlite" + runs},
         {"BM_InspectorNextBatch100k" + runs, "BM_InspectorNextBatch100k_Sqlite" + runs},
         {"BM_InspectorCatalogGuiStall100k/iterations:3/manual_time",
          "BM_InspectorCatalogOpen100k_Sqlite" + runs}});
    // A global would outlive the application, which is local to main, and widgets must be
    // destroyed before it.
    g_tab.reset();
    return rc;
}
