#pragma once

#include <vector>

#include "base/result.h"
#include "identities/bot_tokens.h"

namespace qv::storage::media {
class MediaDb;
}

// The library bots' side of the bot token registry: which configured tokens serve the media libraries, and
// their mirror in the media database's library-bot registry.
namespace qv::identities {

/// The configured tokens that are library bots: every token record except the primary bot token and the
/// bot plug-in's own token (the main bot's), without empty tokens, in the configured order.
[[nodiscard]] std::vector<BotTokenRecord> configured_library_bot_tokens();

/// Mirrors configured_library_bot_tokens into `media_library_bots` (storage::media::sync_library_bot_tokens)
/// and returns them.
[[nodiscard]] Result<std::vector<BotTokenRecord>>
sync_library_bots_from_config(const storage::media::MediaDb& media);

} // namespace qv::identities
