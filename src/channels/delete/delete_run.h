#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/awaitable_fwd.h"
#include "channels/bulk/bulk_limits.h"
#include "channels/delete/delete_job.h"
#include "file_manager/index_access.h"
#include "mtproto/types.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv::identities::scheduler {
class AsyncBotRuntime;
} // namespace qv::identities::scheduler

// Deleting trashed files for good: their Telegram messages go with the user's own account (bots never
// delete channel messages), in batches paced by the account's rolling write window per channel, flood
// waits waited out; a row leaves the index only after Telegram confirmed or said the message was gone.
namespace qv::channels {

/// A files row as the delete jobs are built from it: stored identifiers and their plain forms.
struct DeleteRecord
{
    std::string encrypted_message_id;
    std::string encrypted_channel_id;
    std::string message_id;
    std::string channel_id; // bare
    std::string status;
    std::string file_name;
    std::string date;
};

/// Every files row, identifiers decoded with the index's keys. Blocking.
[[nodiscard]] Result<std::vector<DeleteRecord>> load_delete_records(const file_manager::IndexRef& index);

/// The trashed records of the selected channels (any stored form), sorted by channel, message id as a
/// number (non-numeric as 0), then file name.
[[nodiscard]] std::vector<TelegramDeleteJob> build_delete_jobs(const std::vector<std::string>& selected_channels,
                                                               const std::vector<DeleteRecord>& records);

/// Removes the rows of `jobs` that are still in the trash; false when the database refused.
bool remove_trashed_rows(const file_manager::IndexRef& index, const std::vector<TelegramDeleteJob>& jobs);

/// The text given when the account cannot reach a channel.
[[nodiscard]] std::string unreachable_channel_text(const std::string& channel_id, const std::string& last_error);

/// The peers tried for a channel id, in order: as passed, bare, "-100<bare>" and the number -100<bare>.
[[nodiscard]] std::vector<mtproto::PeerRef> delete_peer_candidates(const std::string& channel_id);

/// The channel's input peer: the candidates, again after a dialog reload, then a walk of the dialogs;
/// throws std::runtime_error with unreachable_channel_text otherwise.
Awaitable<mtproto::InputPeer> resolve_delete_peer(mtproto::Client& client, std::string channel_id);

/// channels.deleteMessages with the ids above 0; nothing sent (and nothing returned) without any. A peer
/// that is no channel or supergroup throws.
Awaitable<std::optional<mtproto::Affected>>
delete_channel_messages_mtproto(mtproto::Client& client, mtproto::InputPeer peer, std::vector<std::int64_t> ids);

struct DeleteControl
{
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};

    void request_pause() { paused.store(true); }
    void request_resume() { paused.store(false); }
    void request_stop()
    {
        stop.store(true);
        paused.store(false);
    }
};

struct DeleteSink
{
    std::function<void(const std::string&)> log;   // every line, error lines included
    std::function<void(int done, int total)> progress;
    std::function<void(int percent, const std::string&)> pause;
};

struct DeleteRunResult
{
    std::string status = "done"; // done / stopped / failed
    int total = 0;
    int deleted = 0;         // rows removed after their message went or was found missing
    int failed = 0;
    int already_missing = 0; // also counted in deleted
    std::vector<std::string> errors; // the last 40
    std::string error;               // a run that could not start (status failed)
};

/// What a run works with. Coroutines take it through a shared pointer that their frame keeps: GCC 12
/// miscompiles a coroutine's by-value aggregate parameter.
struct DeleteServices
{
    std::shared_ptr<mtproto::Client> client; // the user account, on the run's loop
    file_manager::IndexRef index;
    BlockingRunner* runner = nullptr;
    Clock* clock = nullptr;
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr; // null: no lease housekeeping
    bulk::BulkSettings settings;
};

/// One run over a list of jobs, channel by channel; never throws but on cancellation.
class DeleteRun : public std::enable_shared_from_this<DeleteRun>
{
public:
    DeleteRun(DeleteServices services,
              std::vector<TelegramDeleteJob> jobs,
              std::shared_ptr<DeleteControl> control,
              DeleteSink sink);

    Awaitable<DeleteRunResult> run();

private:
    struct Batch;

    void log(const std::string& line);
    void record_error(const std::string& line);
    void mark_progress(const std::vector<TelegramDeleteJob>& jobs);
    [[nodiscard]] bool stopped() const { return m_control->stop.load(); }

    Awaitable<void> recover_leases();
    Awaitable<void> run_channel(std::string channel, std::vector<TelegramDeleteJob> jobs);
    Awaitable<void> delete_batch(std::string channel, std::vector<TelegramDeleteJob> jobs);
    Awaitable<void> delete_one(std::string channel, TelegramDeleteJob job);
    /// One call with flood retry; the number of rows removed. Throws what is no flood wait.
    Awaitable<int> attempt(std::string channel, std::vector<TelegramDeleteJob> jobs, bool single);
    Awaitable<int> try_delete(std::string channel, std::vector<TelegramDeleteJob> jobs, bool single);
    Awaitable<mtproto::InputPeer> peer_for(std::string channel);
    /// The jobs whose row is still in the trash; the others are counted failed.
    Awaitable<std::vector<TelegramDeleteJob>> still_trashed(std::vector<TelegramDeleteJob> jobs);
    Awaitable<void> remove_rows(std::vector<TelegramDeleteJob> jobs);

    DeleteServices m_services;
    std::vector<TelegramDeleteJob> m_jobs;
    std::shared_ptr<DeleteControl> m_control;
    DeleteSink m_sink;
    bulk::WaitHooks m_hooks;
    DeleteRunResult m_result;
    int m_done = 0;
    std::set<std::pair<std::string, std::string>> m_seen;
    std::set<std::pair<std::string, std::string>> m_invalid_reported;
    std::map<std::string, mtproto::InputPeer> m_peers;
    std::map<std::string, std::unique_ptr<bulk::RollingWindowWriteLimiter>> m_limiters;
};

struct OneChannelSink
{
    std::function<void(int percent)> progress;
    std::function<void(int percent)> pause; // given: a 35 s rest after every 19 records
    std::function<void(const std::string&)> log;
};

/// The older one-channel delete: every trashed record of the channel, one message per request. A row goes
/// only after Telegram deleted its message or no longer had it; a failed delete keeps it for a retry.
/// `records` none: the index's rows, decoded with its keys. The sink comes through a shared pointer the frame
/// keeps (none: no sink).
Awaitable<void> delete_channel_messages(std::shared_ptr<const DeleteServices> services,
                                        std::string channel_id,
                                        std::optional<std::vector<DeleteRecord>> records,
                                        std::shared_ptr<const OneChannelSink> sink);

/// The run as a coroutine of its own (the run object is kept alive until it ends).
Awaitable<DeleteRunResult> run_delete_jobs(std::shared_ptr<DeleteRun> run);

} // namespace qv::channels
