// The page keeping a film library in line with the drive: "Allinea file system" confirmed, the alignment,
// its TMDB look-ups against a loopback TMDB, an alignment refused over an emptied index, and a scan asked
// from outside the page while an alignment runs. Beside them the workers alone, watched by signal spies.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

#include "base/blocking_runner.h"
#include "base/ids.h"
#include "base/loop.h"
#include "media/catalog/alignment.h"
#include "media/writeback/cover_sync.h"
#include "pages/media_library/media_library_tab.h"
#include "pages/media_library/workers/media_connection_workers.h"
#include "pages/media_library/workers/media_library_align_worker.h"
#include "pages/media_library/workers/media_library_delete_worker.h"
#include "pages/media_library/workers/media_scan_worker.h"
#include "storage/media/media_requests.h"
#include "storage/media/sync_events.h"
#include "support/fake_prompter.h"
#include "support/fixture_http_server.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/test_data.h"
#include "transfers/upload/upload_tunables.h"
#include "ui/page_hooks.h"
#include "unit/media/catalog/scan_fixture.h"
#include "unit/media/catalog/tmdb_fixture.h"

namespace qv::pages::media_library {
namespace {

namespace sm = storage::media;
using media::catalog::test::fixture_route;
using media::catalog::test::tmdb_file;
using qv::test::wait_until;

// The routes of the default loopback TMDB. Two searches are narrowed to one query each and lead to
// the detail answers of films 603 and 438631. The last route has the same search path without a
// query and gives the empty result to any other title. It stands behind the narrowed ones so that
// it serves only what they do not claim, which is how "Zzyzx Qwerty" stays unknown throughout
// these tests.
std::vector<qv::test::FixtureRoute> film_routes()
{
    auto matrix = fixture_route("/3/search/movie", tmdb_file("search_movie_matrix.json"));
    matrix.query = {{"query", "Matrix"}};
    auto dune = fixture_route("/3/search/movie", tmdb_file("search_movie_dune.json"));
    dune.query = {{"query", "Dune"}};
    return {matrix,
            fixture_route("/3/movie/603", tmdb_file("movie_603.json")),
            dune,
            fixture_route("/3/movie/438631", tmdb_file("movie_438631.json")),
            fixture_route("/3/movie/438631/videos", tmdb_file("movie_438631_videos_default.json")),
            fixture_route("/3/search/movie", tmdb_file("search_empty.json"))};
}

// Page tests over a scratch media database and index. The page is built on first use, its dialogs
// are answered by a fake prompter that records them, and its network calls end at loopback
// servers. Tests drive it through object names, then read back the boxes, the log and the database
// rows.
class MediaLibraryCatalogGui : public media::catalog::test::ScanFixture
{
protected:
    // Three files make up the film library: two that the fixture TMDB knows and one that it does
    // not. Many expected counts rest on this mix, such as 2 rows of TMDB metadata, 1 task for a
    // person and 3 new contents in the quick check. Another file here would shift them all.
    void SetUp() override
    {
        ScanFixture::SetUp();
        setting("tmdb_api_key", "0123456789abcdef");
        folder("film", "Film");
        file("101", "film", "Matrix (1999).mkv", 100);
        file("102", "film", "Dune (2021).mkv", 100);
        file("103", "film", "Zzyzx Qwerty (2003).mkv", 100);
        m_library = library("Film", "movie", "film");
    }

    // The page goes first because it works on the databases that the base fixture set up; after
    // the base TearDown its workers would have nothing left to stand on. A test that has already
    // reset m_page loses nothing, as resetting an empty pointer does nothing.
    void TearDown() override
    {
        m_page.reset();
        ScanFixture::TearDown();
    }

    // Builds the page at the first call and hands out the same one afterwards. Settings, files and
    // libraries written before that call are therefore part of its first load, while later rows
    // need a refresh. A test that wants other services fills m_page itself beforehand, and the
    // helpers below then work on that page.
    MediaLibraryTab& page()
    {
        if (!m_page) {
            MediaLibraryServices services;
            services.media = m_media;
            services.index_path = [index = m_index] {
                return index;
            };
            services.prompter = &m_prompter;
            services.tmdb_endpoints = {{m_tmdb.base_url() + "/3", m_tmdb.base_url() + "/t/p"}};
            m_page = std::make_unique<MediaLibraryTab>(std::move(services));
            m_page->resize(1280, 900);
            // Loading runs in jobs, so the table has no rows to select until both conditions hold.
            // The check is an EXPECT because the ASSERT macros of GoogleTest return without a
            // value and cannot be used in a function that returns a reference.
            EXPECT_TRUE(
                wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
        }
        return *m_page;
    }

    // Looks a button up by its object name, building the page if there is none. findChild gives
    // null for a name that does not exist, so renaming a button in the page makes the callers here
    // dereference null instead of failing an expectation.
    QPushButton* button(const char* name) { return page().findChild<QPushButton*>(QString::fromUtf8(name)); }

    QString log_text() { return page().findChild<QPlainTextEdit*>(QStringLiteral("log"))->toPlainText(); }

    // Jobs and workers are counted apart, and the page is at rest only when both are gone. Result
    // boxes can appear while a worker is still winding down, so tests wait for the box first and
    // for this second, before they read the database or start the next action.
    bool idle() { return page().pending_jobs() == 0 && !page().has_running_work(); }

    // Picks the row whose first column shows the library's id, since row order changes with the
    // libraries' names and times. It sets the current cell and also selects the row, so the page
    // sees the library whichever of the two it asks for. A missing row is recorded as a failure
    // but does not stop the calling test.
    void select_library(std::int64_t id)
    {
        auto* table = page().findChild<QTableWidget*>(QStringLiteral("table"));
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 0) != nullptr && table->item(r, 0)->text().toLongLong() == id) {
                table->setCurrentCell(r, 1);
                table->selectRow(r);
                return;
            }
        ADD_FAILURE() << "no row for library " << id;
    }

    // Boxes are recorded as "title | text", and a match anywhere in any recorded box counts.
    // Including the title and the bar keeps "Allineamento | " from matching "Allineamento
    // completato | ". Boxes pile up until a test clears them, so a wait for a text seen earlier
    // would end at once.
    bool box_shown(const std::string& text)
    {
        for (const auto& box : m_prompter.boxes)
            if (box.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The server and the prompter are declared before the page, which holds the server's address
    // and a pointer to the prompter. Members are destroyed in reverse order, so the page would go
    // before both even if TearDown had not already reset it.
    qv::test::FixtureHttpServer m_tmdb{film_routes()};
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<MediaLibraryTab> m_page;
    std::int64_t m_library = 0;
};

// Takes the whole path behind the button: question, alignment, scraping of what is new, closing
// box. It then repeats the path over an unchanged drive, to show that a second run neither
// duplicates rows nor repeats look-ups already answered.
TEST_F(MediaLibraryCatalogGui, AlignFileSystemConfirmedAlignsThenLooksUpWhatIsNew)
{
    select_library(m_library);
    button("align_btn")->click();
    // Checked without a wait, because the question is asked inside the click itself. No answer was
    // queued, so the prompter's default applies, and that lets the alignment start.
    ASSERT_TRUE(box_shown("Allinea contenuti col file system | Quiverly confronterà il database media con la "
                          "struttura reale del file system per:"));
    EXPECT_TRUE(box_shown("Librerie selezionate (1):\n• Film\n\nAvviare l'allineamento?"));
    ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }, 30000))
        << log_text().toStdString();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(
        box_shown("Allineamento completato | Allineamento completato: nuovi contenuti importati, rimossi "
                  "eliminati e scraping incrementale completato."));
    const QString log = log_text();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Allineamento filesystem avviato per 1 librerie: [%1]").arg(m_library)));
    EXPECT_TRUE(log.contains(QStringLiteral("Scraping incrementale 1/1: Film.")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("Backup automatico saltato (allineamento e scraping filesystem completati)")));
    // Matrix and Dune were matched, giving 2. The third title becomes one manual_identify task,
    // checked next.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb'"), "2");
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify' AND priority = 20"),
        "1");
    // Counts every scraping task that is not completed, whatever its state. Zero means that the
    // unmatched film's task was closed too: the manual_identify task takes its place, so the title
    // is not left queued twice.
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'scrape_metadata' AND status <> "
            "'completed'"),
        "0");
    // The buttons come back; a second alignment adds nothing and looks up only the title still unknown,
    // which keeps its one task for a person.
    EXPECT_TRUE(button("align_btn")->isEnabled());
    // Without this the wait below would be met at once by the box of the first run, and the checks
    // would read the log before the second alignment had ended.
    m_prompter.boxes.clear();
    select_library(m_library);
    button("align_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // Nothing was added, updated or removed, yet 1 title still needs metadata: the film without a
    // match. That one title is why the scraping step runs again and reports processed 1, unmatched
    // 1.
    EXPECT_TRUE(
        log_text().contains(QStringLiteral("Allineamento completato su 1 librerie: 0 file aggiunti, 0 "
                                           "aggiornati, 0 elementi rimossi, 1 metadata da "
                                           "verificare/riscrapare.")));
    EXPECT_TRUE(
        log_text().contains(QStringLiteral("{\"failed\":0,\"matched\":0,\"processed\":1,\"unmatched\":1}")));
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify'"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb'"), "2");
    qv::test::save_page_shot(page(), QStringLiteral("media_library_align.png"), QSize(1280, 1000));
}

TEST_F(MediaLibraryCatalogGui, AnAlignmentOverAnEmptiedIndexWarnsAndAsksNoBackup)
{
    // A first alignment fills the media database with the three films, so that there is something
    // to lose. Marking every file as trashed then leaves the index with no active file for the
    // library, which the alignment must refuse rather than read as three removals.
    ASSERT_TRUE(media::catalog::align_library_with_filesystem(m_media, m_index, m_library).ok());
    index_sql("UPDATE files SET status = 'trashed'");
    page().start_align({m_library});
    ASSERT_TRUE(
        wait_until([&] { return box_shown("Allineamento | Indice senza file per la libreria Film"); }));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_FALSE(box_shown("Allineamento completato"));
    EXPECT_FALSE(log_text().contains(QStringLiteral("Backup automatico")));
    EXPECT_FALSE(log_text().contains(QStringLiteral("Scraping incrementale")));
    // All three items are still there: the refusal comes before anything is removed.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "3");
}

// Shows that the scraping step still counts as part of the alignment. A scan asked for during it
// is turned away, and Stop ends it in a way that leaves the unfinished tasks queued.
TEST_F(MediaLibraryCatalogGui, AScanAskedFromOutsideWaitsForTheAlignmentAndStopEndsTheScraping)
{
    // A TMDB that answers slowly keeps the scraping step running.
    qv::test::FixtureHttpServer slow([] {
        auto route = fixture_route("/3/search/movie", tmdb_file("search_empty.json"));
        route.answer.delay = std::chrono::milliseconds(400);
        return std::vector<qv::test::FixtureRoute>{route};
    }());
    // The page is made by hand here because page() would point it at the default TMDB. Once m_page
    // is set, page() and the helpers that go through it use this one.
    MediaLibraryServices services;
    services.media = m_media;
    services.index_path = [index = m_index] {
        return index;
    };
    services.prompter = &m_prompter;
    services.tmdb_endpoints = {{slow.base_url() + "/3", slow.base_url() + "/t/p"}};
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));

    page().start_align({m_library});
    // The scrape worker exists only after the file system part is over, so from here on the
    // refusal concerns the scraping step and not the alignment worker.
    ASSERT_TRUE(wait_until([&] { return page().pending_scrape_worker() != nullptr; }));
    page().start_scan(m_library, false);
    EXPECT_TRUE(box_shown("Scansione | Un allineamento è già in corso."));
    // The refused scan made no worker at all. An alignment also offers Stop but not Pause, which
    // the next two checks fix; Stop must be enabled, as a click on a disabled button does nothing
    // and the wait below would run out.
    EXPECT_EQ(page().scan_worker(), nullptr);
    EXPECT_FALSE(button("pause_btn")->isEnabled());
    ASSERT_TRUE(button("stop_btn")->isEnabled());
    button("stop_btn")->click();
    ASSERT_TRUE(wait_until(
        [&] {
            return box_shown("Allineamento | Scraping incrementale fallito su Film: Scraping "
                             "incrementale annullato.");
        },
        20000));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // The claim given back: nothing stays running, the rest waits for the next run.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE status = 'running'"), "0");
    // At least one look-up was still to come when Stop was clicked, and its task must be queued
    // again and not lost or marked as failed. The exact number depends on how far the worker got,
    // so only zero is excluded.
    EXPECT_NE(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'scrape_metadata' AND status = "
                  "'queued'"),
              "0");
}

// The quick check after a selection compares drive and database and may offer an alignment. The
// test follows one library through four states: change found and declined, same change not offered
// again, new change accepted, and aligned.
TEST_F(MediaLibraryCatalogGui, TheQuickCheckOffersAllineaOraOncePerChange)
{
    // Three selection changes in a burst give one check, for the row that stays.
    const auto other = library("Altro", "movie", "film");
    page();
    // One queued answer, used up by the first offer. The later offer finds the queue empty and
    // gets the prompter's default, which accepts, so the alignment further down starts without
    // another line here.
    m_prompter.ok_cancel = {false};
    select_library(other);
    select_library(m_library);
    select_library(other);
    select_library(m_library);
    ASSERT_TRUE(wait_until([&] { return box_shown("Modifiche file system rilevate | "); }));
    EXPECT_TRUE(
        box_shown("Modifiche file system rilevate | Sono state rilevate modifiche nel file system.\n\nNuovi "
                  "contenuti trovati: 3\nContenuti rimossi: 0\nContenuti aggiornati: 0\n\nVuoi allineare la "
                  "libreria?"));
    // Each check that finds a change writes this line, so a count of 1 shows that four quick
    // selections led to a single check. The box alone could not tell, since both libraries would
    // report the same numbers.
    EXPECT_EQ(log_text().count(QStringLiteral("Sono state rilevate modifiche nel file system: nuovi 3")), 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "0"); // "Ricordamelo piu' tardi": nothing changes

    // The same change is not offered again; "Allinea ora" on a new one aligns that library alone.
    m_prompter.boxes.clear();
    // Selecting the row that is already selected changes nothing, so no check would follow.
    // Clearing first makes the next selection a real change; the same step comes before each later
    // check.
    page().findChild<QTableWidget*>(QStringLiteral("table"))->clearSelection();
    select_library(m_library);
    // Nothing signals that a box will not come, so a fixed wait gives the delayed check time to
    // run and stay silent.
    QTest::qWait(1500);
    EXPECT_FALSE(box_shown("Modifiche file system rilevate"));
    // A fourth file turns the known change of 3 new contents into one of 4, and so it is offered
    // again.
    file("104", "film", "Heat (1995).mkv", 100);
    page().findChild<QTableWidget*>(QStringLiteral("table"))->clearSelection();
    select_library(m_library);
    ASSERT_TRUE(wait_until([&] { return box_shown("Modifiche file system rilevate | "); }));
    ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }, 30000));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Allineamento filesystem avviato per 1 librerie: [%1]").arg(m_library)));
    // All 4 files land in the selected library and 0 in the other, although both cover the same
    // folder: accepting the offer aligns only the library that was checked.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE library_id = " + std::to_string(m_library)), "4");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE library_id = " + std::to_string(other)), "0");

    // Aligned: the next check says so in the log.
    page().findChild<QTableWidget*>(QStringLiteral("table"))->clearSelection();
    select_library(m_library);
    ASSERT_TRUE(wait_until([&] {
        return log_text().contains(
            QStringLiteral("Controllo rapido file system: libreria %1 gia' allineata (4 file "
                           "logici,")
                .arg(m_library));
    }));
}

TEST_F(MediaLibraryCatalogGui, SelectingALibraryWhileAScanRunsStartsNoQuickCheck)
{
    qv::test::FixtureHttpServer slow([] {
        auto route = fixture_route("/3/search/movie", tmdb_file("search_empty.json"));
        // Looked up in turn, three titles take at least 3 x 700 ms = 2.1 s, longer than the 1.5 s
        // wait below. The scan is then still running when a quick check would have started, and
        // the isRunning check after the wait fails if that margin is ever lost.
        route.answer.delay = std::chrono::milliseconds(700);
        return std::vector<qv::test::FixtureRoute>{route};
    }());
    MediaLibraryServices services;
    services.media = m_media;
    services.index_path = [index = m_index] {
        return index;
    };
    services.prompter = &m_prompter;
    services.tmdb_endpoints = {{slow.base_url() + "/3", slow.base_url() + "/t/p"}};
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
    page().start_scan(m_library, false);
    ASSERT_TRUE(
        wait_until([&] { return page().scan_worker() != nullptr && page().scan_worker()->isRunning(); }));
    select_library(m_library);
    QTest::qWait(1500);
    EXPECT_TRUE(page().scan_worker()->isRunning()) << "the scan ended before the check could start";
    EXPECT_FALSE(box_shown("Modifiche file system rilevate"));
    EXPECT_FALSE(log_text().contains(QStringLiteral("Controllo rapido file system")));
    // Stopping a scan asks for confirmation. The answer is queued only now, right before the
    // click, so that no earlier question can use it up.
    m_prompter.yes_no = {true};
    button("stop_btn")->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 30000));
}

// Covers the one action of the page that deletes from disk. The field's text alone must not decide
// what goes: a folder other than the saved one is refused, and the saved one loses its contents
// but stays itself.
TEST_F(MediaLibraryCatalogGui, PulisciCacheEmptiesOnlyTheSavedCacheFolder)
{
    namespace fs = std::filesystem;
    const fs::path cache = m_root / "cache" / "immagini";
    fs::create_directories(cache / "tmdb" / "1");
    qv::test::write_text_file(cache / "a.jpg", "a");
    qv::test::write_text_file(cache / "b.jpg", "b");
    qv::test::write_text_file(cache / "tmdb" / "1" / "poster.jpg", "p");
    const fs::path outside = m_root / "fuori";
    fs::create_directories(outside);
    qv::test::write_text_file(outside / "keep.txt", "k");
    // The link leads out of the cache into a folder with a file in it. If the cleaning followed
    // links, keep.txt would vanish, which the last check of the test would show.
    fs::create_directory_symlink(outside, cache / "link");
    // Saved before the page is built, since this stored value is what the field is later compared
    // with. The field fills in from a job, hence the wait below before the test types over it.
    setting("image_cache_dir", cache.string());
    auto* field = page().findChild<QLineEdit*>(QStringLiteral("image_cache_edit"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(wait_until([&] { return field->text() == QString::fromStdString(cache.string()); }));

    // What the field may name by a slip: each is refused with a warning naming it, and nothing goes.
    struct Refusal
    {
        QString text;
        std::string shown;
    };

    // Besides home and root, the list holds two folders above the cache, where cleaning would take
    // the databases along, and an unrelated folder that exists. All differ from the saved folder,
    // and that is what gets them refused.
    const std::vector<Refusal> refusals{
        {QStringLiteral("~"), QDir::homePath().toStdString()},
        {QStringLiteral("/"), "/"},
        {QString::fromStdString(m_root.path().string()), m_root.path().string()},
        {QString::fromStdString(m_root.path().parent_path().string()), m_root.path().parent_path().string()},
        {QString::fromStdString(outside.string()), outside.string()},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.text.toStdString());
        m_prompter.boxes.clear();
        field->setText(r.text);
        button("clear_image_cache_btn")->click();
        ASSERT_TRUE(wait_until([&] { return !m_prompter.boxes.empty() && page().pending_jobs() == 0; }));
        // The path is checked between the fixed text before it and the words after it, so "/"
        // matches only a refusal of the root itself and not one of a longer path that begins with
        // a slash.
        EXPECT_TRUE(box_shown("Pulisci cache | Pulizia rifiutata: " + r.shown + " non è"))
            << m_prompter.boxes.back();
        EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::warning);
    }
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    m_prompter.boxes.clear();
    field->setText(QString());
    // With no folder in the field the warning comes straight from the click, so no wait is needed.
    button("clear_image_cache_btn")->click();
    EXPECT_TRUE(box_shown("Pulisci cache | Configura prima una cartella cache immagini."));

    // The saved folder: two files, a folder tree and a link to a folder give 3 removed and 1 error.
    m_prompter.boxes.clear();
    // The trailing slash makes the text differ from the saved one while naming the same folder,
    // and it must still be accepted.
    field->setText(QString::fromStdString(cache.string() + "/"));
    button("clear_image_cache_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Pulisci cache | Elementi rimossi:"); }));
    EXPECT_TRUE(box_shown("Pulisci cache immagini | Svuotare la cache immagini?"));
    // Entries are counted at the top level: a.jpg, b.jpg and the tmdb tree make 3, however many
    // files the tree holds. The link is the fourth entry and is counted as the error.
    EXPECT_TRUE(box_shown("Pulisci cache | Elementi rimossi: 3\nErrori: 1"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Cache immagini pulita: 3 elementi rimossi, errori 1.")));
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_FALSE(fs::exists(cache / "a.jpg"));
    EXPECT_FALSE(fs::exists(cache / "tmdb"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// Runs the key test against three servers: one that answers, one that refuses the key and one that
// is not there. Each case gets a new page, because the addresses are handed over when the page is
// made.
TEST_F(MediaLibraryCatalogGui, TestTmdbFindsTheMatrixThenNamesARefusedKeyAndAnUnreachableTmdb)
{
    page().findChild<QLineEdit*>(QStringLiteral("tmdb_key_edit"))->setText(QString());
    button("metadata_test_btn")->click();
    EXPECT_TRUE(box_shown("Metadata | Inserisci prima una TMDB key."));

    qv::test::FixtureHttpServer refusing(
        {fixture_route("/3/search/movie", tmdb_file("error_401.json"), 401)});
    // Nothing listens on this port, so the connection fails at once and the case does not have to
    // sit through a network timeout.
    const std::string closed = "http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port());

    struct Case
    {
        std::string base;
        std::string shown;
        std::string logged;
    };

    // The unreachable case stops at the colon, as the reason after it comes from the network layer
    // and may vary. The other two texts are fixed by the fixture answers.
    const std::vector<Case> cases{
        {m_tmdb.base_url(), "Metadata | TMDB OK: The Matrix (603)", "TMDB OK: The Matrix (603)"},
        {refusing.base_url(),
         "Metadata | TMDb: chiave API rifiutata (401)",
         "TMDB errore: TMDb: chiave API rifiutata (401)"},
        {closed, "Metadata | TMDb non raggiungibile: ", "TMDB errore: TMDb non raggiungibile: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // A new page also reloads the key from the settings. The field was blanked above without
        // saving, so the cases run with the stored key again, as the request checked at the end
        // shows.
        m_page.reset();
        m_prompter.boxes.clear();
        MediaLibraryServices services;
        services.media = m_media;
        services.index_path = [index = m_index] {
            return index;
        };
        services.prompter = &m_prompter;
        services.tmdb_endpoints = {{c.base + "/3", c.base + "/t/p"}};
        m_page = std::make_unique<MediaLibraryTab>(std::move(services));
        ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
        button("metadata_test_btn")->click();
        // The search runs on its own thread: the button waits disabled, the page stays responsive.
        EXPECT_FALSE(button("metadata_test_btn")->isEnabled());
        ASSERT_TRUE(wait_until([&] { return box_shown("Metadata | "); }, 30000));
        EXPECT_TRUE(box_shown(c.shown)) << m_prompter.boxes.back();
        EXPECT_FALSE(box_shown("Connessione riuscita ma nessun risultato"));
        EXPECT_TRUE(log_text().contains(QString::fromStdString(c.logged)));
        EXPECT_TRUE(wait_until([&] { return button("metadata_test_btn")->isEnabled(); }));
    }
    // The key travels to TMDB as typed, with the test's title and year.
    ASSERT_FALSE(m_tmdb.requests().empty());
    // The first request at this server belongs to the first case: the click with a blank key sent
    // none, and the other two cases went elsewhere.
    EXPECT_EQ(m_tmdb.requests().front().query_value("api_key"), "0123456789abcdef");
    EXPECT_EQ(m_tmdb.requests().front().query_value("query"), "Matrix");
    EXPECT_EQ(m_tmdb.requests().front().query_value("year"), "1999");
}

// The test button saves the credentials, asks for a token and adjusts two settings on the way. A
// second part repeats it with a refusing server and looks at what reaches the log.
TEST_F(MediaLibraryCatalogGui, TestConnessioneTidalAsksATokenAndAppliesTheTidalRule)
{
    qv::test::FixtureHttpServer tidal;
    tidal.add([] {
        qv::test::FixtureRoute route;
        route.method = "POST";
        route.path = "/v1/oauth2/token";
        route.answer = qv::test::json_answer("tidal", "token.json");
        return route;
    }());
    // The token address is taken from the environment, so it is set before the click that starts
    // the request. The settings below are also written before the first button() call, which
    // builds the page and loads them into its fields.
    ASSERT_EQ(setenv("QUIVERLY_TIDAL_AUTH_URL", tidal.base_url().c_str(), 1), 0);
    setting("tidal_client_id", "client-id");
    setting("tidal_client_secret", "client-secret");
    setting("tidal_country_code", "it");
    setting("music_scraper", "tags");
    button("test_tidal_btn")->click();
    EXPECT_FALSE(button("test_tidal_btn")->isEnabled());
    // The button is disabled by now and a click would do nothing, so the method is called directly
    // to reach its own guard against a second test.
    page().test_tidal_connection();
    EXPECT_TRUE(box_shown("TIDAL | Test connessione già in corso."));
    // The text awaited starts with "Connessione", so the "Test connessione già in corso." box just
    // recorded under the same title does not satisfy it.
    ASSERT_TRUE(wait_until([&] { return box_shown("TIDAL | Connessione"); }, 30000));
    EXPECT_TRUE(box_shown("TIDAL | Connessione TIDAL riuscita. Country IT.")) << m_prompter.boxes.back();
    EXPECT_TRUE(button("test_tidal_btn")->isEnabled());
    EXPECT_TRUE(log_text().contains(QStringLiteral("TIDAL: credenziali salvate, test connessione avviato.")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("TIDAL: Connessione TIDAL riuscita. Country IT.")));
    // The settings are written by jobs that may outlast the result box, so the rows are read only
    // when none is pending. By then "tags" has become "tidal+tags" and the country "it" is stored
    // as "IT".
    ASSERT_TRUE(wait_until([&] { return page().pending_jobs() == 0; }));
    EXPECT_EQ(one("SELECT value FROM media_settings WHERE key = 'music_scraper'"), "tidal+tags");
    EXPECT_EQ(one("SELECT value FROM media_settings WHERE key = 'tidal_country_code'"), "IT");
    // One token request in all: the call refused as already running never reached the network.
    ASSERT_EQ(tidal.requests().size(), 1u);

    // Refused credentials: the warning with TIDAL's reason, and the button back.
    qv::test::FixtureHttpServer refusing;
    ASSERT_EQ(setenv("QUIVERLY_TIDAL_AUTH_URL", refusing.base_url().c_str(), 1), 0);
    refusing.add([] {
        qv::test::FixtureRoute route;
        route.method = "POST";
        route.path = "/v1/oauth2/token";
        route.answer = qv::test::json_answer("tidal", "token_error_401.json", 401);
        return route;
    }());
    m_prompter.boxes.clear();
    page()
        .findChild<QLineEdit*>(QStringLiteral("tidal_client_secret_edit"))
        ->setText(QStringLiteral("wrong"));
    button("test_tidal_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("TIDAL | "); }, 30000));
    // Clearing the boxes leaves the list of kinds as it was, so only its last entry can be tied to
    // the newest box.
    EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::warning);
    EXPECT_FALSE(box_shown("riuscita"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("TIDAL errore: ")));
    // The mistyped secret was the word "wrong", so this shows that a failed test does not write
    // the secret into the log.
    EXPECT_FALSE(log_text().contains(QStringLiteral("wrong")));
    // The environment belongs to the whole process, and a leftover address would point later tests
    // at a server that is gone.
    unsetenv("QUIVERLY_TIDAL_AUTH_URL");
}

TEST_F(MediaLibraryCatalogGui, ThumbEpisodiSwitchesTheSeriesOptionAndScansOnlySeries)
{
    const auto series = library("Serie", "series", "film");
    page();
    m_prompter.boxes.clear();
    // Selection and current cell are separate in a Qt table. Both are emptied, so the page finds
    // no library whichever it goes by.
    page().findChild<QTableWidget*>(QStringLiteral("table"))->clearSelection();
    page().findChild<QTableWidget*>(QStringLiteral("table"))->setCurrentCell(-1, -1);
    button("episode_images_btn")->click();
    EXPECT_TRUE(box_shown("Immagini episodi | Seleziona una libreria Serie TV."));

    // A movie library: the box, and its options as they were.
    m_prompter.ok_cancel = {false};
    // Every library starts with the option at 0, so the 1 read later for the series can only come
    // from the button, and the 0 of the film library shows that the update touched one row.
    sm::test::exec(m_media.file(), "UPDATE media_libraries SET download_episode_images = 0");
    select_library(m_library);
    button("episode_images_btn")->click();
    ASSERT_TRUE(wait_until([&] {
        return box_shown("Immagini episodi | Questa azione è disponibile solo per librerie Serie TV.");
    }));
    EXPECT_EQ(
        one("SELECT download_episode_images FROM media_libraries WHERE id = " + std::to_string(m_library)),
        "0");
    EXPECT_EQ(page().scan_worker(), nullptr);

    select_library(series);
    button("episode_images_btn")->click();
    // The worker is awaited first because the page could look idle in the moment before the scan
    // starts, and the wait for idle would then end too early.
    ASSERT_TRUE(wait_until([&] { return page().scan_worker() != nullptr; }));
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60000));
    EXPECT_EQ(one("SELECT download_episode_images FROM media_libraries WHERE id = " + std::to_string(series)),
              "1");
    EXPECT_EQ(
        one("SELECT download_episode_images FROM media_libraries WHERE id = " + std::to_string(m_library)),
        "0");
    EXPECT_TRUE(log_text().contains(QStringLiteral(
        "Scarico solo le immagini episodio mancanti: opzione libreria abilitata e scansione avviata.")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Scansione avviata per libreria %1.").arg(series)));
}

// No account is handed to the page, so uploading is impossible. The scan that precedes it needs
// none and still runs to its end; the missing login is reported only when the covers would start.
TEST_F(MediaLibraryCatalogGui, CopertineWithoutALoginScansThenWarnsAndReturnsIdle)
{
    select_library(m_library);
    button("cover_sync_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Copertine | Client Telegram non pronto."); }, 60000));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(box_shown("Copertine | Client Telegram non pronto. Effettua il login prima."));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(
        QStringLiteral("Aggiornamento metadata/copertine avviato prima della sincronizzazione.")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Scansione metadata completata. Avvio sincronizzazione copertine.")));
    EXPECT_FALSE(log.contains(QStringLiteral("Backup automatico")));
    EXPECT_EQ(page().cover_worker(), nullptr);
    EXPECT_TRUE(button("cover_sync_btn")->isEnabled());
    EXPECT_EQ(page().findChild<QLabel*>(QStringLiteral("statusPill"))->text(), QStringLiteral("Pronto"));
}

TEST_F(MediaLibraryCatalogGui, CopertineTwiceUploadsEachCoverOnceAndKeepsTheImageRows)
{
    using namespace std::chrono_literals;
    // The account owns the films' channel on the simulated Telegram, its client on a loop of its own.
    const std::string owner = "+390000000001";
    qv::test::SimTelegramBuilder builder;
    builder.user(owner, "Owner").channel(owner, "Film");
    auto sim = builder.build();
    // The files must lie in a channel that the simulated Telegram knows, or the covers would have
    // nowhere to go. The peer id of the channel just built is turned into the form the index
    // stores.
    index_sql("UPDATE files SET channel_id = '" +
              format_channel_id(*channel_id_from_peer(builder.channels().at(0))) + "'");
    auto loop = std::make_shared<Loop>("account");
    loop->start();
    const auto session = sim->login(owner)->session_string();
    std::shared_ptr<mtproto::Client> client =
        sim->factory()->user_client(loop->executor(), session, sim->options());
    ASSERT_TRUE(loop->submit(client->connect(), 20s).ok());

    // A library whose images are files of ours (not live addresses), its covers served by the fixture TMDB.
    auto routes = film_routes();
    for (const auto* path : {"/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg",
                             "/fNG7i7RqMErkcqhohV2a6cV1Ehy.jpg",
                             "/8u0QBGUbZcBW59VEAdmeFl9g98N.jpg",
                             "/jYEW5xZkZk2WTrdbMGAPFuBqbDc.jpg",
                             "/matrix-logo-en.png"})
        routes.insert(routes.begin(),
                      fixture_route(std::string("/t/p/original") + path, std::string("image ") + path));
    qv::test::FixtureHttpServer tmdb(routes);
    sm::test::exec(m_media.file(), "DELETE FROM media_libraries");
    const auto films = library("Film", "movie", "film", false);
    setting("image_cache_dir", (m_root / "cache").string());
    qv::InlineRunner runner;
    const auto tunables = transfers::upload::UploadTunables::from_env({});
    MediaLibraryServices services;
    services.media = m_media;
    services.index_path = [index = m_index] {
        return index;
    };
    services.prompter = &m_prompter;
    services.tmdb_endpoints = {{tmdb.base_url() + "/3", tmdb.base_url() + "/t/p"}};
    services.current_account = [client, loop] {
        // The page receives the client together with the loop it runs on. The copies held by this
        // closure keep both alive for as long as the page exists, which is why the page is dropped
        // first at the end.
        return std::optional<ui::CurrentAccount>(ui::CurrentAccount{client, loop});
    };
    // Two steps: the page first asks for a maker, then calls it with a library id on each round.
    // Both closures hold the simulator, session, runner and tunables by reference, so the page
    // must not outlive these locals.
    services.cover_sync = [&] {
        return [&](std::int64_t library_id) {
            media::writeback::CoverSyncSetup setup(
                m_media, storage::index::FileRowStore(m_index, storage::index::IdentifierKeys::off()));
            setup.factory = sim->factory();
            setup.session_string = session;
            setup.client_options = sim->options();
            setup.runner = &runner;
            setup.tunables = &tunables;
            setup.clock_check_urls = std::vector<std::string>{};
            return std::make_shared<media::writeback::CoverSync>(library_id, std::move(setup));
        };
    };
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));

    const auto covers_in_index = [&] {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM files WHERE additional_info LIKE 'media_cover=1%'")
            .getInt();
    };
    // Each image row becomes one string, so two rounds can be compared as plain lists. Joining
    // with a NULL gives NULL in SQLite, so the message id is replaced by "-" when there is none;
    // otherwise such a row would lose all its other values. Ordering by id keeps the lists
    // comparable.
    const std::string image_rows =
        "SELECT id || '|' || type || '|' || provider || '|' || source_type || '|' || "
        "COALESCE(filemanager_message_id, '-') || '|' || upload_status FROM media_images "
        "ORDER BY id";
    std::vector<std::string> first_rows;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        m_prompter.boxes.clear();
        select_library(films);
        button("cover_sync_btn")->click();
        ASSERT_TRUE(wait_until(
            [&] {
                // The log is not cleared between the rounds, so the start line is counted: one
                // after the first round, two after the second. Only looking for the line would let
                // round two pass before its scan had finished.
                return log_text().count(QStringLiteral("Sincronizzazione copertine avviata per libreria")) ==
                       round;
            },
            60000))
            << log_text().toStdString();
        ASSERT_TRUE(wait_until([&] { return idle(); }, 120000));
        // A finished cover run shows no box, so any box here is a warning. GoogleTest evaluates
        // the streamed text only on failure, so front() is not called on an empty list.
        EXPECT_TRUE(m_prompter.boxes.empty()) << m_prompter.boxes.front();
        EXPECT_TRUE(log_text().contains(
            QStringLiteral("Sincronizzazione copertine avviata per libreria %1").arg(films)));
        EXPECT_TRUE(log_text().contains(QStringLiteral(
            "Copertine sincronizzate. Usa Backup DB su Telegram se vuoi inviare subito il DB.")));
        if (round == 1) {
            first_rows = all(image_rows);
            // Five images went up; the logo TMDB did not serve stays its address.
            EXPECT_EQ(all("SELECT provider || '|' || source_type || '|' || COUNT(*) FROM media_images GROUP "
                          "BY provider, source_type "
                          "ORDER BY 1"),
                      (std::vector<std::string>{"tmdb|remote_url|1", "tmdb|telegram|5"}));
            EXPECT_EQ(one("SELECT COUNT(*) FROM media_images WHERE upload_status <> 'uploaded'"), "0");
            EXPECT_EQ(covers_in_index(), 5);
        }
    }
    // Each cover went up once; the second round found them all in the drive and changed no image row.
    EXPECT_EQ(covers_in_index(), 5);
    // Equal lists mean the same ids, sources and Telegram message ids, so the second scan neither
    // replaced the rows nor set them back to remote addresses.
    EXPECT_EQ(all(image_rows), first_rows);
    // Order matters: the page and its closures go first, then the client disconnects on its loop,
    // which must still be running for that, then the client is released, and the loop stops last.
    m_page.reset();
    ASSERT_TRUE(loop->submit(client->disconnect(), 20s).ok());
    client.reset();
    loop->stop();
}

TEST_F(MediaLibraryCatalogGui, WhatFollowsAnAlignmentDependsOnWhatItChanged)
{
    // Every film known to TMDB already and nothing queued: an alignment without change asks no backup.
    ASSERT_TRUE(media::catalog::align_library_with_filesystem(m_media, m_index, m_library).ok());
    sm::test::exec(
        m_media.file(),
        "UPDATE media_pending_tasks SET status = 'completed'; INSERT INTO media_metadata (item_id, "
        "provider, provider_id, created_at, updated_at) SELECT id, 'tmdb', id, 'now', 'now' FROM "
        "media_items");

    // One change to the index, the summary it must lead to, and whether a backup is asked for
    // afterwards.
    struct Case
    {
        std::string index_change;
        QString message;
        bool backup;
    };

    const std::vector<Case> cases{
        {"", QStringLiteral("0 file aggiunti, 0 aggiornati, 0 elementi rimossi"), false},
        {"UPDATE files SET status = 'trashed' WHERE message_id = '103'",
         QStringLiteral("0 file aggiunti, 0 aggiornati, 1 elementi rimossi"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        if (!c.index_change.empty())
            index_sql(c.index_change);
        m_prompter.boxes.clear();
        // The log is emptied for each case, since the checks below also look for lines that must
        // be absent.
        page().findChild<QPlainTextEdit*>(QStringLiteral("log"))->clear();
        page().start_align({m_library});
        ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }, 30000));
        ASSERT_TRUE(wait_until([&] { return idle(); }));
        // With no scraping step the box carries the alignment's counts. The general sentence about
        // imported contents, seen in other tests, belongs to runs that also scraped.
        EXPECT_TRUE(box_shown("Allineamento completato | Allineamento completato su 1 librerie: " +
                              c.message.toStdString()))
            << m_prompter.boxes.back();
        EXPECT_FALSE(log_text().contains(QStringLiteral("Scraping incrementale")));
        // Compared with the flag rather than only looked for, so the line must be missing in the
        // case without change as well as present in the other. With no channel configured, the
        // skipped backup is the visible trace of the request.
        EXPECT_EQ(log_text().contains(QStringLiteral("Backup automatico saltato (allineamento filesystem "
                                                     "completato): nessun canale configurato.")),
                  c.backup);
    }

    // Nine libraries chosen: the question names eight and counts the rest.
    for (int i = 2; i <= 9; ++i)
        library("Film " + std::to_string(i), "movie", "film");
    // The table lists the most recently changed first, then by name: one time for all, so the order is
    // the names' whatever second the alignment above ended in.
    sm::test::exec(m_media.file(), "UPDATE media_libraries SET updated_at = '2026-01-01 00:00:00'");
    page().refresh_libraries();
    ASSERT_TRUE(wait_until([&] { return page().library_rows().size() == 9u && page().pending_jobs() == 0; }));
    m_prompter.boxes.clear();
    m_prompter.yes_no = {false};
    page().findChild<QTableWidget*>(QStringLiteral("table"))->selectAll();
    button("align_btn")->click();
    ASSERT_TRUE(box_shown("Allinea contenuti col file system | "));
    // Taken from the back, so the checks read the question itself. Nine names give eight lines
    // from "Film" to "Film 8" and then "altre 1"; "Film 9" must not appear at all.
    const std::string asked = m_prompter.boxes.back();
    EXPECT_NE(asked.find("Librerie selezionate (9):\n• Film\n• Film 2\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("• Film 8\n• ... altre 1\n\nAvviare l'allineamento?"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("• Film 9"), std::string::npos);
    EXPECT_EQ(page().align_worker(), nullptr);
}

// The bar is shared evenly by the libraries and, within a library, by its titles. With three
// libraries and two titles in the second, the first of those two ends at (1 + 1/2) / 3 = 50
// percent.
TEST_F(MediaLibraryCatalogGui, ScrapingStepsShareTheBarOneThirdEach)
{
    // Each look-up takes a while: the second library's first of two titles shows the bar at half.
    qv::test::FixtureHttpServer slow([] {
        auto route = fixture_route("/3/search/movie", tmdb_file("search_empty.json"));
        route.answer.delay = std::chrono::milliseconds(700);
        return std::vector<qv::test::FixtureRoute>{route};
    }());
    // The library from SetUp would take a share of its own if it were aligned, and its films would
    // blur the picture; only the three made here remain.
    sm::test::exec(m_media.file(), "DELETE FROM media_libraries");
    folder("uno", "Uno");
    folder("due", "Due");
    folder("tre", "Tre");
    file("201", "uno", "Alba (2001).mkv", 100);
    file("202", "due", "Brina (2002).mkv", 100);
    file("203", "due", "Cielo (2003).mkv", 100);
    file("204", "tre", "Duna (2004).mkv", 100);
    const auto uno = library("Uno", "movie", "uno");
    const auto due = library("Due", "movie", "due");
    const auto tre = library("Tre", "movie", "tre");
    MediaLibraryServices services;
    services.media = m_media;
    services.index_path = [index = m_index] {
        return index;
    };
    services.prompter = &m_prompter;
    services.tmdb_endpoints = {{slow.base_url() + "/3", slow.base_url() + "/t/p"}};
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));

    auto* bar = page().findChild<QProgressBar*>(QStringLiteral("progress"));
    page().start_align({uno, due, tre});
    // The 700 ms answer for the next title holds the bar at 50 long enough for the polling wait to
    // see it. The log line checked next ties that value to the second library.
    ASSERT_TRUE(wait_until([&] { return bar->value() == 50; }, 30000)) << log_text().toStdString();
    EXPECT_TRUE(log_text().contains(QStringLiteral("Scraping incrementale 2/3: Due.")));
    ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }, 60000));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(
        QStringLiteral("Scraping incrementale completato 1/3: Uno - Scraping incrementale completato. "
                       "{\"failed\":0,\"matched\":0,\"processed\":1,\"unmatched\":1}")))
        << log.toStdString();
    EXPECT_TRUE(
        log.contains(QStringLiteral("Scraping incrementale completato 2/3: Due - Scraping incrementale "
                                    "completato. {\"failed\":0,\"matched\":0,\"processed\":2")));
    EXPECT_TRUE(log.contains(QStringLiteral("Scraping incrementale 3/3: Tre.")));
    EXPECT_TRUE(box_shown("Allineamento completato | Allineamento completato: nuovi contenuti importati"));
}

// Stopping the scan must also cancel the upload that was to follow it. The page may not even ask
// for the means to upload, which the flag in the service below records.
TEST_F(MediaLibraryCatalogGui, StopDuringTheScanOfCopertineWarnsAndStartsNoUpload)
{
    qv::test::FixtureHttpServer slow([] {
        auto route = fixture_route("/3/search/movie", tmdb_file("search_empty.json"));
        route.answer.delay = std::chrono::milliseconds(700);
        return std::vector<qv::test::FixtureRoute>{route};
    }());
    bool maker_asked = false;
    MediaLibraryServices services;
    services.media = m_media;
    services.index_path = [index = m_index] {
        return index;
    };
    services.prompter = &m_prompter;
    services.tmdb_endpoints = {{slow.base_url() + "/3", slow.base_url() + "/t/p"}};
    services.cover_sync = [&maker_asked] {
        maker_asked = true;
        // An empty function is enough, as the test expects that nobody asks for it.
        return std::function<std::shared_ptr<media::writeback::CoverSync>(std::int64_t)>();
    };
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
    select_library(m_library);
    button("cover_sync_btn")->click();
    // The worker can exist before Stop is enabled, and a click in between would be lost, so both
    // are awaited.
    ASSERT_TRUE(
        wait_until([&] { return page().scan_worker() != nullptr && button("stop_btn")->isEnabled(); }));
    m_prompter.yes_no = {true};
    button("stop_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Scansione | "); }, 30000));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::warning);
    EXPECT_FALSE(box_shown("Copertine | "));
    EXPECT_FALSE(maker_asked);
    EXPECT_EQ(page().cover_worker(), nullptr);
    EXPECT_FALSE(log_text().contains(QStringLiteral("Avvio sincronizzazione copertine")));
}

/// A page that chooses sub-pages, as the server page does: its stack lists the titles given.
class SubPageHost final : public QWidget, public ui::SubPageSelection
{
public:
    explicit SubPageHost(const QStringList& titles)
    {
        auto* layout = new QVBoxLayout(this);
        tabs = new QTabWidget(this);
        layout->addWidget(tabs);
        for (const auto& title : titles)
            tabs->addTab(new QWidget(), title);
    }

    // Records the key as well as switching the tab, so a test can tell that the host was asked and
    // did not merely happen to show the right tab.
    void select_subtab(const QVariant& key) override
    {
        chosen.push_back(key);
        tabs->setCurrentIndex(key.toInt());
    }

    QTabWidget* tabs = nullptr;
    QVariantList chosen;
};

TEST_F(MediaLibraryCatalogGui, BotLibrerieSelectsTheServerSubPageOrSaysWhereItIs)
{
    // The page has no parent yet, so there is no host to find and the box tells where to go.
    button("library_bots_btn")->click();
    EXPECT_TRUE(box_shown("Bot Librerie | Apri il tab Server per accedere a Bot Librerie."));

    struct Case
    {
        QStringList titles;
        std::string shown; // empty: the sub-page is chosen
    };

    const std::vector<Case> cases{
        {{QStringLiteral("Server / Stream"),
          QStringLiteral("Gestione Librerie"),
          QStringLiteral("Ispeziona Libreria"),
          QStringLiteral("Bot Librerie")},
         {}},
        {{QStringLiteral("Server / Stream"), QStringLiteral("Gestione Librerie")},
         "Bot Librerie | Scheda Bot Librerie non disponibile."},
    };
    for (const auto& c : cases) {
        m_prompter.boxes.clear();
        SubPageHost host(c.titles);
        // The page is placed inside the host's second tab, several widgets below the host itself,
        // so the button has to climb through its parents to reach it.
        auto* holder = host.tabs->widget(1);
        auto* layout = new QVBoxLayout(holder);
        page().setParent(holder);
        layout->addWidget(&page());
        button("library_bots_btn")->click();
        if (c.shown.empty()) {
            EXPECT_TRUE(m_prompter.boxes.empty());
            // The key is the position of the title "Bot Librerie" among the tabs: fourth in the
            // list, so 3 counted from zero. In the second case the title is missing, and the host
            // must not be asked at all.
            EXPECT_EQ(host.chosen, (QVariantList{QVariant(3)}));
            EXPECT_EQ(host.tabs->currentIndex(), 3);
        } else {
            EXPECT_TRUE(box_shown(c.shown));
            EXPECT_TRUE(host.chosen.isEmpty());
        }
        // The host destroys its child widgets when it leaves scope at the end of each round.
        // Taking the page out first leaves m_page as its sole owner; otherwise the page would be
        // deleted twice.
        page().setParent(nullptr);
    }
}

TEST_F(MediaLibraryCatalogGui, BotStreamingProbesTheChannelsOfTheFilesAndStopEndsIt)
{
    // Without the server's pool: the warning, even with channels to probe.
    button("stream_bot_check_btn")->click();
    EXPECT_TRUE(box_shown("Aggiorna bot streaming | StreamBotPool non pronto. Avvia il server e completa il "
                          "login Telegram prima del check."));

    // Shared between the test and the worker's thread. The mutex covers the list and the bound,
    // while the two flags are atomic so that the probe can watch them in its loop. Shared
    // ownership keeps it alive for any copy of the closure the page still holds.
    struct Probe
    {
        std::mutex mutex;
        // One entry for each call of the probe, holding the number of channels it was given. Its
        // size is therefore the number of probes that really started.
        std::vector<std::size_t> channels;
        std::chrono::milliseconds bound{0};
        std::atomic<bool> hold{false};
        std::atomic<bool> release{false};
    };

    auto probe = std::make_shared<Probe>();
    StreamBotRefresh refresh = [probe](const std::vector<sm::StreamingChannel>& channels,
                                       StreamBotProbeProgress progress,
                                       std::chrono::milliseconds bound) -> Result<nlohmann::json> {
        {
            std::lock_guard lock(probe->mutex);
            probe->channels.push_back(channels.size());
            probe->bound = bound;
        }
        // The first report carries readable names and the second only a signature and a channel
        // id. Together they show the log falling back, with "sig2 -> -1001" where names are
        // missing.
        progress(1, 2, {{"bot_label", "@film1_bot"}, {"channel_title", "Film"}, {"ok", true}});
        // With hold set, the probe stops between its two reports until the test releases it, so
        // Stop can be clicked at a known point.
        if (probe->hold.load())
            while (!probe->release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        progress(2, 2, {{"bot_sig", "sig2"}, {"channel_id", channels.front().channel_id}, {"ok", false}});
        return nlohmann::json{{"ok", true},
                              {"message", "Cache bot streaming aggiornata: 1/2 accessi validi"},
                              {"channels", 1},
                              {"bots", 2},
                              {"ok_count", 1},
                              {"rows", nlohmann::json::array()}};
    };
    m_page.reset();
    MediaLibraryServices services;
    services.media = m_media;
    services.index_path = [index = m_index] {
        return index;
    };
    services.prompter = &m_prompter;
    services.stream_bots = [refresh] {
        return refresh;
    };
    m_page = std::make_unique<MediaLibraryTab>(std::move(services));
    ASSERT_TRUE(wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));

    // Declined: nothing probed.
    m_prompter.boxes.clear();
    // A single refusal for the first click. The second click finds no queued answer and goes ahead
    // by default.
    m_prompter.yes_no = {false};
    button("stream_bot_check_btn")->click();
    ASSERT_TRUE(wait_until([&] { return page().pending_jobs() == 0; }));
    EXPECT_TRUE(
        box_shown("Aggiorna bot streaming | Controllare i bot configurati su 1 canali usati dai file e "
                  "aggiornare la cache stream?"));
    EXPECT_TRUE(probe->channels.empty());

    button("stream_bot_check_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Aggiorna bot streaming | Cache bot streaming"); }));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(QStringLiteral("Aggiorna bot streaming: avvio check su 1 canali.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Bot streaming: @film1_bot -> Film: ok")));
    EXPECT_TRUE(log.contains(QStringLiteral("Bot streaming: sig2 -> -1001: non leggibile")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Aggiorna bot streaming completato: Cache bot streaming aggiornata: 1/2 accessi validi")));
    EXPECT_TRUE(log.contains(QStringLiteral("Report bot streaming: canali=1 bot=2 ok=1")));
    EXPECT_EQ(page().findChild<QProgressBar*>(QStringLiteral("progress"))->value(), 100);
    EXPECT_EQ(probe->bound, std::chrono::milliseconds(90000)); // one channel: the 90 s floor

    // Stop while the probe runs: it reports its own interruption, and the page comes back.
    probe->hold = true;
    m_prompter.boxes.clear();
    button("stream_bot_check_btn")->click();
    ASSERT_TRUE(wait_until([&] { return page().stream_bot_refresh_worker() != nullptr; }));
    ASSERT_TRUE(wait_until([&] { return button("stop_btn")->isEnabled(); }));
    EXPECT_FALSE(button("stream_bot_check_btn")->isEnabled());
    button("stream_bot_check_btn")->click(); // disabled: nothing
    button("stop_btn")->click();
    // Released only after Stop was clicked. The other way round the probe could finish first and
    // the run would end as a success.
    probe->release = true;
    ASSERT_TRUE(wait_until(
        [&] { return box_shown("Aggiorna bot streaming | Aggiornamento bot streaming interrotto."); }));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::warning);
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Aggiorna bot streaming errore: Aggiornamento bot streaming interrotto.")));
    // The finished probe and the interrupted one. Neither the declined question nor the click on
    // the disabled button started another.
    EXPECT_EQ(probe->channels.size(), 2u);
}

// ---- the workers alone

class MediaPageWorkers : public media::catalog::test::ScanFixture
{
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        folder("film", "Film");
        file("101", "film", "Matrix (1999).mkv", 100);
        file("102", "film", "Dune (2021).mkv", 100);
    }

    // Starts the worker's thread and polls until it has ended, then processes events so that
    // anything still queued for the test's thread arrives before the spies are read. A timeout
    // returns only from this helper, so the callers check the signal count themselves.
    template <class W> void run(W& worker)
    {
        worker.start();
        ASSERT_TRUE(wait_until([&] { return worker.isFinished(); }, 30000));
        QCoreApplication::processEvents();
    }
};

TEST_F(MediaPageWorkers, AnAlignmentTagsEveryEventWithOneRunIdAndNamesAMissingLibraryByItsId)
{
    const auto film = library("Film", "movie", "film");
    // Ids of zero or below are dropped when the worker is built. 4242 is kept although no such
    // library exists, as only the run can find that out.
    MediaLibraryAlignWorker worker(m_media, m_index, {film, 0, 4242, -3});
    EXPECT_EQ(worker.library_ids(), (std::vector<std::int64_t>{film, 4242}));
    QSignalSpy done(&worker, &MediaLibraryAlignWorker::finished_result);
    QSignalSpy steps(&worker, &MediaLibraryAlignWorker::progress);
    run(worker);
    ASSERT_EQ(done.count(), 1);
    EXPECT_TRUE(done[0][0].toBool()) << done[0][1].toString().toStdString();
    // The missing library counts among the 2 aligned and does not turn the run into a failure;
    // both files come from the existing one.
    EXPECT_EQ(
        done[0][1].toString(),
        QStringLiteral("Allineamento completato su 2 librerie: 2 file aggiunti, 0 aggiornati, 0 elementi "
                       "rimossi, 2 metadata da verificare/riscrapare."));
    const QVariantMap details = done[0][2].toMap();
    EXPECT_EQ(details.value(QStringLiteral("libraries")).toLongLong(), 2);
    EXPECT_EQ(details.value(QStringLiteral("added_items")).toLongLong(), 2);
    const auto results = details.value(QStringLiteral("results")).toList();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(
        results[1].toMap().value(QStringLiteral("before")).toMap().value(QStringLiteral("name")).toString(),
        QStringLiteral("4242"));
    EXPECT_EQ(
        results[0].toMap().value(QStringLiteral("after")).toMap().value(QStringLiteral("items")).toLongLong(),
        2);
    EXPECT_EQ(steps.last()[0].toInt(), 100);
    // One distinct value across all the events lets them be traced to this run.
    const auto run_ids = all("SELECT DISTINCT run_id FROM media_sync_events");
    ASSERT_EQ(run_ids.size(), 1u);
    EXPECT_TRUE(run_ids[0].starts_with("align-")) << run_ids[0];
    EXPECT_EQ(run_ids[0], worker.run_id());
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_sync_events"), "2");

    // Two workers alive at once never share a run id.
    MediaLibraryAlignWorker other(m_media, m_index, {film}, nullptr, QStringLiteral(" catalog_sync "));
    EXPECT_NE(other.run_id(), worker.run_id());
    EXPECT_TRUE(other.run_id().starts_with("catalog_sync-")) << other.run_id();
}

TEST_F(MediaPageWorkers, FailuresEndInOneResultEach)
{
    // The only id is invalid, so the list is empty after filtering and the run ends with a message
    // and no work done.
    MediaLibraryAlignWorker none(m_media, m_index, {0});
    QSignalSpy none_done(&none, &MediaLibraryAlignWorker::finished_result);
    run(none);
    ASSERT_EQ(none_done.count(), 1);
    EXPECT_FALSE(none_done[0][0].toBool());
    EXPECT_EQ(none_done[0][1].toString(), QStringLiteral("Nessuna libreria selezionata."));

    // An index refused as empty is a failure with the alignment's own message.
    const auto film = library("Film", "movie", "film");
    ASSERT_TRUE(media::catalog::align_library_with_filesystem(m_media, m_index, film).ok());
    index_sql("UPDATE files SET status = 'trashed'");
    MediaLibraryAlignWorker emptied(m_media, m_index, {film});
    QSignalSpy emptied_done(&emptied, &MediaLibraryAlignWorker::finished_result);
    run(emptied);
    ASSERT_EQ(emptied_done.count(), 1);
    EXPECT_FALSE(emptied_done[0][0].toBool());
    EXPECT_EQ(emptied_done[0][1].toString(),
              QStringLiteral("Indice senza file per la libreria Film: nessun elemento rimosso."));
    EXPECT_TRUE(emptied_done[0][2].toMap().isEmpty());

    // The quick check reads only; a missing index fails with its library id.
    index_sql("UPDATE files SET status = 'active'");
    file("103", "film", "Heat (1995).mkv", 100);
    MediaLibraryFsCheckWorker check(m_media, m_index, film);
    QSignalSpy check_done(&check, &MediaLibraryFsCheckWorker::finished_result);
    run(check);
    ASSERT_EQ(check_done.count(), 1);
    EXPECT_TRUE(check_done[0][0].toBool());
    EXPECT_EQ(check_done[0][1].toString(),
              QStringLiteral("Nuovi contenuti trovati: 1; contenuti rimossi: 0; contenuti aggiornati: 0."));
    EXPECT_TRUE(check_done[0][2].toMap().value(QStringLiteral("has_changes")).toBool());
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "2");
    // The index path leads to no file. The details still carry the library id, so the receiver can
    // tell which check failed.
    MediaLibraryFsCheckWorker lost(m_media, m_root / "none.db", film);
    QSignalSpy lost_done(&lost, &MediaLibraryFsCheckWorker::finished_result);
    run(lost);
    ASSERT_EQ(lost_done.count(), 1);
    EXPECT_FALSE(lost_done[0][0].toBool());
    EXPECT_EQ(lost_done[0][2].toMap(),
              (QVariantMap{{QStringLiteral("library_id"), QVariant::fromValue<qlonglong>(film)}}));

    // The scraping worker: a batch of 0 is the default 50; a missing library fails, nothing pending succeeds.
    MediaLibraryPendingScrapeWorker unknown(m_media, film + 50, 0);
    EXPECT_EQ(unknown.batch_size(), 50);
    QSignalSpy unknown_done(&unknown, &MediaLibraryPendingScrapeWorker::finished_result);
    run(unknown);
    ASSERT_EQ(unknown_done.count(), 1);
    EXPECT_FALSE(unknown_done[0][0].toBool());
    EXPECT_EQ(unknown_done[0][1].toString(), QStringLiteral("Libreria non trovata."));
    setting("tmdb_api_key", "");
    MediaLibraryPendingScrapeWorker keyless(m_media, film);
    QSignalSpy keyless_done(&keyless, &MediaLibraryPendingScrapeWorker::finished_result);
    run(keyless);
    ASSERT_EQ(keyless_done.count(), 1);
    EXPECT_TRUE(keyless_done[0][0].toBool());
    // The 2 skipped are the films aligned above. The third file was only seen by the quick check,
    // never imported, and so has no task. Having no key is reported in the details, and the run
    // still counts as a success.
    EXPECT_EQ(keyless_done[0][2].toMap().value(QStringLiteral("skipped")).toLongLong(), 2);
    EXPECT_EQ(keyless_done[0][2].toMap().value(QStringLiteral("missing_tmdb_key")).toLongLong(), 1);
}

TEST_F(MediaPageWorkers, TheConnectionAndProbeWorkersEndOnceWithTheirTexts)
{
    // Blank credentials: no request, the Part's text.
    TidalConnectionTestWorker tidal(
        QStringLiteral("  "), QStringLiteral("secret"), QStringLiteral("IT"), m_media);
    QSignalSpy tidal_done(&tidal, &TidalConnectionTestWorker::finished_result);
    run(tidal);
    ASSERT_EQ(tidal_done.count(), 1);
    EXPECT_FALSE(tidal_done[0][0].toBool());
    EXPECT_EQ(tidal_done[0][1].toString(), QStringLiteral("Inserisci TIDAL Client ID e Client Secret."));

    // The probe: no pool, no channel, a wait that runs out, a probe that fails.
    const auto one_channel = [] {
        return Result<std::vector<sm::StreamingChannel>>(
            std::vector<sm::StreamingChannel>{{"-1001", "Film", "Film", 2}});
    };
    // Builds a probe that fails at once with the given error. Code and text are captured by value,
    // since the returned function is called long after this one has ended.
    const auto failing = [](ErrorCode code, const char* text) {
        return StreamBotRefresh(
            [code, text](const std::vector<sm::StreamingChannel>&,
                         StreamBotProbeProgress,
                         std::chrono::milliseconds) -> Result<nlohmann::json> { return Error(code, text); });
    };

    // What the worker is given and the message it must end with. An empty refresh function stands
    // for a server without a pool.
    struct Case
    {
        StreamBotRefresh refresh;
        StreamingChannelReader channels;
        QString message;
    };

    // The order of the checks shows in the texts: without channels the probe is not called, so its
    // "x" never appears. A timeout is replaced by the worker's own wording, so "scaduto" is
    // dropped, while any other failure such as "pool chiuso" is passed on unchanged.
    const std::vector<Case> cases{
        {{}, one_channel, QStringLiteral("StreamBotPool non pronto: avvia/autentica il server Telegram.")},
        {failing(ErrorCode::unknown, "x"),
         [] { return Result<std::vector<sm::StreamingChannel>>(std::vector<sm::StreamingChannel>{}); },
         QStringLiteral("Nessun canale stream trovato nel DB media/File Manager.")},
        {failing(ErrorCode::timeout, "scaduto"),
         one_channel,
         QStringLiteral("Timeout aggiornamento cache bot streaming.")},
        {failing(ErrorCode::unavailable, "pool chiuso"), one_channel, QStringLiteral("pool chiuso")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        StreamBotCacheRefreshWorker worker(c.refresh, c.channels);
        QSignalSpy done(&worker, &StreamBotCacheRefreshWorker::finished_result);
        run(worker);
        ASSERT_EQ(done.count(), 1);
        EXPECT_FALSE(done[0][0].toBool());
        EXPECT_EQ(done[0][1].toString(), c.message);
        EXPECT_TRUE(done[0][2].toMap().isEmpty());
    }

    // The wait: 30 s a channel, between 90 s and 1800 s.
    for (const auto& [channels, seconds] : std::vector<std::pair<std::size_t, std::int64_t>>{
             {0, 90}, {2, 90}, {3, 90}, {4, 120}, {60, 1800}, {100, 1800}})
        EXPECT_EQ(stream_probe_bound(channels).count(), seconds) << channels;

    // A removal of a library already gone is a success.
    MediaLibraryDeleteWorker gone(m_media, 9999);
    QSignalSpy gone_done(&gone, &MediaLibraryDeleteWorker::finished_result);
    run(gone);
    ASSERT_EQ(gone_done.count(), 1);
    EXPECT_TRUE(gone_done[0][0].toBool());
    EXPECT_EQ(gone_done[0][1].toString(), QStringLiteral("Libreria 9999 non trovata o gia' rimossa."));
}

} // namespace
} // namespace qv::pages::media_library
