// The cost of one /start through the real dispatchers and the send queue into the in-process simulated
// Telegram without latency: over 1000 users against over 10 users (the per-user state must not make a
// crowd slower per update). And the dispatchers' own cost: 10 000 /start from 100 users known in memory,
// through the queue into a client that answers every send at once.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/task_group.h"
#include "bot_bed.h"
#include "recording_client.h"

namespace {

using qv::bench::BotBed;
using qv::bench::must;

constexpr int kUpdates = 1000;

/// The bot's bed with `users` more users who started it, each known to the bot's client. `recording`:
/// the bot's sends go to a `RecordingClient`, not to the simulator.
struct StartBed
{
    explicit StartBed(int users, bool recording = false)
        : bed(
              "qv-bot-start-bench",
              [this, users](BotBed& b) {
                  // The bot's texts, as the application ships them (a missing file costs a warning a send).
                  if (const char* res = std::getenv("QUIVERLY_RES_DIR");
                      res != nullptr && b.dir / "res" == res) {
                      std::filesystem::create_directories(b.dir / "res" / "plugin" / "bot");
                      std::filesystem::copy_file(QV_BOT_LANGUAGES_JSON,
                                                 b.dir / "res" / "plugin" / "bot" / "languages.json");
                  }
                  auto& admin = b.server->admin();
                  for (int i = 0; i < users; ++i) {
                      mtproto::sim::UserSpec user;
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
              },
              recording ? BotBed::WrapClient([this](std::shared_ptr<mtproto::Client> inner) {
                  recorder = std::make_shared<qv::bench::RecordingClient>(std::move(inner));
                  return std::shared_ptr<mtproto::Client>(recorder);
              })
                        : BotBed::WrapClient())
    {
        for (std::size_t i = 0; i < senders.size(); ++i)
            (void)bed.run(bed.client->get_entity("@bench_start_" + std::to_string(i)));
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

    // Filled while `bed` is made.
    std::vector<mtproto::User> senders;
    std::shared_ptr<qv::bench::RecordingClient> recorder;
    BotBed bed;
    int next_id = 0;
};

mtproto::Task<void> one_start(StartBed& bed, mtproto::NewMessage message)
{
    auto context = std::make_shared<qv::bot::UpdateContext>();
    context->chat_id = message.message.chat;
    context->env = &bed.bed.env;
    benchmark::DoNotOptimize(co_await bed.bed.conversation->on_message(message, context));
}

mtproto::Task<void> starts(StartBed& bed, int count = kUpdates)
{
    qv::TaskGroup updates(co_await boost::asio::this_coro::executor, "bench-starts");
    for (int n = 0; n < count; ++n)
        updates.spawn(
            one_start(bed, bed.start_from(bed.senders[static_cast<std::size_t>(n) % bed.senders.size()])));
    co_await updates.join();
}

void start_menu(benchmark::State& state, int users)
{
    StartBed bed(users);
    for (auto _ : state)
        bed.bed.run(starts(bed));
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

void BM_DispatchNoIo(benchmark::State& state)
{
    constexpr int kDispatched = 10000;
    StartBed bed(100, true);
    // Each user's first /start registers them; the timed ones find every user in memory.
    bed.bed.run(starts(bed, static_cast<int>(bed.senders.size())));
    const long before = bed.recorder->counts().sends;
    for (auto _ : state)
        bed.bed.run(starts(bed, kDispatched));
    // Two messages per /start, else the bench timed something other than the answer.
    if (bed.recorder->counts().sends - before != 2L * kDispatched * state.iterations())
        state.SkipWithError("a /start was not answered with its two messages");
    state.SetItemsProcessed(state.iterations() * kDispatched);
}

} // namespace

BENCHMARK(BM_DispatchNoIo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartMenu10Users)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StartMenu1000Users)->Unit(benchmark::kMillisecond)->Iterations(1);
