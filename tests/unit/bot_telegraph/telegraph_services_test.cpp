#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "bot/delivery/telegraph/telegraph_services.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "support/loop_run.h"
#include "support/must.h"
#include "unit/bot_telegraph/telegraph_fixture.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot::telegraph {
namespace {

namespace fs = std::filesystem;
namespace botdb = storage::bot;
using qv::test::must;
using qv::test::run_on_loop;

/// Keeps posted jobs until the test runs them.
class HeldRunner final : public BlockingRunner
{
public:
    boost::asio::awaitable<void> run(std::function<void()> job) override
    {
        job();
        co_return;
    }

    void post(std::function<void()> job) override { jobs.push_back(std::move(job)); }

    void run_all()
    {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }

    std::deque<std::function<void()>> jobs;
};

class TelegraphCatalogService : public botdb::test_support::BotIndexTest
{
protected:
    TelegraphCatalogService()
    {
        EXPECT_TRUE(botdb::create_tables().ok());
        folder("R", "0000000000", "Film");
        folder("R-1", "R", "Alien");
        folder("S", "0000000000", "Serie");
        folder("S-1", "S", "Lost");
        must(botdb::add_folder("R", "Film"));
        must(botdb::add_folder("S", "Serie"));
        telegraph.answer_pages();
    }

    fs::path config = data_root() / "plugin" / "bot" / "config.json";
    test_support::ScriptedTelegraph telegraph{config};
    HeldRunner runner;
    TelegraphCatalogServices service{{&runner,
                                      [] { return std::string("qv_main_bot"); },
                                      [this] {
                                          return config;
                                      }}};
    boost::asio::io_context ioc;
};

TEST_F(TelegraphCatalogService, OneRecoveryAtATimeAndOneGenerationPerRoot)
{
    EXPECT_TRUE(run_on_loop(ioc, service.schedule_catalog_recovery()));
    EXPECT_FALSE(run_on_loop(ioc, service.schedule_catalog_recovery())) << "a second recovery while one runs";
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("R")));
    EXPECT_FALSE(run_on_loop(ioc, service.start_catalog_generation("R"))) << "a second generation of R";
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("S")));
    EXPECT_EQ(runner.jobs.size(), 3U);
    runner.run_all();
    EXPECT_TRUE(run_on_loop(ioc, service.schedule_catalog_recovery()))
        << "the finished recovery frees its slot";
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("R")));
    runner.run_all();

    const auto state = service.inspect_monitored_catalog("R-1");
    EXPECT_EQ(state["status"], "ready");
    EXPECT_EQ(state["ready"], true);
    const auto token = must(storage::telegraph::token_for_folder(config, "R-1"));
    EXPECT_EQ(must(service.resolve_catalog_folder_token(token)), "R-1");
    const auto stale = service.resolve_catalog_folder_token("ffffffffffffffff");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, "Link catalogo non piu' valido");
    EXPECT_FALSE(service.resolve_catalog_file_token("ffffffffffffffff").ok());
}

TEST_F(TelegraphCatalogService, TheConversationsRefreshIsOneGenerationOfTheRoot)
{
    TelegraphServices& port = service;
    run_on_loop(ioc, port.ensure_monitored_catalog("R", "someone_else_bot"));
    ASSERT_EQ(runner.jobs.size(), 1U) << "the refresh hands one generation to the pool";
    run_on_loop(ioc, port.ensure_monitored_catalog("R", "someone_else_bot"));
    EXPECT_EQ(runner.jobs.size(), 1U) << "none while one runs for the root";
    runner.run_all();
    EXPECT_EQ(service.inspect_monitored_catalog("R-1")["status"], "ready");
}

} // namespace
} // namespace qv::bot::telegraph
