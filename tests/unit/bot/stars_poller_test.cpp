// The Stars poller on virtual time against a scripted Bot API and a real bot database: its waits, when
// it confirms an update, the pre-checkout checks and a payment applied once.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <deque>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "bot/delivery/stars/payload.h"
#include "bot/delivery/stars/poller.h"
#include "bot/delivery/stars/stars_api.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/payments.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace {

namespace asio = boost::asio;
namespace sb = qv::storage::bot;
namespace stars = qv::bot::stars;
using nlohmann::json;
using namespace std::chrono_literals;

// The tests run the real polling loop on a fake clock, with a scripted Bot API on one side and a
// bot database in a temporary folder on the other. A test queues updates or failures, calls run,
// and then compares what the API recorded, what the callbacks collected and what the tables hold.
// The scripted API sets the stop event once its queue is empty, and that ends the loop. The event
// stays set, so a test that runs the loop again must clear it first.
const std::string kToken = "123456:ABCdefGhIJKlmNoPQRsTUVwxyZ0123456789";
constexpr std::int64_t kAnna = 1001, kCarla = 1002;

/// Telegram's side: updates stay queued until an offset above them is asked for; scripted failures come
/// first, one per call. Once nothing is left it sets the stop event, so the loop ends.
class ScriptedApi final : public stars::StarsUpdatesApi
{
public:
    ScriptedApi(qv::FakeClock& clock, qv::AsyncEvent& stop)
        : m_clock(clock)
        , m_stop(stop)
    {}

    asio::awaitable<json> get_updates(std::int64_t offset, int) override
    {
        // The time and the offset are noted before a failure can be thrown, so failed calls count
        // in both lists.
        calls.push_back(std::chrono::duration<double>(m_clock.steady_now() - m_start).count());
        offsets.push_back(offset);
        if (!failures.empty()) {
            // A failure is thrown before the queue is touched, so the updates are still there for
            // the next call.
            auto failure = failures.front();
            failures.pop_front();
            throw failure;
        }
        // Asking for an offset confirms what lies below it: offset 6 removes update 5 and keeps
        // update 6.
        std::erase_if(queue, [&](const json& u) { return u["update_id"].get<std::int64_t>() < offset; });
        if (queue.empty()) {
            // This happens on the call after the last update was confirmed, so a script's final
            // offset is one above its last update id.
            m_stop.set();
            co_return json::array();
        }
        co_return json(queue);
    }

    asio::awaitable<void> answer_pre_checkout_query(std::string id, bool ok, std::string error) override
    {
        answers.push_back({id, ok, error});
        co_return;
    }

    struct Answer
    {
        std::string id;
        bool ok = false;
        std::string error;
    };

    std::deque<stars::BotApiError> failures;
    std::vector<json> queue;
    // Seconds of virtual time since the API was built; the gap between two neighbours is the wait
    // the loop chose.
    std::vector<double> calls;
    std::vector<std::int64_t> offsets;
    std::vector<Answer> answers;

private:
    qv::FakeClock& m_clock;
    qv::AsyncEvent& m_stop;
    // Must stay below m_clock, since members are initialised in the order of their declaration and
    // this one reads the clock.
    std::chrono::steady_clock::time_point m_start = m_clock.steady_now();
};

// Gives each test two plans on sale, two approved users and the recorders for the loop's
// callbacks. The constructor body runs after the members are built, so the temporary folder exists
// before the tables are created.
class StarsPoller : public ::testing::Test
{
protected:
    StarsPoller()
    {
        // The path and schema state is reset before the tables are made and again at the end, so
        // no test works with what another one left behind.
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
        // The plan gives 30 days for 50 stars. The seventh value is the enabled flag, which the
        // pre-checkout table later turns off for the other plan.
        EXPECT_TRUE(
            sb::upsert_payment_product({"premium_1m", "1 mese", "premium", 30, false, 50, true, 1, 0, ""})
                .ok());
        EXPECT_TRUE(
            sb::upsert_payment_product({"premium_3m", "3 mesi", "premium", 90, false, 120, true, 2, 0, ""})
                .ok());
        user(kAnna, 1, 0);
        user(kCarla, 1, 0);
    }

    ~StarsPoller() override
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    static void sql(const std::string& statement)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(statement);
    }

    // Values come back as text, so numbers are compared as "1" or "2".
    static std::string one(const std::string& query_text)
    {
        auto db = sb::connect_bot_db();
        EXPECT_TRUE(db.ok());
        SQLite::Statement query(*db.value(), query_text);
        // A missing row and a NULL column give the same "<null>", so a test that needs the row
        // must check another column too.
        if (!query.executeStep() || query.getColumn(0).isNull())
            return "<null>";
        return query.getColumn(0).getString();
    }

    static void user(std::int64_t id, int status, int banned)
    {
        // Calling this again for the same id replaces the row, which is how a test bans a user.
        // Everyone starts with role 1, and a credited premium plan shows as role 2.
        sql("INSERT OR REPLACE INTO users (telegram_id, first_name, status, banned, request_date, role) "
            "VALUES (" +
            std::to_string(id) + ", 'u', " + std::to_string(status) + ", " + std::to_string(banned) +
            ", 'd', 1)");
    }

    /// A pending payment of `user` for `code`, as an invoice leaves it.
    static std::string invoice(std::int64_t user_id, const std::string& code, std::int64_t stars)
    {
        // The nonce is new each time, so two invoices of one user for the same plan are separate
        // payments with separate payloads.
        const auto payload = stars::build_payload(kToken, user_id, code);
        EXPECT_TRUE(sb::create_pending_payment(user_id, code, payload, stars).ok());
        return payload;
    }

    static json
    pre_checkout(std::int64_t update_id, const std::string& payload, std::int64_t from, std::int64_t amount)
    {
        // The payer in "from" is independent of the user signed into the payload, so a test can
        // let the two differ. The query id is "q" plus the update id, which tells the answers
        // apart.
        return json{{"update_id", update_id},
                    {"pre_checkout_query",
                     {{"id", "q" + std::to_string(update_id)},
                      {"from", {{"id", from}, {"first_name", "x"}}},
                      {"currency", "XTR"},
                      {"total_amount", amount},
                      {"invoice_payload", payload}}}};
    }

    static json
    paid(std::int64_t update_id, const std::string& payload, std::int64_t from, std::int64_t amount)
    {
        // The charge id follows the update id, so two updates for one payload look like two
        // different charges. A repeat can then be recognised only by its payload.
        return json{{"update_id", update_id},
                    {"message",
                     {{"message_id", 10 + update_id},
                      {"from", {{"id", from}, {"first_name", "Anna"}}},
                      {"chat", {{"id", from}, {"type", "private"}}},
                      {"successful_payment",
                       {{"currency", "XTR"},
                        {"total_amount", amount},
                        {"invoice_payload", payload},
                        {"telegram_payment_charge_id", "charge-" + std::to_string(update_id)},
                        {"provider_payment_charge_id", ""}}}}}};
    }

    /// Runs the loop until the script ends it.
    void run()
    {
        stars::PollerDeps deps;
        deps.clock = &clock;
        deps.stop = &stop;
        deps.api = &api;
        deps.db = &runner;
        deps.bot_token = kToken;
        // The store is copied at each run, so a test that replaces store.complete has to do it
        // before calling run.
        deps.store = store;
        deps.on_payment_paid = [this](const sb::Row& payment,
                                      const std::string& label) -> asio::awaitable<void> {
            // Each receipt is kept as the payload, a space and the plan's label.
            receipts.push_back(payment.value("payload", std::string()) + " " + label);
            co_return;
        };
        deps.on_payment_error = [this](const std::string& message) -> asio::awaitable<void> {
            errors.push_back(message);
            co_return;
        };
        deps.on_foreign_payer = [this](const sb::Row&, std::int64_t payer) -> asio::awaitable<void> {
            foreign.push_back(payer);
            co_return;
        };
        // Shows that the loop really returned; without it, a loop still waiting when the run goes
        // idle would pass unnoticed.
        bool ended = false;
        asio::co_spawn(ioc, stars::poll_updates_loop(std::move(deps)), [&](std::exception_ptr e) {
            ended = true;
            // An exception that leaves the loop is thrown on from the handler, so it cannot be
            // mistaken for a normal end.
            if (e)
                std::rethrow_exception(e);
        });
        // Two hours of virtual time leave ample room: the longest script here waits 280 seconds in
        // all.
        qv::run_until_idle(ioc, clock, std::chrono::hours(2));
        EXPECT_TRUE(ended);
    }

    // Declared first, so the folder is there before the other members and is removed after they
    // are gone.
    qv::test::TempDataRoot root;
    asio::io_context ioc;
    qv::FakeClock clock;
    qv::AsyncEvent stop;
    qv::InlineRunner runner;
    // Keeps references to clock and stop, so both must be declared above it.
    ScriptedApi api{clock, stop};
    bool private_bot = false;
    // The lambda reads private_bot when it is called, so a test can switch the flag between runs
    // even though run copies the store.
    stars::PaymentStore store = stars::PaymentStore::bot_database([this] { return private_bot; }, "");
    std::vector<std::string> receipts, errors;
    std::vector<std::int64_t> foreign;
};

TEST_F(StarsPoller, TheWaitsGrowToAMinuteAndFollowTheBotApi)
{
    for (int i = 0; i < 8; ++i)
        api.failures.emplace_back("Bad Gateway", 502);
    // The third argument is the wait in seconds that the server asks for.
    api.failures.emplace_back("Too Many Requests: retry after 7", 429, 7);
    api.failures.emplace_back("Conflict: terminated by other getUpdates request", 409);
    api.failures.emplace_back("Bad Gateway", 502);
    run();
    std::vector<double> waits;
    for (std::size_t i = 1; i < api.calls.size(); ++i)
        waits.push_back(api.calls[i] - api.calls[i - 1]);
    // Eleven failures make twelve calls and so eleven gaps. The 502 waits double from 1 to 32 and
    // then stop at 60 instead of 64. The 429 waits its own 7 seconds and the 409 waits 30. The
    // last 502 waits 60 again, so neither of those two started the doubling afresh.
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 7, 30, 60}));
    ASSERT_EQ(errors.size(), 11U);
    EXPECT_EQ(errors[0], "Pagamenti Stars: Bad Gateway");
    // The texts handed to the error callback must not contain the bot token.
    for (const auto& e : errors)
        EXPECT_EQ(e.find(kToken), std::string::npos);
}

TEST_F(StarsPoller, TheOffsetIsStoredAfterHandlingAndADatabaseFailureIsRetried)
{
    const auto payload = invoice(kAnna, "premium_1m", 50);
    // Both updates arrive in one batch, so the loop has to confirm the first even though the
    // second fails.
    api.queue = {pre_checkout(5, payload, kAnna, 50), paid(6, payload, kAnna, 50)};
    int attempts = 0;
    // The original is kept aside before it is replaced; the wrapper calls it on the second
    // attempt.
    auto real = store.complete;
    store.complete = [&](const std::string& p, const sb::StarPayment& s) {
        // The offset of the pre-checkout is stored, the payment's is not yet.
        EXPECT_EQ(one("SELECT value FROM bot_payment_state WHERE key = 'stars_updates_offset'"), "6");
        // The first attempt fails before anything is written, so the payment is still pending when
        // the update comes back.
        if (++attempts == 1)
            throw stars::PaymentStoreError("database is locked");
        return real(p, s);
    };
    run();
    EXPECT_EQ(attempts, 2);
    ASSERT_GE(api.offsets.size(), 3U);
    EXPECT_EQ(api.offsets[0], 0);
    EXPECT_EQ(api.offsets[1], 6); // the payment is asked for again, not skipped
    // After the retry the loop asks for 7, which removes update 6, finds the queue empty and ends.
    EXPECT_EQ(api.offsets.back(), 7);
    // The database failure is followed by a wait of one second, the same first step as for a
    // failed call.
    EXPECT_EQ(api.calls[1] - api.calls[0], 1.0);
    EXPECT_EQ(one("SELECT value FROM bot_payment_state WHERE key = 'stars_updates_offset'"), "7");
    EXPECT_EQ(one("SELECT status FROM bot_payments WHERE payload = '" + payload + "'"), "paid");
    EXPECT_EQ(one("SELECT role FROM users WHERE telegram_id = " + std::to_string(kAnna)), "2");
    // The pre-checkout is answered once although its batch was interrupted, because offset 6 had
    // already confirmed it.
    ASSERT_EQ(api.answers.size(), 1U);
    EXPECT_TRUE(api.answers[0].ok);
    EXPECT_EQ(receipts, (std::vector<std::string>{payload + " 1 mese"}));
    // The stamp is what keeps a later start from sending the same receipt again.
    EXPECT_NE(one("SELECT receipt_sent_at FROM bot_payments WHERE payload = '" + payload + "'"), "<null>");
}

TEST_F(StarsPoller, AnUpdateThatFailsOtherwiseIsLoggedAndPassed)
{
    const auto payload = invoice(kAnna, "premium_1m", 50);
    api.queue = {pre_checkout(3, payload, kAnna, 50), pre_checkout(4, payload, kAnna, 50)};
    int answered = 0;

    // Passes polling through to the scripted API and makes only the first answer fail. It has to
    // outlive the loop, which holds a plain pointer to it.
    struct Failing final : stars::StarsUpdatesApi
    {
        ScriptedApi& inner;
        int& count;

        Failing(ScriptedApi& i, int& c)
            : inner(i)
            , count(c)
        {}

        asio::awaitable<json> get_updates(std::int64_t offset, int timeout) override
        {
            co_return co_await inner.get_updates(offset, timeout);
        }

        asio::awaitable<void> answer_pre_checkout_query(std::string id, bool ok, std::string error) override
        {
            if (++count == 1)
                throw stars::BotApiError("Bad Request: query is too old", 400);
            co_await inner.answer_pre_checkout_query(std::move(id), ok, std::move(error));
        }
    } failing{api, answered};

    // The dependencies are set by hand because run always uses the plain scripted API; the three
    // callbacks stay unset here.
    stars::PollerDeps deps;
    deps.clock = &clock;
    deps.stop = &stop;
    deps.api = &failing;
    deps.db = &runner;
    deps.bot_token = kToken;
    deps.store = store;
    asio::co_spawn(ioc, stars::poll_updates_loop(std::move(deps)), asio::detached);
    qv::run_until_idle(ioc, clock, std::chrono::hours(1));
    // Update 3 failed and yet the next offset is 5: unlike a PaymentStoreError, this failure does
    // not bring the update back.
    EXPECT_EQ(api.offsets, (std::vector<std::int64_t>{0, 5}));
    ASSERT_EQ(api.answers.size(), 1U);
    // The failed answer never reached the scripted API, so only the one for update 4 is recorded.
    EXPECT_EQ(api.answers[0].id, "q4");
}

TEST_F(StarsPoller, ThePreCheckoutTable)
{
    user(kCarla, 1, 1); // banned
    const std::int64_t dario = 1003;
    user(dario, 0, 0); // not approved

    struct Case
    {
        const char* what;
        json update;
        bool ok;
        bool private_bot = false;
    };

    const auto anna = invoice(kAnna, "premium_1m", 50);
    // Invoiced while the plan is still on sale; it is disabled only when its own case comes up, so
    // the other cases are not affected.
    const auto disabled = invoice(kAnna, "premium_3m", 120);
    const auto paid_one = invoice(kAnna, "premium_1m", 50);
    // Completed directly in storage, so the later query meets a payment that is already paid.
    ASSERT_TRUE(sb::complete_star_payment(paid_one, {"charge-x", "", 50, "{}", {}}).ok());
    const auto carla = invoice(kCarla, "premium_1m", 50);
    const auto darios = invoice(dario, "premium_1m", 50);
    auto tampered = anna;
    // Both codes have ten characters, so only the product changes and the old signature stays in
    // place.
    tampered.replace(tampered.find("premium_1m"), 10, "premium_3m");
    // The update ids rise from case to case because the runs share one database with its stored
    // offset, and the scripted API drops updates below the offset asked for. Dario's invoice
    // appears twice with only the bot's privacy changed, so that setting alone decides between the
    // two results.
    std::vector<Case> cases{
        {"valid", pre_checkout(1, anna, kAnna, 50), true},
        {"tampered", pre_checkout(2, tampered, kAnna, 50), false},
        {"wrong amount", pre_checkout(3, anna, kAnna, 49), false},
        {"paid payment", pre_checkout(4, paid_one, kAnna, 50), false},
        {"another payer", pre_checkout(5, anna, dario, 50), false},
        {"banned payer", pre_checkout(6, carla, kCarla, 50), false},
        {"unapproved payer of a public bot", pre_checkout(7, darios, dario, 50), true},
        {"unapproved payer of a private bot", pre_checkout(8, darios, dario, 50), false, true},
        {"disabled product", pre_checkout(9, disabled, kAnna, 120), false},
    };
    for (auto& c : cases) {
        if (std::string(c.what) == "disabled product") {
            ASSERT_TRUE(sb::upsert_payment_product(
                            {"premium_3m", "3 mesi", "premium", 90, false, 120, false, 2, 0, ""})
                            .ok());
        }
        private_bot = c.private_bot;
        api.answers.clear();
        api.queue = {c.update};
        // The previous run left the event set, and the next loop would find it so.
        stop.clear();
        run();
        // A refusal must be sent as an answer too; silence would fail here.
        ASSERT_EQ(api.answers.size(), 1U) << c.what;
        EXPECT_EQ(api.answers[0].ok, c.ok) << c.what;
        // The refusals in the table all carry the same text, whatever check failed.
        EXPECT_EQ(api.answers[0].error, c.ok ? "" : stars::kPreCheckoutRefused) << c.what;
    }
    // Nothing of this was credited.
    EXPECT_EQ(one("SELECT role FROM users WHERE telegram_id = " + std::to_string(kCarla)), "1");
    EXPECT_EQ(one("SELECT banned FROM users WHERE telegram_id = " + std::to_string(kCarla)), "1");
}

TEST_F(StarsPoller, ASecondPaymentOfOnePayloadActivatesNothing)
{
    const auto payload = invoice(kAnna, "premium_1m", 50);
    // The two charges have different ids but share a payload, so the second must be recognised by
    // the payment it names.
    api.queue = {paid(1, payload, kAnna, 50), paid(2, payload, kAnna, 50)};
    run();
    EXPECT_EQ(receipts.size(), 1U);
    EXPECT_EQ(
        one("SELECT COUNT(*) FROM bot_wallet_ledger WHERE payment_id = (SELECT id FROM bot_payments WHERE "
            "payload = '" +
            payload + "')"),
        "1");
    // Kept to compare after the third charge: a second activation would move the expiry date.
    const auto expiry =
        one("SELECT premium_expires_at FROM users WHERE telegram_id = " + std::to_string(kAnna));
    // A restart sends nothing again: the receipt is stamped.
    api.queue = {paid(3, payload, kAnna, 50)};
    stop.clear();
    run();
    EXPECT_EQ(receipts.size(), 1U);
    EXPECT_EQ(one("SELECT premium_expires_at FROM users WHERE telegram_id = " + std::to_string(kAnna)),
              expiry);
}

TEST_F(StarsPoller, APaymentBySomeoneElseIsNotCredited)
{
    const auto payload = invoice(kAnna, "premium_1m", 50);
    api.queue = {paid(1, payload, kCarla, 50)};
    run();
    // The payload is genuine and its amount is right; only the payer differs from the user it was
    // made for.
    EXPECT_EQ(foreign, (std::vector<std::int64_t>{kCarla}));
    EXPECT_TRUE(receipts.empty());
    // The payment stays open and Anna is not marked as having paid.
    EXPECT_EQ(one("SELECT status FROM bot_payments WHERE payload = '" + payload + "'"), "pending");
    EXPECT_EQ(one("SELECT role FROM users WHERE telegram_id = " + std::to_string(kCarla)), "1");
}

TEST_F(StarsPoller, AReceiptLostInACrashIsSentAtTheStart)
{
    const auto payload = invoice(kAnna, "premium_1m", 50);
    // Completing the payment in storage, outside the loop, leaves it paid with no receipt sent, as
    // a crash between the two steps would.
    ASSERT_TRUE(sb::complete_star_payment(payload, {"charge-x", "", 50, "{}", {}}).ok());
    // No update is queued, so the receipt can come only from the loop's work on payments already
    // stored.
    run();
    EXPECT_EQ(receipts, (std::vector<std::string>{payload + " 1 mese"}));
    stop.clear();
    run();
    EXPECT_EQ(receipts.size(), 1U);
}

TEST(StarsRedaction, TokensLeaveNoText)
{
    // In a request path the word "bot" stays and only the token is replaced.
    EXPECT_EQ(stars::redact_bot_api_text("POST https://api.telegram.org/bot" + kToken + "/getUpdates failed"),
              "POST https://api.telegram.org/bot***/getUpdates failed");
    // In running text a "bot" joined to the token goes with it, and a bare token is replaced too.
    EXPECT_EQ(stars::redact_bot_api_text("token bot" + kToken + " and " + kToken), "token *** and ***");
    // Digits and a colon alone do not make a token, so ordinary error texts stay readable.
    EXPECT_EQ(stars::redact_bot_api_text("Bad Request: 12: short"), "Bad Request: 12: short");
}

} // namespace
