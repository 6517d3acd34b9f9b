/*
 * Exercises discover_backup_items, which turns a data root, an optional app root, configured paths
 * and a category selection into a list of items and a JSON manifest. Apart from the selection
 * test, each test builds a temporary tree, runs discovery and looks at the items by archive path.
 * The cases settle which root and category own a file, how files outside the roots are named, what
 * is skipped, and how the manifest is laid out.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "backup/inventory.h"
#include "backup_fixture.h"
#include "storage/settings/backup_categories.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Returns a pointer into d.items, so the Discovery must outlive it and stay unchanged while it is
// used. The result is null when no item has that archive path.
const BackupItem* find_item(const Discovery& d, const std::string& archive_path)
{
    for (const auto& i : d.items)
        if (i.archive_path == archive_path)
            return &i;
    return nullptr;
}

TEST(BackupInventory, SelectionIsNormalised)
{
    // An empty selection, or one with no known id left, falls back to the defaults instead of
    // selecting nothing.
    EXPECT_EQ(normalize_category_ids({}), DEFAULT_CATEGORY_IDS());
    EXPECT_EQ(normalize_category_ids({"nope", " "}), DEFAULT_CATEGORY_IDS());
    // The settings store's default selection is the same list.
    EXPECT_EQ(DEFAULT_CATEGORY_IDS(),
              std::vector<std::string>(storage::settings::DEFAULT_CATEGORY_IDS.begin(),
                                       storage::settings::DEFAULT_CATEGORY_IDS.end()));
    // Ids are trimmed and repeats dropped, so three entries become two, in the order they were
    // first seen.
    EXPECT_EQ(normalize_category_ids({"bot_data", " settings ", "bot_data"}),
              (std::vector<std::string>{"bot_data", "settings"}));
}

TEST(BackupInventory, FirstRootAndFirstCategoryOwnAFile)
{
    test::TempDataRoot data, app;
    test::make_index(data / "database.db", 1);
    test::make_index(app / "database.db", 2);
    write_text(data / "plugin/bot/config.json", "{}");
    const Discovery d =
        discover_backup_items(data.path(), app.path(), {}, {"bot_data", "settings", "file_manager"});
    const BackupItem* db = find_item(d, "database.db");
    ASSERT_NE(db, nullptr);
    // The data root's copy wins over the app root's. The item holds a resolved path, so the
    // expected one has to be canonical too in case the temporary folder is reached through a
    // symlink.
    EXPECT_EQ(fs::path(db->source_path), fs::canonical(data / "database.db"));
    EXPECT_EQ(db->kind, "sqlite");
    // Table order, not selection order, decides the owner.
    EXPECT_EQ(find_item(d, "plugin/bot/config.json")->category_id, "settings");
    // Both roots map their file to the same archive path. The count shows that the second copy is
    // dropped, not listed beside the first.
    EXPECT_EQ(std::count_if(
                  d.items.begin(), d.items.end(), [](auto& i) { return i.archive_path == "database.db"; }),
              1);
}

TEST(BackupInventory, ConfiguredPathsAndOutsideFiles)
{
    test::TempDataRoot data, outside;
    test::make_index(outside / "index.db", 1);
    fs::create_directories(outside / "b");
    test::make_index(outside / "b/index.db", 1);
    Discovery d = discover_backup_items(
        data.path(), std::nullopt, {{"DB_NAME", (outside / "index.db").string()}}, {"file_manager"});
    // A file outside the roots has no relative path to keep, so its archive path is built from
    // external, the category and the file name.
    ASSERT_NE(find_item(d, "external/file_manager/index.db"), nullptr);
    // A relative value is ignored in favour of database.db.
    test::make_index(data / "database.db", 1);
    d = discover_backup_items(data.path(), std::nullopt, {{"DB_NAME", "data/index.db"}}, {"file_manager"});
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(d.items[0].archive_path, "database.db");
}

TEST(BackupInventory, SidecarsHeadersPrunedFoldersAndStats)
{
    test::TempDataRoot data;
    write_text(data / "translate/it.json", "{}");
    // A write-ahead log is skipped by its name, even though no database.db lies beside it here.
    write_text(data / "translate/database.db-wal", "x");
    // The extension alone doesn't make a database: this file is still backed up, but as kind
    // "file" and not "sqlite".
    write_text(data / "translate/fake.db", "not a database");
    write_text(data / "translate/Restore_20250101/x.json", "{}");
    write_text(data / "translate/cache/x.json", "{}");
    const Discovery d = discover_backup_items(data.path(), std::nullopt, {}, {"translations", "transfer"});
    EXPECT_NE(find_item(d, "translate/it.json"), nullptr);
    EXPECT_EQ(find_item(d, "translate/database.db-wal"), nullptr);
    ASSERT_NE(find_item(d, "translate/fake.db"), nullptr);
    EXPECT_EQ(find_item(d, "translate/fake.db")->kind, "file");
    EXPECT_EQ(find_item(d, "translate/Restore_20250101/x.json"), nullptr);
    EXPECT_EQ(find_item(d, "translate/cache/x.json"), nullptr);
    const auto& m = d.manifest;
    // A selected category that matched nothing still gets a row of zeros. One that wasn't
    // selected, like settings, has no statistics but remains in the categories table.
    EXPECT_EQ(m["category_stats"]["transfer"]["count"], 0);
    EXPECT_EQ(m["category_stats"]["transfer"]["bytes"], 0);
    EXPECT_FALSE(m["category_stats"].contains("settings"));
    EXPECT_TRUE(m["categories"].contains("settings"));
    // The expected sequence is not alphabetical, which is how a plain nlohmann::json would
    // iterate. The manifest must therefore be a type that keeps insertion order, and adding or
    // moving a key changes this list.
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"format",
                                        "created_at",
                                        "runtime",
                                        "data_root",
                                        "app_root",
                                        "selected_categories",
                                        "categories",
                                        "category_stats",
                                        "items_count",
                                        "items_bytes",
                                        "items"}));
}

TEST(BackupInventory, BotAccessJoinsBotData)
{
    test::TempDataRoot data;
    test::populate_root(data.path());
    const Discovery d = discover_backup_items(data.path(), std::nullopt, {}, {"bot_data"});
    ASSERT_NE(find_item(d, "bot_access.db"), nullptr);
    EXPECT_EQ(find_item(d, "bot_access.db")->category_id, "bot_data");
}

TEST(BackupInventory, PlainSelectionLeavesOutWhatLogsIn)
{
    test::TempDataRoot data;
    test::populate_root(data.path());
    write_text(data / "app_config.json", "{}");
    write_text(data / "drive_token.json", "{}");
    // The empty selection stands for the default categories. The only difference from the second
    // call below is its trailing true, which asks for the plain selection.
    const Discovery full = discover_backup_items(data.path(), std::nullopt, {}, {});
    EXPECT_NE(find_item(full, "+39123.session"), nullptr);
    EXPECT_NE(find_item(full, "bot_1.session"), nullptr);
    EXPECT_NE(find_item(full, "plugin/bot/config.json"), nullptr);
    EXPECT_FALSE(full.manifest.contains("excluded_categories"));

    const Discovery plain = discover_backup_items(data.path(), std::nullopt, {}, {}, true);
    for (const char* gone :
         {"+39123.session", "bot_1.session", "plugin/bot/config.json", "app_config.json", "drive_token.json"})
        EXPECT_EQ(find_item(plain, gone), nullptr) << gone;
    EXPECT_NE(find_item(plain, "database.db"), nullptr);
    EXPECT_NE(find_item(plain, "plugin/bot/commands.json"), nullptr);
    // The list mixes ids of categories left out whole with archive paths of single files.
    // plugin/bot/config.json is named by path because its neighbour commands.json is still backed
    // up.
    const auto excluded = plain.manifest["excluded_categories"].get<std::vector<std::string>>();
    for (const char* id :
         {"security_cloud", "telegram_account", "bot_runtime", "plugin/bot/config.json", "app_config.json"})
        EXPECT_NE(std::find(excluded.begin(), excluded.end(), id), excluded.end()) << id;
    // The key comes after all the usual ones, and the full selection omits it, so the key order
    // checked in the manifest test isn't disturbed.
    EXPECT_EQ(std::prev(plain.manifest.end()).key(), "excluded_categories");
}

} // namespace
} // namespace qv::backup
