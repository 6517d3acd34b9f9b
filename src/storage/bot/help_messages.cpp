/*
 * Keeps the message thread behind each support ticket in SQLite and answers the queries that show
 * tickets, their owners and the staff. Operations on tickets go through help_call, which prepares
 * the schema before running the body, so they need no set-up call first. Storing a message also
 * refreshes the activity fields on its help_tickets row, in the same transaction. The readers join
 * users for the owner's name and turn SQL NULL into empty text, so a ticket whose owner has no
 * users row is still returned.
 */
#include "storage/bot/help_messages.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Statement.h>

#include "storage/bot/detail/store_call.h"

namespace qv::storage::bot {

namespace {

using detail::ImmediateTransaction;
using detail::Lock;
using detail::store_call;
using detail::trimmed;

void create_help_messages(sqlite::Database& db)
{
    // AUTOINCREMENT keeps ids rising and never reuses one, so id order is the order of insertion
    // and readers can sort by it.
    db.exec(
        "CREATE TABLE IF NOT EXISTS help_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, ticket_id INTEGER "
        "NOT NULL, sender TEXT NOT NULL, sender_id INTEGER NOT NULL, text TEXT NOT NULL, timestamp TEXT NOT "
        "NULL)");
    // Holds a ticket's messages already in id order, so reading a conversation needs neither a
    // table scan nor a sort.
    db.exec("CREATE INDEX IF NOT EXISTS idx_help_messages_ticket ON help_messages(ticket_id, id)");
}

/// A ticket operation: no process lock (SQLite's busy time-out orders the writers), both tables made sure
/// of first.
template <class F> auto help_call(const char* what, F&& body)
{
    return store_call(
        what,
        [&](sqlite::Database& db) {
            // Runs on every call, so both steps must stay harmless when the schema already exists.
            // They come before the body because its statements are prepared against these tables
            // and columns.
            create_help_messages(db);
            ensure_help_ticket_activity_schema(db);
            return body(db);
        },
        Lock::none);
}

// NULL becomes empty text. The left joins rely on this: an owner without a users row yields a NULL
// username.
std::string text_of(const SQLite::Column& column)
{
    return column.isNull() ? std::string() : column.getString();
}

/// A username as names show it: trimmed, without a leading "@".
std::string bare_username(const SQLite::Column& column)
{
    // Trimmed on both sides of the "@" removal: " @ bob" becomes "@ bob", then " bob", then "bob".
    // Only one "@" goes, so "@@bob" gives "@bob".
    std::string name = trimmed(text_of(column));
    if (name.starts_with('@'))
        name.erase(0, 1);
    return trimmed(name);
}

} // namespace

Result<void> ensure_help_tables()
{
    // The empty body is enough, since help_call does the schema work before it.
    return help_call("the help tables", [](sqlite::Database&) {});
}

Result<std::int64_t> store_help_message(std::int64_t ticket_id,
                                        const std::string& sender,
                                        std::int64_t sender_id,
                                        const std::string& text)
{
    return help_call("a help message", [&](sqlite::Database& db) -> std::int64_t {
        // Taken once, so the message's timestamp and the ticket's last_message_at are the same
        // text.
        const std::string now = pyforms::iso_auto(std::chrono::system_clock::now());
        ImmediateTransaction transaction(db);
        SQLite::Statement insert(db,
                                 "INSERT INTO help_messages (ticket_id, sender, sender_id, text, timestamp) "
                                 "VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, ticket_id);
        insert.bind(2, sender);
        insert.bind(3, sender_id);
        insert.bind(4, trimmed(text));
        insert.bind(5, now);
        insert.exec();
        // Read straight after the insert, before another statement runs on the connection.
        const std::int64_t id = db.getLastInsertRowid();
        // The owner's message on an open ticket is one more unread; anybody else's has been read.
        SQLite::Statement activity(
            db,
            "UPDATE help_tickets SET last_message_at = ?1, last_message_sender_id = ?2, "
            "last_message_sender_role = CASE WHEN user_id = ?2 THEN 'user' ELSE 'admin' END, "
            "unread_admin_count = CASE WHEN user_id = ?2 AND status = 'open' THEN "
            "COALESCE(unread_admin_count, 0) + 1 ELSE 0 END WHERE id = ?3");
        // The numbered parameters let one bind of the sender serve all its places in the
        // statement. On an open ticket of user 7 with 2 unread, a message from 7 gives role 'user'
        // and 3 unread; one from 9 gives 'admin' and 0. If the ticket is gone, the update matches
        // no row and raises no error, and the message is still committed.
        activity.bind(1, now);
        activity.bind(2, sender_id);
        activity.bind(3, ticket_id);
        activity.exec();
        transaction.commit();
        return id;
    });
}

Result<HelpConversation> read_help_conversation(std::int64_t ticket_id)
{
    return help_call("a help conversation", [&](sqlite::Database& db) {
        HelpConversation out;
        SQLite::Statement ticket(
            db,
            "SELECT t.id, t.user_id, t.status, t.text, t.created_at, u.username FROM "
            "help_tickets t LEFT JOIN users u ON u.telegram_id = t.user_id WHERE t.id = ?");
        ticket.bind(1, ticket_id);
        // A missing ticket ends the read here, so messages left under that id are not returned.
        if (!ticket.executeStep())
            return out;
        // Filled by position: the column order of the SELECT must match the field order of
        // HelpTicketSummary, here and in list_user_help_tickets.
        out.ticket = HelpTicketSummary{ticket.getColumn(0).getInt64(),
                                       ticket.getColumn(1).getInt64(),
                                       text_of(ticket.getColumn(2)),
                                       text_of(ticket.getColumn(3)),
                                       text_of(ticket.getColumn(4)),
                                       bare_username(ticket.getColumn(5))};
        SQLite::Statement messages(
            db,
            "SELECT id, ticket_id, sender, sender_id, text, timestamp FROM help_messages "
            "WHERE ticket_id = ? ORDER BY id");
        messages.bind(1, ticket_id);
        while (messages.executeStep())
            out.messages.push_back(HelpMessage{messages.getColumn(0).getInt64(),
                                               messages.getColumn(1).getInt64(),
                                               text_of(messages.getColumn(2)),
                                               messages.getColumn(3).getInt64(),
                                               text_of(messages.getColumn(4)),
                                               text_of(messages.getColumn(5))});
        return out;
    });
}

Result<std::vector<HelpTicketSummary>> list_user_help_tickets(std::int64_t user_id)
{
    return help_call("the user's help tickets", [&](sqlite::Database& db) {
        std::vector<HelpTicketSummary> out;
        SQLite::Statement query(db,
                                "SELECT t.id, t.user_id, t.status, t.text, t.created_at, u.username FROM "
                                "help_tickets t LEFT JOIN users u ON u.telegram_id = t.user_id WHERE "
                                "t.user_id = ? ORDER BY t.id");
        query.bind(1, user_id);
        while (query.executeStep())
            out.push_back(HelpTicketSummary{query.getColumn(0).getInt64(),
                                            query.getColumn(1).getInt64(),
                                            text_of(query.getColumn(2)),
                                            text_of(query.getColumn(3)),
                                            text_of(query.getColumn(4)),
                                            bare_username(query.getColumn(5))});
        return out;
    });
}

Result<HelpOwnersPage> help_ticket_owners(std::int64_t offset, int limit)
{
    offset = std::max<std::int64_t>(offset, 0);
    // SQLite takes a negative LIMIT as no limit, so the clamp to 1 keeps a page bounded.
    limit = std::max(limit, 1);
    return help_call("the help ticket owners", [&](sqlite::Database& db) {
        HelpOwnersPage page;
        // Counted apart from the page, so a page past the last owner is empty but still carries
        // the total.
        SQLite::Statement total(db, "SELECT COUNT(DISTINCT user_id) FROM help_tickets");
        if (total.executeStep())
            page.total = total.getColumn(0).getInt64();
        SQLite::Statement query(
            db,
            "SELECT o.user_id, u.username, o.open, o.closed FROM (SELECT user_id, SUM(status = 'open') AS "
            "open, "
            "SUM(status = 'closed') AS closed, MIN(id) AS first FROM help_tickets GROUP BY user_id) o LEFT "
            "JOIN "
            "users u ON u.telegram_id = o.user_id ORDER BY (o.open > 0) DESC, o.first LIMIT ? OFFSET ?");
        // The inner query makes one row per owner; each comparison is 1 or 0, so SUM counts the
        // matches, and a status other than 'open' or 'closed' adds to neither. An owner whose
        // first ticket is 9 with one open comes before an owner whose first is 4 with all closed;
        // between two owners with open tickets, the lower first id leads.
        query.bind(1, limit);
        query.bind(2, offset);
        while (query.executeStep())
            page.owners.push_back(HelpTicketOwner{query.getColumn(0).getInt64(),
                                                  bare_username(query.getColumn(1)),
                                                  query.getColumn(2).getInt64(),
                                                  query.getColumn(3).getInt64()});
        return page;
    });
}

Result<std::vector<std::int64_t>> list_help_staff_ids()
{
    // Calls store_call directly because it reads only users and needs no help tables.
    return store_call(
        "the help staff",
        [](sqlite::Database& db) {
            std::vector<std::int64_t> out;
            SQLite::Statement query(db,
                                    "SELECT telegram_id FROM users WHERE COALESCE(role, 1) >= ? AND "
                                    "COALESCE(banned, 0) = 0 ORDER BY telegram_id");
            // A NULL role counts as 1 and a NULL ban flag as not banned, so rows lacking either
            // value still compare cleanly.
            query.bind(1, kRoleModerator);
            while (query.executeStep())
                out.push_back(query.getColumn(0).getInt64());
            return out;
        },
        Lock::none);
}

} // namespace qv::storage::bot
