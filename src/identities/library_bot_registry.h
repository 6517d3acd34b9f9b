#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "identities/bot_access.h"
#include "identities/index_media_catalog.h"
#include "identities/media_catalog_port.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"

namespace qv {
class BlockingRunner;
}

// The library bots' view of the bot/channel registry: the central rows of bot_access.db, the media
// database's older per-channel cache (`stream_bot_channel_cache`) and the libraries' bot list and links
// (`media_library_bots`, `media_library_bot_links`), kept consistent with each other. The library's bot list
// mirrors the configured tokens; a bot no configured token has is unknown here.
// Thread: every call blocks on SQLite (and reads the settings): a runner's thread, never a loop's or the
// GUI's.
namespace qv::identities {

inline constexpr const char* kPrimaryBotInvalid = "Bot non valido";
inline constexpr const char* kPrimaryChannelInvalid = "Canale non valido";
inline constexpr const char* kPrimaryBotUnknown = "Bot non trovato nella configurazione";
inline constexpr const char* kPrimaryBotNotReady =
    "Bot non impostabile come principale: prima rilevalo nel canale con permessi invio, modifica e "
    "cancellazione.";
/// The virtual channel of multi-part files: never a channel of the maps.
inline constexpr const char* kVirtualMultipartChannel = "qvmulti";

/// A configured bot as the library's bot list holds it.
struct ConfiguredLibraryBot
{
    std::string bot_key;
    std::string token_id;
    std::string token_hint;
    std::string label;
    std::string username;
};

class LibraryBotRegistry
{
public:
    /// `configured` empty: the bots of the configured tokens (settings), read at each call.
    LibraryBotRegistry(storage::bot_access::BotAccessDb access,
                       storage::media::MediaDb media,
                       std::function<std::vector<ConfiguredLibraryBot>()> configured = {});

    /// The central answer when it is definite (none for a stream-probed row asked more than read), else
    /// the older cache: none without a row or for a row without access whose last error is transient.
    [[nodiscard]] std::optional<bool> bot_channel_cache_allows(const std::string& channel_id,
                                                               const std::string& bot_key = {},
                                                               const std::string& bot_sig = {},
                                                               const std::string& permission = "read") const;

    /// {library_refs, bot_refs, detected}, keyed by the id variants of `channel_ids` (every channel when
    /// absent). A failure to read the access rows leaves `detected` empty; other failures are errors.
    [[nodiscard]] Result<nlohmann::json>
    bot_channel_decoration_maps(const std::optional<std::vector<std::string>>& channel_ids) const;

    /// Forgets one bot for one channel in the local stores only: {central_rows, legacy_rows}.
    [[nodiscard]] nlohmann::json remove_bot_channel_access(const std::string& channel_id,
                                                           const std::string& bot_key,
                                                           const std::string& bot_sig) const;

    /// Stores the rows in the central registry, the older cache and the library links; one primary per
    /// channel afterwards.
    [[nodiscard]] Result<AccessMirrorSummary>
    save_bot_channel_access_rows(const nlohmann::json& rows, const SaveAccessOptions& options) const;

    /// Makes the bot the only enabled, primary and responsible bot of every library using the channel and
    /// the primary in both registries: {libraries, channels, central_rows}.
    [[nodiscard]] Result<nlohmann::json> set_primary_bot_for_channel(const std::string& channel_id,
                                                                     const std::string& bot_key) const;

    /// The access rows of a channel (every channel when none): the central registry's, once filled from the
    /// older cache when it knows nothing of the filter; the older cache's own when the registry fails.
    [[nodiscard]] Result<std::vector<nlohmann::json>>
    list_bot_channel_access(const std::optional<std::string>& channel_id = std::nullopt,
                            bool include_without_access = false) const;

    /// Ascending ids of the enabled libraries using any form of the channel.
    [[nodiscard]] Result<std::vector<std::int64_t>>
    library_ids_for_channel(const std::string& channel_id) const;

    /// The channels that hold playable items, by item count then title.
    [[nodiscard]] Result<std::vector<StreamingChannelRef>> list_streaming_channel_refs(int limit) const;

    [[nodiscard]] const storage::bot_access::BotAccessDb& access() const { return m_access; }

    [[nodiscard]] const storage::media::MediaDb& media() const { return m_media; }

private:
    [[nodiscard]] std::vector<ConfiguredLibraryBot> configured() const;
    /// Copies the older cache into an empty central registry; false when the cache holds nothing.
    bool import_legacy_cache() const;
    [[nodiscard]] Result<std::optional<ConfiguredLibraryBot>>
    upsert_configured(const std::string& bot_key) const;

    storage::bot_access::BotAccessDb m_access;
    storage::media::MediaDb m_media;
    std::function<std::vector<ConfiguredLibraryBot>()> m_configured;
};

/// The configured tokens' bots (every token, primary included), in configured order.
[[nodiscard]] std::vector<ConfiguredLibraryBot> configured_library_bots();

/// The media library's port over the registry above; its blocking work runs on the runner.
class MediaLibraryCatalog final : public MediaCatalogPort
{
public:
    MediaLibraryCatalog(BlockingRunner& runner, std::shared_ptr<const LibraryBotRegistry> registry);

    boost::asio::awaitable<Result<AccessMirrorSummary>>
    save_bot_channel_access_rows(nlohmann::json rows, SaveAccessOptions options) override;
    boost::asio::awaitable<Result<std::vector<StreamingChannelRef>>>
    list_streaming_channel_refs(int limit) override;

    /// set_primary_bot_for_channel on the runner.
    boost::asio::awaitable<Result<nlohmann::json>> set_primary_bot_for_channel(std::string channel_id,
                                                                               std::string bot_key);

    [[nodiscard]] const std::shared_ptr<const LibraryBotRegistry>& registry() const { return m_registry; }

private:
    BlockingRunner& m_runner;
    std::shared_ptr<const LibraryBotRegistry> m_registry;
};

} // namespace qv::identities
