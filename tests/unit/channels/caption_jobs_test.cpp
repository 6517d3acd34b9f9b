// Caption jobs and their resume state against a real database.db, and the one-channel sync and clean on
// the simulated Telegram (virtual time).

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "base/crypto/fernet.h"
#include "channels/captions/caption_jobs.h"
#include "channels/captions/caption_resume.h"
#include "channels/captions/channel_maintenance.h"
#include "mtproto/peer_id.h"
#include "storage/index/caption_sync.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace cap = qv::channels::captions;
namespace ix = qv::storage::index;

constexpr const char* kRoot = "0000000000";
constexpr const char* kOwner = "+390000000001";

class CaptionIndex : public ::testing::Test
{
protected:
    CaptionIndex()
    {
        index.db_path = root / "database.db";
        EXPECT_TRUE(ix::create_tables(index.db_path).ok());
    }

    void folder(const std::string& id,
                const std::string& name,
                const std::string& parent,
                const std::string& path = {},
                const std::string& status = "active")
    {
        const auto r = ix::insert_folder(index.db_path, ix::FolderRow{id, name, path, parent, status});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    void file(const std::string& message,
              const std::string& name,
              const std::string& parent,
              const std::string& caption = {},
              const std::string& status = "active",
              const std::string& channel = "-1001234",
              const std::optional<std::string>& info = std::nullopt)
    {
        ix::FileRowStore store(index.db_path, index.keys);
        ix::FileRow row;
        row.message_id = message;
        row.channel_id = channel;
        row.file_name = name;
        row.parent_id = parent;
        row.caption = caption;
        row.status = status;
        row.peso = 10;
        row.additional_info = info;
        const auto r = store.insert_file(row);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    SQLite::Database db() { return SQLite::Database(index.db_path.string(), SQLite::OPEN_READWRITE); }

    cap::CaptionBuildResult jobs_of(const std::vector<std::string>& channels,
                                    const cap::CandidateOptions& options = {})
    {
        const auto records = cap::load_caption_candidate_records(index, channels, options);
        EXPECT_TRUE(records.ok()) << records.error().message;
        auto conn = db();
        return cap::build_caption_jobs(
            conn, channels, records.ok() ? records.value() : std::vector<cap::DecryptedFileRecord>{});
    }

    static std::vector<std::string> titles(const cap::CaptionBuildResult& built)
    {
        std::vector<std::string> out;
        for (const auto& job : built.jobs)
            out.push_back(job.title() + "@" + job.path);
        return out;
    }

    qv::test::TempDataRoot root;
    qv::file_manager::IndexRef index;
};

using CaptionJobs = CaptionIndex;

TEST_F(CaptionJobs, BlankChannelsGiveNothingWithoutTheDatabase)
{
    qv::file_manager::IndexRef missing{root / "nowhere.db", {}};
    const auto records = cap::load_caption_candidate_records(missing, {" ", ""});
    ASSERT_TRUE(records.ok());
    EXPECT_TRUE(records->empty());
}

TEST_F(CaptionJobs, PartsTrashAndFolderPaths)
{
    folder("film", "Film", kRoot, "Root/Film");
    folder("serie", "Serie", "film"); // no stored path: from the names
    folder("old", "Cestino vecchio", kRoot, "Cestino vecchio");
    folder("oldfilm", "Film", "old", "Cestino vecchio/Film");
    folder("gone", "Gone", kRoot, "Gone", "deleted");
    folder("below", "Below", "gone", "Gone/Below");
    folder("deep", "Deep", "below", "Gone/Below/Deep");
    folder("other", "Other", kRoot, "Other");
    file("1", "movie.mkv.001", "serie");
    file("2", "movie.mkv.002", "serie");
    file("3", "movie.mkv.003", "serie");
    file("4", "movie.mkv.002", "serie"); // a second copy of part 2
    file("5", "x.part02", "film");       // part 1 missing
    file("6", "a.mkv", "oldfilm");
    file("7", ".trashed-video.mp4", "film");
    file("8", "b.mkv", "deep"); // grandparent deleted
    file("9", "Film/Avatar.mkv", "film");
    file("10", "c.mkv", "other", {}, "active", "-1009999"); // another channel
    const auto built = jobs_of({"1234"});
    EXPECT_EQ(titles(built),
              (std::vector<std::string>{"movie.mkv (1/3)@Film/Serie/",
                                        "movie.mkv (2/3)@Film/Serie/",
                                        "movie.mkv (3/3)@Film/Serie/",
                                        "Film/Avatar.mkv@Film/"}));
    EXPECT_EQ(built.skipped_unreliable, 1);
    EXPECT_EQ(built.skipped_trash, 3);
    EXPECT_EQ(built.jobs[0].file_name, "movie.mkv");
    EXPECT_EQ(built.jobs[0].channel_id, "1234");
}

TEST_F(CaptionJobs, ADirtyPartPullsInItsSiblingsOfTheSameFolderOnly)
{
    folder("a", "A", kRoot, "A");
    folder("b", "B", kRoot, "B");
    file("1", "movie.mkv.001", "a");
    file("2", "movie.mkv.002", "a");
    file("3", "movie.mkv.003", "a");
    file("4", "movie.mkv.001", "b");
    file("5", "movie.mkv.002", "b");
    file("6", "single.mkv", "a");
    {
        auto conn = db();
        ix::mark_caption_file_dirty(conn, "-1001234", "2", "file_changed");
    }
    cap::CandidateOptions dirty;
    dirty.dirty_only = true;
    const auto records = cap::load_caption_candidate_records(index, {"-1001234"}, dirty);
    ASSERT_TRUE(records.ok()) << records.error().message;
    std::vector<std::string> ids;
    for (const auto& r : *records)
        ids.push_back(r.message_id + (r.dirty_reason ? ":" + *r.dirty_reason : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"2:file_changed", "1", "3"}));
}

TEST_F(CaptionJobs, TheNewCaptionKeepsTmdbSkipAndMediaLinesAndRefusesToShorten)
{
    struct Case
    {
        const char* name;
        qv::storage::CaptionBuild args;
        std::string expected; // "!" + error for a refusal
    };

    const std::string media = "Quiverly-Media: 1\nDevice ID: phone-1";
    const std::vector<Case> cases{
        {"keeps tmdb, skip and part; drops the rest",
         {"FileName: old.mkv\nPath: Old\ntmdb: 603\nskip: 10-20\nrandom line",
          "",
          "new.mkv",
          "Movies/new.mkv",
          true,
          true,
          2,
          3},
         "fileName: new.mkv\npath: Movies/\ntmdb: 603\nskip: 10-20\npart: 2/3"},
        {"Media lines follow",
         {media, "", "p.jpg", "Phone", true, true},
         "fileName: p.jpg\npath: Phone/\n" + media},
        {"a file in the root", {"tmdb: 1", "", "a.mkv", "", true, true}, "!path DB mancante"},
        {"no path asked", {"tmdb: 1", "", "a.mkv", "", true, false}, "fileName: a.mkv\ntmdb: 1"},
        {"too long", {"", "", std::string(1100, 'x'), "A", true, true}, "!caption troppo lunga"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = cap::build_quiverly_caption(c.args);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(built.ok()) << built.value();
            EXPECT_NE(built.error().message.find(c.expected.substr(1)), std::string::npos)
                << built.error().message;
        } else {
            ASSERT_TRUE(built.ok()) << built.error().message;
            EXPECT_EQ(built.value(), c.expected);
        }
    }
    EXPECT_EQ(cap::caption_folder_path("Film\\\\Avatar//Avatar.mkv", "Avatar.mkv"), "Film/Avatar/");
    EXPECT_EQ(cap::caption_folder_path("avatar.MKV", "Avatar.mkv"), "");
}

TEST_F(CaptionJobs, AMediaCaptionInAChannelAddressesTheChannel)
{
    folder("a", "A", kRoot, "A");
    const std::string media = "Quiverly-Media: image\nfileName: cover.jpg";
    file("1", "cover.jpg", "a", media);
    file("2", "phone.jpg", "a", media, "active", "-1001234", R"({"quiverly_media": {"peer_kind": "self"}})");
    file("3", "root.mkv", kRoot, "tmdb: 1");
    const auto built = jobs_of({"1234"});
    ASSERT_EQ(built.jobs.size(), 3u);
    EXPECT_EQ(built.jobs[0].peer_kind, "");
    const auto channel_peer = cap::caption_peer_for_job(built.jobs[0], false);
    ASSERT_TRUE(channel_peer.ok());
    EXPECT_FALSE(channel_peer->saved_messages);
    EXPECT_EQ(channel_peer->channel, -1001234);

    EXPECT_EQ(built.jobs[1].peer_kind, "self") << "marked as Saved Messages by its metadata";
    EXPECT_TRUE(cap::caption_peer_for_job(built.jobs[1], true)->saved_messages);
    const auto by_bot = cap::caption_peer_for_job(built.jobs[1], false);
    ASSERT_FALSE(by_bot.ok());
    EXPECT_EQ(by_bot.error().message, "un bot non puo' modificare i Messaggi salvati");

    const auto root_file = cap::expected_caption(built.jobs[2], true, true);
    ASSERT_FALSE(root_file.ok());
    EXPECT_EQ(root_file.error().message, "path DB mancante");
}

TEST_F(CaptionJobs, UnderEncryptionTheQueueFindsItsRowsByTheirKeys)
{
    auto key = qv::crypto::Fernet::generate_key();
    index.keys = ix::IdentifierKeys::from_key(key.value()).value();
    folder("a", "A", kRoot, "A");
    file("1", "one.mkv", "a", "tmdb: 9");
    file("2", "two.mkv", "a");
    file("3", "three.mkv", "a", {}, "active", "-1009999");
    db().exec("UPDATE files SET file_name = 'uno.mkv' WHERE file_name = 'one.mkv'");
    ASSERT_TRUE(db().execAndGet("SELECT channel_id FROM telegram_caption_dirty_files")
                    .getString()
                    .starts_with("gAAAA"));
    cap::CandidateOptions dirty;
    dirty.dirty_only = true;
    const auto built = jobs_of({"-1001234"}, dirty);
    ASSERT_EQ(built.jobs.size(), 1u);
    EXPECT_EQ(built.jobs[0].message_id, "1");
    EXPECT_EQ(built.jobs[0].channel_id, "1234");
    EXPECT_EQ(built.jobs[0].file_name, "uno.mkv");
    EXPECT_TRUE(built.jobs[0].encrypted_message_id.starts_with("gAAAA"));
    EXPECT_EQ(built.jobs[0].dirty_reason, "file_changed");
    EXPECT_EQ(jobs_of({"1234"}).jobs.size(), 2u) << "every active row of the channel, none of the other";
}

// ---------------------------------------------------------------------------------------------- resume

class CaptionResume : public CaptionIndex
{
protected:
    static cap::TelegramCaptionJob job(const std::string& message, const std::string& name = "a.mkv")
    {
        cap::TelegramCaptionJob j;
        j.message_id = j.encrypted_message_id = message;
        j.channel_id = "123";
        j.encrypted_channel_id = "-100123";
        j.file_name = name;
        j.path = "Film/";
        j.current_caption = "fileName: " + name + "\npath: Film/";
        return j;
    }

    cap::CaptionResumeState prepare(const std::vector<cap::TelegramCaptionJob>& jobs,
                                    cap::ResumeChoice choice = {})
    {
        if (choice.selected_channels.empty())
            choice.selected_channels = {"123"};
        auto state = cap::prepare_caption_resume_state(index, jobs, choice);
        EXPECT_TRUE(state.ok()) << state.error().message;
        return state.ok() ? state.value() : cap::CaptionResumeState{};
    }

    void finish(const cap::CaptionResumeState& state,
                const cap::TelegramCaptionJob& j,
                const std::string& status = "done")
    {
        ASSERT_TRUE(cap::update_caption_job_state(index, state.session_key, j, status, "changed").ok());
    }

    std::string stored(const std::string& sql) { return db().execAndGet(sql).getString(); }
};

TEST_F(CaptionResume, TheSessionKeyNamesTheChoice)
{
    cap::ResumeChoice a;
    a.selected_channels = {"123", "-100123", "456", "123"};
    cap::ResumeChoice b;
    b.selected_channels = {"-100456", "123"};
    EXPECT_EQ(cap::caption_session_key({}, a), cap::caption_session_key({}, b));
    for (const auto change :
         {&cap::ResumeChoice::include_path, &cap::ResumeChoice::dirty_only, &cap::ResumeChoice::media_only}) {
        cap::ResumeChoice c = b;
        c.*change = !(c.*change);
        EXPECT_NE(cap::caption_session_key({}, c), cap::caption_session_key({}, b));
    }
    auto phone = job("1");
    phone.smartphone_mode = true;
    phone.device_id = "dev-a";
    auto other = phone;
    other.device_id = "dev-b";
    EXPECT_NE(cap::caption_session_key({phone}, b), cap::caption_session_key({other}, b));
    EXPECT_EQ(cap::caption_job_key(job(" 7 ")), cap::caption_job_key(job("7")));
}

TEST_F(CaptionResume, DoneJobsStayDoneUntilTheirFileChanges)
{
    const auto first = prepare({job("1"), job("2"), job("2"), job("3")});
    EXPECT_EQ(first.total_jobs, 3);
    EXPECT_EQ(first.pending_jobs.size(), 3u);
    finish(first, job("1"));
    finish(first, job("2"), "failed");
    finish(first, job("3"));
    const std::string created =
        stored("SELECT created_at FROM telegram_caption_job_state WHERE message_id = '1'");

    auto mismatch = job("3");
    mismatch.dirty_reason = "file_changed,channel_sync_mismatch";
    auto second = prepare({job("1"), job("2"), mismatch});
    std::vector<std::string> pending;
    for (const auto& j : second.pending_jobs)
        pending.push_back(j.message_id);
    EXPECT_EQ(pending, (std::vector<std::string>{"2", "3"})) << "a failure and a channel mismatch run again";
    EXPECT_EQ(second.done_jobs, 1);
    EXPECT_EQ(stored("SELECT result FROM telegram_caption_job_state WHERE message_id = '1'"),
              "resume_already_done");

    const auto renamed = prepare({job("1", "b.mkv"), job("2"), mismatch});
    ASSERT_EQ(renamed.pending_jobs.size(), 3u) << "a renamed file is pending again";
    EXPECT_EQ(stored("SELECT created_at FROM telegram_caption_job_state WHERE message_id = '1'"), created);

    // A job no longer listed is done as cleared.
    (void)prepare({job("1", "b.mkv")});
    EXPECT_EQ(stored("SELECT status || ':' || result FROM telegram_caption_job_state WHERE message_id = '2'"),
              "done:dirty_cleared");
}

TEST_F(CaptionResume, ADirtyOnlyRunLeavesAnInterruptedFullRunPending)
{
    const auto full = prepare({job("1"), job("2")});
    cap::ResumeChoice dirty;
    dirty.dirty_only = true;
    const auto only = prepare({job("1")}, dirty);
    EXPECT_NE(only.session_key, full.session_key);
    finish(only, job("1"));
    const auto again = prepare({job("1"), job("2")});
    EXPECT_EQ(again.session_key, full.session_key);
    EXPECT_EQ(again.pending_jobs.size(), 2u) << "the dirty-only session finished nothing of the full run";
}

TEST_F(CaptionResume, StatusesMarkingAndPruning)
{
    cap::ResumeChoice trusting;
    trusting.mark_db_correct = true;
    auto root_file = job("3");
    root_file.path = "";
    const auto state = prepare({job("1"), root_file, job("4")}, trusting);
    EXPECT_EQ(state.db_correct_jobs, 2);
    EXPECT_EQ(state.failed_jobs, 1);
    EXPECT_EQ(stored("SELECT result || ':' || error FROM telegram_caption_job_state WHERE message_id = '3'"),
              "build_error:path DB mancante");

    ASSERT_TRUE(cap::update_caption_job_state(index, state.session_key, job("1"), "DONE ").ok());
    EXPECT_EQ(stored("SELECT status FROM telegram_caption_job_state WHERE message_id = '1'"), "done");
    ASSERT_TRUE(cap::update_caption_job_state(index, state.session_key, job("1"), "maybe").ok());
    EXPECT_EQ(stored("SELECT status FROM telegram_caption_job_state WHERE message_id = '1'"), "pending");
    ASSERT_TRUE(cap::update_caption_job_state(index, "", job("9"), "done").ok());
    ASSERT_TRUE(cap::update_caption_job_state(index, state.session_key, job("9"), "skipped").ok());
    EXPECT_EQ(stored("SELECT group_concat(status) FROM telegram_caption_job_state WHERE message_id = '9'"),
              "skipped");

    // Three sessions: the oldest goes from both tables.
    db().exec("UPDATE telegram_caption_sessions SET updated_at = '2000-01-01T00:00:00Z'");
    cap::ResumeChoice second;
    second.include_path = false;
    (void)prepare({job("1")}, second);
    cap::ResumeChoice third;
    third.include_file_name = false;
    (void)prepare({job("1")}, third);
    EXPECT_EQ(stored("SELECT COUNT(*) FROM telegram_caption_sessions"), "2");
    EXPECT_EQ(stored("SELECT COUNT(*) FROM telegram_caption_job_state WHERE session_key = '" +
                     state.session_key + "'"),
              "0");
}

// ---------------------------------------------------------------------------------------------- sync, clean

class SyncClean : public CaptionIndex
{
protected:
    SyncClean()
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Vault", "vault");
        sim = builder.build();
        channel = builder.channels()[0];
        owner = sim->login(kOwner);
        (void)sim->run(owner->get_dialogs(0));
        folder("movies", "Movies", kRoot, "Movies");
    }

    /// A posted document with `caption` and its row.
    std::string
    posted(const std::string& name, const std::string& caption, const std::string& status = "active")
    {
        const auto m = sim->post_document(std::to_string(channel), kOwner, "bytes", name);
        mtproto::EditOptions edit;
        edit.text = mtproto::FormattedText{caption, {}};
        (void)sim->run(owner->edit_message(channel, m.id, edit));
        file(std::to_string(m.id), name, "movies", caption, status, std::to_string(channel));
        return std::to_string(m.id);
    }

    std::string live(const std::string& message)
    {
        const auto found = sim->run(owner->get_messages(channel, {std::stoi(message)}));
        return found.at(0) ? found[0]->text.text : "<missing>";
    }

    std::string row(const std::string& message, const std::string& column)
    {
        auto conn = db();
        SQLite::Statement q(conn, "SELECT " + column + " FROM files WHERE message_id = ?");
        q.bind(1, message);
        return q.executeStep() ? q.getColumn(0).getString() : "<none>";
    }

    std::shared_ptr<const qv::channels::DeleteServices> services()
    {
        auto s = std::make_shared<qv::channels::DeleteServices>();
        s->client = owner;
        s->index = index;
        s->runner = &inline_runner;
        s->clock = &sim->clock;
        return s;
    }

    static std::shared_ptr<const cap::MaintenanceSink> shared(cap::MaintenanceSink s)
    {
        return std::make_shared<const cap::MaintenanceSink>(std::move(s));
    }

    cap::MaintenanceSink sink()
    {
        cap::MaintenanceSink s;
        s.log = [this](const std::string& line) {
            lines.push_back(line);
        };
        return s;
    }

    bool told(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }

    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::shared_ptr<mtproto::Client> owner;
    qv::InlineRunner inline_runner;
    std::vector<std::string> lines;
};

TEST_F(SyncClean, TheSyncKeepsTmdbAndPartLinesAndLeavesTrashAlone)
{
    const auto p1 = posted("movie.mkv.001", "FileName: movie.mkv\nPath: Old\ntmdb: 603\npart: 1/2");
    const auto p2 = posted("movie.mkv.002", "FileName: movie.mkv\nPath: Old\ntmdb: 603\npart: 2/2");
    const auto trashed = posted("gone.mkv", "FileName: gone.mkv", "deleted");
    const auto right = posted("ok.mkv", "fileName: ok.mkv\npath: Movies/");
    {
        auto conn = db();
        ix::mark_caption_file_dirty(conn, std::to_string(channel), p1, "file_changed");
    }
    const auto result = sim->run(cap::run_caption_sync(services(), std::to_string(channel), {}, shared(sink())));
    EXPECT_EQ(result.total, 3);
    EXPECT_EQ(result.edited, 2);
    EXPECT_EQ(result.unchanged, 1);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(live(p1), "fileName: movie.mkv\npath: Movies/\ntmdb: 603\npart: 1/2");
    EXPECT_EQ(live(p2), "fileName: movie.mkv\npath: Movies/\ntmdb: 603\npart: 2/2");
    EXPECT_EQ(row(p2, "caption"), live(p2));
    EXPECT_EQ(live(trashed), "FileName: gone.mkv") << "a trashed row is not edited";
    EXPECT_EQ(row(trashed, "caption"), "FileName: gone.mkv");
    EXPECT_EQ(live(right), "fileName: ok.mkv\npath: Movies/");
    EXPECT_EQ(db().execAndGet("SELECT COUNT(*) FROM telegram_caption_dirty_files").getInt(), 0);
    EXPECT_EQ(
        db().execAndGet("SELECT COUNT(*) FROM telegram_caption_sync_state WHERE status = 'clean'").getInt(),
        3);
}

TEST_F(SyncClean, ARefusedEditLeavesTheRowAndCountsAnAttempt)
{
    const auto m = posted("a.mkv", "FileName: old.mkv");
    {
        auto conn = db();
        ix::mark_caption_file_dirty(conn, std::to_string(channel), m, "file_changed");
    }
    mtproto::sim::Match match;
    match.method = "messages.editMessage";
    (void)sim->faults().add(match, mtproto::sim::Action::rpc(403, "MESSAGE_AUTHOR_REQUIRED"));
    const auto result = sim->run(cap::run_caption_sync(services(), std::to_string(channel), {}, shared(sink())));
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.edited, 0);
    EXPECT_TRUE(told("Errore Telegram per messaggio " + m + ": "));
    EXPECT_EQ(row(m, "caption"), "FileName: old.mkv") << "files.caption follows only a successful edit";
    EXPECT_EQ(live(m), "FileName: old.mkv");
    EXPECT_EQ(db().execAndGet("SELECT attempts FROM telegram_caption_dirty_files").getInt(), 1);
}

TEST_F(SyncClean, ARefusedDeleteKeepsTheRowForTheNextClean)
{
    const auto a = posted("a.mkv", "FileName: a.mkv", "deleted");
    const auto b = posted("b.mkv", "FileName: b.mkv", "deleted");
    const auto kept = posted("c.mkv", "FileName: c.mkv");
    mtproto::sim::Match match;
    match.method = "channels.deleteMessages";
    (void)sim->faults().add(match, mtproto::sim::Action::rpc(403, "MESSAGE_DELETE_FORBIDDEN"));
    auto control = std::make_shared<qv::channels::DeleteControl>();
    const auto first =
        sim->run(cap::run_channel_clean(services(), std::to_string(channel), std::nullopt, control, shared(sink())));
    EXPECT_EQ(first.total, 2);
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(first.deleted, 1);
    EXPECT_TRUE(told("[CleanWorker] ERRORE cancellando " + a + ": "));
    EXPECT_EQ(row(a, "status"), "deleted") << "the refused one stays in the trash";
    EXPECT_EQ(row(b, "status"), "<none>");
    EXPECT_EQ(live(a), "FileName: a.mkv");

    const auto second =
        sim->run(cap::run_channel_clean(services(), std::to_string(channel), std::nullopt, control, shared(sink())));
    EXPECT_EQ(second.total, 1);
    EXPECT_EQ(second.deleted, 1);
    EXPECT_EQ(row(a, "status"), "<none>");
    EXPECT_EQ(live(a), "<missing>");
    EXPECT_EQ(row(kept, "status"), "active");
    EXPECT_TRUE(told("[CleanWorker] Pulizia completata (1/1)"));
}

TEST_F(SyncClean, BothRestAfterEveryNineteenthWrite)
{
    for (int i = 0; i < 20; ++i)
        (void)posted("s" + std::to_string(i) + ".mkv", "FileName: old");
    int rests = 0;
    auto s = sink();
    s.pause = [&](int percent) {
        rests += percent == 100 ? 1 : 0;
    };
    const auto synced = sim->run(cap::run_caption_sync(services(), std::to_string(channel), {}, shared(s)));
    EXPECT_EQ(synced.edited, 20);
    EXPECT_EQ(rests, 1);
    EXPECT_TRUE(told("Pausa per rispettare il limite di richieste..."));

    rests = 0;
    db().exec("UPDATE files SET status = 'deleted'");
    auto control = std::make_shared<qv::channels::DeleteControl>();
    const auto cleaned =
        sim->run(cap::run_channel_clean(services(), std::to_string(channel), std::nullopt, control, shared(s)));
    EXPECT_EQ(cleaned.deleted, 20);
    EXPECT_EQ(rests, 1);
}

TEST_F(SyncClean, AStopEndsTheCleanBeforeTheNextRecord)
{
    for (int i = 0; i < 3; ++i)
        (void)posted("t" + std::to_string(i) + ".mkv", "x", "deleted");
    auto control = std::make_shared<qv::channels::DeleteControl>();
    auto s = sink();
    s.log = [&](const std::string& line) {
        lines.push_back(line);
        if (line.find("API response") != std::string::npos)
            control->request_stop();
    };
    const auto result =
        sim->run(cap::run_channel_clean(services(), std::to_string(channel), std::nullopt, control, shared(s)));
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.deleted, 1);
    EXPECT_TRUE(told("[CleanWorker] Interrotto a 1/3"));
    EXPECT_EQ(db().execAndGet("SELECT COUNT(*) FROM files WHERE status = 'deleted'").getInt(), 2);
}

} // namespace
