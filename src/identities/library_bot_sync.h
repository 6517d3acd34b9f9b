#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "identities/bot_tokens.h"
#include "identities/upload_library_bots.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_db.h"
#include "storage/media/media_rows.h"

// The library bots' side of the bot token registry: which configured tokens serve the media libraries, and
// their mirror in the media database's library-bot registry (storage/media/library_bots.h). Tokens stay in
// memory: the registry, its rows and every log line know a bot by its key and masked hint.
// Thread: any but the GUI's and a loop's (settings, SQLite, and the Bot API for the name refresh).
namespace qv::identities {

/// The configured tokens that are library bots: every token record except the primary bot token and the
/// bot plug-in's own token (the main bot's), without empty tokens, in the configured order.
[[nodiscard]] std::vector<BotTokenRecord> configured_library_bot_tokens();

/// The token's key (bot_key), as the bot database keys its bot rows.
[[nodiscard]] std::string library_bot_key(std::string_view token);

/// Mirrors configured_library_bot_tokens into `media_library_bots` (storage::media::sync_library_bot_tokens)
/// and returns them.
[[nodiscard]] Result<std::vector<BotTokenRecord>>
sync_library_bots_from_config(const storage::media::MediaDb& media);

/// The same; a database still locked or busy after the retries is logged and the configured records are
/// returned with nothing written. Other failures are errors.
[[nodiscard]] Result<std::vector<BotTokenRecord>>
sync_library_bots_from_config_best_effort(const storage::media::MediaDb& media,
                                          const std::optional<storage::media::LockWait>& wait = std::nullopt);

/// The best-effort sync, then storage::media::list_library_bots.
[[nodiscard]] Result<storage::media::Rows> list_library_bots(const storage::media::MediaDb& media,
                                                             bool include_unconfigured = true);

/// The full sync (a token configured a moment ago can be assigned at once), then the assignment.
[[nodiscard]] Result<void> assign_library_bot(const storage::media::MediaDb& media,
                                              std::int64_t library_id,
                                              std::string_view bot_key,
                                              bool primary = true);

/// The configured records (configured order) of the bots that serve at least one enabled library.
[[nodiscard]] Result<std::vector<BotTokenRecord>>
assigned_library_bot_tokens(const storage::media::MediaDb& media);

/// The Bot API's getMe for a token: its `result` object; throws on any failure. The composition root hands
/// in the real client (on the simulator's face when the simulator runs).
using BotGetMe = std::function<nlohmann::json(const std::string& token, std::chrono::milliseconds timeout)>;

/// `text` with every "/bot<token>/" of a Bot API address shown as "/bot***/".
[[nodiscard]] std::string redact_bot_api_urls(std::string_view text);

/// Full sync, then one getMe per configured bot bounded by max(1, timeout) s (0: 5 s); usernames stored
/// together, then the username copy. A failing bot is logged by its hint and skipped. The bots updated.
[[nodiscard]] Result<int> refresh_library_bot_public_names(const storage::media::MediaDb& media,
                                                           const BotGetMe& get_me,
                                                           double timeout_seconds = 5.0);

/// The upload engine's view of the library bots over the media database.
class MediaUploadLibraryBots final : public UploadLibraryBots
{
public:
    explicit MediaUploadLibraryBots(storage::media::MediaDb media = {});

    Result<std::vector<nlohmann::json>> assigned_library_bot_tokens() override;
    Result<std::vector<std::int64_t>> library_ids_for_channel(std::string_view channel_id) override;
    Result<std::vector<nlohmann::json>> list_library_bot_links(std::int64_t library_id) override;
    Result<std::optional<nlohmann::json>> get_library_bot(std::string_view bot_key) override;
    Result<std::vector<std::string>> library_channel_ids(std::int64_t library_id) override;

private:
    [[nodiscard]] bool has_catalogue() const;

    storage::media::MediaDb m_media;
};

} // namespace qv::identities
