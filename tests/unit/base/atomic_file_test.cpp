/*
 * Checks atomic file replacement against a real temporary folder: content, permission bits, error
 * codes and stray temporary files. The fixture gives each test its own root folder, so a full
 * directory listing can prove that a write left nothing beside its target. The fault hook is a
 * free function whose setting outlives a test body, which is why the fixture resets it after each
 * test. Failures come back as values with a code, and the tests then read the target again to see
 * that it kept its old bytes.
 */
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "support/temp_data_root.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Names are collected in a set because directory_iterator gives entries in no fixed order. Hidden
// files are listed too, so a temporary file with a leading dot would show.
std::set<std::string> folder_entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

unsigned mode_of(const fs::path& path)
{
    struct stat st
    {
    };

    // EXPECT is used because ASSERT needs a function returning void. If stat fails, the zeroed
    // struct gives mode 0, which matches none of the modes the tests expect.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so a folder and a file compare against plain values such
    // as 0700 and 0600.
    return st.st_mode & 0777;
}

struct AtomicFileTest : ::testing::Test
{
    test::TempDataRoot root;

    // Steps count from 0, so -1 selects none. TearDown also runs when an ASSERT ends the body
    // early, so a step armed there does not reach the next test.
    void TearDown() override { qv::testing::fail_atomic_write_step(-1); }
};

TEST_F(AtomicFileTest, ReplacesContentAndReadsBack)
{
    const fs::path file = root / "config.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    // The explicit length keeps the bytes after the embedded NUL: 3 + 1 + 5 = 9. Without it the
    // string would stop at "new".
    ASSERT_TRUE(write_file_atomic(file, std::string("new\0bytes", 9)));
    auto read = read_file(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::string("new\0bytes", 9));
    EXPECT_EQ(folder_entries(root.path()), std::set<std::string>{"config.json"});

    ASSERT_TRUE(write_file_atomic(file, ""));
    EXPECT_EQ(read_file(file).value(), "");
}

TEST_F(AtomicFileTest, FaultInjectionLeavesOldFileAndNoTemporary)
{
    AtomicWriteOptions scratch;
    scratch.durable = false;

    struct Case
    {
        const char* name;
        std::optional<AtomicWriteOptions> options; // none: write_private_file_atomic
        int steps;                                 // the steps that can fail, each failing once
    };

    const std::vector<Case> cases{
        {"plain", AtomicWriteOptions{}, 6}, // open, write, sync, mode (the old file's), close, rename
        {"private", std::nullopt, 6},
        {"scratch", scratch, 5}, // no sync
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        const fs::path file = dir / "notes.json";
        // The target must exist first: its mode is what the plain write carries over, and
        // "original" is what must survive a failure. The case's folder does not exist yet, so this
        // write creates it too.
        ASSERT_TRUE(write_file_atomic(file, "original"));
        // Bounds the loop if no write ever succeeds; n would then be 20 and the step count check
        // would fail.
        constexpr int kLimit = 20;
        int n = 0;
        for (; n < kLimit; ++n) {
            // Fails one step further on in each round. For "plain", n = 0 to 5 fail in turn; at n
            // = 6 no step is left to fail and the write succeeds.
            qv::testing::fail_atomic_write_step(n);
            const auto written = c.options ? write_file_atomic(file, "replacement", *c.options)
                                           : write_private_file_atomic(file, "replacement");
            // Checked before the break, so it covers failed writes and the final successful one.
            EXPECT_EQ(folder_entries(dir), std::set<std::string>{"notes.json"}) << "step " << n;
            if (written)
                break;
            EXPECT_EQ(written.error().code, ErrorCode::io);
            EXPECT_EQ(read_file(file).value(), "original") << "step " << n;
        }
        // The loop leaves n at the first index that hit no step, which equals the number of steps.
        // Adding or removing a fallible step in the writer means changing the table.
        EXPECT_EQ(n, c.steps);
        EXPECT_EQ(read_file(file).value(), "replacement");
    }
}

TEST_F(AtomicFileTest, ModesOfPrivateFilesAndCreatedFolders)
{
    const fs::path file = root / "a" / "b" / "session.json";
    ASSERT_TRUE(write_private_file_atomic(file, "secret"));
    EXPECT_EQ(mode_of(file), 0600u);
    // Both missing levels get the private mode, not just the folder that holds the file.
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);

    // A plain rewrite keeps the restricted mode instead of widening it.
    ASSERT_TRUE(write_file_atomic(file, "secret 2"));
    EXPECT_EQ(mode_of(file), 0600u);

    AtomicWriteOptions options;
    // 0400 + 0200 + 0040 gives 0640. An explicit mode wins over the 0600 the existing file has.
    options.file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    ASSERT_TRUE(write_file_atomic(file, "shared", options));
    EXPECT_EQ(mode_of(file), 0640u);
}

TEST_F(AtomicFileTest, ExistingFolderModeIsNotChanged)
{
    const fs::path dir = root / "existing";
    // The umask can narrow the mode of a new folder, so the chmod below sets 0755 exactly.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(write_private_file_atomic(dir / "f", "x"));
    EXPECT_EQ(mode_of(dir), 0755u);
    // Only the levels created here get the private mode; the folder that was already there keeps
    // 0755.
    ASSERT_TRUE(ensure_directory(dir / "x" / "y", kPrivateDirMode));
    EXPECT_EQ(mode_of(dir / "x"), 0700u);
    EXPECT_EQ(mode_of(dir), 0755u);
}

TEST_F(AtomicFileTest, AWriteThatMayNotReplaceLeavesAnExistingFile)
{
    AtomicWriteOptions once;
    once.replace_existing = false;
    once.file_mode = kPrivateFileMode;
    ASSERT_TRUE(write_file_atomic(root / "made.json", "first", once));
    EXPECT_EQ(mode_of(root / "made.json"), 0600u);
    // The same options succeeded above, so only the file now present at the target makes this call
    // fail.
    const auto second = write_file_atomic(root / "made.json", "second", once);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::already_exists);
    EXPECT_EQ(read_file(root / "made.json").value(), "first");
    EXPECT_EQ(folder_entries(root.path()), (std::set<std::string>{"made.json"})) << "no temporary file left";
}

TEST_F(AtomicFileTest, ErrorsAreValues)
{
    EXPECT_EQ(read_file(root / "missing").error().code, ErrorCode::not_found);
    EXPECT_FALSE(read_file(root.path())); // a folder is not a file

    const fs::path blocker = root / "blocker";
    ASSERT_TRUE(write_file_atomic(blocker, "file, not folder"));
    // The parent path runs through a regular file, so no folder can be made there.
    EXPECT_FALSE(write_file_atomic(blocker / "child.json", "x"));
    EXPECT_FALSE(ensure_directory(blocker / "sub"));

    AtomicWriteOptions no_dirs;
    no_dirs.create_parent_dirs = false;
    EXPECT_FALSE(write_file_atomic(root / "nope" / "f.json", "x", no_dirs));
    // The refused write must not have created the parent folder on its way to failing.
    EXPECT_FALSE(fs::exists(root / "nope"));

    // Writing over a folder fails and leaves the folder as it was.
    fs::create_directory(root / "dir");
    EXPECT_FALSE(write_file_atomic(root / "dir", "x"));
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    // One listing covers the failed writes above: no temporary file and no "nope" folder remain.
    EXPECT_EQ(folder_entries(root.path()), (std::set<std::string>{"blocker", "dir"}));
}

TEST_F(AtomicFileTest, FixedTemporaryNameReplacesALeftoverAndNeverFollowsALink)
{
    const fs::path file = root / "state.json";
    const fs::path outside = root / "outside.txt";
    ASSERT_TRUE(write_file_atomic(outside, "not yours"));
    AtomicWriteOptions options;
    options.temp_name = "state.json.tmp";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link);
        // What an interrupted write left, or a link planted where the writer will create its file.
        if (link)
            fs::create_symlink(outside, root / "state.json.tmp");
        else
            ASSERT_TRUE(write_file_atomic(root / "state.json.tmp", "half"));
        // The first pass meets a half-written regular file under the temporary name, the second a
        // symbolic link to a file elsewhere. Both must be replaced, not opened and written
        // through.
        ASSERT_TRUE(write_file_atomic(file, link ? "second" : "first", options));
        EXPECT_EQ(read_file(file).value(), link ? "second" : "first");
        // symlink_status looks at the name itself, so a link still lying there would count as
        // existing whatever its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "state.json.tmp")));
        // Had the writer followed the link, this file would now hold "second".
        EXPECT_EQ(read_file(outside).value(), "not yours");
    }
    // Among the refused names are one with a folder part and the target's own name, which would
    // leave nothing separate to rename into place.
    for (const std::string bad : {"", "sub/x.tmp", "state.json"}) {
        options.temp_name = bad;
        EXPECT_EQ(write_file_atomic(file, "x", options).error().code, ErrorCode::invalid_argument) << bad;
    }
    EXPECT_EQ(read_file(file).value(), "second");
}

TEST_F(AtomicFileTest, PiecesArePutInPlaceWholeOrNotAtAll)
{
    const fs::path file = root / "blob.bin";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    {
        // The inner block ends this object's life without a commit, and its destruction must
        // remove the temporary file. Until then the target still reads "old".
        auto abandoned = AtomicFile::create(file);
        ASSERT_TRUE(abandoned);
        ASSERT_TRUE(abandoned->write("never "));
        EXPECT_EQ(read_file(file).value(), "old");
    }
    EXPECT_EQ(folder_entries(root.path()), std::set<std::string>{"blob.bin"}) << "temporary file removed";

    auto file_in_pieces = AtomicFile::create(file);
    ASSERT_TRUE(file_in_pieces);
    ASSERT_TRUE(file_in_pieces->write("new "));
    ASSERT_TRUE(file_in_pieces->write("bytes"));
    ASSERT_TRUE(file_in_pieces->commit());
    EXPECT_EQ(read_file(file).value(), "new bytes");
    EXPECT_FALSE(file_in_pieces->write("late")) << "a committed file takes no more bytes";

    // 3 MiB plus 17 bytes is 3145745, no multiple of a power-of-two block, so a copy made in such
    // blocks has to handle a short last piece.
    const std::string big(3 * (1 << 20) + 17, 'q');
    ASSERT_TRUE(write_file_atomic(root / "source", big));
    ASSERT_TRUE(copy_file_atomic(root / "source", root / "copy"));
    EXPECT_EQ(read_file(root / "copy").value(), big);
    // A missing source must be reported without disturbing the destination made by the earlier
    // copy.
    EXPECT_EQ(copy_file_atomic(root / "missing", root / "copy").error().code, ErrorCode::not_found);
    EXPECT_EQ(read_file(root / "copy").value(), big);
}

} // namespace
} // namespace qv
