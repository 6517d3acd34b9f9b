#include <chrono>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"
#include "support/temp_data_root.h"

namespace qv::storage::index {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

class SmartphoneStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = root / "database.db";
        ASSERT_TRUE(create_tables(path).ok());
    }

    std::unique_ptr<sqlite::Database> conn()
    {
        auto db = smartphone_connect(path);
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }

    void folder(const std::string& id, const std::string& parent)
    {
        auto db = conn();
        SQLite::Statement q(
            *db, "INSERT INTO folders (id, name, parent_folders, status) VALUES (?, ?, ?, 'active')");
        q.bind(1, id);
        q.bind(2, "n" + id);
        if (parent.empty())
            q.bind(3);
        else
            q.bind(3, parent);
        q.exec();
    }

    void with_schema() { ASSERT_TRUE(ensure_smartphone_import_schema(path).ok()); }

    void device(const std::string& id, const std::string& root_folder = "")
    {
        auto db = conn();
        register_smartphone_device(*db, id, "Phone " + id, 0, root_folder, kNow);
    }

    void catalog(const std::string& peer, std::int64_t message, const std::string& device_id)
    {
        auto db = conn();
        SQLite::Statement q(
            *db,
            "INSERT INTO smartphone_import_catalog (message_key, peer_id, message_id, device_id)"
            " VALUES (?, ?, ?, ?)");
        q.bind(1, smartphone_message_key(peer, std::to_string(message)));
        q.bind(2, peer);
        q.bind(3, message);
        q.bind(4, device_id);
        q.exec();
    }

    test::TempDataRoot root;
    std::filesystem::path path;
};

TEST_F(SmartphoneStore, WithoutTheTablesReadsAnswerEmptyAndOneSettingCreatesThemAll)
{
    EXPECT_FALSE(smartphone_schema_available(path));
    EXPECT_TRUE(list_smartphone_devices(path, kNow)->empty());
    EXPECT_FALSE(smartphone_device_for_folder(path, "abc", kNow)->has_value());
    EXPECT_TRUE(list_smartphone_collections(path, "d")->empty());
    const auto page = list_smartphone_saved_messages(path, {});
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(page->items.empty());
    EXPECT_FALSE(page->next_cursor.has_value());
    EXPECT_FALSE(page->has_more);
    EXPECT_FALSE(page->total.has_value());
    EXPECT_FALSE(smartphone_schema_available(path)) << "reads create nothing";

    SmartphoneSettingsChange change;
    change.cache_enabled = false;
    const auto saved = set_smartphone_device_settings(path, " pix ", change, kNow);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->device_id, "pix");
    EXPECT_EQ(saved->device_name, "pix");
    EXPECT_TRUE(saved->enabled);
    EXPECT_EQ(saved->interval_seconds, 0);
    EXPECT_FALSE(saved->cache_enabled);
    EXPECT_TRUE(smartphone_schema_available(path));
    auto db = conn();
    for (const char* table : {"smartphone_import_devices",
                              "smartphone_import_device_peers",
                              "smartphone_import_messages",
                              "smartphone_import_catalog",
                              "smartphone_import_collections",
                              "smartphone_import_meta"})
        EXPECT_TRUE(sqlite::has_table(*db, table)) << table;
    EXPECT_TRUE(sqlite::has_column(*db, "files", "additional_info"));
    EXPECT_TRUE(sqlite::has_column(*db, "files", "sha256"));
}

TEST_F(SmartphoneStore, SettingsRefuseBadInputAndChangeOnlyWhatIsGiven)
{
    EXPECT_EQ(set_smartphone_device_settings(path, "  ", {}, kNow).error().message, "device_id mancante");
    SmartphoneSettingsChange negative;
    negative.interval_seconds = -1;
    EXPECT_EQ(set_smartphone_device_settings(path, "a", negative, kNow).error().message,
              "interval_seconds non puo' essere negativo");
    SmartphoneSettingsChange first;
    first.enabled = false;
    first.interval_seconds = 3600;
    ASSERT_TRUE(set_smartphone_device_settings(path, "a", first, kNow).ok());
    SmartphoneSettingsChange cache;
    cache.cache_enabled = false;
    const auto after = set_smartphone_device_settings(path, "a", cache, kNow);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->enabled);
    EXPECT_EQ(after->interval_seconds, 3600);
    EXPECT_FALSE(after->cache_enabled);
}

TEST(SmartphoneDue, FollowsTheIntervalAndTheSwitch)
{
    struct Case
    {
        bool enabled;
        std::int64_t interval, last, now;
        bool due;
    };

    for (const Case& c : {Case{true, 0, 0, kNow, false},
                          Case{true, 3600, 0, kNow, true},
                          Case{true, 3600, kNow - 3600, kNow, true},
                          Case{true, 3600, kNow - 3599, kNow, false},
                          Case{false, 3600, 0, kNow, false}})
        EXPECT_EQ(smartphone_device_due(c.enabled, c.interval, c.last, c.now), c.due)
            << c.enabled << " " << c.interval << " " << c.last;
}

TEST_F(SmartphoneStore, TheActivePeerShowsOnlyItsDevicesWithItsProgress)
{
    with_schema();
    device("a");
    device("b");
    {
        auto db = conn();
        upsert_peer_progress(
            *db, "111", "a", {.cursor = 40, .latest = 50, .imported_at = {}, .result = "ok"}, kNow);
        upsert_peer_progress(
            *db, "222", "b", {.cursor = 7, .latest = {}, .imported_at = {}, .result = {}}, kNow);
    }
    catalog("111", 5, "a");
    catalog("222", 6, "b");
    catalog("222", 7, "b");
    auto all = list_smartphone_devices(path, kNow);
    ASSERT_EQ(all->size(), 2u) << "no active peer: every device";
    EXPECT_EQ((*all)[1].catalog_count, 2);
    {
        auto db = conn();
        set_smartphone_meta_value(*db, kActivePeerKey, "111");
    }
    auto mine = list_smartphone_devices(path, kNow);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].device_id, "a");
    EXPECT_EQ((*mine)[0].last_message_id, 40);
    EXPECT_EQ((*mine)[0].latest_message_id, 50);
    EXPECT_EQ((*mine)[0].last_result, "ok");
    EXPECT_EQ((*mine)[0].catalog_count, 1);
    const auto json = (*mine)[0].to_json();
    EXPECT_EQ(json.size(), 12u);
    for (const char* key : {"device_id",
                            "device_name",
                            "enabled",
                            "interval_seconds",
                            "cache_enabled",
                            "last_message_id",
                            "latest_message_id",
                            "last_import_at",
                            "last_result",
                            "root_folder_id",
                            "due",
                            "catalog_count"})
        EXPECT_TRUE(json.contains(key)) << key;
}

TEST_F(SmartphoneStore, AFolderMapsToTheNearestDeviceRootAbove)
{
    with_schema();
    folder("root0", "");
    folder("outer", "root0");
    folder("inner", "outer");
    folder("x1", "inner");
    folder("x2", "x1");
    folder("x3", "x2");
    folder("y1", "outer");
    device("out", "outer");
    device("in", "inner");
    EXPECT_EQ(smartphone_device_for_folder(path, "x3", kNow)->value().device_id, "in");
    EXPECT_EQ(smartphone_device_for_folder(path, "y1", kNow)->value().device_id, "out");
    EXPECT_FALSE(smartphone_device_for_folder(path, "root0", kNow)->has_value());
    EXPECT_FALSE(smartphone_device_for_folder(path, " ", kNow)->has_value());
}

TEST_F(SmartphoneStore, CataloguePagesClampTheirLimitAndPageByCursor)
{
    with_schema();
    device("a");
    for (int i = 1; i <= 620; ++i)
        catalog("111", i, "a");
    SavedMessagesQuery zero;
    zero.limit = 0;
    auto page = list_smartphone_saved_messages(path, zero);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->items.size(), 100u);
    EXPECT_EQ(page->total, 620);
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(page->next_cursor, 521);
    SavedMessagesQuery big;
    big.limit = 1000;
    EXPECT_EQ(list_smartphone_saved_messages(path, big)->items.size(), 500u);
    SavedMessagesQuery by_cursor;
    by_cursor.cursor = 30;
    by_cursor.offset = 10;
    page = list_smartphone_saved_messages(path, by_cursor);
    ASSERT_EQ(page->items.size(), 29u) << "the offset has no effect with a cursor";
    EXPECT_EQ(page->items.front()["message_id"], 29);
    EXPECT_FALSE(page->has_more);
    EXPECT_FALSE(page->next_cursor.has_value());
    EXPECT_EQ(page->items.front()["status"], "remote");
}

TEST_F(SmartphoneStore, ACursorNeverMovesBackAndAResultAloneKeepsBoth)
{
    with_schema();
    device("a");
    auto db = conn();
    upsert_peer_progress(*db, "1", "a", {.cursor = 20, .latest = 30, .imported_at = {}, .result = {}}, kNow);
    upsert_peer_progress(*db, "1", "a", {.cursor = 10, .latest = 5, .imported_at = {}, .result = {}}, kNow);
    upsert_peer_progress(
        *db, "1", "a", {.cursor = {}, .latest = {}, .imported_at = {}, .result = "fine"}, kNow);
    SQLite::Statement q(
        *db, "SELECT last_message_id, latest_message_id, last_result FROM smartphone_import_device_peers");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), 20);
    EXPECT_EQ(q.getColumn(1).getInt64(), 30);
    EXPECT_EQ(q.getColumn(2).getString(), "fine");
}

TEST_F(SmartphoneStore, RegistrationKeepsSettingsAndGrowsTheLatestId)
{
    with_schema();
    SmartphoneSettingsChange off;
    off.enabled = false;
    ASSERT_TRUE(set_smartphone_device_settings(path, "a", off, kNow).ok());
    auto db = conn();
    register_smartphone_device(*db, "a", "Pixel", 90, "f1", kNow);
    register_smartphone_device(*db, "a", "", 10, "", kNow);
    const auto devices = all_smartphone_devices(*db, kNow);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_name, "a") << "a caption without a name sets it back to the id";
    EXPECT_EQ(devices[0].latest_message_id, 90);
    EXPECT_EQ(devices[0].root_folder_id, "f1");
    EXPECT_FALSE(devices[0].enabled);
}

TEST_F(SmartphoneStore, CollectionsCountThePeersCatalogue)
{
    with_schema();
    device("a");
    catalog("1", 5, "a");
    catalog("2", 6, "a");
    auto db = conn();
    SQLite::Statement q(
        *db,
        "INSERT INTO smartphone_import_collections (device_id, collection_kind, collection_id,"
        " collection_name, message_key) VALUES ('a', 'album', 'al', ?, ?)");
    for (const auto& [name, key] : {std::pair{"Camera", smartphone_message_key("1", "5")},
                                    std::pair{"Camera roll", smartphone_message_key("2", "6")}}) {
        q.reset();
        q.bind(1, name);
        q.bind(2, key);
        q.exec();
    }
    const auto one = list_smartphone_collections(path, "a", std::string("1"));
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].item_count, 1);
    const auto every = list_smartphone_collections(path, " a ");
    ASSERT_EQ(every->size(), 1u);
    EXPECT_EQ((*every)[0].item_count, 2);
    EXPECT_EQ((*every)[0].collection_name, "Camera roll");
}

TEST(SmartphoneKey, IsPerAccountAndTrimmed)
{
    EXPECT_NE(smartphone_message_key("1", "5"), smartphone_message_key("2", "5"));
    EXPECT_EQ(smartphone_message_key(" 1 ", "5"), smartphone_message_key("1", "5"));
    EXPECT_EQ(smartphone_message_key("1", "5").size(), 64u);
}

TEST_F(SmartphoneStore, TheProbeAnswersWithinItsBoundWhileAnotherConnectionHoldsTheWriteLock)
{
    // Tables that exist but are not yet known to this process: a fresh key through another spelling.
    with_schema();
    const auto other = root / "second.db";
    ASSERT_TRUE(create_tables(other).ok());
    SQLite::Database locker(other.string(), SQLite::OPEN_READWRITE);
    locker.exec("PRAGMA journal_mode=DELETE");
    locker.exec("BEGIN EXCLUSIVE");
    locker.exec("CREATE TABLE smartphone_import_devices (device_id TEXT)");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(smartphone_schema_available(other));
    const auto took = std::chrono::steady_clock::now() - start;
    locker.exec("ROLLBACK");
    EXPECT_LT(took, std::chrono::seconds(10)) << "bounded by its quarter second, never the 60 s wait";
    EXPECT_FALSE(smartphone_schema_available(other)) << "a negative answer is never cached";
    ASSERT_TRUE(ensure_smartphone_import_schema(other).ok());
    EXPECT_TRUE(smartphone_schema_available(other));
}

} // namespace
} // namespace qv::storage::index
