/*
 * Turns hand-built phone backup messages into folder, file and catalogue rows and checks the
 * result against a real SQLite database in a temporary folder. Captions go through parse_caption
 * first, and the parsed form then drives the folder path, the file values, the catalogue row and
 * the collections. Tests that need a folder call place(), which creates the path and then
 * registers the device with its root id, so a later call can find the same root. Values are read
 * back with plain SQL, so the column names and stored formats are part of what is checked. The
 * naming, path and caption rewriting tests need no rows at all.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "smartphone/device_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"
#include "support/temp_data_root.h"

namespace qv::smartphone {
namespace {

namespace ix = storage::index;
// Handed in as the current time for device, catalogue and collection rows. It is later than the
// 1'700'000'000 that the messages carry, so the two times cannot be mistaken for each other.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kPeer = "777";

// Puts the tag line first, as in the captions of real backups; callers add only the lines that
// matter to their case.
std::string media_caption(const std::string& body)
{
    return "Quiverly-Media: 1\n" + body;
}

// Only the "y" size has the largest byte count, 250'000, and it stands between a smaller and an
// empty one. Code that simply took the first or the last size would therefore give 1200 or 0.
mtproto::Message
photo_message(mtproto::MessageId id, const std::string& caption, std::int64_t photo_id = 9001)
{
    mtproto::Message m;
    m.id = id;
    m.text.text = caption;
    m.date = std::chrono::system_clock::from_time_t(1'700'000'000);
    mtproto::Photo photo;
    photo.id = photo_id;
    photo.sizes = {{"s", 90, 90, 1200}, {"y", 1280, 960, 250'000}, {"i", 0, 0, 0}};
    m.media = photo;
    return m;
}

// The attribute is the file name carried by the document itself, as opposed to the fileName line
// of the caption. Tests set the two differently to see which one wins. The document id is 5005 on
// each call, so only the message id tells two such messages apart.
mtproto::Message document_message(mtproto::MessageId id,
                                  const std::string& caption,
                                  const std::string& attribute,
                                  std::int64_t size = 4096)
{
    mtproto::Message m;
    m.id = id;
    m.text.text = caption;
    m.date = std::chrono::system_clock::from_time_t(1'700'000'000);
    mtproto::Document document;
    document.id = 5005;
    document.size = size;
    document.attributes.file_name = attribute;
    m.media = document;
    return m;
}

class SmartphoneRows : public ::testing::Test
{
protected:
    // The order matters: the base tables come first, then the smartphone schema, and only then the
    // connection the tests share. ASSERT ends the set-up at the first failure, so db is not taken
    // from a failed result.
    void SetUp() override
    {
        path = root / "database.db";
        ASSERT_TRUE(ix::create_tables(path).ok());
        ASSERT_TRUE(ix::ensure_smartphone_import_schema(path).ok());
        auto opened = ix::smartphone_connect(path);
        ASSERT_TRUE(opened.ok());
        db = std::move(opened).value();
    }

    // Registration has to follow ensure_device_path, because it stores the root id that call
    // returned. The next place() for the same device relies on it to reach the root even after a
    // rename. The caption passed in holds only the lines after the device id.
    DevicePath place(const std::string& caption,
                     const std::string& device = "a1b2c3d4e5f6x",
                     const std::string& name = "Pixel")
    {
        const auto parsed = storage::parse_caption(media_caption("Device ID: " + device + "\n" + caption));
        auto out = ensure_device_path(*db, ix::kRootFolderId, parsed, device, name, touched, system_clock());
        ix::register_smartphone_device(*db, device, name, 0, out.device_root_id, kNow);
        return out;
    }

    std::string column(const std::string& sql, const std::string& arg)
    {
        SQLite::Statement q(*db, sql);
        q.bind(1, arg);
        return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
    }

    test::TempDataRoot root;
    std::filesystem::path path;
    std::unique_ptr<storage::sqlite::Database> db;
    // Shared by all the calls of one test, so it gathers the ids of folders touched by each of
    // them.
    TouchedFolders touched;
};

TEST_F(SmartphoneRows, NamespacesAndFolderNames)
{
    // The id loses its dashes and the space in the name becomes an underscore: "12-34-56" with "My
    // Phone" gives "My_Phone_123456". An id of dashes alone leaves nothing, so "device" takes its
    // place, and a long id is cut to its first 12 characters.
    EXPECT_EQ(telegram_device_namespace("12-34-56", "My Phone"), "My_Phone_123456");
    EXPECT_EQ(telegram_device_namespace("--", ""), "Android_device");
    EXPECT_EQ(telegram_device_namespace("a1b2c3d4e5f6g7h8", ""), "Android_a1b2c3d4e5f6");
    EXPECT_EQ(device_folder_name(""), "Android");
    EXPECT_EQ(device_folder_name("Pixel: 7"), "Pixel 7");
}

TEST_F(SmartphoneRows, PathFormsGiveTheFoldersBelowTheDeviceRoot)
{
    struct Case
    {
        std::string caption;
        std::vector<std::string> folders;
    };

    // The first three cases drop the media folder, the phone folder below it and the file name.
    // The match ignores case but the result keeps the caption's own case, and the phone folder
    // goes even when it names another phone. In the fourth the Original Path line wins over a path
    // outside the media folder. The last two show that ".." is dropped, not resolved, so "a"
    // stays, and that backslashes separate like slashes, with empty parts and outer spaces
    // removed.
    const std::vector<Case> cases = {
        {"fileName: IMG_1.jpg\npath: Quiverly Media/Pixel_7_a1b2c3d4e5f6/DCIM/Camera/IMG_1.jpg",
         {"DCIM", "Camera"}},
        {"fileName: IMG_1.jpg\npath: quiverly media/pixel_7_a1b2c3d4e5f6/dcim/camera/img_1.jpg",
         {"dcim", "camera"}},
        {"fileName: IMG_1.jpg\npath: Quiverly Media/Other_Phone_zz/DCIM/IMG_1.jpg", {"DCIM"}},
        {"fileName: IMG_1.jpg\npath: Elsewhere/x/IMG_1.jpg\nOriginal Path: DCIM/Camera", {"DCIM", "Camera"}},
        {"fileName: IMG_1.jpg\npath: Holidays/2024/IMG_1.jpg", {"Holidays", "2024"}},
        {"path: a/../b/./c", {"a", "b", "c"}},
        {"path: a\\\\b\\\\ c ", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        const auto parsed = storage::parse_caption(media_caption("Device ID: a1b2c3d4e5f6\n" + c.caption));
        EXPECT_EQ(relative_segments(parsed, "a1b2c3d4e5f6", "Pixel 7"), c.folders) << c.caption;
    }
    // A hundred short segments go in and 80 come out, which bounds how deep a caption can make the
    // folder tree.
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "d" + std::to_string(i) + "/";
    EXPECT_EQ(safe_path_segments(deep).size(), 80u);
}

TEST_F(SmartphoneRows, PhotoAndDocumentNamesAndExtensions)
{
    // This caption has no fileName line, so the names below must come from the media alone.
    const auto none = storage::parse_caption(media_caption("Device ID: p1"));
    const auto photo = message_values(photo_message(10, ""), none);
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->file_name, "photo_9001.jpg");
    EXPECT_EQ(photo->file_id, "9001");
    EXPECT_EQ(photo->type, "photo");
    EXPECT_EQ(photo->ext, "jpg");
    // The size of the largest photo variant, not the sum of the three.
    EXPECT_EQ(photo->peso, 250'000);
    EXPECT_EQ(photo->date, "2023-11-14 22:13:20");

    // With neither a caption name nor an attribute, the name is built from the document id and no
    // extension is invented.
    const auto bare = message_values(document_message(11, "", ""), none);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->file_name, "file_5005");
    EXPECT_EQ(bare->ext, "");
    EXPECT_EQ(bare->type, "document");
    EXPECT_EQ(bare->peso, 4096);

    // The two sources are split here: the caption decides the name, IMG.HEIC, while the document's
    // own attribute decides the extension, jpg.
    const auto heic = storage::parse_caption(media_caption("Device ID: p1\nfileName: IMG.HEIC"));
    const auto named = message_values(document_message(12, "", "IMG.jpg"), heic);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->file_name, "IMG.HEIC");
    EXPECT_EQ(named->ext, "jpg");

    // Folders in front of the name and dots behind it are removed, so "sub/dir/Clip.MOV..."
    // becomes "Clip.MOV". As the attribute is empty, the extension comes from that cleaned name,
    // in lower case.
    const auto dotted = storage::parse_caption(media_caption("Device ID: p1\nfileName: sub/dir/Clip.MOV..."));
    EXPECT_EQ(message_values(document_message(13, "", ""), dotted)->file_name, "Clip.MOV");
    EXPECT_EQ(message_values(document_message(13, "", ""), dotted)->ext, "mov");

    // A message without media has nothing to file, and the empty optional says so; callers have to
    // check it before reading the values.
    mtproto::Message text;
    text.id = 14;
    EXPECT_FALSE(message_values(text, none).has_value());
}

TEST_F(SmartphoneRows, TheDeviceRootIsFoundByIdAfterARenameAndAMoveAndAgainByNameOnceTrashed)
{
    const auto first = place("path: DCIM/IMG_1.jpg\nfileName: IMG_1.jpg");
    // Two folders are new: the phone's root "Pixel" and "DCIM" below it.
    EXPECT_EQ(first.folders_created, 2);
    EXPECT_EQ(column("SELECT name FROM folders WHERE id = ?", first.device_root_id), "Pixel");
    EXPECT_TRUE(touched.contains(first.device_root_id));
    EXPECT_EQ(column("SELECT path FROM folders WHERE id = ?", first.target_folder_id), "/Pixel/DCIM");

    const auto [elsewhere, made] = get_or_create_folder(*db, "", "Archive", touched, system_clock());
    ASSERT_TRUE(made);
    // The rename and the move are written straight into the table, as a person's change would
    // leave it. The device still reports "Pixel", so a lookup by name or by place would miss this
    // folder and build a second tree.
    db->exec("UPDATE folders SET name = 'My phone', parent_folders = '" + elsewhere + "' WHERE id = '" +
             first.device_root_id + "'");
    const auto again = place("path: DCIM/IMG_2.jpg\nfileName: IMG_2.jpg");
    EXPECT_EQ(again.device_root_id, first.device_root_id);
    EXPECT_EQ(again.target_folder_id, first.target_folder_id);
    EXPECT_EQ(again.folders_created, 0);

    // Only the root's status changes. The stored root id now points to a deleted folder and may
    // not be used again. The name "Pixel" is free at the top level because the old root was
    // renamed and moved, so the new root gets it without a suffix.
    db->exec("UPDATE folders SET status = 'deleted' WHERE id = '" + first.device_root_id + "'");
    const auto fresh = place("path: DCIM/IMG_3.jpg\nfileName: IMG_3.jpg");
    EXPECT_NE(fresh.device_root_id, first.device_root_id);
    EXPECT_EQ(column("SELECT name FROM folders WHERE id = ?", fresh.device_root_id), "Pixel");
}

TEST_F(SmartphoneRows, AFolderOfTheSameNameGivesUniqueNamesWithTheIdAndThenANumber)
{
    (void)get_or_create_folder(*db, "", "Pixel", touched, system_clock()); // the user's own folder
    // The existing "Pixel" folder belongs to no device, so it is not adopted as the root. The
    // suffix is the first 8 characters of the device id.
    const auto a = place("fileName: x.jpg", "a1b2c3d4e5f6x");
    EXPECT_EQ(column("SELECT name FROM folders WHERE id = ?", a.device_root_id), "Pixel (a1b2c3d4)");
    // Another phone of the same name whose id starts alike: its root is taken, so " 2".
    const auto b = place("fileName: y.jpg", "a1b2-c3d4-zz");
    EXPECT_EQ(column("SELECT name FROM folders WHERE id = ?", b.device_root_id), "Pixel (a1b2c3d4) 2");
    // Found through its registered id. Choosing a name afresh would find " 2" taken as well and
    // make another root on each import.
    const auto b_again = place("fileName: z.jpg", "a1b2-c3d4-zz");
    EXPECT_EQ(b_again.device_root_id, b.device_root_id);
    EXPECT_EQ(place("fileName: w.jpg", "a1b2c3d4e5f6x").device_root_id, a.device_root_id);
}

TEST_F(SmartphoneRows, WithEncryptionTheThreeIdsAreTokensTheRestPlainAndTheyAreStillFound)
{
    auto keys = ix::IdentifierKeys::from_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    ASSERT_TRUE(keys.ok());
    // The hash is given in upper case on purpose; it is read back in lower case below.
    const std::string caption = media_caption(
        "Device ID: p1\nfileName: IMG_9.jpg\npath: DCIM/IMG_9.jpg\nSHA256: " + std::string(64, 'A'));
    const auto parsed = storage::parse_caption(caption);
    const auto message = photo_message(42, caption);
    const auto values = message_values(message, parsed);
    ASSERT_TRUE(values.has_value());
    const auto where = place("path: DCIM/IMG_9.jpg\nfileName: IMG_9.jpg", "p1");
    // The return value tells whether a row was written. The second call must recognise the pair of
    // peer and message although both ids are stored as tokens.
    EXPECT_TRUE(insert_file_row(*db, *keys, kPeer, message, parsed, where.target_folder_id, *values));
    EXPECT_FALSE(insert_file_row(*db, *keys, kPeer, message, parsed, where.target_folder_id, *values))
        << "a second insert of the same pair changes nothing";
    // The window count puts the total number of rows beside the first row, so a single step proves
    // both the content and that there is no second row.
    SQLite::Statement q(
        *db,
        "SELECT message_id, channel_id, file_id, file_name, caption, parent_id, type, ext, sha256,"
        " additional_info, count(*) OVER () FROM files");
    ASSERT_TRUE(q.executeStep());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(q.getColumn(i).getString().starts_with("gAAAA")) << i;
    EXPECT_EQ(q.getColumn(3).getString(), "IMG_9.jpg");
    EXPECT_EQ(q.getColumn(4).getString(), caption);
    EXPECT_EQ(q.getColumn(5).getString(), where.target_folder_id);
    EXPECT_EQ(q.getColumn(6).getString(), "photo");
    EXPECT_EQ(q.getColumn(7).getString(), "jpg");
    EXPECT_EQ(q.getColumn(8).getString(), std::string(64, 'a'));
    const auto info = nlohmann::json::parse(q.getColumn(9).getString());
    EXPECT_EQ(info["quiverly_media"]["import_source"], "smartphone");
    EXPECT_EQ(info["quiverly_media"]["peer_id"], kPeer);
    EXPECT_EQ(q.getColumn(10).getInt(), 1);
    // The stored tokens have to lead back to the number 42, and only for the peer they were
    // written under: "778" finds nothing.
    EXPECT_EQ(existing_message_ids(*db, *keys, kPeer), std::set<std::int64_t>{42});
    EXPECT_TRUE(existing_message_ids(*db, *keys, "778").empty());
}

TEST_F(SmartphoneRows, TheThreePartsOfOneItemAreThreeRowsInOneFolderWithTheirOwnHashesAndCatalogueRows)
{
    std::string folder;
    for (int part = 1; part <= 3; ++part) {
        // Each part gets its own hash of one repeated digit, 64 times "1", "2" or "3", so a hash
        // stored with the wrong part shows up at once.
        const std::string caption = media_caption(
            "Device ID: p1\nfileName: Movie.mp4\npath: Videos/Movie.mp4\npart: " + std::to_string(part) +
            "/3\nMultipart: mp-1\nPart SHA256: " + std::string(64, static_cast<char>('0' + part)));
        const auto parsed = storage::parse_caption(caption);
        const auto message = document_message(100 + part, caption, "Movie.mp4.part");
        // The first pass creates the folder and the later ones must find it again; otherwise the
        // parts of one item would be scattered.
        const auto where = place("path: Videos/Movie.mp4\nfileName: Movie.mp4", "p1");
        if (folder.empty())
            folder = where.target_folder_id;
        EXPECT_EQ(where.target_folder_id, folder);
        // All three documents share the id 5005 and the name Movie.mp4, yet each insert must
        // succeed: the message id makes the row unique, not the file. The name comes from the
        // caption, not from the ".part" attribute.
        ASSERT_TRUE(insert_file_row(*db,
                                    ix::IdentifierKeys::off(),
                                    kPeer,
                                    message,
                                    parsed,
                                    folder,
                                    *message_values(message, parsed)));
        upsert_catalog_message(*db, kPeer, message, parsed, "imported", kNow);
    }
    // The ids 101 to 103 have the same number of digits, so they sort in part order whether they
    // are compared as text or as numbers.
    SQLite::Statement files(*db,
                            "SELECT file_name, sha256 FROM files WHERE parent_id = ? ORDER BY message_id");
    files.bind(1, folder);
    for (int part = 1; part <= 3; ++part) {
        ASSERT_TRUE(files.executeStep());
        EXPECT_EQ(files.getColumn(0).getString(), "Movie.mp4");
        EXPECT_EQ(files.getColumn(1).getString(), std::string(64, static_cast<char>('0' + part)));
    }
    EXPECT_FALSE(files.executeStep());
    SQLite::Statement catalog(
        *db,
        "SELECT part_index, part_total, multipart_id, status FROM smartphone_import_catalog"
        " ORDER BY message_id");
    for (int part = 1; part <= 3; ++part) {
        ASSERT_TRUE(catalog.executeStep());
        EXPECT_EQ(catalog.getColumn(0).getInt(), part);
        EXPECT_EQ(catalog.getColumn(1).getInt(), 3);
        EXPECT_EQ(catalog.getColumn(2).getString(), "mp-1");
        EXPECT_EQ(catalog.getColumn(3).getString(), "imported");
    }
}

TEST_F(SmartphoneRows, AnImportedCatalogueRowStaysImportedAndCollectionsAreRecorded)
{
    const std::string caption =
        media_caption("Device ID: p1\nfileName: a.jpg\nAlbum ID: al1\nAlbum Name: Camera\nCollection ID: c9\n"
                      "Collection Type: Favourites");
    const auto parsed = storage::parse_caption(caption);
    const auto message = photo_message(7, caption);
    upsert_catalog_message(*db, kPeer, message, parsed, "imported", kNow);
    // A later sighting of the same message may not take the status back from "imported" to
    // "remote".
    upsert_catalog_message(*db, kPeer, message, parsed, "remote", kNow);
    EXPECT_EQ(column("SELECT status FROM smartphone_import_catalog WHERE message_id = ?", "7"), "imported");
    // The type is put in lower case, and a collection without a name uses its id as the name:
    // "Favourites" with "c9" gives favourites, c9, c9.
    EXPECT_EQ(collection_descriptors(parsed),
              (std::vector<CollectionDescriptor>{{"album", "al1", "Camera"}, {"favourites", "c9", "c9"}}));
    EXPECT_EQ(record_collections(*db, "p1", ix::smartphone_message_key(kPeer, "7"), parsed, kNow), 2);
}

TEST_F(SmartphoneRows, CaptionUpdatesChangeOnlyTheNameAndPathLines)
{
    const std::vector<std::string> parts = {
        media_caption("Device ID: p1\nfileName: a.mp4\npath: V/a.mp4\npart: 1/2"),
        media_caption("Device ID: p1\nfileName: a.mp4\npath: V/a.mp4\npart: 2/2"),
    };
    // The results keep the order of the captions given, so index 1 is still part 2 of 2. The
    // device id and the part line must survive the rewrite, since the rows are built from them. An
    // empty file name is refused.
    const auto rebuilt = build_smartphone_caption_updates(parts, "b.mp4", "W/b.mp4");
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    ASSERT_EQ(rebuilt->size(), 2u);
    const auto second = storage::parse_caption((*rebuilt)[1]);
    EXPECT_EQ(second.file_name, "b.mp4");
    EXPECT_EQ(second.path, "W/b.mp4");
    EXPECT_EQ(second.part_index, 2);
    EXPECT_EQ(second.value("device_id"), "p1");
    EXPECT_FALSE(build_smartphone_caption_updates(parts, "", "W/b.mp4").ok());
}

} // namespace
} // namespace qv::smartphone
