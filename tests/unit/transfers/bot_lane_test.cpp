// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/sim/faults.h"
#include "storage/bot_access/bot_access_db.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/upload/bot_lane.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/landed_message.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace scheduler = identities::scheduler;
namespace sim = mtproto::sim;
using nlohmann::json;

constexpr const char* kOwner = "+390000000001";
constexpr std::int64_t kMiB = 1048576;

/// Three bots, admins of the owner's channel, and the scheduler on a bot_access.db of the data root.
/// Virtual time moves only while a test waits.
class BotUploadLane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").bot(kOwner, "b1_bot").bot(kOwner, "b2_bot").bot(kOwner, "b3_bot").channel(kOwner, "Film");
        sim = builder.build();
        film = builder.channels().at(0);
        tokens = builder.tokens();
        for (const char* bot : {"@b1_bot", "@b2_bot", "@b3_bot"})
            ASSERT_TRUE(sim->admin().set_admin(std::to_string(film), bot, mtproto::AdminRights::all()).ok());
        // The account lives on a loop of its own, as the lane's owner keeps it; the test reads through it too.
        const std::string session = sim->login(kOwner)->session_string();
        account_loop.start();
        account = sim->factory()->user_client(account_loop.executor(), session, sim->options());
        ASSERT_TRUE(account_loop.submit(account->connect(), 20s).ok());
        manager = std::make_unique<scheduler::BotRuntimeManager>(storage::bot_access::BotAccessDb(root / "bot_access.db", sim->clock));
        ASSERT_TRUE(manager->init_runtime_db().ok());
        runtime = std::make_unique<scheduler::AsyncBotRuntime>(*manager, runner);
    }

    void TearDown() override
    {
        for (auto& lane : lanes)
            if (lane) {
                lane->cancel(true);
                join(*lane);
            }
        lanes.clear();
        if (account)
            (void)account_loop.submit(account->disconnect(), 20s);
        account.reset();
        account_loop.stop();
        if (HasFailure()) {
            const std::lock_guard lock(m_mutex);
            for (const auto& l : m_lines)
                std::cerr << "lane: " << l << "\n";
        }
    }

    std::vector<json> records() const
    {
        std::vector<json> out;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            out.push_back(json{{"token", tokens[i]}, {"bot_key", identities::bot_key(tokens[i])}, {"label", "bot " + std::to_string(i + 1)}});
        return out;
    }

    BotUploadBackend& start_lane(std::optional<int> max_parallel = std::nullopt,
                                 const std::function<void(BotLaneOptions&)>& adjust = {})
    {
        BotLaneOptions options;
        options.channel_id = std::to_string(film);
        options.bot_records = records();
        options.log_cb = [this](const std::string& line) {
            const std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
        options.max_parallel = max_parallel;
        options.factory = sim->factory();
        options.client_options = sim->options();
        options.data_root = root.path();
        options.clock = &sim->clock;
        options.runner = &runner;
        options.tunables = &tunables;
        options.scheduler = runtime.get();
        // The account reads the channel; its client lives on the test's loop, reached from the lane's thread.
        options.landed = [this](const LandedQuery& q) -> std::optional<mtproto::Message> {
            ++landed_checks;
            auto found = account_loop.submit(find_landed_message(*account, mtproto::PeerRef(film), q.file_name, q.size, q.caption, q.since), 20s);
            if (!found.ok())
                throw std::runtime_error(found.error().message);
            return *found;
        };
        if (adjust)
            adjust(options);
        lanes.push_back(std::make_unique<BotUploadBackend>(std::move(options)));
        lanes.back()->start();
        return *lanes.back();
    }

    fs::path file(const std::string& name, std::int64_t size)
    {
        const fs::path p = root / name;
        std::ofstream(p, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'b');
        return p;
    }

    std::shared_ptr<UploadCompletion> enqueue(BotUploadBackend& lane, const fs::path& path, std::vector<std::string> forward = {})
    {
        auto fut = std::make_shared<UploadCompletion>();
        UploadJob job;
        job.path = path;
        job.caption_base = "Path: Film";
        job.fut = fut;
        job.forward_channels = std::move(forward);
        lane.enqueue(std::move(job));
        return fut;
    }

    /// Moves virtual time in small steps until every job is done (at most `bound` of virtual time).
    bool pump(const std::vector<std::shared_ptr<UploadCompletion>>& futs,
              std::chrono::seconds bound = 900s,
              std::chrono::milliseconds step = 50ms)
    {
        for (auto passed = 0ms; passed < bound; passed += step) {
            if (std::all_of(futs.begin(), futs.end(), [](const auto& f) { return f->wait_for(2ms); }))
                return true;
            sim->clock.advance(step);
        }
        return false;
    }

    bool until(const std::function<bool()>& ready, std::chrono::seconds bound = 120s)
    {
        for (auto passed = 0ms; passed < bound; passed += 50ms) {
            std::this_thread::sleep_for(2ms);
            if (ready())
                return true;
            sim->clock.advance(50ms);
        }
        return ready();
    }

    /// Waits in real time only: the held transfers stay held however slowly the lanes get going.
    static bool until_still(const std::function<bool()>& ready, std::chrono::seconds bound = 120s)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return ready();
    }

    bool join(BotUploadBackend& lane)
    {
        for (int i = 0; i < 4000; ++i) {
            if (lane.join(2ms))
                return true;
            sim->clock.advance(50ms);
        }
        return false;
    }

    static std::string error_of(const UploadCompletion& fut)
    {
        try {
            (void)fut.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    bool logged(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        return std::any_of(m_lines.begin(), m_lines.end(), [&text](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    int count_logged(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&text](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    /// Names of the channel's documents, oldest first.
    std::vector<std::string> documents()
    {
        std::vector<std::string> names;
        auto read = account_loop.submit(account->get_history(film, {100, 0, 0, 0}), 20s);
        EXPECT_TRUE(read.ok());
        if (!read.ok())
            return names;
        const mtproto::HistoryPage page = *read;
        for (auto it = page.messages.rbegin(); it != page.messages.rend(); ++it)
            if (it->document())
                names.push_back(it->file_name());
        return names;
    }

    std::int64_t active_leases() const { return manager->active_operation_count("upload", "send_file", std::to_string(film)); }

    void fault(const std::string& account_ref, const std::string& method, sim::Action action, int times = 1)
    {
        sim::Match match;
        match.account = account_ref;
        match.method = method;
        match.times = times;
        (void)sim->faults().add(match, std::move(action));
    }

    test::TempDataRoot root;
    std::unique_ptr<test::SimTelegram> sim;
    mtproto::PeerId film = 0;
    std::vector<std::string> tokens;
    qv::Loop account_loop{"test-account"};
    std::shared_ptr<mtproto::Client> account;
    InlineRunner runner;
    std::unique_ptr<scheduler::BotRuntimeManager> manager;
    std::unique_ptr<scheduler::AsyncBotRuntime> runtime;
    /// The lane's tunables with `extra`; bot starts get the longest bound, since virtual time runs ahead
    /// of a loaded machine while a bot signs in.
    static UploadTunables tuned(std::map<std::string, std::string> extra = {})
    {
        extra.emplace("QUIVERLY_UPLOAD_BOT_START_TIMEOUT", "180");
        return UploadTunables::from_env(extra);
    }

    UploadTunables tunables = tuned();
    std::vector<std::unique_ptr<BotUploadBackend>> lanes;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::atomic<int> landed_checks{0};
};

TEST_F(BotUploadLane, AFloodWaitRestsThatBotWhileAnotherSendsTheFile)
{
    fault("@b1_bot", "messages.sendMedia", sim::Action::flood(120));
    auto& lane = start_lane();
    std::vector<std::shared_ptr<UploadCompletion>> futs;
    for (int i = 0; i < 4; ++i)
        futs.push_back(enqueue(lane, file("f" + std::to_string(i) + ".bin", 2 * kMiB)));
    ASSERT_TRUE(pump(futs));
    std::set<std::string> senders;
    for (const auto& f : futs) {
        const auto records = f->get();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].size, 2 * kMiB);
        senders.insert(records[0].bot_label);
    }
    EXPECT_TRUE(logged("⏳ Bot in cooldown: @b1_bot per 125s"));
    const auto names = documents();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);
    EXPECT_EQ(names.size(), 4u); // each file once
    EXPECT_FALSE(senders.count("@b1_bot") && senders.size() == 1);
    const auto snapshot = manager->runtime_snapshot(50, false, {});
    ASSERT_TRUE(snapshot.ok());
    EXPECT_NE(snapshot->dump().find("flood"), std::string::npos);
    lane.close();
    ASSERT_TRUE(join(lane));
    EXPECT_EQ(active_leases(), 0);
    EXPECT_FALSE(fs::exists(runtime_upload_bot_dir(root.path())) && !fs::is_empty(runtime_upload_bot_dir(root.path())));
}

TEST_F(BotUploadLane, ARightsRefusalFailsTheFileWithoutAnotherAttempt)
{
    fault("bots", "messages.sendMedia", sim::Action::rpc(403, "CHAT_WRITE_FORBIDDEN"), -1);
    auto& lane = start_lane();
    auto fut = enqueue(lane, file("denied.bin", kMiB));
    ASSERT_TRUE(pump({fut}));
    EXPECT_EQ(error_of(*fut).rfind("Upload bot fallito per denied.bin: ", 0), 0u) << error_of(*fut);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 1);
    EXPECT_TRUE(documents().empty());
}

TEST_F(BotUploadLane, AStalledSendMovesToAnotherBot)
{
    fault("@b1_bot", "upload.saveFilePart", sim::Action::stall(), -1);
    auto& lane = start_lane(1);
    auto fut = enqueue(lane, file("slow.bin", kMiB));
    ASSERT_TRUE(pump({fut}));
    const auto records = fut->get();
    EXPECT_NE(records.at(0).bot_label, "@b1_bot");
    EXPECT_TRUE(logged("🔁 Bot upload retry 2/"));
    EXPECT_EQ(documents(), std::vector<std::string>{"slow.bin"});
}

TEST_F(BotUploadLane, AnAnswerLostAfterTheSendLandedIsFoundNotSentAgain)
{
    fault("@b1_bot", "messages.sendMedia", sim::Action::landed_then(sim::Action::disconnect()));
    auto& lane = start_lane(1);
    auto fut = enqueue(lane, file("landed.bin", kMiB));
    ASSERT_TRUE(pump({fut}));
    const auto records = fut->get();
    EXPECT_EQ(records.at(0).bot_label, "@b1_bot"); // booked on the bot that sent it
    EXPECT_EQ(documents(), std::vector<std::string>{"landed.bin"});
    EXPECT_TRUE(logged("🧷 Messaggio già presente nel canale, non lo reinvio: landed.bin"));
    EXPECT_GE(landed_checks, 1);
}

TEST_F(BotUploadLane, ACancelFailsEveryWaitingQueuedAndActiveFile)
{
    fault("bots", "upload.saveFilePart", sim::Action::delay(5000ms), -1);
    auto& lane = start_lane();
    std::vector<std::shared_ptr<UploadCompletion>> futs;
    for (int i = 0; i < 6; ++i)
        futs.push_back(enqueue(lane, file("c" + std::to_string(i) + ".bin", 2 * kMiB)));
    ASSERT_TRUE(until([this] { return active_leases() > 0; }));
    lane.cancel(true);
    ASSERT_TRUE(pump(futs, 60s));
    for (const auto& f : futs)
        EXPECT_EQ(error_of(*f), kUploadCanceledText);
    ASSERT_TRUE(join(lane));
    EXPECT_TRUE(logged("🤖 Corsia bot chiusa"));
    EXPECT_EQ(active_leases(), 0);
    auto late = enqueue(lane, file("late.bin", 10));
    EXPECT_EQ(error_of(*late), kUploadCanceledText);
}

TEST_F(BotUploadLane, DestroyingTheLaneMidUploadEndsItsRunAndHandsBackTheLease)
{
    sim::Match parts;
    parts.account = "bots";
    parts.method = "upload.saveFilePart";
    parts.times = -1;
    const auto stalled = sim->faults().add(parts, sim::Action::stall());
    auto& lane = start_lane(1);
    auto fut = enqueue(lane, file("held.bin", 2 * kMiB));
    // A part is on the wire; with virtual time standing still from here its answer never comes.
    ASSERT_TRUE(until([&] { return sim->faults().hits(stalled) > 0; }));
    lanes.back().reset();
    // The run reached its own end (not the destructor's bound) and the attempt gave its lease back.
    EXPECT_TRUE(logged("🤖 Corsia bot chiusa"));
    EXPECT_EQ(active_leases(), 0);
    EXPECT_EQ(error_of(*fut), kUploadCanceledText);
}

TEST_F(BotUploadLane, DestroyingTheLaneDuringABlockingCheckWaitsForTheCheckAndTheRunsEnd)
{
    // The landed check runs on worker threads, as in the application, and holds on until released.
    WorkerPool pool(2);
    WorkerPoolRunner workers(pool);
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<bool> checking{false};
    fault("bots", "messages.sendMedia", sim::Action::landed_then(sim::Action::disconnect()));
    auto& lane = start_lane(1, [&](BotLaneOptions& options) {
        options.runner = &workers;
        options.shutdown_grace = 50ms;
        options.landed = [&checking, released](const LandedQuery&) -> std::optional<mtproto::Message> {
            checking = true;
            released.wait();
            return std::nullopt;
        };
    });
    // Whatever fails below, the check is let go and the lane ends before what it uses here.
    bool let_go = false;
    const auto end_lane = [&] {
        if (!std::exchange(let_go, true))
            release.set_value();
        lanes.clear();
    };
    struct AtExit
    {
        std::function<void()> run;
        ~AtExit() { run(); }
    } at_exit{end_lane};
    auto fut = enqueue(lane, file("held.bin", kMiB));
    ASSERT_TRUE(until([&] { return checking.load(); }));

    qv::test::LogCapture log("upload.bot");
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        lanes.back().reset();
        destroyed = true;
    });
    // Past its grace the destructor says so and goes on waiting for the check.
    const bool said = until_still([&] { return log.contains("Corsia bot ancora in chiusura dopo 50 ms"); }, 30s);
    EXPECT_FALSE(destroyed.load());
    let_go = true;
    release.set_value();
    destroying.join();
    EXPECT_TRUE(said);
    EXPECT_TRUE(logged("🤖 Corsia bot chiusa"));
    EXPECT_EQ(active_leases(), 0);
    EXPECT_EQ(error_of(*fut), kUploadCanceledText);
}

TEST_F(BotUploadLane, BotsLeftDisconnectedAreStartedOnceMoreThenTheFilesGoBack)
{
    // Every part stalls: the watchdog (60 s, before the client's own retries give up) disconnects each bot.
    tunables = tuned({{"QUIVERLY_UPLOAD_FILE_RETRIES", "1"}, {"QUIVERLY_UPLOAD_STALL_TIMEOUT", "60"}});
    fault("bots", "upload.saveFilePart", sim::Action::stall(), -1);
    auto& lane = start_lane(1);
    std::vector<std::shared_ptr<UploadCompletion>> futs;
    for (int i = 0; i < 3; ++i)
        futs.push_back(enqueue(lane, file("d" + std::to_string(i) + ".bin", kMiB)));
    ASSERT_TRUE(pump(futs, 3600s, 200ms));
    EXPECT_TRUE(logged("⏱️ Upload bot fermo su d0.bin · @b1_bot: "));
    EXPECT_EQ(error_of(*futs[0]).rfind("Upload bot fallito per d0.bin", 0), 0u) << error_of(*futs[0]);
    EXPECT_EQ(error_of(*futs[1]), kNoUploadBotText);
    EXPECT_EQ(error_of(*futs[2]), kNoUploadBotText);
    EXPECT_EQ(count_logged("🔄 Upload bot riavviato"), 3);
    EXPECT_TRUE(documents().empty());
    EXPECT_TRUE(join(lane));
}

TEST_F(BotUploadLane, AFileAboveTheBotLimitFailsAtOnce)
{
    tunables = tuned({{"QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB", "256"}});
    const fs::path big = root / "big.bin";
    std::ofstream(big, std::ios::binary).close();
    fs::resize_file(big, 257 * kMiB); // sparse
    auto& lane = start_lane();
    auto fut = enqueue(lane, big);
    ASSERT_TRUE(pump({fut}));
    EXPECT_EQ(error_of(*fut), "File oltre limite bot MTProto 2GB: usare client principale");
    EXPECT_EQ(sim->calls().count("upload.saveBigFilePart") + sim->calls().count("upload.saveFilePart"), 0);
}

TEST_F(BotUploadLane, TwoLanesOnOneChannelKeepEachOthersLeases)
{
    fault("bots", "upload.saveFilePart", sim::Action::delay(5000ms), -1);
    auto& first = start_lane(1);
    auto fut = enqueue(first, file("held.bin", 2 * kMiB));
    ASSERT_TRUE(until([this] { return active_leases() == 1; }));
    auto& second = start_lane(1);
    // Virtual time stands still until the check: the held part (5 s of it) cannot end first.
    ASSERT_TRUE(until_still([this] { return count_logged("🤖 Corsia bot attiva") == 2; }));
    EXPECT_EQ(active_leases(), 1);
    EXPECT_FALSE(logged("lease residue"));
    ASSERT_TRUE(pump({fut}));
    EXPECT_EQ(fut->get().size(), 1u);
    second.close();
    EXPECT_TRUE(join(second));
}

TEST_F(BotUploadLane, LimitsAtConstructionFollowTheRecords)
{
    BotLaneOptions options;
    options.bot_records = {json{{"token", "1:a"}}};
    options.max_parallel = 10;
    options.tunables = &tunables;
    options.runner = &runner;
    BotUploadBackend one(options);
    EXPECT_EQ(one.limits().max_parallel, 1);

    options.bot_records.clear();
    for (int i = 0; i < 12; ++i)
        options.bot_records.push_back(json{{"token", std::to_string(i + 1) + ":t"}});
    options.bot_records.push_back(json{{"token", "99:probe"}, {"upload_candidate_probe", true}});
    options.max_parallel.reset();
    BotUploadBackend twelve(options);
    EXPECT_EQ(twelve.limits().max_parallel, 10);
    EXPECT_EQ(twelve.limits().start_parallel, 3);
    EXPECT_EQ(twelve.limits().part_blocks, 4);
}

} // namespace
} // namespace qv::transfers::upload_test
