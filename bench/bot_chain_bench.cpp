// The cost of the bot's handler chain: 10 000 private messages through the firewalls and the wait
// wrapper to a dispatcher that answers nothing, against that dispatcher called per message.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_guards.h"
#include "bot/runtime/wait_indicator.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qv::bot::Flow;

constexpr int kUpdates = 10000;

// Adds up over all rounds of both benchmarks. Relaxed order is enough, as no other data is
// published through it.
std::atomic<long> g_seen{0};

// The dispatcher that answers nothing.
asio::awaitable<Flow> dispatcher(const mtproto::NewMessage& message, std::shared_ptr<qv::bot::UpdateContext>)
{
    g_seen.fetch_add(message.message.id > 0 ? 1 : 0, std::memory_order_relaxed);
    co_return Flow::next;
}

// Owns what the chain's handlers borrow: they hold plain pointers to state and env, so a Bed must
// outlive every coroutine started from its chain.
struct Bed
{
    Bed()
    {
        // The process id keeps two runs of the program at the same time out of each other's
        // folder. A later Bed in the same process uses the same path again, after the earlier one
        // has removed it.
        dir = fs::temp_directory_path() / ("qv-bot-chain-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before BotState is given its path.
        std::ofstream(dir / "config.json")
            << nlohmann::json{{"bot_token", "1:A"}, {"api_id", 1}, {"api_hash", "h"}}.dump();
        auto options = qv::bot::bot_config_options(nullptr);
        // Captures its own copy of the path, so the callable stays valid after options has been
        // moved into the state.
        options.path = [file = dir / "config.json"] {
            return file;
        };
        options.media_tmdb_key = nullptr;
        state = std::make_unique<qv::bot::BotState>(std::move(options), runner);
        env.state = state.get();
        env.clock = &qv::system_clock();
        env.files = &runner;
        auto* st = state.get();
        chain = std::make_shared<qv::bot::HandlerChain>();
        // The firewall stands before the wait wrapper, so a dropped message costs no wait
        // handling. Activity is noted only after the check, so a message from a non-private chat
        // leaves no trace in the state.
        chain->add({"_drop_non_private_message",
                    qv::bot::UpdateKind::message,
                    {},
                    [st](const mtproto::Update& update) -> asio::awaitable<Flow> {
                        if (qv::bot::drop_non_private_message(update) == Flow::stop)
                            co_return Flow::stop;
                        qv::bot::note_user_activity(*st, qv::system_clock(), update);
                        co_return Flow::next;
                    }});
        // Registered for callbacks only. The bench sends messages alone, so this entry adds no
        // more than the chain's passing over it.
        chain->add({"_drop_non_private_callback",
                    qv::bot::UpdateKind::callback,
                    {},
                    [](const mtproto::Update& update) -> asio::awaitable<Flow> {
                        co_return qv::bot::drop_non_private_callback(update);
                    }});
        auto* e = &env;
        chain->add(
            {"_on_new_message_with_native_wait",
             qv::bot::UpdateKind::message,
             qv::bot::is_private_chat_event,
             [e](const mtproto::Update& update) -> asio::awaitable<Flow> {
                 const auto& message = std::get<mtproto::NewMessage>(update); // lives while the chain awaits
                 // Both this lambda and the dispatcher hold the message by reference. That works
                 // because the wrapper is awaited right here: this frame, and the update it refers
                 // to, stay alive until the wrapper has finished.
                 qv::bot::WrappedHandler handler = [&message](std::shared_ptr<qv::bot::UpdateContext> c) {
                     return dispatcher(message, std::move(c));
                 };
                 co_return co_await qv::bot::run_with_native_wait_indicator(*e, update, handler);
             }});
    }

    ~Bed()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static mtproto::NewMessage message(int i)
    {
        mtproto::NewMessage m;
        m.message.id = i + 1;
        // Chat and sender are the same id, as in a private chat, so the firewall lets the message
        // pass. The ids run from 1000 to 1049, which gives 50 users 200 messages each; i = 73
        // makes message 74 of user 1023.
        m.message.chat = m.message.sender = 1000 + (i % 50);
        m.sender.id = m.message.sender;
        m.message.text.text = "ciao";
        return m;
    }

    fs::path dir;
    // Declared before state and env, which are given this runner, so it is built before them and
    // destroyed after them.
    qv::InlineRunner runner;
    std::unique_ptr<qv::bot::BotState> state;
    qv::bot::BotEnv env;
    std::shared_ptr<qv::bot::HandlerChain> chain;
};

void BM_UpdateThroughChain(benchmark::State& bench)
{
    // Built outside the loop, so writing the configuration and assembling the chain are not timed.
    Bed bed;
    for (auto _ : bench) {
        // A fresh context per round, because one whose run() has returned for lack of work stays
        // stopped until it is restarted. The direct benchmark does the same, so this cost is in
        // both figures.
        asio::io_context ioc;
        const auto handler = qv::bot::HandlerChain::handler_of(bed.chain);
        // Nothing runs while spawning: all 10 000 coroutines are queued first, then run() works
        // through them on this one thread and returns when the last has ended.
        for (int i = 0; i < kUpdates; ++i)
            asio::co_spawn(ioc, handler(Bed::message(i)), asio::detached);
        ioc.run();
    }
}

// Takes the message by value so that it lives in this coroutine's frame. The dispatcher keeps only
// a reference, and the temporary passed at the spawn is gone before run() starts the work.
asio::awaitable<void> direct(mtproto::NewMessage message)
{
    (void)co_await dispatcher(message, nullptr);
}

void BM_UpdateDirect(benchmark::State& bench)
{
    for (auto _ : bench) {
        asio::io_context ioc;
        for (int i = 0; i < kUpdates; ++i)
            asio::co_spawn(ioc, direct(Bed::message(i)), asio::detached);
        ioc.run();
    }
}

// One iteration is 10 000 messages, so 1 ms in the report is 0.1 µs per message.
BENCHMARK(BM_UpdateThroughChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDirect)->Unit(benchmark::kMillisecond);

} // namespace
