// The cost of one /start through the real dispatchers and the send queue into the in-process simulated
// Telegram without latency: over 1000 users against over 10 users (the per-user state must not make a
// crowd slower per update).

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/task_group.h"
#include "bot/conversation/conversation_handlers.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/update_context.h"
#include "mtproto/client.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"

namespace {

namespace fs = std::filesystem;
namespace sim = mtproto::sim;

constexpr int kUpdates = 1000;

template <class T> T must(qv::Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

/// The bed's own files: no command media resolves.
class BenchPaths final : public qv::bot::BotPaths
{
public:
    explicit BenchPaths(fs::path dir)
        : m_dir(std::move(dir))
    {}

    fs::path get_config_path() override { return m_dir / "config.json"; }

    fs::path get_commands_path() override { return m_dir / "commands.json"; }

    std::optional<qv::bot::LocalMediaPath> resolve_media_path(std::string_view) override
    {
        return std::nullopt;
    }

private:
    fs::path m_dir;
};

/// A store with the bot and `users` users who started it; the bot signed in, its queue paced far above
/// the load, the conversation on it.
struct StartBed
{
    explicit StartBed(int users)
    {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-start-bench-XXXXXX").string();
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
        for (int i = 0; i < users; ++i) {
            sim::UserSpec user;
            user.phone = "+3910" + std::to_string(1000000 + i);
            user.first_name = "U" + std::to_string(i);
            user.username = "bench_start_" + std::to_string(i);
            (void)must(admin.add_user(user));
            (void)must(admin.post_text("@qv_main_bot", "/start", user.phone));
            mtproto::User known;
            known.id = must(admin.account_id(user.phone));
            known.first_name = user.first_name;
            senders.push_back(known);
        }
        std::ofstream(dir / "config.json") << nlohmann::json{
            {"bot_token", token},
            {"api_id", 12345},
            {"api_hash", "0123456789abcdef0123456789abcdef"},
            {"mode", "public"}}.dump();
        paths = std::make_unique<BenchPaths>(dir);
        auto config = qv::bot::bot_config_options(nullptr);
        config.path = [p = paths.get()] {
            return p->get_config_path();
        };
        config.media_tmdb_key = nullptr;
        config.services.paths = paths.get();
        state = std::make_unique<qv::bot::BotState>(std::move(config), runner);
        auto services = qv::bot::bot_services();
        services.paths = paths.get();
        conversation = std::make_unique<qv::bot::BotConversation>(services);

        mtproto::ClientOptions client_options;
        client_options.api_id = 12345;
        client_options.api_hash = "0123456789abcdef0123456789abcdef";
        client = server->factory()->file_client(ioc.get_executor(), dir / "bot_session", client_options);
        run(client->connect());
        (void)run(client->start_bot(token));
        for (std::size_t i = 0; i < senders.size(); ++i)
            (void)run(client->get_entity("@bench_start_" + std::to_string(i)));

        qv::bot::SendQueueSettings settings;
        settings.rate_global_per_sec = 1e9;
        settings.rate_per_chat_per_sec = 1e9;
        settings.adaptive_max_rate = 1e9;
        settings.jitter_ms_min = 0;
        settings.jitter_ms_max = 0;
        qv::bot::SendQueue::Deps deps;
        deps.client = client;
        deps.clock = &qv::system_clock();
        deps.seed = 1;
        env.state = state.get();
        env.clock = &qv::system_clock();
        env.files = &runner;
        env.run = std::make_shared<qv::bot::RunContext>();
        env.run->client = client;
        env.run->username = "qv_main_bot";
        env.run->sendq = std::make_unique<qv::bot::SendQueue>(ioc.get_executor(), std::move(deps), settings);
        env.run->sendq->start();
    }

    ~StartBed()
    {
        run(env.run->sendq->stop());
        env.run.reset();
        client.reset();
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    template <class T> T run(mtproto::Task<T> task)
    {
        auto future = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
        ioc.restart();
        // The queue's worker keeps the loop busy: run it until the task is done, not until it is idle.
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ioc.run_one_for(std::chrono::milliseconds(100));
        return future.get();
    }

    mtproto::NewMessage start_from(const mtproto::User& sender)
    {
        mtproto::NewMessage m;
        m.sender = sender;
        m.message.id = ++next_id; // never a duplicate
        m.message.chat = m.message.sender = sender.id;
        m.message.text.text = "/start";
        return m;
    }

    fs::path dir;
    boost::asio::io_context ioc;
    qv::InlineRunner runner;
    std::shared_ptr<sim::Server> server;
    std::shared_ptr<mtproto::Client> client;
    std::vector<mtproto::User> senders;
    std::unique_ptr<BenchPaths> paths;
    std::unique_ptr<qv::bot::BotState> state;
    std::unique_ptr<qv::bot::BotConversation> conversation;
    qv::bot::BotEnv env;
    int next_id = 0;
};

mtproto::Task<void> one_start(StartBed& bed, mtproto::NewMessage message)
{
    auto context = std::make_shared<qv::bot::UpdateContext>();
    context->chat_id = message.message.chat;
    context->env = &bed.env;
    benchmark::DoNotOptimize(co_await bed.conversation->on_message(message, context));
}

mtproto::Task<void> starts(StartBed& bed)
{
    qv::TaskGroup updates(co_await boost::asio::this_coro::executor, "bench-starts");
    for (int n = 0; n < kUpdates; ++n)
        updates.spawn(
            one_start(bed, bed.start_from(bed.senders[static_cast<std::size_t>(n) % bed.senders.size()])));
    co_await updates.join();
}

void start_menu(benchmark::State& state, int users)
{
    StartBed bed(users);
    for (auto _ : state)
        bed.run(starts(bed));
    state.SetItemsProcessed(state.iterations() * kUpdates);
}

void BM_StartMenu10Users(benchmark::State& state)
{
    start_menu(state, 10);
}

void BM_StartMenu1000Users(benchmark::State& state)
{
    start_menu(state, 1000);
}

} // namespace

BENCHMARK(BM_StartMenu10Users)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StartMenu1000Users)->Unit(benchmark::kMillisecond)->Iterations(1);
