/*
 * Checks how the settings constants are built from defaults and the root's config.json, and how
 * the data root and the bot config path are chosen. load_settings_constants overlays the stored
 * values, then normalises lists, applies bounds and resolves ROOT_DIR before DB_NAME, which
 * depends on it. The path tests steer everything through environment variables. Their guards last
 * for a scope, so each must be alive when the function under test runs.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "storage/data_root.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_constants.h"
#include "support/temp_data_root.h"

namespace qv::storage::settings::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class SettingsConstantsTest : public ::testing::Test
{
protected:
    // The temporary stream is closed at the end of the statement, so the whole document is on disk
    // before a load follows.
    void write_document(const json& document) { std::ofstream(m_root / "config.json") << document.dump(); }

    // Resolves symbolic links in the temporary path, because the expected values are compared as
    // strings with a resolved root.
    [[nodiscard]] fs::path root() const { return fs::weakly_canonical(m_root.path()); }

    qv::test::TempDataRoot m_root;
    // Null unsets the variable for the test, so a config file named in the developer's own
    // environment cannot change the results.
    qv::test::ScopedEnv m_no_user_file{"QUIVERLY_USER_CONFIG_FILE", nullptr};
};

TEST_F(SettingsConstantsTest, WithoutADocumentTheImportTimeDefaultsStand)
{
    json c = load_settings_constants();
    EXPECT_EQ(c["BACKUP_RETENTION"], 7);
    EXPECT_EQ(c["version"], "1.7");
    EXPECT_EQ(c["ROOT_DIR"], root().string());
    EXPECT_EQ(c["DB_NAME"], (root() / "database.db").string());
    EXPECT_EQ(c["FUSE_MOUNTPOINT"], (root() / "Quiverly-FUSE").string());
    EXPECT_EQ(c["IMAGE_CACHE_PATH"], (root() / "cache").string());
    EXPECT_EQ(c["FUSE_ALLOW_OTHER"], false);
    EXPECT_EQ(c["FUSE_READ_ENABLED"], false);
    EXPECT_EQ(c["BACKUP_SELECTED_CATEGORIES"].size(), 9u);
    EXPECT_EQ(c["AUDIO_EXTENSIONS"].size(), 23u);
    // These names have no default and appear only when a document sets them, as the next test does
    // with WEBDAV_MAX_GLOBAL_REQUESTS.
    for (const char* absent : {"STREAM_SINGLE_BOT_PART_THRESHOLD",
                               "STREAM_ADAPTIVE_SLOW_MBPS",
                               "STREAM_BOT_WARMUP",
                               "WEBDAV_MAX_GLOBAL_REQUESTS",
                               "FUSE_PREFETCH_BYTES",
                               "MULTIPART_CUSTOM_SUFFIXES"}) {
        EXPECT_FALSE(c.contains(absent)) << absent;
    }
    for (const char* present :
         {"WEBDAV_ENABLED", "WEBDAV_EXPORTS", "FUSE_EXPORTS", "STREAM_BOT_CAPACITY", "UI_SCALE"})
        EXPECT_TRUE(c.contains(present)) << present;
}

TEST_F(SettingsConstantsTest, DocumentValuesAreOverlaidAsStoredThenDerivedAndForced)
{
    const fs::path other = m_root / "moved";
    write_document({{"UI_SCALE", 3},
                    {"AUDIO_EXTENSIONS", {"FLAC", " xyz ", "", ".Mp3"}},
                    {"STREAM_MULTI_BOT_K", 1},
                    {"STREAM_FILE_SESSION_TTL_SECONDS", 5},
                    {"MY_KEY", "x"},
                    {"myKey", "y"},
                    {"K2_", 1},
                    {"lenguages", "de"},
                    {"ROOT_DIR", other.string()},
                    {"DB_NAME", "data/index.db"},
                    {"WEBDAV_MAX_GLOBAL_REQUESTS", 9999}});
    json c = load_settings_constants();
    EXPECT_EQ(c["UI_SCALE"], 3);
    // Values under the lower bound are raised to it: 1 becomes 3 here, and 5 seconds becomes 60
    // below.
    EXPECT_EQ(c["STREAM_MULTI_BOT_K"], 3);
    EXPECT_EQ(c["STREAM_FILE_SESSION_TTL_SECONDS"], 60);
    EXPECT_EQ(c["MY_KEY"], "x");
    EXPECT_EQ(c["K2_"], 1);
    // Unknown names pass when written in capitals, digits and underscores, like MY_KEY and K2_. A
    // mixed-case one is dropped, while the lower-case lenguages is a known setting.
    EXPECT_FALSE(c.contains("myKey"));
    EXPECT_EQ(c["lenguages"], "de");
    EXPECT_EQ(c["WEBDAV_MAX_GLOBAL_REQUESTS"], 9999);
    EXPECT_EQ(c["ROOT_DIR"], other.string());
    // Loading has a side effect: it creates the folder that ROOT_DIR names.
    EXPECT_TRUE(fs::is_directory(other));
    // A relative DB_NAME is joined to the new ROOT_DIR, not to the data root that holds the
    // document.
    EXPECT_EQ(c["DB_NAME"], (other / "data" / "index.db").string());
    // Moving ROOT_DIR does not move the cache and backup folders.
    EXPECT_EQ(c["IMAGE_CACHE_PATH"], (root() / "cache").string());

    json audio = c["AUDIO_EXTENSIONS"];
    // The stored entries are trimmed, lower-cased and given a dot, and the blank one is dropped.
    // They come first, then the defaults not yet listed: .flac and .mp3 are among the 23 already,
    // so only .xyz adds one, giving 24.
    ASSERT_EQ(audio.size(), 24u);
    EXPECT_EQ(audio[0], ".flac");
    EXPECT_EQ(audio[1], ".xyz");
    EXPECT_EQ(audio[2], ".mp3");
    EXPECT_EQ(audio[3], ".mp2");
}

TEST_F(SettingsConstantsTest, UnusableDocumentsChangeNothing)
{
    // The list and the quoted text are valid JSON but not objects, so they are ignored just like
    // the empty and broken ones.
    for (const char* text : {"", "[1, 2]", "{broken", "\"text\""}) {
        SCOPED_TRACE(text);
        std::ofstream(m_root / "config.json") << text;
        json c = load_settings_constants();
        EXPECT_EQ(c["BACKUP_RETENTION"], 7);
        EXPECT_EQ(c["ROOT_DIR"], root().string());
    }
}

TEST_F(SettingsConstantsTest, AnUncreatableRootDirFallsBackToTheDataRoot)
{
    // A regular file where a parent folder is needed makes creation fail whatever rights the test
    // runs with.
    std::ofstream(m_root / "a-file") << "x";
    write_document({{"ROOT_DIR", (m_root / "a-file" / "sub").string()}, {"DB_NAME", ""}});
    json c = load_settings_constants();
    EXPECT_EQ(c["ROOT_DIR"], root().string());
    // The empty DB_NAME takes its default name under the root that was fallen back to, not under
    // the refused one.
    EXPECT_EQ(c["DB_NAME"], (root() / "database.db").string());
}

TEST_F(SettingsConstantsTest, InMemoryAssignmentsAreSeenByLaterReaders)
{
    SettingsConstants constants(load_settings_constants());
    EXPECT_FALSE(constants.flag("ENABLE_PASS"));
    constants.set("ENABLE_PASS", true);
    constants.set("PASSWORD_HASH", "pbkdf2$abc");
    EXPECT_TRUE(constants.flag("ENABLE_PASS"));
    EXPECT_EQ(constants.text("PASSWORD_HASH"), "pbkdf2$abc");
    EXPECT_EQ(constants.integer("BACKUP_RETENTION", 0), 7);
    // An unknown name gives the caller's fallback, while the known one above ignores its fallback
    // of 0.
    EXPECT_EQ(constants.integer("NOPE", -1), -1);
    EXPECT_EQ(constants.text_list("MULTIMEDIA_EXTENSIONS").front(), ".mp4");
    EXPECT_EQ(constants.DB_NAME(), (root() / "database.db").string());
}

TEST(SettingsBotPluginConfig, PathFollowsQuiverlyRoot)
{
    qv::test::TempDataRoot root;
    fs::path path = get_config_path();
    EXPECT_EQ(path, root / "plugin" / "bot" / "config.json");
    // Asking for the path creates the folder but never the file, which lets a later load tell a
    // missing file from an empty one.
    EXPECT_TRUE(fs::is_directory(root / "plugin" / "bot"));
    EXPECT_FALSE(fs::exists(path));

    // A blank QUIVERLY_ROOT counts as unset, so the resource folder decides the path.
    qv::test::ScopedEnv no_root("QUIVERLY_ROOT", "  ");
    qv::test::ScopedEnv res("QUIVERLY_RES_DIR", (root / "res").c_str());
    EXPECT_EQ(get_config_path(), root / "res" / "plugin" / "bot" / "config.json");
}

TEST(SettingsDataRoot, ResolutionOrder)
{
    qv::test::TempDataRoot temp;
    const fs::path home = temp / "home";
    const fs::path xdg = temp / "xdg";
    const fs::path project = temp / "project";
    // backend and plugin together make the folder recognisable as the project. The code folder set
    // below lies two levels down, so the root has to be found by climbing.
    fs::create_directories(project / "backend");
    fs::create_directories(project / "plugin");
    fs::create_directories(project / "backend" / "sub");
    qv::test::ScopedEnv home_env("HOME", home.c_str());
    qv::test::ScopedEnv xdg_env("XDG_DATA_HOME", xdg.c_str());
    qv::test::ScopedEnv res_env("QUIVERLY_RES_DIR", nullptr);

    DataRootInputs dev;
    dev.code_dir = project / "backend" / "sub";
    dev.platform = Platform::linux_like;

    // A null text leaves the variable unset, which differs from a blank one, as the fourth row
    // shows.
    struct Case
    {
        const char* data_dir;
        const char* root;
        bool installed;
        fs::path expected;
    };

    // The data folder wins over the root variable. Values are trimmed, a leading ~ becomes HOME
    // and a closing slash is dropped, so " /tmp/x/ " gives /tmp/x. With neither set, an installed
    // build uses the user's data folder and a development one the project.
    const Case cases[] = {
        {"~/data", nullptr, false, home / "data"},
        {" /tmp/x/ ", "/ignored", false, "/tmp/x"},
        {nullptr, "~", false, home},
        {"   ", "/ignored", false, project}, // a blank data dir disables both variables
        {nullptr, nullptr, false, project},
        {nullptr, nullptr, true, xdg / "quiverly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data_dir ? c.data_dir : "-") + " / " + (c.root ? c.root : "-"));
        qv::test::ScopedEnv data_env("QUIVERLY_DATA_DIR", c.data_dir);
        qv::test::ScopedEnv root_env("QUIVERLY_ROOT", c.root);
        DataRootInputs inputs = dev;
        inputs.installed_build = c.installed;
        EXPECT_EQ(resolve_data_root(inputs), c.expected);
    }

    // The guards inside the loop ended with each row, so both variables are cleared again for the
    // checks below.
    qv::test::ScopedEnv data_env("QUIVERLY_DATA_DIR", nullptr);
    qv::test::ScopedEnv root_env("QUIVERLY_ROOT", nullptr);
    {
        qv::test::ScopedEnv res("QUIVERLY_RES_DIR", "/opt/res");
        // With a resource folder set, even the development inputs resolve to the user's data
        // folder.
        EXPECT_EQ(resolve_data_root(dev), xdg / "quiverly");
    }
    fs::create_directories(xdg / "quiverly");
    // An existing index in the user's data folder, even an empty one, takes precedence over the
    // project folder that the same inputs gave in the table.
    std::ofstream(xdg / "quiverly" / "database.db") << "";
    EXPECT_EQ(resolve_data_root(dev), xdg / "quiverly");
    EXPECT_EQ(user_data_dir(Platform::macos), home / "Library" / "Application Support" / "Quiverly");
    {
        qv::test::ScopedEnv appdata("APPDATA", " ");
        // A blank APPDATA is treated as unset and the folder is built from HOME.
        EXPECT_EQ(user_data_dir(Platform::windows), home / "AppData" / "Roaming" / "Quiverly");
    }
    // When no parent looks like a project, the starting path comes back unchanged, even if it does
    // not exist.
    EXPECT_EQ(find_project_root(temp / "nowhere"), temp / "nowhere");
}

} // namespace
} // namespace qv::storage::settings::test
