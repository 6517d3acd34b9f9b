/*
 * Runs real shell scripts as child processes and checks what the process helpers report about
 * them. Captured runs wait for the child and return its outputs and exit code, while started
 * children return a pid that must be collected later by reaping. The scripts act as probes: they
 * print their own pid, session, environment or open descriptors, and the test compares that text
 * or looks the pid up under /proc, so a Linux /proc is needed. Waiting for a child that is not
 * captured is done by bounded polling, so a failure ends the test instead of hanging it.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/process_runner.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, CapturesBothOutputsAndTheExitCode)
{
    const auto run =
        run_program_capture({"/bin/sh", "-c", "echo out; echo err >&2; echo more >&2; exit 3"}, 10s);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->err, "err\nmore\n");

    // The 100000 bytes exceed the 65536 a Linux pipe holds by default. If reading stopped at the
    // limit of 10, head would block on its write and the shell would never reach the echo, so
    // "tail" arriving shows the pipe was drained.
    const auto limited =
        run_program_capture({"/bin/sh", "-c", "head -c 100000 /dev/zero; echo tail >&2"}, 10s, 10);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->out.size(), 10u) << "the rest is read and dropped, so the child never blocks";
    EXPECT_EQ(limited->err, "tail\n");

    // A non-zero exit is an error here even though "x" was printed, whereas the capturing call
    // above succeeds with exit code 3 and leaves the judgement to its caller.
    const auto output = run_program_output({"/bin/sh", "-c", "printf x; exit 1"}, 10s);
    EXPECT_FALSE(output.ok());
    EXPECT_EQ(run_program_output({"/bin/sh", "-c", "printf x"}, 10s).value(), "x");

    const auto missing = run_program_capture({"/nonexistent/program"}, 10s);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::unavailable);
}

TEST(ProcessRunner, AChildPastItsTimeIsEndedByItsPid)
{
    TempDataRoot root;
    const auto pid_file = root / "pid";
    const auto started = std::chrono::steady_clock::now();
    // The argument after the script becomes $0, so the path needs no quoting inside it. The exec
    // keeps the shell's pid, so the number in the file names the very process that sleeps.
    const auto run =
        run_program_capture({"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()}, 500ms);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().code, ErrorCode::timeout);
    // The bound lies below the 30s sleep, so meeting it means the child was ended and not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    long pid = 0;
    std::ifstream(pid_file) >> pid;
    // Must hold before the kill below, where a pid of 0 would address the test's own process
    // group.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the pid exists. A zombie would still count as existing, so this
    // fails if the child was killed but not collected.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the child is gone and reaped";
}

TEST(ProcessRunner, AChildStartsWithSigpipeAtItsDefaultWhileThisProcessIgnoresIt)
{
    // The stream server makes its process ignore SIGPIPE; a child's pipeline still ends as a shell's does:
    // the writer whose reader left is ended by the signal (128 + 13), not left writing into EPIPE.
    struct sigaction ignore{};
    struct sigaction before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // An ignored signal stays ignored across exec, unlike a handler, so the child would inherit
    // this unless it is reset on the way. The old disposition is put back before the assertions,
    // which may leave the test early.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    const auto run = run_program_capture(
        {"/bin/sh", "-c", "(yes; echo \"writer $?\" >&2) | head -c 1 >/dev/null"}, 10s);
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->err, "writer 141\n");
}

TEST(ProcessRunner, AChildReadsItsInputAndGetsTheAddedVariables)
{
    ChildSetup setup;
    setup.input = std::string(200000, 'x') + "end"; // beyond a pipe's buffer
    setup.environment = {{"QV_ADDED", "one two"}, {"HOME", "/replaced"}};
    const auto run = run_program_capture(
        {"/bin/sh", "-c", "wc -c; printf '%s|%s|%s' \"$QV_ADDED\" \"$HOME\" \"$(env | grep -c '^HOME=')\" >&2"},
        setup,
        10s);
    ASSERT_TRUE(run.ok()) << run.error().message;
    // wc counts 200000 + 3 bytes, so the whole input arrived and was followed by end of file,
    // without which wc would not finish.
    EXPECT_EQ(run->out, "200003\n");
    // The final 1 counts the HOME entries: the given value replaced the inherited one instead of
    // standing beside it.
    EXPECT_EQ(run->err, "one two|/replaced|1");

    // A child that never reads its input ends the run normally, and this process is not ended by SIGPIPE.
    const auto ignored = run_program_capture({"/bin/sh", "-c", "exec 0<&-; echo done"}, setup, 10s);
    ASSERT_TRUE(ignored.ok()) << ignored.error().message;
    EXPECT_EQ(ignored->out, "done\n");
}

TEST(ProcessRunner, ReapingByPidTakesOnlyAChildItStartedAndStillOwns)
{
    // A child another part of the process waits for, as a recorded pid reused since would name one.
    const pid_t other = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed a second time.
    if (other == 0)
        ::_exit(5);
    ASSERT_GT(other, 0);
    siginfo_t info{};
    // WNOWAIT leaves the child as a zombie, so from here on a plain wait by pid would succeed and
    // steal its status. That makes the two calls below a real test of ownership.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0); // exited, not collected
    EXPECT_FALSE(reap_child(other));
    reap_when_it_ends(other);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other) << "its own waiter still collects it";
    EXPECT_EQ(WEXITSTATUS(status), 5);

    // One handed to the reaper thread is no longer ours to reap by number.
    const auto started = start_program({"/bin/sh", "-c", "exit 3"}, {});
    ASSERT_TRUE(started.ok()) << started.error().message;
    reap_when_it_ends(*started);
    // Holds whether or not the reaper thread has collected the child yet, so no wait is needed in
    // between.
    EXPECT_FALSE(reap_child(*started));
}

TEST(ProcessRunner, AStartedChildWritesToItsFileAndIsReapedByPid)
{
    TempDataRoot root;
    const auto output = root / "child.log";
    ChildSetup setup;
    setup.environment = {{"QV_SECRET", "kept-off-argv"}};
    setup.new_session = true;
    // Field 6 of /proc/<pid>/stat is the session id. Inside $(...) $$ is still the outer shell's
    // pid, so both printed numbers describe the same process, and they are equal only for a
    // session leader.
    const auto started = start_program(
        {"/bin/sh", "-c", "echo \"$QV_SECRET\"; echo \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$$\" >&2; exit 7"},
        output,
        setup);
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::optional<int> code;
    // No value means the child is still running; 500 rounds of 10ms allow it about 5s.
    for (int i = 0; i < 500 && !code; ++i) {
        code = reap_child(*started);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(code, 7);
    EXPECT_FALSE(reap_child(*started)) << "reaped once";
    std::ifstream in(output);
    std::string secret, sid, pid;
    in >> secret >> sid >> pid;
    EXPECT_EQ(secret, "kept-off-argv");
    EXPECT_EQ(sid, pid) << "the child leads its own session";
    EXPECT_EQ(std::filesystem::status(output).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ProcessRunner, AStartedChildReadsItsInputOnceAndNeverSeesItInItsEnvironment)
{
    TempDataRoot root;
    const auto output = root / "child.log";
    ChildSetup setup;
    setup.input = "s3cret-token\n";
    // /proc/<pid>/environ shows the environment as it was at exec. With no match grep prints 0 but
    // exits with 1, so "|| true" is what keeps the expected exit code at 0.
    const auto started = start_program(
        {"/bin/sh",
         "-c",
         "read -r line; echo \"$line\"; tr '\\0' '\\n' </proc/$$/environ | grep -c s3cret || true"},
        output,
        setup);
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::optional<int> code;
    for (int i = 0; i < 500 && !code; ++i) {
        code = reap_child(*started);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(code, 0);
    std::ifstream in(output);
    std::string line, count;
    in >> line >> count;
    EXPECT_EQ(line, "s3cret-token");
    EXPECT_EQ(count, "0");

    setup.input = std::string(8192, 'x');
    EXPECT_FALSE(start_program({"/bin/true"}, {}, setup).ok()) << "more than a pipe holds is refused";
}

TEST(ProcessRunner, AChildKeepsOnlyItsStandardDescriptors)
{
    // Not close-on-exec, as an acceptor or a file opened by a library may be.
    const int inherited = ::dup(1);
    ASSERT_GE(inherited, 3);
    const auto probe = "[ -e /proc/$$/fd/" + std::to_string(inherited) + " ] && echo open || echo closed";
    const auto run = run_program_capture({"/bin/sh", "-c", probe}, 10s);
    ::close(inherited);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->out, "closed\n");
}

TEST(ProcessRunner, AnExecOfThisImageInheritsNoDescriptorPastTheStandardOnes)
{
    // What a restart does before its exec: a pipe opened without O_CLOEXEC stops crossing it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    for (const int fd : ends)
        ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The mark acts only at an exec, so the pipe ends stay usable in this process and still have
    // to be closed below.
    qv::close_on_exec_from(3);
    for (const int fd : ends)
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    EXPECT_EQ(::fcntl(0, F_GETFD) & FD_CLOEXEC, 0) << "standard input stays";
    for (const int fd : ends)
        ::close(fd);
}

TEST(ProcessRunner, ATiedChildBehavesAsAnyAndDiesWithItsParent)
{
    ChildSetup tied;
    tied.die_with_parent = true;
    tied.environment = {{"QV_TIED", "yes"}};
    tied.input = "in";
    const int inherited = ::dup(1);
    const auto probe = "read line; echo \"$line $QV_TIED\"; echo err >&2; [ -e /proc/$$/fd/" +
                       std::to_string(inherited) + " ] && echo open || echo closed; exit 4";
    const auto run = run_program_capture({"/bin/sh", "-c", probe}, tied, 10s);
    ::close(inherited);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->exit_code, 4);
    EXPECT_EQ(run->out, "in yes\nclosed\n");
    EXPECT_EQ(run->err, "err\n");
    // The failed exec must be reported through the tied way of starting too, as an error and not
    // as an exit code.
    const auto missing = run_program_capture({"/nonexistent/program"}, tied, 10s);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::unavailable);

    // A parent killed while it waits for its tied child takes the child with it.
    TempDataRoot root;
    const auto pid_file = root / "pid";
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The script writes the pid to a temporary name and renames it, so the polling side never
        // reads a half-written number. The 120s limit outlasts the 60s sleep, so this parent is
        // still waiting when it is killed.
        ChildSetup setup;
        setup.die_with_parent = true;
        (void)run_program_capture(
            {"/bin/sh", "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60", pid_file.string()},
            setup,
            120s);
        ::_exit(0);
    }
    long child = 0;
    for (int i = 0; i < 2000 && child == 0; ++i) {
        std::ifstream(pid_file) >> child;
        if (child == 0)
            std::this_thread::sleep_for(5ms);
    }
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // The parent has been killed and collected by now. SIGKILL cannot be caught, so it had no
    // chance to end the child itself.
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
        // Gone, or a zombie waiting for init to collect it.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        // The fields read are pid, name in parentheses and state. If the file is missing, the
        // extraction fails and that counts as gone.
        gone = !(stat >> pid >> name >> state) || state == "Z";
        if (!gone)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone) << "the tied child outlived its parent";
    if (!gone)
        ::kill(static_cast<pid_t>(child), SIGKILL);
}

TEST(ProcessRunner, ADetachedChildLeavesNoZombieWhenItEnds)
{
    TempDataRoot root;
    for (const bool with_env : {false, true}) {
        SCOPED_TRACE(with_env ? "own environment" : "inherited environment");
        const auto pid_file = root / (with_env ? "env.pid" : "plain.pid");
        const std::vector<std::string> argv{"/bin/sh", "-c", "echo $$ > \"$0\"", pid_file.string()};
        // The pid is learned from the file the child writes, and this process never waits for it.
        // The second pass hands over a complete environment holding only PATH.
        ASSERT_TRUE(with_env ? spawn_detached(argv, {"PATH=/usr/bin:/bin"}) : spawn_detached(argv));
        std::string pid;
        for (int i = 0; i < 500 && pid.empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            std::ifstream(pid_file) >> pid;
        }
        ASSERT_FALSE(pid.empty());
        // Reaped: /proc no longer lists the pid (a zombie stays there in state Z).
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !std::filesystem::exists("/proc/" + pid);
            if (!gone)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "pid " << pid << " is still listed";
    }
}

TEST(ProcessRunner, FindsOnlyExecutableFilesOnThePath)
{
    TempDataRoot root;
    // Directories normally carry execute bits, so a check of permissions alone would take this one
    // for a program.
    std::filesystem::create_directories(root / "bin" / "tool");
    std::ofstream(root / "bin" / "plain") << "x";
    ScopedEnv path("PATH", (root / "bin").c_str());
    EXPECT_FALSE(find_on_path("tool")) << "a folder is no program";
    EXPECT_FALSE(find_on_path("plain"));
    std::filesystem::permissions(root / "bin" / "plain", std::filesystem::perms::owner_all);
    EXPECT_EQ(find_on_path("plain"), root / "bin" / "plain");
    // Joined to the PATH entry this would reach the file that has just become executable, so the
    // refusal comes from the form of the name.
    EXPECT_FALSE(find_on_path("../bin/plain"));
}

} // namespace
} // namespace qv::test
