/*
 * Writes decisions about users, per-bot access decisions and registration requests to the
 * database, one immediate transaction per call. A decision reads the current row under the write
 * lock, gives up if it is missing or no longer what the decider saw, applies the change, then
 * compares the row before and after. Only a real change goes on to the log row, the notices and
 * the outbox batches, which commit together with it. Returning before the commit rolls everything
 * back, so an early return needs no cleanup. The outcome tells the caller which of these paths was
 * taken.
 */
#include "storage/bot/decision_writes.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Statement.h>

#include "base/text/unicode.h"
#include "storage/bot/detail/store_call.h"
#include "storage/bot/detail/user_record.h"

namespace qv::storage::bot {

namespace {

using detail::now_micro;
using detail::read_user_record;
using detail::store_call;

// Starts with a comma because it is appended to a SET list that already holds a column; it must be
// added before the WHERE clause.
constexpr const char* kClearPremium =
    ", premium_expires_at = NULL, premium_lifetime = 0, premium_notice_7_sent_at = NULL, "
    "premium_notice_2_sent_at = NULL, premium_notice_1_sent_at = NULL, premium_expired_notified_at = NULL";

// Zero and negative roles become kRoleUser, and anything above kRoleAdmin becomes kRoleAdmin.
// write_change tests d.role against 0 before calling this, since there 0 means that an approval
// leaves the role alone.
int clamp_role(int role)
{
    return role <= 0 ? kRoleUser : std::clamp(role, kRoleUser, kRoleAdmin);
}

// A missing key, a null and a value of another type, such as text, all give the fallback.
std::int64_t int_of(const Row& row, const char* key, std::int64_t fallback)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

/// What a decision may change: status, ban, role and the Premium subscription.
std::string state_of(const Row& user)
{
    // Status 1, not banned, role 2, no lifetime and no expiry gives "1|0|2|0|". Columns left out
    // here, such as joined_at, cannot make a decision count as a change: approving an approved
    // user again with role 0 would only move joined_at, so it is rolled back.
    const auto expiry = user.find("premium_expires_at");
    return std::to_string(int_of(user, "status", 0)) + "|" + std::to_string(int_of(user, "banned", 0)) + "|" +
           std::to_string(int_of(user, "role", kRoleUser)) + "|" +
           std::to_string(int_of(user, "premium_lifetime", 0)) + "|" +
           (expiry != user.end() && expiry->is_string() ? expiry->get<std::string>() : std::string());
}

// Needs role 4 or more, an approved status and no ban; NULL columns count as role 1, status 0 and
// not banned. admin_ids uses the same conditions, so keep the two in step.
bool is_chat_admin(sqlite::Database& db, std::int64_t actor)
{
    SQLite::Statement query(db,
                            "SELECT 1 FROM users WHERE telegram_id = ? AND COALESCE(role, 1) >= 4 AND "
                            "COALESCE(status, 0) = 1 AND COALESCE(banned, 0) = 0");
    query.bind(1, actor);
    return query.executeStep();
}

// No row gives no value, which the log stores as NULL. The trim removes the space left over when
// one name is empty: "Ann" and "" give "Ann", not "Ann ".
std::optional<std::string> name_of(sqlite::Database& db, std::int64_t id)
{
    SQLite::Statement query(db, "SELECT first_name, last_name FROM users WHERE telegram_id = ?");
    query.bind(1, id);
    if (!query.executeStep())
        return std::nullopt;
    return text::trimmed_unicode(sqlite::column_text(query.getColumn(0)) + " " +
                                 sqlite::column_text(query.getColumn(1)));
}

void bind_text_or_null(SQLite::Statement& query, int index, const std::optional<std::string>& value)
{
    // In SQLiteCpp, bind with an index alone binds NULL.
    if (value)
        query.bind(index, *value);
    else
        query.bind(index);
}

// Builds one UPDATE from the kind of change. The parameter numbers mean the same in every branch:
// ?1 the time, ?2 the role, ?3 the expiry, ?4 the lifetime flag, ?5 the user.
void write_change(sqlite::Database& db, const DecisionWrite& d)
{
    const std::string now = now_micro();
    std::string sql;
    switch (d.change) {
    case UserChange::approve:
        sql = "UPDATE users SET status = 1, banned = 0, joined_at = ?1";
        if (d.role != 0)
            sql += ", role = ?2";
        // An approval with role 0 keeps both the role and any subscription. One that sets a role
        // other than Premium ends the subscription too, so no expiry date is left on an ordinary
        // role.
        if (d.role != 0 && clamp_role(d.role) != kRolePremium)
            sql += kClearPremium;
        break;
    case UserChange::reject:
        sql = "UPDATE users SET banned = 1";
        break;
    case UserChange::delete_request:
        sql = "UPDATE users SET status = -1, banned = 0, role = 1, joined_at = NULL";
        break;
    case UserChange::role:
        // Giving a role also approves and unbans the user. COALESCE keeps an existing joined_at,
        // whereas an approval overwrites it.
        sql = "UPDATE users SET role = ?2, status = 1, banned = 0, joined_at = COALESCE(joined_at, ?1)";
        if (clamp_role(d.role) != kRolePremium)
            sql += kClearPremium;
        break;
    case UserChange::premium:
        // The notice columns are reset so that marks from an earlier subscription do not carry
        // over to the new period.
        sql = "UPDATE users SET role = 2, status = 1, banned = 0, joined_at = COALESCE(joined_at, ?1), "
              "premium_expires_at = ?3, premium_lifetime = ?4, premium_notice_7_sent_at = NULL, "
              "premium_notice_2_sent_at = NULL, premium_notice_1_sent_at = NULL, "
              "premium_expired_notified_at = NULL";
        break;
    case UserChange::ban:
        sql = "UPDATE users SET banned = 1";
        break;
    case UserChange::unban:
        sql = "UPDATE users SET banned = 0";
        break;
    case UserChange::remove:
        // Differs from delete_request only in the status: 0 here, -1 there.
        sql = "UPDATE users SET status = 0, banned = 0, role = 1, joined_at = NULL";
        break;
    }
    sql += " WHERE telegram_id = ?5";
    SQLite::Statement update(db, sql);
    // Values are bound according to the finished text, so a branch that starts or stops using ?1
    // or ?2 needs no change here.
    if (sql.find("?1") != std::string::npos)
        update.bind(1, now);
    if (sql.find("?2") != std::string::npos)
        update.bind(2, clamp_role(d.role));
    if (d.change == UserChange::premium) {
        const std::string expiry = d.expires_at ? detail::trimmed(*d.expires_at) : std::string();
        // Lifetime wins over a date: with both given, the expiry is NULL and the flag 1. A missing
        // or blank date without lifetime gives a NULL expiry and flag 0.
        if (d.lifetime || expiry.empty())
            update.bind(3);
        else
            update.bind(3, expiry);
        update.bind(4, d.lifetime ? 1 : 0);
    }
    update.bind(5, d.user);
    update.exec();
}

// Stores the names as they are at this moment, so later renames do not alter the log. Without a
// checked actor both admin columns are NULL.
void write_log(sqlite::Database& db, const DecisionWrite& d)
{
    SQLite::Statement insert(db,
                             "INSERT INTO log_user (admin_id, admin_name, user_id, user_name, action, "
                             "timestamp) VALUES (?, ?, ?, ?, ?, ?)");
    if (d.checked_actor) {
        insert.bind(1, *d.checked_actor);
        bind_text_or_null(insert, 2, name_of(db, *d.checked_actor));
    } else {
        insert.bind(1);
        insert.bind(2);
    }
    insert.bind(3, d.user);
    bind_text_or_null(insert, 4, name_of(db, d.user));
    insert.bind(5, d.log_action);
    insert.bind(6, now_micro());
    insert.exec();
}

// The time form of the admin_notifications columns, created_at and read_at alike; the users,
// log_user and bot_user_access rows take now_micro instead.
std::string now_auto()
{
    return pyforms::iso_auto(std::chrono::system_clock::now());
}

void write_notice(sqlite::Database& db,
                  const std::string& kind,
                  const std::string& title,
                  const std::string& message,
                  std::int64_t ref)
{
    SQLite::Statement insert(db,
                             "INSERT INTO admin_notifications (kind, title, message, ref_id, created_at, "
                             "read_at) VALUES (?, ?, ?, ?, ?, NULL)");
    insert.bind(1, kind);
    insert.bind(2, title);
    insert.bind(3, detail::trimmed(message));
    // The id is stored as decimal text, and the updates that mark registrations as read bind the
    // same form to find the row again.
    insert.bind(4, std::to_string(ref));
    insert.bind(5, now_auto());
    insert.exec();
}

std::vector<std::int64_t> admin_ids(sqlite::Database& db)
{
    SQLite::Statement query(
        db,
        "SELECT telegram_id FROM users WHERE COALESCE(role, 1) >= 4 AND COALESCE(status, 0) = "
        "1 AND COALESCE(banned, 0) = 0 ORDER BY telegram_id");
    std::vector<std::int64_t> ids;
    while (query.executeStep())
        ids.push_back(query.getColumn(0).getInt64());
    return ids;
}

// The callback gets the user row and the current admins and returns the batches to store; without
// a callback nothing is written. The ids come back in the order of the batches. It runs inside the
// open transaction, so the write lock is held while it works.
std::vector<std::int64_t> write_outbox(sqlite::Database& db, const DecisionOutbox& outbox, const Row& user)
{
    std::vector<std::int64_t> batches;
    if (!outbox)
        return batches;
    for (const auto& batch : outbox(user, admin_ids(db)))
        batches.push_back(write_outbox_batch(db, batch));
    return batches;
}

} // namespace

Result<DecisionWriteResult> write_user_decision(const DecisionWrite& d)
{
    return store_call("a decision on a user", [&](sqlite::Database& db) {
        DecisionWriteResult out;
        detail::ImmediateTransaction transaction(db);
        // The test of the decider's rights is part of the decision: a demotion committed before this
        // transaction took the write lock is seen here.
        if (d.checked_actor && !is_chat_admin(db, *d.checked_actor)) {
            out.outcome = DecisionOutcome::refused;
            return out;
        }
        const auto before = read_user_record(db, d.user);
        if (!before) {
            out.outcome = DecisionOutcome::not_found;
            out.user = nullptr;
            return out;
        }
        // The predicate sees the row under the write lock, so no other writer can change it
        // between this test and the update. The stale flag tells this case apart from a decision
        // that simply changed nothing.
        if (d.still_as_seen && !d.still_as_seen(*before)) {
            out.outcome = DecisionOutcome::unchanged;
            out.stale = true;
            out.user = *before;
            return out;
        }
        write_change(db, d);
        auto after = read_user_record(db, d.user);
        if (!after || state_of(*after) == state_of(*before)) {
            out.outcome = DecisionOutcome::unchanged;
            out.user = *before;
            return out; // rolled back: an unchanged decision leaves no trace
        }
        write_log(db, d);
        if (d.mark_registration_read) {
            SQLite::Statement mark(db,
                                   "UPDATE admin_notifications SET read_at = ? WHERE read_at IS NULL AND "
                                   "kind = 'registration' AND ref_id = ?");
            mark.bind(1, now_auto());
            mark.bind(2, std::to_string(d.user));
            mark.exec();
        }
        // The message is built from the row after the change, so it can show the new expiry.
        if (d.premium_notice)
            write_notice(db, "premium", "Utente Premium", d.premium_notice(*after), d.user);
        out.outbox_batches = write_outbox(db, d.outbox, *after);
        // Comes last, so an exception in a callback or a write above leaves neither the user
        // change nor its log row behind.
        transaction.commit();
        out.outcome = DecisionOutcome::changed;
        out.user = *after;
        return out;
    });
}

namespace {

/// (status, banned, role override or -1) of the user's row for the bot, or none.
std::optional<std::array<int, 3>> access_row(sqlite::Database& db, std::int64_t user, const std::string& key)
{
    SQLite::Statement query(db,
                            "SELECT COALESCE(status,0), COALESCE(banned,0), COALESCE(role_override,-1) FROM "
                            "bot_user_access WHERE telegram_id = ? AND bot_key = ?");
    query.bind(1, user);
    query.bind(2, key);
    if (!query.executeStep())
        return std::nullopt;
    return std::array<int, 3>{
        query.getColumn(0).getInt(), query.getColumn(1).getInt(), query.getColumn(2).getInt()};
}

} // namespace

Result<DecisionWriteResult> write_bot_access_decision(const BotAccessDecision& d)
{
    return store_call("a bot access decision", [&](sqlite::Database& db) {
        const std::string key = detail::trimmed(d.bot_key);
        if (key.empty())
            throw detail::StoreRefusal(ErrorCode::invalid_argument, "bot_key mancante");
        DecisionWriteResult out;
        detail::ImmediateTransaction transaction(db);
        const auto user = read_user_record(db, d.user);
        if (!user) {
            out.outcome = DecisionOutcome::not_found;
            out.user = nullptr;
            return out;
        }
        out.user = *user;
        // Kept for two uses: the comparison with what the decider saw, and the test after the
        // upsert for a real change.
        const auto before = access_row(db, d.user, key);
        if (d.seen) {
            // The role compared is the effective one: the bot's own override if set, else the
            // user's general role. With no access row and general role 1 the state is (0, 0, 1).
            const int role = before && (*before)[2] >= 0 ? (*before)[2]
                                                         : static_cast<int>(int_of(*user, "role", kRoleUser));
            const std::array<int, 3> now_seen{before ? (*before)[0] : 0, before ? (*before)[1] : 0, role};
            if (now_seen != *d.seen) {
                out.outcome = DecisionOutcome::unchanged;
                out.stale = true;
                return out;
            }
        }
        const std::string now = now_micro();
        // Any status other than 1 clears the override and the approval time. Approving again
        // without an override keeps the stored one, and approved_at keeps its first value: a row
        // (1, 0, 3) approved again unbanned stays (1, 0, 3) and counts as unchanged below.
        SQLite::Statement upsert(
            db,
            "INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, role_override, approved_at, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, CASE WHEN ?3 = 1 THEN ?6 END, ?6, ?6) "
            "ON CONFLICT(telegram_id, bot_key) DO UPDATE SET status = excluded.status, banned = "
            "excluded.banned, "
            "role_override = CASE WHEN excluded.status = 1 THEN COALESCE(?5, role_override) END, "
            "approved_at = CASE WHEN excluded.status = 1 THEN COALESCE(approved_at, ?6) END, updated_at = "
            "?6");
        upsert.bind(1, d.user);
        upsert.bind(2, key);
        upsert.bind(3, d.status);
        upsert.bind(4, d.banned);
        if (d.role_override)
            upsert.bind(5, *d.role_override);
        else
            upsert.bind(5);
        upsert.bind(6, now);
        upsert.exec();
        // A first row always counts as a change, even with status 0 and no ban. The times are not
        // compared, since updated_at differs on each call.
        if (before && access_row(db, d.user, key) == before) {
            out.outcome = DecisionOutcome::unchanged;
            return out; // rolled back: the row already held the decision
        }
        // Carries only the user and the action, so the log row names no admin.
        DecisionWrite log;
        log.user = d.user;
        log.log_action = d.log_action;
        write_log(db, log);
        if (d.mark_registration_read) {
            SQLite::Statement mark(db,
                                   "UPDATE admin_notifications SET read_at = ? WHERE read_at IS NULL AND "
                                   "kind = 'registration' AND ref_id = ?");
            mark.bind(1, now_auto());
            mark.bind(2, std::to_string(d.user));
            mark.exec();
        }
        // The row read at the start is still current, because the upsert touches only
        // bot_user_access.
        out.outbox_batches = write_outbox(db, d.outbox, *user);
        transaction.commit();
        out.outcome = DecisionOutcome::changed;
        return out;
    });
}

Result<RequestOutcome> write_registration_request(const RegistrationRequest& r)
{
    return store_call("a registration request", [&](sqlite::Database& db) {
        // Taking the write lock before the read makes two simultaneous requests from a new user
        // run in turn: the second finds the row and updates it instead of failing on a duplicate
        // insert.
        detail::ImmediateTransaction transaction(db);
        const std::string now = now_micro();
        if (const auto user = read_user_record(db, r.user)) {
            // The ban is tested first, so a banned user with status 1 is reported as banned, not
            // as approved.
            if (int_of(*user, "banned", 0) != 0)
                return RequestOutcome::banned;
            if (int_of(*user, "status", 0) == 1)
                return RequestOutcome::already_approved;
            // Empty names keep the stored ones, but the request text and date are always replaced.
            // Status returns to 0, so a request deleted earlier (status -1) is pending again.
            SQLite::Statement update(
                db,
                "UPDATE users SET first_name = CASE WHEN ?1 <> '' THEN ?1 ELSE first_name END, "
                "last_name = CASE WHEN ?2 <> '' THEN ?2 ELSE last_name END, username = CASE WHEN ?3 <> '' "
                "THEN ?3 ELSE username END, request_text = ?4, request_date = ?5, status = 0 WHERE "
                "telegram_id = ?6");
            update.bind(1, r.first_name);
            update.bind(2, r.last_name);
            update.bind(3, r.username);
            update.bind(4, r.text);
            update.bind(5, now);
            update.bind(6, r.user);
            update.exec();
        } else {
            SQLite::Statement insert(
                db,
                "INSERT INTO users (telegram_id, first_name, last_name, username, status, "
                "banned, role, request_date, request_text) VALUES (?, ?, ?, ?, 0, 0, 1, "
                "?, ?)");
            insert.bind(1, r.user);
            insert.bind(2, r.first_name);
            insert.bind(3, r.last_name);
            insert.bind(4, r.username);
            insert.bind(5, now);
            insert.bind(6, r.text);
            insert.exec();
        }
        // A repeated request adds another notice; the marking step of a later decision sets all
        // unread ones of this user at once.
        write_notice(db, "registration", "Nuova richiesta di registrazione", r.notice_message, r.user);
        transaction.commit();
        return RequestOutcome::stored;
    });
}

} // namespace qv::storage::bot
