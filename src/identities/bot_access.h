#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/bot_access/bot_access_db.h"

namespace qv {
class BlockingRunner;
class WorkerPool;
} // namespace qv

namespace qv::identities {

// The permission registry: the one record of what each bot may do in each channel (read, send, edit,
// delete, admin, member, primary), in bot_access.db. A positive answer stays until an authoritative
// negative check rewrites it; a transient failure is kept only briefly so it cannot poison lookups.
// Access rows are open key/value objects (`channel_id`, `token_sig` or `bot_sig`, `bot_key`, names,
// flags, `status`, `detail`, `role`, `ok`, `remove_from_access`); extra keys travel along.
// Thread: any; every call opens its own connection. From a coroutine use AsyncBotAccess.

/// Status, role and detail words stored and shown unchanged.
namespace access_words {
inline constexpr std::string_view kMessagesOk = "messaggi ok";
inline constexpr std::string_view kAccessOk = "accesso ok";
inline constexpr std::string_view kReadOk = "lettura ok";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kAbsent = "assente";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kNotPresent = "non presente";
inline constexpr std::string_view kPostponed = "rinviato";
inline constexpr std::string_view kNotReadable = "non leggibile";
// Rows about the user account's trouble with a channel: they prove nothing about the bot.
inline constexpr std::string_view kChannelUnresolved = "canale non risolto";
inline constexpr std::string_view kAccountRights = "permessi account insufficienti";
inline constexpr std::string_view kBotError = "errore bot";
inline constexpr std::string_view kFloodWait = "flood wait";
inline constexpr std::string_view kAdminLimit = "limite admin";
inline constexpr std::string_view kAdminFailed = "admin fallito";
inline constexpr std::string_view kPostponedFlood = "rinviato flood";
inline constexpr std::string_view kRemoved = "rimosso";
inline constexpr std::string_view kRemovedDetail = "Rimosso manualmente dal DB Quiverly";
inline constexpr std::string_view kSaved = "saved";
} // namespace access_words

/// Writer tags.
inline constexpr std::string_view kSourceSettingsDetect = "settings_detect";
inline constexpr std::string_view kSourceSettingsRemove = "settings_remove";
inline constexpr std::string_view kStreamSourcePrefix = "stream_";

inline constexpr std::int64_t kDefaultOkTtlSeconds = 604800;
inline constexpr std::int64_t kDefaultFailTtlSeconds = 1800;
inline constexpr std::size_t kMaxDetailChars = 240;

inline constexpr const char* kPrimaryNotEligible =
    "Bot non impostabile come principale: manca dai permessi canale o non ha invio/modifica/cancellazione.";

/// Rows with a channel and a signature, keys derived from a raw `token` (which is then dropped), the
/// label rule applied and the flags as 0/1, `active` and `ok` set.
[[nodiscard]] std::vector<nlohmann::json> normalize_access_rows(const nlohmann::json& rows);
/// Whether a row proves the bot absent strongly enough to clear stored access.
[[nodiscard]] bool row_prunes_access(const nlohmann::json& row);

struct SaveAccessOptions
{
    std::string source{kSourceSettingsDetect};
    std::int64_t ok_ttl_seconds = kDefaultOkTtlSeconds; // accepted for callers; positive rows never expire
    std::int64_t fail_ttl_seconds = kDefaultFailTtlSeconds;
};

struct AccessSaveCounts
{
    int rows = 0;
    int active = 0;
    int inactive = 0;
    int removed = 0;
    bool operator==(const AccessSaveCounts&) const = default;
};

/// Stores a batch in one transaction (all or nothing): stream writers never lower stored admin rights,
/// a transient failure never overwrites an active row, an authoritative absence clears it in place.
[[nodiscard]] Result<AccessSaveCounts> save_channel_access_rows(const storage::bot_access::BotAccessDb& db,
                                                                const nlohmann::json& rows,
                                                                const SaveAccessOptions& options = {});

/// Stored rows (of every form of `channel_id` when given) with `token_sig`, `display_name`, `last_error`.
[[nodiscard]] Result<std::vector<nlohmann::json>>
list_channel_access(const storage::bot_access::BotAccessDb& db,
                    const std::optional<std::string>& channel_id = std::nullopt,
                    bool include_inactive = false);

/// A bot, by `bot_key` when given else `bot_sig`.
struct BotRef
{
    std::string bot_key;
    std::string bot_sig;
};

/// The freshest usable row of the bot in the channel (transient failures are invisible).
[[nodiscard]] Result<std::optional<nlohmann::json>> get_channel_access(
    const storage::bot_access::BotAccessDb& db, std::string_view channel_id, const BotRef& bot);

/// Whether a row allows a permission ("admin", "send", "edit", "delete"; any other word means read).
[[nodiscard]] bool row_allows(const nlohmann::json& row, std::string_view permission);

/// true or false from a stored answer; nullopt when there is none (no row, or an inactive row that is
/// not an authoritative absence).
[[nodiscard]] Result<std::optional<bool>> bot_channel_allows(const storage::bot_access::BotAccessDb& db,
                                                             std::string_view channel_id,
                                                             const BotRef& bot,
                                                             std::string_view permission = "read");

struct ChannelBotQuery
{
    std::string permission{"read"};
    bool include_default = false; // the primary bot (BOT_TOKEN)
    bool include_plugin = false;  // the end-user bot (the plug-in's token)
    bool include_inactive = false;
    std::optional<int> max_bots; // none or negative: no bound; 0: no bot
};

/// The configured bots allowed `permission` in the channel, as token records (with the token) extended
/// with the channel's flags, `access_expires_at`, `access_stale`, `channel_status` and `label`: fresh
/// first, the channel's primary bot first, then list order, then label; each bot once.
[[nodiscard]] Result<std::vector<nlohmann::json>>
configured_channel_bot_records(const storage::bot_access::BotAccessDb& db,
                               std::string_view channel_id,
                               const ChannelBotQuery& query = {});

/// Makes the bot the channel's only primary bot; invalid_argument (kPrimaryNotEligible) when it lacks
/// send, edit or delete rights there. Returns the bot's rows updated.
[[nodiscard]] Result<int> set_primary_for_channel(const storage::bot_access::BotAccessDb& db,
                                                  std::string_view channel_id,
                                                  std::string_view bot_key);

/// Clears the bot's rights in every form of the channel (rows stay, marked "rimosso"). Returns the rows.
[[nodiscard]] Result<int> remove_channel_access(const storage::bot_access::BotAccessDb& db,
                                                std::string_view channel_id,
                                                const BotRef& bot);

/// The registry's operations for coroutines on an event loop: each runs on the blocking runner (the
/// worker pool; SQLite and the busy retry's waits included) and resumes the caller on its own executor.
/// The arguments are copied into the job when it is called, so they need not outlive the await.
/// Thread: any executor. The pool or runner must outlive the awaits.
class AsyncBotAccess
{
public:
    AsyncBotAccess(WorkerPool& pool, storage::bot_access::BotAccessDb db);
    AsyncBotAccess(BlockingRunner& runner, storage::bot_access::BotAccessDb db);
    ~AsyncBotAccess();
    AsyncBotAccess(const AsyncBotAccess&) = delete;
    AsyncBotAccess& operator=(const AsyncBotAccess&) = delete;

    // No defaulted class-type arguments here: GCC 12 relocates such temporaries made inside a
    // coroutine's co_await expression byte by byte, which breaks strings. Shorter overloads instead.
    boost::asio::awaitable<Result<AccessSaveCounts>> save_channel_access_rows(nlohmann::json rows);
    boost::asio::awaitable<Result<AccessSaveCounts>> save_channel_access_rows(nlohmann::json rows,
                                                                              SaveAccessOptions options);
    boost::asio::awaitable<Result<std::vector<nlohmann::json>>> list_channel_access();
    boost::asio::awaitable<Result<std::vector<nlohmann::json>>>
    list_channel_access(std::optional<std::string> channel_id, bool include_inactive);
    boost::asio::awaitable<Result<std::optional<nlohmann::json>>> get_channel_access(std::string channel_id,
                                                                                     BotRef bot);
    boost::asio::awaitable<Result<std::optional<bool>>> bot_channel_allows(std::string channel_id,
                                                                           BotRef bot);
    boost::asio::awaitable<Result<std::optional<bool>>>
    bot_channel_allows(std::string channel_id, BotRef bot, std::string permission);
    boost::asio::awaitable<Result<std::vector<nlohmann::json>>>
    configured_channel_bot_records(std::string channel_id);
    boost::asio::awaitable<Result<std::vector<nlohmann::json>>>
    configured_channel_bot_records(std::string channel_id, ChannelBotQuery query);
    boost::asio::awaitable<Result<int>> set_primary_for_channel(std::string channel_id, std::string bot_key);
    boost::asio::awaitable<Result<int>> remove_channel_access(std::string channel_id, BotRef bot);

    /// Grows once each write through this object has finished (whatever its outcome), so a reader that
    /// keeps what it read can tell that this process has written since.
    [[nodiscard]] std::uint64_t write_generation() const { return m_writes->load(); }

    /// The registry's file.
    [[nodiscard]] const std::filesystem::path& file() const { return m_db.file(); }

private:
    std::unique_ptr<BlockingRunner> m_owned_runner;
    BlockingRunner& m_runner;
    storage::bot_access::BotAccessDb m_db;
    // Shared with the write jobs, which may finish after this object is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> m_writes = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace qv::identities
