#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "storage/bot/outbox.h"

namespace qv {
class AsyncEvent;
}

// The sender of the bot's outbox: a task of the bot's run that sends the entries one at a time, by batch
// and position, through the send queue as Markdown with each entry's own random id. An entry is marked
// sending before its call, so a sender that dies mid-call leaves it to the next one, whose resend
// Telegram refuses as a duplicate when the first landed: it is then sent, once.
namespace qv::bot {
struct BotEnv;
}

namespace qv::bot::admin {

/// Wakes every outbox sender of the process (a writer that queued entries calls it). Thread: any.
void nudge_outbox();

struct OutboxEntryEnd
{
    std::int64_t entry = 0;
    std::int64_t batch = 0;
    std::int64_t user_id = 0;
    std::string status; // sent, failed, or pending again (a retry)
    std::string reason;
};

/// Hears the end of each entry a sender of this process sends, on the sender's thread (keep it short),
/// until the handle is dropped. Thread: any.
[[nodiscard]] std::shared_ptr<void> listen_outbox(std::function<void(const OutboxEntryEnd&)> listener);

/// Whether a claim's owner has gone: a sender of this process that ended, or a process that exited.
[[nodiscard]] bool outbox_owner_gone(const std::string& owner);

inline constexpr std::chrono::seconds kOutboxIdleLook{5};
/// A claim older than this is taken over even when its owner seems alive (a reused process id).
inline constexpr std::chrono::seconds kOutboxLease{600};
/// Tries after which an entry whose failure is not final fails all the same.
inline constexpr int kOutboxMaxAttempts = 5;
/// The pause after each entry of a broadcast.
inline constexpr std::chrono::milliseconds kBroadcastPause{150};

/// One sender. Thread: the bot loop only.
class OutboxSender final
{
public:
    explicit OutboxSender(BotEnv& env);
    ~OutboxSender();
    OutboxSender(const OutboxSender&) = delete;
    OutboxSender& operator=(const OutboxSender&) = delete;

    /// Sends until `stop` is set or the task is cancelled: wakes on a nudge, else every 5 s.
    boost::asio::awaitable<void> run(AsyncEvent& stop);

    [[nodiscard]] const std::string& owner() const { return m_owner; }

    struct Wake; // the sender's loop and its wake-up event, reached by nudge_outbox

private:
    /// Sends what is due; false once nothing was.
    boost::asio::awaitable<bool> send_next();
    boost::asio::awaitable<storage::bot::OutboxEnd> deliver(const storage::bot::OutboxEntry& entry);
    /// Writes the end with the entry's audit and the next claim; false when the write failed (kept in
    /// m_unwritten).
    boost::asio::awaitable<bool> end_entry(const storage::bot::OutboxEntry& entry,
                                           const storage::bot::OutboxEnd& end);

    BotEnv& m_env;
    std::string m_owner;
    std::shared_ptr<Wake> m_wake;
    /// An end whose write failed, written again before anything else is claimed.
    std::optional<std::pair<storage::bot::OutboxEntry, storage::bot::OutboxEnd>> m_unwritten;
    /// The entry claimed with the last end, sent next.
    std::optional<storage::bot::OutboxEntry> m_next;
    AsyncEvent* m_stop = nullptr;
};

/// Blocking: waits at most `bound` (real time) for every entry of `batch` to end, looking every 200 ms;
/// the entries as they then stand.
[[nodiscard]] Result<std::vector<storage::bot::OutboxEntry>>
wait_outbox_batch(std::int64_t batch, std::chrono::milliseconds bound);

/// The owner's status line of a batch to one user: (delivered, reason); not delivered "in coda" while it
/// is still open.
[[nodiscard]] std::pair<bool, std::string>
outbox_delivery(const std::vector<storage::bot::OutboxEntry>& entries);

} // namespace qv::bot::admin
