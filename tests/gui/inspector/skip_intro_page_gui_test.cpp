// The Skip Intro Radar page as page 7 of the library inspector, over a real media database with the radar
// worker on a fake detector: opening, a run with its bars, log and report, pause, resume and stop, the
// result browser and its review actions, the preview, the caption console shared with the catalogue, and
// closing the tab while a run goes on. With QV_SHOT_DIR on a real display the page is saved as a picture.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>

#include "media/inspector/inspector_repository.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/skip_intro/caption_console.h"
#include "pages/skip_intro/skip_intro_console.h"
#include "pages/skip_intro/skip_intro_report.h"
#include "pages/skip_intro/workers/caption_backfill_worker.h"
#include "pages/skip_intro/workers/skip_intro_radar_worker.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/media/libraries.h"
#include "storage/media/skip_intro_store.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_tokens.h"
#include "unit/storage/media/skip_intro_fixture.h"

namespace qv::pages::skip_intro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inspector::MediaLibraryHierarchyInspectorTab;

/// Measures every job 0..82 s; each call first waits (bounded) for the test's go.
class GateDetector final : public media::radar::IntroDetector
{
public:
    // Atomic because the test writes it on the GUI thread while worker threads poll it in
    // detect(). It starts open, so a run is held only in tests that close the gate before they
    // press start.
    std::atomic<bool> go{true};
    // Counts calls entered, not calls finished, so a test can tell that a job is being held while
    // the gate is still closed.
    std::atomic<int> calls{0};

    media::radar::Record detect(const media::radar::Record&) override
    {
        // Counted before the wait: tests poll for calls >= 1 to know that a job has reached the
        // detector. Counting after the loop would make that poll time out whenever the gate is
        // closed.
        ++calls;
        // The bound is 3000 sleeps of 5 ms, so at least 15 s. A gate that is never reopened delays
        // the thread but cannot hang the test process for good.
        for (int i = 0; i < 3000 && !go.load(); ++i)
            std::this_thread::sleep_for(5ms);
        // The answer ignores the job passed in, so the outcome of a run depends only on how many
        // jobs were claimed. The confidence of 0.75 puts a result in the near category, which the
        // run test counts on card 3.
        return media::radar::Record{{"status", "detected"},
                                    {"method", "fake"},
                                    {"version", "fake-v1"},
                                    {"intro_start_s", 0.0},
                                    {"intro_end_s", 82.0},
                                    {"skip_start_s", 0.0},
                                    {"skip_end_s", 82.0},
                                    {"confidence", 0.75},
                                    {"evidence", {{"mode", "fake"}}}};
    }

    std::string method() const override { return "fake"; }

    std::string version() const override { return "fake-v1"; }
};

// Stands in for the real downloads so that a preview opens no player: open_file() records what it
// was asked, the other entry points do nothing and return empty values.
class RecordingDownloads final : public ui::DownloadEntryPoints
{
public:
    void open_file(const ui::DownloadItem& item, double start_seconds) override
    {
        // The two vectors grow together, so index i in both describes the same call.
        opened.push_back(item);
        starts.push_back(start_seconds);
    }

    std::optional<std::string> download_file_to_destination(const ui::DownloadItem&) override { return {}; }

    std::vector<std::string> queue_files_to_destination_folder(const std::vector<ui::DownloadItem>&,
                                                               const std::string&) override
    {
        return {};
    }

    void download_folders(const std::vector<std::string>&) override {}

    std::vector<ui::DownloadItem> opened;
    std::vector<double> starts;
};

// Puts the inspector tab, with its radar page, on top of the store fixture's media database.
// Detector, machine health, prompts, downloads and the correction dialog are replaced by
// controllable fakes, while the page, the workers and the database are the real ones. Tests seed
// rows first, then call open_radar(), then press buttons and wait with idle() or on a visible
// state.
class SkipIntroPageGui : public storage::media::test::SkipIntroFixture
{
protected:
    void SetUp() override
    {
        // The base runs first because the lines below need its media database. The index tables
        // must also exist before the repository is made over that file.
        storage::media::test::SkipIntroFixture::SetUp();
        ASSERT_TRUE(storage::index::create_tables(m_index).ok());
        m_repository = std::make_shared<media::inspector::InspectorRepository>(
            m_media, m_index, storage::index::IdentifierKeys::off());
    }

    void TearDown() override
    {
        // A test may already have destroyed the tab itself, as the closing test does, hence the
        // null check.
        if (m_tab) {
            m_tab->close();
            m_tab.reset();
        }
        // Opened last for a worker that outlived the tab: a test that stopped early may have left
        // the gate closed, and its thread would sit in detect() until the bound of about 15 s runs
        // out.
        detector->go = true;
    }

    // Builds the tab with every outside service replaced, shows it and waits for its first loads.
    // The lambdas capture this and run later, so the fixture's members must stay alive as long as
    // the tab can call them.
    MediaLibraryHierarchyInspectorTab& open_tab(QSize size = {1600, 1000})
    {
        inspector::InspectorTabServices services;
        services.repository = m_repository;
        services.downloads = m_downloads;
        services.prompter = &m_prompter;
        // Hands the new page to the tab and keeps a plain pointer to it in m_page, which must not
        // be used once the tab is gone.
        services.skip_intro_page = [this](ui::InspectorPageHost& host) -> QWidget* {
            SkipIntroServices skip;
            skip.media = m_media;
            // Each worker made here shares the fixture's one detector, so the gate and the call
            // count apply to whichever run is going on. The account is ignored because the fake
            // detector needs none.
            skip.make_radar_worker = [this](std::int64_t library_id,
                                            const std::optional<ui::CurrentAccount>&) {
                media::radar::RadarSetup setup;
                setup.media = m_media;
                setup.library_id = library_id;
                setup.detector = detector;
                // A fixed health reading instead of a measured one, so the load of the test
                // machine does not change how the run behaves.
                setup.health = [] {
                    return media::radar::system_health_of(10, 0.5);
                };
                return new SkipIntroRadarWorker(std::move(setup));
            };
            skip.make_caption_worker = [this](const QString& type,
                                              std::int64_t library_id,
                                              const std::optional<ui::CurrentAccount>&,
                                              int rate) {
                // Counts workers built, not runs finished. A test can therefore prove that a
                // refused start built none, by checking that the number has not moved.
                ++m_caption_workers;
                // No account: the run refuses at once with its login message.
                media::writeback::CaptionBackfillSetup setup(
                    m_media,
                    storage::index::FileRowStore(m_index, storage::index::IdentifierKeys::off()),
                    nullptr,
                    nullptr);
                return new CaptionBackfillWorker(type, library_id, std::move(setup), nullptr, QVariant(rate));
            };
            // Reads the same database the worker writes, so the cards and tables in these tests
            // show what was really stored.
            skip.load_snapshot = [this](std::int64_t library_id) {
                return storage::media::skip_intro_library_snapshot(m_media, library_id);
            };
            // Takes the place of the dialog: it notes the texts the page proposed and answers with
            // m_correction, which is empty unless the test has set it.
            skip.correction_input = [this](QWidget*,
                                           const QString& start,
                                           const QString& end) -> std::optional<std::pair<QString, QString>> {
                m_correction_shown = {start, end};
                return m_correction;
            };
            m_page = new SkipIntroConsole(host, std::move(skip));
            return m_page;
        };
        m_tab = std::make_unique<MediaLibraryHierarchyInspectorTab>(std::move(services));
        m_tab->resize(size);
        m_tab->show();
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns a reference.
        EXPECT_TRUE(idle());
        return *m_tab;
    }

    // Waits for the tab's background tasks, such as loads and review writes, and gives false if
    // they do not end in time. A radar run does not count as busy work: the display test gets true
    // here while its run is held at the gate. To wait for a run, poll the badge or
    // radar_running(). Needs a live m_tab.
    bool idle()
    {
        return qv::test::wait_until([&] { return !m_tab->has_busy_work(); });
    }

    /// The radar page, opened on the series library.
    SkipIntroConsole& open_radar(QSize size = {1600, 1000})
    {
        // Rows must be seeded before this call, since the page loads its data as it opens. The
        // library selection has to settle first, because the page is opened for the selected
        // library.
        auto& tab = open_tab(size);
        tab.on_library_selected(library());
        EXPECT_TRUE(idle());
        tab.open_skip_intro_radar();
        EXPECT_TRUE(idle());
        EXPECT_EQ(tab.stack->currentWidget(), m_page);
        return *m_page;
    }

    // Adds episodes without any job or result. The ids count up from first_id and the episode
    // numbers from 1: episodes(4, 2, 11) gives ids 11 to 14 as S02 episodes 1 to 4. Seasons in one
    // test need id ranges that do not overlap.
    void episodes(int count, std::int64_t season = 1, int first_id = 1)
    {
        for (int i = 0; i < count; ++i)
            episode({.id = first_id + i, .season = season, .episode = i + 1});
    }

    /// A finished season: one job per episode with the result given (none for `failed`).
    void seeded_season(std::int64_t season,
                       const std::vector<std::pair<std::string, double>>& results,
                       int first_id)
    {
        // Raised right after the id is taken, so ids start at first_id while episode numbers start
        // at 1. With first_id 11, the second entry becomes id 12, episode 2.
        int n = 0;
        for (const auto& [status, confidence] : results) {
            const int id = first_id + n;
            ++n;
            episode({.id = id, .season = season, .episode = n});
            const bool failed = status == "failed";
            // A low_confidence entry gets a job marked detected: the doubt is recorded in the
            // result row alone. Only failed and approved carry over to the job.
            job(id, n, failed ? "failed" : status == "approved" ? "approved" : "detected", "show", season);
            // The key joins library, series, season and episode number, for example ":show:s1:e3"
            // after the library id. It is built from the episode number n and not from the row id,
            // so it stays distinct between seasons.
            if (!failed)
                result({.key = "num:" + std::to_string(library()) + ":show:s" + std::to_string(season) +
                               ":e" + std::to_string(n),
                        .start = 0,
                        .end = 82,
                        .confidence = confidence,
                        .status = status,
                        .episode_id = id,
                        .season = season});
        }
    }

    // Card positions these tests rely on: 0 is the episode total, 1 the pending jobs, 2 to 5 the
    // categories certain, near, doubtful and not found. The call at() throws on a wrong index
    // instead of reading past the end.
    QString card_value(SkipIntroConsole& page, int index) { return page.cards.at(index).value->text(); }

    bool has_log(SkipIntroConsole& page, const QString& text)
    {
        return page.log_view->toPlainText().contains(text);
    }

    // Searches all boxes shown since the test began, title and message joined as "title |
    // message". A match may come from an earlier step, so use a text that only the step under test
    // can produce.
    bool has_box(const std::string& text) const
    {
        return std::any_of(m_prompter.boxes.begin(), m_prompter.boxes.end(), [&](const std::string& b) {
            return b.find(text) != std::string::npos;
        });
    }

    // Shared with the workers, because a worker can still be inside detect() after the tab that
    // started it has been destroyed.
    std::shared_ptr<GateDetector> detector = std::make_shared<GateDetector>();
    // Built from m_root during construction, so the path is fixed before SetUp() runs.
    fs::path m_index = m_root / "database.db";
    std::shared_ptr<media::inspector::InspectorRepository> m_repository;
    std::shared_ptr<RecordingDownloads> m_downloads = std::make_shared<RecordingDownloads>();
    qv::test::FakePrompter m_prompter;
    // Declared after the prompter, whose address the tab's services hold. Members are destroyed in
    // reverse order, so the tab would still go first if TearDown() had not already removed it.
    std::unique_ptr<MediaLibraryHierarchyInspectorTab> m_tab;
    SkipIntroConsole* m_page = nullptr;
    int m_caption_workers = 0;
    // The answer the correction prompt will give, as start and end text. Unset means the prompt
    // returns no values.
    std::optional<std::pair<QString, QString>> m_correction;
    // The start and end texts the page last proposed, kept so that a test can check how the stored
    // times were formatted.
    std::pair<QString, QString> m_correction_shown;
};

TEST_F(SkipIntroPageGui, AMovieLibraryIsRefusedAndTheCatalogueStays)
{
    storage::media::LibraryFields fields;
    fields.name = "Film";
    fields.type = "movie";
    fields.root_folder_id = "m";
    const auto movies = storage::media::add_library(m_media, fields);
    ASSERT_TRUE(movies.ok());
    auto& tab = open_tab();
    tab.on_library_selected(*movies);
    ASSERT_TRUE(idle());
    // Taken after the library selection has settled, so that a change of page caused by the
    // selection is not mistaken for one caused by the refused opening.
    QWidget* before = tab.stack->currentWidget();
    tab.open_skip_intro_radar();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(has_box("Skip Intro Radar | Skip Intro Radar e' disponibile per librerie Serie TV."));
    EXPECT_EQ(tab.stack->currentWidget(), before);
    EXPECT_NE(tab.stack->currentWidget(), tab.skip_intro_page);
    EXPECT_EQ(tab.skip_intro_page, m_page) << "page 7 is the radar page";
    // The stack counts from 0, so index 6 is page 7.
    EXPECT_EQ(tab.stack->indexOf(m_page), 6);
}

TEST_F(SkipIntroPageGui, AvviaRunsTheRadarWithMovingBarsColouredLogAndAReport)
{
    // Two seasons of four with separate id ranges, 1 to 4 and 11 to 14. They give the 8 on the
    // total card and, after the run, the 8 near results.
    episodes(4, 1, 1);
    episodes(4, 2, 11);
    auto& page = open_radar();
    EXPECT_EQ(card_value(page, 0), QStringLiteral("8"));
    EXPECT_EQ(page.badge->text(), QStringLiteral("Pronto"));
    EXPECT_TRUE(page.summary_label->text().contains(QStringLiteral("(fallback locale/mock)")));
    // Keeps the highest value the bar announced during the run, so the check does not depend on
    // what the bar shows once the run has ended.
    int highest = 0;
    QObject::connect(
        page.library_bar, &QProgressBar::valueChanged, [&](int v) { highest = std::max(highest, v); });

    // Closed before the click: with an open gate the fake run could end before the checks of the
    // running state below are reached.
    detector->go = false;
    page.start_btn->click();
    EXPECT_EQ(page.badge->text(), QStringLiteral("In esecuzione"));
    EXPECT_EQ(page.badge->property("state").toString(), QStringLiteral("warning"));
    EXPECT_FALSE(page.start_btn->isEnabled());
    EXPECT_TRUE(page.pause_btn->isEnabled());
    EXPECT_TRUE(page.stop_btn->isEnabled());
    // The second start is tried only once a job is held in the detector, so the run is certain to
    // be going on when the page has to refuse.
    ASSERT_TRUE(qv::test::wait_until([&] { return detector->calls.load() >= 1; }));
    // A second start while the run goes on starts nothing.
    page.start_skip_intro_radar();
    EXPECT_TRUE(has_box("La procedura e' gia' in esecuzione."));
    detector->go = true;
    // The badge changes first and the closing snapshot loads afterwards. The wait for idle() and
    // the repeated badge check show that this load does not overwrite the end state.
    ASSERT_TRUE(qv::test::wait_until([&] { return page.badge->text() == QStringLiteral("Completato"); }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(page.badge->text(), QStringLiteral("Completato"))
        << "the end-of-run snapshot keeps the end state";
    EXPECT_GT(highest, 0);
    EXPECT_TRUE(has_log(page, QStringLiteral("Worker avviato in background")));
    EXPECT_TRUE(has_log(page, QStringLiteral("OK: ")));
    EXPECT_EQ(card_value(page, 3), QStringLiteral("8")) << "eight near results";
    EXPECT_TRUE(page.start_btn->isEnabled());
    EXPECT_FALSE(page.pause_btn->isEnabled());

    // Writes out what the report still holds in memory; without it the file read below could lack
    // the last lines.
    page.report().flush();
    const fs::path report = page.report().current_path();
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.parent_path(), m_media.root() / "release" / "reports" / "skip_intro");
    std::ifstream in(report);
    std::string first;
    std::getline(in, first);
    // rfind with position 0 can match at the start alone, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(first.rfind("Skip Intro Radar report - library_id=" + std::to_string(library()), 0), 0u)
        << first;
    std::stringstream rest;
    rest << in.rdbuf();
    EXPECT_NE(rest.str().find("Avvio richiesto sulla libreria"), std::string::npos);
}

// Pausing lets jobs already in the detector finish but must keep further ones from being claimed.
// The gate makes this visible: the calls are counted while it is closed, then it opens and the
// count has to stay where it was.
TEST_F(SkipIntroPageGui, PausaClaimsNothingMoreUntilRiprendi)
{
    episodes(6);
    auto& page = open_radar();
    detector->go = false;
    page.start_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return detector->calls.load() >= 1; }));
    page.pause_btn->click();
    EXPECT_EQ(page.pause_btn->text(), QStringLiteral("Riprendi"));
    EXPECT_EQ(page.badge->text(), QStringLiteral("In pausa"));
    const int claimed = detector->calls.load();
    detector->go = true;
    // Unlike a plain sleep, qWait keeps the event loop running, so signals from the worker are
    // still delivered. The 600 ms give a wrongly claimed job time to show up in the count.
    QTest::qWait(600);
    EXPECT_EQ(detector->calls.load(), claimed) << "the jobs in progress end, nothing new is claimed";
    EXPECT_TRUE(page.radar_running());
    page.pause_btn->click();
    EXPECT_EQ(page.pause_btn->text(), QStringLiteral("Pausa"));
    EXPECT_EQ(page.badge->text(), QStringLiteral("In esecuzione"));
    ASSERT_TRUE(qv::test::wait_until([&] { return page.badge->text() == QStringLiteral("Completato"); }));
    // Six episodes and six calls: the pause neither lost a job nor had one measured twice.
    EXPECT_EQ(detector->calls.load(), 6);
}

// Stopping from the paused state is the harder path, since the worker has to leave its pause to
// end and the button reads "Riprendi" at that moment. The page must bring the label back to
// "Pausa" for the next run.
TEST_F(SkipIntroPageGui, PausaThenStopEndsInFermoWithThePauseButtonReset)
{
    episodes(6);
    auto& page = open_radar();
    detector->go = false;
    page.start_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return detector->calls.load() >= 1; }));
    page.pause_btn->click();
    page.stop_btn->click();
    EXPECT_EQ(page.badge->text(), QStringLiteral("Stop richiesto"));
    // Between the request and the real end the worker still exists: the pause button stays enabled
    // and the stop button is already off, so the request cannot be repeated.
    EXPECT_TRUE(page.pause_btn->isEnabled());
    EXPECT_FALSE(page.stop_btn->isEnabled());
    detector->go = true;
    // Both conditions are needed: the first tells that the worker has ended, the second that the
    // page has handled that end and put its buttons back.
    ASSERT_TRUE(qv::test::wait_until([&] { return !page.radar_running() && page.start_btn->isEnabled(); }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(page.badge->text(), QStringLiteral("Fermo"));
    EXPECT_EQ(page.pause_btn->text(), QStringLiteral("Pausa"));
    EXPECT_FALSE(page.pause_btn->isEnabled());
    EXPECT_TRUE(has_log(page, QStringLiteral("STOP/ERRORE: ")));
    // Fewer than six calls proves that the stop left episodes unmeasured; the pending card below
    // shows that they were not dropped.
    EXPECT_LT(detector->calls.load(), 6);
    EXPECT_GT(card_value(page, 1).toInt(), 0) << "the pending jobs wait for the next Avvia";
}

TEST_F(SkipIntroPageGui, TheBrowserWalksSeriesSeasonsAndEpisodesUnderTheFilters)
{
    // One episode for each category: 0.9 is certain, 0.75 near, low_confidence doubtful and failed
    // not found. The rows come out in this order, and the steps below address them by index.
    seeded_season(1, {{"detected", 0.9}, {"detected", 0.75}, {"low_confidence", 0.5}, {"failed", 0}}, 1);
    auto& page = open_radar();
    ResultBrowser& browser = *page.browser;
    ASSERT_EQ(browser.skip_series_table->rowCount(), 1);
    EXPECT_EQ(browser.skip_series_table->item(0, 0)->text(), QStringLiteral("show"));
    EXPECT_EQ(browser.current_scene(), QStringLiteral("series"));
    EXPECT_FALSE(browser.approve_btn->isVisibleTo(&page));

    // The browser opens what is selected in the current table, so a row has to be selected before
    // each step down from series to seasons to episodes.
    browser.skip_series_table->selectRow(0);
    browser.open_selected_skip_series();
    EXPECT_EQ(browser.current_scene(), QStringLiteral("seasons"));
    ASSERT_EQ(browser.skip_completed_table->rowCount(), 1);
    EXPECT_EQ(browser.skip_completed_table->item(0, 1)->text(), QStringLiteral("S01"));
    browser.skip_completed_table->selectRow(0);
    browser.open_selected_skip_season();
    ASSERT_TRUE(idle());
    EXPECT_EQ(browser.current_scene(), QStringLiteral("episodes"));
    ASSERT_EQ(browser.skip_results_table->rowCount(), 4);
    const bool dark = ui::is_dark_mode(); // another suite of this run may have left the dark theme on
    const QString expected[] = {skip_row_colors(QStringLiteral("green"), dark).background,
                                skip_row_colors(QStringLiteral("blue"), dark).background,
                                skip_row_colors(QStringLiteral("orange"), dark).background,
                                skip_row_colors(QStringLiteral("red"), dark).background};
    // The expected colours above come from the same function the browser uses, so a wrong palette
    // would pass unnoticed. This one literal ties it to a known value.
    EXPECT_EQ(skip_row_colors(QStringLiteral("green"), false).background, QStringLiteral("#EAF8EF"));
    // Both sides are put in upper case because QColor::name() returns lower-case hex digits.
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(browser.skip_results_table->item(r, 0)->background().color().name(QColor::HexRgb).toUpper(),
                  expected[r].toUpper())
            << r;
    EXPECT_EQ(browser.skip_results_table->item(0, 3)->text(), QStringLiteral("82.00s"));

    // "Certi" off by its card: three rows; "Solo dubbi" on and off.
    page.cards[2].check->setChecked(false);
    EXPECT_EQ(browser.skip_results_table->rowCount(), 3);
    EXPECT_TRUE(browser.skip_result_explain->text().contains(
        QStringLiteral("Visibili: 3/4 (quasi certi, dubbi, non trovati)")));
    // The first click leaves the doubtful category alone, so one row of four remains. The second
    // turns all categories back on, including the certain one that was switched off before: the
    // count becomes 4 and not the earlier 3.
    browser.doubts_btn->click();
    EXPECT_EQ(browser.skip_results_table->rowCount(), 1);
    EXPECT_EQ(browser.doubts_btn->property("tab_active").toString(), QStringLiteral("true"));
    EXPECT_FALSE(page.cards[3].check->isChecked());
    EXPECT_TRUE(page.cards[4].check->isChecked());
    browser.doubts_btn->click();
    EXPECT_EQ(browser.skip_results_table->rowCount(), 4);
    EXPECT_TRUE(page.cards[2].check->isChecked());
    // Cards 2 to 5 are the ones that act as filters. They are switched back on afterwards because
    // the next steps select rows by their index in the full list.
    for (int i = 2; i < 6; ++i)
        page.cards[i].check->setChecked(false);
    EXPECT_EQ(browser.skip_results_table->rowCount(), 0);
    EXPECT_TRUE(
        browser.skip_result_explain->text().contains(QStringLiteral("nessuna categoria selezionata")));
    for (int i = 2; i < 6; ++i)
        page.cards[i].check->setChecked(true);

    // "Approva" on the failed row without a result writes nothing.
    browser.skip_results_table->selectRow(3);
    browser.approve_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(has_box("Usa Deep dubbi per rimettere la stagione in coda"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_results WHERE status = 'approved'"), "0");

    // "Play/Preview skip" starts from the end of the intro.
    browser.skip_results_table->selectRow(0);
    browser.preview_btn->click();
    ASSERT_TRUE(idle());
    ASSERT_EQ(m_downloads->starts.size(), 1u);
    EXPECT_DOUBLE_EQ(m_downloads->starts.front(), 82.0);
    EXPECT_TRUE(has_log(page, QStringLiteral("Avviato stream del file.")));

    // "Correggi" with a comma and a whole number.
    m_correction = std::make_pair(QStringLiteral("12,5"), QStringLiteral("95"));
    // The prompt offers the stored end as "82.00". The answer "12,5" and "95" must be read as 12.5
    // and 95, so the decimal comma is accepted, and saving a correction also approves the result.
    browser.skip_results_table->selectRow(0);
    browser.correct_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_correction_shown.second, QStringLiteral("82.00"));
    // SQLite turns a real into text with a decimal part, so a stored 95 reads "95.0" here.
    EXPECT_EQ(one("SELECT skip_start_s || ' ' || skip_end_s || ' ' || status FROM skip_intro_results WHERE "
                  "episode_id = 1 AND is_primary = 1"),
              "12.5 95.0 approved");
    EXPECT_TRUE(has_log(page, QStringLiteral("corretto: 12.50s-95.00s.")));
    // The same two values swapped, with start 95 after end 12.5: the order is checked on the
    // parsed numbers and answered with a box.
    m_correction = std::make_pair(QStringLiteral("95"), QStringLiteral("12,5"));
    browser.skip_results_table->selectRow(1);
    browser.correct_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(has_box("Correggi skip | Il valore end deve essere maggiore di start."));
}

TEST_F(SkipIntroPageGui, AReviewWriteThatFailsSaysSoInAWarningAndTheButtonComesBack)
{
    seeded_season(1, {{"detected", 0.9}, {"detected", 0.75}}, 1);
    auto& page = open_radar();
    ResultBrowser& browser = *page.browser;
    browser.skip_series_table->selectRow(0);
    browser.open_selected_skip_series();
    browser.skip_completed_table->selectRow(0);
    browser.open_selected_skip_season();
    ASSERT_TRUE(idle());
    ASSERT_EQ(browser.skip_results_table->rowCount(), 2);
    // The write fails inside the store: its table is gone.
    run_sql("DROP TABLE skip_intro_results");
    browser.skip_results_table->selectRow(0);
    browser.approve_btn->click();
    // Checked straight after the click, before the event loop runs again, so the end of the write
    // cannot have reached the page yet.
    EXPECT_FALSE(browser.approve_btn->isEnabled()) << "disabled while its own write runs";
    ASSERT_TRUE(idle());
    // Only the fixed beginning is compared; the cause reported by the store follows after the line
    // break and is not part of this check.
    EXPECT_TRUE(has_box("Skip Intro | Impossibile aggiornare il risultato:\n"));
    ASSERT_FALSE(m_prompter.box_kinds.empty());
    EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::warning);
    EXPECT_TRUE(browser.approve_btn->isEnabled());
    EXPECT_FALSE(has_log(page, QStringLiteral("aggiornato a approved")));
}

TEST_F(SkipIntroPageGui, AutoDubbiAsksToRequeueAndDeepDubbiTakesTheSeasonOut)
{
    // Season 1 holds nothing but doubts and season 2 none, so the counts of 4 below can come from
    // season 1 alone, and only season 1 may leave the list.
    seeded_season(
        1,
        {{"low_confidence", 0.5}, {"low_confidence", 0.55}, {"low_confidence", 0.5}, {"low_confidence", 0.6}},
        1);
    seeded_season(2, {{"detected", 0.9}, {"detected", 0.85}}, 11);
    auto& page = open_radar();
    ResultBrowser& browser = *page.browser;
    browser.skip_series_table->selectRow(0);
    browser.open_selected_skip_series();
    ASSERT_EQ(browser.skip_completed_table->rowCount(), 2);
    // The row is looked up by its label, so the test does not depend on the order in which the
    // seasons are listed.
    int season_one = -1;
    for (int r = 0; r < 2; ++r)
        if (browser.skip_completed_table->item(r, 1)->text() == QStringLiteral("S01"))
            season_one = r;
    ASSERT_GE(season_one, 0);
    browser.skip_completed_table->selectRow(season_one);
    browser.open_selected_skip_season();
    ASSERT_TRUE(idle());

    // Answers no to the question that follows, so the promotion step runs but nothing is queued
    // again: the pending count must stay 0.
    m_prompter.yes_no = {false};
    browser.skip_completed_table->selectRow(season_one);
    browser.auto_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(
        has_box("Auto dubbi | Promossi 0. Restano 4 dubbi.\nVuoi rimetterli in coda con deep scan forzato?"));
    EXPECT_TRUE(has_log(page, QStringLiteral("Auto dubbi: 0 promossi con match stagione, 4 ancora dubbi")));
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'pending'"), "0");

    // Looked up once more instead of reusing season_one, since the table may have been filled
    // again after the previous action.
    for (int r = 0; r < browser.skip_completed_table->rowCount(); ++r)
        if (browser.skip_completed_table->item(r, 1)->text() == QStringLiteral("S01"))
            browser.skip_completed_table->selectRow(r);
    browser.deep_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(has_log(page, QStringLiteral("Deep dubbi: 4 episodi rimessi in coda con analisi profonda.")));
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'pending'"), "4");
    // Once its four jobs are pending the season is no longer a finished one, so no row may carry
    // its label. The loop gathers over all rows because the label could be in any of them.
    bool season_one_listed = false;
    for (int r = 0; r < browser.skip_completed_table->rowCount(); ++r)
        season_one_listed =
            season_one_listed || browser.skip_completed_table->item(r, 1)->text() == QStringLiteral("S01");
    EXPECT_FALSE(season_one_listed);
    EXPECT_EQ(page.process_text->text(),
              QStringLiteral("Dubbi rimessi in coda. Premi Avvia per rianalizzarli con deep scan forzato."));
}

TEST_F(SkipIntroPageGui, CaptionSkipAsksStartsTheWorkerAndMirrorsBothControlSets)
{
    seeded_season(1, {{"detected", 0.9}, {"detected", 0.85}}, 1);
    auto& page = open_radar();
    auto& tab = *m_tab;

    // State of both sets of caption buttons, on the radar page and in the catalogue, taken at one
    // single moment.
    struct Seen
    {
        bool skip_start, catalog_start, skip_pause, catalog_pause, skip_stop, catalog_stop;
    };

    std::optional<Seen> seen;
    // The states are copied inside the signal. Without an account the run refuses at once, so by
    // the time a polling test looked, the buttons could already be back in their resting state.
    QObject::connect(page.captions, &CaptionConsole::worker_started, [&] {
        seen = Seen{page.caption_start_btn->isEnabled(),
                    tab.catalog_caption_tmdb_btn->isEnabled(),
                    page.caption_pause_btn->isEnabled(),
                    tab.catalog_caption_pause_btn->isEnabled(),
                    page.caption_stop_btn->isEnabled(),
                    tab.catalog_caption_stop_btn->isEnabled()};
    });
    m_prompter.yes_no = {true};
    page.caption_start_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return seen.has_value(); }));
    EXPECT_TRUE(has_box("Caption Skip | Quiverly aggiungera' o aggiornera' la riga skip:"));
    EXPECT_FALSE(seen->skip_start);
    EXPECT_FALSE(seen->catalog_start);
    EXPECT_TRUE(seen->skip_pause && seen->catalog_pause && seen->skip_stop && seen->catalog_stop);
    EXPECT_EQ(m_caption_workers, 1);
    // The refusal still passes through a full start and end of the worker, which is what lets the
    // checks below see both sets of buttons return.
    ASSERT_TRUE(qv::test::wait_until([&] { return has_box("Caption ferme"); })) << "no account: it refuses";
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page.caption_start_btn->isEnabled());
    EXPECT_TRUE(tab.catalog_caption_tmdb_btn->isEnabled());
    EXPECT_FALSE(tab.catalog_caption_pause_btn->isEnabled());

    // A rate of 121 asks: refused, every box goes back; accepted, every box shows it.
    ASSERT_EQ(page.captions->rate_spins().size(), 2u);
    // The console places its rate controls inside a slot owned by the catalogue, so they are found
    // as children of that slot.
    QSpinBox* catalogue_spin = tab.catalog_caption_rate_slot->findChild<QSpinBox*>();
    ASSERT_NE(catalogue_spin, nullptr);
    auto* catalogue_apply = tab.catalog_caption_rate_slot->findChild<QPushButton*>();
    // Changing the number alone decides nothing; the question comes with the click on apply. After
    // a no, each box must fall back to the rate still in force, 60, and not keep the typed 121.
    catalogue_spin->setValue(121);
    m_prompter.yes_no = {false};
    catalogue_apply->click();
    EXPECT_TRUE(has_box("Limite caption | Hai impostato 121 msg/min."));
    for (const auto& spin : page.captions->rate_spins())
        EXPECT_EQ(spin->value(), 60);
    catalogue_spin->setValue(121);
    m_prompter.yes_no = {true};
    catalogue_apply->click();
    for (const auto& spin : page.captions->rate_spins())
        EXPECT_EQ(spin->value(), 121);
    EXPECT_EQ(page.captions->rate(), 121);
}

// The thread cannot be interrupted inside detect(), so closing the tab must neither wait for it
// without limit nor destroy a running QThread. The worker is left alive and deletes itself from
// view once its thread has ended.
TEST_F(SkipIntroPageGui, ClosingTheTabDuringARunReturnsInItsBoundAndDeletesTheWorkerOnlyOnceEnded)
{
    episodes(3);
    auto& page = open_radar();
    detector->go = false;
    page.start_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return detector->calls.load() >= 1; }));
    // A QPointer turns null when the object is destroyed, which makes the moment of deletion
    // observable. A plain pointer would simply dangle.
    QPointer<SkipIntroRadarWorker> worker = page.radar_worker();
    ASSERT_TRUE(worker);
    QElapsedTimer clock;
    clock.start();
    // From here on the page reference is dead, so the checks below use the worker pointer, the
    // detector and the database.
    m_tab.reset();
    // With one radar and one caption worker the waits add up to 2 x 1200 + 3000 = 5400 ms, so 8000
    // leaves some slack. It is also below the detector's own bound of about 15 s, so the worker is
    // still held when it is checked next.
    EXPECT_LT(clock.elapsed(), 8000) << "1200 ms for each worker, 3000 for a busy task";
    ASSERT_TRUE(worker) << "still running: kept alive";
    EXPECT_TRUE(worker->isRunning());
    detector->go = true;
    ASSERT_TRUE(qv::test::wait_until([&] { return worker.isNull(); })) << "deleted once it has ended";
    // The worker finishes its bookkeeping even without a page: no job may stay marked as running.
    EXPECT_EQ(one("SELECT COUNT(*) FROM skip_intro_jobs WHERE status = 'running'"), "0");
}

TEST_F(SkipIntroPageGui, TheRadarPageShowsARunUnderWayOnARealDisplay)
{
    // The five episodes cover all four row colours. Together with the two of season 2 and the six
    // of season 3 they make 13, the library total used in the progress below.
    seeded_season(
        1,
        {{"detected", 0.9}, {"detected", 0.75}, {"low_confidence", 0.5}, {"failed", 0}, {"approved", 0.95}},
        1);
    seeded_season(2, {{"detected", 0.85}, {"detected", 0.72}}, 11);
    // These six have no jobs or results yet, so they give the radar something to claim while the
    // picture is taken.
    episodes(6, 3, 21);
    auto& page = open_radar({1280, 1040});
    ResultBrowser& browser = *page.browser;
    browser.skip_series_table->selectRow(0);
    browser.open_selected_skip_series();
    for (int r = 0; r < browser.skip_completed_table->rowCount(); ++r)
        if (browser.skip_completed_table->item(r, 1)->text() == QStringLiteral("S01"))
            browser.skip_completed_table->selectRow(r);
    browser.open_selected_skip_season();
    ASSERT_TRUE(idle());
    detector->go = false;
    page.start_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return detector->calls.load() >= 1; }));
    // Lines put in by hand so that the picture shows several kinds of log entry, which the fake
    // run would not produce by itself.
    page.append_skip_intro_log(QStringLiteral("Parallelismo adattivo: 2->3 (risorse ok)."));
    page.append_skip_intro_log(QStringLiteral("FloodWait 12s sul bot della libreria: attendo."));
    page.append_skip_intro_log(QStringLiteral("pipeline lenta: job 4 oltre 30s."));
    // Sets the bars to values part of the way, for example 5 of 13 for the library. The gate is
    // closed, so the held run completes no job that would move them on.
    page.update_skip_intro_progress({{QStringLiteral("library_done"), 5},
                                     {QStringLiteral("library_total"), 13},
                                     {QStringLiteral("series_done"), 0},
                                     {QStringLiteral("series_total"), 1},
                                     {QStringLiteral("season_done"), 2},
                                     {QStringLiteral("season_total"), 3},
                                     {QStringLiteral("episode_done"), 1},
                                     {QStringLiteral("episode_total"), 3}});
    ASSERT_TRUE(idle());
    ASSERT_EQ(browser.skip_results_table->rowCount(), 5);
    std::set<QString> states;
    // The state name is stored next to the background under Qt::UserRole + 1. A set is compared
    // because five rows share four states.
    for (int r = 0; r < 5; ++r)
        states.insert(browser.skip_results_table->item(r, 0)->data(Qt::UserRole + 1).toString());
    EXPECT_EQ(states,
              (std::set<QString>{QStringLiteral("green"),
                                 QStringLiteral("blue"),
                                 QStringLiteral("orange"),
                                 QStringLiteral("red")}));
    EXPECT_GT(page.library_bar->value(), 0);
    EXPECT_EQ(page.badge->text(), QStringLiteral("In esecuzione"));
    // Saved while the gate is still closed, so the picture shows a run under way and not its end.
    qv::test::save_page_shot(*m_tab, QStringLiteral("skip_intro_radar.png"), QSize(1280, 1040));
    detector->go = true;
}

// ---- the caption console's rules

class CaptionConsoleRules : public SkipIntroPageGui
{
};

TEST_F(CaptionConsoleRules, TheRateIsClampedAndAskedAboveOneHundredTwenty)
{
    auto& page = open_radar();
    CaptionConsole& captions = *page.captions;
    // 120 is the highest rate taken without a question; 121 is the first that asks.
    captions.apply_caption_msg_rate(120);
    EXPECT_EQ(captions.rate(), 120);
    EXPECT_FALSE(has_box("Limite caption"));
    m_prompter.yes_no = {true};
    captions.apply_caption_msg_rate(121);
    EXPECT_TRUE(has_box("Hai impostato 121 msg/min."));
    EXPECT_EQ(captions.rate(), 121);
    m_prompter.yes_no = {true};
    // The limit is applied before the question: 500 becomes 300, and the box names 300, the rate
    // that would really be used.
    captions.apply_caption_msg_rate(500);
    EXPECT_TRUE(has_box("Hai impostato 300 msg/min."));
    EXPECT_EQ(captions.rate(), 300);
    // Text that is no number falls back to 60 without failing. The refusal of 200 that follows
    // therefore has to leave 60 in force and in every box.
    captions.apply_caption_msg_rate(QStringLiteral("abc"));
    EXPECT_EQ(captions.rate(), 60);
    m_prompter.yes_no = {false};
    captions.apply_caption_msg_rate(200);
    EXPECT_EQ(captions.rate(), 60);
    for (const auto& spin : captions.rate_spins())
        EXPECT_EQ(spin->value(), 60);
    EXPECT_TRUE(has_log(page, QStringLiteral("[caption] Limite caption pronto: 60 msg/min.")));
}

TEST_F(CaptionConsoleRules, BothPagesShowOneRateAndTheWorkersResetReachesEveryBox)
{
    auto& page = open_radar();
    auto& tab = *m_tab;
    QSpinBox* catalogue_spin = tab.catalog_caption_rate_slot->findChild<QSpinBox*>();
    ASSERT_NE(catalogue_spin, nullptr);
    // 110 is below the limit of 120, so the click applies it without a question and no answer has
    // to be prepared.
    catalogue_spin->setValue(110);
    tab.catalog_caption_rate_slot->findChild<QPushButton*>()->click();
    QSpinBox* skip_spin = page.captions->rate_spins().front();
    EXPECT_EQ(skip_spin->value(), 110) << "the skip page's box follows the catalogue's";

    m_prompter.yes_no = {true};
    page.captions->apply_caption_msg_rate(150);
    // The rate reported by the worker wins over the 150 chosen just before: every box has to show
    // the 60 at which it is really working.
    page.captions->on_caption_progress({{QStringLiteral("task_type"), QStringLiteral("caption_skip")},
                                        {QStringLiteral("processed"), 4},
                                        {QStringLiteral("msg_per_minute"), 60}});
    EXPECT_EQ(catalogue_spin->value(), 60);
    EXPECT_EQ(skip_spin->value(), 60);
    EXPECT_TRUE(tab.busy_label->text().contains(QStringLiteral("Caption Skip: 4 controllati,")));
    // With a total the text reads "4/10 controllati", without one just "4 controllati", as in the
    // report before.
    page.captions->on_caption_progress({{QStringLiteral("task_type"), QStringLiteral("caption_skip")},
                                        {QStringLiteral("processed"), 4},
                                        {QStringLiteral("total"), 10}});
    EXPECT_TRUE(tab.busy_label->text().contains(QStringLiteral("Caption Skip: 4/10 controllati,")));
    EXPECT_EQ(
        caption_progress_text({{QStringLiteral("task_type"), QStringLiteral("caption_tmdb")},
                               {QStringLiteral("processed"), 4},
                               {QStringLiteral("changed"), 1},
                               {QStringLiteral("skipped"), 2},
                               {QStringLiteral("failed"), 1},
                               {QStringLiteral("pending"), 6}},
                              60),
        QStringLiteral("Caption TMDB: 4 controllati, 1 modificati, 2 gia' ok, 1 errori, pending 6, limite 60 "
                       "msg/min."));
}

TEST_F(CaptionConsoleRules, CaptionLinesReachTheRadarLogOnlyWhileItsPageIsShown)
{
    auto& page = open_radar();
    // Moves away from the radar page while keeping it alive, so its log can still be read although
    // it is not shown.
    m_tab->on_breadcrumb(QStringLiteral("catalog"));
    ASSERT_TRUE(idle());
    page.captions->on_caption_log_line(QStringLiteral("  riga dal catalogo  "));
    EXPECT_FALSE(has_log(page, QStringLiteral("riga dal catalogo")));
    m_tab->open_skip_intro_radar();
    ASSERT_TRUE(idle());
    page.captions->on_caption_log_line(QStringLiteral("riga dal radar"));
    EXPECT_TRUE(has_log(page, QStringLiteral("[caption] riga dal radar")));
    // A line of blanks is empty once trimmed and is dropped, so the log must not end in a bare
    // prefix.
    page.captions->on_caption_log_line(QStringLiteral("   "));
    EXPECT_FALSE(page.log_view->toPlainText().endsWith(QStringLiteral("[caption] ")));
}

TEST_F(CaptionConsoleRules, TasksStillQueuedStartTheWorkerWhenTheEnqueueFindsNoCandidate)
{
    episodes(5);
    // Tasks left from an earlier start, one for each of the episodes 1 to 5. The episodes have no
    // skip result, so the new search finds 0 candidates and these 5 are the sole reason to start.
    for (int i = 1; i <= 5; ++i)
        run_sql("INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, payload_json, "
                "created_at, updated_at) VALUES (" +
                std::to_string(library()) + ", " + std::to_string(i) +
                ", 'caption_skip', 'queued', '{}', 'x', 'x')");
    auto& page = open_radar();
    bool started = false;
    QObject::connect(page.captions, &CaptionConsole::worker_started, [&] { started = true; });
    m_prompter.yes_no = {true};
    page.captions->start_skip_caption_backfill();
    ASSERT_TRUE(qv::test::wait_until([&] { return started; }));
    EXPECT_TRUE(has_log(page, QStringLiteral("[caption] Caption Skip: candidati 0, pending 5.")));
    // The worker has to be gone before the tasks are deleted, so that the second start is judged
    // by the empty table and not refused because a run is still going on.
    ASSERT_TRUE(qv::test::wait_until([&] { return !page.captions->running(); }));
    ASSERT_TRUE(idle());

    // Without candidates and pending tasks it says so and starts nothing.
    run_sql("DELETE FROM media_pending_tasks");
    m_prompter.yes_no = {true};
    page.captions->start_skip_caption_backfill();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(has_box("Caption | Nessun messaggio candidato trovato per questa libreria."));
    // Still the one worker from the first start: the second attempt ended with the box and built
    // none.
    EXPECT_EQ(m_caption_workers, 1);
}

} // namespace
} // namespace qv::pages::skip_intro
