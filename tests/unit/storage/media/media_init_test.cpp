// init_media_db: the memo, the fast and full paths, the busy policy and the connections' settings, and the
// file's shared helpers.

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/media_db.h"
#include "storage/media/media_settings.h"
#include "storage/sqlite/connection.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

namespace fs = std::filesystem;
using test::scalar;

// Both strings are only the fixed beginnings of info messages. What follows kFull is a measured
// time such as "12.3 ms", so lines are compared by prefix and not as a whole. If the logged
// wording changes, these must change with it: otherwise paths_taken finds nothing, and a test that
// expects an empty list passes without proving anything.
constexpr const char* kFull = "Media DB inizializzato/migrato in ";
constexpr const char* kFast = "Media DB gia' aggiornato: init completo saltato (";

/// The initialisation lines the capture holds: "full", "fast", in order.
std::vector<std::string> paths_taken(const qv::test::LogCapture& capture)
{
    std::vector<std::string> out;
    // Info lines with neither prefix are skipped, so they don't disturb the comparison. A call
    // that the memo answers adds no entry, which is how the tests tell "not opened again" from
    // "fast".
    for (const auto& line : capture.messages_at("info")) {
        if (line.starts_with(kFull))
            out.push_back("full");
        else if (line.starts_with(kFast))
            out.push_back("fast");
    }
    return out;
}

class MediaDbInit : public ::testing::Test
{
protected:
    // The order of the two members matters: m_media's initialiser uses m_root, so the root must be
    // constructed first. GoogleTest builds a new fixture for each test, so no test sees the file
    // of another.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
};

TEST_F(MediaDbInit, AMissingFileIsMadeAtSeventeenInWalAndAnUnchangedOneIsNotOpenedAgain)
{
    qv::test::LogCapture capture("media_db");
    ASSERT_TRUE(m_media.init_media_db().ok());
    // The journal mode and user_version are stored in the database file itself, so a separate
    // plain connection can read them. Settings that belong to a connection can't be checked this
    // way.
    EXPECT_EQ(scalar(m_media.file(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(m_media.file(), "PRAGMA user_version"), "17");
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM scraper_profiles"), "6");
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM media_settings"), "35");
    // ElementsAre also fixes the count: the first call may log exactly one info line.
    EXPECT_THAT(capture.messages_at("info"),
                ::testing::ElementsAre(::testing::MatchesRegex("Media DB inizializzato/migrato in [0-9]+\\.[0-9] ms")));

    // The capture still holds the first call's line. A list with just one "full" therefore means
    // that the second call took neither path.
    ASSERT_TRUE(m_media.init_media_db().ok());
    EXPECT_EQ(paths_taken(capture), std::vector<std::string>{"full"});
}

TEST_F(MediaDbInit, TheStoredVersionAndTheKeyTablesChooseThePath)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* path;
    };
    // Returns a maker that builds a complete file, overwrites its stored version and moves its
    // modification time on. Without the touch, the memo left by this first initialisation could
    // answer the call under test.
    const auto fresh_at = [](int version) {
        return [version](const fs::path& file) {
            ASSERT_TRUE(MediaDb(file).init_media_db().ok());
            test::exec(file, "PRAGMA user_version = " + std::to_string(version));
            test::touch(file);
        };
    };
    const std::vector<Case> cases = {
        {"v17 without cache_key",
         [](const fs::path& file) { test::load_sql_fixture("media_v17_no_cache_key", file); },
         "fast"},
        {"v16", [](const fs::path& file) { test::load_sql_fixture("media_v16", file); }, "full"},
        {"v17 without media_settings",
         [&](const fs::path& file) {
             // The stored version stays at 17, so the missing table alone has to send this file
             // down the full path.
             fresh_at(17)(file);
             test::exec(file, "DROP TABLE media_settings");
             test::touch(file);
         },
         "full"},
        {"v20", fresh_at(20), "fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::TempDataRoot root;
        const MediaDb media(root / kMediaDbFileName);
        c.make(media.file());
        // The capture starts only after make has run, because fresh_at initialises a file itself
        // and its "full" line would otherwise come first in the list.
        qv::test::LogCapture capture("media_db");
        ASSERT_TRUE(media.init_media_db().ok());
        EXPECT_EQ(paths_taken(capture), std::vector<std::string>{c.path});
        // Whichever path is taken, the file ends at the same version. The version-20 case goes the
        // fast way and is still set back to 17.
        EXPECT_EQ(scalar(media.file(), "PRAGMA user_version"), "17");
        EXPECT_EQ(scalar(media.file(), "SELECT COUNT(*) FROM pragma_table_info('media_images') "
                                       "WHERE name = 'cache_key'"),
                  "1");
        // The organiser's presets of the version-16 file are not a default.
        EXPECT_EQ(scalar(media.file(),
                         "SELECT COUNT(*) FROM media_settings WHERE key <> 'filemanager_bulk_rename_presets'"),
                  "35");
    }
}

TEST_F(MediaDbInit, TwoThreadsOnAFreshFileBothSucceedAndTheStepsRunOnce)
{
    qv::test::LogCapture capture("media_db");
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed here.
    Result<void> first = ok_result();
    Result<void> second = ok_result();
    // Each thread makes its own MediaDb on the same path. They can only agree on who runs the
    // steps through something held outside the objects.
    std::thread a([&] { first = MediaDb(m_media.file()).init_media_db(); });
    std::thread b([&] { second = MediaDb(m_media.file()).init_media_db(); });
    a.join();
    b.join();
    EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().message);
    EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().message);
    // One "full" and no "fast": the thread that comes second finds the work done and takes no path
    // of its own.
    EXPECT_EQ(paths_taken(capture), std::vector<std::string>{"full"});
    EXPECT_EQ(scalar(m_media.file(), "SELECT COUNT(*) FROM scraper_profiles"), "6");
}

TEST_F(MediaDbInit, TwoHundredShortWritesLeaveTheMemoValid)
{
    ASSERT_TRUE(m_media.init_media_db().ok());
    // Started after the first initialisation, so that its "full" line isn't counted below.
    qv::test::LogCapture capture("media_db");
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(set_setting(m_media, "metadata_language", i % 2 ? "it" : "en").ok());
    ASSERT_TRUE(m_media.init_media_db().ok());
    // Each of the 201 calls initialised first; none went past the memo.
    EXPECT_TRUE(paths_taken(capture).empty());
    // The last pass has i = 199, which is odd, so "it" is the value left behind.
    EXPECT_EQ(*get_setting(m_media, "metadata_language"), "it");
}

TEST_F(MediaDbInit, AFailedStepLeavesTheFileInPlaceAndTheNextCallTriesAgain)
{
    // A table holds the name of an index the creation script makes: the script fails.
    test::exec(m_media.file(), "CREATE TABLE idx_media_items_parent (x)");
    const auto failed = m_media.init_media_db();
    ASSERT_FALSE(failed.ok());
    // The code is database and not busy, so a retry policy would not repeat this failure.
    EXPECT_EQ(failed.error().code, ErrorCode::database);
    // A script that fails is not taken for a damaged file: no quarantined copy may appear in the
    // folder.
    EXPECT_TRUE(test::malformed_copies(m_root.path()).empty());
    test::exec(m_media.file(), "DROP TABLE idx_media_items_parent");
    qv::test::LogCapture capture("media_db");
    ASSERT_TRUE(m_media.init_media_db().ok());
    // "full" shows that the failed call left no memo behind that would have answered this one.
    EXPECT_EQ(paths_taken(capture), std::vector<std::string>{"full"});
}

TEST(MediaDbBusy, TheEnvironmentValuesKeepTheirFloors)
{
    struct Case
    {
        const char* timeout;
        const char* retries;
        int timeout_ms;
        int attempts;
    };
    // A number below the floor is raised to it: "5000" gives 30000 and "1" gives 3. Larger numbers
    // pass unchanged. Unset, empty and non-numeric values give the defaults, 60000 and 7, and not
    // the floors.
    for (const auto& c : std::vector<Case>{{nullptr, nullptr, 60000, 7},
                                           {"", "", 60000, 7},
                                           {"5000", "1", 30000, 3},
                                           {"90000", "12", 90000, 12},
                                           {"soon", "many", 60000, 7}}) {
        qv::test::ScopedEnv timeout("QUIVERLY_SQLITE_BUSY_TIMEOUT_MS", c.timeout);
        qv::test::ScopedEnv retries("QUIVERLY_SQLITE_BUSY_RETRIES", c.retries);
        EXPECT_EQ(busy_timeout_ms_from_env(), c.timeout_ms) << (c.timeout ? c.timeout : "unset");
        EXPECT_EQ(busy_retries_from_env(), c.attempts) << (c.retries ? c.retries : "unset");
    }
}

TEST(MediaDbBusy, ABusyFailureIsRetriedWithDoublingWaitsAndOthersAreNot)
{
    qv::test::LogCapture capture("media_db");
    std::vector<std::chrono::milliseconds> waits;
    // The 3 counts all attempts, the first one included. The callback stands in for the sleep and
    // only records the wait, so the test loses no time.
    const auto policy = sqlite_busy_retry_policy("save_links", 3, [&](auto wait) { waits.push_back(wait); });
    int calls = 0;
    const auto busy = sqlite::retry_while_busy<int>(policy, [&]() -> Result<int> {
        ++calls;
        return Error(ErrorCode::busy, "database is locked");
    });
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code, ErrorCode::busy);
    EXPECT_EQ(calls, 3);
    // Three attempts have two gaps, 250 ms and its double. After the last failure there is nothing
    // left to wait for.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(500)}));
    // The number in the message is the attempt about to start, so the first failure already
    // reports 2/3.
    EXPECT_EQ(capture.messages_at("warning"),
              (std::vector<std::string>{
                  "save_links: Media DB occupato, nuovo tentativo 2/3 tra 0.25s (database is locked)",
                  "save_links: Media DB occupato, nuovo tentativo 3/3 tra 0.50s (database is locked)"}));

    // Both lambdas hold these variables by reference, so the counts of the busy run must be
    // cleared first.
    calls = 0;
    waits.clear();
    // The text says "locked", the code does not: only the code counts.
    const auto other = sqlite::retry_while_busy<int>(policy, [&]() -> Result<int> {
        ++calls;
        return Error(ErrorCode::database, "no such table: locked_rows");
    });
    EXPECT_FALSE(other.ok());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(waits.empty());

    // Waits stop growing at 8 s.
    EXPECT_EQ(sqlite_busy_retry_policy("x", 9, {}).delay_after(7), std::chrono::milliseconds(8000));
}

TEST_F(MediaDbInit, ConnectionsCarryTheirFamilysSettings)
{
    ASSERT_TRUE(m_media.init_media_db().ok());
    auto media = m_media.connect_media_db();
    ASSERT_TRUE(media.ok());
    // These settings belong to a connection and not to the file, so they must be read through the
    // connection under test; scalar() would open another one and show that one's values.
    const auto pragma = [](sqlite::Database& db, const char* name) {
        return db.execAndGet(std::string("PRAGMA ") + name).getString();
    };
    EXPECT_EQ(pragma(**media, "foreign_keys"), "1");
    // Compared with the configured value and not a literal, because the environment can change it.
    EXPECT_EQ(pragma(**media, "busy_timeout"), std::to_string(SQLITE_BUSY_TIMEOUT_MS()));
    EXPECT_EQ(pragma(**media, "synchronous"), "1"); // NORMAL
    EXPECT_EQ(pragma(**media, "temp_store"), "2");  // MEMORY
    // SQLite reads a negative cache_size as KiB instead of pages. The mmap_size below is in bytes:
    // 268435456 is 256 MiB.
    EXPECT_EQ(pragma(**media, "cache_size"), "-200000");
    EXPECT_EQ(pragma(**media, "mmap_size"), "268435456");

    // The media code reads the index; it never makes one where the user's is missing.
    const auto index_file = m_root / "database.db";
    // This must come before sqlite::open, which makes the file: only while it is missing can the
    // test show that connect_main_db refuses and creates nothing.
    EXPECT_FALSE(connect_main_db(index_file).ok());
    EXPECT_FALSE(std::filesystem::exists(index_file));
    ASSERT_TRUE(sqlite::open(index_file).ok());
    auto index = connect_main_db(index_file);
    ASSERT_TRUE(index.ok());
    // The index connection shares the busy wait with the media connections, but not their foreign
    // keys or their cache size.
    EXPECT_EQ(pragma(**index, "foreign_keys"), "0");
    EXPECT_EQ(pragma(**index, "busy_timeout"), std::to_string(SQLITE_BUSY_TIMEOUT_MS()));
    EXPECT_NE(pragma(**index, "cache_size"), "-200000");
}

TEST(MediaDbHelpers, SafeJsonLoadsNeverThrows)
{
    using nlohmann::json;
    const json object = {{"a", 1}};
    struct Case
    {
        json value;
        json expected;
    };
    // json("") is a JSON string with empty text, not an empty document. Strings are parsed, and
    // empty text, broken text and null give the default. Values that are already objects or arrays
    // come back as they are, and a bare number such as "7" is valid JSON and is kept.
    for (const auto& c : std::vector<Case>{{json(""), json::object()},
                                           {json("{broken"), json::object()},
                                           {json(nullptr), json::object()},
                                           {json("[1, \"due\"]"), json::array({1, "due"})},
                                           {json("7"), json(7)},
                                           {object, object},
                                           {json::array({1}), json::array({1})}})
        EXPECT_EQ(safe_json_loads(c.value), c.expected) << c.value.dump();
    // The second argument replaces the empty object as the default.
    EXPECT_EQ(safe_json_loads(json(nullptr), json::array()), json::array());
    EXPECT_EQ(safe_json_loads(std::optional<std::string>()), json::object());
}

TEST(MediaDbHelpers, TimeStampsAndOpenDiagnosticsHaveTheirForms)
{
    // MatchesRegex must match the whole string, so a fraction of a second or a zone suffix would
    // fail here.
    EXPECT_THAT(now_iso(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_THAT(sqlite_open_diagnostics("/x/quiverly_media.db"),
                ::testing::MatchesRegex("path=/x/quiverly_media\\.db fd_count=[0-9]+ "
                                        "nofile=([0-9]+|unlimited)/([0-9]+|unlimited)"));
}

} // namespace
} // namespace qv::storage::media
