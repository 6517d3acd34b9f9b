#include <gtest/gtest.h>

#include "download_fixture.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "storage/bot_access/bot_access_db.h"
#include "support/log_capture.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/pool_download.h"
#include "transfers/download/queue_runner.h"

namespace qv::transfers::dltest {
namespace {

namespace fs = std::filesystem;
using identities::scheduler::LeaseHandle;
using qv::test::LogCapture;

/// A pool over the fixture's bots with real scheduler leases; it records what the download tells it.
class FakePool final : public DownloadBotPool
{
public:
    FakePool(identities::scheduler::BotRuntimeManager& manager, std::vector<LabelledClient> bots)
        : m_manager(manager)
        , m_bots(std::move(bots))
    {}

    std::size_t reservable = 99; // bots acquire_candidate_for hands out
    std::vector<std::string> events;

    mtproto::Task<std::optional<PoolCandidate>>
    acquire_candidate_for(std::string channel_id, std::string, std::set<std::string> exclude) override
    {
        for (const auto& bot : m_bots) {
            if (reservable == 0 || exclude.contains(bot.label))
                continue;
            --reservable;
            auto lease = co_await acquire_client(bot.client, channel_id);
            co_return PoolCandidate{bot.client, bot.label, true, lease};
        }
        co_return std::nullopt;
    }

    mtproto::Task<std::vector<PoolCandidate>> clients_for(std::string, std::string, int desired) override
    {
        std::vector<PoolCandidate> out;
        for (const auto& bot : m_bots)
            if (static_cast<int>(out.size()) < desired)
                out.push_back(PoolCandidate{bot.client, bot.label, true, {}});
        co_return out;
    }

    mtproto::Task<LeaseHandle> acquire_client(std::shared_ptr<mtproto::Client> client,
                                              std::string channel) override
    {
        identities::scheduler::LeaseRequest request;
        request.candidate = identities::scheduler::Candidate(
            nlohmann::json{{"bot_sig", label_of(client)}, {"label", label_of(client)}});
        (void)channel; // channel-less leases: the fixture grants no channel capacity
        request.plugin = "download";
        request.operation = kDownloadOperation;
        request.require_permission = false;
        request.desired = 2; // a striped download holds both bots on one channel
        std::optional<LeaseHandle> lease;
        co_await m_runner.run([&] {
            auto got = m_manager.acquire_operation(request);
            if (!got.ok())
                throw std::runtime_error(got.error().message);
            lease = *got;
        });
        co_return *lease;
    }

    mtproto::Task<void> release_client(std::shared_ptr<mtproto::Client> client,
                                       LeaseHandle lease,
                                       std::string status,
                                       std::string error) override
    {
        events.push_back("release " + label_of(client) + " " + status + (error.empty() ? "" : " " + error));
        co_await m_runner.run([&] { (void)lease.release(status, error); });
    }

    mtproto::Task<void> mark_success(std::shared_ptr<mtproto::Client> client, std::string) override
    {
        events.push_back("success " + label_of(client));
        co_return;
    }

    mtproto::Task<void>
    mark_failure(std::shared_ptr<mtproto::Client> client, std::string, std::exception_ptr) override
    {
        events.push_back("failure " + label_of(client));
        co_return;
    }

private:
    std::string label_of(const std::shared_ptr<mtproto::Client>& client) const
    {
        for (const auto& bot : m_bots)
            if (bot.client == client)
                return bot.label;
        return "main-user";
    }

    identities::scheduler::BotRuntimeManager& m_manager;
    std::vector<LabelledClient> m_bots;
    InlineRunner m_runner;
};

class PoolDownload : public DownloadSim
{
protected:
    void SetUp() override
    {
        DownloadSim::SetUp();
        access =
            std::make_unique<storage::bot_access::BotAccessDb>(root.path() / "bot_access.db", sim->clock);
        manager = std::make_unique<identities::scheduler::BotRuntimeManager>(*access);
        ASSERT_TRUE(manager->init_runtime_db().ok());
        pool = std::make_unique<FakePool>(*manager,
                                          std::vector<LabelledClient>{{bot(0), "near"}, {bot(1), "far"}});
        env.tunables.block_size = 65536;
        bytes = pattern_bytes(24 * 65536 + 99, 3);
        message = post(bytes);
        destination = out / "film.mkv";
    }

    void TearDown() override
    {
        pool.reset();
        DownloadSim::TearDown();
    }

    PoolDownloadRequest request(int bot_limit)
    {
        PoolDownloadRequest r;
        r.main_client = owner;
        r.bot_pool = pool.get();
        r.channel_id = channel_text();
        r.message_id = message;
        r.destination_path = destination;
        r.bot_limit = bot_limit;
        r.client_started_callback = [this](const std::string& label, bool is_bot) {
            started.push_back(label + (is_bot ? " (bot)" : ""));
        };
        return r;
    }

    std::unique_ptr<storage::bot_access::BotAccessDb> access;
    std::unique_ptr<identities::scheduler::BotRuntimeManager> manager;
    std::unique_ptr<FakePool> pool;
    std::string bytes;
    std::string message;
    fs::path destination;
    std::vector<std::string> started;
};

TEST_F(PoolDownload, TwoLeasedBotsAndTheAccountStripeTheFile)
{
    struct Case
    {
        const char* name;
        bool far_fails;
        std::string label;
        std::vector<std::string> events;
    };

    const Case cases[] = {
        {"every client finishes",
         false,
         "2/2 bot + main-user",
         {"success near", "release near done", "success far", "release far done"}},
        {"a bot that fails on a block is left out",
         true,
         "1/2 bot + main-user",
         {"success near", "release near done", "failure far"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        pool->events.clear();
        pool->reservable = 2;
        fs::remove_all(out);
        sim->faults().clear();
        if (c.far_fails)
            sim->faults().add({"@far_bot", "upload.getFile", {}, 0, 1},
                              mtproto::sim::Action::rpc(400, "LOCATION_INVALID"));
        const auto mark = sim->calls().mark();
        const auto result = sim->run(download_with_pool(env, request(2)));
        EXPECT_EQ(result.path, destination.string());
        EXPECT_EQ(result.label, c.label);
        EXPECT_TRUE(result.is_bot);
        EXPECT_EQ(started, std::vector<std::string>{"2 bot + main-user (bot)"});
        EXPECT_EQ(read_all(destination), bytes);
        auto events = pool->events;
        if (c.far_fails) {
            ASSERT_EQ(events.size(), 4u);
            EXPECT_TRUE(events[3].starts_with("release far error ")) << events[3];
            events.pop_back();
        }
        EXPECT_EQ(events, c.events);
        std::set<std::int64_t> readers;
        for (const auto& call : sim->calls().since(mark))
            if (call.method == "upload.getFile" && call.outcome == "ok") {
                readers.insert(call.account_id.value_or(0));
                EXPECT_EQ(call.file_part->limit, 65536);
                EXPECT_EQ(call.file_part->offset % 65536, 0);
            }
        // The failing bot's other block may land before it is left out.
        EXPECT_GE(readers.size(), c.far_fails ? 2u : 3u) << "the far bot stripes through a media connection";
    }
}

TEST_F(PoolDownload, NoFirstByteTimesOutAndTheAccountRetriesTwice)
{
    pool->reservable = 0;
    auto r = request(0);
    r.use_bots = false;
    // The account's own request bound lies beyond the watchdog's, so the watchdog speaks first.
    auto options = sim->options();
    options.request_timeout = std::chrono::seconds(60);
    r.main_client = sim->factory()->user_client(sim->ioc.get_executor(), owner->session_string(), options);
    sim->run(r.main_client->connect());
    // Every read of the account stalls.
    sim->faults().add({kOwner, "upload.getFile", {}, 0, -1}, mtproto::sim::Action::stall());
    write_all(destination, "the file that was there"); // kept: nothing complete replaces it
    LogCapture log("download");
    try {
        sim->run(download_with_pool(env, r));
        FAIL() << "the download must time out";
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "nessun byte ricevuto entro 30s");
        EXPECT_EQ(e.code(), ErrorCode::timeout);
    }
    r.main_client.reset();
    const auto warnings = log.messages_at("warning");
    std::vector<std::string> retries;
    for (const auto& w : warnings)
        if (w.find("retry automatico") != std::string::npos)
            retries.push_back(w.substr(0, w.find(", checkpoint")));
    EXPECT_EQ(retries,
              (std::vector<std::string>{"Download Telegram interrotto; retry automatico 1/2 tra 0.75s",
                                        "Download Telegram interrotto; retry automatico 2/2 tra 1.50s"}));
    EXPECT_EQ(started, std::vector<std::string>{"main-user"});
    EXPECT_EQ(read_all(destination), "the file that was there");
}

TEST_F(PoolDownload, APauseDuringABotAttemptReleasesItsLeaseOnceAsPaused)
{
    pool->reservable = 1;
    auto r = request(1);
    r.progress_callback = [](std::int64_t current, std::int64_t, double) {
        if (current >= 65536)
            throw DownloadPaused();
    };
    EXPECT_THROW(sim->run(download_with_pool(env, r)), DownloadPaused);
    EXPECT_EQ(pool->events, std::vector<std::string>{"release near paused __quiverly_download_paused__"});
    EXPECT_EQ(started, std::vector<std::string>{"near (bot)"});
    EXPECT_TRUE(fs::exists(chunk_folder_for(destination))) << "the resume state stays";
    EXPECT_FALSE(fs::exists(destination));

    // The next run resumes from it, with the bot whose lease came back.
    pool->events.clear();
    pool->reservable = 1;
    const auto result = sim->run(download_with_pool(env, request(1)));
    EXPECT_EQ(result.label, "near");
    EXPECT_EQ(read_all(destination), bytes);
    EXPECT_EQ(pool->events, (std::vector<std::string>{"success near", "release near done"}));
}

TEST(PoolDownloadClassifiers, ErrorsAreJudgedByKindThenByText)
{
    struct Case
    {
        const char* name;
        std::exception_ptr error;
        bool stop;
        bool transient;
    };

    const Case cases[] = {
        {"a pause", std::make_exception_ptr(DownloadPaused()), true, false},
        {"a cancel in another error's text",
         std::make_exception_ptr(std::runtime_error("x __quiverly_download_cancelled__")),
         true,
         false},
        {"an integrity failure",
         std::make_exception_ptr(DownloadError(ErrorCode::io, "chunk vuoto: offset=0 attesi=1")),
         false,
         true},
        {"an io failure whose text says forbidden",
         std::make_exception_ptr(DownloadError(ErrorCode::io, "forbidden")),
         false,
         true},
        {"a missing message",
         std::make_exception_ptr(DownloadError(ErrorCode::not_found, "Messaggio o media non trovato (ID=1)")),
         false,
         false},
        {"a lost connection", std::make_exception_ptr(mtproto::ClientError::connection_lost()), false, true},
        {"a passing server error",
         std::make_exception_ptr(mtproto::RpcError(500, "RPC_CALL_FAIL", "upload.getFile")),
         false,
         true},
        {"a private channel",
         std::make_exception_ptr(mtproto::RpcError(400, "CHANNEL_PRIVATE", "channels.getMessages")),
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_user_stop(c.error), c.stop);
        EXPECT_EQ(is_transient_download_error(c.error), c.transient);
    }
}

} // namespace
} // namespace qv::transfers::dltest

namespace qv::transfers {
namespace {

TEST(QueueBotChoice, OnlyALoneJobIsStriped)
{
    struct Case
    {
        std::int64_t requested;
        int default_limit;
        bool alone;
        int bot_limit;
        bool use_bots;
    };
    const Case cases[] = {
        {3, 1, true, 3, true},   // alone: what it asked for
        {3, 1, false, 1, true},  // beside others: one bot
        {0, 4, true, 0, false},  // the account only
        {-1, 2, true, 2, true},  // no choice recorded: the page's default
        {-1, 0, false, 0, false} // the default turns bots off
    };
    for (const auto& c : cases) {
        const auto choice = bot_choice_for(c.requested, c.default_limit, c.alone);
        EXPECT_EQ(choice.bot_limit, c.bot_limit) << c.requested << " " << c.alone;
        EXPECT_EQ(choice.use_bots, c.use_bots) << c.requested << " " << c.alone;
    }
}

} // namespace
} // namespace qv::transfers
