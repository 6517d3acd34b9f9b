#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/loop.h"
#include "download_fixture.h"
#include "support/log_capture.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/download_tunables.h"

namespace qv::transfers::dltest {
namespace {

using qv::test::LogCapture;
using qv::test::pattern_bytes;

namespace fs = std::filesystem;

TEST(DownloadEngineTunables, EnvironmentValuesAreClampedAndMadeLegal)
{
    using Env = std::map<std::string, std::string>;

    struct Case
    {
        const char* name;
        Env env;
        std::int64_t block_size;
        int workers;
        double first_byte;
        int retries;
    };

    const Case cases[] = {
        {"defaults", {}, 1048576, 6, 30, 2},
        {"a block between two legal sizes", {{"QUIVERLY_DOWNLOAD_BLOCK_SIZE", "300000"}}, 262144, 6, 30, 2},
        {"a block below the floor", {{"QUIVERLY_DOWNLOAD_BLOCK_SIZE", "1000"}}, 65536, 6, 30, 2},
        {"a block that is text", {{"QUIVERLY_DOWNLOAD_BLOCK_SIZE", "tanto"}}, 1048576, 6, 30, 2},
        {"no worker", {{"QUIVERLY_DOWNLOAD_CHUNK_WORKERS", "0"}}, 1048576, 1, 30, 2},
        {"too many workers", {{"QUIVERLY_DOWNLOAD_CHUNK_WORKERS", "50"}}, 1048576, 12, 30, 2},
        {"the older name alone", {{"QUIVERLY_DOWNLOAD_MAX_CONCURRENCY", "3"}}, 1048576, 3, 30, 2},
        {"an empty new name hides the older one",
         {{"QUIVERLY_DOWNLOAD_CHUNK_WORKERS", ""}, {"QUIVERLY_DOWNLOAD_MAX_CONCURRENCY", "3"}},
         1048576,
         6,
         30,
         2},
        {"a first-byte wait below its floor",
         {{"QUIVERLY_DOWNLOAD_FIRST_BYTE_TIMEOUT", "5"}},
         1048576,
         6,
         10,
         2},
        {"too many retries", {{"QUIVERLY_DOWNLOAD_TRANSIENT_RETRIES", "9"}}, 1048576, 6, 30, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = DownloadTunables::from_env(c.env);
        EXPECT_EQ(t.block_size, c.block_size);
        EXPECT_EQ(t.max_concurrency, c.workers);
        EXPECT_EQ(t.first_byte_timeout, c.first_byte);
        EXPECT_EQ(t.transient_retries, c.retries);
    }
    const auto grace = DownloadTunables::from_env({{"QUIVERLY_DOWNLOAD_BOT_RESERVATION_GRACE_SECONDS", "9"},
                                                   {"QUIVERLY_DOWNLOAD_BOT_RESERVATION_RETRY_SECONDS", "0"},
                                                   {"QUIVERLY_DOWNLOAD_STALL_TIMEOUT", "1"},
                                                   {"QUIVERLY_DOWNLOAD_TRANSIENT_RETRY_BASE_SECONDS", "99"}});
    EXPECT_EQ(grace.bot_reservation_grace_seconds, 5.0);
    EXPECT_EQ(grace.bot_reservation_retry_seconds, 0.05);
    EXPECT_EQ(grace.stall_timeout, 30.0);
    EXPECT_EQ(grace.transient_retry_base_seconds, 10.0);
}

TEST(DownloadEngineBlocks, BlocksCoverTheFileAtAlignedOffsets)
{
    EXPECT_TRUE(build_blocks(0, kMiB).empty());
    EXPECT_EQ(build_blocks(kMiB + 1, kMiB), (std::vector<Block>{{0, kMiB, 0}, {kMiB, 1, 1}}));
    EXPECT_EQ(build_blocks(3 * 65536, 65536).back(), (Block{2 * 65536, 65536, 2}));
}

TEST(DownloadEngineDestination, AWholeDestinationTakesTheTemporaryFilesOfKilledWritesWithIt)
{
    // Each write of a destination: the bytes it is given, and how it puts them there.
    struct Writer
    {
        const char* name;
        void (*write)(const fs::path& destination, const fs::path& parts);
    };

    const Writer writers[] = {
        {"whole",
         [](const fs::path& destination, const fs::path&) {
             write_destination(destination, "new");
         }},
        {"merged",
         [](const fs::path& destination, const fs::path& parts) {
             std::ofstream(parts / "a", std::ios::binary) << "ne";
             std::ofstream(parts / "b", std::ios::binary) << "w";
             merge_parts({parts / "a", parts / "b"}, destination);
         }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        qv::test::TempDataRoot root;
        const auto dir = root / "got";
        fs::create_directories(dir / "parts");
        const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
        const std::vector<std::string> stale = {".one.bin.0123456789ab.tmp", ".one.bin.fedcba987654.tmp"};
        // Not a killed write of one.bin: another file's, a name of another shape, one still being written.
        const std::vector<std::string> kept = {".two.bin.0123456789ab.tmp",
                                               ".one.bin.0123456789AB.tmp",
                                               ".one.bin.0123.tmp",
                                               "one.bin.0123456789ab.tmp",
                                               ".one.bin.qvparts"};
        for (const auto& name : stale) {
            std::ofstream(dir / name) << "partial";
            fs::last_write_time(dir / name, old);
        }
        for (const auto& name : kept) {
            std::ofstream(dir / name) << "other";
            fs::last_write_time(dir / name, old);
        }
        const auto fresh = dir / ".one.bin.aaaaaaaaaaaa.tmp";
        std::ofstream(fresh) << "at work";
        fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::minutes(1));

        writer.write(dir / "one.bin", dir / "parts");

        std::ifstream in(dir / "one.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
        for (const auto& name : stale)
            EXPECT_FALSE(fs::exists(dir / name)) << name;
        for (const auto& name : kept)
            EXPECT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(fs::exists(fresh));
    }
}

using DownloadEngine = DownloadSim;

TEST_F(DownloadEngine, EveryRequestIsOneWholeAlignedBlockAndTheFileArrivesWhole)
{
    struct Case
    {
        std::int64_t size;
        std::int64_t block_size;
        std::vector<mtproto::sim::FilePartCall> calls; // in offset order
    };

    const Case cases[] = {
        // Whole, without blocks: a full first answer makes the reader ask once more for the end.
        {kMiB, kMiB, {{0, static_cast<std::int32_t>(kMiB)}, {kMiB, static_cast<std::int32_t>(kMiB)}}},
        {kMiB + 1, kMiB, {{0, static_cast<std::int32_t>(kMiB)}, {kMiB, static_cast<std::int32_t>(kMiB)}}},
        {4 * 262144 + 10,
         262144,
         {{0, 262144}, {262144, 262144}, {524288, 262144}, {786432, 262144}, {1048576, 262144}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        env.tunables.block_size = c.block_size;
        const auto bytes = pattern_bytes(static_cast<std::size_t>(c.size), static_cast<std::uint32_t>(++n));
        const auto message = post(bytes);
        const auto destination = out / ("f" + std::to_string(n) + ".bin");
        const auto mark = sim->calls().mark();
        EXPECT_EQ(download(owner, message, destination), destination.string());
        EXPECT_EQ(read_all(destination), bytes);
        auto calls = file_calls(mark);
        std::sort(
            calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(names_in(out).size(), static_cast<std::size_t>(n)) << "nothing hidden is left";
    }
}

TEST_F(DownloadEngine, ResumeTrustsOnlyBlocksOfTheSameDocumentAndSize)
{
    env.tunables.block_size = 65536;
    const auto bytes = pattern_bytes(20 * 65536);
    const auto message = post(bytes);
    const auto got = sim->run(owner->get_messages(channel, {std::stoi(message)}));
    ASSERT_TRUE(got.at(0) && got.at(0)->document());
    const auto* doc = got.at(0)->document();
    const auto destination = out / "film.mkv";
    const auto folder = chunk_folder_for(destination);
    const auto manifest =
        resume_manifest(channel_text(), message, doc->dc_id, doc->size, std::to_string(doc->id), 65536);
    const auto block = [&](int i) {
        return bytes.substr(static_cast<std::size_t>(i) * 65536, 65536);
    };

    struct Case
    {
        const char* name;
        nlohmann::json manifest; // null: none written
        std::vector<std::pair<int, std::string>> blocks;
        std::vector<int> trusted; // blocks not asked again
        bool wiped;
    };

    auto other_block_size = manifest;
    other_block_size["block_size"] = 131072;
    const Case cases[] = {
        {"matching blocks are trusted, a short one is fetched again",
         manifest,
         {{0, block(0)}, {1, block(1).substr(1)}, {3, block(3)}},
         {0, 3},
         false},
        {"a manifest that differs only in block_size", other_block_size, {{0, block(0)}}, {}, true},
        {"junk blocks without a manifest", nullptr, {{0, std::string(65536, 'x')}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder);
        if (!c.manifest.is_null())
            write_manifest(folder, RESUME_MANIFEST_NAME, c.manifest);
        for (const auto& [index, content] : c.blocks)
            write_all(block_file(folder, index), content);
        LogCapture log("download");
        std::vector<std::int64_t> reported;
        const auto mark = sim->calls().mark();
        download(owner, message, destination, [&](std::int64_t current, std::int64_t, double) {
            reported.push_back(current);
        });
        EXPECT_EQ(read_all(destination), bytes);
        EXPECT_FALSE(fs::exists(folder));
        std::vector<std::int64_t> offsets;
        for (const auto& call : file_calls(mark))
            offsets.push_back(call.offset);
        std::sort(offsets.begin(), offsets.end());
        std::vector<std::int64_t> expected;
        for (int i = 0; i < 20; ++i)
            if (std::find(c.trusted.begin(), c.trusted.end(), i) == c.trusted.end())
                expected.push_back(std::int64_t{i} * 65536);
        EXPECT_EQ(offsets, expected);
        EXPECT_EQ(log.contains("Chunk resume non compatibili: azzero " + folder.string()), c.wiped);
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), 20 * 65536);
        fs::remove(destination);
    }
}

TEST_F(DownloadEngine, APauseKeepsTheBlocksAndABotOnAnotherDcResumesThroughAMediaConnection)
{
    env.tunables.block_size = 65536;
    env.tunables.max_concurrency = 1;
    const auto bytes = pattern_bytes(20 * 65536);
    const auto message = post(bytes);
    const auto destination = out / "film.mkv";
    auto far = bot(1);
    ASSERT_NE(far->connection_info().dc_id, 2);
    EXPECT_THROW(download(far,
                          message,
                          destination,
                          [](std::int64_t current, std::int64_t, double) {
                              if (current >= 3 * 65536)
                                  throw DownloadPaused();
                          }),
                 DownloadPaused);
    const auto folder = chunk_folder_for(destination);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ((std::vector<std::string>{".quiverly-resume.json", "part_0", "part_1", "part_2"}),
              names_in(folder));

    const auto mark = sim->calls().mark();
    download(far, message, destination);
    EXPECT_EQ(read_all(destination), bytes);
    const auto calls = sim->calls().since(mark);
    int reads = 0;
    for (const auto& call : calls) {
        if (call.method != "upload.getFile")
            continue;
        ++reads;
        EXPECT_EQ(call.dc_id, 2) << "read on the file's DC";
        EXPECT_NE(call.connection, far->id()) << "through a media connection";
        EXPECT_EQ(call.outcome, "ok");
        EXPECT_GE(call.file_part->offset, 3 * 65536) << "blocks on disk are not asked again";
    }
    EXPECT_EQ(reads, 17);
}

TEST_F(DownloadEngine, AFileMigrateFollowsTheFileAndKeepsTheBlocks)
{
    env.tunables.block_size = 65536;
    env.tunables.max_concurrency = 1;
    const auto bytes = pattern_bytes(20 * 65536, 9);
    const auto message = post(bytes);
    const auto destination = out / "film.mkv";
    write_all(block_file(chunk_folder_for(destination), 0), "stale"); // no manifest: wiped, never merged
    sim->faults().add({kOwner, "upload.getFile", {}, 3, 1}, mtproto::sim::Action::file_migrate(2));
    LogCapture log("download");
    const auto mark = sim->calls().mark();
    download(owner, message, destination);
    EXPECT_EQ(read_all(destination), bytes);
    EXPECT_FALSE(log.contains("faccio fallback a download_media")) << "no whole-file download";
    int migrated = 0, whole = 0;
    for (const auto& call : sim->calls().since(mark)) {
        migrated += call.outcome == "FILE_MIGRATE_2" ? 1 : 0;
        whole += call.method == "upload.getFile" && call.file_part->limit != 65536 ? 1 : 0;
    }
    EXPECT_EQ(migrated, 1);
    EXPECT_EQ(whole, 0);
}

TEST_F(DownloadEngine, AFailedWriteLeavesTheOldDestinationOrTheCompleteNewOne)
{
    struct Case
    {
        const char* name;
        std::int64_t size;
    };

    const Case cases[] = {{"whole", 1000}, {"in blocks", 17 * 65536 + 5}};
    env.tunables.block_size = 65536;
    // A first download lets the settings write their file, so every injected step below is the engine's.
    download(owner, post("warm-up"), root.path() / "warm-up.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = pattern_bytes(static_cast<std::size_t>(c.size), 7);
        const auto message = post(bytes);
        const auto destination = out / (std::string(c.name) + ".bin");
        write_all(destination, "the file that was there");
        int n = 0;
        for (; n < 20; ++n) {
            qv::testing::fail_atomic_write_step(n);
            bool ok = true;
            try {
                download(owner, message, destination);
            } catch (const DownloadError& e) {
                ok = false;
                EXPECT_EQ(e.code(), ErrorCode::io) << e.what();
            }
            qv::testing::fail_atomic_write_step(-1);
            if (ok)
                break;
            EXPECT_EQ(read_all(destination), "the file that was there") << "step " << n;
        }
        EXPECT_LT(n, 20);
        EXPECT_GT(n, 0) << "some step failed";
        EXPECT_EQ(read_all(destination), bytes);
        for (const auto& name : names_in(out))
            EXPECT_FALSE(name.starts_with(".")) << name;
    }
}

TEST_F(DownloadEngine, AMissingMessageLeavesNothingBehind)
{
    const auto destination = out / "missing.bin";
    try {
        download(owner, "999999", destination);
        FAIL() << "a missing message must fail";
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "Messaggio o media non trovato (ID=999999)");
    }
    EXPECT_TRUE(names_in(out).empty());
}

TEST_F(DownloadEngine, TheBlockingEntryWaitsFromAnotherThreadAndRefusesTheLoopsOwn)
{
    const auto bytes = pattern_bytes(2 * kMiB + 3, 5);
    const auto message = post(bytes);
    Loop loop("download");
    loop.start();
    DownloadEnv real = env;
    real.clock = nullptr; // the loop runs in real time
    // The simulator's latency runs on its virtual clock: time moves while this thread waits.
    std::jthread ticker([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            sim->clock.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A client of the loop's own executor.
    auto user = sim->factory()->user_client(loop.executor(), owner->session_string(), sim->options());
    const auto connected = loop.submit(user->connect(), std::chrono::seconds(20));
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    const auto destination = out / "blocking.bin";
    const auto done = download_file(real, user, channel_text(), message, destination, loop);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(read_all(destination), bytes);

    const auto inside = loop.submit(
        [](const DownloadEnv& e, std::shared_ptr<mtproto::Client> c, std::string ch, std::string m, Loop& l)
            -> boost::asio::awaitable<std::string> {
            const auto refused = download_file(e, c, ch, m, "/nonexistent/x", l);
            co_return refused.ok() ? std::string("ran") : refused.error().message;
        }(real, user, channel_text(), message, loop),
        std::chrono::seconds(20));
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(*inside, "download_file non può attendere sul proprio event loop");
    (void)loop.submit(user->disconnect(), std::chrono::seconds(20));
    user.reset();
    loop.stop();
}

} // namespace
} // namespace qv::transfers::dltest
