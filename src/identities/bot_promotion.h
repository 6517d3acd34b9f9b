#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "identities/bot_channel_access.h"
#include "mtproto/client.h"

// Makes bots admins of the user's channels with the message rights post, edit and delete (what a primary
// bot needs, and nothing more). Every change in Telegram is made by the user account, which must be the
// channel's creator or an admin allowed to add admins; the bots' own sessions only tell who they are.
// Thread: the user account's loop.
namespace qv::identities {

inline constexpr std::string_view kQuiverlyAdminRank = "Quiverly";
inline constexpr const char* kNoMainClient = "Client Telegram principale non disponibile";

/// Statuses of the promotion rows.
namespace promotion_words {
inline constexpr std::string_view kChannelUnresolved = access_words::kChannelUnresolved;
inline constexpr std::string_view kAccountRights = access_words::kAccountRights;
inline constexpr std::string_view kPromoted = "nominato admin";
inline constexpr std::string_view kPromotionFailed = "nomina fallita";
} // namespace promotion_words

/// Post, edit and delete messages; every other right false.
[[nodiscard]] mtproto::AdminRights minimal_quiverly_admin_rights();

/// Whether the user account may make admins in a channel, and why.
struct AccountStanding
{
    bool can_promote = false;
    std::string reason;
};

/// The standing from the account's own permissions answer.
[[nodiscard]] AccountStanding standing_from(const mtproto::ParticipantInfo& answer);
/// Asks the account's permissions in the channel; a failing query cannot promote.
mtproto::Task<AccountStanding> account_standing(mtproto::Client& main_client, mtproto::InputPeer channel);

/// The text shown for a failed promotion, from its reason: missing account rights, a bot that is not a
/// member, the admin limit, else the reason itself.
[[nodiscard]] std::string friendly_promotion_failure(std::string_view reason);

/// Sleeps until `duration` has passed on `clock`, at most 1 s at a time, looking at `cancel` before each
/// step: false as soon as a cancel is seen, true at the deadline. A failing `cancel` counts as not
/// cancelled.
mtproto::Task<bool>
cancellable_wait(qv::Clock& clock, std::chrono::milliseconds duration, const std::function<bool()>& cancel);

struct PromotionOptions
{
    int request_delay_ms = 2500;
    RunCallbacks callbacks;
    std::function<bool()> cancel; // true: stop after the pair in progress
};

using PromotionResult = BotChannelRun;

/// Every bot in every channel, strictly one pair at a time with the pause before each, cancellable; each
/// pair that reached an attempt is detected again and the rows are saved ("settings_promote_admin").
/// Throws std::runtime_error(kNoMainClient) without a main client.
mtproto::Task<PromotionResult> promote_bots_to_channel_admins(const BotChannelServices& services,
                                                              std::vector<std::string> tokens,
                                                              std::vector<ChannelRecord> channels,
                                                              mtproto::Client* main_client,
                                                              PromotionOptions options);

struct AdminCheck
{
    bool ok = false;
    std::string message;
};

/// Makes a configured bot (by user name, with or without "@", or numeric id) an operational admin of a
/// channel Quiverly knows (the index, the registry or the account's cached admin channels), when the
/// account's standing allows; otherwise answers why, without writing anything to Telegram. Idempotent:
/// an operational bot is left as it is unless `force_refresh`. Starts no bot session. `chosen_destination`:
/// the account's user picked the channel itself (a watched folder's destination), which makes it known even
/// before anything of it reached the index.
mtproto::Task<AdminCheck> ensure_bot_channel_admin(const BotChannelServices& services,
                                                   mtproto::Client* main_client,
                                                   std::string channel_id,
                                                   std::string bot_ref,
                                                   bool force_refresh,
                                                   bool chosen_destination = false);

} // namespace qv::identities
