/*
 * Runs the phone login of the simulated Telegram from end to end and checks the error name each
 * wrong step gives. Each test gets a fresh simulator from the fixture, connects a client, asks for
 * a code, reads that code from the simulator's admin side and signs in with it. The hash returned
 * with the code has to come back with the sign-in, so the order is connect, send_code, sign_in,
 * then check_password for an account that has one. Later tests start from a finished login and
 * check what becomes of its session string and key.
 */
#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "mtproto/string_session.h"
#include "support/sim_telegram.h"

namespace {

using mtproto::RpcError;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

constexpr const char* kPhone = "+390000000001";
constexpr const char* kPasswordPhone = "+390000000002";

class Sim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The third argument gives the second account a password, so the right code alone does not
        // finish its login.
        sim = SimTelegramBuilder().user(kPhone, "Demo").user(kPasswordPhone, "Locked", "demo").build();
    }

    /// The raw error name a task fails with, or "ok".
    template <class T> std::string outcome(mtproto::Task<T> task)
    {
        // Only the way the task ends matters, so its value is dropped. An exception of another
        // type is not caught here and fails the test.
        try {
            (void)sim->run(std::move(task));
            return "ok";
        } catch (const RpcError& e) {
            return e.raw_name();
        } catch (const mtproto::ClientError& e) {
            return std::string(e.kind_name());
        }
    }

    std::unique_ptr<SimTelegram> sim;
};

TEST_F(Sim, CodeLoginOutcomes)
{
    enum class Step
    {
        good,
        wrong,
        expired,
        replaced,
        password,
    };

    struct Case
    {
        const char* name;
        const char* phone;
        Step step;
        const char* expected;
    };

    const Case cases[] = {
        {"good code", kPhone, Step::good, "ok"},
        {"wrong code", kPhone, Step::wrong, "PHONE_CODE_INVALID"},
        {"expired after code_ttl", kPhone, Step::expired, "PHONE_CODE_EXPIRED"},
        {"replaced by a newer request", kPhone, Step::replaced, "PHONE_CODE_EXPIRED"},
        {"two-step password on", kPasswordPhone, Step::password, "SESSION_PASSWORD_NEEDED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own client, so the login made by the "good code" row cannot make a
        // later row look authorised.
        auto client = sim->user_client();
        sim->run(client->connect());
        auto sent = sim->run(client->send_code(c.phone));
        EXPECT_EQ(mtproto::type_name(sent.type), "SentCodeTypeApp");
        ASSERT_TRUE(sent.next_type.has_value());
        EXPECT_EQ(mtproto::type_name(*sent.next_type), "SentCodeTypeSms");
        EXPECT_EQ(sent.timeout, 60);
        auto code = sim->admin().last_code(c.phone);
        ASSERT_TRUE(code.ok());
        std::string typed = code->code;
        // The wrong code must differ from the real one: it is "00000", unless that happens to be
        // the real code, and then "11111".
        if (c.step == Step::wrong)
            typed = typed == "00000" ? "11111" : "00000";
        // The simulated clock jumps 301 s, so the code runs out without any real waiting.
        if (c.step == Step::expired)
            sim->clock.advance(std::chrono::seconds(301));
        // The second request's answer is ignored: typed and sent still hold the first code and
        // hash, which the newer request has made void.
        if (c.step == Step::replaced)
            (void)sim->run(client->send_code(c.phone));
        EXPECT_EQ(outcome(client->sign_in(c.phone, typed, sent.phone_code_hash)), c.expected);
        // The password row is not authorised either, although its code was right.
        EXPECT_EQ(sim->run(client->is_authorized()), c.step == Step::good);
    }
}

TEST_F(Sim, PasswordCompletesTheLoginAndAWrongOneIsRefused)
{
    auto client = sim->user_client();
    sim->run(client->connect());
    const auto sent = sim->run(client->send_code(kPasswordPhone));
    EXPECT_EQ(outcome(client->sign_in(
                  kPasswordPhone, sim->admin().last_code(kPasswordPhone)->code, sent.phone_code_hash)),
              "SESSION_PASSWORD_NEEDED");
    EXPECT_FALSE(sim->run(client->is_authorized()));
    // A wrong password does not end the login: the same client passes with the right one next,
    // without a new code.
    EXPECT_EQ(outcome(client->check_password("wrong")), "PASSWORD_HASH_INVALID");
    const auto me = sim->run(client->check_password("demo"));
    EXPECT_EQ(me.first_name, "Locked");
    EXPECT_TRUE(me.is_self);
    EXPECT_TRUE(sim->run(client->is_authorized()));
}

TEST_F(Sim, FatalLoginErrors)
{
    struct Case
    {
        const char* name;
        int api_id;
        const char* phone;
        const char* expected;
    };

    const Case cases[] = {
        {"unregistered api pair", 999, kPhone, "API_ID_INVALID"},
        {"malformed phone", qv::test::kSimApiId, "not-a-phone", "PHONE_NUMBER_INVALID"},
        {"unknown phone", qv::test::kSimApiId, "+390000009999", "PHONE_NUMBER_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = sim->options();
        options.api_id = c.api_id;
        // The factory is called directly so that the row's api_id can go in through the options;
        // the empty string means no stored session.
        auto client = sim->factory()->user_client(sim->ioc.get_executor(), "", options);
        sim->run(client->connect());
        EXPECT_EQ(outcome(client->send_code(c.phone)), c.expected);
    }
}

TEST_F(Sim, WrongCodesFloodAfterFiveAttempts)
{
    auto client = sim->user_client();
    sim->run(client->connect());
    const auto sent = sim->run(client->send_code(kPhone));
    const auto good = sim->admin().last_code(kPhone)->code;
    const auto wrong = good == "00000" ? "11111" : "00000";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(outcome(client->sign_in(kPhone, wrong, sent.phone_code_hash)), "PHONE_CODE_INVALID");
    // The sixth try carries the right code and is still refused, so the limit is applied before
    // the code can count.
    try {
        (void)sim->run(client->sign_in(kPhone, good, sent.phone_code_hash));
        FAIL() << "a sixth attempt within the hour must flood";
    } catch (const RpcError& e) {
        // name() leaves out the number and seconds() carries it.
        EXPECT_EQ(e.name(), "FLOOD_WAIT");
        EXPECT_EQ(e.seconds(), 3600);
    }
}

TEST_F(Sim, AStoredSessionReconnectsWithoutACodeAndFollowsTheHomeDc)
{
    mtproto::sim::UserSpec far;
    far.phone = "+390000000004";
    far.first_name = "Far";
    far.dc = 4;
    ASSERT_TRUE(sim->admin().add_user(far).ok());
    auto first = sim->login(far.phone);
    const auto session = first->session_string();
    const auto decoded = mtproto::decode_string_session(session);
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    EXPECT_EQ((*decoded)->dc_id, 4); // the PHONE_MIGRATE redirect never reached the caller
    EXPECT_EQ(first->connection_info().dc_id, 4);

    // The mark comes after the first login, whose own auth.sendCode would otherwise be found by
    // the loop below.
    const auto mark = sim->calls().mark();
    auto again = sim->user_client(session);
    sim->run(again->connect());
    EXPECT_TRUE(sim->run(again->is_authorized()));
    EXPECT_EQ(sim->run(again->get_me()).first_name, "Far");
    for (const auto& call : sim->calls().since(mark))
        EXPECT_NE(call.method, "auth.sendCode");
}

TEST_F(Sim, RevokedAndDuplicatedKeys)
{
    auto client = sim->login(kPhone);
    auto sessions = sim->admin().sessions(kPhone);
    ASSERT_TRUE(sessions.ok());
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().device.value("device_model", ""), "Quiverly Desktop");
    ASSERT_TRUE(sim->admin().revoke_session(sessions->front().key_id).ok());
    // For a revoked key is_authorized() answers false, while an ordinary call such as
    // get_dialogs() throws the error name.
    EXPECT_FALSE(sim->run(client->is_authorized()));
    EXPECT_EQ(outcome(client->get_dialogs(0)), "SESSION_REVOKED");

    auto other = sim->login(kPhone);
    // The list is read again because the second login added a key; back() relies on the newest
    // session standing last.
    sessions = sim->admin().sessions(kPhone);
    ASSERT_TRUE(sim->admin().duplicate_session(sessions->back().key_id).ok());
    // Unlike a revoked key, a duplicated one makes is_authorized() itself throw.
    EXPECT_EQ(outcome(other->is_authorized()), "AUTH_KEY_DUPLICATED");
    EXPECT_EQ(sim->admin().revoke_session("no-such-key").error().code, qv::ErrorCode::not_found);
}

TEST_F(Sim, LogOutEndsTheKey)
{
    auto client = sim->login(kPhone);
    // Taken before log_out(), which leaves the client's own session string empty.
    const auto session = client->session_string();
    sim->run(client->log_out());
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(client->session_string().empty());
    auto again = sim->user_client(session);
    sim->run(again->connect());
    // The saved string can still be decoded and connected, but its key no longer stands for a
    // login.
    EXPECT_FALSE(sim->run(again->is_authorized()));
}

TEST_F(Sim, AMalformedSessionStringIsRefusedByTheFactory)
{
    EXPECT_THROW((void)sim->user_client("1not-a-session"), std::invalid_argument);
}

} // namespace
