#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {
class Clock;
}

// The daily download quota: one unit per delivered Telegram message, counted per user and UTC day; only
// normal users (role 1) are limited, and only while the configuration's limit is on.
namespace qv::bot {

struct BotConfigView;

/// A user row's role: 1 normal, 2 Premium, 3 moderator, 4 admin; missing or unreadable counts as 1.
[[nodiscard]] int delivery_user_role(const nlohmann::json& user);
/// Whether the quota limits this user (role 1 and the limit enabled).
[[nodiscard]] bool quota_applies(const nlohmann::json& user, const BotConfigView& cfg);

/// The refusal text: "Limite giornaliero raggiunto" when nothing remains, else "Premium consigliato".
[[nodiscard]] std::string daily_quota_exceeded_message(std::int64_t limit,
                                                       std::int64_t used,
                                                       std::int64_t remaining,
                                                       std::int64_t required);

struct QuotaDecision
{
    bool allowed = true;
    std::int64_t required = 1;
    /// The refusal text; empty when allowed.
    std::string text;
    bool applies = false;
    std::int64_t used = 0;
    std::int64_t limit = 0;
    std::int64_t remaining = 0;
    std::string day;
};

/// The quota test for `required` units (at least 1) on the day of `clock`; reads the daily counter only
/// when the quota applies. Blocking (run through db_call); a failing read throws.
[[nodiscard]] QuotaDecision check_daily_download_quota_now(std::int64_t user_id,
                                                           const nlohmann::json& user,
                                                           const BotConfigView& cfg,
                                                           std::int64_t required,
                                                           const Clock& clock);

} // namespace qv::bot
