/*
 * Checks that one data root is used by one running instance, and that a second start can reach the
 * first. The lock tests use plain files and replace the outside world with hooks. The protocol
 * tests compare request, reply and file texts exactly, then let real clients talk to a scripted
 * TCP listener and to the real activation server. The server needs the event loop of the test
 * thread, so blocking client calls run through a helper that serves events meanwhile. The process
 * test forks children to prove that only recorded instances of the same program are closed.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "launcher/activation_protocol.h"
#include "launcher/activation_server.h"
#include "launcher/boot_log.h"
#include "launcher/instance_lock.h"
#include "launcher/old_instances.h"
#include "support/qt_events.h"
#include "support/raw_socket.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;

/// A one-shot loopback listener that records the request line and answers `reply`.
class FakeListener
{
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns.
    explicit FakeListener(std::string reply)
        : m_reply(std::move(reply))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The braces zero the structure, so the port is 0 and the kernel picks a free one. That
        // keeps the listener from colliding with other programs.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 1);
        // Reads back the port the kernel chose; it arrives in network byte order and is converted
        // below.
        socklen_t size = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
        // Serves exactly one client and ends. The request is taken from a single recv of at most
        // 512 bytes, which is ample for the one short line sent here.
        m_thread = std::thread([this] {
            const int client = ::accept(m_fd, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before a client has come; the
            // request then stays empty.
            if (client < 0)
                return;
            char buffer[512];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0)
                m_request.assign(buffer, static_cast<std::size_t>(n));
            ::send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }

    // The order matters: the shutdown wakes a thread still waiting in accept, the join waits for
    // it, and only then is the descriptor closed, so the thread never works on a closed or reused
    // number.
    ~FakeListener()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }

    [[nodiscard]] int port() const { return m_port; }

    // Waits for the thread before reading, so there is no race on the stored text. It blocks until
    // a client has connected, so call it after the client has run; a second call just returns the
    // text again.
    [[nodiscard]] std::string request()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_request;
    }

private:
    std::string m_reply;
    int m_fd = -1;
    int m_port = 0;
    // Written by the thread and read only after it has been joined, which is why it needs no
    // mutex.
    std::string m_request;
    std::thread m_thread;
};

class InstanceLock : public ::testing::Test
{
protected:
    void SetUp() override { start_boot_log(root()); }

    [[nodiscard]] fs::path root() const { return m_temp.path(); }

    [[nodiscard]] fs::path lock_file() const { return root() / kInstanceLockFileName; }

    void write_activation(const std::string& host, int port, const std::string& token)
    {
        test::write_text_file(root() / kActivationFileName,
                              activation_file_text(::getpid(), port, token, 1.5, {}));
        if (host != "127.0.0.1") {
            std::string text = test::read_text_file(root() / kActivationFileName);
            text.replace(text.find("127.0.0.1"), 9, host);
            test::write_text_file(root() / kActivationFileName, text);
        }
    }

    qv::test::TempDataRoot m_temp;
};

TEST_F(InstanceLock, LockFilePid)
{
    struct Case
    {
        const char* text;
        long pid;
    };

    // Blanks around the number are accepted. Trailing letters, an empty file, a negative number
    // and one too large for a long all give 0, the value for "no pid".
    const Case cases[] = {
        {"1234", 1234}, {" 42\n", 42}, {"12a", 0}, {"", 0}, {"-5", 0}, {"99999999999999999999", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_text_file(lock_file(), c.text);
        EXPECT_EQ(read_lock_pid(lock_file()), c.pid);
    }
    fs::remove(lock_file());
    EXPECT_EQ(read_lock_pid(lock_file()), 0);
}

TEST_F(InstanceLock, ExclusiveAndWritesOwnPid)
{
    test::write_text_file(lock_file(), "999999 stale text");
    // The qualified name is needed: inside a TEST_F body, plain InstanceLock means the fixture of
    // the same name.
    launcher::InstanceLock first;
    // The fallback in value_or is the opposite of the expected answer, here and below, so an error
    // result fails the check instead of passing as a plain yes or no.
    ASSERT_EQ(first.try_acquire(lock_file()).value_or(false), true) << "a stale file is taken over";
    EXPECT_EQ(test::read_text_file(lock_file()), std::to_string(::getpid()));
    // This object lives in the same process and must still be refused, so the lock belongs to the
    // object and not to the process.
    launcher::InstanceLock second;
    EXPECT_EQ(second.try_acquire(lock_file()).value_or(true), false);
    first.release();
    // A second release must do no harm.
    first.release();
    EXPECT_EQ(second.try_acquire(lock_file()).value_or(false), true);
    // Releasing gives up the lock but does not delete the file.
    EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(InstanceLock, LockStepOutcomes)
{
    struct Case
    {
        const char* name;
        bool held_elsewhere;
        bool skip;
        const char* pid_text;
        bool activation;
        bool focus;
        bool proceed;
        int code;
        const char* boot_line;
        int boxes;
    };

    // The text "12a" is not a valid pid and reads as 0. That is why the log lines end in "pid=-"
    // and why process_exists, which accepts positive numbers only, says no.
    const Case cases[] = {
        {"free lock", false, false, "", false, false, true, 0, "", 0},
        {"skip takes no lock", true, true, "", false, false, true, 0, "", 0},
        {"busy, activated",
         true,
         false,
         "12a",
         true,
         false,
         false,
         0,
         "instance lock occupato: activation request inviata pid=-",
         0},
        {"busy, focused",
         true,
         false,
         "12a",
         false,
         true,
         false,
         0,
         "instance lock occupato: finestra esistente richiamata pid=-",
         0},
        {"busy, nothing answers", true, false, "12a", false, false, false, 2, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcher::InstanceLock other;
        if (c.held_elsewhere) {
            ASSERT_TRUE(other.try_acquire(lock_file()).value_or(false));
        }
        // Written after the other object has taken the lock, because acquiring it puts our own pid
        // into the file and would overwrite this text.
        test::write_text_file(lock_file(), c.pid_text);
        int activations = 0;
        int boxes = 0;
        std::string box_title;
        LockHooks hooks;
        hooks.process_exists = [](long pid) {
            return pid > 0;
        };
        hooks.request_activation = [&] {
            return ++activations, c.activation;
        };
        hooks.focus_existing_window = [&](long) {
            return c.focus;
        };
        hooks.message_box = [&](const std::string& title, const std::string&) {
            ++boxes, box_title = title;
        };
        launcher::InstanceLock lock;
        const auto outcome = take_instance_lock(root(), c.skip, lock, hooks);
        EXPECT_EQ(outcome.proceed, c.proceed);
        EXPECT_EQ(outcome.exit_code, c.code);
        EXPECT_EQ(boxes, c.boxes);
        if (c.boxes > 0) {
            EXPECT_EQ(box_title, "Quiverly gia aperto");
        }
        // Skipping lets the start go on without holding anything, so proceeding alone does not
        // imply a held lock.
        EXPECT_EQ(lock.held(), c.proceed && !c.skip);
        EXPECT_LE(activations, 1) << "pid 0 never triggers the early activation";
        // An empty text means the row makes no claim about the log. The two texts in use differ,
        // so one row cannot pass on the line of the other.
        if (*c.boot_line != '\0') {
            EXPECT_NE(test::read_text_file(boot_log_file()).find(c.boot_line), std::string::npos);
        }
    }
}

TEST_F(InstanceLock, ActivationWireForms)
{
    // The newline at the end is part of the request.
    EXPECT_EQ(activation_request_line("abc"), "{\"cmd\":\"activate\",\"token\":\"abc\"}\n");

    struct HostCase
    {
        const char* given;
        const char* used;
    };

    for (const auto& c : {HostCase{"example", "127.0.0.1"},
                          HostCase{"", "127.0.0.1"},
                          HostCase{"::1", "::1"},
                          HostCase{"localhost", "localhost"},
                          HostCase{"10.0.0.1", "127.0.0.1"}}) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(activation_host(c.given), c.used);
    }

    struct ReplyCase
    {
        const char* request;
        const char* reply;
    };

    // The JSON form ignores the case of the command but not of the token. The text form wants a
    // lower-case "activate:" and trims blanks around the token, so "  activate:  t0k \n" passes
    // and "Activate:t0k" does not.
    const ReplyCase replies[] = {
        {R"({"cmd":"activate","token":"t0k"})", "ok"},
        {R"({"cmd":"ACTIVATE","token":"t0k"})", "ok"},
        {"activate:t0k\n", "ok"},
        {R"({"cmd":"activate","token":"bad"})", "denied"},
        {R"({"cmd":"quit","token":"t0k"})", "denied"},
        {"activate:", "denied"},
        {R"({"cmd":"activate"})", "denied"},
        {R"({"cmd":"activate","token":"T0K"})", "denied"},
        {R"({"cmd":null,"token":"t0k"})", "denied"},
        {"  activate:  t0k \n", "ok"},
        {"Activate:t0k", "denied"},
        {"", "denied"},
        // Not a JSON object: judged by the text.
        {"{broken", "denied"},
        {R"(["activate","t0k"])", "denied"},
        {"42", "denied"},
        {"hello", "denied"},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(activation_reply(c.request, "t0k"), c.reply);
    }
    EXPECT_EQ(activation_reply("activate:", ""), "denied") << "an empty token never matches";

    const auto a = local_socket_names(root() / "a");
    const auto b = local_socket_names(root() / "b");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].substr(0, 9), "quiverly-");
    EXPECT_EQ(a[1], "quiverly-main-" + a[0].substr(9));
    // The prefix "quiverly-" has 9 characters and the part derived from the path 16; the second
    // name carries the same 16 after its longer prefix.
    EXPECT_EQ(a[0].size(), 9u + 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(local_socket_names(root() / "a" / ".." / "a"), a) << "names derive from the resolved path";
    // Two calls must give different tokens, each 48 characters long.
    EXPECT_EQ(new_activation_token().size(), 48u);
    EXPECT_NE(new_activation_token(), new_activation_token());
}

TEST_F(InstanceLock, TcpClientAnswers)
{
    struct Case
    {
        const char* name;
        const char* host;
        const char* reply;
        bool ok;
    };

    const Case cases[] = {
        {"upper-case OK counts", "127.0.0.1", "OK\n", true},
        {"unknown host is contacted on loopback", "example", "ok\n", true},
        {"denied does not count", "127.0.0.1", "denied\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener per row, because each one answers a single client. Its port goes into the
        // activation file, which is how the client finds it.
        FakeListener listener(c.reply);
        write_activation(c.host, listener.port(), "secret-token");
        EXPECT_EQ(tcp_activate(root()), c.ok);
        // The token must be the one from the file. In the "example" row, the arrival of the
        // request also proves that loopback was contacted instead of the named host.
        EXPECT_EQ(listener.request(), "{\"cmd\":\"activate\",\"token\":\"secret-token\"}\n");
    }
    fs::remove(root() / kActivationFileName);
    EXPECT_FALSE(tcp_activate(root()));
    EXPECT_NE(test::read_text_file(boot_log_file()).find("activation tcp: file assente"), std::string::npos);
}

TEST_F(InstanceLock, ServerAndClientMeet)
{
    int argc = 1;
    // A writable array, since Qt takes char** and keeps using argc and argv for as long as the
    // application object lives.
    char name[] = "qv_launcher_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ActivationServer server(root());
    int requests = 0;
    QObject::connect(&server, &ActivationServer::activation_requested, &app, [&requests] { ++requests; });
    ASSERT_TRUE(server.start().ok());
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(fs::status(root() / kActivationFileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The server answers from this thread's event loop. A client called directly would block that
    // loop and wait for an answer that cannot be given.
    const auto run_client = [](const std::function<bool()>& call) {
        return test::run_serving_events(call);
    };
    EXPECT_TRUE(run_client([&] { return tcp_activate(root()); }));
    EXPECT_EQ(requests, 1);

    // Keeps the real port but changes the token, so the request reaches the server and is turned
    // down there.
    write_activation("127.0.0.1", server.port(), "wrong-token");
    EXPECT_FALSE(run_client([&] { return tcp_activate(root()); }));
    EXPECT_EQ(requests, 1) << "a wrong token raises nothing";

    // The file still holds the wrong token, so success here has to come by way of the local
    // socket.
    EXPECT_TRUE(run_client([&] { return request_activation(root()); })) << "the local socket still answers";
    EXPECT_EQ(requests, 2);
}

TEST_F(InstanceLock, OldInstancesAreOnlyOurOwnRecordedPids)
{
    // The first child never calls exec, so its executable is the same as ours, as a real old
    // instance's would be. The second one becomes the unrelated program.
    const pid_t same_program = ::fork();
    if (same_program == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(same_program, 0);
    const pid_t other_program = ::fork();
    if (other_program == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other_program, 0);
    // Give exec a moment to replace the child's image before its executable is compared.
    for (int i = 0;
         i < 200 &&
         test::read_text_file(fs::path("/proc") / std::to_string(other_program) / "comm").rfind("sleep", 0) !=
             0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Each record file names a pid to be ignored: the lock file a foreign program, the activation
    // file this very process.
    test::write_text_file(lock_file(), std::to_string(other_program));
    test::write_text_file(root() / kActivationFileName, activation_file_text(::getpid(), 1, "t", 0, {}));
    EXPECT_TRUE(old_instance_pids(root()).empty()) << "neither another program nor ourselves";

    // The activation file still names ourselves, so the result may hold the child's pid only.
    test::write_text_file(lock_file(), std::to_string(same_program));
    EXPECT_EQ(old_instance_pids(root()), std::vector<long>{same_program});
    const auto closed = close_old_instances(root());
    ASSERT_EQ(closed.size(), 1u);
    // An entry has the form pid, colon, name; the part before the colon is compared.
    EXPECT_EQ(closed[0].substr(0, closed[0].find(':')), std::to_string(same_program));
    int status = 0;
    // The child has to be reaped to learn how it ended. SIGTERM as the cause shows that it was
    // asked to stop rather than killed outright.
    EXPECT_EQ(::waitpid(same_program, &status, 0), same_program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    EXPECT_EQ(::kill(other_program, 0), 0) << "the unrelated process still runs";
    ::kill(other_program, SIGTERM);
    ::waitpid(other_program, &status, 0);
}

} // namespace
} // namespace qv::launcher

namespace qv::launcher {
namespace {

using test::raw_local_exchange;
using test::raw_tcp_exchange;

TEST_F(InstanceLock, EndpointsAnswerEachClientAndRemoveOnlyTheirOwnFile)
{
    int argc = 1;
    char name[] = "qv_launcher_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Held by pointer so that the server can be destroyed before the last look at the activation
    // file.
    auto server = std::make_unique<ActivationServer>(root());
    int requests = 0;
    QObject::connect(server.get(), &ActivationServer::activation_requested, &app, [&requests] { ++requests; });
    ASSERT_TRUE(server->start().ok());
    const std::string token = server->token();
    std::string upper = token;
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char may have.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    struct Case
    {
        std::string request;
        std::string answer;
        int activations;
    };

    // The token from the server is spliced into the requests, once in JSON and once as text. The
    // upper-case copy must be denied, while the upper-case command is accepted.
    const Case cases[] = {
        {R"({"cmd":"ACTIVATE","token":")" + token + "\"}\n", "ok\n", 1},
        {R"({"cmd":"activate","token":")" + upper + "\"}", "denied\n", 0},
        {"activate:  " + token + " ", "ok\n", 1},
        {"{\"cmd\":\"activate\",", "denied\n", 0},
        {"", "error\n", 0}, // silent for a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The counter runs on through all rows, so each row is judged by the difference.
        const int before = requests;
        std::string answer;
        test::run_serving_events([&] {
            answer = raw_tcp_exchange(server->port(), c.request);
            return true;
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(requests - before, c.activations);
    }

    // Three clients waiting at one notification: each is answered, the window comes forward once.
    const std::string socket = local_socket_paths(root()).front();
    // Sized before the threads start, so the references they hold stay valid; each thread writes
    // only its own element.
    std::vector<std::string> answers(3);
    std::vector<std::thread> clients;
    const int before = requests;
    for (std::string& answer : answers)
        clients.emplace_back([&answer, &socket] { answer = raw_local_exchange(socket); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all three are queued before we look
    // The joins happen inside the served call, since the clients finish only once the server has
    // answered them.
    test::run_serving_events([&] {
        for (std::thread& client : clients)
            client.join();
        return true;
    });
    EXPECT_EQ(answers, std::vector<std::string>(3, "ok"));
    EXPECT_EQ(requests - before, 1);

    // The file goes with its endpoints, unless another instance has published its own meanwhile.
    const fs::path file = root() / kActivationFileName;
    server->stop();
    EXPECT_FALSE(fs::exists(file));
    // Starting again after a stop must work, and it publishes a file that the next line replaces
    // with one from another pid and token.
    ASSERT_TRUE(server->start().ok());
    test::write_text_file(file, activation_file_text(::getpid() + 1, 1, "other", 2.0, {}));
    server->stop();
    // Destroying the server after the stop must spare the foreign file too.
    server.reset();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(parse_activation_info(test::read_text_file(file))->token, "other");
}

TEST(ActivationFile, MembersInOrder)
{
    // Fixes member order, indentation and the lack of a final newline. The time 1.25 is exact in
    // binary, so it prints without rounding digits.
    EXPECT_EQ(activation_file_text(42, 5000, "ab", 1.25, {"quiverly-x", "quiverly-main-x"}),
              "{\n  \"pid\": 42,\n  \"host\": \"127.0.0.1\",\n  \"port\": 5000,\n  \"token\": \"ab\",\n"
              "  \"created_at\": 1.25,\n  \"qlocal_names\": [\n    \"quiverly-x\",\n    \"quiverly-main-x\"\n  ]\n}");
}

} // namespace
} // namespace qv::launcher
