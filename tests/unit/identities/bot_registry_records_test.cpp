#include <fstream>

#include <gtest/gtest.h>

#include "identities/bot_registry_records.h"
#include "identities/bot_tokens.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/settings/bot_plugin_config.h"
#include "support/temp_data_root.h"

namespace qv::identities {
namespace {

class BotUsersRegistry : public ::testing::Test
{
protected:
    BotUsersRegistry()
    {
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    ~BotUsersRegistry() override
    {
        storage::bot::testing::reset_path_state();
        storage::bot::testing::reset_schema_ready();
    }

    qv::test::TempDataRoot m_root;
};

// The hint shows six characters of the bot id and four digits of the key, never a piece of the secret,
// and a short token without a colon is no longer stored as it is.
TEST_F(BotUsersRegistry, HintsNeverHoldTheSecret)
{
    struct Case
    {
        const char* token;
        const char* secret; // what must not appear in the hint
    };

    for (const Case& c : {Case{"123456789:AAHsecretpartXYZW", "XYZW"},
                          Case{"12345678901234:", "78901234"},
                          Case{"shorttoken12", "token12"}}) {
        const auto record = main_bot_registry_record(std::string("  ") + c.token + " ", "");
        EXPECT_EQ(record.bot_key, bot_key(c.token)) << c.token;
        EXPECT_EQ(record.token_hint, token_hint(c.token)) << c.token;
        EXPECT_EQ(record.token_hint.find(c.secret), std::string::npos) << record.token_hint;
        EXPECT_EQ(record.token_hint.substr(record.token_hint.size() - 4), record.bot_key.substr(36))
            << c.token;
        EXPECT_EQ(record.label, "Bot Media");
        EXPECT_EQ(record.source, "bot_config");
    }
    EXPECT_TRUE(main_bot_registry_record("   ", "x").bot_key.empty());
}

TEST_F(BotUsersRegistry, ALibraryBotOfTheMainTokenAddsNoSecondRow)
{
    const std::string token = "777000111:AAmainbotsecretvalue";
    {
        std::ofstream out(storage::settings::get_config_path());
        out << R"({"bot_token": " )" << token << R"( ", "bot_name": "Casa"})";
    }
    auto candidates = registry_candidates();
    ASSERT_EQ(candidates.size(), 1U);
    candidates.push_back(
        {bot_key(token), "library", "Lib", "libbot", token_hint(token), "media_library_bots"});
    auto rows = storage::bot::sync_bot_registry(candidates);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows.value().size(), 1U);
    EXPECT_EQ(rows.value()[0]["bot_type"], "media");
    EXPECT_EQ(rows.value()[0]["source"], "bot_config");
    EXPECT_EQ(rows.value()[0]["label"], "Casa");
    EXPECT_EQ(rows.value()[0]["bot_key"], bot_key(token));
}

TEST_F(BotUsersRegistry, AnUnreadableConfigurationYieldsNoMainBot)
{
    {
        std::ofstream out(storage::settings::get_config_path());
        out << "{not json";
    }
    EXPECT_FALSE(configured_main_bot_record().has_value());
    EXPECT_EQ(storage::settings::get_commands_path().filename(), "commands.json");
    EXPECT_EQ(storage::settings::get_commands_path().parent_path(),
              storage::settings::get_config_path().parent_path());
}

} // namespace
} // namespace qv::identities
