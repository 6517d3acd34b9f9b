// Which bots offer /help, read from commands.json as it stands (no file, a broken file, targets by type and
// by key), the labels of the bots, the registered bots that offer it, and the message dispatcher's refusal
// on a table whose /help leaves the main bot out.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/conversation/command_table.h"
#include "bot/conversation/help_scope.h"
#include "bot/conversation/support.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/users.h"
#include "storage/settings/bot_plugin_config.h"
#include "support/temp_data_root.h"

namespace {

using nlohmann::json;
using qv::bot::HelpBot;
using qv::bot::HelpTargets;
namespace sb = qv::storage::bot;

// Decides for which bots `/help` is on, and checks that answer at each level that uses it. Most
// tests write `commands.json` into a temporary data root and then ask about bots built by hand
// with a key and a type. A question reads the file afresh, so a test can rewrite it between two
// checks. The later tests take the bots from the registry in the database, and hand the
// dispatcher's check a command table built in memory.
HelpBot bot(std::string key, std::string type)
{
    HelpBot b;
    b.bot_key = std::move(key);
    b.bot_type = std::move(type);
    return b;
}

class HelpScope : public ::testing::Test
{
protected:
    // Clears the remembered database path and the mark that the schema exists, which would
    // otherwise carry over from an earlier test with another root. `root` is a member, so it is
    // already in place when this runs.
    HelpScope()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Runs before `root` is destroyed, so the next test does not start with a path into a removed
    // directory.
    ~HelpScope() override
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    std::filesystem::path commands() const { return qv::storage::settings::get_commands_path(); }

    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next question reads it.
    void write(const std::string& text) const { std::ofstream(commands(), std::ios::binary) << text; }

    // The `/start` record carries narrow targets of its own and comes first, so reading the wrong
    // record would show. The trigger ` /help ` has spaces around it and must still be found.
    void write_help_targets(const json& targets) const
    {
        write(json{{"commands",
                    json::array({json{{"trigger", "/start"}, {"targets", {{"all", false}, {"bot_keys", {"x"}}}}},
                                 json{{"trigger", " /help "}, {"targets", targets}}})}}
                  .dump(4));
    }

    qv::test::TempDataRoot root;
    const HelpBot main = bot("main-key", "media");
    const HelpBot lib_a = bot("lib-a", "library");
    const HelpBot lib_b = bot("lib-b", "library");
};

TEST_F(HelpScope, WithoutAFileOrWithABrokenOneEveryBotOffersHelp)
{
    // The first part depends on the file being absent; a file left by the setup would test
    // something else.
    ASSERT_FALSE(std::filesystem::exists(commands()));
    auto records = qv::bot::load_commands();
    ASSERT_TRUE(records.ok());
    // Without a file the load gives one built-in record, `/help`, with the default targets.
    ASSERT_EQ(records.value().size(), 1U);
    EXPECT_EQ(records.value()[0]["trigger"], "/help");
    EXPECT_EQ(qv::bot::help_command_targets().value(), HelpTargets{});
    for (const auto& b : {main, lib_a, bot("", "")})
        EXPECT_TRUE(qv::bot::bot_allows_help(b));

    write("{ not json");
    // Text that is not JSON loads as an empty list, not as an error. No `/help` record then means
    // no restriction.
    EXPECT_TRUE(qv::bot::load_commands().value().empty());
    EXPECT_TRUE(qv::bot::bot_allows_help(lib_a));

    // A document that parses but is not an object fails the load; the check still offers /help.
    write("[1, 2]");
    EXPECT_FALSE(qv::bot::load_commands().ok());
    EXPECT_FALSE(qv::bot::help_command_targets().ok());
    EXPECT_TRUE(qv::bot::bot_allows_help(lib_a));

    // A table without a /help record: every bot.
    write(R"({"commands": [{"trigger": "/start"}, 7, "x"]})");
    // The number and the string in the list are skipped; just the object counts as a record.
    EXPECT_EQ(qv::bot::load_commands().value().size(), 1U);
    EXPECT_EQ(qv::bot::help_command_targets().value(), HelpTargets{});
}

TEST_F(HelpScope, TargetsByTypeAndByKeyAreReadAtEveryQuestion)
{
    write_help_targets({{"all", false}, {"bot_types", {"media"}}, {"bot_keys", json::array()}});
    EXPECT_TRUE(qv::bot::bot_allows_help(main));
    EXPECT_TRUE(qv::bot::bot_allows_help(bot("other", ""))); // a bot without a type is the main kind
    EXPECT_FALSE(qv::bot::bot_allows_help(lib_a));
    EXPECT_FALSE(qv::bot::bot_allows_help(lib_b));

    // An edit applies at the next question: now only lib-a among the library bots, and not the main bot.
    write_help_targets({{"all", false}, {"bot_keys", {" lib-a "}}});
    // The key in the file has spaces and the bot's key has none; the next check has them on both
    // sides. Keys are trimmed before they are compared.
    EXPECT_TRUE(qv::bot::bot_allows_help(lib_a));
    EXPECT_TRUE(qv::bot::bot_allows_help(bot(" lib-a ", "library")));
    EXPECT_FALSE(qv::bot::bot_allows_help(lib_b));
    // The type list of the first version is gone, so being the main bot no longer helps: a key is
    // now needed.
    EXPECT_FALSE(qv::bot::bot_allows_help(main));

    write_help_targets({{"all", "yes"}, {"bot_keys", {"lib-a"}}});
    // A value of `all` that is not a boolean does not restrict: lib-b passes though the list names
    // lib-a alone.
    EXPECT_TRUE(qv::bot::bot_allows_help(lib_b));
}

TEST_F(HelpScope, TargetsAreNormalised)
{
    struct Case
    {
        json given;
        HelpTargets expected;
    };
    // Narrowing needs `all` set to false and at least one usable entry in a list. With no list,
    // blanks alone or a string in place of a list, the result is the default, open to all bots.
    // This differs from `command_allowed_for_bot`, where a bare `{"all": false}` hides the
    // command. Entries are trimmed and repeats merged: five types become two, three keys become
    // one.
    const std::vector<Case> cases{
        {json(), HelpTargets{}},
        {json::array({"media"}), HelpTargets{}},
        {json("media"), HelpTargets{}},
        {json::object(), HelpTargets{}},
        {json{{"all", false}}, HelpTargets{}},
        {json{{"all", false}, {"bot_types", {" ", ""}}}, HelpTargets{}},
        {json{{"all", false}, {"bot_types", {" library", "library ", "", "media", "library"}}, {"bot_keys", {"k", " k", "  "}}},
         HelpTargets{false, {"library", "media"}, {"k"}}},
        {json{{"all", 1}, {"bot_types", {"library"}}}, HelpTargets{true, {"library"}, {}}},
        {json{{"all", false}, {"bot_types", "library"}}, HelpTargets{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::bot::normalize_targets(c.given), c.expected) << c.given.dump();
}

TEST_F(HelpScope, LabelsNameTheBotAndItsKind)
{
    HelpBot b = bot("abc123", "library");
    // The name is the first one present of label, username, token hint and key, and the word `Bot`
    // when there is none. The test fills them in from the weakest up, so each new one has to win
    // over those already set.
    EXPECT_EQ(qv::bot::label_for_bot(b), "abc123 - Librerie");
    b.token_hint = "123456...beef";
    EXPECT_EQ(qv::bot::label_for_bot(b), "123456...beef - Librerie");
    b.username = " lib_bot ";
    EXPECT_EQ(qv::bot::label_for_bot(b), "lib_bot - Librerie");
    b.label = "Film";
    b.bot_type = "media";
    EXPECT_EQ(qv::bot::label_for_bot(b), "Film - File Manager");
    EXPECT_EQ(qv::bot::label_for_bot(bot("", "library")), "Bot - Librerie");
    // An empty type is labelled like `media`, in line with the rule that a bot without a type is
    // the main kind.
    EXPECT_EQ(qv::bot::label_for_bot(bot("", "")), "Bot - File Manager");
}

TEST_F(HelpScope, TheRegisteredBotsThatOfferHelpInTheRegistrysOrder)
{
    ASSERT_TRUE(sb::create_tables().ok());
    // The main bot is stored first but expected last below, so the result cannot just repeat the
    // order of insertion.
    std::vector<sb::BotRegistryRecord> records(3);
    records[0].bot_key = "main-key";
    records[0].bot_type = "media";
    records[0].label = "Bot Media";
    records[1].bot_key = "lib-a";
    records[1].bot_type = "library";
    records[1].username = "alpha_bot";
    records[2].bot_key = "lib-b";
    records[2].bot_type = "library";
    records[2].username = "beta_bot";
    ASSERT_TRUE(sb::sync_bot_registry(records).ok());

    // Joins key and label in one string, so a single comparison checks the selection, the order
    // and the naming.
    auto keys = [] {
        std::vector<std::string> out;
        for (const auto& b : qv::bot::help_enabled_bots(false).value())
            out.push_back(b.bot_key + "=" + qv::bot::label_for_bot(b));
        return out;
    };
    EXPECT_EQ(keys(),
              (std::vector<std::string>{"lib-a=alpha_bot - Librerie", "lib-b=beta_bot - Librerie",
                                        "main-key=Bot Media - File Manager"}));
    // The two lists add up: the main bot gets in by type, lib-b by key, and lib-a matches neither.
    write_help_targets({{"all", false}, {"bot_types", {"media"}}, {"bot_keys", {"lib-b"}}});
    EXPECT_EQ(keys(), (std::vector<std::string>{"lib-b=beta_bot - Librerie", "main-key=Bot Media - File Manager"}));
    write("[]");
    // A list at the top of the file is an error here, not an answer with no bots or with all of
    // them.
    EXPECT_FALSE(qv::bot::help_enabled_bots(false).ok());
}

TEST_F(HelpScope, TheDispatcherRefusesHelpWhereItsRecordLeavesTheMainBotOut)
{
    // Uses the constructor that takes the records as they are, so the restricted `/help` stays in
    // the table. The targets pass through text because the record holds an `ordered_json`, a
    // different type from `json`.
    auto table_with = [](json targets) {
        qv::bot::CommandRecord help;
        help.trigger = "/help";
        help.targets = nlohmann::ordered_json::parse(targets.dump());
        return qv::bot::CommandTable(std::vector<qv::bot::CommandRecord>{help});
    };
    EXPECT_TRUE(qv::bot::help_refused_for_bot(table_with({{"all", false}, {"bot_types", {"library"}}}), "main-key"));
    EXPECT_FALSE(qv::bot::help_refused_for_bot(table_with({{"all", false}, {"bot_keys", {"main-key"}}}), "main-key"));
    // The call passes a key and no type; the bot answering counts as `media`.
    EXPECT_FALSE(qv::bot::help_refused_for_bot(table_with({{"all", false}, {"bot_types", {"media"}}}), "main-key"));
    // A table without a `/help` record refuses nobody.
    EXPECT_FALSE(qv::bot::help_refused_for_bot(qv::bot::CommandTable(), "main-key"));
    EXPECT_EQ(qv::bot::kHelpNotEnabled, "Il supporto non è abilitato per questo bot.");
    // The bot's own table always holds the built-in /help for every bot, whatever the file said.
    const auto loaded = qv::bot::CommandTable::from_raw(nlohmann::ordered_json::parse(
        R"([{"trigger": "/help", "targets": {"all": false, "bot_types": ["library"]}}])"));
    EXPECT_FALSE(qv::bot::help_refused_for_bot(loaded, "main-key"));
}

} // namespace
