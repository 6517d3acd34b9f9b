#include <sstream>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "mtproto/errors.h"
#include "mtproto/session_file.h"
#include "support/process_faults.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::identities {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;

constexpr const char* kOwner = "+390000000001";
constexpr const char* kLabel = "bot di prova";

class BotSessionTest : public ::testing::Test
{
protected:
    BotSessionTest()
        : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log))
        , logger(std::make_shared<qv::log::Logger>(std::make_shared<spdlog::logger>("bot_session_test", m_sink)))
    {
        test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").bot(kOwner, "repair_bot");
        sim = builder.build();
        token = builder.tokens().at(0);
        session = sim->dir() / "sessions" / "repair_bot";
        m_sink->set_pattern("%v");
        logger->set_level(spdlog::level::debug);
    }

    /// The start, not yet run.
    mtproto::Task<std::shared_ptr<mtproto::Client>> starting(HeldElsewhere held_elsewhere)
    {
        return start_bot_with_session_repair([this] { return sim->bot_client(session); },
                                             session,
                                             token,
                                             logger,
                                             kLabel,
                                             sim->clock,
                                             reset_runner,
                                             held_elsewhere);
    }

    std::shared_ptr<mtproto::Client> start(HeldElsewhere held_elsewhere = HeldElsewhere::wait)
    {
        return sim->run(starting(held_elsewhere));
    }

    /// Seconds of virtual time spent by `f`.
    template <class F> double timed(F&& f)
    {
        const auto from = sim->clock.steady_now();
        f();
        return std::chrono::duration<double>(sim->clock.steady_now() - from).count();
    }

    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(m_log.str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    [[nodiscard]] std::size_t count_lines(std::string_view part) const
    {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    void expect_no_token_in_log() const
    {
        const auto secret = token.substr(token.find(':') + 1);
        EXPECT_EQ(m_log.str().find(token), std::string::npos);
        EXPECT_EQ(m_log.str().find(secret), std::string::npos);
    }

    /// The active authorisation keys of the bot.
    [[nodiscard]] std::vector<std::string> active_keys() const
    {
        std::vector<std::string> out;
        const auto sessions = sim->admin().sessions("@repair_bot");
        for (const auto& s : *sessions)
            if (s.state == "active")
                out.push_back(s.key_id);
        return out;
    }

    std::ostringstream m_log;
    InlineRunner reset_runner;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
    std::shared_ptr<qv::log::Logger> logger;
    std::unique_ptr<test::SimTelegram> sim;
    std::string token;
    std::filesystem::path session;
};

TEST_F(BotSessionTest, LockedSessionIsRetriedWithGrowingPauses)
{
    struct Case
    {
        const char* name;
        int locks;
        const char* retries; // QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES, nullptr: unset
        bool started;
        double waited;
        std::size_t busy_lines;
    };

    const double seven_pauses = 0.35 + 0.595 + 1.0115 + 1.71955 + 2.923235 + 4.9694995 + 8.0;
    const Case cases[] = {
        {"one lock, then started", 1, nullptr, true, 0.35, 1},
        {"eight locks raise after seven pauses", 8, nullptr, false, seven_pauses, 7},
        {"one attempt raises the first lock", 1, "1", false, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.str({});
        test::ScopedEnv retries("QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES", c.retries);
        const auto fault = sim->faults().add(Match{"", "session.open", std::nullopt, 0, c.locks},
                                             Action::session_locked({}));
        std::shared_ptr<mtproto::Client> client;
        bool locked_error = false;
        const double waited = timed([&] {
            try {
                client = start();
            } catch (const mtproto::ClientError& e) {
                locked_error = e.errc() == mtproto::ClientErrc::session_locked;
            }
        });
        sim->faults().remove(fault);
        EXPECT_EQ(client != nullptr, c.started);
        EXPECT_EQ(locked_error, !c.started);
        EXPECT_NEAR(waited, c.waited, 1e-6);
        EXPECT_EQ(count_lines("bot di prova: sessione MTProto occupata, retry "), c.busy_lines);
        EXPECT_EQ(count_lines("sessione MTProto ancora bloccata dopo"), c.started ? 0u : 1u);
        EXPECT_EQ(count_lines("rigenerata"), 0u);
        expect_no_token_in_log();
        if (client)
            (void)sim->run(safe_disconnect(client));
    }
}

TEST_F(BotSessionTest, StartWaitsForAnotherClientHoldingTheFile)
{
    auto holder = sim->bot_client(session);
    (void)sim->run(holder->start_bot(token));
    boost::asio::co_spawn(
        sim->ioc,
        [this, holder]() -> boost::asio::awaitable<void> {
            co_await sim->clock.sleep_for(std::chrono::seconds(1));
            co_await holder->disconnect();
        },
        boost::asio::detached);
    std::shared_ptr<mtproto::Client> client;
    // Locked at 0, 0.35 and 0.945 s; the holder lets go at 1 s; the fourth attempt starts.
    EXPECT_NEAR(timed([&] { client = start(); }), 0.35 + 0.595 + 1.0115, 1e-6);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(count_lines("sessione MTProto occupata"), 3u);
    EXPECT_TRUE(std::filesystem::exists(mtproto::session_file_path(session)));
    (void)sim->run(safe_disconnect(client));
}

TEST_F(BotSessionTest, AFileAnotherProcessHoldsFailsAtOnceOrIsWaitedForAsAsked)
{
    (void)sim->run(safe_disconnect(start())); // the file exists, with the bot's key
    const auto keys = active_keys();
    struct Case
    {
        const char* name;
        HeldElsewhere held_elsewhere;
        bool started;
        double waited;          // the other process ends at 1 s
        std::size_t busy_lines; // "sessione MTProto occupata"
        std::size_t given_up;   // "... in uso dal processo N, nessun retry"
    };
    const Case cases[] = {
        {"a pool goes on at once", HeldElsewhere::fail_at_once, false, 0.0, 0, 1},
        {"a command for that bot waits", HeldElsewhere::wait, true, 0.35 + 0.595 + 1.0115, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.str({});
        auto holder = std::make_shared<test::LockedElsewhere>(mtproto::session_file_path(session));
        ASSERT_GT(holder->pid, 0);
        const long holder_pid = holder->pid;
        boost::asio::co_spawn(
            sim->ioc,
            [this, holder = std::move(holder)]() mutable -> boost::asio::awaitable<void> {
                co_await sim->clock.sleep_for(std::chrono::seconds(1));
                holder.reset(); // the process ends and its locks with it
            },
            boost::asio::detached);
        std::shared_ptr<mtproto::Client> client;
        long held_by = 0;
        const auto from = sim->clock.steady_now();
        auto ended = from;
        // The end is read in the task: running it to idle also runs the holder's end.
        auto attempt = [&]() -> mtproto::Task<bool> {
            auto start_task = starting(c.held_elsewhere);
            try {
                client = co_await std::move(start_task);
            } catch (const mtproto::ClientError& e) {
                if (e.errc() == mtproto::ClientErrc::session_locked)
                    held_by = e.holder_pid();
            }
            ended = sim->clock.steady_now();
            co_return true;
        };
        (void)sim->run(attempt());
        const double waited = std::chrono::duration<double>(ended - from).count();
        EXPECT_EQ(client != nullptr, c.started);
        EXPECT_EQ(held_by, c.started ? 0 : holder_pid);
        EXPECT_NEAR(waited, c.waited, 1e-6);
        EXPECT_EQ(count_lines("bot di prova: sessione MTProto occupata, retry "), c.busy_lines);
        EXPECT_EQ(count_lines("bot di prova: sessione MTProto in uso dal processo " + std::to_string(holder_pid) +
                              ", nessun retry"),
                  c.given_up);
        expect_no_token_in_log();
        if (client) {
            EXPECT_EQ(active_keys(), keys); // the same file and key, nothing repaired
            (void)sim->run(safe_disconnect(client));
        }
    }
}

TEST_F(BotSessionTest, DuplicatedKeyDeletesTheExistingFilesOnce)
{
    (void)sim->run(safe_disconnect(sim->start_bot(token, "repair_bot")));
    const auto old_keys = active_keys();
    ASSERT_EQ(old_keys.size(), 1u);
    ASSERT_TRUE(sim->admin().duplicate_session(old_keys[0]).ok());
    const auto files = session_file_candidates(session);
    test::write_text_file(files[3], "left over"); // -shm: exists; -journal and -wal do not

    auto client = start();
    ASSERT_TRUE(client);
    EXPECT_EQ(
        count_lines("bot di prova: sessione MTProto non valida, rigenero e riprovo: AUTH_KEY_DUPLICATED"),
        1u);
    EXPECT_EQ(count_lines("Sessione MTProto rigenerata per bot di prova: rimossi 2 file"), 1u);
    EXPECT_FALSE(std::filesystem::exists(files[3]));
    const auto new_keys = active_keys();
    ASSERT_EQ(new_keys.size(), 1u);
    EXPECT_NE(new_keys[0], old_keys[0]);
    EXPECT_EQ(sim->run(client->get_me()).username, "repair_bot");
    expect_no_token_in_log();
    (void)sim->run(safe_disconnect(client));
}

TEST_F(BotSessionTest, SecondDuplicatedKeyIsRaised)
{
    for (const char* retries : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(retries ? retries : "default");
        m_log.str({});
        test::ScopedEnv env("QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES", retries);
        const auto fault = sim->faults().add(Match{"", "updates.getState", std::nullopt, 0, 2},
                                             Action::rpc(406, "AUTH_KEY_DUPLICATED"));
        std::string raised;
        try {
            (void)start();
        } catch (const mtproto::RpcError& e) {
            raised = e.name();
        }
        sim->faults().remove(fault);
        EXPECT_EQ(raised, "AUTH_KEY_DUPLICATED");
        EXPECT_EQ(count_lines("non valida, rigenero e riprovo"), 1u);
        EXPECT_EQ(count_lines("rigenerata"), 1u);
    }
}

TEST_F(BotSessionTest, OtherFailuresAreRaisedAtOnceAfterDisconnecting)
{
    struct Case
    {
        const char* name;
        std::optional<Action> fault; // on auth.importBotAuthorization; none: a wrong token
        std::string raised;
    };

    const Case cases[] = {
        {"wrong token", std::nullopt, "ACCESS_TOKEN_INVALID"},
        {"flood wait", Action::flood(30), "FLOOD_WAIT"},
        {"revoked token", Action::rpc(400, "ACCESS_TOKEN_EXPIRED"), "ACCESS_TOKEN_EXPIRED"},
    };
    const std::string real_token = token;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.str({});
        token = c.fault ? real_token : real_token.substr(0, real_token.find(':')) + ":wrong";
        std::optional<mtproto::sim::Faults::Id> fault;
        if (c.fault)
            fault = sim->faults().add(Match{"", "auth.importBotAuthorization", std::nullopt, 0, 1}, *c.fault);
        std::vector<std::shared_ptr<mtproto::Client>> made;
        auto factory = [&] {
            made.push_back(sim->bot_client(session));
            return made.back();
        };
        std::string raised;
        const double waited = timed([&] {
            try {
                (void)sim->run(start_bot_with_session_repair(
                    factory, session, token, logger, kLabel, sim->clock, reset_runner, HeldElsewhere::wait));
            } catch (const mtproto::RpcError& e) {
                raised = e.name();
            }
        });
        if (fault)
            sim->faults().remove(*fault);
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(waited, 0.0);
        EXPECT_TRUE(lines().empty());
        ASSERT_EQ(made.size(), 1u);
        EXPECT_FALSE(made[0]->is_connected());
        // The failed client let the file go though it is still alive: another one opens it at once.
        auto next = sim->bot_client(session);
        EXPECT_NO_THROW(sim->run(next->connect()));
        (void)sim->run(safe_disconnect(next));
    }
    token = real_token;
}

TEST_F(BotSessionTest, FailureTextsNeverCarryTheToken)
{
    int calls = 0;
    auto factory = [&]() -> std::shared_ptr<mtproto::Client> {
        if (++calls == 1)
            throw std::runtime_error("database is locked while opening with " + token);
        throw std::runtime_error("bad token " + token);
    };
    std::string raised;
    try {
        (void)sim->run(start_bot_with_session_repair(
            factory, session, token, logger, "bot " + token, sim->clock, reset_runner, HeldElsewhere::wait));
    } catch (const std::exception& e) {
        raised = e.what();
    }
    EXPECT_EQ(calls, 2);
    EXPECT_NE(raised.find("bad token " + mask_token(token)), std::string::npos);
    EXPECT_EQ(raised.find(token), std::string::npos);
    EXPECT_EQ(count_lines(
                  "bot " + mask_token(token) +
                  ": sessione MTProto occupata, retry 1/8 tra 0.35s: database is locked while opening with " +
                  mask_token(token)),
              1u);
    expect_no_token_in_log();
}

TEST(BotSessionFiles, CandidatesClassifiersAndTuning)
{
    const std::filesystem::path base = "/data/plugin/server/stream_bots/stream_bot_1";
    const std::vector<std::filesystem::path> four = {base.string() + ".session",
                                                     base.string() + ".session-journal",
                                                     base.string() + ".session-wal",
                                                     base.string() + ".session-shm"};
    EXPECT_EQ(session_file_candidates(base), four);
    EXPECT_EQ(session_file_candidates(base.string() + ".session"), four);
    EXPECT_TRUE(session_file_candidates("").empty());

    struct Case
    {
        std::shared_ptr<std::exception> error;
        bool conflict;
        bool locked;
    };

    const Case cases[] = {
        {std::make_shared<mtproto::RpcError>(406, "AUTH_KEY_DUPLICATED", "updates.getState"), true, false},
        {std::make_shared<std::runtime_error>("The Authorization Key (session file) was reused"),
         true,
         false},
        {std::make_shared<std::runtime_error>("key used under two different IP addresses"), true, false},
        {std::make_shared<std::runtime_error>("authorization key refused"), false, false},
        {std::make_shared<mtproto::ClientError>(mtproto::ClientError::session_locked()), false, true},
        {std::make_shared<std::runtime_error>("SQLite database is locked"), false, true},
        {std::make_shared<std::runtime_error>("database schema is locked: main"), false, true},
        {std::make_shared<std::runtime_error>("database is busy"), false, true},
        {std::make_shared<mtproto::RpcError>(420, "FLOOD_WAIT_30", "auth.importBotAuthorization"),
         false,
         false},
        {std::make_shared<mtproto::RpcError>(400, "ACCESS_TOKEN_INVALID", "auth.importBotAuthorization"),
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error->what());
        EXPECT_EQ(is_bot_session_conflict(*c.error), c.conflict);
        EXPECT_EQ(is_bot_session_locked(*c.error), c.locked);
    }

    struct Tuning
    {
        const char* retries;
        const char* sleep;
        const char* max_sleep;
        SessionLockTuning expected;
    };

    const Tuning tunings[] = {
        {nullptr, nullptr, nullptr, {8, 0.35, 8.0}},
        {"0", "0.01", "500", {1, 0.05, 120.0}},
        {"99", "two", "0.1", {60, 0.35, 0.35}},
        {"3", "30", nullptr, {3, 30.0, 30.0}},
    };
    for (const auto& t : tunings) {
        test::ScopedEnv a("QUIVERLY_MTPROTO_SESSION_LOCK_RETRIES", t.retries);
        test::ScopedEnv b("QUIVERLY_MTPROTO_SESSION_LOCK_SLEEP", t.sleep);
        test::ScopedEnv c("QUIVERLY_MTPROTO_SESSION_LOCK_MAX_SLEEP", t.max_sleep);
        const auto got = session_lock_tuning();
        EXPECT_EQ(got.attempts, t.expected.attempts);
        EXPECT_DOUBLE_EQ(got.first_pause, t.expected.first_pause);
        EXPECT_DOUBLE_EQ(got.max_pause, t.expected.max_pause);
    }
    EXPECT_DOUBLE_EQ(session_lock_pause({}, 7), 8.0);
    EXPECT_NEAR(session_lock_pause({}, 6), 4.9694995, 1e-9);
}

} // namespace
} // namespace qv::identities
