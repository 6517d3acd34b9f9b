// The rclone mount's process handling with a stand-in rclone (always), and real rclone over the real share
// on the simulated Telegram where this machine can mount.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/atomic_file.h"
#include "base/process_runner.h"
#include "base/process_table.h"
#include "exports/platform/mount_table.h"
#include "exports/rclone/rclone_conf.h"
#include "exports/rclone/rclone_mount.h"
#include "support/temp_data_root.h"
#include "unit/exports/dav_world.h"

namespace qv::exports::rclone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_all(const fs::path& file)
{
    return read_file(file).value();
}

// Asks the kernel for an unused loopback port. The address is zero-initialised, so bind sees port
// 0 and picks one, and getsockname reads back which. The socket is closed before returning, so
// that rclone can bind the port itself.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Stands in for rclone: `obscure` answers a token, `mount` records its arguments and any rc login in its
// environment, then
// fails (FAKE_RCLONE_MODE=fail) or runs on as "rclone ..." ignoring SIGTERM (hang) without mounting.
constexpr char kFakeRclone[] = R"(#!/bin/bash
if [ "$1" = obscure ]; then cat >/dev/null; echo OBSCURED; exit 0; fi
printf '%s\n' "$@" >"$FAKE_RCLONE_DIR/argv"
printf '%s' "$RCLONE_RC_USER$RCLONE_RC_PASS" >"$FAKE_RCLONE_DIR/rc_env"
echo $$ >"$FAKE_RCLONE_DIR/pid"
if [ "$FAKE_RCLONE_MODE" = fail ]; then echo "first line"; echo "ERROR : cannot reach the share"; exit 1; fi
exec -a rclone bash -c 'trap "" TERM; while :; do sleep 0.2; done' "$@"
)";

/// A data root, a mount point and a stand-in rclone first on PATH; every process it leaves is ended by pid
/// and a mount at the point is detached.
class RcloneMountProcess : public ::testing::Test
{
protected:
    RcloneMountProcess()
        : m_search((root / "bin").string() + ":" + qv::env_text("PATH").value_or("/usr/bin:/bin")),
          m_path("PATH", m_search.c_str()),
          m_dir("FAKE_RCLONE_DIR", root.path().c_str()),
          m_mode("FAKE_RCLONE_MODE", "hang")
    {
        fs::create_directories(root / "bin");
        // The temporary stream closes at the end of the statement, so the script is complete
        // before anything runs it. The execute bit has to be added separately on the next line.
        std::ofstream(root / "bin" / "rclone") << kFakeRclone;
        fs::permissions(root / "bin" / "rclone", fs::perms::owner_all);
        settings = json{{"WEBDAV_ENABLED", true},
                        {"WEBDAV_REQUIRE_AUTH", false},
                        {"WEBDAV_EXPORTS", json::array({{{"alias", "Film"}, {"folder_id", "F1"}, {"enabled", true}}})},
                        {"SERVER_BIND_PORT", 8083},
                        {"WEBDAV_RCLONE_MOUNTPOINT", (root / "mnt").string()},
                        {"WEBDAV_RCLONE_RC_ADDR", "127.0.0.1:" + std::to_string(free_port())},
                        {"WEBDAV_RCLONE_REMOTE_NAME", "qv-remote"}};
        context.data_root = root.path();
        // Reads the member on every call, so a test can change `settings` after construction and
        // the next start or stop sees the change.
        context.settings = [this] { return settings; };
        context.mount_wait = 1500ms;
        context.term_grace = 300ms;
    }

    ~RcloneMountProcess() override
    {
        for (const long pid : m_started)
            platform::end_process(pid, 0ms);
        for (const long pid : platform::matching_processes("rclone", {(root / "mnt").string()}, ::getuid()))
            platform::end_process(pid, 0ms);
    }

    /// A process that names itself "rclone" with these arguments and ignores SIGTERM.
    long start_named_rclone(const std::vector<std::string>& arguments)
    {
        // The final "x" fills $0 of the outer shell, so that the real arguments start at $1 and
        // "$@" passes them all on. exec -a then replaces the shell with a process that has
        // "rclone" as its first argument and keeps the same pid.
        std::vector<std::string> argv{
            "/bin/bash", "-c", "exec -a rclone bash -c 'trap \"\" TERM; while :; do sleep 0.2; done' \"$@\"", "x"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const long pid = start_program(argv, {}).value();
        // Recorded before the wait, so the destructor ends the process whatever happens
        // afterwards.
        m_started.push_back(pid);
        // Until the exec has happened, the process is still the launching shell.
        for (int i = 0; i < 200; ++i) {
            // Polls for at most 200 * 10 ms = 2 seconds. Returning earlier would let a test look
            // for an "rclone" that is still called /bin/bash.
            const auto line = process::command_line(pid);
            if (line && !line->empty() && line->front() == "rclone")
                break;
            std::this_thread::sleep_for(10ms);
        }
        return pid;
    }

    qv::test::TempDataRoot root;
    json settings;
    RcloneContext context;

private:
    // This must stay declared before m_path, which reads its text while being constructed. Members
    // are initialised in the order of declaration, whatever order the constructor's list has.
    std::string m_search;
    qv::test::ScopedEnv m_path;
    qv::test::ScopedEnv m_dir;
    qv::test::ScopedEnv m_mode;
    std::vector<long> m_started;
};

TEST_F(RcloneMountProcess, AStartThatCannotGoOnSaysWhyAndRunsNothing)
{
    // The remote is set up first, so that each row below fails for its own change and not for a
    // missing section.
    ASSERT_TRUE(setup_rclone_remote(std::nullopt, context).ok);
    struct Case
    {
        const char* what;
        json change;
        const char* reason;
    };
    const Case cases[] = {
        {"off", {{"WEBDAV_ENABLED", false}}, "WebDAV non è abilitato."},
        {"no export", {{"WEBDAV_EXPORTS", json::array()}}, "Nessuna esportazione WebDAV attiva."},
        {"no remote", {{"WEBDAV_RCLONE_REMOTE_NAME", "other"}}, "Remote rclone 'other' non configurato"},
        {"rc on the LAN", {{"WEBDAV_RCLONE_RC_ADDR", "192.168.1.5:5575"}}, "L'indirizzo rc di rclone deve essere locale"},
        {"rc on every address", {{"WEBDAV_RCLONE_RC_ADDR", "0.0.0.0:5575"}}, "L'indirizzo rc di rclone deve essere locale"},
    };
    const json base = settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from the base for each row, because update() merges keys and the change of
        // the previous row would otherwise stay in force.
        settings = base;
        settings.update(c.change);
        const auto outcome = start_configured_rclone_mount(context);
        EXPECT_FALSE(outcome.ok);
        // The message is searched and not compared whole, so text around the reason may vary.
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    }
    settings = base;
    fs::create_directories(root / "mnt");
    // One file is enough to make the mount point non-empty; mounting over it would hide what the
    // directory holds.
    std::ofstream(root / "mnt" / "left.txt") << "x";
    const auto busy = start_configured_rclone_mount(context);
    EXPECT_FALSE(busy.ok);
    EXPECT_NE(busy.message.find("non è vuota"), std::string::npos) << busy.message;
    EXPECT_FALSE(fs::exists(root / "argv")) << "rclone was never run";
}

TEST_F(RcloneMountProcess, AnRcloneThatExitsFailsTheStartWithItsLastLineAndNoSecretOnItsCommandLine)
{
    // Overrides the fixture's "hang" for this test alone.
    qv::test::ScopedEnv mode("FAKE_RCLONE_MODE", "fail");
    ASSERT_TRUE(setup_rclone_remote(std::nullopt, context).ok);
    const auto outcome = start_configured_rclone_mount(context);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("ERROR : cannot reach the share"), std::string::npos) << outcome.message;

    const auto files = RcloneFiles::under(root.path());
    const auto argv = read_all(root / "argv");
    // The script writes the two login variables one after the other, so an empty file means that
    // neither was set.
    EXPECT_EQ(read_all(root / "rc_env"), "") << "no rc login in rclone's environment";
    // The script writes one argument per line, so a flag, a newline and a value in the text prove
    // that the two were neighbouring arguments. The login is passed as a file path because other
    // users can read a command line.
    EXPECT_NE(argv.find("--rc-htpasswd\n" + files.rc_htpasswd.string() + "\n"), std::string::npos) << argv;
    const auto htpasswd = read_all(files.rc_htpasswd);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(htpasswd.rfind("quiverly:{SHA}", 0), 0u) << htpasswd;
    // A SHA-1 digest has 20 bytes, which base64 turns into 28 characters including the padding.
    EXPECT_EQ(htpasswd.size(), std::string("quiverly:{SHA}").size() + 28 + 1)
        << "a base64 SHA-1 and a line end";
    EXPECT_EQ(fs::status(files.rc_htpasswd).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Fixes the order of the leading arguments, ending with the read-only flag. The flags checked
    // after it may stand anywhere.
    const std::string expected_start = "--config\n" + files.conf.string() + "\nmount\nqv-remote:\n" +
                                       (root / "mnt").string() + "\n--read-only\n";
    EXPECT_EQ(argv.rfind(expected_start, 0), 0u) << argv;
    EXPECT_NE(argv.find("--rc-addr\n" + settings["WEBDAV_RCLONE_RC_ADDR"].get<std::string>() + "\n"), std::string::npos);
    EXPECT_NE(argv.find("--log-file\n" + files.log.string() + "\n"), std::string::npos);
    // A failed start must leave no record, or a later status or stop would take a dead process for
    // our mount.
    EXPECT_FALSE(fs::exists(files.mount_json));
}

TEST_F(RcloneMountProcess, AMountThatNeverAppearsIsGivenUpAndItsRcloneEnded)
{
    ASSERT_TRUE(setup_rclone_remote(std::nullopt, context).ok);
    // In hang mode the process stays alive but mounts nothing, so the start has to give up by its
    // own time limit of 1.5 seconds.
    const auto outcome = start_configured_rclone_mount(context);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.message.find("Mount rclone non riuscito"), std::string::npos) << outcome.message;
    // Stays 0 when the file is missing or unreadable, which the assertion below catches. The
    // script writes its pid before exec, and exec keeps the pid, so this is the process that goes
    // on running.
    long pid = 0;
    std::ifstream(root / "pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process::is_alive(pid)) << "SIGTERM is ignored, so SIGKILL ended it";
}

TEST_F(RcloneMountProcess, StopEndsOurMatchingRcloneAndNoNearMiss)
{
    const std::string point = (root / "mnt").string();
    // The option in front and the flag behind show that the match does not depend on where the
    // remote and the mount point stand among the arguments.
    const long ours = start_named_rclone({"--config", "c", "mount", "qv-remote:", point, "--read-only"});
    // This mount point begins with ours and the next remote begins with ours, so comparing by
    // prefix would end a process that belongs to something else.
    const long other_point = start_named_rclone({"mount", "qv-remote:", point + "2"});
    const long other_remote = start_named_rclone({"mount", "qv-remote:sub", point});
    // The server's stop touches only what this data root recorded: here nothing.
    RcloneContext recorded = context;
    recorded.recorded_only = true;
    // The three processes were started directly and not through the mount code, so this data root
    // holds no record of them.
    EXPECT_EQ(stop_configured_rclone_mount(recorded).message, kNotRunningText);
    EXPECT_TRUE(process::is_alive(ours));

    const auto stopped = stop_configured_rclone_mount(context);
    EXPECT_TRUE(stopped.ok) << stopped.message;
    EXPECT_FALSE(process::is_alive(ours));
    EXPECT_TRUE(process::is_alive(other_point));
    EXPECT_TRUE(process::is_alive(other_remote));
    // The near misses are still running, and the stop must nevertheless report that nothing of
    // ours is.
    EXPECT_EQ(stop_configured_rclone_mount(context).message, kNotRunningText);
}

/// Real rclone over the real share: skipped, with the reason, where rclone or a usable /dev/fuse is missing.
class RcloneMount : public ::testing::Test
{
protected:
    // A skip here keeps the test body from running, but gtest still calls TearDown.
    void SetUp() override
    {
        if (!find_on_path("rclone") || !find_on_path("fusermount3"))
            GTEST_SKIP() << "rclone or fusermount3 is not installed";
        // Opens the device instead of looking for the file, because it can exist and still be
        // closed to this user, as in many containers.
        const int fuse = ::open("/dev/fuse", O_RDWR);
        if (fuse < 0)
            GTEST_SKIP() << "/dev/fuse cannot be opened here: " << std::strerror(errno);
        ::close(fuse);
    }

    void TearDown() override
    {
        // The world is still empty when SetUp skipped the test, and then there is nothing to undo.
        if (!world)
            return;
        // The mount is removed before the process is killed, since a FUSE mount whose server has
        // died stays behind as a dead mount point.
        if (platform::is_mounted(point, kMountType))
            (void)platform::unmount(point, kMountType, true);
        for (const long pid : platform::matching_processes("rclone", {point.string()}, ::getuid()))
            platform::end_process(pid, 0ms);
    }

    /// The share of a fresh world with our remote section set up, mounted at `point` by `context`.
    void open_world()
    {
        world = std::make_unique<test::DavWorld>();
        point = world->env.root / "mnt";
        // The bind address is the wildcard, so the remote must reach the share through loopback.
        // The port is part of the remote's name, which keeps worlds on different ports apart.
        settings = json{{"WEBDAV_ENABLED", true},
                        {"WEBDAV_REQUIRE_AUTH", false},
                        {"WEBDAV_EXPORTS", json::array({{{"alias", "Film"}, {"folder_id", test::kFilmFolder}, {"enabled", true}}})},
                        {"SERVER_BIND_ADDRESS", "0.0.0.0"},
                        {"SERVER_BIND_PORT", world->port},
                        {"WEBDAV_RCLONE_MOUNTPOINT", point.string()},
                        {"WEBDAV_RCLONE_RC_ADDR", "127.0.0.1:" + std::to_string(free_port())},
                        {"WEBDAV_RCLONE_REMOTE_NAME", "qv-unit-" + std::to_string(world->port)}};
        context.data_root = world->env.root.path();
        context.settings = [this] { return settings; };
        ASSERT_TRUE(setup_rclone_remote(std::nullopt, context).ok);
    }

    // Created by open_world and not with the fixture, so that a skipped test builds no share.
    std::unique_ptr<test::DavWorld> world;
    fs::path point;
    json settings;
    RcloneContext context;
};

TEST_F(RcloneMount, TheShareMountsReadOnlyAndTheStopLeavesNothing)
{
    open_world();
    // The odd 17 bytes keep the size off a round boundary, so the last read through the mount is a
    // short one.
    const auto film = qv::test::pattern_bytes(3 * test::kMiB + 17, 21);
    world->post(film, "film.mkv");

    const auto started = start_configured_rclone_mount(context);
    ASSERT_TRUE(started.ok) << started.message;
    EXPECT_TRUE(platform::is_mounted(point, kMountType));
    // A second start with the mount in place succeeds and says so, without an error.
    const auto again = start_configured_rclone_mount(context);
    EXPECT_TRUE(again.ok) << again.message;
    EXPECT_NE(again.message.find("già attivo"), std::string::npos);
    const auto status = rclone_mount_status(context);
    EXPECT_TRUE(status.mounted);
    ASSERT_TRUE(status.pid.has_value());

    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file content.
    EXPECT_TRUE(read_all(point / "Film" / "film.mkv") == film);
    std::error_code ec;
    // The overload with an error code does not throw, so the reason can be checked: the refusal
    // must come from a read-only file system and not from, say, missing permission.
    EXPECT_FALSE(fs::create_directory(point / "Film" / "new", ec));
    EXPECT_EQ(ec, std::errc::read_only_file_system) << ec.message();

    const auto stopped = stop_configured_rclone_mount(context);
    EXPECT_TRUE(stopped.ok) << stopped.message;
    EXPECT_FALSE(platform::is_mounted(point, kMountType));
    EXPECT_TRUE(platform::matching_processes("rclone", {point.string()}, ::getuid()).empty());
    // The pid was taken before the stop, so this checks that very process and not just that no
    // matching command line is left.
    EXPECT_FALSE(process::is_alive(*status.pid));
    EXPECT_EQ(stop_configured_rclone_mount(context).message, kNotRunningText);
}

TEST_F(RcloneMount, AStartNamesTheFuseMountItEndedAndNothingWhenNoneRan)
{
    open_world();

    struct Case
    {
        const char* fuse_stop; // the FUSE stop's answer ("" for nothing to stop)
        bool named;
    };

    for (const Case c : {Case{"Mount FUSE fermato su /srv/qv-fuse", true}, Case{"", false}}) {
        SCOPED_TRACE(c.fuse_stop);
        // The hook refers to c, which lives for one pass only. Each pass, and the code after the
        // loop, installs a new hook before the next start.
        context.stop_fuse = [&c] {
            return OkMessage{true, c.fuse_stop};
        };
        const auto started = start_configured_rclone_mount(context);
        ASSERT_TRUE(started.ok) << started.message;
        // The whole message is compared, so an empty answer from the FUSE stop must not leave
        // empty brackets at its end.
        EXPECT_EQ(started.message,
                  "Mount rclone attivo su " + point.string() +
                      (c.named ? std::string(" (Mount FUSE fermato su /srv/qv-fuse)") : std::string()));
        // Frees the mount point, since the next pass would otherwise find the mount already
        // active.
        EXPECT_TRUE(stop_configured_rclone_mount(context).ok);
    }
    // A FUSE stop that fails leaves rclone unstarted, with the FUSE reason.
    context.stop_fuse = [] {
        return OkMessage{false, "Mount FUSE occupato"};
    };
    const auto refused = start_configured_rclone_mount(context);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find("Mount FUSE occupato"), std::string::npos) << refused.message;
    EXPECT_FALSE(platform::is_mounted(point, kMountType));
}

TEST_F(RcloneMount, AMountEndedFromOutsideLeavesNoZombie)
{
    open_world();
    const auto started = start_configured_rclone_mount(context);
    ASSERT_TRUE(started.ok) << started.message;
    // The pid has to be read while the mount is up, because the unmount below ends the process.
    const auto status = rclone_mount_status(context);
    ASSERT_TRUE(status.pid.has_value());

    // Unmounted by someone else, rclone ends; nobody asks for its status or stops it.
    ASSERT_TRUE(platform::unmount(point, kMountType, false).ok);
    // A process that has ended but has not been waited for keeps its /proc entry, so the entry's
    // disappearance shows that it was reaped, not merely that it stopped.
    const fs::path entry = "/proc/" + std::to_string(*status.pid);
    // Waits for at most 400 * 50 ms = 20 seconds and leaves as soon as the entry is gone.
    for (int i = 0; i < 400 && fs::exists(entry); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(entry)) << "rclone stayed behind as a zombie";
}

} // namespace
} // namespace qv::exports::rclone
