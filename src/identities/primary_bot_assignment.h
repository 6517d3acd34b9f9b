#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "identities/bot_channel_access.h"
#include "mtproto/client.h"

// Making one configured bot the primary bot of channels: its rights are read again in each channel and
// stored, and only a bot that may post, edit and delete there becomes the channel's primary bot (in the
// registry and in every media library that uses the channel). Shared by the Bot Tokens tab and qvctl.
// Thread: the user account's loop; the registry writes run on the services' runner.
namespace qv::identities {

inline constexpr const char* kSourceSettingsSetPrimary = "settings_set_primary";

/// Channels in order; the first channel where the bot lacks a right ends the run with
/// "{bot} non puo' diventare principale su {title}: ..." (the channels before it keep the new primary).
/// Gives {channels, libraries}. The bot's session is closed in every case. Needs a MediaLibraryCatalog.
mtproto::Task<nlohmann::json> assign_primary_bot(const BotChannelServices& services,
                                                 std::string token,
                                                 std::vector<ChannelRecord> channels,
                                                 mtproto::Client* main_client,
                                                 RunCallbacks callbacks);

} // namespace qv::identities
