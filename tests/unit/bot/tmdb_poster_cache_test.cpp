/*
 * Checks the on-disk poster cache from download to framed copy. A loopback server offers generated
 * PNGs and some bad answers; the cache fetches them into a folder under a temporary data root,
 * names each file after its address, and then draws it on a fixed-size JPEG canvas. Request counts
 * show when a stored file was reused. The remaining tests prepare the folder by hand, with links,
 * junk, wrong modes or aged files, and check what the cache refuses, replaces or deletes.
 */
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>

#include "base/crypto/digest.h"
#include "bot/delivery/tmdb/poster_cache.h"
#include "bot/delivery/tmdb/tmdb_card_services.h"
#include "support/fixture_http_server.h"
#include "support/temp_data_root.h"

namespace qv::bot::tmdb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FixtureAnswer;
using test::FixtureHttpServer;
using test::FixtureRoute;

std::string png_bytes(int width, int height, QColor colour = QColor(200, 30, 30))
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage writes through the buffer into `bytes`, so the buffer has to be open for writing
    // before save().
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

FixtureRoute image_route(std::string path, std::string body, std::string type = "image/png", int status = 200)
{
    FixtureRoute r;
    r.path = std::move(path);
    r.answer.status = status;
    r.answer.headers = {{"Content-Type", std::move(type)}};
    r.answer.body = std::move(body);
    return r;
}

void write_file(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

void set_age(const fs::path& file, std::chrono::seconds age)
{
    const auto when = fs::file_time_type::clock::now() - age;
    fs::last_write_time(file, when);
}

// JPEG is lossy, so colours read back from a framed copy are compared within a tolerance for each
// channel.
bool near(QRgb pixel, QColor expected, int tolerance = 10)
{
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

const QColor kCanvas(12, 21, 32);
const QColor kRed(200, 30, 30);

// Members are built in the order declared: `cache` needs `folder` and the server's address, and
// `folder` needs `root`, so that order must stay.
class TmdbPosterCache : public ::testing::Test
{
protected:
    TmdbPosterCache()
    {
        server.add(image_route("/t/p/w342/wide.png", png_bytes(1000, 500)));
        server.add(image_route("/t/p/w342/small.png", png_bytes(100, 150)));
        server.add(image_route("/t/p/w342/missing.jpg", "", "image/jpeg", 404));
        server.add(image_route("/t/p/w500/missing.jpg", png_bytes(300, 450)));
        // Two ways of not being an image: this answer says so in its type, while the next one
        // claims image/png and fails only when its bytes are examined.
        server.add(image_route("/t/p/w342/text.jpg", "not an image", "text/html"));
        server.add(image_route("/t/p/w342/lie.png", "not an image either"));
        server.add(image_route("/other/A.PNG", png_bytes(10, 10)));
        server.add(image_route("/other/b.gif", png_bytes(10, 10), "image/gif"));
        server.add(image_route("/other/plain", png_bytes(10, 10)));
        server.add(image_route("/other/c.png", png_bytes(10, 10)));
    }

    std::string image_base() const { return server.base_url() + "/t/p"; }

    // Repeats the cache's naming rule: the first 20 hex digits of the SHA-1 of the full address,
    // query included, plus the extension.
    fs::path cache_name(const std::string& url, const std::string& ext) const
    {
        return folder / (crypto::to_hex(crypto::sha1(url)).substr(0, 20) + ext);
    }

    std::size_t requests() const { return server.requests().size(); }

    test::TempDataRoot root;
    FixtureHttpServer server;
    fs::path folder = root / "cache/bot/tmdb_posters";
    PosterCache cache{folder, image_base()};
};

TEST_F(TmdbPosterCache, CapIsClamped)
{
    struct Case
    {
        json given;
        std::int64_t mb;
    };

    // Megabytes are held between 64 and 102400, and fractions are cut off, so 100.9 gives 100.
    // Numeric strings are read like numbers; what cannot be read as a number gives 1024.
    const Case cases[] = {{10, 64},
                          {500000, 102400},
                          {"abc", 1024},
                          {nullptr, 1024},
                          {100.9, 100},
                          {"100.9", 100},
                          {" 2048 ", 2048},
                          {json::array(), 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.dump());
        EXPECT_EQ(cache.configure_poster_cache(c.given), c.mb);
        EXPECT_EQ(cache.cap_bytes(), c.mb * 1048576);
    }
}

TEST_F(TmdbPosterCache, ExtensionsAndNoSecondRequest)
{
    struct Case
    {
        std::string path;
        const char* ext;
    };

    // The extension comes from the address, not from the content: .png is kept in lower case, .gif
    // or none becomes .jpg, and the ".gif" inside the query is ignored.
    const Case cases[] = {{"/other/A.PNG", ".png"},
                          {"/other/b.gif", ".jpg"},
                          {"/other/plain", ".jpg"},
                          {"/other/c.png?v=1.gif", ".png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto url = server.base_url() + c.path;
        const auto path = cache.download_poster(url);
        EXPECT_EQ(path, cache_name(url, c.ext).string());
        const auto asked = requests();
        EXPECT_EQ(cache.download_poster(url), path);
        EXPECT_EQ(requests(), asked);
    }
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("user-agent"), "QuiverlyBot/1.0");

    struct stat st
    {
    };

    // lstat reports on the entry itself, so a link in place of the folder or file would not pass
    // with its target's mode.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(cache_name(server.base_url() + "/other/A.PNG", ".png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TmdbPosterCache, SizesInOrderAndFailures)
{
    EXPECT_EQ(cache.candidate_urls("/x.jpg"),
              (std::vector<std::string>{image_base() + "/w342/x.jpg",
                                        image_base() + "/w500/x.jpg",
                                        image_base() + "/w780/x.jpg",
                                        image_base() + "/original/x.jpg"}));
    // An address under the image base is taken apart: the size is recognised in either case, the
    // double slash is dropped, and the list starts from w342 again. A foreign address has no known
    // sizes and stands alone.
    EXPECT_EQ(cache.candidate_urls(image_base() + "/W780//x.jpg").front(), image_base() + "/w342/x.jpg");
    EXPECT_EQ(cache.candidate_urls("https://elsewhere.example/x.jpg"),
              (std::vector<std::string>{"https://elsewhere.example/x.jpg"}));
    EXPECT_TRUE(cache.candidate_urls("x.jpg").empty());

    const auto found = cache.download_best_poster("/missing.jpg"); // w342 is 404, w500 answers
    EXPECT_EQ(found, cache_name(image_base() + "/w500/missing.jpg", ".jpg").string());
    // A failed request throws here, whereas an answer that is not an image returns an empty path.
    // download_best_poster() catches the failure and goes on to the next size.
    EXPECT_THROW((void)cache.download_poster(image_base() + "/w342/missing.jpg"), PosterDownloadError);
    EXPECT_EQ(cache.download_poster(image_base() + "/w342/text.jpg"), ""); // not an image by its type
    EXPECT_EQ(cache.download_poster(image_base() + "/w342/lie.png"), "");  // nor by its bytes
    EXPECT_EQ(cache.download_best_poster("/nowhere.jpg"), "");
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

TEST_F(TmdbPosterCache, NormalisedOnTheCanvas)
{
    const auto wide = cache.normalize_poster_image(cache.download_best_poster("/wide.png"));
    QImage image(QString::fromStdString(wide));
    ASSERT_EQ(image.size(), QSize(320, 480)) << wide;
    // 1000x500 is scaled by 0.32 to 320x160 and centred, so it fills rows 160 to 319: row 150 is
    // canvas, 165 and 240 are picture, 330 is canvas again.
    EXPECT_TRUE(near(image.pixel(160, 150), kCanvas)); // band above the 320x160 picture
    EXPECT_TRUE(near(image.pixel(160, 240), kRed));
    EXPECT_TRUE(near(image.pixel(5, 165), kRed));
    EXPECT_TRUE(near(image.pixel(160, 330), kCanvas)); // band below
    EXPECT_TRUE(near(image.pixel(0, 0), kCanvas, 3));
    QImageReader reader(QString::fromStdString(wide));
    EXPECT_EQ(reader.format(), "jpeg");

    const auto small = cache.normalize_poster_image(cache.download_best_poster("/small.png"));
    QImage framed(QString::fromStdString(small));
    ASSERT_EQ(framed.size(), QSize(320, 480));
    EXPECT_TRUE(near(framed.pixel(160, 240), kRed)); // 100x150 at (110, 165), not enlarged
    // The picture covers columns 110 to 209 and rows 165 to 314. The probes lie about 10 pixels
    // outside each edge, clear of JPEG blur.
    EXPECT_TRUE(near(framed.pixel(100, 240), kCanvas));
    EXPECT_TRUE(near(framed.pixel(220, 240), kCanvas));
    EXPECT_TRUE(near(framed.pixel(160, 155), kCanvas));
    EXPECT_TRUE(near(framed.pixel(160, 325), kCanvas));
    EXPECT_EQ(cache.normalize_poster_image(small), cache.normalize_poster_image(small)); // a copy is kept
}

TEST_F(TmdbPosterCache, ClampedFrameAndQuality)
{
    const auto source = fs::path(cache.download_best_poster("/small.png"));
    const auto copy = cache.normalize_poster_image(source.string(), 2000, 0, 10);
    // Width 2000 is lowered to 720, height 0 becomes 480, and quality 10 is raised to 60, as the
    // name checked below shows.
    EXPECT_EQ(QImage(QString::fromStdString(copy)).size(), QSize(720, 480));

    struct stat st
    {
    };

    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    const auto mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // The name depends on the resolved source path, its modification time in nanoseconds and the
    // values after clamping. A source rewritten in place therefore gets a new copy, and widths
    // 2000 and 720 share one.
    const auto key = fs::canonical(source).string() + ":" + std::to_string(mtime) + ":720x480:q60";
    EXPECT_EQ(fs::path(copy).filename().string(),
              crypto::to_hex(crypto::sha1(key)).substr(0, 20) + "_720x480.jpg");
}

TEST_F(TmdbPosterCache, UndecodableOrMissingSourceGivesNothing)
{
    const auto junk = root / "junk.jpg";
    write_file(junk, "not a picture");
    EXPECT_EQ(cache.normalize_poster_image(junk.string()), "");
    write_file(root / "empty.jpg", "");
    EXPECT_EQ(cache.normalize_poster_image((root / "empty.jpg").string()), "");
    EXPECT_EQ(cache.normalize_poster_image((root / "none.jpg").string()), "");
}

TEST_F(TmdbPosterCache, PlantedLinkOrJunkUnderTheCacheNameIsReplaced)
{
    // Creates the folder with the mode the cache accepts, so that entries can be placed in it
    // before the first download.
    ASSERT_TRUE(cache.folder_usable(true));
    const auto secret = root / "config.json";
    write_file(secret, R"({"bot_token": "123:secret"})");
    const auto url = image_base() + "/w342/small.png";
    const auto name = cache_name(url, ".png");
    fs::create_symlink(secret, name);
    const auto path = cache.download_poster(url);
    EXPECT_EQ(path, name.string());
    // The link must give way to a regular file instead of being followed; the file it pointed to
    // still exists afterwards.
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_TRUE(QImage(QString::fromStdString(path)).width() == 100);
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(fs::exists(secret));

    fs::remove(name);
    write_file(name, "#!/bin/sh\necho planted\n");
    EXPECT_EQ(cache.download_poster(url), name.string());
    // A regular file under the right name is not enough: its content is no image, so the poster is
    // fetched a second time.
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(QImage(QString::fromStdString(name.string())).width(), 100);

    // The service sends only files of the folder, never through a link.
    TmdbCards cards(
        {root.path(), folder, media::scrapers::TmdbEndpoints{server.base_url() + "/3", image_base()}});
    EXPECT_TRUE(cards.poster_media(name.string()));
    const auto link = folder / "link.jpg";
    fs::create_symlink(name, link);
    // Refused although the link lies in the folder and points to a valid poster there; the next
    // path is a regular file but lies outside.
    EXPECT_FALSE(cards.poster_media(link.string()));
    EXPECT_FALSE(cards.poster_media(secret.string()));
}

TEST_F(TmdbPosterCache, FolderOfAnotherModeOrOwnerIsRefused)
{
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(cache.download_best_poster("/small.png"), "");
    // The folder is checked before the network is used, so a refusal costs no request.
    EXPECT_EQ(requests(), 0u);
    ::chmod(folder.c_str(), 0700);
    // Changing the owner needs root, so this part is skipped for other users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(cache.download_best_poster("/small.png"), "");
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    // With mode and owner put right the same call succeeds, so an earlier refusal is not
    // remembered.
    EXPECT_NE(cache.download_best_poster("/small.png"), "");

    fs::remove_all(folder);
    fs::create_directories(root / "elsewhere");
    ::chmod((root / "elsewhere").c_str(), 0700);
    fs::create_symlink(root / "elsewhere", folder);
    // The target has the accepted mode and owner, so it is the link itself that is refused.
    EXPECT_EQ(cache.download_best_poster("/wide.png"), "");
}

TEST_F(TmdbPosterCache, PruningKeepsFreshTempsAndTrimsTo85Percent)
{
    ASSERT_TRUE(cache.folder_usable(true));
    write_file(folder / "young.tmp", "x");
    set_age(folder / "young.tmp", std::chrono::minutes(1));
    write_file(folder / "old.tmp", "x");
    set_age(folder / "old.tmp", std::chrono::minutes(20));
    write_file(folder / "empty.jpg", "");
    write_file(folder / "ancient.jpg", "x");
    set_age(folder / "ancient.jpg", std::chrono::hours(24 * 46));
    constexpr std::int64_t kMb = 1048576;
    for (int i = 0; i < 70; ++i) { // 70 MB, file i modified 100 - i minutes ago
        const auto file = folder / ("p" + std::to_string(100 + i) + ".jpg");
        write_file(file, "");
        fs::resize_file(file, kMb);
        // Must come after resize_file(), which would set the modification time to now and spoil
        // the order of ages.
        set_age(file, std::chrono::minutes(100 - i));
    }
    // Setting the cap also prunes at once; no download is needed to start it.
    EXPECT_EQ(cache.configure_poster_cache(64), 64);
    EXPECT_TRUE(fs::exists(folder / "young.tmp"));
    EXPECT_FALSE(fs::exists(folder / "old.tmp"));
    EXPECT_FALSE(fs::exists(folder / "empty.jpg"));
    EXPECT_FALSE(fs::exists(folder / "ancient.jpg"));
    const auto stats = cache.stats();
    EXPECT_LE(stats.bytes, static_cast<std::int64_t>(0.85 * 64 * kMb));
    // 0.85 * 64 is 54.4, so 54 files stay and the 16 oldest go, p100 to p115. The kept young.tmp
    // is not part of the count.
    EXPECT_EQ(stats.files, 54);                    // floor(0.85 * 64 MB) holds 54 files of 1 MB
    EXPECT_FALSE(fs::exists(folder / "p115.jpg")); // the oldest went first
    EXPECT_TRUE(fs::exists(folder / "p116.jpg"));
}

} // namespace
} // namespace qv::bot::tmdb
