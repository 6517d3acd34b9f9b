#include <set>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bot_db_fixture.h"
#include "storage/bot/users.h"

namespace qv::storage::bot {
namespace {

class BotUsers : public test_support::BotDbTest
{
protected:
    BotUsers() { EXPECT_TRUE(create_tables().ok()); }

    std::unique_ptr<sqlite::Database> db() { return std::move(connect_bot_db()).value(); }

    void exec(const std::string& sql) { db()->exec(sql); }

    long long scalar(const std::string& sql)
    {
        auto conn = db();
        return count(*conn, sql);
    }

    void
    add_user(std::int64_t id, int role = 1, int status = 1, int banned = 0, const char* joined = "2026-01-01")
    {
        auto conn = db();
        SQLite::Statement insert(
            *conn,
            "INSERT INTO users (telegram_id, first_name, status, banned, request_date, joined_at, "
            "role) VALUES (?, ?, ?, ?, '2026-01-01', ?, ?)");
        insert.bind(1, id);
        insert.bind(2, "u" + std::to_string(id));
        insert.bind(3, status);
        insert.bind(4, banned);
        insert.bind(5, joined);
        insert.bind(6, role);
        insert.exec();
    }

    Row user(std::int64_t id)
    {
        auto got = get_user(id);
        EXPECT_TRUE(got.ok()) << got.error().message;
        EXPECT_TRUE(got.value().has_value()) << id;
        return got.value().value_or(Row());
    }
};

TEST_F(BotUsers, BotScopedAccessFollowsTheGlobalRowUntilItsFirstAccessRow)
{
    add_user(10);
    auto before = get_user_for_bot(10, " botA ");
    ASSERT_TRUE(before.ok());
    EXPECT_EQ((*before.value())["status"], 1);
    EXPECT_EQ((*before.value())["bot_access_scoped"], false);
    ASSERT_TRUE(set_bot_user_access(10, "botA", 0, 1).ok());
    auto on_a = get_user_for_bot(10, "botA").value();
    EXPECT_EQ((*on_a)["banned"], 1);
    EXPECT_EQ((*on_a)["status"], 0);
    EXPECT_EQ((*on_a)["bot_access_scoped"], true);
    auto on_b = get_user_for_bot(10, "botB").value();
    EXPECT_EQ((*on_b)["banned"], 0);
    EXPECT_EQ((*on_b)["status"], 1);
    EXPECT_FALSE(get_user_for_bot(99, "botA").value().has_value());
    const auto global = get_user_for_bot(10).value();
    EXPECT_FALSE(global->contains("bot_access_scoped"));
}

TEST_F(BotUsers, AReadAgainSeesEveryChangeAnotherConnectionMade)
{
    add_user(10);
    const std::string path = get_db_path().string();

    struct Case
    {
        const char* change;
        const char* field;
        nlohmann::json expected;
    };

    const Case cases[] = {
        {"UPDATE users SET banned = 1 WHERE telegram_id = 10", "banned", 1},
        {"INSERT INTO bot_user_access (telegram_id, bot_key, status, banned, created_at, updated_at) "
         "VALUES (10, 'botA', 0, 0, 'x', 'x')",
         "status",
         0},
        {"UPDATE bot_user_access SET status = 1 WHERE telegram_id = 10", "status", 1},
        {"ALTER TABLE users ADD COLUMN read_again_extra INTEGER DEFAULT 7", "read_again_extra", 7},
    };
    for (const auto& c : cases) {
        // Twice, so the second answer may come from what the first read kept.
        ASSERT_TRUE(get_user_for_bot(10, "botA").ok());
        ASSERT_TRUE(get_user_for_bot(10, "botA").ok());
        {
            SQLite::Database other(path, SQLite::OPEN_READWRITE, 30000);
            other.exec(c.change);
        }
        const auto row = get_user_for_bot(10, "botA");
        ASSERT_TRUE(row.ok() && row.value()) << c.change;
        EXPECT_EQ((*row.value()).value(c.field, nlohmann::json()), c.expected) << c.change;
    }
    // A change through the store itself is seen too.
    ASSERT_TRUE(set_bot_user_access(10, "botA", 0, 1).ok());
    EXPECT_EQ((*get_user_for_bot(10, "botA").value())["banned"], 1);
}

TEST_F(BotUsers, RequestsAnswerFromTheAccessRowAndReopenADeletedOne)
{
    auto created = request_bot_user_access(20, "botA", {"Ada", "", "ada", "  "});
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(created.value()["state"], "created");
    Row row = user(20);
    EXPECT_EQ(row["status"], 0);
    EXPECT_EQ(row["role"], 1);
    EXPECT_EQ(row["request_text"], "Richiesta accesso bot");
    EXPECT_EQ(request_bot_user_access(20, "botA").value()["state"], "pending");

    ASSERT_TRUE(set_bot_user_access(20, "botA", -1, 0).ok());
    EXPECT_EQ(request_bot_user_access(20, "botA").value()["state"], "created");
    EXPECT_EQ(scalar("SELECT status FROM bot_user_access WHERE telegram_id = 20"), 0);

    ASSERT_TRUE(set_bot_user_access(20, "botA", 0, 1).ok());
    auto text = [&](const std::string& sql) {
        auto conn = db();
        return conn->execAndGet(sql).getString();
    };
    const std::string stamp = text("SELECT updated_at FROM bot_user_access WHERE telegram_id = 20");
    auto banned = request_bot_user_access(20, "botA", {"Ada2", "", "", "again"});
    EXPECT_EQ(banned.value()["state"], "banned");
    EXPECT_EQ(banned.value()["banned"], 1);
    EXPECT_EQ(text("SELECT updated_at FROM bot_user_access WHERE telegram_id = 20"), stamp);
    row = user(20);
    EXPECT_EQ(row["first_name"], "Ada2");
    EXPECT_EQ(row["username"], "ada"); // an empty name keeps the stored one
    EXPECT_EQ(row["request_text"], "again");

    ASSERT_TRUE(set_bot_user_access(20, "botA", 1, 0).ok());
    EXPECT_EQ(request_bot_user_access(20, "botA").value()["state"], "approved");
}

TEST_F(BotUsers, AnEmptyBotKeyIsRefusedAndWritesNothing)
{
    auto request = request_bot_user_access(30, "  ");
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().message, "bot_key mancante");
    EXPECT_EQ(request.error().code, ErrorCode::invalid_argument);
    EXPECT_EQ(set_bot_user_access(30, "").error().message, "bot_key mancante");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(BotUsers, LeavingApprovalClearsTheOverrideAndApprovalTime)
{
    add_user(40);
    ASSERT_TRUE(set_bot_user_access(40, "botA", 1, 0, 3).ok());
    EXPECT_EQ((*get_user_for_bot(40, "botA").value())["role"], 3);
    EXPECT_EQ(scalar("SELECT approved_at IS NOT NULL FROM bot_user_access"), 1);
    ASSERT_TRUE(set_bot_user_access(40, "botA", 0, 0).ok());
    EXPECT_EQ(scalar("SELECT role_override IS NULL AND approved_at IS NULL FROM bot_user_access"), 1);
    ASSERT_TRUE(set_bot_user_access(40, "botA", 1, 0).ok());
    EXPECT_EQ(scalar("SELECT role_override IS NULL AND approved_at IS NOT NULL FROM bot_user_access"), 1);
    EXPECT_EQ((*get_user_for_bot(40, "botA").value())["role"], 1);
}

TEST_F(BotUsers, RoleChangesClampAndDropPremiumUnlessTheRoleIsPremium)
{
    add_user(50);
    ASSERT_TRUE(set_user_premium_subscription(50, std::string(" 2027-01-01T23:59:59 ")).value());
    exec("UPDATE users SET premium_notice_7_sent_at = 'x' WHERE telegram_id = 50");
    ASSERT_TRUE(update_user_role(50, 2).value());
    EXPECT_EQ(user(50)["premium_expires_at"], "2027-01-01T23:59:59");
    EXPECT_EQ(user(50)["premium_notice_7_sent_at"], "x");
    ASSERT_TRUE(update_user_role(50, 3).value());
    Row row = user(50);
    EXPECT_EQ(row["role"], 3);
    EXPECT_TRUE(row["premium_expires_at"].is_null());
    EXPECT_TRUE(row["premium_notice_7_sent_at"].is_null());
    EXPECT_EQ(row["premium_lifetime"], 0);

    for (const auto& [given, stored] : std::vector<std::pair<int, int>>{{9, 4}, {0, 1}, {-3, 1}, {3, 3}}) {
        ASSERT_TRUE(update_user_role(50, given).value());
        EXPECT_EQ(user(50)["role"], stored) << given;
    }
    EXPECT_FALSE(update_user_role(51, 2).value());
    EXPECT_FALSE(update_user_banned(51, true).value());
    EXPECT_FALSE(set_user_premium_subscription(51, std::nullopt, true).value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(BotUsers, RoleChangeWithoutApprovalKeepsAPendingUserPending)
{
    add_user(52, 1, 0, 0, nullptr);
    ASSERT_TRUE(update_user_role(52, 3, false).value());
    EXPECT_EQ(user(52)["status"], 0);
    EXPECT_TRUE(user(52)["joined_at"].is_null());
    ASSERT_TRUE(update_user_role(52, 3).value());
    EXPECT_EQ(user(52)["status"], 1);
    EXPECT_FALSE(user(52)["joined_at"].is_null());
}

TEST_F(BotUsers, LifetimePremiumStoresNoExpiry)
{
    add_user(60, 1, 0, 1);
    ASSERT_TRUE(set_user_premium_subscription(60, std::string("2027-01-01T00:00:00"), true).value());
    Row row = user(60);
    EXPECT_TRUE(row["premium_expires_at"].is_null());
    EXPECT_EQ(row["premium_lifetime"], 1);
    EXPECT_EQ(row["role"], 2);
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["banned"], 0);
    EXPECT_EQ(row["show_recent_on_start"], true);
}

TEST_F(BotUsers, InactiveAdministratorsAreNoAdminsButCanStillBePrimary)
{
    add_user(70, 4, 1, 1, "2026-01-01");
    add_user(71, 4, 0, 0, "2026-01-02");
    EXPECT_FALSE(is_admin_user(70).value());
    EXPECT_FALSE(is_admin_user(71).value());
    EXPECT_TRUE(list_admin_ids().value().empty());
    EXPECT_EQ(find_primary_admin_id().value(), 70);
    add_user(72, 4, 1, 0, "2026-02-01");
    add_user(73, 3, 1, 0, "2025-01-01");
    EXPECT_EQ(find_primary_admin_id().value(), 72);
    EXPECT_TRUE(is_admin_user(72).value());
    EXPECT_TRUE(is_admin_user(73, 3).value());
    EXPECT_EQ(list_admin_ids(3).value(), (std::vector<std::int64_t>{72, 73}));
}

TEST_F(BotUsers, SearchPagesTheMatchesInTheirOrder)
{
    add_user(80, 1, 1, 1);
    add_user(81, 1, 0, 0);
    add_user(82, 1, 1, 0);
    auto page = search_users_for_admin("", 0, 2);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page.value()["total"], 3);
    ASSERT_EQ(page.value()["items"].size(), 2U);
    EXPECT_EQ(page.value()["items"][0]["telegram_id"], 82);
    EXPECT_EQ(page.value()["items"][1]["telegram_id"], 81);
    EXPECT_EQ(search_users_for_admin("", 1, 2).value()["items"][0]["telegram_id"], 80);
    EXPECT_EQ(search_users_for_admin("", -4, 99).value()["page_size"], 25);
    EXPECT_EQ(search_users_for_admin("u81").value()["total"], 1);
}

TEST_F(BotUsers, ResetKeepsThePrimaryAdminAndWhatItWroteAboutOthers)
{
    add_user(1, 4, 0, 1, "2026-01-01");
    add_user(2);
    add_user(3);
    exec("INSERT INTO log_user (admin_id, user_id, action, timestamp) VALUES (1, 2, 'ban', 't'), "
         "(NULL, 2, 'x', 't'), (3, 2, 'y', 't')");
    exec("INSERT INTO help_tickets (user_id, text, created_at) VALUES (2, 'a', 't'), (1, 'b', 't')");
    exec("INSERT INTO bot_user_access (telegram_id, bot_key, created_at, updated_at) VALUES (2, 'k', 't', "
         "'t')");
    exec("INSERT INTO download_stat (user_id, date, tot) VALUES (3, 'd', 1)");
    auto counts = reset_users_keep_primary_admin();
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    EXPECT_EQ(counts.value()["kept_admin_id"], 1);
    EXPECT_EQ(counts.value()["users_deleted"], 2);
    EXPECT_EQ(counts.value()["admin_logs_deleted"], 2);
    EXPECT_EQ(counts.value()["help_tickets_deleted"], 1);
    EXPECT_EQ(counts.value()["bot_access_deleted"], 1);
    EXPECT_EQ(counts.value()["download_stats_deleted"], 1);
    EXPECT_EQ(counts.value()["favorites_deleted"], 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_user WHERE admin_id = 1 AND user_id = 2"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_user WHERE action = 'reset_users_keep_primary_admin'"), 1);
    EXPECT_EQ(user(1)["status"], 1);
    EXPECT_EQ(user(1)["banned"], 0);
    EXPECT_EQ(user(1)["role"], 4);
}

TEST_F(BotUsers, ResetRefusalsChangeNothing)
{
    add_user(5, 1);
    EXPECT_EQ(reset_users_keep_primary_admin().error().message,
              "Nessun admin principale trovato: crea o promuovi un utente Admin prima del reset.");
    EXPECT_EQ(reset_users_keep_primary_admin(6).error().message,
              "Admin principale 6 non presente nel DB utenti.");
    EXPECT_EQ(reset_users_keep_primary_admin(5).error().message, "L'utente 5 non ha ruolo Admin.");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(BotUsers, TheMainBotWinsTheRegistryOverALibraryBotOfItsToken)
{
    const std::vector<BotRegistryRecord> records{
        {"k1", "media", "Bot Media", "", "123456...ab12", "bot_config"},
        {"k1", "library", "Lib", "libbot", "123456...ab12", "media_library_bots"},
        {"", "library", "nokey", "", "", "media_library_bots"},
        {"k2", "library", "", "other", "", "media_library_bots"},
    };
    auto rows = sync_bot_registry(records);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows.value().size(), 2U);
    EXPECT_EQ(rows.value()[0]["bot_type"], "library");
    EXPECT_EQ(rows.value()[0]["label"], "other");
    EXPECT_EQ(rows.value()[1]["bot_key"], "k1");
    EXPECT_EQ(rows.value()[1]["bot_type"], "media");
    EXPECT_EQ(rows.value()[1]["source"], "bot_config");
    EXPECT_EQ(rows.value()[1]["label"], "Bot Media");
    // A later run without k2 and with empty texts keeps k2's row and k1's texts.
    ASSERT_TRUE(sync_bot_registry({{"k1", "media", "", "", "", "bot_config"}}).ok());
    const auto listed = list_registered_bots().value();
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[1]["token_hint"], "123456...ab12");
}

// The reset runs in one immediate transaction: another process that reads and writes while it runs sees
// every user with its access row (before) or only the kept admin (after), never a half-deleted state.
TEST_F(BotUsers, ResetRacingAnotherProcessIsSeenWholeOrNotAtAll)
{
    add_user(1, 4);
    {
        auto conn = db();
        conn->exec("BEGIN");
        for (int id = 100; id < 600; ++id) {
            conn->exec("INSERT INTO users (telegram_id, status, banned, request_date, role) VALUES (" +
                       std::to_string(id) + ", 1, 0, 'd', 1)");
            conn->exec("INSERT INTO bot_user_access (telegram_id, bot_key, created_at, updated_at) VALUES (" +
                       std::to_string(id) + ", 'k', 't', 't')");
        }
        conn->exec("COMMIT");
    }
    const std::string path = get_db_path().string();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        int code = 0;
        try {
            SQLite::Database other(path, SQLite::OPEN_READWRITE, 30000);
            char go = 'g';
            (void)!::write(pipe_fds[1], &go, 1);
            for (int round = 0; round < 400; ++round) {
                SQLite::Statement pair(
                    other, "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM bot_user_access)");
                pair.executeStep();
                const auto users = pair.getColumn(0).getInt64();
                const auto access = pair.getColumn(1).getInt64();
                if (!((users == 501 && access == 500) || (users == 1 && access == 0)))
                    code = 3;
                pair.reset();
                other.exec(
                    "INSERT INTO log_interactive (user_id, action, timestamp) VALUES (1, 'probe', 't')");
            }
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    char go = 0;
    ASSERT_EQ(::read(pipe_fds[0], &go, 1), 1);
    ::close(pipe_fds[0]);
    auto counts = reset_users_keep_primary_admin();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    EXPECT_EQ(counts.value()["users_deleted"], 500);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_interactive"), 400);
}

} // namespace
} // namespace qv::storage::bot
