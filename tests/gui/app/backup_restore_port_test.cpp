#include <fstream>

#include <gtest/gtest.h>

#include "app/backup_restore.h"
#include "backup/archive/byte_sink.h"
#include "backup/archive/zip_writer.h"
#include "backup/restore/restore.h"
#include "shell/ports.h"
#include "support/temp_data_root.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

TEST(BackupRestorePortGui, ACompleteRestoreRestartsTheProgram)
{
    test::TempDataRoot root, store;
    {
        auto sink = backup::FileSink::create(store / "b.zip").value();
        backup::ZipWriter zip(*sink);
        ASSERT_TRUE(zip.add_bytes("translate/it.json", "{\"a\": \"b\"}").ok());
        ASSERT_TRUE(zip.close().ok());
    }
    int restarts = 0;
    const auto port = make_backup_restore([&] { ++restarts; });
    EXPECT_TRUE(port->restore_available());
    EXPECT_FALSE(port->drive_available());
    EXPECT_FALSE(port->make_drive_manager().ok());
    port->restore_from_zip_with_pinning(store / "b.zip", root.path(), "", false);
    EXPECT_EQ(restarts, 1);
    std::ifstream in(root / "translate/it.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"a\": \"b\"}");
    EXPECT_FALSE(fs::exists(root / backup::kRestoreJournalName));
}

TEST(BackupRestorePortGui, AnInterruptedRestoreIsReportedAtStart)
{
    test::TempDataRoot root;
    EXPECT_EQ(recover_restore_at_start(root.path()), "");
    // A journal left while installing: the start rolls it back and says so.
    std::ofstream(root / backup::kRestoreJournalName)
        << R"({"state": "installing", "attempting": -1, "files": [], "staging": ")"
        << (root / "restore_x").string() << "\"}";
    EXPECT_NE(recover_restore_at_start(root.path()).find("rimessi al loro posto"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / backup::kRestoreJournalName));
}

} // namespace
} // namespace qv::app
