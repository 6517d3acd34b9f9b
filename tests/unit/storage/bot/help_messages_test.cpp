/*
 * Checks help tickets and their messages: storing a message also updates the ticket's unread count
 * and its latest sender, and reading a conversation joins the two again. Further tests cover the
 * list of ticket owners and the choice of staff to notify. Rows that the storage functions would
 * not write themselves, such as fixed statuses, are inserted with raw SQL.
 */
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot_db_fixture.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/help_messages.h"

namespace qv::storage::bot {
namespace {

class HelpMessages : public test_support::BotDbTest
{
protected:
    HelpMessages() { EXPECT_TRUE(create_tables().ok()); }

    // Static and void because ASSERT needs a function that returns nothing. A connection is
    // obtained for each statement, so the fixture keeps none.
    static void sql(const std::string& statement)
    {
        auto db = connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(statement);
    }

    // The first value() unwraps the result, the second the optional ticket, so call it only for a
    // ticket that exists.
    static Row ticket(std::int64_t id) { return get_help_ticket(id).value().value(); }
};

TEST_F(HelpMessages, TheTablesAreMadeOnceAndAgainWithoutHarm)
{
    // create_tables has already run in the fixture, so both calls meet existing tables and must
    // still succeed.
    ASSERT_TRUE(ensure_help_tables().ok());
    ASSERT_TRUE(ensure_help_tables().ok());
    auto db = connect_bot_db();
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(db.value()->tableExists("help_messages"));
}

TEST_F(HelpMessages, AMessageIsStoredTrimmedAndBecomesTheTicketsLatest)
{
    // The opening text counts as unread itself, so one more message from owner 7 makes 1 + 1 = 2.
    // The admin's answer sets the count back to 0.
    const auto t = create_help_ticket(7, "Aiuto").value();
    const auto from_owner = store_help_message(t, "anna", 7, "  ancora  ").value();
    EXPECT_EQ(ticket(t)["unread_admin_count"], 2);
    EXPECT_EQ(ticket(t)["last_message_sender_role"], "user");
    ASSERT_TRUE(store_help_message(t, "admin", 99, "Fatto").ok());
    // Read before the ticket is closed, so that its last_message_at can be compared below with the
    // time of the second message; both must hold the same text.
    const auto row = ticket(t);
    EXPECT_EQ(row["unread_admin_count"], 0);
    EXPECT_EQ(row["last_message_sender_id"], 99);
    EXPECT_EQ(row["last_message_sender_role"], "admin");

    const auto conversation = read_help_conversation(t).value();
    ASSERT_TRUE(conversation.ticket.has_value());
    EXPECT_EQ(conversation.ticket->text, "Aiuto");
    // The opening text belongs to the ticket and is not repeated as a message, so there are two
    // messages and not three, oldest first.
    ASSERT_EQ(conversation.messages.size(), 2U);
    EXPECT_EQ(conversation.messages[0].id, from_owner);
    EXPECT_EQ(conversation.messages[0].text, "ancora");
    EXPECT_EQ(conversation.messages[1].sender, "admin");
    EXPECT_EQ(row["last_message_at"], conversation.messages[1].timestamp);
    // Stored as written: no zone, the fraction only when there is one.
    EXPECT_EQ(conversation.messages[1].timestamp[10], 'T');
    EXPECT_EQ(conversation.messages[1].timestamp.find('Z'), std::string::npos);

    // A closed ticket still takes a message; the owner's no longer counts as unread.
    ASSERT_TRUE(close_help_ticket(t).ok());
    ASSERT_TRUE(store_help_message(t, "anna", 7, "Grazie").ok());
    EXPECT_EQ(ticket(t)["unread_admin_count"], 0);
    // A ticket deleted meanwhile: the message is kept, the conversation has no ticket.
    sql("DELETE FROM help_tickets WHERE id = " + std::to_string(t));
    ASSERT_TRUE(store_help_message(t, "admin", 99, "Tardi").ok());
    const auto gone = read_help_conversation(t).value();
    EXPECT_FALSE(gone.ticket.has_value());
    // Reading a conversation whose ticket is gone succeeds, with neither ticket nor messages.
    EXPECT_TRUE(gone.messages.empty());
}

TEST_F(HelpMessages, OwnersWithAnOpenTicketComeFirstWithTheirCounts)
{
    // Only user 2 has a row in users, so the other owners must be listed with an empty name. The
    // stored ' @bea ' must come out as "bea".
    sql("INSERT INTO users (telegram_id, username, status, banned, role, request_date) VALUES (2, ' @bea ', 1, 0, "
        "1, '2026-01-01T00:00:00')");
    // Six tickets of four owners. User 2 has one open and one closed and must appear once, as
    // "2:bea:1/1"; users 2 and 3 come before 1 and 4, who have closed tickets only.
    for (const auto& [user, status] : std::vector<std::pair<int, std::string>>{
             {1, "closed"}, {2, "closed"}, {3, "open"}, {2, "open"}, {1, "closed"}, {4, "closed"}})
        sql("INSERT INTO help_tickets (user_id, text, status, created_at) VALUES (" + std::to_string(user) +
            ", 't', '" + status + "', '2026-01-01T00:00:00')");
    const auto page = help_ticket_owners(0, 30).value();
    EXPECT_EQ(page.total, 4);
    std::vector<std::string> seen;
    for (const auto& o : page.owners)
        seen.push_back(std::to_string(o.user_id) + ":" + o.username + ":" + std::to_string(o.open) + "/" +
                       std::to_string(o.closed));
    EXPECT_EQ(seen, (std::vector<std::string>{"2:bea:1/1", "3::1/0", "1::0/2", "4::0/1"}));
    // Gives the third and fourth owners. Asking past the end gives an empty page, and a negative
    // start is taken as the beginning.
    const auto second = help_ticket_owners(2, 2).value();
    ASSERT_EQ(second.owners.size(), 2U);
    EXPECT_EQ(second.owners[0].user_id, 1);
    EXPECT_TRUE(help_ticket_owners(10, 2).value().owners.empty());
    EXPECT_EQ(help_ticket_owners(-5, 1).value().owners[0].user_id, 2);

    const auto mine = list_user_help_tickets(2).value();
    ASSERT_EQ(mine.size(), 2U);
    // Oldest first by id, even though the older ticket is closed and the newer one open.
    EXPECT_LT(mine[0].id, mine[1].id);
    EXPECT_EQ(mine[0].status, "closed");
    EXPECT_EQ(mine[1].owner_username, "bea");
}

TEST_F(HelpMessages, StaffAreModeratorsAndAdminsNotBannedWhateverTheirStatus)
{
    // User 3 is left out for the ban and user 4 for role 2. Users 2 and 5 stay in with status 0
    // and -1, since status is not looked at.
    sql("INSERT INTO users (telegram_id, status, banned, role, request_date) VALUES (1, 1, 0, 4, 'd'), (2, 0, 0, "
        "3, 'd'), (3, 1, 1, 4, 'd'), (4, 1, 0, 2, 'd'), (5, -1, 0, 3, 'd')");
    EXPECT_EQ(list_help_staff_ids().value(), (std::vector<std::int64_t>{1, 2, 5}));
}

} // namespace
} // namespace qv::storage::bot
