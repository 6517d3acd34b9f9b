#include "bot/delivery/stars/admin_reads.h"

#include <algorithm>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "bot/delivery/stars/stars_api.h"

namespace qv::bot::stars {
namespace {

log::Logger& plog()
{
    static auto logger = log::get("bot.payments");
    return *logger;
}

std::int64_t number_of(const nlohmann::json& value)
{
    if (value.is_number() || value.is_string())
        return pyforms::safe_int(value, 0);
    return 0;
}

std::string text_of(const nlohmann::json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

StarAmount normalize_star_amount(const nlohmann::json& value)
{
    StarAmount out;
    out.raw = value;
    if (value.is_number()) {
        out.amount = number_of(value);
        return out;
    }
    if (!value.is_object())
        return out;
    for (const char* key : {"amount", "stars", "total_amount"})
        if (const auto it = value.find(key); it != value.end() && !it->is_null()) {
            out.amount = number_of(*it);
            break;
        }
    if (const auto it = value.find("nanostar_amount"); it != value.end())
        out.nanostar_amount = number_of(*it);
    return out;
}

ReadResult<StarAmount> get_my_star_balance_sync(botapi::Client& client, std::string_view token)
{
    try {
        StarsBotApi api(client, token);
        const auto answer = api.request_sync("getMyStarBalance", nlohmann::json::object());
        return {true, normalize_star_amount(answer.value("result", nlohmann::json())), {}};
    } catch (const std::exception& e) {
        const std::string error = redact_bot_api_text(e.what());
        plog().warn("Lettura saldo Stars fallita: {}", error);
        return {false, StarAmount{}, error};
    }
}

ReadResult<std::vector<nlohmann::json>> get_star_transactions_sync(botapi::Client& client,
                                                                   std::string_view token,
                                                                   std::int64_t offset,
                                                                   std::int64_t limit)
{
    const std::int64_t clamped = limit == 0 ? 10 : std::clamp<std::int64_t>(limit, 1, 100);
    try {
        StarsBotApi api(client, token);
        const auto answer =
            api.request_sync("getStarTransactions", nlohmann::json{{"offset", offset}, {"limit", clamped}});
        auto result = answer.value("result", nlohmann::json());
        if (result.is_object())
            result = result.value("transactions", nlohmann::json());
        std::vector<nlohmann::json> out;
        if (result.is_array())
            out.assign(result.begin(), result.end());
        return {true, std::move(out), {}};
    } catch (const std::exception& e) {
        const std::string error = redact_bot_api_text(e.what());
        plog().warn("Lettura transazioni Stars fallita: {}", error);
        return {false, {}, error};
    }
}

ReadResult<ChatProfile>
get_chat_profile_sync(botapi::Client& client, std::string_view token, std::int64_t chat_id)
{
    try {
        StarsBotApi api(client, token);
        const auto answer = api.request_sync("getChat", nlohmann::json{{"chat_id", chat_id}});
        const auto result = answer.value("result", nlohmann::json());
        if (!result.is_object())
            return {false, {}, "Profilo Telegram non disponibile"};
        ChatProfile profile;
        profile.id = result.contains("id") ? number_of(result["id"]) : chat_id;
        if (profile.id == 0)
            profile.id = chat_id;
        profile.first_name = text_of(result, "first_name");
        profile.last_name = text_of(result, "last_name");
        profile.username = text_of(result, "username");
        return {true, profile, {}};
    } catch (const std::exception& e) {
        const std::string error = redact_bot_api_text(e.what());
        plog().debug("Risoluzione profilo Telegram fallita per {}: {}", chat_id, error);
        return {false, {}, error};
    }
}

boost::asio::awaitable<ReadResult<StarAmount>>
get_my_star_balance(botapi::Client& client, BlockingRunner& runner, std::string token)
{
    std::function<ReadResult<StarAmount>()> read = [&client, token] {
        return get_my_star_balance_sync(client, token);
    };
    co_return co_await run_blocking<ReadResult<StarAmount>>(runner, std::move(read));
}

boost::asio::awaitable<ReadResult<std::vector<nlohmann::json>>> get_star_transactions(botapi::Client& client,
                                                                                      BlockingRunner& runner,
                                                                                      std::string token,
                                                                                      std::int64_t offset,
                                                                                      std::int64_t limit)
{
    std::function<ReadResult<std::vector<nlohmann::json>>()> read = [&client, token, offset, limit] {
        return get_star_transactions_sync(client, token, offset, limit);
    };
    co_return co_await run_blocking<ReadResult<std::vector<nlohmann::json>>>(runner, std::move(read));
}

} // namespace qv::bot::stars
