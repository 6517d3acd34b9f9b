// The built-in command records, their merge with configured ones and the trigger rule.

#include <gtest/gtest.h>

#include "bot/conversation/system_commands.h"

namespace {

using namespace qv::bot;
using ojson = nlohmann::ordered_json;

// Positions carry meaning: record i is matched with kSystemCommandTriggers[i], and the checks
// further down pick records by number, such as 6 for /premium and 12 for the last one. Each record
// must be locked, aimed at everybody, and carry all four display keys even when their values are
// empty.
TEST(SystemCommands, ThirteenLockedRecordsInOrder)
{
    const auto records = generic_system_commands();
    // An assertion that ends the test, because the loop and the fixed indices up to 12 would reach
    // past the end of a shorter list.
    ASSERT_EQ(records.size(), 13U);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        EXPECT_EQ(r["trigger"], kSystemCommandTriggers[i]);
        EXPECT_EQ(r["system_locked"], true);
        // ordered_json compares objects pair by pair in sequence, so the key order all, bot_types,
        // bot_keys is part of what is expected.
        EXPECT_EQ(r["targets"],
                  (ojson{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}}));
        for (const auto* key : {"response", "icon", "media", "buttons"})
            EXPECT_TRUE(r.contains(key)) << r["trigger"] << key;
    }
    EXPECT_EQ(records[0]["response"], "");
    EXPECT_TRUE(records[0]["buttons"].empty());
    const std::map<std::string, std::string> icons{{"/lista", "📋"},
                                                   {"/preferiti", "⭐"},
                                                   {"/continua", "▶️"},
                                                   {"/premium", "⭐"},
                                                   {"/profilo", "👤"},
                                                   {"/admin", "🛡️"},
                                                   {"/app", "📲"},
                                                   {"/quiverly", "🚩"}};
    for (const auto& r : records) {
        // at() throws for an absent key, so triggers without an entry here, /start for one, are
        // passed over first.
        if (icons.contains(r["trigger"].get<std::string>())) {
            EXPECT_EQ(r["icon"], icons.at(r["trigger"].get<std::string>()));
        }
    }
    const std::map<std::string, std::string> button_labels{
        {"/file", "📁"}, {"/login", "🔐"}, {"/help", "🆘"}, {"/stat", "📊"}};
    for (const auto& r : records) {
        const auto trigger = r["trigger"].get<std::string>();
        if (!button_labels.contains(trigger))
            continue;
        // The single button must exist before [0] is read; on a const JSON array an index past the
        // end has no defined result.
        ASSERT_EQ(r["buttons"].size(), 1U) << trigger;
        EXPECT_EQ(r["buttons"][0]["label"], button_labels.at(trigger));
        EXPECT_EQ(r["buttons"][0]["type"], "text");
        EXPECT_EQ(r["buttons"][0]["argument"], "");
    }
    EXPECT_FALSE(records[6]["response"].get<std::string>().empty()); // /premium
    EXPECT_EQ(records[11]["buttons"].size(), 2U);                    // /app
    EXPECT_EQ(records[11]["buttons"][0]["label"], "Scarica APK");
    EXPECT_EQ(records[11]["buttons"][0]["type"], "link");
    EXPECT_EQ(records[12]["media"], "img/quiverly-bot.jpg");
    EXPECT_EQ(records[12]["buttons"][0]["label"], "Sito web");
    // Fresh copies: changing one leaves the next call whole.
    auto first = generic_system_commands();
    first[0]["response"] = "changed";
    EXPECT_EQ(generic_system_commands()[0]["response"], "");
}

TEST(SystemCommands, MergeKeepsTheFirstOfEachConfiguredTrigger)
{
    // Nine entries leave three. "promo" and "*promo" both become /promo and the first wins; /Info
    // and /info collide because case is ignored; /START collides with the built-in /start. The
    // blank trigger, the bare string and the record without a trigger are dropped, and /abc@qv_bot
    // loses its bot name.
    const auto input = ojson::parse(R"([
        {"trigger": "promo", "response": "A"},
        {"trigger": "*promo", "response": "B"},
        {"trigger": "/Info", "response": "C"},
        {"trigger": "/info", "response": "D"},
        {"trigger": "/START", "response": "edited"},
        {"trigger": "   "},
        "not a record",
        {"response": "no trigger"},
        {"trigger": "/abc@qv_bot", "response": "E", "extra": 1}
    ])");
    const auto merged = merge_system_commands(input);
    ASSERT_EQ(merged.size(), 13U + 3U);
    EXPECT_EQ(merged[0]["response"], ""); // the file's /start is dropped
    // Configured records come after the 13 built-in ones, ordered by trigger without regard to
    // case and not by input position: /abc, /Info, /promo. Plain byte order would put /Info first.
    EXPECT_EQ(merged[13]["trigger"], "/abc");
    EXPECT_EQ(merged[13]["extra"], 1);
    EXPECT_EQ(merged[13]["system_locked"], false);
    EXPECT_EQ(merged[14]["trigger"], "/Info");
    EXPECT_EQ(merged[14]["response"], "C");
    EXPECT_EQ(merged[15]["trigger"], "/promo");
    EXPECT_EQ(merged[15]["response"], "A");
    for (const auto& not_a_list : {ojson(), ojson::object(), ojson("x"), ojson(3)})
        EXPECT_EQ(merge_system_commands(not_a_list).size(), 13U);
}

TEST(SystemCommands, TriggerRule)
{
    // Leading blanks and asterisks go, a slash is put in front if missing, and "@name" is cut from
    // the first word only, so "payload@x" stays. An "@" with nothing after it stays too. Input
    // that is empty once stripped gives an empty string, not a lone slash.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"start", "/start"},
        {"  *promo ", "/promo"},
        {"** /x", "/x"},
        {"/Promo@botname", "/Promo"},
        {"/start@qv_bot payload here", "/start payload here"},
        {"/start@", "/start@"},
        {"/@bot", "/"},
        {"/start payload@x", "/start payload@x"},
        {"", ""},
        {"***", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_command_trigger(in), out) << in;
    // Null and arrays count as no trigger, while a number goes through its text form: 12 becomes
    // "/12".
    EXPECT_EQ(normalize_command_trigger_value(ojson()), "");
    EXPECT_EQ(normalize_command_trigger_value(ojson(12)), "/12");
    EXPECT_EQ(normalize_command_trigger_value(ojson::array()), "");
}

TEST(SystemCommands, ShortcutsAndLegacyText)
{
    EXPECT_EQ(shortcut_command("🏠 Home"), "/start");
    EXPECT_EQ(shortcut_command("🔎 Cerca"), "/search");
    // The label must match exactly, including the case of its letters.
    EXPECT_EQ(shortcut_command("🏠 home"), "");
    EXPECT_EQ(global_shortcuts().size(), 6U);
    EXPECT_TRUE(is_system_trigger("/quiverly"));
    // A shortcut may lead to /search although that is not one of the locked triggers.
    EXPECT_FALSE(is_system_trigger("/search"));
    EXPECT_EQ(kLegacyStartResponse,
              "Benvenuto sul bot di {BOT_NAME}. Qui potrai ispezionare i file gestiti.");
}

} // namespace
