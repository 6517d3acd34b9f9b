/*
 * Runs the page's counter repair and its tree restore against a real index, with some repair steps
 * swapped for ones that fail, count or wait. A test seeds rows, sets up any replacement steps,
 * loads the page, attaches its signal spies and only then starts the action, so the first load is
 * not in the signal counts. The work runs on the page's pool, so a test waits for the end signal
 * or for the page to have no running work before it looks at signals, prompts and rows. The gate
 * and the held reads fix the order in which overlapping refreshes finish.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <QAction>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/folder_tree.h"
#include "storage/index/folder_counters.h"

namespace qv::pages::file_manager::test {

namespace {

const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";

// Both tests that use the failing repair call it before make_page(), so the replaced steps are in
// place when the page is built.
class FmCounterRebuild : public PageFixture
{
protected:
    /// The subtree repair always fails; the whole-index one is the index's own, counted.
    void failing_subtree_repair()
    {
        auto steps = std::make_shared<CounterRepairSteps>(CounterRepairSteps::index_defaults());
        // The index's own function is copied out before the member is overwritten below. A wrapper
        // that looked it up through steps when called would find itself and recurse.
        auto real_whole = steps->whole;
        steps->around = [](const std::filesystem::path&, const std::string&) {
            return false;
        };
        steps->whole = [this, real_whole](const std::filesystem::path& db) {
            ++m_whole_runs;
            return real_whole(db);
        };
        m_counter_repair = steps;
    }

    // Atomic because the repair runs on a pool thread while the test reads the count on its own.
    std::atomic<int> m_whole_runs{0};
};

/// Holds the threads that pass it until it is opened.
class Gate
{
public:
    void pass()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wakeups and a gate opened earlier: once m_open is true a
        // thread passes without waiting, and nothing closes the gate again.
        m_opened.wait(lock, [this] { return m_open; });
    }

    void open()
    {
        {
            // The flag changes under the mutex, so a thread that has just seen it false is already
            // waiting when the notification comes and cannot miss it.
            const std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

/// Opens the gate when the test leaves, also through a failed assertion.
struct OpenAtExit
{
    Gate& gate;

    // Opening a gate that is already open changes nothing, so a test may also open it itself, as
    // the refresh test does.
    ~OpenAtExit() { gate.open(); }
};

} // namespace

// A refresh asks for the repair without the whole-index fallback, so a failed subtree step ends
// the rebuild with false, shows no box and still lets the page reload.
TEST_F(FmCounterRebuild, ASilentFailureRunsNoWholeIndexRebuildAndStillReloads)
{
    folder(kA, kRoot, std::string("Film"));
    settle();
    failing_subtree_repair();
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    QSignalSpy contents(&page->content(), &ContentLoader::first_page_done);
    QSignalSpy done(page.get(), &FileManagerTab::counter_rebuild_done);
    page->refresh_current_view();
    ASSERT_TRUE(qv::test::wait_until([&] { return done.count() > 0 && !page->has_running_work(); }));
    EXPECT_FALSE(done.front().at(0).toBool());
    EXPECT_EQ(m_whole_runs.load(), 0);
    EXPECT_TRUE(m_prompter.boxes.empty());
    // The spy was attached after the staged load, so the two are the refresh's own reload and the
    // one that follows the failed rebuild.
    EXPECT_EQ(contents.count(), 2) << "reloaded at once and after the failure";

    // The same outcome from the function itself: the first failure's text.
    const auto outcome = rebuild_counters(index().db_path, kA, false, *m_counter_repair);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.info, "Riparazione contatori non riuscita.");
}

// Here the rebuild is started directly, not by a refresh, and goes on to the whole-index step once
// the subtree step has returned false. The result is then a success and the callback runs.
TEST_F(FmCounterRebuild, TheForcedFallbackMovesAFileOfAMissingFolderIntoTheRoot)
{
    folder(kA, kRoot, std::string("Film"));
    file("1", kA, "kept.mkv", 10);
    // No folder row has this parent id. The repair around kA is made to fail, so it is the single
    // whole-index run that moves the file to the root.
    file("2", "zzzzzzzzzz", "stray.mkv", 20);
    failing_subtree_repair();
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    QSignalSpy done(page.get(), &FileManagerTab::counter_rebuild_done);
    bool after = false;
    page->run_counter_rebuild([&] { after = true; }, QString::fromStdString(kA), false);
    ASSERT_TRUE(qv::test::wait_until([&] { return done.count() > 0 && !page->has_running_work(); }));
    EXPECT_TRUE(done.front().at(0).toBool());
    EXPECT_TRUE(after);
    EXPECT_EQ(m_whole_runs.load(), 1);
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '2'"), kRoot);
    EXPECT_TRUE(m_prompter.boxes.empty());
    expect_counters_exact();
}

TEST_F(FmCounterRebuild, RefreshDuringARebuildStartsNoSecondOneAndTheCountersEndExact)
{
    folder(kA, kRoot, std::string("Film"));
    // Two files of 100 and 200 bytes make the exact values 2 files and 300 bytes. The update below
    // stores 7 and 1, so the final check passes only if the repair really ran.
    file("1", kA, "one.mkv", 100);
    file("2", kA, "two.mkv", 200);
    // Counters left stale by an older writer.
    db().exec("UPDATE folders SET files_active_count = 7, subtree_files_active_bytes = 1 WHERE id = '" + kA +
              "'");
    // Declared before the page because the repair step holds it by reference and may still run
    // while the page is being destroyed.
    std::atomic<int> runs{0};
    // The repair waits here until the test lets it go, so the second refresh's tree lands before the
    // rebuild's own reload whatever the pool's threads do first.
    auto gate = std::make_shared<Gate>();
    auto steps = std::make_shared<CounterRepairSteps>(CounterRepairSteps::index_defaults());
    auto real_around = steps->around;
    steps->around = [&runs, real_around, gate](const std::filesystem::path& db, const std::string& folder) {
        // Counted before the wait, so a second repair would show in the count even while the gate
        // holds it.
        ++runs;
        gate->pass();
        return real_around(db, folder);
    };
    m_counter_repair = steps;
    auto page = make_page();
    // Locals are destroyed in reverse order, so being declared after the page is what makes this
    // one open the gate first.
    const OpenAtExit open_at_exit{*gate}; // before the page goes, so its pool can join
    ASSERT_TRUE(staged_load(*page));
    QSignalSpy trees(&page->folder_tree(), &FolderTreeLoader::tree_ready);
    QSignalSpy done(page.get(), &FileManagerTab::counter_rebuild_done);

    m_counting->hold(); // the first refresh's reads wait, so they are still out at the second refresh
    page->refresh_current_view();
    ASSERT_TRUE(page->counter_rebuild_running());
    page->refresh_current_view();
    m_counting->release();
    // Waits for the tree alone: has_running_work() would stay true here, since the repair is still
    // held at the gate.
    ASSERT_TRUE(qv::test::wait_until([&] { return !page->folder_tree().is_loading(); }));
    EXPECT_EQ(trees.count(), 1)
        << "the second refresh's tree; the first one's read came back and was dropped";
    EXPECT_TRUE(page->counter_rebuild_running());
    gate->open();
    ASSERT_TRUE(qv::test::wait_until([&] { return done.count() > 0 && !page->has_running_work(); }));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(trees.count(), 2) << "the one rebuild reloaded the tree";
    expect_counters_exact();
}

} // namespace qv::pages::file_manager::test

namespace qv::pages::file_manager::test {

namespace {

class FmTreeRestore : public PageFixture
{
protected:
    // Triggering the action runs its handler before trigger() returns, so the wait begins with the
    // work already started, or ends at once if the question was declined. The helper returns void
    // because ASSERT_TRUE needs that, and a failure leaves only the helper.
    void restore(FileManagerTab& page)
    {
        page.widgets().act_restore_tree->trigger();
        ASSERT_TRUE(qv::test::wait_until([&] { return !page.has_running_work(); }));
    }
};

} // namespace

TEST_F(FmTreeRestore, ASuccessRebuildsTheCountersAndReloadsAroundTheRestoredFolder)
{
    // The file lies in the root and its caption carries the path. After the restore the root lists
    // just "Movies": the file has left it, and "2024" is not at that level.
    qv::file_manager::test::FileSpec film{"1", kRoot, std::string("film.mkv")};
    film.caption = std::string("Path: Movies/2024");
    file(film);
    settle();
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    QSignalSpy trees(&page->folder_tree(), &FolderTreeLoader::tree_ready);
    QSignalSpy done(page.get(), &FileManagerTab::counter_rebuild_done);
    restore(*page);
    ASSERT_EQ(m_prompter.boxes.size(), 1u) << "the question only";
    EXPECT_TRUE(
        m_prompter.boxes[0].starts_with("Ripristina alberatura | Ripristino alberatura: può richiedere"));
    ASSERT_EQ(done.count(), 1);
    EXPECT_TRUE(done.front().at(0).toBool());
    // One reload, where a refresh makes two: the restore does not reload before its rebuild.
    EXPECT_EQ(trees.count(), 1);
    EXPECT_EQ(shown_names(page->content_model()), std::vector<std::string>{"Movies"});
    expect_counters_exact();
}

TEST_F(FmTreeRestore, AFailureShowsTheBackendsReasonAndNothingFollows)
{
    file("1", kRoot, "film.mkv");
    auto page = make_page();
    ASSERT_TRUE(staged_load(*page));
    QSignalSpy trees(&page->folder_tree(), &FolderTreeLoader::tree_ready);
    QSignalSpy done(page.get(), &FileManagerTab::counter_rebuild_done);
    const auto broken = index().db_path.parent_path() / "broken.db";
    {
        // The inner scope closes the stream, so the text is on disk before anything opens the
        // file.
        std::ofstream out(broken);
        out << "not a database at all, long enough to be read as a header";
    }
    // Switched after the staged load, so the page itself loads from the good index and it is the
    // restore that meets the broken one.
    m_counting->point_at(broken);
    restore(*page);
    ASSERT_EQ(m_prompter.boxes.size(), 2u);
    EXPECT_TRUE(m_prompter.boxes[1].starts_with("Ripristina alberatura | Ripristino non riuscito: "))
        << m_prompter.boxes[1];
    EXPECT_EQ(done.count(), 0) << "no counter rebuild";
    EXPECT_EQ(trees.count(), 0) << "no reload";

    // A "Cancel" starts nothing.
    m_prompter.ok_cancel.push_back(false);
    restore(*page);
    // The question is the one new box. With no answer queued the earlier restore went ahead; the
    // queued false stops this one before any work.
    EXPECT_EQ(m_prompter.boxes.size(), 3u);
    EXPECT_EQ(done.count(), 0);
}

} // namespace qv::pages::file_manager::test
