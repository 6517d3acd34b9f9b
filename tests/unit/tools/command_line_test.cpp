#include <gtest/gtest.h>

#include "mtproto/sim/default_factory.h"
#include "qv-tgsim/tool.h"
#include "tgsim_fixture.h"

namespace {

using nlohmann::json;
using qv::test::ScopedEnv;
using qv::test::TgsimStore;

constexpr const char* kOwner = qv::test::kTgsimOwner;
constexpr const char* kChat = qv::test::kTgsimChat;

std::string json_line_of(const std::string& name, const std::string& message)
{
    return "{\"error\":\"" + name + "\",\"message\":\"" + message + "\"}\n";
}

TEST(QvTgsimCommandLine, MistakesAreNamedOnStderrBeforeTheStoreIsOpened)
{
    TgsimStore store; // never initialised: each mistake must be found before the missing store

    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string err;
    };

    const Case cases[] = {
        {{"--bogus-flag", "user", "list"}, 2, "qv-tgsim: unknown option --bogus-flag for user list\n"},
        {{"--bogus", "bot", "token", "@x_bot"}, 2, "qv-tgsim: unknown option --bogus for bot token\n"},
        {{"--bogus", "value", "user", "list"}, 2, "qv-tgsim: unknown option --bogus\n"},
        {{"user", "set", kOwner, "--delete", "--premium", "on", "extra"},
         2,
         "qv-tgsim: unexpected argument \"extra\"\n"},
        {{"user", "list", "--bogus"}, 2, "qv-tgsim: unknown option --bogus for user list\n"},
        {{"frob"}, 2, "qv-tgsim: unknown command \"frob\"\n"},
        {{"user", "frob"}, 2, "qv-tgsim: unknown user command \"frob\" (add, list, show, set)\n"},
        {{"user"}, 2, "qv-tgsim: missing user command (add, list, show, set)\n"},
        {{"messages"}, 2, "qv-tgsim: missing CHAT\n"},
        {{"messages", kChat}, 2, "qv-tgsim: --as is required\n"},
        {{"messages", kChat, "--as", kOwner, "--limit", "0"}, 2, "qv-tgsim: --limit is 1 to 100\n"},
        {{"messages", kChat, "--as", kOwner, "--offset-id", "x"},
         2,
         "qv-tgsim: --offset-id must be a whole number, not \"x\"\n"},
        {{"read", kChat, "0", "--as", kOwner}, 2, "qv-tgsim: ID is a message id, not \"0\"\n"},
        {{"--json", "read", kChat, "1", "--as", kOwner},
         2,
         json_line_of("INVALID_ARGUMENT", "read --json needs --out FILE: the bytes are not JSON")},
        {{"read", kChat, "1", "--as", kOwner, "--limit", "4294967296"},
         2,
         "qv-tgsim: --limit is a number of bytes up to 1048576\n"},
        {{"user", "set", kOwner, "--premium"}, 2, "qv-tgsim: --premium needs a value\n"},
        {{"user", "set", kOwner, "--premium", "maybe"},
         2,
         "qv-tgsim: --premium is on or off, not \"maybe\"\n"},
        {{"user", "add", "--phone", kOwner, "--first", "A", "--premium=on"},
         2,
         "qv-tgsim: --premium takes no value\n"},
        {{"member", "add", kChat, kOwner, "extra"}, 2, "qv-tgsim: unexpected argument \"extra\"\n"},
        {{"init", "--max-parts", "8,4"},
         2,
         "qv-tgsim: --max-parts is FREE,PREMIUM: part counts with 1 <= FREE <= PREMIUM <= 8000\n"},
        {{"--json", "frob"},
         2,
         "{\"error\":\"INVALID_ARGUMENT\",\"message\":\"unknown command \\\"frob\\\"\"}\n"},
        {{"user", "list"},
         2,
         "qv-tgsim: no simulated Telegram store in " + store.dir().string() + " (run qv-tgsim init)\n"},
        {{"--json", "user", "list"},
         2,
         json_line_of("NOT_FOUND",
                      "no simulated Telegram store in " + store.dir().string() + " (run qv-tgsim init)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto run = store.run(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(store.dir()));
}

TEST(QvTgsimCommandLine, UsageHelpAndVersion)
{
    std::ostringstream out, err;
    EXPECT_EQ(qv::tgsim::run_tool({}, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with("usage: qv-tgsim")) << err.str();

    std::ostringstream help_out, help_err;
    EXPECT_EQ(qv::tgsim::run_tool({"--help"}, help_out, help_err), 0);
    EXPECT_EQ(help_out.str(), err.str());
    EXPECT_EQ(help_err.str(), "");

    std::ostringstream version_out, version_err;
    EXPECT_EQ(qv::tgsim::run_tool({"--version"}, version_out, version_err), 0);
    EXPECT_EQ(version_out.str(), std::string("qv-tgsim ") + QV_VERSION + "\n");
}

TEST(QvTgsimCommandLine, PremiumIsSwitchedOnAndOff)
{
    TgsimStore store;
    store.ok({"init"});
    store.ok({"user", "add", "--phone", kOwner, "--first", "Owner"});
    for (const auto& [value, expected] :
         {std::pair{"on", true}, std::pair{"off", false}, std::pair{"yes", true}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(store.ok({"user", "set", kOwner, "--premium", value}), "ok\n");
        EXPECT_EQ(json::parse(store.ok({"--json", "user", "show", kOwner}))["premium"], expected);
    }
}

TEST(QvTgsimCommandLine, MessagesPagePastTheNewestHundred)
{
    TgsimStore store;
    store.ok({"init"});
    store.ok({"user", "add", "--phone", kOwner, "--first", "Owner"});
    store.ok({"channel", "add", "--owner", kOwner, "--title", "Film"});
    for (int i = 1; i <= 120; ++i)
        store.ok({"post", "text", kChat, "m" + std::to_string(i), "--as", kOwner});

    auto range = [](int first, int last) {
        std::vector<int> ids;
        for (int id = first; first <= last ? id <= last : id >= last; id += first <= last ? 1 : -1)
            ids.push_back(id);
        return ids;
    };

    struct Case
    {
        std::vector<std::string> options;
        std::vector<int> ids;
    };

    // Message 1 is the channel's "created" service message: post mN is message N + 1.
    const Case cases[] = {
        {{}, range(121, 72)},
        {{"--limit", "100"}, range(121, 22)},
        {{"--offset-id", "22", "--limit", "100"}, range(21, 1)},
        {{"--reverse"}, range(1, 50)},
        {{"--reverse", "--offset-id", "101", "--limit", "100"}, range(102, 121)},
        {{"--reverse", "--min-id", "111"}, range(112, 121)},
        {{"--search", "m11", "--limit", "5"}, range(120, 116)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--json", "messages", kChat, "--as", kOwner};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(testing::PrintToString(c.options));
        const auto page = json::parse(store.ok(args));
        std::vector<int> ids;
        for (const auto& m : page["messages"])
            ids.push_back(m["id"].get<int>());
        EXPECT_EQ(ids, c.ids);
        if (c.ids.front() == 1)
            EXPECT_EQ(page["messages"][0]["service"],
                      json({{"action", "messageActionChannelCreate"}, {"title", "Film"}}));
        else
            EXPECT_EQ(page["messages"][0]["text"], "m" + std::to_string(c.ids.front() - 1));
    }
}

TEST(QvTgsimCommandLine, TheDefaultStoreIsTheApplicationsOne)
{
    qv::test::TempDataRoot root; // QUIVERLY_DATA_DIR
    const auto home = root / "home";

    struct Case
    {
        const char* what;
        const char* sim_dir;
        const char* data_dir;
        std::filesystem::path expected;
    };

    const std::string explicit_dir = (root / "elsewhere").string();
    const Case cases[] = {
        {"QUIVERLY_TELEGRAM_SIM_DIR", explicit_dir.c_str(), root.path().c_str(), root / "elsewhere"},
        {"the data root", nullptr, root.path().c_str(), root / "telegram-sim"},
        {"the per-user folder, as scripts/run sets it", nullptr, nullptr, home / "quiverly" / "telegram-sim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv sim_dir("QUIVERLY_TELEGRAM_SIM_DIR", c.sim_dir);
        ScopedEnv data_dir("QUIVERLY_DATA_DIR", c.data_dir);
        ScopedEnv legacy_root("QUIVERLY_ROOT", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", home.c_str());
        EXPECT_EQ(qv::tgsim::default_store_dir(), c.expected);
        if (c.data_dir) { // the application's rule once the launcher has exported its data root
            EXPECT_EQ(mtproto::simulator_store_dir(c.data_dir), c.expected);
        }

        std::ostringstream out, err;
        ASSERT_EQ(qv::tgsim::run_tool({"--json", "init"}, out, err), 0) << err.str();
        EXPECT_EQ(json::parse(out.str())["store"], c.expected.string());
        EXPECT_TRUE(std::filesystem::exists(c.expected / "sim.db"));
    }
}

} // namespace
