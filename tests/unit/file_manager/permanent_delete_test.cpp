// Forgetting a selection in the index and preparing its permanent delete, on a real database.db.

#include <gtest/gtest.h>

#include "file_manager/permanent_delete.h"
#include "fm_fixture.h"
#include "storage/index/file_rows.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager {
namespace {

using test::FileSpec;

CutItem folder_item(const std::string& id, const std::string& name = {})
{
    return {CutItem::Kind::folder, id, {}, name};
}

CutItem file_item(const std::string& message, const std::string& name = {})
{
    return {CutItem::Kind::file, message, "-1001", name};
}

class PermanentDelete : public test::FmDb
{
protected:
    /// Root > Box (a.txt, b.txt trashed) > Inner (c.txt); root d.txt and e.txt.
    void tree()
    {
        folder("bx00000001", "0000000000", "Box");
        folder("in00000001", "bx00000001", "Inner");
        file("1", "bx00000001", "a.txt", 10);
        file(FileSpec{"2", "bx00000001", "b.txt", 20, "2024-01-01", {}, "deleted"});
        file("3", "in00000001", "c.txt", 30);
        file("4", "0000000000", "d.txt", 40);
        file("5", "0000000000", "e.txt", 50);
        settle();
    }

    std::int64_t files_left() { return count("SELECT count(*) FROM files"); }
};

TEST_F(PermanentDelete, DatabaseDeleteForgetsFilesAndSubtreesAndKeepsCountersWhole)
{
    tree();
    // d.txt twice (the second time as a bare repeat) and Box with its subtree.
    const auto done = delete_from_database(
        index(), {file_item("4", "d.txt"), file_item("4"), folder_item("bx00000001"), folder_item("0000000000"), {}});
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.deleted_files, 4); // d.txt, and a, b and c below Box
    EXPECT_EQ(done.deleted_folders, 2);
    EXPECT_EQ(files_left(), 1);
    EXPECT_EQ(text("SELECT file_name FROM files"), "e.txt");
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE id IN ('bx00000001', 'in00000001')"), 0);
    EXPECT_EQ(count("SELECT subtree_files_active_count FROM folders WHERE id = '0000000000'"), 1);
    expect_counters_exact();
}

TEST_F(PermanentDelete, AnEmptySelectionDeletesNothing)
{
    tree();
    const auto done = delete_from_database(index(), {{}, folder_item("0000000000")});
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.deleted_files + done.deleted_folders, 0);
    EXPECT_EQ(files_left(), 5);
}

TEST_F(PermanentDelete, PreparationSendsTheFilesTrashedBeforeInsideASelectedFolder)
{
    tree();
    std::vector<std::string> lines;
    PrepareSink sink;
    sink.log = [&](const std::string& line) { lines.push_back(line); };
    StopSource stop;
    // e.txt selected directly and c.txt both directly and through Box: one row each.
    const auto prepared = prepare_permanent_delete(
        index(), {folder_item("bx00000001", "Box"), file_item("3", "c.txt"), file_item("5", "e.txt")}, stop.token(), sink);
    ASSERT_TRUE(prepared.ok) << prepared.error;
    EXPECT_EQ(prepared.status, "done");
    EXPECT_EQ(prepared.folder_ids, std::vector<std::string>{"bx00000001"});
    std::vector<std::string> messages;
    for (const auto& job : prepared.jobs) {
        messages.push_back(job.message_id);
        EXPECT_EQ(job.channel_id, "1"); // bare
        EXPECT_EQ(job.encrypted_channel_id, "-1001");
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"1", "2", "3", "5"}));
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'active'"), 1); // d.txt
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE status = 'deleted'"), 2);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[prepare] Trovati 4 messaggi Telegram e 1 cartelle."), lines.end());
    expect_counters_exact();

    // Once Telegram confirmed, the finalisation takes the folders and whatever is still under them.
    const auto finalised = finalize_permanent_delete(index(), prepared.folder_ids);
    EXPECT_TRUE(finalised.ok) << finalised.error;
    EXPECT_EQ(finalised.deleted_folders, 2);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE parent_id IN ('bx00000001', 'in00000001')"), 0);
    expect_counters_exact();
}

TEST_F(PermanentDelete, EdgesOfThePreparation)
{
    tree();
    folder("em00000001", "0000000000", "Empty");
    folder("em00000002", "em00000001", "Sub");
    settle();
    StopSource stop;
    // A file no longer active gives no row; folders holding nothing give no job but are finalised.
    const auto prepared =
        prepare_permanent_delete(index(), {file_item("2", "b.txt"), folder_item("em00000001")}, stop.token());
    ASSERT_TRUE(prepared.ok);
    EXPECT_TRUE(prepared.jobs.empty());
    EXPECT_EQ(prepared.folder_ids, std::vector<std::string>{"em00000001"});
    EXPECT_EQ(finalize_permanent_delete(index(), {"em00000001", "em00000001", "", "0000000000"}).deleted_folders, 2);
    EXPECT_EQ(finalize_permanent_delete(index(), {}).deleted_folders, 0);
    expect_counters_exact();

    // A stop before the first item trashes nothing.
    stop.request_stop();
    const auto stopped = prepare_permanent_delete(index(), {folder_item("bx00000001")}, stop.token());
    EXPECT_EQ(stopped.status, "stopped");
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE status = 'deleted'"), 0);
}

TEST_F(PermanentDelete, UnderEncryptionJobsCarryPlainIdsAndFindTheirStoredRows)
{
    m_index.keys = test::fresh_keys();
    folder("bx00000001", "0000000000", "Box");
    storage::index::FileRowStore store(m_index.db_path, m_index.keys);
    for (const auto& [message, name] : {std::pair{"11", "a.txt"}, std::pair{"12", "b.txt"}}) {
        storage::index::FileRow row;
        row.message_id = message;
        row.channel_id = "-1001";
        row.file_name = name;
        row.parent_id = "bx00000001";
        row.peso = 5;
        ASSERT_TRUE(store.insert_file(row).ok());
    }
    settle();
    StopSource stop;
    const auto prepared = prepare_permanent_delete(index(), {folder_item("bx00000001"), file_item("12")}, stop.token());
    ASSERT_TRUE(prepared.ok) << prepared.error;
    ASSERT_EQ(prepared.jobs.size(), 2u);
    for (const auto& job : prepared.jobs) {
        EXPECT_TRUE(job.message_id == "11" || job.message_id == "12") << job.message_id;
        EXPECT_EQ(job.channel_id, "1");
        EXPECT_TRUE(job.encrypted_message_id.starts_with("gAAAA"));
        EXPECT_EQ(count("SELECT count(*) FROM files WHERE message_id = '" + job.encrypted_message_id +
                        "' AND status = 'deleted'"),
                  1);
    }
    expect_counters_exact();
}

} // namespace
} // namespace qv::file_manager
