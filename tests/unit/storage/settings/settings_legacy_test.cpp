/*
 * Covers the older config.conf format from single literals up to its use as a seed for the JSON
 * document. parse_literal turns one value into JSON or refuses it, load_legacy_config_dict
 * collects a file's assignments into an object, and SettingsStore takes that object when it has no
 * valid document. After that the JSON document is the one that counts, and the legacy file is left
 * unchanged.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/settings/default_settings.h"
#include "storage/settings/legacy_settings.h"
#include "support/test_data.h"
#include "unit/storage/settings/settings_fixture.h"

namespace qv::storage::settings::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(SettingsLiteral, ReadsTheLegacyNotation)
{
    struct Case
    {
        const char* text;
        // nullopt means the text was refused. A None literal is a success that holds JSON null, so
        // the two must not be confused.
        std::optional<json> expected;
    };

    // Adjacent strings join, an unknown escape keeps its backslash, and tuples become arrays.
    // Parentheses around one value need a comma to make a list: (5) is 5 but (1,) is [1]. Below
    // the divider, anything that would need evaluating, has no JSON form or does not fit a number
    // is refused whole, never read in part.
    const Case cases[] = {
        {"'a'", json("a")},
        {"\"it's\"", json("it's")},
        {R"('a\'b\"c\\d')", json("a'b\"c\\d")},
        {R"('\n\t\r')", json("\n\t\r")},
        {R"('\x41\u00e8\U0001F600')", json("A\xc3\xa8\xf0\x9f\x98\x80")},
        {R"('\q')", json("\\q")},
        {"'a' 'b'", json("ab")},
        {"u'x'", json("x")},
        {R"(r'C:\dir')", json("C:\\dir")},
        {"42", json(42)},
        {"-7", json(-7)},
        {"+3", json(3)},
        {"1.25", json(1.25)},
        {"3.00", json(3.0)},
        {"1e3", json(1000.0)},
        {".5", json(0.5)},
        {"True", json(true)},
        {"False", json(false)},
        {"None", json(nullptr)},
        {"[]", json::array()},
        {"[1, 'a', [True],]", json::parse(R"([1, "a", [true]])")},
        {"(1, 2)", json::parse("[1, 2]")},
        {"(1,)", json::parse("[1]")},
        {"(5)", json(5)},
        {"()", json::array()},
        {"{'k': 1, \"j\": [None]}", json::parse(R"({"k": 1, "j": [null]})")},
        {"[\n  1,  # one\n  2\n]", json::parse("[1, 2]")},
        {"  7  # comment", json(7)},
        // outside the notation
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"f(1)", std::nullopt},
        {"1 + 2", std::nullopt},
        {"0x10", std::nullopt},
        {"007", std::nullopt},
        {"1_000", std::nullopt},
        {"'unterminated", std::nullopt},
        {"'''triple'''", std::nullopt},
        {"b'bytes'", std::nullopt},
        {"[1, 2", std::nullopt},
        {"{1: 2}", std::nullopt},
        {"{'a' 1}", std::nullopt},
        {R"('\ud800')", std::nullopt},
        {R"('\x4')", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1e999", std::nullopt},
        {"{'a', 'b'}", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_literal(c.text), c.expected);
    }
}

TEST(SettingsLiteral, DeepNestingIsRefusedWithoutCrashing)
{
    // A parser that recursed once per bracket without a limit could exhaust the stack on this
    // input. Sixty levels, as tested below, must still be accepted.
    std::string deep(100000, '[');
    EXPECT_EQ(parse_literal(deep), std::nullopt);
    std::string nested = std::string(60, '[') + std::string(60, ']');
    EXPECT_TRUE(parse_literal(nested).has_value());
}

TEST(SettingsLegacy, ReadsAssignmentsAtTheFirstColumnOnly)
{
    fs::path fixture = qv::test::test_data_path("storage/legacy_settings.conf");
    json values = load_legacy_config_dict(fixture);
    json expected = json::parse(R"({
        "DB_NAME": "database.db",
        "lenguages": "en",
        "BOT_TOKEN": "123:it's",
        "BOT_TOKENS": ["456:a", "789:b"],
        "BOT_TOKEN_META": {"bot_sig:1": {"label": "Primo", "enabled": true, "note": null}},
        "BOT_AUTO_START": true,
        "UI_SCALE": 3.0,
        "SERVER_ADDRESS": "media.local",
        "SERVER_PORT": 8090,
        "WEBDAV_AUTH_USERNAME": "caf\u00e9 \u263a \ud83d\ude00 tab\tend",
        "WEBDAV_EXPORTS": [{"alias": "Film", "folder_id": "12", "channels": ["a", "b"]}],
        "FUSE_ENTRY_TIMEOUT": 30.5,
        "AUDIO_EXTENSIONS": [".mp3", ".flac", ".ogg"],
        "BACKUP_RETENTION": 7,
        "ENABLE_PASS": false,
        "version": "0.80"
    })");
    // Compares the whole object, so a line wrongly taken as an assignment shows up as an extra
    // key.
    EXPECT_EQ(values, expected);
}

TEST(SettingsLegacy, OnlyExistingFilesWithTheLegacyExtensionAreRead)
{
    qv::test::TempDataRoot root;
    const std::string content = "UI_SCALE = 1.25\n";
    // The content would parse, so only the file name can be the reason for the empty result. The
    // extension must be the last one: config.conf.bak does not count.
    for (const char* name : {"config.txt", "config.conf.bak", "config.json"}) {
        std::ofstream(root / name) << content;
        EXPECT_TRUE(load_legacy_config_dict(root / name).empty()) << name;
    }
    std::ofstream(root / "config.conf") << content;
    EXPECT_EQ(load_legacy_config_dict(root / "config.conf"), json::parse(R"({"UI_SCALE": 1.25})"));
    EXPECT_TRUE(load_legacy_config_dict(root / "missing.conf").empty());
    EXPECT_TRUE(load_legacy_config_dict("").empty());
    // A folder with the right extension must give an empty result too, not an error.
    fs::create_directories(root / "dir.conf");
    EXPECT_TRUE(load_legacy_config_dict(root / "dir.conf").empty());
    // The byte E9 before a quote is not valid UTF-8, and that makes the whole file yield nothing,
    // not just this line.
    std::ofstream(root / "latin1.conf") << "lenguages = 'caf\xe9'\n";
    EXPECT_TRUE(load_legacy_config_dict(root / "latin1.conf").empty());
}

class SettingsLegacyMigration : public SettingsFixture
{
protected:
    SettingsPaths with_fixture()
    {
        SettingsPaths p = paths();
        // Points at the shared fixture file and not at a copy, so a store that wrote to it would
        // spoil the other tests.
        p.legacy_file = qv::test::test_data_path("storage/legacy_settings.conf");
        return p;
    }
};

TEST_F(SettingsLegacyMigration, SeedsTheNewDocumentOnceAndLeavesTheFileAlone)
{
    SettingsPaths p = with_fixture();
    const std::string legacy_before = read_text(p.legacy_file);
    SettingsStore store(p);
    json config = store.get_config();
    EXPECT_EQ(config["UI_SCALE"], 2.0);                    // 3.00 clamped
    EXPECT_EQ(config["ROOT_DIR"], m_root.path().string()); // the call was skipped
    EXPECT_EQ(config["AUDIO_EXTENSIONS"], json::parse(R"([".mp3", ".flac", ".ogg"])"));
    EXPECT_EQ(config["BACKUP_RETENTION"], 7);
    // The legacy file does not set this or the next two keys, so the defaults fill them in.
    EXPECT_EQ(config["BACKUP_WEEKDAY"], 0);
    EXPECT_EQ(config["BACKUP_TIME"], "03:00");
    EXPECT_EQ(config["DARK_MODE"], false);
    EXPECT_EQ(config["BOT_TOKEN"], "123:it's");
    EXPECT_EQ(config["FUSE_ENTRY_TIMEOUT"], 30.5);
    EXPECT_EQ(config["WEBDAV_EXPORTS"][0]["channels"], json::parse(R"(["a", "b"])"));
    // The seed holds 16 names, yet the result has the full set of settings.
    EXPECT_EQ(config.size(), kSettingsKeyCount);
    // The first read also stores the result, so the migration need not run again.
    EXPECT_EQ(stored_document(), config);
    EXPECT_EQ(read_text(p.legacy_file), legacy_before);

    // With a valid document the legacy file no longer matters.
    ASSERT_TRUE(store.save_config({{"UI_SCALE", 1.1}}));
    // A new store on the same paths must read 1.1 from the document. Seeding again would give the
    // clamped 2.0.
    EXPECT_EQ(SettingsStore(p).get_config()["UI_SCALE"], 1.1);
}

TEST_F(SettingsLegacyMigration, RebuildOfABrokenDocumentSeedsFromTheLegacyFileAgain)
{
    // The document exists but cannot be parsed, which counts as having none, so its values come
    // from the legacy file and not from the plain defaults.
    write_text(config_file(), "{broken");
    json config = SettingsStore(with_fixture()).get_config();
    EXPECT_EQ(config["SERVER_ADDRESS"], "media.local");
    EXPECT_EQ(config["SERVER_PORT"], 8090);
}

} // namespace
} // namespace qv::storage::settings::test
