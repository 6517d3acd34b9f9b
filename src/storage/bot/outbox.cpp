/*
 * Keeps a queue of outgoing messages in two tables, bot_outbox_batches and bot_outbox. An entry is
 * inserted as pending, a claim makes it sending under an owner and a lease, and its end makes it
 * sent, failed or pending again; a cancel, or a failure in a batch that stops on failure, turns
 * pending entries into cancelled. A batch goes from running to done or cancelled. claim_in,
 * finish_in and write_outbox_batch do not commit: the public function that calls them, or the
 * caller of write_outbox_batch, owns the transaction, which is how an entry's end and the next
 * claim can share one commit.
 */
#include "storage/bot/outbox.h"

#include <cstring>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/crypto/digest.h"
#include "storage/bot/action_logs.h"
#include "storage/bot/detail/store_call.h"
#include "storage/sqlite/reader_cache.h"
#include "storage/sqlite/unsynced_commit.h"

namespace qv::storage::bot {

namespace {

using detail::now_micro;
using detail::store_call;

// entry_of reads these by number, 0 for the id up to 14 for the batch's kind, so a column added or
// moved here has to be matched there. The names need bot_outbox to be aliased as `e` in the query.
constexpr const char* kColumns =
    "e.id, e.batch_id, e.position, e.user_id, e.label, e.text, e.random_id, e.status, "
    "COALESCE(e.reason, ''), e.attempts, COALESCE(e.owner, ''), e.created_at, e.updated_at, e.message_id, "
    "(SELECT b.kind FROM bot_outbox_batches b WHERE b.id = e.batch_id)";

// Guards g_hook, which may be replaced from one thread while another is writing a status.
std::mutex g_hook_mutex;
std::function<void(std::string_view)> g_hook;

// Copies the function under the lock and calls it after the lock is released. The mutex is not
// recursive, so a hook that itself calls set_outbox_write_hook would otherwise deadlock.
void hook(std::string_view step)
{
    std::function<void(std::string_view)> h;
    {
        const std::lock_guard lock(g_hook_mutex);
        h = g_hook;
    }
    if (h)
        h(step);
}

// Draws eight random bytes and tries again on zero, so a stored id is never zero. When the random
// source fails it throws, which abandons the batch being written and stores no entry without a
// proper id.
std::int64_t draw_random_id()
{
    for (;;) {
        auto bytes = crypto::random_bytes(sizeof(std::int64_t));
        if (!bytes.ok())
            throw detail::StoreRefusal(ErrorCode::crypto, bytes.error().message);
        std::int64_t id = 0;
        // Copying the bytes avoids reading the buffer through an integer pointer, which the
        // language's aliasing and alignment rules do not allow in general.
        std::memcpy(&id, bytes.value().data(), sizeof id);
        if (id != 0)
            return id;
    }
}

OutboxEntry entry_of(SQLite::Statement& q)
{
    OutboxEntry e;
    e.id = q.getColumn(0).getInt64();
    e.batch = q.getColumn(1).getInt64();
    e.position = q.getColumn(2).getInt();
    e.user_id = q.getColumn(3).getInt64();
    e.label = sqlite::column_text(q.getColumn(4));
    e.text = sqlite::column_text(q.getColumn(5));
    e.random_id = q.getColumn(6).getInt64();
    e.status = sqlite::column_text(q.getColumn(7));
    e.reason = sqlite::column_text(q.getColumn(8));
    e.attempts = q.getColumn(9).getInt();
    e.owner = sqlite::column_text(q.getColumn(10));
    e.created_at = sqlite::column_text(q.getColumn(11));
    e.updated_at = sqlite::column_text(q.getColumn(12));
    if (!q.getColumn(13).isNull())
        e.message_id = q.getColumn(13).getInt64();
    e.kind = sqlite::column_text(q.getColumn(14));
    return e;
}

// Reads through the connection that holds the open transaction, so it sees that transaction's own
// uncommitted writes; claim_in depends on this to return the entry as it has just updated it.
std::optional<OutboxEntry> read_entry(sqlite::Database& db, std::int64_t id)
{
    auto q =
        sqlite::kept_statement(db, std::string("SELECT ") + kColumns + " FROM bot_outbox e WHERE e.id = ?");
    q->bind(1, id);
    if (!q->executeStep())
        return std::nullopt;
    return entry_of(*q);
}

/// The batch is done once none of its entries is open.
void close_batch_when_ended(sqlite::Database& db, std::int64_t batch, const std::string& now)
{
    // Acts only on a running batch, so a cancelled one keeps its state, and a repeated call
    // changes nothing. With entries sent, failed and pending the batch stays running; once the
    // last is sent, it becomes done. `?2` stands in two places but is bound once.
    auto q = sqlite::kept_statement(
        db,
        "UPDATE bot_outbox_batches SET state = 'done', updated_at = ?1 WHERE id = ?2 AND state = "
        "'running' AND NOT EXISTS (SELECT 1 FROM bot_outbox WHERE batch_id = ?2 AND status IN "
        "('pending', 'sending'))");
    q->bind(1, now);
    q->bind(2, batch);
    q->exec();
}

} // namespace

// These names are stored in the batch row, and claim_in compares the stored kind with 'broadcast'
// to give other kinds priority. Changing a name here would therefore change the sending order and
// no longer match rows already written.
const char* outbox_kind_name(OutboxKind kind)
{
    switch (kind) {
    case OutboxKind::decision:
        return "decision";
    case OutboxKind::notice:
        return "notice";
    case OutboxKind::broadcast:
        return "broadcast";
    case OutboxKind::direct:
        return "direct";
    }
    // Reached only by a value outside the enumeration.
    return "decision";
}

// The counterpart of the 'pending' and 'sending' that the queries here treat as open; a new status
// has to be placed on one side in both.
bool outbox_status_final(std::string_view status)
{
    return status == "sent" || status == "failed" || status == "cancelled";
}

std::int64_t write_outbox_batch(sqlite::Database& db, const OutboxBatchPlan& batch)
{
    const std::string now = now_micro();
    SQLite::Statement head(db,
                           "INSERT INTO bot_outbox_batches (kind, state, stop_on_failure, total, created_at, "
                           "updated_at) VALUES (?, ?, ?, ?, ?, ?)");
    head.bind(1, outbox_kind_name(batch.kind));
    // An empty batch must start as done, because a batch is closed only when one of its entries
    // ends, and this one has none.
    head.bind(2, batch.messages.empty() ? "done" : "running");
    head.bind(3, batch.stop_on_failure ? 1 : 0);
    head.bind(4, static_cast<std::int64_t>(batch.messages.size()));
    head.bind(5, now);
    head.bind(6, now);
    head.exec();
    // Has to be read before the entries go in, since each of those inserts replaces the
    // connection's last row id.
    const std::int64_t id = db.getLastInsertRowid();
    SQLite::Statement entry(
        db,
        "INSERT INTO bot_outbox (batch_id, position, user_id, label, text, random_id, "
        "status, attempts, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', 0, "
        "?, ?)");
    int position = 0;
    for (const auto& m : batch.messages) {
        // A statement that has run refuses new bindings until it is reset. On the first pass this
        // does nothing.
        entry.reset();
        entry.bind(1, id);
        // Positions run from 0 in the order of `messages`; claims and listings follow them.
        entry.bind(2, position++);
        entry.bind(3, m.user_id);
        entry.bind(4, m.label);
        entry.bind(5, m.text);
        // Drawn once, when the entry is stored. Neither a claim nor an end changes it, so each try
        // of the entry carries the same id.
        entry.bind(6, draw_random_id());
        entry.bind(7, now);
        entry.bind(8, now);
        entry.exec();
    }
    return id;
}

Result<std::int64_t> queue_outbox_batch(const OutboxBatchPlan& batch)
{
    return store_call("an outbox batch", [&](sqlite::Database& db) {
        // If writing any entry throws, the commit is not reached, so no batch is left with part of
        // its messages.
        detail::ImmediateTransaction transaction(db);
        const auto id = write_outbox_batch(db, batch);
        transaction.commit();
        return id;
    });
}

namespace {

// An entry's end and the next claim need not reach the disk before the next send: a power cut that loses
// them leaves the entries pending or sending again, and the resend carries the same random id, which
// Telegram refuses as a duplicate when the first try landed. The next synced commit (a batch, a cancel)
// makes them durable in order. A long broadcast folds its log back in larger steps, so each checkpoint's
// syncs are shared by more entries.
constexpr int kEntryCheckpointPages = 8000;

/// The claim's work inside the caller's immediate transaction.
std::optional<OutboxEntry> claim_in(sqlite::Database& db,
                                    const std::string& owner,
                                    std::chrono::seconds lease,
                                    const std::function<bool(const std::string&)>& owner_gone)
{
    // Picks an entry in up to four passes: sending then pending for decisions, notices and direct
    // messages, then the same two for broadcasts. One clock reading serves both the lease check
    // and the new lease.
    const auto now_point = std::chrono::system_clock::now();
    const std::string now = pyforms::iso_micro(now_point);
    // One status at a time and the batches' ids first, so each read seeks the open index in (batch,
    // position) order instead of sorting every open entry: a claim stays cheap however long the batch, and
    // a decision behind a long broadcast is found without walking it. The first due of the two statuses is
    // taken. A cancelled batch still owes the entry its dead sender had in flight: that one is finished
    // (its random id tells whether it landed), never left open.
    auto due = sqlite::kept_statement(
        db,
        "SELECT e.id, e.batch_id, e.position, COALESCE(e.owner, ''), COALESCE(e.lease_until, '') FROM "
        "bot_outbox e WHERE e.status = ?1 AND e.batch_id IN (SELECT id FROM bot_outbox_batches WHERE state "
        "IN ('running', CASE WHEN ?1 = 'sending' THEN 'cancelled' END) AND (kind = 'broadcast') = ?2) AND "
        "((SELECT stop_on_failure FROM bot_outbox_batches WHERE id = e.batch_id) = 0 OR NOT EXISTS (SELECT "
        "1 FROM bot_outbox p WHERE p.batch_id = e.batch_id AND p.position < e.position AND p.status IN "
        "('pending', 'sending'))) ORDER BY e.batch_id, e.position LIMIT 256");
    // In the query above the CASE gives NULL for 'pending', which matches no state, so pending
    // entries come from running batches alone. The last condition holds back entries of a batch
    // that stops on failure: with position 0 sending and 1 and 2 pending, neither 1 nor 2 is
    // returned, while 0 itself can be, having nothing open before it.
    std::optional<std::int64_t> chosen;
    std::optional<std::pair<std::int64_t, std::int64_t>> chosen_at; // (batch, position)
    // Mostly no entry is sending (a sender's own ended before its next claim): one key read spares the
    // two passes over that status.
    bool any_sending = false;
    {
        auto sending =
            sqlite::kept_statement(db, "SELECT EXISTS (SELECT 1 FROM bot_outbox WHERE status = 'sending')");
        any_sending = sending->executeStep() && sending->getColumn(0).getInt() != 0;
    }
    // Decisions, notices and direct messages go before a running broadcast's entries.
    for (const int broadcast : {0, 1}) {
        // An entry found outside the broadcasts ends the search, so a broadcast is looked at only
        // when nothing else is due.
        if (chosen)
            break;
        // Bound once for both statuses, since a reset keeps bindings.
        due->bind(2, broadcast);
        for (const char* status : {"sending", "pending"}) {
            if (!any_sending && std::string_view(status) == "sending")
                continue;
            due->bind(1, status);
            while (due->executeStep()) {
                const std::pair<std::int64_t, std::int64_t> at{due->getColumn(1).getInt64(),
                                                               due->getColumn(2).getInt64()};
                // When the sending pass has chosen an entry, a pending one replaces it only if it
                // comes earlier. With (5, 2) chosen, a pending (4, 7) wins, while a pending (5, 3)
                // ends the pass, because the rows after it can only come later still.
                if (chosen_at && *chosen_at < at)
                    break;
                const std::string held_by = sqlite::column_text(due->getColumn(3));
                const std::string until = sqlite::column_text(due->getColumn(4));
                // A pending entry can be taken at once. A sending one is taken over only from
                // another owner, and only if its lease has run out or that owner is gone. The
                // lease test compares text, which works because both sides are written by
                // iso_micro; an absent lease reads as '' and sorts before any time, so it counts
                // as run out.
                if (std::string_view(status) == "pending" ||
                    (held_by != owner && (until < now || (owner_gone && owner_gone(held_by))))) {
                    chosen = due->getColumn(0).getInt64();
                    chosen_at = at;
                    break;
                }
            }
            // Needed before the next pass can bind another status.
            due->reset();
        }
    }
    if (!chosen)
        return std::nullopt;
    hook("claim");
    // The attempt is counted at the claim, not at the end, so a try cut short by a crash counts
    // too: an entry taken over after one such try comes back with 2 attempts.
    auto claim =
        sqlite::kept_statement(db,
                               "UPDATE bot_outbox SET status = 'sending', owner = ?, lease_until = ?, "
                               "attempts = attempts + 1, updated_at = ? WHERE id = ?");
    claim->bind(1, owner);
    claim->bind(2, pyforms::iso_micro(now_point + lease));
    claim->bind(3, now);
    claim->bind(4, *chosen);
    claim->exec();
    // Read again so the caller gets the new status, owner and attempt count.
    return read_entry(db, *chosen);
}

/// The end's work inside the caller's immediate transaction; the entry as it was claimed, none when it is
/// no longer the owner's claim (nothing written).
std::optional<OutboxEntry>
finish_in(sqlite::Database& db, std::int64_t id, const std::string& owner, const OutboxEnd& end)
{
    // A sender whose lease ran out may have lost the entry to another one. The owner test then
    // stops its late result from overwriting the new holder's claim.
    auto entry = read_entry(db, id);
    if (!entry || entry->status != "sending" || entry->owner != owner)
        return std::nullopt;
    hook("finish");
    const std::string now = now_micro();
    const char* status = end.kind == OutboxEndKind::sent     ? "sent"
                         : end.kind == OutboxEndKind::failed ? "failed"
                                                             : "pending";
    // A missing message id keeps the one already stored. The owner column is left as it is even on
    // a retry; that does not delay the next claim, which ignores the owner of a pending entry.
    auto write =
        sqlite::kept_statement(db,
                               "UPDATE bot_outbox SET status = ?1, reason = ?2, message_id = "
                               "COALESCE(?3, message_id), lease_until = NULL, updated_at = ?4, "
                               "sent_at = CASE WHEN ?1 = 'sent' THEN ?4 ELSE sent_at END WHERE id = ?5");
    write->bind(1, status);
    // An empty reason is written as NULL and read back as ''. A successful send thus clears the
    // reason left by an earlier retry.
    if (end.reason.empty())
        write->bind(2);
    else
        write->bind(2, end.reason);
    if (end.message_id)
        write->bind(3, *end.message_id);
    else
        write->bind(3);
    write->bind(4, now);
    write->bind(5, id);
    write->exec();
    // Only a failure stops the batch, not a retry. With entries 0, 1 and 2 and a failure at 0,
    // entries 1 and 2 become cancelled in the same transaction, so no claim can slip in between.
    if (end.kind == OutboxEndKind::failed) {
        SQLite::Statement stops(db, "SELECT stop_on_failure FROM bot_outbox_batches WHERE id = ?");
        stops.bind(1, entry->batch);
        if (stops.executeStep() && stops.getColumn(0).getInt() != 0) {
            stops.reset();
            SQLite::Statement rest(db,
                                   "UPDATE bot_outbox SET status = 'cancelled', reason = ?, updated_at = ? "
                                   "WHERE batch_id = ? AND status = 'pending'");
            rest.bind(1, "Interrotto dopo un invio non riuscito");
            rest.bind(2, now);
            rest.bind(3, entry->batch);
            rest.exec();
        }
    }
    // Has to follow the cancellation above: checked earlier, the batch would still show pending
    // entries and stay running with nothing left to send. After a retry the entry is pending
    // again, so the batch stays open.
    close_batch_when_ended(db, entry->batch, now);
    return entry;
}

} // namespace

Result<std::optional<OutboxEntry>>
claim_outbox_entry(const std::string& owner,
                   std::chrono::seconds lease,
                   const std::function<bool(const std::string&)>& owner_gone)
{
    return store_call("an outbox claim", [&](sqlite::Database& db) -> std::optional<OutboxEntry> {
        detail::ImmediateTransaction transaction(db);
        auto entry = claim_in(db, owner, lease, owner_gone);
        transaction.commit();
        return entry;
    });
}

Result<bool> finish_outbox_entry(std::int64_t id, const std::string& owner, const OutboxEnd& end)
{
    return store_call("an outbox entry's end", [&](sqlite::Database& db) {
        detail::ImmediateTransaction transaction(db);
        // Leaves without a commit, which loses nothing, as finish_in writes nothing when it
        // returns none.
        if (!finish_in(db, id, owner, end))
            return false;
        transaction.commit();
        return true;
    });
}

Result<OutboxStep> finish_and_claim_outbox_entry(std::int64_t id,
                                                 const std::string& owner,
                                                 const OutboxEnd& end,
                                                 const OutboxNext& next)
{
    return store_call("an outbox entry's end", [&](sqlite::Database& db) {
        // Declared before the transaction, so it is destroyed after it and its setting covers the
        // commit.
        const sqlite::UnsyncedCommit unsynced(db, kEntryCheckpointPages);
        detail::ImmediateTransaction transaction(db);
        OutboxStep step;
        // The end has to come before the claim. In a batch that stops on failure the next entry is
        // held back until this one is no longer open.
        const auto entry = finish_in(db, id, owner, end);
        step.ended = entry.has_value();
        // The audit row is tied to an end that was really recorded as sent, so a sender that had
        // lost its claim logs nothing.
        if (entry && end.kind == OutboxEndKind::sent && !next.audit_sent.empty())
            write_user_action(db, std::nullopt, entry->user_id, next.audit_sent);
        // Does not depend on the end above: a sender that had lost its entry gets `ended` false
        // and may still receive a next one.
        if (next.claim)
            step.next = claim_in(db, owner, next.lease, next.owner_gone);
        transaction.commit();
        return step;
    });
}

// Leaves an entry that is being sent alone, because its message may already be on the way. Its
// sender can still finish it, and if that sender dies, claim_in can hand it out although the batch
// is cancelled.
Result<int> cancel_outbox_batch(std::int64_t batch)
{
    return store_call("an outbox batch's cancel", [&](sqlite::Database& db) {
        detail::ImmediateTransaction transaction(db);
        hook("cancel");
        const std::string now = now_micro();
        SQLite::Statement rest(
            db,
            "UPDATE bot_outbox SET status = 'cancelled', reason = 'Annullato', updated_at = ? "
            "WHERE batch_id = ? AND status = 'pending'");
        rest.bind(1, now);
        rest.bind(2, batch);
        const int cancelled = rest.exec();
        // A batch that is already done keeps that state.
        SQLite::Statement head(
            db,
            "UPDATE bot_outbox_batches SET state = 'cancelled', updated_at = ? WHERE id = ? "
            "AND state = 'running'");
        head.bind(1, now);
        head.bind(2, batch);
        head.exec();
        transaction.commit();
        // Counts the entries changed by the first update, so it is 0 for an unknown batch or one
        // with nothing pending.
        return cancelled;
    });
}

Result<std::vector<OutboxEntry>> list_outbox(std::optional<std::int64_t> batch)
{
    return store_call(
        "the outbox",
        [&](sqlite::Database& db) {
            std::vector<OutboxEntry> out;
            // The placeholder exists only when a batch is given, which is why the bind below has
            // the same condition.
            SQLite::Statement q(db,
                                std::string("SELECT ") + kColumns + " FROM bot_outbox e" +
                                    (batch ? " WHERE e.batch_id = ?" : "") +
                                    " ORDER BY e.batch_id, e.position");
            if (batch)
                q.bind(1, *batch);
            while (q.executeStep())
                out.push_back(entry_of(q));
            return out;
        },
        detail::Lock::none);
}

namespace testing {
void set_outbox_write_hook(std::function<void(std::string_view)> h)
{
    const std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(h);
}
} // namespace testing

} // namespace qv::storage::bot
