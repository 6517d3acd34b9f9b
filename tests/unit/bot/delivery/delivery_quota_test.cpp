// The daily quota: who it limits, its two refusal texts and the UTC day it counts in.

#include <chrono>

#include <gtest/gtest.h>

#include "bot/delivery/delivery_locks.h"
#include "bot/delivery/quota.h"
#include "bot/runtime/bot_config_view.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/download_stats.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace {

using namespace std::chrono_literals;
namespace bot = qv::bot;
namespace storage = qv::storage;

// Used when nothing is left for the day. The count of parts does not appear, because even a single
// one would be refused.
const std::string kLimitReached10 =
    "⭐ Limite giornaliero raggiunto\n\n"
    "Hai raggiunto il limite giornaliero di 10 download.\n"
    "Oggi hai gia' usato 10 download disponibili.\n\n"
    "⭐ Diventa Premium per scaricare contenuti grandi senza limiti giornalieri.\n"
    "Apri un ticket con /help per richiedere l'attivazione Premium.";

// Used when some units are left but fewer than the file needs: 10 - 7 = 3 available against 5
// parts.
const std::string kPremiumAdvised =
    "⭐ Premium consigliato\n\n"
    "Contenuto in alta definizione: questo file e' composto da 5 parti Telegram.\n\n"
    "Limite giornaliero: 10\n"
    "Gia' usati oggi: 7\n"
    "Disponibili ora: 3\n\n"
    "Le parti che compongono il file superano il limite disponibile.\n\n"
    "⭐ Diventa Premium per scaricare contenuti grandi senza limiti giornalieri.\n"
    "Apri un ticket con /help per richiedere l'attivazione Premium.";

class DeliveryQuota : public ::testing::Test
{
protected:
    // The members are built before this body runs, so root already exists when the tables are
    // created. EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be
    // used in a constructor.
    DeliveryQuota()
    {
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
        EXPECT_TRUE(storage::bot::create_tables().ok());
    }

    // This body runs before root is destroyed, so the cached state is reset first and the next
    // test starts from its own directory.
    ~DeliveryQuota() override
    {
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    qv::test::TempDataRoot root;
    // The counts and the checks take their day from this one clock, so a real midnight during a
    // run cannot separate them.
    qv::FakeClock clock;
};

struct QuotaCase
{
    const char* name;
    nlohmann::json role; // null: no role field
    bool enabled;
    std::int64_t limit;
    std::int64_t used;
    std::int64_t required;
    bool allowed;
    const char* title; // the refusal's first line
};

TEST_F(DeliveryQuota, RolesLimitsAndCountsDecide)
{
    // The edge is inclusive: 7 used plus 3 required is exactly 10 and passes, while 7 plus 5 is 12
    // and fails. The title depends on what is left: 3 units give the Premium advice, 0 units the
    // limit text. Roles 2 to 4 pass whatever the limit and the count.
    const QuotaCase cases[] = {
        {"role 1 within the limit", 1, true, 10, 2, 1, true, ""},
        {"role 1, 7 of 10, 5 parts", 1, true, 10, 7, 5, false, "⭐ Premium consigliato"},
        {"role 1, 7 of 10, 3 parts", 1, true, 10, 7, 3, true, ""},
        {"role 1 at 10 of 10", 1, true, 10, 10, 1, false, "⭐ Limite giornaliero raggiunto"},
        {"role 1 with limit 0", 1, true, 0, 0, 1, false, "⭐ Limite giornaliero raggiunto"},
        {"missing role counts as 1", nullptr, true, 10, 10, 1, false, "⭐ Limite giornaliero raggiunto"},
        {"unreadable role counts as 1", "x", true, 10, 10, 1, false, "⭐ Limite giornaliero raggiunto"},
        {"role 1 with the limit off", 1, false, 10, 50, 5, true, ""},
        {"role 2 over the limit", 2, true, 10, 50, 5, true, ""},
        {"role 3 with limit 0", 3, true, 0, 0, 1, true, ""},
        {"role 4 over the limit", 4, true, 10, 10, 1, true, ""},
    };
    // Each case gets a user of its own, starting at 101, so the counts of earlier cases do not add
    // up.
    std::int64_t user = 100;
    const auto day = storage::bot::download_day(clock);
    for (const auto& c : cases) {
        ++user;
        // With 0 used nothing is written, so those cases also cover a user who has no count yet.
        if (c.used > 0) {
            ASSERT_TRUE(storage::bot::increment_download_count(user, "u", day, c.used).ok());
        }
        bot::BotConfigView cfg;
        cfg.daily_download_limit_enabled = c.enabled;
        cfg.daily_download_limit = c.limit;
        nlohmann::json row = nlohmann::json::object();
        // A null role leaves the field out of the row, which is a different input from an
        // unreadable value such as "x".
        if (!c.role.is_null())
            row["role"] = c.role;
        const auto d = bot::check_daily_download_quota_now(user, row, cfg, c.required, clock);
        EXPECT_EQ(d.allowed, c.allowed) << c.name;
        EXPECT_EQ(d.required, c.required) << c.name;
        // The text is empty exactly when the delivery is allowed.
        EXPECT_EQ(d.text.empty(), c.allowed) << c.name;
        if (!c.allowed) {
            EXPECT_TRUE(d.text.starts_with(c.title)) << c.name << ": " << d.text;
        }
    }
}

TEST_F(DeliveryQuota, RefusalTextsAreExact)
{
    // The arguments are limit, used, available and required, as the second call shows against its
    // text: 10, 7, 3 and 5.
    EXPECT_EQ(bot::daily_quota_exceeded_message(10, 10, 0, 1), kLimitReached10);
    EXPECT_EQ(bot::daily_quota_exceeded_message(10, 7, 3, 5), kPremiumAdvised);

    bot::BotConfigView cfg;
    cfg.daily_download_limit_enabled = true;
    cfg.daily_download_limit = 10;
    ASSERT_TRUE(storage::bot::increment_download_count(7, "u", storage::bot::download_day(clock), 7).ok());
    // The same numbers through the stored count: 7 used is read back, 3 available is derived, and
    // the text must equal the one built directly.
    const auto d = bot::check_daily_download_quota_now(7, {{"role", 1}}, cfg, 5, clock);
    EXPECT_EQ(d.text, kPremiumAdvised);
    // A limit of 0 shows limit 0, used 0.
    cfg.daily_download_limit = 0;
    // The user still has 7 units counted today, yet the text must say 0 used, so with a zero limit
    // the stored count is not what is shown.
    const auto zero = bot::check_daily_download_quota_now(7, {{"role", 1}}, cfg, 1, clock);
    EXPECT_NE(zero.text.find("limite giornaliero di 0 download.\nOggi hai gia' usato 0 download"),
              std::string::npos)
        << zero.text;
    // Nothing to deliver still costs one unit in the test.
    EXPECT_EQ(bot::check_daily_download_quota_now(7, {{"role", 2}}, cfg, 0, clock).required, 1);
}

TEST_F(DeliveryQuota, TheDayRollsOverAtMidnightUtc)
{
    using std::chrono::sys_days;
    const auto midnight = sys_days(std::chrono::year{2026} / 3 / 29);
    // Two seconds apart, one on each side of midnight UTC, so only the date can explain the
    // different results.
    qv::FakeClock before(midnight - 1s);
    qv::FakeClock after(midnight + 1s);
    EXPECT_EQ(storage::bot::download_day(before), "2026-03-28");
    EXPECT_EQ(storage::bot::download_day(after), "2026-03-29");

    bot::BotConfigView cfg;
    cfg.daily_download_limit_enabled = true;
    cfg.daily_download_limit = 10;
    // Uses up the whole limit on the earlier day. The check after midnight finds 0 used without
    // anything being reset, because counts are kept per day.
    ASSERT_TRUE(storage::bot::increment_download_count(9, "u", storage::bot::download_day(before), 10).ok());
    const auto late = bot::check_daily_download_quota_now(9, {{"role", 1}}, cfg, 1, before);
    EXPECT_FALSE(late.allowed);
    EXPECT_EQ(late.used, 10);
    const auto early = bot::check_daily_download_quota_now(9, {{"role", 1}}, cfg, 1, after);
    EXPECT_TRUE(early.allowed);
    EXPECT_EQ(early.used, 0);
    EXPECT_EQ(early.day, "2026-03-29");
}

// Time is passed in as seconds, so an idle hour is tested without waiting.
TEST(DeliveryLocks, PrunedWhenIdleAndFree)
{
    bot::DeliveryLocks locks;
    auto held = locks.lock_for(1, 0.0);
    auto guard = held->try_lock();
    ASSERT_TRUE(guard.owns_lock());
    (void)locks.lock_for(2, 0.0);
    (void)locks.lock_for(3, 3000.0);
    // Without this the handle would still refer to the lock, and the test could not tell whether
    // the guard alone is enough to keep it.
    held.reset(); // the guard alone keeps user 1's lock busy
    locks.prune(3700.0);
    // 2 was idle for more than an hour; 1 is held; 3 was used 700 s ago.
    EXPECT_EQ(locks.size(), 2U);
    // Still locked, so this is the same lock and not a fresh one. The call also renews its last
    // use to 3700.
    EXPECT_TRUE(locks.lock_for(1, 3700.0)->locked());
    guard.unlock();
    // User 1 was last used at 3700, so at 8000 it has been idle for 4300 s, over the hour, and is
    // now free. User 3 has been idle for 5000 s, so both go.
    locks.prune(8000.0);
    EXPECT_EQ(locks.size(), 0U);

    // Above 2048 locks a request prunes the idle locks of others, never its own.
    for (std::int64_t u = 1; u <= 2049; ++u)
        (void)locks.lock_for(u, 0.0);
    // The last request already went above 2048, but every lock was used at time 0 and none was
    // idle long enough to be dropped.
    EXPECT_EQ(locks.size(), 2049U);
    (void)locks.lock_for(5, 4000.0);
    // At 4000 the other 2048 locks are over an hour idle and go. User 5's lock was just as old but
    // is the one being asked for, so it stays.
    EXPECT_EQ(locks.size(), 1U);
    EXPECT_FALSE(locks.lock_for(5, 4000.0)->locked());
}

} // namespace
