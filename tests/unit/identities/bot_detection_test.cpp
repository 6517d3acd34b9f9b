/*
 * Checks how bots are matched to channels: detection, the check of a single pair, metadata, the
 * check/promote matrix, availability counts and the index-backed catalogue. Tests set up
 * memberships and fault rules on the simulator, run an operation to its end, and compare the
 * returned rows with the stored registry and the recorded calls. `RunLog` captures the callbacks
 * of a run, so order and spacing can be checked in virtual time. A theme shared by several tests
 * is that only a proven absence may take away stored access, while a flood, a timeout or an
 * unresolved channel may not.
 */
#include <gtest/gtest.h>

#include "bot_channel_fixture.h"
#include "identities/bot_channel_access.h"
#include "identities/index_media_catalog.h"
#include "mtproto/sim/fault_rules.h"

namespace qv::identities {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using nlohmann::json;
using test::BotChannelWorld;
using test::kChannelOwner;

/// Every status line and progress count of a run, with the virtual time of each status, and both in the
/// order they came ("S:" status, "P:" progress).
struct RunLog
{
    std::vector<std::string> statuses;
    // Parallel to `statuses`: index i of both belongs to the same status line, which `times_of`
    // relies on.
    std::vector<std::chrono::steady_clock::time_point> status_times;
    std::vector<int> progress;
    std::vector<std::string> events;
    // The total from the latest progress call; it stays 0 when no progress was reported.
    int totals = 0;

    // The lambdas keep `this` and a reference to the clock, so the log must stay in place and
    // outlive the run that uses them.
    RunCallbacks callbacks(qv::Clock& clock)
    {
        RunCallbacks cb;
        cb.status = [this, &clock](const std::string& text) {
            statuses.push_back(text);
            status_times.push_back(clock.steady_now());
            events.push_back("S:" + text);
        };
        cb.progress = [this](int done, int total, const json&) {
            progress.push_back(done);
            totals = total;
            events.push_back("P:" + std::to_string(done));
        };
        return cb;
    }

    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> times_of(std::string_view prefix) const
    {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (std::size_t i = 0; i < statuses.size(); ++i)
            if (statuses[i].starts_with(prefix))
                out.push_back(status_times[i]);
        return out;
    }
};

/// The smallest gap between neighbouring instants, in ms.
std::int64_t smallest_gap_ms(std::vector<std::chrono::steady_clock::time_point> times)
{
    std::sort(times.begin(), times.end());
    // Stays at the maximum when there are fewer than two instants, which would satisfy any lower
    // bound, so the number of instants has to be asserted before the gap.
    std::int64_t gap = INT64_MAX;
    for (std::size_t i = 1; i < times.size(); ++i)
        gap = std::min<std::int64_t>(
            gap, std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count());
    return gap;
}

/// Calls take time, so parallel checks really overlap.
mtproto::sim::ServerOptions slow_calls()
{
    mtproto::sim::ServerOptions options;
    // Two calls in a row take 600 ms, longer than the 500 ms pause the matrix test sets between
    // starts.
    options.latency.per_call = std::chrono::milliseconds(300);
    return options;
}

// The starting position for the tests: bot 0 has rights in channel 0, bot 1 can start but is in no
// channel, and bot 2 cannot start. Over all nine pairs that makes one usable pair, five absences
// and three start errors.
class BotDetection : public ::testing::Test
{
protected:
    BotDetection()
        : world(3, 3)
    {
        world.admin(0, 0, "post,edit,delete");
        // The third bot's token was revoked: its start fails.
        EXPECT_TRUE(world.sim->admin().bot_token(world.bot_ref(2), true).ok());
    }

    // Runs one detection to its end with the owner's client as the account that can be asked about
    // participants. Tests that don't look at timing pass a delay of 0.
    DetectionResult detect(const std::vector<std::string>& tokens,
                           const std::vector<ChannelRecord>& channels,
                           RunLog& log,
                           int delay_ms = 500)
    {
        DetectionOptions options;
        options.request_delay_ms = delay_ms;
        options.callbacks = log.callbacks(world.sim->clock);
        return world.sim->run(detect_registered_bots_in_channels(
            world.services, tokens, channels, world.main.get(), std::move(options)));
    }

    BotChannelWorld world;
};

// Runs the full three by three detection and checks it from four sides: the returned rows, the
// progress log, the stored registry and the timing of the bots' requests.
TEST_F(BotDetection, ThreeBotsInThreeChannelsAreCheckedOneLeaseAtATimeAndStored)
{
    // The first pair outlasts the pause, so the bot's next pair starts while it still holds the lease.
    Match slow;
    slow.account = kChannelOwner;
    slow.method = "channels.getParticipant";
    // The rule wants a numeric peer, while the fixture keeps the marked ids as strings.
    slow.peer = std::stoll(world.channel_ids[0]);
    slow.times = -1;
    // 1500 ms is three times the default 500 ms pause, so later pairs fall due while this check is
    // still running.
    world.sim->faults().add(slow, Action::delay(std::chrono::milliseconds(1500)));
    RunLog log;
    // Taken after the fixture has logged in and set rights, so those calls stay out of the timing
    // check below.
    const auto mark = world.sim->calls().mark();
    const auto result = detect(world.tokens, world.records(), log);

    // Three tokens times three channels: a bot that fails to start still gets a row for each
    // channel.
    ASSERT_EQ(result.rows.size(), 9u);
    const auto statuses = BotChannelWorld::statuses(result.rows);
    // Comparing whole maps also rejects a status that is not listed. The five absences are bot 0
    // in channels 1 and 2, and bot 1 in all three channels.
    EXPECT_EQ(statuses, (std::map<std::string, int>{{"messaggi ok", 1}, {"assente", 5}, {"errore bot", 3}}));
    for (const auto& row : result.rows) {
        SCOPED_TRACE(row.dump());
        const auto status = row["status"].get<std::string>();
        // A start error says nothing about membership, so such rows must not ask for removal.
        EXPECT_EQ(row["remove_from_access"].get<bool>(), status == "assente");
        if (status == "messaggi ok") {
            EXPECT_EQ(row["channel_id"], world.channel_ids[0]);
        }
        if (status == "errore bot") {
            EXPECT_EQ(row["token_sig"], token_sig(world.tokens[2]));
            EXPECT_NE(row["detail"].get<std::string>().find("ACCESS_TOKEN_EXPIRED"), std::string::npos);
        }
    }
    EXPECT_EQ(result.metadata[token_sig(world.tokens[0])]["display_name"], "@bot_0_bot");
    EXPECT_EQ(result.metadata[token_sig(world.tokens[2])]["status"], "error");

    // Counted to the total, never deferred: a bot's pairs waited for its one lease instead of refusing.
    EXPECT_EQ(log.progress, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(log.totals, 9);
    EXPECT_EQ(std::count(log.statuses.begin(), log.statuses.end(), "Rilevazione bot/canali completata."), 1);

    // Saved through the mirror with the detection's tag.
    const auto stored = world.stored_rows();
    ASSERT_EQ(stored.size(), 9u);
    // The same counts as in the result, so absences and start errors are stored along with the
    // usable pair.
    EXPECT_EQ(BotChannelWorld::statuses(stored), statuses);
    for (const auto& row : stored)
        EXPECT_EQ(row["source"], "settings_detect");
    EXPECT_EQ(result.summary["rows"], 9);
    EXPECT_EQ(result.summary["central_active"], 1);
    EXPECT_EQ(result.summary["links"], 0);

    // Bots read by id only; each pair's first request (the bot's read of the channel) starts at least the
    // pause after the previous pair's.
    EXPECT_EQ(world.sim->calls().count("messages.getHistory"), 0);
    // `emplace` leaves an existing entry alone, so each bot and channel pair keeps the time of its
    // first recorded call.
    std::map<std::pair<mtproto::ClientId, mtproto::PeerId>, std::chrono::system_clock::time_point> first;
    for (const auto& call : world.sim->calls().since(mark))
        if (call.peer && call.client_id != world.main->id())
            first.emplace(std::pair{call.client_id, *call.peer}, call.time);
    // Two bots that start times three channels; the revoked bot never gets as far as reading a
    // channel.
    ASSERT_EQ(first.size(), 6u);
    std::vector<std::chrono::system_clock::time_point> starts;
    for (const auto& [pair, time] : first)
        starts.push_back(time);
    // The map is ordered by client and peer, not by time, so neighbours can be compared only after
    // sorting.
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(500));
}

// Three runs on one bot: the first stores an active admin row, the second fails on floods and must
// leave it alone, and the third finds the bot gone and must clear it.
TEST_F(BotDetection, AFailedCheckKeepsAStoredAdminRowAndOnlyAbsenceClearsIt)
{
    RunLog first;
    (void)detect({world.tokens[0]}, world.records(), first, 0);
    const std::string sig = token_sig(world.tokens[0]);

    // Both the bot's read and the account's permission query meet a flood wait.
    Match bot_reads;
    bot_reads.account = world.bot_ref(0);
    // The pattern covers the bot's calls in the whole `channels` group, so its own read cannot get
    // through.
    bot_reads.method = "channels.*";
    bot_reads.times = -1;
    world.sim->faults().add(bot_reads, Action::flood(42));
    Match account_asks;
    account_asks.account = kChannelOwner;
    account_asks.method = "channels.getParticipant";
    // Both rules are set with a count of -1 and stay until `clear` removes them before the third
    // run.
    account_asks.times = -1;
    world.sim->faults().add(account_asks, Action::flood(42));

    RunLog second;
    const auto result = detect({world.tokens[0]}, {world.records()[0]}, second, 0);
    ASSERT_EQ(result.rows.size(), 1u);
    // With both sides flooded neither access nor absence is proved, so the row reads as unreadable
    // and must not ask for removal.
    EXPECT_EQ(result.rows[0]["status"], "non leggibile");
    EXPECT_FALSE(result.rows[0]["remove_from_access"].get<bool>());
    EXPECT_NE(result.rows[0]["detail"].get<std::string>().find("FLOOD_WAIT_42"), std::string::npos);
    const auto stored = world.stored_rows();
    // Both keys are needed: the first run stored this bot's rows for three channels.
    const auto kept = std::find_if(stored.begin(), stored.end(), [&](const json& row) {
        return row["channel_id"] == world.channel_ids[0] && row["bot_sig"] == sig;
    });
    ASSERT_NE(kept, stored.end());
    EXPECT_EQ((*kept)["active"], 1);
    EXPECT_EQ((*kept)["status"], "messaggi ok");

    // The flood went to the scheduler as a deferred event.
    const auto snapshot = world.await(world.services.scheduler->runtime_snapshot(10, false, {}));
    ASSERT_TRUE(snapshot.ok());
    ASSERT_FALSE((*snapshot)["floods"].empty());
    EXPECT_EQ((*snapshot)["floods"][0]["operation"], "detect_channel");

    // With the faults gone, the bot removed from the channel reads as absent and its rights are cleared.
    world.sim->faults().clear();
    ASSERT_TRUE(world.sim->admin().remove_admin(world.channel_ids[0], world.bot_ref(0)).ok());
    ASSERT_TRUE(world.sim->admin().member_remove(world.channel_ids[0], world.bot_ref(0)).ok());
    // Five minutes are 300 s, well beyond the injected 42 s wait.
    world.sim->clock.advance(std::chrono::minutes(5)); // past the flood's cooldown
    RunLog third;
    const auto gone = detect({world.tokens[0]}, {world.records()[0]}, third, 0);
    ASSERT_EQ(gone.rows.size(), 1u);
    EXPECT_EQ(gone.rows[0]["status"], "assente");
    const auto after = world.stored_rows();
    const auto cleared = std::find_if(after.begin(), after.end(), [&](const json& row) {
        return row["channel_id"] == world.channel_ids[0] && row["bot_sig"] == sig;
    });
    // The row must still exist: absence sets `active` to 0 and does not delete it.
    ASSERT_NE(cleared, after.end());
    EXPECT_EQ((*cleared)["active"], 0);
}

// Bot 1 is in no channel, so the first run stores an absence. The second run must ask Telegram
// again instead of trusting that row, or the rights granted in between would go unnoticed.
TEST_F(BotDetection, AStoredAbsenceDoesNotStopTheNextDetection)
{
    RunLog first;
    (void)detect({world.tokens[1]}, {world.records()[1]}, first, 0);
    world.admin(1, 1, "post,edit,delete");
    RunLog second;
    const auto result = detect({world.tokens[1]}, {world.records()[1]}, second, 0);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0]["status"], "messaggi ok");
}

// Checks single pairs directly, with one started bot shared by all cases and closed at the end.
// The result combines two sources, the bot's own read and the account's participant query.
TEST_F(BotDetection, OnePairReadsWhatTelegramAnswers)
{
    // Bot 1 becomes a plain member of channel 1 and stays outside channel 2, so the channel number
    // in a case decides whether its own read succeeds.
    ASSERT_TRUE(world.sim->admin().member_add(world.channel_ids[1], world.bot_ref(1)).ok());
    const auto runtime = world.sim->run(start_bot_runtime(world.services, world.tokens[1], world.main.get()));

    struct Case
    {
        const char* name;
        int channel;
        // False passes a null client, which leaves the bot's own read as the only evidence.
        bool with_main;
        std::optional<Action> account_fault; // on the account's channels.getParticipant
        std::string status, role;
        // `remove` is the expected `remove_from_access`. It is not the opposite of `ok`: both are
        // false when nothing could be proved.
        bool ok, remove;
    };

    // A successful read wins even when the account finds no participant. When the read fails,
    // removal needs the account's clear answer that the bot is not there; with no account, or one
    // that times out, the pair stays unreadable and nothing is removed.
    const Case cases[] = {
        {"member", 1, true, std::nullopt, "accesso ok", "membro", true, false},
        {"not in the channel", 2, true, std::nullopt, "assente", "assente", false, true},
        {"reads, but the account finds no participant",
         1,
         true,
         Action::rpc(400, "USER_NOT_PARTICIPANT"),
         "accesso ok",
         "assente",
         true,
         false},
        {"reads without an account", 1, false, std::nullopt, "accesso ok", "accesso lettura", true, false},
        {"nothing proved without an account",
         2,
         false,
         std::nullopt,
         "non leggibile",
         "assente",
         false,
         false},
        {"account times out",
         2,
         true,
         Action::rpc(-503, "TIMEOUT"),
         "non leggibile",
         "assente",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the rule of the previous case, which would otherwise also answer for the account
        // in this one.
        world.sim->faults().clear();
        if (c.account_fault) {
            Match match;
            match.account = kChannelOwner;
            match.method = "channels.getParticipant";
            match.times = -1;
            world.sim->faults().add(match, *c.account_fault);
        }
        const auto row = world.sim->run(
            detect_bot_channel_permissions(runtime,
                                           world.records()[static_cast<std::size_t>(c.channel)],
                                           c.with_main ? world.main.get() : nullptr));
        EXPECT_EQ(row["status"], c.status);
        EXPECT_EQ(row["role"], c.role);
        EXPECT_EQ(row["ok"].get<bool>(), c.ok);
        EXPECT_EQ(row["remove_from_access"].get<bool>(), c.remove);
        if (c.status == "non leggibile") {
            EXPECT_FALSE(row_prunes_access(row)); // a stored admin row survives it
        }
    }
    world.sim->faults().clear();

    // An id the simulator doesn't know fails at resolving the channel. That is no proof of
    // absence, so the row must not prune stored access.
    const auto row = world.sim->run(detect_bot_channel_permissions(
        runtime, ChannelRecord{"-1009999999999", "", "", ""}, world.main.get()));
    EXPECT_EQ(row["status"], "non leggibile");
    EXPECT_FALSE(row_prunes_access(row));
    EXPECT_TRUE(row["detail"].get<std::string>().starts_with("canale non risolto: "));

    // This check takes no account client, so it shows what the bot can read by itself: channel 1,
    // where it is a member, but not channel 2.
    const auto own = world.sim->run(bot_can_read_channel(runtime, world.channel_ids[1]));
    EXPECT_TRUE(own.ok);
    EXPECT_EQ(own.reason, "lettura ok");
    const auto foreign = world.sim->run(bot_can_read_channel(runtime, world.channel_ids[2]));
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(world.sim->calls().count("messages.getHistory"), 0);
    world.sim->run(close_bot_runtimes({runtime}));
}

// The id is the part before the colon. A value that is not a number must end as an error row
// before a request is sent or the session directory is created.
TEST_F(BotDetection, ATokenWhoseIdIsNotNumericFailsBeforeAnyFile)
{
    const std::string odd = "../../x:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const auto mark = world.sim->calls().mark();
    RunLog log;
    const auto result = detect({odd}, {world.records()[0]}, log, 0);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0]["status"], "errore bot");
    EXPECT_NE(result.rows[0]["detail"].get<std::string>().find("non e' numerico"), std::string::npos);
    // The detail explains the error without repeating the token itself.
    EXPECT_EQ(result.rows[0]["detail"].get<std::string>().find(odd), std::string::npos);
    EXPECT_TRUE(world.sim->calls().since(mark).empty());
    EXPECT_FALSE(std::filesystem::exists(world.data.root / "plugin" / "server" / "settings_bots"));
}

// Passes a failing token first and a good one twice. The result must keep the input order, hold
// one record per distinct token, and carry the failed start as a record instead of dropping it.
TEST_F(BotDetection, MetadataKeepsTheTokenOrderAndNamesAFailedStart)
{
    const auto records = world.sim->run(resolve_bot_metadata(
        world.services, {world.tokens[2], world.tokens[0], world.tokens[0]}, world.main.get(), 2));
    ASSERT_EQ(records.size(), 2u); // the repeat is dropped
    EXPECT_EQ(records[0]["status"], "error");
    // A bot that never started has no username to show, so the masked token stands in as its
    // display name.
    EXPECT_EQ(records[0]["display_name"], mask_token(world.tokens[2]));
    EXPECT_NE(records[0]["error"].get<std::string>().find("ACCESS_TOKEN_EXPIRED"), std::string::npos);
    EXPECT_EQ(records[1]["status"], "ok");
    EXPECT_EQ(records[1]["display_name"], "@bot_0_bot");
    EXPECT_EQ(records[1]["token_sig"], token_sig(world.tokens[0]));
    // Each bot was closed again: its session file can be opened at once.
    const auto again = world.sim->run(start_bot_runtime(world.services, world.tokens[0], world.main.get()));
    EXPECT_EQ(again.display_name(), "@bot_0_bot");
    world.sim->run(close_bot_runtimes({again}));
}

// Covers the spellings from which a wait in seconds is read. Text that mentions a flood but holds
// no number gives 0, the same as empty text.
TEST_F(BotDetection, FloodWaitsAreReadFromTheDetail)
{
    const std::pair<const char*, std::int64_t> cases[] = {
        {"FLOOD_WAIT_37: A wait of 37 seconds is required (flood wait)", 37},
        {"FloodWait 2s", 2},
        {"please wait of 5 seconds", 5},
        {"flood wait", 0},
        {"A wait of seconds is required", 0},
        {"", 0},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detail_flood_seconds(text), seconds);
    }
}

// Runs the matrix once per action over six pairs. Starts must be at least 500 ms apart, yet a
// second check must begin before the first one has finished.
TEST_F(BotDetection, TheMatrixOverlapsItsChecksButSpacesTheirStarts)
{
    // Uses its own world with slow calls and two working bots; the fixture's `world` plays no part
    // here.
    BotChannelWorld timed(2, 3, slow_calls());
    timed.admin(1, 1, "post,edit,delete");
    // Bot 1 now has rights in channel 1 and plain membership in channel 2, while bot 0 is in none.
    // That gives one pair that can post, one that can read and four that are unusable.
    ASSERT_TRUE(timed.sim->admin().member_add(timed.channel_ids[2], timed.bot_ref(1)).ok());

    struct Case
    {
        const char* action;
        std::map<std::string, int> statuses;
    };

    // The plain member reads as "lettura ok" under check and "accesso ok" under promote. The
    // explicit 0 states that check must not produce "accesso ok" at all.
    const Case cases[] = {
        {"check", {{"accesso ok", 0}, {"lettura ok", 1}, {"messaggi ok", 1}, {"non utilizzabile", 4}}},
        {"promote", {{"accesso ok", 1}, {"messaggi ok", 1}, {"non utilizzabile", 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        RunLog log;
        MatrixOptions options;
        options.action = c.action;
        options.concurrency = 3;
        options.request_delay_ms = 500;
        options.callbacks = log.callbacks(timed.sim->clock);
        const auto mark = timed.sim->calls().mark();
        const auto result = timed.sim->run(
            run_bot_channel_matrix(timed.services, timed.tokens, timed.records(), timed.main.get(), options));
        ASSERT_EQ(result.rows.size(), 6u);
        auto statuses = BotChannelWorld::statuses(result.rows);
        // The expected counts add up to 6, the same as the number of rows, so a deferred row
        // dropped here still shows up as a count that is too low.
        statuses.erase("rinviato");
        for (auto& [status, count] : statuses)
            if (c.statuses.count(status) == 0)
                ADD_FAILURE() << "unexpected status " << status;
        // `operator[]` inserts 0 for a status that did not occur, so an expected 0 matches a
        // missing entry.
        for (const auto& [status, count] : c.statuses)
            EXPECT_EQ(statuses[status], count) << status;
        // Even the promote action, run with these options, must neither invite a bot nor edit its
        // rights.
        EXPECT_EQ(timed.calls_of(mark, {"channels.inviteToChannel", "channels.editAdmin"}), 0);

        const auto starts = log.times_of("Verifico permessi");
        ASSERT_EQ(starts.size(), 6u);
        EXPECT_GE(smallest_gap_ms(starts), 500);
        // The second check started before the first reported its row: they overlapped.
        std::vector<std::size_t> started;
        // Positions in the shared event list allow a start to be compared with a progress report,
        // which the separate lists could not show.
        for (std::size_t i = 0; i < log.events.size(); ++i)
            if (log.events[i].starts_with("S:Verifico permessi"))
                started.push_back(i);
        // "P:1" is the first finished pair, whichever pair that is.
        const auto first_row = std::find(log.events.begin(), log.events.end(), "P:1");
        ASSERT_NE(first_row, log.events.end());
        EXPECT_LT(started.at(1), static_cast<std::size_t>(first_row - log.events.begin()));
        // In the second pass this also proves that rows stored by the check run now carry the
        // promote tag.
        for (const auto& row : timed.stored_rows())
            EXPECT_EQ(row["source"], std::string("settings_") + c.action);
    }
}

/// Channels the media library would list: ids with titles and library names.
class FixedCatalog final : public MediaCatalogPort
{
public:
    explicit FixedCatalog(std::vector<StreamingChannelRef> refs)
        : m_refs(std::move(refs))
    {}

    // Accepts the rows, stores nothing and reports an empty summary; the availability test writes
    // its rows straight to the database instead.
    boost::asio::awaitable<Result<AccessMirrorSummary>>
    save_bot_channel_access_rows(json, SaveAccessOptions) override
    {
        co_return AccessMirrorSummary{};
    }

    // Ignores the limit and returns a copy of the list, so repeated calls give the same answer.
    boost::asio::awaitable<Result<std::vector<StreamingChannelRef>>> list_streaming_channel_refs(int) override
    {
        co_return m_refs;
    }

private:
    std::vector<StreamingChannelRef> m_refs;
};

// Builds up registry rows for nine tokens in steps and checks the summary after each: first a
// channel without bots, then enough bots with one in flood, then no usable reference, and last a
// request for sending.
TEST_F(BotDetection, AvailabilityCountsUsableBotsPerChannel)
{
    std::vector<std::string> tokens;
    for (int i = 0; i < 9; ++i)
        tokens.push_back(std::to_string(800000001 + i) + ":AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" +
                         std::to_string(i));
    // The first token is the primary bot: never counted.
    world.data.write_settings(json{{"BOT_TOKENS", tokens}, {"BOT_TOKEN", tokens[0]}});
    // Replaces the index-backed catalogue before the first lookup, so names resolve against this
    // fixed list.
    world.services.catalog = std::make_shared<FixedCatalog>(
        std::vector<StreamingChannelRef>{{"-1001111111111", "Film", "Film", 12},
                                         {"-1002222222222", "Serie", "Serie TV, Anime", 3},
                                         {"-1003333333333", "-1003333333333", "", 1}});

    // " film " is trimmed and matches regardless of case, "anime" matches one name in a
    // comma-separated list, the unknown "Altro" maps to itself, and the empty reference is
    // dropped.
    const auto refs =
        world.sim->run(resolve_channel_refs_for_access(world.services, {" film ", "anime", "Altro", ""}));
    EXPECT_EQ(refs,
              (std::map<std::string, std::string>{
                  {"film", "-1001111111111"}, {"anime", "-1002222222222"}, {"Altro", "Altro"}}));

    // Stores read access for tokens `from` up to but not including `to`, and sets no send right. A
    // failed ASSERT in here leaves the lambda, not the test.
    auto store_readers = [&](const std::string& channel, int from, int to) {
        json rows = json::array();
        for (int i = from; i < to; ++i)
            rows.push_back(
                {{"channel_id", channel}, {"token", tokens[static_cast<std::size_t>(i)]}, {"can_read", 1}});
        ASSERT_TRUE(save_channel_access_rows(*world.db, rows).ok());
    };

    struct Case
    {
        const char* name;
        std::vector<std::string> refs;
        std::string state;
        int valid, available, flood;
    };

    store_readers("-1001111111111", 0, 5); // the primary and four usable bots
    // "Film" alone has four usable bots, but the state is still insufficient because "Altro" has
    // none.
    const Case empty_one{"a channel without bots", {"Film", "Altro"}, "insufficiente", 4, 4, 0};
    auto summary =
        world.sim->run(summarize_bot_availability_for_channels(world.services, empty_one.refs, "read"));
    EXPECT_EQ(summary["state"], empty_one.state);
    EXPECT_EQ(summary["valid_bots"], empty_one.valid);
    EXPECT_EQ(summary["per_channel"]["Film"]["resolved_channel_id"], "-1001111111111");
    EXPECT_EQ(summary["per_channel"]["Altro"]["available_bots"], 0);

    // Together with the earlier rows, both channels now have tokens 1 to 8 as readers, which makes
    // eight bots without the primary.
    store_readers("-1001111111111", 5, 9);
    store_readers("-1002222222222", 1, 9);
    scheduler::ExceptionReport flood;
    // Names token 3, one of the eight. The clock is not advanced afterwards, so its 300 s wait is
    // still running when the summaries are read.
    flood.candidate =
        scheduler::Candidate(json{{"bot_key", bot_key(tokens[3])}, {"bot_sig", token_sig(tokens[3])}});
    flood.error = scheduler::BotError::text("A wait of 300 seconds is required");
    flood.plugin = "settings";
    flood.operation = "detect_channel";
    ASSERT_TRUE(world.await(world.services.scheduler->record_exception(flood)).ok());

    // The flooded bot stays valid but not available: 8 - 1 = 7. The case without a reference has
    // to stay last, because the `detail` check after the loop reads the summary it leaves behind.
    const Case cases[] = {
        {"eight bots, one in flood", {"film", "Serie"}, "appena sufficiente", 8, 7, 1},
        {"no reference", {" ", ""}, "insufficiente", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        summary = world.sim->run(summarize_bot_availability_for_channels(world.services, c.refs, "read"));
        EXPECT_EQ(summary["state"], c.state);
        EXPECT_EQ(summary["valid_bots"], c.valid);
        EXPECT_EQ(summary["available_bots"], c.available);
        EXPECT_EQ(summary["flood_bots"], c.flood);
    }
    EXPECT_EQ(summary["detail"], "nessun canale associato");
    summary = world.sim->run(summarize_bot_availability_for_channels(world.services, {"Film"}, "send"));
    EXPECT_EQ(summary["valid_bots"], 0); // readers only
}

// Reads channels from the file index through the catalogue the fixture built, then checks that a
// row without a channel id is passed over on saving.
TEST_F(BotDetection, TheIndexStandsInForTheLibrarysChannels)
{
    {
        // The inner scope closes this connection before the catalogue reads the same file.
        SQLite::Database db((world.data.root / "database.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (message_id TEXT, channel_id TEXT, status TEXT)");
        // Row 4 is deleted, while rows 5 and 6 have no numeric channel id. That leaves two active
        // files in -1002 and one each in -1001 and -1000.
        db.exec("INSERT INTO files VALUES ('1', '-1001', 'active'), ('2', '-1002', 'active'), "
                "('3', '-1002', 'active'), ('4', '-1002', 'deleted'), ('5', 'qvmulti', 'active'), "
                "('6', '', 'active'), ('7', '-1000', 'active')");
    }
    const auto refs = world.await(world.services.catalog->list_streaming_channel_refs(2));
    ASSERT_TRUE(refs.ok());
    // Sorted by file count, so -1002 comes first with 2. The tie at 1 goes to -1000, and the limit
    // of 2 cuts off -1001.
    EXPECT_EQ(*refs,
              (std::vector<StreamingChannelRef>{{"-1002", "-1002", "File Manager", 2},
                                                {"-1000", "-1000", "File Manager", 1}}));
    // A row with an empty channel id is not an error: the save succeeds with an empty summary and
    // the registry stays empty.
    const auto none = world.await(world.services.catalog->save_bot_channel_access_rows(
        json::array({{{"channel_id", ""}, {"token_sig", "x"}}}), SaveAccessOptions{}));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, AccessMirrorSummary{});
    EXPECT_TRUE(world.stored_rows().empty());
}

} // namespace
} // namespace qv::identities
