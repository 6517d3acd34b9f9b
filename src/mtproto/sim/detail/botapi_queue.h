#pragma once

// Internal to the simulator: the Bot API's update queue and object forms, shared by the face and Admin.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "mtproto/sim/detail/server_impl.h"

namespace mtproto::sim {

/// How long the payer's app waits for answerPreCheckoutQuery.
inline constexpr std::int64_t kPreCheckoutSeconds = 10;

/// Queues an update for the bot's getUpdates (its update_id is given here), in the caller's transaction.
void queue_botapi_update(Tx& tx, std::int64_t bot_id, nlohmann::json update);
/// A user or bot as the Bot API's User object.
[[nodiscard]] nlohmann::json botapi_user(const AccountRow& account);
/// A message as the Bot API's Message object, seen by the bot.
[[nodiscard]] nlohmann::json botapi_message(const AccountRow& bot, const AccountRow& other, const Message& m);
/// Whether a switch of the store is on ("botapi_drafts", "botapi_rich").
[[nodiscard]] bool botapi_switch(Db& db, const char* key);

} // namespace mtproto::sim
