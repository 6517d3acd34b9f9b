// One client at a time on the simulated Telegram: ranges read raw through the chunk hub, the small-range
// cache, the download-iterator fallback (and its early end), file properties per client, and the whole-file
// download with a refreshed file reference.

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "stream_fixture.h"
#include "streaming/streamer/stream_errors.h"

namespace qv::streaming {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using qv::test::BufferDestination;
using qv::test::StreamSim;

constexpr std::int64_t kMiB = 1048576;

Match get_file(const std::string& account, int times, int skip = 0)
{
    return Match{account, "upload.getFile", std::nullopt, skip, times, 1.0};
}

/// The windows upload.getFile was asked for since `mark`.
std::vector<std::int64_t> file_offsets(mtproto::sim::CallLog& calls, std::size_t mark)
{
    std::vector<std::int64_t> out;
    for (const auto& call : calls.since(mark)) {
        if (call.method == "upload.getFile" && call.file_part)
            out.push_back(call.file_part->offset);
    }
    return out;
}

class StreamerSingleClient : public ::testing::Test
{
protected:
    explicit StreamerSingleClient(int bots = 2)
        : env(bots)
    {
        blob = qv::test::pattern_bytes(5 * kMiB);
        message = MessageId{env.post(blob, "film.mkv")};
    }

    /// A part range through the retry, into a fresh buffer.
    std::string read(std::int64_t start, std::int64_t end, const std::string& scope = "10.0.0.5:film.bin")
    {
        auto out = std::make_shared<BufferDestination>();
        PartRangeRequest request;
        request.channel_id = env.chat();
        request.message_id = message;
        request.start = start;
        request.end = end;
        request.destination = out;
        request.affinity_scope = scope;
        const auto written = env.run(env.streamer->stream_message_range_with_retry(request));
        EXPECT_EQ(written, static_cast<std::int64_t>(out->bytes.size()));
        return out->bytes;
    }

    [[nodiscard]] std::string slice(std::int64_t start, std::int64_t end) const
    {
        return blob.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
    }

    /// Every bot of the pool probed readable for the channel.
    void make_bots_readable()
    {
        const auto summary =
            env.run(env.pool->refresh_channel_cache({RefreshChannel{env.chat(), "Film", ""}}, {}));
        ASSERT_EQ(summary.ok_count, summary.rows.size());
    }

    StreamSim env;
    std::string blob;
    MessageId message;
};

TEST_F(StreamerSingleClient, ReadsARangeAndAnswersTheRepeatFromMemory)
{
    env.make_streamer(env.make_pool());
    const auto mark = env.sim->calls().mark();
    EXPECT_TRUE(read(1000, 1999) == slice(1000, 1999));
    EXPECT_EQ(file_offsets(env.sim->calls(), mark), std::vector<std::int64_t>{0});
    const auto again = env.sim->calls().mark();
    EXPECT_TRUE(read(1000, 1999) == slice(1000, 1999));
    EXPECT_TRUE(file_offsets(env.sim->calls(), again).empty());

    // The first MiB cached whole; a range across its end takes the cached bytes and asks only for the rest.
    EXPECT_TRUE(read(0, kMiB - 1) == slice(0, kMiB - 1));
    const auto across = env.sim->calls().mark();
    EXPECT_TRUE(read(kMiB - 500, kMiB + 999) == slice(kMiB - 500, kMiB + 999));
    EXPECT_EQ(file_offsets(env.sim->calls(), across), std::vector<std::int64_t>{kMiB});
    EXPECT_GE(env.streamer->small_range_cache().entries(), 2u);
}

TEST_F(StreamerSingleClient, SmallRangeCacheOffLeavesRepeatsToTheBlockCache)
{
    env.settings["STREAM_SMALL_RANGE_CACHE_MAX_MB"] = -1;
    env.make_streamer(env.make_pool());
    EXPECT_TRUE(read(1000, 1999) == slice(1000, 1999));
    const auto again = env.sim->calls().mark();
    EXPECT_TRUE(read(1000, 1999) == slice(1000, 1999));
    EXPECT_EQ(env.streamer->small_range_cache().entries(), 0u);
    EXPECT_TRUE(file_offsets(env.sim->calls(), again).empty()); // the hub's 512 KiB block answered
}

TEST_F(StreamerSingleClient, RawFailureBeforeTheFirstByteFallsBackToTheIterator)
{
    env.make_streamer(env.make_pool());
    // The raw read's first request is refused; the iterator then reads on the client's main connection.
    const auto fault =
        env.sim->faults().add(get_file(qv::test::kOwner, 1), Action::rpc(400, "LOCATION_INVALID"));
    const auto mark = env.sim->calls().mark();
    EXPECT_TRUE(read(700000, 1700000) == slice(700000, 1700000));
    EXPECT_EQ(env.sim->faults().hits(fault), 1);
    const auto calls = env.sim->calls().since(mark);
    const auto main_parts =
        std::count_if(calls.begin(), calls.end(), [this](const mtproto::sim::CallRecord& c) {
            return c.method == "upload.getFile" && c.outcome == "ok" && c.connection == env.user->id();
        });
    EXPECT_GT(main_parts, 0);
}

TEST_F(StreamerSingleClient, AttemptThatFailsAfterBytesIsPartial)
{
    env.make_streamer(env.make_pool());
    // The second raw request of the range fails after the first block reached the player.
    env.sim->faults().add(get_file(qv::test::kOwner, 1, 1), Action::rpc(400, "LOCATION_INVALID"));
    auto out = std::make_shared<BufferDestination>();
    ClientAttempt attempt;
    attempt.candidate = StreamCandidate{env.user, kMainUserLabel, false};
    attempt.channel_id = env.chat();
    attempt.message_id = message;
    attempt.start = 0;
    attempt.end = 2 * kMiB - 1;
    attempt.destination = out;
    EXPECT_THROW(env.run(env.streamer->stream_to_destination_once(attempt)), PartialStreamWriteError);
    EXPECT_TRUE(out->bytes == slice(0, 524287));

    // A player that went away ends the attempt quietly, whatever the client.
    auto gone = std::make_shared<BufferDestination>();
    gone->fail_after = 0;
    attempt.destination = gone;
    attempt.start = 3 * kMiB;
    attempt.end = 3 * kMiB + 10;
    EXPECT_THROW(env.run(env.streamer->stream_to_destination_once(attempt)), ClientStreamClosed);
    attempt.start = 6 * kMiB;
    attempt.end = 6 * kMiB + 10;
    try {
        env.run(env.streamer->stream_to_destination_once(attempt));
        ADD_FAILURE() << "a range past the file was served";
    } catch (const FileNotFound& e) {
        EXPECT_STREQ(e.what(), "Range non soddisfacibile");
    }
}

TEST_F(StreamerSingleClient, EarlyIteratorEndFailsTheAttempt)
{
    env.make_streamer(env.make_pool());
    make_bots_readable();
    // A video range tries several bots at once first: two empty answers (no health mark) end that try
    // before a byte, so the single-client attempts below serve the range.
    env.sim->faults().add(get_file("@film1_bot", 2), Action::short_read(524288));
    // The first bot's raw read is refused and its iterator ends before a byte: the second bot serves.
    env.sim->faults().add(get_file("@film1_bot", 1), Action::rpc(400, "LOCATION_INVALID"));
    env.sim->faults().add(get_file("@film1_bot", 1), Action::short_read(524288)); // an empty answer
    // The bot stays bad for the probe reads of its rest (the head of the file), so its rest holds.
    Match probes{"@film1_bot", "upload.getFile", std::nullopt, 0, -1, 1.0, std::int64_t{0}};
    const auto probe_rule = env.sim->faults().add(probes, Action::rpc(400, "LOCATION_INVALID"));
    EXPECT_TRUE(read(0, 400000, "10.0.0.5:film.mkv") == slice(0, 400000));
    const auto bot1 = env.pool->entries().front();
    const auto bot2 = env.pool->entries().back();
    EXPECT_EQ(bot1->consecutive_errors, 1);
    // It rested its 30 s (the run lets the virtual time pass): probed meanwhile, and never cured.
    EXPECT_NE(bot1->error_cooldown_until, StreamBotEntry::TimePoint{});
    EXPECT_GE(env.sim->faults().hits(probe_rule), 2);
    EXPECT_EQ(
        std::count(env.scheduler->success_keys.begin(), env.scheduler->success_keys.end(), bot1->bot_key), 0);
    EXPECT_GT(
        std::count(env.scheduler->success_keys.begin(), env.scheduler->success_keys.end(), bot2->bot_key), 0);
    auto order = env.streamer->choice().apply_affinity(
        {StreamCandidate{bot1->client, bot1->label, true}, StreamCandidate{bot2->client, bot2->label, true}},
        "10.0.0.5:film.mkv",
        env.chat(),
        format_message_id(message),
        {});
    EXPECT_EQ(order.front().client, bot2->client);

    // After bytes were written an early end is a partial stream: the player never gets a short body in
    // silence.
    env.sim->faults().add(get_file("@film2_bot", 2), Action::short_read(524288)); // the multi-bot try
    env.sim->faults().add(get_file("@film2_bot", 1), Action::rpc(400, "LOCATION_INVALID"));
    env.sim->faults().add(get_file("@film2_bot", 1), Action::short_read(300000));
    auto out = std::make_shared<BufferDestination>();
    PartRangeRequest request;
    request.channel_id = env.chat();
    request.message_id = message;
    request.start = 4 * kMiB + 100000; // one raw request; the iterator's first answer ends 124288 bytes in
    request.end = 4 * kMiB + 500000;
    request.destination = out;
    request.affinity_scope = "10.0.0.5:film.mkv";
    EXPECT_THROW(env.run(env.streamer->stream_message_range_with_retry(request)), PartialStreamWriteError);
    EXPECT_EQ(out->bytes.size(), 124288u);
    EXPECT_TRUE(out->bytes == slice(4 * kMiB + 100000, 4 * kMiB + 100000 + 124288 - 1));
}

TEST_F(StreamerSingleClient, PartRangeTargetsFollowTheScopeAndTheStreamKind)
{
    env.make_streamer(env.make_pool());
    make_bots_readable();
    (void)read(0, 100, "10.0.0.5:Serie S01E01.mkv");
    EXPECT_EQ(env.scheduler->last_max_bots, 2); // a video wants 3 bots: both valid ones
    (void)read(1000, 1100, "10.0.0.5:notes");
    EXPECT_EQ(env.scheduler->last_max_bots, 1);
    auto out = std::make_shared<BufferDestination>();
    PartRangeRequest probe;
    probe.channel_id = env.chat();
    probe.message_id = message;
    probe.start = 4 * kMiB;
    probe.end = 4 * kMiB + 99;
    probe.destination = out;
    probe.affinity_scope = "10.0.0.5:Serie S01E01.mkv";
    probe.stream_kind = "probe";
    EXPECT_EQ(env.run(env.streamer->stream_message_range_with_retry(probe)), 100);
    EXPECT_EQ(env.scheduler->last_max_bots, 1);
    // A range wholly in the small-range cache asks Telegram for nothing.
    const auto mark = env.sim->calls().mark();
    EXPECT_EQ(env.run(env.streamer->stream_message_range_with_retry(probe)), 100);
    EXPECT_TRUE(env.sim->calls().since(mark).empty());
    EXPECT_TRUE(out->bytes == slice(4 * kMiB, 4 * kMiB + 99) + slice(4 * kMiB, 4 * kMiB + 99));
}

TEST_F(StreamerSingleClient, PropertiesComeFromTheChosenClient)
{
    env.make_streamer(env.make_pool());
    make_bots_readable();
    const auto bots = env.pool->entries();
    const auto props =
        env.run(env.streamer->get_file_properties_from_client(bots[0]->client, env.chat(), message));
    EXPECT_EQ(props.file_size, 5 * kMiB);
    EXPECT_EQ(props.file_name, "film.mkv");
    EXPECT_EQ(props.stream_client_id, bots[0]->client->id());
    const auto user_props =
        env.run(env.streamer->get_file_properties_from_client(env.user, env.chat(), message));
    const auto cache_all = [&] {
        env.streamer->store_cached_properties(env.chat(), message, props, bots[0]->client.get());
        env.streamer->store_cached_properties(env.chat(), message, props, bots[1]->client.get());
        env.streamer->store_cached_properties(env.chat(), message, user_props, env.user.get());
    };
    cache_all();
    // The bot's cached properties win over the account's, and Telegram is not asked.
    auto mark = env.sim->calls().mark();
    EXPECT_EQ(env.run(env.streamer->get_file_properties_with_client(env.chat(), message)).candidate.client,
              bots[0]->client);
    EXPECT_TRUE(env.sim->calls().since(mark).empty());

    // A failed read through a bot forgets every client's properties of the message.
    env.streamer->forget_cached_properties(env.chat(), message, bots[0]->client.get());
    env.sim->faults().add(Match{"@film1_bot", "channels.getMessages", std::nullopt, 0, 1, 1.0},
                          Action::rpc(400, "CHANNEL_INVALID"));
    EXPECT_THROW((void)env.run(env.streamer->get_file_properties_with_client(env.chat(), message)),
                 mtproto::Error);
    EXPECT_FALSE(env.streamer->get_cached_properties(env.chat(), message, env.user.get()));
    EXPECT_FALSE(env.streamer->get_cached_properties(env.chat(), message, bots[1]->client.get()));

    // Without a pool the account is the only candidate, and its cached properties serve.
    auto alone = std::make_shared<TelegramRangeStreamer>(
        env.user, nullptr, StreamTunables::from_settings(env.settings), env.streamer_services());
    alone->store_cached_properties(env.chat(), message, user_props, env.user.get());
    mark = env.sim->calls().mark();
    EXPECT_EQ(env.run(alone->get_file_properties_with_client(env.chat(), message)).candidate.client,
              env.user);
    EXPECT_TRUE(env.sim->calls().since(mark).empty());

    try {
        (void)env.run(env.streamer->get_file_properties_from_client(env.user, env.chat(), MessageId{99999}));
        ADD_FAILURE() << "a missing message had properties";
    } catch (const FileNotFound& e) {
        EXPECT_STREQ(e.what(), "Messaggio o media non trovato (props).");
    }
}

TEST_F(StreamerSingleClient, DirectDownloadRefreshesAnExpiredReference)
{
    env.make_streamer(env.make_pool());
    const auto fault =
        env.sim->faults().add(get_file(qv::test::kOwner, 1), Action::rpc(400, "FILE_REFERENCE_EXPIRED"));
    const auto lookups = env.sim->calls().count("channels.getMessages");
    const auto bytes = env.run(env.streamer->download_direct(env.chat(), message, true));
    EXPECT_EQ(env.sim->faults().hits(fault), 1);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == blob);
    EXPECT_EQ(env.sim->calls().count("channels.getMessages"), lookups + 2); // the message, then its refresh

    // Without the account and without a bot that can read the channel there is nobody to ask.
    env.settings["BOT_TOKENS"] = nlohmann::json::array();
    try {
        (void)env.run(env.streamer->download_direct(env.chat(), message, false));
        ADD_FAILURE() << "a download without clients";
    } catch (const FileNotFound& e) {
        EXPECT_STREQ(e.what(), "Nessun client disponibile per download diretto.");
    }
}

TEST_F(StreamerSingleClient, ARangeNobodyCanReadNamesThePathItTook)
{
    env.make_streamer(env.make_pool());
    env.settings["BOT_TOKENS"] = nlohmann::json::array();
    const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
        {std::nullopt, "Nessun client disponibile per il file."},
        {3, "Nessun client disponibile per parte multipart."},
    };
    for (const auto& [parts, text] : cases) {
        SCOPED_TRACE(text);
        PartRangeRequest request;
        request.channel_id = env.chat();
        request.message_id = message;
        request.start = 0;
        request.end = 99;
        request.destination = std::make_shared<BufferDestination>();
        request.allow_main_fallback = false;
        request.part_count = parts;
        try {
            (void)env.run(env.streamer->stream_message_range_with_retry(request));
            ADD_FAILURE() << "a range without clients";
        } catch (const FileNotFound& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

} // namespace
} // namespace qv::streaming
