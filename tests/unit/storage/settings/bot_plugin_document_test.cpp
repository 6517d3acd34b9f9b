/*
 * Drives the bot plugin's config.json through load_for_edit, update_key and save_whole, and
 * compares what they return with the bytes, key order, mode and stamp on disk. The fixture points
 * the path at a temporary data root, and a test usually seeds the file with raw bytes first.
 * load_for_edit returns a state, a completed config and a stamp; save_whole takes that result back
 * with the edited fields, so it can tell the editor's changes from those made to the file
 * meanwhile. update_key needs no load and touches one key of the stored document. Armed write
 * failures are switched off with -1 before the next ordinary write.
 */
#include <cstdio>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/bot_plugin_document.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"

namespace qv::storage::settings {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The mask drops the file type bits, so an owner-only regular file compares as 0600. If stat
// fails, the expectation reports it and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// An ordered_json walks its keys in document order, so the result also shows where a key stands. A
// plain nlohmann::json would sort them and hide a reordering.
std::vector<std::string> keys_of(const ojson& document)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items())
        keys.push_back(key);
    return keys;
}

struct BotPluginDocument : ::testing::Test
{
    // Must stay declared before path: members are initialised in this order, and get_config_path
    // has to see the temporary root.
    test::TempDataRoot root;
    fs::path path = get_config_path();

    // The assertion returns from put alone, not from the calling test. It uses the same atomic
    // write as the code under test, so call it only while no write failure is armed.
    void put(const std::string& bytes) { ASSERT_TRUE(write_file_atomic(path, bytes).ok()); }

    [[nodiscard]] std::string bytes() const { return read_file(path).value(); }

    // Parses the file afresh on each call and throws if it is not JSON. Tests that expect broken
    // content compare bytes() instead.
    [[nodiscard]] ojson document() const { return ojson::parse(bytes()); }

    // Runs even when a fatal assertion ends a test early, so an armed failure cannot reach the
    // next test in this process.
    void TearDown() override { qv::testing::fail_atomic_write_step(-1); }
};

TEST_F(BotPluginDocument, TheTableHasItsKeysInOrder)
{
    EXPECT_EQ(plugin_config_keys().size(), 21U);
    EXPECT_EQ(anti_spam_keys().size(), 13U);
    const auto defaults = default_plugin_config();
    const auto keys = keys_of(defaults);
    // Fatal, because the loop below indexes the key table by the same positions.
    ASSERT_EQ(keys.size(), 21U);
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(keys[i], plugin_config_keys()[i]);
    EXPECT_EQ(defaults["anti_spam"].size(), 13U);
    // The key is present with a null value; reading an absent key of a const document would be
    // undefined.
    EXPECT_TRUE(defaults["api_id"].is_null());
}

TEST_F(BotPluginDocument, AMissingFileIsCreatedFromTheDefaultsOwnerOnly)
{
    // get_config_path makes the folder but not the file, so the load below starts from a truly
    // missing one.
    ASSERT_FALSE(fs::exists(path));
    const auto loaded = load_for_edit(path);
    // The state tells what the load found, not what it left: by now the file exists with the
    // defaults in it.
    EXPECT_EQ(loaded.state, PluginFileState::missing);
    EXPECT_EQ(document(), default_plugin_config());
    EXPECT_EQ(mode_of(path), 0600U);
    // The stamp belongs to the file just created, so the new file does not look like someone
    // else's change.
    EXPECT_EQ(loaded.stamp, stamp_of(path));
    EXPECT_NE(bytes().find("\n    \"bot_token\""), std::string::npos); // indent 4
}

TEST_F(BotPluginDocument, LoadingForEditFollowsTheFileAsItIs)
{
    struct Case
    {
        const char* bytes;
        PluginFileState state;
        const char* log; // empty: none expected
        // Receives the config returned by the load, which may differ from the file: the file keeps
        // its bytes in each row.
        std::function<void(const ojson&)> check;
    };

    const std::vector<Case> cases{
        {"",
         PluginFileState::empty,
         "config.json bot vuoto: uso configurazione predefinita",
         [](const ojson& c) {
             EXPECT_EQ(c, default_plugin_config());
         }},
        {"[]",
         PluginFileState::invalid,
         "config.json bot non valido: atteso oggetto JSON",
         [](const ojson& c) {
             EXPECT_EQ(c, default_plugin_config());
         }},
        {"{\"bot_token\": ",
         PluginFileState::invalid,
         "config.json bot JSON non valido: ",
         [](const ojson& c) {
             // The expected log text stops at the colon because the parser's own reason follows
             // it.
             EXPECT_EQ(c, default_plugin_config());
         }},
        {R"({"bot_token": "1:x"})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             EXPECT_EQ(c["auto_start"], true); // missing: the default table's true
             EXPECT_EQ(c["bot_token"], "1:x");
         }},
        {R"({"anti_spam": {"jitter_ms_min": 500}, "extra": 1, "browse_tmdb_enrichment": true})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             // anti_spam is merged entry by entry: the stored 500 stays, while the other twelve
             // entries, such as 420 for the maximum, come from the defaults.
             EXPECT_EQ(c["anti_spam"]["jitter_ms_min"], 500);
             EXPECT_EQ(c["anti_spam"]["jitter_ms_max"], 420);
             EXPECT_EQ(c["anti_spam"].size(), 13U);
             // Names outside the table are dropped from the config, so three stored keys still
             // give exactly the 21 known ones.
             EXPECT_EQ(c.size(), 21U);
             EXPECT_FALSE(c.contains("extra"));
         }},
        {R"({"anti_spam": 3, "bot_name": "X"})",
         PluginFileState::ok,
         "Errore caricamento config.json: ",
         [](const ojson& c) {
             // An anti_spam of the wrong type discards the whole document, bot_name "X" included.
             // The state is still ok because the file itself is a JSON object.
             EXPECT_EQ(c, default_plugin_config());
         }},
        {R"({"stars_eur_per_star": "tanti"})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             // A text that is no number falls back to the default 0.01, and only for this key.
             EXPECT_DOUBLE_EQ(c["stars_eur_per_star"].get<double>(), 0.01);
         }},
        {R"({"stars_eur_per_star": 0})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             // A number below the range is raised to the lower bound, not replaced by the default:
             // 0 becomes 0.0001.
             EXPECT_DOUBLE_EQ(c["stars_eur_per_star"].get<double>(), 0.0001);
         }},
        {R"({"app_package_access_mode": " All-Approved "})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             // The value is trimmed and lower-cased before it is matched, and all-approved is
             // another spelling of approved.
             EXPECT_EQ(c["app_package_access_mode"], "approved");
         }},
        {R"({"app_package_access_mode": "premiun"})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             // A mode that is not recognised becomes premium.
             EXPECT_EQ(c["app_package_access_mode"], "premium");
         }},
        {R"({"required_membership_channels": "@uno,\n  @due  canale ,@uno,\n\n-1001234"})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             // One string is split at commas and line breaks. Each piece is trimmed and its inner
             // spaces collapsed, then blanks and the repeated @uno are dropped, which leaves three
             // entries in first-seen order.
             EXPECT_EQ(c["required_membership_channels"], (ojson{"@uno", "@due canale", "-1001234"}));
         }},
        {R"({"api_id": null, "BOT_CATALOG_PUBLIC_BASE_URL": "  https://x.example  "})",
         PluginFileState::ok,
         "",
         [](const ojson& c) {
             EXPECT_TRUE(c["api_id"].is_null());
             EXPECT_EQ(c["BOT_CATALOG_PUBLIC_BASE_URL"], "https://x.example");
         }},
    };
    for (const auto& c : cases) {
        put(c.bytes);
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        test::LogCapture logs("bot");
        const auto loaded = load_for_edit(path);
        EXPECT_EQ(loaded.state, c.state) << c.bytes;
        c.check(loaded.config);
        // Rows with an empty text make no check on the log.
        if (*c.log != '\0') {
            EXPECT_TRUE(logs.contains(c.log)) << c.bytes;
        }
        EXPECT_EQ(bytes(), c.bytes) << "loading never writes an existing file";
        EXPECT_EQ(loaded.stamp, stamp_of(path));
    }
}

TEST_F(BotPluginDocument, UpdateKeyKeepsEveryOtherKeyAndItsPlace)
{
    put(R"({"bot_token": "1:x", "zeta": [1], "auto_start": true, "stars_eur_per_star": 0.01})");
    ASSERT_TRUE(update_key(path, "auto_start", false).ok());
    const auto doc = document();
    // Four keys before and four after: update_key edits the stored document and does not fill in
    // the table, and the changed key keeps its third place.
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"bot_token", "zeta", "auto_start", "stars_eur_per_star"}));
    EXPECT_EQ(doc["auto_start"], false);
    EXPECT_EQ(doc["bot_token"], "1:x");
    EXPECT_EQ(mode_of(path), 0600U);
    // The same value again writes nothing: the file keeps its stamp (and another writer's formatting).
    const auto before = stamp_of(path);
    ASSERT_TRUE(update_key(path, "auto_start", false).ok());
    EXPECT_EQ(stamp_of(path), before);
}

TEST_F(BotPluginDocument, UpdateKeyOfAMissingFileStartsEmptyAndLeavesAnEmptyOrBadOneAlone)
{
    // A missing file starts from an empty object rather than the defaults, so the result holds
    // this one key.
    ASSERT_TRUE(update_key(path, "auto_start", false).ok());
    EXPECT_EQ(document(), (ojson{{"auto_start", false}}));
    // An existing file that is empty, cut short or not an object is refused as corrupt. Starting
    // from an empty object here would wipe whatever it still holds.
    for (const std::string bad : {"", "{\"bot_token\": \"1:x\"", "[1]"}) {
        put(bad);
        const auto written = update_key(path, "auto_start", true);
        ASSERT_FALSE(written.ok()) << bad;
        EXPECT_EQ(written.error().code, ErrorCode::corrupt) << bad;
        EXPECT_EQ(bytes(), bad);
    }
}

TEST_F(BotPluginDocument, AFailingStepOfEitherWriteLeavesTheFileWhole)
{
    const std::string original = R"({"bot_token": "1:x", "auto_start": true})";
    // Both results are accepted for each step, since a step number the write does not reach lets
    // it succeed. What counts is that the file agrees with the result.
    for (int step = 0; step < 8; ++step) {
        put(original);
        const auto loaded = load_for_edit(path);
        qv::testing::fail_atomic_write_step(step);
        const auto one = update_key(path, "auto_start", false);
        // Disarmed before anything else is written, or the next put would fail instead of the call
        // under test.
        qv::testing::fail_atomic_write_step(-1);
        const auto after_one = document();
        EXPECT_EQ(after_one["bot_token"], "1:x") << step;
        // The stored value starts as true and the update sets false, so it must be false after
        // success and still true after a reported failure.
        EXPECT_EQ(after_one["auto_start"], !one.ok()) << step;

        // Puts back the bytes that loaded was read from, since the update above may have changed
        // them.
        put(original);
        auto fields = loaded.config;
        fields["bot_name"] = "Nuovo";
        qv::testing::fail_atomic_write_step(step);
        const auto whole = save_whole(path, loaded, fields);
        qv::testing::fail_atomic_write_step(-1);
        if (whole.ok()) {
            EXPECT_EQ(document()["bot_name"], "Nuovo") << step;
        } else {
            // Compares bytes, not parsed values: a failed save must not even reformat the file.
            EXPECT_EQ(bytes(), original) << step;
        }
        // No step may leave a temporary file beside the document, whether the write succeeded or
        // failed.
        for (const auto& entry : fs::directory_iterator(path.parent_path()))
            EXPECT_FALSE(is_atomic_write_temp_of(entry.path().filename().string(), "config.json")) << step;
    }
}

TEST_F(BotPluginDocument, TwoProcessesSettingDifferentKeysKeepBothLastValues)
{
    put(R"({"bot_token": "1:x"})");
    // Forks a child that writes one key fifty times, from base + 1 to base + 50, and returns its
    // pid to the parent. The parent must wait for it.
    auto writer = [this](const char* key, int base) {
        const pid_t child = ::fork();
        if (child == 0) {
            int failures = 0;
            for (int i = 1; i <= 50; ++i)
                if (const auto r = update_key(path, key, base + i); !r.ok()) {
                    ++failures;
                    std::fprintf(stderr, "%s %d: %s\n", key, i, r.error().message.c_str());
                }
            ::_exit(failures == 0 ? 0 : 1);
        }
        return child;
    };
    const pid_t a = writer("bot_name", 0);
    const pid_t b = writer("tmdb_match_threshold", 100);
    // fork gives -1 on failure, and waitpid would take -1 to mean any child.
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    for (const pid_t child : {a, b}) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each key has one writer, so the last values must be 0 + 50 and 100 + 50. If two updates
    // could overlap between reading and writing, one would put back an old value of the other's
    // key.
    const auto doc = document();
    EXPECT_EQ(doc["bot_name"], 50);
    EXPECT_EQ(doc["tmdb_match_threshold"], 150);
    EXPECT_EQ(doc["bot_token"], "1:x");
}

TEST_F(BotPluginDocument, TheEditorsSaveKeepsWhatOthersChangedMeanwhile)
{
    put(R"({"bot_token": "1:x", "auto_start": true, "stars_eur_per_star": 0.01, "bot_name": "Vecchio",
            "tmdb_match_threshold": 75, "browse_tmdb_enrichment": true})");
    // This snapshot is the base of the merge: save_whole compares the edited fields with it to
    // find what the editor changed.
    const auto loaded = load_for_edit(path);
    // Meanwhile: the cash register, the start-up switch and the Telegraph publisher.
    ASSERT_TRUE(update_key(path, "stars_eur_per_star", 0.02).ok());
    ASSERT_TRUE(update_key(path, "auto_start", false).ok());
    ASSERT_TRUE(update_key(path, "tmdb_match_threshold", 60).ok());
    ASSERT_TRUE(update_key(path, "telegraph_access_token", "tg-token").ok());
    // Starting from the loaded config leaves untouched fields equal to the base, so only the two
    // set below count as edits.
    auto fields = loaded.config;
    fields["bot_name"] = "Nuovo";
    fields["tmdb_match_threshold"] = 90; // changed on both sides: this field wins
    const auto saved = save_whole(path, loaded, fields);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    const auto doc = document();
    // A whole save writes the complete table: keys missing from the file are filled in, and the
    // one outside the table goes.
    EXPECT_EQ(keys_of(doc).size(), 21U);
    EXPECT_FALSE(doc.contains("browse_tmdb_enrichment"));
    // The editor's field still holds the loaded 0.01, so it is no edit and the 0.02 written
    // meanwhile stays.
    EXPECT_DOUBLE_EQ(doc["stars_eur_per_star"].get<double>(), 0.02);
    EXPECT_EQ(doc["auto_start"], false);
    EXPECT_EQ(doc["bot_name"], "Nuovo");
    EXPECT_EQ(doc["tmdb_match_threshold"], 90);
    EXPECT_EQ(doc["telegraph_access_token"], "tg-token");
    EXPECT_EQ(doc["bot_token"], "1:x");
    // The result reports the merged document as stored, not the fields that were passed in.
    EXPECT_EQ(saved->written, doc);
    EXPECT_EQ(mode_of(path), 0600U);
}

TEST_F(BotPluginDocument, AnInvalidFileIsReplacedOnlyOnYesAndItsBytesKept)
{
    // The text ends inside the token's string, so it cannot be parsed but still holds a token.
    const std::string broken = R"({"api_id": 12, "bot_token": "1:segreto)";
    put(broken);
    const auto loaded = load_for_edit(path);
    ASSERT_EQ(loaded.state, PluginFileState::invalid);
    EXPECT_FALSE(loaded.invalid_reason.empty());
    // The parser's excerpt of the bytes would quote the token.
    EXPECT_EQ(loaded.invalid_reason.find("segreto"), std::string::npos) << loaded.invalid_reason;
    auto fields = loaded.config;
    fields["bot_token"] = "2:nuovo";
    const auto refused = save_whole(path, loaded, fields);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::corrupt);
    EXPECT_NE(refused.error().message.find("Il file non verrà sovrascritto."), std::string::npos);
    EXPECT_EQ(bytes(), broken);
    EXPECT_EQ(refused.error().message.find("segreto"), std::string::npos) << refused.error().message;

    // The same load and fields serve again, because the refused save left the file as it was.
    const auto saved = save_whole(path, loaded, fields, SaveWholeOptions{.replace_invalid = true});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    ASSERT_FALSE(saved->invalid_copy.empty());
    // The copy must match byte for byte: it is all that remains of the old content once the file
    // is replaced.
    EXPECT_EQ(read_file(saved->invalid_copy).value(), broken);
    // The copy still holds the token, so it needs the same owner-only mode as the document.
    EXPECT_EQ(mode_of(saved->invalid_copy), 0600U);
    // rfind with position 0 tests only the start of the name, so whatever follows the prefix stays
    // free.
    EXPECT_EQ(saved->invalid_copy.filename().string().rfind("config.json.invalid-", 0), 0U);
    EXPECT_EQ(document()["bot_token"], "2:nuovo");
}

TEST_F(BotPluginDocument, AnEmptyFileIsNotInvalidAndTheSaveFillsIt)
{
    put("");
    const auto loaded = load_for_edit(path);
    ASSERT_EQ(loaded.state, PluginFileState::empty);
    auto fields = loaded.config;
    fields["bot_token"] = "1:x";
    // Works without replace_invalid and makes no copy, since an empty file has nothing to lose.
    const auto saved = save_whole(path, loaded, fields);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_TRUE(saved->invalid_copy.empty());
    EXPECT_EQ(document()["bot_token"], "1:x");
    EXPECT_EQ(document().size(), 21U);
}

} // namespace
} // namespace qv::storage::settings
