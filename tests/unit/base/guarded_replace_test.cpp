/*
 * Exercises replacing a file only while it is still the one that was read. read_file_stamped
 * returns the bytes with a stamp, and write_file_guarded takes that stamp back and reports a write
 * conflict when the target no longer matches it. The tests change the target between those two
 * steps by rename, in place, by removal, by creation and from a second process that holds the
 * lock. They also check the modes of the temporary file, the target and the lock file.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/guarded_replace.h"
#include "base/process_lock.h"
#include "support/temp_data_root.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the target starts out missing. root is
// declared before target because target's initialiser uses it.
struct GuardedReplace : ::testing::Test
{
    test::TempDataRoot root;
    fs::path target = root / "config.json";

    // Writes without any stamp, so it can also play another program's change. A failed ASSERT here
    // only leaves put(); the calling test runs on.
    void put(const std::string& bytes) { ASSERT_TRUE(write_file_atomic(target, bytes).ok()); }

    [[nodiscard]] std::string bytes() const { return read_file(target).value(); }

    // Returns the result instead of asserting, since half of the callers expect a conflict.
    [[nodiscard]] Result<void> guarded_write(const std::string& bytes, const FileStamp& stamp) const
    {
        AtomicWriteOptions options;
        options.file_mode = kPrivateFileMode;
        return write_file_guarded(target, bytes, stamp, options);
    }
};

TEST_F(GuardedReplace, APrivateWritesTemporaryFileIsOwnerOnlyBeforeItsFirstByte)
{
    // The owner-only writers (config.json, commands.json) create their temporary file through this: even
    // with no umask at all it is 0600 from its creation, not only once it is renamed into place.
    const ::mode_t old_mask = ::umask(0);
    // The first pass creates the file; in the second, put() has just replaced it using default
    // options, so the private mode has to come from this write and not from the file before it.
    for (const bool existing : {false, true}) {
        if (existing)
            put("{}");
        AtomicWriteOptions options;
        options.file_mode = kPrivateFileMode;
        auto file = AtomicFile::create(target, options);
        ASSERT_TRUE(file.ok()) << file.error().message;
        struct stat st = {};
        // The mode is read before the first write(), while the temporary file is still empty.
        // Checking only after commit() would miss a time when others could open it.
        ASSERT_EQ(::stat(file.value().temp_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << existing;
        ASSERT_TRUE(file.value().write("{\"a\": 1}").ok());
        ASSERT_TRUE(file.value().commit().ok());
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << existing;
    }
    ::umask(old_mask);
}

TEST_F(GuardedReplace, ReplacesWhileTheFileIsStillTheOneRead)
{
    put("one");
    const auto read = read_file_stamped(target);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes, "one");
    ASSERT_TRUE(guarded_write("two", read->stamp).ok());
    EXPECT_EQ(bytes(), "two");
    struct stat st = {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // The lock file is owner-only too.
    ASSERT_EQ(::stat(guarded_replace_lock_path(target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(GuardedReplace, AnyChangeSinceTheReadIsAConflictAndTheTargetStays)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool exists_after;
    };

    const std::vector<Case> cases{
        {"rename", [](const fs::path& f) { ASSERT_TRUE(write_file_atomic(f, "elsewhere").ok()); }, true},
        {"in place",
         [](const fs::path& f) {
             // Appending keeps the same file and only changes its contents to "original+", while
             // the rename case puts a different file under the name. The stamp has to notice both.
             std::ofstream out(f, std::ios::app);
             out << "+";
         },
         true},
        {"removal", [](const fs::path& f) { fs::remove(f); }, false},
    };
    for (const auto& c : cases) {
        put("original");
        const auto read = read_file_stamped(target).value();
        c.change(target);
        // Taken after the change and before the guarded write, so the later comparison shows that
        // the refused write left the other party's bytes alone.
        const std::string after = c.exists_after ? bytes() : std::string();
        const auto written = guarded_write("mine", read.stamp);
        ASSERT_FALSE(written.ok()) << c.name;
        EXPECT_TRUE(is_write_conflict(written.error())) << c.name;
        EXPECT_EQ(fs::exists(target), c.exists_after) << c.name;
        if (c.exists_after) {
            EXPECT_EQ(bytes(), after) << c.name;
        }
        // No temporary file is left beside it.
        for (const auto& entry : fs::directory_iterator(root.path()))
            EXPECT_FALSE(is_atomic_write_temp_of(entry.path().filename().string(), "config.json")) << c.name;
    }
}

TEST_F(GuardedReplace, AMissingFileMatchesOnlyWhileItStaysMissing)
{
    // Reading a missing file succeeds: it gives empty bytes and a stamp that says the file did not
    // exist.
    const auto read = read_file_stamped(target).value();
    EXPECT_FALSE(read.stamp.exists);
    EXPECT_TRUE(read.bytes.empty());
    put("created by another");
    const auto written = guarded_write("mine", read.stamp);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(is_write_conflict(written.error()));
    // With the file gone the target matches the old stamp again, so the same stamp that was just
    // refused is now accepted.
    fs::remove(target);
    EXPECT_TRUE(guarded_write("mine", read.stamp).ok());
    EXPECT_EQ(bytes(), "mine");
}

TEST_F(GuardedReplace, AWriterHoldingTheLockIsWaitedForAndItsChangeSeen)
{
    put("original");
    const auto read = read_file_stamped(target).value();
    // The pipe tells the parent when the child has the lock. Without it the parent could write
    // first, and the stamp would still match.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors, so the fixture and the GoogleTest
    // state it inherited are not torn down a second time.
    if (child == 0) {
        // Another process holds the lock, then replaces the file under it.
        ProcessLock lock(guarded_replace_lock_path(target));
        (void)::write(ready[1], "x", 1);
        ::usleep(300'000);
        (void)write_file_atomic(target, "holder");
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child's byte arrives, which it sends only after taking the lock.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto written = guarded_write("mine", read.stamp); // waits for the holder, then sees its change
    int status = 0;
    // The child is reaped before the assertions on the result, so a failure there leaves no
    // process behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(is_write_conflict(written.error()));
    EXPECT_EQ(bytes(), "holder");
}

} // namespace
} // namespace qv
