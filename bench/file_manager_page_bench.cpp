// The File Manager page on the large index of bench/fm_bench_index.h, offscreen: opening the 100 000-file
// folder (from the call until the model holds its first 500 folders and 500 files), reading the next page
// of files as a scroll asks for it, and searching "zebrafish" over the whole drive and in one 5000-folder
// block (from the call until the model holds the hits), each beside the same statements stepped through
// SQLite on the same file, in the same run (ratios at the end). The searches and their statements run in
// the same iterations, and their ratios are of the medians of repetitions.
//   qv_file_manager_page_bench
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "bench/fm_bench_index.h"
#include "bench/ratio_reporter.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/status_texts.h"

namespace {

namespace fm_page = qv::pages::file_manager;
using qv::bench::fm_index::bench_index;
using qv::bench::fm_index::drain;

constexpr int kPage = 500;

/// Lets the page's results arrive until `done`; false after a minute. The GUI thread sleeps between
/// events rather than spinning, so it takes no CPU from the page's pool threads on a busy machine.
template <class Done> bool spin_until(Done&& done)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick; // wakes the wait when no result comes
    tick.start(5);
    while (!done()) {
        if (timer.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

/// A page past its staged first load, whose timer would otherwise fire in the middle of a measurement and
/// take the page back to the root.
std::unique_ptr<fm_page::FileManagerTab> make_page()
{
    fm_page::PageServices services;
    services.index = [] {
        return qv::bench::fm_index::index_ref();
    };
    services.pool = std::make_shared<qv::WorkerPool>(2);
    services.search_pool = std::make_shared<qv::WorkerPool>(1); // as the window's page has
    auto page = std::make_unique<fm_page::FileManagerTab>(std::move(services));
    bool first_page = false;
    const auto connection = QObject::connect(
        &page->content(), &fm_page::ContentLoader::first_page_done, [&first_page] { first_page = true; });
    page->start_initial_load();
    const bool loaded = spin_until([&] { return first_page && !page->has_running_work(); });
    QObject::disconnect(connection);
    return loaded ? std::move(page) : nullptr;
}

/// Opens the big folder and waits for its first page; false when it did not come.
bool open_big_folder(fm_page::FileManagerTab& page)
{
    page.load_folder_content(QString::fromStdString(bench_index().big));
    const fm_page::FolderContentModel& model = page.content_model();
    return spin_until([&] {
        return !page.has_running_work() && model.folder_count() >= kPage && model.file_count() >= kPage;
    });
}

void BM_PageOpenFolder(benchmark::State& state)
{
    const auto page = make_page();
    if (!page) {
        state.SkipWithError("the staged load did not end");
        return;
    }
    for (auto _ : state) {
        if (!open_big_folder(*page)) {
            state.SkipWithError("the first page did not come");
            return;
        }
    }
}

// The page's two first-page statements as the backend composes them for the default orders (folders by
// name, files newest first) with its counters and saved-copy flag, on one kept read connection.
const char* const kFolderPageSql =
    "SELECT name, CAST(id AS TEXT), name, parent_folders, MAX(0, COALESCE(files_active_count, 0)),"
    " MAX(0, COALESCE(files_active_bytes, 0)), MAX(0, COALESCE(subtree_files_active_count, 0)),"
    " MAX(0, COALESCE(subtree_files_active_bytes, 0)) FROM folders WHERE parent_folders = ? AND"
    " status = 'active' ORDER BY name ASC, id ASC LIMIT 501";
const char* const kFilePageSql =
    "SELECT date, file_name IS NULL, date, ext, CASE WHEN COALESCE(save_on_db, 0) <> 0 AND"
    " (COALESCE(LENGTH(saved_blob), 0) > 0 OR COALESCE(saved_local_path, '') <> '') THEN 1 ELSE 0 END,"
    " message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER), COALESCE(CAST(date AS TEXT), ''),"
    " channel_id, COALESCE(ext, ''), COALESCE(parent_id, ''), COALESCE(caption, '') FROM files"
    " WHERE parent_id = ? AND status = 'active'%s ORDER BY date DESC, message_id DESC, channel_id DESC"
    " LIMIT 501";

std::string file_page_sql(bool after_cursor)
{
    char sql[1024];
    std::snprintf(
        sql, sizeof sql, kFilePageSql, after_cursor ? " AND (date, message_id, channel_id) < (?, ?, ?)" : "");
    return sql;
}

void BM_PageOpenFolder_Sqlite(benchmark::State& state)
{
    SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READONLY);
    const std::string files_sql = file_page_sql(false);
    for (auto _ : state) {
        SQLite::Statement folders(db, kFolderPageSql);
        folders.bind(1, bench_index().big);
        SQLite::Statement files(db, files_sql);
        files.bind(1, bench_index().big);
        if (drain(folders) != kPage + 1 || drain(files) != kPage + 1) {
            state.SkipWithError("the statements did not give a page");
            return;
        }
    }
}

void BM_PageNextFilesPage(benchmark::State& state)
{
    const auto page = make_page();
    if (!page) {
        state.SkipWithError("the staged load did not end");
        return;
    }
    const fm_page::FolderContentModel& model = page->content_model();
    fm_page::ContentLoader& content = page->content();
    const auto reopen = [&] {
        // The folder's first page, then its remaining folders: what is left to read are file pages.
        if (!open_big_folder(*page))
            return false;
        content.load_more();
        return spin_until([&] { return !page->has_running_work() && content.all_folders_loaded(); });
    };
    if (!reopen()) {
        state.SkipWithError("the folder did not open");
        return;
    }
    for (auto _ : state) {
        if (content.all_files_loaded()) {
            state.PauseTiming();
            const bool opened = reopen();
            state.ResumeTiming();
            if (!opened) {
                state.SkipWithError("the folder did not open again");
                return;
            }
        }
        const int before = model.file_count();
        content.load_more(); // what the views' scroll slot asks at three quarters
        // The folder's last page is short: its files do not fill a page.
        if (!spin_until([&] {
                return !page->has_running_work() &&
                       (model.file_count() >= before + kPage ||
                        (content.all_files_loaded() && model.file_count() > before));
            })) {
            state.SkipWithError("the next page did not come");
            return;
        }
    }
}

void BM_PageNextFilesPage_Sqlite(benchmark::State& state)
{
    SQLite::Database db(bench_index().path.string(), SQLite::OPEN_READONLY);
    const std::string sql = file_page_sql(true);

    // The page's walk: each page after the last row of the one before, from the end of the first page
    // again once the folder's last page was read. Every row of the folder has a date, so no page reads a
    // NULL-date tail.
    struct Key
    {
        std::string v, mid, ch;
    };

    const auto first_page_end = [&] {
        SQLite::Statement first(db,
                                "SELECT date, message_id, channel_id FROM files WHERE parent_id = ? AND"
                                " status = 'active' ORDER BY date DESC, message_id DESC, channel_id DESC"
                                " LIMIT 1 OFFSET 499");
        first.bind(1, bench_index().big);
        first.executeStep();
        return Key{
            first.getColumn(0).getString(), first.getColumn(1).getString(), first.getColumn(2).getString()};
    };
    Key after = first_page_end();
    for (auto _ : state) {
        SQLite::Statement files(db, sql);
        files.bind(1, bench_index().big);
        files.bind(2, after.v);
        files.bind(3, after.mid);
        files.bind(4, after.ch);
        int rows = 0;
        while (files.executeStep()) {
            for (int c = 0; c < files.getColumnCount(); ++c)
                benchmark::DoNotOptimize(files.getColumn(c).getText());
            if (++rows == kPage)
                after = Key{files.getColumn(0).getString(),
                            files.getColumn(5).getString(),
                            files.getColumn(9).getString()};
        }
        if (rows == 0) {
            state.SkipWithError("the statement did not give a page");
            return;
        }
        if (rows <= kPage)
            after = first_page_end();
    }
}

/// Searches `text` from the folder the page shows and waits until the model holds the results. Their
/// status line is watched as it is set: the index warm-up's own status (its timer fires half a minute
/// after the page's first load) may take the line over before it is read.
bool page_search(fm_page::FileManagerTab& page, const QString& text)
{
    bool shown = false;
    const auto watch =
        QObject::connect(&page, &fm_page::FileManagerTab::status_changed, [&shown](const QString& s) {
            shown = shown || s.startsWith(QStringLiteral("Risultati:"));
        });
    page.widgets().search_edit->setText(text);
    page.perform_search();
    const bool done = spin_until([&] { return !page.has_running_work() && shown; });
    QObject::disconnect(watch);
    return done;
}

// The whole-drive search's statements as the page composes them (its select lists, the root's own row left
// out, the text and limit bound), and the scoped pair: the block's subtree by one recursive statement,
// joined to the same match.
const char* const kFtsFoldersSql =
    "SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(CAST(parent_folders AS TEXT), '') FROM folders"
    " WHERE rowid IN (SELECT folder_rowid FROM qv_folders_search_fts WHERE qv_folders_search_fts MATCH ?)"
    " AND +status = 'active' AND id <> '0000000000' LIMIT ?";
const char* const kFtsFilesSql =
    "SELECT message_id, file_name, CAST(COALESCE(peso, 0) AS INTEGER), COALESCE(CAST(date AS TEXT), ''),"
    " channel_id, COALESCE(ext, ''), COALESCE(parent_id, ''), COALESCE(caption, '') FROM files WHERE rowid IN"
    " (SELECT file_rowid FROM qv_files_search_fts WHERE qv_files_search_fts MATCH ?) AND +status = 'active'"
    " LIMIT ?";
const char* const kScopeCte =
    "WITH RECURSIVE scope(id) AS (SELECT ?3 UNION SELECT c.id FROM folders c JOIN scope s"
    " ON c.parent_folders = s.id WHERE c.status = 'active') ";
const char* const kScopedFoldersSql =
    "SELECT CAST(f.id AS TEXT), COALESCE(f.name, ''), COALESCE(CAST(f.parent_folders AS TEXT), '')"
    " FROM qv_folders_search_fts x JOIN folders f ON f.rowid = x.folder_rowid WHERE qv_folders_search_fts"
    " MATCH ?1 AND f.status = 'active' AND f.id IN scope LIMIT ?2";
const char* const kScopedFilesSql =
    "SELECT fi.message_id, fi.file_name, CAST(COALESCE(fi.peso, 0) AS INTEGER),"
    " COALESCE(CAST(fi.date AS TEXT), ''), fi.channel_id, COALESCE(fi.ext, ''), COALESCE(fi.parent_id, ''),"
    " COALESCE(fi.caption, '') FROM qv_files_search_fts x JOIN files fi ON fi.rowid = x.file_rowid WHERE"
    " qv_files_search_fts MATCH ?1 AND fi.status = 'active' AND fi.parent_id IN scope LIMIT ?2";

/// A page search and its bare statements, measured in the same iterations: each runs both sides, in the
/// order that alternates from one iteration to the next, and reports one side's time (manual time). So the
/// two figures of a pair see the same load, caches and clock through the run, and the medians of the
/// repetitions give one ratio. The bare side prepares its two statements on every run, as a plain client
/// of SQLite would; the page keeps its own between runs.
class SearchPair
{
public:
    struct Times
    {
        double page = 0; // seconds
        double bare = 0;
    };

    explicit SearchPair(std::string folder)
        : m_folder(std::move(folder))
        , m_db(bench_index().path.string(), SQLite::OPEN_READONLY)
        , m_folders_sql(m_folder.empty() ? kFtsFoldersSql : std::string(kScopeCte) + kScopedFoldersSql)
        , m_files_sql(m_folder.empty() ? kFtsFilesSql : std::string(kScopeCte) + kScopedFilesSql)
    {
        m_page = make_page();
        if (!m_page)
            return;
        if (!m_folder.empty()) {
            m_page->load_folder_content(QString::fromStdString(m_folder));
            if (!spin_until([&] { return !m_page->has_running_work(); })) {
                m_page.reset();
                return;
            }
        }
        // The index is built, the statements prepared and the pages read before any timing.
        if (!page_search(*m_page, kText)) {
            m_page.reset();
            return;
        }
        m_hits = m_page->content_model().rowCount();
        m_bare_rows = bare();
    }

    [[nodiscard]] bool ready() const { return m_page != nullptr && m_hits > 0 && m_bare_rows > 0; }

    [[nodiscard]] int hits() const { return m_hits; }

    /// Both sides once, `page_first` or the other way round; nullopt when either gave other rows than at
    /// the start.
    std::optional<Times> run(bool page_first)
    {
        using Clock = std::chrono::steady_clock;
        Times times;
        bool same = true;
        const auto page_side = [&] {
            const auto start = Clock::now();
            same = page_search(*m_page, kText) && m_page->content_model().rowCount() == m_hits && same;
            times.page = std::chrono::duration<double>(Clock::now() - start).count();
        };
        const auto bare_side = [&] {
            const auto start = Clock::now();
            same = bare() == m_bare_rows && same;
            times.bare = std::chrono::duration<double>(Clock::now() - start).count();
        };
        if (page_first) {
            page_side();
            bare_side();
        } else {
            bare_side();
            page_side();
        }
        return same ? std::optional<Times>(times) : std::nullopt;
    }

private:
    static constexpr std::int64_t kLimit = 20000;
    const QString kText = QStringLiteral("zebrafish");

    std::size_t bare()
    {
        std::size_t rows = 0;
        for (const std::string* sql : {&m_folders_sql, &m_files_sql}) {
            SQLite::Statement query(m_db, *sql);
            query.bind(1, "\"zebrafish\"");
            query.bind(2, kLimit);
            if (!m_folder.empty())
                query.bind(3, m_folder);
            rows += drain(query);
        }
        return rows;
    }

    std::string m_folder;
    SQLite::Database m_db;
    std::string m_folders_sql;
    std::string m_files_sql;
    std::unique_ptr<fm_page::FileManagerTab> m_page;
    int m_hits = 0;
    std::size_t m_bare_rows = 0;
};

/// One pair per folder, shared by the pair's two benchmarks and all their repetitions; gone before the
/// application.
std::map<std::string, std::unique_ptr<SearchPair>>& search_pairs()
{
    static std::map<std::string, std::unique_ptr<SearchPair>> pairs;
    return pairs;
}

constexpr int kRunsPerIteration = 5;

void search_pair_loop(benchmark::State& state, const std::string& folder, bool page_side)
{
    auto& pair = search_pairs()[folder];
    if (!pair)
        pair = std::make_unique<SearchPair>(folder);
    if (!pair->ready()) {
        state.SkipWithError("the search gave no results");
        return;
    }
    // An iteration's time is the median of a few runs of its side: a run the scheduler held back (the
    // page's two thread hand-offs on a busy machine) counts as one run among them, not as its length.
    bool page_first = page_side;
    std::array<double, kRunsPerIteration> runs{};
    for (auto _ : state) {
        for (auto& run : runs) {
            const auto times = pair->run(page_first);
            if (!times) {
                state.SkipWithError("the search did not give its hits");
                return;
            }
            run = page_side ? times->page : times->bare;
            page_first = !page_first;
        }
        std::nth_element(runs.begin(), runs.begin() + kRunsPerIteration / 2, runs.end());
        state.SetIterationTime(runs[kRunsPerIteration / 2]);
    }
    state.counters["hits"] = pair->hits();
}

void BM_PageSearchRoot(benchmark::State& state)
{
    search_pair_loop(state, {}, true);
}

void BM_PageSearchRoot_SqliteFts(benchmark::State& state)
{
    search_pair_loop(state, {}, false);
}

void BM_PageSearchScoped(benchmark::State& state)
{
    search_pair_loop(state, bench_index().subtree_head, true);
}

void BM_PageSearchScoped_Sqlite(benchmark::State& state)
{
    search_pair_loop(state, bench_index().subtree_head, false);
}

BENCHMARK(BM_PageOpenFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PageOpenFolder_Sqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PageNextFilesPage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PageNextFilesPage_Sqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// The search pairs: medians of repetitions, each a quarter second of one side's time.
constexpr int kSearchRepetitions = 9;

void paired(benchmark::internal::Benchmark* pair)
{
    pair->Unit(benchmark::kMillisecond)
        ->MinTime(0.25)
        ->Repetitions(kSearchRepetitions)
        ->ReportAggregatesOnly()
        ->UseManualTime();
}

BENCHMARK(BM_PageSearchRoot)->Apply(paired);
BENCHMARK(BM_PageSearchRoot_SqliteFts)->Apply(paired);
BENCHMARK(BM_PageSearchScoped)->Apply(paired);
BENCHMARK(BM_PageSearchScoped_Sqlite)->Apply(paired);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The page's own first load stays out of the measurements; the logs stay off the console.
    ::setenv(fm_page::LOAD_DELAY_ENV, "10000", 1);
    QApplication app(argc, argv);
    fm_page::startup_log()->set_level(qv::log::level::warn);
    static_cast<void>(bench_index()); // built before any timing
    const std::string timed = "/min_time:2.000/real_time";
    const std::string paired = "/min_time:0.250/repeats:" + std::to_string(kSearchRepetitions) + "/manual_time";
    const int status = qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_PageOpenFolder" + timed, "BM_PageOpenFolder_Sqlite" + timed},
         {"BM_PageNextFilesPage" + timed, "BM_PageNextFilesPage_Sqlite" + timed},
         {"BM_PageSearchRoot" + paired, "BM_PageSearchRoot_SqliteFts" + paired},
         {"BM_PageSearchScoped" + paired, "BM_PageSearchScoped_Sqlite" + paired}});
    search_pairs().clear();
    return status;
}
