// The bot's send queue against the same sends made straight on the client: 20 000 texts to 200 chats on
// the in-process simulated Telegram without latency, the queue's pacing set far above the load.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "base/task_group.h"
#include "bot/runtime/send_queue.h"
#include "mtproto/client.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;

constexpr int kChats = 200;
constexpr int kSends = 20000;

template <class T> T must(qv::Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

/// A store with a bot and 200 users who started it, and the bot signed in, knowing them all.
struct BotBed
{
    BotBed()
    {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-queue-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        sim::ServerOptions options;
        options.flood.enabled = false;
        server = std::make_shared<sim::Server>(must(sim::Store::open(dir / "store", true)), options);
        auto& admin = server->admin();
        (void)must(admin.add_app(12345, "0123456789abcdef0123456789abcdef", "bench"));
        sim::UserSpec owner;
        owner.phone = "+390000000001";
        owner.first_name = "Owner";
        (void)must(admin.add_user(owner));
        sim::BotSpec bot;
        bot.owner = owner.phone;
        bot.username = "qv_main_bot";
        const auto token = must(admin.add_bot(bot)).token;
        for (int i = 0; i < kChats; ++i) {
            sim::UserSpec user;
            user.phone = "+3910" + std::to_string(1000000 + i);
            user.first_name = "U" + std::to_string(i);
            user.username = "bench_user_" + std::to_string(i);
            (void)must(admin.add_user(user));
            (void)must(admin.post_text("@qv_main_bot", "/start", user.phone));
        }
        mtproto::ClientOptions client_options;
        client_options.api_id = 12345;
        client_options.api_hash = "0123456789abcdef0123456789abcdef";
        client = server->factory()->file_client(ioc.get_executor(), dir / "bot_session", client_options);
        run(client->connect());
        (void)run(client->start_bot(token));
        for (int i = 0; i < kChats; ++i)
            chats.push_back(mtproto::marked_id(run(client->get_entity("@bench_user_" + std::to_string(i)))));
    }

    ~BotBed()
    {
        client.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        ioc.run();
        return future.get();
    }

    fs::path dir;
    boost::asio::io_context ioc;
    std::shared_ptr<sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    std::vector<std::int64_t> chats;
};

BotBed& bed()
{
    static BotBed instance;
    return instance;
}

mtproto::Task<void> direct_sends(BotBed& b)
{
    for (int n = 0; n < kSends; ++n) {
        const mtproto::PeerRef peer(b.chats[n % kChats]);
        mtproto::FormattedText text;
        text.text = "msg";
        benchmark::DoNotOptimize(co_await b.client->send_message(peer, std::move(text)));
    }
}

mtproto::Task<void> one_send(qv::bot::SendQueue& queue, std::int64_t chat)
{
    mtproto::FormattedText text;
    text.text = "msg";
    mtproto::SendOptions options;
    benchmark::DoNotOptimize(co_await queue.send_message(chat, std::move(text), std::move(options)));
}

mtproto::Task<void> queued_sends(BotBed& b)
{
    qv::bot::SendQueueSettings settings;
    settings.rate_global_per_sec = 1e9;
    settings.rate_per_chat_per_sec = 1e9;
    settings.adaptive_max_rate = 1e9;
    settings.jitter_ms_min = 0;
    settings.jitter_ms_max = 0;
    qv::bot::SendQueue::Deps deps;
    deps.client = b.client;
    deps.clock = &qv::system_clock();
    deps.seed = 1;
    qv::bot::SendQueue queue(co_await boost::asio::this_coro::executor, std::move(deps), settings);
    {
        qv::TaskGroup callers(co_await boost::asio::this_coro::executor, "bench");
        for (int n = 0; n < kSends; ++n)
            callers.spawn(one_send(queue, b.chats[n % kChats]));
        queue.start();
        co_await callers.join();
    }
    co_await queue.stop();
}

void BM_DirectSends(benchmark::State& state)
{
    auto& b = bed();
    for (auto _ : state)
        b.run(direct_sends(b));
    state.SetItemsProcessed(state.iterations() * kSends);
}

void BM_QueueThroughput(benchmark::State& state)
{
    auto& b = bed();
    for (auto _ : state)
        b.run(queued_sends(b));
    state.SetItemsProcessed(state.iterations() * kSends);
}

} // namespace

BENCHMARK(BM_DirectSends)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QueueThroughput)->Unit(benchmark::kMillisecond)->Iterations(1);
