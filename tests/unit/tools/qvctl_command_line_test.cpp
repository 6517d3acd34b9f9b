#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvctl/command_table.h"

namespace {

using qv::tools::CommandLine;
using qv::tools::UsageError;

struct Parsed
{
    std::optional<CommandLine> line;
    std::string error;
};

Parsed parse(const std::vector<std::string>& args)
{
    try {
        return {CommandLine::parse(args, qv::qvctl::grammar()), {}};
    } catch (const UsageError& e) {
        return {std::nullopt, e.what()};
    }
}

TEST(QvctlCommandLine, SwitchesNeverTakeTheNextWordAndValuesDo)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> words;
        std::vector<std::string> flags;
        std::vector<std::pair<std::string, std::string>> options;
    };

    const Case cases[] = {
        {{"fm", "dupes", "--no-subfolders", "--folder", "0000000001"},
         {"fm", "dupes"},
         {"no-subfolders"},
         {{"folder", "0000000001"}}},
        {{"fm", "empty-folders", "--delete", "--folder", "0000000002"},
         {"fm", "empty-folders"},
         {"delete"},
         {{"folder", "0000000002"}}},
        // A switch before a word leaves the word a word.
        {{"fm", "integrity", "--no-subfolders", "cleanup", "--rowids", "7"},
         {"fm", "integrity", "cleanup"},
         {"no-subfolders"},
         {{"rowids", "7"}}},
        {{"--json", "fm", "ls", "--desc", "--all", "--limit", "5"},
         {"fm", "ls"},
         {"json", "desc", "all"},
         {{"limit", "5"}}},
        {{"bot", "add", "--primary"}, {"bot", "add"}, {"primary"}, {}},
        {{"channel", "scan", "--accurate", "--channel", "-1002000000001", "--save-on-db", "--phone", "+39"},
         {"channel", "scan"},
         {"accurate", "save-on-db"},
         {{"channel", "-1002000000001"}, {"phone", "+39"}}},
        {{"fm", "merge", "--series-rename", "--from", "a", "--into=b"},
         {"fm", "merge"},
         {"series-rename"},
         {{"from", "a"}, {"into", "b"}}},
        // A channel id is a word, not an option.
        {{"fm", "rm", "--message", "3", "--channel", "-1002000000001"},
         {"fm", "rm"},
         {},
         {{"message", "3"}, {"channel", "-1002000000001"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto parsed = parse(c.args);
        ASSERT_TRUE(parsed.line) << parsed.error;
        EXPECT_EQ(parsed.line->words(), c.words);
        for (const auto& name : c.flags)
            EXPECT_TRUE(parsed.line->flag(name)) << name;
        for (const auto& [name, value] : c.options)
            EXPECT_EQ(parsed.line->option(name), value) << name;
    }
}

TEST(QvctlCommandLine, MistakesNameTheOptionAndNeverRepeatAWord)
{
    const std::string token = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";

    struct Case
    {
        std::vector<std::string> args;
        std::string error;
    };

    const Case cases[] = {
        {{"fm", "dupes", "--bogus", "x"}, "unknown option --bogus for fm dupes"},
        {{"--bogus", "bot", "list"}, "unknown option --bogus for bot list"},
        {{"bot", "list", "--primary"}, "unknown option --primary for bot list"},
        {{"fm", "empty-folders", "--delete=yes"}, "--delete takes no value"},
        {{"fm", "ls", "--limit"}, "--limit needs a value"},
        {{"--store", "x", "bot", "list"}, "unknown option --store"},
        {{"--store", "bot", "list"}, "unknown option --store for bot list"},
        {{token},
         "unknown command group (account, bot, channel, captions, access, botdb, mainbot, download, lease, "
         "scheduler, fm, "
         "webdav, server, strm, blacklist, settings, exports, media, upload, backup, tvadmin, phone, "
         "addressbook, "
         "botadmin, libbots)"},
        {{"bot", token},
         "unknown bot command (identity, add, list, start, detect, promote, ensure-admin, matrix, "
         "set-primary, "
         "remove-access, decorations, edit, delete, names, "
         "autostart, rules, priorities)"},
        {{"media", token},
         "unknown media command (init, settings, profiles, parse, library, folder-path, tmdb, nfo, "
         "local-images, "
         "tidal, genres, tags, align, preview, sync-log, tasks, repair-multipart, items, inspect, inspector, "
         "music, scan, scrape, item, caption, covers, skip-intro, db, tv-prepare, backup-key, missing, "
         "folder-dupes, duplicates, snapshot, patch, preflight, publish, restore, identify, edit)"},
        {{"bot"},
         "missing bot command (identity, add, list, start, detect, promote, ensure-admin, matrix, "
         "set-primary, "
         "remove-access, decorations, edit, delete, names, "
         "autostart, rules, priorities)"},
        {{"--json"}, "missing command group (see qvctl --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto parsed = parse(c.args);
        EXPECT_FALSE(parsed.line);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.error.find(token), std::string::npos);
    }
}

/// The lines of the usage text that describe `group sub`: each entry starting "  group sub", with its
/// continuation lines, and the group's closing note ("  fm commands take --db PATH ..."); empty when no
/// entry names the command.
std::string usage_of(const std::string& group, const std::string& sub)
{
    std::string found;
    bool inside = false;
    bool named = false;
    std::istringstream text(qv::qvctl::usage());
    for (std::string line; std::getline(text, line);) {
        const bool entry = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
        if (entry || line.compare(0, 2, "  ") != 0) {
            const auto starts = [&line](const std::string& head) {
                return line.compare(0, head.size(), head) == 0 &&
                       (line.size() == head.size() || line[head.size()] == ' ');
            };
            const bool own = entry && starts("  " + group + " " + sub);
            named = named || own;
            inside = own || (entry && starts("  " + group + " commands"));
        }
        if (inside)
            found += line + "\n";
    }
    return named ? found : std::string();
}

bool names_option(const std::string& text, const std::string& name)
{
    const std::string dashed = "--" + name;
    for (auto at = text.find(dashed); at != std::string::npos; at = text.find(dashed, at + 1)) {
        const auto end = at + dashed.size();
        if (end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            return true;
    }
    return false;
}

TEST(QvctlCommandLine, TheUsageNamesEveryCommandWithItsSwitchesAndOptions)
{
    for (const auto& entry : qv::qvctl::grammar().commands) {
        const std::string text = usage_of(entry.command, entry.sub);
        EXPECT_FALSE(text.empty()) << "no usage line for " << entry.command << " " << entry.sub;
        if (text.empty())
            continue;
        for (const auto* names : {&entry.flags, &entry.options})
            for (const auto& name : *names)
                EXPECT_TRUE(names_option(text, name)) << entry.command << " " << entry.sub << ": --" << name;
    }
}

TEST(QvctlCommandLine, TheUsageLookUpTakesWholeWordsAndTheGroupsNote)
{
    EXPECT_NE(usage_of("fm", "ls").find("--folders"), std::string::npos);
    EXPECT_NE(usage_of("fm", "ls").find("fm commands take --db PATH"), std::string::npos);
    EXPECT_EQ(usage_of("fm", "l"), usage_of("fm", "nothing-of-that-name"))
        << "a prefix of a command names none";
    EXPECT_FALSE(names_option("--folders", "folder"));
    EXPECT_TRUE(names_option("[--folder ID]", "folder"));
}

} // namespace
