// A broadcast of 10 000 entries through the bot's outbox and its sender (the batch written, each entry
// claimed, sent through the send queue with its random id, ended and audited) into the in-process
// simulated Telegram, against the same 10 000 sends through the send queue alone. The queue's rates are
// far above the load and the pause between a broadcast's users is on a clock that does not wait, so
// the ratio is the outbox's own cost per message.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "bench/bot_bed.h"
#include "bot/admin/outbox_sender.h"
#include "bot/runtime/markdown_html.h"
#include "mtproto/text_format.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"

namespace {

namespace sb = qv::storage::bot;
namespace ba = qv::bot::admin;

constexpr int kUsers = 200;
constexpr int kEntries = 10000;
const char* const kText = "**Avviso** di prova";

/// Real time, and sleeps that end at once (after a turn of the loop).
class NoWaitClock final : public qv::Clock
{
public:
    [[nodiscard]] std::chrono::system_clock::time_point system_now() const override
    {
        return std::chrono::system_clock::now();
    }

    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override
    {
        return std::chrono::steady_clock::now();
    }

    qv::Awaitable<void> sleep_until(std::chrono::steady_clock::time_point) override
    {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
};

struct BroadcastBed
{
    BroadcastBed()
        : bed("qv-bot-broadcast-bench", [](qv::bench::BotBed& b) {
            auto& admin = b.server->admin();
            for (int i = 0; i < kUsers; ++i) {
                mtproto::sim::UserSpec user;
                user.phone = "+3911" + std::to_string(1000000 + i);
                user.first_name = "U" + std::to_string(i);
                user.username = "bcast_user_" + std::to_string(i);
                (void)qv::bench::must(admin.add_user(user));
                (void)qv::bench::must(admin.post_text("@qv_main_bot", "/start", user.phone));
            }
        })
    {
        if (!sb::create_tables().ok())
            std::abort();
        for (int i = 0; i < kUsers; ++i)
            users.push_back(
                mtproto::marked_id(bed.run(bed.client->get_entity("@bcast_user_" + std::to_string(i)))));
        env = bed.env;
        env.clock = &clock;
    }

    NoWaitClock clock;
    qv::bench::BotBed bed;
    qv::bot::BotEnv env;
    std::vector<std::int64_t> users;
};

BroadcastBed& broadcast_bed()
{
    static BroadcastBed instance;
    return instance;
}

/// Sends until every entry of `batch` has ended.
mtproto::Task<void> deliver(qv::bot::BotEnv& env, std::int64_t batch, int total)
{
    qv::AsyncEvent stop;
    int ended = 0;
    // The listener runs on the sender's loop, which is this one.
    auto listening = ba::listen_outbox([&](const ba::OutboxEntryEnd& end) {
        if (end.batch == batch && end.status != "pending" && ++ended == total)
            stop.set();
    });
    ba::OutboxSender sender(env);
    co_await sender.run(stop);
}

void BM_BroadcastOutbox10k(benchmark::State& state)
{
    auto& b = broadcast_bed();
    for (auto _ : state) {
        sb::OutboxBatchPlan plan;
        plan.kind = sb::OutboxKind::broadcast;
        for (int i = 0; i < kEntries; ++i)
            plan.messages.push_back({b.users[static_cast<std::size_t>(i % kUsers)], "U", kText});
        const auto batch = qv::bench::must(sb::queue_outbox_batch(plan));
        b.bed.run(deliver(b.env, batch, kEntries));
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

mtproto::Task<void> direct(qv::bot::BotEnv& env, const std::vector<std::int64_t>& users)
{
    const std::string signed_text = env.state->signature().append(kText, 4096);
    // From the secure source, as an outbox batch draws its entries' ids (spread over the key space as theirs
    // are, not in order).
    std::vector<std::int64_t> random_ids;
    random_ids.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        const auto bytes = qv::bench::must(qv::crypto::random_bytes(sizeof(std::int64_t)));
        std::int64_t id = 0;
        std::memcpy(&id, bytes.data(), sizeof id);
        random_ids.push_back(id);
    }
    for (int i = 0; i < kEntries; ++i) {
        // As the sender makes each message: the Markdown converted, a random id of its own.
        auto formatted = mtproto::format(qv::bot::markdown_to_html(signed_text), mtproto::ParseMode::html);
        mtproto::SendOptions options;
        options.random_id = random_ids[static_cast<std::size_t>(i)];
        benchmark::DoNotOptimize(co_await env.run->sendq->send_message(
            users[static_cast<std::size_t>(i % kUsers)], std::move(formatted), std::move(options)));
    }
}

void BM_BroadcastDirect10k(benchmark::State& state)
{
    auto& b = broadcast_bed();
    for (auto _ : state)
        b.bed.run(direct(b.env, b.users));
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_BroadcastDirect10k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BroadcastOutbox10k)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
