/*
 * Checks the snapshot the bot takes of one catalogue folder and the record it stores about the
 * published catalogue. Most tests build a small folder index with the fixture's helpers, add a
 * monitored name or alias through the bot store where needed, and read the snapshot back. The
 * signature tests take it again after a change, to see which changes count. The last test leaves
 * the index aside and follows a record through writing, replacing and listing. The bot tables have
 * to exist before any of this, so the fixture creates them first.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "base/python_forms.h"
#include "bot/library/catalog_snapshot.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/catalog_records.h"
#include "support/must.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot::library {
namespace {

using qv::test::must;
namespace bot_store = storage::bot;

constexpr const char* kRoot = "0000000000";

class CatalogSnapshot : public storage::bot::test_support::BotIndexTest
{
protected:
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    CatalogSnapshot() { EXPECT_TRUE(bot_store::create_tables().ok()); }

    // Takes a fresh snapshot on every call, so two calls around a change show whether that change
    // counts.
    static std::string signature(const std::string& id)
    {
        return must(get_folder_catalog_snapshot(id)).signature;
    }
};

TEST_F(CatalogSnapshot, TheSignatureOfAFixtureRootIsFixed)
{
    folder("500", kRoot, "Root");
    // The subfolders are added out of id and name order, and one has a non-ASCII letter, so a
    // change in how names are ordered or encoded would show in the pinned digest.
    folder("502", "500", "béta");
    folder("501", "500", "Alpha");
    file("1", "500", "ignored.mkv");
    must(bot_store::add_folder("500", "Root", "La mia radice"));
    // The id is passed with spaces around it and must still find folder 500. The alias wins over
    // the name Root, which both the index and the monitored entry carry.
    const auto snapshot = must(get_folder_catalog_snapshot(" 500 "));
    EXPECT_EQ(snapshot.root_name, "La mia radice");
    // Pinned as a literal, because comparing two fresh signatures would not notice a change that
    // affects both. Folder 500 covers the listing of subfolders and 600 the listing of files.
    EXPECT_EQ(snapshot.signature, "0d15e89e8ccd5efa8bb37d081a29b99475e9b1a4ef99d1aee28e4037dfb60684");
    folder("600", kRoot, "Files");
    file("7", "600", "a.mkv");
    EXPECT_EQ(signature("600"), "21160b05ef86dc9be7ac68a60171143419440792eb9d6646a454261cf5a22087");
    EXPECT_EQ(kCatalogSignatureLabel, "quiverly-bot-catalog v3 visible-items\n");
}

TEST_F(CatalogSnapshot, ARootWithSubfoldersListsOnlyThemAndIgnoresItsFiles)
{
    folder("R", kRoot, "Root");
    folder("R1", "R", "One");
    folder("R2", "R", "Two");
    for (int i = 0; i < 50; ++i)
        file("m" + std::to_string(i), "R", "file" + std::to_string(i) + ".mkv", 10);
    // With the 50 files of 10 bytes above, this one of 5 makes the 51 files and 505 bytes expected
    // below.
    file("deep", "R1", "deep.mkv", 5);
    // The triggers keep the direct counters; the subtree ones are the file manager's, written here.
    index_sql("UPDATE folders SET subtree_files_active_count = 51, subtree_folders_active_count = 2, "
              "subtree_files_active_bytes = 505 WHERE id = 'R'");
    const auto snapshot = must(get_folder_catalog_snapshot("R"));
    EXPECT_EQ(snapshot.mode, "cartelle");
    EXPECT_EQ(snapshot.item_count, 2);
    EXPECT_TRUE(snapshot.files.empty());
    EXPECT_EQ(snapshot.recursive_file_count, 51);
    EXPECT_EQ(snapshot.recursive_folder_count, 2);
    EXPECT_EQ(snapshot.recursive_total_bytes, 505);
    // One file goes directly into the root and one into a subfolder; neither is an item of the
    // page, so the signature must stay.
    file("added", "R", "added.mkv");
    file("deeper", "R2", "deeper.mkv");
    EXPECT_EQ(signature("R"), snapshot.signature) << "a file the page does not show changed the signature";
}

TEST_F(CatalogSnapshot, ARootWithoutSubfoldersListsItsLogicalFiles)
{
    folder("F", kRoot, "Files");
    // The parts .001 and .002 are joined into one logical film.mkv, so three index rows give two
    // items. The joined file carries the channel id qvmulti.
    file("1", "F", "film.mkv.001");
    file("2", "F", "film.mkv.002");
    file("3", "F", "other.mkv");
    const auto snapshot = must(get_folder_catalog_snapshot("F"));
    EXPECT_EQ(snapshot.mode, "file");
    EXPECT_EQ(snapshot.item_count, 2);
    ASSERT_EQ(snapshot.files.size(), 2U);
    EXPECT_EQ(snapshot.files[0].file_name, "film.mkv");
    EXPECT_EQ(snapshot.files[0].channel_id, "qvmulti");
}

TEST_F(CatalogSnapshot, RenamesAndAliasesChangeTheSignature)
{
    folder("R", kRoot, "Root");
    folder("R1", "R", "One");
    const auto first = signature("R");
    index_sql("UPDATE folders SET name = 'Uno' WHERE id = 'R1'");
    const auto renamed = signature("R");
    EXPECT_NE(renamed, first);
    // Monitoring the folder without an alias leaves its title as it was, so the signature holds;
    // the alias set next is what changes it.
    must(bot_store::add_folder("R", "Root"));
    EXPECT_EQ(signature("R"), renamed) << "the monitored name is the index's";
    must(bot_store::set_folder_alias("R", "Public"));
    EXPECT_NE(signature("R"), renamed);
}

TEST_F(CatalogSnapshot, AMissingRootHasNoItemsAndItsIdAsTitle)
{
    const auto snapshot = must(get_folder_catalog_snapshot("nowhere"));
    EXPECT_EQ(snapshot.root_name, "nowhere");
    EXPECT_EQ(snapshot.item_count, 0);
    EXPECT_EQ(snapshot.recursive_file_count, 0);
    EXPECT_EQ(snapshot.mode, "file");
    // A blank id, even one made of spaces, gives an empty snapshot, whereas an unknown id still
    // gets a title and zero counts.
    EXPECT_TRUE(must(get_folder_catalog_snapshot("  ")).empty());
    EXPECT_TRUE(to_json(must(get_folder_catalog_snapshot(""))).empty());
}

TEST_F(CatalogSnapshot, AnUpsertReplacesEveryField)
{
    EXPECT_TRUE(must(bot_store::get_telegraph_catalog_record("R")).empty());
    bot_store::CatalogRecordFields full;
    full.root_name = "Root";
    full.signature = "abc";
    full.url = "https://telegra.ph/x";
    full.item_count = 4;
    full.page_count = 2;
    full.mode = "cartelle";
    full.status = "ready";
    full.generated_at = "2026-01-01T00:00:00";
    full.checked_at = "2026-01-01T00:00:01";
    full.next_retry_at = "2026-01-02T00:00:00";
    must(bot_store::upsert_telegraph_catalog_record("R", full));
    auto stored = must(bot_store::get_telegraph_catalog_record("R"));
    EXPECT_EQ(stored.size(), 12U);
    EXPECT_EQ(stored["url"], "https://telegra.ph/x");
    EXPECT_EQ(stored["checked_at"], "2026-01-01T00:00:01");

    // The second upsert passes no fields, so checked_at falls back to the current time. The two
    // clock readings bracket it, and ISO strings of equal length compare in time order.
    const auto before = pyforms::iso_seconds(std::chrono::system_clock::now());
    // Every field left out goes back to its default instead of keeping the value stored before,
    // and the spaces around the id are trimmed, so this hits the same record.
    must(bot_store::upsert_telegraph_catalog_record(" R "));
    const auto after = pyforms::iso_seconds(std::chrono::system_clock::now());
    stored = must(bot_store::get_telegraph_catalog_record("R"));
    EXPECT_EQ(stored["status"], "missing");
    EXPECT_EQ(stored["url"], "");
    EXPECT_EQ(stored["signature"], "");
    EXPECT_EQ(stored["item_count"], 0);
    EXPECT_EQ(stored["page_count"], 0);
    EXPECT_TRUE(stored["generated_at"].is_null());
    EXPECT_TRUE(stored["next_retry_at"].is_null());
    const auto checked = stored["checked_at"].get<std::string>();
    EXPECT_EQ(checked.size(), 19U) << checked;
    EXPECT_TRUE(checked >= before && checked <= after) << checked;

    full.status = "";
    must(bot_store::upsert_telegraph_catalog_record("A", full));
    full.root_name = "beta";
    must(bot_store::upsert_telegraph_catalog_record("B", full));
    // An empty id stores nothing, which is why three records are listed after this and not four.
    must(bot_store::upsert_telegraph_catalog_record("", full));
    // Records are ordered by root_name without regard to case: in plain byte order Root would come
    // before beta.
    const auto listed = must(bot_store::list_telegraph_catalog_records());
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0]["root_folder_id"], "R"); // "" sorts first, then beta before Root
    EXPECT_EQ(listed[1]["root_folder_id"], "B");
    EXPECT_EQ(listed[2]["root_folder_id"], "A");
    EXPECT_EQ(listed[2]["status"], "missing");
}

} // namespace
} // namespace qv::bot::library
