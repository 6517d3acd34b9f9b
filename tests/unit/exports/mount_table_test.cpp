#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "exports/platform/mount_table.h"

namespace qv::exports::platform {
namespace {

constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "36 22 0:44 / /home/ana/Quiverly\\040WebDAV ro,nosuid,nodev,relatime shared:40 - fuse.rclone qv-webdav: "
    "ro,user_id=1000,group_id=1000\n"
    "37 22 0:45 / /home/ana/Drive ro,nosuid,nodev - fuse.quiverly quiverly ro,user_id=1000\n"
    "garbage line without a separator\n"
    "38 22 0:46 / /tmp/tab\\011and\\134slash rw master:2 unbindable - tmpfs tmpfs rw\n"
    "39 22 0:47 / /home/ana/Drive rw - tmpfs over rw\n";

TEST(MountTable, MountinfoFieldsWithTheirEscapesAndOptionalFields)
{
    const auto table = parse_mountinfo(kMountinfo);
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[1].mount_point, "/home/ana/Quiverly WebDAV");
    EXPECT_EQ(table[1].fs_type, "fuse.rclone");
    EXPECT_EQ(table[1].source, "qv-webdav:");
    EXPECT_EQ(table[2].fs_type, "fuse.quiverly");
    EXPECT_EQ(table[3].mount_point, "/tmp/tab\tand\\slash");
    EXPECT_EQ(table[3].fs_type, "tmpfs");
    EXPECT_EQ(unescape_mount_field("a\\040b\\01"), "a b\\01");
}

TEST(MountTable, AMountIsFoundByPointAndTypeAndTheLastOneAtAPointCounts)
{
    const auto table = parse_mountinfo(kMountinfo);
    struct Case
    {
        const char* point;
        const char* type;
        bool found;
    };
    const Case cases[] = {
        {"/home/ana/Quiverly WebDAV", "fuse.rclone", true},
        {"/home/ana/Quiverly WebDAV/", "fuse.rclone", true},
        {"/home/ana/Quiverly WebDAV", "fuse.quiverly", false},
        {"/home/ana/Quiverly", "fuse.rclone", false},
        {"/home/ana/Quiverly WebDAV/sub", "fuse.rclone", false},
        // A tmpfs mounted over the FUSE mount hides it.
        {"/home/ana/Drive", "fuse.quiverly", false},
        {"/home/ana/Drive", "tmpfs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.type);
        EXPECT_EQ(find_mount(table, c.point, c.type).has_value(), c.found);
    }
}

TEST(MountTable, AProcessMatchesOnlyByItsProgramNameAndWholeArguments)
{
    const std::vector<std::string> wanted{"mount", "qv-webdav:", "/home/ana/Q"};
    struct Case
    {
        std::vector<std::string> argv;
        bool matches;
    };
    const Case cases[] = {
        {{"rclone", "mount", "qv-webdav:", "/home/ana/Q", "--read-only"}, true},
        {{"/usr/bin/rclone", "--config", "/x/rclone.conf", "mount", "qv-webdav:", "/home/ana/Q"}, true},
        // Near misses: another program, a longer mount point, a longer remote, a shell holding it all
        // in one argument, an argument that only contains a wanted word, no mount command.
        {{"rclone-helper", "mount", "qv-webdav:", "/home/ana/Q"}, false},
        {{"/opt/rclone/bin/xrclone", "mount", "qv-webdav:", "/home/ana/Q"}, false},
        {{"rclone", "mount", "qv-webdav:", "/home/ana/Q2"}, false},
        {{"rclone", "mount", "qv-webdav:sub", "/home/ana/Q"}, false},
        {{"sh", "-c", "rclone mount qv-webdav: /home/ana/Q"}, false},
        {{"rclone", "--log-file=/home/ana/Q", "mount", "qv-webdav:"}, false},
        {{"rclone", "serve", "webdav", "qv-webdav:", "/home/ana/Q"}, false},
        {{"vim", "rclone", "mount", "qv-webdav:", "/home/ana/Q"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.argv)
            line += word + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(command_matches(c.argv, "rclone", wanted), c.matches);
    }
}

// The seam's answer: what statfs would have set errno to.
int g_statfs_errno = 0;
std::filesystem::path g_probed;

int scripted_statfs(const std::filesystem::path& point)
{
    g_probed = point;
    return g_statfs_errno;
}

TEST(MountTable, ADeadMountIsToldByTheErrnoOfItsConnectionNotByAnyFailure)
{
    struct Case
    {
        int error;
        bool dead;
    };
    const Case cases[] = {
        {0, false},
        {ENOTCONN, true},     // the server died or the connection was aborted
        {ECONNABORTED, true}, // a request cut by that abort
        {ECONNREFUSED, true}, // the server never finished its start
        {EIO, false},         // a live server's failed read
        {ENOENT, false},
        {EACCES, false},
        {ENOTDIR, false},
        {EINTR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error == 0 ? "answered" : std::strerror(c.error));
        g_statfs_errno = c.error;
        EXPECT_EQ(is_dead_mount("/home/ana/Drive", &scripted_statfs), c.dead);
        EXPECT_EQ(g_probed, "/home/ana/Drive");
    }
    const auto live = std::filesystem::temp_directory_path();
    EXPECT_EQ(statfs_errno(live), 0);
    EXPECT_FALSE(is_dead_mount(live));
    EXPECT_EQ(statfs_errno(live / "no-such-folder-of-the-mount-test"), ENOENT);
}

std::atomic<bool> g_released{false};

int held_until_released(const std::filesystem::path&)
{
    while (!g_released)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

int dead_connection(const std::filesystem::path&)
{
    return ENOTCONN;
}

TEST(MountTable, AMountCountsAsUpOnlyOnceAReadThroughItAnswers)
{
    const auto folder = std::filesystem::temp_directory_path();
    EXPECT_TRUE(mount_answers_read(folder, std::chrono::seconds(60)));
    EXPECT_FALSE(mount_answers_read(folder / "no-such-folder-of-the-mount-test", std::chrono::seconds(60)));
    EXPECT_FALSE(mount_answers_read(folder, std::chrono::seconds(60), &dead_connection));
    // A read the mount holds is no answer: the bound ends the wait, the read is left to end by itself.
    EXPECT_FALSE(mount_answers_read(folder, std::chrono::milliseconds(100), &held_until_released));
    g_released = true;
    EXPECT_TRUE(mount_answers_read(folder, std::chrono::seconds(60), &held_until_released));
}

} // namespace
} // namespace qv::exports::platform
