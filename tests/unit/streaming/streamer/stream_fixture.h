#pragma once

// The stream side on a simulated Telegram, in virtual time: the user owns channel "Film", whose bots
// (admins) the pool starts from BOT_TOKENS; bot_access.db and the media database live in a temporary data
// root, and blocking work runs inline so every step is deterministic.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "identities/bot_access.h"
#include "identities/bot_tokens.h"
#include "identities/runtime_activity.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "storage/media/media_db.h"
#include "streaming/streamer/byte_destination.h"
#include "streaming/streamer/range_streamer.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_scheduler.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {

inline constexpr const char* kOwner = "+390000000001";

/// The scheduler with scripted decisions over real leases: filter answers, refusals and waits can be
/// forced; everything it is asked is recorded.
class ScriptedScheduler final : public streaming::StreamScheduler
{
public:
    explicit ScriptedScheduler(std::shared_ptr<streaming::StreamScheduler> real)
        : m_real(std::move(real))
    {}

    /// When set, filter_candidates answers with these bot keys (those among the candidates), in this order.
    std::optional<std::vector<std::string>> filter_keys;
    /// The scheduler's own filter (a bot holding a lease is left out) in place of the pass-through one.
    bool real_filter = false;
    /// When set, a wait for a resource change lasts its whole bound on this clock (nothing changes).
    Clock* wait_clock = nullptr;
    int refusals = 0;                   // acquire_operation refusals, scripted or the scheduler's own
    std::set<std::string> refused_keys; // acquire_operation refuses these bots
    int filters = 0;
    std::optional<std::int64_t> last_max_bots;
    int waits = 0;
    int successes = 0;
    std::vector<std::string> success_keys;
    /// A success report goes back to the loop once before it is written, as a worker-pool hop would.
    bool successes_take_a_turn = false;
    /// Filters and lease requests do the same, so ranges asking at once interleave as they do when the
    /// scheduler's SQLite work runs on worker threads.
    bool calls_take_a_turn = false;
    int writing_successes = 0, most_writing_successes = 0; // reports on their way at once

    std::vector<std::string> exception_rotations;

    boost::asio::awaitable<Result<identities::scheduler::LeaseHandle>>
    acquire_operation(identities::scheduler::LeaseRequest request) override
    {
        if (calls_take_a_turn)
            co_await take_a_turn();
        const auto key = request.candidate.field({"bot_key"});
        if (refused_keys.contains(key)) {
            ++refusals;
            throw identities::scheduler::BotRuntimeUnavailable(
                request.plugin, request.operation, request.channel_id, "limite bot");
        }
        std::optional<Result<identities::scheduler::LeaseHandle>> lease;
        try {
            lease = co_await m_real->acquire_operation(std::move(request));
        } catch (const identities::scheduler::BotRuntimeUnavailable&) {
            ++refusals;
            throw;
        }
        if (lease->ok() && **lease && on_acquire)
            on_acquire((*lease)->lease());
        co_return std::move(*lease);
    }

    /// Every release asked for, in order: (lease id, bot label, error text).
    std::vector<std::tuple<std::string, std::string, std::string>> releases;
    /// Called at each lease handed out and each release (a test notes what the simulator had answered by
    /// then).
    std::function<void(const identities::scheduler::BotLease&)> on_acquire;
    std::function<void(const identities::scheduler::BotLease&)> on_release;

    boost::asio::awaitable<Result<void>>
    release(identities::scheduler::LeaseHandle lease, std::string status, std::string error) override
    {
        if (lease) {
            releases.emplace_back(lease.lease_id(), lease.lease().bot_label, error);
            if (on_release)
                on_release(lease.lease());
        }
        co_return co_await m_real->release(std::move(lease), std::move(status), std::move(error));
    }

    boost::asio::awaitable<Result<identities::scheduler::RecoveredLeases>> recover_active_leases(
        identities::scheduler::LeaseScope scope, std::string status, std::string reason) override
    {
        co_return co_await m_real->recover_active_leases(
            std::move(scope), std::move(status), std::move(reason));
    }

    boost::asio::awaitable<Result<std::vector<identities::scheduler::Candidate>>>
    filter_candidates(identities::scheduler::CandidateQuery query) override
    {
        if (calls_take_a_turn)
            co_await take_a_turn();
        ++filters;
        last_max_bots = query.max_bots;
        if (real_filter)
            co_return co_await m_real->filter_candidates(std::move(query));
        if (!filter_keys) {
            auto all = query.candidates;
            if (query.max_bots && static_cast<std::int64_t>(all.size()) > *query.max_bots)
                all.resize(static_cast<std::size_t>(*query.max_bots));
            co_return all;
        }
        std::vector<identities::scheduler::Candidate> out;
        for (const auto& key : *filter_keys) {
            for (const auto& candidate : query.candidates) {
                if (candidate.field({"bot_key"}) == key)
                    out.push_back(candidate);
            }
        }
        co_return out;
    }

    [[nodiscard]] std::uint64_t resource_version() const override { return m_real->resource_version(); }

    boost::asio::awaitable<std::uint64_t>
    wait_for_resource_change(std::string, std::optional<std::uint64_t> previous, double timeout) override
    {
        ++waits; // nothing changes: the wait runs out (at once, unless it takes its time on wait_clock)
        if (wait_clock != nullptr)
            co_await wait_clock->sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(timeout)));
        co_return previous.value_or(0);
    }

    boost::asio::awaitable<Result<void>> record_success(identities::scheduler::SuccessReport report) override
    {
        ++successes;
        success_keys.push_back(report.candidate.field({"bot_key"}));
        most_writing_successes = std::max(most_writing_successes, ++writing_successes);
        if (successes_take_a_turn) {
            const auto executor = co_await boost::asio::this_coro::executor;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
        auto written = co_await m_real->record_success(std::move(report));
        --writing_successes;
        co_return written;
    }

    boost::asio::awaitable<Result<identities::scheduler::ExceptionRecord>>
    record_exception(identities::scheduler::ExceptionReport report) override
    {
        exception_rotations.push_back(report.rotation);
        co_return co_await m_real->record_exception(std::move(report));
    }

    boost::asio::awaitable<Result<identities::scheduler::CooldownRecord>>
    record_cooldown(identities::scheduler::CooldownReport report) override
    {
        co_return co_await m_real->record_cooldown(std::move(report));
    }

private:
    static boost::asio::awaitable<void> take_a_turn()
    {
        const auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }

    std::shared_ptr<streaming::StreamScheduler> m_real;
};

/// A destination that keeps what it is given; it can fail after a number of bytes.
class BufferDestination final : public streaming::ByteDestination
{
public:
    std::string bytes;
    int writes = 0;
    bool ended = false;
    std::optional<std::size_t> fail_after; // bytes; then "Broken pipe"

    boost::asio::awaitable<void> write(streaming::ByteChunk chunk) override
    {
        if (fail_after && bytes.size() >= *fail_after)
            throw std::runtime_error("Broken pipe");
        ++writes;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        co_return;
    }

    boost::asio::awaitable<void> write_eof() override
    {
        ended = true;
        co_return;
    }
};

class StreamSim
{
public:
    /// `dcs`: the bots' home DCs in order (empty: the default).
    explicit StreamSim(int bots = 2, mtproto::sim::ServerOptions options = {}, std::vector<int> dcs = {})
    {
        SimTelegramBuilder builder;
        builder.options(options).flood(false);
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        for (int i = 1; i <= bots; ++i) {
            const auto name = "film" + std::to_string(i) + "_bot";
            if (static_cast<std::size_t>(i) <= dcs.size())
                builder.bot(kOwner, name, dcs[static_cast<std::size_t>(i) - 1]);
            else
                builder.bot(kOwner, name);
        }
        sim = builder.build();
        channel_peer = builder.channels().front();
        tokens = builder.tokens();
        for (int i = 1; i <= bots; ++i) {
            auto made = sim->admin().set_admin(
                chat(), "@film" + std::to_string(i) + "_bot", mtproto::AdminRights::all());
            if (!made.ok())
                throw std::runtime_error("admin: " + made.error().message);
        }
        settings = nlohmann::json{{"BOT_TOKEN", ""}, {"BOT_TOKENS", tokens}};
        const auto file = root / "bot_access.db";
        manager = std::make_unique<identities::scheduler::BotRuntimeManager>(
            storage::bot_access::BotAccessDb(file, sim->clock));
        if (!manager->init_runtime_db().ok())
            throw std::runtime_error("scheduler db");
        runtime = std::make_shared<identities::scheduler::AsyncBotRuntime>(*manager, runner);
        scheduler = std::make_shared<ScriptedScheduler>(streaming::scheduler_port(runtime));
        access = std::make_shared<identities::AsyncBotAccess>(
            runner, storage::bot_access::BotAccessDb(file, sim->clock));
        user = sim->login(kOwner);
        activity = std::make_unique<identities::RuntimeActivityRegistry>(sim->clock);
    }

    ~StreamSim()
    {
        streamer.reset();
        pool.reset();
        user.reset();
    }

    /// The channel id as the index stores it ("-100<id>").
    [[nodiscard]] std::string chat() const { return std::to_string(channel_peer); }

    [[nodiscard]] streaming::StreamPoolServices pool_services()
    {
        streaming::StreamPoolServices services;
        services.client_factory = sim->factory();
        services.scheduler = scheduler;
        services.access = access;
        services.media_db = storage::media::MediaDb(root / storage::media::kMediaDbFileName);
        services.runner = &runner;
        services.clock = &sim->clock;
        services.activity = activity.get();
        services.settings = [this]() -> Result<nlohmann::json> {
            if (settings_unreadable)
                return Error(ErrorCode::io, *settings_unreadable);
            return settings;
        };
        services.data_root = root.path();
        services.index_db = root / "database.db";
        services.environment = [](const char*) {
            return std::optional<std::string>();
        };
        return services;
    }

    std::shared_ptr<streaming::StreamBotPool> make_pool()
    {
        pool = std::make_shared<streaming::StreamBotPool>(user, pool_services());
        return pool;
    }

    [[nodiscard]] streaming::StreamerServices streamer_services()
    {
        streaming::StreamerServices services;
        services.runner = &runner;
        services.clock = &sim->clock;
        services.settings = [this] {
            ++streamer_settings_reads;
            return settings;
        };
        services.index_db = root / "database.db";
        services.scheduler = runtime;
        services.limits.max_stream_bots = max_stream_bots;
        services.events = events;
        return services;
    }

    std::shared_ptr<streaming::TelegramRangeStreamer>
    make_streamer(std::shared_ptr<streaming::StreamBotPool> with_pool)
    {
        streamer = std::make_shared<streaming::TelegramRangeStreamer>(
            user,
            std::move(with_pool),
            streaming::StreamTunables::from_settings(settings),
            streamer_services());
        return streamer;
    }

    template <class T> T run(mtproto::Task<T> task) { return sim->run(std::move(task)); }

    /// Runs a task that answers a Result; whether it succeeded.
    template <class T> bool run_ok(mtproto::Task<Result<T>> task)
    {
        return sim->run(succeeded(std::move(task)));
    }

    template <class T> static mtproto::Task<bool> succeeded(mtproto::Task<Result<T>> task)
    {
        auto result = co_await std::move(task);
        co_return result.ok();
    }

    mtproto::MessageId post(const std::string& bytes, const std::string& name = "film.mkv")
    {
        return sim->post_document(chat(), kOwner, bytes, name).id;
    }

    /// Rows of a query on bot_access.db or the media database (first column as text).
    [[nodiscard]] std::vector<std::string> column(const std::filesystem::path& db,
                                                  const std::string& sql) const
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(conn, sql);
        std::vector<std::string> out;
        while (q.executeStep())
            out.push_back(q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString());
        return out;
    }

    [[nodiscard]] std::filesystem::path access_db() const { return root / "bot_access.db"; }

    [[nodiscard]] std::filesystem::path media_db() const { return root / storage::media::kMediaDbFileName; }

    /// The streamers made from here on; 1 keeps every range on the single-client path.
    int max_stream_bots = streaming::MAX_STREAM_BOTS;
    /// Where the streamers made from here on report their streams; empty: nowhere.
    std::shared_ptr<streaming::StreamEventPort> events;
    TempDataRoot root;
    std::unique_ptr<SimTelegram> sim;
    mtproto::PeerId channel_peer = 0;
    std::vector<std::string> tokens;
    nlohmann::json settings;
    std::atomic<int> streamer_settings_reads{0};    // the streamer's reads of the settings
    std::optional<std::string> settings_unreadable; // set: the pool's reads of the settings fail so
    InlineRunner runner;
    std::unique_ptr<identities::scheduler::BotRuntimeManager> manager;
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> runtime;
    std::shared_ptr<ScriptedScheduler> scheduler;
    std::shared_ptr<identities::AsyncBotAccess> access;
    std::shared_ptr<mtproto::Client> user;
    std::unique_ptr<identities::RuntimeActivityRegistry> activity;
    std::shared_ptr<streaming::StreamBotPool> pool;
    std::shared_ptr<streaming::TelegramRangeStreamer> streamer;
};

} // namespace qv::test
