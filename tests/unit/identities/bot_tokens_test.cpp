/*
 * Checks how bot tokens are turned into ids, digests and masked texts, how records are merged from
 * the settings and the plug-in file, and what the writing functions leave on disk. The text
 * functions are tested directly on tables of inputs. The other tests build a BotDataRoot, prepare
 * files through it, call the function under test and read the files back. Those functions are
 * given no path, so the root has to exist before they are called and stay alive until the last
 * check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bot_fixture.h"
#include "identities/bot_tokens.h"

namespace qv::identities {
namespace {

using nlohmann::json;

// The digests, hints and masks spelled out in the tests belong to this exact text, so changing it
// means replacing them too.
constexpr const char* kToken = "123456:ABCdef";
constexpr const char* kOther = "222222:second";
constexpr const char* kThird = "333333:third";

// Returns just the permission bits, without the file type. A path that cannot be read gives 0,
// which matches neither mode expected below, so a missing file fails the check.
unsigned mode_of(const std::filesystem::path& path)
{
    struct stat st
    {
    };

    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(BotToken, IdentityTextsAreDigestsAndHintsNeverTheToken)
{
    // The columns hang together: sig is the first 12 characters of key, hint joins the first six
    // characters of the id to the last four of key, and mask joins them to the last four of sig.
    // For kToken that gives 123456 with b01d and 123456 with 09e8.
    struct Case
    {
        const char* token;
        const char* id;
        const char* sig;
        const char* key;
        const char* hint;
        const char* mask;
    };

    const Case cases[] = {
        {kToken,
         "123456",
         "b12c3b2e09e8",
         "b12c3b2e09e85bfcba18f95ed6bf12cb454ab01d",
         "123456...b01d",
         "123456...09e8"},
        {"  123456:ABCdef \n",
         "123456",
         "b12c3b2e09e8",
         "b12c3b2e09e85bfcba18f95ed6bf12cb454ab01d",
         "123456...b01d",
         "123456...09e8"},
        // Without a colon the id is the first 12 characters (8 for the mask's own id).
        {"abcdefghijklmnopq",
         "abcdefghijkl",
         "d83d621fcd2d",
         "d83d621fcd2d4d2985547043a7a5fd4d0a090a54",
         "abcdef...0a54",
         "abcdef...cd2d"},
        {"", "", "da39a3ee5e6b", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "empty", "empty"},
        {"   ", "", "da39a3ee5e6b", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "empty", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(token_id(c.token), c.id);
        EXPECT_EQ(token_sig(c.token), c.sig);
        EXPECT_EQ(bot_key(c.token), c.key);
        EXPECT_EQ(token_hint(c.token), c.hint);
        EXPECT_EQ(mask_token(c.token), c.mask);
    }
    // The length argument cuts only tokens without a colon: 3 leaves 123456 whole but shortens
    // abcdefgh to abc.
    EXPECT_EQ(token_id(kToken, 3), "123456");
    EXPECT_EQ(token_id("abcdefgh", 3), "abc");
    EXPECT_EQ(token_sig(kToken, 4), "b12c");
    // The token occurs twice in the text because every occurrence has to be masked, not just the
    // first.
    EXPECT_EQ(redact_token("bad token 123456:ABCdef, again 123456:ABCdef", kToken),
              "bad token 123456...09e8, again 123456...09e8");
}

TEST(BotToken, NormalizeAndDisplayName)
{
    // Values are trimmed before they are compared, and the first occurrence fixes the place. Null
    // and the empty text drop out, the second "a" and "b " are duplicates, and the number 7
    // becomes the text "7".
    EXPECT_EQ(normalize_tokens(json::array({" a ", nullptr, "", "b", "a", 7, "b "})),
              (std::vector<std::string>{"a", "b", "7"}));
    EXPECT_TRUE(normalize_tokens(json()).empty());

    struct Case
    {
        json meta;
        const char* expected;
    };

    // A username wins over a name and gets one @, whether or not it already has it. Blank values
    // count as absent, so a name of one space gives way to first_name. A status alone names
    // nobody, and the masked token is the last resort.
    const Case cases[] = {
        {{{"username", " demo_bot "}, {"name", "Name"}}, "@demo_bot"},
        {{{"username", "@demo_bot"}}, "@demo_bot"},
        {{{"name", " "}, {"first_name", "First"}}, "First"},
        {{{"display_name", "Shown"}, {"label", "Label"}}, "Shown"},
        {{{"label", "Label"}}, "Label"},
        {{{"username", ""}, {"status", "ok"}}, "123456...09e8"},
        {json(), "123456...09e8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta.dump());
        EXPECT_EQ(bot_display_name(c.meta, kToken), c.expected);
    }
}

// Holds just the parts of a record that the merge decides, so the table below need not repeat
// hints or metadata.
struct Expected
{
    std::string token;
    bool primary;
    std::string source;
};

std::vector<Expected> summary(const std::vector<BotTokenRecord>& records)
{
    std::vector<Expected> out;
    for (const auto& r : records)
        out.push_back({r.token, r.primary, r.source});
    return out;
}

// Comparing two vectors in EXPECT_EQ needs this operator, and it is found because it shares the
// namespace of Expected.
bool operator==(const Expected& a, const Expected& b)
{
    return a.token == b.token && a.primary == b.primary && a.source == b.source;
}

// GoogleTest picks this up by name and argument type. Without it a failed comparison would show
// raw bytes instead of the records.
void PrintTo(const Expected& e, std::ostream* os)
{
    *os << "{" << e.token << ", " << e.primary << ", " << e.source << "}";
}

TEST(BotToken, RecordsMergeSettingsAndPluginInOrder)
{
    struct Case
    {
        const char* name;
        json settings;
        std::string plugin; // "" : no plug-in file
        // When false, the primary token is not put in front; it still carries the primary flag
        // wherever the list holds it.
        bool include_default;
        bool include_plugin;
        std::vector<Expected> expected;
    };

    const Case cases[] = {
        {"primary also listed is one record in front",
         {{"BOT_TOKEN", kOther}, {"BOT_TOKENS", {kToken, kOther}}},
         "",
         true,
         true,
         {{kOther, true, "app"}, {kToken, false, "app"}}},
        {"plugin token equal to an app token keeps its first place",
         {{"BOT_TOKENS", {kToken, kOther}}},
         kToken,
         true,
         true,
         {{kToken, false, "plugin_bot"}, {kOther, false, "app"}}},
        {"plugin token of its own comes last",
         {{"BOT_TOKEN", kToken}, {"BOT_TOKENS", {kOther}}},
         kThird,
         true,
         true,
         {{kToken, true, "app"}, {kOther, false, "app"}, {kThird, false, "plugin_bot"}}},
        {"without the default the listed primary keeps its flag at its place",
         {{"BOT_TOKEN", kOther}, {"BOT_TOKENS", {kToken, kOther}}},
         "",
         false,
         true,
         {{kToken, false, "app"}, {kOther, true, "app"}}},
        {"without the plugin every record is app",
         {{"BOT_TOKENS", {kToken}}},
         kToken,
         true,
         false,
         {{kToken, false, "app"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own root, or the plug-in file written for one row would be read by
        // the next, which may expect none.
        test::BotDataRoot data;
        data.write_settings(c.settings);
        // The spaces around the token check that it is trimmed on reading, since the expected
        // records hold the bare text.
        if (!c.plugin.empty())
            data.write_plugin({{"bot_token", " " + c.plugin + " "}});
        EXPECT_EQ(summary(token_records(c.include_default, c.include_plugin)), c.expected);
    }
}

TEST(BotToken, RecordFieldsComeFromTheMetadata)
{
    test::BotDataRoot data;
    // Metadata is keyed by the token's signature, not by the token itself. The fraction in
    // last_checked is there to show that it is cut off: 1700000000.7 is read as 1700000000, not
    // rounded up.
    data.write_settings({{"BOT_TOKENS", {kToken}},
                         {"BOT_TOKEN_META",
                          {{token_sig(kToken),
                            {{"username", " demo_bot "},
                             {"status", " ok "},
                             {"error", "none"},
                             {"last_checked", 1700000000.7}}}}}});
    const auto records = token_records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.bot_key, bot_key(kToken));
    EXPECT_EQ(r.token_hint, "123456...b01d");
    EXPECT_EQ(r.display_name, "@demo_bot");
    EXPECT_EQ(r.username, "demo_bot");
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.error, "none");
    EXPECT_EQ(r.last_checked, 1700000000);
    const auto objects = configured_token_records();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["token"], kToken);
    EXPECT_FALSE(r.to_public_json().contains("token"));
    // Searching the whole dump also catches a token that slipped into another field, which the key
    // check above would miss.
    EXPECT_EQ(r.to_public_json().dump().find(kToken), std::string::npos);
}

TEST(BotToken, AddTokenKeepsWhatIsAlreadyThere)
{
    test::BotDataRoot data;
    const json old_meta{{"display_name", "kept"}, {"status", "ok"}, {"last_checked", 5}};
    data.write_settings({{"BOT_TOKEN", kOther},
                         {"BOT_TOKENS", {kOther, kToken}},
                         {"BOT_TOKEN_META", {{token_sig(kToken), old_meta}}}});

    // Adding a listed token succeeds but moves nothing: it stays second, the primary stays kOther
    // and its metadata is not refreshed.
    ASSERT_TRUE(add_token(kToken));
    auto s = test::BotDataRoot::settings();
    EXPECT_EQ(s["BOT_TOKENS"], json({kOther, kToken}));
    EXPECT_EQ(s["BOT_TOKEN"], kOther);
    EXPECT_EQ(s["BOT_TOKEN_META"][token_sig(kToken)], old_meta);

    ASSERT_TRUE(add_token(" " + std::string(kThird) + " "));
    s = test::BotDataRoot::settings();
    EXPECT_EQ(s["BOT_TOKENS"], json({kOther, kToken, kThird}));
    EXPECT_EQ(s["BOT_TOKEN"], kOther);
    // This refers into s, so s must not be assigned again while fresh is in use.
    const auto& fresh = s["BOT_TOKEN_META"][token_sig(kThird)];
    EXPECT_EQ(fresh["display_name"], mask_token(kThird));
    EXPECT_EQ(fresh["status"], "da aggiornare");
    EXPECT_GT(fresh["last_checked"].get<std::int64_t>(), 1600000000);

    // The second argument makes the token primary even though it is already listed.
    ASSERT_TRUE(add_token(kToken, true));
    EXPECT_EQ(test::BotDataRoot::settings()["BOT_TOKEN"], kToken);
    // The settings document keeps tokens (they are the configuration); nothing derived from them does.
    EXPECT_EQ(test::BotDataRoot::settings()["BOT_TOKEN_META"].dump().find(kThird), std::string::npos);
}

TEST(BotToken, SaveTokensSetsPrimaryAndAutoStart)
{
    test::BotDataRoot data;
    data.write_settings({{"BOT_TOKEN", kToken}, {"BOT_TOKENS", {kToken, kOther}}});

    // An empty primary is a value of its own: it clears BOT_TOKEN while the list stays as given.
    ASSERT_TRUE(save_tokens({kToken, kOther}, std::string()));
    auto s = test::BotDataRoot::settings();
    EXPECT_EQ(s["BOT_TOKEN"], "");
    EXPECT_EQ(s["BOT_TOKENS"], json({kToken, kOther}));

    // The given list replaces the stored one, so kToken disappears. The doubled kOther shrinks to
    // one entry, and the primary, missing from the list, is put in front.
    ASSERT_TRUE(save_tokens({kOther, kOther}, std::string(kThird), true));
    s = test::BotDataRoot::settings();
    EXPECT_EQ(s["BOT_TOKEN"], kThird);
    EXPECT_EQ(s["BOT_TOKENS"], json({kThird, kOther}));
    EXPECT_EQ(s["BOT_AUTO_START"], true);
    // Comparing the whole document shows that auto_start is the only key written; the tokens do
    // not reach the plug-in file this way.
    EXPECT_EQ(json::parse(test::read_text_file(test::BotDataRoot::plugin_file())),
              json({{"auto_start", true}}));
}

TEST(BotToken, PrimaryTokenReachesThePluginFileOwnerOnly)
{
    test::BotDataRoot data;
    data.write_settings({{"BOT_TOKENS", {kOther}}});
    test::write_text_file(test::BotDataRoot::plugin_file(), R"({"language": "it", "bot_token": "old"})");

    ASSERT_TRUE(save_primary_bot_token(" " + std::string(kToken) + " ", false));
    const auto s = test::BotDataRoot::settings();
    EXPECT_EQ(s["BOT_TOKEN"], kToken);
    EXPECT_EQ(s["BOT_TOKENS"], json({kToken, kOther}));
    EXPECT_EQ(s["BOT_AUTO_START"], false);
    // Indent 4, the file's own key order, raw UTF-8.
    ASSERT_TRUE(write_plugin_key("name", "Caffè"));
    // The old bot_token is replaced in its place between the other keys, while new keys go to the
    // end in the order they were written.
    EXPECT_EQ(
        test::read_text_file(test::BotDataRoot::plugin_file()),
        "{\n    \"language\": \"it\",\n    \"bot_token\": \"123456:ABCdef\",\n    \"auto_start\": false,\n"
        "    \"name\": \"Caffè\"\n}");
    EXPECT_EQ(mode_of(test::BotDataRoot::plugin_file()), 0600u);
    EXPECT_EQ(mode_of(test::BotDataRoot::plugin_file().parent_path()), 0700u);
    EXPECT_EQ(plugin_bot_token(), kToken);
    // The token is now in both places and yields one record: the plug-in gives the source, the
    // settings give the primary flag. It comes first because saving put it at the head of the
    // list.
    const auto records = token_records(false, true);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "plugin_bot");
    EXPECT_TRUE(records[0].primary);
}

TEST(BotToken, FailedWritesChangeNoFile)
{
    test::BotDataRoot data;
    data.write_settings({{"BOT_TOKENS", {kOther}}});
    const std::string settings_before = test::read_text_file(data.config_file());

    EXPECT_FALSE(save_primary_bot_token("  "));
    EXPECT_FALSE(add_token(""));
    EXPECT_EQ(test::read_text_file(data.config_file()), settings_before);
    EXPECT_FALSE(std::filesystem::exists(test::BotDataRoot::plugin_file()));

    // A plug-in file that is not JSON (or not an object) stays byte for byte; the settings still change.
    for (const char* broken : {"{\"bot_token\": \"x\",", "[1, 2]"}) {
        SCOPED_TRACE(broken);
        test::write_text_file(test::BotDataRoot::plugin_file(), broken);
        EXPECT_FALSE(write_plugin_key("bot_token", kToken));
        // False does not mean that nothing was saved, as the settings already hold the new token
        // when the plug-in file is refused.
        EXPECT_FALSE(save_primary_bot_token(kToken));
        EXPECT_EQ(test::read_text_file(test::BotDataRoot::plugin_file()), broken);
        // Reading is lenient where writing is not: an unusable document simply gives no token.
        EXPECT_EQ(plugin_bot_token(), "");
        EXPECT_EQ(test::BotDataRoot::settings()["BOT_TOKEN"], kToken);
    }
}

TEST(BotToken, APluginDocumentOfNullCountsAsEmptyAndAFailureSaysWhy)
{
    test::BotDataRoot data;
    test::write_text_file(test::BotDataRoot::plugin_file(), "null");
    ASSERT_TRUE(write_plugin_key_checked("auto_start", true).ok());
    EXPECT_EQ(test::read_text_file(test::BotDataRoot::plugin_file()), "{\n    \"auto_start\": true\n}");
    test::write_text_file(test::BotDataRoot::plugin_file(), "[1, 2]");
    const auto refused = write_plugin_key_checked("auto_start", false);
    // This has to stop the test, because the error is read on the next line and exists only after
    // a failure.
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("non valida"), std::string::npos) << refused.error().message;
    EXPECT_EQ(test::read_text_file(test::BotDataRoot::plugin_file()), "[1, 2]");
}

} // namespace
} // namespace qv::identities
