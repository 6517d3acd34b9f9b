#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite/connection.h"

// The bot's outbox: messages the desktop (or any writer) owes users, stored before they are sent so a
// crash loses none, each with a random id of its own that makes a resend land at most once. Batches keep
// their entries in order; a sender claims one entry at a time inside an immediate transaction, so two
// senders on one file never hold the same entry.
// Thread: any thread that may block.
namespace qv::storage::bot {

enum class OutboxKind
{
    decision,  // a decision's message to its user
    notice,    // the admins' notices: the first failure ends the batch
    broadcast, // one text to many users
    direct,    // a message written by the owner
};

[[nodiscard]] const char* outbox_kind_name(OutboxKind kind);

struct OutboxMessage
{
    std::int64_t user_id = 0;
    /// Who it is for, as the owner reads it ("@anna", an id).
    std::string label;
    /// Markdown.
    std::string text;
};

struct OutboxBatchPlan
{
    OutboxKind kind = OutboxKind::decision;
    std::vector<OutboxMessage> messages;
    /// A failed entry cancels the entries after it (the admins' notices are told in id order).
    bool stop_on_failure = false;
};

struct OutboxEntry
{
    std::int64_t id = 0;
    std::int64_t batch = 0;
    int position = 0;
    std::int64_t user_id = 0;
    std::string label;
    std::string text;
    std::int64_t random_id = 0;
    std::string status; // pending, sending, sent, failed, cancelled
    std::string reason;
    int attempts = 0;
    std::string owner;
    std::string created_at;
    std::string updated_at;
    std::optional<std::int64_t> message_id;
    /// The batch's kind (outbox_kind_name).
    std::string kind;
};

/// Writes the batch and its entries (pending, random ids from the secure source) inside the caller's
/// open write transaction on `db`; the batch id. An empty batch is written done. Throws on failure.
std::int64_t write_outbox_batch(sqlite::Database& db, const OutboxBatchPlan& batch);
/// The same in a transaction of its own.
[[nodiscard]] Result<std::int64_t> queue_outbox_batch(const OutboxBatchPlan& batch);

/// Claims the first entry due, by batch and position: pending, or sending under an owner for whom
/// `owner_gone` answers true or whose lease ran out (also in a cancelled batch, whose entry in flight is
/// finished, never left open). It becomes sending under `owner` with one attempt
/// more and a lease of `lease`. A batch that stops on failure gives no entry while an earlier one of it
/// is still open. None when nothing is due.
[[nodiscard]] Result<std::optional<OutboxEntry>>
claim_outbox_entry(const std::string& owner,
                   std::chrono::seconds lease,
                   const std::function<bool(const std::string& owner)>& owner_gone);

enum class OutboxEndKind
{
    sent,
    failed,
    retry, // back to pending, with the reason of the try
};

struct OutboxEnd
{
    OutboxEndKind kind = OutboxEndKind::sent;
    std::string reason;
    std::optional<std::int64_t> message_id;
};

/// Ends the claim of `owner` on the entry; false when the entry is no longer its claim (nothing
/// written). A failure in a batch that stops on failure cancels its open entries; a batch whose entries
/// all ended is done.
[[nodiscard]] Result<bool>
finish_outbox_entry(std::int64_t entry, const std::string& owner, const OutboxEnd& end);

/// What follows an entry's end in the same transaction.
struct OutboxNext
{
    /// A log_user action (no actor) on the entry's user when it was sent; empty: none.
    std::string audit_sent;
    /// Claim the next entry due, as claim_outbox_entry does.
    bool claim = false;
    std::chrono::seconds lease{600};
    std::function<bool(const std::string& owner)> owner_gone;
};

struct OutboxStep
{
    /// False when the entry was no longer the owner's claim (its end and audit not written).
    bool ended = false;
    std::optional<OutboxEntry> next;
};

/// finish_outbox_entry, the audit row and the next claim in one transaction, so a sender commits once
/// per entry; nothing of it is written when the transaction fails.
[[nodiscard]] Result<OutboxStep> finish_and_claim_outbox_entry(std::int64_t entry,
                                                               const std::string& owner,
                                                               const OutboxEnd& end,
                                                               const OutboxNext& next);

/// Cancels the open entries of a batch that are not being sent, and the batch; the number cancelled.
[[nodiscard]] Result<int> cancel_outbox_batch(std::int64_t batch);

/// Entries in batch and position order: one batch's, or every batch's.
[[nodiscard]] Result<std::vector<OutboxEntry>> list_outbox(std::optional<std::int64_t> batch = std::nullopt);

/// Whether the status is final (sent, failed, cancelled).
[[nodiscard]] bool outbox_status_final(std::string_view status);

namespace testing {
/// Called before each status write ("claim", "finish", "cancel"); a throw fails that write. Empty: none.
void set_outbox_write_hook(std::function<void(std::string_view step)> hook);
} // namespace testing

} // namespace qv::storage::bot
