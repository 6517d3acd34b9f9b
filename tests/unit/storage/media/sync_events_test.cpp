// The synchronisation log: counters read from the statistics, the default summary, the library snapshot,
// listing order and limits, and the totals.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/libraries.h"
#include "storage/media/sync_events.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::json;

// The members are rebuilt for every test, because GoogleTest creates a new fixture object each
// time. The totals test depends on this: it expects zeros before it has recorded anything.
class SyncEvents : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_media.init_media_db().ok()); }

    // A failed insert is reported without stopping the test and gives 0, an id that row() should
    // not find.
    std::int64_t record(SyncEventInput event)
    {
        auto id = add_sync_event(m_media, event);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    // Reads an event back through the public listing, asking for 2000 rows, which is also the
    // listing's cap. An unknown id gives JSON null. Indexing a const null by key throws, so a lost
    // event still fails the test that looks at its fields.
    json row(std::int64_t id)
    {
        const auto listed = list_sync_events(m_media, 2000);
        EXPECT_TRUE(listed.ok()) << listed.error().message;
        for (const auto& e : listed.value())
            if (e["id"] == id)
                return e;
        return nullptr;
    }

    // Must stay above m_media: members are initialised in declaration order and the database path
    // is built from m_root. Destruction runs in reverse, so the database object goes first.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
};

TEST_F(SyncEvents, DefaultsAndCountersOfAnEvent)
{
    SyncEventInput event;
    // Mixes a number, a number held as text and a key that is no counter, to show what each
    // becomes in the columns and in stats_json.
    event.stats = {{"filesystem_files", 10}, {"added_items", "2"}, {"extra", "kept"}};
    // A blank status counts as not given and becomes "completed". The operation is left untouched,
    // so "align" below is its default.
    event.status = " ";
    const auto e = row(record(event));
    EXPECT_EQ(e["operation"], "align");
    EXPECT_EQ(e["status"], "completed");
    EXPECT_EQ(e["filesystem_files"], 10);
    EXPECT_EQ(e["added_items"], 2);
    EXPECT_EQ(e["summary"],
              "FS logici 10, aggiunti 2, aggiornati 0, spostati 0, rinominati 0, rimossi 0, metadata in coda 0.");
    // The raw statistics are kept beside the converted columns: "2" stays text here although
    // added_items reads 2, and the unknown key survives. Keys come out sorted.
    EXPECT_EQ(e["stats_json"], R"({"added_items": "2", "extra": "kept", "filesystem_files": 10})");
    // An event without a library stores null, which differs from an id whose library does not
    // exist.
    EXPECT_EQ(e["library_id"], nullptr);
    EXPECT_FALSE(e["created_at"].get<std::string>().empty());
}

TEST_F(SyncEvents, CounterValues)
{
    struct Case
    {
        json value;
        std::int64_t stored;
    };
    // Numbers are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. Text must be a whole
    // integer once trimmed: " 7 " gives 7, but "2.5" gives 0 and not 2. Anything else that cannot
    // be read, such as null or an array, counts as 0 without an error.
    for (const auto& c : {Case{"abc", 0},
                          Case{nullptr, 0},
                          Case{"", 0},
                          Case{"2.5", 0},
                          Case{2.9, 2},
                          Case{-2.9, -2},
                          Case{true, 1},
                          Case{" 7 ", 7},
                          Case{json::array(), 0}}) {
        EXPECT_EQ(sync_event_int({{"moved_items", c.value}}, "moved_items"), c.stored) << c.value.dump();
    }
    EXPECT_EQ(sync_event_int(nullptr, "moved_items"), 0);
    SyncEventInput event;
    // The same conversion has to reach the stored columns, not just the helper called directly
    // above.
    event.stats = {{"moved_items", 2.9}, {"renamed_items", "abc"}};
    const auto e = row(record(event));
    EXPECT_EQ(e["moved_items"], 2);
    EXPECT_EQ(e["renamed_items"], 0);
}

// The logical file count wins over the plain one when both are present, hence 7 and not 10. In the
// second case the removed figure is 3 items + 1 season + 1 series = 5; adding the 2 multi-part
// items would give 7.
TEST_F(SyncEvents, DefaultSummaryFigures)
{
    EXPECT_EQ(default_sync_summary({{"logical_filesystem_files", 7}, {"filesystem_files", 10}}),
              "FS logici 7, aggiunti 0, aggiornati 0, spostati 0, rinominati 0, rimossi 0, metadata in coda 0.");
    // Removed multi-part items are already among the removed ones.
    EXPECT_EQ(default_sync_summary({{"removed_items", 3},
                                    {"removed_orphan_seasons", 1},
                                    {"removed_orphan_series", 1},
                                    {"removed_multipart_items", 2},
                                    {"queued_scrape", 4},
                                    {"updated_items", 1},
                                    {"moved_items", 1},
                                    {"renamed_items", 1}}),
              "FS logici 0, aggiunti 0, aggiornati 1, spostati 1, rinominati 1, rimossi 5, metadata in coda 4.");
    SyncEventInput event;
    // Whitespace alone, tabs included, counts as no summary, so the stored text must equal the one
    // generated from the statistics.
    event.summary = "  \t ";
    event.stats = {{"filesystem_files", 1}};
    EXPECT_EQ(row(record(event))["summary"], default_sync_summary(event.stats));
    // The same event is reused with its statistics still set: a given summary replaces the
    // generated one, and both texts are stored trimmed.
    event.summary = " fatto ";
    event.operation = " catalog_sync ";
    const auto e = row(record(event));
    EXPECT_EQ(e["summary"], "fatto");
    EXPECT_EQ(e["operation"], "catalog_sync");
}

TEST_F(SyncEvents, TheLibraryIsCopiedIntoTheEvent)
{
    LibraryFields fields;
    fields.name = "Serie";
    fields.type = "series";
    fields.root_folder_id = "f1";
    fields.root_path = "Cartella Radice / Serie";
    const auto library = *add_library(m_media, fields);
    SyncEventInput event;
    event.library_id = library;
    const auto read = row(record(event));
    EXPECT_EQ(read["library_id"], library);
    EXPECT_EQ(read["library_name"], "Serie");
    EXPECT_EQ(read["library_type"], "series");
    EXPECT_EQ(read["root_folder_id"], "f1");
    EXPECT_EQ(read["root_path"], "Cartella Radice / Serie");

    // Name, type and root were copied when the event was recorded, so deleting the library must
    // not blank or remove the old row.
    ASSERT_TRUE(remove_library(m_media, library).ok());
    EXPECT_EQ(row(read["id"])["library_name"], "Serie"); // the log keeps the name

    event.library_id = 424242; // no such library: its id, empty fields
    const auto missing = row(record(event));
    EXPECT_EQ(missing["library_id"], 424242);
    EXPECT_EQ(missing["library_name"], "");
    EXPECT_EQ(missing["root_path"], "");
}

TEST_F(SyncEvents, ListingOrderFiltersAndLimits)
{
    // Rows of other runs, written directly; the filters and limits read them like their own.
    test::exec(m_media.file(),
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2004) "
               "INSERT INTO media_sync_events (operation, library_id, created_at) SELECT CASE WHEN i % 3 "
               "THEN 'align' ELSE 'catalog_sync' END, CASE WHEN i % 2 THEN 7 ELSE 8 END, "
               "'2025-12-31 10:00:00' FROM n");
    // With 2005 rows present, each limit shows its own rule: 0 means the default of 200, a
    // negative value is raised to 1, and anything above 2000 is cut to 2000.
    EXPECT_EQ(list_sync_events(m_media, 0)->size(), 200u);
    EXPECT_EQ(list_sync_events(m_media, -5)->size(), 1u);
    EXPECT_EQ(list_sync_events(m_media, 5000)->size(), 2000u);
    // Library 7 has the odd i and catalog_sync the multiples of 3, so the matches are 3, 9, ...
    // 2001: (2001 - 3) / 6 + 1 = 334. The padded operation name must be trimmed before it is
    // compared.
    const auto mine = list_sync_events(m_media, 2000, 7, " catalog_sync ").value();
    EXPECT_EQ(mine.size(), 334u);
    for (const auto& e : mine) {
        EXPECT_EQ(e["library_id"], 7);
        EXPECT_EQ(e["operation"], "catalog_sync");
    }
    test::exec(m_media.file(),
               "DELETE FROM media_sync_events WHERE id > 6;"
               "UPDATE media_sync_events SET created_at = '2026-01-01 10:00:00';"
               "UPDATE media_sync_events SET created_at = '2026-01-02 09:00:00' WHERE id IN (3, 4);"
               "UPDATE media_sync_events SET created_at = '' WHERE id = 5");
    // Newest first, the higher id first on the same time, undated rows last.
    std::vector<std::int64_t> order;
    const auto listed = list_sync_events(m_media).value();
    for (const auto& e : listed)
        order.push_back(e["id"].get<std::int64_t>());
    // Rows 4 and 3 carry the later date, 6, 2 and 1 share the earlier one, and 5 has an empty
    // date. Both ties are settled by descending id.
    EXPECT_EQ(order, (std::vector<std::int64_t>{4, 3, 6, 2, 1, 5}));
}

TEST_F(SyncEvents, Totals)
{
    // An SQL SUM over no rows is NULL, so the zeros checked here must be supplied by the query or
    // the code that reads it.
    const auto empty = sync_events_summary(m_media);
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_EQ(empty->size(), 13u);
    for (const auto& [key, value] : empty->items())
        EXPECT_EQ(value, 0) << key;
    // A plain nlohmann::json sorts its keys and would put "added_items" first, so this check needs
    // a result type that keeps insertion order.
    EXPECT_EQ(empty->begin().key(), "events");

    for (const auto& [library, added, op] : {std::tuple{1, 2, "align"}, std::tuple{1, 5, "align"},
                                             std::tuple{2, 11, "align"}, std::tuple{1, 100, "catalog_sync"}}) {
        SyncEventInput event;
        event.library_id = library;
        event.operation = op;
        event.stats = {{"added_items", added}, {"removed_orphan_series", 1}};
        (void)record(event);
    }
    // Both filters apply together: only the first two events match, giving 2 + 5 = 7 added items
    // and one removed series from each.
    const auto mine = sync_events_summary(m_media, 1, "align").value();
    EXPECT_EQ(mine["events"], 2);
    EXPECT_EQ(mine["added_items"], 7);
    EXPECT_EQ(mine["removed_orphan_series"], 2);
    // Without filters all four events are summed: 2 + 5 + 11 + 100 = 118.
    EXPECT_EQ((*sync_events_summary(m_media))["added_items"], 118);
}

} // namespace
} // namespace qv::storage::media
