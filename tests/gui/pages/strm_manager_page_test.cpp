// The STRM page offscreen over a real database.db and a mirrors file of a temporary data root: a mirror's
// analysis before and after a sync, a file moved out of the folder, a stop, "Rimuovi", and a destination
// that cannot be made.

#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "base/worker_pool.h"
#include "pages/strm_manager/strm_manager_tab.h"
#include "storage/index/index_db.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/temp_data_root.h"

namespace {

namespace fs = std::filesystem;
namespace sm = qv::pages::strm_manager;
namespace strm = qv::streaming::strm;

// The mirrored folder, and after it the folder a file is moved to when it has to leave the mirror.
constexpr const char* kFilm = "f000000001";
constexpr const char* kOther = "f000000002";

// Runs the real analysis and sync on a worker pool over files in a temporary root. A test first
// fills the database and, where needed, the mirrors file, then calls make(), which loads both.
class StrmManagerGui : public ::testing::Test
{
protected:
    StrmManagerGui()
    {
        // The tables come first: folder() opens the database with OPEN_READWRITE, which does not
        // create a missing file.
        EXPECT_TRUE(qv::storage::index::create_tables(db_path()).ok());
        folder(kFilm, "Film");
        folder(kOther, "Altro");
    }

    ~StrmManagerGui() override
    {
        // The page goes before its pool stops, so that no page is left to hand work to a stopped
        // pool.
        tab.reset();
        pool->stop();
    }

    [[nodiscard]] fs::path db_path() const { return root / "database.db"; }

    [[nodiscard]] fs::path mirrors_path() const
    {
        return root / "plugin" / "server" / "strm" / "mirrors.json";
    }

    [[nodiscard]] fs::path out() const { return root / "media" / "Film"; }

    // Uses a connection of its own that closes on return, so none stays open beside those of the
    // page.
    void folder(const std::string& id, const std::string& name)
    {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(
            db,
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, ?, "
            "'0000000000', 'folder', 'active')");
        q.bind(1, id);
        q.bind(2, name);
        q.bind(3, "/" + name);
        q.exec();
    }

    /// `count` video rows "<stem><n>.mkv" in the folder, message ids from `first`.
    void videos(const std::string& parent, int first, int count, const std::string& stem = "film")
    {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
        // One transaction for all rows; without it SQLite would commit each insert by itself,
        // which is slow for the 3000 rows of the stop test.
        SQLite::Transaction tx(db);
        SQLite::Statement q(
            db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, "
            "status) VALUES (?, '-100777', 1000, ?, '2026-01-01', ?, 'file', 'active')");
        // The ids run from first up to but not including first + count: videos(kFilm, 1, 3) writes
        // messages 1, 2 and 3 as film1.mkv to film3.mkv.
        for (int n = first; n < first + count; ++n) {
            q.bind(1, std::to_string(n));
            q.bind(2, stem + std::to_string(n) + ".mkv");
            q.bind(3, parent);
            q.exec();
            // A statement that has been run must be reset before it takes new values.
            q.reset();
        }
        // Leaving without this would roll every row back in the transaction's destructor.
        tx.commit();
    }

    void exec(const std::string& sql)
    {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    sm::StrmManagerTab& make()
    {
        sm::StrmManagerServices services;
        services.pool = pool;
        const fs::path mirrors = mirrors_path();
        // This and the options below hold copies of their paths, so they can run on any thread
        // without reading the fixture.
        services.mirrors_file = [mirrors] {
            return mirrors;
        };
        const fs::path index = db_path();
        services.options = [index] {
            strm::StrmFolderOptions options;
            options.bases = {"http://media.lan:8083", "http://127.0.0.1:8083"};
            options.db_path = index;
            return options;
        };
        // Reads the member when it is called, so a test may set its pick after the page is made.
        services.pick_folder = [this](QWidget*, const QString&) {
            return picked;
        };
        services.prompter = &prompter;
        tab = std::make_unique<sm::StrmManagerTab>(std::move(services));
        // Waits for the first load and analysis, so a test can read the table at once.
        settle();
        return *tab;
    }

    void settle()
    {
        // A failed ASSERT leaves this function alone, not the test that called it. The limit is 60
        // s.
        ASSERT_TRUE(QTest::qWaitFor([this] { return tab->idle(); }, 60000));
        QApplication::processEvents();
    }

    /// Syncs every mirror and waits for the analyses that follow; the text shown at the end.
    QString sync_all()
    {
        // Created before the sync starts, or a signal sent early would be missed.
        QSignalSpy done(tab.get(), &sm::StrmManagerTab::sync_finished);
        // With nothing selected, the sync covers every mirror.
        tab->table()->clearSelection();
        tab->sync_selected();
        // wait() sees only signals that come after it is called, so one that has already arrived
        // is checked for first.
        EXPECT_TRUE(done.count() > 0 || done.wait(60000));
        settle();
        return done.isEmpty() ? QString() : done.front().front().toString();
    }

    [[nodiscard]] QString cell(int row, int column) const
    {
        const auto* item = tab->table()->item(row, column);
        // A cell without an item reads as an empty text, so a wrong row fails a comparison instead
        // of crashing.
        return item == nullptr ? QString() : item->text();
    }

    [[nodiscard]] int strm_files() const
    {
        int count = 0;
        std::error_code ec;
        // The iterator throws on a directory that does not exist, which is the state before the
        // first sync.
        if (fs::exists(out(), ec))
            for (const auto& entry : fs::recursive_directory_iterator(out()))
                count += entry.path().extension() == ".strm" ? 1 : 0;
        return count;
    }

    // Declared first and so destroyed last, after the page and the pool that use the files below
    // it.
    qv::test::TempDataRoot root;
    std::shared_ptr<qv::WorkerPool> pool = std::make_shared<qv::WorkerPool>(1);
    qv::test::FakePrompter prompter;
    std::optional<std::string> picked;
    std::unique_ptr<sm::StrmManagerTab> tab;
};

TEST_F(StrmManagerGui, ANewMirrorIsToSyncThenSyncedAfterASync)
{
    videos(kFilm, 1, 3);
    auto& page = make();
    EXPECT_EQ(page.table()->rowCount(), 0);

    // "Aggiungi…": the folder from the picker, then its directory.
    picked = kFilm;
    // Queued before add_mirror(), which asks for the directory while it runs.
    prompter.directories.push_back(QString::fromStdString(out().string()));
    page.add_mirror();
    settle();
    ASSERT_EQ(page.table()->rowCount(), 1);
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kFolderColumn), "Cartella Radice / Film");
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kDestinationColumn), QString::fromStdString(out().string()));
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStatusColumn), "Da sincronizzare");
    // Read as present over expected: three videos in the folder and no file on disk yet.
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStrmColumn), "0/3");
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kMissingColumn), "3");

    QSignalSpy values(page.progress_bar(), &QProgressBar::valueChanged);
    const QString text = sync_all();
    EXPECT_TRUE(text.startsWith("Sincronizzazione completata.\n\nCreati: 3\nAggiornati: 0\nSaltati: 0\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Sidecar creati: 0\nSidecar aggiornati: 0\nSidecar saltati: 0\nElementi: 3\n"
                              "Errori: 0"))
        << text.toStdString();
    ASSERT_FALSE(values.isEmpty());
    EXPECT_EQ(values.back().front().toInt(), 3) << "the bar reached the total";
    EXPECT_EQ(page.progress_bar()->maximum(), 3);
    EXPECT_EQ(prompter.boxes.back(), "Gestione STRM | " + text.toStdString());
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStatusColumn), "Sincronizzato");
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStrmColumn), "3/3");
    EXPECT_EQ(strm_files(), 3);

    // The same pair again is no second mirror.
    page.add_mirror(kFilm, QString::fromStdString(out().string() + "/"));
    settle();
    // The directory given above differs from the stored one by its closing slash alone, which must
    // not make it another mirror.
    EXPECT_EQ(page.table()->rowCount(), 1);
    EXPECT_EQ(page.status_text(), "1 mirror STRM.");

    qv::test::save_page_shot(page, QStringLiteral("strm_manager_page.png"), QSize(1000, 520));
}

TEST_F(StrmManagerGui, AFileMovedOutNeedsASyncAndTheNextSyncRemovesItsStrmFile)
{
    videos(kFilm, 1, 3);
    // Written straight to the mirrors file before make(), so the page finds the mirror when it
    // loads.
    ASSERT_TRUE(strm::StrmMirrorStore(mirrors_path()).add(kFilm, out()).ok());
    auto& page = make();
    sync_all();
    ASSERT_EQ(strm_files(), 3);
    const fs::path moved = out() / "film2.strm";
    ASSERT_TRUE(fs::exists(moved));

    // A move changes the parent and nothing on disk, so film2.strm stays behind until a sync.
    exec(std::string("UPDATE files SET parent_id = '") + kOther + "' WHERE message_id = '2'");
    page.reload();
    settle();
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStatusColumn), "Da sincronizzare");
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kObsoleteColumn), "1");
    // Two videos expected and both present; the stale file is counted in its own column, not here.
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStrmColumn), "2/2");

    const QString text = sync_all();
    // film1 and film3 are up to date and skipped; film2 is the one removed.
    EXPECT_TRUE(text.contains("Saltati: 2\nRimossi obsoleti: 1\n")) << text.toStdString();
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_EQ(strm_files(), 2);
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStatusColumn), "Sincronizzato");
}

TEST_F(StrmManagerGui, AStopRemovesNothingAndRimuoviLeavesEveryFile)
{
    videos(kFilm, 1, 2);
    ASSERT_TRUE(strm::StrmMirrorStore(mirrors_path()).add(kFilm, out()).ok());
    auto& page = make();
    sync_all();
    ASSERT_EQ(strm_files(), 2);

    // One STRM file goes stale, and enough new rows make a run that the first progress can stop.
    exec(std::string("UPDATE files SET parent_id = '") + kOther + "' WHERE message_id = '2'");
    // Messages 100 to 3099, with names that cannot meet those of the first two videos.
    videos(kFilm, 100, 3000, "nuovo");
    QSignalSpy done(&page, &sm::StrmManagerTab::sync_finished);
    // Stops from the progress signal itself, so the run is cut short after its first step and not
    // after some guessed time. Zero is passed over, being the value a bar is reset to.
    QObject::connect(page.progress_bar(), &QProgressBar::valueChanged, &page, [&page](int value) {
        if (value > 0)
            page.stop();
    });
    page.sync_selected();
    ASSERT_TRUE(done.wait(60000));
    settle();
    const QString text = done.front().front().toString();
    EXPECT_TRUE(text.startsWith("Sincronizzazione interrotta.\n\nInterrotto.\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Rimossi obsoleti: 0\nCartelle vuote rimosse: 0\n")) << text.toStdString();
    EXPECT_TRUE(fs::exists(out() / "film2.strm")) << "a stopped run removes nothing";
    // 3002 is the 2 files of the first sync plus the 3000 new rows; fewer proves that the run
    // ended early.
    EXPECT_LT(strm_files(), 3002);
    EXPECT_EQ(cell(0, sm::StrmManagerTab::kStatusColumn), "Da sincronizzare");
    // Takes the stopping handler off again, so later changes of the bar cannot call stop().
    page.progress_bar()->disconnect(&page);

    // "Rimuovi" forgets the mirror after its question and leaves every file.
    const int files = strm_files();
    // Removal works on the selected rows, so the single mirror is selected first.
    page.table()->selectRow(0);
    prompter.yes_no.push_back(false);
    page.remove_selected();
    settle();
    EXPECT_EQ(page.table()->rowCount(), 1) << "declined";
    prompter.yes_no.push_back(true);
    page.remove_selected();
    settle();
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_TRUE(strm::StrmMirrorStore(mirrors_path()).load().value().empty());
    EXPECT_EQ(strm_files(), files);
    EXPECT_TRUE(fs::exists(out() / "film2.strm"));
    // rfind with position 0 asks whether the box begins with this text; whatever follows it is
    // left open.
    EXPECT_EQ(prompter.boxes[prompter.boxes.size() - 2].rfind("Rimuovi mirror | Dimenticare 1 mirror? I file "
                                                              "STRM e le cartelle sul disco restano.",
                                                              0),
              0u);
}

TEST_F(StrmManagerGui, ADestinationThatCannotBeMadeEndsWithItsReasonAndTheOtherMirrorsRun)
{
    videos(kFilm, 1, 2);
    const fs::path blocker = root / "blocker";
    // A regular file at this path keeps the directory "Film" below it from being created, whatever
    // rights the user has.
    std::ofstream(blocker) << "a file where a folder should be";
    // Added first, so the failing mirror comes before the good one and the good one shows that the
    // run went on.
    ASSERT_TRUE(strm::StrmMirrorStore(mirrors_path()).add(kFilm, blocker / "Film").ok());
    ASSERT_TRUE(strm::StrmMirrorStore(mirrors_path()).add(kFilm, out()).ok());
    auto& page = make();
    ASSERT_EQ(page.table()->rowCount(), 2);
    const QString text = sync_all();
    EXPECT_TRUE(text.contains("\nErrore: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Creati: 2")) << text.toStdString();
    EXPECT_EQ(prompter.box_kinds.back(), qv::ui::BoxKind::warning);
    EXPECT_EQ(page.table()->rowCount(), 2);
    EXPECT_EQ(strm_files(), 2);
    // Row 1 is the second mirror, added after the blocked one.
    EXPECT_EQ(cell(1, sm::StrmManagerTab::kStatusColumn), "Sincronizzato");
}

TEST_F(StrmManagerGui, AMirrorsFileThatDoesNotReadIsShownAndKept)
{
    fs::create_directories(mirrors_path().parent_path());
    // Not valid JSON, and present before the page loads.
    std::ofstream(mirrors_path()) << "{not json";
    auto& page = make();
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_TRUE(page.status_text().contains("file dei mirror STRM illeggibile"))
        << page.status_text().toStdString();
    // Adding would normally write the file. Here it must refuse, since saving over it would lose
    // whatever mirrors it held.
    page.add_mirror(kFilm, QString::fromStdString(out().string()));
    settle();
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_NE(prompter.boxes.back().find("illeggibile"), std::string::npos);
    std::ifstream in(mirrors_path());
    // Compares the whole file, so even an untimely rewrite of the same size would show.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

} // namespace
