#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/library_bots/item_delivery.h"
#include "storage/media/media_db.h"

namespace mtproto {
class Client;
struct ParticipantInfo;
} // namespace mtproto

namespace qv {
class BlockingRunner;
class Loop;
} // namespace qv

// A library bot delivers from a channel only as its creator or as an admin who may post, edit and delete.
// The bot checks that itself before every delivery; the repair goes through the logged-in account, which
// invites the bot and makes it admin with exactly those three rights, and records the outcome on the
// library's link.
namespace qv::bot::library_bots {

/// The creator, or admin rights with post, edit and delete messages.
[[nodiscard]] bool admin_rights_sufficient(const mtproto::ParticipantInfo& participant);

/// (ok, reason) of the bot's own rights in the channel, over its peer candidates. Thread: the runtime loop.
[[nodiscard]] boost::asio::awaitable<Outcome> bot_is_admin_of_channel(std::shared_ptr<RuntimeBot> bot,
                                                                      std::string channel_id);

/// Every distinct channel of the references checked in order; the first failure ends it with
/// "Bot senza permessi sufficienti sul canale <id>: <reason>".
[[nodiscard]] boost::asio::awaitable<Outcome> ensure_channels_valid(std::shared_ptr<RuntimeBot> bot,
                                                                    std::vector<DeliveryRef> refs);

/// (ok, message, detail records) of a repair.
struct AdminRepair
{
    bool ok = false;
    std::string message;
    std::vector<nlohmann::ordered_json> details;
};

/// The repair with `client` on its own loop; status writes run on `runner`.
[[nodiscard]] boost::asio::awaitable<AdminRepair>
check_and_fix_admin_with_client(std::shared_ptr<mtproto::Client> client,
                                BlockingRunner& runner,
                                storage::media::MediaDb media,
                                std::int64_t library_id,
                                std::string bot_key,
                                std::string bot_reference,
                                std::string display_name,
                                std::vector<std::string> channel_ids);

/// The logged-in account's client and loop; both none while nobody is logged in. `error` set: the
/// streaming side itself cannot be reached.
struct AdminSide
{
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
    std::string error;
};

/// The caller's-thread entry: reads the bot's row and the library's channels, then runs the repair on the
/// account's loop and waits at most max(30 s, timeout) (0: 120 s); a time-out does not cancel it.
/// Thread: any but a loop's or the GUI's.
[[nodiscard]] AdminRepair
check_and_fix_library_admin_with_admin_client_safe(const std::function<AdminSide()>& admin_side,
                                                   BlockingRunner& runner,
                                                   const storage::media::MediaDb& media,
                                                   const std::string& library_id,
                                                   const std::string& bot_key,
                                                   double timeout_seconds = 120.0);

} // namespace qv::bot::library_bots
