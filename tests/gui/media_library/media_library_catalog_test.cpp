// The page keeping a film library in line with the drive: "Allinea file system" confirmed, the alignment,
// its TMDB look-ups against a loopback TMDB, an alignment refused over an emptied index, and a scan asked
// from outside the page while an alignment runs. Beside them the workers alone, watched by signal spies.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "media/catalog/alignment.h"
#include "pages/media_library/media_library_tab.h"
#include "pages/media_library/workers/media_library_align_worker.h"
#include "storage/media/sync_events.h"
#include "support/fake_prompter.h"
#include "support/fixture_http_server.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/test_data.h"
#include "unit/media/catalog/scan_fixture.h"
#include "unit/media/catalog/tmdb_fixture.h"

namespace qv::pages::media_library {
namespace {

namespace sm = storage::media;
using media::catalog::test::fixture_route;
using media::catalog::test::tmdb_file;
using qv::test::wait_until;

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

class MediaLibraryCatalogGui : public media::catalog::test::ScanFixture
{
protected:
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

    void TearDown() override
    {
        m_page.reset();
        ScanFixture::TearDown();
    }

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
            EXPECT_TRUE(
                wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
        }
        return *m_page;
    }

    QPushButton* button(const char* name) { return page().findChild<QPushButton*>(QString::fromUtf8(name)); }

    QString log_text() { return page().findChild<QPlainTextEdit*>(QStringLiteral("log"))->toPlainText(); }

    bool idle() { return page().pending_jobs() == 0 && !page().has_running_work(); }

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

    bool box_shown(const std::string& text)
    {
        for (const auto& box : m_prompter.boxes)
            if (box.find(text) != std::string::npos)
                return true;
        return false;
    }

    qv::test::FixtureHttpServer m_tmdb{film_routes()};
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<MediaLibraryTab> m_page;
    std::int64_t m_library = 0;
};

TEST_F(MediaLibraryCatalogGui, AlignFileSystemConfirmedAlignsThenLooksUpWhatIsNew)
{
    select_library(m_library);
    button("align_btn")->click();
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
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata WHERE provider = 'tmdb'"), "2");
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify' AND priority = 20"),
        "1");
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'scrape_metadata' AND status <> "
            "'completed'"),
        "0");
    // The buttons come back; a second alignment adds nothing and looks up only the title still unknown,
    // which keeps its one task for a person.
    EXPECT_TRUE(button("align_btn")->isEnabled());
    m_prompter.boxes.clear();
    select_library(m_library);
    button("align_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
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
    ASSERT_TRUE(media::catalog::align_library_with_filesystem(m_media, m_index, m_library).ok());
    index_sql("UPDATE files SET status = 'trashed'");
    page().start_align({m_library});
    ASSERT_TRUE(
        wait_until([&] { return box_shown("Allineamento | Indice senza file per la libreria Film"); }));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_FALSE(box_shown("Allineamento completato"));
    EXPECT_FALSE(log_text().contains(QStringLiteral("Backup automatico")));
    EXPECT_FALSE(log_text().contains(QStringLiteral("Scraping incrementale")));
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "3");
}

TEST_F(MediaLibraryCatalogGui, AScanAskedFromOutsideWaitsForTheAlignmentAndStopEndsTheScraping)
{
    // A TMDB that answers slowly keeps the scraping step running.
    qv::test::FixtureHttpServer slow([] {
        auto route = fixture_route("/3/search/movie", tmdb_file("search_empty.json"));
        route.answer.delay = std::chrono::milliseconds(400);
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

    page().start_align({m_library});
    ASSERT_TRUE(wait_until([&] { return page().pending_scrape_worker() != nullptr; }));
    page().start_scan(m_library, false);
    EXPECT_TRUE(box_shown("Scansione | Un allineamento è già in corso."));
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
    EXPECT_NE(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'scrape_metadata' AND status = "
                  "'queued'"),
              "0");
}

TEST_F(MediaLibraryCatalogGui, TheQuickCheckOffersAllineaOraOncePerChange)
{
    // Three selection changes in a burst give one check, for the row that stays.
    const auto other = library("Altro", "movie", "film");
    page();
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
    EXPECT_EQ(log_text().count(QStringLiteral("Sono state rilevate modifiche nel file system: nuovi 3")), 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "0"); // "Ricordamelo piu' tardi": nothing changes

    // The same change is not offered again; "Allinea ora" on a new one aligns that library alone.
    m_prompter.boxes.clear();
    page().findChild<QTableWidget*>(QStringLiteral("table"))->clearSelection();
    select_library(m_library);
    QTest::qWait(1500);
    EXPECT_FALSE(box_shown("Modifiche file system rilevate"));
    file("104", "film", "Heat (1995).mkv", 100);
    page().findChild<QTableWidget*>(QStringLiteral("table"))->clearSelection();
    select_library(m_library);
    ASSERT_TRUE(wait_until([&] { return box_shown("Modifiche file system rilevate | "); }));
    ASSERT_TRUE(wait_until([&] { return box_shown("Allineamento completato | "); }, 30000));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Allineamento filesystem avviato per 1 librerie: [%1]").arg(m_library)));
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
    fs::create_directory_symlink(outside, cache / "link");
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
        EXPECT_TRUE(box_shown("Pulisci cache | Pulizia rifiutata: " + r.shown + " non è"))
            << m_prompter.boxes.back();
        EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::warning);
    }
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    m_prompter.boxes.clear();
    field->setText(QString());
    button("clear_image_cache_btn")->click();
    EXPECT_TRUE(box_shown("Pulisci cache | Configura prima una cartella cache immagini."));

    // The saved folder: two files, a folder tree and a link to a folder give 3 removed and 1 error.
    m_prompter.boxes.clear();
    field->setText(QString::fromStdString(cache.string() + "/"));
    button("clear_image_cache_btn")->click();
    ASSERT_TRUE(wait_until([&] { return box_shown("Pulisci cache | Elementi rimossi:"); }));
    EXPECT_TRUE(box_shown("Pulisci cache immagini | Svuotare la cache immagini?"));
    EXPECT_TRUE(box_shown("Pulisci cache | Elementi rimossi: 3\nErrori: 1"));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Cache immagini pulita: 3 elementi rimossi, errori 1.")));
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_FALSE(fs::exists(cache / "a.jpg"));
    EXPECT_FALSE(fs::exists(cache / "tmdb"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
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
    MediaLibraryAlignWorker worker(m_media, m_index, {film, 0, 4242, -3});
    EXPECT_EQ(worker.library_ids(), (std::vector<std::int64_t>{film, 4242}));
    QSignalSpy done(&worker, &MediaLibraryAlignWorker::finished_result);
    QSignalSpy steps(&worker, &MediaLibraryAlignWorker::progress);
    run(worker);
    ASSERT_EQ(done.count(), 1);
    EXPECT_TRUE(done[0][0].toBool()) << done[0][1].toString().toStdString();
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
    EXPECT_EQ(keyless_done[0][2].toMap().value(QStringLiteral("skipped")).toLongLong(), 2);
    EXPECT_EQ(keyless_done[0][2].toMap().value(QStringLiteral("missing_tmdb_key")).toLongLong(), 1);
}

} // namespace
} // namespace qv::pages::media_library
