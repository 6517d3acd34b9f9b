#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identities/scheduler/lease_handle.h"
#include "mtproto/client.h"
#include "transfers/download/download_engine.h"

// One stored record downloaded with the bots a pool can lease for its channel and the user account as the
// last resort: two or more leased bots stripe the file, otherwise the candidates take turns, each going on
// from the blocks the previous one left. Every attempt runs under a progress watchdog.
namespace qv::transfers {

inline constexpr const char* kDownloadOperation = "download_file";

/// A client a pool offers: a bot (with its lease once reserved) or the user account.
struct PoolCandidate
{
    std::shared_ptr<mtproto::Client> client;
    std::string label;
    bool is_bot = false;
    identities::scheduler::LeaseHandle lease;
};

/// What the pool download asks of a bot pool (the stream side's pool in the product). Every lease, success
/// and reservation is for the operation "download_file". Thread: the account's loop.
class DownloadBotPool
{
public:
    virtual ~DownloadBotPool() = default;
    /// One bot reserved with its lease, none when no bot is free now.
    virtual mtproto::Task<std::optional<PoolCandidate>> acquire_candidate_for(
        std::string channel_id, std::string message_id, std::set<std::string> exclude_labels) = 0;
    /// Bots that may read the channel, without leases.
    virtual mtproto::Task<std::vector<PoolCandidate>>
    clients_for(std::string channel_id, std::string message_id, int desired_bots) = 0;
    /// Throws the scheduler's BotRuntimeUnavailable on a refusal.
    virtual mtproto::Task<identities::scheduler::LeaseHandle>
    acquire_client(std::shared_ptr<mtproto::Client> client, std::string channel_id) = 0;
    virtual mtproto::Task<void> release_client(std::shared_ptr<mtproto::Client> client,
                                               identities::scheduler::LeaseHandle lease,
                                               std::string status,
                                               std::string error) = 0;
    virtual mtproto::Task<void> mark_success(std::shared_ptr<mtproto::Client> client,
                                             std::string channel_id) = 0;
    virtual mtproto::Task<void> mark_failure(std::shared_ptr<mtproto::Client> client,
                                             std::string channel_id,
                                             std::exception_ptr error) = 0;
};

struct DownloadClientResult
{
    std::string path;
    std::string label;
    bool is_bot = false;
};

/// One pool download; `bot_limit` 0 asks for one bot and caps nothing.
struct PoolDownloadRequest
{
    std::shared_ptr<mtproto::Client> main_client;
    DownloadBotPool* bot_pool = nullptr;
    std::string channel_id;
    std::string message_id;
    std::filesystem::path destination_path;
    DownloadProgress progress_callback;
    int bot_limit = 0;
    bool use_bots = true;
    bool allow_main_fallback = true;
    std::function<void(const std::string& label, bool is_bot)> client_started_callback;
};

/// Raises the last attempt's error, or a stop unchanged. Thread: the account's loop.
mtproto::Task<DownloadClientResult> download_with_pool(const DownloadEnv& env, PoolDownloadRequest request);

/// The physical (channel, message) references of a record: a multi-part record gives its parts' pairs in
/// part order. Index reads run on the env's runner.
mtproto::Task<std::vector<std::pair<std::string, std::string>>>
resolve_download_source_refs(const DownloadEnv& env, std::string channel_id, std::string message_id);
mtproto::Task<std::pair<std::string, std::string>>
primary_download_source_ref(const DownloadEnv& env, std::string channel_id, std::string message_id);

/// (ready, error text) after at most two connection tries.
mtproto::Task<std::pair<bool, std::string>> ensure_main_client_ready(const DownloadEnv& env,
                                                                     mtproto::Client* client);

/// Runs `starter` with a progress callback that watches for the first byte and for stalls; the starter's
/// result, or the timeout "nessun byte ricevuto entro <s>s" / "download fermo da <s>s".
mtproto::Task<std::string>
run_with_progress_watchdog(const DownloadEnv& env,
                           std::function<mtproto::Task<std::string>(DownloadProgress)> starter,
                           DownloadProgress progress);
/// One client under the watchdog, retrying transient failures `transient_retries` times (default: the
/// tunable) after 0.75 s, 1.5 s, ... from the blocks kept on disk.
mtproto::Task<std::string>
download_with_progress_watchdog(const DownloadEnv& env,
                                std::shared_ptr<mtproto::Client> client,
                                std::string channel_id,
                                std::string message_id,
                                std::filesystem::path destination_path,
                                DownloadProgress progress,
                                std::optional<int> transient_retries = std::nullopt);

/// A chunk folder or a staging folder is beside the destination.
[[nodiscard]] bool has_resume_state(const std::filesystem::path& destination_path);
/// Deletes the engine's hidden folders of the destination (never the destination itself: it stays until
/// a complete file replaces it).
void cleanup_destination_attempt(const std::filesystem::path& destination_path);
/// The bytes already on disk for the destination: its block files and part files.
[[nodiscard]] std::int64_t resume_bytes_on_disk(const std::filesystem::path& destination_path);

} // namespace qv::transfers
