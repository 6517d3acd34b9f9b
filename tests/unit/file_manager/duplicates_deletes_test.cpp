/*
 * Checks how duplicate files are found and how files, multipart sets and folder trees go to the
 * trash, by running the operations on an index database filled row by row. Where counters matter,
 * a test inserts its rows, calls settle() to recount them, runs the operation and then recounts
 * again to see that the operation kept them in step. Some tests switch the identifier cipher on,
 * which allows several rows for one message and so changes what counts as a copy. The deletion
 * tests also repeat calls, since a second call on trashed items has to report that nothing was
 * done.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "file_manager/deletes.h"
#include "file_manager/deletes_testing.h"
#include "file_manager/duplicates.h"
#include "file_manager/folder_ops.h"
#include "fm_fixture.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/file_rows.h"
#include "storage/index/folder_counters.h"
#include "storage/index/row_lookup.h"
#include "storage/index/trash.h"

namespace qv::file_manager::test {
namespace {

namespace idx = storage::index;

// One fixture serves three suites: the aliases below only give the tests different suite names, so
// a helper added here is available in all of them.
class FmOps : public FmDb
{
protected:
    /// Counters as a whole recount leaves them, before the operation under test.
    void settle() { ASSERT_TRUE(idx::repair_folder_counters(index().db_path)); }

    // Each mismatch becomes a failure of its own with folder and column, so one run shows every
    // counter that drifted.
    void expect_counters_exact()
    {
        const auto mismatches = idx::counter_mismatches(db());
        for (const auto& m : mismatches)
            ADD_FAILURE() << m.folder_id << " " << m.column << " stored " << m.stored << " recount "
                          << m.recount;
    }

    // Returns "message@channel" in the order found, and the tests compare that order too.
    // `same_name` selects one side: true keeps only the entries that share just a name, false
    // keeps the entries of every other kind.
    std::vector<std::string> dupes(const std::string& folder, bool sub = true, bool same_name = false)
    {
        auto found = find_duplicates_under_folder(index(), FolderId{folder}, sub);
        EXPECT_TRUE(found.ok());
        std::vector<std::string> out;
        for (const auto& e : *found)
            if ((e.kind == DuplicateEntry::Kind::same_name) == same_name)
                out.push_back(e.message_id + "@" + e.channel_id);
        return out;
    }

    // Builds a caption with a hash of 64 equal characters, the length of a SHA-256 in hex, so two
    // files share a hash exactly when they get the same digit.
    static std::string sha_caption(char digit)
    {
        return "Quiverly-Media: 1\nsha256: " + std::string(64, digit);
    }
};

using Duplicates = FmOps;
using TrashMarking = FmOps;
using FmDeletes = FmOps;

TEST_F(Duplicates, ContentEvidenceDecides)
{
    folder("x000000001", "0000000000", "X");
    folder("y000000001", "x000000001", "Y");
    // 5e9 does not fit in 32 bits, so the sizes also have to pass through as 64-bit values.
    file("1", "x000000001", "a.mkv", 5e9);
    file("2", "y000000001", "a.mkv", 4e9); // larger one elsewhere: same name only
    EXPECT_TRUE(dupes("x000000001").empty());
    // The sizes differ, so there is no evidence of equal content and both files appear only as
    // namesakes.
    EXPECT_EQ(dupes("x000000001", true, true), (std::vector<std::string>{"1@-1001", "2@-1001"}));
    // Without subfolders only Y itself is searched, and it holds a single file.
    EXPECT_TRUE(dupes("y000000001", false).empty());

    file("3", "y000000001", "a.mkv", 4e9); // equal to 2: the first read stays
    EXPECT_EQ(dupes("x000000001"), std::vector<std::string>{"3@-1001"});
    // Same size, different hashes: kept apart; equal known hashes or one unknown: one content.
    file(FileSpec{"4", "x000000001", "b.mkv", 7, "2024", ".mkv", "active", sha_caption('a')});
    file(FileSpec{"5", "x000000001", "b.mkv", 7, "2024", ".mkv", "active", sha_caption('b')});
    EXPECT_EQ(dupes("x000000001"), std::vector<std::string>{"3@-1001"});
    file(FileSpec{"6", "x000000001", "b.mkv", 7, "2024", ".mkv", "active", sha_caption('b')});
    file(FileSpec{"7", "x000000001", "b.mkv", 7, "2024", ".mkv"});
    // File 6 has the same hash as 5, and 7 has no hash, which does not rule out equal content.
    // Files 4 and 5 have different known hashes, so both stay.
    EXPECT_EQ(dupes("x000000001"), (std::vector<std::string>{"3@-1001", "7@-1001", "6@-1001"}));
    // The sha256 column wins over the caption where it exists.
    db().exec("ALTER TABLE files ADD COLUMN sha256 TEXT");
    // File 6 now has hash c in the column against b in its caption, so it no longer equals 5 and
    // leaves the list. The other rows have NULL there and still use their captions, otherwise 4
    // and 5 would no longer be kept apart.
    db().exec("UPDATE files SET sha256 = '" + std::string(64, 'c') + "' WHERE message_id = '6'");
    EXPECT_EQ(dupes("x000000001"), (std::vector<std::string>{"3@-1001", "7@-1001"}));
}

TEST_F(Duplicates, NamesakesOfOtherSizesAreOnlySameNameAndAMessageListedTwiceIsOneFile)
{
    folder("a000000001", "0000000000", "a");
    folder("b000000001", "0000000000", "b");
    file("1", "a000000001", "poster.jpg", 10);
    file("2", "b000000001", "poster.jpg", 20);
    EXPECT_TRUE(dupes("0000000000").empty());
    EXPECT_EQ(dupes("0000000000", true, true), (std::vector<std::string>{"2@-1001", "1@-1001"}));

    // Two rows of one message exist only under the cipher (each write stores new tokens). Trashing "the
    // copy" would trash the message: it is never proposed.
    db().exec("DELETE FROM files");
    // The old rows were written without these keys, so they are cleared before the switch.
    m_index.keys = fresh_keys();
    for (int copy = 0; copy < 2; ++copy) {
        SQLite::Statement insert(
            db(),
            "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type,"
            " status) VALUES (?, ?, 5, 'x.mkv', 'a000000001', 'file', 'active')");
        // Encrypting anew in each round gives the two rows different stored text for the same
        // message 7. Binding one token twice would make them collide as the same channel and
        // message.
        insert.bind(1, storage::index::store_identifier(m_index.keys, "7").value());
        insert.bind(2, storage::index::store_identifier(m_index.keys, "-1001").value());
        insert.exec();
    }
    EXPECT_TRUE(dupes("0000000000").empty());
    // The pair is left out of the same-name list as well, because both rows lead to one message.
    EXPECT_TRUE(dupes("0000000000", true, true).empty());
}

TEST_F(Duplicates, SetsCountAsOneFileAndLoosePartsNever)
{
    folder("x000000001", "0000000000", "X");
    file("20", "x000000001", "V.mkv", 30); // read first: of two equal contents it stays
    for (int i = 1; i <= 3; ++i)
        file(std::to_string(10 + i), "x000000001", "V.mkv.00" + std::to_string(i), 10);
    // Two parts with equal name and size would look like copies, but without the rest of their set
    // they are not proposed.
    file("21", "x000000001", "L.mkv.005", 4); // loose part
    file("22", "x000000001", "L.mkv.005", 4);
    const auto found = dupes("x000000001");
    // The three parts of 10 add up to 30, the size of V.mkv, so the set is a copy of it. It is
    // reported once under its virtual id, not as three parts.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("qvmulti:", 0), 0u) << found[0];
    EXPECT_NE(found[0].find("@qvmulti"), std::string::npos);
}

TEST_F(TrashMarking, PairsRepeatsAndSets)
{
    folder("ab00000001", "0000000000", "X");
    folder("cd00000001", "ab00000001", "Y");
    // Odd numbers go to X and even ones to Y below it, so one call has to correct the counters of
    // two folders and of their ancestors.
    for (int i = 1; i <= 7; ++i)
        file(std::to_string(i), i % 2 ? "ab00000001" : "cd00000001", "f" + std::to_string(i), i);
    file(FileSpec{"8", "ab00000001", "old", 1, "2024", {}, "deleted"});
    file("31", "cd00000001", "S.mkv.001", 3);
    file("32", "cd00000001", "S.mkv.002", 3);
    settle();
    std::vector<FilePair> pairs;
    // Ten pairs name seven different messages. Files 1, 2 and 3 come twice and must count once; 8
    // is already deleted, so 6 rows change.
    for (const char* m : {"1", "2", "3", "1", "4", "5", "2", "6", "8", "3"})
        pairs.push_back({"-1001", m});
    auto marked = mark_files_deleted(index(), pairs);
    ASSERT_TRUE(marked.ok()) << marked.error().message;
    EXPECT_EQ(*marked, 6); // 8 was in the trash already
    expect_counters_exact();
    const std::string set = "qvmulti:" + storage::encode_token("cd00000001", "S.mkv");
    // A set counts by its rows here: two parts give 2, although one pair was passed.
    EXPECT_EQ(*mark_files_deleted(index(), {{"qvmulti", set}}), 2);
    EXPECT_EQ(*mark_files_deleted(index(), {{"qvmulti", set}}), 0); // gone: dropped, no failure
    EXPECT_EQ(*mark_files_deleted(index(), {}), 0);
    // Of nine active rows, 6 and then 2 were trashed, which leaves file 7.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
    expect_counters_exact();
}

TEST_F(TrashMarking, DuplicateRemovalTrashesRealCopies)
{
    // The index keeps one row per (channel, message), so every selected copy is a real Telegram message.
    folder("ab00000001", "0000000000", "X");
    file("2", "ab00000001", "b.mkv", 5);
    file("3", "ab00000001", "c.mkv", 5);
    file("4", "ab00000001", "keep.mkv", 5);
    settle();
    std::vector<std::int64_t> seen;
    // Message 2 is listed twice and 9 does not exist, so four pairs trash two files. The total
    // given to the callback is still the 4 pairs passed in.
    const auto done = delete_duplicates(index(),
                                        {{"-1001", "2"}, {"-1001", "3"}, {"-1001", "2"}, {"-1001", "9"}},
                                        [&](std::int64_t value, std::int64_t total, const std::string&) {
                                            EXPECT_EQ(total, 4);
                                            seen.push_back(value);
                                            // Thrown on every report, after the value is recorded.
                                            // The further values in `seen` and the successful
                                            // result show that a failing display neither stops the
                                            // removal nor undoes it.
                                            throw std::runtime_error("display broke");
                                        });
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(*done, 2);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
    EXPECT_EQ(*delete_duplicates(index(), {}), 0);
    expect_counters_exact();
}

TEST_F(TrashMarking, DuplicateRemovalRulesWithTheCipher)
{
    // With the cipher on every write stores new tokens, so one (channel, message) can have several rows.
    m_index.keys = fresh_keys();
    folder("ab00000001", "0000000000", "X");
    // Built after the keys are set, so that its rows are written with the same keys the look-ups
    // use later.
    storage::index::FileRowStore store(m_index.db_path, m_index.keys);
    const auto add = [&](const std::string& message, const std::string& name) {
        storage::index::FileRow row;
        row.message_id = message;
        row.channel_id = "-1001";
        row.file_name = name;
        row.parent_id = "ab00000001";
        row.peso = 5;
        ASSERT_TRUE(store.insert_file(row).ok());
    };
    const auto copy_as = [&](const std::string& message, const std::string& name) {
        // A second row of the pair: the newest row of the same reference, written with fresh tokens.
        const auto rowid = storage::index::find_file_rowids(db(), m_index.keys, "-1001", message).front();
        // Copying the whole row keeps parent, size and status, so only the two identifiers and the
        // name need rewriting. SELECT * leaves out the implicit rowid, so the insert gives the
        // copy a new one.
        db().exec("CREATE TEMP TABLE copy AS SELECT * FROM files WHERE rowid = " + std::to_string(rowid));
        SQLite::Statement set(db(), "UPDATE temp.copy SET message_id = ?, channel_id = ?, file_name = ?");
        set.bind(1, storage::index::store_identifier(m_index.keys, message).value());
        set.bind(2, storage::index::store_identifier(m_index.keys, "-1001").value());
        set.bind(3, name);
        set.exec();
        // The temporary table is dropped at once because the next call creates it again under the
        // same name on this connection.
        db().exec("INSERT INTO files SELECT * FROM temp.copy; DROP TABLE temp.copy");
    };
    add("1", "a.mkv");
    copy_as("1", "a.mkv"); // one reference, two rows of one name
    add("2", "b.mkv");     // one row
    add("3", "c.mkv");
    copy_as("3", "d.mkv"); // two rows, two names
    settle();
    const auto oldest = storage::index::find_file_rowids(db(), m_index.keys, "-1001", "1").front();
    std::vector<std::int64_t> seen;
    const auto done = delete_duplicates(
        index(),
        {{"-1001", "1"}, {"-1001", "1"}, {"-1001", "2"}, {"-1001", "3"}},
        [&](std::int64_t value, std::int64_t, const std::string&) { seen.push_back(value); });
    ASSERT_TRUE(done.ok()) << done.error().message;
    // Message 1 loses one of its two rows, since the rows share a name and one has to remain.
    // Message 2 loses its only row and message 3 both of its differently named rows, which makes 1
    // + 3.
    EXPECT_EQ(*done, 1 + 3);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 2, 3, 4}));
    EXPECT_EQ(storage::index::find_file_rowids(db(), m_index.keys, "-1001", "1"),
              std::vector<std::int64_t>{oldest});
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 1);
    // Five rows went in and four are left: one active and three deleted. The surplus row of
    // message 1 is therefore removed outright, because a trashed row would put the kept message in
    // the trash as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'deleted'"), 3);
    expect_counters_exact();
    // Renames find the cipher's rows too.
    EXPECT_TRUE(*rename_file(index(), "1", "-1001", "z.mkv"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE file_name = 'z.mkv'"), 1);
}

TEST_F(FmDeletes, FolderTreesAndBatches)
{
    folder("a000000001", "0000000000", "A");
    folder("b000000001", "a000000001", "B");
    folder("c000000001", "b000000001", "C");
    folder("d000000001", "0000000000", "D");
    folder("e000000001", "0000000000", "E");
    file("1", "a000000001", "1", 10);
    file("2", "b000000001", "2", 20);
    file("3", "c000000001", "3", 30);
    file("4", "d000000001", "4", 40);
    file("5", "0000000000", "5", 50);
    settle();
    const auto root = delete_folder_recursive(index(), FolderId::root());
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().message, "Non puoi eliminare la Root.");
    // Deleting B takes C with it, so two folders and files 2 and 3 are marked.
    EXPECT_TRUE(*delete_folder_recursive(index(), FolderId{"b000000001"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE status = 'deleted'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'deleted'"), 2);
    expect_counters_exact();
    // A folder that is already in the trash gives false, not an error.
    EXPECT_FALSE(*delete_folder_recursive(index(), FolderId{"b000000001"}));
    // Ids are trimmed, and blanks, the root and repeats are dropped, leaving a000000001,
    // d000000001 and zz: 3 requested. The unknown zz is not an error, so 2 are deleted.
    const auto batch = delete_folders_recursive_batch(
        index(), {" a000000001 ", "", "0000000000", "d000000001", "a000000001", "zz"});
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->requested, 3);
    EXPECT_EQ(batch->deleted, 2);
    // Only A and D are marked now. B and C below A were trashed earlier and are not counted a
    // second time, nor are their files.
    EXPECT_EQ(batch->folders_marked, 2);
    EXPECT_EQ(batch->files_marked, 2);
    expect_counters_exact();
    EXPECT_TRUE(*delete_folder_recursive(index(), FolderId{"e000000001"})); // empty
    expect_counters_exact();
    // File 5 lies directly in the root and is the only active file left.
    EXPECT_EQ(count("SELECT subtree_files_active_count FROM folders WHERE id = '0000000000'"), 1);
}

TEST_F(FmDeletes, FilesAndSets)
{
    folder("a000000001", "0000000000", "A");
    file("1", "a000000001", "1", 10);
    file("11", "a000000001", "S.mkv.001", 3);
    file("12", "a000000001", "S.mkv.002", 3);
    settle();
    EXPECT_TRUE(*delete_file(index(), "1", "-1001"));
    EXPECT_FALSE(*delete_file(index(), "1", "-1001"));
    expect_counters_exact();
    const std::string set = "qvmulti:" + storage::encode_token("a000000001", "S.mkv");
    EXPECT_TRUE(*delete_file(index(), set, "qvmulti"));
    // Once its parts are trashed, the set's virtual id resolves to nothing, and that gives false
    // just as for a single file.
    EXPECT_FALSE(*delete_file(index(), set, "qvmulti"));
    expect_counters_exact();
}

TEST_F(FmDeletes, EmptyFolderScan)
{
    folder("a000000001", "0000000000", "A"); // holds a file deep down: not empty
    folder("b000000001", "a000000001", "B");
    file("1", "b000000001", "1", 1);
    folder("c000000001", "a000000001", "C"); // empty with two empty children
    folder("d000000001", "c000000001", "D");
    folder("e000000001", "c000000001", "E");
    folder("f000000001", "0000000000", "F");
    settle();
    const auto listed = list_empty_folders(index());
    ASSERT_TRUE(listed.ok());
    // Only the topmost folder of each empty tree is listed. D and E are empty too but appear
    // merely as the 2 empty descendants of C; A is out because file 1 lies in B below it.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "c000000001");
    EXPECT_EQ((*listed)[0].path, "A/C");
    EXPECT_EQ((*listed)[0].empty_descendants, 2);
    EXPECT_EQ((*listed)[1].id, "f000000001");
    // The third argument caps the list: two candidates exist and one comes back.
    EXPECT_EQ(list_empty_folders(index(), FolderId::root(), 1)->size(), 1u);
    file("2", "f000000001", "2", 1); // filled meanwhile: left out, no error
    settle();
    // An empty list deletes nothing, however it was built.
    const auto none = delete_empty_folders(index(), FolderId::root(), EmptyFolderSelection::of({}));
    EXPECT_EQ(none.requested, 0);
    EXPECT_TRUE(none.deleted_ids.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE status = 'deleted'"), 0);
    const auto done = delete_empty_folders(
        index(), FolderId::root(), EmptyFolderSelection::of({"f000000001", "c000000001", "c000000001"}));
    // F has been filled since the listing and C is named twice, so of three ids only one request
    // remains.
    EXPECT_EQ(done.requested, 1);
    EXPECT_EQ(done.deleted_ids, std::vector<std::string>{"c000000001"});
    EXPECT_TRUE(done.errors.empty());
    // C goes with D and E, so three folders are marked while deleted_ids names just the topmost.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE status = 'deleted'"), 3);
    expect_counters_exact();
}

TEST_F(FmDeletes, EmptyFoldersRecheckInsideTheDeletingTransaction)
{
    folder("a000000001", "0000000000", "A"); // empty: the candidate
    folder("b000000001", "0000000000", "B");
    file("1", "b000000001", "1", 1);
    settle();
    // Another process moves file 1 into A right after the candidates were listed.
    bool moved = false;
    bool hook_ran = false;
    // The hook runs inside delete_empty_folders, between the listing and the deletion, and plays
    // the other process through a second connection to the same database.
    testing::set_after_empty_listing_hook([&] {
        hook_ran = true;
        SQLite::Database other(index().db_path.string(), SQLite::OPEN_READWRITE);
        // The write lock is held by the very thread that runs this hook, so waiting could not free
        // it. With a timeout of 0 the update fails at once.
        other.exec("PRAGMA busy_timeout = 0");
        try {
            moved = other.exec("UPDATE files SET parent_id = 'a000000001' WHERE message_id = '1'") > 0;
        } catch (const SQLite::Exception&) {
            moved = false; // the deleting transaction holds the write lock: the move waits for it
        }
    });
    const auto done = delete_empty_folders(index(), FolderId::root(), EmptyFolderSelection::all());
    // The hook holds references to locals of this test, so it must be cleared before they go out
    // of scope, or a later deletion would call it.
    testing::set_after_empty_listing_hook({});
    // Without this check `moved` would also be false if the hook had not run at all, and the test
    // would prove nothing.
    ASSERT_TRUE(hook_ran);
    EXPECT_TRUE(done.errors.empty());
    EXPECT_FALSE(moved) << "a move went in between the listing and the deletion";
    EXPECT_EQ(text("SELECT status FROM files WHERE message_id = '1'"), "active");
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '1'"), "b000000001");
    EXPECT_EQ(done.deleted_ids, std::vector<std::string>{"a000000001"});
    expect_counters_exact();
}

TEST_F(FmDeletes, AllTakesEveryCandidateBelowTheFolderOnly)
{
    folder("a000000001", "0000000000", "A");
    folder("b000000001", "a000000001", "B");
    folder("c000000001", "a000000001", "C");
    folder("d000000001", "0000000000", "D"); // empty, but outside A
    file("1", "a000000001", "1", 1);
    settle();
    // The start folder is not a candidate itself: A holds file 1, and only the empty folders below
    // it go.
    const auto done = delete_empty_folders(index(), FolderId{"a000000001"}, EmptyFolderSelection::all());
    EXPECT_EQ(done.deleted_ids, (std::vector<std::string>{"b000000001", "c000000001"}));
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = 'd000000001'"), "active");
    expect_counters_exact();
}

TEST_F(FmDeletes, EmptyTrashLiftsBesideANamesake)
{
    folder("a000000001", "0000000000", "A");
    // T is in the trash while its two children are still active. Emptying the trash removes T, so
    // they have to be lifted to the root, where the name A is already taken.
    folder("t000000001", "0000000000", "T", "deleted");
    folder("l000000001", "t000000001", "A");
    folder("m000000001", "t000000001", "A");
    settle();
    auto store = idx::TrashStore(index().db_path, idx::IdentifierKeys::off());
    ASSERT_TRUE(store.empty_trash().ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE parent_folders = '0000000000' AND name = 'A'"), 1);
    // The lifted folders are numbered one after the other, l000000001 as "A (2)" and m000000001 as
    // "A (3)". The stored path must change with name and parent, or it would still describe the
    // old place.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM folders WHERE name = 'A (2)' AND id = 'l000000001' AND path = 'A (2)'"),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'A (3)' AND id = 'm000000001'"), 1);
}

} // namespace
} // namespace qv::file_manager::test
