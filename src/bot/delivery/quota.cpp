/*
 * Decides whether a delivery of a given number of parts fits into a user's day, and writes the
 * refusal text when it does not. Role and configuration are tested first, then the limit itself,
 * and the day's counter is read last, so exempt users cost no read. The counter is only read here,
 * not raised.
 */
#include "bot/delivery/quota.h"

#include <algorithm>
#include <stdexcept>

#include "base/python_forms.h"
#include "bot/runtime/bot_config_view.h"
#include "storage/bot/download_stats.h"

namespace qv::bot {
namespace {

constexpr const char* kPremiumTail =
    "⭐ Diventa Premium per scaricare contenuti grandi senza limiti giornalieri.\n"
    "Apri un ticket con /help per richiedere l'attivazione Premium.";

std::string n(std::int64_t value)
{
    return std::to_string(value);
}

} // namespace

int delivery_user_role(const nlohmann::json& user)
{
    if (!user.is_object())
        return 1;
    const auto it = user.find("role");
    if (it == user.end())
        return 1;
    const auto role = pyforms::safe_int(*it, 1);
    // A role outside 1 to 4, such as 0 or 7, falls back to 1, so a bad value leaves the user
    // limited instead of exempt. The range is tested before the cast to int.
    return role < 1 || role > 4 ? 1 : static_cast<int>(role);
}

bool quota_applies(const nlohmann::json& user, const BotConfigView& cfg)
{
    return cfg.daily_download_limit_enabled && delivery_user_role(user) == 1;
}

std::string daily_quota_exceeded_message(std::int64_t limit,
                                         std::int64_t used,
                                         std::int64_t remaining,
                                         std::int64_t required)
{
    std::string title, body;
    // With limit 10 and 8 used, a file of 3 parts gets the second text, since 2 units remain; with
    // 10 used it gets the first.
    if (remaining <= 0) {
        title = "Limite giornaliero raggiunto";
        body = "Hai raggiunto il limite giornaliero di " + n(limit) + " download.\nOggi hai gia' usato " +
               n(used) + " download disponibili.";
    } else {
        title = "Premium consigliato";
        body = "Contenuto in alta definizione: questo file e' composto da " + n(required) +
               " parti Telegram.\n\nLimite giornaliero: " + n(limit) + "\nGia' usati oggi: " + n(used) +
               "\nDisponibili ora: " + n(remaining) +
               "\n\nLe parti che compongono il file superano il limite disponibile.";
    }
    return "⭐ " + title + "\n\n" + body + "\n\n" + kPremiumTail;
}

QuotaDecision check_daily_download_quota_now(std::int64_t user_id,
                                             const nlohmann::json& user,
                                             const BotConfigView& cfg,
                                             std::int64_t required,
                                             const Clock& clock)
{
    QuotaDecision d;
    d.required = std::max<std::int64_t>(1, required);
    d.limit = cfg.daily_download_limit;
    d.day = storage::bot::download_day(clock);
    d.applies = quota_applies(user, cfg);
    // For an exempt user, used and remaining stay 0 because nothing was read; they do not mean
    // that the quota is spent.
    if (!d.applies)
        return d;
    // A limit of 0 or below refuses every delivery instead of lifting the quota, and a negative
    // one is reported as 0.
    if (d.limit <= 0) {
        d.allowed = false;
        d.limit = 0;
        d.text = daily_quota_exceeded_message(0, 0, 0, d.required);
        return d;
    }
    auto used = storage::bot::get_download_count(user_id, d.day);
    if (!used.ok())
        throw std::runtime_error(used.error().message);
    d.used = used.value();
    // The count can exceed the limit, for example after the limit is lowered: limit 5 with 7 used
    // gives 0, not -2.
    d.remaining = std::max<std::int64_t>(0, d.limit - d.used);
    // An exact fit passes: with 3 remaining, 3 parts are allowed and 4 are refused as a whole.
    if (d.required > d.remaining) {
        d.allowed = false;
        d.text = daily_quota_exceeded_message(d.limit, d.used, d.remaining, d.required);
    }
    return d;
}

} // namespace qv::bot
