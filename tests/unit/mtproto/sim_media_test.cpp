// Telegram's file rules in the simulator: upload.getFile, data centres, references, media connections,
// latency and bandwidth, faults, and the routed downloads.

#include <deque>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/crypto/digest.h"
#include "mtproto/dc_options.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "support/sim_telegram.h"

namespace {

using namespace std::chrono_literals;
using mtproto::Bytes;
using mtproto::ClientErrc;
using mtproto::ClientError;
using mtproto::RpcError;
using mtproto::sim::Action;
using mtproto::sim::Caller;
using mtproto::sim::Match;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

constexpr const char* kOwner = "+390000000001";
constexpr const char* kBot = "@reader_bot";
constexpr std::int64_t kMiB = 1048576;
// Three whole 1 MiB blocks and a tail of 12345 bytes, 3158073 in all, so that tests can reach full
// blocks, the short last block and the space past the end.
constexpr std::int64_t kFileSize = 3 * kMiB + 12345;

// The expected bytes of a window, cut at the end of the blob as the server cuts its answers. For
// offset 3 MiB + 8192 and length 8192, the end falls to 3158073 and 4153 bytes are left; an offset
// past the end gives an empty result. The offset must not be negative.
Bytes slice(const std::string& blob, std::int64_t offset, std::int64_t length)
{
    const auto begin = std::min<std::int64_t>(offset, static_cast<std::int64_t>(blob.size()));
    const auto end = std::min<std::int64_t>(begin + length, static_cast<std::int64_t>(blob.size()));
    return Bytes(blob.begin() + begin, blob.begin() + end);
}

// An empty thumb means the document itself; a size name such as "m" means that thumbnail.
mtproto::DocumentLocation location_of(const mtproto::Document& doc, std::string thumb = {})
{
    return {doc.id, doc.access_hash, doc.file_reference, std::move(thumb)};
}

/// "ok", the raw name of a Telegram refusal, or the kind of a local failure.
template <class F> std::string outcome_of(F&& run)
{
    // Other exceptions pass through, among them the boost system_error that a cancelled request
    // ends with.
    try {
        run();
        return "ok";
    } catch (const RpcError& e) {
        return e.raw_name();
    } catch (const ClientError& e) {
        return std::string(e.kind_name());
    }
}

// One simulated Telegram with a channel, a 3 MiB film posted in it by the owner, and a bot whose
// home is another data centre. The owner reads the file on its home DC 2, while the bot on DC 4
// has to reach across, so the same document serves both the local and the migrating tests.
class SimMedia : public ::testing::Test
{
protected:
    // Plain options give a wire without latency or bandwidth limits; tests that need those call
    // make() again.
    void SetUp() override { make({}); }

    // Builds the whole world anew, so clients, connections and locations taken from an earlier
    // call must not be used after it.
    void make(mtproto::sim::ServerOptions options)
    {
        owner.reset(); // a client goes before the io_context it runs on
        SimTelegramBuilder builder;
        // With flood limits off, many reads in a row are not refused; the one FLOOD_WAIT in these
        // tests is injected by a fault rule.
        builder.options(options).flood(false);
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        channel = builder.channels().front();
        // The last value puts the bot on DC 4, away from the owner's files on DC 2.
        auto bot = sim->admin().add_bot({kOwner, "reader_bot", {}, 4});
        ASSERT_TRUE(bot.ok());
        token = bot->token;
        ASSERT_TRUE(sim->admin().member_add(chat_ref(), kBot).ok());
        blob = qv::test::pattern_bytes(kFileSize);
        posted = sim->post_document(chat_ref(), kOwner, blob, "film.mkv");
        owner = sim->login(kOwner);
    }

    [[nodiscard]] std::string chat_ref() const { return std::to_string(channel); }

    // Reads the message again through the given client, so the access hash and file reference in
    // it are the ones issued to that client's account at this moment. Tests call it again when
    // they need a fresh reference.
    mtproto::Message message_for(mtproto::Client& client, mtproto::MessageId id)
    {
        auto got = sim->run(client.get_messages(channel, {id}));
        EXPECT_TRUE(got.at(0).has_value());
        return *got.at(0);
    }

    mtproto::Document document_for(mtproto::Client& client)
    {
        return *message_for(client, posted.id).document();
    }

    mtproto::Document document_for_id(mtproto::MessageId id) { return *message_for(*owner, id).document(); }

    // Fetches one part over a media connection, by default a whole 1 MiB block. The 30 s time-out
    // runs on the simulated clock.
    mtproto::SharedBytes read(mtproto::MediaConnection& connection,
                              const mtproto::FileLocation& location,
                              std::int64_t offset,
                              std::int32_t limit = static_cast<std::int32_t>(kMiB))
    {
        return sim->run(connection.get_file_part(location, offset, limit, 30s, {}));
    }

    std::unique_ptr<SimTelegram> sim;
    // Set by make() from the builder; chat_ref() gives the same id as text for the admin calls.
    mtproto::PeerId channel = 0;
    // The blob is kept for the whole test as the truth that slice() compares every answer with.
    std::string token, blob;
    mtproto::Message posted;
    // Declared after sim, so it is destroyed first when the fixture ends, the same order that
    // make() keeps by hand.
    std::shared_ptr<mtproto::Client> owner;
};

TEST_F(SimMedia, GetFileFollowsTheWindowRules)
{
    const auto location = location_of(document_for(*owner));

    struct Case
    {
        std::int64_t offset;
        std::int32_t limit;
        // Precise allows a finer grid: offset 1024 with limit 3072 passes, but 512 and 1000 are
        // still refused.
        bool precise;
        const char* expected;
        std::int64_t bytes; // the answer's length when accepted
    };

    // The boundary rule looks at where a window starts and ends: offset 1 MiB - 4096 with limit
    // 8192 ends 4096 bytes into the second block and is refused, although the limit alone would be
    // fine. The end of the file is no error: a window over it is shortened, and one beyond it is
    // empty.
    const Case cases[] = {
        {0, 524288, false, "ok", 524288},
        {4096, 4096, false, "ok", 4096},
        {kMiB, static_cast<std::int32_t>(kMiB), false, "ok", kMiB},
        {1000, 4096, false, "OFFSET_INVALID", 0},
        {-4096, 4096, false, "OFFSET_INVALID", 0},
        {0, 0, false, "LIMIT_INVALID", 0},
        {0, 1000, false, "LIMIT_INVALID", 0},
        {0, 12288, false, "LIMIT_INVALID", 0}, // a multiple of 4096 that does not divide 1 MiB
        {0, static_cast<std::int32_t>(2 * kMiB), false, "LIMIT_INVALID", 0},
        {524288, static_cast<std::int32_t>(kMiB), false, "LIMIT_INVALID", 0}, // across a 1 MiB boundary
        {kMiB - 4096, 8192, false, "LIMIT_INVALID", 0},
        {1024, 3072, true, "ok", 3072},
        {512, 1024, true, "OFFSET_INVALID", 0},
        {1024, 1000, true, "LIMIT_INVALID", 0},
        {kMiB - 1024, 2048, true, "LIMIT_INVALID", 0},                   // precise keeps the boundary rule
        {3 * kMiB, static_cast<std::int32_t>(kMiB), false, "ok", 12345}, // the last block: the remainder
        {4 * kMiB, static_cast<std::int32_t>(kMiB), false, "ok", 0},     // past the end: empty
        {3 * kMiB + 8192, 8192, false, "ok", 12345 - 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit) +
                     (c.precise ? " precise" : ""));
        Bytes got;
        const auto result = outcome_of([&] {
            got = sim->run(owner->get_file_part(location, c.offset, c.limit, {c.precise, false}));
        });
        EXPECT_EQ(result, c.expected);
        if (result == "ok") {
            // Compared only on success; a refused row may have a negative offset, which slice()
            // cannot take.
            EXPECT_EQ(got, slice(blob, c.offset, c.bytes));
        }
    }
}

TEST_F(SimMedia, AFileOnAnotherDcMigratesThenReadsThroughAMediaConnection)
{
    auto bot = sim->start_bot(token, "reader");
    ASSERT_EQ(bot->connection_info().dc_id, 4);
    const auto doc = document_for(*bot);
    EXPECT_EQ(doc.dc_id, 2); // the poster's home DC
    EXPECT_EQ(doc.size, kFileSize);
    EXPECT_EQ(doc.attributes.file_name, "film.mkv");
    const auto location = location_of(doc);
    try {
        (void)sim->run(bot->get_file_part(location, 0, 524288, {}));
        FAIL() << "a file on another DC must migrate";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.raw_name(), "FILE_MIGRATE_2");
        EXPECT_EQ(e.dc(), 2);
    }

    // Marked after the refused read above, so that the log holds only what opening the connection
    // and one read cost.
    const auto mark = sim->calls().mark();
    auto connection = sim->run(bot->open_media_connection(2));
    EXPECT_EQ(connection->dc_id(), 2);
    EXPECT_TRUE(connection->media_only()); // the DC's media-only endpoint is preferred
    EXPECT_EQ(connection->endpoint(), "192.0.2.21:443");
    EXPECT_EQ(read(*connection, location, kMiB), slice(blob, kMiB, kMiB));

    const auto calls = sim->calls().since(mark);
    std::vector<std::string> methods;
    for (const auto& call : calls)
        methods.push_back(call.method);
    // The whole list is compared, so an extra or repeated call fails too. The export has to come
    // before the import, which hands in the bytes the export returned.
    EXPECT_EQ(
        methods,
        (std::vector<std::string>{
            "help.getConfig", "auth.exportAuthorization", "auth.importAuthorization", "upload.getFile"}));
    // Must hold before the entries are picked by index below.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].connection, bot->id()); // exported on the bot's own DC
    EXPECT_EQ(calls[1].dc_id, 4);
    EXPECT_NE(calls[2].connection, bot->id()); // imported on the new connection, on the file's DC
    EXPECT_EQ(calls[2].dc_id, 2);
    EXPECT_EQ(calls[3].connection, calls[2].connection);
    EXPECT_EQ(calls[3].file_part, (mtproto::sim::FilePartCall{kMiB, static_cast<std::int32_t>(kMiB)}));
    EXPECT_NE(bot->id(), owner->id());

    // On the home DC the session's own key serves: nothing is exported.
    const auto home_mark = sim->calls().mark();
    // The owner lives on DC 2, so this connection goes to its own data centre.
    auto home = sim->run(owner->open_media_connection(2));
    EXPECT_EQ(read(*home, location_of(document_for(*owner)), 0), slice(blob, 0, kMiB));
    for (const auto& call : sim->calls().since(home_mark))
        EXPECT_NE(call.method, "auth.exportAuthorization") << call.method;
    // The count covers the whole log of this simulator: the single import is the bot's from above.
    EXPECT_EQ(sim->calls().count("auth.importAuthorization"), 1);
}

TEST_F(SimMedia, ExportedAuthorisationsAreSingleUseOnOneDcForSixtySeconds)
{
    // Talks to the server object directly, without clients, so that each import can name its own
    // key and data centre.
    auto& server = sim->server();
    auto home = Caller::as(*sim->admin().account_id(kOwner));
    home.dc_id = 2;
    // Every import uses a new key that no account is bound to yet, so a refusal can only come from
    // the exported bytes and not from an earlier import on the same key.
    auto fresh_key = [&](int dc) {
        const auto grant = server.create_auth_key(dc, {});
        Caller c;
        // The server knows a key by its id and digest, and both are computed from the granted key.
        c.key_id = mtproto::sim::Server::key_id_of(grant.key);
        c.key_digest = mtproto::sim::Server::key_digest_of(grant.key);
        c.dc_id = grant.dc_id;
        return c;
    };
    auto import = [&](const Caller& c, const mtproto::sim::ExportedAuthorization& e) {
        return outcome_of([&] { (void)server.import_authorization(c, e.id, e.bytes); });
    };

    const auto first = server.export_authorization(home, 4);
    EXPECT_EQ(import(fresh_key(4), first), "ok");
    EXPECT_EQ(import(fresh_key(4), first), "AUTH_BYTES_INVALID"); // used once already

    // This one is tried on the wrong data centre and with altered bytes before it is used
    // properly. It still works at 59 s, so a refused import does not use it up.
    const auto second = server.export_authorization(home, 4);
    EXPECT_EQ(import(fresh_key(3), second), "AUTH_BYTES_INVALID"); // made for DC 4
    // A copy is altered, since the original is needed again below. Flipping one bit is sure to
    // change the byte, whatever its value.
    auto forged = second;
    forged.bytes[0] ^= 1;
    EXPECT_EQ(import(fresh_key(4), forged), "AUTH_BYTES_INVALID");
    sim->clock.advance(59s);
    // Made at 59 s on the test's timeline; after the next 60 s step its age is exactly 60 s, which
    // shows that the limit itself already counts as expired.
    const auto third = server.export_authorization(home, 4);
    EXPECT_EQ(import(fresh_key(4), second), "ok"); // 59 s old: still valid
    sim->clock.advance(60s);
    EXPECT_EQ(import(fresh_key(4), third), "AUTH_BYTES_INVALID"); // 60 s old: expired

    // DC 2 is the caller's own, and 0 and 6 are numbers the simulator refuses.
    for (const int dc : {2, 0, 6}) {
        SCOPED_TRACE(dc);
        EXPECT_EQ(outcome_of([&] { (void)server.export_authorization(home, dc); }), "DC_ID_INVALID");
    }
}

TEST_F(SimMedia, FileReferencesBelongToOneAccountAndExpire)
{
    auto bot = sim->start_bot(token, "reader");
    auto connection = sim->run(bot->open_media_connection(2));
    // Both accounts read the same message, yet each gets its own access hash and file reference.
    const auto users = location_of(document_for(*owner));
    auto bots = location_of(document_for(*bot));

    // Each variant changes one field of the bot's location, so the error in its row can be put
    // down to that field.
    auto mixed = bots;
    mixed.file_reference = users.file_reference;
    auto foreign_hash = bots;
    foreign_hash.access_hash = users.access_hash;
    auto empty = bots;
    empty.file_reference.clear();

    struct Case
    {
        const char* name;
        mtproto::DocumentLocation location;
        const char* expected;
    };

    // The user's location has both a foreign reference and a foreign hash and is refused for the
    // reference, so the reference is judged first. A wrong hash is reported only when the
    // reference holds.
    const Case cases[] = {
        {"the bot's own values", bots, "ok"},
        {"the user's location", users, "FILE_REFERENCE_EXPIRED"},
        {"the user's reference", mixed, "FILE_REFERENCE_EXPIRED"},
        {"the user's access hash", foreign_hash, "LOCATION_INVALID"},
        {"no reference", empty, "FILE_REFERENCE_EMPTY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_of([&] { (void)read(*connection, c.location, 0); }), c.expected);
    }

    // The step is the full lifetime, so the bot's reference has reached its limit when it is next
    // used.
    sim->clock.advance(sim->server().options().file_reference_ttl);
    EXPECT_EQ(outcome_of([&] { (void)read(*connection, bots, 0); }), "FILE_REFERENCE_EXPIRED");
    bots = location_of(document_for(*bot)); // a fresh read of the message issues a fresh reference
    EXPECT_EQ(read(*connection, bots, 0), slice(blob, 0, kMiB));

    // The admin call ends the references at once, with no clock step. The connection itself stays
    // usable: the same one serves the read with a new reference.
    ASSERT_TRUE(sim->admin().expire_file_references().ok());
    EXPECT_EQ(outcome_of([&] { (void)read(*connection, bots, 0); }), "FILE_REFERENCE_EXPIRED");
    EXPECT_EQ(read(*connection, location_of(document_for(*bot)), 0), slice(blob, 0, kMiB));
}

TEST_F(SimMedia, EachConnectionHasItsOwnBandwidth)
{
    mtproto::sim::ServerOptions options;
    options.latency.per_call = 100ms;
    options.latency.bytes_per_second = static_cast<double>(kMiB); // C: 1 MiB/s
    // The world from SetUp() had no latency, so it is replaced here, and everything below is taken
    // from the new one.
    make(options);
    const auto location = location_of(document_for(*owner));
    auto first = sim->run(owner->open_media_connection(2));
    auto second = sim->run(owner->open_media_connection(2));

    // Shared by the lambdas below: the simulated time from start to each finished request, in the
    // order they finish.
    std::vector<std::chrono::milliseconds> done;
    auto start = sim->clock.steady_now();
    auto finish = [&] {
        done.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(sim->clock.steady_now() - start));
    };
    // A coroutine lambda reaches its captures through the closure object, so these lambdas are
    // named locals that outlive the tasks. A temporary closure would be gone when the task
    // resumes.
    auto on = [&](mtproto::MediaConnection* connection, std::int64_t offset) -> mtproto::Task<void> {
        (void)co_await connection->get_file_part(location, offset, static_cast<std::int32_t>(kMiB), 30s, {});
        finish();
    };
    // The same request over the client's main connection, which can have several on the wire
    // together.
    auto on_main = [&](std::int64_t offset) -> mtproto::Task<void> {
        (void)co_await owner->get_file_part(location, offset, static_cast<std::int32_t>(kMiB), {});
        finish();
    };
    // Starts both tasks at the same simulated moment and returns their finishing times. One part
    // costs 100 ms for the round trip plus 1000 ms for 1 MiB, so 1100 ms alone. Queued on one
    // media connection the second ends at 2200 ms; on the main connection the round trips overlap
    // and it ends at 100 + 1000 + 1000 = 2100 ms.
    auto run_both = [&](mtproto::Task<void> a, mtproto::Task<void> b) {
        done.clear();
        start = sim->clock.steady_now();
        boost::asio::co_spawn(sim->ioc, std::move(a), boost::asio::detached);
        boost::asio::co_spawn(sim->ioc, std::move(b), boost::asio::detached);
        // An io_context that has run out of work stays stopped until restart(), and earlier runs
        // have left it so.
        sim->ioc.restart();
        qv::run_until_idle(sim->ioc, sim->clock);
        return done;
    };
    using Times = std::vector<std::chrono::milliseconds>;
    // Two connections at C each: 2C together.
    EXPECT_EQ(run_both(on(first.get(), 0), on(second.get(), kMiB)), (Times{1100ms, 1100ms}));
    // One media connection: one request at a time, each a round trip plus 1 MiB at C.
    EXPECT_EQ(run_both(on(first.get(), 0), on(first.get(), kMiB)), (Times{1100ms, 2200ms}));
    // The main connection carries both at once: the round trips overlap, the answers share C.
    EXPECT_EQ(run_both(on_main(0), on_main(kMiB)), (Times{1100ms, 2100ms}));
}

TEST_F(SimMedia, JitterVariesTheRoundTripWithinItsBound)
{
    mtproto::sim::ServerOptions options;
    options.latency.per_call = 100ms;
    options.latency.jitter = 50ms;
    make(options);
    const auto location = location_of(document_for(*owner));
    // Holds distinct durations only, so a size above one proves that the jitter varies. The bounds
    // are 100 ms and 100 + 50 ms.
    std::set<std::chrono::steady_clock::duration> seen;
    for (int i = 0; i < 12; ++i) {
        const auto start = sim->clock.steady_now();
        (void)sim->run(owner->get_file_part(location, 0, 4096, {}));
        const auto took = sim->clock.steady_now() - start;
        EXPECT_GE(took, 100ms);
        EXPECT_LE(took, 150ms);
        seen.insert(took);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST_F(SimMedia, AMediaAnswerIsAWindowOfItsBlobThatOutlivesTheBlobAndTheServer)
{
    const auto location = location_of(document_for(*owner));
    auto connection = sim->run(owner->open_media_connection(2));

    // The expected place and length of an answer, next to the answer itself, which is held through
    // the whole test.
    struct Window
    {
        std::int64_t offset, size;
        mtproto::SharedBytes bytes;
    };

    // The second window asks for 1 MiB like the first but gets only the 12345 bytes that are left.
    std::vector<Window> windows{{2 * kMiB, kMiB, {}}, {3 * kMiB, kFileSize - 3 * kMiB, {}}}; // the tail
    for (auto& w : windows)
        w.bytes = read(*connection, location, w.offset);
    // Reads through the file descriptor instead of memory. pread() takes its own offset and leaves
    // the descriptor's position alone, so one window cannot disturb another. A failed read gives
    // an empty result, which the comparison then catches.
    const auto from_file = [](const mtproto::SharedBytes& bytes) {
        Bytes out(bytes.size());
        const auto n = ::pread(bytes.file()->fd, out.data(), out.size(), bytes.file()->offset);
        out.resize(static_cast<std::size_t>(std::max<ssize_t>(0, n)));
        return out;
    };
    // Runs twice with the same windows, before and after the server is gone; the label tells which
    // run failed. An ASSERT in here leaves only this lambda.
    const auto check = [&](const char* when) {
        for (const auto& w : windows) {
            SCOPED_TRACE(std::string(when) + ", offset " + std::to_string(w.offset));
            EXPECT_EQ(w.bytes, slice(blob, w.offset, w.size));
            ASSERT_TRUE(w.bytes.file().has_value()); // a sender may send it from the file
            // The offset in the file equals the offset in the document, so the window points into
            // the stored blob itself.
            EXPECT_EQ(w.bytes.file()->offset, w.offset);
            EXPECT_EQ(from_file(w.bytes), slice(blob, w.offset, w.size));
        }
    };
    check("served");

    // The blob deleted and the whole simulated Telegram gone: the holder still reads its bytes.
    const auto path = sim->server().store().blob_path(qv::crypto::to_hex(qv::crypto::sha256(blob)));
    // This removes the name only. On POSIX systems the data stays readable as long as a descriptor
    // is open, and the windows hold one.
    ASSERT_TRUE(std::filesystem::remove(path));
    // Connection and client go before the simulator, which owns the io_context they run on.
    connection.reset();
    owner.reset();
    sim.reset();
    check("after the blob and the server");
}

TEST_F(SimMedia, RoutedDownloadsGiveTheStoredBytes)
{
    auto bot = sim->start_bot(token, "reader");

    struct Case
    {
        const char* name;
        // The row holds the client, so that each download runs as the account whose home data
        // centre the case needs.
        std::shared_ptr<mtproto::Client> client;
        mtproto::IterDownloadOptions options;
    };

    // A negative limit means up to the end of the file. Offset 1000 is one that upload.getFile
    // refuses with or without precise, so the iterator has to ask for an aligned window and cut
    // off the front itself.
    const Case cases[] = {
        {"home DC, unaligned start, a limit", owner, {1000, 2 * kMiB, 524288, 524288}},
        {"another DC, small blocks, to the end", bot, {kMiB + 5, -1, 65536, static_cast<std::int32_t>(kMiB)}},
        {"a limit past the end", owner, {3 * kMiB, kMiB, 524288, 524288}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The location is read through the row's own client, because hash and reference are valid
        // for that account only.
        const auto doc = document_for(*c.client);
        auto cursor = c.client->iter_download(location_of(doc), doc.dc_id, c.options);
        Bytes all;
        bool blocks_fit = true;
        // The closure is a temporary, but it lives to the end of this full expression, and
        // sim->run() finishes the task before that.
        sim->run([&]() -> mtproto::Task<void> {
            // An empty result from next() marks the end of the download.
            while (auto block = co_await cursor->next()) {
                blocks_fit = blocks_fit && block->size() <= static_cast<std::size_t>(c.options.chunk_size);
                all.insert(all.end(), block->begin(), block->end());
            }
        }());
        EXPECT_TRUE(blocks_fit);
        // slice() cuts the length at the end of the file, so kFileSize can stand for "no limit":
        // from 1 MiB + 5 it leaves 2109492 bytes.
        EXPECT_EQ(all, slice(blob, c.options.offset, c.options.limit < 0 ? kFileSize : c.options.limit));
    }
    EXPECT_GE(sim->calls().count("auth.importAuthorization"), 1); // the bot's download went to DC 2

    Bytes whole;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto doc = document_for(*bot);
    // Has nothing to wait for, so the co_return is what makes it a coroutine.
    auto report = [&](std::int64_t done, std::int64_t total) -> mtproto::Task<void> {
        progress.emplace_back(done, total);
        co_return;
    };
    EXPECT_EQ(sim->run(bot->download_media(doc, &whole, report)), kFileSize);
    EXPECT_EQ(whole, slice(blob, 0, kFileSize));
    // At least one report must lie between the opening one at 0 and the closing one at the full
    // size.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), std::pair(std::int64_t{0}, kFileSize));
    EXPECT_EQ(progress.back(), std::pair(kFileSize, kFileSize));
    // The total is the same in every pair, so sorted pairs mean that the done count never goes
    // back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(SimMedia, PhotosAndThumbnailsCarryTheirSizes)
{
    auto& store = sim->server().store();
    // The two lengths tell the blobs apart: 3000 bytes must be the small size and 90000 the large
    // one.
    const auto small = qv::test::pattern_bytes(3000, 7), large = qv::test::pattern_bytes(90000, 8);
    const auto small_blob = store.put_blob_bytes(small), large_blob = store.put_blob_bytes(large);
    ASSERT_TRUE(small_blob.ok() && large_blob.ok());
    const auto owner_id = *sim->admin().account_id(kOwner);
    const auto peer = sim->run(owner->get_input_peer(channel));
    const mtproto::sim::PhotoSpec photo{{{"m", 320, 180, *small_blob}, {"x", 800, 450, *large_blob}}};
    // The photo is sent on the server directly in the owner's name, so no upload by a client is
    // involved.
    const auto sent = sim->server().send_photo(Caller::as(owner_id), peer, photo, {});

    const auto got = message_for(*owner, sent.id);
    const auto* p = got.photo();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->sizes.size(), 2u);
    EXPECT_EQ(p->sizes[1].type, "x");
    EXPECT_EQ(p->sizes[1].size, 90000);
    EXPECT_EQ(p->dc_id, 2);
    // With no size named, both file_size() and download_media() settle on the larger one.
    EXPECT_EQ(got.file_size(), 90000);
    Bytes whole;
    EXPECT_EQ(sim->run(owner->download_media(got.media, &whole, {})), 90000);
    EXPECT_EQ(whole, Bytes(large.begin(), large.end()));

    struct Case
    {
        const char* thumb;
        const char* expected;
    };

    // A photo has no body apart from its sizes, so an empty name is refused here, whereas for a
    // document it means the file itself. "y" is a size this photo lacks.
    for (const auto& c : {Case{"m", "ok"}, Case{"y", "LOCATION_INVALID"}, Case{"", "LOCATION_INVALID"}}) {
        SCOPED_TRACE(c.thumb);
        Bytes bytes;
        EXPECT_EQ(outcome_of([&] {
                      bytes = sim->run(
                          owner->get_file_part(mtproto::location_of(got.media, c.thumb), 0, 4096, {}));
                  }),
                  c.expected);
        if (std::string_view(c.expected) == "ok") {
            // The small size has 3000 bytes, so one part of 4096 holds all of it.
            EXPECT_EQ(bytes, Bytes(small.begin(), small.end()));
        }
    }

    // A document's thumbnail is read through the document's location with its size.
    mtproto::sim::DocumentSpec spec{*large_blob, "poster.bin", {}, false, {{"m", 320, 180, *small_blob}}};
    // The document's body is the large blob and its thumbnail the small one, so the bytes returned
    // below show which of them was read.
    const auto doc_message = sim->server().send_document(Caller::as(owner_id), peer, spec, {});
    const auto doc = document_for_id(doc_message.id);
    ASSERT_EQ(doc.thumbs.size(), 1u);
    EXPECT_EQ(doc.thumbs[0].size, 3000);
    EXPECT_EQ(sim->run(owner->get_file_part(location_of(doc, "m"), 0, 4096, {})),
              Bytes(small.begin(), small.end()));
}

TEST_F(SimMedia, FaultsOnGetFileReachTheMediaConnectionUnretried)
{
    const auto location = location_of(document_for(*owner));

    struct Case
    {
        const char* name;
        Action action;
        const char* expected; // the caller's outcome, also the call log's
        // Simulated time: the stall lasts for the whole 5 s time-out given to the call, and every
        // other fault is seen at once because this wire has no latency.
        std::chrono::milliseconds elapsed;
    };

    const Case cases[] = {
        {"stall", Action::stall(), "TimeoutError", 5000ms},
        {"server time-out", Action::rpc(-503, "TIMEOUT"), "TIMEOUT", 0ms},
        {"internal error", Action::rpc(500, "RPC_CALL_FAIL"), "RPC_CALL_FAIL", 0ms},
        {"flood", Action::flood(7), "FLOOD_WAIT_7", 0ms},
        {"short read", Action::short_read(10), "ok", 0ms},
        {"cdn redirect", Action::cdn_redirect(), "UnexpectedAnswerError", 0ms},
        {"transport", Action::transport(404), "InvalidBufferError", 0ms},
        {"reset", Action::transport(-1), "ConnectionError", 0ms},
        {"disconnect", Action::disconnect(), "ConnectionError", 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row opens its own connection, since some of the faults leave it unusable.
        auto connection = sim->run(owner->open_media_connection(2));
        // The rule applies to one call only. That is why it is hit once and the plain read at the
        // end of the row is not touched by it.
        const auto rule = sim->faults().add(Match{"", "upload.getFile", std::nullopt, 0, 1, 1.0}, c.action);
        const auto mark = sim->calls().mark();
        const auto start = sim->clock.steady_now();
        mtproto::SharedBytes got;
        std::string detail;
        const auto result = outcome_of([&] {
            // The detail text is noted here and the exception passed on, so that outcome_of() can
            // still turn it into a name.
            try {
                got =
                    sim->run(connection->get_file_part(location, 0, static_cast<std::int32_t>(kMiB), 5s, {}));
            } catch (const ClientError& e) {
                detail = e.detail();
                throw;
            }
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(sim->clock.steady_now() - start, c.elapsed);
        EXPECT_EQ(sim->faults().hits(rule), 1);
        const auto calls = sim->calls().since(mark);
        ASSERT_EQ(calls.size(), 1u); // never retried
        // The log records what the caller saw, local failures such as TimeoutError included.
        EXPECT_EQ(calls[0].outcome, c.expected);
        // A short answer counts as a success: 1048566 bytes arrive instead of 1048576, and it is
        // up to the caller to compare lengths.
        if (c.action.kind == Action::Kind::short_read) {
            EXPECT_EQ(got, slice(blob, 0, kMiB - 10));
        }
        if (c.action.kind == Action::Kind::cdn_redirect) {
            EXPECT_EQ(detail, "upload.fileCdnRedirect");
        }
        // Only a disconnect and transport code -1 end the connection. After transport error 404, a
        // time-out or a refusal, the next read on it works.
        const bool dropped = c.action.kind == Action::Kind::disconnect ||
                             (c.action.kind == Action::Kind::transport && c.action.code == -1);
        EXPECT_EQ(outcome_of([&] { (void)read(*connection, location, 0); }),
                  dropped ? "ConnectionError" : "ok");
    }

    // The client's main connection re-sends after an internal error.
    (void)sim->faults().add(Match{"", "upload.getFile", std::nullopt, 0, 1, 1.0},
                            Action::rpc(500, "RPC_CALL_FAIL"));
    // Two calls are expected after this mark: the one the fault refused and the one sent again,
    // which the caller never notices.
    const auto mark = sim->calls().mark();
    EXPECT_EQ(sim->run(owner->get_file_part(location, 0, 4096, {})), slice(blob, 0, 4096));
    EXPECT_EQ(sim->calls().since(mark).size(), 2u);
}

TEST_F(SimMedia, ACancelledRequestLeavesNoTrace)
{
    const auto location = location_of(document_for(*owner));
    auto connection = sim->run(owner->open_media_connection(2));
    (void)sim->faults().add(Match{"", "upload.getFile", std::nullopt, 0, 1, 1.0}, Action::stall());
    const auto mark = sim->calls().mark();

    boost::asio::cancellation_signal cancel;
    std::exception_ptr failure;
    // The handler keeps the exception, which stays null if the request succeeds. The slot bound to
    // it is how the signal reaches the running task.
    boost::asio::co_spawn(
        sim->ioc,
        connection->get_file_part(location, 0, 4096, 30s, {}),
        boost::asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr e, const mtproto::SharedBytes&) { failure = e; }));
    sim->ioc.restart();
    // poll() runs what is ready and does not wait, so the request is started and then left hanging
    // on the stall.
    sim->ioc.poll();
    // Two seconds is well inside the 30 s time-out, so it must be the cancellation that ends the
    // request.
    sim->clock.advance(2s);
    sim->ioc.poll();
    cancel.emit(boost::asio::cancellation_type::terminal);
    // Lets the cancelled task unwind and call its handler; the checks below rely on that.
    qv::run_until_idle(sim->ioc, sim->clock);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // A cancellation arrives as a boost system_error, not as a ClientError, which keeps it
        // apart from the failures of the connection.
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The cancelled call is not logged, and no sleeper of its time-out or stall is left on the
    // clock.
    EXPECT_TRUE(sim->calls().since(mark).empty());
    EXPECT_EQ(sim->clock.sleepers(), 0u);
    EXPECT_EQ(read(*connection, location, 0, 4096), slice(blob, 0, 4096)); // the connection is still good

    // Closing the connection fails the request on the wire, and every later one.
    (void)sim->faults().add(Match{"", "upload.getFile", std::nullopt, 0, 1, 1.0}, Action::stall());
    std::exception_ptr closed;
    // No cancellation slot this time: closing the connection has to end the request by itself.
    boost::asio::co_spawn(sim->ioc,
                          connection->get_file_part(location, 0, 4096, 30s, {}),
                          [&](std::exception_ptr e, const mtproto::SharedBytes&) { closed = e; });
    sim->ioc.restart();
    // The request must be under way before close() is run, or there would be nothing pending for
    // it to fail.
    sim->ioc.poll();
    sim->run(connection->close());
    qv::run_until_idle(sim->ioc, sim->clock);
    ASSERT_TRUE(closed);
    EXPECT_EQ(outcome_of([&] { std::rethrow_exception(closed); }), "ConnectionError");
    EXPECT_EQ(outcome_of([&] { (void)read(*connection, location, 0, 4096); }), "ConnectionError");
}

TEST_F(SimMedia, PartsAfterTheFirstRunNoSqlite)
{
    auto bot = sim->start_bot(token, "reader");
    auto connection = sim->run(bot->open_media_connection(2));
    const auto bots = location_of(document_for(*bot));
    // One read on each route follows before the counting starts, since the first part of a file
    // may query the database.
    const auto users = location_of(document_for(*owner));
    (void)read(*connection, bots, 0);
    (void)sim->run(owner->get_file_part(users, 0, 4096, {}));

    int statements = 0;
    auto* db = sim->server().store().db().getHandle();
    // SQLite calls the function once as each statement starts. A lambda without captures fits the
    // C function pointer, and the counter travels through the context argument.
    sqlite3_trace_v2(
        db,
        SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void*) {
            ++*static_cast<int*>(counter);
            return 0;
        },
        &statements);
    // Visits 1, 2 and 3 MiB; at the last, the media read gets just the 12345-byte tail. Both
    // routes are covered, the bot's media connection and the owner's main one.
    for (std::int64_t offset = kMiB; offset < kFileSize; offset += kMiB) {
        EXPECT_EQ(read(*connection, bots, offset), slice(blob, offset, kMiB));
        EXPECT_EQ(sim->run(owner->get_file_part(users, offset, 4096, {})), slice(blob, offset, 4096));
    }
    // Tracing ends before the counter goes out of scope, as the database lives on until the
    // fixture is torn down.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0);
}

TEST_F(SimMedia, AnInstantWireAnswersAtOnceAndADelayedAnswerStillTimesOut)
{
    const auto location = location_of(document_for(*owner));
    auto connection = sim->run(owner->open_media_connection(2));
    const auto mark = sim->calls().mark();

    // No latency, no cap, no fault: the answer is there when the spawned call first runs, with no timer
    // for its time-out and nothing left queued on the loop.
    std::optional<mtproto::SharedBytes> got;
    boost::asio::co_spawn(sim->ioc,
                          connection->get_file_part(location, kMiB, static_cast<std::int32_t>(kMiB), 30s, {}),
                          [&](std::exception_ptr e, mtproto::SharedBytes bytes) {
                              // On an error got stays empty, and the assertion after the loop
                              // reports it.
                              if (!e)
                                  got = std::move(bytes);
                          });
    sim->ioc.restart();
    std::size_t steps = 0;
    // poll_one() runs at most one ready handler, so the clock can be checked after every step. It
    // returns 0 when nothing is ready, which ends the loop even if no answer came.
    while (!got && sim->ioc.poll_one() > 0) {
        ++steps;
        EXPECT_EQ(sim->clock.sleepers(), 0u);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, slice(blob, kMiB, kMiB));
    EXPECT_LE(steps, 2u);
    // Nothing may be left over once the answer is in, not even a handler for a time-out that was
    // called off.
    EXPECT_EQ(sim->ioc.poll(), 0u);
    const auto calls = sim->calls().since(mark);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, "ok");
    EXPECT_EQ(calls[0].file_bytes, static_cast<std::int64_t>(kMiB));

    // A fault that holds the answer back still races the time-out on the same instant wire.
    (void)sim->faults().add(Match{"", "upload.getFile", std::nullopt, 0, 1, 1.0}, Action::delay(3s));
    // The answer is held for 3 s and the time-out is 1 s, so the call must fail after exactly 1 s.
    // The read that follows shows that the connection outlives it.
    const auto start = sim->clock.steady_now();
    EXPECT_EQ(outcome_of([&] { (void)sim->run(connection->get_file_part(location, 0, 4096, 1s, {})); }),
              "TimeoutError");
    EXPECT_EQ(sim->clock.steady_now() - start, 1s);
    EXPECT_EQ(read(*connection, location, 0, 4096), slice(blob, 0, 4096));
}

TEST_F(SimMedia, TheMediaEndpointIsChosenByFamilyAndKind)
{
    using mtproto::DcOption;
    // For DC 2 the unsuitable entries come first, so simply taking the first match would give
    // "cdn" or "plain" and fail.
    const std::vector<DcOption> options{
        {2, "cdn", 443, false, true, true, false},
        {2, "plain", 443, false, false, false, false},
        {2, "media6", 443, true, true, false, false},
        {2, "media", 443, false, true, false, false},
        {3, "other", 443, false, true, false, false},
        {4, "plain4", 443, false, false, false, false},
    };

    struct Case
    {
        int dc;
        bool ipv6;
        const char* expected; // the chosen ip, or "" for none
    };

    // DC 4 has no media-only entry and falls back to its plain one. It does not fall back from
    // IPv6 to IPv4, so that row gives none, just like DC 5, which is not listed at all.
    for (const auto& c : {Case{2, false, "media"},
                          Case{2, true, "media6"},
                          Case{4, false, "plain4"},
                          Case{4, true, ""},
                          Case{5, false, ""}}) {
        SCOPED_TRACE(std::to_string(c.dc) + (c.ipv6 ? " ipv6" : ""));
        const auto chosen = mtproto::choose_media_endpoint(options, c.dc, c.ipv6);
        EXPECT_EQ(chosen ? chosen->ip : std::string(), c.expected);
    }

    // The simulated DCs list IPv4 endpoints only.
    auto options6 = sim->options();
    options6.prefer_ipv6 = true;
    // The owner's session string spares a new login. connect() is expected to work with this
    // option set; the missing address shows only when a media connection is opened.
    auto client = sim->factory()->user_client(sim->ioc.get_executor(), owner->session_string(), options6);
    sim->run(client->connect());
    try {
        (void)sim->run(client->open_media_connection(2));
        FAIL() << "no IPv6 endpoint exists";
    } catch (const ClientError& e) {
        // The failure is a local one, found while choosing an endpoint, and so it is a ClientError
        // and not a refusal by Telegram.
        EXPECT_EQ(e.errc(), ClientErrc::media_unavailable);
        EXPECT_STREQ(e.what(), "no usable dc option for data centre 2");
    }
}

} // namespace
