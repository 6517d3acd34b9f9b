/*
 * Runs the port guard against live loopback sockets, held either by the test itself or by a forked
 * listener. Each guard test occupies a port, hands it to ensure_server_port_available or
 * end_port_owner, then checks the return value, the recorded dialogs, the log lines and whether
 * the listener is still running. FakePrompter stands in for the user, so a fixed yes or no decides
 * which path the guard takes. The data root tests add a lock file in the listener's working
 * folder, which must be written after the fork because it holds the listener's pid.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process_table.h"
#include "storage/data_root.h"
#include "streaming/http/port_guard.h"
#include "support/forked_listener.h"
#include "support/temp_data_root.h"

namespace qv::streaming::http {
namespace {

using qv::test::ForkedListener;
using qv::test::listen_loopback;

// Gives the same answer to every question and keeps each message as "title|text", so a test can
// compare a whole dialog, title included, with one string.
class FakePrompter final : public PortGuardPrompter
{
public:
    explicit FakePrompter(bool answer)
        : m_answer(answer)
    {}

    bool ask_yes_no(const std::string& title, const std::string& text) override
    {
        asked.push_back(title + "|" + text);
        return m_answer;
    }

    void warn(const std::string& title, const std::string& text) override
    {
        warnings.push_back(title + "|" + text);
    }

    void critical(const std::string& title, const std::string& text) override
    {
        criticals.push_back(title + "|" + text);
    }

    std::vector<std::string> asked;
    std::vector<std::string> warnings;
    std::vector<std::string> criticals;

private:
    bool m_answer;
};

// The guard's own data root where it does not matter: no listener there is an instance of a data root.
const std::filesystem::path kNoRoot;

// Returns an empty record when `pid` is not among the port's owners, so comparing the returned pid
// with the expected one also proves that the process still holds the port.
PortOwner owner_of(pid_t pid, std::uint16_t port)
{
    for (const auto& owner : port_owners(port)) {
        if (owner.pid == pid)
            return owner;
    }
    return {};
}

// Name and executable are joined with " - " only when they are not empty, so a process with
// unreadable details still gets "PID 42". The last two initialisers never show in the label.
TEST(PortGuard, LabelNamesPidNameAndExecutable)
{
    EXPECT_EQ((PortOwner{42, "", "", 0, ""}).label(), "PID 42");
    EXPECT_EQ((PortOwner{42, "nginx", "", 0, ""}).label(), "PID 42 - nginx");
    EXPECT_EQ((PortOwner{42, "nginx", "/usr/sbin/nginx", 0, ""}).label(), "PID 42 - nginx - /usr/sbin/nginx");
}

TEST(PortGuard, OwnPortIsAvailableWithoutAsking)
{
    std::uint16_t port = 0;
    const int fd = listen_loopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(current_process_uses_port(port));
    // The answer would be no, so a true result can only come from recognising the process's own
    // socket before any question is put.
    FakePrompter prompter(false);
    std::vector<std::string> log;
    EXPECT_TRUE(ensure_server_port_available(
        prompter, port, kNoRoot, [&log](const std::string& line) { log.push_back(line); }));
    EXPECT_TRUE(prompter.asked.empty());
    EXPECT_EQ(log,
              std::vector<std::string>{"La porta " + std::to_string(port) +
                                       " è già usata da questa istanza di Quiverly."});
    ::close(fd);
    // Once the socket is closed the answer must change, so it has to come from the current state
    // of the port and not from an earlier result.
    EXPECT_FALSE(current_process_uses_port(port));
}

TEST(PortGuard, NoLeavesTheOtherProcessRunning)
{
    ForkedListener other(false, false);
    ASSERT_GT(other.port, 0);
    FakePrompter prompter(false);
    std::vector<std::string> log;
    EXPECT_FALSE(ensure_server_port_available(
        prompter, other.port, kNoRoot, [&log](const std::string& line) { log.push_back(line); }));
    const std::string port = std::to_string(other.port);
    ASSERT_EQ(prompter.asked.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a "starts with" check. What
    // follows the pid depends on the name and path of the running test binary and is left out of
    // the comparison.
    EXPECT_EQ(prompter.asked[0].rfind(
                  "Porta in uso|La porta " + port +
                      " è ancora in uso.\n\nPer funzionare Quiverly ha bisogno che sia libera.\n"
                      "Vuoi liberarla?\n\nProcesso rilevato:\nPID " +
                      std::to_string(other.pid),
                  0),
              0u)
        << prompter.asked[0];
    EXPECT_EQ(prompter.warnings,
              std::vector<std::string>{"Server Quiverly|Così il plugin server non funzionerà."});
    EXPECT_EQ(log,
              std::vector<std::string>{"Porta " + port + " occupata: l'utente ha scelto di non liberarla."});
    // Declining must leave the listener untouched: alive, and still found as the owner of the same
    // port.
    EXPECT_TRUE(process::is_alive(other.pid));
    EXPECT_FALSE(owner_of(other.pid, other.port).label().empty());
    EXPECT_EQ(owner_of(other.pid, other.port).pid, other.pid);
}

// Covers the forced path: the user agrees, the listener ignores the polite signal, and the guard
// must go on until both the process and its child are gone and the port is free.
TEST(PortGuard, ListenerDeafToTerminationIsKilledWithItsChild)
{
    ForkedListener other(/*ignore_terminate=*/true, /*with_child=*/true);
    ASSERT_GT(other.port, 0);
    ASSERT_GT(other.child, 0);
    FakePrompter prompter(true);
    std::vector<std::string> log;
    EXPECT_TRUE(ensure_server_port_available(
        prompter, other.port, kNoRoot, [&log](const std::string& line) { log.push_back(line); }));
    EXPECT_EQ(log,
              std::vector<std::string>{"Porta " + std::to_string(other.port) + " liberata correttamente."});
    EXPECT_TRUE(prompter.criticals.empty());
    int status = 0;
    // The listener is a child of this test process, so its exit status stays available until it is
    // collected here. The status is what tells which signal ended it.
    ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
    // After waitpid returns, the system may give the number to another process, so the fixture
    // must no longer hold it as a live pid.
    other.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // A forked child can inherit the listening socket, so a child left running could keep the port
    // taken after its parent has died.
    EXPECT_FALSE(process::is_alive(other.child));
    EXPECT_TRUE(port_owners(other.port).empty());
}

// A pid alone does not identify a process, because the system reuses the numbers. The start time
// recorded with it has to match before a signal is sent.
TEST(PortGuard, ProcessWhoseStartTimeChangedIsNotSignalled)
{
    ForkedListener other(false, false);
    ASSERT_GT(other.port, 0);
    auto listed = owner_of(other.pid, other.port);
    ASSERT_EQ(listed.pid, other.pid);
    listed.start_ticks += 1; // as if the pid now named a process started later
    // The mismatch counts as success: the process that was listed is taken to be gone already, so
    // there is nothing to end. The two checks after it show that the current holder of the pid was
    // left alone.
    EXPECT_TRUE(end_port_owner(listed, other.port).ok());
    EXPECT_TRUE(process::is_alive(other.pid));
    EXPECT_EQ(owner_of(other.pid, other.port).pid, other.pid);

    // The same record with the right start time ends it.
    listed.start_ticks -= 1;
    EXPECT_TRUE(end_port_owner(listed, other.port).ok());
    EXPECT_FALSE(process::is_alive(other.pid));
}

/// A data root whose instance lock file names `pid`, as the launcher leaves it.
void write_lock(const std::filesystem::path& root, pid_t pid)
{
    // Opening the stream truncates the file, so a second call replaces the earlier pid. The
    // temporary stream is closed at the end of the statement, so the text is in the file when the
    // function returns.
    std::ofstream(root / storage::kInstanceLockFileName) << pid;
}

// Both listeners look alike except for the folder they run in. The guard is called with `own` as
// its data root, and only the listener running in that folder may lead to a question.
TEST(PortGuard, AnInstanceOfAnotherDataRootIsNamedAndNeverOfferedForEnding)
{
    qv::test::TempDataRoot own;
    qv::test::TempDataRoot other_profile;

    struct Case
    {
        const char* what;
        std::filesystem::path listener_dir;
        bool offered; // the guard asks to end it (and is told no)
    };

    const Case cases[] = {
        {"an instance of another data root", other_profile.path(), false},
        {"an instance of this data root", own.path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForkedListener other(false, false, c.listener_dir.c_str());
        ASSERT_GT(other.port, 0);
        // The guard ties a process to a data root through this file, so it has to name the
        // listener before the guard looks at the port.
        write_lock(c.listener_dir, other.pid);
        EXPECT_EQ(instance_data_root(other.pid), c.listener_dir.string());
        EXPECT_EQ(owner_of(other.pid, other.port).data_root, c.listener_dir.string());

        // For the other profile the prepared answer is yes, so a question asked by mistake would
        // end the listener and the checks at the end of the loop would fail.
        FakePrompter prompter(c.offered ? false : true); // a question about another profile would be agreed
        std::vector<std::string> log;
        // False in both cases, for different reasons: the user declines for this data root, and
        // the guard refuses without asking for the other.
        EXPECT_FALSE(ensure_server_port_available(
            prompter, other.port, own.path(), [&log](const std::string& line) { log.push_back(line); }));
        const std::string port = std::to_string(other.port);
        if (c.offered) {
            EXPECT_EQ(prompter.asked.size(), 1u);
            EXPECT_EQ(log,
                      std::vector<std::string>{"Porta " + port +
                                               " occupata: l'utente ha scelto di non liberarla."});
        } else {
            EXPECT_TRUE(prompter.asked.empty()) << prompter.asked.front();
            EXPECT_EQ(prompter.warnings,
                      std::vector<std::string>{
                          "Porta in uso|La porta " + port + " è usata da Quiverly di un altro profilo:\n" +
                          owner_of(other.pid, other.port).label() + " (cartella dati " +
                          c.listener_dir.string() +
                          ")\n\nQuesta istanza non lo chiude: chiudi quel Quiverly oppure scegli per questo "
                          "profilo "
                          "un'altra \"Porta di ascolto\" nelle impostazioni del server."});
            EXPECT_EQ(log,
                      std::vector<std::string>{"Porta " + port +
                                               " occupata da Quiverly di un altro profilo (" +
                                               c.listener_dir.string() + "): non viene chiuso."});
        }
        EXPECT_TRUE(prompter.criticals.empty());
        EXPECT_TRUE(process::is_alive(other.pid));
        EXPECT_EQ(owner_of(other.pid, other.port).pid, other.pid) << "still listening";
    }
}

// Takes one listener through the states of its lock file: missing, naming another pid, naming its
// own. Only the last makes it an instance.
TEST(PortGuard, AProcessIsAnInstanceOnlyWhenTheLockFileInItsWorkingFolderNamesIt)
{
    qv::test::TempDataRoot dir;
    ForkedListener other(false, false, dir.path().c_str());
    ASSERT_GT(other.port, 0);
    EXPECT_EQ(instance_data_root(other.pid), "") << "no lock file";
    // The file is in the right place and holds a number, so only comparing that number with the
    // pid can reject it, as with a lock left by an earlier run.
    write_lock(dir.path(), other.pid + 1);
    EXPECT_EQ(instance_data_root(other.pid), "") << "the lock names another process";
    write_lock(dir.path(), other.pid);
    EXPECT_EQ(instance_data_root(other.pid), dir.path().string());
    EXPECT_EQ(instance_data_root(0), "");
}

} // namespace
} // namespace qv::streaming::http
