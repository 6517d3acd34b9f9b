// Cut and paste: preparation (nested items, groups, repeats), the strategies, stops, bound id batches and
// the conflict look-up before a paste.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/stop_token.h"
#include "file_manager/cut_paste.h"
#include "fm_fixture.h"
#include "statement_trace.h"
#include "storage/formats/multipart_group.h"

namespace qv::file_manager {
namespace {

using test::FileSpec;
using Kind = CutItem::Kind;

constexpr char kRoot[] = "0000000000";
constexpr char kA[] = "a000000001";
constexpr char kSub[] = "a000000002";
constexpr char kB[] = "b000000001";

// Folders are identified by id alone, so channel and name stay empty; files need the message and
// channel pair.
CutItem cut_folder(const std::string& id)
{
    return {Kind::folder, id, {}, {}};
}

CutItem cut_file(const std::string& message, const std::string& channel = "-1001")
{
    return {Kind::file, message, channel, {}};
}

// The helpers read the tables directly, so a test compares what the result reports with what the
// rows really hold. Rows are inserted without going through the code under test, so a test calls
// settle() once its rows are in place: paste() ends with an exact counter check, which would
// otherwise blame the move for the setup.
class CutPaste : public test::FmDb
{
protected:
    std::string parent_of(const std::string& message_id)
    {
        return text("SELECT parent_id FROM files WHERE message_id = '" + message_id + "'");
    }

    std::string name_of(const std::string& message_id)
    {
        return text("SELECT file_name FROM files WHERE message_id = '" + message_id + "'");
    }

    std::string folder_parent(const std::string& id)
    {
        return text("SELECT parent_folders FROM folders WHERE id = '" + id + "'");
    }

    /// movie.mkv.001 .. .003 (messages 31..33) in `parent`; returns the group's cut item.
    CutItem group_in(const std::string& parent)
    {
        for (int part = 1; part <= 3; ++part) {
            const std::string name = "movie.mkv.00" + std::to_string(part);
            file(FileSpec{std::to_string(30 + part),
                          parent,
                          name,
                          5,
                          "2024",
                          ".00" + std::to_string(part),
                          "active",
                          "fileName: " + name});
        }
        // The virtual id encodes the parent folder along with the base name, so it describes the
        // group only while the parts lie in that folder. An item built before a move that succeeds
        // must not be used again after it.
        return {Kind::file,
                std::string(storage::VIRTUAL_PREFIX) + storage::encode_token(parent, "movie.mkv"),
                "qvmulti",
                "movie.mkv"};
    }

    /// Root > A(a.mkv) > Sub(s.mkv); Root > B; b.mkv in the root.
    void tree()
    {
        folder(kA, kRoot, "A");
        folder(kSub, kA, "Sub");
        folder(kB, kRoot, "B");
        file("1", kA, "a.mkv");
        file("2", kSub, "s.mkv");
        file("3", kRoot, "b.mkv");
    }

    // Checks the folder counters after every paste, including refused, empty and failed ones. The
    // stop token here never fires and no progress callback is passed; the tests that need either
    // call run_cut_paste themselves.
    CutPasteResult paste(const std::vector<CutItem>& items,
                         const std::string& destination,
                         const std::string& strategy = "error")
    {
        auto result = run_cut_paste(index(), items, FolderId{destination}, strategy, StopToken{}, {});
        expect_counters_exact();
        return result;
    }
};

TEST_F(CutPaste, NestedItemsTravelWithTheirFolder)
{
    tree();
    const CutItem group = group_in(kRoot);
    settle();

    // Sub and file 1 both lie under A, which is cut too, so they are dropped as nested and travel
    // with A. That leaves A, b.mkv and the group: 3 moved plus 2 skipped make up the 5 requested.
    const auto result = paste({cut_folder(kA), cut_folder(kSub), cut_file("1"), cut_file("3"), group}, kB);
    EXPECT_EQ(result.status, "completed");
    EXPECT_EQ(result.requested, 5);
    EXPECT_EQ(result.moved, 3); // A, b.mkv and the group as one unit
    EXPECT_EQ(result.folders, 1);
    EXPECT_EQ(result.files, 2);
    EXPECT_EQ(result.skipped, 2);
    EXPECT_EQ(result.details.skipped_nested_folders, 1);
    EXPECT_EQ(result.details.skipped_nested_files, 1);
    // Counts the file items left after the nested one is dropped, with the group as one: b.mkv and
    // the group give 2, although four rows change folder.
    EXPECT_EQ(result.details.expanded_files, 2);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(folder_parent(kA), kB);
    // Sub keeps A as its parent. Moving it on its own as well would have flattened the tree into
    // B.
    EXPECT_EQ(folder_parent(kSub), kA);
    EXPECT_EQ(parent_of("1"), kA);
    EXPECT_EQ(parent_of("3"), kB);
    for (const char* part : {"31", "32", "33"})
        EXPECT_EQ(parent_of(part), kB) << part;
    // Compared as text, so key names and key order both count. The order is not alphabetical,
    // hence to_json() has to build on a JSON type that keeps insertion order.
    EXPECT_EQ(
        result.to_json().dump(),
        R"({"status":"completed","requested":5,"moved":3,"folders":1,"files":2,"skipped":2,"errors":[],)"
        R"("details":{"skipped_nested_folders":1,"skipped_nested_files":1,"expanded_files":2,"folders":1}})");
}

TEST_F(CutPaste, GroupWithAClashingPartGoesWholeOrStaysWhole)
{
    folder(kB, kRoot, "B");
    const CutItem group = group_in(kRoot);
    file("9", kB, "movie.mkv.002"); // only the second part's name is taken
    settle();

    // The cases share one database and run in sequence. "error" and "skip" leave the group in the
    // root, so the next case starts from the same state; "rename" has to be last because it moves
    // the parts and outdates the virtual id in `group`.
    const struct
    {
        const char* strategy;
        std::int64_t moved;
        std::int64_t skipped;
        std::size_t errors;
        const char* parent;
        const char* first_name;
    } cases[] = {
        {"error", 0, 0, 1, kRoot, "movie.mkv.001"},
        {"skip", 0, 1, 0, kRoot, "movie.mkv.001"},
        {"rename", 1, 0, 0, kB, "movie (2).mkv.001"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.strategy);
        const auto result = paste({group}, kB, c.strategy);
        EXPECT_EQ(result.status, "completed");
        EXPECT_EQ(result.moved, c.moved);
        EXPECT_EQ(result.skipped, c.skipped);
        ASSERT_EQ(result.errors.size(), c.errors);
        if (c.errors > 0) {
            // rfind with position 0 is a prefix test: the message must start with the item's id,
            // channel and name, while the reason after the colon is left open.
            EXPECT_EQ(result.errors.front().rfind("file ('" + group.id + "', 'qvmulti', 'movie.mkv'): ", 0),
                      0u)
                << result.errors.front();
        }
        for (const char* part : {"31", "32", "33"})
            EXPECT_EQ(parent_of(part), c.parent) << part; // never split over two folders
        // The free number goes into the shared base name, ahead of ".mkv", and the part suffix
        // stays last. All parts thus keep one base name and still form a group.
        EXPECT_EQ(name_of("31"), c.first_name);
    }
}

TEST_F(CutPaste, StrategiesMeetNamesakes)
{
    tree();
    folder("b000000002", kB, "A"); // B already holds an "A"
    file("4", "b000000002", "x.mkv");
    file("5", kB, "b.mkv");
    settle();

    // "skip" leaves folders to the backend's clash refusal and the same-named file in place.
    auto result = paste({cut_folder(kA), cut_file("3")}, kB, "skip");
    // A refused item does not fail the paste: the status stays "completed", the folder clash shows
    // up in errors and the file in skipped.
    EXPECT_EQ(result.status, "completed");
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.skipped, 1);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors.front(),
              "folder a000000001: Nella destinazione esiste gia' una cartella chiamata 'A'. Scegli Annulla, "
              "Rinomina automaticamente o Merge esplicito.");
    EXPECT_EQ(folder_parent(kA), kRoot);
    EXPECT_EQ(parent_of("3"), kRoot);

    // "merge" merges the folder and gives the file a free name.
    result = paste({cut_folder(kA), cut_file("3")}, kB, "merge");
    // The first paste moved nothing, so the same two items can be pasted again from the same
    // starting state. A merged folder counts as one move.
    EXPECT_EQ(result.moved, 2);
    EXPECT_TRUE(result.errors.empty());
    // Merging puts the content of A into the "A" that B already holds, so a.mkv ends up under
    // b000000002 and not under the id of the cut folder.
    EXPECT_EQ(parent_of("1"), "b000000002");
    EXPECT_EQ(parent_of("3"), kB);
    EXPECT_EQ(name_of("3"), "b (2).mkv");
}

TEST_F(CutPaste, EmptyRepeatedAndFailedPreparations)
{
    tree();
    file(FileSpec{"7", kA, "gone.mkv", 1, "2024", ".mkv", "deleted"});
    settle();

    // A trashed file, an unknown message, the root and a blank id all drop out during preparation.
    // With nothing left the status is "empty", which differs from "failed".
    auto result = paste({cut_file("7"), cut_file("404"), cut_folder(kRoot), cut_folder("")}, kB);
    EXPECT_EQ(result.status, "empty");
    EXPECT_EQ(result.moved, 0);

    // The repeat is dropped before the move, so file 3 is moved once and expanded_files is 1.
    result = paste({cut_file("3"), cut_file("3")}, kB);
    EXPECT_EQ(result.status, "completed");
    EXPECT_EQ(result.moved, 1);
    EXPECT_EQ(result.details.expanded_files, 1);

    // A group missing a part fails the whole paste before any move.
    const CutItem group = group_in(kRoot);
    // Parts 1 and 3 stay active, so the group still exists but has a gap. The update bypasses the
    // counters, hence the second settle().
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '32'");
    settle();
    result = paste({cut_folder(kA), group}, kB);
    EXPECT_EQ(result.status, "failed");
    EXPECT_EQ(result.moved, 0);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors.front(), "Gruppo multipart non trovato o incompleto: movie.mkv");
    // A comes first in the list and could have moved on its own. That it stays shows that the
    // group is checked in the preparation, not when its turn comes.
    EXPECT_EQ(folder_parent(kA), kRoot);
}

TEST_F(CutPaste, StopIsSeenBeforeTheNextMove)
{
    folder(kB, kRoot, "B");
    std::vector<CutItem> items;
    for (int i = 1; i <= 10; ++i) {
        file(std::to_string(100 + i), kRoot, "f" + std::to_string(i) + ".mkv");
        items.push_back(cut_file(std::to_string(100 + i)));
    }
    settle();
    StopSource stop;
    std::vector<std::string> messages;
    // The callback runs on each progress message and asks for the stop when move 4 is announced.
    // Move 4 still finishes, since the token is looked at between moves: 4 files are in B and 6
    // stay in the root.
    const auto result = run_cut_paste(
        index(), items, FolderId{kB}, "error", stop.token(), [&](auto done, auto total, const auto& text) {
            messages.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + text);
            if (text == "Sposto file 4/10...")
                stop.request_stop(); // while the fourth move runs
        });
    EXPECT_EQ(result.status, "canceled");
    EXPECT_EQ(result.moved, 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE parent_id = 'b000000001'"), 4);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "0/10 Sposto file 1/10...");
    // The last message gives the number actually moved, so a canceled run ends on 4/10.
    EXPECT_EQ(messages.back(), "4/10 Spostati 4/10");
    expect_counters_exact();
}

/// The most parameters any statement bound while it lived.
class BoundParameters
{
public:
    int most() const
    {
        std::lock_guard lock(m_mutex);
        return m_most;
    }

private:
    mutable std::mutex m_mutex;
    int m_most = 0;
    // Declared last so that it is built after the mutex and the maximum its callback uses, and
    // destroyed before them. Moving it up would let the callback touch members that do not exist
    // yet or any more.
    test::StatementTrace m_trace{[this](sqlite3_stmt* statement, const char*) {
        // SQLite returns the highest parameter index, which for plain "?" placeholders equals
        // their number.
        const int count = sqlite3_bind_parameter_count(statement);
        std::lock_guard lock(m_mutex);
        m_most = std::max(m_most, count);
    }};
};

TEST_F(CutPaste, NineHundredFoldersBindAtMost450IdsPerStatement)
{
    folder(kB, kRoot, "B");
    std::vector<CutItem> items;
    for (int i = 1; i <= 900; ++i) {
        const std::string id = test::make_id('c', i);
        // The first and the last share a name: the duplicate look-up spans its batches.
        folder(id, kRoot, i == 900 ? std::string("c1") : "c" + std::to_string(i));
        if (i % 2 == 0)
            folder(test::make_id('d', i), id, "child");
        items.push_back(cut_folder(id));
    }
    // This is the child of folder 900, which is cut as well, so it is the one nested folder
    // expected below.
    items.push_back(cut_folder(test::make_id('d', 900)));
    settle();
    release_thread_connection(); // the next connections carry the trace
    BoundParameters bound;

    const auto conflicts = paste_move_conflicts(index(), items, FolderId{kB});
    // B is empty, so the only clash is inside the selection: c900 carries the name "c1". The later
    // of the two is reported as the source.
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_TRUE(conflicts.front().same_batch);
    EXPECT_EQ(conflicts.front().source_id, test::make_id('c', 900));
    // Stopped before the first move: the preparation ran over all of them, nothing moved.
    StopSource stop;
    stop.request_stop();
    const auto result = run_cut_paste(index(), items, FolderId{kB}, "error", stop.token(), {});
    release_thread_connection();
    EXPECT_EQ(result.status, "canceled");
    EXPECT_EQ(result.details.folders, 900);
    EXPECT_EQ(result.details.skipped_nested_folders, 1);
    EXPECT_EQ(result.moved, 0);
    // The lower bound proves that the trace saw the large batches. Without it, a trace attached to
    // no connection would report 0 and pass the upper limit.
    EXPECT_GT(bound.most(), 300);
    EXPECT_LE(bound.most(), 450);
}

TEST_F(CutPaste, ConflictsBeforeAPaste)
{
    tree();
    folder("c000000001", kRoot, "Twin");
    folder("c000000002", kSub, "Twin");
    folder("b000000002", kB, "A");
    file("5", kB, "b.mkv");
    file("6", kB, "movie.mkv.003");
    const CutItem group = group_in(kRoot);
    settle();

    // The Twin below Sub is nested in A, yet it is still reported against the Twin from the root,
    // so this look-up compares nested items too.
    const auto conflicts = paste_move_conflicts(index(),
                                                {cut_folder(kA),
                                                 cut_folder("c000000001"),
                                                 cut_folder("c000000002"),
                                                 cut_file("3"),
                                                 cut_file("5"),
                                                 group},
                                                FolderId{kB});
    // Flattens each conflict to one line, taking the existing id from the field that fits its
    // kind. For the group it is the clashing part, movie.mkv.003, that is named, not the group.
    std::vector<std::string> seen;
    for (const auto& c : conflicts)
        seen.push_back(c.kind + " " + c.source_name + (c.same_batch ? " same" : "") + " -> " +
                       (c.kind == "folder" ? c.existing_id : c.existing_message_id));
    // b.mkv (5) already lies in B: no clash for it.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"folder A -> b000000002",
                                        "folder Twin same -> c000000001",
                                        "file b.mkv -> 5",
                                        "file movie.mkv.003 -> 6"}));
}

} // namespace
} // namespace qv::file_manager
