// The bot texts file: every key the bot reads, with exactly its placeholders, from the program's resources.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "bot/runtime/bot_texts.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace {

using qv::bot::BotTexts;

TEST(BotTexts, EveryKeyIsThereWithItsPlaceholdersAndNoOthers)
{
    const auto& texts = BotTexts::shipped();
    for (const auto& [key, wanted] : BotTexts::schema()) {
        std::string text;
        // An absent key ends the test here, since there would be no text whose placeholders could
        // be compared.
        ASSERT_NO_THROW(text = texts.text(key)) << key;
        EXPECT_FALSE(text.empty()) << key;
        auto found = BotTexts::placeholders(text);
        // Copied because the schema entry is const and the list has to be sorted. Sorting both
        // sides makes the order of names in the sentence irrelevant, while a name that only one
        // side has, or has more often, still fails.
        auto expected = wanted;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        if (key == "help.conv_admin_line") {
            // the administrator's view may pass uname too, but the text must not need it
            EXPECT_EQ(std::count(found.begin(), found.end(), "uname"), 0);
        }
        EXPECT_EQ(found, expected) << key;
    }
}

TEST(BotTexts, FillsByNameAndFailsOnlyTheOperationThatNeedsAMissingText)
{
    const auto& texts = BotTexts::shipped();
    const auto line = texts.fill("help.ticket_opened", {{"tid", "42"}});
    EXPECT_NE(line.find("42"), std::string::npos);
    EXPECT_EQ(line.find("{tid}"), std::string::npos);
    EXPECT_THROW((void)texts.text("help.non_esiste"), qv::bot::MissingText);
    // A placeholder without a value throws as well; the text is not returned with {tid} left in
    // it.
    EXPECT_THROW((void)texts.fill("help.ticket_opened", {}), qv::bot::MissingText);
}

TEST(BotTexts, ReadFromTheResourcesNotFromTheDataRoot)
{
    qv::test::TempDataRoot root;
    // A decoy with a recognisable value at the data root: if either load() or shipped() looked
    // there, buttons.back would come back as this string.
    qv::test::write_text_file(root / "plugin" / "bot" / "languages.json",
                              R"({"buttons": {"back": "COPIA DEL DATA ROOT"}})");
    const auto file = BotTexts::resource_file();
    EXPECT_FALSE(file.string().starts_with(root.path().string()));
    const auto texts = BotTexts::load(file);
    ASSERT_TRUE(texts.ok()) << texts.error().message;
    EXPECT_NE(texts.value().text("buttons.back"), "COPIA DEL DATA ROOT");
    EXPECT_NE(BotTexts::shipped().text("buttons.back"), "COPIA DEL DATA ROOT");
}

TEST(BotTexts, MissingOrBrokenFileIsAnError)
{
    qv::test::TempDataRoot root;
    EXPECT_FALSE(BotTexts::load(root / "none.json").ok());
    // An unclosed brace is not JSON at all, while the [] further down parses but is not an object.
    // Both must come back as a failed result, as a missing file does.
    qv::test::write_text_file(root / "bad.json", "{");
    EXPECT_FALSE(BotTexts::load(root / "bad.json").ok());
    qv::test::write_text_file(root / "list.json", "[]");
    EXPECT_FALSE(BotTexts::load(root / "list.json").ok());
}

} // namespace
