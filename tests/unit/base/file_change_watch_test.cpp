/*
 * Checks a watch whose counter moves when a watched file changes, using real changes in a
 * temporary folder. Each test reads the counter, changes something on disk and reads it again.
 * Only equality matters, because one action may raise several events. Links, renamed folders and
 * folders made anew at the same path show which place a watch is tied to.
 */
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/file_change_watch.h"
#include "support/temp_data_root.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text, std::ios::openmode mode = std::ios::trunc)
{
    // The temporary stream is closed at the end of the statement, so the text has reached the
    // kernel before the caller reads the counter.
    std::ofstream(file, std::ios::binary | mode) << text;
}

TEST(FileChangeWatch, EveryWayOfChangingAWatchedFileMovesTheCounterAndNothingElseDoes)
{
    test::TempDataRoot root;
    const auto watched = root / "config.json";
    const auto neighbour = root / "other.db-wal";

    struct Case
    {
        const char* what;
        std::function<void()> act;
        bool change;
    };

    // The cases build on each other and must keep their order: each one starts from the files the
    // one before left. The neighbour must exist before it can be removed, and the file is renamed
    // away before it is created again.
    const Case cases[] = {
        {"created", [&] { write_text(watched, "{}"); }, true},
        {"read", [&] { std::ifstream(watched).get(); }, false},
        {"appended to", [&] { write_text(watched, " ", std::ios::app); }, true},
        {"a neighbour written", [&] { write_text(neighbour, "x"); }, false},
        {"mode changed",
         [&] { fs::permissions(watched, fs::perms::owner_read | fs::perms::owner_write); },
         true},
        {"replaced by a rename",
         [&] {
             write_text(root / "config.json.tmp", "{\"a\":1}");
             fs::rename(root / "config.json.tmp", watched);
         },
         true},
        {"renamed away", [&] { fs::rename(watched, root / "moved.json"); }, true},
        {"a neighbour removed", [&] { fs::remove(neighbour); }, false},
        {"created again and removed",
         [&] {
             write_text(watched, "{}");
             fs::remove(watched);
         },
         true},
    };
    // Building the table ran none of its actions, so the watched file does not exist yet and the
    // first case really creates it.
    FileChangeWatch watch;
    ASSERT_TRUE(watch.usable());
    ASSERT_TRUE(watch.watch(watched)); // a missing file in an existing folder can be watched
    ASSERT_TRUE(watch.watch(watched)); // and watched again
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so that a change counted earlier is not credited to this one.
        const auto before = watch.generation();
        c.act();
        // The kernel reported it before the call that changed the file returned.
        EXPECT_EQ(watch.generation() != before, c.change);
        EXPECT_EQ(watch.generation(), watch.generation()); // reading the counter is no change
    }
}

TEST(FileChangeWatch, ALinkedFileIsWatchedWhereItsTargetLies)
{
    test::TempDataRoot root;
    fs::create_directories(root / "elsewhere");
    write_text(root / "elsewhere" / "config.json", "{}");
    fs::create_symlink(root / "elsewhere" / "config.json", root / "config.json");

    FileChangeWatch watch;
    ASSERT_TRUE(watch.watch(root / "config.json"));
    const auto before = watch.generation();
    // Writes through the target's own path. Nothing changes in the folder holding the link, so
    // watching only that folder would miss it.
    write_text(root / "elsewhere" / "config.json", "{\"a\":1}");
    EXPECT_NE(watch.generation(), before);
}

TEST(FileChangeWatch, AFolderThatGoesCountsAsAChangeAndItsFilesCanBeWatchedAgain)
{
    test::TempDataRoot root;
    const auto folder = root / "index";
    fs::create_directories(folder);
    const auto db = folder / "database.db";
    write_text(db, "rows");

    FileChangeWatch watch;
    // A missing file can be watched, but its folder has to exist.
    EXPECT_FALSE(watch.watch(root / "missing" / "database.db"));
    ASSERT_TRUE(watch.watch(db));
    auto before = watch.generation();
    fs::rename(folder, root / "index.old"); // the watch would follow the folder away
    EXPECT_NE(watch.generation(), before);
    EXPECT_FALSE(watch.watch(db)); // no folder at the path any more

    // This is a new folder under the old path. The earlier watch belonged to the folder that was
    // renamed, so the file must be watched again.
    fs::create_directories(folder);
    ASSERT_TRUE(watch.watch(db));
    before = watch.generation();
    write_text(root / "index.old" / "database.db", "moved rows"); // the old folder is no longer watched
    // If the old watch were still active, writing a file of the same name in the moved folder
    // would raise the counter here.
    EXPECT_EQ(watch.generation(), before);
    write_text(db, "new rows");
    EXPECT_NE(watch.generation(), before);

    before = watch.generation();
    // Removes the file together with its folder, the other way a watched folder can go.
    fs::remove_all(folder);
    EXPECT_NE(watch.generation(), before);
}

} // namespace
} // namespace qv
