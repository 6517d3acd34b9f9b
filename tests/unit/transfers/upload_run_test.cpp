// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_rows.h"
#include "storage/index/upload_schema.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"
#include "transfers/upload/channel_rate_window.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/upload_run.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload_run_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace idx = qv::storage::index;
using Json = nlohmann::json;

// The bare form of the channel id. record() stores rows under 999 unless told otherwise, so rows
// of another channel are the normal case here.
constexpr const char* kChannel = "2000000001";

/// Records every event; lanes call it from the test's thread here.
struct RecordingSink final : UploadEventSink
{
    std::mutex mutex;
    std::vector<std::string> lines, uploaded, canceled;
    std::vector<std::tuple<int, int, bool>> counts;
    bool nothing_new = false;

    void progress_update(const std::string&, std::int64_t, std::int64_t) override {}
    void file_uploaded(const std::string& name) override { const std::lock_guard l(mutex); uploaded.push_back(name); }
    void counts_update(int f, int u, bool c) override { const std::lock_guard l(mutex); counts.emplace_back(f, u, c); }
    void no_files_to_upload() override { nothing_new = true; }
    void error_occurred(const std::string& text) override { const std::lock_guard l(mutex); lines.push_back(text); }
    void log_update(const std::string& line) override { const std::lock_guard l(mutex); lines.push_back(line); }
    void upload_canceled(const std::string& name) override { const std::lock_guard l(mutex); canceled.push_back(name); }

    bool has(const std::string& text)
    {
        const std::lock_guard l(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    // Rebuilds the queue order from the log: rfind at position 0 is a prefix test, and the text
    // after the prefix is the file name.
    std::vector<std::string> queued()
    {
        const std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (const auto& s : lines)
            if (s.rfind("📤 In coda: ", 0) == 0)
                out.push_back(s.substr(std::string("📤 In coda: ").size()));
        return out;
    }
};

/// A lane that answers each job with one message, at once or when the test releases it.
struct FakeLane final : UploadLane
{
    explicit FakeLane(std::string kind_, bool hold_, std::int64_t* next_id_)
        : kind(std::move(kind_))
        , hold(hold_)
        , next_id(next_id_)
    {}

    std::string kind;
    bool hold = false;
    // Shared by the lanes of a fixture, so message ids stay distinct across account and bot lanes.
    std::int64_t* next_id;
    bool alive = false, cancelled = false;
    // jobs keeps a copy of whatever arrived, for the test to inspect; held has just those still
    // waiting for an answer.
    std::vector<UploadJob> jobs, held;

    void start() override { alive = true; }
    bool is_alive() const override { return alive; }
    bool is_cancelled() const override { return cancelled; }
    void enqueue(UploadJob job) override
    {
        jobs.push_back(job);
        if (hold)
            held.push_back(std::move(job));
        else
            answer(job);
    }
    void answer(const UploadJob& job)
    {
        UploadRecord r;
        r.id = (*next_id)++;
        r.path = job.path.string();
        // Reads the size from disk, so the local file must still exist when the job is answered;
        // file_size throws otherwise.
        r.size = static_cast<std::int64_t>(fs::file_size(job.path));
        r.cap = job.caption_base;
        job.fut->set_result({r});
    }
    void release_all()
    {
        // Takes the list out first: a job enqueued while the answers go out joins held and waits
        // for the next release instead of changing the list being walked.
        auto pending = std::move(held);
        held.clear();
        for (const auto& job : pending)
            answer(job);
    }
    // Fails the held jobs so that whoever waits on their futures is woken. Both arguments are
    // ignored, and the error is this fake's own text.
    void cancel(bool, std::exception_ptr) override
    {
        cancelled = true;
        alive = false;
        for (const auto& job : held)
            job.fut->set_error(std::make_exception_ptr(std::runtime_error("Upload canceled by user")));
        held.clear();
    }
    // No thread stands behind this lane, so there is nothing to wait for.
    bool join(std::chrono::milliseconds) override { return true; }
};

/// What the run owns; the fake behind it outlives the run so the test can look at it afterwards.
struct SharedLane final : UploadLane
{
    explicit SharedLane(std::shared_ptr<FakeLane> lane)
        : inner(std::move(lane))
    {}
    // The test's lists hold the other reference, which keeps jobs and held readable after the run
    // has dropped its lane.
    std::shared_ptr<FakeLane> inner;
    void start() override { inner->start(); }
    bool is_alive() const override { return inner->is_alive(); }
    bool is_cancelled() const override { return inner->is_cancelled(); }
    void enqueue(UploadJob job) override { inner->enqueue(std::move(job)); }
    void cancel(bool d, std::exception_ptr r) override { inner->cancel(d, std::move(r)); }
    bool join(std::chrono::milliseconds t) override { return inner->join(t); }
};

Json bot_record(int i)
{
    return Json{{"bot_key", "key" + std::to_string(i)}, {"label", "@b" + std::to_string(i) + "_bot"}, {"channel_status", "valid"}};
}

// Plays whole runs on the test's own thread, with fake lanes and a fake clock that moves while
// settle() runs. The fixture has the same name as the class under test and hides it, which is why
// the tests write upload::UploadRun.
class UploadRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = root / "database.db";
        watched = root / "watched";
        fs::create_directories(watched);
        ASSERT_TRUE(idx::ensure_upload_schema(db).ok());
        // The wait for bot setup is 0 by default; the candidate test raises bot_setup_wait itself.
        // With background hashing off, no hash work is left over after a run.
        tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_ADAPTIVE", "0"},
                                             {"QUIVERLY_UPLOAD_BOT_SETUP_WAIT", "0"},
                                             {"QUIVERLY_UPLOAD_SHA256_BACKGROUND", "0"}});
    }

    // The default of 10 bytes equals the default size in record(), so a file and a row made
    // without explicit sizes agree.
    fs::path file(const fs::path& rel, std::int64_t size = 10, char fill = 'q')
    {
        const fs::path p = watched / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(static_cast<std::size_t>(size), fill);
        return p;
    }

    /// A folder row at `path` (any text: absolute, relative, logical) holding one row per (name, caption).
    void record(const std::string& folder_path,
                const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& original = "",
                double size = 10,
                const std::string& channel = "999",
                std::optional<std::string> sha = std::nullopt)
    {
        // Fresh folder and message ids per call let a test record several folders, or repeat its
        // setup, without reusing an id.
        const std::string id = "f" + std::to_string(++m_folders);
        ASSERT_TRUE(idx::insert_folder(db, idx::FolderRow{id, fs::path(folder_path).filename().string(), folder_path,
                                                          std::string("0000000000"), std::string("active")})
                        .ok());
        idx::FileRowStore store(db, idx::IdentifierKeys{});
        for (const auto& [name, caption] : files) {
            idx::FileRow row;
            row.message_id = std::to_string(++m_messages);
            row.channel_id = channel;
            row.peso = size;
            row.file_name = name;
            // Falls back to the row's own name. Split parts pass the unsplit name instead, which
            // ties movie.mkv.001 to the local movie.mkv.
            row.original_filename = original.empty() ? name : original;
            row.caption = caption;
            row.parent_id = id;
            row.sha256 = sha;
            ASSERT_TRUE(store.insert_file(row).ok());
        }
    }

    // The flags decide whether a lane answers at once or holds its jobs. With bots at 0 neither
    // the bot lane nor the bot records are set, so the account lane is the one way out.
    UploadRunServices services(bool hold_bots = false, bool hold_main = false, int bots = 0)
    {
        UploadRunServices s;
        s.clock = &clock;
        s.runner = &runner;
        s.tunables = &tunables;
        s.db_path = db;
        s.data_root = root.path();
        s.rate_window = &window;
        s.main_lane = [this, hold_main](const LaneSetup&) {
            auto lane = std::make_shared<FakeLane>("main", hold_main, &next_id);
            // A lane is listed when the run asks for it, so an empty main_lanes means that no
            // account lane was created.
            main_lanes.push_back(lane);
            return std::make_unique<SharedLane>(lane);
        };
        if (bots > 0) {
            s.bot_lane = [this, hold_bots](const LaneSetup&) {
                auto lane = std::make_shared<FakeLane>("bot", hold_bots, &next_id);
                bot_lanes.push_back(lane);
                return std::make_unique<SharedLane>(lane);
            };
            s.bot_records = [bots] {
                std::vector<Json> out;
                for (int i = 1; i <= bots; ++i)
                    out.push_back(bot_record(i));
                return out;
            };
        }
        return s;
    }

    UploadRunOptions options(const fs::path& folder = {})
    {
        UploadRunOptions o;
        o.folder = folder.empty() ? watched : folder;
        o.channel_id = kChannel;
        return o;
    }

    /// Starts the run on the test's context; `summary` is set when it ends.
    void start(upload::UploadRun& run, std::optional<UploadRunSummary>& summary)
    {
        // An exception leaves summary empty, so ASSERT_TRUE(summary) fails for a run that threw
        // just as for one that did not end.
        boost::asio::co_spawn(ioc, run.run(), [&summary](std::exception_ptr e, UploadRunSummary s) {
            if (!e)
                summary = s;
        });
    }

    // The bound is virtual time. A run that waits on a held job gives control back here with its
    // work unfinished, and the test can then release or cancel it.
    void settle(std::chrono::seconds bound = 10min) { run_until_idle(ioc, clock, bound); }

    /// The whole run on virtual time; none when it did not end.
    std::optional<UploadRunSummary> run_to_end(upload::UploadRun& run)
    {
        std::optional<UploadRunSummary> summary;
        start(run, summary);
        settle();
        // An io_context that ran out of work is stopped and would not run later handlers until it
        // is restarted.
        ioc.restart();
        return summary;
    }

    qv::test::TempDataRoot root;
    fs::path db, watched;
    UploadTunables tunables;
    FakeClock clock;
    InlineRunner runner;
    boost::asio::io_context ioc;
    ChannelRateWindow window{29, 60s};
    // Lane ids count from 100 and recorded ones from 1001, so the two series stay apart in these
    // small tests.
    std::int64_t next_id = 100;
    std::vector<std::shared_ptr<FakeLane>> main_lanes, bot_lanes;
    RecordingSink sink;

private:
    int m_folders = 0, m_messages = 1000;
};

// a.mkv and b.mkv are recorded, which gives DB 2; x.part and notes.txt fail the filter, which
// gives 2. Thumbs.db is counted in neither number. The rows belong to channels 777 and 999, not to
// the run's own.
TEST_F(UploadRun, NothingNewEndsWithTheSkipCountsEvenWhenAnotherChannelHoldsTheRows)
{
    for (bool fast_scan : {true, false}) {
        SCOPED_TRACE(fast_scan);
        file("a.mkv");
        file("sub/b.mkv");
        file("Thumbs.db");
        file("x.part");
        file("notes.txt");
        record(watched.string(), {{"a.mkv", "FileName: a.mkv"}}, "", 10, "777");
        record((watched / "sub").string(), {{"b.mkv", "FileName: b.mkv"}});
        auto o = options();
        // The filter ignores case: .MKV lets a.mkv through to the database check.
        o.include_extensions = {".MKV"};
        o.fast_scan = fast_scan;
        RecordingSink events;
        upload::UploadRun run(o, services(), events);
        const auto summary = run_to_end(run);
        ASSERT_TRUE(summary);
        EXPECT_TRUE(events.has("✅ Nessun file nuovo. Saltati: DB 2, filtro 2."));
        EXPECT_TRUE(events.nothing_new);
        EXPECT_EQ(events.counts.back(), std::make_tuple(0, 0, true));
        EXPECT_TRUE(main_lanes.empty());
        EXPECT_EQ(summary->skipped_db, 2);
        EXPECT_EQ(summary->skipped_filter, 2);
        fs::remove_all(watched);
        fs::create_directories(watched);
        // Folder and database start over so that the second scan mode meets the same state as the
        // first.
        fs::remove(db);
        ASSERT_TRUE(idx::ensure_upload_schema(db, true).ok());
    }
}

TEST_F(UploadRun, AnIncompleteSplitGroupIsUploadedAgainAndWrittenOnce)
{
    for (bool fast_scan : {true, false}) {
        SCOPED_TRACE(fast_scan);
        fs::remove(db);
        ASSERT_TRUE(idx::ensure_upload_schema(db, true).ok());
        file("movie.mkv", 40);
        std::vector<std::pair<std::string, std::string>> parts;
        // Sixteen of seventeen announced parts: the captions name a total of 17, so the group is
        // one short.
        for (int i = 1; i <= 16; ++i)
            parts.emplace_back(fmt::format("movie.mkv.{:03}", i), fmt::format("FileName: movie.mkv\npart: {}/17", i));
        record(watched.string(), parts, "movie.mkv");
        auto o = options();
        o.fast_scan = fast_scan;
        RecordingSink events;
        main_lanes.clear();
        upload::UploadRun run(o, services(), events);
        const auto summary = run_to_end(run);
        ASSERT_TRUE(summary);
        EXPECT_TRUE(events.has("🧩 Multipart incompleto nel DB per movie.mkv"));
        EXPECT_EQ(summary->uploaded, 1);
        EXPECT_EQ(events.uploaded, std::vector<std::string>{"movie.mkv"});
        ASSERT_EQ(main_lanes.size(), 1u);
        // The file goes out whole as one job, not as its missing part alone.
        EXPECT_EQ(main_lanes[0]->jobs.size(), 1u);
        EXPECT_TRUE(events.has("✅ Upload terminato: 1/1 file caricati · falliti 0 · saltati DB 0, filtro 0."));
        // The run's own rows now hold it: a second run finds nothing new.
        RecordingSink again;
        // The row written for the whole movie.mkv completes the group although part 17 is still
        // missing, so the count is one skipped file.
        upload::UploadRun second(o, services(), again);
        const auto next = run_to_end(second);
        ASSERT_TRUE(next);
        EXPECT_TRUE(again.has("✅ Nessun file nuovo. Saltati: DB 1, filtro 0."));
        fs::remove_all(watched);
        fs::create_directories(watched);
    }
}

TEST_F(UploadRun, ACancelEndsTheRunWithoutASummary)
{
    file("a.bin");
    file("b.bin");
    // The account lane holds its job, so run_to_end() comes back with the run still open.
    upload::UploadRun run(options(), services(false, true), sink);
    const auto summary = run_to_end(run);
    ASSERT_EQ(main_lanes.size(), 1u);
    // One held job for two files: the second is not handed to the lane while the first is
    // unanswered.
    ASSERT_EQ(main_lanes[0]->held.size(), 1u);
    run.cancel();
    // cancel() is called from outside the coroutine; the run needs another turn of the context to
    // take in the failed job and finish.
    settle();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->stopped);
    EXPECT_FALSE(sink.nothing_new);
    EXPECT_FALSE(sink.has("Upload terminato"));
    EXPECT_FALSE(sink.has("Nessun file nuovo"));
    EXPECT_EQ(sink.canceled.size(), 1u);
    EXPECT_TRUE(sink.uploaded.empty());
    EXPECT_TRUE(sink.has("🛑 Cancel richiesto: stop completo del worker"));
}

TEST_F(UploadRun, TheAccountLaneTakesABotFileOnlyWhenMoreThanTheBotCountWait)
{
    struct Case
    {
        int files;
        std::size_t spilled;
    };
    // Three bots take three files. With 6 files three are left waiting, which is not more than the
    // bot count, so the account lane gets none; with 7 four are left and one moves over.
    for (const Case c : {Case{6, 0}, Case{7, 1}}) {
        SCOPED_TRACE(c.files);
        fs::remove_all(watched);
        fs::create_directories(watched);
        fs::remove(db);
        ASSERT_TRUE(idx::ensure_upload_schema(db, true).ok());
        for (int i = 0; i < c.files; ++i)
            file("f" + std::to_string(i) + ".bin");
        main_lanes.clear();
        bot_lanes.clear();
        RecordingSink events;
        upload::UploadRun run(options(), services(true, true, 3), events);
        std::optional<UploadRunSummary> summary;
        boost::asio::co_spawn(ioc, run.run(), [&summary](std::exception_ptr, UploadRunSummary s) { summary = s; });
        settle();
        ASSERT_EQ(bot_lanes.size(), 1u);
        EXPECT_EQ(bot_lanes[0]->jobs.size(), 3u);
        const std::size_t on_main = main_lanes.empty() ? 0 : main_lanes[0]->jobs.size();
        EXPECT_EQ(on_main, c.spilled);
        if (c.spilled) {
            // The oldest waiting bot file, the fourth queued.
            EXPECT_EQ(main_lanes[0]->jobs[0].path.filename().string(), events.queued().at(3));
        }
        EXPECT_TRUE(events.has("🚀 Scheduler misto attivo: 1 client principale + fino a 3 bot (4 upload totali"));
        // Each round answers what is held and lets the run hand out more. Ten rounds are more than
        // seven files need, and the limit ends the loop should the run stall.
        for (int round = 0; round < 10 && !summary; ++round) {
            for (const auto& lane : bot_lanes)
                lane->release_all();
            for (const auto& lane : main_lanes)
                lane->release_all();
            settle();
        }
        ioc.restart();
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->uploaded, c.files);
        EXPECT_EQ(summary->failed, 0);
    }
}

TEST_F(UploadRun, AFileAboveTheBotLimitGoesToTheAccountLane)
{
    const fs::path big = watched / "big.bin";
    std::ofstream(big, std::ios::binary).close();
    // One byte over the limit, the smallest size that a bot may not take.
    fs::resize_file(big, static_cast<std::uintmax_t>(tunables.bot_file_max()) + 1); // sparse
    file("small.bin");
    upload::UploadRun run(options(), services(false, false, 2), sink);
    const auto summary = run_to_end(run);
    ASSERT_TRUE(summary);
    ASSERT_EQ(main_lanes.size(), 1u);
    ASSERT_EQ(main_lanes[0]->jobs.size(), 1u);
    EXPECT_EQ(main_lanes[0]->jobs[0].path.filename(), "big.bin");
    ASSERT_EQ(bot_lanes.size(), 1u);
    ASSERT_EQ(bot_lanes[0]->jobs.size(), 1u);
    EXPECT_EQ(bot_lanes[0]->jobs[0].path.filename(), "small.bin");
    EXPECT_EQ(summary->uploaded, 2);
}

TEST_F(UploadRun, OnlyACandidateWithItsOwnTokenIsPromotedNeverOneNamedByALabel)
{
    file("a.bin");
    std::vector<Json> asked;
    auto s = services(false, false, 1);
    // The bot count of 1 above was needed to get a bot lane factory; its valid record is replaced
    // here.
    s.bot_records = [] {
        // No valid bot yet: one configured candidate, and one whose only name is a label.
        return std::vector<Json>{
            {{"bot_key", "k1"}, {"label", "@someone"}, {"channel_status", "candidate"}, {"upload_candidate_probe", true}},
            {{"bot_key", "k2"},
             {"label", "@cand_bot"},
             {"token", "7001:secret"},
             {"channel_status", "candidate"},
             {"upload_candidate_probe", true}}};
    };
    s.promote_candidate = [&asked](Json record) -> Awaitable<CandidatePromotion> {
        asked.push_back(record);
        // Promotion succeeds at once, so the single entry in asked is the candidate that had a
        // token.
        co_return CandidatePromotion{true, ""};
    };
    // Still takes effect after services(), because s points at the fixture's tunables and does not
    // copy them.
    tunables.bot_setup_wait = 5;
    upload::UploadRun run(options(), s, sink);
    const auto summary = run_to_end(run);
    ASSERT_TRUE(summary);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["bot_key"], "k2");
    EXPECT_TRUE(sink.has("🟢 Bot upload attivato sul canale: @cand_bot"));
    EXPECT_TRUE(sink.has("🤖 Upload bot pronto: 1 bot validi + 1 candidati non ancora disponibili"));
    // The file waited for the check and went through the promoted bot.
    ASSERT_EQ(bot_lanes.size(), 1u);
    EXPECT_EQ(bot_lanes[0]->jobs.size(), 1u);
    EXPECT_TRUE(main_lanes.empty());
}

TEST_F(UploadRun, TwoRunsOfOneChannelShareItsRateWindow)
{
    // Two units per minute against three files from two runs, so one file has to wait whichever
    // run owns it.
    ChannelRateWindow shared(2, 60s);
    const fs::path other = root / "other";
    fs::create_directories(other);
    file("a.bin");
    file("b.bin");
    std::ofstream(other / "c.bin") << "ccc";
    auto s1 = services();
    s1.rate_window = &shared;
    auto s2 = services();
    s2.rate_window = &shared;
    RecordingSink first, second;
    upload::UploadRun a(options(), s1, first);
    upload::UploadRun b(options(other), s2, second);
    std::optional<UploadRunSummary> sa, sb;
    const auto began = clock.steady_now();
    boost::asio::co_spawn(ioc, a.run(), [&sa](std::exception_ptr, UploadRunSummary s) { sa = s; });
    boost::asio::co_spawn(ioc, b.run(), [&sb](std::exception_ptr, UploadRunSummary s) { sb = s; });
    settle();
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->uploaded + sb->uploaded, 3);
    // Three files, two units a minute: the third waited for the oldest reservation to age out.
    EXPECT_GE(clock.steady_now() - began, 60s);
    // Which run meets the full window is not fixed, so either log may carry the pause.
    EXPECT_TRUE(first.has("⏳ Pausa canale per ") || second.has("⏳ Pausa canale per "));
    EXPECT_TRUE(first.has("✅ Pausa canale terminata, riprendo upload") ||
                second.has("✅ Pausa canale terminata, riprendo upload"));
}

TEST(ChannelRateWindowTest, UnitsAboveTheLimitAreReservedInChunksEachWaitingForAFreeWindow)
{
    FakeClock clock;
    boost::asio::io_context ioc;
    ChannelRateWindow window(2, 60s);
    std::vector<std::string> lines;
    const StopSource stop;
    bool done = false;
    const auto began = clock.steady_now();
    // token and log are named locals, so they live in the coroutine frame for as long as either
    // reservation may be suspended.
    auto reserve = [&]() -> Awaitable<void> {
        const StopToken token = stop.token();
        const std::function<void(const std::string&)> log = [&lines](const std::string& l) { lines.push_back(l); };
        // Both id forms of one channel share the list.
        EXPECT_TRUE(co_await window.reserve(clock, "-1002000000001", 1, "", token, log));
        EXPECT_TRUE(co_await window.reserve(clock, "2000000001", 5, "x.bin", token, log));
        done = true;
    };
    boost::asio::co_spawn(ioc, reserve(), boost::asio::detached);
    run_until_idle(ioc, clock, std::chrono::hours(1));
    ASSERT_TRUE(done);
    // 1 unit, then 5 in chunks of 2, 2 and 1: each chunk waits for a window of its own, the last at minute three.
    EXPECT_GE(clock.steady_now() - began, 180s);
    EXPECT_LT(clock.steady_now() - began, 185s);
    // The last chunk, one unit, was reserved at about 180 s; the two units from 120 s have aged
    // out by then.
    EXPECT_EQ(window.reserved("2000000001", clock.steady_now()), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "✅ Pausa canale terminata, riprendo upload"), lines.end());
}

// Each case puts a 10-byte file in a subfolder of its own and differs in the row recorded for it.
// A deletion needs a row with the absolute folder, the same size and no contradicting hash, or an
// upload in this run.
TEST_F(UploadRun, ALocalFileIsDeletedOnlyOnAnExactRecordOrAfterItsOwnRows)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& local)> seed;
        bool deleted;
    };
    // In changed the row says 99 bytes against 10 on disk. relative and logical record folders
    // without an absolute path, so the row does not prove which file it meant. In other_hash path
    // and size agree, but the stored hash is the letter a 64 times.
    const std::vector<Case> cases = {
        {"exact", [this](const fs::path& p) { record(p.parent_path().string(), {{"exact.bin", "c"}}); }, true},
        {"changed", [this](const fs::path& p) { record(p.parent_path().string(), {{"changed.bin", "c"}}, "", 99); }, false},
        {"relative", [this](const fs::path&) { record("relative", {{"relative.bin", "c"}}); }, false},
        {"logical", [this](const fs::path&) { record("watched/logical", {{"logical.bin", "c"}}); }, false},
        {"other_hash",
         [this](const fs::path& p) {
             record(p.parent_path().string(), {{"other_hash.bin", "c"}}, "", 10, "999", std::string(64, 'a'));
         },
         false},
        {"new", [](const fs::path&) {}, true},
    };
    std::vector<fs::path> locals;
    for (const auto& c : cases) {
        const fs::path local = file(fs::path(c.name) / (std::string(c.name) + ".bin"));
        c.seed(local);
        locals.push_back(local);
    }
    auto o = options();
    o.delete_after_upload = true;
    o.fast_scan = false;
    upload::UploadRun run(o, services(), sink);
    const auto summary = run_to_end(run);
    ASSERT_TRUE(summary);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(!fs::exists(locals[i]), cases[i].deleted) << cases[i].name;
    // The five recorded files are skipped as known even where the copy on disk is kept: being
    // recorded is a weaker condition than being deletable.
    EXPECT_EQ(summary->skipped_db, 5);
    EXPECT_EQ(summary->uploaded, 1);
}

TEST_F(UploadRun, AFolderNameWithLikeWildcardsAndAQuoteMatchesOnlyItself)
{
    const fs::path odd = root / "50%_off'";
    // Read as a LIKE pattern, 50%_off' also fits 50abc_off': the percent sign takes abc and the
    // underscore matches itself. Such a match would treat new.mkv as already recorded.
    const fs::path look_alike = root / "50abc_off'";
    fs::create_directories(odd);
    std::ofstream(odd / "old.mkv") << std::string(10, 'q');
    std::ofstream(odd / "new.mkv") << std::string(10, 'q');
    record(odd.string(), {{"old.mkv", "c"}});
    record((look_alike / "deeper").string(), {{"new.mkv", "c"}});
    // The database is kept between the passes, so the fast pass has to come first: it uploads
    // new.mkv and the second finds it recorded.
    for (bool fast_scan : {true, false}) {
        SCOPED_TRACE(fast_scan);
        main_lanes.clear();
        auto o = options(odd);
        o.fast_scan = fast_scan;
        RecordingSink events;
        upload::UploadRun run(o, services(), events);
        const auto summary = run_to_end(run);
        ASSERT_TRUE(summary);
        // The quote in the folder name would break a statement that pasted the path into its SQL
        // text, and the run could not finish normally.
        EXPECT_FALSE(summary->fatal);
        if (fast_scan) {
            EXPECT_EQ(summary->skipped_db, 1);
            EXPECT_EQ(summary->uploaded, 1);
            EXPECT_EQ(events.uploaded, std::vector<std::string>{"new.mkv"});
            EXPECT_EQ(run.last_uploaded_path(), odd / "new.mkv");
        } else {
            EXPECT_EQ(summary->skipped_db, 2); // new.mkv is recorded by the first pass now
        }
    }
}

} // namespace
} // namespace qv::transfers::upload_run_test
