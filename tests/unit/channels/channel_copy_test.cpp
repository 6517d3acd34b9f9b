// The server-side copies on the simulated Telegram (virtual time) into a real database.db and a real
// channel_monitor.db; the selected copy's blocking work on a real worker pool, the channel backup's inline
// (its bot starts are bounded in virtual time).

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/worker_pool.h"
#include "channels/copy/channel_backup.h"
#include "channels/copy/copy_rules.h"
#include "channels/copy/selected_copy.h"
#include "mtproto/peer_id.h"
#include "storage/channel_monitor/channel_monitor_store.h"
#include "storage/index/index_db.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace cp = qv::channels::copy;
namespace fs = std::filesystem;
using mtproto::sim::Caller;

// Phone numbers double as account keys: login, channel ownership and bot ownership all refer to
// kOwner, while kMember exists only to be a private-chat destination.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kMember = "+390000000002";

/// Registers through the real index, failing every record after the first `good` of each call while
/// `failing` holds.
class FlakyIndex final : public cp::CopyIndex
{
public:
    // `good` counts per call, not over the object's life, so how the caller batches its records
    // decides how many fail.
    FlakyIndex(std::shared_ptr<cp::CopyIndex> real, std::size_t good)
        : m_real(std::move(real))
        , m_good(good)
    {}

    // Forwards the whole batch once `failing` is cleared. Otherwise only the head reaches the real
    // index, and the rest is reported as failed without being written anywhere.
    cp::RegistrationOutcome register_copies(const std::vector<cp::CopyRecord>& records) override
    {
        if (!failing)
            return m_real->register_copies(records);
        // The min keeps the end iterator inside a batch shorter than `m_good`. With good = 1 and
        // three records, the head holds one.
        const std::vector<cp::CopyRecord> head(records.begin(), records.begin() + std::min(m_good, records.size()));
        auto out = m_real->register_copies(head);
        // `done` is matched to the records by position, so the flags of the head stay and the tail
        // is padded with false. For three records and a head of one, two more errors are added to
        // what the real index reported.
        out.done.resize(records.size(), false);
        out.errors += static_cast<int>(records.size() - head.size());
        return out;
    }

    // Public so that a test can clear it between two runs while the services still hold the same
    // object.
    bool failing = true;

private:
    std::shared_ptr<cp::CopyIndex> m_real;
    std::size_t m_good;
};

/// What a run told.
struct Told
{
    // Filled by the callbacks that backup() installs. They only append, so a test with two runs
    // assigns `told = {}` in between, or the first run's lines would satisfy checks meant for the
    // second.
    std::vector<std::string> lines;
    std::vector<int> rates;
    std::vector<std::int64_t> copied_progress;

    // Matches a fragment inside any one line; text split over two lines is not found.
    [[nodiscard]] bool has(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// GoogleTest constructs a new fixture for each test, so accounts, message history, both databases
// and the virtual clock start afresh each time. ChannelBackup and SelectedCopy are aliases of this
// one class.
class CopyFixture : public ::testing::Test
{
protected:
    CopyFixture()
    {
        // The tables are created before the copy index is built on the same path further down.
        db_path = root / "database.db";
        const auto created = qv::storage::index::create_tables(db_path);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(created.ok()) << created.error().message;
        // SQLite creates a missing database file but not its folder, and channel_monitor.db lives
        // in this one.
        fs::create_directories(root / "backend");
        mtproto::sim::UserSpec member;
        member.phone = kMember;
        member.first_name = "Member";
        member.username = "member";
        qv::test::SimTelegramBuilder builder;
        // The order of these calls matters: the channels and bot tokens are picked by index
        // afterwards, so inserting one in the middle shifts src, dst, group or tokens[1].
        builder.user(kOwner, "Owner")
            .user(member)
            .bot(kOwner, "one_bot")
            .bot(kOwner, "two_bot")
            .channel(kOwner, "Src", "srcvault")
            .channel(kOwner, "Dst", "dstvault")
            .channel(kOwner, "Group", "groupvault", true);
        sim = builder.build();
        tokens = builder.tokens();
        src = builder.channels()[0];
        dst = builder.channels()[1];
        group = builder.channels()[2];
        owner = sim->login(kOwner);
        owner_id = sim->admin().account_id(kOwner).value();
        (void)sim->run(owner->get_dialogs(0));
        src_peer = sim->run(owner->get_input_peer(src));
        dst_peer = sim->run(owner->get_input_peer(dst));
        // The index gets the simulated clock too, so its time moves with the run and not with the
        // machine.
        index = std::make_shared<cp::IndexCopyIndex>(db_path, qv::storage::index::IdentifierKeys::off(), sim->clock);
    }

    // The destructor body runs before any member is destroyed, so the pool is stopped while the
    // runner, the index and the simulation still exist.
    ~CopyFixture() override { pool.stop(); }

    // Posts as the owner directly on the simulated server, without going through the `owner`
    // client. No test passes `bytes`, so all posted documents share the same content and differ
    // only by name and caption.
    mtproto::Message post(const mtproto::InputPeer& to, const std::string& name, const std::string& caption,
                          const std::string& bytes = "some bytes")
    {
        const auto blob = sim->server().store().put_blob_bytes(bytes);
        EXPECT_TRUE(blob.ok());
        const mtproto::sim::DocumentSpec document{*blob, name, {}, false, {}};
        return sim->server().send_document(Caller::as(owner_id), to, document, {caption, {}});
    }

    // A failing ASSERT here returns from this helper only; the calling test records the failure
    // and carries on.
    void admin_of(const std::string& bot, mtproto::PeerId chat)
    {
        ASSERT_TRUE(sim->admin().set_admin(std::to_string(chat), "@" + bot, mtproto::AdminRights::all(), "").ok());
    }

    // Returns the media oldest first, so a test can compare it with the order of posting.
    std::vector<mtproto::Message> media_in(mtproto::PeerId chat)
    {
        mtproto::HistoryQuery query;
        // A single page is read, so at most the latest 100 messages are seen, and text messages
        // count towards that limit because they are dropped afterwards.
        query.limit = 100;
        auto page = sim->run(owner->get_history(chat, query)).messages;
        std::erase_if(page, [](const mtproto::Message& m) { return !m.document() && !m.photo(); });
        // History pages arrive newest first; without the reversal each expected name list would
        // have to be written backwards.
        std::reverse(page.begin(), page.end());
        return page;
    }

    std::vector<std::string> names_in(mtproto::PeerId chat)
    {
        std::vector<std::string> out;
        for (const auto& m : media_in(chat))
            out.push_back(m.file_name());
        return out;
    }

    // With the default empty token list the owner's account is the only sender, which is why those
    // runs log "[CLIENT]". The struct is built anew on each call, but the index, the clock and the
    // cursor file are shared, so a second run picks up what the first one stored.
    cp::BackupServices backup_services(std::vector<std::string> bot_tokens = {})
    {
        cp::BackupServices services;
        services.main_client = owner;
        services.factory = sim->factory();
        services.tokens = std::move(bot_tokens);
        services.sessions_dir = cp::backup_sessions_dir(root.path());
        // cursor() and the pending-registration counts open this same path; change them together.
        services.cursor_db = root / "backend" / "channel_monitor.db";
        services.index = index;
        services.runner = &inline_runner; // bot starts are bounded on virtual time: no real thread between steps
        services.clock = &sim->clock;
        return services;
    }

    // Runs one backup to its end on virtual time and returns the result. `services` is taken by
    // value, so a test can pass the same set to two runs.
    cp::BackupResult backup(cp::BackupServices services, int rate = 60, const std::string& folder = "0000000000")
    {
        cp::BackupRequest request;
        request.src_channel_id = mtproto::bare_id(src);
        request.dst_channel_id = mtproto::bare_id(dst);
        request.msg_per_minute = rate;
        request.filemanager_folder_id = folder;
        cp::BackupEvents events;
        // The callbacks capture the fixture and write to `told`, which is fine because sim->run
        // returns only when the coroutine has finished.
        events.log = [this](const std::string& line) { told.lines.push_back(line); };
        events.rate_changed = [this](int r) { told.rates.push_back(r); };
        // Only the fourth number, the copied count, is kept.
        events.progress = [this](std::int64_t, std::int64_t, std::int64_t, std::int64_t copied) {
            told.copied_progress.push_back(copied);
        };
        // The control starts at the same rate as the request.
        auto control = std::make_shared<cp::BackupControl>(rate);
        return sim->run(cp::run_channel_backup(std::move(services), std::move(request), std::move(events), control));
    }

    // Opened read-only, so a check cannot create or alter a database: a wrong path throws instead
    // of giving a count of zero.
    std::int64_t count(const std::string& sql, const fs::path& db)
    {
        SQLite::Database open(db.string(), SQLite::OPEN_READONLY);
        return open.execAndGet(sql).getInt64();
    }

    // Opens its own store for each call, so it reads what was really written to disk and not a
    // value held by the run. The key is the source and destination pair, as bare ids in text form.
    std::optional<std::int64_t> cursor()
    {
        qv::storage::channel_monitor::ChannelMonitorStore store(root / "backend" / "channel_monitor.db");
        return store.last_message_id(std::to_string(mtproto::bare_id(src)), std::to_string(mtproto::bare_id(dst)))
            .value();
    }

    // Members are destroyed in reverse order. The data root comes first here so that it outlives
    // everything that works inside it, and the pool precedes the runner that refers to it.
    qv::test::TempDataRoot root;
    fs::path db_path;
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::vector<std::string> tokens;
    mtproto::PeerId src = 0, dst = 0, group = 0;
    std::shared_ptr<mtproto::Client> owner;
    std::int64_t owner_id = 0;
    mtproto::InputPeer src_peer, dst_peer;
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    // Runs the work in the calling thread. The backup tests use this one and the selected-copy
    // tests the pooled runner above.
    qv::InlineRunner inline_runner;
    std::shared_ptr<cp::CopyIndex> index;
    Told told;
};

using ChannelBackup = CopyFixture;
using SelectedCopy = CopyFixture;

// The cases fit one slot per started 30 messages a minute, at most 8 and no more than there are
// tokens: 31 gives 2, 240 gives 8, 300 would give 10 but is held at 8, and three tokens at 240
// give 3.
TEST(ChannelBackupRules, RatesAndSlotCounts)
{
    struct Case
    {
        int tokens, rate, slots;
    };
    for (const auto& c : {Case{10, 1, 1}, Case{10, 30, 1}, Case{10, 31, 2}, Case{10, 240, 8}, Case{10, 300, 8},
                          Case{3, 240, 3}, Case{0, 300, 0}}) {
        SCOPED_TRACE(std::to_string(c.tokens) + " tokens at " + std::to_string(c.rate));
        EXPECT_EQ(cp::backup_bot_slots(c.tokens, c.rate), c.slots);
    }
    // A missing rate and a zero both mean the default of 60, whereas a negative one is clamped to
    // the lower bound: 0 becomes 60 but -5 becomes 1.
    EXPECT_EQ(cp::clamp_rate(std::nullopt), 60);
    EXPECT_EQ(cp::clamp_rate(0), 60);
    EXPECT_EQ(cp::clamp_rate(-5), 1);
    EXPECT_EQ(cp::clamp_rate(1000), 300);
    // Text that is no number falls back to the default as well, and surrounding spaces are
    // ignored.
    EXPECT_EQ(cp::clamp_rate_text("fast"), 60);
    EXPECT_EQ(cp::clamp_rate_text(" 120 "), 120);
}

TEST(ChannelBackupRules, TokensLeaveThePrimaryBotOut)
{
    // " 1:a " and "1:a" count as one token, so trimming comes before the duplicate check. The
    // empty entry goes, "2:b" goes because it is the primary bot, and the rest keep their order.
    const auto config = nlohmann::json{{"BOT_TOKENS", {" 1:a ", "2:b", "", "1:a", "3:c"}}, {"BOT_TOKEN", "2:b"}};
    EXPECT_EQ(cp::backup_tokens(config), (std::vector<std::string>{"1:a", "3:c"}));
    // Without a BOT_TOKENS list the primary bot is not used as a substitute; the result is empty.
    EXPECT_TRUE(cp::backup_tokens(nlohmann::json{{"BOT_TOKEN", "2:b"}}).empty());
}

// No cursor is stored yet, so the starting point has to come from the destination itself. Its
// three newest media match nothing, the fourth is the copy of b, and copying resumes after b with
// c and d. The message a stays uncopied: the match is a position, not a comparison of both
// channels.
TEST_F(ChannelBackup, TheResumeSearchFindsTheMatchAmongTheDestinationsNewestMedia)
{
    post(src_peer, "a.mkv", "A");
    const auto b = post(src_peer, "b.mkv", "B");
    post(src_peer, "c.mkv", "C");
    post(src_peer, "d.mkv", "D");
    // The copy of b, then newer media that match nothing in the source.
    post(dst_peer, "b.mkv", "B");
    for (const char* other : {"x1.bin", "x2.bin", "x3.bin"})
        post(dst_peer, other, "other");
    const auto result = backup(backup_services());
    EXPECT_TRUE(told.has("[Resume] Match trovato: dst msg")) << told.lines.size();
    EXPECT_TRUE(told.has("corrisponde a src msg " + std::to_string(b.id)));
    EXPECT_EQ(result.copied, 2);
    const auto names = names_in(dst);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"c.mkv", "d.mkv"}));
    EXPECT_FALSE(result.failed) << result.error;
}

TEST_F(ChannelBackup, AFloodWaitResetsTheRateTo60AndRetriesTheSameMessage)
{
    post(src_peer, "a.mkv", "A");
    post(src_peer, "b.mkv", "B");
    post(src_peer, "c.mkv", "C");
    mtproto::sim::Match match;
    match.method = "messages.sendMedia";
    // The first sendMedia passes and the second, the one for b, gets the flood wait. Three copies
    // in posting order then prove that b was retried and not skipped.
    match.skip = 1;
    const auto flood = sim->faults().add(match, mtproto::sim::Action::flood(3));
    // Measured on the simulated clock, so the three seconds cost no real time.
    const auto started = sim->clock.steady_now();
    const auto result = backup(backup_services(), 240);
    EXPECT_EQ(sim->faults().hits(flood), 1);
    EXPECT_EQ(told.rates, (std::vector<int>{60}));
    EXPECT_TRUE(told.has("[CLIENT] Flood wait 3s"));
    EXPECT_TRUE(told.has("limite riportato automaticamente a 60 msg/min"));
    EXPECT_GE(sim->clock.steady_now() - started, std::chrono::seconds(3));
    EXPECT_EQ(result.copied, 3);
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.mkv", "b.mkv", "c.mkv"}));
}

TEST_F(ChannelBackup, ABotThatCannotSeeTheDestinationIsSkippedAndNoTokenIsLogged)
{
    // Both captures must exist before the run starts, since the token check below covers these two
    // log names as well as the event lines.
    qv::test::LogCapture captured("channel_backup");
    qv::test::LogCapture guard("mtproto_session_guard");
    admin_of("one_bot", src); // reads the source, cannot see the destination
    admin_of("two_bot", src);
    admin_of("two_bot", dst);
    post(src_peer, "a.mkv", "A");
    post(src_peer, "b.mkv", "B");
    const auto result = backup(backup_services(tokens), 60);
    EXPECT_EQ(result.copied, 2);
    EXPECT_TRUE(told.has("ignorato: impossibile accedere al canale"));
    EXPECT_TRUE(told.has("@two_bot: disponibile"));
    EXPECT_TRUE(told.has("[@two_bot] copiato msg"));
    // One usable bot is enough to keep the owner's account from sending any copy itself.
    EXPECT_FALSE(told.has("[CLIENT] copiato"));
    // Counts the tokens given, including the bot that is skipped later.
    EXPECT_TRUE(told.has("Token bot configurati: 2"));
    std::vector<std::string> every = told.lines;
    for (const auto& m : captured.messages())
        every.push_back(m);
    for (const auto& m : guard.messages())
        every.push_back(m);
    for (const auto& line : every)
        for (const auto& token : tokens)
            EXPECT_EQ(line.find(token), std::string::npos) << line;
    // Session files hold auth keys: owner-only, in an owner-only folder.
    const auto folder = cp::backup_sessions_dir(root.path());
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    bool any = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
        any = true;
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        // Only the group and other bits have to be clear; the owner's own bits are not checked.
        EXPECT_EQ(info.st_mode & 0077, 0u) << entry.path();
    }
    // Without this, an empty folder would pass the loop above with nothing examined.
    EXPECT_TRUE(any);
}

TEST_F(ChannelBackup, TheAccountFailingEndsTheRunWithItsCopiesRegistered)
{
    // The "Path:" line in the caption decides the folder of the index row; the join below looks
    // for both files under Films.
    post(src_peer, "a.mkv", "A\nPath: Films");
    const auto b = post(src_peer, "b.mkv", "B\nPath: Films");
    post(src_peer, "c.mkv", "C");
    mtproto::sim::Match match;
    match.method = "messages.sendMedia";
    // Sends for a and b pass and the one for c is refused, so the failure comes with two copies
    // already made.
    match.skip = 2;
    (void)sim->faults().add(match, mtproto::sim::Action::rpc(403, "CHAT_WRITE_FORBIDDEN"));
    const auto result = backup(backup_services());
    EXPECT_TRUE(result.failed);
    EXPECT_NE(result.error.find("CHAT_WRITE_FORBIDDEN"), std::string::npos) << result.error;
    EXPECT_EQ(result.copied, 2);
    EXPECT_EQ(result.registered, 2);
    // The cursor rests on the last message copied, so c is still ahead of it for a later run.
    EXPECT_EQ(cursor(), b.id);
    EXPECT_EQ(count("SELECT count(*) FROM files f JOIN folders d ON d.id = f.parent_id WHERE d.name = 'Films'", db_path), 2);
    // The closing line is told for a failed run too, so it is no sign of success; `failed` is.
    EXPECT_TRUE(told.has("** Backup Streaming completato **"));
}

TEST_F(ChannelBackup, ABotReadThatFindsNothingIsNotCountedAsCopied)
{
    admin_of("two_bot", src);
    admin_of("two_bot", dst);
    post(src_peer, "a.mkv", "A");
    const auto gone = post(src_peer, "b.mkv", "B");
    post(src_peer, "c.mkv", "C");
    mtproto::sim::Match match;
    // Restricts the fault to calls made by bots, so the owner's own reads do not use up the skip.
    // The bot's read for a passes and the one for b comes back empty, although b still exists in
    // the source.
    match.account = "bots";
    match.method = "channels.getMessages";
    match.skip = 1;
    (void)sim->faults().add(match, mtproto::sim::Action::no_message());
    // tokens[1] belongs to two_bot, the second bot declared in the fixture and the one made admin
    // of both channels above.
    const auto result = backup(backup_services({tokens[1]}));
    EXPECT_EQ(result.copied, 2);
    EXPECT_EQ(result.gone, 1);
    EXPECT_EQ(result.registered, 2);
    EXPECT_TRUE(told.has("msg " + std::to_string(gone.id) + ": messaggio sorgente non piu' disponibile"));
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.mkv", "c.mkv"}));
    // The progress count leaves the vanished message out as well, in line with the result.
    EXPECT_EQ(told.copied_progress.back(), 2);
}

TEST_F(ChannelBackup, ARegistrationFailedHalfwayIsRetriedByTheNextRun)
{
    post(src_peer, "a.mkv", "A");
    post(src_peer, "b.mkv", "B");
    post(src_peer, "c.mkv", "C");
    // The figures below depend on the three records arriving in one call: one passes and two fail.
    // Registered one at a time, each would be the first of its call and pass.
    auto flaky = std::make_shared<FlakyIndex>(index, 1);
    auto services = backup_services();
    services.index = flaky;
    const auto first = backup(services);
    EXPECT_EQ(first.copied, 3);
    EXPECT_EQ(first.registered, 1);
    EXPECT_EQ(first.errors, 2);
    const auto monitor = root / "backend" / "channel_monitor.db";
    // The two failed records are kept in the monitor database, which is how they survive until the
    // next run.
    EXPECT_EQ(count("SELECT count(*) FROM backup_pending_registrations", monitor), 2);
    EXPECT_EQ(count("SELECT count(*) FROM files", db_path), 1);

    flaky->failing = false;
    told = {};
    const auto second = backup(services);
    // Nothing is sent again: the media are already in the destination and only their index rows
    // were owed. The retry happens even though there is no new message to copy.
    EXPECT_EQ(second.copied, 0);
    EXPECT_EQ(second.registered, 2);
    EXPECT_TRUE(told.has("[Backup Streaming] Nessun messaggio da copiare."));
    EXPECT_EQ(count("SELECT count(*) FROM backup_pending_registrations", monitor), 0);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE channel_id = '" + std::to_string(mtproto::bare_id(dst)) + "'",
                    db_path),
              3);
}

// Covers the gap between sending a copy and saving the cursor. The first run stops with b sent but
// the cursor still on a, so the next run meets b again and has to recognise it in the destination.
TEST_F(ChannelBackup, BackupCursorFailureStopsTheRunAndTheNextRunSendsNoSecondCopy)
{
    const auto a = post(src_peer, "a.mkv", "A");
    const auto b = post(src_peer, "b.mkv", "B");
    post(src_peer, "c.mkv", "C");
    auto services = backup_services();
    // Returning true makes the write fail. The save for a goes through, and c is not reached
    // because the run ends at b.
    services.fail_cursor_write = [&](std::int64_t id) {
        return id == b.id;
    }; // every try, after b landed
    const auto first = backup(services);
    EXPECT_TRUE(first.failed);
    EXPECT_NE(first.error.find("Cursore non salvato dopo la copia di msg " + std::to_string(b.id)),
              std::string::npos)
        << first.error;
    EXPECT_EQ(first.copied, 2) << "b was sent: not a send failure";
    EXPECT_EQ(first.errors, 0);
    EXPECT_EQ(cursor(), a.id);
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.mkv", "b.mkv"}));
    EXPECT_EQ(count("SELECT count(*) FROM files", db_path), 2) << "b's copy is registered all the same";

    told = {};
    // Built anew, so the failing cursor hook is gone while the databases and channels are those
    // the first run left.
    const auto second = backup(backup_services());
    EXPECT_FALSE(second.failed) << second.error;
    EXPECT_TRUE(told.has("[Resume] msg " + std::to_string(b.id) + " gi\u00e0 presente nella destinazione"));
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.mkv", "b.mkv", "c.mkv"})) << "each media once";
    EXPECT_EQ(count("SELECT count(*) FROM files", db_path), 3) << "b is not registered twice";
}

// The counterpart of the previous test: the check against the destination must skip only what is
// really there. The cursor stands on a and b is new, so b has to be sent although other media
// arrived in the destination meanwhile.
TEST_F(ChannelBackup, AResumedRunSendsAgainWhatTheDestinationDoesNotHold)
{
    const auto a = post(src_peer, "a.mkv", "A");
    ASSERT_EQ(backup(backup_services()).copied, 1);
    ASSERT_EQ(cursor(), a.id);
    post(src_peer, "b.mkv", "B");
    post(dst_peer, "other.bin", "other"); // the destination's newest media: a's copy and this
    told = {};
    const auto result = backup(backup_services());
    EXPECT_EQ(result.copied, 1);
    EXPECT_FALSE(told.has("presente nella destinazione"));
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.mkv", "other.bin", "b.mkv"}));
}

// Describes a message the way a selection would. The caption found in the source and the one
// wanted travel separately, since the difference between them decides whether the copy needs an
// edit. The folder path is left for the test to set.
cp::CopyJob job_of(const mtproto::Message& m, mtproto::PeerId chat, std::string final_caption)
{
    cp::CopyJob job;
    job.src_channel_id = std::to_string(mtproto::bare_id(chat));
    job.src_message_id = m.id;
    job.source_caption = m.text.text;
    job.final_caption = std::move(final_caption);
    job.file_name = m.file_name();
    job.peso = static_cast<double>(m.file_size());
    return job;
}

// Two jobs times three destinations make the six steps that the progress callback must report, in
// order and with a constant total.
TEST_F(SelectedCopy, ThreeDestinationsOfTheThreeKinds)
{
    const auto a = post(src_peer, "a.mkv", "A");
    const auto b = post(src_peer, "b.mkv", "B\r\nline");
    const auto member = sim->admin().account_id(kMember).value();
    cp::SelectedCopyRequest request;
    request.jobs = {job_of(a, src, "A"), job_of(b, src, "B\nline")}; // line ends alone: no edit
    // Mixes the accepted forms: a plain string takes the default kind "channel", an object names
    // its own kind, and the peer id may be a number or text.
    request.destinations = cp::destinations_from_json(
        nlohmann::json::array({std::to_string(mtproto::bare_id(dst)),
                               {{"kind", "user"}, {"peer_id", member}, {"display_name", "Member"}, {"username", "member"}},
                               {{"kind", "group"}, {"peer_id", std::to_string(mtproto::bare_id(group))}}}),
        "channel", "");
    ASSERT_EQ(request.destinations.size(), 3u);
    EXPECT_EQ(request.destinations[1].kind, "user");
    // Filled by position, so the order of the fields in the struct matters here. The runner is the
    // pooled one, so blocking work leaves the test's thread.
    cp::SelectedCopyServices services{owner, index, nullptr, &runner, &sim->clock};
    std::vector<int> processed;
    cp::SelectedCopyEvents events;
    events.progress = [&](int done, int total, const std::string&) {
        processed.push_back(done);
        EXPECT_EQ(total, 6);
    };
    const auto result = sim->run(cp::run_selected_copy(services, request, events, nullptr));
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.copied, 6);
    EXPECT_EQ(processed, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{"a.mkv", "b.mkv"}));
    EXPECT_EQ(names_in(group), (std::vector<std::string>{"a.mkv", "b.mkv"}));
    EXPECT_EQ(sim->calls().count("messages.editMessage"), 0);
    // A person or group gets no index row.
    EXPECT_EQ(result.registered, 0);
}

TEST_F(SelectedCopy, AFloodWaitOnTheCaptionEditSendsNoSecondCopy)
{
    const auto a = post(src_peer, "a.mkv", "old caption");
    mtproto::sim::Match match;
    // The caption differs, so an edit follows the send. The flood wait hits after the copy already
    // exists, and repeating the whole job instead of the edit alone would leave two media in the
    // destination.
    match.method = "messages.editMessage";
    (void)sim->faults().add(match, mtproto::sim::Action::flood(2));
    cp::SelectedCopyRequest request;
    request.jobs = {job_of(a, src, "new caption")};
    // A single id as plain text is accepted as well as an array.
    request.destinations = cp::destinations_from_json(std::to_string(mtproto::bare_id(dst)), "channel", "");
    request.register_base_path = "Sent";
    cp::SelectedCopyServices services{owner, index, nullptr, &runner, &sim->clock};
    const auto result = sim->run(cp::run_selected_copy(services, request, {}, nullptr));
    EXPECT_TRUE(result.success) << result.message;
    const auto copies = media_in(dst);
    // ASSERT, because the next line indexes the first element.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].text.text, "new caption");
    EXPECT_EQ(result.registered, 1);
    EXPECT_EQ(result.message, "Copia completata. Copiati 1/1. Registrati nel File Manager: 1/1.");
}

TEST_F(SelectedCopy, AnUnresolvableSecondDestinationKeepsTheFirstsCopiesRegistered)
{
    const auto a = post(src_peer, "a.mkv", "A");
    const auto b = post(src_peer, "b.mkv", "B");
    cp::SelectedCopyRequest request;
    request.jobs = {job_of(a, src, "A"), job_of(b, src, "B")};
    request.jobs[1].relative_folder_path = "Root/Inner";
    // The second id belongs to no channel set up in the fixture, so it cannot be resolved.
    request.destinations = cp::destinations_from_json(
        nlohmann::json::array({std::to_string(mtproto::bare_id(dst)), "987654321"}), "channel", "");
    request.register_base_path = "";
    cp::SelectedCopyServices services{owner, index, nullptr, &runner, &sim->clock};
    const auto result = sim->run(cp::run_selected_copy(services, request, {}, nullptr));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.copied, 2);
    EXPECT_EQ(result.registered, 2);
    // The total counts both destinations, two jobs each, hence 2 of 4, and the run counts as
    // failed although the first destination is complete and registered.
    EXPECT_NE(result.message.find("Copiati 2/4"), std::string::npos) << result.message;
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE channel_id = '" + std::to_string(mtproto::bare_id(dst)) + "'",
                    db_path),
              2);
    // "root" pieces are no folders: Inner sits right below the root.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE name = 'Inner' AND parent_folders = '0000000000'", db_path), 1);
}

// An empty selection is a failed result with its own message, not a success with zero copies, even
// when a destination is given.
TEST_F(SelectedCopy, NoJobIsNothingSelected)
{
    cp::SelectedCopyRequest request;
    request.destinations = cp::destinations_from_json("1", "channel", "");
    cp::SelectedCopyServices services{owner, index, nullptr, &runner, &sim->clock};
    const auto result = sim->run(cp::run_selected_copy(services, request, {}, nullptr));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Nessun file selezionato.");
}

} // namespace
