#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace botapi {
class Client;
}

namespace qv {
class BlockingRunner;
}

// The Bot API reads the users administration makes from its worker thread: the bot's Stars balance, its
// Stars transactions and a user's public profile. Blocking; they share nothing with the poller.
namespace qv::bot::stars {

struct StarAmount
{
    std::int64_t amount = 0;
    std::int64_t nanostar_amount = 0;
    nlohmann::json raw = nlohmann::json::object();
};

struct ChatProfile
{
    std::int64_t id = 0;
    std::string first_name, last_name, username;
};

template <class T> struct ReadResult
{
    bool ok = false;
    T value{};
    std::string error;
};

/// A Bot API star amount object (`amount`, else `stars`, else `total_amount`), or a plain number.
[[nodiscard]] StarAmount normalize_star_amount(const nlohmann::json& value);

[[nodiscard]] ReadResult<StarAmount> get_my_star_balance_sync(botapi::Client& client, std::string_view token);
/// `limit` clamped to 1..100, 0 giving 10.
[[nodiscard]] ReadResult<std::vector<nlohmann::json>> get_star_transactions_sync(botapi::Client& client,
                                                                                 std::string_view token,
                                                                                 std::int64_t offset = 0,
                                                                                 std::int64_t limit = 10);
[[nodiscard]] ReadResult<ChatProfile>
get_chat_profile_sync(botapi::Client& client, std::string_view token, std::int64_t chat_id);

/// The balance and transaction reads in a worker thread of `runner`, for a caller on a loop.
boost::asio::awaitable<ReadResult<StarAmount>>
get_my_star_balance(botapi::Client& client, BlockingRunner& runner, std::string token);
boost::asio::awaitable<ReadResult<std::vector<nlohmann::json>>>
get_star_transactions(botapi::Client& client,
                      BlockingRunner& runner,
                      std::string token,
                      std::int64_t offset = 0,
                      std::int64_t limit = 10);

} // namespace qv::bot::stars
