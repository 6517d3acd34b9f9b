/*
 * Checks when the page reads the index and what it does with answers that come late, not at all,
 * or as errors. The counting index can park reads with hold and let them go with release, which
 * lets a test act, for example close the page or open another folder, while a read is under way.
 * Results are judged by the status line, the rows and tree items shown, and the log, whose
 * messages also prove the order of the stages. The last two tests point the index at database
 * files prepared for each case, before the page is built.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <QTreeWidget>

#include "file_manager/index_access.h"
#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/folder_tree.h"
#include "pages/file_manager/status_texts.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fs = std::filesystem;

const std::string kRoot = "0000000000";

// Binary mode keeps the bytes as they are on every platform, which the before and after comparison
// needs. A file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_junk(const fs::path& file)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone else opens it.
    std::ofstream(file) << "these bytes are not an SQLite database, whatever the name says\n";
}

/// The position of the first message holding `text`, or the number of messages.
std::size_t position(const std::vector<std::string>& messages, const std::string& text)
{
    return static_cast<std::size_t>(
        std::find_if(messages.begin(),
                     messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; }) -
        messages.begin());
}

class FmPage : public PageFixture
{
protected:
    // Alpha has a subfolder and Beta has none, which the tree test uses; the root lists three
    // rows: Alpha, Beta and top.bin. Each folder has a file of its own, so the rows on screen tell
    // which folder was applied.
    void two_folders_with_files()
    {
        folder("aaaaaaaaaa", kRoot, std::string("Alpha"));
        folder("bbbbbbbbbb", kRoot, std::string("Beta"));
        folder("cccccccccc", "aaaaaaaaaa", std::string("Inside alpha"));
        file("1", "aaaaaaaaaa", "alpha.bin", 10);
        file("2", "bbbbbbbbbb", "beta.bin", 20);
        file("3", kRoot, "top.bin", 30);
    }
};

} // namespace

TEST_F(FmPage, ConstructionReadsNothingUntilTheStagedLoad)
{
    two_folders_with_files();
    auto page = make_page();
    // Time for a read started by mistake to arrive; without the pause the count of 0 would prove
    // little.
    QTest::qWait(100);
    EXPECT_EQ(m_counting->calls(), 0);
    EXPECT_TRUE(page->content_model().has_placeholder());
    EXPECT_EQ(status(*page), QString::fromUtf8(kStatusLoading));
    EXPECT_TRUE(m_log.contains("FileManagerTab UI costruita senza query DB in "));

    ASSERT_TRUE(staged_load(*page));
    EXPECT_GT(m_counting->calls(), 0);
    EXPECT_EQ(shown_names(page->content_model()), (std::vector<std::string>{"Alpha", "Beta", "top.bin"}));
    EXPECT_TRUE(m_log.contains("FileManager contenuto iniziale in "));
    EXPECT_TRUE(m_log.contains(" ms (worker_db="));

    // Once started, the staged load starts again only when forced.
    const int after = m_counting->calls();
    // An unforced second start must leave the count unchanged; the pause that follows gives a
    // wrong read the chance to be counted.
    page->start_initial_load();
    QTest::qWait(100);
    EXPECT_EQ(m_counting->calls(), after);
    // Created before the forced start, so the signal cannot slip by between the call and the wait.
    QSignalSpy again(&page->content(), &ContentLoader::first_page_done);
    page->start_initial_load(true);
    ASSERT_TRUE(qv::test::wait_until([&] { return again.count() > 0; }));
    EXPECT_GT(m_counting->calls(), after);
}

TEST_F(FmPage, TheStatusLineShowsTheWindowsConnectionChannelAndLastScan)
{
    // The page asks for this value again and again through the reference, so changing `now` later
    // is enough to change the line. It is declared before the page and is therefore destroyed
    // after it.
    ui::WindowStatusLine now;
    m_services_hook = [&now](PageServices& services) {
        services.window_status = [&now] {
            return now;
        };
    };
    auto page = make_page();
    const auto& w = page->widgets();
    // Online state, channel and last scan come from one value; while they are empty the line shows
    // a dash instead of a blank.
    EXPECT_EQ(w.lbl_connection->text(), "●  Connessione: Offline") << "before the login";
    EXPECT_EQ(w.lbl_connection->objectName(), "qvOfflineLabel");
    EXPECT_EQ(w.lbl_channel_status->text(), "☷  Canale: —");
    EXPECT_EQ(w.lbl_scan_status->text(), "◷  Ultima scansione: —");

    now = {true, "Film e serie", "29/12/2026 14:05"};
    ASSERT_TRUE(qv::test::wait_until([&] { return w.lbl_connection->text() == "●  Connessione: Online"; }))
        << "the line follows the window by itself";
    EXPECT_EQ(w.lbl_connection->objectName(), "qvOnlineLabel");
    EXPECT_EQ(w.lbl_channel_status->text(), "☷  Canale: Film e serie");
    EXPECT_EQ(w.lbl_scan_status->text(), "◷  Ultima scansione: 29/12/2026 14:05");
    EXPECT_EQ(m_counting->calls(), 0) << "the line reads nothing from the index";
}

TEST_F(FmPage, TheStagedLoadReadsTheTreeFirstThenTheFirstPage)
{
    two_folders_with_files();
    auto page = make_page();
    // Holding before the start parks the first read, so the test can look at the page between the
    // two stages.
    m_counting->hold();
    QSignalSpy done(&page->content(), &ContentLoader::first_page_done);
    page->start_initial_load();
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() == 1; }));
    // If the content read ran beside the tree read, it would join the parked ones within this
    // pause and the count would be 2.
    QTest::qWait(50);
    EXPECT_EQ(m_counting->waiting(), 1) << "only the tree's read runs while it waits";
    EXPECT_FALSE(m_log.contains("FileManager contenuto iniziale: inizio"));
    m_counting->release();
    ASSERT_TRUE(qv::test::wait_until([&] { return done.count() > 0 && !page->has_running_work(); }));

    const auto messages = m_log.messages();
    const auto tree_begin = position(messages, "FileManager setup_tree iniziale: inizio");
    // The start message has "iniziale: inizio" and the end message "iniziale in ", so neither
    // search finds the other's line.
    const auto tree_end = position(messages, "FileManager setup_tree iniziale in ");
    const auto content_begin = position(messages, "FileManager contenuto iniziale: inizio");
    const auto content_end = position(messages, "FileManager contenuto iniziale in ");
    EXPECT_LT(tree_begin, tree_end);
    EXPECT_LT(tree_end, content_begin);
    EXPECT_LT(content_begin, content_end);
    // A message that was not found has the position messages.size(). The comparisons above catch
    // that for the first three; the last one could pass with it, so it is checked here.
    EXPECT_LT(content_end, messages.size());

    const QTreeWidget* tree = page->widgets().folders_tree;
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    const QTreeWidgetItem* root = tree->topLevelItem(0);
    EXPECT_EQ(root->text(0), QStringLiteral("Cartella Radice"));
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), QStringLiteral("Alpha"));
    EXPECT_EQ(root->child(0)->childCount(), 1) << "a folder with children waits to be expanded";
    // Beta holds a file but no folder, and files do not appear in the tree.
    EXPECT_EQ(root->child(1)->childCount(), 0);
    EXPECT_EQ(page->content_model().rowCount(), 3);
}

TEST_F(FmPage, OpeningAThenBShowsBOnlyAndLogsAsObsolete)
{
    two_folders_with_files();
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    // Held only after the staged load has ended, so the reads that park from here on are those of
    // the two folders.
    m_counting->hold();
    page->load_folder_content(QStringLiteral("aaaaaaaaaa"));
    // A's read is under way before B is asked for: a read that had not started would simply not run.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() >= 1; }));
    page->load_folder_content(QStringLiteral("bbbbbbbbbb"));
    m_counting->release();
    // The page's work ends with B's answer; A's, read on the other pool thread, may land later and must
    // change nothing then either.
    ASSERT_TRUE(qv::test::wait_until([&] {
        // Waiting for the log line makes sure that A's answer has really arrived and been dropped;
        // the checks below would otherwise prove nothing about it.
        return !page->has_running_work() &&
               m_log.contains("FileManager contenuto cartella ignorato: risultato obsoleto in ");
    }));
    EXPECT_EQ(page->current_folder_id(), QStringLiteral("bbbbbbbbbb"));
    EXPECT_EQ(shown_names(page->content_model()), (std::vector<std::string>{"beta.bin"}));
}

TEST_F(FmPage, ClosingDuringALoadAppliesNothing)
{
    two_folders_with_files();
    {
        // The staged load: the tree's read is parked when the page closes.
        auto page = make_page();
        page->show();
        m_counting->hold();
        page->start_initial_load();
        ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() == 1; }));
        // The page closes while its read is parked, so the answer comes to a page that is already
        // closed and must be thrown away.
        page->close();
        m_counting->release();
        ASSERT_TRUE(settled(*page));
        // An answer queued for the GUI thread would be applied during this pause, before the
        // checks.
        QTest::qWait(50);
        EXPECT_TRUE(page->content_model().has_placeholder());
        QTreeWidgetItem* root = page->widgets().folders_tree->topLevelItem(0);
        // The root may still hold an item that stands for the load in progress, so the test looks
        // for real folder items instead of expecting no children.
        for (int i = 0; i < root->childCount(); ++i)
            EXPECT_FALSE(FolderTreeLoader::is_folder(root->child(i))) << "no chunk applied";
        // The status stays as it was when the page closed, with neither a success nor an error
        // written over it.
        EXPECT_EQ(status(*page), QString::fromUtf8(kStatusReadingDatabase));
        EXPECT_FALSE(m_log.contains("FileManager setup_tree iniziale in "));
    }
    {
        // A folder's first page.
        auto page = make_page();
        page->show();
        ASSERT_TRUE(staged_load(*page));
        m_counting->hold();
        page->load_folder_content(QStringLiteral("aaaaaaaaaa"));
        ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() >= 1; }));
        page->close();
        m_counting->release();
        ASSERT_TRUE(settled(*page));
        QTest::qWait(50);
        // The staged load had put three rows here. Opening Alpha emptied the table, and the closed
        // page must not fill it with Alpha's rows.
        EXPECT_EQ(page->content_model().rowCount(), 0);
        EXPECT_EQ(status(*page), QString::fromUtf8(kStatusReadingFolder));
    }
}

// A small database gets its missing index built at once. A large one is merely checked, and a
// missing index is reported but not built, unless the environment variable forces it; " TRUE "
// shows that spaces and upper case are accepted there.
TEST_F(FmPage, TheWarmupChecksLargeDatabasesAndReportsItsFailures)
{
    struct Case
    {
        const char* name;
        bool large;
        bool drop_index;
        const char* force; // null: unset
        bool junk;
        const char* status; // the status it shows (a prefix)
        // True: the dropped index must exist at the end; false: it must still be missing; no
        // value: the file is no database, so it cannot be asked.
        std::optional<bool> index_after;
    };

    const char* const dropped = "idx_files_parent_extkey_mid_chid";
    for (const auto& c :
         {Case{"300 MiB with every index", true, false, nullptr, false, kStatusIndexesReady, true},
          Case{"300 MiB missing one", true, true, nullptr, false, kStatusIndexesUnverified, false},
          Case{"300 MiB missing one, forced", true, true, " TRUE ", false, "Indici pronti (", true},
          Case{"small, missing one", false, true, nullptr, false, "Indici pronti (", true},
          Case{"not a database", false, false, nullptr, true, kStatusIndexesFailed, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const fs::path db = m_root / (std::string(c.name) + ".db");
        if (c.junk) {
            write_junk(db);
        } else {
            ASSERT_TRUE(storage::index::create_tables(db).ok());
            qv::file_manager::ensure_search_indexes(db);
            if (c.drop_index) {
                // The writer lives in this block alone, so its connection is closed before the
                // file is resized below.
                SQLite::Database writer(db.string(), SQLite::OPEN_READWRITE);
                writer.exec(std::string("DROP INDEX ") + dropped);
            }
            // The large cases hold the same tables as the small one and differ in file size alone,
            // so that is what the page has to judge by.
            if (c.large)
                fs::resize_file(db,
                                300LL * 1024 * 1024); // sparse: SQLite reads the page count from its header
        }
        m_counting->point_at(db);
        // A null value leaves the variable unset. The object is declared before the page, so the
        // setting lasts as long as the page does and ends with the case.
        qv::test::ScopedEnv force(FORCE_INDEX_WARMUP_ENV, c.force);
        auto page = make_page();
        QSignalSpy shown(page.get(), &FileManagerTab::status_changed);
        page->start_index_warmup();
        ASSERT_TRUE(settled(*page));
        std::vector<QString> texts;
        for (const auto& args : shown)
            texts.push_back(args.at(0).toString());
        // The expected status may have others around it, so any match counts. It is compared as a
        // prefix because "Indici pronti (" goes on with text that varies.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
            return t.startsWith(QString::fromUtf8(c.status));
        })) << texts.back().toStdString();
        // The building status must come exactly once when indexes are built or tried, which
        // includes the junk file, as it is small. It must not appear for a large database without
        // the force, even if an index is missing.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), QString::fromUtf8(kStatusIndexesBuilding)),
                  c.large && !c.force ? 0 : 1);
        if (c.index_after) {
            SQLite::Database reader(db.string(), SQLite::OPEN_READONLY);
            SQLite::Statement query(reader,
                                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
            query.bind(1, dropped);
            ASSERT_TRUE(query.executeStep());
            EXPECT_EQ(query.getColumn(0).getInt() == 1, *c.index_after);
        }
    }
}

// Showing the error is half of the rule; the other half is that a broken index file is not
// repaired, recreated or touched by the page.
TEST_F(FmPage, AnUnreadableIndexShowsTheErrorAndIsLeftAsItWas)
{
    struct Case
    {
        const char* name;
        bool junk;
    };

    for (const auto& c : {Case{"files table missing", false}, Case{"not a database", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path db = m_root / (std::string(c.name) + ".db");
        if (c.junk) {
            write_junk(db);
        } else {
            ASSERT_TRUE(storage::index::create_tables(db).ok());
            SQLite::Database writer(db.string(), SQLite::OPEN_READWRITE);
            writer.exec("DROP TABLE files");
        }
        // Read after the writer above has closed, so the preparation of the case is already part
        // of the bytes.
        const std::string before = bytes_of(db);
        const auto modified = fs::last_write_time(db);
        m_counting->point_at(db);
        {
            // The page lives in a block of its own so that it is gone, connections included,
            // before the file is compared; a write made while closing would be noticed too.
            auto page = make_page();
            ASSERT_TRUE(staged_load(*page));
            EXPECT_EQ(status(*page), QString::fromUtf8(kStatusContentError));
            EXPECT_TRUE(page->content_model().has_placeholder()) << "the table keeps what it showed";
            // Still usable: the view switches, and a reload tries again and says so again.
            page->toggle_view();
            EXPECT_TRUE(page->grid_mode());
            QSignalSpy done(&page->content(), &ContentLoader::first_page_done);
            page->reload_current_folder();
            ASSERT_TRUE(qv::test::wait_until([&] { return done.count() > 0 && !page->has_running_work(); }));
            EXPECT_EQ(status(*page), QString::fromUtf8(kStatusContentError));
        }
        EXPECT_EQ(bytes_of(db), before);
        // Catches a rewrite with identical bytes, which the comparison above cannot see.
        EXPECT_EQ(fs::last_write_time(db), modified);
        // SQLite in WAL mode puts changes into the "-wal" file first, so the main file could look
        // untouched. A missing or empty one is accepted; the size is asked for only if the file
        // exists, since file_size throws otherwise.
        EXPECT_FALSE(fs::exists(db.string() + "-wal") && fs::file_size(db.string() + "-wal") > 0);
    }
}

} // namespace qv::pages::file_manager::test
