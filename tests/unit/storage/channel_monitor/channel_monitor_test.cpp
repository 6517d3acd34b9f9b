#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/channel_monitor/channel_monitor_store.h"
#include "support/temp_data_root.h"

namespace qv::storage::channel_monitor {
namespace {

namespace fs = std::filesystem;

TEST(ChannelMonitor, FileLivesInTheBackendFolderOfTheRoot)
{
    qv::test::TempDataRoot root;
    const auto path = db_path_under("  " + (root / "r").string() + " ");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, root / "r" / "backend" / "channel_monitor.db");
    EXPECT_TRUE(fs::is_directory(root / "r" / "backend"));
    EXPECT_FALSE(db_path_under("   ").has_value());
}

TEST(ChannelMonitor, InitTwiceKeepsCursors)
{
    qv::test::TempDataRoot root;
    ChannelMonitorStore store(root / "backend" / "channel_monitor.db");
    fs::create_directories(root / "backend");
    ASSERT_TRUE(store.init_db().ok());
    EXPECT_EQ(store.last_message_id("-1001", "-1002").value(), std::nullopt);
    ASSERT_TRUE(store.save_cursor("-1001", "-1002", 41).ok());
    ASSERT_TRUE(store.save_cursor("-1001", "-1002", 42).ok());
    ASSERT_TRUE(store.save_cursor("-1001", "-1003", 7).ok());
    ASSERT_TRUE(store.init_db().ok());
    EXPECT_EQ(store.last_message_id("-1001", "-1002").value(), 42);
    EXPECT_EQ(store.last_message_id("-1002", "-1001").value(), std::nullopt) << "pairs are ordered";
    SQLite::Database db((root / "backend" / "channel_monitor.db").string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'backup_cursors'").getInt(), 1);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM backup_cursors").getInt(), 2);
}

} // namespace
} // namespace qv::storage::channel_monitor
