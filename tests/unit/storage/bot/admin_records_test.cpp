#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "bot_db_fixture.h"
#include "storage/bot/admin_records.h"

namespace qv::storage::bot {
namespace {

class AdminRecords : public test_support::BotDbTest
{
protected:
    AdminRecords() { EXPECT_TRUE(create_tables().ok()); }

    std::int64_t unread(const std::string& kind = {})
    {
        return count_unread_admin_notifications(kind).value();
    }

    std::int64_t ticket_unread(std::int64_t id)
    {
        return get_help_ticket(id).value().value()["unread_admin_count"].get<std::int64_t>();
    }
};

TEST_F(AdminRecords, BlankKindAndTitleGetTheirDefaults)
{
    const auto id = create_admin_notification("  ", " ", " hello ", std::string(" 7 ")).value();
    ASSERT_GT(id, 0);
    const auto rows = fetch_unread_admin_notifications().value();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["kind"], "info");
    EXPECT_EQ(rows[0]["title"], "Notifica");
    EXPECT_EQ(rows[0]["message"], "hello");
    EXPECT_EQ(rows[0]["ref_id"], "7");
    EXPECT_TRUE(create_admin_notification("info", "t", "m").ok());
    EXPECT_TRUE(fetch_unread_admin_notifications().value()[0]["ref_id"].is_null());
}

TEST_F(AdminRecords, ReadByReferenceMatchesTheDecimalText)
{
    ASSERT_TRUE(create_admin_notification("ticket", "t", "m", std::to_string(42)).ok());
    ASSERT_TRUE(create_admin_notification("ticket", "t", "m", std::string("43")).ok());
    ASSERT_TRUE(create_admin_notification("registration", "t", "m", std::string("42")).ok());
    ASSERT_TRUE(mark_admin_notifications_read_by_ref("ticket", " 42 ").ok());
    EXPECT_EQ(unread("ticket"), 1);
    EXPECT_EQ(unread("registration"), 1);
    EXPECT_EQ(unread(), 2);
}

TEST_F(AdminRecords, ReadByKindCountsWhatItMarked)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(create_admin_notification("premium", "p", "m").ok());
    ASSERT_TRUE(create_admin_notification("ticket", "t", "m").ok());
    EXPECT_EQ(mark_admin_notifications_read_by_kind("  ").value(), 0);
    EXPECT_EQ(unread(), 4);
    EXPECT_EQ(mark_admin_notifications_read_by_kind("premium").value(), 3);
    EXPECT_EQ(unread("premium"), 0);
    EXPECT_EQ(mark_admin_notifications_read_by_kind("premium").value(), 0);
    EXPECT_EQ(unread(), 1);
}

TEST_F(AdminRecords, FetchLimitsAreClamped)
{
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(create_admin_notification("info", "t", std::to_string(i)).ok());
    EXPECT_EQ(fetch_unread_admin_notifications(0).value().size(), 20U);
    EXPECT_EQ(fetch_unread_admin_notifications(500).value().size(), 100U);
    EXPECT_EQ(fetch_unread_admin_notifications(1).value()[0]["message"], "119");
}

TEST_F(AdminRecords, ReadByIdsRefusesANonNumberBeforeWriting)
{
    const auto a = create_admin_notification("info", "t", "a").value();
    const auto b = create_admin_notification("info", "t", "b").value();
    const auto refused = mark_admin_notifications_read({std::to_string(a), "x1"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_argument);
    EXPECT_EQ(unread(), 2);
    ASSERT_TRUE(mark_admin_notifications_read({" ", std::to_string(b)}).ok());
    ASSERT_TRUE(mark_admin_notifications_read({}).ok());
    EXPECT_EQ(unread(), 1);
}

TEST_F(AdminRecords, TicketUnreadCountFollowsWhoWrote)
{
    const auto id = create_help_ticket(5, "help", " bot1 ").value();
    auto ticket = get_help_ticket(id).value().value();
    EXPECT_EQ(ticket["unread_admin_count"], 1);
    EXPECT_EQ(ticket["status"], "open");
    EXPECT_EQ(ticket["bot_key"], "bot1");
    EXPECT_EQ(ticket["last_message_sender_role"], "user");
    ASSERT_TRUE(record_help_ticket_message(id, 5).ok());
    ASSERT_TRUE(record_help_ticket_message(id, 5, std::string("2026-03-01T10:00:00")).ok());
    EXPECT_EQ(ticket_unread(id), 3);
    EXPECT_EQ(get_help_ticket(id).value().value()["last_message_at"], "2026-03-01T10:00:00");
    ASSERT_TRUE(record_help_ticket_message(id, 99).ok());
    EXPECT_EQ(ticket_unread(id), 0);
    EXPECT_EQ(get_help_ticket(id).value().value()["last_message_sender_role"], "admin");
    ASSERT_TRUE(record_help_ticket_message(id, 5).ok());
    ASSERT_TRUE(mark_help_ticket_admin_read(id).ok());
    EXPECT_EQ(ticket_unread(id), 0);
    ASSERT_TRUE(record_help_ticket_message(id, 5).ok());
    ASSERT_TRUE(close_help_ticket(id).ok());
    ticket = get_help_ticket(id).value().value();
    EXPECT_EQ(ticket["unread_admin_count"], 0);
    EXPECT_EQ(ticket["status"], "closed");
    EXPECT_FALSE(ticket["closed_at"].is_null());
    ASSERT_TRUE(record_help_ticket_message(id, 5).ok());
    EXPECT_EQ(ticket_unread(id), 0); // a user message on a closed ticket
    ASSERT_TRUE(record_help_ticket_message(id + 100, 5).ok());
    EXPECT_FALSE(get_help_ticket(id + 100).value().has_value());
    EXPECT_TRUE(get_help_ticket(create_help_ticket(6, "x").value()).value().value()["bot_key"].is_null());
}

// The badge reads counts the schema's triggers keep; they must agree with the notices themselves after
// every kind of change, and a file of an older build gets them filled from its notices.
TEST_F(AdminRecords, KeptCountsAgreeWithTheNotices)
{
    auto direct = [&](const std::string& kind) {
        auto db = std::move(connect_bot_db()).value();
        SQLite::Statement query(
            *db, "SELECT COUNT(*) FROM admin_notifications WHERE read_at IS NULL AND (? = '' OR kind = ?)");
        query.bind(1, kind);
        query.bind(2, kind);
        query.executeStep();
        return query.getColumn(0).getInt64();
    };
    auto agree = [&] {
        for (const std::string kind : {"", "registration", "ticket", "premium", "other"})
            EXPECT_EQ(unread(kind), direct(kind)) << kind;
    };
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(
            create_admin_notification(i % 2 ? "registration" : "ticket", "t", "m", std::to_string(i)).ok());
    agree();
    ASSERT_TRUE(mark_admin_notifications_read({"1", "2", "2"}).ok());
    ASSERT_TRUE(mark_admin_notifications_read({"1"}).ok()); // already read: no second decrement
    agree();
    {
        auto db = std::move(connect_bot_db()).value();
        db->exec("UPDATE admin_notifications SET kind = 'premium' WHERE id = 5");
        db->exec("DELETE FROM admin_notifications WHERE id = 6");
        db->exec("UPDATE admin_notifications SET read_at = NULL WHERE id = 1");
    }
    agree();
    {
        auto db = std::move(connect_bot_db()).value();
        for (const char* trigger : {"insert", "update", "delete"})
            db->exec(std::string("DROP TRIGGER trg_admin_notifications_unread_") + trigger);
        db->exec("DROP TABLE admin_notification_unread");
        db->exec("INSERT INTO admin_notifications (kind, title, message, created_at) VALUES ('other', 't', "
                 "'m', 'x')");
    }
    testing::reset_schema_ready();
    ASSERT_TRUE(create_tables().ok());
    agree();
    EXPECT_EQ(unread("other"), 1);
}

} // namespace
} // namespace qv::storage::bot
