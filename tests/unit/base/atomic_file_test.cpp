#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "support/temp_data_root.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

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

    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

struct AtomicFileTest : ::testing::Test
{
    test::TempDataRoot root;

    void TearDown() override { qv::testing::fail_atomic_write_step(-1); }
};

TEST_F(AtomicFileTest, ReplacesContentAndReadsBack)
{
    const fs::path file = root / "config.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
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
    for (bool private_mode : {false, true}) {
        SCOPED_TRACE(private_mode);
        const fs::path dir = root / (private_mode ? "private" : "plain");
        const fs::path file = dir / "notes.json";
        ASSERT_TRUE(write_file_atomic(file, "original"));
        constexpr int kLimit = 20;
        int n = 0;
        for (; n < kLimit; ++n) {
            qv::testing::fail_atomic_write_step(n);
            const auto written = private_mode ? write_private_file_atomic(file, "replacement")
                                              : write_file_atomic(file, "replacement");
            EXPECT_EQ(folder_entries(dir), std::set<std::string>{"notes.json"}) << "step " << n;
            if (written)
                break;
            EXPECT_EQ(written.error().code, ErrorCode::io);
            EXPECT_EQ(read_file(file).value(), "original") << "step " << n;
        }
        EXPECT_LT(n, kLimit);
        EXPECT_GE(n, 4); // open, write, sync and rename each failed once
        EXPECT_EQ(read_file(file).value(), "replacement");
    }
}

TEST_F(AtomicFileTest, ModesOfPrivateFilesAndCreatedFolders)
{
    const fs::path file = root / "a" / "b" / "session.json";
    ASSERT_TRUE(write_private_file_atomic(file, "secret"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);

    // A plain rewrite keeps the restricted mode instead of widening it.
    ASSERT_TRUE(write_file_atomic(file, "secret 2"));
    EXPECT_EQ(mode_of(file), 0600u);

    AtomicWriteOptions options;
    options.file_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    ASSERT_TRUE(write_file_atomic(file, "shared", options));
    EXPECT_EQ(mode_of(file), 0640u);
}

TEST_F(AtomicFileTest, ExistingFolderModeIsNotChanged)
{
    const fs::path dir = root / "existing";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(write_private_file_atomic(dir / "f", "x"));
    EXPECT_EQ(mode_of(dir), 0755u);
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
    EXPECT_FALSE(write_file_atomic(blocker / "child.json", "x"));
    EXPECT_FALSE(ensure_directory(blocker / "sub"));

    AtomicWriteOptions no_dirs;
    no_dirs.create_parent_dirs = false;
    EXPECT_FALSE(write_file_atomic(root / "nope" / "f.json", "x", no_dirs));
    EXPECT_FALSE(fs::exists(root / "nope"));

    // Writing over a folder fails and leaves the folder as it was.
    fs::create_directory(root / "dir");
    EXPECT_FALSE(write_file_atomic(root / "dir", "x"));
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    EXPECT_EQ(folder_entries(root.path()), (std::set<std::string>{"blocker", "dir"}));
}

} // namespace
} // namespace qv
