// Folder and file moves: conflict reports, the strategies, whole-set moves, paths and counters.

#include <string>
#include <vector>

#include "file_manager/moves.h"
#include "fm_fixture.h"
#include "storage/formats/multipart_group.h"

namespace qv::file_manager {
namespace {

using test::FileSpec;

class FmMoves : public test::FmDb
{
protected:
    // Looks the row up by message id without the channel, so the ids within one test must be
    // unique across channels.
    std::string parent_of(const std::string& message_id)
    {
        return text("SELECT parent_id FROM files WHERE message_id = '" + message_id + "'");
    }

    std::string name_of(const std::string& message_id)
    {
        return text("SELECT file_name FROM files WHERE message_id = '" + message_id + "'");
    }

    // Root > A(a1) > B(a2) > C(a3); Root > D(d1) holding another "B" (d2). Files in B and C.
    void tree()
    {
        // The second "B" makes D a conflicting destination for the first one. With a file in B and
        // another in C, moving B has to carry a subtree count of 2.
        folder("a000000001", "0000000000", "A");
        folder("a000000002", "a000000001", "B");
        folder("a000000003", "a000000002", "C");
        folder("d000000001", "0000000000", "D");
        folder("d000000002", "d000000001", "B");
        file("1", "a000000002", "one.mkv", 10);
        file("2", "a000000003", "two.mkv", 20);
        settle();
    }
};

TEST_F(FmMoves, FolderMoveRejectionsAndNoOp)
{
    tree();

    // Each row breaks one rule. C lies two levels below A, so the subfolder check has to look
    // further than direct children. Only the last row depends on the strategy: "ask" refuses a
    // namesake instead of resolving it.
    const struct
    {
        const char* folder;
        const char* destination;
        const char* error;
    } refusals[] = {
        {"0000000000", "a000000001", "Non puoi spostare la Root."},
        {"a000000001", "a000000001", "Destinazione uguale alla sorgente."},
        {"a000000001", "a000000003", "Non puoi spostare una cartella dentro una sua sottocartella."},
        {"ffffffffff", "d000000001", "Cartella sorgente non trovata."},
        {"a000000003", "eeeeeeeeee", "Cartella destinazione non trovata."},
        {"a000000002",
         "d000000001",
         "Nella destinazione esiste gia' una cartella chiamata 'B'. Scegli Annulla, Rinomina automaticamente "
         "o "
         "Merge esplicito."},
    };

    for (const auto& r : refusals) {
        const auto moved = move_folder(index(), FolderId{r.folder}, FolderId{r.destination}, "ask");
        ASSERT_FALSE(moved.ok()) << r.folder;
        EXPECT_EQ(moved.error().message, r.error);
    }
    // An unknown strategy is an error that quotes the value; it does not fall back to a default.
    EXPECT_EQ(move_folder(index(), FolderId{"a000000002"}, FolderId{"d000000001"}, "bogus").error().message,
              "Strategia conflitto non supportata: bogus");
    // Folder rows keep their parent id in parent_folders, whereas file rows use parent_id. After
    // all the refusals B is still under A.
    EXPECT_EQ(text("SELECT parent_folders FROM folders WHERE id = 'a000000002'"), "a000000001");

    // To its own parent: its id back, nothing written.
    db().exec("UPDATE folders SET path = 'stale' WHERE id = 'a000000002'");
    // Rebuilding the path would have turned the planted value into "A/B", so its survival shows
    // that the row was left alone.
    const auto same = move_folder(index(), FolderId{"a000000002"}, FolderId{"a000000001"});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->value, "a000000002");
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 'a000000002'"), "stale");
}

TEST_F(FmMoves, FolderRenameMoveRebuildsPathsAndCounters)
{
    tree();
    // Joining onto this stored value would give "garbage/x/B (2)" for the moved folder, which the
    // path checks below would catch.
    db().exec("UPDATE folders SET path = 'garbage/x' WHERE id = 'd000000001'");
    const auto conflict = folder_move_conflict(index(), FolderId{"a000000002"}, FolderId{"d000000001"});
    // The Result wraps an optional: failing and finding no conflict are separate outcomes, so both
    // levels are tested before the value is read.
    ASSERT_TRUE(conflict.ok() && conflict->has_value());
    EXPECT_EQ((*conflict)->existing_id, "d000000002");
    EXPECT_EQ((*conflict)->source_parent_id, "a000000001");

    // The strategy is accepted with surrounding spaces and in any case.
    const auto moved = move_folder(index(), FolderId{"a000000002"}, FolderId{"d000000001"}, " Rename ");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(moved->value, "a000000002");
    EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'a000000002'"), "B (2)");
    // Built from the names, whatever the destination's stored path says.
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 'a000000002'"), "D/B (2)");
    // C did not move itself, but its path contains the name of its parent and has to be rewritten
    // with it.
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = 'a000000003'"), "D/B (2)/C");
    // Both files leave with B, one directly in it and one in C, so D goes from 0 to 2 and A from 2
    // to 0.
    EXPECT_EQ(text("SELECT subtree_files_active_count FROM folders WHERE id = 'd000000001'"), "2");
    EXPECT_EQ(text("SELECT subtree_files_active_count FROM folders WHERE id = 'a000000001'"), "0");
    expect_counters_exact();

    // A namesake sharing its parent is a conflict for a move "into" that parent: renamed in place.
    folder("d000000003", "d000000001", "B");
    folder("d000000004", "d000000001", "B");
    settle();
    // Moving to the own parent is a no-op only while no sibling shares the name. Here others do,
    // and since "B (2)" was taken by the first move the next free name is "B (3)".
    const auto in_place = move_folder(index(), FolderId{"d000000004"}, FolderId{"d000000001"}, "rename");
    ASSERT_TRUE(in_place.ok());
    EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'd000000004'"), "B (3)");
    // The oldest namesake answers the conflict check.
    EXPECT_EQ((*folder_move_conflict(index(), FolderId{"d000000003"}, FolderId{"d000000001"}))->existing_id,
              "d000000002");
    expect_counters_exact();
}

TEST_F(FmMoves, FileStrategies)
{
    folder("a000000001", "0000000000", "A");
    folder("b000000001", "0000000000", "B");
    folder("c000000001", "0000000000", "C", "deleted");

    // "allow" lets two files share a name, "salta" succeeds without moving, "rename" numbers the
    // file, and "cancel" is an error. The number goes before the extension; "README" has none, and
    // the leading dot of ".profile" does not start one, so there it goes at the end.
    const struct
    {
        const char* name;
        const char* strategy;
        bool ok;
        bool moved;
        const char* final_name;
    } cases[] = {
        {"a.txt", "allow", true, true, "a.txt"},
        {"b.txt", "salta", true, false, "b.txt"},
        {"c.txt", "rename", true, true, "c (2).txt"},
        {"README", "rename", true, true, "README (2)"},
        {".profile", "rename", true, true, ".profile (2)"},
        {"d.txt", "cancel", false, false, "d.txt"},
    };

    // Every case uses two ids, the source first: 101 and 102, then 103 and 104. The third case,
    // c.txt, therefore has source 105, which the ext check after the loop relies on.
    int id = 100;
    for (const auto& c : cases) {
        const std::string source = std::to_string(++id);
        const std::string existing = std::to_string(++id);
        file(FileSpec{
            source, "a000000001", c.name, 3, "2024", "", "active", std::string("fileName: ") + c.name});
        file(existing, "b000000001", c.name);
        settle();
        const auto moved = move_file(index(), source, "-1001", FolderId{"b000000001"}, c.strategy);
        ASSERT_EQ(moved.ok(), c.ok) << c.name;
        // Reading the value is valid only on success. Skipping is a success holding false, while a
        // refusal carries the message.
        if (moved.ok())
            EXPECT_EQ(*moved, c.moved) << c.name;
        else
            EXPECT_EQ(moved.error().message,
                      std::string("Nella destinazione esiste gia' un file chiamato '") + c.name +
                          "'. Scegli Annulla, Rinomina automaticamente o Salta presenti.");
        EXPECT_EQ(parent_of(source), c.moved ? "b000000001" : "a000000001") << c.name;
        EXPECT_EQ(name_of(source), c.final_name) << c.name;
        // The name inside the caption follows the final file name, and the label before it keeps
        // its spelling.
        EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '" + source + "'"),
                  std::string("fileName: ") + c.final_name);
    }
    // The row was inserted with an empty ext; the rename filled it in from the new name.
    EXPECT_EQ(text("SELECT ext FROM files WHERE message_id = '105'"), ".txt");
    // The moved file and the one already there both remain, since "allow" replaces nothing.
    EXPECT_EQ(text("SELECT COUNT(*) FROM files WHERE parent_id = 'b000000001' AND file_name = 'a.txt'"), "2");

    // A destination that is no active folder is refused, as for folders.
    file("200", "a000000001", "e.txt");
    settle();
    // A deleted folder and an id without a row get the same answer.
    for (const char* destination : {"c000000001", "ffffffffff"}) {
        const auto moved = move_file(index(), "200", "-1001", FolderId{destination});
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().message, "Cartella destinazione non trovata.");
    }
    EXPECT_EQ(parent_of("200"), "a000000001");
    // Checked apart from the folder strategies, with a message of its own.
    EXPECT_EQ(move_file(index(), "200", "-1001", FolderId{"b000000001"}, "merged").error().message,
              "Strategia conflitto file non supportata: merged");
    expect_counters_exact();
}

TEST_F(FmMoves, MultipartGroupMovesWhole)
{
    folder("a000000001", "0000000000", "A");
    folder("b000000001", "0000000000", "B");
    file(FileSpec{"1", "a000000001", "Film.mkv.001", 5, "2024", ".001", "active", "FileName: Film.mkv.001"});
    file(FileSpec{"2", "a000000001", "Film.mkv.002", 5, "2024", ".002", "active", "FileName: Film.mkv.002"});
    file("9", "b000000001", "Film.mkv.002"); // a stranger's lone part
    settle();
    // The id of a set is built from its folder and logical name, not from a message id. It
    // therefore stops resolving once the set has moved or been renamed.
    const std::string id =
        std::string(storage::VIRTUAL_PREFIX) + storage::encode_token("a000000001", "Film.mkv");

    // Only the .002 part clashes, but the set is treated as one: the .001 part, whose name is
    // free, must not move alone. "error" gives a failed Result, "skip" a successful one holding
    // false.
    for (const char* strategy : {"error", "skip"}) {
        const auto moved = move_file(index(), id, "qvmulti", FolderId{"b000000001"}, strategy);
        if (std::string(strategy) == "error")
            EXPECT_FALSE(moved.ok());
        else
            EXPECT_FALSE(*moved);
        EXPECT_EQ(parent_of("1"), "a000000001") << strategy;
        EXPECT_EQ(parent_of("2"), "a000000001") << strategy;
    }
    // "rename" gives the set one free logical name checked against every part name.
    file("8", "b000000001", "Film (2).mkv.001");
    settle();
    // "Film (2)" is ruled out by one stored .001 part even though its .002 is free, so both parts
    // become "Film (3)".
    const auto renamed = move_file(index(), id, "qvmulti", FolderId{"b000000001"}, "rename");
    ASSERT_TRUE(renamed.ok()) << renamed.error().message;
    EXPECT_TRUE(*renamed);
    EXPECT_EQ(name_of("1"), "Film (3).mkv.001");
    EXPECT_EQ(name_of("2"), "Film (3).mkv.002");
    EXPECT_EQ(parent_of("1"), "b000000001");
    EXPECT_EQ(parent_of("2"), "b000000001");
    // The caption of a part keeps the part's ending, here .002.
    EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '2'"), "FileName: Film (3).mkv.002");
    expect_counters_exact();

    // A set that is gone moves nothing and raises nothing.
    const auto gone = move_file(index(), id, "qvmulti", FolderId{"a000000001"});
    // The id still names folder A, which the set has left, so no parts are found. The result is a
    // success holding false.
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(*gone);
}

TEST_F(FmMoves, BatchTakesTypedPairs)
{
    folder("a000000001", "0000000000", "A");
    // The same channel is stored in two forms, here with the -100 prefix and below without it. The
    // typed id 1234567890 has to find both.
    file(FileSpec{"5", "0000000000", "x.bin", 1, "2024", "", "active", {}, "-1001234567890"});
    file(FileSpec{"6", "0000000000", "y.bin", 1, "2024", "", "active", {}, "1234567890"}); // bare form
    settle();
    const std::vector<std::pair<MessageId, ChannelId>> pairs = {{MessageId{5}, ChannelId{1234567890}},
                                                                {MessageId{6}, ChannelId{1234567890}},
                                                                {MessageId{7}, ChannelId{1234567890}}};
    // Message 7 has no row. It is passed over without failing the batch, so three pairs give a
    // count of 2.
    EXPECT_EQ(move_files_batch(index(), pairs, FolderId{"a000000001"}), 2);
    EXPECT_EQ(parent_of("6"), "a000000001");
    EXPECT_EQ(move_files_batch(index(), {}, FolderId{"a000000001"}), 0);
    expect_counters_exact();
}

} // namespace
} // namespace qv::file_manager
