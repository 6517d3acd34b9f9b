// The thumbnail cache filler on the simulated Telegram, over a real database.db and a real worker pool,
// and the encoder it converts with. The batches run on SimTelegram's loop, which is marked as a loop: a
// database open or an image conversion there stops the test (assert_may_block), so every case also shows
// that this work runs on the pool.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QString>

#include "base/blocking_runner.h"
#include "base/crypto/fernet.h"
#include "base/worker_pool.h"
#include "channels/image/thumbnail_encoder.h"
#include "channels/thumbnails/thumbnail_downloader.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace ch = qv::channels;
namespace fs = std::filesystem;
using mtproto::sim::Caller;
using nlohmann::json;

constexpr const char* kOwner = "+390000000001";

QString qt(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

/// A picture of `w` × `h` in `format`, saved as `path` (the format follows the extension).
fs::path write_picture(const fs::path& path, int w, int h, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(w, h, format);
    // The ARGB picture gets a colour with an alpha of 90, so that there is real transparency for
    // the encoder to remove.
    image.fill(format == QImage::Format_ARGB32 ? QColor(200, 30, 30, 90) : QColor(40, 120, 200));
    EXPECT_TRUE(image.save(qt(path))) << path;
    return path;
}

std::string read_bytes(const fs::path& path)
{
    // Binary mode matters because these bytes are uploaded or compared as they are.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a decoder finds in a stored file. A file that is missing or unreadable gives a null image,
// so an empty size and Format_Invalid, and the comparison fails without a throw.
struct Seen
{
    QSize size;
    QImage::Format format = QImage::Format_Invalid;
};

Seen seen(const fs::path& path)
{
    QImageReader reader(qt(path));
    const QImage image = reader.read();
    return Seen{image.size(), image.format()};
}

// Each test gets its own database, channel and cache folder. The helpers post messages on the
// simulated server and write index rows separately, so a test can also have a row without a
// message.
class ThumbnailFiller : public ::testing::Test
{
protected:
    ThumbnailFiller()
    {
        db_path = root / "database.db";
        EXPECT_TRUE(qv::storage::index::create_tables(db_path).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film", "filmvault");
        sim = builder.build();
        channel = builder.channels().front();
        owner = sim->login(kOwner);
        owner_id = sim->admin().account_id(kOwner).value();
        // The helper for documents talks to the server directly and needs the channel as an input
        // peer, which is resolved here once through the owner's client.
        peer = sim->run(owner->get_input_peer(channel));
        config = json{{"IMAGE_CACHE_ENABLED", true}, {"IMAGE_CACHE_PATH", cache.string()}};
    }

    // The body of the destructor runs before any member is destroyed, so the workers stop while
    // the runner, the client and the paths they may use still exist.
    ~ThumbnailFiller() override { pool.stop(); }

    std::string channel_text() const { return std::to_string(channel); }

    /// A row of the index for message `id` of the channel.
    void index_row(std::int64_t id,
                   const std::string& name,
                   double peso = 1000,
                   std::optional<std::string> ext = std::nullopt,
                   std::optional<std::string> parent = std::nullopt,
                   const qv::storage::index::IdentifierKeys& keys = qv::storage::index::IdentifierKeys::off())
    {
        qv::storage::index::FileRow row;
        row.message_id = std::to_string(id);
        row.channel_id = channel_text();
        row.peso = peso;
        row.file_name = name;
        row.ext = std::move(ext);
        row.parent_id = parent.value_or("0000000000");
        const auto done = qv::storage::index::FileRowStore(db_path, keys).insert_file(row);
        // ASSERT ends only this helper and not the calling test, which goes on with the failure
        // recorded.
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    mtproto::Message post_document(const std::string& name,
                                   const std::string& bytes,
                                   std::vector<mtproto::sim::PhotoSizeSpec> thumbs = {})
    {
        // The bytes go straight into the server's store and the document refers to them, so no
        // upload calls of the client are involved. With no thumbs given, Telegram has nothing
        // smaller to offer than the file itself.
        const auto blob = sim->server().store().put_blob_bytes(bytes);
        EXPECT_TRUE(blob.ok());
        const mtproto::sim::DocumentSpec doc{*blob, name, {}, false, std::move(thumbs)};
        return sim->server().send_document(Caller::as(owner_id), peer, doc, {});
    }

    mtproto::Message post_photo(const fs::path& picture)
    {
        auto posted = sim->admin().post_photo({channel_text(), picture, kOwner, ""});
        EXPECT_TRUE(posted.ok()) << (posted.ok() ? "" : posted.error().message);
        return *posted;
    }

    ch::ThumbnailResult batch(ch::ThumbnailRequest request = {}, ch::ThumbnailProgress progress = {})
    {
        // A request that names its own database keeps it, which the test of a missing database
        // relies on.
        if (!request.db_path)
            request.db_path = db_path;
        ch::ThumbnailServices services;
        services.runner = &runner;
        // The configuration is read through this function and not copied at setup, so a change a
        // test makes to `config` holds for its next batch.
        services.read_config = [this] {
            return config;
        };
        services.data_root = root.path();
        return sim->run(ch::download_missing_thumbnails(owner, request, std::move(progress), services));
    }

    fs::path thumb_of(std::int64_t id, const fs::path& folder) const
    {
        // The name joins the plain message id and the channel id, so message 12 gives
        // thumb_12chid, then the channel, then .jpg.
        return folder / ("thumb_" + std::to_string(id) + "chid" + channel_text() + ".jpg");
    }

    qv::test::TempDataRoot root;
    // `cache` is initialised from `root`, and members are initialised in the order of their
    // declaration, so `root` has to stand above it. The same holds for `pool` and `runner` below.
    fs::path db_path, cache = root / "images";
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::shared_ptr<mtproto::Client> owner;
    std::int64_t owner_id = 0;
    mtproto::InputPeer peer;
    json config;
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
};

TEST(ThumbnailEncoder, KeepsRgbOrGreyShrinksToTheEdgeAndNeverEnlarges)
{
    qv::test::TempDataRoot dir;

    struct Case
    {
        const char* name;
        int w, h;
        QImage::Format format;
        int edge;
        int out_w;
        std::vector<int> out_h; // the rounding of the shorter side is the library's
        bool grey;
    };

    // The longer side is brought to the edge: 1200×800 at 256 gives 800·256/1200 = 170.67, so 170
    // or 171 is accepted, and for 300×600 the height is the side that counts. The edge itself is
    // kept between 96 and 512: 9999 acts as 512 and turns 2000×1000 into 512×256, while 20 acts as
    // 96 and turns 400×200 into 96×48. A picture of 50×40 stays as it is.
    const Case cases[] = {
        {"wide.jpg", 1200, 800, QImage::Format_RGB32, 256, 256, {170, 171}, false},
        {"alpha.png", 600, 300, QImage::Format_ARGB32, 256, 256, {128}, false},
        {"grey.png", 300, 600, QImage::Format_Grayscale8, 256, 128, {256}, true},
        {"small.png", 50, 40, QImage::Format_RGB32, 256, 50, {40}, false},
        {"clamped.png", 2000, 1000, QImage::Format_RGB32, 9999, 512, {256}, false},
        {"palette.png", 400, 200, QImage::Format_Indexed8, 20, 96, {48}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / c.name;
        if (c.format == QImage::Format_Indexed8) {
            QImage image(c.w, c.h, QImage::Format_Indexed8);
            // An indexed picture stores numbers into a colour table, and fill(1) selects the
            // second entry. The result must come out as RGB, not as grey.
            image.setColorTable({qRgb(10, 200, 10), qRgb(200, 10, 10)});
            image.fill(1);
            ASSERT_TRUE(image.save(qt(source)));
        } else {
            write_picture(source, c.w, c.h, c.format);
        }
        const fs::path target = dir / (std::string(c.name) + ".thumb.jpg");
        const auto made = ch::ThumbnailEncoder{}.save_thumb(source, target, c.edge, 70);
        ASSERT_TRUE(made.ok()) << made.error().message;
        const Seen out = seen(target);
        EXPECT_EQ(out.size.width(), c.out_w);
        EXPECT_NE(std::find(c.out_h.begin(), c.out_h.end(), out.size.height()), c.out_h.end())
            << out.size.height();
        // The format is checked in the written file and then in the returned flag, so the two
        // cannot disagree unnoticed.
        EXPECT_EQ(out.format == QImage::Format_Grayscale8, c.grey);
        EXPECT_EQ(made->grey, c.grey);
    }
    // Something that is no picture leaves no file behind, target or temporary.
    std::ofstream(dir / "clip.mp4") << "not a picture at all";
    const auto refused = ch::ThumbnailEncoder{}.save_thumb(dir / "clip.mp4", dir / "clip.jpg");
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(fs::exists(dir / "clip.jpg"));
    // The conversions above wrote into the same folder, so this finds their leftover temporaries
    // as well.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(ThumbnailLimits, CandidateLimitTable)
{
    // No limit and 0 both mean the default of 200, a negative one means none at all, and 2000 is
    // the ceiling.
    const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
        {std::nullopt, 200}, {0, 200}, {3, 3}, {-1, 0}, {5000, 2000}, {2000, 2000}};
    // The -999 is only printed when a case without a limit fails; it is not one of the inputs.
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(ch::candidate_limit(given), expected) << given.value_or(-999);
}

TEST_F(ThumbnailFiller, APhotoAndAVideoWithAThumbAreStoredAndASecondRunAttemptsNothing)
{
    const auto photo = post_photo(write_picture(root / "wide.jpg", 1200, 800));
    // The still frame is stored as a blob of its own and offered as the video's thumb. The video's
    // bytes are just a pattern, so the picture in the cache can come only from that frame: 320×180
    // at an edge of 256 becomes 256×144.
    const auto thumb_blob =
        sim->server().store().put_blob_bytes(read_bytes(write_picture(root / "frame.jpg", 320, 180)));
    const auto video =
        post_document("clip.MP4", qv::test::pattern_bytes(40000, 3), {{"m", 320, 180, *thumb_blob}});
    index_row(photo.id, "wide.jpg");
    index_row(video.id, "clip.MP4", 40000, ".mp4");
    // A text file without a stored extension is not even looked at. It shows up neither in
    // `skipped` of the first run nor in `scanned` of the second.
    index_row(90, "notes.txt", 100);

    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> told;
    const auto first = batch({}, [&](std::int64_t current, std::int64_t total, const std::string& text) {
        told.emplace_back(current, total, text);
    });
    EXPECT_EQ(first.status, "done");
    EXPECT_EQ(first.attempted, 2);
    EXPECT_EQ(first.downloaded, 2);
    EXPECT_EQ(first.skipped, 0);
    // Two candidates are well below the default limit, so the index has been walked to its end and
    // there is no cursor to go on from.
    EXPECT_TRUE(first.exhausted);
    EXPECT_EQ(first.next_cursor, std::nullopt);
    EXPECT_EQ(first.cache_path, cache.string());
    const Seen wide = seen(thumb_of(photo.id, cache));
    EXPECT_EQ(wide.size.width(), 256);
    EXPECT_TRUE(wide.size.height() == 170 || wide.size.height() == 171) << wide.size.height();
    EXPECT_EQ(seen(thumb_of(video.id, cache)).size, QSize(256, 144));
    // The first number counts the finished pictures while the text names the one being started, so
    // "1/2" comes with 0 done. The closing line is the one that reports 2 of 2.
    const decltype(told) expected{{0, 2, "Caricamento anteprima immagini"},
                                  {0, 2, "Caricamento anteprima immagini · 1/2"},
                                  {1, 2, "Caricamento anteprima immagini · 2/2"},
                                  {2, 2, "Anteprime immagini pronte"}};
    EXPECT_EQ(told, expected);
    for (const auto& entry : fs::directory_iterator(cache))
        EXPECT_EQ(entry.path().filename().string().rfind("temp_", 0), std::string::npos) << entry.path();

    // The second run finds both thumbnails in the cache by their names, so it skips the rows
    // without attempting them.
    const auto second = batch();
    EXPECT_EQ(second.attempted, 0);
    EXPECT_EQ(second.skipped, 2); // already cached
    EXPECT_EQ(second.scanned, 2);
}

TEST_F(ThumbnailFiller, AnotherBatchsTemporaryFileOfTheSameRecordIsLeftAlone)
{
    const auto photo = post_photo(write_picture(root / "p.jpg", 300, 200));
    index_row(photo.id, "p.jpg");
    fs::create_directories(cache);
    // What a concurrent batch of another caller is writing for the same record at this moment.
    const fs::path theirs = cache / ("temp_" + std::to_string(photo.id) + "chid" + channel_text() + ".jpg");
    // The file bears the record's own name, so a batch that used just this name for its download
    // would overwrite it and then remove it.
    std::ofstream(theirs) << "half written";

    EXPECT_EQ(batch().downloaded, 1);
    EXPECT_EQ(read_bytes(theirs), "half written");
    EXPECT_EQ(seen(thumb_of(photo.id, cache)).size.width(), 256);
    int temporaries = 0;
    for (const auto& entry : fs::directory_iterator(cache))
        temporaries += entry.path().filename().string().rfind("temp_", 0) == 0;
    EXPECT_EQ(temporaries, 1); // theirs; ours is gone
}

TEST_F(ThumbnailFiller, AVideoWithoutThumbIsSkippedWithoutDownloadingItWhole)
{
    // This is 12 MiB. One upload.getFile call returns 1 MiB at most, so a full download would show
    // up as many calls in the count at the end.
    const std::string whole(12582912, 'v');
    const auto video = post_document("movie.mp4", whole);
    const auto picture = post_document(
        "alpha.png", read_bytes(write_picture(root / "a.png", 300, 200, QImage::Format_ARGB32)));
    index_row(video.id, "movie.mp4", static_cast<double>(whole.size()));
    index_row(picture.id, "alpha.png", static_cast<double>(fs::file_size(root / "a.png")));

    // The count before the batch is subtracted afterwards, so earlier reads do not matter.
    const int reads = sim->calls().count("upload.getFile");
    const auto result = batch({});
    EXPECT_EQ(result.attempted, 2);
    EXPECT_EQ(result.downloaded, 1); // the picture, whole, since Telegram holds no thumbnail of it
    EXPECT_EQ(result.skipped, 1);
    EXPECT_FALSE(fs::exists(thumb_of(video.id, cache)));
    // JPEG has no alpha channel, so the picture has to lose its transparency on the way.
    EXPECT_EQ(seen(thumb_of(picture.id, cache)).format, QImage::Format_RGB32); // RGBA became RGB
    EXPECT_EQ(sim->calls().count("upload.getFile") - reads, 1); // one part of the small picture
}

TEST_F(ThumbnailFiller, EarlyStatusesCarryOnlyZeroCounters)
{
    struct Case
    {
        const char* name;
        bool cache_on;
        std::optional<std::int64_t> limit;
        std::optional<fs::path> db;
        const char* status;
        bool cache_made;
    };

    // The order of the checks shows in these rows. A disabled cache ends the batch before the
    // missing database is noticed and before the cache folder is made. The other two get past that
    // check, so the folder exists even though nothing is put into it.
    const Case cases[] = {
        {"off without force", false, std::nullopt, root / "missing.db", "disabled", false},
        {"negative limit", true, -1, std::nullopt, "limit_zero", true},
        {"no database", true, std::nullopt, root / "missing.db", "db_error", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config["IMAGE_CACHE_ENABLED"] = c.cache_on;
        // The folder is removed before each case, so its presence afterwards is the work of this
        // batch alone.
        fs::remove_all(cache);
        ch::ThumbnailRequest request;
        request.limit_override = c.limit;
        request.db_path = c.db;
        const auto result = batch(request);
        EXPECT_EQ(result.status, c.status);
        // The whole object is compared, so an early end must not carry other fields such as the
        // cursor or the cache path.
        EXPECT_EQ(result.to_json(), (json{{"downloaded", 0}, {"skipped", 0}, {"status", c.status}}));
        // SQLite can create a missing file when it opens one. The batch has to report the error
        // and leave no empty database behind.
        EXPECT_FALSE(fs::exists(root / "missing.db"));
        EXPECT_EQ(fs::exists(cache), c.cache_made);
    }

    // This comes last because the client is of no use to the fixture afterwards. The database is
    // in order here, so the status can come only from the connection.
    sim->run(owner->disconnect());
    config["IMAGE_CACHE_ENABLED"] = true;
    EXPECT_EQ(batch().status, "disconnected");
}

TEST_F(ThumbnailFiller, ForcedWithRootsFillsTheSmartphoneFolderFromRowsBelowThemOnly)
{
    using qv::storage::index::FolderRow;
    // Phone stands at the top, with Album and the deleted Gone below it. A row in Album is found
    // although the request names only Phone, while a row in Gone is left out with its folder.
    ASSERT_TRUE(qv::storage::index::insert_folder(
                    db_path, FolderRow{"phone00001", "Phone", "/Phone", "0000000000", std::nullopt})
                    .ok());
    ASSERT_TRUE(qv::storage::index::insert_folder(
                    db_path, FolderRow{"album00001", "Album", "/Phone/Album", "phone00001", std::nullopt})
                    .ok());
    ASSERT_TRUE(
        qv::storage::index::insert_folder(
            db_path, FolderRow{"gone000001", "Gone", "/Phone/Gone", "phone00001", std::string("deleted")})
            .ok());
    const auto a = post_photo(write_picture(root / "a.jpg", 400, 300));
    index_row(a.id, "a.jpg", 1000, std::nullopt, "album00001");
    // Neither this row nor the next has a message. Had the batch looked at them, `scanned` would
    // be 3 and not 1.
    index_row(500, "outside.jpg", 1000, std::nullopt, "0000000000");
    index_row(501, "hidden.jpg", 1000, std::nullopt, "gone000001");
    // The cache is switched off on purpose: `force` has to override the setting.
    config["IMAGE_CACHE_ENABLED"] = false;

    ch::ThumbnailRequest request;
    request.force = true;
    // Spaces around a folder id are trimmed and an empty entry is dropped, so one root remains.
    request.root_folder_ids = {" phone00001 ", ""};
    const auto result = batch(request);
    const fs::path phone_cache = root / "cache" / "smartphone";
    // A forced batch with roots ignores IMAGE_CACHE_PATH and fills a folder below the data root.
    EXPECT_EQ(result.cache_path, phone_cache.string());
    EXPECT_EQ(result.scanned, 1);
    EXPECT_EQ(result.downloaded, 1);
    EXPECT_TRUE(fs::exists(thumb_of(a.id, phone_cache)));

    // Forced without roots: the temporary folder of the data root, over the whole index.
    request.root_folder_ids.clear();
    EXPECT_EQ(batch(request).cache_path, (root / "tmp").string());
}

TEST_F(ThumbnailFiller, RowsThatAreNoCandidatesCountAsSkipped)
{
    // The folder is made by hand, because the PNG below must be in it before the first batch would
    // create it.
    fs::create_directories(cache);
    // The stored extension brings this row into the scan, but the extension in the name wins over
    // it, so the row is dropped as text.
    index_row(10, "notes.txt", 100, ".jpg"); // the name says text
    index_row(11, "clip.MP4", 100, "mp4");   // a candidate (no message: skipped after the fetch)
    index_row(12, "shown.mkv", 100);         // cached as PNG already
    // The content is no real PNG; a file with the right name is enough for the row to count as
    // cached.
    std::ofstream(cache / ("thumb_12chid" + channel_text() + ".png")) << "png";
    index_row(13, "noext", 100, ".gif"); // no extension in the name: the stored one counts

    // Rows 11 and 13 are attempted, but there are no messages behind them, so not one part of a
    // file may be read.
    const int reads = sim->calls().count("upload.getFile");
    const auto result = batch();
    EXPECT_EQ(result.scanned, 4);
    EXPECT_EQ(result.attempted, 2); // 11 and 13
    // A row can count as both attempted and skipped, so the two numbers do not add up to
    // `scanned`.
    EXPECT_EQ(result.skipped, 4);   // 10 and 12 while choosing, 11 and 13 without a message
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(sim->calls().count("upload.getFile"), reads);
}

TEST_F(ThumbnailFiller, UnderEncryptionTokensAreDecodedAndPlainIdsSkipped)
{
    const std::string key_text = qv::crypto::Fernet::generate_key().value();
    const auto written = qv::storage::index::IdentifierKeys::from_key(key_text).value();
    // The batch has to build its keys from this configuration, since the request carries none.
    config["ENABLE_DB_ENCRYPTION"] = true;
    config["ENCRYPTION_KEY_ENC"] = key_text;
    const auto photo = post_photo(write_picture(root / "p.jpg", 300, 300));
    index_row(photo.id, "p.jpg", 1000, std::nullopt, std::nullopt, written);
    // This id is no token, so with the cipher on it cannot be decoded. The row is skipped without
    // an attempt and does not stop the batch.
    index_row(777, "plain.jpg", 1000); // written before the cipher was on

    const auto result = batch();
    EXPECT_EQ(result.attempted, 1);
    EXPECT_EQ(result.downloaded, 1);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_TRUE(fs::exists(thumb_of(photo.id, cache))); // named by the plain ids
}

TEST_F(ThumbnailFiller, BatchesWalkTheIndexByTheirCursor)
{
    // None of these ten rows has a message. An attempt that ends in a skip still uses up the limit
    // and moves the cursor, which is all this test needs.
    for (int id = 100; id < 110; ++id)
        index_row(id, "p" + std::to_string(id) + ".jpg");
    ch::ThumbnailRequest request;
    request.limit_override = 3;
    std::vector<std::int64_t> attempted;
    std::vector<bool> exhausted;
    // Four calls are expected; the bound of six ends the test if `exhausted` should not come.
    for (int call = 0; call < 6; ++call) {
        const auto result = batch(request);
        attempted.push_back(result.attempted);
        exhausted.push_back(result.exhausted);
        if (result.exhausted) {
            EXPECT_EQ(result.next_cursor, std::nullopt);
            break;
        }
        ASSERT_TRUE(result.next_cursor.has_value());
        // The cursor goes back into the next request unchanged. A batch that began at the wrong
        // row would repeat or lose some, and the attempts would no longer be 3+3+3+1 = 10.
        request.start_before_rowid = result.next_cursor;
    }
    EXPECT_EQ(attempted, (std::vector<std::int64_t>{3, 3, 3, 1}));
    EXPECT_EQ(exhausted, (std::vector<bool>{false, false, false, true}));
}

TEST_F(ThumbnailFiller, WithNoEligibleRowsTheProgressStillStartsAndEnds)
{
    index_row(1, "a.txt");
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> told;
    const auto result = batch({}, [&](std::int64_t current, std::int64_t total, const std::string& text) {
        told.emplace_back(current, total, text);
        // The call is recorded before the throw, so the list shows both reports. The second one
        // arriving proves that the first exception ended neither the batch nor the reporting.
        throw std::runtime_error("a failing callback is ignored");
    });
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.attempted, 0);
    EXPECT_TRUE(result.exhausted);
    // With nothing to do the total is 0, yet the opening and the closing text both come, so a
    // display that was opened is also told to finish.
    const decltype(told) expected{{0, 0, "Caricamento anteprima immagini"},
                                  {0, 0, "Anteprime immagini pronte"}};
    EXPECT_EQ(told, expected);
}

} // namespace
