#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "storage/settings/default_settings.h"
#include "unit/storage/settings/settings_fixture.h"

namespace qv::storage::settings::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class SettingsStoreTest : public SettingsFixture
{
protected:
    [[nodiscard]] std::vector<fs::path> aside_files() const
    {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(m_root.path()))
            if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0)
                out.push_back(entry.path());
        return out;
    }
};

std::vector<std::string> key_names(const json& object)
{
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items())
        out.push_back(key);
    return out;
}

std::vector<std::string> table_keys()
{
    std::vector<std::string> out;
    for (const auto& setting : setting_specs())
        out.emplace_back(setting.key);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SettingsStoreTest, FirstReadWritesEveryKeyOwnerOnly)
{
    SettingsPaths p = paths();
    p.config_file = m_root / "private" / "config.json";
    SettingsStore store(p);
    json config = store.get_config();

    EXPECT_EQ(key_names(config), table_keys());
    EXPECT_EQ(config.size(), kSettingsKeyCount);
    EXPECT_EQ(config["DB_NAME"], (m_root / "database.db").string());
    EXPECT_EQ(config["ROOT_DIR"], m_root.path().string());
    EXPECT_TRUE(fs::is_directory(m_root / "cache"));
    EXPECT_TRUE(fs::is_directory(m_root / "backups"));
    EXPECT_EQ(config["FUSE_ALLOW_OTHER"], false);
    EXPECT_EQ(config["version"], "0.89");
    EXPECT_EQ(config["lenguages"], "it");

    json stored = json::parse(read_text(p.config_file));
    EXPECT_EQ(stored, config);

    struct stat file_stat
    {
    }, dir_stat{};

    ASSERT_EQ(::stat(p.config_file.c_str(), &file_stat), 0);
    ASSERT_EQ(::stat(p.config_file.parent_path().c_str(), &dir_stat), 0);
    EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
    EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, DocumentTextIsIndentedSortedRawUtf8WithFinalNewline)
{
    SettingsStore store(paths());
    ASSERT_TRUE(store.save_config({{"DRIVE_BACKUP_FOLDER_NAME", "Caff\xc3\xa8 \xe2\x98\x95"}}));
    std::string text = read_text(config_file());

    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 26), "{\n  \"AUDIO_EXTENSIONS\": [\n");
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_NE(text.find("\"DRIVE_BACKUP_FOLDER_NAME\": \"Caff\xc3\xa8 \xe2\x98\x95\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_NE(text.find("\"UI_SCALE\": 1.0,"), std::string::npos);
    EXPECT_NE(text.find("\n    \".mp3\",\n"), std::string::npos);
    // Top-level keys appear in code-point order.
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while ((pos = text.find("\n  \"", pos)) != std::string::npos) {
        std::size_t start = pos + 4;
        keys.push_back(text.substr(start, text.find('"', start) - start));
        pos = start;
    }
    EXPECT_EQ(keys, table_keys());
}

TEST_F(SettingsStoreTest, UnknownKeysAreNeverReturnedAndVanishAtTheNextSave)
{
    write_document({{"EXTRA", 1}, {"DOWNLOAD_QUEUE_AUTOSTART", false}, {"UI_SCALE", 1.2}});
    SettingsStore store(paths());
    json config = store.get_config();
    EXPECT_FALSE(config.contains("EXTRA"));
    EXPECT_FALSE(config.contains("DOWNLOAD_QUEUE_AUTOSTART"));
    EXPECT_EQ(config["UI_SCALE"], 1.2);

    ASSERT_TRUE(store.save_config({{"NOPE", 1}, {"ui_scale", 2.0}}));
    json stored = stored_document();
    EXPECT_EQ(key_names(stored), table_keys());
    EXPECT_EQ(stored["UI_SCALE"], 1.2);
}

TEST_F(SettingsStoreTest, SaveMergesOverTheDocumentAndStoresUnclampedStreamValues)
{
    SettingsStore store(paths());
    ASSERT_TRUE(store.save_config({{"BOT_TOKEN", "123:abc"}, {"SERVER_PORT", "9000"}}));
    ASSERT_TRUE(store.save_config({{"STREAM_RAW_TCP_CONNECTIONS", 4},
                                   {"STREAM_MULTI_BOT_K", 9},
                                   {"UPLOAD_CHUNK", "2048"},
                                   {"UI_SCALE", 9}}));
    json stored = stored_document();
    EXPECT_EQ(stored["BOT_TOKEN"], "123:abc"); // kept from the first save
    EXPECT_EQ(stored["SERVER_PORT"], 9000);
    EXPECT_EQ(stored["STREAM_RAW_TCP_CONNECTIONS"], 4);
    EXPECT_EQ(stored["STREAM_MULTI_BOT_K"], 9);
    EXPECT_EQ(stored["UPLOAD_CHUNK"], 2048);
    EXPECT_EQ(stored["UI_SCALE"], 2.0);

    json config = store.get_config();
    EXPECT_EQ(config["STREAM_RAW_TCP_CONNECTIONS"], 1);
    EXPECT_EQ(config["STREAM_MULTI_BOT_K"], 3);

    // A whole dictionary from get_config round-trips.
    config["DARK_MODE"] = true;
    ASSERT_TRUE(store.save_config(config));
    EXPECT_EQ(store.get_config()["DARK_MODE"], true);
    EXPECT_EQ(store.get_config()["BOT_TOKEN"], "123:abc");
}

TEST_F(SettingsStoreTest, BrokenDocumentIsKeptAsideNeverOverwritten)
{
    const std::string broken = "{\"BOT_TOKEN\": \"123:secret\", \"PASSWORD_HASH\": \"pbkdf2$x\"";
    write_text(config_file(), broken);
    SettingsStore store(paths());
    json config = store.get_config();
    EXPECT_EQ(config["BOT_TOKEN"], "");
    auto aside = aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), broken);
    // config.json.broken-YYYYmmdd-HHMMSS
    EXPECT_EQ(aside[0].filename().string().size(), std::string("config.json.broken-20240101-120000").size());
    EXPECT_EQ(stored_document().size(), kSettingsKeyCount);

    // A second broken document in the same second gets its own name; the first copy is untouched.
    write_text(config_file(), "not json at all");
    ASSERT_TRUE(store.save_config({{"DARK_MODE", true}}));
    aside = aside_files();
    ASSERT_EQ(aside.size(), 2u);
    std::vector<std::string> contents = {read_text(aside[0]), read_text(aside[1])};
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected = {broken, "not json at all"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(stored_document()["DARK_MODE"], true);

    // Invalid UTF-8 is broken too.
    write_text(config_file(), "{\"BOT_TOKEN\": \"\xff\"}");
    (void)store.get_config();
    EXPECT_EQ(aside_files().size(), 3u);
}

TEST_F(SettingsStoreTest, NonObjectDocumentIsRebuiltWithoutKeepingIt)
{
    write_text(config_file(), "[]");
    SettingsStore store(paths());
    EXPECT_EQ(store.get_config().size(), kSettingsKeyCount);
    EXPECT_TRUE(aside_files().empty());
    EXPECT_TRUE(stored_document().is_object());
}

TEST_F(SettingsStoreTest, UnreadableDocumentGivesDefaultsAndIsNotTouched)
{
    // A folder in the document's place: it exists, but cannot be read as a file.
    fs::create_directories(config_file());
    write_text(config_file() / "inside", "keep");
    SettingsStore store(paths());
    json config = store.get_config();
    EXPECT_EQ(config.size(), kSettingsKeyCount);
    EXPECT_EQ(config["SERVER_PORT"], 8083);
    const auto saved = store.save_config({{"DARK_MODE", true}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, ErrorCode::io) << saved.error().message;
    EXPECT_TRUE(fs::is_directory(config_file()));
    EXPECT_EQ(read_text(config_file() / "inside"), "keep");
    EXPECT_TRUE(aside_files().empty());
}

using SettingsReadFailure = SettingsStoreTest;

TEST_F(SettingsReadFailure, AReaderTellsAnUnreadableDocumentFromAnEmptiedOne)
{
    SettingsStore store(paths());
    ASSERT_TRUE(store.save_config({{"BOT_TOKENS", {"1:a", "2:b"}}}));
    const fs::path aside = m_root / "config.json.kept";
    fs::rename(config_file(), aside);
    fs::create_directories(config_file());

    const auto unreadable = store.read_config_view();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().code, ErrorCode::io);
    EXPECT_EQ(store.get_config()["BOT_TOKENS"], json::array()); // get_config keeps its answer: defaults

    fs::remove(config_file());
    fs::rename(aside, config_file());
    const auto readable = store.read_config_view();
    ASSERT_TRUE(readable.ok()) << readable.error().message;
    EXPECT_EQ((**readable)["BOT_TOKENS"], json({"1:a", "2:b"}));
    // An emptied list reads as itself, not as a failure.
    ASSERT_TRUE(store.save_config({{"BOT_TOKENS", json::array()}}));
    const auto emptied = store.read_config_view();
    ASSERT_TRUE(emptied.ok());
    EXPECT_EQ((**emptied)["BOT_TOKENS"], json::array());
}

TEST_F(SettingsStoreTest, FailedWriteLeavesTheDocumentAsItWas)
{
    SettingsStore store(paths());
    ASSERT_TRUE(store.save_config({{"BOT_TOKEN", "1:a"}}));
    const std::string before = read_text(config_file());
    int step = 0;
    for (; step < 10; ++step) {
        SCOPED_TRACE(step);
        qv::testing::fail_atomic_write_step(step);
        bool saved = store.save_config({{"BOT_TOKEN", "2:b"}}).ok();
        qv::testing::fail_atomic_write_step(-1);
        if (saved)
            break;
        EXPECT_EQ(read_text(config_file()), before);
        for (const auto& entry : fs::directory_iterator(m_root.path()))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    EXPECT_LT(step, 10);
    EXPECT_EQ(stored_document()["BOT_TOKEN"], "2:b");
}

TEST_F(SettingsStoreTest, EveryReadSeesTheFileAsItIsNow)
{
    SettingsStore reader(paths());
    SettingsStore writer(paths()); // another process of the program
    ASSERT_EQ(reader.get_config()["SERVER_PORT"], 8083);
    ASSERT_TRUE(writer.save_config({{"SERVER_PORT", 9001}}));
    EXPECT_EQ(reader.get_config()["SERVER_PORT"], 9001);

    // A hand edit of the same length is seen too.
    std::string text = read_text(config_file());
    text.replace(text.find("9001"), 4, "9002");
    write_text(config_file(), text);
    EXPECT_EQ(reader.get_config()["SERVER_PORT"], 9002);

    // Callers may change what they get; the next read is unaffected.
    json config = reader.get_config();
    config["SERVER_PORT"] = 1;
    EXPECT_EQ(reader.get_config()["SERVER_PORT"], 9002);

    // A folder removed behind the store's back is there again after the next read.
    fs::remove_all(m_root / "cache");
    (void)reader.get_config();
    EXPECT_TRUE(fs::is_directory(m_root / "cache"));

    // The shared view: one document while the file stays as it is, a new one after any save, and a view
    // already handed out keeps what it was read as.
    const auto view = reader.get_config_view();
    EXPECT_EQ((*view)["SERVER_PORT"], 9002);
    EXPECT_EQ(reader.get_config_view().get(), view.get());
    EXPECT_EQ(reader.get_config(), *view);
    ASSERT_TRUE(writer.save_config({{"SERVER_PORT", 9003}}));
    EXPECT_EQ((*reader.get_config_view())["SERVER_PORT"], 9003);
    EXPECT_EQ((*view)["SERVER_PORT"], 9002);
    fs::remove_all(m_root / "cache");
    EXPECT_EQ((*reader.get_config_view())["SERVER_PORT"], 9003);
    EXPECT_TRUE(fs::is_directory(m_root / "cache"));
}

TEST_F(SettingsStoreTest, NonDictionaryChangesAreRefused)
{
    SettingsStore store(paths());
    const auto saved = store.save_config(json::array({1, 2}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, ErrorCode::invalid_argument);
    EXPECT_EQ(saved.error().message, "the changes are not a dictionary");
    EXPECT_FALSE(fs::exists(config_file()));
}

// Integer keys without a range: each writer owns one and counts it up.
constexpr const char* kCounterKeys[] = {
    "STREAM_BOT_CAPACITY",
    "STREAM_ADAPTIVE_SLOW_MBPS",
    "BOT_ACCESS_BATCH_BOT_LIMIT",
    "BOT_ACCESS_BATCH_DELAY_MS",
    "SERVER_PORT",
    "SERVER_BIND_PORT",
    "SERVER_AUTO_START_DELAY_MS",
    "BACKUP_RETENTION",
    "BACKUP_WEEKDAY",
};
constexpr int kThreads = 8;
constexpr int kSavesPerWriter = 50;

// Saves 1..kSavesPerWriter into `key`, checking after each save that its own value survived.
int count_up(SettingsStore& store, const char* key)
{
    int lost = 0;
    for (int i = 1; i <= kSavesPerWriter; ++i) {
        if (!store.save_config({{key, i}}))
            ++lost;
        else if (store.get_config()[key] != i)
            ++lost;
    }
    return lost;
}

TEST_F(SettingsStoreTest, ConcurrentSavesFromThreadsAndAProcessLoseNoKey)
{
    SettingsStore store(paths());
    ASSERT_TRUE(store.save_config({{"DARK_MODE", true}}));

    // The child starts before any thread exists, then saves alongside them.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SettingsStore child_store(paths());
        ::_exit(count_up(child_store, kCounterKeys[kThreads]) == 0 ? 0 : 1);
    }

    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { lost += count_up(store, kCounterKeys[t]); });
    for (auto& thread : threads)
        thread.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_EQ(lost.load(), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    json stored = stored_document();
    for (int t = 0; t <= kThreads; ++t)
        EXPECT_EQ(stored[kCounterKeys[t]], kSavesPerWriter) << kCounterKeys[t];
    EXPECT_EQ(stored["DARK_MODE"], true);
}

} // namespace
} // namespace qv::storage::settings::test

namespace qv::storage::settings::test {
namespace {

TEST_F(SettingsStoreTest, ProcessStoreServesTheFreeFunctions)
{
    testing::reset_settings_store(paths());
    EXPECT_EQ(PROJECT_ROOT(), m_root.path());
    EXPECT_EQ(CONFIG_FILE(), config_file());
    EXPECT_EQ(DEFAULTS()["DB_NAME"], "database.db");
    ASSERT_TRUE(save_config({{"BACKUP_FREQ", "Weekly"}}));
    EXPECT_EQ(get_config()["BACKUP_FREQ"], "weekly");
    testing::reset_settings_store(settings_paths_from_environment(m_root.path()));
}

} // namespace
} // namespace qv::storage::settings::test
