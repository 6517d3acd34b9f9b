#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/blocking_check.h"
#include "base/blocking_runner.h"
#include "base/loop.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::storage::sqlite {
namespace {

namespace fs = std::filesystem;

bool open_database(const fs::path& file)
{
    return open(file).ok();
}

bool write_file(const fs::path& file)
{
    return write_file_atomic(file, "x").ok();
}

#ifndef NDEBUG
// Debug builds stop at the first connection or atomic file on a thread that must not block, so the tests
// that reach such work fail there instead of passing with a frozen window or a stalled loop.
TEST(BlockingCheck, TheFactoryAndAtomicFilesRefuseTheGuiThreadAndLoops)
{
    const test::TempDataRoot root;
    const fs::path db = root / "database.db";
    const fs::path file = root / "config.json";

    EXPECT_DEATH(
        {
            const NoBlockingScope gui("GUI");
            (void)open_database(db);
        },
        "an SQLite connection on the GUI thread, which must not block");
    EXPECT_DEATH(
        {
            const NoBlockingScope gui("GUI");
            (void)write_file(file);
        },
        "an atomic file write on the GUI thread");
    EXPECT_DEATH(
        {
            Loop loop("account-loop");
            loop.start();
            (void)loop.submit(
                [](fs::path target) -> boost::asio::awaitable<void> {
                    (void)open_database(target);
                    co_return;
                }(db),
                std::chrono::seconds(30));
        },
        "an SQLite connection on the account-loop thread");
    // The children shared this folder: the check came before the factory made the file.
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(file));
}
#endif

TEST(BlockingCheck, WorkHandedOverOrOffTheMarkedThreadsGoesOn)
{
    const test::TempDataRoot root;
    {
        const NoBlockingScope gui("GUI");
        EXPECT_STREQ(non_blocking_role(), "GUI");
        // A worker of the GUI thread is not the GUI thread.
        bool opened = false;
        std::thread([&] { opened = open_database(root / "worker.db"); }).join();
        EXPECT_TRUE(opened);
        // InlineRunner stands for the pool in tests on a fake clock: its jobs may block.
        InlineRunner runner;
        bool written = false;
        runner.post([&] { written = write_file(root / "inline.json"); });
        EXPECT_TRUE(written);
        {
            const NoBlockingScope loop("account-loop");
            EXPECT_STREQ(non_blocking_role(), "account-loop");
        }
        EXPECT_STREQ(non_blocking_role(), "GUI");
    }
    EXPECT_EQ(non_blocking_role(), nullptr);
    EXPECT_TRUE(open_database(root / "test-thread.db"));
}

} // namespace
} // namespace qv::storage::sqlite
