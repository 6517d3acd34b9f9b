// File reads through the share on the real server and the simulated Telegram: ranges and 416, HEAD and
// empty files without Telegram, the database copy, the range cache, the limiter's and the readers' 503s,
// a lost message, and a client that leaves half-way.

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exports/webdav/dav_node_response.h"
#include "exports/webdav/stream_monitor.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/faults.h"
#include "streaming/streamer/stream_rules.h"
#include "unit/exports/dav_world.h"

namespace qv::exports::test {
namespace {

using qv::test::HttpTestConnection;

// Both ends are inclusive, as in an HTTP Range header, so the length is to - from + 1: slice(film,
// 10, 19) is ten bytes. An end past the string is cut off by substr, while a start past it throws.
std::string slice(const std::string& bytes, std::int64_t from, std::int64_t to)
{
    return bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
}

TEST(DavNodeResponse, FilesAndGroupsByRangesWithIfRangeAnd416)
{
    // The world owns the server and the simulated Telegram, and each test builds its own, so no
    // file, cache entry or lease carries over from another test.
    DavWorld world;
    const auto film = qv::test::pattern_bytes(2 * kMiB + 5, 3);
    const auto clip = qv::test::pattern_bytes(100, 4);
    world.post(film, "film.mkv");
    world.post(clip, "clip.mp4");
    // The parts differ in size, so a wrong offset shows. The first ends at offset kMiB + 2, the
    // second starts at kMiB + 3, and the group holds 2 * kMiB + 1003 bytes.
    const std::string parts[] = {qv::test::pattern_bytes(kMiB + 3, 5), qv::test::pattern_bytes(kMiB, 6),
                                 qv::test::pattern_bytes(1000, 7)};
    // Posted as Serie.mkv.001 to .003, the parts are then requested under the single name
    // Serie.mkv, without the number.
    for (int i = 0; i < 3; ++i)
        world.post(parts[i], "Serie.mkv.00" + std::to_string(i + 1));
    const auto group = parts[0] + parts[1] + parts[2];
    const std::int64_t film_size = 2 * kMiB + 5;
    const std::int64_t group_size = static_cast<std::int64_t>(group.size());

    struct Case
    {
        std::string path;
        std::string range; // empty: none
        int status;
        std::string content_range;
        // The 416 cases use 1 and 0, which makes the loop skip the checks of the body and of
        // accept-ranges.
        std::int64_t from, to; // expected body, inclusive; from > to: none
    };
    // These are 15 bytes over the seam: kMiB - 2 to kMiB + 2 are the last five of the first part,
    // and kMiB + 3 to kMiB + 12 the first ten of the second.
    const std::string boundary_from = std::to_string(kMiB - 2), boundary_to = std::to_string(kMiB + 12);
    const Case cases[] = {
        {"film.mkv", "", 200, "", 0, film_size - 1},
        {"film.mkv", "bytes=0-0", 206, "bytes 0-0/" + std::to_string(film_size), 0, 0},
        {"film.mkv", "bytes=1048570-1048600", 206, "bytes 1048570-1048600/" + std::to_string(film_size), 1048570, 1048600},
        {"film.mkv", "bytes=-5", 206, "bytes " + std::to_string(film_size - 5) + "-" + std::to_string(film_size - 1) + "/" + std::to_string(film_size), film_size - 5, film_size - 1},
        {"film.mkv", "bytes=5-1", 416, "bytes */" + std::to_string(film_size), 1, 0},
        {"film.mkv", "bytes=" + std::to_string(film_size) + "-", 416, "bytes */" + std::to_string(film_size), 1, 0},
        {"clip.mp4", "bytes=90-500", 206, "bytes 90-99/100", 90, 99},
        {"clip.mp4", "", 200, "", 0, 99},
        // Across the boundary of the first two parts, and the group's last byte.
        {"Serie.mkv", "bytes=" + boundary_from + "-" + boundary_to, 206,
         "bytes " + boundary_from + "-" + boundary_to + "/" + std::to_string(group_size), kMiB - 2, kMiB + 12},
        {"Serie.mkv", "bytes=-1", 206,
         "bytes " + std::to_string(group_size - 1) + "-" + std::to_string(group_size - 1) + "/" + std::to_string(group_size),
         group_size - 1, group_size - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range);
        const auto reply = world.request("/webdav/Film/" + c.path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        // For a whole-file answer the expected value is empty, so a 200 that carries a
        // Content-Range fails here too.
        EXPECT_EQ(reply.header("content-range"), c.content_range);
        const auto& bytes = c.path == "film.mkv" ? film : c.path == "clip.mp4" ? clip : group;
        if (c.from <= c.to) {
            // Compared inside EXPECT_TRUE so that a failure prints the size received and not two
            // bodies of some megabytes.
            EXPECT_TRUE(reply.body == slice(bytes, c.from, c.to)) << reply.body.size();
            EXPECT_EQ(reply.header("accept-ranges"), "bytes");
        }
    }

    // A range of another version of the file would splice two versions: the whole file instead.
    const auto head = world.request("/webdav/Film/film.mkv", {}, "HEAD");
    const auto etag = head.header("etag");
    // The tag is sent back below in If-Range, so going on with an empty one would test nothing.
    ASSERT_FALSE(etag.empty());
    EXPECT_FALSE(head.header("last-modified").empty());
    const auto stale = world.request("/webdav/Film/film.mkv", "Range: bytes=10-19\r\nIf-Range: \"0123\"\r\n");
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), static_cast<std::size_t>(film_size));
    // The tag goes back exactly as the server sent it. It matches, so the range is honoured,
    // unlike the request above with the made-up tag.
    const auto current = world.request("/webdav/Film/film.mkv", "Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n");
    EXPECT_EQ(current.status, 206);
    EXPECT_EQ(current.body, slice(film, 10, 19));

    // A folder is no file.
    const auto folder = world.request("/webdav/Film/");
    EXPECT_EQ(folder.status, 405);
    EXPECT_EQ(folder.header("allow"), "OPTIONS, PROPFIND");
}

TEST(DavNodeResponse, HeadEmptyFilesAndTheDatabaseCopyNeedNoStreamer)
{
    // With these options a read that has to reach Telegram gets the 503 checked at the end, so the
    // answers before it can't have come through the streamer.
    DavWorld world(DavWorld::Options{2, false});
    const auto saved = qv::test::pattern_bytes(3000, 8);
    world.index("41", "film.mkv", 2 * kMiB);
    world.index("42", "empty.txt", 0);
    // Of the three entries this is the one indexed together with its bytes, and so the one whose
    // content can be served here.
    world.index("43", "kept.pdf", 3000, saved);

    // HEAD evaluates the range like GET: 206 and a length of 10 for bytes 10-19, with no body.
    const auto head = world.request("/webdav/Film/film.mkv", "Range: bytes=10-19\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.header("content-range"), "bytes 10-19/" + std::to_string(2 * kMiB));
    EXPECT_TRUE(head.body.empty());

    const auto empty = world.request("/webdav/Film/empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-length"), "0");
    EXPECT_TRUE(empty.body.empty());

    const auto whole = world.request("/webdav/Film/kept.pdf");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == saved);
    const auto part = world.request("/webdav/Film/kept.pdf", "Range: bytes=2990-\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, slice(saved, 2990, 2999));

    // The same range that HEAD answered above now needs real bytes, and with no copy in the
    // database it is refused.
    const auto refused = world.request("/webdav/Film/film.mkv", "Range: bytes=10-19\r\n");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Streamer Telegram non pronto");
    EXPECT_EQ(refused.header("retry-after"), "5");
    // Counted over the whole test, so it covers the refused read as well: it failed before any
    // file call went out.
    EXPECT_EQ(world.env.sim->calls().of("upload.getFile").size(), 0u);
}

TEST(DavNodeResponse, ARangeReadAgainComesFromTheRangeCache)
{
    DavWorld world;
    const auto film = qv::test::pattern_bytes(3 * kMiB, 9);
    world.post(film, "film.mkv");
    const std::string range = "Range: bytes=1000-70999\r\n";
    const auto first = world.request("/webdav/Film/film.mkv", range);
    ASSERT_EQ(first.status, 206);
    EXPECT_EQ(first.body, slice(film, 1000, 70999));
    // Taken after the first read, so the fetches that read needed are not counted. The second
    // range, 2000-2999, lies wholly inside the first, 1000-70999.
    const auto mark = world.env.sim->calls().mark();
    const auto inside = world.request("/webdav/Film/film.mkv", "Range: bytes=2000-2999\r\n");
    EXPECT_EQ(inside.status, 206);
    EXPECT_EQ(inside.body, slice(film, 2000, 2999));
    EXPECT_EQ(world.get_files_since(mark), 0u);
}

/// The leases held, read on the server's loop (admission's counters live there).
boost::asio::awaitable<int> leases_on_loop(DavWorld* world)
{
    co_return world->leases_held();
}

// Submitted to the loop like the function above, but it counts admission's own leases. The world
// is passed as a plain pointer and must outlive the coroutine.
boost::asio::awaitable<int> admission_leases_on_loop(DavWorld* world)
{
    co_return world->admission_leases();
}

TEST(DavNodeResponse, AFullQueueAndNoReadableBotAnswerRetryLater)
{
    DavWorld world;
    const auto film = qv::test::pattern_bytes(2 * kMiB, 10);
    world.post(film, "film.mkv");
    world.post(qv::test::pattern_bytes(2 * kMiB, 11), "other.mkv");
    // With one slot for the whole share, a second read has to queue whatever file it asks for, and
    // it gives up after one second.
    world.configure([](webdav::WebDavConfig& config) {
        config.max_global_requests = 1;
        config.queue_timeout_seconds = 1;
    });
    // The first read waits on Telegram, holding the only slot.
    const auto stall = world.env.sim->faults().add(
        mtproto::sim::Match{"", "upload.getFile", std::nullopt, 0, -1, 1.0}, mtproto::sim::Action::delay(3600s));
    // The request is sent without reading the reply, so this thread stays free while the first
    // read hangs.
    HttpTestConnection first(world.port);
    ASSERT_TRUE(first.send("GET /webdav/Film/film.mkv HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-99\r\n\r\n"));
    // Its admission lease comes after its global slot.
    const auto held = [&world] {
        return DavWorld::must(world.loop()->submit(admission_leases_on_loop(&world), kBound)) > 0;
    };
    // Without this wait the second request could take the slot first and hang on the stalled call
    // itself, instead of being turned away.
    ASSERT_TRUE(world.wait_for(held, 0ms));
    // The request blocks until it is answered, so it runs on its own thread while this one waits.
    // The future is declared after the world, and its destructor joins the thread, so an early
    // return can't leave the thread using a destroyed world.
    auto asked = std::async(std::launch::async,
                            [&world] { return world.request("/webdav/Film/other.mkv", "Range: bytes=0-99\r\n"); });
    ASSERT_TRUE(world.wait_for([&asked] { return asked.wait_for(0s) == std::future_status::ready; }));
    const auto busy = asked.get();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Server WebDAV occupato: riprova tra qualche secondo");
    EXPECT_EQ(busy.header("retry-after"), "5");
    // The empty header separates this passing refusal from the one where no bot can read the file,
    // which carries "1" with the same status.
    EXPECT_EQ(busy.header("x-quiverly-no-reader"), "");
    world.env.sim->faults().remove(stall);
    auto finished = std::async(std::launch::async, [&first] { return first.read_reply(); });
    ASSERT_TRUE(world.wait_for([&finished] { return finished.wait_for(0s) == std::future_status::ready; }, 600s));
    // The refused request must not have disturbed the one in progress, which still delivers its
    // 100 bytes.
    const auto done = finished.get();
    EXPECT_EQ(done.status, 206);
    EXPECT_EQ(done.body, slice(film, 0, 99));
}

TEST(DavNodeResponse, NoReadableBotGives503AndALostMessage404)
{
    {
        DavWorld world(DavWorld::Options{0, true}); // only the account, whose fallback exports never use
        world.post(qv::test::pattern_bytes(2 * kMiB, 12), "film.mkv");
        const auto reply = world.request("/webdav/Film/film.mkv", "Range: bytes=0-99\r\n");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "Nessun bot di lettura disponibile");
        EXPECT_EQ(reply.header("retry-after"), "5");
        EXPECT_EQ(reply.header("x-quiverly-no-reader"), "1"); // no bot at all: not a busy answer
    }
    DavWorld world;
    // Indexed but never posted to the simulator, so the entries point to messages that don't
    // exist. The range 0-99 fits both sizes, even the 500-byte file, so a 416 can't get in the way
    // of the 404.
    world.index("987654", "gone.mkv", 2 * kMiB);
    world.index("987655", "small.mkv", 500);
    for (const char* name : {"gone.mkv", "small.mkv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(world.request(std::string("/webdav/Film/") + name, "Range: bytes=0-99\r\n").status, 404);
    }
}

TEST(DavNodeResponse, AGroupPartInAChannelNoBotReadsIsNoReaderWhateverTheFirstPartsChannel)
{
    DavWorld world;
    // The first part lies in Film, which both bots read; the second in a channel neither is in.
    const auto made = world.env.sim->admin().add_channel({qv::test::kOwner, "Other", "", false});
    ASSERT_TRUE(made.ok());
    const auto other = std::to_string(mtproto::marked_channel(made.value()));
    const auto first = qv::test::pattern_bytes(kMiB, 21);
    const auto second = qv::test::pattern_bytes(kMiB, 22);
    world.post(first, "Saga.mkv.001");
    // The message is really posted, and then indexed by hand under its own id and channel. It
    // exists, so the read fails for want of a reader and not as a lost message, which would be a
    // 404.
    const auto message = world.env.sim->post_document(other, qv::test::kOwner, second, "Saga.mkv.002").id;
    world.index(std::to_string(message), "Saga.mkv.002", kMiB, {}, other);

    // A range that stays inside the first part is served, although another part of the group can't
    // be read.
    const auto start = world.request("/webdav/Film/Saga.mkv", "Range: bytes=0-99\r\n");
    EXPECT_EQ(start.status, 206);
    EXPECT_EQ(start.body, slice(first, 0, 99));
    // A range of the second part: nobody will ever read it, so the answer says so rather than "busy".
    const auto tail =
        world.request("/webdav/Film/Saga.mkv",
                      "Range: bytes=" + std::to_string(kMiB + 10) + "-" + std::to_string(kMiB + 99) + "\r\n");
    EXPECT_EQ(tail.status, 503);
    EXPECT_EQ(tail.header("x-quiverly-no-reader"), "1");
}

TEST(DavNodeResponse, AClientGoneMidBodyEndsQuietlyAndHoldsNothing)
{
    DavWorld world;
    world.post(qv::test::pattern_bytes(8 * kMiB, 13), "film.mkv");
    {
        HttpTestConnection reader(world.port);
        ASSERT_TRUE(reader.send("GET /webdav/Film/film.mkv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto started = [&world] { return !world.events->of("started").empty(); };
        // The client leaves only once the stream has been reported as started. Leaving earlier
        // could end the request before there was any lease or stream to give back.
        ASSERT_TRUE(world.wait_for(started, 0ms));
    } // gone before the body ends
    // Both must reach zero: the leases, read on the server's loop, and the streams the monitor
    // still lists.
    const auto idle = [&world] {
        return DavWorld::must(world.loop()->submit(leases_on_loop(&world), kBound)) == 0 &&
               world.share->reader().monitor().streams() == 0;
    };
    EXPECT_TRUE(world.wait_for(idle, 500ms));
    // Exactly one event: the broken connection is reported, and not twice.
    EXPECT_EQ(world.events->of("stopped").size(), 1u);
    // The server still serves.
    EXPECT_EQ(world.request("/webdav/Film/film.mkv", "Range: bytes=0-9\r\n").status, 206);
}

TEST(DavNodeResponse, TheReadScopeEndsWithTheNodeNameSoItsKindIsKnown)
{
    struct Case
    {
        std::string client, name, scope, kind;
    };
    // The scope is the client, a colon and the node name. An address such as ::1 has colons of its
    // own, so those in the name become underscores, and the last colon is always the separator.
    const Case cases[] = {
        {"127.0.0.1", "film.mkv", "127.0.0.1:film.mkv", "video"},
        {"::1", "Film: il ritorno.mkv", "::1:Film_ il ritorno.mkv", "video"},
        {"127.0.0.1", "a:b:c.flac", "127.0.0.1:a_b_c.flac", "audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scope = webdav::dav_read_scope(c.client, c.name);
        EXPECT_EQ(scope, c.scope);
        // Cuts after the last colon: "::1:Film_ il ritorno.mkv" gives "Film_ il ritorno.mkv",
        // whose extension still tells the kind.
        EXPECT_EQ(streaming::file_kind(scope.substr(scope.rfind(':') + 1)), c.kind);
    }
}

} // namespace
} // namespace qv::exports::test
