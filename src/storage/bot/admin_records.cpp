/*
 * Keeps two sets of rows in the bot database: notices for administrators and the activity of
 * support tickets. The functions run their SQL in a lambda given to store_call, which supplies the
 * connection and yields the Result; the ticket functions reach it through ticket_call. A notice is
 * inserted with a NULL read_at, and giving that column a time is what takes it out of the unread
 * queries. A ticket starts with an unread count of one; later messages raise or reset it, and
 * reading or closing the ticket sets it to zero.
 */
#include "storage/bot/admin_records.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/ids.h"
#include "storage/bot/detail/store_call.h"

namespace qv::storage::bot {

namespace {

using detail::Lock;
using detail::row_json;
using detail::store_call;
using detail::StoreRefusal;
using detail::trimmed;

std::string now_auto()
{
    return pyforms::iso_auto(std::chrono::system_clock::now());
}

/// A ticket operation: no process lock (SQLite's busy time-out orders the writers), the activity columns
/// made sure of first.
template <class F> auto ticket_call(const char* what, F&& body)
{
    return store_call(
        what,
        [&](sqlite::Database& db) {
            // This runs on the same connection and ahead of the body, because SQLite prepares a
            // statement only when the columns it names exist.
            ensure_help_ticket_activity_schema(db);
            return body(db);
        },
        Lock::none);
}

} // namespace

Result<std::int64_t> create_admin_notification(const std::string& kind,
                                               const std::string& title,
                                               const std::string& message,
                                               const std::optional<std::string>& ref_id)
{
    return store_call("an admin notice", [&](sqlite::Database& db) -> std::int64_t {
        std::string clean_kind = trimmed(kind);
        std::string clean_title = trimmed(title);
        SQLite::Statement insert(db,
                                 "INSERT INTO admin_notifications (kind, title, message, ref_id, created_at, "
                                 "read_at) VALUES (?, ?, ?, ?, ?, NULL)");
        insert.bind(1, clean_kind.empty() ? std::string("info") : clean_kind);
        insert.bind(2, clean_title.empty() ? std::string("Notifica") : clean_title);
        insert.bind(3, trimmed(message));
        // An absent ref_id is bound as NULL, which `ref_id = ?` never matches, so marking by
        // reference passes over such a notice. A present one is trimmed here just as
        // mark_admin_notifications_read_by_ref trims its argument; both sides have to keep doing
        // so to meet.
        if (ref_id)
            insert.bind(4, trimmed(*ref_id));
        else
            insert.bind(4);
        insert.bind(5, now_auto());
        insert.exec();
        // SQLite keeps the last row id per connection, so inserts made through other connections
        // do not change this value.
        return db.getLastInsertRowid();
    });
}

Result<std::vector<Row>> fetch_unread_admin_notifications(int limit)
{
    // Zero and negative limits become 20 before the clamp: -5 gives 20, 7 stays 7 and 500 gives
    // 100.
    limit = limit <= 0 ? 20 : std::clamp(limit, 1, 100);
    return store_call("the admin notices", [&](sqlite::Database& db) {
        SQLite::Statement query(
            db,
            "SELECT id, kind, title, message, ref_id, created_at FROM admin_notifications WHERE "
            "read_at IS NULL ORDER BY id DESC LIMIT ?");
        query.bind(1, limit);
        std::vector<Row> out;
        while (query.executeStep())
            out.push_back(row_json(query));
        return out;
    });
}

// Parses the whole list before the database is touched, then updates in groups. An id that matches
// no row is ignored, and a notice that was already read gets the new time, since this update does
// not filter on read_at.
Result<void> mark_admin_notifications_read(const std::vector<std::string>& ids)
{
    std::vector<std::int64_t> numbers;
    for (const auto& id : ids) {
        const std::string text = trimmed(id);
        if (text.empty())
            continue;
        const auto number = parse_int64(text);
        if (!number)
            return Error(ErrorCode::invalid_argument, "notification id is not a whole number: " + text);
        numbers.push_back(*number);
    }
    // An empty list, or one with only blank ids, succeeds here without opening the database.
    if (numbers.empty())
        return ok_result();
    return store_call("the admin notices", [&](sqlite::Database& db) {
        const std::string now = now_auto();
        // One transaction spans the groups, so a failure in a later group also undoes the earlier
        // ones; all of them share one read time.
        SQLite::Transaction transaction(db);
        for (const auto& group : chunks(numbers)) {
            // One placeholder per id: a group of three gives "?, ?, ?". Parameter 1 is the read
            // time, so the ids take parameters 2, 3 and 4, hence i + 2 below.
            std::string marks;
            for (std::size_t i = 0; i < group.size(); ++i)
                marks += i == 0 ? "?" : ", ?";
            SQLite::Statement update(
                db, "UPDATE admin_notifications SET read_at = ? WHERE id IN (" + marks + ")");
            update.bind(1, now);
            for (std::size_t i = 0; i < group.size(); ++i)
                update.bind(static_cast<int>(i + 2), group[i]);
            update.exec();
        }
        transaction.commit();
    });
}

Result<std::int64_t> count_unread_admin_notifications(const std::string& kind)
{
    const std::string clean = trimmed(kind);
    // The schema's triggers keep the unread notices per kind: a key read, or a sum over the few kinds.
    return store_call("the admin notices", [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Statement query(db,
                                clean.empty()
                                    ? "SELECT COALESCE(SUM(unread), 0) FROM admin_notification_unread"
                                    : "SELECT COALESCE(SUM(unread), 0) FROM admin_notification_unread "
                                      "WHERE kind = ?");
        if (!clean.empty())
            query.bind(1, clean);
        // An aggregate without GROUP BY yields exactly one row even when nothing matches, so the
        // step's result needs no check; COALESCE turns the NULL sum of no rows into 0.
        query.executeStep();
        return query.getColumn(0).getInt64();
    });
}

Result<void> mark_admin_notifications_read_by_ref(const std::string& kind, const std::string& ref_id)
{
    return store_call("the admin notices", [&](sqlite::Database& db) {
        // The read_at filter keeps the time of the first reading. Matching no notice is a success
        // too.
        SQLite::Statement update(
            db,
            "UPDATE admin_notifications SET read_at = ? WHERE read_at IS NULL AND kind = ? AND "
            "ref_id = ?");
        update.bind(1, now_auto());
        update.bind(2, trimmed(kind));
        update.bind(3, trimmed(ref_id));
        update.exec();
    });
}

Result<std::int64_t> mark_admin_notifications_read_by_kind(const std::string& kind)
{
    const std::string clean = trimmed(kind);
    // Here a blank kind means none, whereas count_unread_admin_notifications takes it to mean
    // every kind.
    if (clean.empty())
        return std::int64_t{0};
    return store_call("the admin notices", [&](sqlite::Database& db) -> std::int64_t {
        SQLite::Statement update(
            db, "UPDATE admin_notifications SET read_at = ? WHERE read_at IS NULL AND kind = ?");
        update.bind(1, now_auto());
        update.bind(2, clean);
        // exec returns the number of rows changed, which the read_at filter limits to notices that
        // were still unread.
        return update.exec();
    });
}

Result<std::int64_t>
create_help_ticket(std::int64_t user_id, const std::string& text, const std::string& bot_key)
{
    return ticket_call("a help ticket", [&](sqlite::Database& db) -> std::int64_t {
        const std::string now = now_auto();
        const std::string key = trimmed(bot_key);
        // The numbered parameters are used twice: ?1 is both the owner and the last sender, ?3
        // both the creation and the last message time. The status is not named, so the column's
        // default applies.
        SQLite::Statement insert(
            db,
            "INSERT INTO help_tickets (user_id, text, created_at, bot_key, last_message_at, "
            "last_message_sender_id, last_message_sender_role, unread_admin_count) VALUES (?1, "
            "?2, ?3, ?4, ?3, ?1, 'user', 1)");
        insert.bind(1, user_id);
        insert.bind(2, text);
        insert.bind(3, now);
        if (key.empty())
            insert.bind(4);
        else
            insert.bind(4, key);
        insert.exec();
        return db.getLastInsertRowid();
    });
}

Result<void> record_help_ticket_message(std::int64_t ticket_id,
                                        std::int64_t sender_id,
                                        const std::optional<std::string>& at)
{
    return ticket_call("a help ticket", [&](sqlite::Database& db) {
        SQLite::Statement ticket(db,
                                 "SELECT user_id, status, unread_admin_count FROM help_tickets WHERE id = ?");
        ticket.bind(1, ticket_id);
        // An unknown ticket is no error: nothing is written and the call succeeds.
        if (!ticket.executeStep())
            return;
        // The owner id is compared as text, so the column matches whether it is stored as an
        // integer or as its digits.
        const bool from_owner = ticket.getColumn(0).getString() == std::to_string(sender_id);
        const bool open = ticket.getColumn(1).getString() == "open";
        const std::int64_t unread = ticket.getColumn(2).isNull() ? 0 : ticket.getColumn(2).getInt64();
        // Ends the read before the same connection writes to the table.
        ticket.reset();
        const std::string when = at && !trimmed(*at).empty() ? trimmed(*at) : now_auto();
        SQLite::Statement update(db,
                                 "UPDATE help_tickets SET last_message_at = ?, last_message_sender_id = ?, "
                                 "last_message_sender_role = ?, unread_admin_count = ? WHERE id = ?");
        update.bind(1, when);
        update.bind(2, sender_id);
        update.bind(3, from_owner ? "user" : "admin");
        // With two unread messages, one more from the owner of an open ticket gives 3. An
        // administrator's message, or the owner's on a ticket that is not open, gives 0.
        update.bind(4, from_owner && open ? unread + 1 : 0);
        update.bind(5, ticket_id);
        update.exec();
    });
}

Result<void> mark_help_ticket_admin_read(std::int64_t ticket_id)
{
    return ticket_call("a help ticket", [&](sqlite::Database& db) {
        SQLite::Statement update(db, "UPDATE help_tickets SET unread_admin_count = 0 WHERE id = ?");
        update.bind(1, ticket_id);
        update.exec();
    });
}

Result<void> close_help_ticket(std::int64_t ticket_id)
{
    return ticket_call("a help ticket", [&](sqlite::Database& db) {
        // The unread count is cleared along with the status, so a closed ticket does not go on
        // counting as unread. Closing again replaces closed_at.
        SQLite::Statement update(
            db,
            "UPDATE help_tickets SET status = 'closed', closed_at = ?, unread_admin_count = 0 "
            "WHERE id = ?");
        update.bind(1, now_auto());
        update.bind(2, ticket_id);
        update.exec();
    });
}

Result<std::optional<Row>> get_help_ticket(std::int64_t ticket_id)
{
    return ticket_call("a help ticket", [&](sqlite::Database& db) -> std::optional<Row> {
        SQLite::Statement query(db, "SELECT * FROM help_tickets WHERE id = ?");
        query.bind(1, ticket_id);
        if (!query.executeStep())
            return std::nullopt;
        return row_json(query);
    });
}

} // namespace qv::storage::bot
