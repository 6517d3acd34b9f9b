// The actor pool and the bulk caption rewrite on the simulated Telegram (virtual time) against a real
// database.db, bot registry and scheduler.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "../identities/bot_channel_fixture.h"
#include "channels/bulk/actor_pool.h"
#include "channels/captions/caption_resume.h"
#include "channels/captions/rewrite.h"
#include "identities/bot_tokens.h"
#include "mtproto/peer_id.h"
#include "storage/index/caption_sync.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"

namespace {

namespace bulk = qv::channels::bulk;
namespace cap = qv::channels::captions;
namespace ix = qv::storage::index;
using mtproto::sim::Action;
using mtproto::sim::Match;
using nlohmann::json;
using namespace std::chrono_literals;

// Parent of kFolder in the index. A file posted straight under it has no folder path, so its job
// fails with "path DB mancante" instead of reaching Telegram.
constexpr const char* kRoot = "0000000000";
// Default parent of the posted files. Its row is named Films, which is why the captions expected
// below end in "path: Films/".
constexpr const char* kFolder = "films00001";

/// The bots, channels and registry of BotChannelWorld, with an index of posted files and the rewrite's
/// services on the same virtual time.
class RewriteWorld
{
public:
    RewriteWorld(int bots, int channels)
        : world(bots, channels)
    {
        // The path comes first: the calls below and the later helpers open the database through
        // it. The tables must then exist before the folder row goes in.
        index.db_path = world.data.root / "database.db";
        EXPECT_TRUE(ix::create_tables(index.db_path).ok());
        EXPECT_TRUE(ix::insert_folder(index.db_path, ix::FolderRow{kFolder, "Films", "Films", kRoot, "active"}).ok());
        (void)world.sim->run(world.main->get_dialogs(0));
        // Tokens are configured here apart from any registry row.
        // ReadStartsEveryTokenAndTestsOnlyWhereNothingIsStored has a bot with no row and still
        // expects it to start.
        world.data.write_settings(json{{"BOT_TOKENS", world.tokens}});
        // The probe reads two files under the temporary root rather than the machine's own tables.
        // The constructor does not write them, so a test sets the memory load by writing
        // "meminfo".
        pressure = std::make_unique<bulk::PressureProbe>(world.data.root / "meminfo", world.data.root / "vmstat", world.sim->clock);
    }

    std::string bot(int i) const { return "@bot_" + std::to_string(i) + "_bot"; }
    // Drops the four characters "-100" from a channel id, so "-1001234567890" becomes
    // "1234567890". The pool and its log lines use this short form, while the index, the registry
    // rows and the client calls here take the full one.
    std::string bare(int channel) const { return world.channel_ids.at(static_cast<std::size_t>(channel)).substr(4); }

    /// The bot is the channel's admin with `rights` in Telegram, and the registry row says `row`.
    void grant(int channel, int bot_index, const std::string& rights, json row)
    {
        // Empty rights leave Telegram alone and write only the registry row. This lets a test make
        // the registry promise something that Telegram refuses.
        if (!rights.empty())
            world.admin(channel, bot_index, rights);
        // The row is a by-value copy, so filling it in does not change the caller's JSON. Channel
        // and token always come from the indexes, whatever the caller put there.
        row["channel_id"] = world.channel_ids.at(static_cast<std::size_t>(channel));
        row["token"] = world.tokens.at(static_cast<std::size_t>(bot_index));
        // Only a default: a caller that already says active 0, as for an absent bot, keeps its
        // value. The same holds for is_member below.
        if (!row.contains("active"))
            row["active"] = 1;
        if (!row.contains("is_member"))
            row["is_member"] = true;
        // ASSERT_TRUE returns from this function alone, so grant must stay void and a calling test
        // carries on after a failure recorded here.
        ASSERT_TRUE(qv::identities::save_channel_access_rows(*world.db, json::array({row})).ok());
    }

    // Telegram and the registry agree here: the bot really holds the rights that its row claims.
    void editor(int channel, int bot_index)
    {
        grant(channel, bot_index, "post,edit,delete",
              json{{"can_read", true}, {"can_send", true}, {"can_edit", true}, {"can_delete", true},
                   {"is_admin", true}, {"status", "messaggi ok"}, {"role", "admin"}});
    }

    // Writes a row without can_edit and makes no change in Telegram. For the edit permission such
    // a bot is unusable, yet its row still marks the channel as configured.
    void reader(int channel, int bot_index)
    {
        grant(channel, bot_index, "", json{{"can_read", true}, {"status", "lettura ok"}, {"role", "membro"}});
    }

    /// A document posted by the owner with `caption`, and its files row in the index under `parent`.
    std::string post(int channel,
                     const std::string& name,
                     const std::string& caption,
                     const std::string& parent = kFolder,
                     const std::optional<std::string>& index_caption = std::nullopt)
    {
        const auto chat = world.channel_ids.at(static_cast<std::size_t>(channel));
        auto m = world.sim->post_document(chat, qv::test::kChannelOwner, "bytes of " + name, name);
        // The caption is set by a second call, and that call is itself a messages.editMessage from
        // the owner's account. Tests that count edits therefore take their mark after posting. An
        // empty caption sends no edit at all.
        if (!caption.empty()) {
            mtproto::EditOptions edit;
            edit.text = mtproto::FormattedText{caption, {}};
            (void)world.sim->run(world.main->edit_message(mtproto::PeerRef(static_cast<mtproto::PeerId>(std::stoll(chat))), m.id, edit));
        }
        ix::FileRowStore store(index.db_path, index.keys);
        ix::FileRow row;
        row.message_id = std::to_string(m.id);
        row.channel_id = chat;
        row.file_name = name;
        row.parent_id = parent;
        // The index normally repeats the Telegram caption. With index_caption the two differ, so a
        // test can give a job source text that was never sent to the channel.
        row.caption = index_caption.value_or(caption);
        row.status = "active";
        row.peso = 10;
        EXPECT_TRUE(store.insert_file(row).ok());
        return row.message_id;
    }

    // Takes a snapshot of the index: file names and captions are those of the moment of the call.
    // A row changed afterwards does not change jobs already built, which the rename test relies
    // on.
    std::vector<cap::TelegramCaptionJob> jobs(const std::vector<int>& channels, bool dirty_only = false)
    {
        std::vector<std::string> ids;
        for (const int c : channels)
            ids.push_back(world.channel_ids.at(static_cast<std::size_t>(c)));
        cap::CandidateOptions options;
        // When set, only files in the dirty queue become candidates; otherwise files already
        // rewritten come back too, and callers filter them out or let the run skip them.
        options.dirty_only = dirty_only;
        const auto records = cap::load_caption_candidate_records(index, ids, options);
        EXPECT_TRUE(records.ok());
        // SQLiteCpp opens a database read-only unless told otherwise, so the write flag has to be
        // given explicitly.
        SQLite::Database conn(index.db_path.string(), SQLite::OPEN_READWRITE);
        return cap::build_caption_jobs(conn, ids, records.value()).jobs;
    }

    // Builds fresh options on each call, so a test can change its copy without affecting the next
    // run. The runner, clock and pressure pointers refer to objects owned by this fixture, which
    // must outlive the run.
    cap::RewriteOptions options()
    {
        cap::RewriteOptions out;
        out.services.client = world.main;
        out.services.index = index;
        out.services.runner = &world.runner;
        out.services.clock = &world.sim->clock;
        out.services.bots = world.services;
        out.services.pressure = pressure.get();
        // A constant in place of a random jitter keeps the cooldown lengths, and so the virtual
        // times that tests compare, the same from run to run.
        out.services.cooldown_jitter = [] { return 0.05; };
        return out;
    }

    // Drives the rewrite to its end on the simulated clock. Log lines and progress are appended to
    // the fixture's vectors and not reset, so a second run in one test also sees the first run's
    // lines unless the test clears them.
    cap::RewriteResult run(std::vector<cap::TelegramCaptionJob> jobs, cap::RewriteOptions opts)
    {
        cap::RewriteSink sink;
        sink.log = [this](const std::string& line) { lines.push_back(line); };
        sink.progress = [this](int done, int total) { progress.emplace_back(done, total); };
        return world.sim->run(cap::run_caption_rewrite(std::move(jobs), std::move(opts), sink, stop.token(), pause));
    }

    cap::RewriteResult run(std::vector<cap::TelegramCaptionJob> jobs) { return run(std::move(jobs), options()); }

    /// The live caption of a message of a channel.
    std::string live(int channel, const std::string& message)
    {
        const auto chat = std::stoll(world.channel_ids.at(static_cast<std::size_t>(channel)));
        const auto found = world.sim->run(world.main->get_messages(mtproto::PeerRef(static_cast<mtproto::PeerId>(chat)), {std::stoi(message)}));
        // A message that is gone yields a marker text, so a caption comparison fails with a
        // readable value instead of dereferencing an empty optional.
        return found.at(0) ? found[0]->text.text : std::string("<missing>");
    }

    /// Successful edits since `mark`: (account, virtual time).
    std::vector<std::pair<std::int64_t, mtproto::SysTime>> edits(std::size_t mark) const
    {
        // The mark is a position in the simulator's call log. Calls that ended in a flood or a
        // permission error do not have outcome "ok" and are left out, so the size is the number of
        // edits that took effect.
        std::vector<std::pair<std::int64_t, mtproto::SysTime>> out;
        for (const auto& call : world.sim->calls().since(mark))
            if (call.method == "messages.editMessage" && call.outcome == "ok")
                out.emplace_back(call.account_id.value_or(0), call.time);
        return out;
    }

    std::int64_t account_of(const std::string& who) const { return world.sim->admin().show_user(who).value().id; }

    // Substring search over the lines collected so far. A negative check therefore covers earlier
    // runs of the same world as well.
    bool told(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Size of the dirty queue, meaning files whose caption still has to be brought in line with
    // the index.
    int queued()
    {
        SQLite::Database conn(index.db_path.string());
        return conn.execAndGet("SELECT count(*) FROM telegram_caption_dirty_files").getInt();
    }

    // Declared first, so it is built before the members that take paths and the clock from it, and
    // destroyed after them.
    qv::test::BotChannelWorld world;
    qv::file_manager::IndexRef index;
    std::unique_ptr<bulk::PressureProbe> pressure;
    // Its token goes into run() but no stop is requested on it here. The test that stops a run
    // uses its own source and calls run_caption_rewrite directly.
    qv::StopSource stop;
    cap::PauseFlag pause;
    std::vector<std::string> lines;
    std::vector<std::pair<int, int>> progress;
};

// Signed difference in seconds, positive when b is later. The times are virtual, so a wait of a
// minute costs no real minute.
double seconds_between(mtproto::SysTime a, mtproto::SysTime b)
{
    return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------------------------- pool

class ActorPool : public ::testing::Test
{
protected:
    // Builds a pool and completes start() before returning, so actors() can be read at once. The
    // log callback holds a reference to the world, which must therefore outlive the pool. The
    // default options ask for the edit permission.
    std::shared_ptr<bulk::TelegramActorPool> pool(RewriteWorld& w,
                                                  const std::vector<int>& channels,
                                                  bulk::ActorPoolOptions options = {},
                                                  bool scheduler = true,
                                                  std::function<int()> streams = {})
    {
        bulk::ActorPoolServices services;
        services.active_streams = std::move(streams);
        services.main_client = w.world.main;
        services.bots = w.world.services;
        // With no scheduler the pool picks bots by simple rotation, which makes the order of
        // candidates predictable.
        if (!scheduler)
            services.bots.scheduler = nullptr;
        services.log = [&w](const std::string& line) { w.lines.push_back(line); };
        std::vector<std::string> ids;
        for (const int c : channels)
            ids.push_back(w.world.channel_ids.at(static_cast<std::size_t>(c)));
        auto out = std::make_shared<bulk::TelegramActorPool>(services, ids, options);
        w.world.sim->run(out->start());
        return out;
    }

    static std::vector<std::string> names(const std::vector<bulk::ActorRef>& actors)
    {
        std::vector<std::string> out;
        for (const auto& a : actors)
            out.push_back(a->name);
        return out;
    }
};

TEST_F(ActorPool, WithoutAnEditRowOnlyTheAccountAndAConfiguredChannelWaits)
{
    RewriteWorld w(1, 2);
    w.reader(0, 0); // channel 0 has a configured bot, but it may only read
    auto p = pool(w, {0, 1});
    EXPECT_TRUE(w.told("[multibot] Nessun bot con permesso edit: non uso token generici senza permessi verificati."));
    EXPECT_EQ(names(p->actors()), std::vector<std::string>{"account principale"});
    // An empty list means that the job waits. Channel 0 has a registry row, so the account does
    // not step in for its bot; channel 1 has no row and goes to the account.
    EXPECT_TRUE(w.world.sim->run(p->candidates_for(w.bare(0))).empty());
    EXPECT_EQ(names(w.world.sim->run(p->candidates_for(w.bare(1)))), std::vector<std::string>{"account principale"});
}

TEST_F(ActorPool, ReadStartsEveryTokenAndTestsOnlyWhereNothingIsStored)
{
    RewriteWorld w(2, 2);
    // Bot 0 is a plain member of both channels and has no registry row, so what it can read is
    // found out by asking Telegram.
    ASSERT_TRUE(w.world.sim->admin().member_add(w.world.channel_ids[0], w.bot(0)).ok());
    ASSERT_TRUE(w.world.sim->admin().member_add(w.world.channel_ids[1], w.bot(0)).ok());
    // Bot 1's stored row for channel 1 says no: it is not tested live there.
    w.grant(1, 1, "", json{{"can_read", false}, {"status", "assente"}, {"role", "assente"}, {"active", 0}, {"is_member", false}});
    const auto mark = w.world.sim->calls().mark();
    bulk::ActorPoolOptions read;
    // Reading is a weaker demand than the default edit: membership is enough, and bots without a
    // stored row may be tried.
    read.required_permission = "read";
    auto p = pool(w, {0, 1}, read);
    EXPECT_TRUE(w.told("[multibot] Nessun bot canale salvato utilizzabile: uso fallback token configurati."));
    // The account is the first actor and counts in actors(), so one usable bot gives a size of
    // two.
    EXPECT_EQ(names(p->actors()), (std::vector<std::string>{"account principale", "@bot_0_bot"}));
    EXPECT_EQ(p->actors()[1]->channels, (std::set<std::string>{w.bare(0), w.bare(1)}));
    // Only the refusal taken from the stored row is summarised as "cache", so the count is 1
    // although bot 1 can use neither channel.
    EXPECT_TRUE(w.told("[multibot] @bot_1_bot: non utilizzabile su 1 canali (cache: manca permesso read). Esempi: " + w.bare(1)));
    // Bot 1 was asked live about channel 0 only, then disconnected as it can use none.
    std::set<mtproto::PeerId> asked;
    for (const auto& call : w.world.sim->calls().since(mark))
        if (call.account_id == w.account_of(w.bot(1)) && call.peer)
            asked.insert(*call.peer);
    EXPECT_FALSE(asked.contains(std::stoll(w.world.channel_ids[1])));
    EXPECT_EQ(p->actors().size(), 2u);
    w.world.sim->run(p->close());
}

// The load rule of the default limit reads the streams its caller counts: three bots while one plays, all
// five otherwise. (The edit and delete permissions keep their own settings and ignore the count.)
TEST_F(ActorPool, ActorPoolStreamsHoldThreeBotsWhileAStreamPlays)
{
    for (const int streams : {0, 1}) {
        SCOPED_TRACE(streams);
        // A new world for each stream count keeps the log lines of one pass out of the checks of
        // the next.
        RewriteWorld w(5, 1);
        for (int b = 0; b < 5; ++b)
            w.editor(0, b);
        bulk::ActorPoolOptions read;
        read.required_permission = "read";
        auto p = pool(w, {0}, read, true, [streams] { return streams; });
        // The account is counted too: three bots plus the account make 4 while a stream plays,
        // five bots plus the account make 6 otherwise.
        EXPECT_EQ(p->actors().size(), streams > 0 ? 4u : 6u);
        EXPECT_EQ(w.told("[multibot] Pool Telegram limitato a 3 bot per proteggere streaming, memoria e UI."),
                  streams > 0);
        w.world.sim->run(p->close());
    }
}

TEST_F(ActorPool, TheLimitStopsStartingBotsAndABotThatDidNotStartDoesNotCount)
{
    RewriteWorld w(5, 1);
    for (int b = 0; b < 5; ++b)
        w.editor(0, b);
    ASSERT_TRUE(w.world.sim->admin().bot_token(w.bot(0), true).ok()); // its stored token no longer logs in
    bulk::ActorPoolOptions two;
    two.max_bot_actors = 2;
    auto p = pool(w, {0}, two);
    EXPECT_TRUE(w.told("non avviato"));
    // Bot 0 fails to log in and uses up no place, so the limit of two is filled by bots 1 and 2,
    // while bots 3 and 4 are left out.
    EXPECT_EQ(names(p->actors()), (std::vector<std::string>{"account principale", "@bot_1_bot", "@bot_2_bot"}));
    // Compares whole lines and wants exactly one: the notice must not be repeated for each bot
    // left out.
    EXPECT_EQ(std::count_if(w.lines.begin(), w.lines.end(),
                            [](const std::string& l) {
                                return l == "[multibot] Pool Telegram limitato a 2 bot per proteggere streaming, memoria e UI.";
                            }),
              1);
    w.world.sim->run(p->close());

    // Exactly as many bots as the limit allows: all of them start and nothing is held back, so the
    // notice must not appear.
    RewriteWorld exact(2, 1);
    exact.editor(0, 0);
    exact.editor(0, 1);
    auto q = pool(exact, {0}, two);
    EXPECT_EQ(q->actors().size(), 3u);
    EXPECT_FALSE(exact.told("limitato"));
    // The number of candidates looked at grows with the bot limit and then flattens: 3 gives 18
    // and 20 gives 96. A limit of 100 gives 100, not 96, so the result does not fall below the
    // limit itself. Zero gives no bound.
    EXPECT_EQ(bulk::candidate_limit(3), 18);
    EXPECT_EQ(bulk::candidate_limit(20), 96);
    EXPECT_EQ(bulk::candidate_limit(100), 100);
    EXPECT_EQ(bulk::candidate_limit(0), std::nullopt);
    exact.world.sim->run(q->close());
}

TEST_F(ActorPool, ABotRefusedOnAChannelIsNeverChosenThereAndSummarisesItsReasons)
{
    RewriteWorld w(1, 8);
    w.editor(0, 0);
    for (int c = 1; c < 8; ++c)
        w.grant(c, 0, "", json{{"can_read", true}, {"can_edit", false}, {"status", "lettura ok"}});
    auto p = pool(w, {0, 1, 2, 3, 4, 5, 6, 7});
    // One account and one bot. Being refused on seven channels does not drop the bot, because
    // channel 0 is still usable.
    ASSERT_EQ(p->actors().size(), 2u);
    EXPECT_EQ(p->actors()[1]->channels, std::set<std::string>{w.bare(0)});
    std::vector<std::string> refused;
    for (int c = 1; c < 8; ++c)
        refused.push_back(w.bare(c));
    // The summary lists channels in string order, so the expected ids are sorted as strings as
    // well. It names five of the seven and ends with "+2" for the rest.
    std::sort(refused.begin(), refused.end());
    EXPECT_TRUE(w.told("[multibot] @bot_0_bot: non utilizzabile su 7 canali (cache: manca permesso edit). Esempi: " +
                       refused[0] + ", " + refused[1] + ", " + refused[2] + ", " + refused[3] + ", " + refused[4] + " +2"));
    for (int c = 1; c < 8; ++c)
        EXPECT_TRUE(w.world.sim->run(p->candidates_for(w.bare(c))).empty()) << c; // configured: waits, no account
    EXPECT_EQ(names(w.world.sim->run(p->candidates_for(w.bare(0)))), std::vector<std::string>{"@bot_0_bot"});
    // The lookup takes the id with or without the "-100" prefix, so callers need not convert it
    // first.
    EXPECT_TRUE(p->has_bot_for_channel("-100" + w.bare(0)));
    // A refusal can also be recorded while the pool is running. It takes the channel away from
    // that bot at once, and the registry row is not consulted again for it.
    p->mark_actor_unusable_for_channel(p->actors()[1], w.bare(0), "prova");
    EXPECT_FALSE(p->has_bot_for_channel(w.bare(0)));
    EXPECT_TRUE(w.told("[multibot] @bot_0_bot non ha i permessi necessari su " + w.bare(0) +
                       "; lo salto per questo canale. Motivo: prova"));
    w.world.sim->run(p->close());
}

TEST_F(ActorPool, WithoutSchedulerCandidatesRotateAndDeletePutsTheAccountLast)
{
    RewriteWorld w(3, 1);
    for (int b = 0; b < 3; ++b)
        w.editor(0, b);
    auto p = pool(w, {0}, {}, false);
    ASSERT_EQ(p->actors().size(), 4u);
    std::vector<std::vector<std::string>> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(names(w.world.sim->run(p->candidates_for(w.bare(0)))));
    const std::string a = "@bot_0_bot", b = "@bot_1_bot", c = "@bot_2_bot";
    // The starting bot moves on by one per call and wraps after three, so the fourth answer equals
    // the first. All three bots stay in each answer as fallbacks.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{a, b, c}, {b, c, a}, {c, a, b}, {a, b, c}}));
    w.world.sim->run(p->close());

    bulk::ActorPoolOptions remove;
    // For edits the account was absent from the candidates while bots were available. For deletes
    // it is present as a last resort, so three bots give a list of four.
    remove.required_permission = "delete";
    auto d = pool(w, {0}, remove, false);
    const auto order = names(w.world.sim->run(d->candidates_for(w.bare(0))));
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), "account principale");
    w.world.sim->run(d->close());
}

// ---------------------------------------------------------------------------------------------- rewrite

class CaptionRewrite : public ::testing::Test
{
};

TEST_F(CaptionRewrite, EditsThroughTheBotSkipsWhatIsRightAndRecordsItClean)
{
    RewriteWorld w(1, 1);
    w.editor(0, 0);
    const auto stale = w.post(0, "a.mkv", "Path: Old");
    // The right text with extra blanks around it. The comparison must ignore them, or the file
    // would be edited on each run.
    const auto right = w.post(0, "b.mkv", "  fileName: b.mkv\npath: Films/\n ");
    const auto mark = w.world.sim->calls().mark();
    const auto result = w.run(w.jobs({0}));
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.total, 2);
    EXPECT_EQ(result.changed, 1);
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(w.live(0, stale), "fileName: a.mkv\npath: Films/");
    EXPECT_EQ(w.live(0, right), "  fileName: b.mkv\npath: Films/\n "); // only blanks differ: no edit
    const auto edits = w.edits(mark);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].first, w.account_of(w.bot(0)));
    EXPECT_FALSE(w.told("Modalita' dinamica"));
    SQLite::Database conn(w.index.db_path.string());
    // The skipped file is recorded as clean too: a caption found to be right counts as
    // synchronised just like one that was edited.
    EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM telegram_caption_sync_state WHERE status = 'clean'").getInt(), 2);
    // After the edit the index holds the new caption, so it agrees again with what Telegram shows.
    EXPECT_EQ(conn.execAndGet("SELECT caption FROM files WHERE message_id = '" + stale + "'").getString(),
              "fileName: a.mkv\npath: Films/");
    // Skipped jobs advance the progress as well; otherwise it would stop at 1 of 2.
    EXPECT_EQ(w.progress.back(), std::make_pair(2, 2));
}

TEST_F(CaptionRewrite, AJobThatCannotBeBuiltFailsAloneAndTheBotsStay)
{
    RewriteWorld w(2, 1);
    w.editor(0, 0);
    w.editor(0, 1);
    // Telegram limits media captions to 1024 characters, and the tmdb line alone exceeds that. The
    // text goes only into the index, because post() is given an empty caption for Telegram.
    const std::string long_caption = "Path: Films\ntmdb: " + std::string(1100, '1');
    (void)w.post(0, "root.mkv", "", kRoot);
    (void)w.post(0, "long.mkv", "", kFolder, long_caption);
    const auto fine = w.post(0, "fine.mkv", "Path: Old");
    const auto mark = w.world.sim->calls().mark();
    const auto result = w.run(w.jobs({0}));
    const auto edits = w.edits(mark);
    ASSERT_EQ(edits.size(), 1u);
    // Both bad jobs fail while their caption is being built, before any bot is involved. Blaming
    // the bots for them would leave the good job without a bot.
    EXPECT_NE(edits[0].first, w.account_of(qv::test::kChannelOwner)); // still a bot's edit
    EXPECT_EQ(result.failed, 2);
    EXPECT_EQ(result.changed, 1);
    EXPECT_EQ(result.blocked, 0);
    EXPECT_TRUE(w.told("[caption] ERRORE root.mkv: path DB mancante"));
    EXPECT_TRUE(w.told("[caption] ERRORE long.mkv: caption troppo lunga"));
    EXPECT_FALSE(w.told("non ha i permessi necessari"));
    EXPECT_TRUE(w.live(0, fine).starts_with("fileName: fine.mkv"));
}

TEST_F(CaptionRewrite, ARenameAfterTheJobWasBuiltStaysQueued)
{
    RewriteWorld w(0, 1);
    const auto kept = w.post(0, "a.mkv", "Path: Films");
    const auto cleared = w.post(0, "b.mkv", "Path: Films");
    {
        SQLite::Database conn(w.index.db_path.string(), SQLite::OPEN_READWRITE);
        // Renaming there and back leaves the names as posted, but puts both files in the dirty
        // queue, as the count below confirms.
        conn.exec("UPDATE files SET file_name = file_name || '.old' WHERE 1");
        conn.exec("UPDATE files SET file_name = replace(file_name, '.old', '')");
    }
    ASSERT_EQ(w.queued(), 2);
    auto jobs = w.jobs({0}, true);
    ASSERT_EQ(jobs.size(), 2u);
    {
        SQLite::Database conn(w.index.db_path.string(), SQLite::OPEN_READWRITE);
        // Comes after the jobs were built, so the job for this file still carries the name a.mkv.
        conn.exec("UPDATE files SET file_name = 'z.mkv' WHERE message_id = '" + kept + "'");
    }
    const auto result = w.run(jobs);
    // Both edits are sent, one of them with the outdated name. Success alone must not clear the
    // queue entry, or the new name would never reach Telegram.
    EXPECT_EQ(result.changed, 2);
    EXPECT_EQ(w.queued(), 1); // the renamed one, for the next run
    EXPECT_EQ(w.run(w.jobs({0}, true)).changed, 1);
    EXPECT_TRUE(w.live(0, kept).starts_with("fileName: z.mkv"));
    EXPECT_EQ(w.queued(), 0);

    // A marking later than the job's build keeps the entry too, whatever the row says.
    SQLite::Database conn(w.index.db_path.string(), SQLite::OPEN_READWRITE);
    EXPECT_TRUE(ix::mark_caption_file_dirty(conn, w.world.channel_ids[0], cleared));
    // The queue was empty before the marking, so the first row read is the one just added.
    const auto updated = conn.execAndGet("SELECT updated_at FROM telegram_caption_dirty_files").getInt64();
    // An entry is cleared only if it was marked no later than the given time: with updated - 1 it
    // stays and the call returns false, with updated it goes.
    EXPECT_FALSE(ix::clear_caption_file_dirty_marked_until(conn, w.world.channel_ids[0], cleared, updated - 1));
    EXPECT_TRUE(ix::clear_caption_file_dirty_marked_until(conn, w.world.channel_ids[0], cleared, updated));
}

TEST_F(CaptionRewrite, AFloodOnTheFirstOfTwoBotsCoolsTheChannelAndTheSecondTakesTheJob)
{
    RewriteWorld w(2, 1);
    w.editor(0, 0);
    w.editor(0, 1);
    const auto message = w.post(0, "a.mkv", "Path: Old");
    // One flood of 20 seconds, for whichever bot edits first. The owner's edits do not match
    // "bots".
    const auto flood = w.world.sim->faults().add(Match{"bots", "messages.editMessage", {}, 0, 1}, Action::flood(20));
    const auto mark = w.world.sim->calls().mark();
    const auto start = w.world.sim->clock.system_now();
    const auto result = w.run(w.jobs({0}));
    EXPECT_EQ(w.world.sim->faults().hits(flood), 1);
    EXPECT_EQ(result.changed, 1);
    EXPECT_TRUE(w.told("[caption] Flood rilevato: canale " + w.bare(0) + " ridotto a 30/min."));
    EXPECT_TRUE(w.told("provo altro attore."));
    const auto edits = w.edits(mark);
    ASSERT_EQ(edits.size(), 1u);
    // The bound is above the flood's 20 seconds although another bot makes the edit. The pause
    // belongs to the channel, so changing bots does not get round it.
    EXPECT_GE(seconds_between(start, edits[0].second), 27.0);
    (void)message;
}

TEST_F(CaptionRewrite, AFloodOnTheLastBotIsWaitedRetriedOnceAndTheBotStays)
{
    RewriteWorld w(1, 1);
    w.editor(0, 0);
    const auto a = w.post(0, "a.mkv", "Path: Old");
    const auto once = w.world.sim->faults().add(Match{"bots", "messages.editMessage", {}, 0, 1}, Action::flood(5));
    const auto start = w.world.sim->clock.system_now();
    const auto mark = w.world.sim->calls().mark();
    auto result = w.run(w.jobs({0}));
    EXPECT_EQ(w.world.sim->faults().hits(once), 1);
    EXPECT_EQ(result.changed, 1);
    // With a single bot there is no other actor to try, so the run waits out the flood and repeats
    // the edit with the same one.
    EXPECT_TRUE(w.told("[caption] FloodWait @bot_0_bot: attendo 5s."));
    const auto edits = w.edits(mark);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_GE(seconds_between(start, edits[0].second), 12.0);

    // 20 s twice: the job fails with the collected errors; a flood never drops the bot.
    w.lines.clear();
    const auto twice = w.world.sim->faults().add(Match{"bots", "messages.editMessage", {}, 0, 2}, Action::flood(20));
    // Posted after the fault was set, yet it uses up neither of the two hits: the caption is
    // written by the owner, and the fault matches bots only.
    const auto c = w.post(0, "c.mkv", "Path: Old");
    auto jobs = w.jobs({0});
    // jobs() returns a.mkv again because it is not limited to the dirty queue; only the new file
    // is wanted here.
    std::erase_if(jobs, [&](const cap::TelegramCaptionJob& j) { return j.message_id != c; });
    result = w.run(jobs);
    // The first attempt and its single retry both meet the flood. There is no third attempt, so
    // the job fails instead of waiting without end.
    EXPECT_EQ(w.world.sim->faults().hits(twice), 2);
    EXPECT_EQ(result.failed, 1);
    EXPECT_TRUE(w.told("[caption] FloodWait @bot_0_bot: attendo 20s."));
    EXPECT_TRUE(w.told("[caption] ERRORE c.mkv: @bot_0_bot: "));
    EXPECT_FALSE(w.told("non ha i permessi necessari"));
    (void)a;
}

TEST_F(CaptionRewrite, AFloodOfFiveSecondsSlowsTheChannelToTwoSecondsBetweenBotEdits)
{
    // Two bots taken in turn (no scheduler: the pool rotates), so only the channel's gap spaces the
    // third edit from the second: 1.0 s normally, 2.0 s once the channel is degraded.
    RewriteWorld w(2, 1);
    w.editor(0, 0);
    w.editor(0, 1);
    for (const char* name : {"a.mkv", "b.mkv", "c.mkv"})
        (void)w.post(0, name, "Path: Old");
    // Aimed at bot 0 alone, so the other bot stays free to edit and the rotation goes on.
    const auto flood = w.world.sim->faults().add(Match{w.bot(0), "messages.editMessage", {}, 0, 1}, Action::flood(5));
    auto opts = w.options();
    opts.services.bots.scheduler = nullptr;
    const auto mark = w.world.sim->calls().mark();
    const auto result = w.run(w.jobs({0}), opts);
    EXPECT_EQ(w.world.sim->faults().hits(flood), 1);
    EXPECT_EQ(result.changed, 3);
    EXPECT_TRUE(w.told("[caption] Flood rilevato: canale " + w.bare(0) + " ridotto a 30/min."));
    const auto edits = w.edits(mark);
    ASSERT_EQ(edits.size(), 3u);
    // Two different accounts, so a limit kept per bot cannot explain the gap measured next.
    EXPECT_NE(edits[1].first, edits[2].first);
    // 30 edits a minute means 60 / 30 = 2.0 seconds between two of them. The small allowance
    // absorbs rounding when the times are converted to double.
    EXPECT_GE(seconds_between(edits[1].second, edits[2].second), 2.0 - 1e-3);
}

TEST_F(CaptionRewrite, APermissionErrorDropsTheBotAndLaterJobsOfItsChannelWait)
{
    RewriteWorld w(1, 1);
    // The registry says the bot may edit, but Telegram made it a plain member.
    w.grant(0, 0, "", json{{"can_read", true}, {"can_send", true}, {"can_edit", true}, {"is_admin", true},
                           {"status", "messaggi ok"}});
    // A plain member can see the channel but not edit the owner's posts, so the error appears only
    // when the first edit is tried.
    ASSERT_TRUE(w.world.sim->admin().member_add(w.world.channel_ids[0], w.bot(0)).ok());
    (void)w.post(0, "a.mkv", "Path: Old");
    (void)w.post(0, "b.mkv", "Path: Old");
    const auto result = w.run(w.jobs({0}));
    // The two jobs end differently: a.mkv is tried and fails, which removes the bot from the
    // channel, and b.mkv then finds no bot and is blocked without an attempt. The channel has a
    // registry row, so the account does not take over.
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.blocked, 1);
    EXPECT_TRUE(w.told("[multibot] @bot_0_bot non ha i permessi necessari su " + w.bare(0)));
    EXPECT_TRUE(w.told("[caption] IN ATTESA b.mkv: nessun bot con permessi caption su canale " + w.bare(0) +
                       ". Il job resta pending."));
}

TEST_F(CaptionRewrite, ReadOnlyBotsBlockTheChannelAndBlockedJobsStayPending)
{
    RewriteWorld w(1, 1);
    w.reader(0, 0);
    (void)w.post(0, "a.mkv", "Path: Old");
    (void)w.post(0, "b.mkv", "Path: Old");
    const auto jobs = w.jobs({0});
    cap::ResumeChoice choice;
    choice.selected_channels = {w.world.channel_ids[0]};
    // The session is prepared before the run, and its key goes into the options so that the
    // outcome of the jobs is stored under it.
    const auto state = cap::prepare_caption_resume_state(w.index, jobs, choice);
    ASSERT_TRUE(state.ok());
    auto opts = w.options();
    opts.session_key = state->session_key;
    const auto mark = w.world.sim->calls().mark();
    const auto result = w.run(state->pending_jobs, opts);
    EXPECT_EQ(result.blocked, 2);
    EXPECT_TRUE(w.edits(mark).empty());
    // Asking again with the same choice returns both jobs. A blocked job is not stored as
    // finished, so it can be sent once a bot gains the permission.
    EXPECT_EQ(cap::prepare_caption_resume_state(w.index, jobs, choice)->pending_jobs.size(), 2u);
}

TEST_F(CaptionRewrite, WithoutAUsableBotAndNoFallbackTheJobsAreBlocked)
{
    RewriteWorld w(1, 1);
    (void)w.post(0, "a.mkv", "Path: Old");
    bulk::ActorPoolServices services;
    services.main_client = w.world.main;
    services.bots = w.world.services;
    bulk::ActorPoolOptions no_fallback;
    // The channel has no registry row, a case in which the account would otherwise take the job.
    // With the fallback off nobody is left to edit.
    no_fallback.allow_main_fallback = false;
    auto opts = w.options();
    // A pool given in the options is used by the run in place of one built from the services, so
    // its own settings decide who may edit.
    opts.actor_pool = std::make_shared<bulk::TelegramActorPool>(services, std::vector<std::string>{w.world.channel_ids[0]},
                                                                 no_fallback);
    const auto result = w.run(w.jobs({0}), opts);
    EXPECT_EQ(result.blocked, 1);
    EXPECT_EQ(result.changed, 0);
}

TEST_F(CaptionRewrite, TheAccountAloneKeepsItsWriteWindow)
{
    RewriteWorld w(1, 1);
    w.editor(0, 0);
    // 31 files, so that the last edits fall outside the account's first window and have to wait.
    for (int i = 0; i < 31; ++i)
        (void)w.post(0, "f" + std::to_string(i) + ".mkv", "Path: Old");
    auto opts = w.options();
    // The bot could edit this channel, so only this switch explains why all the edits come from
    // the owner.
    opts.use_bots = false;
    const auto mark = w.world.sim->calls().mark();
    const auto result = w.run(w.jobs({0}), opts);
    EXPECT_EQ(result.changed, 31);
    const auto edits = w.edits(mark);
    ASSERT_EQ(edits.size(), 31u);
    for (const auto& e : edits)
        EXPECT_EQ(e.first, w.account_of(qv::test::kChannelOwner));
    // Edit i must come at least 60 seconds after edit i - 29, so no minute holds more than 29
    // edits. With 31 edits this compares 0 with 29 and 1 with 30.
    for (std::size_t i = 29; i < edits.size(); ++i)
        EXPECT_GE(seconds_between(edits[i - 29].second, edits[i].second), 60.0) << i;
}

TEST_F(CaptionRewrite, MemoryPressurePausesUntilItClears)
{
    RewriteWorld w(0, 1);
    const auto meminfo = w.world.data.root / "meminfo";
    (void)w.post(0, "a.mkv", "Path: Old");
    std::ofstream(meminfo) << ""; // an empty table: no pressure, no pause
    EXPECT_EQ(w.run(w.jobs({0})).changed, 1);
    EXPECT_FALSE(w.told("Pausa protettiva"));

    (void)w.post(0, "b.mkv", "Path: Old");
    // 50 of 1000 kB available is the 5% that the pause message quotes, and there is no swap to
    // fall back on.
    std::ofstream(meminfo) << "MemTotal: 1000 kB\nMemAvailable: 50 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
    auto jobs = w.jobs({0});
    std::erase_if(jobs, [](const cap::TelegramCaptionJob& j) { return j.file_name != "b.mkv"; });
    // The machine recovers as soon as the pause is announced.
    cap::RewriteSink sink;
    std::vector<std::string> lines;
    // The temporary stream is closed at the end of its statement, so the new table is on disk
    // before the run continues. At 600 of 1000 kB the next reading shows no pressure.
    sink.log = [&](const std::string& line) {
        lines.push_back(line);
        if (line.starts_with("[caption] Pausa protettiva"))
            std::ofstream(meminfo) << "MemTotal: 1000 kB\nMemAvailable: 600 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
    };
    const auto start = w.world.sim->clock.steady_now();
    const auto result = w.world.sim->run(cap::run_caption_rewrite(jobs, w.options(), sink, {}, nullptr));
    EXPECT_EQ(result.changed, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[caption] Pausa protettiva: memoria disponibile bassa (5%). Riprendo appena il carico rientra."),
              lines.end());
    // Memory is already fine when the pause begins, but it is read again only after a full sleep,
    // so at least one interval must pass.
    EXPECT_GE(std::chrono::duration<double>(w.world.sim->clock.steady_now() - start).count(),
              bulk::CAPTION_PRESSURE_SLEEP_SEC);
}

TEST_F(CaptionRewrite, AStopEndsTheRunAndTheResumedRunSendsOnlyThePendingJobs)
{
    RewriteWorld w(0, 1);
    for (int i = 0; i < 3; ++i)
        (void)w.post(0, "f" + std::to_string(i) + ".mkv", "Path: Old");
    const auto jobs = w.jobs({0});
    cap::ResumeChoice choice;
    choice.selected_channels = {w.world.channel_ids[0]};
    auto opts = w.options();
    opts.session_key = cap::prepare_caption_resume_state(w.index, jobs, choice)->session_key;
    // The stop comes with the first job's progress: the second job never starts.
    qv::StopSource stop;
    cap::RewriteSink sink;
    // The callback stops a copy of the source. Copies share one state, so the token passed to the
    // run sees the request; mutable is needed because the captured copy is changed.
    sink.progress = [stop](int, int) mutable { stop.request_stop(); };
    const auto first = w.world.sim->run(cap::run_caption_rewrite(jobs, opts, sink, stop.token(), nullptr));
    EXPECT_EQ(first.status, "stopped");
    EXPECT_EQ(first.changed, 1);

    const auto resumed = cap::prepare_caption_resume_state(w.index, w.jobs({0}), choice);
    ASSERT_TRUE(resumed.ok());
    // The jobs are built anew from the index and include all three files; the session removes the
    // one already done, so 3 - 1 = 2 remain.
    ASSERT_EQ(resumed->pending_jobs.size(), 2u);
    // The same channel choice leads back to the same session, which is how the finished job is
    // recognised.
    EXPECT_EQ(resumed->session_key, opts.session_key);
    const auto mark = w.world.sim->calls().mark();
    const auto second = w.run(resumed->pending_jobs, opts);
    EXPECT_EQ(second.status, "done");
    EXPECT_EQ(second.changed, 2);
    // Two edits and not three: the file changed before the stop is not sent to Telegram again.
    EXPECT_EQ(w.edits(mark).size(), 2u);
    EXPECT_TRUE(cap::prepare_caption_resume_state(w.index, w.jobs({0}), choice)->pending_jobs.empty());
}

} // namespace
