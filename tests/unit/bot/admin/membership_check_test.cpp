/*
 * Checks how a typed channel entry is turned into a reference, and how the membership check runs a
 * promotion over those references and words its result. The check blocks the test's thread while a
 * scripted promotion coroutine runs on a real Loop, reporting back through callbacks. The fixture
 * therefore starts the loop first and collects progress under a mutex. The last test replaces the
 * script with a coroutine that ends only when cancelled, and moves a fake clock from a second
 * thread to reach the time limit.
 */
#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/loop.h"
#include "bot/admin/membership_check.h"
#include "support/fake_clock.h"

namespace qv::bot::admin {
namespace {

using json = nlohmann::json;

TEST(MembershipCheck, ChannelEntriesBecomeWhatThePromotionResolves)
{
    struct Case
    {
        const char* entry;
        const char* ref;
    };

    const Case cases[] = {
        {"  ", ""},
        {"-1001234567890", "-1001234567890"},
        {"-42", "-42"},
        {"1234567890", "-1001234567890"},
        {"123456789", "-100123456789"},
        {"12345", "12345"},
        {"@canale", "@canale"},
        {"https://t.me/canale", "@canale"},
        {"HTTPS://T.ME/Canale/", "@Canale"},
        {"http://t.me/canale?start=1", "@canale"},
        {"t.me/canale", "@canale"},
        {"t.me/@canale/15", "@canale"},
        {"https://t.me/+AbCdEf", "https://t.me/+AbCdEf"},
        {"https://t.me/joinchat/AbCdEf", "https://t.me/joinchat/AbCdEf"},
        {"https://t.me/c/123/4", "https://t.me/c/123/4"},
        {"t.me/+AbCdEf", "https://t.me/+AbCdEf"},
        {"t.me/c/123/4", "https://t.me/c/123/4"},
        {"nome canale", "nome canale"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(membership_channel_backend_ref(c.entry), c.ref) << c.entry;
}

/// A promotion that answers the rows given, reporting each channel, on the loop.
struct FakePromotion
{
    // Returned in this order whatever channels are asked for, so a test must supply as many rows
    // as it passes channels.
    std::vector<json> answers;
    std::vector<identities::ChannelRecord> seen;
    // Starts at a value that no run is expected to pass, so a promotion that never ran cannot look
    // like one given a delay.
    int delay_ms = -1;

    // The returned function holds a pointer to this object, which must outlive the run. A
    // coroutine lambda keeps its captures in the lambda object and not in the coroutine's frame,
    // so the function must also live until the task ends; the by-value parameters are copied into
    // the frame.
    PromoteChannels fn()
    {
        return [this](std::vector<identities::ChannelRecord> channels,
                      identities::PromotionOptions options) -> mtproto::Task<identities::PromotionResult> {
            seen = channels;
            delay_ms = options.request_delay_ms;
            if (options.callbacks.status)
                options.callbacks.status("Preparo nomina bot amministratori...");
            identities::PromotionResult result;
            int done = 0;
            for (const auto& row : answers) {
                result.rows.push_back(row);
                if (options.callbacks.progress)
                    options.callbacks.progress(++done, static_cast<int>(answers.size()), row);
            }
            co_return result;
        };
    }
};

// Status and detail are always present, as empty strings when not given, so the check has to treat
// an empty text like a missing one.
json row(const std::string& title, bool ok, const std::string& status = {}, const std::string& detail = {})
{
    return json{{"ok", ok},
                {"channel_title", title},
                {"channel_id", "-100" + title},
                {"status", status},
                {"detail", detail}};
}

class MembershipCheckRun : public ::testing::Test
{
protected:
    MembershipCheckRun() { m_loop->start(); }

    // Blocks until the check ends, so the tests read seen and m_progress only afterwards. The
    // callback locks because progress is reported from the promotion, which runs on the loop and
    // not on the test's thread.
    MembershipCheckResult run(const std::vector<std::string>& channels, MembershipCheckOptions options = {})
    {
        return run_membership_check(
            m_loop,
            true,
            "123:TOKEN",
            channels,
            m_promotion.fn(),
            [this](int done, int total, const std::string& message) {
                std::lock_guard lock(m_mutex);
                m_progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + message);
            },
            options);
    }

    std::shared_ptr<Loop> m_loop = std::make_shared<Loop>("membership-check-test");
    FakePromotion m_promotion;
    std::mutex m_mutex;
    std::vector<std::string> m_progress;
};

TEST_F(MembershipCheckRun, RefusalsAndEmptyLists)
{
    // Without a loop, or with the client flag false, the check refuses with the same message. The
    // trailing {} is an empty progress callback, which is accepted.
    EXPECT_EQ(run_membership_check(nullptr, true, "t", {"@a"}, m_promotion.fn(), {}).message,
              "Client Telegram non disponibile: effettua il login e salva di nuovo.");
    EXPECT_EQ(run_membership_check(m_loop, false, "t", {"@a"}, m_promotion.fn(), {}).message,
              "Client Telegram non disponibile: effettua il login e salva di nuovo.");
    const auto no_token = run_membership_check(m_loop, true, "  ", {"@a"}, m_promotion.fn(), {});
    EXPECT_FALSE(no_token.ok);
    EXPECT_EQ(no_token.message, "Bot token non disponibile.");
    // Nothing to verify is a success and not a refusal. A list with only blank entries succeeds
    // too, but with its own message.
    const auto none = run({});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message, "Nessun canale obbligatorio da verificare.");
    const auto blank = run({" ", ""});
    EXPECT_TRUE(blank.ok);
    EXPECT_EQ(blank.message, "Nessun canale obbligatorio valido da verificare.");
    // None of the five calls above handed a channel to the promotion.
    EXPECT_TRUE(m_promotion.seen.empty());
}

TEST_F(MembershipCheckRun, AllPromotedReportsEveryChannel)
{
    m_promotion.answers = {row("Uno", true, "nominato admin"), row("Due", true, "gia' admin")};
    const auto result = run({"https://t.me/uno", "2000000000"});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "Verifica completata: bot amministratore valido su 2/2 canali.");
    ASSERT_EQ(m_promotion.seen.size(), 2u);
    // The reference is the converted entry while the title keeps what was typed. The ten digits of
    // 2000000000 become -1002000000000 by the same rule as in the table above.
    EXPECT_EQ(m_promotion.seen[0].channel_id, "@uno");
    EXPECT_EQ(m_promotion.seen[0].title, "https://t.me/uno");
    EXPECT_EQ(m_promotion.seen[1].channel_id, "-1002000000000");
    EXPECT_EQ(m_promotion.seen[1].library_ref, "bot_required_membership");
    EXPECT_EQ(m_promotion.delay_ms, 200);
    // A status text carries no count, so it is reported as 0 of the total; the channel rows then
    // count up from 1.
    EXPECT_EQ(m_progress,
              (std::vector<std::string>{"0/2 Preparo nomina bot amministratori...",
                                        "1/2 Uno: nominato admin",
                                        "2/2 Due: gia' admin"}));
}

TEST_F(MembershipCheckRun, SixFailuresOfEightListFourAndCountTheRest)
{
    // Six rows fail, and each tries another source for the reason: B has both texts and shows the
    // detail, C falls back to the status, D has neither and gets the generic text, F has only a
    // detail. G and H come after the four that are listed, hence "altri 2".
    m_promotion.answers = {row("A", true),
                           row("B", false, "nomina fallita", "Il bot non e' membro"),
                           row("C", false, "canale non risolto"),
                           row("D", false),
                           row("E", true),
                           row("F", false, "", "permessi insufficienti"),
                           row("G", false, "x"),
                           row("H", false, "y")};
    const auto result = run({"@a", "@b", "@c", "@d", "@e", "@f", "@g", "@h"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              "Verifica completata con errori: 2/8 canali OK.\n"
              "B: Il bot non e' membro\n"
              "C: canale non risolto\n"
              "D: errore sconosciuto\n"
              "F: permessi insufficienti\n"
              "... altri 2");
}

TEST_F(MembershipCheckRun, APromotionThatNeverEndsIsCancelledAtTheBoundOnTheClock)
{
    FakeClock clock;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> waiting{false};
    // Polls cancel() every 5 ms of real time and never ends by itself. The waiting flag shows that
    // the promotion is running, so the clock is not moved before that.
    PromoteChannels endless =
        [&](std::vector<identities::ChannelRecord>,
            identities::PromotionOptions options) -> mtproto::Task<identities::PromotionResult> {
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        while (!options.cancel()) {
            waiting = true;
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(boost::asio::use_awaitable);
        }
        cancelled = true;
        co_return identities::PromotionResult{};
    };
    MembershipCheckOptions options;
    options.clock = &clock;
    // The check blocks the test's own thread, so time has to be moved from another one.
    std::thread advance([&] {
        while (!waiting.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Two channels: 2 × 60 s + 30 s. Just short of it the check goes on.
        clock.advance(std::chrono::seconds(149));
        // Real time for about ten polls, enough for a cancel that came too early to show. The next
        // second makes exactly 150, which already counts as expired.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(cancelled.load());
        clock.advance(std::chrono::seconds(1));
    });
    const auto result = run_membership_check(m_loop, true, "123:TOKEN", {"@a", "@b"}, endless, {}, options);
    // The thread uses the clock and the flags by reference, so it must end before they go out of
    // scope.
    advance.join();
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Verifica canali interrotta: tempo scaduto");
}

} // namespace
} // namespace qv::bot::admin
