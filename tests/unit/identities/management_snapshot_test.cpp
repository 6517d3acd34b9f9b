#include <fstream>
#include <iterator>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "identities/bot_registry_records.h"
#include "identities/bot_tokens.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/management_snapshot.h"
#include "storage/bot/users.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::storage::bot {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "5550001234:AAFsnapshotSecretPart_xyz";

class BotManagementSnapshot : public ::testing::Test
{
protected:
    BotManagementSnapshot()
    {
        testing::reset_path_state();
        testing::reset_schema_ready();
        write(settings::get_config_path(),
              std::string(R"({"bot_token": ")") + kToken + R"(", "bot_name": "Casa"})");
        EXPECT_TRUE(request_bot_user_access(10, "libkey", {"Ann", "", "ann", "ciao"}).ok());
        EXPECT_TRUE(set_bot_user_access(10, "libkey", 1, 0, 3).ok());
    }

    ~BotManagementSnapshot() override
    {
        testing::reset_path_state();
        testing::reset_schema_ready();
    }

    static void write(const fs::path& file, const std::string& text)
    {
        std::ofstream out(file);
        out << text;
    }

    Result<void> export_to(bool users = true)
    {
        return export_bot_management_snapshot(m_dest, identities::registry_candidates(), users);
    }

    long long scalar(const std::string& sql)
    {
        auto db = std::move(sqlite::open(m_dest)).value();
        return db->execAndGet(sql).getInt64();
    }

    std::string text(const std::string& sql)
    {
        auto db = std::move(sqlite::open(m_dest)).value();
        return db->execAndGet(sql).getString();
    }

    qv::test::TempDataRoot m_root;
    fs::path m_dest = m_root / "snapshot.db";
};

TEST_F(BotManagementSnapshot, CopiesTheFourTablesWithoutTheToken)
{
    write(
        settings::get_commands_path(),
        R"({"commands": [{"trigger": "/help", "response": "uno"}, {"trigger": " /help ", "response": "è due"},)"
        R"( {"response": "no trigger"}, {"trigger": "   "}, "not an object", {"trigger": "/b", "a": 1}]})");
    ASSERT_TRUE(export_to().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_mgmt_registry"), 1);
    EXPECT_EQ(text("SELECT bot_key FROM bot_mgmt_registry"), identities::bot_key(kToken));
    EXPECT_EQ(text("SELECT token_hint FROM bot_mgmt_registry"), identities::token_hint(kToken));
    EXPECT_EQ(scalar("SELECT role_override FROM bot_mgmt_access WHERE telegram_id = 10"), 3);
    EXPECT_EQ(text("SELECT username FROM bot_mgmt_users WHERE telegram_id = 10"), "ann");
    // Two entries of one trigger: one row, the later entry; no trigger or a blank one: not copied.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_mgmt_commands"), 2);
    EXPECT_EQ(text("SELECT payload_json FROM bot_mgmt_commands WHERE trigger = '/help'"),
              R"({"response": "è due", "trigger": " /help "})");

    std::ifstream in(m_dest, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kToken), std::string::npos);
    EXPECT_EQ(bytes.find("AAFsnapshotSecretPart"), std::string::npos);
}

TEST_F(BotManagementSnapshot, ExportingAgainReplacesTheTablesAndWithoutUsersLeavesNone)
{
    ASSERT_TRUE(export_to().ok());
    ASSERT_TRUE(export_to().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_mgmt_access"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_mgmt_users"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_mgmt_commands"), 0); // no command file: an empty table
    ASSERT_TRUE(export_to(false).ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'bot_mgmt_users'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'bot_mgmt_%'"), 3);
}

TEST_F(BotManagementSnapshot, ABotWhoseTokenWasRemovedIsStillCopied)
{
    ASSERT_TRUE(export_to().ok());
    write(settings::get_config_path(), R"({"bot_token": ""})");
    ASSERT_TRUE(export_to().ok());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_mgmt_registry"), 1);
}

TEST_F(BotManagementSnapshot, AnEmptyDestinationIsRefused)
{
    const auto refused = export_bot_management_snapshot("  ", {}, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "DB destinazione mancante");
}

} // namespace
} // namespace qv::storage::bot
