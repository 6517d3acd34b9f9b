// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs SyncUploader, an upload lane on a thread of its own, against a simulated Telegram and
// checks splitting, resuming, retries, cancel, pause, forwards and shutdown; the last tests cover
// the completion and the rules that need no lane. A test enqueues a job with a completion, then
// pump or join moves virtual time until the lane is done. Callbacks may come from the lane's
// thread, so the log is shared under a mutex. What arrived is read back from the channel through a
// separate login.
constexpr const char* kOwner = "+390000000001";
// Owns the channel in which the uploading account has no rights, as the forward test needs.
constexpr const char* kStranger = "+390000000002";
constexpr std::int64_t kMiB = 1048576;

/// Confirmed parts given by the test; records only for some of them.
class FakeResume final : public MultipartResumeState
{
public:
    std::set<int> confirmed;
    // May lack a part that is in confirmed. The lane then has no record to return for it and must
    // send that part again.
    std::map<int, UploadRecord> stored;
    std::vector<int> recorded;

    std::set<int> completed_parts(int) override { return confirmed; }

    std::optional<UploadRecord> part_info(int index) override
    {
        const auto it = stored.find(index);
        return it == stored.end() ? std::nullopt : std::optional<UploadRecord>(it->second);
    }

    void record_part(const UploadRecord& record) override
    {
        // Part numbers start at 1, so a record that came without one shows up as 0 in the
        // comparison.
        recorded.push_back(record.part_index.value_or(0));
    }
};

/// A lane on its own thread over a simulated account whose file limit is 8 parts (4 MiB), with a split
/// margin of 1 MiB. Virtual time moves only while a test waits on a job.
class MainUploadLane : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner")
            .user(kStranger, "Other")
            .channel(kOwner, "Film")
            .channel(kStranger, "Closed", "closedchan");
        sim = builder.build();
        film = builder.channels().at(0);
        mtproto::sim::UploadLimits limits;
        limits.max_parts_free = 8;
        limits.max_parts_premium = 16;
        ASSERT_TRUE(sim->admin().set_upload_limits(limits).ok());
        // Just the session string is kept; the lane builds its own client from it through the
        // simulator's factory.
        session = sim->login(kOwner)->session_string();
    }

    void TearDown() override
    {
        // Ends the lane before its log is printed, and while the simulator, runner and tunables it
        // points to still exist.
        lane.reset();
        if (HasFailure()) {
            const std::lock_guard lock(m_mutex);
            for (const auto& l : m_lines)
                std::cerr << "lane: " << l << "\n";
        }
    }

    SyncUploader& start_lane(bool paused = false, std::chrono::milliseconds stop_wait = 15s)
    {
        MainLaneOptions options;
        options.stop_wait = stop_wait;
        options.channel_id = std::to_string(film);
        options.log_cb = [this](const std::string& line) {
            const std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
        options.progress_cb = [this](const std::string& name, std::int64_t, std::int64_t) {
            const std::lock_guard lock(m_mutex);
            m_progress.push_back(name);
        };
        options.factory = sim->factory();
        options.session_string = session;
        options.client_options = sim->options();
        options.clock = &sim->clock;
        options.runner = &runner;
        options.tunables = &tunables;
        // A list that is set but empty gives the lane no address to ask for the time, so the tests
        // do not touch the network.
        options.clock_check_urls = std::vector<std::string>{};
        // Replaces the lane of an earlier round, whose destructor runs here.
        lane = std::make_unique<SyncUploader>(std::move(options));
        if (paused)
            lane->pause();
        // A requested pause is in force before the thread starts, so the first job cannot slip
        // past it.
        lane->start();
        return *lane;
    }

    fs::path file(const std::string& name, std::int64_t size)
    {
        const fs::path p = root / name;
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before a job can open it.
        std::ofstream(p, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'q');
        return p;
    }

    std::shared_ptr<UploadCompletion> enqueue(const fs::path& path,
                                              std::string caption = "Path: Film",
                                              std::shared_ptr<MultipartResumeState> state = nullptr,
                                              std::vector<std::string> forward = {})
    {
        // Shared by the test and the job, so the outcome can still be read after the lane has
        // dropped the job.
        auto fut = std::make_shared<UploadCompletion>();
        UploadJob job;
        job.path = path;
        job.caption_base = std::move(caption);
        job.fut = fut;
        job.multipart_state = std::move(state);
        job.forward_channels = std::move(forward);
        lane->enqueue(std::move(job));
        return fut;
    }

    /// Moves virtual time in small steps until the job is done (at most `bound` of virtual time).
    bool pump(const UploadCompletion& fut, std::chrono::seconds bound = 600s)
    {
        // Each round gives the lane up to 2 ms of real time to react and then moves the clock by
        // 50 ms; the default bound of 600 s is 12000 rounds. A job that finishes stops the clock
        // at once, so little virtual time passes beyond what it needed.
        for (auto passed = 0ms; passed < bound; passed += 50ms) {
            if (fut.wait_for(2ms))
                return true;
            sim->clock.advance(50ms);
        }
        return fut.done();
    }

    /// The lane's end, with virtual time moving for its bounded shutdown.
    bool join()
    {
        // Covers 2000 * 50 ms = 100 s of virtual time, well above the default stop_wait of 15 s.
        for (int i = 0; i < 2000; ++i) {
            if (lane->join(2ms))
                return true;
            sim->clock.advance(50ms);
        }
        return false;
    }

    std::string error_of(const UploadCompletion& fut)
    {
        try {
            (void)fut.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        // An empty string stands for success, so tests compare against it to tell a sent job from
        // a failed one.
        return "";
    }

    bool logged(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::vector<std::string> documents()
    {
        // A login of its own, so the channel can be read whatever state the lane's client is in,
        // even after the lane has ended.
        auto reader = sim->login(kOwner);
        std::vector<std::string> names;
        const auto page = sim->run(reader->get_history(film, {100, 0, 0, 0}));
        // History arrives newest first; walking it backwards gives the order of posting, which the
        // expected lists use.
        for (auto it = page.messages.rbegin(); it != page.messages.rend(); ++it)
            if (it->document())
                names.push_back(it->file_name() + "|" + it->text.text);
        return names;
    }

    // Counts since the simulator was built, over all lanes and jobs of the test, not for one job.
    int saved_parts() { return sim->calls().count("upload.saveFilePart"); }

    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId film = 0;
    std::string session;
    qv::InlineRunner runner;
    UploadTunables tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_SPLIT_MARGIN_MIB", "1"}});
    test::TempDataRoot root;
    // The mutex and the log its callbacks use are declared after it and so destroyed before it,
    // which is why TearDown resets the lane explicitly.
    std::unique_ptr<SyncUploader> lane;
    std::mutex m_mutex;
    std::vector<std::string> m_lines, m_progress;
};

TEST_F(MainUploadLane, AFileWithinTheMarginGoesInTwoCaptionedParts)
{
    start_lane();
    // 3.5 MiB is under the 4 MiB limit but over the limit less the 1 MiB margin, so the file is
    // split ahead of time into parts of 3 MiB and 0.5 MiB.
    auto fut = enqueue(file("x", 7 * kMiB / 2));
    ASSERT_TRUE(pump(*fut));
    const auto records = fut->get();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].db_name, "x.001");
    EXPECT_EQ(records[1].db_name, "x.002");
    EXPECT_EQ(records[0].size + records[1].size, 7 * kMiB / 2);
    EXPECT_EQ(records[1].total_parts, 2);
    EXPECT_EQ(documents(),
              (std::vector<std::string>{"x.001|Path: Film\npart: 1/2", "x.002|Path: Film\npart: 2/2"}));
    EXPECT_TRUE(logged(
        "🧩 File vicino al limite Telegram: x (3.5 MiB). Uso multipart preventivo con parti <= 3 MiB."));
}

TEST_F(MainUploadLane, AResumedSplitSendsOnlyThePartsWithoutARecord)
{
    auto state = std::make_shared<FakeResume>();
    state->confirmed = {1, 2, 3};
    for (int i : {1, 2}) {
        UploadRecord r;
        // Ids 901 and 902 do not come from the channel, so finding 901 in the result proves that
        // the stored record was returned and not a new send.
        r.id = 900 + i;
        r.size = 4 * kMiB;
        r.db_name = "big.bin.00" + std::to_string(i);
        state->stored[i] = r;
    }
    start_lane();
    // 17 MiB exceeds the limit itself, so the parts have the full 4 MiB: four of them and a last
    // one of 1 MiB.
    auto fut = enqueue(file("big.bin", 17 * kMiB), "Path: Film", state);
    ASSERT_TRUE(pump(*fut));
    const auto records = fut->get();
    ASSERT_EQ(records.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(records[static_cast<std::size_t>(i)].part_index, i + 1);
    EXPECT_EQ(records[0].id, 901);
    EXPECT_EQ(records[1].cap, "Path: Film\npart: 2/5"); // filled in from the part
    // The third part is confirmed without a record: sent again with the fourth and fifth.
    EXPECT_EQ(state->recorded, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(documents(),
              (std::vector<std::string>{"big.bin.003|Path: Film\npart: 3/5",
                                        "big.bin.004|Path: Film\npart: 4/5",
                                        "big.bin.005|Path: Film\npart: 5/5"}));
    // In blocks of 512 KiB the third and fourth parts take 8 saves each and the 1 MiB fifth part
    // takes 2; the two skipped parts cost none.
    EXPECT_EQ(saved_parts(), 8 + 8 + 2);
    EXPECT_TRUE(logged("🧩 Multipart pronto per il DB: 5/5 parti (saltate 2, caricate 3)."));
}

TEST_F(MainUploadLane, APartAnsweredWithoutItsMessageIsSentAgain)
{
    mtproto::sim::Match send;
    send.method = "messages.sendMedia";
    send.skip = 1; // the second part's first answer has no message
    sim->faults().add(send, mtproto::sim::Action::no_message());
    start_lane();
    auto fut = enqueue(file("y", 7 * kMiB / 2));
    ASSERT_TRUE(pump(*fut));
    EXPECT_EQ(fut->get().size(), 2u);
    EXPECT_TRUE(logged(
        "↻ Retry parte multipart 2/2 dopo errore dati: Telegram non ha restituito il messaggio per y.002"));
    // The retry concerns the second part alone: y.001 appears once, so the part already sent did
    // not go again.
    EXPECT_EQ(documents(),
              (std::vector<std::string>{"y.001|Path: Film\npart: 1/2", "y.002|Path: Film\npart: 2/2"}));
}

TEST_F(MainUploadLane, ASplitHandedOverBeforeIsLookedUpPartByPartBeforeItsPartsGoAgain)
{
    // The first part lands and its answer is lost; the job fails with it, as a killed run would end.
    mtproto::sim::Match send;
    send.method = "messages.sendMedia";
    send.times = 1;
    sim->faults().add(send,
                      mtproto::sim::Action::landed_then(mtproto::sim::Action::rpc(400, "CHANNEL_PRIVATE")));
    start_lane();
    const fs::path split = file("z", 7 * kMiB / 2);
    // Noted before the enqueue, so that the later search, which starts from this time, includes
    // the part that landed.
    const auto handed_over = sim->clock.system_now();
    auto first = enqueue(split);
    ASSERT_TRUE(pump(*first));
    EXPECT_FALSE(error_of(*first).empty());
    ASSERT_EQ(documents(), (std::vector<std::string>{"z.001|Path: Film\npart: 1/2"}));
    sim->faults().clear();

    // Again with that hand-over's time and no checkpoint: the first part is found, only the second goes.
    const int before = sim->calls().count("messages.sendMedia");
    // Built by hand because the enqueue helper has no way to pass landed_since.
    auto fut = std::make_shared<UploadCompletion>();
    UploadJob job;
    job.path = split;
    job.caption_base = "Path: Film";
    job.fut = fut;
    job.landed_since = handed_over;
    lane->enqueue(std::move(job));
    ASSERT_TRUE(pump(*fut));
    const auto records = fut->get();
    ASSERT_EQ(records.size(), 2u);
    // The count starts after the first job, so the difference is the second job's own: one send,
    // for z.002.
    EXPECT_EQ(sim->calls().count("messages.sendMedia") - before, 1);
    EXPECT_TRUE(logged("🧷 Messaggio già presente nel canale, non lo reinvio: z.001"));
    EXPECT_EQ(documents(),
              (std::vector<std::string>{"z.001|Path: Film\npart: 1/2", "z.002|Path: Film\npart: 2/2"}));
}

TEST_F(MainUploadLane, LandedProbeNeedsASend)
{
    // b1.bin of this size and caption is in the channel already, posted a moment ago with other content.
    start_lane();
    auto earlier = enqueue(file("b1.bin", 600 * 1024));
    ASSERT_TRUE(pump(*earlier));
    ASSERT_EQ(earlier->get().size(), 1u);
    // The same name again, with every part save dropped: no attempt ever asks for the message, so no retry
    // may take the older one for its own and report it sent.
    fs::path other = root / "again";
    fs::create_directories(other);
    {
        // The same length as the earlier file, so name, size and caption all agree with the older
        // message and just the content differs. Matching on those three alone would take the old
        // message for this one.
        std::ofstream(other / "b1.bin", std::ios::binary) << std::string(600 * 1024, 'z');
    }
    mtproto::sim::Match part;
    part.method = "upload.saveFilePart";
    part.times = -1;
    const auto dropped = sim->faults().add(part, mtproto::sim::Action::disconnect());
    auto again = enqueue(other / "b1.bin");
    // An hour of virtual time leaves room for the back-offs of the retries, which grow with each
    // attempt.
    ASSERT_TRUE(pump(*again, 3600s));
    EXPECT_GT(sim->faults().hits(dropped), 1) << "the retries ran";
    EXPECT_FALSE(error_of(*again).empty()) << "a file never sent was reported sent";
    EXPECT_FALSE(logged("Messaggio già presente nel canale, non lo reinvio: b1.bin"));
    // Still the one message from the first upload.
    EXPECT_EQ(documents(), (std::vector<std::string>{"b1.bin|Path: Film"}));
}

TEST_F(MainUploadLane, ACancelFailsTheCurrentAndEveryQueuedJob)
{
    struct Case
    {
        std::exception_ptr reason;
        std::string text;
    } cases[] = {{nullptr, "Upload canceled by user"},
                 {std::make_exception_ptr(UploadBackendRestart("riavvio backend")), "riavvio backend"}};

    for (const auto& c : cases) {
        start_lane(/*paused=*/true); // the first job waits at its first report
        std::vector<std::shared_ptr<UploadCompletion>> futs;
        // 3 MiB is exactly the limit less the margin, so these files are not split and each job
        // stands for one message.
        for (int i = 0; i < 4; ++i)
            futs.push_back(enqueue(file("f" + std::to_string(i) + ".bin", 3 * kMiB)));
        for (int i = 0; i < 20 && saved_parts() == 0; ++i) {
            sim->clock.advance(50ms);
            std::this_thread::sleep_for(5ms);
        }
        // A null reason gives the lane's standard cancel text; with a reason, each job fails with
        // that exception, its type included.
        lane->cancel(true, c.reason);
        for (const auto& fut : futs) {
            // Waits in real time and leaves the clock alone, so the jobs must fail from the cancel
            // itself and not from a time-out that runs down.
            ASSERT_TRUE(fut->wait_for(5s));
            EXPECT_EQ(error_of(*fut), c.text);
        }
        EXPECT_TRUE(join());
        EXPECT_FALSE(lane->is_alive());
        if (c.reason) { // the owner can tell a restart from a user's cancel
            bool restart = false;
            try {
                (void)futs[1]->get();
            } catch (const UploadBackendRestart&) {
                restart = true;
            } catch (...) {
            }
            // Job 1 was still queued behind the first, so the reason also reaches jobs that had
            // not begun.
            EXPECT_TRUE(restart);
        }
    }
    EXPECT_TRUE(documents().empty());
}

TEST_F(MainUploadLane, APauseHoldsTheTransferAtItsNextReport)
{
    start_lane();
    lane->pause();
    auto fut = enqueue(file("held.bin", 3 * kMiB));
    for (int i = 0; i < 100 && saved_parts() == 0; ++i) {
        sim->clock.advance(50ms);
        std::this_thread::sleep_for(5ms);
    }
    const int before = saved_parts();
    // Thirty seconds of virtual time pass with the job unfinished, and the unchanged count below
    // shows that no further part went out.
    EXPECT_FALSE(pump(*fut, 30s)) << "went on while paused";
    EXPECT_EQ(saved_parts(), before);
    // The file is 3 MiB, thus 6 parts; fewer than 6 means the pause caught the transfer midway and
    // not after its last byte.
    EXPECT_LT(before, 6);
    lane->resume();
    ASSERT_TRUE(pump(*fut));
    EXPECT_EQ(fut->get().size(), 1u);
    EXPECT_EQ(saved_parts(), 6);
}

TEST_F(MainUploadLane, AForwardIntoAChannelWithoutRightsIsSkipped)
{
    start_lane();
    auto fut = enqueue(file("small.txt", 1000), "Path: Film", nullptr, {"@closedchan"});
    ASSERT_TRUE(pump(*fut));
    // The upload counts as done with its one record, whatever comes of the forward.
    EXPECT_EQ(fut->get().size(), 1u);
    auto second = enqueue(file("next.txt", 10)); // the forward runs beside the next transfer
    ASSERT_TRUE(pump(*second));
    EXPECT_TRUE(logged("↪️ Forward skip @closedchan: "));
}

TEST_F(MainUploadLane, ABadFileOrCaptionFailsOnlyItsJobBeforeAnyPart)
{
    start_lane();
    auto missing = enqueue(root / "gone.bin");
    // "Path: " and 1100 letters make 1106 characters, above the 1024 that a caption may have.
    auto deep = enqueue(file("deep.bin", 2 * kMiB), "Path: " + std::string(1100, 'a'));
    auto next = enqueue(file("ok <b>&.txt", 100));
    // The jobs run in the order they were queued, so once the third is done the two failed ones
    // have their outcome too.
    ASSERT_TRUE(pump(*next));
    EXPECT_NE(error_of(*missing).find("gone.bin"), std::string::npos) << error_of(*missing);
    EXPECT_EQ(error_of(*deep), "Didascalia oltre 1024 caratteri: deep.bin");
    EXPECT_EQ(next->get().size(), 1u);
    EXPECT_EQ(saved_parts(), 1); // only the small file's part
    // Names inside the console's markup are escaped.
    EXPECT_TRUE(logged("📤 <b>ok &lt;b&gt;&amp;.txt</b>"));
}

TEST_F(MainUploadLane, TheEndOfALaneStuckOnAnUnansweredPartIsBounded)
{
    // No part is ever answered, and virtual time stands still: neither the cancel nor the client's own
    // time-out can end the transfer, so only the destructor's cut-off does.
    mtproto::sim::Match match;
    match.method = "upload.saveFilePart";
    match.times = -1;
    const auto stalled = sim->faults().add(match, mtproto::sim::Action::stall());
    start_lane(/*paused=*/false, /*stop_wait=*/200ms);
    auto fut = enqueue(file("stuck.bin", 100));
    // Waits in real time for the lane to reach the part that hangs; moving the clock here would
    // let time-outs run and spoil the case.
    for (int i = 0; i < 2000 && sim->faults().hits(stalled) == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(sim->faults().hits(stalled), 0);
    std::atomic<bool> ended{false};
    // The destructor runs on a thread of its own, so this thread can watch how long it takes
    // instead of being blocked by it.
    std::thread ender([&] {
        lane.reset();
        ended = true;
    });
    // The lane waits 200 ms for itself and then cuts itself off: ten seconds is a generous bound for that,
    // and two thirds of what a destructor that waits for the part's own end would take.
    for (int i = 0; i < 1000 && !ended; ++i)
        std::this_thread::sleep_for(10ms);
    // An expectation and not an assertion: returning here with the thread not yet joined would end
    // the whole process.
    EXPECT_TRUE(ended) << "the lane's destructor is still waiting";
    ender.join();
    // Cutting the lane off still settles the job, so whoever waits on its completion is not left
    // hanging.
    EXPECT_EQ(error_of(*fut), "Upload canceled by user");
    EXPECT_TRUE(documents().empty());
}

TEST_F(MainUploadLane, AHungPartIsTheStallWatchdogsToSeeBeforeTheClientsTimeOut)
{
    // The first part never gets an answer. With the watchdog at 60 s the client must still be waiting
    // then, past its ordinary 30 s: the watchdog drops the attempt and the lane sends the file again.
    tunables = UploadTunables::from_env({{"QUIVERLY_UPLOAD_STALL_TIMEOUT", "60"}});
    // The number of hits is not set to endless as in the test before: the fault has to be used up
    // by the first attempt for the second one to succeed.
    mtproto::sim::Match match;
    match.method = "upload.saveFilePart";
    (void)sim->faults().add(match, mtproto::sim::Action::stall());
    // The options carry a pointer to the tunables, so they are changed before the lane starts.
    start_lane();
    auto fut = enqueue(file("hung.bin", 100));
    ASSERT_TRUE(pump(*fut));
    EXPECT_EQ(fut->get().size(), 1u) << error_of(*fut);
    EXPECT_TRUE(logged("⏱️ Upload fermo su hung.bin"));
    EXPECT_EQ(documents(), std::vector<std::string>{"hung.bin|Path: Film"});
}

TEST_F(MainUploadLane, EnqueueOnACancelledLaneFailsAtOnce)
{
    start_lane();
    lane->cancel();
    ASSERT_TRUE(join());
    auto fut = enqueue(file("late.bin", 10));
    // Checked without moving time: no lane thread is left to take the job, so enqueue itself must
    // settle the completion.
    EXPECT_TRUE(fut->done());
    EXPECT_EQ(error_of(*fut), "Upload canceled by user");
}

TEST(MainUploadLaneRules, ACompletionIsAwaitedOnAnotherLoopAndKeepsItsFirstOutcome)
{
    // A loop separate from the thread that sets the result; the outcome has to cross from one to
    // the other and wake the waiting coroutine.
    boost::asio::io_context account_loop;
    auto fut = std::make_shared<UploadCompletion>();
    std::optional<std::size_t> got;
    // Takes what it needs as parameters, which the coroutine frame keeps while it is suspended.
    auto waiter = [](std::shared_ptr<UploadCompletion> f,
                     std::optional<std::size_t>* out) -> mtproto::Task<void> {
        const auto records = co_await f->wait();
        *out = records.size();
    };
    boost::asio::co_spawn(account_loop, waiter(fut, &got), boost::asio::detached);
    account_loop.run_for(20ms);
    EXPECT_FALSE(got);
    std::thread lane([fut] { EXPECT_TRUE(fut->set_result({UploadRecord{}, UploadRecord{}})); });
    lane.join();
    // The first call returned true and this one returns false; the waiter below still gets the two
    // records and not the cancel.
    EXPECT_FALSE(fut->set_error(std::make_exception_ptr(UploadCanceled()))); // the first outcome stays
    // An io_context that has stopped returns from run_for at once until it is restarted.
    account_loop.restart();
    account_loop.run_for(200ms);
    EXPECT_EQ(got, 2u);
}

TEST(MainUploadLaneRules, MediaFlagsFollowTheKindAndThePath)
{
    struct Case
    {
        std::optional<std::string> kind;
        bool streamable, in_memory;
        // In each row the third flag is set exactly when the first is set and the media is in
        // memory: an image that is not streamable gives {true, false, true} from memory and {true,
        // false, false} otherwise. A gif is sent as a document even when streamable.
        MediaFlags want;
    } cases[] = {
        {"image", true, true, {false, false, false}},
        {"image", false, true, {true, false, true}},
        {"image", false, false, {true, false, false}},
        {"gif", true, true, {true, false, true}},
        {"gif", true, false, {true, false, false}},
        {"video", true, false, {false, true, false}},
        {"video", false, true, {true, false, true}},
        {"audio", true, true, {false, false, false}},
        {"audio", true, false, {true, false, false}},
        {std::nullopt, true, true, {false, false, false}},
        {std::nullopt, false, true, {true, false, true}},
    };

    for (const auto& c : cases) {
        const auto got = media_flags(c.kind, c.streamable, c.in_memory);
        EXPECT_EQ(got.force_document, c.want.force_document)
            << c.kind.value_or("none") << c.streamable << c.in_memory;
        EXPECT_EQ(got.supports_streaming, c.want.supports_streaming) << c.kind.value_or("none");
        EXPECT_EQ(got.file_name_attribute, c.want.file_name_attribute)
            << c.kind.value_or("none") << c.in_memory;
    }
}

TEST(MainUploadLaneRules, ProgressNamesAndSplitLimits)
{
    // The fields are joined with the control character 0x1F. The expected text is cut before the
    // digits because a hex escape takes as many hex digits as follow it, so "\x1F3" would not be
    // 0x1F and then 3.
    EXPECT_EQ(multipart_progress_name("movie.mkv.003", "movie.mkv", 3, 17),
              std::string("movie.mkv.003\x1FQVMP\x1Fmovie.mkv\x1F"
                          "3\x1F"
                          "17"));
    // The limit less the margin is 2097152000 - 268435456 = 1828716544. A file of exactly that
    // size goes whole, and one byte more splits it at that value with by_margin set. Past the
    // limit itself the parts take the full limit and by_margin stays false. A limit of 0 means no
    // split.
    const std::int64_t free = 2097152000, margin = 256 * kMiB;

    struct Case
    {
        std::int64_t size, limit, margin;
        std::optional<std::int64_t> split;
        bool by_margin;
    } cases[] = {
        {1828716544, free, margin, std::nullopt, false},
        {1828716545, free, margin, 1828716544, true},
        {2097152001, free, margin, free, false},
        {free, free, 0, std::nullopt, false},
        {100, 0, margin, std::nullopt, false},
    };

    for (const auto& c : cases) {
        const auto d = split_decision(c.size, c.limit, c.margin);
        EXPECT_EQ(d.limit, c.split) << c.size;
        EXPECT_EQ(d.by_margin, c.by_margin) << c.size;
    }
}

} // namespace
} // namespace qv::transfers::upload_test
