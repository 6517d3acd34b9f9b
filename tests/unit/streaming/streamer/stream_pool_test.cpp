// The stream bot pool on the simulated Telegram: candidate lists and their fallbacks, token changes,
// health marks and classification (StreamPool, with a scripted scheduler over real leases), the channel
// readability cache and its stores (PoolReadability), and what leases become (PoolLeases).

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "identities/bot_tokens.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "mtproto/session_file.h"
#include "storage/formats/channel_id_forms.h"
#include "stream_fixture.h"
#include "streaming/streamer/stream_errors.h"
#include "support/log_capture.h"
#include "support/process_faults.h"

namespace qv::streaming {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::StreamSim;

std::vector<std::string> labels(const std::vector<StreamCandidate>& list)
{
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c.label);
    return out;
}

mtproto::Task<bool> nothing()
{
    co_return true;
}

class PoolFixture : public ::testing::Test
{
protected:
    explicit PoolFixture(int bots = 2)
        : env(bots)
    {}

    std::vector<std::string>
    clients(const std::string& channel, bool fallback, std::optional<int> desired = {})
    {
        ClientsQuery query;
        query.channel_id = channel;
        query.allow_main_fallback = fallback;
        query.allow_background_probe = false;
        query.desired_bots = desired;
        return labels(env.run(env.pool->clients_for(query)));
    }

    /// A channel the bots are not in.
    std::string foreign_channel()
    {
        auto made = env.sim->admin().add_channel({qv::test::kOwner, "Other", "", false});
        return std::to_string(mtproto::marked_channel(made.value()));
    }

    /// The session file of the i-th token's stream bot, its folder made.
    [[nodiscard]] std::filesystem::path stream_session_of(std::size_t i) const
    {
        auto file = mtproto::session_file_path(env.root / "plugin" / "server" / "stream_bots" /
                                               ("stream_bot_" + identities::token_id(env.tokens.at(i))));
        std::filesystem::create_directories(file.parent_path());
        return file;
    }

    /// The registry lets every bot read the fixture's channel.
    void grant_every_bot()
    {
        json rows = json::array();
        for (const auto& token : env.tokens)
            rows.push_back({{"channel_id", env.chat()},
                            {"bot_sig", identities::token_sig(token)},
                            {"bot_key", identities::bot_key(token)},
                            {"can_read", true}});
        ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(rows)));
    }

    [[nodiscard]] std::shared_ptr<StreamBotEntry> bot(std::size_t i) const
    {
        return env.pool->entries().at(i);
    }

    std::string busy(std::size_t i) const { return env.pool->client_busy_reason(*bot(i)->client); }

    void fail(std::size_t i, ClientFailure failure)
    {
        env.run(env.pool->mark_failure(bot(i)->client, env.chat(), std::move(failure)));
    }

    static ClientFailure flood(std::optional<int> seconds)
    {
        auto f = ClientFailure::text("FloodWaitError", "FLOOD_WAIT");
        f.flood = true;
        f.flood_seconds = seconds;
        return f;
    }

    StreamSim env;
};

using StreamPool = PoolFixture;
using SettingsReadFailure = PoolFixture;
using PoolReadability = PoolFixture;
using PoolLeases = PoolFixture;

// ------------------------------------------------------------------------------------------------------
// StreamPool

TEST_F(StreamPool, SavedMessagesAndAPoolWithoutTokensUseTheAccount)
{
    env.settings["BOT_TOKENS"] = json::array();
    env.make_pool();
    EXPECT_EQ(clients("me", false), std::vector<std::string>{kMainUserLabel});
    EXPECT_EQ(clients(std::to_string(env.user->self_id().value()), false),
              std::vector<std::string>{kMainUserLabel});
    const auto file = env.root / "never_read.db";
    auto services = env.pool_services();
    services.access = std::make_shared<identities::AsyncBotAccess>(
        env.runner, storage::bot_access::BotAccessDb(file, env.sim->clock));
    env.pool = std::make_shared<StreamBotPool>(env.user, services);
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{kMainUserLabel});
    EXPECT_TRUE(clients(env.chat(), false).empty());
    EXPECT_FALSE(std::filesystem::exists(file)); // no entry, so nothing was looked up
    EXPECT_EQ(env.scheduler->filters, 0);
}

TEST_F(StreamPool, TokenChangesStartBotsOnlyOffThePlayPath)
{
    env.make_pool();
    // Warm-up off, lazy sync off: playback never waits for bot starts.
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{kMainUserLabel});
    EXPECT_TRUE(env.pool->entries().empty());
    // A caller without the fallback starts them and waits; the probe finds both readable.
    EXPECT_EQ(clients(env.chat(), false), (std::vector<std::string>{"@film1_bot", "@film2_bot"}));
    const auto first = bot(0)->client;
    // A new list: the old bots keep serving the play path until a synchronisation.
    env.settings["BOT_TOKENS"] = json::array({env.tokens[0]});
    EXPECT_EQ(clients(env.chat(), true).size(), 2u);
    env.run(env.pool->sync_tokens(true));
    ASSERT_EQ(env.pool->entries().size(), 1u);
    EXPECT_EQ(bot(0)->client, first);
    // The primary BOT_TOKEN is never a pool bot.
    env.settings["BOT_TOKEN"] = env.tokens[0];
    env.run(env.pool->sync_tokens(true));
    EXPECT_TRUE(env.pool->entries().empty());
}

TEST_F(SettingsReadFailure, ThePoolKeepsItsBotsAndTheRealChangeAppliesOnceReadable)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    ASSERT_EQ(env.pool->entries().size(), 2u);
    const auto first = bot(0)->client;
    const auto second = bot(1)->client;

    qv::test::LogCapture log("server");
    env.settings_unreadable = "Permission denied";
    env.run(env.pool->sync_tokens(true));
    EXPECT_EQ(clients(env.chat(), false), (std::vector<std::string>{"@film1_bot", "@film2_bot"}));
    EXPECT_EQ(clients(env.chat(), true), (std::vector<std::string>{"@film1_bot", "@film2_bot"}));
    env.sim->clock.advance(30s);
    env.run(env.pool->sync_tokens(false));
    ASSERT_EQ(env.pool->entries().size(), 2u);
    EXPECT_EQ(bot(0)->client, first);
    EXPECT_EQ(bot(1)->client, second);
    const auto warnings = log.messages();
    EXPECT_EQ(std::count_if(warnings.begin(),
                            warnings.end(),
                            [](const std::string& line) {
                                return line.find("impostazioni non leggibili, bot invariati") !=
                                       std::string::npos;
                            }),
              1);

    // Readable again, without the second bot: that change applies.
    env.settings_unreadable.reset();
    env.settings["BOT_TOKENS"] = json::array({env.tokens[0]});
    env.run(env.pool->sync_tokens(true));
    ASSERT_EQ(env.pool->entries().size(), 1u);
    EXPECT_EQ(bot(0)->client, first);
}

TEST_F(SettingsReadFailure, AWarmUpThatFoundNoDocumentStartsTheBotsOnceItReads)
{
    env.settings_unreadable = "Permission denied";
    env.make_pool();
    env.run(env.pool->warm_up());
    EXPECT_TRUE(env.pool->entries().empty());

    // Lazy sync is off, yet the warm-up was asked for: the play path starts it in the background.
    env.settings_unreadable.reset();
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{kMainUserLabel});
    for (int turn = 0; turn < 1000 && env.pool->warming_up(); ++turn)
        env.run(nothing());
    EXPECT_EQ(env.pool->entries().size(), 2u);
}

TEST_F(StreamPool, NoApiCredentialsStartNothingUntilTheListChanges)
{
    auto options = env.sim->options();
    options.api_id = 0;
    options.api_hash.clear();
    auto bare =
        env.sim->factory()->user_client(env.sim->ioc.get_executor(), env.user->session_string(), options);
    auto services = env.pool_services();
    services.saved_login = [] {
        return std::optional<storage::sessions::SavedLogin>();
    };
    env.pool = std::make_shared<StreamBotPool>(bare, services);
    env.run(env.pool->warm_up());
    env.run(env.pool->sync_tokens(true));
    EXPECT_TRUE(env.pool->entries().empty());
    // The stored login lends its credentials once the list changes.
    env.pool = std::make_shared<StreamBotPool>(bare, env.pool_services());
    auto with_login = env.pool_services();
    with_login.saved_login = [] {
        return std::optional<storage::sessions::SavedLogin>(
            storage::sessions::SavedLogin{"+390000000001", qv::test::kSimApiId, qv::test::kSimApiHash});
    };
    env.pool = std::make_shared<StreamBotPool>(bare, with_login);
    env.run(env.pool->warm_up());
    EXPECT_EQ(env.pool->entries().size(), 2u);
}

TEST_F(StreamPool, OrderAndSchedulerFilter)
{
    env.make_pool();
    (void)clients(env.chat(), false); // start and probe
    // Reserved longest ago first: the bot just released goes last.
    auto lease = env.run(env.pool->acquire_client(bot(0)->client, env.chat(), "stream_read"));
    env.run(env.pool->release_client(bot(0)->client, lease, "done", ""));
    EXPECT_EQ(clients(env.chat(), true), (std::vector<std::string>{"@film2_bot", "@film1_bot"}));
    // The scheduler's order (a primary bot first) wins.
    env.scheduler->filter_keys = std::vector<std::string>{bot(0)->bot_key, bot(1)->bot_key};
    EXPECT_EQ(clients(env.chat(), true), (std::vector<std::string>{"@film1_bot", "@film2_bot"}));
    // Valid bots the scheduler refuses: an empty list after one wait, also with the fallback allowed.
    env.scheduler->filter_keys = std::vector<std::string>{};
    const auto waits = env.scheduler->waits;
    EXPECT_TRUE(clients(env.chat(), true).empty());
    EXPECT_EQ(env.scheduler->waits, waits + 1);

    // Idle holds are asked for before that wait: freed, the bots come at once; nothing freed, the wait
    // follows and they are asked for once more after it.
    struct Case
    {
        bool frees;
        std::size_t bots;
        int waited, asked;
    };

    for (const auto& c : {Case{true, 2, 0, 1}, Case{false, 0, 1, 2}}) {
        SCOPED_TRACE(c.frees);
        env.scheduler->filter_keys = std::vector<std::string>{};
        const auto before = env.scheduler->waits;
        int asked = 0;
        ClientsQuery query;
        query.channel_id = env.chat();
        query.allow_background_probe = false;
        query.free_idle_holds = [&]() -> boost::asio::awaitable<bool> {
            ++asked;
            if (c.frees)
                env.scheduler->filter_keys.reset();
            co_return c.frees;
        };
        EXPECT_EQ(env.run(env.pool->clients_for(query)).size(), c.bots);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(env.scheduler->waits, before + c.waited);
    }
    env.scheduler->filter_keys.reset();
    EXPECT_EQ(clients(env.chat(), true, 1).size(), 1u);
}

TEST_F(StreamPool, AcquireCandidateFallsBackOnlyWhenTheAccountWasOffered)
{
    env.make_pool();
    (void)clients(env.chat(), false);
    AcquireQuery query;
    query.channel_id = env.chat();
    query.allow_background_probe = false;
    auto got = env.run(env.pool->acquire_candidate_for(query));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->candidate.is_bot);
    EXPECT_TRUE(got->lease);
    env.run(env.pool->release_client(got->candidate.client, got->lease, "done", ""));
    // Every valid bot excluded or refused: nothing, not the account.
    query.exclude_labels = {"@film1_bot"};
    env.scheduler->refused_keys = {bot(1)->bot_key};
    EXPECT_FALSE(env.run(env.pool->acquire_candidate_for(query)));
    EXPECT_TRUE(busy(1).empty()); // a refusal never marks the bot
    // No valid bot at all: the account, without a lease.
    query.channel_id = foreign_channel();
    query.exclude_labels.clear();
    auto fallback = env.run(env.pool->acquire_candidate_for(query));
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(fallback->candidate.is_bot);
    EXPECT_FALSE(fallback->lease);
}

TEST_F(StreamPool, HealthMarksCooldownsAndQuarantine)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    fail(0, flood(std::nullopt));
    EXPECT_EQ(busy(0), "cooldown 300s");
    fail(0, flood(7)); // Telegram's wait replaces the longer one
    EXPECT_EQ(busy(0), "cooldown 7s");
    EXPECT_EQ(bot(0)->consecutive_errors, 0);

    const auto error = ClientFailure::text("RpcCallFailError", "RPC_CALL_FAIL");
    fail(1, error);
    fail(1, error);
    EXPECT_EQ(busy(1), "cooldown 30s");
    env.run(env.pool->mark_success(bot(1)->client, env.chat(), "stream_read"));
    fail(1, error); // the count started again
    EXPECT_EQ(bot(1)->consecutive_errors, 1);
    fail(1, error);
    fail(1, error);
    // A quarantine starts short and doubles while the errors go on, up to the longest.
    EXPECT_EQ(busy(1), "quarantena 30s");
    for (const char* next : {"quarantena 60s",
                             "quarantena 120s",
                             "quarantena 240s",
                             "quarantena 480s",
                             "quarantena 600s",
                             "quarantena 600s"}) {
        fail(1, error);
        EXPECT_EQ(busy(1), next);
    }
    // bot_access.db holds the same rest, so the scheduler and the window see the bot resting.
    EXPECT_EQ(
        env.column(env.access_db(),
                   "SELECT MAX(cooldown_until - started_at) FROM bot_runtime_cooldowns WHERE error_type = "
                   "'quarantine'"),
        std::vector<std::string>{"600"});
    EXPECT_EQ(env.column(env.access_db(),
                         "SELECT status FROM bot_runtime_state WHERE bot_label = '" + bot(1)->label + "'"),
              std::vector<std::string>{"cooldown"});
    env.run(env.pool->mark_success(bot(1)->client, env.chat(), "stream_read"));
    for (int i = 0; i < 3; ++i)
        fail(1, error);
    EXPECT_EQ(bot(1)->quarantines, 1); // a success between starts the lengths again
    // A missing file is never the bot's fault.
    const auto before = bot(0)->consecutive_errors;
    fail(0, ClientFailure::text("FileNotFound", "Messaggio o media non trovato (props)."));
    EXPECT_EQ(bot(0)->consecutive_errors, before);

    bot(0)->in_flight = 2;
    env.sim->clock.advance(8s);
    EXPECT_EQ(busy(0), "capacity piena 2/2");
    // Another worker of the process holding the identity makes it busy here too, until its mark ends.
    bot(0)->in_flight = 0;
    env.activity->mark_identity_busy(bot(0)->sig, "upload", 60, "uploader");
    EXPECT_EQ(busy(0), "uploader: upload");
    env.sim->clock.advance(61s);
    EXPECT_TRUE(busy(0).empty());
}

TEST_F(StreamPool, SuccessesReachTheSchedulerInBatchesAndBeforeALaterFailure)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    env.scheduler->successes_take_a_turn = true;
    const auto stored = [&](const std::string& select, const std::string& more = {}) {
        return env.column(env.access_db(),
                          select + " WHERE identity_key = 'bot_sig:" + bot(0)->sig + "'" + more);
    };
    // Chunks that succeed one after another do not wait for the scheduler: the first starts a report on
    // the loop's next turn, which takes every success counted by then, and those counted while it is on
    // its way travel together in the next one, a spacing later.
    const int before = env.scheduler->successes;
    env.run([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 5; ++i)
            co_await env.pool->mark_success(bot(0)->client, env.chat(), "stream_read");
    }());
    EXPECT_EQ(env.scheduler->successes - before, 1);
    EXPECT_EQ(stored("SELECT stats_json FROM bot_runtime_state"),
              std::vector<std::string>{"{\"successes\": 5}"});
    const auto one_then_more = [&](int more) -> boost::asio::awaitable<void> {
        co_await env.pool->mark_success(bot(0)->client, env.chat(), "stream_read");
        // One turn of the loop: the report has begun and is on its way.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        for (int i = 0; i < more; ++i)
            co_await env.pool->mark_success(bot(0)->client, env.chat(), "stream_read");
    };
    env.sim->clock.advance(kSuccessReportSpacing); // the last round is long past
    auto started = env.sim->clock.steady_now();
    env.run(one_then_more(4));
    EXPECT_EQ(env.scheduler->successes - before, 3); // the first alone, then the other four
    EXPECT_GE(env.sim->clock.steady_now() - started, kSuccessReportSpacing);
    EXPECT_EQ(stored("SELECT stats_json FROM bot_runtime_state"),
              std::vector<std::string>{"{\"successes\": 10}"});

    // A failure right after successes is recorded after them, so none of them ends its cooldown; it does
    // not wait out the spacing of the report before it.
    started = env.sim->clock.steady_now();
    env.run([&]() -> boost::asio::awaitable<void> {
        co_await one_then_more(1);
        co_await env.pool->mark_failure(
            bot(0)->client, env.chat(), ClientFailure::text("RpcCallFailError", "RPC_CALL_FAIL"));
    }());
    EXPECT_LT(env.sim->clock.steady_now() - started, kSuccessReportSpacing);
    EXPECT_EQ(stored("SELECT stats_json FROM bot_runtime_state"),
              std::vector<std::string>{"{\"successes\": 12}"});
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(env.sim->clock.system_now().time_since_epoch())
            .count();
    EXPECT_EQ(
        stored("SELECT COUNT(*) FROM bot_runtime_cooldowns", " AND cooldown_until > " + std::to_string(now)),
        std::vector<std::string>{"1"});
    EXPECT_EQ(busy(0), "cooldown 30s");

    // Bots reading side by side write their successes one report at a time, none lost: two writers
    // would only wait for SQLite's write lock on the worker threads.
    env.scheduler->most_writing_successes = 0;
    const auto stored_for = [&](int i) {
        return env.column(
            env.access_db(),
            "SELECT stats_json FROM bot_runtime_state WHERE identity_key = 'bot_sig:" + bot(i)->sig + "'");
    };
    env.run([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await env.pool->mark_success(bot(1)->client, env.chat(), "stream_read");
            co_await env.pool->mark_success(bot(0)->client, env.chat(), "stream_read");
        }
    }());
    EXPECT_EQ(env.scheduler->most_writing_successes, 1);
    EXPECT_EQ(stored_for(0), std::vector<std::string>{"{\"successes\": 15}"});
    EXPECT_EQ(stored_for(1), std::vector<std::string>{"{\"successes\": 3}"});

    // Successes that each come once the last round is written, as a bot serving one range after another
    // reports them, still go a spacing apart: the first at once, the next three together.
    env.sim->clock.advance(kSuccessReportSpacing);
    const int before_apart = env.scheduler->successes;
    env.run([&]() -> boost::asio::awaitable<void> {
        AsyncEvent never;
        for (int i = 0; i < 4; ++i) {
            co_await env.pool->mark_success(bot(1)->client, env.chat(), "stream_read");
            (void)co_await never.wait_for(env.sim->clock, 10ms); // the round under way is written meanwhile
        }
        (void)co_await never.wait_for(env.sim->clock, kSuccessReportSpacing);
    }());
    EXPECT_EQ(env.scheduler->successes - before_apart, 2);
    EXPECT_EQ(stored_for(1), std::vector<std::string>{"{\"successes\": 7}"});
}

TEST_F(StreamPool, ErrorClassification)
{
    struct Case
    {
        const char* kind;
        const char* message;
        bool file_level;
        bool channel_access;
    };

    const Case cases[] = {
        {"FileReferenceExpiredError", "FILE_REFERENCE_EXPIRED", true, false},
        {"FileNotFound", "Range non soddisfacibile", true, false},
        {"ValueError", "Could not find the input entity: media non trovato", true, true},
        {"FloodWaitError", "file not found, FLOOD_WAIT_5", false, true}, // a flood is never the file's
        {"RpcError", "429 Too Many Requests: media non trovato", false, false},
        {"ChannelPrivateError", "CHANNEL_PRIVATE", false, true},
        {"ClientError", "Could not find the input entity for -1001", false, true},
        {"RpcCallFailError", "RPC_CALL_FAIL", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto failure = ClientFailure::text(c.kind, c.message);
        EXPECT_EQ(is_file_level_error(failure), c.file_level);
        EXPECT_EQ(is_channel_access_error(failure), c.channel_access);
    }
    auto long_text = ClientFailure::text("X", std::string(300, 'a') + "\nsecond");
    EXPECT_EQ(long_text.safe_reason().size(), 240u);
    // 240 characters, none cut in two: the reason is stored in bot_access.db and the media database.
    std::string accented;
    for (int i = 0; i < 300; ++i)
        accented += "\xc3\xa8"; // è
    const auto reason = ClientFailure::text("X", accented).safe_reason();
    EXPECT_TRUE(text::is_valid_utf8(reason));
    EXPECT_EQ(text::code_point_count(reason), 240u);
    EXPECT_EQ(reason.substr(0, 5), "X: \xc3\xa8");
    EXPECT_EQ(ClientFailure::text("X", "a\nb").safe_reason(), "X: a b");
    const auto from_flood = ClientFailure::from(mtproto::RpcError(420, "FLOOD_WAIT_12", "upload.getFile"));
    EXPECT_TRUE(from_flood.flood);
    EXPECT_EQ(from_flood.flood_seconds, 12);
    EXPECT_TRUE(ClientFailure::from(identities::scheduler::BotRuntimeUnavailable(
                                        "streaming", "stream_read", "1", "limite bot"))
                    .scheduler_refusal);
}

// ------------------------------------------------------------------------------------------------------
// PoolReadability

TEST_F(PoolReadability, ForcedProbeStoresBothMarksUnderEveryChannelForm)
{
    env.make_pool();
    (void)clients(env.chat(), false); // forced probes of both bots
    const auto bare = storage::bare_channel_id(env.chat());
    for (const auto& form : {env.chat(), bare, "-" + bare})
        EXPECT_EQ(env.pool->readability(*bot(0), form), Readability::readable) << form;
    const auto sig = bot(0)->sig;
    EXPECT_EQ(
        env.column(
            env.access_db(),
            "SELECT source || ':' || can_read || ':' || active FROM bot_channel_access WHERE bot_sig = '" +
                sig + "'"),
        std::vector<std::string>{"stream_probe:1:1"});
    EXPECT_EQ(env.column(
                  env.media_db(),
                  "SELECT source || ':' || can_read || ':' || expires_at FROM stream_bot_channel_cache WHERE "
                  "bot_sig = '" +
                      sig + "'"),
              std::vector<std::string>{"stream_probe:1:0"});

    // A failed probe keeps the registry's admin row but marks the legacy row unreadable for 1800 s.
    const auto other = foreign_channel();
    json admin_row{{"channel_id", other},
                   {"bot_sig", sig},
                   {"bot_key", bot(0)->bot_key},
                   {"can_read", true},
                   {"can_send", true},
                   {"is_admin", true},
                   {"status", "admin ok"}};
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({admin_row}))));
    auto summary = env.run(env.pool->refresh_channel_cache({RefreshChannel{other, "", ""}}, {}));
    EXPECT_EQ(summary.ok_count, 0u);
    EXPECT_EQ(env.column(env.access_db(),
                         "SELECT is_admin || can_send FROM bot_channel_access WHERE channel_id = '" + other +
                             "' AND bot_sig = '" + sig + "'"),
              std::vector<std::string>{"11"});
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(env.sim->clock.system_now().time_since_epoch())
            .count();
    EXPECT_EQ(env.column(env.media_db(),
                         "SELECT can_read || ':' || (expires_at - " + std::to_string(now) +
                             ") FROM stream_bot_channel_cache WHERE channel_id = '" + other +
                             "' AND bot_sig = '" + sig + "'"),
              std::vector<std::string>{"0:1800"});
}

TEST_F(PoolReadability, HydrationFromTheRegistry)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    // Rows only for bots outside the pool: ours stay unknown, the account plays.
    json stranger{{"channel_id", env.chat()}, {"bot_sig", "aaaaaaaaaaaa"}, {"can_read", true}};
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({stranger}))));
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{kMainUserLabel});
    EXPECT_EQ(env.pool->readability(*bot(0), env.chat()), Readability::unknown);
    // One of our bots listed readable: it is offered, the other is unreadable for 120 s.
    json ours{{"channel_id", env.chat()},
              {"bot_sig", bot(0)->sig},
              {"bot_key", bot(0)->bot_key},
              {"can_read", true}};
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({ours}))));
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{"@film1_bot"});
    EXPECT_EQ(env.pool->readability(*bot(1), env.chat()), Readability::unreadable);
    env.sim->clock.advance(121s);
    EXPECT_EQ(env.pool->readability(*bot(1), env.chat()), Readability::unknown);
    // A readable row without expiry counts for 604800 s.
    env.sim->clock.advance(std::chrono::seconds(604800 - 200));
    EXPECT_EQ(env.pool->readability(*bot(0), env.chat()), Readability::readable);
    env.sim->clock.advance(200s);
    EXPECT_EQ(env.pool->readability(*bot(0), env.chat()), Readability::unknown);
}

TEST_F(PoolReadability, BotsAnotherProcessHoldsAreSkippedAtOnce)
{
    grant_every_bot();

    struct Case
    {
        const char* name;
        std::vector<std::size_t> held;
        std::vector<std::string> offered;
        const char* state_line; // at info level; nullptr: none
    };

    const Case cases[] = {
        {"one held: the other bot plays", {0}, {"@film2_bot"}, nullptr},
        {"both held: the account plays",
         {0, 1},
         {kMainUserLabel},
         "db_read_active=0 db_rows=0 client_avviati=0 client_validi_pronti=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<qv::test::LockedElsewhere>> holders;
        for (const auto i : c.held) {
            holders.push_back(std::make_unique<qv::test::LockedElsewhere>(stream_session_of(i)));
            ASSERT_GT(holders.back()->pid, 0);
        }
        qv::test::LogCapture log("server");
        env.make_pool();
        env.run(env.pool->warm_up());
        EXPECT_EQ(env.pool->entries().size(), env.tokens.size() - c.held.size());
        EXPECT_EQ(clients(env.chat(), true), c.offered);
        const auto lines = log.messages();
        const auto count = [&lines](const std::string& part) {
            return std::count_if(lines.begin(), lines.end(), [&part](const std::string& line) {
                return line.find(part) != std::string::npos;
            });
        };
        EXPECT_EQ(count("sessione MTProto occupata"), 0);
        EXPECT_EQ(count("nessun retry"), static_cast<long>(c.held.size()));
        if (c.state_line) {
            EXPECT_EQ(count(c.state_line), 1) << ::testing::PrintToString(log.messages_at("info"));
        }
        env.run(env.pool->close());
    }
}

TEST_F(PoolReadability, ABotAnotherProcessHeldIsStartedAgainOnceItsPauseIsOver)
{
    grant_every_bot();
    auto holder = std::make_unique<qv::test::LockedElsewhere>(stream_session_of(0));
    ASSERT_GT(holder->pid, 0);
    qv::test::LogCapture log("server");
    const auto given_up = [&log] {
        const auto lines = log.messages();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("nessun retry") != std::string::npos;
        });
    };
    const std::vector<std::string> second_only{"@film2_bot"};
    const std::vector<std::string> both{"@film1_bot", "@film2_bot"};
    const auto pause = std::chrono::seconds(static_cast<int>(HELD_SESSION_RETRY));
    env.make_pool();
    env.run(env.pool->warm_up());
    ASSERT_EQ(env.pool->entries().size(), 1u);
    EXPECT_EQ(given_up(), 1);

    // Still held when its pause is over: one more try, at once, and the pool goes on without it.
    env.sim->clock.advance(pause);
    EXPECT_EQ(clients(env.chat(), false), second_only);
    EXPECT_EQ(given_up(), 2);

    // The other process ends; within the new pause nothing is tried.
    holder.reset();
    env.sim->clock.advance(pause - 2s);
    EXPECT_EQ(clients(env.chat(), false), second_only);
    EXPECT_EQ(given_up(), 2);

    // Past it, a Play sets the start going (in the background, beside its own search) and the bot joins.
    env.sim->clock.advance(3s);
    (void)clients(env.chat(), true);
    EXPECT_EQ(env.pool->entries().size(), 2u);
    EXPECT_EQ(clients(env.chat(), true), both);
    EXPECT_EQ(given_up(), 2);
    env.run(env.pool->close());
}

TEST_F(PoolReadability, ARegistryWithoutOurBotsIsReadAgainOnlyAfterTheRecheckBound)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    json stranger{{"channel_id", env.chat()}, {"bot_sig", "aaaaaaaaaaaa"}, {"can_read", true}};
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({stranger}))));
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{kMainUserLabel});
    // Another writer of bot_access.db (another process) grants our first bot the channel.
    identities::AsyncBotAccess elsewhere(env.runner,
                                         storage::bot_access::BotAccessDb(env.access_db(), env.sim->clock));
    json ours{{"channel_id", env.chat()},
              {"bot_sig", bot(0)->sig},
              {"bot_key", bot(0)->bot_key},
              {"can_read", true}};
    ASSERT_TRUE(env.run_ok(elsewhere.save_channel_access_rows(json::array({ours}))));
    // Within the bound the last read stands: both bots stay unknown and the account plays.
    env.sim->clock.advance(std::chrono::milliseconds(static_cast<int>(REGISTRY_MISS_RECHECK * 1000) - 1));
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{kMainUserLabel});
    EXPECT_EQ(env.pool->readability(*bot(0), env.chat()), Readability::unknown);
    // Past it the registry is read again and the granted bot is offered.
    env.sim->clock.advance(1ms);
    EXPECT_EQ(clients(env.chat(), true), std::vector<std::string>{"@film1_bot"});
    EXPECT_EQ(env.pool->readability(*bot(1), env.chat()), Readability::unreadable);

    // A channel the registry holds no row for at all is remembered the same way.
    const auto other = foreign_channel();
    EXPECT_EQ(clients(other, true), std::vector<std::string>{kMainUserLabel});
    json granted{
        {"channel_id", other}, {"bot_sig", bot(1)->sig}, {"bot_key", bot(1)->bot_key}, {"can_read", true}};
    ASSERT_TRUE(env.run_ok(elsewhere.save_channel_access_rows(json::array({granted}))));
    EXPECT_EQ(clients(other, true), std::vector<std::string>{kMainUserLabel});
    env.sim->clock.advance(std::chrono::seconds(static_cast<int>(REGISTRY_MISS_RECHECK)));
    EXPECT_EQ(clients(other, true), std::vector<std::string>{"@film2_bot"});
}

TEST_F(PoolReadability, FailedRowsExpireAndEveryBotUnreadableGoesToTheAccount)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    const auto other = foreign_channel();
    // A stored failure for 50 s is an unreadable mark for 50 s; the bot without a row is unreadable for 120
    // s.
    json failed{
        {"channel_id", other}, {"bot_sig", bot(0)->sig}, {"bot_key", bot(0)->bot_key}, {"can_read", false}};
    identities::SaveAccessOptions short_lived;
    short_lived.source = "stream_probe";
    short_lived.fail_ttl_seconds = 50;
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({failed}), short_lived)));
    EXPECT_EQ(clients(other, true), std::vector<std::string>{kMainUserLabel});
    EXPECT_EQ(env.pool->readability(*bot(1), other), Readability::unreadable);
    env.sim->clock.advance(51s);
    EXPECT_EQ(env.pool->readability(*bot(0), other), Readability::unknown);
    // Every bot was known unreadable: for 120 s the channel goes to the account without a probe.
    const auto probes = env.scheduler->exception_rotations.size();
    EXPECT_TRUE(clients(other, false).empty());
    EXPECT_EQ(clients(other, true), std::vector<std::string>{kMainUserLabel});
    EXPECT_EQ(env.scheduler->exception_rotations.size(), probes);
    // Once the marks are over, a readable registry row brings the bot back.
    env.sim->clock.advance(1801s);
    json readable{
        {"channel_id", other}, {"bot_sig", bot(0)->sig}, {"bot_key", bot(0)->bot_key}, {"can_read", true}};
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({readable}))));
    EXPECT_EQ(clients(other, true), std::vector<std::string>{"@film1_bot"});

    // Unknown bots without the fallback are probed at once; both refused leave nobody to offer.
    const auto third = foreign_channel();
    EXPECT_TRUE(clients(third, false).empty());
    EXPECT_EQ(env.scheduler->exception_rotations.size(), probes + 2);
    EXPECT_EQ(env.scheduler->exception_rotations.back(), "probe_skip");
    EXPECT_EQ(env.pool->readability(*bot(0), third), Readability::unreadable);
    EXPECT_EQ(env.pool->background_probes(), 0u); // the caller asked for none
}

using StreamBotPoolRefresh = PoolFixture;

TEST_F(StreamBotPoolRefresh, AChannelWithoutReaderIsLookedUpAgainOnceTheRegistryChanges)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    const auto other = foreign_channel();
    // Both bots refused by their probes: nobody reads the channel, which the pool tells apart.
    EXPECT_TRUE(clients(other, false).empty());
    EXPECT_TRUE(env.pool->without_reader(other));
    EXPECT_TRUE(clients(other, false).empty());
    EXPECT_FALSE(env.pool->without_reader(env.chat())); // never searched

    // Another process grants the first bot: seen at the next read, without waiting for any mark to end.
    identities::AsyncBotAccess elsewhere(env.runner,
                                         storage::bot_access::BotAccessDb(env.access_db(), env.sim->clock));
    json granted{
        {"channel_id", other}, {"bot_sig", bot(0)->sig}, {"bot_key", bot(0)->bot_key}, {"can_read", true}};
    ASSERT_TRUE(env.run_ok(elsewhere.save_channel_access_rows(json::array({granted}))));
    EXPECT_EQ(clients(other, false), std::vector<std::string>{"@film1_bot"});
    EXPECT_FALSE(env.pool->without_reader(other));

    // A write through the pool's own registry object is seen the same way.
    const auto third = foreign_channel();
    EXPECT_TRUE(clients(third, false).empty());
    EXPECT_TRUE(env.pool->without_reader(third));
    json ours{
        {"channel_id", third}, {"bot_sig", bot(1)->sig}, {"bot_key", bot(1)->bot_key}, {"can_read", true}};
    ASSERT_TRUE(env.run_ok(env.access->save_channel_access_rows(json::array({ours}))));
    EXPECT_EQ(clients(third, false), std::vector<std::string>{"@film2_bot"});
}

TEST_F(StreamBotPoolRefresh, TheTimeBoundOfAChannelWithoutReaderRunsFromItsFirstEmptyLookUp)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    const auto other = foreign_channel();
    qv::test::LogCapture log("server");
    const auto relookups = [&log] {
        const auto lines = log.messages_at("debug");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("senza bot lettori, nuova ricerca (tempo scaduto)") != std::string::npos;
        });
    };
    // Both probes refuse: the first empty look-up. Reads then come every 2 s, more often than the 3 s bound.
    EXPECT_TRUE(clients(other, false).empty());
    const auto probes = env.scheduler->exception_rotations.size();
    std::vector<long> seen;
    for (int read = 1; read <= 6; ++read) {
        env.sim->clock.advance(2s);
        EXPECT_TRUE(clients(other, false).empty());
        EXPECT_TRUE(env.pool->without_reader(other));
        seen.push_back(relookups());
    }
    // Looked up again at 4, 8 and 12 s: each bound runs from the look-up that started it, never from a
    // later empty one.
    EXPECT_EQ(seen, (std::vector<long>{0, 1, 1, 2, 2, 3}));
    // The stored failures still answer for the bots: no probe ran again.
    EXPECT_EQ(env.scheduler->exception_rotations.size(), probes);
}

TEST_F(PoolReadability, RefreshCountsChannelsTimesBotsAndProbesBusyBots)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    bot(1)->in_flight = 5; // busy bots are probed too
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    const auto summary = env.run(
        env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", "lib"},
                                         RefreshChannel{"qvmulti", "", ""},
                                         RefreshChannel{" " + env.chat() + " ", "again", ""},
                                         RefreshChannel{"", "", ""}},
                                        [&progress](std::size_t done, std::size_t total, const RefreshRow&) {
                                            progress.emplace_back(done, total);
                                            throw std::runtime_error("a failing callback stops nothing");
                                        }));
    EXPECT_TRUE(summary.ok);
    EXPECT_EQ(summary.channels, 1u);
    EXPECT_EQ(summary.bots, 2u);
    EXPECT_EQ(summary.rows.size(), 2u);
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
    EXPECT_EQ(
        summary.message.rfind("Cache bot streaming aggiornata: 2/2 accessi validi, 1 canali, 2 bot, ", 0), 0u)
        << summary.message;
    EXPECT_EQ(summary.rows[0].library_ref, "lib");
    env.settings["BOT_TOKENS"] = json::array();
    const auto none = env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "", ""}}, {}));
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "Nessun BOT_TOKENS configurato o avviabile.");
}

// ------------------------------------------------------------------------------------------------------
// PoolLeases

TEST_F(PoolLeases, DroppedBotGivesItsLeaseBackAndTheOtherKeepsItsClient)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    const auto kept = bot(1)->client;
    const auto dropped_sig = bot(0)->sig;
    auto lease = env.run(env.pool->acquire_client(bot(0)->client, env.chat(), "stream_read"));
    ASSERT_TRUE(lease);
    // On another channel: the scheduler's budget for one channel is a single bot here.
    auto kept_lease = env.run(env.pool->acquire_client(kept, foreign_channel(), "stream_read"));
    const auto active = [this](const std::string& sig) {
        return env
            .column(env.access_db(),
                    "SELECT status FROM bot_operation_leases WHERE status = 'active' AND bot_sig = '" + sig +
                        "'")
            .size();
    };
    EXPECT_EQ(active(dropped_sig), 1u);
    env.settings["BOT_TOKENS"] = json::array({env.tokens[1]});
    env.run(env.pool->sync_tokens(true));
    EXPECT_EQ(active(dropped_sig), 0u);
    EXPECT_EQ(
        env.column(env.access_db(),
                   "SELECT status FROM bot_operation_leases WHERE lease_id = '" + lease.lease_id() + "'"),
        std::vector<std::string>{"interrupted"});
    ASSERT_EQ(env.pool->entries().size(), 1u);
    EXPECT_EQ(bot(0)->client, kept);
    EXPECT_EQ(bot(0)->in_flight, 1); // counters and leases stay with the unchanged bot
    EXPECT_EQ(active(bot(0)->sig), 1u);
    // The lease of a bot that left the pool is closed once, late or not.
    env.run(env.pool->release_client(kept, kept_lease, "done", ""));
    EXPECT_EQ(active(bot(0)->sig), 0u);
    EXPECT_EQ(bot(0)->in_flight, 0);
}

TEST_F(PoolLeases, StreamerAttemptsShareOneLeaseOfABotAndGiveItBackOnce)
{
    env.make_pool();
    env.make_streamer(env.pool);
    env.run(env.pool->warm_up());
    const StreamCandidate first{bot(0)->client, bot(0)->label, true};
    // Two attempts with the same bot, as two players' ranges: one scheduler lease serves both.
    auto one = env.run(env.streamer->acquire_attempt_lease(first, env.chat(), nullptr));
    auto two = env.run(env.streamer->acquire_attempt_lease(first, env.chat(), nullptr));
    ASSERT_TRUE(one.shared && two.shared);
    EXPECT_EQ(one.shared, two.shared);
    EXPECT_EQ(bot(0)->leases.size(), 1u);
    const auto lease_id = one.shared->handle.lease_id();
    env.run(env.streamer->release_attempt_lease(std::move(one)));
    EXPECT_EQ(bot(0)->leases.size(), 1u); // the other attempt still reads with it
    env.run(env.streamer->release_attempt_lease(std::move(two)));
    EXPECT_TRUE(bot(0)->leases.empty());
    EXPECT_EQ(env.column(env.access_db(),
                         "SELECT status FROM bot_operation_leases WHERE lease_id = '" + lease_id + "'"),
              std::vector<std::string>{"done"});
    // Without a handle the pool closes the bot's most recent lease.
    auto other = env.run(env.pool->acquire_client(bot(0)->client, env.chat(), "stream_session"));
    env.run(env.pool->release_client(bot(0)->client, {}, "done", ""));
    EXPECT_TRUE(other.released());
    // A refused lease is no failure of the bot.
    env.scheduler->refused_keys = {bot(0)->bot_key};
    EXPECT_THROW(env.run(env.streamer->acquire_attempt_lease(first, env.chat(), nullptr)),
                 identities::scheduler::BotRuntimeUnavailable);
    env.run(
        env.streamer->mark_client_failure(first.client,
                                          env.chat(),
                                          ClientFailure::from(identities::scheduler::BotRuntimeUnavailable(
                                              "streaming", "stream_read", env.chat(), "limite bot"))));
    EXPECT_EQ(bot(0)->consecutive_errors, 0);
    EXPECT_TRUE(busy(0).empty());
}

TEST_F(PoolLeases, FloodCooldownOutlivesASuccessfulProbe)
{
    env.make_pool();
    env.run(env.pool->warm_up());
    fail(0, flood(400));
    const auto error = ClientFailure::text("RpcCallFailError", "RPC_CALL_FAIL");
    for (int i = 0; i < 3; ++i)
        fail(1, error);
    EXPECT_EQ(busy(1), "quarantena 30s");
    const auto summary =
        env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {}));
    EXPECT_EQ(summary.ok_count, 2u);
    EXPECT_TRUE(busy(1).empty()); // errors, their cooldown and the quarantine end with a good probe
    EXPECT_EQ(bot(1)->consecutive_errors, 0);
    EXPECT_EQ(busy(0), "cooldown 400s"); // Telegram's flood wait does not
    env.sim->clock.advance(401s);
    EXPECT_TRUE(busy(0).empty());
}

} // namespace
} // namespace qv::streaming
