// The bot as its users meet it, over the simulated Telegram: /start with its quick keyboard and menu,
// configured commands and their buttons, forged and stale button data, the duplicate and flood gates.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <gtest/gtest.h>

#include "bot/conversation/command_table.h"
#include "support/bot/bot_world.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace {

using namespace std::chrono_literals;
using qv::test::BotWorld;

std::string data_of(const mtproto::InlineButton& b)
{
    return std::string(b.data.begin(), b.data.end());
}

const mtproto::InlineKeyboard& inline_of(const mtproto::Message& m)
{
    static const mtproto::InlineKeyboard none;
    const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
    return keyboard != nullptr ? *keyboard : none;
}

constexpr const char* kPromo = R"({"commands": [
    {"trigger": "promo", "response": "Le nostre offerte", "buttons": [
        {"label": "Orari", "type": "text", "argument": "Lun-Ven 9-18"},
        {"label": "Sito", "type": "link", "argument": ""}]}
]})";

class StartAndCommands : public ::testing::Test
{
protected:
    BotWorld world;
};

TEST_F(StartAndCommands, StartGivesTheWelcomeWithTheQuickKeyboardThenTheMenu)
{
    world.start();
    world.send("anna", "/start");
    const auto bot = world.wait_bot_messages("anna", 2);
    ASSERT_EQ(bot.size(), 2U);
    EXPECT_EQ(world.transcript("anna"),
              qv::test::read_text_file(qv::test::test_data_path("bot/conversation/start_anna.txt")));
    // The welcome's title is bold.
    ASSERT_FALSE(bot[0].text.entities.empty());
    EXPECT_EQ(bot[0].text.entities[0].type, mtproto::EntityType::bold);

    // "🏠 Home" gives the pair again, and the label message is gone.
    world.send("anna", "🏠 Home");
    const auto again = world.wait_bot_messages("anna", 4);
    ASSERT_EQ(again.size(), 4U);
    EXPECT_EQ(again[2].text.text, bot[0].text.text);
    world.settle();
    for (const auto& m : world.messages("anna"))
        EXPECT_NE(m.text.text, "🏠 Home");
}

TEST_F(StartAndCommands, ConfiguredCommandsAnswerAndTheirButtonsCannotBeForged)
{
    world.write_commands(kPromo);
    qv::test::LogCapture logs("bot");
    world.start();
    world.send("anna", "/promo");
    auto bot = world.wait_bot_messages("anna", 1);
    ASSERT_EQ(bot.size(), 1U);
    EXPECT_EQ(bot[0].text.text.substr(0, 17), "Le nostre offerte");
    const auto& keyboard = inline_of(bot[0]);
    ASSERT_EQ(keyboard.rows.size(), 2U);
    ASSERT_EQ(keyboard.rows[0].size(), 1U); // the blank link is left out
    EXPECT_EQ(keyboard.rows[0][0].text, "Orari");
    EXPECT_EQ(data_of(keyboard.rows[0][0]), qv::bot::config_callback_data("t", "Lun-Ven 9-18"));
    EXPECT_TRUE(logs.contains("Pulsante link senza indirizzo valido: Sito"));
    // The file was rewritten once, system entries first, owner-only.
    const auto stored = nlohmann::json::parse(world.read_commands());
    EXPECT_EQ(stored["commands"][0]["trigger"], "/start");
    EXPECT_EQ(stored["commands"][13]["trigger"], "/promo");
    EXPECT_EQ(std::filesystem::status(world.root / "commands.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Pressing "Orari" sends its text with the menu and close buttons.
    const auto query = world.press("anna", bot[0].id, 1, 1);
    bot = world.wait_bot_messages("anna", 2);
    ASSERT_EQ(bot.size(), 2U);
    EXPECT_EQ(bot[1].text.text.substr(0, 12), "Lun-Ven 9-18");
    const auto& after = inline_of(bot[1]);
    ASSERT_EQ(after.rows.size(), 1U);
    EXPECT_EQ(after.rows[0][0].text, "🏠 Menu");
    EXPECT_EQ(data_of(after.rows[0][0]), "cmd:/start");
    EXPECT_EQ(after.rows[0][1].text, "✖️ Chiudi");
    EXPECT_EQ(data_of(after.rows[0][1]), "close");
    ASSERT_TRUE(world.answer(query).has_value());

    // Once the text is edited in the file, the old button is stale and sends nothing.
    world.write_commands(R"({"commands": [{"trigger": "/promo", "response": "Le nostre offerte", "buttons": [
        {"label": "Orari", "argument": "Lun-Sab 9-18"}]}]})");
    const auto stale = world.press("anna", bot[0].id, 1, 1);
    const auto answered = world.answer(stale);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->alert);
    EXPECT_EQ(answered->text, "Pulsante non più valido: riapri il menu.");
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("anna", 2, 0ms).size(), 2U);
}

TEST_F(StartAndCommands, ForgedAndStaleDataAnswerTheirAlertAndSendNothing)
{
    world.write_commands(kPromo);
    world.start();
    world.send("anna", "/promo");
    const auto bot = world.wait_bot_messages("anna", 1);
    ASSERT_EQ(bot.size(), 1U);

    struct Case
    {
        std::string data;
        std::string alert;
    };

    const std::string stale = "Pulsante non più valido: riapri il menu.";
    const std::string invalid = "⚠️ Dati non validi o scaduti.";
    const std::vector<Case> cases{
        {"cust:media:plugin/bot/config.json", invalid},
        {"cust:media:/etc/passwd", invalid},
        {"cust:media:database.db", invalid},
        {"cust:text:Il bot dice quello che voglio", invalid},
        {"pay:premium_1m", invalid},
        {qv::bot::config_callback_data("t", "un testo mai configurato"), stale},
        {"cfg:q:0123456789abcdef01234567", invalid},
        {"cfg:t", invalid},
        {qv::bot::config_callback_data("p", "premium_1m"), stale},
    };
    for (const auto& c : cases) {
        const auto query = world.press_data("anna", bot[0].id, c.data);
        const auto answered = world.answer(query);
        ASSERT_TRUE(answered.has_value()) << c.data;
        EXPECT_TRUE(answered->alert) << c.data;
        EXPECT_EQ(answered->text, c.alert) << c.data;
    }
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("anna", 1, 0ms).size(), 1U);
    EXPECT_TRUE(world.paths->calls().empty());
}

TEST_F(StartAndCommands, TheEleventhPressWithinThirtySecondsIsTooFast)
{
    world.pump_step = 5ms; // the presses stay well within the window's 30 s of virtual time
    world.start();
    world.send("anna", "/start");
    const auto bot = world.wait_bot_messages("anna", 2);
    ASSERT_EQ(bot.size(), 2U);
    // The menu's recent heading is answered before the hit window: it never counts.
    std::vector<std::int64_t> headings;
    for (int i = 0; i < 11; ++i)
        headings.push_back(world.press_data("anna", bot[1].id, "ui:start:recent"));
    for (const auto query : headings) {
        const auto a = world.answer(query);
        ASSERT_TRUE(a.has_value());
        EXPECT_FALSE(a->alert);
    }
    // Any other press counts: ten pass, the eleventh gets the alert.
    std::vector<std::int64_t> counted;
    for (int i = 0; i < 11; ++i)
        counted.push_back(world.press_data("anna", bot[1].id, "cmd:/nessuno"));
    for (int i = 0; i < 10; ++i) {
        const auto a = world.answer(counted[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(a.has_value());
        EXPECT_FALSE(a->alert) << i;
    }
    const auto last = world.answer(counted.back());
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->alert);
    EXPECT_EQ(last->text, "Attendi qualche secondo prima di premere di nuovo.");
}

TEST_F(StartAndCommands, OneUsersFloodWaitNeverHoldsAnother)
{
    world.pump_step = 5ms; // virtual time close to the real time the answers take
    world.start();
    const auto anna_chat = world.telegram->admin().chat_id(BotWorld::ref_of("anna")).value();
    ASSERT_TRUE(
        world.telegram->admin()
            .add_fault("@qv_main_bot", "messages.sendMessage", mtproto::sim::Action::flood(20), 1, anna_chat)
            .ok());
    const auto start = world.telegram->clock.steady_now();
    world.send("anna", "/start");
    world.send("carla", "/start");
    const auto carla = world.wait_bot_messages("carla", 2);
    ASSERT_EQ(carla.size(), 2U);
    const auto carla_done = world.telegram->clock.steady_now() - start;
    EXPECT_LT(carla_done, 10s);
    const auto anna = world.wait_bot_messages("anna", 2, 60s);
    ASSERT_EQ(anna.size(), 2U);
    EXPECT_GE(world.telegram->clock.steady_now() - start, 20s);
    EXPECT_EQ(anna[1].text.text.substr(0, 4), "🧭");
}

TEST_F(StartAndCommands, WhichTextsGetAnAnswer)
{
    world.write_commands(R"({"commands": [
        {"trigger": "/search", "response": "configurato"},
        {"trigger": "/foto", "response": "Una foto", "media": "img/manca.jpg"}]})");
    qv::test::LogCapture logs("bot");
    world.start();
    // A bot-name suffix opens the menu; a payload of no form and /quiverly get no answer (/login and /admin
    // answer: Registration, AdminPanel; /search: the scope page).
    for (const auto* text : {"/start lib", "/quiverly", "ciao"})
        world.send("anna", text);
    world.send("anna", "/start@qv_main_bot");
    const auto bot = world.wait_bot_messages("anna", 2);
    ASSERT_EQ(bot.size(), 2U);
    EXPECT_TRUE(bot[0].text.text.starts_with("✨ Benvenuto su qv_main_bot!"));
    // A command whose media is missing answers with its text and says so in the log.
    world.send("anna", "/FOTO");
    const auto photo = world.wait_bot_messages("anna", 3);
    ASSERT_EQ(photo.size(), 3U);
    EXPECT_TRUE(photo[2].text.text.starts_with("Una foto"));
    EXPECT_TRUE(logs.contains("Media comando non trovato, uso fallback testuale: img/manca.jpg"));
    EXPECT_EQ(world.paths->calls(), std::vector<std::string>{"img/manca.jpg"});
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("anna", 3, 0ms).size(), 3U);
    // A configured /search is shadowed by the fixed one, which asks where to search.
    world.send("anna", "/search");
    const auto search = world.wait_bot_messages("anna", 4);
    ASSERT_EQ(search.size(), 4U);
    EXPECT_TRUE(search[3].text.text.starts_with("🔎 Dove vuoi cercare?")) << search[3].text.text;
}

TEST_F(StartAndCommands, CloseDeletesTheMenuAndACommandButtonRunsTheCommand)
{
    world.write_commands(kPromo);
    world.start();
    world.send("anna", "/start");
    auto bot = world.wait_bot_messages("anna", 2);
    ASSERT_EQ(bot.size(), 2U);
    // The custom command's button carries a token of its trigger.
    const auto& menu = inline_of(bot[1]);
    const auto custom = std::find_if(
        menu.rows.begin(), menu.rows.end(), [](const auto& row) { return row.front().text == "✨ promo"; });
    ASSERT_NE(custom, menu.rows.end());
    EXPECT_EQ(data_of(custom->front()), qv::bot::config_callback_data("c", "/promo"));
    const auto run = world.press_data("anna", bot[1].id, data_of(custom->front()));
    bot = world.wait_bot_messages("anna", 2);
    ASSERT_TRUE(world.answer(run).has_value());
    world.settle();
    bot = world.wait_bot_messages("anna", 2);
    ASSERT_EQ(bot.size(), 2U); // the menu went, the command's answer came
    EXPECT_TRUE(bot[1].text.text.starts_with("Le nostre offerte"));
    const auto close = world.press_data("anna", bot[1].id, "close");
    ASSERT_TRUE(world.answer(close).has_value());
    world.settle();
    EXPECT_EQ(world.wait_bot_messages("anna", 1, 0ms).size(), 1U);
}

} // namespace
