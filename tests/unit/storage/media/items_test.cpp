// Catalogue items under their stable key, their parts and MTProto references, metadata with its external
// ids and people, and the keys and virtual items of series and seasons.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::json;
using test::scalar;

// Checks how catalogue items are written and enriched, reading the stored rows back with SQL from
// the database file. An item is found again by library, channel and message; parts, references,
// metadata, external ids and people then attach to the id that the upsert returned. Series and
// seasons are ordinary rows too, built as virtual items with derived message ids and stored
// through the same upsert. SetUp provides two libraries so that tests can show where one library's
// rows end. Some tests open their own connection, to count statements or to place writes inside a
// caller's transaction.
class MediaItems : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        m_library = add(m_media, "Serie");
        m_other = add(m_media, "Altra");
    }

    // The two libraries differ in name alone, so a difference between their rows comes from the
    // library id and not from type or folder.
    static std::int64_t add(const MediaDb& media, const std::string& name)
    {
        LibraryFields fields;
        fields.name = name;
        fields.type = "series";
        fields.root_folder_id = "r";
        return *add_library(media, fields);
    }

    std::string one(const std::string& query) { return scalar(m_media.file(), query); }

    // Library 0 selects the fixture's main library. A failure is reported here and returned as id
    // 0, and the test goes on.
    std::int64_t upsert(const json& item, std::int64_t library = 0)
    {
        auto id = upsert_media_item(m_media, library ? library : m_library, item);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    // The root must precede the database, whose path is built from it while the members are
    // initialised.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::int64_t m_library = 0;
    std::int64_t m_other = 0;
};

// Three writes hit the same row. Descriptive fields follow the newest item, while Telegram
// references survive a later item that lacks them or brings them empty or malformed.
TEST_F(MediaItems, UpsertKeepsTheKeyAndTheStoredReferences)
{
    // The values arrive in mixed forms: a padded document id, raw bytes for the file reference and
    // the data centre number as text.
    const json first = {{"type", "episode"},
                        {"title", "Pilot"},
                        {"year", 2004},
                        {"file_channel_id", "-1001"},
                        {"file_message_id", "7"},
                        {"mtproto_document_id", " 555 "},
                        {"mtproto_access_hash", "h"},
                        {"mtproto_file_reference", json::binary({0x01, 0x02, 0xff})},
                        {"mtproto_dc_id", "4"},
                        {"responsible_bot_key", "bot1"},
                        {"responsible_bot_username", "@one"}};
    const auto id = upsert(first);
    // Kept for the comparison after the second write, which tries to set a creation date of its
    // own.
    const auto created = one("SELECT created_at FROM media_items WHERE id = " + std::to_string(id));
    // The document id is trimmed and the bytes are stored as Base64: 01 02 ff becomes "AQL/".
    EXPECT_EQ(one("SELECT mtproto_document_id || '|' || mtproto_file_reference || '|' || mtproto_dc_id FROM "
                  "media_items"),
              "555|AQL/|4");

    // Every way of having no usable reference: an empty document id, no access hash at all, and a
    // data centre of letters. The year is an explicit null, which does clear the stored year.
    const json second = {{"type", "episode"},
                         {"title", "Pilot (2)"},
                         {"year", nullptr},
                         {"file_channel_id", "-1001"},
                         {"file_message_id", "7"},
                         {"mtproto_document_id", ""},
                         {"mtproto_dc_id", "ab"},
                         {"responsible_bot_username", ""},
                         {"created_at", "1999-01-01 00:00:00"}};
    EXPECT_EQ(upsert(second), id);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "1");
    // Title and year are the new ones; the references, the bot and the creation time are those of
    // the first write. COALESCE is needed because a NULL year would turn the whole joined text
    // into NULL.
    EXPECT_EQ(one("SELECT title || '|' || COALESCE(year, 'null') || '|' || mtproto_document_id || '|' || "
                  "mtproto_access_hash || '|' || mtproto_dc_id || '|' || responsible_bot_key || '|' || "
                  "responsible_bot_username || '|' || created_at FROM media_items"),
              "Pilot (2)|null|555|h|4|bot1|@one|" + created);

    // For the bot key, absent and empty differ: the second write left it out and bot1 stayed,
    // whereas this one sends an empty string.
    EXPECT_EQ(upsert({{"type", "episode"},
                      {"file_channel_id", "-1001"},
                      {"file_message_id", "7"},
                      {"responsible_bot_key", ""}}),
              id);
    EXPECT_EQ(one("SELECT responsible_bot_key FROM media_items"), ""); // an empty key does replace

    // Another library holds its own row; without a channel every call adds one.
    EXPECT_NE(upsert(first, m_other), id);
    const json loose = {{"type", "video"}, {"title", "x"}};
    const auto a = upsert(loose);
    const auto b = upsert(loose);
    EXPECT_NE(a, b);
    // The shared row, its counterpart in the other library and the two loose videos.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "4");
    // A dc id of letters is stored as null.
    upsert({{"type", "video"}, {"file_channel_id", "c"}, {"file_message_id", "m"}, {"mtproto_dc_id", "ab"}});
    EXPECT_EQ(one("SELECT COALESCE(mtproto_dc_id, 'null') FROM media_items WHERE file_channel_id = 'c'"),
              "null");
}

TEST_F(MediaItems, ABatchIsOneTransaction)
{
    // An empty batch succeeds and reports zero items.
    EXPECT_EQ(*upsert_media_items_batch(m_media, m_library, {}), 0u);
    std::vector<json> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(
            {{"type", "track"}, {"file_channel_id", "-1"}, {"file_message_id", std::to_string(i)}});
    EXPECT_EQ(*upsert_media_items_batch(m_media, m_library, items), 5u);
    // The item without a type goes last, so the failure comes after the earlier ones were
    // processed.
    items.push_back({{"title", "no type"}, {"file_channel_id", "-1"}, {"file_message_id", "x"}});
    // Item 0 exists already. Giving it a title shows whether updates, and not just inserts, are
    // undone.
    items[0]["title"] = "changed";
    const auto refused = upsert_media_items_batch(m_media, m_library, items);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("NOT NULL"), std::string::npos) << refused.error().message;
    // COUNT(title) skips NULLs, so 0 means the new title of item 0 was rolled back, and 5 means no
    // row was added.
    EXPECT_EQ(one("SELECT COUNT(*) || '|' || COUNT(title) FROM media_items"), "5|0"); // nothing of it stayed
}

// 600 references need 250 + 250 + 100, so three statements. Splitting keeps the number of bound
// values in one statement limited, and the test counts statements as well as rows.
TEST_F(MediaItems, DeletesByFileRefsInStatementsOf250)
{
    std::vector<json> items;
    std::vector<FileRef> refs;
    for (int i = 0; i < 600; ++i) {
        items.push_back(
            {{"type", "movie"}, {"file_channel_id", "-1"}, {"file_message_id", std::to_string(i)}});
        // A file reference is message first, then channel, the reverse of how the items here are
        // written.
        refs.emplace_back(std::to_string(i), "-1");
    }
    items.push_back({{"type", "movie"}, {"file_channel_id", "-1"}, {"file_message_id", "keep"}});
    ASSERT_TRUE(upsert_media_items_batch(m_media, m_library, items).ok());
    // The same file, message 0, is also stored in the other library, where the deletion must not
    // reach it.
    ASSERT_TRUE(upsert_media_items_batch(m_media, m_other, {items.front()}).ok());
    refs.emplace_back("keep", ""); // an empty channel: dropped

    // Tracing belongs to one SQLite connection, so the test opens its own and hands that same one
    // to the delete function.
    auto conn = m_media.connect_media_db();
    ASSERT_TRUE(conn.ok());
    int deletes = 0;
    // SQLite takes a plain C function pointer here, so the lambda cannot capture; the counter
    // travels through the context pointer, the last argument.
    sqlite3_trace_v2(
        (*conn)->getHandle(),
        SQLITE_TRACE_PROFILE, // once per finished statement; the cascades it sets off are not statements
        [](unsigned, void* counter, void* statement, void*) {
            // For this event the third argument is the prepared statement. Comparing the start of
            // its text leaves out other statements run on the connection.
            if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)))
                    .starts_with("DELETE FROM media_items"))
                ++*static_cast<int*>(counter);
            return 0;
        },
        &deletes);
    // The return value is the total over the three statements, not the count of the last one.
    EXPECT_EQ(delete_media_items_by_file_refs(**conn, m_library, refs), 600);
    EXPECT_EQ(deletes, 3);
    // Listing the names and not just a count shows which row stayed: the one whose reference had
    // no channel.
    EXPECT_EQ(one("SELECT group_concat(file_message_id) FROM media_items WHERE library_id = " +
                  std::to_string(m_library)),
              "keep");
    // Its file matched a deleted reference, but the library did not.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE library_id = " + std::to_string(m_other)), "1");
}

TEST_F(MediaItems, PartsAreReplacedAndReferencesRefreshed)
{
    // An item made of several messages is stored under the channel "qvmulti"; the real channel and
    // message of each piece stand in its parts.
    const auto id =
        upsert({{"type", "movie"}, {"file_channel_id", "qvmulti"}, {"file_message_id", "qvmulti:t"}});
    // The position may be called index or part_index, and message ids may be numbers. This first
    // list is there to be replaced: its part 1 must be gone after the next call.
    ASSERT_TRUE(
        upsert_media_item_parts(m_media,
                                id,
                                {{{"index", 0}, {"channel_id", "-1"}, {"message_id", 1}, {"size", 10}},
                                 {{"part_index", 1}, {"channel_id", "-1"}, {"message_id", 2}}})
            .ok());
    // The same index twice: the later row updates the earlier and keeps its reference.
    ASSERT_TRUE(upsert_media_item_parts(
                    m_media,
                    id,
                    {{{"part_index", 0}, {"channel_id", "-1"}, {"message_id", 5}, {"document_id", "d5"}},
                     {{"part_index", 0}, {"channel_id", "-1"}, {"message_id", 6}, {"dc_id", 2}},
                     {{"part_index", 2}, {"channel_id", "-2"}, {"message_id", 7}}})
                    .ok());
    // Part 0 has message 6 and data centre 2 from the later row and d5 from the earlier one. Its
    // size is 0, so the 10 of the first call did not carry over into the new list. Part 2 was
    // given no reference: its document id is empty and its data centre NULL, shown as a dash.
    EXPECT_EQ(
        one("SELECT group_concat(part_index || ':' || message_id || ':' || mtproto_document_id || ':' || "
            "COALESCE(mtproto_dc_id, '-') || ':' || size, ' ') FROM (SELECT * FROM media_item_parts ORDER BY "
            "part_index)"),
        "0:6:d5:2:0 2:7::-:0");

    const json ref = {
        {"id", 99}, {"access_hash", "ah"}, {"file_reference", json::binary({0x00, 0x10})}, {"dc_id", 3}};
    // A reference is usable with its file reference only. Without it the update reports false and,
    // as the query after it shows, leaves the document id empty.
    json missing = ref;
    missing.erase("file_reference");
    EXPECT_FALSE(*update_media_mtproto_ref(m_media, id, std::nullopt, missing));
    EXPECT_EQ(one("SELECT mtproto_document_id FROM media_items WHERE id = " + std::to_string(id)), "");
    EXPECT_FALSE(*update_media_mtproto_ref(m_media, id, 1, ref)); // no part 1 any more
    // Item id 0 matches no row, so nothing is updated.
    EXPECT_FALSE(*update_media_mtproto_ref(m_media, 0, std::nullopt, ref));
    // With a part index the reference goes to that part; without one it goes to the item itself.
    EXPECT_TRUE(*update_media_mtproto_ref(m_media, id, 2, ref));
    json sized = ref;
    sized["size"] = 1234;
    sized["mime_type"] = "video/mp4";
    EXPECT_TRUE(*update_media_mtproto_ref(m_media, id, std::nullopt, sized));
    // The bytes 00 10 are stored as "ABA=", and the numeric id 99 as text.
    EXPECT_EQ(
        one("SELECT mtproto_document_id || '|' || mtproto_file_reference || '|' || mtproto_dc_id || '|' || "
            "mtproto_size_bytes || '|' || mtproto_mime_type FROM media_items WHERE id = " +
            std::to_string(id)),
        "99|ABA=|3|1234|video/mp4");
    // A later refresh without size or mime keeps them.
    EXPECT_TRUE(*update_media_mtproto_ref(m_media, id, std::nullopt, ref));
    EXPECT_EQ(one("SELECT mtproto_size_bytes || '|' || mtproto_mime_type FROM media_items WHERE id = " +
                  std::to_string(id)),
              "1234|video/mp4");
    // Part 2 received its own copy of the reference from the earlier call with index 2.
    EXPECT_EQ(one("SELECT mtproto_document_id FROM media_item_parts WHERE part_index = 2"), "99");
}

// The steps build on one another: metadata is stored, its extra fields are merged, the item takes
// its titles from it, and a manual correction then overrides them. The last check reads the status
// that results from these writes.
TEST_F(MediaItems, MetadataWithItsIdsAndPeople)
{
    const auto id =
        upsert({{"type", "movie"}, {"title", "Old"}, {"file_channel_id", "-1"}, {"file_message_id", "1"}});
    const std::string i = std::to_string(id);
    // The title and the external ids sit under extra. The people include a padded name, a blank
    // one and one with a provider and order of its own.
    const json metadata = {
        {"provider_id", 603},
        {"overview", "Città"},
        {"genres", {"Drama"}},
        {"release_date", "1999-03-31"},
        {"extra", {{"imdb_id", "tt1"}, {"tvdb_id", ""}, {"title", "Nuovo"}}},
        {"people",
         {{{"name", " Ann "}, {"type", "cast"}, {"role", "Neo"}, {"profile_path", "/a.jpg"}},
          {{"name", "  "}},
          {{"name", "Bob"}, {"provider", "imdb"}, {"provider_id", "nm2"}, {"order", 9}}}}};
    ASSERT_TRUE(upsert_metadata(m_media, id, "tmdb", metadata).ok());
    // The extra object is stored with sorted keys and a space after commas and colons, and the
    // comparison is on the exact text.
    EXPECT_EQ(one("SELECT provider_id || '|' || overview || '|' || genres_json || '|' || extra_json FROM "
                  "media_metadata"),
              "603|Città|[\"Drama\"]|{\"imdb_id\": \"tt1\", \"title\": \"Nuovo\", \"tvdb_id\": \"\"}");
    // The tmdb id comes from provider_id and the imdb id from extra. The empty tvdb_id makes no
    // row.
    EXPECT_EQ(
        one("SELECT group_concat(provider || '=' || provider_id, ' ') FROM (SELECT * FROM media_external_ids "
            "ORDER BY provider)"),
        "imdb=tt1 tmdb=603");
    // Ann's name is trimmed, and her provider defaults to that of the metadata. The blank name is
    // skipped. Bob keeps his own provider and order 9, and his missing role gives two empty
    // fields.
    EXPECT_EQ(one("SELECT group_concat(p.name || ':' || p.provider || ':' || l.role_type || ':' || "
                  "l.role_name || ':' "
                  "|| l.sort_order, ' ') FROM media_item_people l JOIN media_people p ON p.id = l.person_id"),
              "Ann:tmdb:cast:Neo:0 Bob:imdb:::9");
    // Again with an empty profile path: the stored one stays; no second row or link.
    json again = metadata;
    again["people"][0]["profile_path"] = "";
    ASSERT_TRUE(upsert_metadata(m_media, id, "tmdb", again).ok());
    EXPECT_EQ(one("SELECT COUNT(*) || '|' || group_concat(COALESCE(profile_path, '')) FROM media_people "
                  "WHERE name = 'Ann'"),
              "1|/a.jpg");
    // Ann and Bob, one link each, although the metadata was written twice.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_item_people"), "2");
    ASSERT_TRUE(upsert_metadata(m_media, id, "tmdb", json::object()).ok()); // nothing for an empty dictionary

    // The title is already filled, so without the overwrite flag nothing changes and the call
    // returns false.
    EXPECT_FALSE(*merge_metadata_extra(m_media, id, "tmdb", {{"title", "Other"}}));
    // An empty stored value counts as free: tvdb_id was "" and becomes 5. The new key is added and
    // the null one is ignored, as the stored text below shows.
    EXPECT_TRUE(*merge_metadata_extra(
        m_media, id, "tmdb", {{"tvdb_id", "5"}, {"theme_audio_url", "http://t"}, {"x", nullptr}}));
    // The last argument allows a filled value to be replaced.
    EXPECT_TRUE(*merge_metadata_extra(m_media, id, "tmdb", {{"title", "Other"}}, true));
    // There is no nfo metadata for this item to merge into. The blank provider on the next line is
    // refused as well.
    EXPECT_FALSE(*merge_metadata_extra(m_media, id, "nfo", {{"a", "b"}}));
    EXPECT_FALSE(*merge_metadata_extra(m_media, id, " ", {{"a", "b"}}));
    EXPECT_EQ(one("SELECT extra_json FROM media_metadata"),
              "{\"imdb_id\": \"tt1\", \"theme_audio_url\": \"http://t\", \"title\": \"Other\", \"tvdb_id\": "
              "\"5\"}");

    // The title comes from extra and fills the sort and original titles too; the year is the start
    // of the release date, 1999-03-31.
    ASSERT_TRUE(update_item_from_metadata(m_media, id, metadata).ok());
    EXPECT_EQ(one("SELECT title || '|' || sort_title || '|' || original_title || '|' || year FROM "
                  "media_items WHERE id = " +
                  i),
              "Nuovo|Nuovo|Nuovo|1999");
    // A date without a year and metadata without a title leave the stored values alone.
    ASSERT_TRUE(update_item_from_metadata(m_media, id, {{"release_date", "n/a"}, {"overview", "x"}}).ok());
    EXPECT_EQ(one("SELECT title || '|' || year FROM media_items WHERE id = " + i), "Nuovo|1999");

    // Title and provider id are padded, to show which fields are trimmed on the way in.
    ManualCorrection manual;
    manual.title = "  Giusto ";
    manual.year = 2001;
    manual.provider_id = " 77 ";
    manual.genres = {"Azione"};
    manual.extra = {{"note", "mano"}};
    ASSERT_TRUE(update_media_item_manual(m_media, id, manual).ok());
    EXPECT_EQ(one("SELECT title || '|' || original_title || '|' || sort_title || '|' || year FROM "
                  "media_items WHERE id = " +
                  i),
              "Giusto|Giusto|Giusto|2001");
    // The correction writes its id under two providers: under manual as typed, with its spaces,
    // and under tmdb trimmed, where 77 replaces 603. The imdb id is untouched.
    EXPECT_EQ(
        one("SELECT group_concat(provider || '=' || provider_id, ' ') FROM (SELECT * FROM media_external_ids "
            "ORDER BY provider)"),
        "imdb=tt1 manual= 77  tmdb=77");
    // The corrected title is added to the extra fields beside the note.
    EXPECT_EQ(one("SELECT extra_json FROM media_metadata WHERE provider = 'manual'"),
              "{\"note\": \"mano\", \"title\": \"Giusto\"}");

    // Both metadata rows are listed, the scraped and the manual one. No image was registered, so
    // there is no poster.
    const auto status = media_item_status(m_media, id);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->metadata_providers, (std::set<std::string>{"manual", "tmdb"}));
    EXPECT_TRUE(status->has_tmdb);
    EXPECT_FALSE(status->has_poster);
}

TEST_F(MediaItems, MetadataIsAllOrNothing)
{
    const auto id = upsert({{"type", "movie"}, {"file_channel_id", "-1"}, {"file_message_id", "1"}});
    const json metadata = {{"provider_id", "603"}, {"people", {{{"name", "Ann"}}}}};
    // A failure between the row and its people.
    test::exec(m_media.file(),
               "CREATE TRIGGER fail_people BEFORE INSERT ON media_people BEGIN SELECT RAISE(ABORT, "
               "'injected'); END");
    // Given the database object, the function manages its own transaction and reports the failure
    // as a result.
    const auto failed = upsert_metadata(m_media, id, "tmdb", metadata);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("injected"), std::string::npos) << failed.error().message;
    // The metadata row and the external id are gone along with the people.
    EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM media_metadata) || '|' || (SELECT COUNT(*) FROM "
                  "media_external_ids)"),
              "0|0");

    // On the caller's connection the rows join the caller's transaction, and a failure takes back only its
    // own rows.
    auto conn = m_media.connect_media_db();
    ASSERT_TRUE(conn.ok());
    auto& db = **conn;
    // IMMEDIATE takes the write lock at the start instead of at the first write.
    db.exec("BEGIN IMMEDIATE");
    set_media_item_parent(db, id, std::nullopt);
    db.exec("UPDATE media_items SET title = 'in the caller' WHERE id = " + std::to_string(id));
    // On a caller's connection the failure arrives as an exception. The transaction must still be
    // open afterwards, or the COMMIT below would itself fail and the title change would be lost.
    EXPECT_THROW(upsert_metadata(db, id, "tmdb", metadata), SQLite::Exception);
    db.exec("COMMIT");
    EXPECT_EQ(one("SELECT title FROM media_items"), "in the caller");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata"), "0");

    // Done after the COMMIT: this statement writes too, and an open write transaction on db would
    // block it.
    test::exec(m_media.file(), "DROP TRIGGER fail_people");
    // The same call now succeeds, and the caller rolls back. Had the function committed by itself,
    // the metadata row would remain.
    db.exec("BEGIN IMMEDIATE");
    upsert_metadata(db, id, "tmdb", metadata);
    db.exec("ROLLBACK");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata"), "0"); // nothing committed behind the caller
    db.exec("BEGIN IMMEDIATE");
    upsert_metadata(db, id, "tmdb", metadata);
    db.exec("COMMIT");
    // With the caller's COMMIT, the metadata and the link to Ann are both stored.
    EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM media_metadata) || '|' || (SELECT COUNT(*) FROM "
                  "media_item_people)"),
              "1|1");
}

TEST_F(MediaItems, ImageStatusOfSelectedRows)
{
    const auto id = upsert({{"type", "movie"}, {"file_channel_id", "-1"}, {"file_message_id", "1"}});
    const std::string i = std::to_string(id);
    // The poster's type and status are in mixed case and must still be recognised. The selected
    // backdrop has an address and no path. The third row is an uploaded backdrop that is not
    // selected.
    test::exec(m_media.file(),
               "INSERT INTO media_images (item_id, type, local_path, url_original, upload_status, selected, "
               "created_at) "
               "VALUES (" +
                   i + ", 'POSTER', '/p.jpg', '', 'Uploaded', 1, 'x'), (" + i +
                   ", 'backdrop', '', 'http://b', 'pending', 1, 'x'), (" + i +
                   ", 'backdrop', '/old.jpg', '', 'uploaded', 0, 'x')");
    const auto status = media_item_status(m_media, id);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->has_poster);
    EXPECT_TRUE(status->poster_uploaded);
    // An address alone is enough to have a backdrop.
    EXPECT_TRUE(status->has_backdrop);
    // The selected backdrop is pending; the uploaded one does not count because it is not
    // selected.
    EXPECT_FALSE(status->backdrop_uploaded);
    EXPECT_FALSE(status->has_tmdb);
}

TEST_F(MediaItems, SeriesKeysAndVirtualItems)
{
    // Titles are lowercased, Cyrillic included, accents and apostrophes go, and repeated spaces
    // become one: "L'Été" gives "lete". Without a year the bar stays, so "lost|" and "lost|2004"
    // are different series.
    const struct
    {
        const char* title;
        std::optional<int> year;
        const char* key;
    } cases[] = {
        {"Lost", 2004, "lost|2004"},
        {"Lost", std::nullopt, "lost|"},
        {"L'Été", 2019, "lete|2019"},
        {"Война  и мир", 2004, "война и мир|2004"},
    };

    for (const auto& c : cases)
        EXPECT_EQ(media_series_key(c.title, c.year), c.key) << c.title;
    // The season number is padded to two digits: 1 gives s01 and 12 gives s12.
    EXPECT_EQ(media_season_key("lost|2004", 1), "lost|2004|s01");
    EXPECT_EQ(media_season_key("lost|2004", 12), "lost|2004|s12");
    // The fallbacks in order: the series title, then the item's title, then the file name without
    // its extension and with dots turned into spaces.
    EXPECT_EQ(media_series_title(std::string_view("Lost"), "Pilot", "x.mkv"), "Lost");
    EXPECT_EQ(media_series_title(std::nullopt, "Pilot", "x.mkv"), "Pilot");
    EXPECT_EQ(media_series_title(std::nullopt, "", "Night.Train.mkv"), "Night Train");
    // sha256("lost|2004") begins 5d7c...: the first 18 hex digits name the item.
    const auto message = virtual_series_message_id("lost|2004");
    // The length is fixed by the prefix and the 18 digits, 7 + 18 = 25, however long the series
    // key is.
    ASSERT_EQ(message.size(), std::string("series:").size() + 18);
    EXPECT_TRUE(message.starts_with("series:"));
    EXPECT_EQ(virtual_season_message_id("lost|2004|s01").substr(0, 7), "season:");

    // The anchor carries the folder id and path that the virtual item takes over.
    const FolderAnchor anchor{"lost", "Cartella Radice / Serie / Lost"};
    const auto series = upsert(virtual_series_item("lost|2004", "Lost", 2004, anchor));
    EXPECT_EQ(upsert(virtual_series_item("lost|2004", "Lost", 2004, anchor)), series); // a rescan updates it
    // The series must be stored first, since the season takes its id as parent.
    const auto season = upsert(virtual_season_item("lost|2004", "Lost", 1, 2004, series, {"s1", "P / S1"}));
    // The season's display title is just its number, while the sort title starts with the series
    // so that seasons sort beside it. The hash holds the readable key after its prefix, unlike the
    // message id, which has the digest.
    EXPECT_EQ(one("SELECT type || '|' || title || '|' || sort_title || '|' || file_channel_id || '|' || hash "
                  "|| '|' "
                  "|| parent_id || '|' || season_number || '|' || folder_id FROM media_items WHERE id = " +
                  std::to_string(season)),
              "season|Stagione 1|Lost S01|qvmulti|season:lost|2004|s01|" + std::to_string(series) + "|1|s1");
    // A virtual series has no file behind it: its size is 0 and its path is that of the folder.
    EXPECT_EQ(one("SELECT type || '|' || sort_title || '|' || hash || '|' || size || '|' || path FROM "
                  "media_items WHERE id = " +
                  std::to_string(series)),
              "series|Lost|series:lost|2004|0|Cartella Radice / Serie / Lost");
}

} // namespace
} // namespace qv::storage::media
