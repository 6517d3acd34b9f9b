/*
 * Exercises the editor's side of commands.json, from loading and normalising through validation
 * and merging to the written file. Loading may itself rewrite the file, and it leaves the document
 * with a base state that a later save compares with what is on disk. Tests usually write a file,
 * load it, change a copy of the table, save that copy and read the file again. Some also rewrite
 * the file between load and save, by hand or through the bot's own loader, to check that neither
 * side's changes are lost.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "bot/admin/command_table_doc.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/system_commands.h"
#include "support/temp_data_root.h"

namespace qv::bot::admin {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The mask drops the file type bits and leaves the permissions. If stat fails, the zeroed struct
// yields 0, which matches no mode expected in these tests.
unsigned mode_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Supplies a temporary data root and the path of a commands.json in it that does not exist until
// put() or a load writes it. root must be declared before file, whose path is built from it.
struct CommandTableDoc : ::testing::Test
{
    test::TempDataRoot root;
    fs::path file = root / "plugin/bot/commands.json";

    void put(const std::string& bytes)
    {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(write_file_atomic(file, bytes).ok());
    }

    void put_commands(const ojson& commands) { put(ojson{{"commands", commands}}.dump(4)); }

    std::string bytes() const { return read_file(file).value(); }

    ojson commands() const { return ojson::parse(bytes())["commands"]; }

    static std::vector<std::string> triggers(const ojson& list)
    {
        std::vector<std::string> out;
        for (const auto& record : list)
            out.push_back(record.value("trigger", std::string()));
        return out;
    }

    // Skips as many records as there are system commands, which relies on them coming first. The
    // list must hold at least that many records, or the begin iterator would lie past the end.
    static std::vector<std::string> custom_triggers(const ojson& list)
    {
        auto all = triggers(list);
        return {all.begin() + static_cast<std::ptrdiff_t>(kSystemCommandTriggers.size()), all.end()};
    }

    static ojson custom(std::string trigger, std::string response = "")
    {
        return ojson{{"trigger", std::move(trigger)}, {"response", std::move(response)}};
    }

    /// Every media text counts as a file the bot may send, so the checks under test are the only ones.
    static CommandSaveOptions inside()
    {
        CommandSaveOptions options;
        options.classify = [](std::string_view) {
            return MediaPlace::inside;
        };
        return options;
    }
};

TEST_F(CommandTableDoc, AMissingFileIsWrittenWithTheSystemCommandsAloneOwnerOnly)
{
    const auto doc = CommandTableDocument::load(file);
    EXPECT_EQ(doc.state(), CommandsFileState::ok);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    const auto list = commands();
    ASSERT_EQ(list.size(), kSystemCommandTriggers.size());
    // The loop expects the system commands in the order of kSystemCommandTriggers, all locked. The
    // other tests use that constant's size as the index of the first custom command.
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["trigger"], std::string(kSystemCommandTriggers[i]));
        EXPECT_TRUE(list[i]["system_locked"].get<bool>());
    }
    EXPECT_NE(bytes().find("\n    \"commands\""), std::string::npos) << "indent 4";
    EXPECT_EQ(doc.table(), list);
}

TEST_F(CommandTableDoc, TheLoadNormalisesMergesAndSortsTheStoredRecords)
{
    // Nine records go in and six custom ones remain. "help" becomes /help and yields to the system
    // command, "*ciao" and "ciao" both become /ciao and the first is kept, and 42 is dropped
    // because it is no object. The "@quiverly_bot" part is cut out of its trigger while the text
    // after it stays.
    put_commands(ojson::array({custom("/zeta"),
                               custom("help", "mine"),
                               custom("*ciao", "first"),
                               custom("ciao", "second"),
                               custom("/Alfa@quiverly_bot resto"),
                               custom("/beta"),
                               42,
                               ojson{{"trigger", "/t"}, {"targets", "media"}, {"buttons", {"  Info "}}},
                               ojson{{"trigger", "/u"}, {"targets", {{"all", false}}}, {"extra", 1}}}));
    const auto doc = CommandTableDocument::load(file);
    EXPECT_EQ(custom_triggers(doc.table()),
              (std::vector<std::string>{"/Alfa resto", "/beta", "/ciao", "/t", "/u", "/zeta"}));
    const auto& table = doc.table();
    // Returns a copy, or a null value if the trigger is absent. Indexing that null gives another
    // null, so a missing command fails the comparison and does not crash the test.
    const auto find = [&](const std::string& trigger) {
        for (const auto& record : table)
            if (record["trigger"] == trigger)
                return record;
        return ojson();
    };
    EXPECT_EQ(find("/ciao")["response"], "first");
    EXPECT_EQ(find("/help")["response"], "") << "the built-in /help stays";
    // Targets that are a plain text, or that say all is false without naming a type or key, select
    // nobody usable and are widened to everyone.
    const ojson all{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}};
    EXPECT_EQ(find("/t")["targets"], all);
    EXPECT_EQ(find("/u")["targets"], all);
    EXPECT_EQ(find("/t")["buttons"],
              ojson::array({ojson{{"label", "Info"}, {"type", "text"}, {"argument", ""}, {"icon", ""}}}));
    EXPECT_EQ(find("/u")["extra"], 1) << "an unknown key survives the load's rewrite";
    EXPECT_EQ(commands(), table) << "the rewrite holds the editor's table";
}

TEST_F(CommandTableDoc, AnUnparsableFileIsKeptUntilTheOwnerAllowsItsReplacement)
{
    const std::string broken = "{\"commands\": [ {\"trigger\": \"/mio\" ";
    put(broken);
    auto doc = CommandTableDocument::load(file);
    EXPECT_EQ(doc.state(), CommandsFileState::invalid);
    EXPECT_FALSE(doc.invalid_reason().empty());
    // The editor still gets the system commands to show, although nothing could be read from the
    // file.
    EXPECT_EQ(doc.table().size(), kSystemCommandTriggers.size());
    EXPECT_EQ(bytes(), broken);

    auto table = doc.table();
    table.push_back(custom("/nuovo"));
    const auto refused = doc.save(table, inside());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::corrupt);
    EXPECT_EQ(bytes(), broken);

    // The same document object is used again: the refused save must leave it able to accept a
    // second try. Once replacement is allowed, the old bytes are first kept in a copy readable by
    // the owner alone, whose path is returned.
    auto options = inside();
    options.replace_invalid = true;
    const auto saved = doc.save(table, options);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    ASSERT_FALSE(saved->invalid_copy.empty());
    EXPECT_EQ(read_file(saved->invalid_copy).value(), broken);
    EXPECT_EQ(mode_of(saved->invalid_copy), 0600u);
    EXPECT_EQ(custom_triggers(commands()), std::vector<std::string>{"/nuovo"});
}

TEST_F(CommandTableDoc, AnEmptyFileIsWrittenLikeAMissingOne)
{
    // Zero bytes are not valid JSON either, but they hold nothing to preserve, so the state is ok
    // and not invalid.
    put("");
    const auto doc = CommandTableDocument::load(file);
    EXPECT_EQ(doc.state(), CommandsFileState::ok);
    EXPECT_EQ(commands().size(), kSystemCommandTriggers.size());
}

TEST_F(CommandTableDoc, TheSaveStopsWriteNothing)
{
    put_commands(ojson::array({custom("/a")}));
    auto doc = CommandTableDocument::load(file);
    // Read after the load, not before it, because loading rewrites the file in normalised form and
    // would make the comparison fail.
    const std::string before = bytes();

    struct Case
    {
        ojson record;
        std::string message;
    };

    const std::vector<Case> cases{
        {custom(""), "Tutti i comandi devono avere un trigger non vuoto."},
        {custom("  "), "Tutti i comandi devono avere un trigger non vuoto."},
        {custom("/HELP"), "Trigger duplicati non permessi."},
        {custom(" /A "), "Trigger duplicati non permessi."},
        {ojson{{"trigger", "/b"}, {"buttons", {{{"label", " "}, {"type", "text"}}}}},
         "Ogni pulsante richiede un'etichetta."},
        {ojson{{"trigger", "/b"}, {"buttons", {{{"label", "x"}, {"type", "link"}, {"argument", "ftp://x"}}}}},
         "URL non valido: 'ftp://x'."},
        {ojson{{"trigger", "/b"},
               {"buttons", {{{"label", "x"}, {"type", "link"}, {"argument", " https://x"}}}}},
         "URL non valido: ' https://x'."},
    };
    for (const auto& c : cases) {
        // Takes a fresh copy for each case, so one bad record cannot cause the refusal expected
        // from the next.
        auto table = doc.table();
        table.push_back(c.record);
        const auto saved = doc.save(table, inside());
        ASSERT_FALSE(saved.ok()) << c.record.dump();
        EXPECT_EQ(saved.error().code, ErrorCode::invalid_argument);
        EXPECT_EQ(saved.error().message, c.message) << c.record.dump();
        EXPECT_EQ(bytes(), before);
    }
}

TEST_F(CommandTableDoc, TheSaveWritesTheKnownKeysSortedAfterTheSystemCommandsAndKeepsTheTableOrder)
{
    put_commands(ojson::array({ojson{{"trigger", "/u"}, {"extra", 1}}}));
    auto doc = CommandTableDocument::load(file);
    auto table = doc.table();
    table.push_back(
        ojson{{"trigger", " /Zz "},
              {"response", "**ciao**"},
              {"buttons", {{{"label", " Sito "}, {"type", ""}, {"argument", " a "}, {"icon", "🕘"}}}},
              {"targets", {{"all", false}, {"bot_types", {"media", "media", " "}}}}});
    table.push_back(custom("/b"));
    const auto saved = doc.save(table, inside());
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->merged, 0);
    // The returned table is what the editor goes on showing: it keeps the user's order and even
    // the spaces in " /Zz ". Trimming and sorting affect only the file.
    EXPECT_EQ(custom_triggers(saved->table), (std::vector<std::string>{"/u", " /Zz ", "/b"}));
    const auto list = commands();
    // The sort ignores case. By plain byte order the capital Z would put /Zz before /b and /u.
    EXPECT_EQ(custom_triggers(list), (std::vector<std::string>{"/b", "/u", "/Zz"}));
    const auto& zz = list.back();
    std::vector<std::string> keys;
    for (const auto& [key, value] : zz.items())
        keys.push_back(key);
    // The new record had no icon, media or system_locked, yet they are written too, in one fixed
    // order of keys.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "trigger", "response", "icon", "media", "buttons", "targets", "system_locked"}));
    EXPECT_EQ(zz["buttons"][0],
              (ojson{{"label", "Sito"}, {"type", "text"}, {"argument", " a "}, {"icon", "🕘"}}));
    // The repeated "media" and the blank entry are removed. One type is left, so all stays false
    // here, unlike targets that name nothing.
    EXPECT_EQ(zz["targets"], (ojson{{"all", false}, {"bot_types", {"media"}}, {"bot_keys", ojson::array()}}));
    EXPECT_FALSE(list[kSystemCommandTriggers.size() + 1].contains("extra")) << "the save drops unknown keys";
    EXPECT_EQ(mode_of(file), 0600u);
    // The bot reads the same commands back.
    const auto bot_table = load_command_table(file);
    EXPECT_NE(bot_table->find_lower("/zz"), nullptr);
}

TEST_F(CommandTableDoc, AChangeMadeElsewhereMeanwhileIsMergedNeverLost)
{
    put_commands(ojson::array({custom("/a", "uno"), custom("/c", "tre"), custom("/d", "quattro")}));
    auto doc = CommandTableDocument::load(file);
    auto table = doc.table();
    // Elsewhere: /a changed, /c removed, /e added, /d changed.
    put_commands(ojson::array({custom("/a", "UNO"), custom("/d", "QUATTRO"), custom("/e", "cinque")}));
    // Here: /d removed (changed elsewhere: it stays), /b added.
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(kSystemCommandTriggers.size()) + 2);
    table.push_back(custom("/b", "due"));
    const auto saved = doc.save(table, inside());
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    // The four are the change to /a, the removal of /c, the new /e, and the change to /d that
    // outweighs its deletion in this table. The /b added here is the user's own and is not
    // counted.
    EXPECT_EQ(saved->merged, 4);
    EXPECT_EQ(merge_status(*saved), "commands.json era cambiato altrove: unite 4 modifiche");
    EXPECT_EQ(custom_triggers(saved->table), (std::vector<std::string>{"/a", "/b", "/d", "/e"}));
    const auto list = commands();
    EXPECT_EQ(custom_triggers(list), (std::vector<std::string>{"/a", "/b", "/d", "/e"}));
    EXPECT_EQ(list[kSystemCommandTriggers.size()]["response"], "UNO");

    // A second save from the merged table: nothing from elsewhere any more, and the user's edit wins.
    auto next = saved->table;
    // Both sides now change /a from "UNO", to "mio" here and to "altro" on disk, and the edit made
    // here wins. The other records on disk match the last save, so the merge count is 0. That
    // requires the first save to have become the new base.
    next[kSystemCommandTriggers.size()]["response"] = "mio";
    put_commands(ojson::array(
        {custom("/a", "altro"), custom("/b", "due"), custom("/d", "QUATTRO"), custom("/e", "cinque")}));
    const auto again = doc.save(next, inside());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->merged, 0);
    EXPECT_EQ(commands()[kSystemCommandTriggers.size()]["response"], "mio");
}

TEST_F(CommandTableDoc, TheBotsRewriteBetweenLoadAndSaveKeepsBoth)
{
    put_commands(
        ojson::array({ojson{{"trigger", "/a"}, {"buttons", {{{"label", "x"}, {"argument", " t "}}}}}}));
    auto doc = CommandTableDocument::load(file);
    auto table = doc.table();
    // The bot's loader trims the argument and rewrites; then someone adds /z by hand and the bot runs again.
    (void)load_command_table(file);
    // Starts from the file as the bot just rewrote it, so /z is added to the bot's form of /a. The
    // document still holds the base from its first load.
    auto stored = commands();
    stored.push_back(custom("/z"));
    put_commands(stored);
    (void)load_command_table(file);
    // Three rewrites of the file have happened since the load. The save has to bring in /z from
    // disk, keep /a despite its altered button, and add /m from this table.
    table.push_back(custom("/m"));
    const auto saved = doc.save(table, inside());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(custom_triggers(commands()), (std::vector<std::string>{"/a", "/m", "/z"}));
}

TEST_F(CommandTableDoc, MediaOutsideTheBotsFoldersIsSavedWithAWarning)
{
    std::ofstream(root / "inside.png") << "png";
    // A file beside the data root, not in it.
    const fs::path elsewhere = root.path().string() + "-outside.png";
    std::ofstream(elsewhere) << "png";

    // Deletes the outside file when the test ends, also when an ASSERT returns early. The file
    // lies beside the temporary root, so removing the root would not remove it.
    struct Remove
    {
        fs::path path;

        ~Remove() { fs::remove(path); }
    } remove{elsewhere};

    auto doc = CommandTableDocument::load(file);
    auto table = doc.table();
    // /etc/passwd is outside and draws a warning, inside.png is found under the data root, and
    // manca.png does not exist but gets no warning. The /btn record shows that the argument of a
    // media button is checked like the media field.
    table.push_back(ojson{{"trigger", "/fuori"}, {"media", "/etc/passwd"}});
    table.push_back(ojson{{"trigger", "/dentro"}, {"media", "inside.png"}});
    table.push_back(ojson{{"trigger", "/manca"}, {"media", "manca.png"}});
    table.push_back(
        ojson{{"trigger", "/btn"},
              {"buttons", {{{"label", "f"}, {"type", "media"}, {"argument", elsewhere.string()}}}}});
    // Saved without the inside() options, so the real classification of paths is used here.
    const auto saved = doc.save(table);
    ASSERT_TRUE(saved.ok());
    // Warnings follow the order of the edited table, with /fuori before /btn. In the sorted file
    // /btn and /dentro come first, which is why /fuori is read at offset 2 below.
    EXPECT_EQ(saved->warnings,
              (std::vector<std::string>{
                  "Media fuori dalle cartelle del bot: il bot non lo invierà: /etc/passwd",
                  "Media fuori dalle cartelle del bot: il bot non lo invierà: " + elsewhere.string()}));
    EXPECT_EQ(save_message(*saved),
              "Comandi salvati correttamente.\n"
              "Media fuori dalle cartelle del bot: il bot non lo invierà: /etc/passwd\n"
              "Media fuori dalle cartelle del bot: il bot non lo invierà: " +
                  elsewhere.string());
    EXPECT_EQ(commands()[kSystemCommandTriggers.size() + 2]["media"], "/etc/passwd") << "kept as stored";
}

TEST_F(CommandTableDoc, ChosenFilesAreCopiedIntoTheBotsMediaFolderUnderFreeNames)
{
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    std::ofstream(root / "one/a.png") << "first";
    std::ofstream(root / "two/a.png") << "second";
    const auto first = copy_into_bot_media(root / "one/a.png");
    const auto second = copy_into_bot_media(root / "two/a.png");
    ASSERT_TRUE(first.ok() && second.ok());
    // The returned text is relative to the data root, the form a command's media field can hold. A
    // taken name gets a number before its extension, so the second a.png leaves the first one
    // untouched.
    EXPECT_EQ(first.value(), "plugin/bot/media/a.png");
    EXPECT_EQ(second.value(), "plugin/bot/media/a (2).png");
    EXPECT_EQ(read_file(root / "plugin/bot/media/a (2).png").value(), "second");
    EXPECT_EQ(mode_of(root / "plugin/bot/media/a.png"), 0600u);
    EXPECT_EQ(classify_media_text(first.value()), MediaPlace::inside);
    // A file already there is named, not copied again.
    EXPECT_EQ(copy_into_bot_media(root / "plugin/bot/media/a.png").value(), "plugin/bot/media/a.png");
    EXPECT_FALSE(fs::exists(root / "plugin/bot/media/a (3).png"));
    // A source that does not exist comes back as an error result, not as a path to a file that was
    // never copied.
    EXPECT_FALSE(copy_into_bot_media(root / "missing.png").ok());
}

} // namespace
} // namespace qv::bot::admin
