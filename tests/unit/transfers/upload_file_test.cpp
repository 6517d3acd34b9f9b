// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <future>
#include <mutex>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/crypto/fernet.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/file_rows.h"
#include "storage/index/upload_schema.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/upload/channel_rate_window.h"
#include "transfers/upload/landed_message.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/upload_file_reads.h"
#include "transfers/upload/upload_run.h"
#include "transfers/upload/upload_run_lanes.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload_file_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace idx = qv::storage::index;

constexpr const char* kOwner = "+390000000001";
// Sizes such as 23 * kMiB / 2 rely on left-to-right integer math: 23 times 1048576 over 2 is
// 12058624 bytes, 11.5 MiB. Written as 23 / 2 * kMiB it would drop to 11 MiB.
constexpr std::int64_t kMiB = 1048576;

// Errors and log lines land in one list in arrival order, so count() and has() search both kinds.
// Events can come from threads other than the test's, which is why the vectors are written and
// read under the mutex.
struct Sink final : UploadEventSink
{
    std::mutex mutex;
    std::vector<std::string> lines, uploaded;
    void progress_update(const std::string&, std::int64_t, std::int64_t) override {}
    void file_uploaded(const std::string& n) override { const std::lock_guard l(mutex); uploaded.push_back(n); }
    void counts_update(int, int, bool) override {}
    void no_files_to_upload() override {}
    void error_occurred(const std::string& t) override { const std::lock_guard l(mutex); lines.push_back(t); }
    void log_update(const std::string& t) override { const std::lock_guard l(mutex); lines.push_back(t); }
    void upload_canceled(const std::string&) override {}
    int count(const std::string& text)
    {
        const std::lock_guard l(mutex);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& s) {
            return s.find(text) != std::string::npos;
        }));
    }
    bool has(const std::string& text) { return count(text) > 0; }
};

/// A bot lane that refuses every file as the bot lane does when no bot may post in the channel.
struct RefusingBotLane final : UploadLane
{
    explicit RefusingBotLane(int* jobs_)
        : jobs(jobs_)
    {}
    int* jobs;
    bool alive = false;
    void start() override { alive = true; }
    bool is_alive() const override { return alive; }
    bool is_cancelled() const override { return false; }
    void enqueue(UploadJob job) override
    {
        ++*jobs;
        // The refusal travels through the job's future and is set before enqueue() returns.
        // enqueue() itself does not throw, so the caller sees an accepted job that failed.
        job.fut->set_error(std::make_exception_ptr(std::runtime_error("Nessun bot valido per il canale di destinazione")));
    }
    void cancel(bool, std::exception_ptr) override { alive = false; }
    bool join(std::chrono::milliseconds) override { return true; }
};

/// Runs on the simulated account with its own lane thread; the database is a temporary database.db.
class UploadFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        film = builder.channels().at(0);
        mtproto::sim::UploadLimits limits;
        // Two parts make 1 MiB, so a part is 512 KiB. This low ceiling lets a file of a few MiB go
        // through the split path.
        limits.max_parts_free = 2; // 1 MiB: a 11.5 MiB file goes in 12 parts
        limits.max_parts_premium = 4;
        ASSERT_TRUE(sim->admin().set_upload_limits(limits).ok());
        session = sim->login(kOwner)->session_string();
        db = root / "database.db";
        watched = root / "watched";
        fs::create_directories(watched);
        ASSERT_TRUE(idx::ensure_upload_schema(db).ok());
        loop.start();
    }

    void TearDown() override
    {
        // The loop and the pool stop before the fixture's members are destroyed, since work
        // running on them uses the clock, the window and the sink.
        loop.stop();
        pool.stop();
        if (HasFailure()) {
            const std::lock_guard l(sink.mutex);
            for (const auto& line : sink.lines)
                std::cerr << "run: " << line << "\n";
        }
    }

    // Each call moves to the next seed, so two files of equal size are not made from the same
    // seed. The stream is a temporary that closes at the end of its statement, so the file is
    // complete when the path is returned.
    fs::path file(const fs::path& rel, std::int64_t size)
    {
        const fs::path p = watched / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << test::pattern_bytes(static_cast<std::size_t>(size), ++m_seed);
        return p;
    }

    // Builds a fresh set per call whose pointers lead back to the fixture's clock, runner,
    // tunables and rate window. Two runs in one test therefore share the database, the data folder
    // with its checkpoints and the window, which is how a restart is played out.
    UploadRunServices services()
    {
        UploadRunServices s;
        s.clock = &sim->clock;
        s.runner = &runner;
        s.tunables = &tunables;
        s.db_path = db;
        s.data_root = root.path();
        // The keys are taken at the time of the call, so a test that wants encrypted ids has to
        // assign keys before services().
        s.keys = keys;
        s.rate_window = &window;
        RealLaneServices lanes;
        lanes.factory = sim->factory();
        lanes.session_string = session;
        lanes.client_options = sim->options();
        lanes.clock = &sim->clock;
        lanes.runner = &runner;
        lanes.tunables = &tunables;
        lanes.data_root = root.path();
        lanes.clock_check_urls = std::vector<std::string>{};
        s.main_lane = main_lane_factory(lanes);
        return s;
    }

    UploadRunOptions options()
    {
        UploadRunOptions o;
        o.folder = watched;
        o.channel_id = std::to_string(film);
        o.fast_scan = false;
        return o;
    }

    /// One run to its end, virtual time moving while the account's loop and the lane work.
    UploadRunSummary run(const UploadRunOptions& o, UploadRunServices s)
    {
        // The run works on the loop's thread while this thread polls and moves the clock. An error
        // thrown inside the coroutine comes back out of done.get() in the calling test.
        upload::UploadRun worker(o, std::move(s), sink);
        auto done = boost::asio::co_spawn(loop.executor(), worker.run(), boost::asio::use_future);
        // A round gives the real threads up to 2 ms and then adds 50 ms of virtual time. An hour
        // of virtual time is 72000 rounds, so a run that hangs is given up after roughly 144 s of
        // real waiting.
        for (auto passed = 0ms; passed < 3600s; passed += 50ms) {
            if (done.wait_for(2ms) == std::future_status::ready)
                return done.get();
            // Without this step a pause that waits on the simulated clock, such as a full rate
            // window, would not end.
            sim->clock.advance(50ms);
        }
        throw std::runtime_error("the run did not end");
    }

    // Logs in anew and reads what the channel really holds, independent of the database rows. An
    // entry is the file name, a bar and the caption.
    std::vector<std::string> documents()
    {
        auto reader = sim->login(kOwner);
        std::vector<std::string> names;
        const auto page = sim->run(reader->get_history(film, {100, 0, 0, 0}));
        // History comes newest first, so walking it backwards gives the documents in the order
        // they were sent.
        for (auto it = page.messages.rbegin(); it != page.messages.rend(); ++it)
            if (it->document())
                names.push_back(it->file_name() + "|" + it->text.text);
        return names;
    }

    struct Row
    {
        std::string channel_id, file_name, original, caption, sha256;
        bool blob = false;
    };
    // Sorting by name puts split parts in part order because their suffixes have three digits:
    // big.bin.001 comes first and big.bin.012 last, which the tests use through front() and
    // back(). Rows that are not active stay out.
    std::vector<Row> rows()
    {
        SQLite::Database conn(db.string());
        SQLite::Statement q(conn,
                            "SELECT channel_id, file_name, original_filename, caption, saved_blob IS NOT NULL,"
                            " COALESCE(sha256, '') FROM files"
                            " WHERE status = 'active' ORDER BY file_name");
        std::vector<Row> out;
        // Row lists sha256 before blob while the query selects them the other way round, so column
        // 5 is read ahead of column 4. A missing hash arrives as an empty string through COALESCE.
        while (q.executeStep())
            out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                           q.getColumn(3).getString(), q.getColumn(5).getString(), q.getColumn(4).getInt() != 0});
        return out;
    }

    std::size_t checkpoints() const
    {
        const fs::path dir = root / "upload_resume";
        if (!fs::exists(dir))
            return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    int sends() { return sim->calls().count("messages.sendMedia"); }

    std::unique_ptr<test::SimTelegram> sim;
    mtproto::PeerId film = 0;
    std::string session;
    test::TempDataRoot root;
    fs::path db, watched;
    idx::IdentifierKeys keys;
    // With background hashing off, a row already holds its hash when the run ends, so a test can
    // compare it without waiting.
    UploadTunables tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB", "1"},
                                                       {"QUIVERLY_UPLOAD_ADAPTIVE", "0"},
                                                       {"QUIVERLY_UPLOAD_SHA256_BACKGROUND", "0"}});
    ChannelRateWindow window{29, 60s};
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    qv::Loop loop{"test-account"};
    Sink sink;

private:
    std::uint32_t m_seed = 0;
};

// The name on disk carries the id tag. The sent name and file_name lose it, the caption keeps the
// id on a line of its own, and original_filename keeps the full local name.
TEST_F(UploadFile, ATmdbNameIsSentCleanedWithItsIdAndAnEmptyPathLine)
{
    const fs::path local = file("Film (2010) [tmdb-27205].mkv", 1000);
    auto o = options();
    o.tmdb_radar = true;
    o.tmdb_sanitize_filename = true;
    const auto summary = run(o, services());
    EXPECT_EQ(summary.uploaded, 1);
    // The path line is empty because the file lies directly in the watched folder. A single
    // document also shows that 1000 bytes are not split.
    EXPECT_EQ(documents(), std::vector<std::string>{"Film (2010).mkv|FileName: Film (2010).mkv\nPath:\ntmdb: 27205"});
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].file_name, "Film (2010).mkv");
    EXPECT_EQ(r[0].original, "Film (2010) [tmdb-27205].mkv");
    // Background hashing is off here: the row carries the file's hash from the start.
    EXPECT_EQ(r[0].sha256, calc_sha256(local).value());
    EXPECT_TRUE(sink.has("🧼 TMDB Radar: invio come 'Film (2010).mkv' mantenendo tmdb in caption."));
    EXPECT_EQ(checkpoints(), 0u);
    // The alias folder went with the send.
    for (const auto& entry : fs::directory_iterator(watched))
        EXPECT_EQ(entry.path().filename().string().find(".quiverly_upload_"), std::string::npos);
}

TEST_F(UploadFile, ASaveOnDbFileSplitInPartsGetsNoBlob)
{
    file("poster.jpg", 5 * kMiB / 2);
    file("small.nfo", 300);
    auto o = options();
    o.save_on_db_files = true;
    const auto summary = run(o, services());
    EXPECT_EQ(summary.uploaded, 2);
    EXPECT_TRUE(sink.has("⚠️ Salva nel DB saltato per multipart: poster.jpg"));
    EXPECT_TRUE(sink.has("💾 Salvato nel DB come file: small.nfo"));
    const auto r = rows();
    // poster.jpg is 2.5 MiB, so parts of 1, 1 and 0.5 MiB make three rows, and small.nfo adds the
    // fourth. The uploaded count above is two because it counts files.
    ASSERT_EQ(r.size(), 4u);
    for (const auto& row : r) {
        EXPECT_NE(row.caption.find("SaveOnDb: true"), std::string::npos) << row.file_name;
        EXPECT_EQ(row.blob, row.file_name == "small.nfo") << row.file_name;
    }
}

// The run has to accept an id without the channel prefix, as in 2000000001 for -1002000000001, and
// reach the same channel; documents() reads that channel through the full id.
TEST_F(UploadFile, AFolderWhoseChannelIsStoredBareUploadsIntoThatChannel)
{
    file("a.bin", 1000);
    file("b.bin", 2000);
    auto o = options();
    o.channel_id = storage::bare_channel_id(std::to_string(film)); // as the folder dialog stores it
    const auto summary = run(o, services());
    EXPECT_EQ(summary.uploaded, 2);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(documents().size(), 2u);
}

// Three files are waiting so that a start attempted per file would show up as three error lines
// instead of one.
TEST_F(UploadFile, AChannelTheAccountCannotReachEndsTheRunAtOnceAsFatal)
{
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        file(name, 1000);
    auto o = options();
    o.channel_id = "-1009999999999"; // no such channel for the account
    const auto summary = run(o, services());
    EXPECT_TRUE(summary.fatal);
    EXPECT_EQ(summary.uploaded, 0);
    EXPECT_EQ(sink.count("❌ Fatal: "), 1);
    EXPECT_EQ(sink.count("❌ Backend Telegram non avviato"), 1) << "one start, not one per file";
    EXPECT_FALSE(sink.has("[MAIN] completed"));
    EXPECT_EQ(sends(), 0);
    EXPECT_TRUE(rows().empty());
}

TEST_F(UploadFile, AnInterruptedSplitSendsOnlyTheMissingPartsAfterARestart)
{
    const fs::path big = file("big.bin", 23 * kMiB / 2); // 12 parts of 1 MiB
    mtproto::sim::Match refuse;
    refuse.method = "messages.sendMedia";
    // The first five sends pass, and from the sixth on they are refused until the faults are
    // cleared.
    refuse.skip = 5;
    refuse.times = -1;
    sim->faults().add(refuse, mtproto::sim::Action::rpc(400, "CHANNEL_PRIVATE"));
    auto first = run(options(), services());
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(documents().size(), 5u);
    // The checkpoint remembers the five confirmed parts, while rows are written once the file is
    // whole, so a partial file leaves none. The next run then needs 12 - 5 = 7 sends.
    EXPECT_EQ(checkpoints(), 1u);
    EXPECT_TRUE(rows().empty());
    sim->faults().clear();

    const int before = sends();
    const auto second = run(options(), services());
    EXPECT_EQ(second.uploaded, 1);
    EXPECT_EQ(sends() - before, 7);
    EXPECT_EQ(sink.count("⏭️ Parte multipart già confermata nel checkpoint, salto"), 5);
    const auto r = rows();
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r.front().file_name, "big.bin.001");
    EXPECT_NE(r.back().caption.find("part: 12/12"), std::string::npos);
    EXPECT_EQ(documents().size(), 12u);
    EXPECT_EQ(checkpoints(), 0u);
    (void)big;
}

// A kill while part 2 of 2 was in flight: the part landed, its answer never came back. The rerun skips part 1
// from the checkpoint and finds part 2 in the channel from its pending mark: each part is there once.
TEST_F(UploadFile, ASplitCutInItsLastPartAfterThatPartLandedLeavesEachPartOnceInTheChannel)
{
    file("big.bin", 3 * kMiB / 2); // 2 parts of 1 MiB
    mtproto::sim::Match cut;
    cut.method = "messages.sendMedia";
    cut.skip = 1;
    cut.times = 1;
    // The message is stored in the channel first and the error is returned after it, so the run
    // sees a failure for a part that is there.
    sim->faults().add(cut,
                      mtproto::sim::Action::landed_then(mtproto::sim::Action::rpc(400, "CHANNEL_PRIVATE")));
    const auto first = run(options(), services());
    EXPECT_EQ(first.failed, 1);
    ASSERT_EQ(documents().size(), 2u) << "the second part landed before its answer was lost";
    EXPECT_EQ(checkpoints(), 1u);
    EXPECT_TRUE(rows().empty());
    sim->faults().clear();

    const int before = sends();
    const auto second = run(options(), services());
    EXPECT_EQ(second.uploaded, 1);
    EXPECT_EQ(sends() - before, 0);
    EXPECT_EQ(sink.count("⏭️ Parte multipart già confermata nel checkpoint, salto"), 1);
    EXPECT_EQ(sink.count("🧷 Messaggio già presente nel canale, non lo reinvio: big.bin.002"), 1);
    EXPECT_EQ(documents().size(), 2u);
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.front().file_name, "big.bin.001");
    EXPECT_EQ(r.back().file_name, "big.bin.002");
    EXPECT_EQ(checkpoints(), 0u);
}

// A run refused before its message was asked for, then run again: an older message of the same name,
// size and caption in the channel is another file's, never taken for this one.
TEST_F(UploadFile, ARunRefusedBeforeItsSendLeavesNothingAnOlderFileOfItsNameCouldMatch)
{
    // The account reads the channel on the run's loop, reached from the run's blocking work.
    auto account = sim->factory()->user_client(loop.executor(), session, sim->options());
    ASSERT_TRUE(loop.submit(account->connect(), 20s).ok());
    auto with_landed = [&] {
        auto s = services();
        // Called from blocking work and not from the loop: it waits for a coroutine on that loop,
        // so calling it on the loop's own thread would wait for itself.
        s.landed = [&](const LandedLookup& q) -> std::optional<LandedMessage> {
            auto found =
                loop.submit(find_landed_message(
                                *account, mtproto::PeerRef(film), q.file_name, q.size, q.caption, q.since),
                            20s);
            // A failed lookup throws instead of returning nullopt, which would read as no such
            // message and could lead to a second send.
            if (!found.ok())
                throw std::runtime_error(found.error().message);
            if (!*found)
                return std::nullopt;
            return LandedMessage{(*found)->id, (*found)->file_size()};
        };
        return s;
    };
    const fs::path twin = file("twin.bin", 100 * 1024);
    ASSERT_EQ(run(options(), with_landed()).uploaded, 1);
    // Its row goes and another file of the same name and size takes its place.
    SQLite::Database(db.string(), SQLite::OPEN_READWRITE)
        .exec("DELETE FROM files WHERE file_name = 'twin.bin'");
    // Same name, same 102400 bytes, other content from seed 991. With the old row gone the file
    // counts as new, while the older message stays in the channel with matching name, size and
    // caption.
    std::ofstream(twin, std::ios::binary | std::ios::trunc) << test::pattern_bytes(100 * 1024, 991);

    mtproto::sim::Match part;
    // Refusing the byte upload makes the run fail before messages.sendMedia is called, so this
    // file has no message in the channel.
    part.method = "upload.saveFilePart";
    part.times = -1;
    sim->faults().add(part, mtproto::sim::Action::rpc(400, "CHANNEL_PRIVATE"));
    EXPECT_EQ(run(options(), with_landed()).failed, 1);
    sim->faults().clear();

    const int before = sends();
    EXPECT_EQ(run(options(), with_landed()).uploaded, 1);
    EXPECT_EQ(sends() - before, 1) << "the older twin.bin was taken for the new one";
    EXPECT_EQ(sink.count("Messaggio già presente nel canale"), 0);
    EXPECT_EQ(documents().size(), 2u);
    (void)loop.submit(account->disconnect(), 20s);
}

TEST_F(UploadFile, ATouchedFileStartsItsPartsOverAndLeavesTheOldCheckpoint)
{
    const fs::path big = file("big.bin", 5 * kMiB / 2); // 3 parts
    mtproto::sim::Match refuse;
    refuse.method = "messages.sendMedia";
    // Part 1 is confirmed before the refusals begin, so an accepted checkpoint would leave two
    // sends; the three expected below mean it was not used.
    refuse.skip = 1;
    refuse.times = -1;
    sim->faults().add(refuse, mtproto::sim::Action::rpc(400, "CHANNEL_PRIVATE"));
    (void)run(options(), services());
    ASSERT_EQ(checkpoints(), 1u);
    sim->faults().clear();
    // Size and content stay the same and just the modification time moves, which is enough to give
    // the file another checkpoint identity.
    fs::last_write_time(big, fs::last_write_time(big) + 5s);
    const int before = sends();
    const auto second = run(options(), services());
    EXPECT_EQ(second.uploaded, 1);
    EXPECT_EQ(sends() - before, 3);
    EXPECT_EQ(sink.count("⏭️ Parte multipart già confermata nel checkpoint"), 0);
    EXPECT_EQ(checkpoints(), 1u); // the old identity's, left in the folder
}

TEST_F(UploadFile, ABotLaneWithoutAValidBotHandsTheFileToTheAccountAndRests)
{
    file("a.bin", 1000);
    file("b.bin", 1000);
    int bot_jobs = 0;
    auto s = services();
    s.bot_lane = [&bot_jobs](const LaneSetup&) { return std::make_unique<RefusingBotLane>(&bot_jobs); };
    s.bot_records = [] {
        return std::vector<nlohmann::json>{{{"bot_key", "k1"}, {"label", "@b1_bot"}, {"channel_status", "valid"}}};
    };
    auto o = options();
    o.bot_parallel_limit = 1;
    const auto summary = run(o, std::move(s));
    // Both files arrive although the bot lane accepts none: a refused job moves to the account
    // lane instead of counting as failed.
    EXPECT_EQ(summary.uploaded, 2);
    EXPECT_EQ(bot_jobs, 1); // the second file met the resting bot lane and went to the account at once
    EXPECT_TRUE(sink.has("↩️ Fallback client principale per "));
    EXPECT_EQ(documents().size(), 2u);
}

TEST_F(UploadFile, ARowWriteThatFailsLeavesTheMessageToTheNextRunWithoutASecondSend)
{
    file("c.bin", 1000);
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        // ABORT undoes the INSERT and reports an error, so the message is already in the channel
        // when its row is refused.
        conn.exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'disco pieno'); END");
    }
    const auto first = run(options(), services());
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(documents().size(), 1u);
    EXPECT_TRUE(rows().empty());
    // Even a file sent as one message keeps a checkpoint here, because its message is confirmed
    // and its row is not written.
    EXPECT_EQ(checkpoints(), 1u);
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("DROP TRIGGER refuse_rows");
    }
    const int before = sends();
    const auto second = run(options(), services());
    EXPECT_EQ(second.uploaded, 1);
    EXPECT_EQ(sends(), before);
    EXPECT_EQ(documents().size(), 1u);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(checkpoints(), 0u);
    EXPECT_TRUE(sink.has("🧷 Messaggi già confermati nel checkpoint, registro senza reinviare: c.bin"));
}

TEST_F(UploadFile, RowsWrittenWithEncryptionOnAreFoundByTheEncryptedLookup)
{
    const auto key = crypto::Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    auto made = idx::IdentifierKeys::from_key(key.value());
    ASSERT_TRUE(made.ok());
    // Set before services() below so that the run writes with these keys; the store further down
    // must get the same ones to find the rows.
    keys = made.value();
    file("d.bin", 1000);
    file("e.bin", 5 * kMiB / 2);
    const auto summary = run(options(), services());
    EXPECT_EQ(summary.uploaded, 2);
    const auto r = rows();
    ASSERT_EQ(r.size(), 4u);
    for (const auto& row : r)
        EXPECT_NE(row.channel_id, std::to_string(film)); // a token, never the plain id
    idx::FileRowStore store(db, keys);
    const auto ids = store.get_processed_message_ids(ChannelRef{std::to_string(film)});
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids->size(), 4u);
    // And the next run finds them all recorded.
    const auto again = run(options(), services());
    // Skips count files, so four rows give two, and nothing is left to find.
    EXPECT_EQ(again.skipped_db, 2);
    EXPECT_EQ(again.found, 0);
}

} // namespace
} // namespace qv::transfers::upload_file_test
