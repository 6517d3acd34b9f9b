/*
 * Tests the steps around a start: choosing the data folder, freeing disk space, carrying old data
 * over, turning guard messages into boxes, calling the main function, and checking Drive
 * credentials. Nearly all tests work on a temporary root, and platform, environment, free space,
 * message boxes and backend calls come in as values or callbacks, so rules for other systems can
 * be tried on one machine. StartMain is the exception: its messages travel through real
 * environment variables, which the called code has to remove again. Several tests also read the
 * boot log started in SetUp.
 */
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "launcher/boot_log.h"
#include "launcher/data_root_prep.h"
#include "launcher/directories.h"
#include "launcher/disk_guard.h"
#include "launcher/drive_selftest.h"
#include "launcher/launcher.h"
#include "launcher/start_main.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test
{
protected:
    // The log goes into the temporary root of the test and has to exist before any step that
    // writes to it.
    void SetUp() override { start_boot_log(root()); }

    [[nodiscard]] fs::path root() const { return m_temp.path(); }

    qv::test::TempDataRoot m_temp;
};

TEST_F(Launcher, DataRootRule)
{
    const fs::path home = root() / "home";
    const fs::path app = root() / "app";
    const fs::path res = root() / "res";
    // The default user folder exists but stays empty. That makes the development row meaningful:
    // an existing folder without data must not draw the run away from the source tree.
    const fs::path xdg = home / ".local/share/quiverly";
    fs::create_directories(xdg);
    fs::create_directories(app);
    fs::create_directories(res);
    // The counterpart with a database in it, used to show when a development run does switch to
    // the user folder.
    const fs::path with_data = root() / "xdg-with-data";
    test::write_text_file(with_data / "quiverly/database.db", "x");

    struct Case
    {
        const char* name;
        Platform platform;
        bool installed;
        std::map<std::string, std::string> env;
        fs::path expected;
    };

    // An explicit folder wins on every platform unless it is blank. After that, installed runs
    // follow the platform: the XDG folder on Linux, APPDATA on Windows, the resources on macOS.
    // Development runs stay in the application tree, except on Linux once the user folder holds
    // data.
    const Case cases[] = {
        {"explicit dir with tilde, dev run",
         Platform::linux_like,
         false,
         {{"QUIVERLY_DATA_DIR", "~/qv"}},
         home / "qv"},
        {"explicit dir with tilde, macOS installed",
         Platform::macos,
         true,
         {{"QUIVERLY_DATA_DIR", "~/qv"}},
         home / "qv"},
        {"blank explicit dir is ignored", Platform::linux_like, true, {{"QUIVERLY_DATA_DIR", "  "}}, xdg},
        {"installed linux uses XDG default", Platform::linux_like, true, {}, xdg},
        {"installed linux with XDG_DATA_HOME",
         Platform::linux_like,
         true,
         {{"XDG_DATA_HOME", (root() / "x").string()}},
         root() / "x/quiverly"},
        {"installed windows uses APPDATA",
         Platform::windows,
         true,
         {{"APPDATA", (root() / "roaming").string()}},
         root() / "roaming/Quiverly"},
        {"installed windows without APPDATA",
         Platform::windows,
         true,
         {{"APPDATA", ""}},
         home / "AppData/Roaming/Quiverly"},
        {"dev run with an empty user dir keeps the tree", Platform::linux_like, false, {}, app},
        {"dev run once the user dir holds data",
         Platform::linux_like,
         false,
         {{"XDG_DATA_HOME", with_data.string()}},
         with_data / "quiverly"},
        {"installed macOS keeps data beside resources", Platform::macos, true, {}, res},
        {"dev macOS ignores existing user data",
         Platform::macos,
         false,
         {{"XDG_DATA_HOME", with_data.string()}},
         app},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryInputs inputs;
        inputs.platform = c.platform;
        inputs.installed = c.installed;
        inputs.app_dir = app;
        inputs.res_dir = res;
        inputs.home = home;
        // Keeps a missing variable apart from one set to empty text. The row with an empty APPDATA
        // needs this: the variable is found, yet the path under home has to be used.
        inputs.env = [&c](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        const LauncherDirs dirs = resolve_directories(inputs);
        // Both sides are resolved, so a link inside the temporary path makes no difference. The
        // weak form also accepts folders that do not exist yet, such as home/qv.
        EXPECT_EQ(dirs.root_dir, fs::weakly_canonical(c.expected));
        // Resources have their own folder only in an installed run; in a development run they are
        // in the application folder.
        EXPECT_EQ(dirs.res_dir, fs::weakly_canonical(c.installed ? res : app));
    }
}

TEST_F(Launcher, StartupFreeThreshold)
{
    struct Case
    {
        std::optional<std::string> env;
        std::uint64_t expected;
    };

    // Unset gives 8 GiB (8589934592). Once the variable is set, 1 GiB (1073741824) is the lower
    // bound and also the answer to unreadable text, so "1000", "abc", "2.5" and "-7" all give it.
    // The 5 GiB value lies above the bound and is kept after its blanks are trimmed.
    const Case cases[] = {
        {std::nullopt, 8589934592ULL},
        {"", 1073741824ULL},
        {"1000", 1073741824ULL},
        {"abc", 1073741824ULL},
        {"2.5", 1073741824ULL},
        {" 5368709120 ", 5368709120ULL},
        {"-7", 1073741824ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        EXPECT_EQ(startup_free_threshold(c.env), c.expected);
    }
}

TEST_F(Launcher, DiskGuardEmptiesCachesButNeverBackups)
{
    test::write_text_file(root() / "cache/thumbs/a.jpg", "a");
    test::write_text_file(root() / "cache/b.bin", "b");
    test::write_text_file(root() / "media_cache/c.bin", "c");
    // One file of each kind found under backups, including partial, encrypted and quarantined
    // ones. Low space must not cost the user any of them.
    const char* kept[] = {"backups/quiverly-backup-1.zip",
                          "backups/quiverly-backup-2.zip.enc",
                          "backups/quiverly-backup-3.enc",
                          "backups/x.partial",
                          "backups/db_snapshots/s.db",
                          "backups/account-switch-1/a",
                          "backups/malformed-db/database.db.malformed-1",
                          "backups/schema-upgrade/old.db"};
    for (const char* file : kept)
        test::write_text_file(root() / file, "keep");

    int probes = 0;
    const auto report =
        run_startup_disk_guard(root(), "avvio", kMinStartupFreeBytes, [&probes](const fs::path&) {
            // Reports 10 free bytes on every call, so space is low before the cleaning and still
            // low after it. That is why both cleaned and below_floor are expected to be true.
            return ++probes, std::optional<std::uint64_t>(10);
        });
    EXPECT_TRUE(report.cleaned);
    EXPECT_TRUE(report.below_floor);
    // The cache folder itself has to survive; only its contents go, including the nested thumbs
    // folder.
    EXPECT_TRUE(fs::is_directory(root() / "cache"));
    EXPECT_TRUE(fs::is_empty(root() / "cache"));
    EXPECT_TRUE(fs::is_empty(root() / "media_cache"));
    for (const char* file : kept) {
        SCOPED_TRACE(file);
        EXPECT_EQ(test::read_text_file(root() / file), "keep");
    }
    const std::string log = test::read_text_file(boot_log_file());
    EXPECT_NE(log.find("startup disk guard: spazio basso (10 bytes liberi), pulizia avviata (avvio)\n"),
              std::string::npos);
    EXPECT_NE(log.find("startup disk guard: cache pulita " + (root() / "cache").string() + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("startup disk guard: spazio dopo pulizia 10 bytes liberi"), std::string::npos);
}

TEST_F(Launcher, DiskGuardDoesNothingWhenSpaceIsUnknownOrEnough)
{
    test::write_text_file(root() / "cache/a.bin", "a");
    // The first probe cannot tell the free space, the second reports exactly the threshold.
    // Neither may start a cleaning: unknown is not low, and a value equal to the limit is enough.
    const FreeSpaceProbe probes[] = {
        [](const fs::path&) { return std::optional<std::uint64_t>(); },
        [](const fs::path&) { return std::optional<std::uint64_t>(kDefaultStartupFreeBytes); },
    };
    for (const auto& probe : probes) {
        const auto report = run_startup_disk_guard(root(), "avvio", kDefaultStartupFreeBytes, probe);
        EXPECT_FALSE(report.cleaned);
        EXPECT_EQ(test::read_text_file(root() / "cache/a.bin"), "a");
    }
}

TEST_F(Launcher, DataRootPreparationCarriesOverOnce)
{
    // Three separate folders, so each file found in the data folder afterwards can be traced to
    // its source by its content.
    LauncherDirs dirs{root() / "app", root() / "res", root() / "data", true};
    test::write_text_file(dirs.app_dir / "database.db", "app db");
    test::write_text_file(dirs.app_dir / "token.json", "app token");
    test::write_text_file(dirs.app_dir / "+391234567.session", "phone session");
    test::write_text_file(dirs.app_dir / "sub/nested.session", "nested");
    test::write_text_file(dirs.res_dir / "cache_channels.db", "res cache");
    test::write_text_file(dirs.res_dir / "plugin/bot/config.json", "{\"shipped\": 1}");
    // The same name exists in the data folder and in the application folder, with different
    // contents, to show which one stays.
    test::write_text_file(dirs.root_dir / "credentials.json", "mine");
    test::write_text_file(dirs.app_dir / "credentials.json", "theirs");

    ASSERT_TRUE(prepare_user_data_dir(dirs).ok());
    EXPECT_EQ(test::read_text_file(dirs.root_dir / "database.db"), "app db");
    EXPECT_EQ(test::read_text_file(dirs.root_dir / "token.json"), "app token");
    EXPECT_EQ(test::read_text_file(dirs.root_dir / "cache_channels.db"), "res cache")
        << "non-database files also come from resources";
    EXPECT_EQ(test::read_text_file(dirs.root_dir / "credentials.json"), "mine")
        << "existing data is never overwritten";
    EXPECT_EQ(test::read_text_file(dirs.root_dir / "+391234567.session"), "phone session");
    EXPECT_FALSE(fs::exists(dirs.root_dir / "nested.session")) << "only the top level is searched";
    EXPECT_EQ(test::read_text_file(dirs.root_dir / "plugin/bot/config.json"), "{\"shipped\": 1}");
    EXPECT_TRUE(fs::is_regular_file(dirs.root_dir / "backend/config.conf"));
    // An empty file is created because no source folder has one, whereas config.json above was
    // copied from the resources.
    EXPECT_EQ(fs::file_size(dirs.root_dir / "plugin/bot/languages.json"), 0u);
    for (const char* folder : {"backups", "cache", "plugin/bot/exports"})
        EXPECT_TRUE(fs::is_directory(dirs.root_dir / folder)) << folder;

    // The user logs out and removes the database: neither comes back at the next start.
    fs::remove(dirs.root_dir / "token.json");
    fs::remove(dirs.root_dir / "database.db");
    fs::remove(dirs.root_dir / "+391234567.session");
    // The application folder still holds all three files. A preparation that copied whatever is
    // missing would bring them back, so the first run must have left a trace that this one
    // respects.
    ASSERT_TRUE(prepare_user_data_dir(dirs).ok());
    EXPECT_FALSE(fs::exists(dirs.root_dir / "token.json"));
    EXPECT_FALSE(fs::exists(dirs.root_dir / "database.db"));
    EXPECT_FALSE(fs::exists(dirs.root_dir / "+391234567.session"));
}

TEST_F(Launcher, DataRootPreparationSkipsDatabasesItMustNotCarry)
{
    struct Case
    {
        const char* name;
        bool db_in_app;
        bool marker;
        bool expect_db;
    };

    // Only the application folder may supply a database, and a quarantine marker in the data
    // folder stops even that. Otherwise an old copy would take the place of the new database made
    // after a quarantine.
    const Case cases[] = {
        {"database only in resources is never carried", false, false, false},
        {"quarantine marker stops the database", true, true, false},
        {"database in the application folder is carried", true, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets folders of its own, so neither a marker nor a carried file can reach the
        // next row.
        const fs::path base = root() / std::to_string(n++);
        LauncherDirs dirs{base / "app", base / "res", base / "data", true};
        // The resources-only row writes nothing here, so the folder is created explicitly to keep
        // it from being missing.
        fs::create_directories(dirs.app_dir);
        test::write_text_file((c.db_in_app ? dirs.app_dir : dirs.res_dir) / "database.db", "db");
        test::write_text_file((c.db_in_app ? dirs.app_dir : dirs.res_dir) / "database.db-wal", "wal");
        if (c.marker)
            test::write_text_file(dirs.root_dir / kQuarantineMarkerRel, "x");
        ASSERT_TRUE(prepare_user_data_dir(dirs).ok());
        EXPECT_EQ(fs::exists(dirs.root_dir / "database.db"), c.expect_db);
        // The -wal file follows its database: both are carried or neither is, as SQLite reads the
        // two together.
        EXPECT_EQ(fs::exists(dirs.root_dir / "database.db-wal"), c.expect_db);
    }
}

TEST_F(Launcher, StartMainTurnsGuardMessagesIntoBoxes)
{
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<int> main_result;
        int expected_code;
        bool main_called;
        std::vector<std::string> titles;
    };

    // Only an access error keeps main from running, and the result is then 1 whatever main would
    // have returned. In that row the unlocked box still comes first. Text made only of blanks
    // counts as no message, so the third row starts normally and returns 3.
    const Case cases[] = {
        {"access error stops before main",
         {{"QUIVERLY_DB_ACCESS_ERROR", "no"}, {"QUIVERLY_DB_UNLOCKED", "u"}},
         5,
         1,
         false,
         {"Database sbloccato", "Database non accessibile"}},
        {"unlocked and quarantined only inform",
         {{"QUIVERLY_DB_UNLOCKED", "u"}, {"QUIVERLY_DB_QUARANTINED", "q"}},
         7,
         7,
         true,
         {"Database sbloccato", "Database ripristinato"}},
        {"blank messages show nothing", {{"QUIVERLY_DB_ACCESS_ERROR", "  \n"}}, 3, 3, true, {}},
        {"a non-integer result counts as 0", {}, std::nullopt, 0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These variables belong to the whole process. Nothing here clears them, so the rows stay
        // independent only because the start function removes them.
        for (const auto& [name, value] : c.env)
            ::setenv(name.c_str(), value.c_str(), 1);
        bool called = false;
        std::vector<std::string> titles;
        std::string quarantined_text;
        ApplicationEntry entry;
        entry.main = [&] {
            // The comma operator records the call first and then returns the result of the row.
            return called = true, c.main_result;
        };
        entry.show_box = [&](BoxKind, const std::string& title, const std::string& text) {
            titles.push_back(title);
            if (title == "Database ripristinato")
                quarantined_text = text;
        };
        EXPECT_EQ(start_quiverly_main(entry), c.expected_code);
        EXPECT_EQ(called, c.main_called);
        EXPECT_EQ(titles, c.titles);
        // Holds for the row that stops early as well: its access error and its unlocked message
        // are both gone afterwards.
        for (const char* name :
             {"QUIVERLY_DB_UNLOCKED", "QUIVERLY_DB_ACCESS_ERROR", "QUIVERLY_DB_QUARANTINED"})
            EXPECT_EQ(std::getenv(name), nullptr) << name << " is removed once read";
        if (!quarantined_text.empty()) {
            // The guard's text "q" comes first, then a blank line and the advice added for the
            // box.
            EXPECT_EQ(quarantined_text,
                      "q\n\nQuiverly avvierà un database nuovo. Potrai recuperare il vecchio file "
                      "dalla cartella indicata.");
        }
    }
}

TEST_F(Launcher, StartMainFailures)
{
    std::vector<std::pair<std::string, std::string>> boxes;
    ApplicationEntry entry;
    entry.show_box = [&](BoxKind, const std::string& title, const std::string& text) {
        boxes.emplace_back(title, text);
    };
    // No main function has been set yet, so the start must report that in a box and return 1
    // instead of calling an empty std::function, which would throw.
    EXPECT_EQ(start_quiverly_main(entry), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], std::make_pair(std::string("Errore"), std::string("main non espone main().")));

    boxes.clear();
    // An ordinary exception ends here: its text goes into the box and the result is 1.
    entry.main = []() -> std::optional<int> {
        throw std::runtime_error("boom");
    };
    EXPECT_EQ(start_quiverly_main(entry), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].second, "Errore avvio Quiverly:\n\nboom");

    // An exit request is not a failure. It has to leave the function with its code 9 intact, so it
    // must not be caught along with the ordinary exceptions.
    entry.main = []() -> std::optional<int> {
        throw ExitRequest(9);
    };
    try {
        (void)start_quiverly_main(entry);
        ADD_FAILURE() << "the exit request must pass through";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.code(), 9);
    }
    const std::string log = test::read_text_file(boot_log_file());
    // The search starts at the closing bracket, because the elapsed time before it changes from
    // run to run.
    EXPECT_NE(log.find("] import main: inizio\n"), std::string::npos);
    EXPECT_NE(log.find("] main.main: inizio\n"), std::string::npos);
}

TEST_F(Launcher, LauncherSwitchesNeverReachQt)
{
    // The two launcher switches stand between other arguments, so the test also shows that the
    // program name, the Qt option with its value and the file keep their order.
    const std::vector<std::string> args = {
        "quiverly", "--quiverly-skip-db-guard", "-style", "fusion", "--quiverly-elevated-retry", "file.txt"};
    EXPECT_EQ(strip_launcher_switches(args),
              (std::vector<std::string>{"quiverly", "-style", "fusion", "file.txt"}));
}

TEST_F(Launcher, BootLineForm)
{
    const std::string line =
        format_boot_log_line(std::chrono::system_clock::now(), 12.345, "runtime data dir pronto");
    // The time stamp takes 19 characters. The clock is the real one, so only its form is checked,
    // by a dash at index 4 and a colon at index 13. The elapsed 12.345 ms is shown with one
    // decimal, as 12.3.
    ASSERT_EQ(line.size(), 19u + std::string(" [boot +12.3 ms] runtime data dir pronto\n").size());
    EXPECT_EQ(line.substr(19), " [boot +12.3 ms] runtime data dir pronto\n");
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[13], ':');
}

TEST_F(Launcher, InspectCredentials)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // nullopt: no file
        bool usable;
        const char* kind;
        const char* message_start;
    };

    const Case cases[] = {
        {"desktop", R"({"installed": {"client_id": "x"}})", true, "desktop", "OAuth Desktop valido."},
        {"web localhost",
         R"({"web": {"redirect_uris": ["https://example.com/cb", "http://localhost:8080/"]}})",
         true,
         "web-localhost",
         "OAuth Web con redirect localhost valido."},
        {"web loopback ip",
         R"({"web": {"redirect_uris": ["http://127.0.0.1:5000"]}})",
         true,
         "web-localhost",
         "OAuth Web"},
        {"web without port",
         R"({"web": {"redirect_uris": ["http://localhost/"]}})",
         false,
         "web",
         "Le credenziali incluse sono di tipo Web"},
        {"garbage",
         "not json",
         false,
         "invalid",
         "credentials.json non valido: serve un client OAuth Desktop."},
        {"missing file", std::nullopt, false, "invalid", "credentials.json non leggibile: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after the row, so the row without content points to a file that no
        // other row has written.
        const fs::path file = root() / (std::string(c.name) + ".json");
        if (c.content)
            test::write_text_file(file, *c.content);
        const auto inspection = inspect_credentials(file);
        EXPECT_EQ(inspection.usable, c.usable);
        EXPECT_EQ(inspection.kind, c.kind);
        // Only the start is compared, since the message may go on with details such as the reason
        // a file could not be read.
        EXPECT_EQ(inspection.message.rfind(c.message_start, 0), 0u) << inspection.message;
    }
}

TEST_F(Launcher, DriveSelftestWithoutBackendFails)
{
    LauncherDirs dirs{root(), root() / "res", root(), true};
    // With the default hooks and nothing prepared in the folders, the test must end with 2 and a
    // result line that begins with the failed import.
    const auto result = run_drive_selftest(dirs, default_drive_selftest_hooks());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.line.rfind("QUIVERLY_DRIVE_SELFTEST={\"backend_drive_import\": false, ", 0), 0u)
        << result.line;

    // From here on each hook reports success, so the exit code depends on the credentials file and
    // the captured URL alone.
    DriveSelftestHooks hooks;
    hooks.load_backend = [] {
        return ok_result();
    };
    hooks.capture_auth_url = [](const fs::path&) {
        return Result<std::string>(
            std::string("https://accounts.google.com/o/oauth2/auth?redirect_uri=http://localhost:1/"));
    };
    hooks.settings_drive_import_error = [] {
        return Result<std::string>(std::string());
    };
    test::write_text_file(root() / "credentials.json", R"({"installed": {}})");
    // The client file names no auth_uri, and the accounts.google.com address is accepted for it.
    EXPECT_EQ(run_drive_selftest(dirs, hooks).exit_code, 0);

    // The URL must go to the client file's own endpoint and name a localhost redirect.
    struct Case
    {
        const char* client;
        const char* url;
        bool ok;
    };

    const Case cases[] = {
        {R"({"installed": {"auth_uri": "http://127.0.0.1:9/o/oauth2/auth"}})",
         "http://127.0.0.1:9/o/oauth2/auth?redirect_uri=http%3A%2F%2Flocalhost%3A5%2F",
         true},
        {R"({"installed": {"auth_uri": "http://127.0.0.1:9/o/oauth2/auth"}})",
         "https://accounts.google.com/o/oauth2/auth?redirect_uri=http%3A%2F%2Flocalhost%3A5%2F",
         false},
        {R"({"installed": {}})",
         "https://accounts.google.com/o/oauth2/auth?redirect_uri=http%3A%2F%2Fevil.example%2F"
         "%3Fx%3Dlocalhost",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        test::write_text_file(root() / "credentials.json", c.client);
        // The URL is copied into the callback, so the hook owns its text. The other hooks stay as
        // they were set above.
        hooks.capture_auth_url = [url = std::string(c.url)](const fs::path&) {
            return Result<std::string>(url);
        };
        EXPECT_EQ(run_drive_selftest(dirs, hooks).exit_code, c.ok ? 0 : 2);
    }
}

} // namespace
} // namespace qv::launcher
