/*
 * Checks the bot's folder tree, a table of virtual and monitored nodes linked by parent id,
 * through the storage functions that edit and read it. A typical test builds a small tree with
 * create_virtual_folder and add_folder, edits it, then reads it back through node, child_ids or
 * layout. Later tests add rows to the folder index as well, since monitored contexts and public
 * names are looked up in both. The last two fork real processes that move nodes against each
 * other, so there it is the database's own locking that must keep the tree free of cycles.
 */
#include <map>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bot_index_fixture.h"
#include "storage/bot/bot_tree.h"
#include "support/must.h"

namespace qv::storage::bot {
namespace {

using qv::test::must;

class BotFolderTree : public test_support::BotIndexTest
{
protected:
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
    // GoogleTest doesn't allow that in a constructor.
    BotFolderTree() { EXPECT_TRUE(create_tables().ok()); }

    // An id with no row, or an empty one, comes back as an empty record and not as an error, so
    // tests can check for absence with node(id).empty().
    static BotFolderRecord node(const std::string& id) { return must(get_bot_folder_record(id)); }

    // Keeps the order the storage call returns, so a comparison with an expected vector checks the
    // sorting too. The default empty parent asks for the roots.
    static std::vector<std::string> child_ids(const std::string& parent = {})
    {
        std::vector<std::string> out;
        for (const auto& [id, _] : must(get_bot_folder_children(parent)))
            out.push_back(id);
        return out;
    }

    /// Every (id, parent) of the tree, to see that a refused edit changed nothing.
    static std::vector<std::pair<std::string, std::string>> layout()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Whole vectors are compared later, so two reads of an unchanged tree must also return the
        // records in the same order.
        for (const auto& record : must(get_all_bot_folder_records()))
            out.emplace_back(record.id, record.bot_parent_id);
        return out;
    }

    // Writes past the tree functions, to set up rows those functions would refuse or not store: a
    // parent loop, an unlisted node type, a stray parent.
    void bot_sql(const std::string& sql)
    {
        auto db = must(connect_bot_db());
        db->exec(sql);
    }
};

TEST_F(BotFolderTree, AddingOnAVirtualNodeKeepsItVirtualAndChangesOnlyNonBlankFields)
{
    // Names are trimmed and each inner run of blanks, tabs included, becomes one space.
    const auto box = must(create_virtual_folder("  Box   of\tfilms "));
    EXPECT_EQ(box.name, "Box of films");
    const auto inner = must(create_virtual_folder("Inner", box.id));
    ASSERT_TRUE(inner.id.starts_with(BOT_VIRTUAL_FOLDER_PREFIX));
    // The prefix takes 8 characters and 32 more follow it.
    EXPECT_EQ(inner.id.size(), 8U + 32U);
    must(set_folder_bot_settings(inner.id, std::string("Pub"), std::string("film")));

    // The id already belongs to a virtual node, so this updates it. Blank alias, media type and
    // parent leave the stored values alone: "Pub", "movie" and the box all survive, and only the
    // name changes.
    must(add_folder(inner.id, "Renamed", " ", "", ""));
    auto after = node(inner.id);
    EXPECT_EQ(after.bot_node_type, "virtual");
    EXPECT_EQ(after.bot_parent_id, box.id);
    EXPECT_EQ(after.name, "Renamed");
    EXPECT_EQ(after.alias, "Pub");
    EXPECT_EQ(after.media_type, "movie");

    must(add_folder(inner.id, "Renamed", " New ", "Serie", ""));
    after = node(inner.id);
    EXPECT_EQ(after.alias, "New");
    EXPECT_EQ(after.media_type, "series");
    // The display name follows the alias when there is one, even though the name is "Renamed".
    EXPECT_EQ(after.display_name, "New");
}

TEST_F(BotFolderTree, ReAddingAMonitoredFolderWithoutAVirtualParentPutsItAtTheRoot)
{
    const auto box = must(create_virtual_folder("Box"));
    must(add_folder("10", "Films", "", "movie", box.id));
    EXPECT_EQ(node("10").bot_parent_id, box.id);
    // For a monitored folder the parent is set anew on each call, so leaving it out moves "10" to
    // the root. The blank media type is still skipped and "movie" stays. A virtual node, by
    // contrast, keeps its parent in this case.
    must(add_folder("10", "Films"));
    EXPECT_EQ(node("10").bot_parent_id, "");
    EXPECT_EQ(node("10").media_type, "movie");

    // Puts "10" back under the box first, so that the root found below can only come from the call
    // that names "20" as parent.
    must(add_folder("10", "Films", "", "", box.id));
    must(add_folder("20", "Other"));
    must(add_folder("10", "Films", "", "", "20")); // a monitored parent is no parent
    EXPECT_EQ(node("10").bot_parent_id, "");
    // An id of blanks is an error, not a folder with an empty id.
    EXPECT_FALSE(add_folder("  ", "x").ok());
}

TEST_F(BotFolderTree, ChildrenOfAnIndexFolderIdAreTheRootsAndSiblingsKeepTheirOrder)
{
    must(add_folder("1", "beta"));
    must(add_folder("2", "Alpha"));
    must(add_folder("3", "zeta", "Aardvark"));
    const auto box = must(create_virtual_folder("Zoo"));
    must(add_folder("4", "inside", "", "", box.id));
    // Virtual nodes come first, which is why "Zoo" leads. Monitored ones follow by display name:
    // "3" sorts as its alias "Aardvark", not as "zeta", then "2" (Alpha) and "1" (beta).
    const std::vector<std::string> expected{box.id, "3", "2", "1"};
    EXPECT_EQ(child_ids(), expected);
    // "1" is a monitored folder and can't hold children in the tree, so asking for its children
    // gives the roots.
    EXPECT_EQ(child_ids("1"), expected);
    EXPECT_EQ(child_ids(box.id), std::vector<std::string>{"4"});
    const auto pairs = must(get_bot_folder_children());
    EXPECT_EQ(pairs[1].second, "Aardvark");
    EXPECT_EQ(must(get_bot_virtual_folder_children()).size(), 1U);
    // Four monitored folders, with "4" counted although it lies inside the box. The box itself is
    // not a folder record.
    EXPECT_EQ(must(get_all_folder_records()).size(), 4U);
    EXPECT_EQ(must(get_all_folders()).front(), (BotFolderPair{"3", "Aardvark"}));
}

TEST_F(BotFolderTree, MovesCheckTheirDestinationAndNeverCloseACycle)
{
    // Builds the chain A > B > C with "7" at the bottom, so that A has both a direct and a deeper
    // descendant to be moved into.
    const auto a = must(create_virtual_folder("A"));
    const auto b = must(create_virtual_folder("B", a.id));
    const auto c = must(create_virtual_folder("C", b.id));
    must(add_folder("7", "Leaf", "", "", c.id));

    EXPECT_EQ(must(move_bot_folder_nodes({"7"}, "7")), 1); // a monitored destination is the root
    EXPECT_EQ(node("7").bot_parent_id, "");
    // Puts "7" back under C, so that the snapshot below holds the full chain.
    must(move_bot_folder_nodes({"7"}, c.id));

    const auto before = layout();

    struct Refused
    {
        std::vector<std::string> ids;
        std::string destination;
        const char* message;
    };

    // A batch stands or falls as a whole. In {"7", A} to C, "7" alone would be fine, but C lies
    // below A, so neither may move. Moving B onto B has its own message, apart from the one for a
    // descendant.
    const std::vector<Refused> refused{
        {{"7"}, "botvirt_00000000000000000000000000000000", kBadDestination},
        {{"7"}, "7x", nullptr},
        {{b.id}, b.id, kMoveIntoItself},
        {{"7", a.id}, c.id, kMoveIntoDescendant},
        {{a.id}, b.id, kMoveIntoDescendant},
    };
    for (const auto& attempt : refused) {
        if (!attempt.message)
            continue;
        const auto moved = move_bot_folder_nodes(attempt.ids, attempt.destination);
        ASSERT_FALSE(moved.ok()) << attempt.destination;
        EXPECT_EQ(moved.error().code, ErrorCode::invalid_argument);
        EXPECT_EQ(moved.error().message, attempt.message);
        EXPECT_EQ(layout(), before) << "a refused move changed the tree";
    }
    // Ids without a node are skipped and not counted, so a batch of unknown or blank ids succeeds
    // with 0. With "nope" and "7" together the count is 1.
    EXPECT_EQ(must(move_bot_folder_nodes({"nope", "botvirt_x"}, a.id)), 0);
    EXPECT_EQ(must(move_bot_folder_nodes({" ", ""}, a.id)), 0);
    EXPECT_EQ(must(move_bot_folder_nodes({"nope", "7"}, a.id)), 1);
    EXPECT_EQ(node("7").bot_parent_id, a.id);
}

TEST_F(BotFolderTree, DeletingAVirtualNodeTakesEverythingBelowIt)
{
    const auto a = must(create_virtual_folder("A"));
    const auto b = must(create_virtual_folder("B", a.id));
    // The tree is now A holding "1" and B, and B holding "2", with "3" beside A at the root.
    must(add_folder("1", "One", "Uno", "", a.id));
    must(add_folder("2", "Two", "", "", b.id));
    must(add_folder("3", "Three"));

    // B is named and also lies below A, yet it counts once: A, B, "1" and "2" make 4. The blank id
    // adds nothing.
    const auto impact = must(get_bot_folder_delete_impact({a.id, " ", b.id}));
    EXPECT_EQ(impact.total, 4);
    EXPECT_EQ(impact.virtual_count, 2);
    EXPECT_EQ(impact.monitored, 2);
    // Sorted here so that the test doesn't depend on the order of the walk. Names are display
    // names, hence "Uno" and not "One".
    std::vector<std::string> names = impact.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Two", "Uno"}));
    EXPECT_EQ(must(get_bot_folder_delete_impact({})).total, 0);

    // remove_folder is for monitored folders only. Given a virtual id it succeeds and leaves the
    // node in place, so a whole branch can't vanish through it.
    must(remove_folder(a.id));
    EXPECT_FALSE(node(a.id).empty()) << "remove_folder took a virtual node";
    // The count includes the node itself: A, B, "1" and "2".
    EXPECT_EQ(must(delete_bot_folder_node(a.id)), 4);
    EXPECT_EQ(child_ids(), std::vector<std::string>{"3"});
    EXPECT_EQ(must(delete_bot_folder_node("3")), 1);
    EXPECT_EQ(must(delete_bot_folder_node("")), 0);
    must(add_folder("5", "Five"));
    must(remove_folder("5"));
    EXPECT_TRUE(node("5").empty());
}

TEST_F(BotFolderTree, ADamagedTreeWithALoopStillEnds)
{
    const auto a = must(create_virtual_folder("A"));
    const auto b = must(create_virtual_folder("B", a.id));
    // A now hangs below B and B below A, a state the move function refuses to create. Any walk
    // down or up that doesn't remember where it has been would run for ever.
    bot_sql("UPDATE folders SET bot_parent_id = '" + b.id + "' WHERE id = '" + a.id + "'");
    // Each node of the loop is counted once, then the walk stops.
    EXPECT_EQ(must(get_bot_folder_delete_impact({a.id})).total, 2);
    const auto moved = move_bot_folder_nodes({a.id}, b.id);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, kMoveIntoDescendant);
    EXPECT_EQ(must(delete_bot_folder_node(a.id)), 2);
}

TEST_F(BotFolderTree, RenamingAMonitoredNodeSetsItsAlias)
{
    must(add_folder("9", "Original"));
    // The name of a monitored node stays as the folder's own, so the new name goes to the alias.
    // Both id and name are trimmed, so " 9 " finds "9".
    must(rename_bot_folder_node(" 9 ", "  Public   name "));
    EXPECT_EQ(node("9").name, "Original");
    EXPECT_EQ(node("9").alias, "Public name");
    EXPECT_EQ(node("9").display_name, "Public name");
    // Blanks and tabs clean down to nothing, which is refused and leaves the alias as it was.
    const auto blank = rename_bot_folder_node("9", " \t ");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message, kNodeOrNameMissing);
    const auto missing = rename_bot_folder_node("404", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    // For a missing node the message is just the id, so a caller must tell the case by its code.
    EXPECT_EQ(missing.error().message, "404");
    const auto box = must(create_virtual_folder("Box"));
    // A virtual node has no outside name to preserve, so its name is replaced and no alias is
    // made.
    must(rename_bot_folder_node(box.id, "Crate"));
    EXPECT_EQ(node(box.id).name, "Crate");
    EXPECT_EQ(node(box.id).alias, "");
    const auto empty = create_virtual_folder("   ");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, kVirtualNameMissing);
    // A blank alias clears the stored one here, and the display name falls back to the name. In
    // add_folder a blank alias means "leave it".
    must(set_folder_alias("9", "  "));
    EXPECT_EQ(node("9").display_name, "Original");
}

TEST_F(BotFolderTree, MediaTypesAreNormalised)
{
    // Matching ignores case and outer blanks. A word outside the known lists gives an empty type
    // instead of being stored as it is.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Serie TV ", "series"},
        {"SHOWS", "series"},
        {"serietv", "series"},
        {"tv", "series"},
        {"Cinema", "movie"},
        {"films", "movie"},
        {"documentary", ""},
        {"", ""},
    };
    for (const auto& [given, stored] : cases) {
        EXPECT_EQ(normalize_media_type(given), stored) << given;
        // Adding again with no media type keeps the value of the previous round. When
        // "documentary" follows "films", the row still says "movie", so the empty result proves
        // that the settings call really clears it.
        must(add_folder("m", "M"));
        must(set_folder_bot_settings("m", std::nullopt, given));
        EXPECT_EQ(node("m").media_type, stored) << given;
    }
    // nullopt means "don't touch", unlike an empty or unknown text, which overwrites. With both
    // values absent the call changes nothing and still succeeds.
    must(set_folder_bot_settings("m", std::string("A"), std::nullopt));
    EXPECT_EQ(node("m").alias, "A");
    must(set_folder_bot_settings("m", std::nullopt, std::nullopt));
    EXPECT_EQ(node("m").alias, "A");
}

TEST_F(BotFolderTree, AnUnlistedStoredTypeReadsAsMonitored)
{
    must(add_folder("1", "One"));
    must(add_folder("2", "Two"));
    bot_sql("UPDATE folders SET bot_node_type = '' WHERE id = '1'");
    // " stray " names no node, so the record reads as a root. Otherwise the folder would hang
    // below nothing and be missing from the listing of roots.
    bot_sql("UPDATE folders SET bot_node_type = 'strange', bot_parent_id = ' stray ' WHERE id = '2'");
    EXPECT_EQ(node("1").bot_node_type, "monitored");
    EXPECT_EQ(node("2").bot_node_type, "monitored");
    EXPECT_EQ(node("2").bot_parent_id, "");
    EXPECT_EQ(child_ids().size(), 2U);
    EXPECT_TRUE(node("").empty());
    EXPECT_TRUE(node("missing").empty());
}

TEST_F(BotFolderTree, TheMonitoredContextFollowsTheIndexUpToATrashedOrMissingFolder)
{
    folder("100", "0000000000", "Series");
    folder("110", "100", "Show");
    folder("111", "110", "Season 1");
    folder("200", "0000000000", "Gone", "deleted");
    folder("201", "0000000000", "Kept");
    folder("210", "201", "Trashed", "deleted");
    folder("211", "210", "Under trashed");
    must(add_folder("100", "Series", "Le serie", "series"));
    must(add_folder("200", "Gone"));
    must(add_folder("201", "Kept"));

    // The walk goes from 111 to 110 to 100 and stops at the first folder that is monitored, whose
    // whole record is the answer.
    EXPECT_EQ(must(get_monitored_folder_context("111")).id, "100");
    EXPECT_EQ(must(get_monitored_folder_context("111")).media_type, "series");
    EXPECT_EQ(must(get_monitored_catalog_root("110")).id, "100");
    EXPECT_EQ(must(get_monitored_folder_context("100")).display_name, "Le serie");
    // 201 is monitored and lies above 211, but the trashed 210 is between them, so the walk ends
    // before reaching it.
    EXPECT_TRUE(must(get_monitored_folder_context("211")).empty()) << "walked through a trashed folder";
    // Being monitored is enough for the starting folder: 200 is trashed in the index and still
    // answers with itself.
    EXPECT_EQ(must(get_monitored_folder_context("200")).id, "200") << "a monitored folder is its own context";
    EXPECT_TRUE(must(get_monitored_folder_context("")).empty());
    // A loop in the index ends the walk.
    folder("300", "301", "Loop a");
    // Neither folder is monitored and each is the other's parent, so only noticing the repeat can
    // end this walk.
    folder("301", "300", "Loop b");
    EXPECT_TRUE(must(get_monitored_folder_context("300")).empty());
}

TEST_F(BotFolderTree, OneBatchOfContextsAnswersAsEachLookUpAloneInAnyOrder)
{
    folder("100", "0000000000", "Series");
    folder("110", "100", "Show");
    folder("111", "110", "Season 1");
    folder("112", "110", "Season 2");
    folder("201", "0000000000", "Kept");
    folder("210", "201", "Trashed", "deleted");
    folder("211", "210", "Under trashed");
    folder("212", "211", "Deeper");
    folder("300", "301", "Loop a");
    folder("301", "300", "Loop b");
    must(add_folder("100", "Series", "Le serie", "series"));
    must(add_folder("201", "Kept"));

    // Siblings after their parent, a child before its parent, the walks that end nowhere remembered too.
    const std::vector<std::pair<std::string, std::string>> cases{{"111", "100"},
                                                                 {"112", "100"},
                                                                 {"110", "100"},
                                                                 {"212", ""},
                                                                 {"211", ""},
                                                                 {"300", ""},
                                                                 {"301", ""},
                                                                 {"201", "201"},
                                                                 {"missing", ""},
                                                                 {"111", "100"}};
    // One object serves all the cases, so a later answer may rest on what an earlier walk
    // remembered. The single look-up beside it starts afresh and shows what the answer must be.
    auto contexts = must(MonitoredContexts::load());
    for (const auto& [id, root] : cases) {
        EXPECT_EQ(must(contexts.of(id)).id, root) << id;
        EXPECT_EQ(must(get_monitored_folder_context(id)).id, root) << id;
    }
    // A remembered answer carries the full record, not only the id.
    EXPECT_EQ(must(contexts.of("112")).display_name, "Le serie");

    // A caller that has just read a folder's row hands its parent over: the same answers.
    const std::map<std::string, std::string> parents{{"111", "110"},
                                                     {"112", "110"},
                                                     {"110", "100"},
                                                     {"212", "211"},
                                                     {"211", "210"},
                                                     {"300", "301"},
                                                     {"301", "300"},
                                                     {"201", "0000000000"}};
    // A fresh object, so that nothing remembered in the first round can hide a wrong use of the
    // parent handed over.
    auto handed = must(MonitoredContexts::load());
    for (const auto& [id, root] : cases)
        if (const auto it = parents.find(id); it != parents.end()) {
            EXPECT_EQ(must(handed.of(id, it->second)).id, root) << id;
        }
    EXPECT_EQ(must(handed.of("112", "110")).display_name, "Le serie");
}

TEST_F(BotFolderTree, PublicNamesComeFromTheTreeThenTheIndex)
{
    folder("100", "0000000000", " Plain ");
    folder("101", "0000000000", "Trashed", "deleted");
    must(add_folder("102", "Stored", "Shown"));
    // 100 is not in the bot's tree, so its name comes from the index, trimmed.
    EXPECT_EQ(must(get_folder_public_name("100")), "Plain");
    // A trashed folder's index name is not shown. The fallback is used, and without one the id
    // itself.
    EXPECT_EQ(must(get_folder_public_name("101", "fallback")), "fallback");
    EXPECT_EQ(must(get_folder_public_name("101")), "101");
    EXPECT_EQ(must(get_folder_public_name("102")), "Shown");
    // Unlike the public name, the display name is looked up in the bot's tree alone, so an index
    // folder that isn't in it gets the fallback.
    EXPECT_EQ(must(get_folder_display_name("100", "fb")), "fb");
    EXPECT_EQ(must(get_folder_display_name("102")), "Shown");
    EXPECT_EQ(must(get_folder_public_name("", "x")), "x");
    const auto box = must(create_virtual_folder("Box"));
    // A virtual node's name isn't used here. With no fallback given, its id comes back.
    EXPECT_EQ(must(get_folder_public_name(box.id)), box.id);
    EXPECT_EQ(must(get_main_folder_record("100"))["parent_id"], "0000000000");
    EXPECT_TRUE(must(get_main_folder_record("101")).empty());
}

/// Runs `work` in a child process once the pipe's write end closes; the child's exit code is work's.
pid_t child_after(const int (&gate)[2], const std::function<int()>& work)
{
    const pid_t pid = ::fork();
    // The child must close its own copy of the write end, or its read would never see the end of
    // the pipe. It leaves through _exit, so it doesn't run on into the rest of the test or the
    // parent's cleanup.
    if (pid == 0) {
        ::close(gate[1]);
        // No byte is ever sent: read returns once the last write end is closed, and that is the
        // signal to start.
        char byte = 0;
        (void)::read(gate[0], &byte, 1);
        ::_exit(work());
    }
    return pid;
}

int exit_code(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as 100, a code that no mover returns, so a crash can't
    // pass for a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(BotFolderTree, TwoProcessesMovingEachUnderTheOtherLeaveNoCycle)
{
    for (int round = 0; round < 5; ++round) {
        const auto a = must(create_virtual_folder("A"));
        const auto b = must(create_virtual_folder("B"));
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // Each child reports 0 when its move went through, 1 for the cycle refusal, 2 for anything else.
        const auto mover = [](const std::string& what, const std::string& where) {
            return [what, where] {
                const auto moved = move_bot_folder_nodes({what}, where);
                if (moved.ok())
                    return moved.value() == 1 ? 0 : 2;
                return moved.error().message == kMoveIntoDescendant ? 1 : 2;
            };
        };
        // Both children wait on the same pipe, so the parent's close sets them off together.
        // Either may win, and the checks below accept both outcomes.
        const pid_t first = child_after(pipe_fds, mover(a.id, b.id));
        const pid_t second = child_after(pipe_fds, mover(b.id, a.id));
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        const int one = exit_code(first);
        const int two = exit_code(second);
        // A sum of 1 means one success (0) and one cycle refusal (1). Two successes would give 0,
        // two refusals 2, and an unexpected error at least 2.
        EXPECT_EQ(one + two, 1) << "round " << round << ": " << one << ", " << two;
        const auto pa = node(a.id).bot_parent_id;
        const auto pb = node(b.id).bot_parent_id;
        EXPECT_FALSE(pa == b.id && pb == a.id) << "a cycle remains";
        EXPECT_TRUE((pa == b.id) != (pb == a.id));
        // If B ended up below A it goes with this call, and the next one must then succeed on an
        // id that is already gone.
        must(delete_bot_folder_node(a.id));
        must(delete_bot_folder_node(b.id));
    }
}

TEST_F(BotFolderTree, AMoveHeldBetweenItsChecksAndItsWriteMakesTheOtherWaitAndFail)
{
    const auto a = must(create_virtual_folder("A"));
    const auto b = must(create_virtual_folder("B"));
    // Two pipes fix the order of events: "checked" tells the parent that the first move has passed
    // its checks, and "go" holds that move there until the parent closes it.
    int checked[2];
    int go[2];
    ASSERT_EQ(::pipe(checked), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t first = ::fork();
    if (first == 0) {
        ::close(checked[0]);
        ::close(go[1]);
        // Set after the fork, so the hook exists only in the first child and can't stop the second
        // move.
        testing::set_after_move_checks([&] {
            (void)::write(checked[1], "c", 1);
            char byte = 0;
            (void)::read(go[0], &byte, 1);
        });
        const auto moved = move_bot_folder_nodes({a.id}, b.id);
        ::_exit(moved.ok() && moved.value() == 1 ? 0 : 2);
    }
    ::close(checked[1]);
    char byte = 0;
    // With the parent's write end closed, a child that dies early makes this read return 0 instead
    // of hanging the test.
    ASSERT_EQ(::read(checked[0], &byte, 1), 1) << "the first move never reached its write";
    const pid_t second = ::fork();
    // This child inherited the write end of "go" and must close it. Kept open, it would stop the
    // first move from seeing the pipe end, while this move waits for that one's lock: a deadlock.
    if (second == 0) {
        ::close(go[1]);
        const auto moved = move_bot_folder_nodes({b.id}, a.id);
        if (moved.ok())
            ::_exit(0);
        ::_exit(moved.error().message == kMoveIntoDescendant ? 1 : 2);
    }
    // Time for the second move to run its checks, were they not behind the first one's write lock.
    ::usleep(300 * 1000);
    ::close(go[1]);
    ::close(go[0]);
    ::close(checked[0]);
    EXPECT_EQ(exit_code(first), 0);
    // Once the lock is free the second move runs its checks on the tree as it now is, with A below
    // B, and so must be refused.
    EXPECT_EQ(exit_code(second), 1) << "the second move went through: the two close a cycle";
    EXPECT_EQ(node(a.id).bot_parent_id, b.id);
    EXPECT_EQ(node(b.id).bot_parent_id, "");
}

} // namespace
} // namespace qv::storage::bot
