// The multi-bot raw path on a simulated Telegram in virtual time: three bots on three DCs other than the
// file's read one range in aligned requests, the bytes reach the player in file order, and every bot lease
// goes back exactly once and is never used after that.

#include <functional>
#include <map>
#include <set>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "stream_fixture.h"
#include "streaming/streamer/multi_candidate.h"
#include "streaming/streamer/stream_errors.h"
#include "support/log_capture.h"

namespace qv::streaming {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using qv::test::BufferDestination;
using qv::test::StreamSim;
namespace asio = boost::asio;

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kHalf = 524288;
const char* const kScope = "10.0.0.5:film.mkv";

// A fault rule for the bots' file requests: the first `skip` calls pass, then `times` calls are
// hit, and -1 sets no limit. bot_get_file(1, 2) hits the third request alone.
Match bot_get_file(int times, int skip = 0)
{
    return Match{"bots", "upload.getFile", std::nullopt, skip, times, 1.0};
}

/// A destination that notes the virtual time of its first write.
class TimedDestination final : public ByteDestination
{
public:
    explicit TimedDestination(Clock& clock)
        : m_clock(clock)
    {}

    std::string bytes;
    std::optional<std::chrono::steady_clock::time_point> first_write;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        // Kept from the first write on, so later blocks do not move the time that the hedging test
        // measures.
        if (!first_write)
            first_write = m_clock.steady_now();
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        co_return;
    }

    asio::awaitable<void> write_eof() override { co_return; }

private:
    Clock& m_clock;
};

/// A destination that runs `after_first` once its first block is written.
class HookedDestination final : public ByteDestination
{
public:
    explicit HookedDestination(std::function<void()> after_first)
        : m_after_first(std::move(after_first))
    {}

    std::string bytes;

    asio::awaitable<void> write(ByteChunk chunk) override
    {
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        // The exchange empties the member before the call, so the hook runs once however many
        // blocks follow.
        if (auto hook = std::exchange(m_after_first, nullptr))
            hook();
        co_return;
    }

    asio::awaitable<void> write_eof() override { co_return; }

private:
    std::function<void()> m_after_first;
};

struct Asked
{
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    mtproto::ClientId client = 0;
};

// Sets up one 12 MiB film, a pool of three bots that can read it and a streamer over them. Tests
// build a request, serve it to the end in virtual time, then compare the player's bytes, the
// simulated call log and the lease records.
class MultiCandidate : public ::testing::Test
{
protected:
    MultiCandidate()
    {
        // Must be set before the streamer is made. Two idle seconds are short enough for a run to
        // go past them, so a session's bots are back by the time a test looks for leases.
        env.settings["STREAM_FILE_SESSION_LEASE_IDLE_SECONDS"] = 2;
        blob = qv::test::pattern_bytes(static_cast<std::size_t>(12 * kMiB));
        message = MessageId{env.post(blob, "film.mkv")};
        env.make_streamer(env.make_pool());
        // The bots have to find the channel before the streamer can pick them; the check for three
        // below stops a test from passing with fewer sources.
        const auto summary =
            env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {}));
        EXPECT_EQ(summary.ok_count, 3u);
        // Links a client id in the call log to its pool label. The filters below also use it to
        // leave out calls by clients outside the pool.
        for (const auto& entry : env.pool->entries())
            labels[entry->client->id()] = entry->label;
    }

    // Defaults to three bots and no session. `start` and `end` are both included, so 0 to kMiB - 1
    // is exactly 1 MiB.
    MultiCandidateRequest request(std::int64_t start,
                                  std::int64_t end,
                                  std::shared_ptr<ByteDestination> out,
                                  SessionPtr session = nullptr,
                                  int bots = 3)
    {
        MultiCandidateRequest r;
        r.channel_id = env.chat();
        r.message_id = message;
        r.start = start;
        r.end = end;
        r.destination = std::move(out);
        r.max_bots = bots;
        r.session = std::move(session);
        return r;
    }

    /// Serves the range; the bytes written and the virtual seconds the call took.
    std::pair<std::int64_t, double> serve(MultiCandidateRequest r)
    {
        // The time is taken inside the coroutine because the surrounding run goes on past the idle
        // release. The lambda captures nothing and gets its data as parameters, which live in the
        // coroutine frame after the temporary lambda is gone.
        return env.run([](TelegramRangeStreamer& streamer,
                          MultiCandidateRequest req,
                          Clock& clock) -> asio::awaitable<std::pair<std::int64_t, double>> {
            const auto began = clock.steady_now();
            const auto written = co_await stream_raw_getfile_multi_candidate(streamer, std::move(req));
            co_return std::pair{written, std::chrono::duration<double>(clock.steady_now() - began).count()};
        }(*env.streamer, std::move(r), env.sim->clock));
    }

    // Sessions belong to the current streamer, so one fetched before make_streamer() would be of
    // no use to the new one.
    SessionPtr session(const std::string& scope, const std::string& name, const std::string& mime, int bots)
    {
        return env.run(env.streamer->sessions().get_session(scope, name, mime, "playback", bots));
    }

    /// The getFile calls the bots made since `mark` that were answered, in offset order.
    [[nodiscard]] std::vector<Asked> asked_since(std::size_t mark) const
    {
        std::vector<Asked> out;
        for (const auto& call : env.sim->calls().since(mark)) {
            if (call.method == "upload.getFile" && call.file_part && labels.contains(call.client_id))
                out.push_back(Asked{call.file_part->offset, call.file_part->limit, call.client_id});
        }
        // The sort is stable, so requests for one offset, such as a repeat after a failure, stay
        // in the order they were made.
        std::stable_sort(
            out.begin(), out.end(), [](const Asked& a, const Asked& b) { return a.offset < b.offset; });
        return out;
    }

    // A recorded release holds the lease id, the bot label and the error text, in that order; this
    // counts by the text. The list grows over a whole test, so loops compare counts before and
    // after.
    [[nodiscard]] int releases_with(const std::string& error) const
    {
        return static_cast<int>(std::count_if(env.scheduler->releases.begin(),
                                              env.scheduler->releases.end(),
                                              [&](const auto& r) { return std::get<2>(r) == error; }));
    }

    // The count comes back as text, which is why it is compared with "0".
    [[nodiscard]] std::string active_stream_leases() const
    {
        return env
            .column(
                env.access_db(),
                "SELECT COUNT(*) FROM bot_operation_leases WHERE plugin = 'streaming' AND status = 'active'")
            .at(0);
    }

    [[nodiscard]] int bot_get_files_since(std::size_t mark) const
    {
        return static_cast<int>(asked_since(mark).size());
    }

    // The three bots sit on DCs 1, 3 and 4, so each of them has to read the file from a foreign
    // DC.
    StreamSim env{3, {}, {1, 3, 4}}; // the file lives on the owner's DC 2
    std::string blob;
    MessageId message;
    std::map<mtproto::ClientId, std::string> labels; // pool bots by client
};

TEST_F(MultiCandidate, SpreadsARangeOverThreeBotsInFileOrder)
{
    const auto mark = env.sim->calls().mark();
    auto out = std::make_shared<BufferDestination>();
    // Expected are two 512 KiB requests, which fill the first MiB, then nine of 1 MiB: eleven
    // requests for 10 MiB.
    const auto [written, seconds] = serve(request(0, 10 * kMiB - 1, out));
    EXPECT_EQ(written, 10 * kMiB);
    EXPECT_TRUE(out->bytes == blob.substr(0, static_cast<std::size_t>(10 * kMiB)));

    const auto asked = asked_since(mark);
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for (const auto& a : asked)
        windows.emplace_back(a.offset, a.limit);
    std::vector<std::pair<std::int64_t, std::int64_t>> expected{{0, kHalf}, {kHalf, kHalf}};
    for (std::int64_t at = kMiB; at < 10 * kMiB; at += kMiB)
        expected.emplace_back(at, kMiB);
    EXPECT_EQ(windows, expected);
    // After the first request the bots take turns: each next request goes to another bot.
    std::set<mtproto::ClientId> clients;
    // Request 0 is left out of the turn-taking, so the comparison of neighbours starts with
    // requests 1 and 2. All three bots must then show up among the other ten.
    for (std::size_t i = 1; i < asked.size(); ++i) {
        clients.insert(asked[i].client);
        if (i > 1) {
            EXPECT_NE(asked[i].client, asked[i - 1].client) << "request at " << asked[i].offset;
        }
    }
    EXPECT_EQ(clients.size(), 3u);
}

TEST_F(MultiCandidate, SlowFirstRequestIsHedgedAndTheLoserCancelled)
{
    qv::test::LogCapture log("server");
    // Two seconds is well past the hedge delay, and only one request is slowed, so the second bot
    // asked answers at normal speed.
    env.sim->faults().add(bot_get_file(1), Action::delay(std::chrono::milliseconds(2000)));
    auto out = std::make_shared<TimedDestination>(env.sim->clock);
    const auto began = env.sim->clock.steady_now();
    const auto [written, seconds] = serve(request(0, kMiB - 1, out));
    EXPECT_EQ(written, kMiB);
    EXPECT_TRUE(out->bytes == blob.substr(0, static_cast<std::size_t>(kMiB)));
    ASSERT_TRUE(out->first_write.has_value());
    const double first = std::chrono::duration<double>(*out->first_write - began).count();
    // The lower bound shows that the first block came from the hedge and not from a quick first
    // answer; the upper one that nobody waited for the slow bot.
    EXPECT_GE(first, HEDGE_FIRST_CHUNK_SECONDS);
    EXPECT_LT(first, 1.0);
    // The range returned long before the slow answer was due: its fetch was cancelled, not awaited.
    EXPECT_LT(seconds, 1.5);
    EXPECT_TRUE(log.contains("Avvio raw_getfile multi-bot fisso: bots="));
}

// A short answer must cost one repeat in the smaller size, not the range: the player still gets
// all 6 MiB and no bot is held to blame.
TEST_F(MultiCandidate, ShortOneMiBAnswerFallsBackTo512KiBOnTheNextBot)
{
    // The third request is the range's first 1 MiB one; its answer lacks one byte.
    env.sim->faults().add(bot_get_file(1, 2), Action::short_read(1));
    const auto mark = env.sim->calls().mark();
    auto out = std::make_shared<BufferDestination>();
    const auto [written, seconds] = serve(request(0, 6 * kMiB - 1, out));
    EXPECT_EQ(written, 6 * kMiB);
    EXPECT_TRUE(out->bytes == blob.substr(0, static_cast<std::size_t>(6 * kMiB)));

    // Taken from the log directly because this test needs the order in time, which asked_since()
    // gives up for offset order. The pointers below refer into `calls`, so it must stay unchanged.
    const auto calls = env.sim->calls().since(mark);
    std::vector<const mtproto::sim::CallRecord*> file_calls;
    for (const auto& call : calls) {
        if (call.method == "upload.getFile" && call.file_part)
            file_calls.push_back(&call);
    }
    ASSERT_GE(file_calls.size(), 3u);
    const auto* shorted = file_calls[2];
    // Confirms that the fault hit a 1 MiB request; with a 512 KiB one there would be no larger
    // size to fall back from.
    ASSERT_EQ(shorted->file_part->limit, kMiB);
    // From then on only 512 KiB is asked; the failed offset again, by another bot.
    // (Requests already on the wire when it failed were cancelled; their answers may still be logged.)
    bool repeated = false;
    // Until the failed offset comes round again, calls are let through unchecked. From that repeat
    // on, each one has to ask 512 KiB.
    for (std::size_t i = 3; i < file_calls.size(); ++i) {
        const auto* call = file_calls[i];
        if (repeated) {
            EXPECT_EQ(call->file_part->limit, kHalf) << "at " << call->file_part->offset;
        } else if (call->file_part->offset == shorted->file_part->offset) {
            repeated = true;
            EXPECT_EQ(call->file_part->limit, kHalf);
            EXPECT_NE(call->client_id, shorted->client_id);
        }
    }
    // Without a repeat the loop would have checked nothing, so its absence must fail the test.
    EXPECT_TRUE(repeated);
    for (const auto& entry : env.pool->entries())
        EXPECT_EQ(entry->consecutive_errors, 0) << entry->label; // a short answer marks no bot
}

// For audio the second bot serves to race the first one at the start. The loser's lease goes back
// at once and the session shrinks to one bot.
TEST_F(MultiCandidate, AudioKeepsOnlyTheBotThatWonTheStart)
{
    // Cut from the head of the film, so the song's bytes can be compared with `blob` too.
    const auto song = MessageId{env.post(blob.substr(0, static_cast<std::size_t>(3 * kMiB)), "song.mp3")};
    auto audio = session("10.0.0.5:song.mp3", "song.mp3", "audio/mpeg", 2);
    ASSERT_NE(audio, nullptr);
    // Slows the first bot asked, which makes the other one win the race.
    env.sim->faults().add(bot_get_file(1), Action::delay(std::chrono::milliseconds(2000)));
    auto out = std::make_shared<BufferDestination>();
    auto r = request(0, kMiB - 1, out, audio, 2);
    r.message_id = song;

    struct After
    {
        std::vector<std::string> labels;
        int limit = 0;
        int target = 0;
    };

    // What the session holds as the range ends (the run goes on until its idle release).
    const auto after =
        env.run([](TelegramRangeStreamer& streamer, MultiCandidateRequest req) -> asio::awaitable<After> {
            // The session pointer is copied first, because `req` is moved into the call below and
            // could not be read afterwards.
            auto s = req.session;
            (void)co_await stream_raw_getfile_multi_candidate(streamer, std::move(req));
            After a{{}, s->current_bot_limit, s->raw_target_bot_count};
            for (const auto& record : s->raw_candidates)
                a.labels.push_back(record.candidate.label);
            co_return a;
        }(*env.streamer, std::move(r)));
    EXPECT_TRUE(out->bytes == blob.substr(0, static_cast<std::size_t>(kMiB)));
    // One candidate, a limit of 1 and a target of 1 have to agree; a target left at 2 would call
    // for a second bot.
    ASSERT_EQ(after.labels.size(), 1u);
    EXPECT_EQ(after.limit, 1);
    EXPECT_EQ(after.target, 1);
    ASSERT_EQ(releases_with("audio_hedge_only"), 1);
    const auto dropped = std::find_if(env.scheduler->releases.begin(),
                                      env.scheduler->releases.end(),
                                      [](const auto& x) { return std::get<2>(x) == "audio_hedge_only"; });
    // The label given back must be the loser's, not that of the bot still listed in the session.
    EXPECT_NE(std::get<1>(*dropped), after.labels.front());
}

// Whether bytes have left decides the error. Before the first write the cause itself comes out;
// after it, PartialStreamWriteError tells the caller that starting over would send the player the
// same bytes twice.
TEST_F(MultiCandidate, FailureAfterTheFirstBlockIsPartialAndNothingIsWrittenTwice)
{
    struct Case
    {
        int skip;                  // getFile calls that succeed before every later one fails
        std::size_t bytes_written; // what the player got
        bool partial;
    };

    // With skip 0 the first request already fails and nothing is sent. With skip 1 one 512 KiB
    // block gets out before the failure.
    for (const auto& c : {Case{0, 0, false}, Case{1, static_cast<std::size_t>(kHalf), true}}) {
        SCOPED_TRACE(c.skip);
        // The rule has no limit, so it also hits the other bots and no change of bot can save the
        // range.
        auto rule = env.sim->faults().add(bot_get_file(-1, c.skip), Action::rpc(400, "LOCATION_INVALID"));
        auto player = session(kScope + std::to_string(c.skip), "film.mkv", "video/x-matroska", 3);
        auto out = std::make_shared<BufferDestination>();
        bool partial = false;
        try {
            (void)serve(request(0, 4 * kMiB - 1, out, player));
            ADD_FAILURE() << "the range was served";
        } catch (const PartialStreamWriteError&) {
            partial = true;
        } catch (const mtproto::RpcError& e) {
            EXPECT_EQ(e.name(), "LOCATION_INVALID"); // nothing written: the caller may try another path
        }
        // Must go before the next case, where this rule would still be failing requests.
        env.sim->faults().remove(rule);
        EXPECT_EQ(partial, c.partial);
        EXPECT_EQ(out->bytes.size(), c.bytes_written);
        EXPECT_TRUE(out->bytes == blob.substr(0, c.bytes_written));
        // A failed range must be counted out as well, or the session would look busy from then on.
        EXPECT_EQ(player->active_ranges, 0);
        // The session remembers what was really sent: up to byte 524287 in the partial case, and
        // -1 when nothing left.
        EXPECT_EQ(player->last_range_end, c.partial ? kHalf - 1 : -1);
    }
}

// Three things are varied around one healthy session: a finished full-bot time, one with 30 s to
// go, and a counted time-out. The first alone allows a bot to be given back.
TEST_F(MultiCandidate, VideoGivesOneBotBackOnlyAfterStableFullBotTime)
{
    struct Case
    {
        const char* what;
        // Negative values lie in the past: -1 means that the time ended a second ago.
        double full_bot_left; // seconds until the full-bot time ends
        int timeouts;
        int limit_after;
    };

    const Case cases[] = {
        {"stable after the warm-up", -1, 0, 2},
        {"still warming up", 30, 0, 3},
        {"a time-out was counted", -1, 1, 3},
    };
    int scope = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new scope per case gives a new session, so the limit and counters of the last case do
        // not carry over.
        auto video = session(kScope + std::to_string(++scope), "film.mkv", "video/x-matroska", 3);
        const auto now = env.sim->clock.steady_now();
        // A session that has played for a while: 16 MiB sent, a sustained rate and low latency.
        video->range_count = 1;
        video->last_range_start = 0;
        video->last_range_end = -1; // the next range starts where this one ended: no seek
        video->current_bot_limit = 3;
        video->full_bot_until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(c.full_bot_left));
        video->bytes_sent = 16 * kMiB;
        video->raw_timeouts = c.timeouts;
        // One sample of 400 MiB at the current time makes the recent rate high enough not to stand
        // in the way of giving a bot back.
        video->recent_chunks.add(now, 400 * kMiB);
        const auto shed_before = releases_with("stream_downscale");
        auto out = std::make_shared<BufferDestination>();
        EXPECT_EQ(serve(request(0, 8 * kMiB - 1, out, video)).first, 8 * kMiB);
        EXPECT_TRUE(out->bytes == blob.substr(0, static_cast<std::size_t>(8 * kMiB)));
        EXPECT_EQ(video->current_bot_limit, c.limit_after);
        // Against the count taken before the range: 3 - 2 = 1 release in the stable case, 3 - 3 =
        // 0 in the others.
        EXPECT_EQ(releases_with("stream_downscale") - shed_before, 3 - c.limit_after);
        EXPECT_EQ(video->bot_changes, 3 - c.limit_after); // one bot at a time
    }
}

// A stale reference is a matter between one bot and Telegram: that bot rereads the message and
// repeats the same window, and the range carries on with neither a smaller size nor an error on
// the bot's record.
TEST_F(MultiCandidate, ExpiredFileReferenceIsRefreshedAndAskedAgainByTheSameBot)
{
    const auto mark = env.sim->calls().mark();
    // Expiring the references after the first block leaves the later requests with stale ones in
    // the middle of the range. ASSERT_TRUE is allowed here because the hook returns void.
    auto out = std::make_shared<HookedDestination>(
        [this] { ASSERT_TRUE(env.sim->admin().expire_file_references().ok()); });
    const auto [written, seconds] = serve(request(0, 6 * kMiB - 1, out));
    EXPECT_EQ(written, 6 * kMiB);
    EXPECT_TRUE(out->bytes == blob.substr(0, static_cast<std::size_t>(6 * kMiB)));

    const auto calls = env.sim->calls().since(mark);
    int expired = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        if (call.method != "upload.getFile" || call.outcome != "FILE_REFERENCE_EXPIRED")
            continue;
        ++expired;
        // The same bot read its properties again and asked the same window once more, successfully.
        bool reread = false;
        bool again = false;
        // Looks ahead among the calls of the same client and stops at the first successful repeat,
        // so a reread counts only if it came before that. Equal file parts mean that the same
        // window was asked again.
        for (std::size_t k = i + 1; k < calls.size() && !again; ++k) {
            if (calls[k].client_id != call.client_id)
                continue;
            reread = reread || calls[k].method == "channels.getMessages";
            again = calls[k].method == "upload.getFile" && calls[k].outcome == "ok" &&
                    calls[k].file_part == call.file_part;
        }
        EXPECT_TRUE(reread && again) << "offset " << call.file_part->offset;
    }
    // Guards the loop above, which would pass without checking anything if no reference had
    // expired.
    EXPECT_GT(expired, 0);
    // No 512 KiB fallback past the first two requests: a refreshed reference is not a failed request.
    for (const auto& asked : asked_since(mark)) {
        if (asked.offset >= kMiB) {
            EXPECT_EQ(asked.limit, kMiB) << "at " << asked.offset;
        }
    }
    // An expired reference must not count towards the errors that mark a bot as bad.
    for (const auto& entry : env.pool->entries())
        EXPECT_EQ(entry->consecutive_errors, 0) << entry->label;
}

// Without a DC there is nowhere to read the file from. Each bot is tried as the source, and the
// check has to come before a lease is taken or a file request made.
TEST_F(MultiCandidate, DocumentWithoutDcIsNoSourceAndTakesNoLease)
{
    const auto nodc = MessageId{env.post(blob.substr(0, static_cast<std::size_t>(2 * kMiB)), "nodc.mkv")};
    {
        // The connection is closed at the end of this block, before the streamer reads the
        // simulator's store again.
        SQLite::Database sim_db((env.sim->dir() / "store" / "sim.db").string(), SQLite::OPEN_READWRITE);
        // The size picks out this document: it has 2 MiB, the film 12 MiB.
        sim_db.exec("UPDATE media SET dc_id = 0 WHERE size = " + std::to_string(2 * kMiB));
    }
    auto player = session(kScope, "nodc.mkv", "video/x-matroska", 3);
    const auto mark = env.sim->calls().mark();
    // Counting releases is enough to notice a lease, since one taken by the range would be back by
    // the end of the run.
    const auto leases_before = env.scheduler->releases.size();
    auto r = request(0, kMiB - 1, std::make_shared<BufferDestination>(), player);
    r.message_id = nodc;
    try {
        (void)serve(std::move(r));
        ADD_FAILURE() << "the range was served";
    } catch (const RawGetFileUnavailable& e) {
        EXPECT_STREQ(e.what(), "dc_id documento assente"); // the last source's failure
    }
    EXPECT_EQ(bot_get_files_since(mark), 0);
    std::set<mtproto::ClientId> tried; // every source was tried as the primary
    for (const auto& call : env.sim->calls().since(mark)) {
        // Reading the message is how a bot looks for the document's location, so these calls show
        // which bots were tried.
        if (call.method == "channels.getMessages" && labels.contains(call.client_id))
            tried.insert(call.client_id);
    }
    EXPECT_EQ(tried.size(), 3u);
    EXPECT_EQ(env.scheduler->releases.size(), leases_before); // no lease was taken for it
    EXPECT_EQ(player->active_ranges, 0);
}

// The end is cut to the last byte of the file, but a start outside the file or a reversed range is
// refused before a bot is asked.
TEST_F(MultiCandidate, RangeIsClampedToTheFileOrRefused)
{
    struct Case
    {
        std::int64_t start, end;
        std::int64_t written; // -1: refused with "Range non soddisfacibile"
    };

    const std::int64_t size = 12 * kMiB;
    // With a size of 12 MiB, the first range asks far past the end and gets 100 bytes. The second
    // starts 10 bytes before a 512 KiB boundary, so it also covers an unaligned start: 524298
    // bytes. A start equal to the size is already one too far.
    const Case cases[] = {
        {size - 100, size + kMiB, 100},
        {size - kHalf - 10, size * 2, kHalf + 10},
        {size, size + 10, -1},
        {-1, 10, -1},
        {100, 50, -1},
    };
    int scope = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        auto player = session(kScope + std::to_string(++scope), "film.mkv", "video/x-matroska", 3);
        auto out = std::make_shared<BufferDestination>();
        const auto mark = env.sim->calls().mark();
        if (c.written < 0) {
            try {
                (void)serve(request(c.start, c.end, out, player));
                ADD_FAILURE() << "the range was served";
            } catch (const FileNotFound& e) {
                EXPECT_STREQ(e.what(), "Range non soddisfacibile");
            }
            EXPECT_EQ(bot_get_files_since(mark), 0);
        } else {
            EXPECT_EQ(serve(request(c.start, c.end, out, player)).first, c.written);
            // Both accepted ranges run to the end of the file, so the rest of the blob from
            // `start` is the whole expectation.
            EXPECT_TRUE(out->bytes == blob.substr(static_cast<std::size_t>(c.start)));
        }
        // Holds for refused ranges too: a range turned away must not leave the session marked as
        // in use.
        EXPECT_EQ(player->active_ranges, 0);
        EXPECT_EQ(active_stream_leases(), "0"); // the idle time passed: every bot went back
    }
}

// A first range or a far jump is treated like a new start: all bots again and a fresh warm-up.
// Anything nearer keeps the reduced limit.
TEST_F(MultiCandidate, RangeEntryRestoresTheFullBotLimitOnAFirstRangeOrASeek)
{
    struct Case
    {
        const char* what;
        std::int64_t ranges; // counted before
        std::int64_t start;
        bool full; // the limit goes back to 3 with a new warm-up
    };

    // The previous range was 0 .. 1 MiB − 1: 1 MiB is the next byte; a jump of more than 4 MiB is a seek.
    const Case cases[] = {
        {"first range", 0, kMiB, true},
        {"continues", 1, kMiB, false},
        {"jumps exactly 4 MiB", 1, 5 * kMiB, false},
        {"jumps past 4 MiB", 1, 5 * kMiB + kHalf, true},
        {"jumps back", 1, 0, false},
    };
    int scope = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto video = session(kScope + std::to_string(++scope), "film.mkv", "video/x-matroska", 3);
        const auto now = env.sim->clock.steady_now();
        video->range_count = c.ranges;
        video->last_range_start = 0;
        video->last_range_end = kMiB - 1;
        video->current_bot_limit = 2;
        // Already over, so a value in the future after the range can come only from a new warm-up.
        video->full_bot_until = now - std::chrono::seconds(1);
        auto out = std::make_shared<BufferDestination>();
        EXPECT_EQ(serve(request(c.start, c.start + 4 * kMiB - 1, out, video)).first, 4 * kMiB);
        EXPECT_EQ(video->current_bot_limit, c.full ? 3 : 2);
        // `now` was read before the range, so the new warm-up has to reach more than 50 s beyond
        // that point.
        EXPECT_EQ(video->full_bot_until > now + std::chrono::seconds(50), c.full);
        EXPECT_EQ(video->last_range_start, c.start);
        EXPECT_EQ(video->last_range_end, c.start + 4 * kMiB - 1);
        // Counted once per range, whether or not it was a seek.
        EXPECT_EQ(video->range_count, c.ranges + 1);
    }
}

// Both cases end before a bot is chosen, with the same error, and must leave no trace in the
// session.
TEST_F(MultiCandidate, NoBotSourceForSavedMessagesOrWithoutAPool)
{
    struct Case
    {
        const char* what;
        std::string channel;
        bool pool;
    };

    // The order matters: the second case replaces the streamer by one without a pool and does not
    // put the old one back.
    const Case cases[] = {{"Saved Messages", "me", true}, {"no bot pool", env.chat(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.pool)
            env.make_streamer(nullptr);
        // Fetched after the possible change of streamer, so that it comes from the session
        // registry now in use.
        auto player = session(kScope, "film.mkv", "video/x-matroska", 3);
        auto r = request(0, kMiB - 1, std::make_shared<BufferDestination>(), player);
        r.channel_id = c.channel;
        const auto mark = env.sim->calls().mark();
        try {
            (void)serve(std::move(r));
            ADD_FAILURE() << "the range was served";
        } catch (const RawGetFileUnavailable& e) {
            EXPECT_STREQ(e.what(), "nessun bot raw disponibile");
        }
        EXPECT_EQ(bot_get_files_since(mark), 0);
        // A failure before the range starts leaves the session as it was.
        EXPECT_EQ(player->range_count, 0);
        // -1 is the value for no range yet. Had it been changed, the next range would be judged as
        // a continuation or a seek of one that was not served.
        EXPECT_EQ(player->last_range_start, -1);
        EXPECT_FALSE(player->release_pending);
    }
}

// Goes through the streamer's own entry for parts, which decides how many bots a range gets before
// the multi-bot path is reached.
TEST_F(MultiCandidate, PartRangeSeekBurstRaisesTheSessionTarget)
{
    struct Case
    {
        const char* what;
        std::int64_t start;
        int bots; // that read the range
    };

    // A group of two parts: one bot a range, unless the range jumps far from where the last one ended.
    const Case cases[] = {{"continues", kMiB, 1}, {"seeks", 8 * kMiB, 2}};
    int scope = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::test::LogCapture log("server");
        auto player = session(kScope + std::to_string(++scope), "film.mkv", "", 1);
        player->range_count = 1;
        player->last_range_start = 0;
        player->last_range_end = kMiB - 1;
        PartRangeRequest part;
        part.channel_id = env.chat();
        part.message_id = message;
        part.start = c.start;
        part.end = c.start + 3 * kMiB - 1;
        auto out = std::make_shared<BufferDestination>();
        part.destination = out;
        // The same scope that the session was opened with, so request and session belong to one
        // player.
        part.affinity_scope = kScope + std::to_string(scope);
        part.part_count = 2;
        part.session = player;
        const auto mark = env.sim->calls().mark();
        EXPECT_EQ(env.run(env.streamer->stream_message_range_with_retry(part)), 3 * kMiB);
        EXPECT_TRUE(out->bytes ==
                    blob.substr(static_cast<std::size_t>(c.start), static_cast<std::size_t>(3 * kMiB)));
        std::set<mtproto::ClientId> bots;
        for (const auto& asked : asked_since(mark))
            bots.insert(asked.client);
        EXPECT_EQ(static_cast<int>(bots.size()), c.bots);
        const bool burst = c.bots > 1;
        // The raised target is stored in the session itself, not just applied to this range.
        EXPECT_EQ(player->max_bots, burst ? 2 : 1);
        EXPECT_EQ(log.contains("Stream range burst: abilito 2 bot reason=multipart_seek_range"), burst);
    }
}

/// Every bot lease the scheduler handed out for streaming: released exactly once, never used afterwards.
class MultiLeases : public MultiCandidate
{
protected:
    // Notes each lease and release with the current position in the call log, which puts leases
    // and calls on one time line. It runs after the base constructor, so the set-up calls come
    // before the first event.
    MultiLeases()
    {
        env.scheduler->on_acquire = [this](const identities::scheduler::BotLease& lease) {
            events[lease.bot_label].emplace_back(env.sim->calls().mark(), +1);
        };
        env.scheduler->on_release = [this](const identities::scheduler::BotLease& lease) {
            events[lease.bot_label].emplace_back(env.sim->calls().mark(), -1);
        };
    }

    // Takes the list of leases from the database and the releases from the scheduler, then replays
    // the events against the call log. Call it after the session's idle time has passed, as a
    // lease still active fails the second check.
    void expect_each_lease_released_once_and_unused_after()
    {
        const auto ids = env.column(env.access_db(),
                                    "SELECT lease_id FROM bot_operation_leases WHERE plugin = 'streaming'");
        // With no leases, the loops below would pass without checking anything.
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(env.column(env.access_db(),
                             "SELECT COUNT(*) FROM bot_operation_leases WHERE plugin = 'streaming' AND "
                             "status = 'active'"),
                  std::vector<std::string>{"0"});
        std::map<std::string, int> releases;
        for (const auto& r : env.scheduler->releases)
            ++releases[std::get<0>(r)];
        // The lookup gives 0 for a lease that was not released, so a lost release fails just like
        // a double one.
        for (const auto& id : ids)
            EXPECT_EQ(releases[id], 1) << id;
        // Each getFile a bot's call got answered while the bot held at least one lease.
        const auto calls = env.sim->calls().since(0);
        // The marks are positions in the whole log, so `k` has to count from its start as well.
        for (std::size_t k = 0; k < calls.size(); ++k) {
            if (calls[k].method != "upload.getFile" || !labels.contains(calls[k].client_id))
                continue;
            const auto& label = labels.at(calls[k].client_id);
            // The sum of steps up to call k is the number of leases the bot held then. Taken at
            // mark 5 and returned at mark 9, a lease covers calls 5 to 8; at call 9 the sum is 0
            // and the check fails.
            int held = 0;
            for (const auto& [mark, step] : events[label]) {
                if (mark <= k)
                    held += step;
            }
            // Above zero and not exactly one, because overlapping ranges may hold the same bot at
            // the same time.
            EXPECT_GT(held, 0) << label << " asked at offset " << calls[k].file_part->offset
                               << " without a lease";
        }
    }

    std::map<std::string, std::vector<std::pair<std::size_t, int>>> events; // bot → (call mark, +1/-1)
};

TEST_F(MultiLeases, OneRangeGivesEveryLeaseBackOnce)
{
    auto player = session(kScope, "film.mkv", "video/x-matroska", 3);
    auto out = std::make_shared<BufferDestination>();
    EXPECT_EQ(serve(request(0, 4 * kMiB - 1, out, player)).first, 4 * kMiB);
    // The run ends with virtual time past the idle time: the session's bots went back.
    EXPECT_TRUE(player->raw_candidates.empty());
    expect_each_lease_released_once_and_unused_after();
}

// Ranges 0 to 6 MiB and 2 to 9 MiB share 4 MiB and one session. Neither may give back a bot that
// the other is still reading with, nor may both give back the same lease.
TEST_F(MultiLeases, OverlappingRangesOfOneSessionShareLeasesSafely)
{
    auto player = session(kScope, "film.mkv", "video/x-matroska", 3);
    auto first = std::make_shared<BufferDestination>();
    auto second = std::make_shared<BufferDestination>();
    auto third = std::make_shared<BufferDestination>();
    // Two ranges at once publish into one list; a third follows on the warm bots.
    env.run([](TelegramRangeStreamer& streamer,
               MultiCandidateRequest a,
               MultiCandidateRequest b) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // The deferred operations start when the group does, so both ranges are under way
        // together. wait_for_all lets each one finish even if the other throws, and their errors
        // come back as values.
        auto [order, e1, n1, e2, n2] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(
                    executor, stream_raw_getfile_multi_candidate(streamer, std::move(a)), asio::deferred),
                asio::co_spawn(
                    executor, stream_raw_getfile_multi_candidate(streamer, std::move(b)), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        // The group does not throw for its members, so their errors are raised here by hand;
        // otherwise a failed range would go unnoticed until the bytes are compared.
        if (e1)
            std::rethrow_exception(e1);
        if (e2)
            std::rethrow_exception(e2);
        // The second range is 7 MiB long, from 2 MiB up to 9 MiB. A mismatch is thrown, so it
        // fails the test through env.run().
        if (n1 != 6 * kMiB || n2 != 7 * kMiB)
            throw std::runtime_error("short ranges");
    }(*env.streamer,
                                        request(0, 6 * kMiB - 1, first, player),
                                        request(2 * kMiB, 9 * kMiB - 1, second, player)));
    EXPECT_TRUE(first->bytes == blob.substr(0, static_cast<std::size_t>(6 * kMiB)));
    EXPECT_TRUE(second->bytes ==
                blob.substr(static_cast<std::size_t>(2 * kMiB), static_cast<std::size_t>(7 * kMiB)));
    EXPECT_EQ(player->active_ranges, 0);
    // Picks up exactly where the second range ended and reads to the end of the file, so the
    // session is used again after two ranges have shared its bots.
    EXPECT_EQ(serve(request(9 * kMiB, 12 * kMiB - 1, third, player)).first, 3 * kMiB);
    EXPECT_TRUE(third->bytes == blob.substr(static_cast<std::size_t>(9 * kMiB)));
    expect_each_lease_released_once_and_unused_after();
}

} // namespace
} // namespace qv::streaming
