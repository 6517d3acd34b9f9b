/*
 * Runs the inspector's background workers on real threads and checks what they deliver through
 * their signals. The image tests give a worker a list of token and source pairs, served from the
 * temporary folder or a local HTTP server, then compare the loaded signals with the requests the
 * server recorded and the files left in the preview cache. Workers within a test share that cache
 * folder, so a second one can find what the first one stored. Signals are received through a
 * context object on the test thread, which must therefore process events until the worker has
 * finished. The last test checks that a generic task ends in exactly one result or one failure.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include "base/crypto/digest.h"
#include "media/inspector/image_preview.h"
#include "pages/inspector/workers/busy_task_worker.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "storage/media/media_db.h"
#include "support/fixture_http_server.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::pages::inspector {
namespace {

namespace fs = std::filesystem;
namespace mi = media::inspector;

// Encodes a plain image in memory, so tests need no image files and can compare stored bytes
// exactly. The buffer writes straight into bytes and must be open before save().
std::string png_bytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The content type is image/png whatever the path says. The empty-cache test serves PNG data under
// a .jpg path and still expects a loaded signal.
qv::test::FixtureRoute image_route(const std::string& path, std::string body, int status = 200)
{
    qv::test::FixtureRoute route;
    route.path = path;
    route.answer.status = status;
    route.answer.headers = {{"Content-Type", "image/png"}};
    route.answer.body = std::move(body);
    return route;
}

// One loaded signal, with its text payload already split into token and path.
struct Loaded
{
    int generation = 0;
    QString token;
    QString path;
    QImage image;
};

class InspectorWorkers : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_media.init_media_db().ok()); }

    /// Every loaded signal of a run, received on this thread.
    std::vector<Loaded> run(ImageLoadWorker& worker)
    {
        // Collects results without a lock: context belongs to the test thread, so the slots are
        // queued there and run inside wait_until(). Declared after out, context is destroyed
        // first, which ends the connections before the vector goes away.
        std::vector<Loaded> out;
        QObject context;
        QObject::connect(&worker,
                         &ImageLoadWorker::loaded,
                         &context,
                         [&](int generation, const QString& payload, const QImage& image) {
                             // The payload is the token, a newline, then the path. The split is at
                             // the first newline, so a token must not contain one.
                             const auto cut = payload.indexOf(QLatin1Char('\n'));
                             out.push_back({generation, payload.left(cut), payload.mid(cut + 1), image});
                         });
        bool done = false;
        QObject::connect(&worker, &QThread::finished, &context, [&] { done = true; });
        worker.start();
        EXPECT_TRUE(qv::test::wait_until([&] { return done; }, 120000));
        // Delivers whatever is still queued before the results are returned.
        QCoreApplication::processEvents();
        return out;
    }

    // Every worker gets generation 7, which must come back unchanged in its signals.
    std::unique_ptr<ImageLoadWorker> worker(ImageLoadWorker::Sources sources,
                                            QHash<QString, QSize> targets = {})
    {
        return std::make_unique<ImageLoadWorker>(m_media, 7, std::move(sources), std::move(targets));
    }

    fs::path cache() const { return mi::preview_folder(m_root / "media_cache" / "images"); }

    // With the error code, a cache folder that does not exist gives an empty list and no
    // exception. Names are sorted because directory order is unspecified.
    std::vector<std::string> cache_files() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cache(), ec))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    qv::test::TempDataRoot m_root;
    storage::media::MediaDb m_media{m_root / storage::media::kMediaDbFileName};
};

// The preview address swaps the TMDB size "original" for w342 and keeps the query; an address
// without that part is unchanged. The file name is the first 18 hex digits of the address's
// SHA-256 plus an extension. The extension ignores the query and keeps its case, and a missing or
// unaccepted one, such as .gif, becomes .jpg.
TEST(InspectorPreviewNames, PreviewAddressesAndFileNames)
{
    const std::string url = "https://image.tmdb.org/t/p/original/abc.png?lang=it";
    const auto preview = mi::preview_url(url);
    EXPECT_EQ(preview, "https://image.tmdb.org/t/p/w342/abc.png?lang=it");
    EXPECT_EQ(mi::preview_file_name(preview), crypto::to_hex(crypto::sha256(preview)).substr(0, 18) + ".png");
    EXPECT_EQ(mi::preview_file_name("http://h/t/p/w342/abc").substr(18), ".jpg");
    EXPECT_EQ(mi::preview_file_name("http://h/t/p/w342/abc.gif").substr(18), ".jpg");
    EXPECT_EQ(mi::preview_file_name("http://h/t/p/w342/ABC.PNG").substr(18), ".PNG");
    EXPECT_EQ(mi::preview_file_name("http://h/x.webp?a=b.c").substr(18), ".webp");
    EXPECT_EQ(mi::preview_url("http://h/a/b.jpg"), "http://h/a/b.jpg");
}

TEST_F(InspectorWorkers, ARemotePosterIsFetchedOnceAtPreviewWidth)
{
    // Held by pointer so that the server can be shut down halfway through the test.
    auto server = std::make_unique<qv::test::FixtureHttpServer>(
        std::vector<qv::test::FixtureRoute>{image_route("/t/p/w342/abc.png", png_bytes(30, 45))});
    const QString url = QString::fromStdString(server->base_url() + "/t/p/original/abc.png?lang=it");
    auto first = worker({{"catalog-0-1", url}});
    const auto got = run(*first);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].generation, 7);
    EXPECT_EQ(got[0].token, "catalog-0-1");
    // The cache name comes from the preview address, not the original one. Hashing the wrong one
    // would look for a file the worker does not write.
    const auto preview = mi::preview_url(url.toStdString());
    EXPECT_EQ(fs::path(got[0].path.toStdString()), cache() / mi::preview_file_name(preview));
    EXPECT_EQ(got[0].image.size(), QSize(30, 45));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/t/p/w342/abc.png");
    EXPECT_EQ(requests[0].query_value("lang"), "it");

    // Again with nothing listening any more: the cached file answers without the network.
    server.reset();
    // The token differs but the address is the same, so this also shows that tokens play no part
    // in the cache name.
    auto second = worker({{"catalog-1-1", url}});
    const auto again = run(*second);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].path, got[0].path);
}

TEST_F(InspectorWorkers, AnEmptyCacheFileIsFetchedAgain)
{
    qv::test::FixtureHttpServer server({image_route("/p/a.jpg", png_bytes(4, 4))});
    const std::string url = server.base_url() + "/p/a.jpg";
    fs::create_directories(cache());
    // Leaves a zero-byte file under the exact name the worker looks up. The folder must be made
    // first, as a stream does not create directories. A file that merely exists is no cache hit:
    // it needs content.
    std::ofstream(cache() / mi::preview_file_name(url)).flush();
    auto w = worker({{"t", QString::fromStdString(url)}});
    const auto got = run(*w);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(fs::file_size(got[0].path.toStdString()), 0u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(InspectorWorkers, LocalPathsAndFailuresInOrder)
{
    qv::test::FixtureHttpServer server({image_route("/ok.png", png_bytes(2, 2))});
    const fs::path local = m_root / "poster.png";
    {
        // The inner scope closes the stream, so the whole image is on disk before the worker reads
        // it.
        std::ofstream out(local, std::ios::binary);
        out << png_bytes(8, 12);
    }
    auto w = worker({{"a", QString::fromStdString(local.string())},
                     {"b", QString::fromStdString((m_root / "missing.png").string())},
                     {"c", QString()},
                     {"d", QString::fromStdString(server.base_url() + "/nothing.png")},
                     {"e", QString::fromStdString(server.base_url() + "/ok.png")},
                     {"f", QString::fromStdString("file://" + local.string())}});
    const auto got = run(*w);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].token, "a");
    EXPECT_EQ(got[0].path.toStdString(), local.string());
    EXPECT_EQ(got[0].image.size(), QSize(8, 12));
    EXPECT_EQ(got[1].token, "e");
}

// The 60 MiB body is over the limit. It is not a decodable image either, so the empty cache folder
// is what shows that nothing of it was kept.
TEST_F(InspectorWorkers, ABodyPastFiftyMebibytesIsRefused)
{
    qv::test::FixtureHttpServer server({image_route("/huge.jpg", std::string(60u * 1024 * 1024, 'x'))});
    auto w = worker({{"huge", QString::fromStdString(server.base_url() + "/huge.jpg")}});
    EXPECT_TRUE(run(*w).empty());
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(InspectorWorkers, CancellingDuringTheThirdDownloadStopsTheBatch)
{
    qv::test::FixtureHttpServer server;
    ImageLoadWorker::Sources sources;
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/p/" + std::to_string(i) + ".png";
        server.add(image_route(path, png_bytes(3, 3)));
        sources.emplace_back(QString::number(i), QString::fromStdString(server.base_url() + path));
    }
    auto w = worker(std::move(sources));
    // Set after the worker exists, because the callback uses it, and before run() starts it.
    // Cancelling as request 3 arrives loses that image: 1 and 2 are delivered, 3 is requested but
    // not reported, and 4 and 5 are not requested.
    server.set_on_request([&](const qv::test::RecordedRequest& request) {
        if (request.path == "/p/3.png")
            w->cancel();
    });
    const auto got = run(*w);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].token, "2");
    EXPECT_EQ(server.requests().size(), 3u);
    // An interrupted download must not leave its .part file in the cache.
    for (const auto& name : cache_files())
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST_F(InspectorWorkers, TwoWorkersFetchingOnePreviewLeaveOneSoundFile)
{
    const std::string body = png_bytes(400, 600);
    auto route = image_route("/t/p/w342/same.png", body);
    route.answer.delay = std::chrono::milliseconds(300);
    qv::test::FixtureHttpServer server({route});
    const QString url = QString::fromStdString(server.base_url() + "/t/p/original/same.png");
    auto one = worker({{"one", url}});
    auto two = worker({{"two", url}});
    std::vector<Loaded> got;
    QObject context;
    int ended = 0;
    // run() starts one worker and waits for it, which would let the second find a finished cache
    // file. Both are connected here before either starts. The counter needs no lock, since its
    // slots run on the test thread.
    for (auto* w : {one.get(), two.get()}) {
        QObject::connect(
            w, &ImageLoadWorker::loaded, &context, [&](int, const QString& payload, const QImage& image) {
                got.push_back({0,
                               payload.section(QLatin1Char('\n'), 0, 0),
                               payload.section(QLatin1Char('\n'), 1),
                               image});
            });
        QObject::connect(w, &QThread::finished, &context, [&] { ++ended; });
    }
    // Both requests are in flight before either answer comes (the answers wait 300 ms each).
    one->start();
    two->start();
    ASSERT_TRUE(qv::test::wait_until([&] { return ended == 2; }, 120000));
    QCoreApplication::processEvents();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, got[1].path);
    const auto files = cache_files();
    // Exactly one file means that neither worker left a temporary one beside the preview. The byte
    // comparison below would catch two downloads mixed into one file.
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(cache() / files[0], std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(stored, body);
    EXPECT_EQ(got[0].image.size(), QSize(400, 600));
}

// Each side of the target is at least 160 here: 138 by 184 gives 160 by 184, and an unsized label
// gives 160 by 160.
TEST_F(InspectorWorkers, LargeImagesAreDecodedAtTwiceTheLabelSize)
{
    const QSize target = ImageLoadWorker::decode_target(QSize(138, 184), QSize(80, 120));
    EXPECT_EQ(target, QSize(160, 184));
    EXPECT_EQ(ImageLoadWorker::decode_target(QSize(0, 0), QSize(80, 45)), QSize(160, 160));
    const fs::path big = m_root / "big.png";
    {
        std::ofstream out(big, std::ios::binary);
        out << png_bytes(4000, 6000);
    }
    auto w = worker(
        {{"card", QString::fromStdString(big.string())}, {"small", QString::fromStdString(big.string())}},
        {{"card", target}, {"small", QSize(3000, 3000)}});
    const auto got = run(*w);
    ASSERT_EQ(got.size(), 2u);
    // Twice the target is 320 by 368. The image keeps its 2:3 shape and covers that box, so the
    // width of 320 sets the height to 480; fitting the height would leave it only about 245 wide.
    EXPECT_EQ(got[0].image.size(), QSize(320, 480));
    EXPECT_EQ(got[1].image.size(), QSize(4000, 6000)); // not larger than twice its target
}

TEST(InspectorBusyWorker, ExactlyOneResultPerRun)
{
    // Runs one task to its end and returns the successes and the failures separately, so each case
    // can check that one list has a single entry and the other none.
    const auto outcome = [](BusyTaskWorker::Task task) {
        BusyTaskWorker worker(std::move(task));
        std::vector<QVariant> results;
        std::vector<QString> failures;
        QObject context;
        QObject::connect(&worker, &BusyTaskWorker::finished_ok, &context, [&](const QVariant& v) {
            results.push_back(v);
        });
        QObject::connect(
            &worker, &BusyTaskWorker::failed, &context, [&](const QString& m) { failures.push_back(m); });
        bool done = false;
        QObject::connect(&worker, &QThread::finished, &context, [&] { done = true; });
        worker.start();
        EXPECT_TRUE(qv::test::wait_until([&] { return done; }));
        QCoreApplication::processEvents();
        return std::make_pair(results, failures);
    };
    // An invalid QVariant is still a result: success is told by which signal arrives, not by the
    // value.
    const auto none = outcome([] { return QVariant(); });
    ASSERT_EQ(none.first.size(), 1u);
    EXPECT_FALSE(none.first[0].isValid());
    EXPECT_TRUE(none.second.empty());

    const auto value = outcome([] { return QVariant(42); });
    ASSERT_EQ(value.first.size(), 1u);
    EXPECT_EQ(value.first[0].toInt(), 42);

    // The return type must be written out, because a body that only throws would be deduced as
    // void. The exception's text reaches the failed signal unchanged.
    const auto failure = outcome([]() -> QVariant { throw std::runtime_error("database is locked"); });
    EXPECT_TRUE(failure.first.empty());
    ASSERT_EQ(failure.second.size(), 1u);
    EXPECT_EQ(failure.second[0], "database is locked");
}

} // namespace
} // namespace qv::pages::inspector
