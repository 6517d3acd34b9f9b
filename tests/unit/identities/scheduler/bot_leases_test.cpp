#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "scheduler_fixture.h"

namespace qv::identities::scheduler::test {
namespace {

using nlohmann::json;

class BotLeases : public SchedulerTest
{
protected:
    void set_max_per_bot(const char* plugin, int value)
    {
        ASSERT_TRUE(
            manager.save_runtime_config(json{{"plugins", {{plugin, {{"max_active_per_bot", value}}}}}}).ok());
    }

    [[nodiscard]] json lease_row(const std::string& lease_id) const
    {
        const auto found =
            rows("SELECT status, released_at, metadata_json FROM bot_operation_leases WHERE lease_id = '" +
                 lease_id + "'");
        return found.empty() ? json() : found[0];
    }
};

TEST_F(BotLeases, ReservedEndUserBotServesOnlyItsOwnPlugins)
{
    const std::string token = "999999:end-user-bot";
    data.write_plugin(json{{"bot_token", token}});
    const Candidate by_key(json{{"bot_key", bot_key(token)}, {"label", "end user"}});
    const Candidate by_source(json{{"bot_sig", "other"}, {"source", "Plugin_Bot"}});

    struct Case
    {
        const char* plugin;
        bool refused;
    };

    const Case cases[] = {{"upload", true},
                          {"streaming", true},
                          {"telegram_delete", true},
                          {"channel_backup", true},
                          {"bot_core", false},
                          {"library_bot", false},
                          {"settings", false},
                          {"my_plugin", false}};
    for (const auto& c : cases) {
        for (const Candidate* candidate : {&by_key, &by_source}) {
            SCOPED_TRACE(std::string(c.plugin) + " " + candidate->record().dump());
            const std::string refusal = refusal_of(lease_for(*candidate, c.plugin, "send_file"));
            if (c.refused) {
                EXPECT_EQ(refusal,
                          std::string("Bot non disponibile per ") + c.plugin +
                              "/send_file su -: bot principale riservato alla fruizione contenuti");
            } else {
                EXPECT_EQ(refusal, "");
            }
        }
    }
}

TEST_F(BotLeases, OneActiveLeasePerIdentity)
{
    LeaseHandle held = take(lease_for(bot("a"), "download", "fetch"));
    EXPECT_EQ(refusal_of(lease_for(bot("a"), "upload", "send_file", "-1001234567890")),
              "Bot non disponibile per upload/send_file su -1001234567890: limite bot");
    EXPECT_EQ(refusal_of(lease_for(bot("b"), "download", "fetch")), "");
    ASSERT_TRUE(held.release().ok());
    EXPECT_EQ(refusal_of(lease_for(bot("a"), "upload", "send_file", "-1001234567890")), "");
}

TEST_F(BotLeases, UniqueIndexRefusalIsLimiteBotAndRollsBackTheDemand)
{
    for (int per_bot : {0, 2}) {
        SCOPED_TRACE(per_bot);
        set_max_per_bot("streaming", per_bot);
        const std::string sig = "multi" + std::to_string(per_bot);
        LeaseHandle held = take(lease_for(bot(sig), "streaming", "stream_read", "-1001111111111"));
        // The admission check lets a second lease pass; the file's one-active-lease rule refuses it.
        try {
            auto second =
                manager.acquire_operation(lease_for(bot(sig), "streaming", "stream_read", "-1002222222222"));
            ADD_FAILURE() << "second lease granted";
        } catch (const BotRuntimeUnavailable& e) {
            EXPECT_EQ(e.reason(), "limite bot");
            EXPECT_EQ(std::string(e.what()),
                      "Bot non disponibile per streaming/stream_read su -1002222222222: limite bot");
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_resource_demands WHERE channel_id = '2222222222'"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'"), 1);
        EXPECT_EQ(
            scalar("SELECT active_ops FROM bot_runtime_state WHERE identity_key = 'bot_sig:" + sig + "'"), 1);
    }
}

TEST_F(BotLeases, CooldownScopeDecidesWhichLeasesWait)
{
    CooldownReport report;
    report.candidate = bot("cool");
    report.seconds = 30;
    report.plugin = "upload";
    report.operation = "send_file";
    report.permission = "send";
    ASSERT_TRUE(manager.record_cooldown(report).ok());
    advance(5);
    for (const char* channel : {"-1001111111111", "-1002222222222", ""}) {
        SCOPED_TRACE(channel);
        LeaseRequest upload = lease_for(bot("cool"), "upload", "send_file", channel);
        upload.permission = "send";
        EXPECT_EQ(refusal_of(upload),
                  std::string("Bot non disponibile per upload/send_file su ") + (*channel ? channel : "-") +
                      ": cooldown 25s");
    }
    EXPECT_EQ(refusal_of(lease_for(bot("cool"), "streaming", "stream_read", "-1001111111111")), "");
    advance(25);
    LeaseRequest upload = lease_for(bot("cool"), "upload", "send_file");
    upload.permission = "send";
    EXPECT_EQ(refusal_of(upload), "");
}

TEST_F(BotLeases, ReleaseIsOnceAndLateReleasesChangeNothing)
{
    LeaseHandle lease = take(lease_for(bot("r"), "download", "fetch"));
    const std::string id = lease.lease_id();
    ASSERT_TRUE(manager.release_operation(id, "error", "RPC failed", std::nullopt).ok());
    const json first = lease_row(id);
    EXPECT_EQ(first["status"], "error");
    EXPECT_EQ(first["metadata_json"], "{\"error\": \"RPC failed\"}");
    EXPECT_EQ(rows("SELECT status, active_ops, last_error FROM bot_runtime_state")[0],
              (json{{"status", "available"}, {"active_ops", 0}, {"last_error", "RPC failed"}}));
    advance(10);
    ASSERT_TRUE(manager.release_operation(id).ok());
    ASSERT_TRUE(lease.release().ok());
    EXPECT_EQ(lease_row(id), first);
    ASSERT_TRUE(manager.release_operation("no-such-lease").ok());
}

TEST_F(BotLeases, ReleaseOfAnExpiredLeaseSaysSo)
{
    // Swept by housekeeping first, or still marked active: either way the holder ran past its time to
    // live, and its release is not a success.
    for (const bool swept : {true, false}) {
        SCOPED_TRACE(swept ? "swept" : "not swept");
        LeaseRequest short_lived = lease_for(bot(swept ? "r" : "s"), "download", "fetch");
        short_lived.ttl_seconds = 5;
        LeaseHandle expiring = take(short_lived);
        advance(6); // a heartbeat beat extends from the clock's now, which stood still until here
        if (swept) {
            ASSERT_TRUE(manager.cleanup_expired().ok());
        }
        const auto late = expiring.release("done", {});
        ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error().code, ErrorCode::timeout);
        EXPECT_EQ(late.error().message, "lease " + expiring.lease_id() + " scaduto prima del rilascio");
        EXPECT_EQ(lease_row(expiring.lease_id())["status"], "expired");
    }
}

TEST_F(BotLeases, AHeldLeaseIsRenewedAndKeepsItsBot)
{
    LeaseRequest request = lease_for(bot("h"), "upload", "send_file");
    request.ttl_seconds = 60;
    LeaseHandle held = take(request);
    const std::string id = held.lease_id();
    // The heartbeat's pass, as its thread runs it every third of the time to live.
    for (int beat = 0; beat < 5; ++beat) {
        advance(20);
        ASSERT_TRUE(manager.renew_held_leases().ok());
    }
    EXPECT_EQ(lease_row(id)["status"], "active");
    EXPECT_EQ(scalar("SELECT expires_at FROM bot_operation_leases WHERE lease_id = '" + id + "'"),
              now() + 60);
    // Past its first time to live, no second holder gets the bot.
    EXPECT_EQ(refusal_of(lease_for(bot("h"), "download", "fetch")),
              "Bot non disponibile per download/fetch su -: limite bot");
    ASSERT_TRUE(held.release().ok());
    EXPECT_EQ(lease_row(id)["status"], "done");
    // A released lease is no longer renewed, and an expired one never comes back.
    advance(20);
    ASSERT_TRUE(manager.renew_held_leases().ok());
    EXPECT_EQ(lease_row(id)["status"], "done");
}

TEST_F(BotLeases, DroppedHandleReleasesInterruptedOnce)
{
    std::string id;
    {
        LeaseHandle lease = take(lease_for(bot("d"), "download", "fetch"));
        id = lease.lease_id();
        LeaseHandle copy = lease;
        EXPECT_EQ(lease_row(id)["status"], "active");
    }
    EXPECT_EQ(lease_row(id)["status"], "interrupted");
    {
        LeaseHandle lease = take(lease_for(bot("d"), "download", "fetch"));
        id = lease.lease_id();
        ASSERT_TRUE(lease.release("cancelled", "stopped").ok());
    }
    EXPECT_EQ(lease_row(id)["status"], "cancelled");
}

TEST_F(BotLeases, AwaitableFormsRunOnTheGivenRunner)
{
    // Requests are built outside the coroutines: no defaulted arguments inside a coroutine body.
    const LeaseRequest download = lease_for(bot("co"), "download", "fetch", "");
    const LeaseRequest upload = lease_for(bot("co"), "upload", "send_file", "");
    InlineRunner runner;
    AsyncBotRuntime runtime(manager, runner);
    boost::asio::io_context ioc;
    auto done = boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<std::string> {
            auto lease = co_await runtime.acquire_operation(download);
            if (!lease.ok())
                co_return "acquire failed";
            std::string refusal;
            try {
                (void)co_await runtime.acquire_operation(upload);
            } catch (const BotRuntimeUnavailable& e) {
                refusal = e.reason();
            }
            auto released = co_await runtime.release(*lease, "done", std::string());
            co_return refusal + (released.ok() ? " released" : " not released");
        },
        boost::asio::use_future);
    ioc.run();
    EXPECT_EQ(done.get(), "limite bot released");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'done'"), 1);

    // On the worker pool, a handle dropped in the coroutine is released there, not on the loop.
    WorkerPool pool(2);
    WorkerPoolRunner pool_runner(pool);
    AsyncBotRuntime pooled(manager, pool_runner);
    boost::asio::io_context loop;
    auto dropped = boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<std::string> {
            auto lease = co_await pooled.acquire_operation(download);
            co_return lease.ok() ? lease->lease_id() : std::string();
        },
        boost::asio::use_future);
    loop.run();
    const std::string id = dropped.get();
    ASSERT_FALSE(id.empty());
    pool.stop();
    EXPECT_EQ(lease_row(id)["status"], "interrupted");
}

TEST_F(BotLeases, WakeUpSignalReturnsAtOnceOnChangeElseAfterTheTimeout)
{
    const auto before = manager.resource_version();
    LeaseHandle lease = take(lease_for(bot("w"), "download", "fetch"));
    const auto after = manager.resource_version();
    EXPECT_GT(after, before);
    EXPECT_EQ(manager.wait_for_resource_change("", before, std::chrono::hours(1)), after);
    EXPECT_EQ(manager.wait_for_resource_change("-100123", after, std::chrono::milliseconds(20)), after);
    EXPECT_EQ(manager.wait_for_resource_change("", std::nullopt, std::chrono::milliseconds(20)), after);
}

TEST_F(BotLeases, CapacityPlanGuardsAChannelWithoutRegisteredBots)
{
    LeaseHandle held = take(lease_for(bot("first"), "streaming", "stream_read", "-1001234567890"));
    EXPECT_EQ(
        refusal_of(lease_for(bot("second"), "streaming", "stream_read", "-1001234567890")),
        "Bot non disponibile per streaming/stream_read su -1001234567890: allocazione dinamica esaurita");
    EXPECT_EQ(refusal_of(lease_for(bot("first"), "streaming", "stream_read", "-1009999999999")),
              "Bot non disponibile per streaming/stream_read su -1009999999999: limite bot");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_resource_demands WHERE channel_id = '9999999999'"), 0);
}

TEST_F(BotLeases, RecoveryClosesOnlyLeasesOfProcessesThatAreGone)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The helper holds its lease until it is killed.
        ::close(ready[0]);
        char outcome = '0';
        try {
            BotRuntimeManager own(db);
            auto lease =
                own.acquire_operation(lease_for(bot("child"), "upload", "send_file", "-1005555555555"));
            if (lease.ok()) {
                outcome = '1';
                static LeaseHandle kept;
                kept = *lease;
            }
        } catch (...) {
        }
        (void)!::write(ready[1], &outcome, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char outcome = 0;
    const auto got = ::read(ready[0], &outcome, 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 1);
    ASSERT_EQ(outcome, '1');

    LeaseHandle mine = take(lease_for(bot("parent"), "upload", "send_file", "-1006666666666"));
    // An older lease that never said who held it.
    LeaseHandle unrecorded = take(lease_for(bot("legacy"), "upload", "send_file"));
    look()->exec("UPDATE bot_operation_leases SET owner_pid = 0, owner_start = NULL WHERE identity_key = "
                 "'bot_sig:legacy'");

    auto other_plugin = manager.recover_active_leases(LeaseScope{"download", "", ""});
    ASSERT_TRUE(other_plugin.ok());
    EXPECT_EQ(other_plugin->recovered_leases, 0);
    auto first =
        manager.recover_active_leases(LeaseScope{"upload", "send_file", ""}, "", "upload_backend_start:run1");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->recovered_leases, 1);
    EXPECT_EQ(lease_row(unrecorded.lease_id())["status"], "interrupted");
    EXPECT_EQ(lease_row(unrecorded.lease_id())["metadata_json"],
              "{\"reason\": \"upload_backend_start:run1\"}");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'"), 2);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto second = manager.recover_active_leases(LeaseScope{"upload", "", "5555555555"});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->recovered_leases, 1);
    EXPECT_EQ(
        rows(
            "SELECT status, metadata_json FROM bot_operation_leases WHERE identity_key = 'bot_sig:child'")[0],
        (json{{"status", "interrupted"}, {"metadata_json", "{\"reason\": \"process_recovered\"}"}}));
    EXPECT_EQ(
        rows("SELECT status, active_ops FROM bot_runtime_state WHERE identity_key = 'bot_sig:child'")[0],
        (json{{"status", "available"}, {"active_ops", 0}}));
    // This process is alive: its lease stays with its holder.
    EXPECT_EQ(lease_row(mine.lease_id())["status"], "active");
}

} // namespace
} // namespace qv::identities::scheduler::test
