#include <filesystem>

#include <gtest/gtest.h>

#include "storage/settings/default_settings.h"
#include "storage/settings/settings_coalesce.h"
#include "unit/storage/settings/settings_fixture.h"

namespace qv::storage::settings::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct Case
{
    const char* key;
    json stored;
    json expected;
};

// Integers and decimals are told apart; signed and unsigned storage of an integer is not.
std::string number_kind(const json& value)
{
    return value.is_number_integer() ? "integer" : value.type_name();
}

class SettingsNormalise : public SettingsFixture
{
};

TEST_F(SettingsNormalise, ValuesOfEveryKindReadAsTheirKindSays)
{
    const Case cases[] = {
        // decimal with a range
        {"UI_SCALE", 3, 2.0},
        {"UI_SCALE", 0.5, 0.85},
        {"UI_SCALE", "abc", 1.0},
        {"UI_SCALE", " 1.5 ", 1.5},
        {"UI_SCALE", true, 1.0},
        {"UI_SCALE", nullptr, 1.0},
        {"FUSE_ENTRY_TIMEOUT", -1, 0.0},
        {"FUSE_ENTRY_TIMEOUT", "90000", 86400.0},
        {"FUSE_REVISION_CHECK_INTERVAL_SECONDS", nullptr, 10.0},
        // stream bots and fixed keys
        {"STREAM_MULTI_BOT_K", 0, 3},
        {"STREAM_MULTI_BOT_K", 7, 3},
        {"STREAM_MULTI_BOT_K", -1, 1},
        {"STREAM_SINGLE_BOT_PART_THRESHOLD", 0, 2},
        {"STREAM_SINGLE_BOT_PART_THRESHOLD", -5, 0},
        {"STREAM_SINGLE_BOT_PART_THRESHOLD", 250, 100},
        {"STREAM_RAW_TCP_CONNECTIONS", 4, 1},
        {"STREAM_RAW_READ_AHEAD", "9", 3},
        {"STREAM_ADAPTIVE_MULTI_BOT", true, false},
        // switches: explicit text sets, numbers, containers
        {"WEBDAV_ENABLED", "false", false},
        {"WEBDAV_ENABLED", " TRUE ", true},
        {"WEBDAV_ENABLED", "off", false},
        {"WEBDAV_ENABLED", 0, false},
        {"WEBDAV_ENABLED", 2, true},
        {"WEBDAV_ENABLED", json::array({"x"}), true},
        {"WEBDAV_ENABLED", json::array(), false},
        {"WEBDAV_ENABLED", nullptr, false},
        {"WEBDAV_ENABLED", "maybe", false},
        {"WEBDAV_REQUIRE_AUTH", "maybe", true},
        // integers
        {"SERVER_PORT", "8090", 8090},
        {"SERVER_PORT", "80.5", 8083},
        {"SERVER_PORT", 8090.9, 8090},
        {"SERVER_PORT", -8090.9, -8090},
        {"SERVER_PORT", " -12 ", -12},
        {"SERVER_PORT", true, 1},
        {"SERVER_PORT", nullptr, 8083},
        {"SERVER_PORT", 1e300, 8083},
        {"SERVER_PORT", "99999999999999999999", 8083},
        {"UPLOAD_CHUNK", "123", 1048576},
        {"UPLOAD_CHUNK", 1.5, 1048576},
        {"WEBDAV_MAX_GLOBAL_REQUESTS", 0, 1},
        {"WEBDAV_MAX_GLOBAL_REQUESTS", 9999, 512},
        {"WEBDAV_MAX_GLOBAL_REQUESTS", "x", 32},
        {"FUSE_PREFETCH_CACHE_BYTES", 1e12, 17179869184LL},
        {"FUSE_SAFE_NAME_MAX_BYTES", 10, 80},
        // texts with rules
        {"SERVER_ADDRESS", "  ", "localhost"},
        {"SERVER_ADDRESS", " host ", "host"},
        {"SERVER_BIND_ADDRESS", nullptr, "127.0.0.1"},
        {"SERVER_PUBLIC_STREAM_BASE_URL", " https://x.example/// ", "https://x.example"},
        {"SERVER_PUBLIC_STREAM_BASE_URL", nullptr, ""},
        {"FUSE_INTERNAL_HTTP_BASE_URL", "http://127.0.0.1:8083/", "http://127.0.0.1:8083"},
        {"WEBDAV_AUTH_USERNAME", " ", "quiverly"},
        {"WEBDAV_AUTH_PASSWORD_HASH", nullptr, ""},
        {"FUSE_LOG_PATH", nullptr, ""},
        {"DRIVE_BACKUP_FOLDER_NAME", "", "Quiverly_backup"},
        {"lenguages", 5, 5},
        // backups
        {"BACKUP_TIME", "7:30", "03:00"},
        {"BACKUP_TIME", "24:00", "03:00"},
        {"BACKUP_TIME", "07:60", "03:00"},
        {"BACKUP_TIME", "07:30", "07:30"},
        {"BACKUP_TIME", " 23:59 ", "23:59"},
        {"BACKUP_TIME", 730, "03:00"},
        {"BACKUP_FREQ", "Weekly", "weekly"},
        {"BACKUP_FREQ", "monthly", "daily"},
        {"BACKUP_SELECTED_CATEGORIES", json::array({" settings ", "", 3}), json::array({"settings", "3"})},
        // rclone texts
        {"WEBDAV_RCLONE_RC_ADDR", "tcp://127.0.0.1:5572/x", "127.0.0.1:5572"},
        {"WEBDAV_RCLONE_RC_ADDR", "localhost", "127.0.0.1:5575"},
        {"WEBDAV_RCLONE_RC_ADDR", " [::1]:5572 ", "[::1]:5572"},
        {"WEBDAV_RCLONE_READ_CHUNK_SIZE", "0016m", "16M"},
        {"WEBDAV_RCLONE_READ_CHUNK_SIZE", "0064", "64"},
        {"WEBDAV_RCLONE_READ_CHUNK_SIZE", "OFF", "off"},
        {"WEBDAV_RCLONE_READ_CHUNK_SIZE", "1.5M", "16M"},
        {"WEBDAV_RCLONE_BUFFER_SIZE", "M", "32M"},
        {"WEBDAV_RCLONE_DIR_CACHE_TIME", "90S", "90s"},
        {"WEBDAV_RCLONE_DIR_CACHE_TIME", "1h30m", "30s"},
        {"WEBDAV_RCLONE_DIR_CACHE_TIME", "2.5s", "30s"},
        {"WEBDAV_RCLONE_POLL_INTERVAL", "007m", "7m"},
        {"WEBDAV_RCLONE_REMOTE_NAME", " -my remote!- ", "my-remote"},
        {"WEBDAV_RCLONE_REMOTE_NAME", "...", "quiverly-webdav"},
        {"WEBDAV_RCLONE_VFS_CACHE_MODE", " WRITES ", "writes"},
        {"WEBDAV_RCLONE_VFS_CACHE_MODE", "bogus", "full"},
        {"WEBDAV_RCLONE_MOUNTPOINT", "", "~/Quiverly-WebDAV"},
        {"FUSE_MOUNTPOINT", "~/m\tx", "~/mx"},
        // containers
        {"BOT_TOKENS", "abc", json::array()},
        {"BOT_TOKEN_META", json::array(), json::object()},
        {"MULTIPART_CUSTOM_SUFFIXES", 4, json::array()},
        {"DOCUMENT_EXTENSIONS", json::array(), default_extension_list("DOCUMENT_EXTENSIONS")},
        {"DOCUMENT_EXTENSIONS", ".pdf", default_extension_list("DOCUMENT_EXTENSIONS")},
        {"IMAGE_EXTENSIONS", json::array({"x"}), json::array({"x"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.dump());
        json config = read_with(c.key, c.stored);
        EXPECT_EQ(config.at(c.key), c.expected);
        EXPECT_EQ(number_kind(config.at(c.key)), number_kind(c.expected));
    }
}

TEST_F(SettingsNormalise, EmptyCategoryListReadsAsTheDefaultCategories)
{
    json config = read_with("BACKUP_SELECTED_CATEGORIES", json::array());
    EXPECT_EQ(
        config["BACKUP_SELECTED_CATEGORIES"],
        json::parse(R"(["settings", "security_cloud", "telegram_account", "file_manager", "media_server",
                              "bot_data", "bot_runtime", "transfer", "translations"])"));
}

TEST_F(SettingsNormalise, ExportListsAreCleanedNumberedAndFiltered)
{
    json exports = json::parse(R"([
        {"alias": "Film", "folder_id": "1", "channels": "a, b;A\nc"},
        {"alias": "film", "folder_id": "2", "enabled": "false"},
        {"alias": " a/b ", "folder_id": 3, "channel_ids": ["x", "X", " ", null]},
        {"alias": "no folder"},
        {"folder_id": "  "},
        "not an object",
        {"name": "..", "folder_id": "7"},
        {"alias": "Film", "folder_id": "8"}
    ])");
    json config = read_with("WEBDAV_EXPORTS", exports);
    json expected = json::parse(R"([
        {"alias": "Film", "folder_id": "1", "enabled": true, "channels": ["a", "b", "c"]},
        {"alias": "film 2", "folder_id": "2", "enabled": false, "channels": []},
        {"alias": "a b", "folder_id": "3", "enabled": true, "channels": ["x"]},
        {"alias": "7", "folder_id": "7", "enabled": true, "channels": []},
        {"alias": "Film 3", "folder_id": "8", "enabled": true, "channels": []}
    ])");
    EXPECT_EQ(config["WEBDAV_EXPORTS"], expected);

    // A text is read in the literal notation; one that does not read gives an empty list.
    config = read_with("FUSE_EXPORTS", "[{'alias': 'T', 'folder_id': '9'}]");
    EXPECT_EQ(config["FUSE_EXPORTS"],
              json::parse(R"([{"alias": "T", "folder_id": "9", "enabled": true, "channels": []}])"));
    config = read_with("FUSE_EXPORTS", "[{'alias': 'T', 'folder_id': call()}]");
    EXPECT_EQ(config["FUSE_EXPORTS"], json::array());
}

TEST_F(SettingsNormalise, ExportListsKeepAtMost200Entries)
{
    json exports = json::array();
    for (int i = 0; i < 250; ++i)
        exports.push_back({{"folder_id", std::to_string(i)}});
    EXPECT_EQ(read_with("WEBDAV_EXPORTS", exports)["WEBDAV_EXPORTS"].size(), 200u);
}

TEST_F(SettingsNormalise, FuseWinsOverWebdavOnLinuxAndIsOffElsewhere)
{
    struct PlatformCase
    {
        Platform platform;
        bool fuse;
        bool webdav;
    };

    const PlatformCase cases[] = {
        {Platform::linux_like, true, false},
        {Platform::windows, false, true},
        {Platform::macos, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.platform));
        write_document({{"FUSE_ENABLED", true},
                        {"WEBDAV_ENABLED", true},
                        {"FUSE_AUTO_START", true},
                        {"WEBDAV_AUTO_START", true}});
        json config = SettingsStore(paths(c.platform)).get_config();
        EXPECT_EQ(config["FUSE_ENABLED"], c.fuse);
        EXPECT_EQ(config["FUSE_AUTO_START"], c.fuse);
        EXPECT_EQ(config["WEBDAV_ENABLED"], c.webdav);
        EXPECT_EQ(config["WEBDAV_AUTO_START"], c.webdav);
    }
}

TEST_F(SettingsNormalise, DirectoriesFallBackWhenUnusableAndFollowRootDir)
{
    const fs::path root = m_root.path();
    write_text(root / "a-file", "x"); // a folder below a file cannot be created
    const fs::path other = root / "elsewhere";

    struct DirCase
    {
        json document;
        fs::path root_dir, cache, backups, db;
    };

    const DirCase cases[] = {
        {json::object(), root, root / "cache", root / "backups", root / "database.db"},
        {{{"ROOT_DIR", "/home/someone"}}, root, root / "cache", root / "backups", root / "database.db"},
        {{{"ROOT_DIR", "/home/someone/"}}, root, root / "cache", root / "backups", root / "database.db"},
        {{{"ROOT_DIR", (root / "a-file" / "sub").string()}},
         root,
         root / "cache",
         root / "backups",
         root / "database.db"},
        // Stored folders stay put when ROOT_DIR moves; only a fallback follows it.
        {{{"ROOT_DIR", other.string()}, {"DB_NAME", "data/index.db"}},
         other,
         root / "cache",
         root / "backups",
         other / "data" / "index.db"},
        {{{"ROOT_DIR", other.string()}, {"IMAGE_CACHE_PATH", ""}, {"BACKUP_DIR", nullptr}},
         other,
         other / "cache",
         other / "backups",
         other / "database.db"},
        {{{"DB_NAME", ""}}, root, root / "cache", root / "backups", root / "database.db"},
        {{{"DB_NAME", "C:/Users/x/database.db"}},
         root,
         root / "cache",
         root / "backups",
         root / "database.db"},
        {{{"DB_NAME", (root / "a-file" / "x.db").string()}},
         root,
         root / "cache",
         root / "backups",
         root / "database.db"},
        {{{"DB_NAME", (other / "own.db").string()}},
         root,
         root / "cache",
         root / "backups",
         other / "own.db"},
        {{{"IMAGE_CACHE_PATH", "C:\\cache"}}, root, root / "cache", root / "backups", root / "database.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        write_document(c.document);
        json config = SettingsStore(paths()).get_config();
        EXPECT_EQ(config["ROOT_DIR"], c.root_dir.string());
        EXPECT_EQ(config["IMAGE_CACHE_PATH"], c.cache.string());
        EXPECT_EQ(config["BACKUP_DIR"], c.backups.string());
        EXPECT_EQ(config["DB_NAME"], c.db.string());
        EXPECT_TRUE(fs::is_directory(c.cache));
        EXPECT_TRUE(fs::is_directory(c.backups));
    }
    // No probe file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().rfind("._qv_probe_", 0), std::string::npos)
            << entry.path();
}

TEST_F(SettingsNormalise, DrivePathsAreAbsoluteOrFallBack)
{
    const fs::path root = m_root.path();
    write_text(root / "a-file", "x");

    struct DriveCase
    {
        json client_secret, token;
        std::string expected_secret, expected_token;
    };

    const DriveCase cases[] = {
        {"", "", "", ""},
        {(root / "creds" / "c.json").string(),
         (root / "t.json").string(),
         (root / "creds" / "c.json").string(),
         (root / "t.json").string()},
        {(root / "a-file" / "c.json").string(),
         (root / "a-file" / "t.json").string(),
         "",
         (root / "drive_token.json").string()},
        {"/home/someone", "/home/someone", "", (root / "drive_token.json").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_secret.dump());
        write_document({{"DRIVE_CLIENT_SECRET_PATH", c.client_secret}, {"DRIVE_TOKEN_PATH", c.token}});
        json config = SettingsStore(paths()).get_config();
        EXPECT_EQ(config["DRIVE_CLIENT_SECRET_PATH"], c.expected_secret);
        EXPECT_EQ(config["DRIVE_TOKEN_PATH"], c.expected_token);
    }
}

TEST_F(SettingsNormalise, PathsInsideTheResourceDirectoryAreMovedToTheDataRoot)
{
    const fs::path res = m_root / "res";
    fs::create_directories(res);
    SettingsPaths p = paths();
    p.res_dir = res;
    write_document({{"ROOT_DIR", (res / "data").string()}, {"BACKUP_DIR", res.string()}});
    json config = SettingsStore(p).get_config();
    EXPECT_EQ(config["ROOT_DIR"], m_root.path().string());
    EXPECT_EQ(config["BACKUP_DIR"], (m_root / "backups").string());
    EXPECT_FALSE(fs::exists(res / "data"));
}

TEST(SettingsPathRules, DevelopmentAndHomePathsAndForeignAbsolutes)
{
    CoalesceContext context;
    context.res_dir = "/opt/quiverly/res";

    struct PathCase
    {
        const char* path;
        bool dev;
        bool absolute_anywhere;
    };

    const PathCase cases[] = {
        {"/home/u/Desktop/Quiverly/data", true, true},
        {"/home/u/desktop/quiverly-gui", true, true},
        {"/home/u", true, true},
        {"/home/u/", true, true},
        {"/home/u/data", false, true},
        {"C:\\Users\\Bob", true, true},
        {"c:/users/bob/", true, true},
        {"c:/users/bob/x", false, true},
        {"/opt/quiverly/res", true, true},
        {"/opt/quiverly/res/img", true, true},
        {"/opt/quiverly/resources", false, true},
        {"relative/x", false, false},
        {"  ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(looks_like_dev_path(c.path, context), c.dev);
        EXPECT_EQ(is_absolute_anywhere(c.path), c.absolute_anywhere);
    }
}

} // namespace
} // namespace qv::storage::settings::test
