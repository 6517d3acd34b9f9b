/*
 * Exercises FileRowStore on a small index database: what insert_file derives and stores, how a
 * second insert of the same channel and message updates the row in place, and how moves, captions,
 * trashing and restoring report the number of rows changed. Several tests work with the cipher on,
 * since identifiers are then stored as tokens and must still be matched. Folder counters are
 * settled after the folders are made, so that the later comparison with a recount measures the
 * store's writes alone.
 */
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/file_rows.h"
#include "storage/index/row_lookup.h"
#include "storage/index/trash.h"
#include "unit/storage/rows/rows_test_support.h"

namespace qv::storage::index {
namespace {

class Rows : public index_test::IndexDbFixture
{
protected:
    // The defaults give a row that insert_file accepts as long as the caller's two identifiers are
    // not empty: peso is 10 and file_id follows the message, so message 7 gets fid7. Tests
    // override the fields they are about.
    static FileRow
    message(const std::string& channel, const std::string& message_id, const std::string& name = "a.mkv")
    {
        FileRow row;
        row.channel_id = channel;
        row.message_id = message_id;
        row.file_name = name;
        row.peso = 10;
        row.file_id = "fid" + message_id;
        return row;
    }

    // A failed assertion returns from this helper and marks the test as failed, but the caller
    // goes on with its next line.
    void insert(FileRowStore& store, const FileRow& row)
    {
        const auto done = store.insert_file(row);
        ASSERT_TRUE(done.ok()) << done.error().message;
    }
};

TEST_F(Rows, InsertDerivesExtensionAndSaveOnDbMark)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> ext;
        std::optional<std::string> caption;
        const char* want_ext;
        int want_save_on_db;
    };

    // Without an ext the last suffix is taken in lower case, so Movie.MKV gives .mkv and a name
    // without a dot gives an empty text. SaveOnDb sets the mark when its value is true; false or a
    // missing caption leaves it at 0.
    const Case cases[] = {
        {"Movie.MKV", std::nullopt, std::nullopt, ".mkv", 0},
        {"noext", std::nullopt, std::nullopt, "", 0},
        {"poster.JPG", std::nullopt, "FileName: poster.JPG\nSaveOnDb: true", ".jpg", 1},
        {"x.Tar.GZ", ".gz", "SaveOnDb: false", ".gz", 0},
    };
    FileRowStore store(path(), IdentifierKeys::off());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = message("-1001", std::to_string(++n), c.name);
        row.ext = c.ext;
        row.caption = c.caption;
        insert(store, row);
        SQLite::Statement q(db(),
                            "SELECT ext, save_on_db, original_filename FROM files WHERE message_id = ?");
        q.bind(1, row.message_id);
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), c.want_ext);
        EXPECT_EQ(q.getColumn(1).getInt(), c.want_save_on_db);
        EXPECT_EQ(q.getColumn(2).getString(), c.name);
    }
}

TEST_F(Rows, SizeBytesFollowsPesoOnInsertAndUpsert)
{
    // Readers take a non-zero size_bytes before peso: a row must never keep a size it no longer has.
    struct Case
    {
        const char* name;
        std::optional<int> stored_size_bytes; // an existing row with this size_bytes (a migrated copy)
        double peso;
        int want;
    };

    const Case cases[] = {
        {"new row", std::nullopt, 4096, 4096},
        {"new row, fractional size", std::nullopt, 1536.9, 1536},
        {"row whose size changed since the copy", 100, 250, 250},
        {"row back to an unknown size", 100, 0, 0},
    };
    FileRowStore store(path(), IdentifierKeys::off());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = message("-1001", std::to_string(++n));
        // The first insert and the UPDATE build a row whose size_bytes is 100 while peso is 10.
        // The insert further down then meets an existing pair and has to overwrite both, down to 0
        // for an unknown size.
        if (c.stored_size_bytes) {
            insert(store, row);
            SQLite::Statement stale(db(), "UPDATE files SET size_bytes = ? WHERE message_id = ?");
            stale.bind(1, *c.stored_size_bytes);
            stale.bind(2, row.message_id);
            ASSERT_EQ(stale.exec(), 1);
        }
        row.peso = c.peso;
        insert(store, row);
        SQLite::Statement q(db(), "SELECT size_bytes, COUNT(*) FROM files WHERE message_id = ?");
        q.bind(1, row.message_id);
        ASSERT_TRUE(q.executeStep());
        // The fraction is cut off, not rounded: 1536.9 is stored as 1536.
        EXPECT_EQ(q.getColumn(0).getInt(), c.want);
        EXPECT_EQ(q.getColumn(1).getInt(), 1);
    }

    // A table without the column (it is added only where a size column existed) still takes rows.
    db().exec("ALTER TABLE files DROP COLUMN size_bytes");
    auto row = message("-1001", "without-column");
    insert(store, row);
    EXPECT_EQ(db().execAndGet("SELECT peso FROM files WHERE message_id = 'without-column'").getInt(), 10);
}

TEST_F(Rows, LastMessageIdIsNumericOverDecryptedIds)
{
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "cipher on" : "cipher off");
        // Rows from the round without the cipher would otherwise stay, and the check for plain
        // identifiers at the end of the loop would find them.
        db().exec("DELETE FROM files");
        FileRowStore store(path(), encrypted ? rows_test::fresh_keys() : IdentifierKeys::off());
        // Compared as text, 999 would be above 1000, so the ids must be compared as numbers.
        // qvmulti:abc is no number: it is passed over for the last id but still belongs to the
        // processed ids.
        for (const char* id : {"999", "1000", "20", "qvmulti:abc"}) {
            insert(store, message("-1001", id));
        }
        // The higher id in another channel must not leak into the answer for -1001.
        insert(store, message("-1002", "5000"));

        const auto last = store.get_last_message_id(ChannelRef{"-1001"});
        ASSERT_TRUE(last.ok()) << last.error().message;
        EXPECT_EQ(last.value(), 1000);
        EXPECT_EQ(store.get_last_message_id(ChannelRef{"-1009"}).value(), 0);
        const auto ids = store.get_processed_message_ids(ChannelRef{"-1001"});
        ASSERT_TRUE(ids.ok());
        EXPECT_EQ(ids.value(), (std::set<std::string>{"1000", "20", "999", "qvmulti:abc"}));
        if (encrypted) {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE channel_id = '-1001' OR message_id = '999'"),
                      0)
                << "identifiers are stored as tokens";
        }
    }
}

TEST_F(Rows, EncryptedRescanUpdatesTheSameRow)
{
    folder("A", "0000000000");
    rows_test::settle_counters(db());
    // A row written before the cipher was turned on, then a rescan with the cipher on.
    FileRowStore plain(path(), IdentifierKeys::off());
    // The plain row must be found by a store that writes tokens, or the rescan would add a second
    // row for message 7.
    insert(plain, message("-1001", "7", "old.mkv"));
    const auto keys = rows_test::fresh_keys();
    FileRowStore store(path(), keys);
    auto row = message("-1001", "7", "new.mkv");
    row.parent_id = "A";
    insert(store, row);
    insert(store, message("-1001", "8"));
    insert(store, message("-1001", "8", "renamed.mkv")); // a second scan of an encrypted row

    // Four inserts leave two rows: message 7 was written twice and message 8 twice.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_name = 'new.mkv' AND parent_id = 'A'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE file_name = 'renamed.mkv'"), 1);
    // The row first written without the cipher must have a lookup_hash by now as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE lookup_hash IS NULL OR lookup_hash = ''"), 0);

    rows_test::expect_counters_equal_recount(db());
}

TEST_F(Rows, SingleRowWritesTakeMessageThenChannel)
{
    folder("A", "0000000000");
    // B lies inside A, so the move below takes the file out of A's own count but leaves it in A's
    // subtree count.
    folder("B", "A");
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "cipher on" : "cipher off");
        db().exec("DELETE FROM files");
        rows_test::settle_counters(db());
        FileRowStore store(path(), encrypted ? rows_test::fresh_keys() : IdentifierKeys::off());
        auto row = message("-1001", "7");
        row.parent_id = "A";
        insert(store, row);

        struct Case
        {
            const char* what;
            std::function<Result<int>()> op;
            int changed;
            const char* check_sql;
        };

        // The cases form one sequence on one row, and each starts from what the last left: the
        // move finds the row in A, and the restore needs the trash step before it. Swapped texts
        // report 0 changes and no error.
        const Case cases[] = {
            {"a pair of the other texts moves nothing",
             [&] { return store.update_file_parent(MessageRef{"-1001"}, ChannelRef{"7"}, FolderId{"B"}); },
             0,
             "SELECT COUNT(*) FROM files WHERE parent_id = 'A'"},
            {"move",
             [&] { return store.update_file_parent(MessageRef{"7"}, ChannelRef{"-1001"}, FolderId{"B"}); },
             1,
             "SELECT COUNT(*) FROM files WHERE parent_id = 'B'"},
            {"caption",
             [&] { return store.update_file_caption(MessageRef{"7"}, ChannelRef{"-1001"}, "Path: x"); },
             1,
             "SELECT COUNT(*) FROM files WHERE caption = 'Path: x'"},
            {"trash",
             [&] { return store.delete_file(MessageRef{"7"}, ChannelRef{"-1001"}); },
             1,
             "SELECT COUNT(*) FROM files WHERE status = 'deleted'"},
            {"a restore of the other texts",
             [&] { return store.restore_file(MessageRef{"-1001"}, ChannelRef{"7"}); },
             0,
             "SELECT COUNT(*) FROM files WHERE status = 'deleted'"},
            {"restore",
             [&] { return store.restore_file(MessageRef{"7"}, ChannelRef{"-1001"}); },
             1,
             "SELECT COUNT(*) FROM files WHERE status = 'active'"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto changed = c.op();
            ASSERT_TRUE(changed.ok()) << changed.error().message;
            EXPECT_EQ(changed.value(), c.changed);
            EXPECT_EQ(scalar(c.check_sql), 1);
            rows_test::expect_counters_equal_recount(db());
        }
    }
}

// The single-file writes take (message, channel) as their own types: a swapped call does not compile.
static_assert(std::is_invocable_v<decltype(&FileRowStore::update_file_parent),
                                  FileRowStore&,
                                  MessageRef,
                                  ChannelRef,
                                  FolderId>);
static_assert(!std::is_invocable_v<decltype(&FileRowStore::update_file_parent),
                                   FileRowStore&,
                                   ChannelRef,
                                   MessageRef,
                                   FolderId>);
static_assert(
    !std::is_invocable_v<decltype(&FileRowStore::restore_file), FileRowStore&, ChannelRef, MessageRef>);
// Plain strings are refused too, so a caller has to say which text is the message and which the
// channel.
static_assert(
    !std::is_invocable_v<decltype(&FileRowStore::delete_file), FileRowStore&, std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&TrashStore::restore_folder), TrashStore&, MessageRef>);

TEST_F(Rows, SubtreeCountersFollowInsertsAndUpserts)
{
    folder("A", "0000000000");
    folder("B", "A");
    folder("C", "0000000000");
    rows_test::settle_counters(db());
    FileRowStore store(path(), rows_test::fresh_keys());
    auto row = message("-1001", "1");
    row.parent_id = "B";
    row.peso = 100;
    insert(store, row);
    rows_test::expect_counters_equal_recount(db());
    row.parent_id = "C"; // the rescan moves and resizes it
    row.peso = 40;
    // The upsert has to take 1 file and 100 bytes off B and A and put 1 file and 40 bytes on C;
    // the root, above both, goes from 100 bytes to 40 and keeps its count of 1.
    insert(store, row);
    rows_test::expect_counters_equal_recount(db());
    // Trashing through insert_file must also take the file out of the active counts, so the root
    // ends at 0.
    row.status = "deleted";
    insert(store, row);
    rows_test::expect_counters_equal_recount(db());
    EXPECT_EQ(stored("0000000000").subtree_files_active_count, 0);
}

TEST_F(Rows, MissingIdentifiersAreRefused)
{
    FileRowStore store(path(), IdentifierKeys::off());
    // An empty channel or an empty message gives an error and writes no row, which the count of 0
    // confirms.
    EXPECT_FALSE(store.insert_file(message("", "1")).ok());
    EXPECT_FALSE(store.insert_file(message("-1001", "")).ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files"), 0);
}

} // namespace
} // namespace qv::storage::index
