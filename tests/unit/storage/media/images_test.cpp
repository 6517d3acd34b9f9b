// The image store: registering images found on disk or at an address, images already in the drive, the
// series artwork an episode shares and the pruning of duplicate series artwork.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/images.h"
#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::json;

// Runs the image store against a media database of its own and checks the outcome mostly by
// reading the image and task tables with plain SQL. SetUp leaves one series library holding one
// episode; tests add further episodes with item() and register artwork with image(). From there
// the tests follow an image through its states: registered as local or remote, waiting for upload,
// marked uploaded or failed, recognised on a later scan, and pruned when episodes of one series
// hold the same artwork. The state they share is the fixture's database file, so the order of
// calls inside a test decides which row a later registration meets.
class ImageStore : public ::testing::Test
{
protected:
    // The steps depend on one another: the library needs the schema and the item needs the
    // library's id. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        LibraryFields fields;
        fields.name = "Serie";
        fields.type = "series";
        fields.root_folder_id = "serie";
        m_library = *add_library(m_media, fields);
        // Message 1 with the key "lost|2004": the prune test adds messages 2 and 3 under the same
        // key to form one series.
        m_item = item("1", "lost|2004");
    }

    // The channel is fixed, so the message number alone tells one episode from another within the
    // library; calling twice with the same number would update the first row and return its id.
    std::int64_t item(const std::string& message, const std::string& series_key = {})
    {
        const json row{{"type", "episode"},
                       {"title", "Episodio " + message},
                       {"file_channel_id", "-1001"},
                       {"file_message_id", message},
                       {"series_key", series_key}};
        return *upsert_media_item(m_media, m_library, row);
    }

    // Registrations are written as positional braces: type, local path, provider, address, desired
    // file name, source type. An empty string leaves that part out. A failed assertion returns
    // from this helper, not from the test that called it.
    void image(std::int64_t item_id, ImageRegistration registration)
    {
        ASSERT_TRUE(upsert_image(m_media, item_id, registration).ok());
    }

    // The argument is an SQL expression, usually columns joined with ||. In SQLite a NULL operand
    // makes the whole result NULL, so a matching text also proves that none of the joined columns
    // is NULL.
    std::vector<std::string> rows(const std::string& columns)
    {
        return test::strings(m_media.file(), "SELECT " + columns + " FROM media_images ORDER BY id");
    }
    std::string one(const std::string& sql) { return test::scalar(m_media.file(), sql); }

    // Declared before the database because members are built in this order and the database path
    // is made from the root.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::int64_t m_library = 0;
    std::int64_t m_item = 0;
};

TEST_F(ImageStore, LocalAndRemoteImagesAreRegisteredAsTheirSourceSays)
{
    image(m_item, {"poster", "", "tmdb", "", "", ""}); // neither path nor address: nothing
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images"), "0");
    // An address without a local path leaves nothing to upload, so the row starts as remote_url
    // and uploaded.
    image(m_item, {"poster", "", "tmdb", "http://x/p.jpg", "Lost-poster.jpg", ""});
    image(m_item, {"backdrop", "/cache/b.jpg", "local", "", "Lost-backdrop.jpg", ""});
    // This one has both a path and an address. The explicit source type decides, so it counts as
    // remote and gets no upload task.
    image(m_item, {"logo", "/cache/l.png", "tmdb", "http://x/l.png", "", "remote_url"});
    EXPECT_EQ(rows("type || '|' || source_type || '|' || upload_status || '|' || selected || '|' || cache_key"),
              (std::vector<std::string>{"poster|remote_url|uploaded|1|c00a9f414f3419739e4c78559688c98128e549be",
                                        "backdrop|local|pending|1|" + image_cache_key("backdrop", "", "/cache/b.jpg"),
                                        "logo|remote_url|uploaded|1|" + image_cache_key("logo", "http://x/l.png", "")}));
    // With an address present the path does not enter the key: the result equals the key of the
    // poster row above, which was registered without a path.
    EXPECT_EQ(image_cache_key("poster", "http://x/p.jpg", "/ignored"), "c00a9f414f3419739e4c78559688c98128e549be");
    // Only the local image waits for its upload.
    EXPECT_EQ(test::strings(m_media.file(),
                            "SELECT json_extract(payload_json, '$.type') || '|' || json_extract(payload_json, "
                            "'$.local_path') || '|' || priority || '|' || library_id FROM media_pending_tasks WHERE "
                            "task_type = 'sync_image'"),
              (std::vector<std::string>{"backdrop|/cache/b.jpg|50|" + std::to_string(m_library)}));
}

TEST_F(ImageStore, ARegistrationOfTheSameImageUpdatesItsRow)
{
    image(m_item, {"poster", "", "tmdb", "http://x/p.jpg", "Lost-poster.jpg", ""});
    // The same desired name under the same provider: the download arrived, the row now has its file.
    image(m_item, {"poster", "/cache/p.jpg", "tmdb", "http://x/p.jpg", "Lost-poster.jpg", ""});
    // One row comes back, not two. The new local path turned a finished remote image into a local
    // one that still has to be uploaded.
    EXPECT_EQ(rows("local_path || '|' || source_type || '|' || upload_status"),
              (std::vector<std::string>{"/cache/p.jpg|local|pending"}));
    // Another provider makes a row of its own.
    image(m_item, {"poster", "", "tmdb-series", "http://x/p.jpg", "", ""});
    // Item, type and address are the same as before; the provider alone separates the two rows.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images"), "2");
    // An image already in the drive stays uploaded when its local file is registered again.
    test::exec(m_media.file(),
               "UPDATE media_images SET upload_status = 'uploaded', filemanager_message_id = '77' WHERE provider = "
               "'tmdb'");
    // Neither the path nor the name matches the stored row, yet it is the one updated. Unlike the
    // remote row above, which went back to pending, this one already has its drive message 77, so
    // the new path does not queue it again.
    image(m_item, {"poster", "/cache/p2.jpg", "tmdb", "http://x/p.jpg", "", ""});
    EXPECT_EQ(one("SELECT local_path || '|' || upload_status FROM media_images WHERE provider = 'tmdb'"),
              "/cache/p2.jpg|uploaded");
}

TEST_F(ImageStore, AnImageInTheDriveIsRecordedOnceAndUpdatedByItsMessageOrName)
{
    // The second call repeats message 55 under another provider and the third brings message 56
    // under the same name. Both land on the first row, which ends with message 56 and the provider
    // used when the caller gives none.
    ASSERT_TRUE(register_existing_image_file(m_media, m_item, "thumb", "-1001", "55", "Ep-thumb.jpg").ok());
    ASSERT_TRUE(register_existing_image_file(m_media, m_item, "thumb", "-1001", "55", "Ep-thumb.jpg", "quiverly-cover").ok());
    ASSERT_TRUE(register_existing_image_file(m_media, m_item, "thumb", "-1001", "56", "Ep-thumb.jpg").ok());
    // The message number is written to both message columns, and the row is selected and uploaded
    // from the start.
    EXPECT_EQ(rows("type || '|' || provider || '|' || filemanager_message_id || '|' || telegram_message_id || '|' || "
                   "upload_status || '|' || selected"),
              (std::vector<std::string>{"thumb|quiverly|56|56|uploaded|1"}));
    // Another type on the same item gets its own row.
    ASSERT_TRUE(register_existing_image_file(m_media, m_item, "poster", "-1001", "57", "Ep-poster.jpg").ok());
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images"), "2");
    // These files are in the drive already, so registering them must not queue an upload.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks"), "0");
}

TEST_F(ImageStore, EpisodesSharingOneSeriesPosterKeepOneAfterThePrune)
{
    // Three episodes now share "lost|2004", while the fourth belongs to another series and must
    // keep its own copy of the same address.
    const auto second = item("2", "lost|2004");
    const auto third = item("3", "lost|2004");
    const auto other_series = item("4", "dark|2017");
    for (const auto id : {m_item, second, third, other_series})
        image(id, {"poster", "", "tmdb-series", "http://x/series-poster.jpg", "Lost-poster.jpg", ""});
    // The provider is TMDB as well, but this is the one backdrop of its series, so there is no
    // duplicate to remove.
    image(second, {"backdrop", "", "tmdb", "http://x/b.jpg", "", ""});
    image(third, {"poster", "", "local", "http://x/local.jpg", "", ""}); // not TMDB art: kept
    test::exec(m_media.file(),
               "UPDATE media_images SET filemanager_message_id = '9' WHERE item_id = " + std::to_string(third) +
                   " AND provider = 'tmdb-series'");

    // Looked up before the prune, while three copies exist. The first episode's row is returned
    // although the third episode's copy is the one with a drive message.
    const auto found = find_series_image(m_media, m_library, "lost|2004", "poster");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found.value());
    EXPECT_EQ(found.value()->item_id, m_item);
    EXPECT_EQ(found.value()->url_original, "http://x/series-poster.jpg");
    // An empty key is a successful lookup without a result, as is a known series that has no image
    // of the requested type.
    EXPECT_FALSE(find_series_image(m_media, m_library, "", "poster").value());
    EXPECT_FALSE(find_series_image(m_media, m_library, "lost|2004", "logo").value());

    const auto removed = prune_duplicate_series_images(m_media, m_library);
    ASSERT_TRUE(removed.ok());
    // The series has three TMDB posters. The copy with drive message 9 stays and the other two go:
    // 3 - 1 = 2.
    EXPECT_EQ(*removed, 2);
    // The uploaded one stays for the series; the other series, the backdrop and the local poster too.
    EXPECT_EQ(test::strings(m_media.file(),
                            "SELECT i.file_message_id || '|' || g.type || '|' || g.provider FROM media_images g JOIN "
                            "media_items i ON i.id = g.item_id ORDER BY 1"),
              (std::vector<std::string>{"2|backdrop|tmdb", "3|poster|local", "3|poster|tmdb-series", "4|poster|tmdb-series"}));
    // A second run finds one poster per series and removes nothing, so the prune can be repeated.
    EXPECT_EQ(*prune_duplicate_series_images(m_media, m_library), 0);
}

TEST_F(ImageStore, ThePruneDeletesInBatches)
{
    std::vector<std::int64_t> items;
    // Messages run from 100 to 1099, clear of the fixture's message 1, and the items share one
    // series key.
    for (int i = 0; i < 1000; ++i)
        items.push_back(item(std::to_string(100 + i), "big|"));
    // One raw INSERT for 1000 rows, bypassing registration. Each address is different, so the rows
    // are duplicates by series and type and not by address. None has a drive message, so no copy
    // has precedence for being uploaded.
    std::string sql = "INSERT INTO media_images (item_id, type, provider, url_original, selected, created_at) VALUES ";
    for (std::size_t i = 0; i < items.size(); ++i)
        sql += (i ? ", (" : "(") + std::to_string(items[i]) + ", 'poster', 'tmdb', 'http://x/" + std::to_string(i) +
               ".jpg', 1, 'now')";
    test::exec(m_media.file(), sql);
    // 1000 posters less the one that stays; the count returned is the sum over the batches.
    EXPECT_EQ(*prune_duplicate_series_images(m_media, m_library), 999);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images"), "1");
}

// Three local images form the queue. The test then moves the first to uploaded and the second to
// failed, and finally puts the first back, checking the pending count after these changes.
TEST_F(ImageStore, ThePendingQueueListsMarksAndFindsBySource)
{
    const auto other = item("2");
    image(m_item, {"poster", "/art/a.jpg", "tmdb", "https://img/a.jpg", "", ""});
    image(m_item, {"backdrop", "/art/b.jpg", "tmdb", "", "", ""});
    image(other, {"poster", "/art/c.jpg", "tmdb", "", "", ""});
    image(other, {"poster", "", "tmdb", "https://img/remote.jpg", "", ""}); // remote: never pending
    const auto ids = rows("id");
    // rows() returns text, so ids are parsed back to numbers; at() throws if fewer rows exist than
    // the test expects.
    const auto id = [&](std::size_t i) { return std::stoll(ids.at(i)); };

    ASSERT_EQ(count_pending_images(m_media, m_library).value(), 3);
    // A page of two that leaves out the first image: of the three pending ones, the second and
    // third remain, in id order.
    const auto page = list_pending_images(m_media, m_library, 2, {id(0)}).value();
    ASSERT_EQ(page.size(), 2U);
    EXPECT_EQ(page[0].id, id(1));
    EXPECT_EQ(page[1].id, id(2));
    EXPECT_EQ(page[1].title, "Episodio 2");
    EXPECT_EQ(page[1].file_message_id, "2");
    // A limit of 0 means no limit, so the whole queue comes back.
    EXPECT_EQ(list_pending_images(m_media, m_library, 0, {}).value().size(), 3U);
    EXPECT_EQ(list_pending_images_for_items(m_media, {other}).value().size(), 1U);
    // An empty list of items selects nothing; it does not fall back to the whole queue.
    EXPECT_TRUE(list_pending_images_for_items(m_media, {}).value().empty());

    ASSERT_TRUE(mark_image_uploaded(m_media, id(0), "-1001", "77", "/cache/a.jpg").ok());
    // Joined without separators: 77 twice for the two message columns, then the source type, which
    // moved from local to telegram, the status and the path.
    EXPECT_EQ(one("SELECT telegram_message_id || filemanager_message_id || source_type || upload_status || local_path "
                  "FROM media_images WHERE id = " + ids[0]),
              "7777telegramuploaded/cache/a.jpg");
    const auto by_url = find_uploaded_image_by_source(m_media, m_library, "poster", "https://img/a.jpg", "").value();
    ASSERT_TRUE(by_url);
    EXPECT_EQ(by_url->message_id, "77");
    // With neither address nor path there is nothing to match on, so the result is empty. The next
    // check shows that the type has to match too.
    EXPECT_FALSE(find_uploaded_image_by_source(m_media, m_library, "poster", "", "").value());
    EXPECT_FALSE(find_uploaded_image_by_source(m_media, m_library, "backdrop", "https://img/a.jpg", "").value());

    // The error text is cut to 1000 characters, so 1200 go in and 1000 are stored.
    ASSERT_TRUE(mark_image_failed(m_media, id(1), std::string(1200, 'e')).ok());
    EXPECT_EQ(one("SELECT upload_status || ' ' || LENGTH(upload_error) FROM media_images WHERE id = " + ids[1]),
              "failed 1000");
    EXPECT_EQ(count_pending_images(m_media, m_library).value(), 2); // a failed image waits for the next run

    // An uploaded image without its message goes back to the queue.
    test::exec(m_media.file(), "UPDATE media_images SET filemanager_message_id = NULL WHERE id = " + ids[0]);
    // The return value counts the rows put back: the first image, whose message was just cleared.
    // The queue grows from 2 to 3 again.
    EXPECT_EQ(normalize_image_upload_queue(m_media, m_library).value(), 1);
    EXPECT_EQ(count_pending_images(m_media, m_library).value(), 3);
}

TEST_F(ImageStore, AnUploadedCoverKeepsItsProviderAndSourceWhenFoundAgain)
{
    image(m_item, {"poster", "/cache/p.jpg", "tmdb", "http://x/p.jpg", "Ep-poster.jpg", ""});
    // The table holds a single row here, so the query needs no condition.
    const auto id = std::stoll(one("SELECT id FROM media_images"));
    ASSERT_TRUE(mark_image_uploaded(m_media, id, "-1001", "77", "/cache/p.jpg").ok());
    const std::string uploaded = "poster|tmdb|telegram|77|uploaded";
    const std::string columns =
        "type || '|' || provider || '|' || source_type || '|' || filemanager_message_id || "
        "'|' || upload_status";
    ASSERT_EQ(rows(columns), std::vector<std::string>{uploaded});
    // The next scan finds the same image in the cache, and the uploaded document as a sidecar of the item.
    image(m_item, {"poster", "/cache/p.jpg", "tmdb", "http://x/p.jpg", "Ep-poster.jpg", ""});
    // This call names no provider and would record a new image under the default one. Message 77
    // is already on the row, which therefore keeps tmdb and its telegram source.
    ASSERT_TRUE(register_existing_image_file(m_media, m_item, "poster", "-1001", "77", "Ep-poster.jpg").ok());
    // Comparing the whole list also shows that neither call of the second scan added a row.
    EXPECT_EQ(rows(columns), std::vector<std::string>{uploaded});
}

} // namespace
} // namespace qv::storage::media
