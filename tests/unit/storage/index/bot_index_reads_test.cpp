// The bot's per-file look-ups of database.db: what they match, and that they seek by a key instead of
// reading every file (counted in SQLite's virtual-machine steps, so the check holds on any machine).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/index/bot_index_reads.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

constexpr int kRows = 4000;
constexpr const char* kChannel = "-1001234567890";

class BotIndexReads : public index_test::IndexDbFixture
{
protected:
    void SetUp() override
    {
        IndexDbFixture::SetUp();
        folder("A", "0000000000");
        folder("B", "0000000000");
        SQLite::Transaction tx(db());
        SQLite::Statement insert(
            db(),
            "INSERT INTO files (message_id, channel_id, file_name, parent_id, date, status,"
            " peso) VALUES (?, ?, ?, ?, ?, ?, 10)");
        for (int i = 1; i <= kRows; ++i) {
            insert.bind(1, std::to_string(i));
            // The channel as older rows hold it, without -100, on every third row.
            insert.bind(2, i % 3 == 0 ? std::string("1234567890") : std::string(kChannel));
            insert.bind(3, "f" + std::to_string(i) + ".mkv");
            insert.bind(4, i % 2 == 0 ? "A" : "B");
            insert.bind(5, "2024-01-01 00:00:00");
            insert.bind(6, i == 7 ? "deleted" : "active");
            insert.exec();
            insert.reset();
        }
        tx.commit();
    }

    /// SQLite's virtual-machine steps `work` took on the fixture's connection.
    template <class F> long steps(F&& work)
    {
        long count = 0;
        sqlite3_progress_handler(
            db().getHandle(),
            1,
            [](void* counter) {
                ++*static_cast<long*>(counter);
                return 0;
            },
            &count);
        work();
        sqlite3_progress_handler(db().getHandle(), 0, nullptr, nullptr);
        return count;
    }
};

TEST_F(BotIndexReads, FileLookUpsMatchEitherChannelFormAndOnlyActiveRows)
{
    struct Case
    {
        std::string message, channel, parent;
        bool in_parent;
        std::vector<std::pair<std::string, std::string>> parents;
    };

    const std::vector<Case> cases = {
        {"10", kChannel, "A", true, {{"A", "f10.mkv"}}},
        {"10", "1234567890", "A", true, {{"A", "f10.mkv"}}},   // bare form asked, -100 form stored
        {"9", kChannel, "B", true, {{"B", "f9.mkv"}}},         // -100 form asked, bare form stored
        {" 9 ", " 1234567890 ", "B", true, {{"B", "f9.mkv"}}}, // both trimmed
        {"10", kChannel, "B", false, {{"A", "f10.mkv"}}},      // another folder
        {"10", "-1009999", "A", false, {}},                    // another channel
        {"7", kChannel, "B", false, {}},                       // trashed
        {"10", "", "A", true, {{"A", "f10.mkv"}}},             // no channel: any
        {"10", "0", "A", true, {{"A", "f10.mkv"}}},
        {"999999", kChannel, "A", false, {}},
        {"", kChannel, "A", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.channel + " / " + c.parent);
        EXPECT_EQ(active_file_in(db(), c.message, c.channel, c.parent), c.in_parent);
        EXPECT_EQ(active_file_parents(db(), c.message, c.channel), c.parents);
    }
    // The statistics' look-up reads any status.
    const auto trashed = any_file_record(db(), "7", kChannel);
    ASSERT_TRUE(trashed.has_value());
    EXPECT_EQ(trashed->file_name, "f7.mkv");
    EXPECT_EQ(trashed->parent_id, "B");
    const auto bare = any_file_record(db(), "9", kChannel);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->channel_id, "1234567890");
    EXPECT_FALSE(any_file_record(db(), "9", "-1009999").has_value());
    EXPECT_EQ(any_file_record(db(), "11")->channel_id, kChannel);
}

TEST_F(BotIndexReads, FileLookUpsSeekByAKeyInsteadOfReadingEveryFile)
{
    // A read of every row costs several steps per row; a seek costs a few dozen in all.
    const long in_parent = steps([&] { EXPECT_TRUE(active_file_in(db(), "2000", kChannel, "A")); });
    const long in_parent_no_channel = steps([&] { EXPECT_TRUE(active_file_in(db(), "2000", "", "A")); });
    const long parents = steps([&] { EXPECT_EQ(active_file_parents(db(), "2001", kChannel).size(), 1U); });
    const long record = steps([&] { EXPECT_TRUE(any_file_record(db(), "2001", kChannel).has_value()); });
    EXPECT_LT(in_parent, kRows / 4);
    EXPECT_LT(in_parent_no_channel, kRows / 4);
    EXPECT_LT(parents, kRows / 4);
    EXPECT_LT(record, kRows / 4);
}

TEST_F(BotIndexReads, ABatchOfFoldersReadsEachActiveOneAsASingleReadWould)
{
    folder("C", "A");
    folder("T", "A", "trashed");
    std::vector<std::string> ids{"A", "C", "T", "missing", "A"};
    // Past one statement's share of ids, the rest are read by the next.
    for (int i = 0; i < 300; ++i)
        ids.push_back("none" + std::to_string(i));
    ids.push_back("B");
    const auto found = active_folders(db(), ids);
    ASSERT_EQ(found.size(), 3U);
    for (const auto& id : {"A", "B", "C"}) {
        const auto one = active_folder(db(), id);
        ASSERT_TRUE(one.has_value());
        ASSERT_TRUE(found.contains(id)) << id;
        EXPECT_EQ(found.at(id).name, one->name);
        EXPECT_EQ(found.at(id).parent_id, one->parent_id);
    }
    EXPECT_EQ(found.at("C").parent_id, "A");
    EXPECT_TRUE(active_folders(db(), {}).empty());
}

} // namespace
} // namespace qv::storage::index
