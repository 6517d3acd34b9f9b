// The command table: loading and the one rewrite of commands.json, targeting, the configured callback
// tokens and their fail-closed resolution, the buttons, and the /start welcome and menu.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/text/ascii.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/renderers.h"
#include "bot/conversation/start_menu.h"
#include "bot/runtime/bot_config_view.h"
#include "identities/bot_tokens.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::bot;
using ojson = nlohmann::ordered_json;

// Exercises the table of bot commands from the file on disk to the buttons a user sees. The
// fixture gives a test its own directory and `file` path; a test writes JSON there, loads it, then
// reads the file back, because a load may rewrite what it read. Tests that need no file build the
// table straight from JSON and pass it to the token, button and welcome functions. Callback tokens
// tie these steps together: a button carries a digest of its value, and resolving it searches the
// current table for a value with the same digest.
class CommandTableTest : public ::testing::Test
{
protected:
    // The process id keeps test processes running side by side apart, and the counter does so for
    // tests within one process. `dir` is set in the initialiser list because the body builds
    // `file` from it.
    CommandTableTest()
        : dir(fs::temp_directory_path() /
              ("qv-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
    {
        fs::create_directories(dir);
        file = dir / "commands.json";
    }

    // Removes the directory with everything in it, so files a load leaves beside `file` go too.
    ~CommandTableTest() override { fs::remove_all(dir); }

    // A failed ASSERT here returns from this helper, not from the test: the failure is recorded
    // and the test body runs on.
    void write(const std::string& text) { ASSERT_TRUE(qv::write_private_file_atomic(file, text).ok()); }

    // Gives the bytes exactly as stored, which the golden comparison needs. A missing file reads
    // as an empty string.
    std::string read() const
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Shared by the tests of one process and raised before use, so the first directory ends in 1.
    static inline int counter = 0;
    fs::path dir, file;
};

// Keeps the table's own order, so a test can check the position of a command by index.
std::vector<std::string> triggers(const CommandTable& table)
{
    std::vector<std::string> out;
    for (const auto& c : table.commands())
        out.push_back(c.trigger);
    return out;
}

TEST_F(CommandTableTest, GoldenRewriteOfAFileWithRepeatsAndAnEditedStart)
{
    // Holds the cases a load has to tidy up: a trigger without its slash, the same name again as
    // `*promo`, two spellings that differ in case, and an edited system command. Of the five
    // records two end up as custom commands, `/Info` and `/promo`.
    write(R"({"commands": [
        {"trigger": "promo", "response": "Promo!", "buttons": [{"label": " Orari ", "argument": "Lun-Ven 9-18"}]},
        {"trigger": "*promo", "response": "doppione"},
        {"trigger": "/Info", "response": "Prima"},
        {"trigger": "/info", "response": "Seconda"},
        {"trigger": "/start", "response": "Modificato", "icon": "🎉"}
    ]})");
    const auto table = load_command_table(file);
    auto expected =
        qv::test::read_text_file(qv::test::test_data_path("bot/conversation/commands_rewritten.json"));
    // Compared byte for byte, so a change in key order, indentation or escaping fails here and
    // needs the golden file updated with it.
    EXPECT_EQ(read(), expected);

    struct stat st
    {
    };

    // Checks the file as the load left it. The mask 0777 drops the file type bits from `st_mode`;
    // what remains must be read and write for the owner alone.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const auto names = triggers(*table);
    // 13 system commands plus 2 custom ones. The custom ones follow at index 13, and not in file
    // order: `promo` came first in the file but lands after `/Info`.
    EXPECT_EQ(names.size(), 15U);
    EXPECT_EQ(names[13], "/Info");
    EXPECT_EQ(names[14], "/promo");
    // Of two records with the same name the first one stays, with its spelling: the lower-case
    // lookup finds `/Info` and its answer `Prima`.
    EXPECT_EQ(table->find_lower("/info")->response, "Prima");
    // The edited text of a system command is dropped: `Modificato` does not reach the table.
    EXPECT_EQ(table->find_lower("/start")->response, "");
    // Read again: the file now holds the table, and is left alone.
    const auto before = stamp_of(file);
    (void)load_command_table(file);
    // An equal stamp shows that the second load wrote nothing. Without this, each load would count
    // as a change of the file and cause another load.
    EXPECT_EQ(stamp_of(file), before);
}

TEST_F(CommandTableTest, AnUnparsableFileServesTheSystemCommandsAndKeepsItsBytes)
{
    // The first text is not JSON at all; the second parses but is a list where an object is
    // expected. Both are treated as files the owner still has to mend.
    for (const std::string bad : {"{not json", "[1,2]"}) {
        write(bad);
        qv::test::LogCapture logs("bot");
        const auto table = load_command_table(file);
        EXPECT_EQ(table->commands().size(), 13U) << bad;
        EXPECT_EQ(read(), bad) << "the owner's bytes stay for the editor to show";
        EXPECT_TRUE(logs.contains("non valido, uso i comandi di sistema")) << bad;
        // Logged once per version of the file, not at every load.
        qv::test::LogCapture again("bot");
        (void)load_command_table(file);
        // `again` starts after the first load has logged, so it sees just what the second load of
        // the same bytes says.
        EXPECT_FALSE(again.contains("non valido")) << bad;
    }
}

TEST_F(CommandTableTest, AWrongShapeAnEmptyOrAMissingFileIsRewrittenWithTheSystemCommands)
{
    // Unlike the broken files above, these are replaced: an object whose `commands` is not a list,
    // and a file with no bytes.
    for (const std::string shape : {R"({"commands": "x"})", ""}) {
        write(shape);
        EXPECT_EQ(load_command_table(file)->commands().size(), 13U) << shape;
        // Parses the file again to show that the system commands are on disk and not just in the
        // returned table.
        EXPECT_EQ(ojson::parse(read())["commands"].size(), 13U) << shape;
    }
    // With no file at all the load still gives the 13 commands, and creates the file.
    fs::remove(file);
    EXPECT_EQ(load_command_table(file)->commands().size(), 13U);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(CommandTableTest, AnEditSavedBetweenTheReadAndTheRewriteSurvives)
{
    write(R"({"commands": [{"trigger": "promo", "response": "vecchio"}]})");
    CommandLoadHooks hooks;
    // Counts the hook's calls so that just the first one saves. The load may reach the hook again
    // after noticing the edit, and a save in each call would change the file under each attempt.
    int saves = 0;
    hooks.before_rewrite = [&] {
        if (saves++ == 0)
            write(
                R"({"commands": [{"trigger": "promo", "response": "nuovo"}, {"trigger": "orari", "response": "9-18"}]})");
    };
    const auto table = load_command_table(file, &hooks);
    // The returned table comes from the edit made during the load: `nuovo`, not the `vecchio` read
    // first.
    EXPECT_EQ(table->find_lower("/promo")->response, "nuovo");
    const auto stored = ojson::parse(read())["commands"];
    // 13 system commands plus the two of the edit. `/orari` takes index 13 and `/promo` 14,
    // although the edit lists them the other way round.
    ASSERT_EQ(stored.size(), 15U);
    EXPECT_EQ(stored[13]["trigger"], "/orari");
    EXPECT_EQ(stored[14]["response"], "nuovo");
}

TEST_F(CommandTableTest, SourceFollowsTheFileThroughItsWatch)
{
    write(R"({"commands": [{"trigger": "promo", "response": "uno"}]})");
    // The source takes a function that gives the path, not the path itself.
    CommandTableSource source([this] { return file; });
    // Nothing has been loaded yet, so the source counts as stale before its first `get`.
    EXPECT_TRUE(source.stale());
    EXPECT_EQ(source.get()->find_lower("/promo")->response, "uno");
    (void)source.get(); // the rewrite is a change of its own: loaded once more
    // Taken after the second `get`, so that the load caused by the rewrite is not counted against
    // the checks below.
    const auto loads = source.loads();
    EXPECT_FALSE(source.stale());
    // Compares the returned handles: a `get` on an unchanged file hands back the cached table, and
    // the load count stays as it was.
    EXPECT_EQ(source.get(), source.cached());
    EXPECT_EQ(source.loads(), loads);
    write(R"({"commands": [{"trigger": "promo", "response": "due"}]})");
    EXPECT_TRUE(source.stale());
    EXPECT_EQ(source.get()->find_lower("/promo")->response, "due");
}

TEST(CommandTable, TargetsDecideWhatThisBotOffers)
{
    // The key is derived from the bot's token and stands for this bot in `bot_keys`.
    const std::string key = qv::identities::bot_key("123:abc");

    struct Case
    {
        std::string targets;
        std::string bot_key;
        bool offered;
    };

    // A bot matches by key or by type, and here it is of type `media` even with an empty key.
    // `all` set to false with no list, or with empty lists, hides the command. Leaving `all` out
    // offers it, even beside an empty `bot_types`. The last row has a word where a boolean belongs
    // and spaces around the type, and is still offered.
    const std::vector<Case> cases{
        {R"({"all": false, "bot_types": ["media"]})", "", true},
        {R"({"all": false, "bot_keys": ["x"]})", key, false},
        {R"({"all": false, "bot_keys": ["x"]})", "x", true},
        {R"({"all": false})", key, false},
        {R"({"all": false, "bot_types": [], "bot_keys": []})", "", false},
        {R"({})", "", true},
        {R"({"bot_types": []})", "", true},
        {R"({"all": "no", "bot_types": [" media "]})", "", true},
    };
    for (const auto& c : cases) {
        CommandRecord record;
        record.trigger = "/x";
        record.targets = ojson::parse(c.targets);
        EXPECT_EQ(command_allowed_for_bot(record, c.bot_key), c.offered) << c.targets << " " << c.bot_key;
    }
    BotConfigView cfg;
    cfg.bot_token = "123:abc";
    // The same derivation as `bot_key` on the configured token. A configuration without a token
    // gives an empty key, not the digest of nothing.
    EXPECT_EQ(current_bot_key(cfg), key);
    EXPECT_EQ(current_bot_key(BotConfigView{}), "");
}

TEST(CommandTable, TokensResolveOnlyAgainstTheConfigurationOfNow)
{
    // Builds the digest's input by hand: kind, a zero byte, value. The zero byte is pushed
    // separately because a literal holding it would be cut there when turned into a string.
    std::string input = "t";
    input.push_back('\0');
    input += "Ciao";
    // The token is the first 24 hex digits of the SHA-256, that is 12 of its 32 bytes.
    EXPECT_EQ(config_callback_token("t", "Ciao"),
              qv::crypto::to_hex(qv::crypto::sha256(input)).substr(0, 24));
    // The kind is trimmed and lower-cased before hashing, so ` T ` and `t` give one token.
    EXPECT_EQ(config_callback_token(" T ", "Ciao"), config_callback_token("t", "Ciao"));
    EXPECT_EQ(config_callback_data("t", "Ciao"), "cfg:t:" + config_callback_token("t", "Ciao"));
    // 4 characters for `cfg:`, 2 for `t:` and 24 for the token make 30, whatever the length of the
    // value. Telegram allows 64 bytes of callback data.
    EXPECT_EQ(config_callback_data("t", "Ciao").size(), 30U);
    // An unknown kind and a value of blanks both throw, so no button is built whose press could
    // not be resolved.
    for (const auto& [kind, value] :
         std::vector<std::pair<std::string, std::string>>{{"q", "x"}, {"t", "  "}}) {
        try {
            (void)config_callback_data(kind, value);
            FAIL() << kind;
        } catch (const CallbackDataError& e) {
            EXPECT_STREQ(e.what(), "callback config incompleta");
        }
    }

    auto table_of = [](const std::string& text) {
        return CommandTable::from_raw(ojson::parse(text));
    };
    const auto before = table_of(R"([{"trigger": "/orari", "buttons": [
        {"label": "Orari", "argument": "9-18"}, {"label": "Foto", "type": "media", "argument": "img/a.jpg"}]}])");
    const auto token = config_callback_token("t", "9-18");
    EXPECT_EQ(resolve_config_callback_value(before, "", "t", token), "9-18");
    // The token's letters may come back in upper case and still match.
    EXPECT_EQ(resolve_config_callback_value(before, "", "t", qv::text::to_upper_ascii(token)), "9-18");
    EXPECT_EQ(resolve_config_callback_value(before, "", "m", config_callback_token("m", "img/a.jpg")),
              "img/a.jpg");
    // For kind `c` the value searched for is the command's trigger; for `t` and `m` it is a
    // button's argument.
    EXPECT_EQ(resolve_config_callback_value(before, "", "c", config_callback_token("c", "/orari")), "/orari");
    // A token of one kind never resolves as another.
    EXPECT_EQ(resolve_config_callback_value(before, "", "m", token), "");
    EXPECT_EQ(resolve_config_callback_value(before, "", "t", "zz"), "");

    const auto edited =
        table_of(R"([{"trigger": "/orari", "buttons": [{"label": "Orari", "argument": "9-19"}]}])");
    // The token depends on the value, so once 9-18 becomes 9-19 the old button finds nothing and
    // does not open the new text by mistake.
    EXPECT_EQ(resolve_config_callback_value(edited, "", "t", token), "");
    const auto unrelated = table_of(R"([{"trigger": "/orari", "response": "nuovo", "buttons": [
        {"label": "Orari", "argument": "9-18"}]}, {"trigger": "/altro"}])");
    // A new response and a further command leave kind and value alone, so the button already sent
    // still works.
    EXPECT_EQ(resolve_config_callback_value(unrelated, "", "t", token), "9-18");
    const auto hidden = table_of(R"([{"trigger": "/orari", "targets": {"all": false}, "buttons": [
        {"label": "Orari", "argument": "9-18"}]}])");
    // The value is still in the table, but its command is not offered to this bot, so its buttons
    // do not resolve either.
    EXPECT_EQ(resolve_config_callback_value(hidden, "", "t", token), "");
    // The same search over a plain list of candidates: `premium_3m` is hashed under kind `p` and
    // found second.
    EXPECT_EQ(
        resolve_token_among({"premium_1m", "premium_3m"}, "p", config_callback_token("p", "premium_3m")),
        "premium_3m");
}

TEST(CommandTable, ButtonsAndTheBlankLinkMend)
{
    // The fields are label, type, argument and icon. Four of the nine are usable: Testo, Scarica,
    // Canale and Media. The others have a blank argument or label, a link without an address
    // Telegram could open, or an unknown type.
    std::vector<CommandButton> buttons{
        {"Testo", "text", "ciao", ""},
        {"Vuoto", "text", "   ", ""},
        {"Scarica", "link", "https://quiverly.app", "⬇️"},
        {"Canale", "link", "tg://resolve?domain=x", "📣"},
        {"Rotto", "link", "", ""},
        {"Rotto2", "link", "javascript:alert(1)", ""},
        {"  ", "text", "senza etichetta", ""},
        {"Media", "media", "img/a.jpg", "🖼"},
        {"Strano", "video", "x", ""},
    };
    qv::test::LogCapture logs("bot");
    const auto rows = command_buttons_to_rows(buttons);
    // Four usable buttons at the default two to a row. Dropped ones leave no gap, so Scarica moves
    // up beside Testo.
    ASSERT_EQ(rows.size(), 2U);
    ASSERT_EQ(rows[0].size(), 2U);
    ASSERT_EQ(rows[1].size(), 2U);
    EXPECT_EQ(rows[0][0].text, "Testo");
    EXPECT_EQ(inline_button_data(rows[0][0]), config_callback_data("t", "ciao"));
    EXPECT_EQ(rows[0][1].text, "Scarica"); // ⬇️ is two code points
    EXPECT_EQ(rows[0][1].value, "https://quiverly.app");
    // An icon of one code point goes before the label with a space.
    EXPECT_EQ(rows[1][0].text, "📣 Canale");
    EXPECT_EQ(rows[1][1].text, "🖼 Media");
    EXPECT_EQ(inline_button_data(rows[1][1]), config_callback_data("m", "img/a.jpg"));
    EXPECT_TRUE(logs.contains("Pulsante link senza indirizzo valido: Rotto"));
    EXPECT_TRUE(logs.contains("Pulsante link senza indirizzo valido: Rotto2"));
    // A width of 0 is taken as one button per row: four buttons, four rows.
    EXPECT_EQ(command_buttons_to_rows(buttons, 0).size(), 4U);
}

TEST(CommandTable, WelcomeAndMenu)
{
    BotConfigView cfg;
    cfg.usable = true;
    const auto table = CommandTable::from_raw(ojson::parse(R"([
        {"trigger": "/a"}, {"trigger": "/b", "icon": "🅱"}, {"trigger": "/c"}, {"trigger": "/d"}, {"trigger": "/e"}])"));
    const auto commands = commands_for_bot(table, "");
    const auto custom = start_custom_command_rows(commands);
    // Five custom commands in pairs make rows of 2, 2 and 1. The system commands in the same list
    // get no row here.
    ASSERT_EQ(custom.size(), 3U);
    EXPECT_EQ(custom[0].size(), 2U);
    EXPECT_EQ(custom[2].size(), 1U);
    // A custom command without an icon gets ✨, and the label drops the slash. The button data
    // still hashes the full trigger `/a`.
    EXPECT_EQ(custom[0][0].text, "✨ a");
    EXPECT_EQ(custom[0][1].text, "🅱 b");
    EXPECT_EQ(inline_button_data(custom[0][0]), config_callback_data("c", "/a"));

    // No name is configured yet, so the welcome uses the name passed as the last argument.
    const auto welcome = build_start_message(cfg, table.find_lower("/start"), "qv_main_bot");
    EXPECT_EQ(
        welcome,
        "✨ **Benvenuto su qv_main_bot!**\n\n☁️ Il tuo accesso rapido alle librerie condivise.\n📁 Sfoglia "
        "i "
        "contenuti, cerca file, apri ticket e resta aggiornato in pochi tocchi.\n\n🤖 [Bot creato con "
        "Quiverly](https://quiverly.app)");
    CommandRecord start;
    start.trigger = "/start";
    start.icon = "🎉";
    // The spaces at both ends are trimmed and `{BOT_NAME}` is filled in from the configuration.
    start.response = " Ciao da {BOT_NAME} ";
    cfg.bot_name = "Cinema";
    EXPECT_EQ(start_extra_text(&start, cfg), "Ciao da Cinema");
    // The configured name wins over the argument `x`, and the record's icon replaces ✨ in the
    // heading.
    EXPECT_NE(build_start_message(cfg, &start, "x").find("🎉 **Benvenuto su Cinema!**"), std::string::npos);
    // This sentence counts as no extra text, so it is not shown under the welcome.
    start.response = "Benvenuto sul bot di {BOT_NAME}. Qui potrai ispezionare i file gestiti.";
    EXPECT_EQ(start_extra_text(&start, cfg), "");

    const auto keyboard = start_menu_keyboard(cfg, commands, table.find_lower("/start"), RecentSummary{});
    // Flattens the keyboard row by row, so the indexes below are the reading order on screen.
    std::vector<std::string> data;
    for (const auto& row : keyboard.rows)
        for (const auto& b : row)
            data.push_back(inline_button_data(b));
    EXPECT_EQ(data.front(), "cmd:/file");
    EXPECT_EQ(data[1], "cmd:/premium");
    EXPECT_EQ(data[2], "cmd:/app");
    EXPECT_EQ(data[3], "cmd:/stat");
    EXPECT_EQ(data[4], "cmd:/login");
    EXPECT_EQ(data.back(), "close");
    // Three rows of system commands (two, two and one button), three rows for the five custom
    // commands, one row to close.
    EXPECT_EQ(keyboard.rows.size(), 3U + 3U + 1U);
    EXPECT_EQ(keyboard.rows[0][0].text, "📁 File");
    EXPECT_EQ(keyboard.rows[1][0].text, "📲 App Streaming");
    EXPECT_EQ(keyboard.rows[2][0].text, "🔐 Registrati");
    cfg.app_package_access_mode = "disabled";
    const auto without_app = start_menu_keyboard(cfg, commands, nullptr, RecentSummary{});
    // With the app switched off its button goes and `/stat` moves into its place, with no empty
    // slot left.
    EXPECT_EQ(inline_button_data(without_app.rows[1][0]), "cmd:/stat");
    // A command hidden from this bot leaves its menu button out; the recent row comes when asked for.
    auto hidden = CommandTable::from_raw(ojson::array());
    // Built by leaving `/file` out of the list, because the menu looks at the commands it is
    // given.
    std::vector<const CommandRecord*> no_file;
    for (const auto* c : commands_for_bot(hidden, ""))
        if (c->trigger != "/file")
            no_file.push_back(c);
    RecentSummary recent;
    recent.shown = true;
    const auto other = start_menu_keyboard(cfg, no_file, nullptr, recent);
    EXPECT_EQ(inline_button_data(other.rows[0][0]), "cmd:/premium");
    // The recent row stands last but one, just above the close button.
    EXPECT_EQ(inline_button_data(other.rows[other.rows.size() - 2][0]), "ui:start:recent");
}

} // namespace
