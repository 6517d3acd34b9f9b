/*
 * Runs StrmGeneratorThread against an index database in a temporary folder and checks the signals
 * it emits and the .strm files it leaves. The fixture seeds one folder with two files, and
 * options() points a thread at that database. Where a thread is run, the signal spies are attached
 * first and run_to_end then starts it and turns the event loop until it has ended. The last test
 * only builds a thread and looks at its destination.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "pages/shared/strm_generator_thread.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::pages {
namespace {

namespace fs = std::filesystem;
using storage::index::IdentifierKeys;

class StrmGeneratorThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(storage::index::create_tables(db()).ok());
        // The file rows below name "f0" as their parent, so the folder goes in first, once the
        // tables exist.
        ASSERT_TRUE(
            storage::index::insert_folder(db(), {"f0", "Film", "/Film", "0000000000", std::nullopt}).ok());
        // Gives film1.mkv and film2.mkv with message ids 1 and 2, which is why a full run is
        // expected to create two files.
        for (const char* message : {"1", "2"}) {
            storage::index::FileRow row;
            row.message_id = message;
            row.channel_id = "-100777";
            row.file_name = std::string("film") + message + ".mkv";
            row.parent_id = "f0";
            row.peso = 1000;
            ASSERT_TRUE(storage::index::FileRowStore(db(), IdentifierKeys::off()).insert_file(row).ok());
        }
    }

    [[nodiscard]] fs::path db() const { return m_root / "database.db"; }

    [[nodiscard]] streaming::strm::StrmFolderOptions options() const
    {
        streaming::strm::StrmFolderOptions out;
        out.bases = {"http://media.lan:8083", "http://127.0.0.1:8083"};
        out.db_path = db();
        return out;
    }

    /// Runs the thread to its end with the event loop turning, so queued signals arrive.
    static void run_to_end(StrmGeneratorThread& thread)
    {
        // StrmGeneratorThread has its own finished signal carrying the counts, so the base class
        // is named here to wait for the end of the thread itself.
        QSignalSpy ended(&thread, &QThread::finished);
        thread.start();
        // A fatal assertion in a helper leaves only the helper; the calling test goes on to its
        // own checks.
        ASSERT_TRUE(ended.wait(30000));
        QCoreApplication::processEvents();
    }

    qv::test::TempDataRoot m_root;
};

TEST_F(StrmGeneratorThreadTest, ReportsProgressAndOneFinishedWithTheCounts)
{
    const fs::path out = m_root / "out";
    // Message 99 is not in the seeded index, so this file is stale and the run must delete it.
    qv::test::write_text_file(out / "Film" / "old.strm", "http://media.lan:8083/99?chid=-100777\n");
    StrmGeneratorThread thread("f0", QString::fromStdString(out.string()), options());
    QSignalSpy progress(&thread, &StrmGeneratorThread::progress_updated);
    QSignalSpy done(&thread, &StrmGeneratorThread::finished);
    QSignalSpy failed(&thread, &StrmGeneratorThread::error_occurred);
    run_to_end(thread);

    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    const auto args = done.takeFirst();
    EXPECT_EQ(args.at(0).toInt(), 2); // created
    EXPECT_EQ(args.at(4).toInt(), 1); // deleted_stale
    ASSERT_FALSE(progress.isEmpty());
    // The last report must have its current step equal to its total.
    EXPECT_EQ(progress.last().at(0).toInt(), progress.last().at(1).toInt());
    EXPECT_TRUE(fs::exists(out / "Film" / "film1.strm"));
    EXPECT_FALSE(fs::exists(out / "Film" / "old.strm"));
}

TEST_F(StrmGeneratorThreadTest, AStopStillFinishesAndAnIndexErrorOnlyReportsTheError)
{
    const fs::path out = m_root / "out";
    StrmGeneratorThread stopped("f0", QString::fromStdString(out.string()), options());
    QSignalSpy stopped_done(&stopped, &StrmGeneratorThread::finished);
    // Stopped before it starts: the request must still hold when run begins, giving one finished
    // signal with 0 files created.
    stopped.stop();
    run_to_end(stopped);
    ASSERT_EQ(stopped_done.count(), 1);
    EXPECT_EQ(stopped_done.first().at(0).toInt(), 0);

    auto broken = options();
    // Nothing was created at this path, so the run cannot read an index and must report an error
    // in place of finished.
    broken.db_path = m_root / "missing.db";
    StrmGeneratorThread failing("f0", QString::fromStdString(out.string()), broken);
    QSignalSpy failing_done(&failing, &StrmGeneratorThread::finished);
    QSignalSpy failed(&failing, &StrmGeneratorThread::error_occurred);
    run_to_end(failing);
    EXPECT_EQ(failing_done.count(), 0);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_FALSE(failed.first().at(0).toString().isEmpty());
}

TEST_F(StrmGeneratorThreadTest, TheDestinationIsMadeAbsoluteWhenBuilt)
{
    const auto before = fs::current_path();
    // The working directory is changed only while the thread is built. A path resolved any later
    // would land under `before` and not under the temporary root.
    fs::current_path(m_root.path());
    StrmGeneratorThread thread("f0", "rel/out", options());
    fs::current_path(before);
    EXPECT_EQ(thread.destination(), fs::path(m_root.path()) / "rel/out");
}

} // namespace
} // namespace qv::pages
