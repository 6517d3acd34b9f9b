#include "identities/bot_access.h"
#include "mtproto/errors.h"
#include "scheduler_fixture.h"

namespace qv::identities::scheduler::test {
namespace {

using nlohmann::json;

constexpr const char* kChannel = "-1001234567890";

class BotCooldowns : public SchedulerTest
{
protected:
    ExceptionRecord
    fail(const Candidate& candidate, const BotError& error, const std::string& channel = kChannel)
    {
        ExceptionReport report;
        report.candidate = candidate;
        report.error = error;
        report.channel_id = channel;
        report.plugin = "streaming";
        report.operation = "stream_read";
        report.permission = "read";
        report.rotation = "next_client";
        auto recorded = manager.record_exception(report);
        EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
        return recorded.ok() ? *recorded : ExceptionRecord{};
    }

    json snapshot(const SnapshotFilters& filters = {})
    {
        auto taken = manager.runtime_snapshot(200, false, filters);
        EXPECT_TRUE(taken.ok()) << (taken.ok() ? "" : taken.error().message);
        return taken.ok() ? *taken : json();
    }

    void register_bots(const json& rows)
    {
        auto saved = save_channel_access_rows(db, rows);
        ASSERT_TRUE(saved.ok()) << saved.error().message;
    }
};

TEST_F(BotCooldowns, FloodWaitIsReadFromTheErrorOrItsText)
{
    auto object = [](const char* type, const char* message) {
        BotError error;
        error.type_name = type;
        error.message = message;
        error.is_text = false;
        return error;
    };
    auto with_seconds = [](json seconds) {
        BotError error;
        error.type_name = "FloodWaitError";
        error.message = "A wait is required";
        error.is_text = false;
        error.seconds = std::move(seconds);
        return error;
    };

    struct Case
    {
        const char* name;
        std::optional<BotError> error;
        std::int64_t seconds;
    };

    const Case cases[] = {
        {"no error", std::nullopt, 0},
        {"seconds value 0", with_seconds(0), 1},
        {"seconds value 35", with_seconds(35), 35},
        {"seconds as text", with_seconds("12"), 12},
        {"seconds that are not a number fall back to the text", with_seconds("soon"), 60},
        {"the flood form wins over later forms", BotError::text("FloodWait 30s, then wait 5 seconds"), 30},
        {"flood_wait with an underscore", BotError::text("FLOOD_WAIT_17"), 17},
        {"the type name joins the text",
         object("FloodWaitError", "A wait of 17 seconds is required (caused by SendMediaRequest)"),
         17},
        {"429 and too many without a seconds word", BotError::text("429 Too Many Requests: retry later"), 60},
        {"too many with a seconds word", BotError::text("Too many requests, retry in 8 sec"), 8},
        {"flood without any number", BotError::text("FLOOD_PREMIUM_WAIT_X"), 60},
        {"no marker, even with seconds", BotError::text("timeout after 30 seconds"), 0},
        {"a plain error object", object("RpcError", "CHAT_WRITE_FORBIDDEN"), 0},
        {"the client's flood wait",
         BotError::from(mtproto::RpcError(420, "FLOOD_WAIT_44", "messages.sendMedia")),
         44},
        {"a product flood wait",
         BotError::from(Error(ErrorCode::flood_wait, "busy bot", std::chrono::seconds(9))),
         9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_flood_seconds(c.error), c.seconds);
        EXPECT_EQ(is_flood_like(c.error), c.seconds > 0);
    }
}

TEST_F(BotCooldowns, PlainErrorCoolsFortyFiveSecondsAndFloodWaitPlusFive)
{
    const ExceptionRecord plain =
        fail(bot("plain", {{"username", "plain_bot"}}), BotError::text("Bad Request: wrong file"));
    EXPECT_EQ(plain.status, "error");
    EXPECT_EQ(plain.flood_seconds, 0);
    EXPECT_EQ(plain.retry_at, 0);
    const ExceptionRecord flood = fail(bot("flood"), BotError::text("FloodWaitError: flood wait 30 s"));
    EXPECT_EQ(flood.status, "flood");
    EXPECT_EQ(flood.flood_seconds, 30);
    EXPECT_EQ(flood.retry_at, now() + 30);

    const json taken = snapshot();
    std::map<std::string, std::int64_t> remaining;
    for (const auto& cooldown : taken["cooldowns"])
        remaining[cooldown["identity_key"]] = cooldown["remaining"];
    EXPECT_EQ(remaining, (std::map<std::string, std::int64_t>{{"bot_sig:flood", 35}, {"bot_sig:plain", 45}}));
    EXPECT_EQ(taken["summary"]["cooldown"], 2);
    EXPECT_EQ(taken["summary"]["flood"], 1);
    EXPECT_EQ(taken["summary"]["next_retry_at"], now() + 30);
    ASSERT_EQ(taken["floods"].size(), 2u);
    for (const auto& event : taken["floods"]) {
        const bool is_flood = event["identity_key"] == "bot_sig:flood";
        EXPECT_EQ(event["status"], is_flood ? "flood" : "error");
        EXPECT_EQ(event["remaining"], is_flood ? 30 : 0);
        EXPECT_EQ(event["rotation"], "next_client");
    }
    for (const auto& state : taken["states"]) {
        EXPECT_EQ(state["status"], "cooldown");
        EXPECT_EQ(state["cooldown_remaining"], state["identity_key"] == "bot_sig:flood" ? 35 : 45);
    }
    // The cooldown refuses the same kind of work on that channel.
    LeaseRequest again = lease_for(bot("plain"), "streaming", "stream_read", kChannel);
    again.permission = "read";
    EXPECT_EQ(refusal_of(again),
              std::string("Bot non disponibile per streaming/stream_read su ") + kChannel + ": cooldown 45s");
}

TEST_F(BotCooldowns, SuccessEndsMatchingCooldownsOnly)
{
    auto cool = [&](const std::string& channel, const std::string& operation) {
        CooldownReport report;
        report.candidate = bot("s");
        report.seconds = 300;
        report.channel_id = channel;
        report.plugin = "upload";
        report.operation = operation;
        ASSERT_TRUE(manager.record_cooldown(report).ok());
    };
    cool("-1001111111111", "send_file"); // channel A
    cool("-1002222222222", "send_file"); // channel B
    cool("", "send_file");               // every channel
    cool("-1001111111111", "edit_caption");
    fail(bot("s"), BotError::text("FLOOD_WAIT_5"), "-1001111111111"); // a streaming cooldown of 10 s
    advance(6);

    SuccessReport success;
    success.candidate = bot("s");
    success.channel_id = "1111111111";
    success.plugin = "upload";
    success.operation = "send_file";
    ASSERT_TRUE(manager.record_success(success).ok());
    const auto left =
        rows("SELECT COALESCE(channel_id, '') AS channel_id, operation FROM bot_runtime_cooldowns "
             "WHERE cooldown_until > " +
             std::to_string(now()) + " ORDER BY channel_id, operation");
    EXPECT_EQ(left,
              (std::vector<json>{{{"channel_id", "1111111111"}, {"operation", "edit_caption"}},
                                 {{"channel_id", "1111111111"}, {"operation", "stream_read"}},
                                 {{"channel_id", "2222222222"}, {"operation", "send_file"}}}));
    EXPECT_EQ(rows("SELECT status FROM bot_flood_events")[0]["status"], "recovered");
    EXPECT_EQ(rows("SELECT stats_json FROM bot_runtime_state")[0]["stats_json"], "{\"successes\": 1}");
    // A report that stands for several successes counts each of them.
    success.count = 3;
    ASSERT_TRUE(manager.record_success(success).ok());
    EXPECT_EQ(rows("SELECT stats_json FROM bot_runtime_state")[0]["stats_json"], "{\"successes\": 4}");
}

TEST_F(BotCooldowns, AbortedCooldownLeavesNoFloodEventAndWakesNobody)
{
    ASSERT_TRUE(manager.init_runtime_db().ok());
    look()->exec("CREATE TRIGGER refuse_cooldown BEFORE INSERT ON bot_runtime_cooldowns "
                 "BEGIN SELECT RAISE(ABORT, 'cooldown refused'); END");
    const auto version = manager.resource_version();
    ExceptionReport report;
    report.candidate = bot("t");
    report.error = BotError::text("FLOOD_WAIT_30");
    report.plugin = "upload";
    report.operation = "send_file";
    auto recorded = manager.record_exception(report);
    ASSERT_FALSE(recorded.ok());
    EXPECT_NE(recorded.error().message.find("cooldown refused"), std::string::npos);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_flood_events"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_runtime_state"), 0);
    EXPECT_EQ(manager.resource_version(), version);
}

TEST_F(BotCooldowns, CandidatesComeInTheOrderToUseThem)
{
    CandidateQuery none;
    none.candidates = {bot("x"), bot("y")};
    none.channel_id = kChannel;
    none.plugin = "download";
    none.max_bots = 0;
    auto empty = manager.filter_candidates(none);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_resource_demands"), 0);

    auto access = [](const char* sig, bool primary) {
        return json{{"channel_id", kChannel},
                    {"token_sig", sig},
                    {"bot_key", std::string("key-") + sig},
                    {"can_read", true},
                    {"is_primary", primary}};
    };
    register_bots(json::array({access("p1", false), access("p2", true), access("p3", false)}));
    CandidateQuery three;
    three.candidates = {bot("p1"), bot("p2"), bot("p3")};
    three.channel_id = "1234567890";
    three.plugin = "download";
    three.operation = "download_file";
    auto ordered = manager.filter_candidates(three);
    ASSERT_TRUE(ordered.ok());
    std::vector<std::string> sigs;
    for (const auto& candidate : *ordered)
        sigs.push_back(candidate.record()["bot_sig"]);
    EXPECT_EQ(sigs, (std::vector<std::string>{"p2", "p1", "p3"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_resource_demands WHERE demand_id = "
                     "'1234567890:download:download_file:filter'"),
              1);

    // A bot that finished a minute ago comes after one never used; a busy or refused one comes last or not at
    // all.
    LeaseHandle used = take(lease_for(bot("used"), "download", "fetch"));
    ASSERT_TRUE(used.release().ok());
    advance(60);
    LeaseHandle busy = take(lease_for(bot("busy"), "upload", "send_file"));
    CandidateQuery idle;
    idle.candidates = {
        bot("used"), bot("fresh"), bot("busy"), bot("heavy", {{"load", 2.5}}), bot("light", {{"load", 0.5}})};
    idle.plugin = "download";
    auto by_use = manager.filter_candidates(idle);
    ASSERT_TRUE(by_use.ok());
    sigs.clear();
    for (const auto& candidate : *by_use)
        sigs.push_back(candidate.record()["bot_sig"]);
    EXPECT_EQ(sigs, (std::vector<std::string>{"fresh", "used", "light", "heavy"}));
}

TEST_F(BotCooldowns, SnapshotFiltersNarrowOnlyTheFloodList)
{
    fail(bot("a", {{"username", "alpha_bot"}}), BotError::text("FLOOD_WAIT_30"));
    fail(bot("a", {{"username", "alpha_bot"}}), BotError::text("Bad Request"));
    fail(bot("b", {{"username", "beta_bot"}}), BotError::text("FLOOD_WAIT_60"));

    SnapshotFilters alpha;
    alpha.bot = " PHA_B ";
    json taken = snapshot(alpha);
    ASSERT_EQ(taken["floods"].size(), 2u);
    for (const auto& event : taken["floods"])
        EXPECT_EQ(event["bot_username"], "@alpha_bot");
    EXPECT_EQ(taken["summary"]["flood"], 1);
    EXPECT_EQ(taken["states"].size(), 2u);
    EXPECT_EQ(taken["cooldowns"].size(), 3u);

    SnapshotFilters hostile;
    hostile.bot = "a' OR '1'='1";
    hostile.status = "%";
    taken = snapshot(hostile);
    EXPECT_TRUE(taken["floods"].empty());

    SnapshotFilters flooding;
    flooding.status = "flood";
    EXPECT_EQ(snapshot(flooding)["floods"].size(), 2u);
    advance(31); // alpha's flood is over; housekeeping marks it recovered
    taken = snapshot(flooding);
    EXPECT_EQ(taken["floods"].size(), 1u);
    EXPECT_EQ(taken["summary"]["flood"], 1);
    EXPECT_EQ(snapshot()["floods"].size(), 3u);
}

TEST_F(BotCooldowns, ChannelViewJoinsTheStoredFormsOfOneChannel)
{
    register_bots(
        json::array({json{{"channel_id", "-1001234567890"}, {"token_sig", "c1"}, {"can_read", true}},
                     json{{"channel_id", "1234567890"}, {"token_sig", "c1"}, {"can_send", true}},
                     json{{"channel_id", "1234567890"}, {"token_sig", "c2"}, {"can_read", true}}}));
    LeaseHandle lease = take(lease_for(bot("c1"), "download", "fetch", "-1001234567890"));
    CooldownReport report;
    report.candidate = bot("c2");
    report.seconds = 60;
    report.channel_id = "1234567890";
    report.plugin = "download";
    ASSERT_TRUE(manager.record_cooldown(report).ok());

    auto view = manager.channel_resource_snapshot("-1001234567890");
    ASSERT_TRUE(view.ok());
    ASSERT_EQ((*view)["channels"].size(), 1u);
    const json& entry = (*view)["channel"];
    EXPECT_EQ(entry["channel_id"], "1234567890");
    EXPECT_EQ(entry["total"], 2);
    EXPECT_EQ(entry["readable"], 1);
    EXPECT_EQ(entry["sendable"], 1);
    EXPECT_EQ(entry["busy"], 1);
    EXPECT_EQ(entry["cooldown"], 1);
    EXPECT_EQ(entry["free"], 0);
    EXPECT_EQ(entry["busy_by_service"], (json{{"download", 1}}));
    ASSERT_EQ(entry["leases"].size(), 1u);
    EXPECT_EQ(entry["leases"][0]["channel_id"], "1234567890");
    EXPECT_EQ(manager.active_operation_count("download", "fetch", "-1001234567890"), 1);
    EXPECT_EQ(manager.active_operation_count("Download", "", ""), 0); // compared as given
    EXPECT_EQ(manager.active_streaming_count(""), 0);
}

} // namespace
} // namespace qv::identities::scheduler::test
