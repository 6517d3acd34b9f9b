// Uploads on the simulated Telegram: the in-process client's upload_file and send_file on the server's part
// rules, which the wire front end shares, and the parts on disk until the send makes them a file.

#include <atomic>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "support/sim_telegram.h"

namespace {

using mtproto::Bytes;
using mtproto::RpcError;
using mtproto::sim::Caller;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

constexpr const char* kOwner = "+390000000001";
// 512 KiB, the part size the sizes in these tests are built around: kPart bytes go in one part,
// and kPart + 1 need a second part holding a single byte.
constexpr std::int64_t kPart = 524288;

// Each test gets a fresh simulator with one signed-in account and one channel of its own. Tests go
// in by one of two doors: round_trip and the client's own calls let the client cut the bytes into
// parts, while store_part hands parts straight to the server, so a test picks their index, size
// and order itself.
class SimUpload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        channel = builder.channels().front();
        owner = sim->login(kOwner);
    }

    /// Sends `bytes` as a document and returns what a download of the sent message gives.
    Bytes round_trip(const std::string& bytes, mtproto::SendFileOptions options = {})
    {
        // `options` is the helper's own copy, so the caption can be set here while a caller's
        // progress hook still comes through.
        mtproto::UploadSource source;
        source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
        source.file_name = "clip.mkv";
        options.caption.text = "Clip";
        const auto sent = sim->run(owner->send_file(channel, source, options));
        EXPECT_EQ(sent.text.text, "Clip");
        EXPECT_EQ(sent.file_name(), "clip.mkv");
        EXPECT_EQ(sent.file_size(), static_cast<std::int64_t>(bytes.size()));
        Bytes whole;
        (void)sim->run(owner->download_media(sent.media, &whole, {}));
        return whole;
    }

    // Dereferenced without a check, which holds because SetUp adds kOwner before any test body
    // runs.
    [[nodiscard]] std::int64_t owner_id() { return *sim->admin().account_id(kOwner); }

    // Stores one part under the owner's account, the same account the client sends from, so a
    // later send_and_read finds it. Giving `total` stores it as a part of a big file; left out,
    // the part belongs to a small one.
    void store_part(std::int64_t file, int index, const std::string& bytes, std::optional<int> total = {})
    {
        sim->server().save_file_part(Caller::as(owner_id()), file, index, total, bytes);
    }

    /// Sends upload `file` to the channel: what a download of the message gives, or the error's name.
    std::string send_and_read(std::int64_t file, int parts, bool big = false)
    {
        // Bytes and error name share one return value so that a table of cases needs a single
        // expected column. Only RpcError is turned into text; any other exception leaves the
        // helper and fails the test.
        try {
            const auto sent =
                sim->run(owner->send_file(channel, mtproto::UploadedFile{file, parts, big, "f.bin"}, {}));
            Bytes whole;
            (void)sim->run(owner->download_media(sent.media, &whole, {}));
            return std::string(whole.begin(), whole.end());
        } catch (const RpcError& e) {
            return e.raw_name();
        }
    }

    // Declared before `owner` because members are destroyed in reverse order: the fixture lets go
    // of its client first and the simulator after it.
    std::unique_ptr<SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::shared_ptr<mtproto::Client> owner;
};

TEST_F(SimUpload, SendFileCarriesEveryByteInTheRightKindOfParts)
{
    struct Case
    {
        std::int64_t size;
        int parts;
        bool big;
    };

    // The part count is the size divided by kPart, rounded up: 10 * 1048576 / 524288 is exactly
    // 20, and one byte more makes 21 parts and moves the file to the big-file method.
    const Case cases[] = {
        {1, 1, false},
        {kPart, 1, false},
        {kPart + 1, 2, false},
        {10 * 1048576, 20, false}, // the largest file saveFilePart may carry
        {10 * 1048576 + 1, 21, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = qv::test::pattern_bytes(static_cast<std::size_t>(c.size), 7);
        // The counters run on through the whole test, as all cases share one simulator, so each
        // case compares the difference and not the total.
        const auto small_before = sim->calls().count("upload.saveFilePart");
        const auto big_before = sim->calls().count("upload.saveBigFilePart");
        const Bytes got = round_trip(bytes);
        EXPECT_TRUE(got == Bytes(bytes.begin(), bytes.end()));
        // One call for each part, and none of the other method: a file must not be split between
        // the two kinds.
        EXPECT_EQ(sim->calls().count("upload.saveFilePart") - small_before, c.big ? 0 : c.parts);
        EXPECT_EQ(sim->calls().count("upload.saveBigFilePart") - big_before, c.big ? c.parts : 0);
    }
}

TEST_F(SimUpload, ProgressReachesTheSizeAndACancelSendsNothing)
{
    const std::string bytes = qv::test::pattern_bytes(3 * kPart + 10, 3);
    std::vector<std::int64_t> done;
    mtproto::SendFileOptions options;
    // The hook captures `bytes` and `done` by reference. Both outlive it, since round_trip runs
    // the whole send to its end before it returns.
    options.upload.progress = [&](std::int64_t now, std::int64_t total) -> mtproto::Task<void> {
        EXPECT_EQ(total, static_cast<std::int64_t>(bytes.size()));
        done.push_back(now);
        co_return;
    };
    (void)round_trip(bytes, options);
    // The values are running totals, not part sizes: 524288, 1048576, 1572864, then 1572874 once
    // the 10-byte last part is in.
    EXPECT_EQ(done, (std::vector<std::int64_t>{kPart, 2 * kPart, 3 * kPart, 3 * kPart + 10}));

    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "late.bin";
    mtproto::SendFileOptions cancelled;
    // The flag is already true when the send starts, so the cancel does not depend on timing.
    cancelled.upload.cancel = std::make_shared<std::atomic<bool>>(true);
    // Taken after the round trip above, which made a send of its own; the count must stay at this
    // value.
    const auto sends = sim->calls().count("messages.sendMedia");
    // A cancel comes out as a system_error, not as the RpcError a server refusal gives, so callers
    // can tell the two apart.
    EXPECT_THROW((void)sim->run(owner->send_file(channel, source, cancelled)), boost::system::system_error);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), sends);
}

TEST(SimUploadLatency, PartsInFlightShareTheRoundTrips)
{
    mtproto::sim::ServerOptions options;
    options.latency.per_call = std::chrono::milliseconds(100);
    SimTelegramBuilder builder;
    builder.options(options).user(kOwner, "Owner");
    auto sim = builder.build();
    auto owner = sim->login(kOwner);
    const std::string bytes = qv::test::pattern_bytes(6 * kPart, 5);
    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "six.bin";

    struct Case
    {
        int parallel;
        std::chrono::milliseconds took;
    };

    // Six parts at 100 ms a call: one at a time takes 6 rounds, 600 ms. Three at a time takes 2
    // rounds, 200 ms. Four at a time sends 4 and then 2, which is still 2 rounds, so it gains
    // nothing over three.
    for (const Case c : {Case{1, std::chrono::milliseconds(600)},
                         Case{3, std::chrono::milliseconds(200)},
                         Case{4, std::chrono::milliseconds(200)}}) {
        SCOPED_TRACE(c.parallel);
        mtproto::UploadOptions upload;
        upload.parallel_parts = c.parallel;
        // Read after the login, so that the login's calls do not count. The time is the
        // simulator's clock, which is why an exact match can be asked for.
        const auto start = sim->clock.steady_now();
        const auto uploaded = sim->run(owner->upload_file(source, upload));
        EXPECT_EQ(sim->clock.steady_now() - start, c.took);
        EXPECT_EQ(uploaded.parts, 6);
    }
}

TEST(SimUploadLatency, SavedPartsShareTheConnectionsBandwidth)
{
    mtproto::sim::ServerOptions options;
    // Only the bandwidth is set here, no delay per call, so the expected time is size over rate: 8
    // parts over 4 parts a second.
    options.latency.bytes_per_second = 4.0 * kPart; // two megabytes a second
    SimTelegramBuilder builder;
    builder.options(options).user(kOwner, "Owner");
    auto sim = builder.build();
    auto owner = sim->login(kOwner);
    const std::string bytes = qv::test::pattern_bytes(8 * kPart, 3);
    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "capped.bin";
    for (const int parallel : {1, 4}) {
        SCOPED_TRACE(parallel);
        mtproto::UploadOptions upload;
        upload.parallel_parts = parallel;
        const auto start = sim->clock.steady_now();
        (void)sim->run(owner->upload_file(source, upload));
        // Four megabytes at two a second, however many parts are in flight.
        EXPECT_EQ(sim->clock.steady_now() - start, std::chrono::seconds(2));
    }
}

TEST_F(SimUpload, ASendOfAnIncompleteOrMislabelledUploadIsRefused)
{
    // Two full parts and 5 bytes make three parts, numbered 0 to 2.
    const std::string bytes = qv::test::pattern_bytes(2 * kPart + 5, 9);
    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "part.bin";
    const mtproto::UploadedFile uploaded = sim->run(owner->upload_file(source, {}));
    ASSERT_EQ(uploaded.parts, 3);

    struct Case
    {
        const char* what;
        // Applied to a copy of the good upload, so each case has exactly one thing wrong with it.
        void (*change)(mtproto::UploadedFile&);
        const char* error;
    };

    // Parts count from 0, so claiming 4 parts of an upload that has 0, 1 and 2 makes part 3 the
    // missing one. The other three changes are refused as a whole, without naming a part.
    const Case cases[] = {
        {"a part more than uploaded", [](mtproto::UploadedFile& f) { ++f.parts; }, "FILE_PART_3_MISSING"},
        {"sent as a big file", [](mtproto::UploadedFile& f) { f.big = true; }, "FILE_PARTS_INVALID"},
        {"an unknown file id", [](mtproto::UploadedFile& f) { ++f.file_id; }, "FILE_PARTS_INVALID"},
        {"no parts", [](mtproto::UploadedFile& f) { f.parts = 0; }, "FILE_PARTS_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mtproto::UploadedFile changed = uploaded;
        c.change(changed);
        try {
            (void)sim->run(owner->send_file(channel, changed, {}));
            // Reached only when the send went through; without it a case that wrongly succeeds
            // would pass in silence.
            ADD_FAILURE() << "sent";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.raw_name(), c.error);
        }
    }
    // The parts are still there for the right send, and spent by it.
    const auto sent = sim->run(owner->send_file(channel, uploaded, {}));
    EXPECT_EQ(sent.file_size(), static_cast<std::int64_t>(bytes.size()));
    // The same handle a second time: the successful send used up its parts, so there is nothing
    // left to make a file of.
    EXPECT_THROW((void)sim->run(owner->send_file(channel, uploaded, {})), RpcError);
}

TEST_F(SimUpload, PartsMakeTheFileInAnyOrderAndAPartStoredAgainCountsAsLastStored)
{
    // Different seeds give the parts different bytes, so a part put in the wrong place or an old
    // copy left behind shows in the result.
    const auto full = [](int seed) {
        return qv::test::pattern_bytes(static_cast<std::size_t>(kPart), seed);
    };
    // Parts need not be 512 KiB: an upload may use a smaller size as long as its parts agree on
    // it.
    const auto kib = [](int seed) {
        return qv::test::pattern_bytes(1024, seed);
    };
    const std::string tail = qv::test::pattern_bytes(1000, 9);

    struct Case
    {
        const char* name;
        std::vector<std::pair<int, std::string>> stored; // part, bytes, in the order they arrive
        // What the send claims, which is not the number of stores: a part stored twice counts
        // once, and "a part missing" claims 3 with only 2 stored.
        int parts;
        std::optional<int> total; // a big file's part count
        std::string expected;     // the file's bytes, or the send's error
    };

    // Sizes are judged at the send, not when a part arrives: a 1000-byte part 0 is accepted ahead
    // of a full part 1, and is fine once stored again whole. At the send, every part but the last
    // must be as long as part 0, and the last may be shorter but not longer. Where the last part
    // shrinks from 524288 to 1000 bytes, the file must be 525288 bytes long, with nothing of the
    // longer copy after it.
    const std::vector<Case> cases{
        {"in order, the last part short",
         {{0, full(1)}, {1, full(2)}, {2, tail}},
         3,
         {},
         full(1) + full(2) + tail},
        {"backwards", {{2, tail}, {1, full(2)}, {0, full(1)}}, 3, {}, full(1) + full(2) + tail},
        {"a big file", {{1, full(2)}, {0, full(1)}, {2, tail}}, 3, 3, full(1) + full(2) + tail},
        {"a part first short, then whole", {{0, tail}, {1, full(2)}, {0, full(1)}}, 2, {}, full(1) + full(2)},
        {"the last part first long, then short",
         {{0, full(1)}, {1, full(2)}, {1, tail}},
         2,
         {},
         full(1) + tail},
        {"a part again with other bytes", {{0, full(3)}, {1, tail}, {0, full(1)}}, 2, {}, full(1) + tail},
        {"one byte", {{0, "x"}}, 1, {}, "x"},
        {"1 KiB parts out of order", {{1, kib(2)}, {2, "z"}, {0, kib(1)}}, 3, {}, kib(1) + kib(2) + "z"},
        {"a part missing", {{0, full(1)}, {2, tail}}, 3, {}, "FILE_PART_1_MISSING"},
        {"a part longer than the first", {{0, kib(1)}, {1, full(2)}}, 2, {}, "FILE_PART_SIZE_INVALID"},
        {"a middle part short", {{0, full(1)}, {1, tail}, {2, tail}}, 3, {}, "FILE_PART_SIZE_INVALID"},
    };
    std::int64_t file = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new upload id for each case, so that parts kept by a refused send cannot turn up in
        // the next one.
        ++file;
        for (const auto& [index, bytes] : c.stored)
            store_part(file, index, bytes, c.total);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
        // and they can be over a megabyte.
        EXPECT_TRUE(send_and_read(file, c.parts, c.total.has_value()) == c.expected);
        // A refused send adds no stored file, so the newest media row would belong to an earlier
        // case.
        if (c.expected.starts_with("FILE_"))
            continue;
        // The stored file is named by its bytes' digest, which later uploads of the same bytes rely on.
        SQLite::Statement newest(sim->server().store().db(),
                                 "SELECT blob FROM media ORDER BY id DESC LIMIT 1");
        ASSERT_TRUE(newest.executeStep());
        // The digest is over the bytes in file order, so parts that came backwards must give the
        // same name as parts that came in order.
        EXPECT_EQ(newest.getColumn(0).getString(), qv::crypto::to_hex(qv::crypto::sha256(c.expected)));
    }
}

TEST_F(SimUpload, ARefusedSendKeepsTheUploadAndTheStoredFileUntouched)
{
    const std::string first = qv::test::pattern_bytes(2 * kPart, 4),
                      second = qv::test::pattern_bytes(kPart, 5);
    const auto peer = sim->run(owner->get_input_peer(channel));
    // Calls the server directly so that the test can choose the peer, access hash included. The
    // claim is always two parts.
    const auto send = [&](std::int64_t file, mtproto::InputPeer to) {
        mtproto::sim::UploadedDocument document;
        document.file_id = file;
        document.parts = 2;
        document.file_name = "f.bin";
        return sim->server().send_uploaded_document(Caller::as(owner_id()), to, document, {}, {});
    };
    for (const std::int64_t file : {1, 2}) {
        store_part(file, 0, first.substr(0, kPart));
        store_part(file, 1, first.substr(kPart));
    }
    // Upload 1 becomes the stored file of its bytes, and the send is refused after that.
    mtproto::InputPeer wrong = peer;
    // Flipping one bit makes sure the hash differs from the right one, whatever that is.
    wrong.access_hash ^= 1;
    EXPECT_THROW((void)send(1, wrong), RpcError);
    // Upload 2, of the same bytes, is sent: it shares the stored file.
    const auto shared = send(2, peer);
    // Upload 1's first part changes: the file upload 2 sent must keep its bytes.
    store_part(1, 0, second);
    // Only part 0 was stored again, so this send also needs part 1 as it was before the refusal:
    // the refused send must have left it in place.
    const auto changed = send(1, peer);
    // Fetches the message anew and downloads it, so the checks below see what the store holds
    // after both sends, not what it held when each was made.
    const auto bytes_of = [&](const mtproto::Message& m) {
        Bytes whole;
        (void)sim->run(
            owner->download_media(sim->run(owner->get_messages(channel, {m.id})).at(0)->media, &whole, {}));
        return std::string(whole.begin(), whole.end());
    };
    EXPECT_TRUE(bytes_of(shared) == first);
    EXPECT_TRUE(bytes_of(changed) == second + first.substr(kPart));
    EXPECT_FALSE(std::filesystem::exists(sim->server().store().upload_dir(owner_id(), 1))) << "spent";
}

TEST_F(SimUpload, PartsKeptOneFileEachByAnOlderStoreStillSend)
{
    auto& store = sim->server().store();
    // Lays out an upload by hand the older way: a row with part_size 0 and one file per part,
    // named by its index. A failed ASSERT_TRUE in here leaves only the lambda, not the test.
    const auto older = [&](std::int64_t file, std::vector<std::pair<int, std::string>> parts) {
        SQLite::Statement row(
            store.db(),
            "INSERT INTO uploads(account_id, file_id, big, total_parts, part_size, created_at) "
            "VALUES(?, ?, 0, NULL, 0, 0)");
        row.bind(1, owner_id());
        row.bind(2, file);
        row.exec();
        for (const auto& [index, bytes] : parts)
            ASSERT_TRUE(
                qv::write_file_atomic(store.upload_dir(owner_id(), file) / std::to_string(index), bytes));
    };
    const std::string a = qv::test::pattern_bytes(kPart, 1), b = qv::test::pattern_bytes(kPart, 2),
                      c = "tail";

    older(1, {{0, a}, {1, b}, {2, c}});
    EXPECT_TRUE(send_and_read(1, 3) == a + b + c);

    // An upload half made before the change and finished after it; part 1 is stored again, newly.
    older(2, {{0, a}, {1, c}});
    // Part 1 now exists twice, as the older file with "tail" and as the newly stored `b`. The
    // newer one must win, while part 0 is still read from its older file.
    store_part(2, 1, b);
    store_part(2, 2, c);
    EXPECT_TRUE(send_and_read(2, 3) == a + b + c);

    // Bytes in the upload's file whose size was never recorded (a write that did not finish) are no part.
    store_part(3, 0, a);
    const auto dir = store.upload_dir(owner_id(), 3);
    {
        // Appends behind the bytes of part 0 without going through the server, so no size is
        // recorded for them. The inner block closes the stream, which writes the bytes out before
        // the send looks at them.
        std::ofstream data(dir / "data", std::ios::binary | std::ios::app);
        data << b;
    }
    EXPECT_EQ(send_and_read(3, 2), "FILE_PART_1_MISSING");
    // Storing the part properly must work over the leftover bytes, and part 0 must have outlived
    // the refused send.
    store_part(3, 1, b);
    EXPECT_TRUE(send_and_read(3, 2) == a + b);
}

} // namespace

TEST_F(SimUpload, GarbageCollectionTakesDayOldUnsentUploadsAndKeysNoAccountSignedInWith)
{
    store_part(7001, 0, "abandoned");
    mtproto::AuthKey key{};
    key.fill(0x42);
    auto& server = sim->server();
    // Put in place without any login, so no account is tied to this key; 4242 is the id it is
    // looked up by below.
    server.adopt_auth_key(4242, 2, key, 99);
    const auto dir = server.store().upload_dir(owner_id(), 7001);
    // Checked first, or the later check that the directory is gone would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(dir));
    // Too young: nothing goes.
    auto collected = server.collect_garbage(std::chrono::hours(24), std::chrono::hours(24));
    EXPECT_EQ(collected.uploads, 0);
    EXPECT_EQ(collected.keys, 0);
    // One hour past the 24-hour limit given to both collections, by the simulator's clock.
    sim->clock.advance(std::chrono::hours(25));
    // A day on, an upload still in use (begun now) stays beside the abandoned one that goes.
    store_part(7002, 0, "fresh");
    collected = server.collect_garbage(std::chrono::hours(24), std::chrono::hours(24));
    EXPECT_EQ(collected.uploads, 1);
    // Exactly one: the key from the owner's login in SetUp is at least as old, and must not be
    // counted or taken.
    EXPECT_EQ(collected.keys, 1);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(std::filesystem::exists(server.store().upload_dir(owner_id(), 7002)));
    EXPECT_FALSE(server.find_wire_key(4242).has_value());
    // The key the owner's client signed in with stays, however old.
    sim->clock.advance(std::chrono::hours(25));
    EXPECT_EQ(server.collect_garbage(std::chrono::hours(24), std::chrono::hours(24)).keys, 0);
    // The count alone would not show that the session still works, so the client makes a real call
    // with its key.
    EXPECT_EQ(sim->run(owner->get_me()).id, owner_id());
}
