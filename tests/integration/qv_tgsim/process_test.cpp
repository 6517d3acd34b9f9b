// qv-tgsim as a script runs it: a separate process, its status, and what reaches its two outputs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mtproto/sim/admin.h"
#include "support/sim_telegram.h"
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
    ASSERT_EQ(page["messages"].size(), 2u); // newest first, then the channel's "created" service message
    EXPECT_EQ(page["messages"][0]["text"], "hello");
    EXPECT_TRUE(page["messages"][1].contains("service"));

    const auto bad = tgsim({"--bogus-flag", "user", "list"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "qv-tgsim: unknown option --bogus-flag for user list\n");
}

TEST(QvTgsimProcess, APressFromTheToolIsAQueryTheBotAnswers)
{
    qv::test::SimTelegramBuilder builder;
    builder.user("+390000000001", "Owner").user("+390000000002", "Member");
    builder.bot("+390000000001", "menu_bot").channel("+390000000001", "Film");
    auto sim = builder.build();
    const auto chat = std::to_string(builder.channels().front());
    ASSERT_TRUE(sim->admin().member_add(chat, "+390000000002").ok());
    ASSERT_TRUE(sim->admin().set_admin(chat, "@menu_bot", mtproto::AdminRights::all()).ok());
    auto bot = sim->start_bot(builder.tokens().front(), "menu");
    mtproto::InlineButton pick, link;
    pick.text = "Guarda";
    pick.data = {'l', 'i', 'b', ':', 'a'};
    link.kind = mtproto::InlineButton::Kind::url;
    link.text = "Sito";
    link.value = "https://example.org";
    mtproto::SendOptions o;
    o.buttons = mtproto::InlineKeyboard{{{pick, link}}};
    const auto menu = sim->run(bot->send_message(builder.channels().front(), {"menu", {}}, o));

    qv::test::TempDataRoot scratch;
    auto press = [&](std::vector<std::string> how) {
        std::vector<std::string> args{"--store",
                                      (sim->dir() / "store").string(),
                                      "--json",
                                      "press",
                                      chat,
                                      std::to_string(menu.id),
                                      "--as",
                                      "+390000000002"};
        args.insert(args.end(), how.begin(), how.end());
        return run(args, scratch.path());
    };
    const auto pressed = press({"--button", "1,1"});
    ASSERT_EQ(pressed.status, 0) << pressed.err;
    const auto query = nlohmann::json::parse(pressed.out, nullptr, false);
    ASSERT_TRUE(query.is_object()) << pressed.out;
    EXPECT_EQ(query.value("data", ""), "lib:a");
    EXPECT_EQ(query.value("message_id", 0), menu.id);
    const auto id = query.value("query_id", std::int64_t{0});
    sim->run(bot->answer_callback(id, "ok", false)); // the tool's query, answered from this process
    EXPECT_TRUE(sim->admin().callback_answer(id).value().answered);

    struct Refused
    {
        std::vector<std::string> how;
        int status;
        const char* error;
    };

    const Refused refused[] = {
        {{"--button", "1,2"}, 2, "INVALID_ARGUMENT"}, // a link opens, it sends no query
        {{"--data", std::string(65, 'x')}, 1, "BUTTON_DATA_INVALID"},
        {{"--data", "x", "--button", "1,1"}, 2, "INVALID_ARGUMENT"},
        {{"--button", "one"}, 2, "INVALID_ARGUMENT"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.how.back());
        const auto result = press(r.how);
        EXPECT_EQ(result.status, r.status) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(nlohmann::json::parse(result.err, nullptr, false).value("error", ""), r.error)
            << result.err;
    }
}

} // namespace
