#include <optional>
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
         "unknown command group (account, bot, channel, captions, access, download, lease, scheduler, fm, webdav, "
         "exports, media, upload)"},
        {{"bot", token}, "unknown bot command (identity, add, list, start, detect, promote, ensure-admin)"},
        {{"media", token},
         "unknown media command (init, settings, profiles, parse, library, folder-path, tmdb, nfo, local-images, "
         "tidal, genres, tags, align, preview, sync-log, tasks, repair-multipart, items, inspect, music, scan, item, "
         "caption, covers)"},
        {{"bot"}, "missing bot command (identity, add, list, start, detect, promote, ensure-admin)"},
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

} // namespace
