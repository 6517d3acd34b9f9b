#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async_primitives.h"
#include "mtproto/client.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv
namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

// The started bot clients the upload bot lanes send through: one pool per event loop, API pair, client
// factory and client options (a client is bound to its loop), one entry per bot token with its client,
// resolved channel peers, pause, counters and a token bucket of 29 sends a minute. Each pool keeps its
// bots' session files (which hold auth keys) under a namespace folder of its own, removed when the pool
// closes; folders of processes that are gone are removed when a pool is made.
// Thread: a pool, its entries and their clients belong to the pool's loop; only the registry is shared.
namespace qv::transfers::upload {

inline constexpr int BOT_RATE_LIMIT = 29;
inline constexpr int BOT_RATE_WINDOW = 60;

/// Paces sends: `rate` tokens per `per` seconds, full at the start. Thread: its loop.
class UploadTokenBucket
{
public:
    explicit UploadTokenBucket(Clock& clock, std::int64_t rate = BOT_RATE_LIMIT, std::int64_t per = BOT_RATE_WINDOW);

    /// Takes `tokens` (0 counts as 1), waiting (in lock order) while the bucket holds fewer.
    mtproto::Task<void> consume(std::int64_t tokens = 1);
    [[nodiscard]] std::int64_t rate() const { return m_rate; }
    [[nodiscard]] std::int64_t per() const { return m_per; }

private:
    Clock& m_clock;
    const std::int64_t m_rate, m_per;
    double m_level;
    std::chrono::steady_clock::time_point m_refilled;
    AsyncMutex m_lock;
};

/// The token's text before the first colon; without a colon its first 10 characters; "bot" when empty.
[[nodiscard]] std::string upload_bot_token_id(std::string_view token);
/// Letters, digits, "-" and "_" kept, anything else "_"; "bot" for an empty text.
[[nodiscard]] std::string safe_upload_bot_id(std::string_view text);
/// <data root>/plugin/upload/upload_bots.
[[nodiscard]] std::filesystem::path runtime_upload_bot_dir(const std::filesystem::path& data_root);
/// <bot dir>/<safe namespace>/upload_bot_<safe token id> (the namespace folder left out when empty).
[[nodiscard]] std::filesystem::path upload_bot_session_path(const std::filesystem::path& data_root,
                                                            std::string_view token,
                                                            std::string_view session_namespace);
/// The scheduler's record of a pool bot; values of `extra` that are neither null nor empty text win.
[[nodiscard]] nlohmann::json upload_bot_candidate(std::string_view token, std::string_view label, const nlohmann::json& extra);
/// A channel as stored ("-100…" or bare digits) or a username, as a client resolves it.
[[nodiscard]] mtproto::PeerRef upload_channel_peer_ref(const std::string& channel_id);
/// Removes namespace folders ("pid_<n>_loop_...") of processes that are gone. Blocking. The count removed.
int remove_stale_upload_bot_namespaces(const std::filesystem::path& data_root);

/// What pools are built with.
struct UploadBotPoolServices
{
    std::shared_ptr<mtproto::ClientFactory> factory; // bots come from its file_client
    Clock* clock = nullptr;
    BlockingRunner* runner = nullptr; // session files and their folders
    std::filesystem::path data_root;
};

/// Adjusts a client before it is used; returns the client to use instead, or null to keep it.
using UploadClientConfigurator = std::function<std::shared_ptr<mtproto::Client>(const std::shared_ptr<mtproto::Client>&)>;

class UploadBotClientPool;

/// One bot of a pool. Thread: the pool's loop.
class UploadBotPoolEntry : public std::enable_shared_from_this<UploadBotPoolEntry>
{
public:
    UploadBotPoolEntry(const UploadBotClientPool& pool, std::string token, std::string label, const nlohmann::json& extra);

    std::string token; // never a key, never logged
    int api_id = 0;
    std::string api_hash;
    std::shared_ptr<nlohmann::json> candidate; // the same object for the entry's life
    std::filesystem::path session_path;
    mtproto::ClientOptions options;
    std::string label;
    std::shared_ptr<mtproto::Client> client;
    double started_at = 0, last_used_at = 0, pause_until = 0; // steady seconds
    int failures = 0, successes = 0;
    std::map<std::string, mtproto::InputPeer> peers;
    UploadTokenBucket bucket;
    std::string channel_tag; // the lane's channel, carried in the client's tags

    /// Not paused, and a client that reports itself connected.
    [[nodiscard]] bool ready() const;
    /// Not ready before now + seconds; a shorter pause never shortens a longer one.
    void pause(double seconds);
    mtproto::Task<void> consume_rate_limit() { co_await bucket.consume(1); }
    /// A started, connected, tagged client: the one held when connected, else a fresh start with session
    /// repair. A failure leaves the entry's client as it was.
    mtproto::Task<std::shared_ptr<mtproto::Client>> ensure_started(UploadClientConfigurator configurator);
    /// The channel's input peer for this bot, resolved once ("-100…", bare digits or a username).
    mtproto::Task<mtproto::InputPeer> input_peer(std::string channel_id);
    /// The runtime tags: identity (a copy of the candidate), plug-in "upload", channel, this entry.
    void decorate(mtproto::Client& client);

private:
    [[nodiscard]] double now() const;

    UploadBotPoolServices m_services;
    boost::asio::any_io_executor m_executor;
    AsyncMutex m_start_lock, m_peer_lock;
};

/// Thread: the pool's loop.
class UploadBotClientPool
{
public:
    UploadBotClientPool(UploadBotPoolServices services,
                        boost::asio::any_io_executor executor,
                        int api_id,
                        std::string api_hash,
                        mtproto::ClientOptions options,
                        std::string session_namespace);

    /// The token's entry (keyed by its signature), made on first request; a non-empty label and the
    /// extras refresh an existing one. Starts nothing.
    std::shared_ptr<UploadBotPoolEntry> entry_for_token(std::string_view token, std::string_view label, const nlohmann::json& extra);
    [[nodiscard]] std::vector<std::shared_ptr<UploadBotPoolEntry>> entries() const;

    /// The ready entries with a client, narrowed by the scheduler when given (a failing call keeps all).
    mtproto::Task<std::vector<std::shared_ptr<UploadBotPoolEntry>>>
    filter_ready_entries(std::string channel_id, identities::scheduler::AsyncBotRuntime* scheduler);
    /// The next kept entry in round-robin order, or null.
    mtproto::Task<std::shared_ptr<UploadBotPoolEntry>>
    select_ready_entry(std::string channel_id, identities::scheduler::AsyncBotRuntime* scheduler);

    /// The started entries of the tokens (empty and repeated ones skipped), each labelled "<prefix> <token
    /// id>" and, with a channel, holding that channel's peer. A token that fails is skipped with a warning,
    /// or with `strict` its error is raised.
    mtproto::Task<std::vector<std::shared_ptr<UploadBotPoolEntry>>>
    ensure_tokens(std::vector<std::string> tokens,
                  std::string channel_id,
                  bool strict,
                  std::function<void(const std::string&)> log,
                  std::string label_prefix = "Upload bot");

    /// Disconnects every client (entries stay) and removes the namespace folder with its session files.
    mtproto::Task<void> close();

    [[nodiscard]] const std::string& session_namespace() const { return m_namespace; }
    [[nodiscard]] std::filesystem::path namespace_dir() const;
    [[nodiscard]] const UploadBotPoolServices& services() const { return m_services; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const { return m_executor; }
    [[nodiscard]] int api_id() const { return m_api_id; }
    [[nodiscard]] const std::string& api_hash() const { return m_api_hash; }
    [[nodiscard]] const mtproto::ClientOptions& options() const { return m_options; }

private:
    UploadBotPoolServices m_services;
    boost::asio::any_io_executor m_executor;
    int m_api_id;
    std::string m_api_hash;
    mtproto::ClientOptions m_options;
    std::string m_namespace;
    std::map<std::string, std::shared_ptr<UploadBotPoolEntry>> m_entries;
    std::vector<std::string> m_order; // entry keys, first request first
    std::size_t m_round_robin = 0;
};

/// The pool of `loop` (the executor its clients live on) for these credentials, factory and options,
/// made and registered when missing; its namespace is "pid_<pid>_loop_<loop id>". Call it on that loop.
[[nodiscard]] std::shared_ptr<UploadBotClientPool> get_upload_bot_pool(const boost::asio::any_io_executor& loop,
                                                                       const UploadBotPoolServices& services,
                                                                       int api_id,
                                                                       const std::string& api_hash,
                                                                       const mtproto::ClientOptions& options);
/// Unregisters and closes the pool; nothing for null.
mtproto::Task<void> close_upload_bot_pool(std::shared_ptr<UploadBotClientPool> pool);
/// Unregisters every pool and closes each: the calling loop's at once, another live loop's through that
/// loop (waited for at most 10 s on the pool's runner), a stopped loop's not at all.
mtproto::Task<void> close_upload_bot_pools();

} // namespace qv::transfers::upload
