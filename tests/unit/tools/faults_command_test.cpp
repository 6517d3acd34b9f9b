#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "mtproto/sim/fault_rules.h"
#include "qv-tgsim/tool.h"
#include "support/sim_telegram.h"
#include "tgsim_fixture.h"

namespace {

using nlohmann::json;
using qv::test::TgsimStore;

constexpr const char* kOwner = qv::test::kTgsimOwner;
constexpr const char* kChat = qv::test::kTgsimChat;

TEST(QvTgsimFaults, EveryKindOfActionReadsBackFromItsTextAndItsStoredForm)
{
    const char* texts[] = {"rpc:500:RPC_CALL_FAIL",
                           "flood:30",
                           "file_migrate:4",
                           "delay:2000",
                           "stall",
                           "disconnect",
                           "transport:-1",
                           "transport:429",
                           "no_message",
                           "short_read:1024",
                           "cdn_redirect",
                           "lose_part:3",
                           "session_locked:500",
                           "landed_then:disconnect",
                           "landed_then:flood:5"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto action = mtproto::sim::parse_action(text);
        ASSERT_TRUE(action.ok()) << action.error().message;
        EXPECT_EQ(mtproto::sim::action_text(*action), text);
        const auto stored = mtproto::sim::action_from_json(mtproto::sim::action_json(*action));
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(mtproto::sim::action_text(*stored), text);
    }
    const char* wrong[] = {"",
                           "bogus",
                           "flood",
                           "flood:",
                           "flood:-1",
                           "flood:x",
                           "stall:3",
                           "rpc:500",
                           "rpc:0:RPC_CALL_FAIL",
                           "rpc:500:lower",
                           "delay:-5",
                           "landed_then:",
                           "landed_then:bogus"};
    for (const char* text : wrong) {
        SCOPED_TRACE(text);
        const auto action = mtproto::sim::parse_action(text);
        ASSERT_FALSE(action.ok());
        EXPECT_EQ(action.error().code, qv::ErrorCode::invalid_argument);
    }
}

TEST(QvTgsimFaults, AFaultAddedFromTheToolReachesARunningServerAndIsCounted)
{
    qv::test::SimTelegramBuilder builder;
    builder.user(kOwner, "Owner").channel(kOwner, "Film");
    auto sim = builder.build();
    auto owner = sim->login(kOwner);
    const auto store = (sim->dir() / "store").string();
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--store", store});
        std::ostringstream out, err;
        const int status = qv::tgsim::run_tool(args, out, err);
        return std::tuple{status, out.str(), err.str()};
    };
    // The running server looks at the table again at most every 200 ms of its clock.
    auto dialogs = [&] {
        sim->clock.advance(std::chrono::seconds(1));
        try {
            (void)sim->run(owner->get_dialogs(0));
            return std::string("ok");
        } catch (const mtproto::RpcError& e) {
            return e.raw_name();
        }
    };
    EXPECT_EQ(dialogs(), "ok");

    const auto [added, id, add_err] = tool({"faults",
                                            "add",
                                            "--account",
                                            kOwner,
                                            "--method",
                                            "messages.*",
                                            "--action",
                                            "flood:7",
                                            "--times",
                                            "2"});
    ASSERT_EQ(added, 0) << add_err;
    EXPECT_EQ(dialogs(), "FLOOD_WAIT_7");
    EXPECT_EQ(dialogs(), "FLOOD_WAIT_7");
    EXPECT_EQ(dialogs(), "ok");

    const auto [listed, list, list_err] = tool({"--json", "faults", "list"});
    ASSERT_EQ(listed, 0) << list_err;
    EXPECT_EQ(
        json::parse(list),
        json::parse(
            R"([{"id":)" + id.substr(0, id.size() - 1) +
            R"(,"account":"+390000000001","method":"messages.*","action":"flood:7","times":2,"hits":2}])"));

    ASSERT_EQ(std::get<0>(tool({"faults", "add", "--action", "rpc:500:RPC_CALL_FAIL", "--times", "-1"})), 0);
    EXPECT_EQ(dialogs(), "RPC_CALL_FAIL");
    const auto [cleared, cleared_out, cleared_err] = tool({"faults", "clear"});
    ASSERT_EQ(cleared, 0) << cleared_err;
    EXPECT_EQ(cleared_out, "2 cleared\n");
    EXPECT_EQ(dialogs(), "ok");

    // Mistakes are named and change nothing.
    const std::pair<std::vector<std::string>, std::string> mistakes[] = {
        {{"faults", "add", "--method", "x"}, "qv-tgsim: --action is required\n"},
        {{"faults", "add", "--action", "flood:1", "--times", "0"},
         "qv-tgsim: --times is a count of calls from 1, or -1 for every call\n"},
        {{"faults", "add", "--action", "flood:1", "--account", "someone"},
         "qv-tgsim: a fault's account is +phone, @username, user:<id>, bots or users\n"},
    };
    for (const auto& [args, text] : mistakes) {
        const auto [status, out, err] = tool(args);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err, text);
    }
    EXPECT_EQ(std::get<1>(tool({"faults", "list"})), "");
}

TEST(QvTgsimFaults, AdminListShowsRightsInTheWordsOfAdminSet)
{
    TgsimStore store;
    store.ok({"init"});
    store.ok({"user", "add", "--phone", kOwner, "--first", "Owner"});
    store.ok({"bot", "add", "--owner", kOwner, "--username", "list_bot"});
    store.ok({"channel", "add", "--owner", kOwner, "--title", "Film"});
    store.ok({"admin", "set", kChat, "@list_bot", "--rights", "post,edit,delete", "--rank", "Quiverly"});
    const auto listed = store.run({"--json", "admin", "list", kChat});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto admins = listed.json();
    ASSERT_EQ(admins.size(), 2u);
    EXPECT_EQ(admins[0]["user"], kOwner);
    EXPECT_EQ(admins[0]["role"], "creator");
    EXPECT_EQ(
        admins[1],
        (json{
            {"user", "@list_bot"}, {"role", "admin"}, {"rights", "post,edit,delete"}, {"rank", "Quiverly"}}));
    // The words go back into admin set unchanged.
    store.ok({"admin", "set", kChat, "@list_bot", "--rights", admins[1]["rights"].get<std::string>()});
    EXPECT_EQ(store.ok({"admin", "list", kChat}).substr(0, 14), "+390000000001 ");
    EXPECT_EQ(store.run({"admin", "list", "-1009999999999"}).status, 2);
}

} // namespace
