// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/upload/bot_pool.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOwner = "+390000000001";

TEST(UploadBotNames, TokenIdsAndSafeIds)
{
    struct Case
    {
        const char* token;
        const char* id;
    };
    for (const Case c : {Case{"123456:secret", "123456"}, Case{" 42:x ", "42"}, Case{"abcdefghijklmnop", "abcdefghij"},
                         Case{"", "bot"}, Case{":tail", "bot"}})
        EXPECT_EQ(upload_bot_token_id(c.token), c.id) << c.token;
    EXPECT_EQ(safe_upload_bot_id("a b/../c:d"), "a_b____c_d");
    EXPECT_EQ(safe_upload_bot_id("  "), "bot");
}

TEST(UploadBotNames, ALabelNeverReachesAPath)
{
    const fs::path root = "/data";
    const fs::path session = upload_bot_session_path(root, "777:token", "pid_1_loop_ab/../x");
    EXPECT_EQ(session, fs::path("/data/plugin/upload/upload_bots/pid_1_loop_ab____x/upload_bot_777"));
    EXPECT_EQ(upload_bot_session_path(root, "a/b c", ""), fs::path("/data/plugin/upload/upload_bots/upload_bot_a_b_c"));

    FakeClock clock;
    boost::asio::io_context ioc;
    UploadBotPoolServices services{nullptr, &clock, nullptr, root};
    UploadBotClientPool pool(services, ioc.get_executor(), 1, "h", {}, "ns");
    auto entry = pool.entry_for_token("777:token", "My bot/../../etc", json::object());
    EXPECT_EQ(entry->session_path, fs::path("/data/plugin/upload/upload_bots/ns/upload_bot_777"));
    EXPECT_EQ(entry->label, "My bot/../../etc");
    EXPECT_EQ((*entry->candidate)["bot_key"], "777");
    EXPECT_EQ((*entry->candidate)["source"], "upload_pool");

    // The same token again: the same entry and candidate object, with the newer label and extras.
    const auto* candidate = entry->candidate.get();
    auto again = pool.entry_for_token(" 777:token ", "@seven_bot", json{{"bot_key", std::string(40, 'f')}, {"label", ""}});
    EXPECT_EQ(again, entry);
    EXPECT_EQ(again->candidate.get(), candidate);
    EXPECT_EQ((*candidate)["label"], "@seven_bot");
    EXPECT_EQ((*candidate)["bot_key"], std::string(40, 'f'));
}

TEST(UploadBotPoolRegistry, OnePoolPerLoopCredentialsAndOptions)
{
    boost::asio::io_context one, two;
    FakeClock clock;
    UploadBotPoolServices services{nullptr, &clock, nullptr, "/data"};
    mtproto::ClientOptions options;
    auto a = get_upload_bot_pool(one.get_executor(), services, 1, "hash", options);
    EXPECT_EQ(get_upload_bot_pool(one.get_executor(), services, 1, "hash", options), a);
    auto b = get_upload_bot_pool(two.get_executor(), services, 1, "hash", options);
    mtproto::ClientOptions slower = options;
    slower.request_timeout = 90s;
    auto c = get_upload_bot_pool(one.get_executor(), services, 1, "hash", slower);
    EXPECT_NE(b, a);
    EXPECT_NE(c, a);
    EXPECT_NE(b->session_namespace(), a->session_namespace());
    EXPECT_NE(c->session_namespace(), a->session_namespace());
    EXPECT_EQ(a->session_namespace().rfind("pid_" + std::to_string(::getpid()) + "_loop_", 0), 0u);
    for (auto& pool : {a, b, c}) {
        auto closing = close_upload_bot_pool(pool);
        auto done = boost::asio::co_spawn(one, std::move(closing), boost::asio::use_future);
        one.restart();
        one.run();
        done.get();
    }
    EXPECT_NE(get_upload_bot_pool(one.get_executor(), services, 1, "hash", options), a); // a closed pool is gone
}

TEST(UploadTokenBucketTest, TwentyNinePassAndTheThirtiethWaitsItsShare)
{
    boost::asio::io_context ioc;
    FakeClock clock;
    UploadTokenBucket bucket(clock);
    auto sends = [](UploadTokenBucket& b, FakeClock& c, std::vector<double>& at) -> mtproto::Task<void> {
        const auto start = c.steady_now();
        for (int i = 0; i < 31; ++i) {
            co_await b.consume(i == 0 ? 0 : 1); // 0 counts as 1
            at.push_back(std::chrono::duration<double>(c.steady_now() - start).count());
        }
    };
    std::vector<double> at;
    auto done = boost::asio::co_spawn(ioc, sends(bucket, clock, at), boost::asio::use_future);
    run_until_idle(ioc, clock);
    done.get();
    ASSERT_EQ(at.size(), 31u);
    EXPECT_EQ(at[28], 0.0);
    EXPECT_NEAR(at[29], 60.0 / 29.0, 1e-3);
    EXPECT_NEAR(at[30] - at[29], 60.0 / 29.0, 1e-3);
}

/// Three bots of the simulated Telegram in one pool on the test's loop.
class UploadBotPool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A usual shell's umask, so that a folder made without a mode would show as 0755.
        const auto old_mask = ::umask(022);
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").bot(kOwner, "b1_bot").bot(kOwner, "b2_bot").bot(kOwner, "b3_bot");
        sim = builder.build();
        tokens = builder.tokens();
        services = UploadBotPoolServices{sim->factory(), &sim->clock, &runner, root.path()};
        mtproto::ClientOptions options = sim->options();
        pool = get_upload_bot_pool(sim->ioc.get_executor(), services, options.api_id, options.api_hash, options);
        for (const auto& token : tokens) {
            auto entry = pool->entry_for_token(token, "", json::object());
            UploadClientConfigurator none;
            (void)sim->run(entry->ensure_started(none));
            entries.push_back(entry);
        }
        ::umask(old_mask);
    }

    void TearDown() override
    {
        if (pool)
            sim->run(close_upload_bot_pool(pool));
    }

    std::shared_ptr<UploadBotPoolEntry> next() { return sim->run(pool->select_ready_entry("", nullptr)); }

    test::TempDataRoot root;
    std::unique_ptr<test::SimTelegram> sim;
    std::vector<std::string> tokens;
    InlineRunner runner;
    UploadBotPoolServices services;
    std::shared_ptr<UploadBotClientPool> pool;
    std::vector<std::shared_ptr<UploadBotPoolEntry>> entries;
};

TEST_F(UploadBotPool, ReadyEntriesTakeTurnsAndTheTurnGoesOnWhenOneStops)
{
    EXPECT_EQ(next(), entries[0]);
    EXPECT_EQ(next(), entries[1]);
    EXPECT_EQ(next(), entries[2]);
    EXPECT_EQ(next(), entries[0]);
    entries[1]->pause(45);
    // Index 1 of the two still ready.
    EXPECT_EQ(next(), entries[2]);
    EXPECT_EQ(next(), entries[0]);
    EXPECT_EQ(next(), entries[2]);
}

TEST_F(UploadBotPool, APauseHoldsAConnectedEntryAndAShorterOneNeverShortensIt)
{
    auto& entry = *entries[0];
    ASSERT_TRUE(entry.ready());
    entry.pause(45);
    entry.pause(5);
    EXPECT_EQ(entry.failures, 2);
    sim->clock.advance(44s);
    EXPECT_FALSE(entry.ready());
    sim->clock.advance(2s);
    EXPECT_TRUE(entry.ready());
}

TEST_F(UploadBotPool, SessionsArePrivateTaggedAndGoneWithThePool)
{
    const fs::path dir = pool->namespace_dir();
    const auto session = entries[0]->session_path;
    ASSERT_TRUE(fs::exists(dir));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
        << "the folder of every pool's sessions, made with the first";
    bool any_file = false;
    for (const auto& file : fs::directory_iterator(dir)) {
        any_file = true;
        EXPECT_EQ(file.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << file.path();
    }
    EXPECT_TRUE(any_file);
    const auto& tags = entries[0]->client->tags();
    ASSERT_TRUE(tags.runtime_identity);
    EXPECT_EQ(tags.runtime_plugin, "upload");
    EXPECT_EQ(tags.pool_entry.get(), entries[0].get());
    EXPECT_EQ((*tags.runtime_identity)["token_sig"], (*entries[0]->candidate)["token_sig"]);

    sim->run(close_upload_bot_pool(pool));
    pool.reset();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(entries[0]->client);
    EXPECT_FALSE(entries[0]->ready());
}

TEST(UploadBotNamespaces, FoldersOfProcessesThatAreGoneAreRemoved)
{
    test::TempDataRoot root;
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const fs::path dir = runtime_upload_bot_dir(root.path());
    const fs::path gone = dir / ("pid_" + std::to_string(child) + "_loop_1f");
    const fs::path mine = dir / ("pid_" + std::to_string(::getpid()) + "_loop_2f");
    const fs::path other = dir / "kept";
    for (const auto& d : {gone, mine, other})
        fs::create_directories(d);
    std::ofstream(gone / "upload_bot_1.session") << "key";
    EXPECT_EQ(remove_stale_upload_bot_namespaces(root.path()), 1);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other));
}

} // namespace
} // namespace qv::transfers::upload_test
