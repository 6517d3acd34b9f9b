#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "bot/delivery/telegraph/telegraph_services.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/catalog_records.h"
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

/// Keeps the jobs until the test runs them; each awaiting task resumes on its loop afterwards.
class HeldRunner final : public BlockingRunner
{
public:
    boost::asio::awaitable<void> run(std::function<void()> job) override
    {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto unbound =
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
        auto hold = [this, &job, executor](auto resume) {
            auto held = std::make_shared<decltype(resume)>(std::move(resume));
            jobs.push_back([job = std::move(job), held, executor] {
                job();
                boost::asio::post(executor, [held] { std::move (*held)(); });
            });
        };
        co_await boost::asio::async_initiate<decltype(unbound), void()>(hold, unbound);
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

/// The pool's runner, counting the jobs that have begun and not yet ended.
class CountingRunner final : public BlockingRunner
{
public:
    explicit CountingRunner(BlockingRunner& inner)
        : m_inner(inner)
    {}

    boost::asio::awaitable<void> run(std::function<void()> job) override
    {
        co_await m_inner.run(counted(std::move(job)));
    }

    void post(std::function<void()> job) override { m_inner.post(counted(std::move(job))); }

    [[nodiscard]] int running() const { return m_running.load(); }

private:
    std::function<void()> counted(std::function<void()> job)
    {
        return [this, job = std::move(job)] {
            ++m_running;
            job();
            --m_running;
        };
    }

    BlockingRunner& m_inner;
    std::atomic<int> m_running{0};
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

    /// Runs the held jobs, and those whose turn comes after them, until none is left.
    void drain()
    {
        for (;;) {
            ioc.restart();
            ioc.poll();
            if (runner.jobs.empty())
                return;
            runner.run_all();
        }
    }

    [[nodiscard]] std::string status_of(const std::string& root)
    {
        return must(botdb::get_telegraph_catalog_record(root)).value("status", "");
    }

    fs::path config = data_root() / "plugin" / "bot" / "config.json";
    test_support::ScriptedTelegraph telegraph{config};
    // The loop outlives the runner's held tasks, which outlive the service.
    boost::asio::io_context ioc;
    HeldRunner runner;
    TelegraphCatalogServices service{{&runner,
                                      [] { return std::string("qv_main_bot"); },
                                      [this] {
                                          return config;
                                      }}};
};

TEST_F(TelegraphCatalogService, OneRecoveryAtATimeAndOneGenerationPerRoot)
{
    EXPECT_TRUE(run_on_loop(ioc, service.schedule_catalog_recovery()));
    EXPECT_FALSE(run_on_loop(ioc, service.schedule_catalog_recovery())) << "a second recovery while one runs";
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("R")));
    EXPECT_FALSE(run_on_loop(ioc, service.start_catalog_generation("R"))) << "a second generation of R";
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("S")));
    EXPECT_EQ(runner.jobs.size(), 1U) << "one job on the pool at a time";
    drain();
    EXPECT_EQ(telegraph.calls("createPage"), 2U) << "each root published once";
    EXPECT_TRUE(run_on_loop(ioc, service.schedule_catalog_recovery()))
        << "the finished recovery frees its slot";
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("R")));
    drain();

    const auto state = service.inspect_monitored_catalog("R-1");
    EXPECT_EQ(state["status"], "ready");
    EXPECT_EQ(state["ready"], true);
    const auto token = must(storage::telegraph::token_for_folder(config, "R-1"));
    EXPECT_EQ(must(service.resolve_catalog_folder_token(token)), "R-1");
    const auto stale = service.resolve_catalog_folder_token("ffffffffffffffff");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, "Link catalogo non piu' valido");
    EXPECT_FALSE(service.resolve_catalog_file_token("ffffffffffffffff").ok());
    run_on_loop(ioc, service.cancel_catalog_tasks());
}

TEST_F(TelegraphCatalogService, TheConversationsRefreshIsOneGenerationOfTheRoot)
{
    TelegraphServices& port = service;
    run_on_loop(ioc, port.ensure_monitored_catalog("R", "someone_else_bot"));
    ASSERT_EQ(runner.jobs.size(), 1U) << "the refresh hands one generation to the pool";
    run_on_loop(ioc, port.ensure_monitored_catalog("R", "someone_else_bot"));
    EXPECT_EQ(runner.jobs.size(), 1U) << "none while one runs for the root";
    drain();
    EXPECT_EQ(service.inspect_monitored_catalog("R-1")["status"], "ready");
    run_on_loop(ioc, service.cancel_catalog_tasks());
}

TEST_F(TelegraphCatalogService, AJobWhoseRunEndedBeforeItsTurnNeverStarts)
{
    ASSERT_TRUE(run_on_loop(ioc, service.start_catalog_generation("R")));
    ASSERT_TRUE(run_on_loop(ioc, service.schedule_catalog_recovery()));
    ASSERT_EQ(runner.jobs.size(), 1U) << "the recovery waits its turn";
    bool cancelled = false;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            auto cancel = service.cancel_catalog_tasks();
            co_await std::move(cancel);
            cancelled = true;
        },
        boost::asio::detached);
    ioc.restart();
    ioc.poll();
    EXPECT_FALSE(cancelled) << "the run's end awaits its jobs";
    drain();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(telegraph.total_calls(), 0U);
    EXPECT_EQ(status_of("R"), "") << "nothing recorded for the skipped generation";

    // The next run starts afresh.
    EXPECT_TRUE(run_on_loop(ioc, service.start_catalog_generation("R")));
    drain();
    EXPECT_EQ(status_of("R"), "ready");
    run_on_loop(ioc, service.cancel_catalog_tasks());
}

TEST_F(TelegraphCatalogService, TheRunsEndStopsItsPublicationsAndAwaitsThem)
{
    // Telegraph holds the first request until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false, held = true;
    telegraph.server.set_on_request([&](const qv::test::RecordedRequest&) {
        std::unique_lock lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(15), [&] { return !held; });
    });
    const auto release = [&] {
        const std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    };
    WorkerPool pool(2);
    WorkerPoolRunner threads(pool);
    CountingRunner counted(threads);
    TelegraphCatalogServices live{{&counted,
                                   [] { return std::string("qv_main_bot"); },
                                   [this] {
                                       return config;
                                   }}};
    // Both roots at once: one publishes, the other waits its turn.
    ASSERT_TRUE(run_on_loop(ioc, live.start_catalog_generation("R")));
    ASSERT_TRUE(run_on_loop(ioc, live.start_catalog_generation("S")));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; }));
    }
    int running_at_end = -1;
    bool cancelled = false;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            auto cancel = live.cancel_catalog_tasks();
            co_await std::move(cancel);
            running_at_end = counted.running();
            cancelled = true;
        },
        boost::asio::detached);
    ioc.restart();
    ioc.poll();
    release();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cancelled && std::chrono::steady_clock::now() < bound)
        ioc.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(running_at_end, 0) << "no job of the run outlives it";
    // The request already sent is answered and recorded; the waiting root sent nothing and recorded nothing.
    EXPECT_EQ(telegraph.total_calls(), 1U);
    const std::string r = status_of("R"), s = status_of("S");
    EXPECT_TRUE((r == "ready" && s.empty()) || (s == "ready" && r.empty())) << r << " / " << s;

    // The next run publishes the other root.
    ASSERT_TRUE(run_on_loop(ioc, live.start_catalog_generation(r.empty() ? "R" : "S")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((status_of("R") != "ready" || status_of("S") != "ready") &&
           std::chrono::steady_clock::now() < until)
        ioc.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status_of("R"), "ready");
    EXPECT_EQ(status_of("S"), "ready");
    run_on_loop(ioc, live.cancel_catalog_tasks());
}

} // namespace
} // namespace qv::bot::telegraph
