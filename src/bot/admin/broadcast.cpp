/*
 * Writes bot messages as batches into the outbox tables and later reads those tables back to
 * report how a batch stands. start_broadcast and write_direct build a plan, store it in a
 * transaction, commit and then call nudge_outbox; the batch id they return is the key for
 * broadcast_progress and cancel_batch. The read functions share read_batches, which recounts the
 * message rows at each call, so no progress is kept in memory. Database exceptions caught along
 * the way become an Error in the result. The last functions turn failures into display text.
 */
#include "bot/admin/broadcast.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/admin/outbox_sender.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"
#include "storage/sqlite/connection.h"

namespace qv::bot::admin {

namespace sb = storage::bot;

namespace {

auto logger()
{
    return log::kept<"bot.admin">();
}

// A NULL column reads as an empty string, so broadcast_label can test the names with empty()
// alone.
std::string text_at(SQLite::Statement& q, int column)
{
    return q.getColumn(column).isNull() ? std::string()
                                        : text::trimmed_unicode(q.getColumn(column).getText());
}

// Placeholders for an IN list: 3 gives "?, ?, ?". Callers must bind exactly n values and pass n
// above 0 to get a usable list.
std::string role_marks(std::size_t n)
{
    std::string marks;
    for (std::size_t i = 0; i < n; ++i)
        marks += i == 0 ? "?" : ", ?";
    return marks;
}

/// Rolls back unless committed.
struct Immediate
{
    explicit Immediate(storage::sqlite::Database& on)
        : db(on)
    {
        // IMMEDIATE takes SQLite's write lock at once, so what is read inside the transaction
        // cannot be changed by another writer before the commit. If this throws, the object was
        // never built and no ROLLBACK is tried.
        db.exec("BEGIN IMMEDIATE");
    }

    ~Immediate()
    {
        if (!done) {
            // A destructor must not throw, least of all while another exception is unwinding the
            // scope.
            try {
                db.exec("ROLLBACK");
            } catch (...) { // NOLINT(bugprone-empty-catch): the failure that ended the scope is reported
            }
        }
    }

    Immediate(const Immediate&) = delete;
    Immediate& operator=(const Immediate&) = delete;

    void commit()
    {
        db.exec("COMMIT");
        // Set only after COMMIT has succeeded; if it throws, the destructor still rolls back.
        done = true;
    }

    storage::sqlite::Database& db;
    bool done = false;
};

Error db_error(const std::exception& e)
{
    // A locked database keeps its own code, so callers can tell a passing conflict from other
    // database errors.
    if (storage::sqlite::is_busy_error(e))
        return Error(ErrorCode::busy, e.what());
    return Error(ErrorCode::database, e.what());
}

} // namespace

std::string broadcast_label(const BroadcastTarget& t)
{
    // Trimming covers a missing half: "Anna" with no last name gives "Anna", and two empty names
    // give an empty string. The label then falls back to the username and finally to the numeric
    // id.
    const std::string names = text::trimmed_unicode(t.first_name + " " + t.last_name);
    if (!names.empty())
        return names;
    if (!t.username.empty())
        return "@" + t.username;
    return std::to_string(t.telegram_id);
}

Result<BroadcastStart>
start_broadcast(const std::vector<int>& roles, const std::string& text, const std::string& scope_bot_key)
{
    const std::string message = text::trimmed_unicode(text);
    if (message.empty() || roles.empty())
        return Error(ErrorCode::invalid_argument, "Inserisci un messaggio e seleziona almeno un ruolo.");
    if (auto ready = sb::create_tables(); !ready.ok())
        return ready.error();
    auto opened = sb::connect_bot_db();
    if (!opened.ok())
        return opened.error();
    auto db = std::move(opened).value();
    try {
        // Opened before the check for a running broadcast: with the write lock held from here to
        // the commit, two simultaneous starts cannot both find none running. Every early return
        // below leaves through the destructor and rolls back.
        Immediate transaction(*db);
        {
            // The inner block finalises this statement before the transaction goes on to write or
            // ends.
            SQLite::Statement running(
                *db,
                "SELECT 1 FROM bot_outbox_batches WHERE kind = 'broadcast' AND state = 'running' LIMIT 1");
            if (running.executeStep())
                return Error(ErrorCode::already_exists, kBroadcastRunning);
        }
        // Without a bot key, status, ban and role come from the users row. With one, status and
        // ban come from that bot's access row, and the role is its override, else the user's role,
        // else 1. Only the number of placeholders varies; the values themselves are bound.
        const std::string sql =
            scope_bot_key.empty()
                ? "SELECT telegram_id, username, first_name, last_name FROM users WHERE status = 1 AND "
                  "banned = 0 AND role IN (" +
                      role_marks(roles.size()) + ")"
                : "SELECT u.telegram_id, u.username, u.first_name, u.last_name FROM users u JOIN "
                  "bot_user_access a ON a.telegram_id = u.telegram_id WHERE a.bot_key = ? AND a.status = 1 "
                  "AND a.banned = 0 AND COALESCE(a.role_override, u.role, 1) IN (" +
                      role_marks(roles.size()) + ")";
        SQLite::Statement q(*db, sql);
        // SQLite parameters count from 1. With a bot key and roles {2, 3}, the key is parameter 1
        // and the roles are 2 and 3; without a key the roles start at 1.
        int at = 1;
        if (!scope_bot_key.empty())
            q.bind(at++, scope_bot_key);
        for (int role : roles)
            q.bind(at++, role);
        sb::OutboxBatchPlan plan;
        plan.kind = sb::OutboxKind::broadcast;
        while (q.executeStep()) {
            BroadcastTarget t;
            t.telegram_id = q.getColumn(0).getInt64();
            t.username = text_at(q, 1);
            t.first_name = text_at(q, 2);
            t.last_name = text_at(q, 3);
            plan.messages.push_back({t.telegram_id, broadcast_label(t), message});
        }
        // Ends the read before the batch is written on the same connection.
        q.reset();
        if (plan.messages.empty())
            return Error(ErrorCode::not_found, kBroadcastNoTargets);
        const auto batch = sb::write_outbox_batch(*db, plan);
        transaction.commit();
        // Comes after the commit, so the new rows are already visible to other connections.
        nudge_outbox();
        return BroadcastStart{batch, static_cast<int>(plan.messages.size())};
    } catch (const std::exception& e) {
        logger()->error("broadcast query: {}", e.what());
        return db_error(e);
    }
}

Result<DirectStart> write_direct(std::int64_t telegram_id, const std::string& text)
{
    const std::string message = text::trimmed_unicode(text);
    if (message.empty())
        return Error(ErrorCode::invalid_argument, "Inserisci un messaggio.");
    if (auto ready = sb::create_tables(); !ready.ok())
        return ready.error();
    auto opened = sb::connect_bot_db();
    if (!opened.ok())
        return opened.error();
    auto db = std::move(opened).value();
    try {
        BroadcastTarget t;
        t.telegram_id = telegram_id;
        {
            SQLite::Statement q(*db,
                                "SELECT username, first_name, last_name FROM users WHERE telegram_id = ?");
            q.bind(1, telegram_id);
            // An unknown user is no error: the names stay empty and the label becomes the numeric
            // id.
            if (q.executeStep()) {
                t.username = text_at(q, 0);
                t.first_name = text_at(q, 1);
                t.last_name = text_at(q, 2);
            }
        }
        sb::OutboxBatchPlan plan;
        plan.kind = sb::OutboxKind::direct;
        DirectStart out;
        out.label = broadcast_label(t);
        plan.messages.push_back({telegram_id, out.label, message});
        // The transaction covers only the write. Unlike start_broadcast there is no check for a
        // running batch, so a direct message can be queued during a broadcast.
        Immediate transaction(*db);
        out.batch = sb::write_outbox_batch(*db, plan);
        transaction.commit();
        nudge_outbox();
        return out;
    } catch (const std::exception& e) {
        return db_error(e);
    }
}

Result<int> cancel_batch(std::int64_t batch)
{
    return sb::cancel_outbox_batch(batch);
}

namespace {

// `where` is pasted into the SQL, so it must be fixed text like that of the callers here; a
// variable value goes through `id`. It may also carry ORDER BY and LIMIT.
Result<std::vector<BroadcastProgress>> read_batches(const std::string& where, std::int64_t id)
{
    if (auto ready = sb::create_tables(); !ready.ok())
        return ready.error();
    auto opened = sb::connect_bot_db();
    if (!opened.ok())
        return opened.error();
    auto db = std::move(opened).value();
    try {
        std::vector<BroadcastProgress> out;
        SQLite::Statement head(*db, "SELECT id, state, total FROM bot_outbox_batches WHERE " + where);
        // SQLiteCpp throws when binding a parameter the statement does not have, so `id` is
        // ignored for conditions without a "?".
        if (where.find('?') != std::string::npos)
            head.bind(1, id);
        while (head.executeStep()) {
            BroadcastProgress p;
            p.batch = head.getColumn(0).getInt64();
            p.state = head.getColumn(1).getText();
            p.total = head.getColumn(2).getInt();
            out.push_back(std::move(p));
        }
        for (auto& p : out) {
            SQLite::Statement rows(
                *db,
                "SELECT user_id, label, status, COALESCE(reason, '') FROM bot_outbox WHERE "
                "batch_id = ? ORDER BY position");
            rows.bind(1, p.batch);
            while (rows.executeStep()) {
                const std::string status = rows.getColumn(2).getText();
                // Rows with any other status are not counted, so done stays below the number of
                // rows while such messages remain: 6 sent, 1 failed and 3 others give done 7.
                if (status == "sent")
                    ++p.sent;
                else if (status == "failed") {
                    ++p.failed;
                    std::string reason = text::trimmed_unicode(rows.getColumn(3).getText());
                    p.failures.push_back({rows.getColumn(0).getInt64(),
                                          rows.getColumn(1).getText(),
                                          reason.empty() ? std::string("Errore invio") : reason});
                } else if (status == "cancelled")
                    ++p.cancelled;
            }
            p.done = p.sent + p.failed + p.cancelled;
        }
        return out;
    } catch (const std::exception& e) {
        return db_error(e);
    }
}

} // namespace

Result<BroadcastProgress> broadcast_progress(std::int64_t batch)
{
    QV_TRY(auto found, read_batches("id = ?", batch));
    if (found.empty())
        return Error(ErrorCode::not_found, fmt::format("Invio {} inesistente.", batch));
    // The condition is on a single id, so the first entry is the one asked for.
    return found.front();
}

Result<std::int64_t> running_broadcast()
{
    QV_TRY(auto found, read_batches("kind = 'broadcast' AND state = 'running' ORDER BY id LIMIT 1", 0));
    // 0 stands for no running broadcast; it is a successful result, distinct from a failed read.
    return found.empty() ? std::int64_t{0} : found.front().batch;
}

Result<std::vector<BroadcastProgress>> list_broadcasts()
{
    return read_batches("kind = 'broadcast' ORDER BY id DESC", 0);
}

namespace {
std::vector<std::string> failure_lines(const std::vector<BroadcastFailure>& failures, std::size_t first)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < failures.size() && i < first; ++i) {
        // The fallback is repeated here because the list comes from the caller and may hold blank
        // reasons.
        const std::string reason = text::trimmed_unicode(failures[i].reason);
        lines.push_back(fmt::format("{} - {}: {}",
                                    failures[i].telegram_id,
                                    failures[i].label,
                                    reason.empty() ? "Errore invio" : reason));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += (out.empty() ? "" : "\n") + l;
    return out;
}
} // namespace

std::string broadcast_failure_tooltip(const std::vector<BroadcastFailure>& failures)
{
    auto lines = failure_lines(failures, 60);
    // The last line counts what was left out: 75 failures give 60 lines and "... altri 15 utenti".
    if (failures.size() > 60)
        lines.push_back(fmt::format("... altri {} utenti", failures.size() - 60));
    return joined(lines);
}

std::string broadcast_failure_box(const std::vector<BroadcastFailure>& failures)
{
    // A shorter list than the tooltip's: 30 failures show 25 lines, and the closing line points to
    // the tooltip for the other 5. The tooltip itself stops at 60.
    auto lines = failure_lines(failures, 25);
    if (failures.size() > 25)
        lines.push_back(
            fmt::format("... altri {} utenti nel tooltip della barra broadcast.", failures.size() - 25));
    return "Utenti non raggiunti:\n\n" + joined(lines) +
           "\n\nProbabilmente hanno bloccato il bot o Telegram non risolve piu' l'entita'.";
}

} // namespace qv::bot::admin
