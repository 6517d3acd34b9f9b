// Folder merges: identical copies leave the index, namesake subfolders merge, paths and counters follow.

#include <set>
#include <string>

#include "file_manager/folder_merge.h"
#include "file_manager/moves.h"
#include "fm_fixture.h"

namespace qv::file_manager {
namespace {

using test::FileSpec;

// Each test starts with two folders under the root, the source "Show" (s000000001) and the target
// "Show (2010)" (t000000001), so the names differ while the series may be the same.
class FolderMerge : public test::FmDb
{
protected:
    void SetUp() override
    {
        // Must run first: it creates the tables and opens the connection that db() dereferences on
        // the next lines.
        FmDb::SetUp();
        db().exec("ALTER TABLE files ADD COLUMN sha256 TEXT");
        folder("s000000001", "0000000000", "Show");
        folder("t000000001", "0000000000", "Show (2010)");
    }

    // Writes a row through file() and then sets its hash in a second statement, because FileSpec
    // has no field for sha256. An empty sha becomes NULL, while an empty caption is stored as "".
    // The update selects by message_id alone, so ids must be unique within a test.
    void hashed(const std::string& message_id,
                const std::string& parent,
                const std::string& name,
                const std::string& sha,
                const std::string& caption = {})
    {
        file(FileSpec{message_id, parent, name, 4, "2024", "", "active", caption});
        SQLite::Statement set(db(), "UPDATE files SET sha256 = ? WHERE message_id = ?");
        bind(set, 1, sha.empty() ? test::Text{} : test::Text{sha});
        set.bind(2, message_id);
        set.exec();
    }
};

TEST_F(FolderMerge, IdenticalCopiesLeaveTheIndex)
{
    // Each case puts one file of the same name on both sides. The source copy is dropped only when
    // both hashes are present and equal, ignoring case and outer blanks ("ABC" matches "abc ").
    // For part names the captions must also agree on the Multipart identity: m1 against m2 keeps
    // both rows although the hashes match.
    const struct
    {
        const char* name;
        const char* source_sha;
        const char* target_sha;
        const char* source_caption;
        const char* target_caption;
        bool dropped;
    } cases[] = {
        {"a.mkv", "ABC", "abc ", "", "", true},
        {"b.mkv", "abc", "def", "", "", false},
        {"c.mkv", "", "", "", "", false},
        {"d.mkv.001", "abc", "abc", "Multipart: m1\nPart: 1/2", "Multipart: m1\nPart: 1/2", true},
        {"e.mkv.001", "abc", "abc", "Multipart: m1\nPart: 1/2", "Multipart: m2\nPart: 1/2", false},
        {"f.mkv.001", "abc", "abc", "", "", false}, // parts without an identity
    };

    // Ids are handed out in pairs, source then target: 101 and 102 for a.mkv, up to 111 and 112
    // for f.mkv.001. The checking loop restarts at 100 and must count in the same order.
    int id = 100;
    for (const auto& c : cases) {
        hashed(std::to_string(++id), "s000000001", c.name, c.source_sha, c.source_caption);
        hashed(std::to_string(++id), "t000000001", c.name, c.target_sha, c.target_caption);
    }
    settle();
    MergeStats stats;
    const auto merged =
        merge_folder_into(index(), FolderId{"s000000001"}, FolderId{"t000000001"}, true, &stats);
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    EXPECT_EQ(merged->value, "t000000001");
    id = 100;
    int dropped = 0;
    for (const auto& c : cases) {
        const std::string source = std::to_string(++id);
        const std::string target = std::to_string(++id);
        // A dropped copy loses its row altogether; it is not merely marked deleted, as the source
        // folder is further down.
        EXPECT_EQ(text("SELECT COUNT(*) FROM files WHERE message_id = '" + source + "'"),
                  c.dropped ? "0" : "1")
            << c.name;
        EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '" + target + "'"), "t000000001");
        // A surviving source file moves even though the target already holds its name, so two rows
        // named b.mkv end up side by side.
        if (!c.dropped) {
            EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '" + source + "'"), "t000000001");
        }
        dropped += c.dropped ? 1 : 0;
    }
    EXPECT_EQ(stats.hard_deleted_duplicate_files, dropped);
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = 's000000001'"), "deleted");
    expect_counters_exact();
}

TEST_F(FolderMerge, SubfoldersMergeOrMoveAndPathsFollow)
{
    folder("s000000002", "s000000001", "Season 1");
    folder("s000000003", "s000000001", "Extras");
    folder("s000000004", "s000000003", "Deep");
    folder("t000000002", "t000000001", "Season 1");
    file("1", "s000000002", "Show - S01E01.mkv");
    file("2", "s000000004", "bonus.mkv");
    file("3", "s000000001", "trashed.mkv");
    // Trashed before settle(), so the recount already leaves this file out when the merge starts.
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '3'");
    settle();

    const auto merged = merge_folder_into(index(), FolderId{"s000000001"}, FolderId{"t000000001"});
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '1'"), "t000000002");
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = 's000000002'"), "deleted");
    // Extras has no namesake in the target, so its own row is reparented and keeps its id. Deep
    // keeps its parent and only its path has to change.
    EXPECT_EQ(text("SELECT parent_folders FROM folders WHERE id = 's000000003'"), "t000000001");
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 's000000004'"), "Show (2010)/Extras/Deep");
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 't000000002'"), "Show (2010)/Season 1");
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '3'"), "s000000001"); // trash stays
    // The two are file 1, now in t000000002, and file 2, two levels down in Deep.
    EXPECT_EQ(text("SELECT subtree_files_active_count FROM folders WHERE id = 't000000001'"), "2");
    expect_counters_exact();
}

TEST_F(FolderMerge, SeriesRenamingOnTheWay)
{
    folder("s000000002", "s000000001", "Season 1");
    folder("t000000002", "t000000001", "Season 1");
    folder("s000000003", "s000000001", "Extras");
    // Renaming the prefix would give file 1 the name that file 2 already has. Their hashes differ,
    // so neither is dropped and file 1 gets " (2)" before the extension.
    hashed("1", "s000000001", "Show - S01E01.mkv", "aa");
    hashed("2", "t000000001", "Show (2010) - S01E01.mkv", "bb");
    hashed("3", "s000000001", "Other - S01E05.mkv", "cc"); // a third series keeps its name
    hashed("4", "s000000002", "Show - S01E02.mkv", "dd", "FileName: Show - S01E02.mkv");
    // The name has no " - " after the series, yet the result gains one: "Show (2010) - 1x03.mkv".
    // Its folder moves as a whole, so files below a moved folder must be renamed too.
    hashed("5", "s000000003", "Show 1x03.mkv", "ee");
    settle();

    MergeOptions options;
    options.rename_series_file_prefixes = true;
    MergeStats stats;
    const auto merged =
        merge_folder_into(index(), FolderId{"s000000001"}, FolderId{"t000000001"}, options, &stats);
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    const auto name = [&](const char* message) {
        return text(std::string("SELECT file_name FROM files WHERE message_id = '") + message + "'");
    };
    EXPECT_EQ(name("1"), "Show (2010) - S01E01 (2).mkv");
    EXPECT_EQ(name("3"), "Other - S01E05.mkv");
    EXPECT_EQ(name("4"), "Show (2010) - S01E02.mkv");
    EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '4'"), "FileName: Show (2010) - S01E02.mkv");
    EXPECT_EQ(text("SELECT parent_id FROM files WHERE message_id = '4'"), "t000000002");
    EXPECT_EQ(name("5"), "Show (2010) - 1x03.mkv");
    // Files 1, 4 and 5 were renamed. File 1 counts here and again as the one collision.
    EXPECT_EQ(stats.renamed_files, 3);
    EXPECT_EQ(stats.renamed_name_collisions, 1);
    expect_counters_exact();
}

TEST_F(FolderMerge, RefusalsAndTheMoveStrategy)
{
    folder("s000000002", "s000000001", "Inner");

    // The messages are compared in full, so a change of wording breaks this test. An empty id is
    // reported as invalid, not as missing.
    const struct
    {
        const char* source;
        const char* target;
        const char* error;
    } refusals[] = {
        {"", "t000000001", "Cartella sorgente o destinazione non valida."},
        {"0000000000", "t000000001", "Non puoi fondere la root."},
        {"ffffffffff", "t000000001", "Cartella sorgente non trovata."},
        {"s000000001", "ffffffffff", "Cartella destinazione non trovata."},
        {"s000000001", "s000000002", "Non puoi fondere una cartella dentro una sua sottocartella."},
    };

    for (const auto& r : refusals) {
        const auto merged = merge_folder_into(index(), FolderId{r.source}, FolderId{r.target});
        ASSERT_FALSE(merged.ok()) << r.source;
        EXPECT_EQ(merged.error().message, r.error);
    }
    // Inside a transaction the same case only logs.
    MergeStats stats;
    std::set<std::string> touched;
    // This call gives the test no error to check; the refusal shows in the source folder staying
    // active.
    merge_folder_contents_in_conn(db(), index().keys, "s000000001", "s000000002", stats, touched);
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = 's000000001'"), "active");

    // A "merge" move into a destination holding a namesake answers with the namesake.
    folder("p000000001", "0000000000", "P");
    folder("p000000002", "p000000001", "Show");
    file("7", "s000000002", "x.mkv");
    settle();
    // P already holds a "Show", so the move turns into a merge: the source is trashed, the
    // returned id is that of p000000002, and Inner, which has no namesake there, moves below it.
    // Callers must go on with the returned id, not the one they passed.
    const auto moved = move_folder(index(), FolderId{"s000000001"}, FolderId{"p000000001"}, "merge");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(moved->value, "p000000002");
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 's000000002'"), "P/Show/Inner");
    EXPECT_EQ(text("SELECT status FROM folders WHERE id = 's000000001'"), "deleted");
    expect_counters_exact();
}

} // namespace
} // namespace qv::file_manager
