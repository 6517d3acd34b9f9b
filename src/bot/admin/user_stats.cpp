/*
 * Counts a scope's bot users: from the users table when the key is empty, else from that bot's
 * bot_user_access rows. The member counts and the Premium sums share one SQLite transaction, so
 * they describe the same moment. The stream figures come afterwards, outside it, and their failure
 * sets a flag instead of losing the rest. Expiry limits are bound as texts in the order of the
 * question marks, so the SQL built here and the parameter lists must change together.
 */
#include "bot/admin/user_stats.h"

#include <ctime>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/python_forms.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/download_stats.h"
#include "storage/sqlite/connection.h"

namespace qv::bot::admin {
namespace {

namespace sb = storage::bot;

// Binds the parameters from index 1, as SQLite numbers them, and turns both a missing row and a
// NULL into 0.
std::int64_t
count_of(storage::sqlite::Database& db, const std::string& sql, const std::vector<std::string>& params)
{
    SQLite::Statement query(db, sql);
    int index = 1;
    for (const auto& p : params)
        query.bind(index++, p);
    return query.executeStep() && !query.getColumn(0).isNull() ? query.getColumn(0).getInt64() : 0;
}

// Not lifetime, an expiry later than `now` and at most `until` (the two texts bound in that order).
constexpr const char* kExpiring =
    "COALESCE(%lifetime%,0)=0 AND %exp% IS NOT NULL AND %exp% > ? AND %exp% <= ?";

// Builds four sums, read later by position: timed and still active, first expiry window, lifetime,
// second window. The column names are filled in so that the same text serves the plain table and
// the join with its "u." prefix. A missing or empty expiry counts as active but falls in neither
// window.
std::string premium_sums(const std::string& lifetime, const std::string& exp)
{
    auto fill = [&](std::string text) {
        for (const auto& [key, value] : {std::pair{std::string("%lifetime%"), lifetime}, {"%exp%", exp}}) {
            // Searches from the start after each replacement, which ends only because no value
            // contains its own placeholder.
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, key.size(), value);
        }
        return text;
    };
    return fill(
        "SELECT SUM(CASE WHEN COALESCE(%lifetime%,0)=0 AND (%exp% IS NULL OR %exp% = '' OR %exp% > ?) "
        "THEN 1 ELSE 0 END), SUM(CASE WHEN " +
        std::string(kExpiring) +
        " THEN 1 ELSE 0 END), SUM(CASE WHEN COALESCE(%lifetime%,0)=1 THEN 1 "
        "ELSE 0 END), SUM(CASE WHEN " +
        kExpiring + " THEN 1 ELSE 0 END)");
}

} // namespace

std::string local_date_text(std::chrono::system_clock::time_point now)
{
    // localtime_r fills the caller's own buffer, so threads do not share a result; tm counts years
    // from 1900 and months from 0.
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Result<UserStats>
read_user_stats(const std::string& key, std::chrono::system_clock::time_point now, const std::string& today)
{
    if (auto ready = sb::create_tables(); !ready.ok())
        return ready.error();
    auto opened = sb::connect_bot_db();
    if (!opened.ok())
        return opened.error();
    auto db = std::move(opened).value();
    UserStats stats;
    const std::string now_text = pyforms::iso_auto(now);
    const std::string in_24h = pyforms::iso_auto(now + std::chrono::hours(24));
    const std::string in_7d = pyforms::iso_auto(now + std::chrono::days(7));
    try {
        SQLite::Transaction read(*db);
        std::string premium;
        std::vector<std::string> premium_params;
        if (key.empty()) {
            stats.banned = count_of(*db, "SELECT COUNT(*) FROM users WHERE banned=1", {});
            stats.waiting = count_of(*db, "SELECT COUNT(*) FROM users WHERE status=0 AND banned=0", {});
            stats.accepted = count_of(*db, "SELECT COUNT(*) FROM users WHERE status=1 AND banned=0", {});
            premium = premium_sums("premium_lifetime", "premium_expires_at") +
                      " FROM users WHERE status=1 AND banned=0 AND role=2";
            // The first sum takes now, the second now and 24 hours, the fourth now and 7 days;
            // lifetime takes none. An expiry 3 hours ahead is therefore counted in both windows.
            premium_params = {now_text, now_text, in_24h, now_text, in_7d};
            stats.today = count_of(
                *db, "SELECT COUNT(*) FROM users WHERE status=1 AND banned=0 AND DATE(joined_at)=?", {today});
        } else {
            const std::string access = "SELECT COUNT(*) FROM bot_user_access WHERE bot_key=? AND ";
            stats.banned = count_of(*db, access + "banned=1", {key});
            stats.waiting = count_of(*db, access + "status=0 AND banned=0", {key});
            stats.accepted = count_of(*db, access + "status=1 AND banned=0", {key});
            // Status and ban come from the bot's access row, while role and expiry belong to the
            // user and hold for all bots.
            premium = premium_sums("u.premium_lifetime", "u.premium_expires_at") +
                      " FROM users u JOIN bot_user_access a ON a.telegram_id=u.telegram_id WHERE a.bot_key=? "
                      "AND COALESCE(a.status,0)=1 AND COALESCE(a.banned,0)=0 AND COALESCE(u.role,1)=2";
            // The key goes last because the WHERE mark follows the five in the SELECT.
            premium_params = {now_text, now_text, in_24h, now_text, in_7d, key};
            stats.today =
                count_of(*db, access + "status=1 AND banned=0 AND DATE(approved_at)=?", {key, today});
        }
        SQLite::Statement sums(*db, premium);
        int index = 1;
        for (const auto& p : premium_params)
            sums.bind(index++, p);
        if (sums.executeStep()) {
            // SUM over no matching rows is NULL, not 0, so an empty scope needs this test.
            auto at = [&](int c) {
                return sums.getColumn(c).isNull() ? 0 : sums.getColumn(c).getInt64();
            };
            stats.premium_timed_active = at(0);
            stats.expiring_24h = at(1);
            stats.lifetime = at(2);
            stats.expiring_7d = at(3);
        }
        read.commit();
    } catch (const std::exception& e) {
        return Error(storage::sqlite::is_busy_error(e) ? ErrorCode::busy : ErrorCode::database, e.what());
    }
    // Gives up this connection before the stream summary does its own database work.
    db.reset();
    auto summary = sb::stream_stats_summary();
    if (summary.ok()) {
        stats.streams = summary.value().value("streams", std::int64_t{0});
        stats.stream_users = summary.value().value("users", std::int64_t{0});
    } else {
        stats.streams_failed = true;
    }
    return stats;
}

} // namespace qv::bot::admin
