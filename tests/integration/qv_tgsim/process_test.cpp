// qv-tgsim as a script runs it: a separate process, its status, and what reaches its two outputs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_data_root.h"
#include "support/test_data.h"

extern char** environ;

namespace {

struct Exit
{
    int status = -1;
    std::string out, err;
};

/// Runs qv-tgsim with `args`; with `closed_stdout` its standard output is a pipe nobody reads.
Exit run(const std::vector<std::string>& args,
         const std::filesystem::path& scratch,
         bool closed_stdout = false)
{
    const auto out_file = scratch / "out.txt";
    const auto err_file = scratch / "err.txt";
    std::vector<std::string> argv{QV_TGSIM_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& arg : argv)
        raw.push_back(arg.data());
    raw.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closed_stdout) {
        if (::pipe(pipe_fds) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(
        &actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (closed_stdout) {
        ::close(pipe_fds[0]); // nobody will read: the child's first write meets a closed pipe
        ::close(pipe_fds[1]);
    }
    if (spawned != 0)
        throw std::runtime_error("cannot start qv-tgsim");
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    Exit exit;
    exit.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    exit.out = closed_stdout ? "" : qv::test::read_text_file(out_file);
    exit.err = qv::test::read_text_file(err_file);
    return exit;
}

TEST(QvTgsimProcess, ScriptsGetOneLineAStatusAndNeverAFalseFailure)
{
    qv::test::TempDataRoot root;
    const auto store = (root / "store").string();
    auto tgsim = [&](std::vector<std::string> args, bool closed_stdout = false) {
        args.insert(args.begin(), {"--store", store});
        return run(args, root.path(), closed_stdout);
    };
    ASSERT_EQ(tgsim({"init"}).status, 0);
    ASSERT_EQ(tgsim({"user", "add", "--phone", "+390000000001", "--first", "Demo"}).status, 0);
    ASSERT_EQ(tgsim({"channel", "add", "--owner", "+390000000001", "--title", "Film"}).out,
              "-1002000000001\n");

    const auto refused =
        tgsim({"--json", "post", "text", "-1002000000001", "x\xff", "--as", "+390000000001"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(nlohmann::json::parse(refused.err, nullptr, false).value("error", ""), "INVALID_ARGUMENT")
        << refused.err;

    // The reader at the other end is gone: the post is made, and the status says so.
    const auto posted = tgsim({"post", "text", "-1002000000001", "hello", "--as", "+390000000001"}, true);
    EXPECT_EQ(posted.status, 0);
    EXPECT_NE(posted.err.find("done, but the answer could not be written"), std::string::npos) << posted.err;

    const auto listed = tgsim({"--json", "messages", "-1002000000001", "--as", "+390000000001"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto page = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(page.is_object()) << listed.out;
    ASSERT_EQ(page["messages"].size(), 1u);
    EXPECT_EQ(page["messages"][0]["text"], "hello");

    const auto bad = tgsim({"--bogus-flag", "user", "list"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "qv-tgsim: unknown option --bogus-flag\n");
}

} // namespace
