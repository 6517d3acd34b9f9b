// The bulk toolkit on a fake clock and fixture kernel tables, and the delete run on the simulated Telegram
// (virtual time) against a real database.db.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/crypto/fernet.h"
#include "channels/bulk/bulk_limits.h"
#include "channels/delete/delete_run.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "support/fake_clock.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace bulk = qv::channels::bulk;
namespace ch = qv::channels;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The owner account creates the channel and is the one the documents are posted as. The member
// account exists from the start but joins the channel only in the test of a non-admin.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kMember = "+390000000002";

// ---------------------------------------------------------------------------------------------- limits

TEST(BulkLimits, SettingsFromTheEnvironment)
{
    struct Case
    {
        std::map<std::string, std::string> env;
        int limit;
        double window;
        int batch;
    };
    // A window that parses but is too small is raised to 1 s (0.5 and 0 both give 1.0), while text
    // that is empty or no number gives the default of 60 s. The batch size has no such raising: 0,
    // -3, 2.5 and the empty string all fall back to 20, and spaces around a valid number are
    // ignored.
    const std::vector<Case> cases{
        {{}, 29, 60.0, 20},
        {{{"QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC", "0.5"}}, 29, 1.0, 20},
        {{{"QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC", "0"}}, 29, 1.0, 20},
        {{{"QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC", "abc"}}, 29, 60.0, 20},
        {{{"QUIVERLY_MAIN_ACCOUNT_WRITE_WINDOW_SEC", ""}}, 29, 60.0, 20},
        {{{"QUIVERLY_DELETE_MTPROTO_BATCH_SIZE", "0"}}, 29, 60.0, 20},
        {{{"QUIVERLY_DELETE_MTPROTO_BATCH_SIZE", "-3"}}, 29, 60.0, 20},
        {{{"QUIVERLY_DELETE_MTPROTO_BATCH_SIZE", "2.5"}}, 29, 60.0, 20},
        {{{"QUIVERLY_DELETE_MTPROTO_BATCH_SIZE", ""}}, 29, 60.0, 20},
        {{{"QUIVERLY_DELETE_MTPROTO_BATCH_SIZE", " 7 "}}, 29, 60.0, 7},
        {{{"QUIVERLY_MAIN_ACCOUNT_WRITE_LIMIT_PER_MIN", "12"}}, 12, 60.0, 20},
        {{{"QUIVERLY_MAIN_ACCOUNT_WRITE_LIMIT_PER_MIN", "x"}}, 29, 60.0, 20},
    };
    for (const auto& c : cases) {
        const auto s = bulk::BulkSettings::from_env(c.env);
        // Each case sets at most one variable, so the first entry of the map is enough to name the
        // case in a failure.
        SCOPED_TRACE(c.env.empty() ? "unset" : c.env.begin()->first + "=" + c.env.begin()->second);
        EXPECT_EQ(s.write_limit, c.limit);
        EXPECT_DOUBLE_EQ(s.write_window_seconds, c.window);
        EXPECT_EQ(s.delete_batch_size, c.batch);
    }
    // The permission name is trimmed and its case ignored, so " Edit " finds the caption limit of
    // 4. With that limit unset, edit has no limit of its own (nullopt), while read has one in
    // either case: 8 when the last argument is 0, and 3 when it is 1.
    const auto with_caption = bulk::BulkSettings::from_env({{"QUIVERLY_CAPTION_BOT_ACTOR_LIMIT", "4"}});
    EXPECT_EQ(bulk::actor_limit_for_permission(" Edit ", with_caption, 0), 4);
    EXPECT_EQ(bulk::actor_limit_for_permission("edit", bulk::BulkSettings{}, 0), std::nullopt);
    EXPECT_EQ(bulk::actor_limit_for_permission("read", bulk::BulkSettings{}, 0), 8);
    EXPECT_EQ(bulk::actor_limit_for_permission("read", bulk::BulkSettings{}, 1), 3);
}

TEST(BulkLimits, AnUnusableKeyIsAnErrorThatNamesIt)
{
    // With encryption off the key text is not judged: even nonsense gives a value, and the keys it
    // holds are off.
    EXPECT_FALSE(bulk::checked_identifier_keys(false, "whatever").value().on());
    const auto bad = bulk::checked_identifier_keys(true, "not a key");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message.starts_with("Errore nella creazione dell'istanza Fernet: "));
    auto key = qv::crypto::Fernet::generate_key();
    EXPECT_TRUE(bulk::checked_identifier_keys(true, key.value()).value().on());
}

/// Runs `task` on an io_context of its own under the fake clock; the virtual seconds it took.
template <class T> double timed(qv::FakeClock& clock, boost::asio::io_context& ioc, qv::Awaitable<T> task, T& out)
{
    // The start is taken before the coroutine is spawned, so that any wait inside it counts in the
    // result.
    const auto start = clock.steady_now();
    bool done = false;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
        EXPECT_FALSE(e);
        out = value;
        done = true;
    });
    // An io_context that has run out of work stays stopped until restart(), and the tests pass the
    // same one in again and again. Without this line the second call would run nothing.
    ioc.restart();
    qv::run_until_idle(ioc, clock);
    // The loop can go idle while the coroutine still hangs on something that will not come. `out`
    // would then hold the value of an earlier call, so completion is checked on its own.
    EXPECT_TRUE(done);
    return std::chrono::duration<double>(clock.steady_now() - start).count();
}

TEST(BulkLimits, TheWindowGrantsItsLimitAtOnceAndTheNextSlotWhenTheOldestAges)
{
    qv::FakeClock clock;
    boost::asio::io_context ioc;
    bulk::RollingWindowWriteLimiter limiter(29, 60.0, "test", clock);
    std::vector<std::string> lines;
    bulk::WaitHooks hooks;
    hooks.log = [&](const std::string& line) { lines.push_back(line); };
    bool granted = false;
    // The first 29 grants must take exactly zero virtual seconds. They all fall on the same
    // instant, which fills the window and makes them age together.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(timed(clock, ioc, limiter.wait_for_slot(hooks), granted), 0.0);
        EXPECT_TRUE(granted);
    }
    // The thirtieth request has to wait until the oldest grant is 60 s old. The expected value
    // adds 0.05 s to the window, and the tolerance leaves room for the steps in which the wait
    // ends.
    const double waited = timed(clock, ioc, limiter.wait_for_slot(hooks), granted);
    EXPECT_TRUE(granted);
    EXPECT_NEAR(waited, 60.05, 0.26);
    ASSERT_FALSE(lines.empty());
    // The line shows whole seconds rounded up, so a wait of about 60.05 s reads as 61s. Only the
    // first line is compared, as a long wait may log more than one.
    EXPECT_EQ(lines.front(), "[rate] test: limite 29/60s raggiunto, pausa 61s.");

    // A limiter built with window 0 uses 60 s; a stop while it waits takes no slot.
    bulk::RollingWindowWriteLimiter one(1, 0, "", clock);
    EXPECT_EQ(one.window_seconds(), 60.0);
    EXPECT_EQ(one.label(), "main account");
    (void)timed(clock, ioc, one.wait_for_slot(hooks), granted);
    // The call before this one took the single slot of the window, so the next request is bound to
    // wait.
    const auto started = clock.steady_now();
    // The hook starts to answer true after 10 virtual seconds. The wait has to ask it while it
    // sleeps: a check at the start alone would let the wait go on for the full 60 s and end with a
    // grant.
    hooks.stopped = [&] { return clock.steady_now() - started >= 10s; };
    const double stopped_after = timed(clock, ioc, one.wait_for_slot(hooks), granted);
    EXPECT_FALSE(granted);
    EXPECT_NEAR(stopped_after, 10.0, 0.26);
}

// Gives each test a folder of its own for the tables, which the probe takes by path, and a clock
// that moves only when the test advances it.
class PressureFiles : public ::testing::Test
{
protected:
    fs::path write(const std::string& name, const std::string& text)
    {
        const auto path = root / name;
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before a probe opens the path.
        std::ofstream(path) << text;
        return path;
    }

    qv::test::TempDataRoot root;
    qv::FakeClock clock;
};

TEST_F(PressureFiles, ReasonsDelaysAndTheEstimateWithoutMemAvailable)
{
    struct Case
    {
        std::string meminfo;
        std::string reason;
        double delay;
    };
    // Zero swap in total means a machine without swap. It must not be read as swap that is full,
    // so it adds neither a reason nor a delay.
    const std::string swap_none = "SwapTotal: 0 kB\nSwapFree: 0 kB\n";
    // The percentages come straight from the tables: 83 of 1000 kB available shows as 8%, and 10
    // of 100 kB of swap free means 90% in use. The third case shows that the delay begins earlier
    // than the reason: at 15% available work is slowed by 2 s, yet no reason is given. Without
    // MemAvailable the sums are 200+100+200 = 500 kB, or 50%, and 50+10+10 = 70 kB, or 7%.
    const std::vector<Case> cases{
        {"MemTotal: 1000 kB\nMemAvailable: 500 kB\n" + swap_none, "", 0.0},
        {"MemTotal: 1000 kB\nMemAvailable: 83 kB\n" + swap_none, "memoria disponibile bassa (8%)", 2.0},
        {"MemTotal: 1000 kB\nMemAvailable: 150 kB\n" + swap_none, "", 2.0},
        {"MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapTotal: 100 kB\nSwapFree: 10 kB\n", "swap critica (90%)", 2.0},
        // An old kernel's table: free memory plus buffers and caches, not 0 %.
        {"MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 100 kB\nCached: 200 kB\n" + swap_none, "", 0.0},
        {"MemTotal: 1000 kB\nMemFree: 50 kB\nBuffers: 10 kB\nCached: 10 kB\n" + swap_none,
         "memoria disponibile bassa (7%)", 2.0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meminfo);
        // Every case gets a new file and a new probe, because a probe keeps its last reading for a
        // while and the clock stands still in this loop.
        bulk::PressureProbe probe(write("meminfo" + std::to_string(++n), c.meminfo), root / "no-vmstat", clock);
        EXPECT_EQ(probe.reason(), c.reason);
        EXPECT_DOUBLE_EQ(probe.resource_delay(), c.delay);
    }
    // Without a table there is nothing to judge, which counts as no pressure: no snapshot, an
    // empty reason and no delay, so work is not held up.
    bulk::PressureProbe missing(root / "no-meminfo", root / "no-vmstat", clock);
    EXPECT_EQ(missing.snapshot(), std::nullopt);
    EXPECT_EQ(missing.reason(), "");
    EXPECT_EQ(missing.resource_delay(), 0.0);
}

TEST_F(PressureFiles, SwapTrafficIsMeasuredBetweenReadings)
{
    // Memory at 12% available and swap at 40% in use give no reason by themselves, as the first
    // reading shows. The reason at the end can therefore come only from the swap traffic.
    const auto meminfo = write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 120 kB\nSwapTotal: 100 kB\nSwapFree: 60 kB\n");
    const auto vmstat = root / "vmstat";
    // These counters are running totals, so their size says nothing; a rate needs the difference
    // between two readings.
    std::ofstream(vmstat) << "pswpin 100000\npswpout 100000\n";
    bulk::PressureProbe probe(meminfo, vmstat, clock);
    EXPECT_EQ(probe.snapshot()->swap_io_pages_per_sec, 0.0); // the first reading has nothing to compare
    EXPECT_EQ(probe.reason(), "");
    std::ofstream(vmstat) << "pswpin 110000\npswpout 110000\n";
    clock.advance(1s); // still cached
    EXPECT_EQ(probe.snapshot()->swap_io_pages_per_sec, 0.0);
    // Two seconds after the first reading the tables are read again. Both counters have grown by
    // 10000, so 20000 pages over 2 s make 10000 pages per second.
    clock.advance(1s);
    EXPECT_NEAR(probe.snapshot()->swap_io_pages_per_sec, 10000.0, 1.0);
    EXPECT_EQ(probe.reason(), "swap attiva (40%, 10000 pagine/s)");
}

TEST(BulkLimits, AnUnnamedErrorGivesTheFirstNumberAfterFloodOnItsLine)
{
    // The word is found in any case and also inside a longer word, and the first run of digits
    // after it on the same line is the answer. A number before the word does not count, and both
    // \n and \r end the line, though a later line with the word in it is tried too. The twenty
    // nines would not fit an int and are capped at 1'000'000'000. No match gives 0, which means no
    // wait.
    const std::vector<std::pair<std::string, int>> cases{
        {"Flood control: retry in 12 s", 12},
        {"FLOOD wait 7", 7},
        {"xfLoOdy 3 then 5", 3},
        {"flooding42", 42},
        {"flood 99999999999999999999", 1'000'000'000},
        {"wait 12 s, flood", 0},
        {"flood", 0},
        {"nothing 5", 0},
        {"flood\n5", 0},
        {"flood\r5", 0},
        {"flood\nflood 8", 8},
        {"flood \u00e8 9", 9},
        {"flood \u0663", 0}, // an Arabic-Indic digit is not a number here
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(bulk::flood_wait_seconds(std::runtime_error(text)), seconds) << text;
}

TEST(BulkLimits, ErrorsAreSortedByTheirNameFirst)
{
    // Telegram puts the seconds in the error name itself, so FLOOD_WAIT_30 yields 30 without any
    // search through text.
    const mtproto::RpcError flood(420, "FLOOD_WAIT_30", "channels.deleteMessages");
    const mtproto::RpcError missing(400, "MESSAGE_ID_INVALID", "channels.deleteMessages");
    const mtproto::RpcError forbidden(403, "MESSAGE_DELETE_FORBIDDEN", "channels.deleteMessages");
    EXPECT_EQ(bulk::flood_wait_seconds(flood), 30);
    EXPECT_EQ(bulk::flood_wait_seconds(missing), 0);
    EXPECT_TRUE(bulk::delete_already_missing_error(missing));
    EXPECT_FALSE(bulk::delete_already_missing_error(forbidden));
    EXPECT_TRUE(bulk::delete_message_forbidden_error(forbidden));
    // Errors without a name: the text markers.
    EXPECT_EQ(bulk::flood_wait_seconds(std::runtime_error("Flood control: retry in 12 s")), 12);
    EXPECT_EQ(bulk::flood_wait_seconds(std::runtime_error("nothing")), 0);
    EXPECT_TRUE(bulk::delete_already_missing_error(std::runtime_error("message to delete not found")));
    // The bare word is not enough for the text markers; the same word followed by a colon and a
    // detail matches.
    EXPECT_FALSE(bulk::delete_message_forbidden_error(std::runtime_error("MessageDeleteForbidden")));
    EXPECT_TRUE(bulk::delete_message_forbidden_error(std::runtime_error("MessageDeleteForbidden: a service message")));
    EXPECT_TRUE(bulk::caption_edit_permission_error(std::runtime_error("Chat admin required")));
    // The label is made from a pointer, and null has a text of its own. An empty message gives
    // "Errore()" instead of a label that ends in a colon with nothing after it.
    EXPECT_EQ(bulk::exc_label(nullptr), "errore sconosciuto");
    EXPECT_NE(bulk::exc_label(&missing).find("MESSAGE_ID_INVALID"), std::string::npos);
    const std::runtime_error plain("x");
    EXPECT_EQ(bulk::exc_label(&plain), "Errore: x");
    const std::runtime_error empty("");
    EXPECT_EQ(bulk::exc_label(&empty), "Errore()");
    EXPECT_EQ(bulk::chunks(std::vector<int>{1, 2, 3, 4, 5}, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    // A chunk size of 0 acts as 1, so two items make two chunks; a step of zero would never reach
    // the end of the list.
    EXPECT_EQ(bulk::chunks(std::vector<int>{1, 2}, 0).size(), 2u);
}

// ------------------------------------------------------------------------------------------------ jobs

ch::DeleteRecord record(const std::string& channel, const std::string& message, const std::string& status,
                        const std::string& name = "f")
{
    // The first two fields are the ids as stored and the next two the decoded ones. Here the
    // message id is the same in both, while the channel carries its -100 prefix only in the stored
    // form.
    return {message, "-100" + channel, message, channel, status, name, ""};
}

TEST(DeleteJobs, BuildingSelectsTrashedRowsOfTheChannelsInOrder)
{
    // Of these six, three become jobs. The status is compared without regard to case, a blank
    // message id is dropped, and so are the active row and the row of channel 456. The id "x" is
    // kept, which lets the run report it as a failure later.
    const std::vector<ch::DeleteRecord> records{record("123", "10", "deleted"),
                                                record("123", "9", "DELETED"),
                                                record("123", "x", "deleted"),
                                                record("123", "  ", "deleted"),
                                                record("123", "11", "active"),
                                                record("456", "1", "deleted")};
    const auto jobs = ch::build_delete_jobs({"-100123"}, records);
    std::vector<std::string> ids;
    for (const auto& job : jobs) {
        ids.push_back(job.message_id);
        EXPECT_EQ(job.channel_id, "123");
        EXPECT_EQ(job.encrypted_channel_id, "-100123");
    }
    // The order is by number and not by text, which would put "10" before "9". An id that is no
    // number comes first.
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "9", "10"}));
    // "123" and "-100123" name the same channel, so both select the same jobs. Blank names are
    // ignored, and a list with nothing else in it selects no rows at all instead of all of them.
    EXPECT_EQ(ch::build_delete_jobs({"123"}, records), jobs);
    EXPECT_TRUE(ch::build_delete_jobs({" ", ""}, records).empty());
}

TEST(DeleteJobs, PeerCandidates)
{
    // The order is the order of the attempts to use: the text as given, the same digits with the
    // -100 prefix, and then that value as a numeric peer id. A name such as "me" has no numeric
    // forms and stays a single candidate.
    const auto for_digits = ch::delete_peer_candidates("123");
    ASSERT_EQ(for_digits.size(), 3u);
    EXPECT_EQ(std::get<std::string>(for_digits[0].v), "123");
    EXPECT_EQ(std::get<std::string>(for_digits[1].v), "-100123");
    EXPECT_EQ(std::get<mtproto::PeerId>(for_digits[2].v), -100123);
    EXPECT_EQ(ch::delete_peer_candidates("me").size(), 1u);
}

// ---------------------------------------------------------------------------------------------- worker

class DeleteWorker : public ::testing::Test
{
protected:
    DeleteWorker()
    {
        index.db_path = root / "database.db";
        // GoogleTest does not allow the ASSERT macros in a constructor, so the setup is checked
        // with EXPECT.
        EXPECT_TRUE(qv::storage::index::create_tables(index.db_path).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").user(kMember, "Member").channel(kOwner, "Vault", "vault");
        sim = builder.build();
        channel = builder.channels()[0];
        // The dialogs are read once after the login, so that this client has met the channel
        // before a test addresses it by its id alone.
        owner = sim->login(kOwner);
        (void)sim->run(owner->get_dialogs(0));
    }

    /// `n` posted documents, each with a trashed row; their jobs as the preparation makes them.
    std::vector<ch::TelegramDeleteJob> trashed(int n, const std::string& status = "deleted")
    {
        // The rows are written with the keys the index has at this moment. A test that wants
        // encryption must set index.keys before it calls trashed().
        qv::storage::index::FileRowStore store(index.db_path, index.keys);
        std::vector<ch::TelegramDeleteJob> jobs;
        for (int i = 0; i < n; ++i) {
            const auto name = "f" + std::to_string(i) + ".txt";
            const auto m = sim->post_document(std::to_string(channel), kOwner, "bytes", name);
            qv::storage::index::FileRow row;
            row.message_id = std::to_string(m.id);
            row.channel_id = std::to_string(channel);
            row.file_name = name;
            row.parent_id = "0000000000";
            row.status = status;
            EXPECT_TRUE(store.insert_file(row).ok());
            // Without encryption the stored ids are plain, so they serve as both halves of the
            // job. The last id is the bare one, as in 123 for -100123, and this is the form the
            // run resolves the channel from.
            jobs.push_back({row.message_id, row.channel_id, row.message_id, std::to_string(mtproto::bare_id(channel)), name, ""});
        }
        const auto records = ch::load_delete_records(index);
        EXPECT_TRUE(records.ok());
        // With keys on, the jobs collected above would hold plain ids where the rows hold tokens.
        // They are built again from the records read back, as the preparation would do it.
        if (index.keys.on())
            return ch::build_delete_jobs({std::to_string(channel)}, records.value());
        return jobs;
    }

    ch::DeleteRunResult run(std::vector<ch::TelegramDeleteJob> jobs, bulk::BulkSettings settings = {})
    {
        ch::DeleteServices services;
        services.client = owner;
        services.index = index;
        services.runner = &inline_runner;
        // The run waits on the simulation's clock, so a pause of a minute for the write window
        // costs virtual time only.
        services.clock = &sim->clock;
        services.settings = settings;
        ch::DeleteSink sink;
        sink.log = [this](const std::string& line) { lines.push_back(line); };
        sink.progress = [this](int done, int total) { progress.emplace_back(done, total); };
        sink.pause = [this](int percent, const std::string& text) {
            // The callback is looked up at the time of the call, so a test may set it at any point
            // before the run. Calling an empty std::function would throw, hence the check.
            if (on_pause)
                on_pause(percent, text);
        };
        // The control is shared with the fixture and not moved in, which lets a test ask for a
        // pause beforehand or a stop from a callback while the run is under way.
        auto run = std::make_shared<ch::DeleteRun>(std::move(services), std::move(jobs), control, std::move(sink));
        return sim->run(ch::run_delete_jobs(run));
    }

    // Counts the rows of every status, through a connection opened for this one query, so it sees
    // what the run has committed.
    std::int64_t rows() { return SQLite::Database(index.db_path.string()).execAndGet("SELECT count(*) FROM files").getInt64(); }

    std::size_t posts()
    {
        // A hundred is enough for the largest test, which posts 45. Service messages are removed,
        // which leaves the documents.
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto page = sim->run(owner->get_history(channel, query)).messages;
        std::erase_if(page, [](const mtproto::Message& m) { return m.is_service; });
        return page.size();
    }

    bool told(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    qv::test::TempDataRoot root;
    qv::file_manager::IndexRef index;
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::shared_ptr<mtproto::Client> owner;
    qv::InlineRunner inline_runner;
    std::shared_ptr<ch::DeleteControl> control = std::make_shared<ch::DeleteControl>();
    std::vector<std::string> lines;
    std::vector<std::pair<int, int>> progress;
    std::function<void(int, const std::string&)> on_pause;
};

TEST_F(DeleteWorker, NoJobsIsDoneAtOnce)
{
    const auto result = run({});
    EXPECT_EQ(result.status, "done");
    // None of the three counts can be negative, so a sum of zero means that each of them is zero.
    EXPECT_EQ(result.total + result.deleted + result.failed, 0);
    EXPECT_TRUE(progress.empty());
}

TEST_F(DeleteWorker, FortyFiveJobsGoInBatchesPacedByTheWriteWindow)
{
    auto jobs = trashed(45);
    const auto start = sim->clock.system_now();
    // The mark leaves out the calls made while the messages were posted, so what follows sees the
    // run alone.
    const auto mark = sim->calls().mark();
    const auto result = run(jobs);
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.deleted, 45);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(posts(), 0u);
    std::vector<double> at;
    for (const auto& call : sim->calls().since(mark))
        if (call.method == "channels.deleteMessages")
            at.push_back(std::chrono::duration<double>(call.time - start).count());
    // 20 slots at once; 9 more at once and 11 once the first minute's slots free, when the last 5 fit too.
    ASSERT_EQ(at.size(), 3u);
    // The jobs split into 20, 20 and 5, and each message takes a slot, not each call. The second
    // call goes out when all of its 20 slots are granted, so the 9 that were free at once do not
    // bring it forward.
    EXPECT_LT(at[0], 1.0);
    EXPECT_NEAR(at[1], 60.05, 1.0);
    EXPECT_NEAR(at[2], 60.05, 1.0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0, 45));
    EXPECT_EQ(progress.back(), std::make_pair(45, 45));
}

TEST_F(DeleteWorker, ARowRestoredMeanwhileIsLeftAloneWithItsMessage)
{
    auto jobs = trashed(3);
    // The status changes after the jobs were made, so the run can notice it only by looking at the
    // row again before it deletes. Otherwise it would remove a message whose file is back in use.
    SQLite::Database(index.db_path.string(), SQLite::OPEN_READWRITE)
        .exec("UPDATE files SET status = 'active' WHERE message_id = '" + jobs[1].message_id + "'");
    const auto result = run(jobs);
    EXPECT_EQ(result.deleted, 2);
    // The restored file counts as failed, not as deleted, and its row and message stay together.
    EXPECT_EQ(result.failed, 1);
    EXPECT_TRUE(told("ripristinato nel frattempo"));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(posts(), 1u);
}

TEST_F(DeleteWorker, UnderEncryptionTheJobsDecodeAndSucceed)
{
    // The keys have to be in place before trashed() writes the rows, or these would hold plain
    // ids.
    index.keys = [] {
        auto key = qv::crypto::Fernet::generate_key();
        return qv::storage::index::IdentifierKeys::from_key(key.value()).value();
    }();
    const auto jobs = trashed(2);
    ASSERT_EQ(jobs.size(), 2u);
    // A Fernet token begins with the version byte 0x80 and the zero high bytes of a 64-bit time,
    // which base64 writes as gAAAA. Encrypting the same id twice gives two different tokens, which
    // is why a job carries the stored token next to the plain id.
    EXPECT_TRUE(jobs[0].encrypted_message_id.starts_with("gAAAA"));
    const auto result = run(jobs);
    EXPECT_EQ(result.deleted, 2) << (result.errors.empty() ? "" : result.errors.back());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(posts(), 0u);
}

TEST_F(DeleteWorker, FailuresMissingMessagesAndFloodWaits)
{
    // The third message is deleted on Telegram first while its row stays in the index.
    auto jobs = trashed(3);
    (void)sim->run(owner->delete_messages(channel, {std::stoi(jobs[2].message_id)}));
    // This job shares the channel of the others, but its id is no number, so it has to be refused
    // before the batch is sent.
    jobs.push_back({"x", jobs[0].encrypted_channel_id, "x", jobs[0].channel_id, "bad.txt", ""});
    // The fault comes after the delete made above, which calls the same method and would have used
    // it up.
    mtproto::sim::Match match;
    match.method = "channels.deleteMessages";
    const auto flood = sim->faults().add(match, mtproto::sim::Action::flood(30));
    const auto result = run(jobs);
    EXPECT_EQ(sim->faults().hits(flood), 1);
    EXPECT_TRUE(told("[delete] FloodWait account principale: attendo 30s."));
    EXPECT_EQ(result.failed, 1); // the invalid id, reported once
    // The whole error list is searched, so a second report of the same bad id, for example after
    // the retry, would fail here.
    EXPECT_EQ(std::count_if(result.errors.begin(), result.errors.end(),
                            [](const std::string& e) { return e.find("message_id non valido: 'x'") != std::string::npos; }),
              1);
    // The batch of three went as one call, retried after the flood wait: two deleted, the third gone
    // already (only a one-message call tells that apart); its trashed row goes with the batch.
    EXPECT_EQ(result.deleted, 3);
    EXPECT_EQ(result.already_missing, 0);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(posts(), 0u);
}

TEST_F(DeleteWorker, AChannelOutOfReachFailsEveryJobWithTheResolutionText)
{
    // Only the decoded channel id is replaced. The stored ids still match the two rows, so rows
    // that remain at the end show that a failed resolution stops the work on the index too.
    auto jobs = trashed(2);
    for (auto& job : jobs)
        job.channel_id = "999999";
    const auto result = run(jobs);
    EXPECT_EQ(result.failed, 2);
    EXPECT_EQ(result.deleted, 0);
    ASSERT_FALSE(result.errors.empty());
    EXPECT_NE(result.errors.back().find("Non posso cancellare dal canale Telegram 999999: "), std::string::npos);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(posts(), 2u);
}

TEST_F(DeleteWorker, ANonAdminIsRefusedAndKeepsTheRows)
{
    auto member = sim->login(kMember);
    ASSERT_TRUE(sim->admin().member_add(std::to_string(channel), kMember).ok());
    (void)sim->run(member->get_dialogs(0));
    // run() acts through whichever client `owner` holds, so this makes the plain member do the
    // deleting. trashed() still posts as the real owner, so the message is not the member's own.
    owner = member;
    const auto result = run(trashed(1));
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(rows(), 1);
}

TEST_F(DeleteWorker, AStopWhilePausedEndsTheRun)
{
    auto jobs = trashed(2);
    // The pause is asked for before the run exists, so it must be honoured ahead of the first
    // delete call.
    control->request_pause();
    // The pause holds before the first call; a stop then ends it and the run.
    on_pause = [this](int, const std::string& text) {
        // The test itself is blocked until the run ends, so the stop has to come from a callback
        // inside it. Waiting for this text makes sure that the pause has really begun.
        if (text == "Operazione in pausa.")
            control->request_stop();
    };
    const auto result = run(jobs);
    EXPECT_EQ(result.status, "stopped");
    EXPECT_EQ(result.deleted, 0);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(posts(), 2u);
}

TEST_F(DeleteWorker, TheOneChannelRoutineKeepsTheRowOfAFailedDelete)
{
    auto jobs = trashed(3);
    (void)sim->run(owner->delete_messages(channel, {std::stoi(jobs[2].message_id)})); // gone already
    // The fault hits the first delete call alone. This routine sends one message per call, so the
    // first job fails, the second succeeds and the third finds its message gone.
    mtproto::sim::Match match;
    match.method = "channels.deleteMessages";
    (void)sim->faults().add(match, mtproto::sim::Action::rpc(403, "CHAT_ADMIN_REQUIRED"));
    ch::DeleteServices services;
    services.client = owner;
    services.index = index;
    services.runner = &inline_runner;
    services.clock = &sim->clock;
    ch::OneChannelSink sink;
    std::vector<int> percents;
    sink.log = [this](const std::string& line) { lines.push_back(line); };
    sink.progress = [&](int percent) { percents.push_back(percent); };
    // With nullopt for the records the routine finds them in the index itself; the second call
    // below hands it a list instead.
    sim->run(ch::delete_channel_messages(std::make_shared<const ch::DeleteServices>(services), std::to_string(channel), std::nullopt, std::make_shared<const ch::OneChannelSink>(sink)));
    EXPECT_TRUE(told("[delete] ❌ ERRORE cancellando message_id=" + jobs[0].message_id));
    EXPECT_TRUE(told("[delete_channel_messages] Terminati tentativi di cancellazione: 3"));
    // The percentage is cut down to a whole number: 1 of 3 is 33 and 2 of 3 is 66. It moves on
    // after the failed message too, so it still ends at 100.
    EXPECT_EQ(percents, (std::vector<int>{33, 66, 100}));
    // The failed one keeps its row and its message; the deleted and the already missing lose their rows.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(posts(), 1u);
    SQLite::Database db(index.db_path.string());
    EXPECT_EQ(db.execAndGet("SELECT message_id FROM files").getString(), jobs[0].message_id);

    // Lines of the first call are removed, so that told() can match only what the second one logs.
    lines.clear();
    sim->run(ch::delete_channel_messages(std::make_shared<const ch::DeleteServices>(services), "424242", std::vector<ch::DeleteRecord>{}, std::make_shared<const ch::OneChannelSink>(sink)));
    EXPECT_TRUE(told("[delete_channel_messages] Nessun record 'deleted' trovato per canale 424242"));
}

TEST_F(DeleteWorker, AMessageGoneBeforeASingleDeleteCountsAsAlreadyMissing)
{
    auto jobs = trashed(1);
    (void)sim->run(owner->delete_messages(channel, {std::stoi(jobs[0].message_id)}));
    const auto result = run(jobs);
    // A missing message counts in both numbers, as already_missing is a part of deleted and not a
    // rival to it. The goal, that the message is gone, is met, so the row goes as well.
    EXPECT_EQ(result.deleted, 1);
    EXPECT_EQ(result.already_missing, 1);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(told("Gia' assente su Telegram"));
    EXPECT_EQ(rows(), 0);
}

} // namespace
