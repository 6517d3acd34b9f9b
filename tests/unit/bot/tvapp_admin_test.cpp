// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include "base/worker_pool.h"
#include "bot/tvapp_admin/operations.h"
#include "bot/tvapp_admin/telegram_entity.h"
#include "mtproto/client.h"
#include "mtproto/sim/faults.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
namespace tv = qv::bot::tvapp_admin;
namespace store = qv::storage::index::tv_admin;
using namespace std::chrono_literals;

// Accounts are named by phone number throughout, in login, in the posting helpers and in fault
// matches. kMe is the one account whose client runs the operations, and it creates the three
// channels. The other two are the people who get invited, added or removed.
constexpr const char* kMe = "+390000000001";
constexpr const char* kAnna = "+390000000002";
constexpr const char* kCarla = "+390000000003";

mtproto::sim::UserSpec person(const char* phone, const char* first, const char* last, const char* username)
{
    mtproto::sim::UserSpec spec;
    spec.phone = phone;
    spec.first_name = first;
    spec.last_name = last;
    spec.username = username;
    return spec;
}

// A fault matches one account and one method. With the default of 1 a single call is hit and later
// ones go through; a test that needs several calls to fail passes -1.
mtproto::sim::Match calls_of(const char* account, const char* method, int times = 1)
{
    mtproto::sim::Match match;
    match.account = account;
    match.method = method;
    match.times = times;
    return match;
}

// Unwraps a Result or throws its message, which gtest reports as a failure of the running test, so
// setup cannot go on from a step that failed. Throwing also works inside helpers that return a
// value, such as post(), where the ASSERT macros cannot be used because they expand to a plain
// return.
template <class T> T must(Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    // For Result<void> this branch is discarded at compile time and the function ends without a
    // value, so one template serves both setters and getters.
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// gtest builds a new fixture for each test, so simulator, database and temporary directory start
// fresh each time and the tests may run in any order.
class TvAdminTelegram : public ::testing::Test
{
protected:
    TvAdminTelegram()
    {
        SimTelegramBuilder builder;
        builder.user(person(kMe, "Me", "", "me_admin"))
            .user(person(kAnna, "Anna", "Rossi", "anna"))
            .user(person(kCarla, "Carla", "", "carla"))
            .channel(kMe, "Film", "filmvault")
            .channel(kMe, "Serie")
            .channel(kMe, "Backup");
        // Channel ids exist only as builder results and are read by position, in the order of the
        // channel() calls: 0 is Film, 1 is Serie, 2 is Backup. A channel inserted above them
        // shifts these indexes. The ids are kept as text, the form in which the store and the
        // operations take them.
        sim = builder.build();
        film = std::to_string(builder.channels()[0]);
        serie = std::to_string(builder.channels()[1]);
        backups = std::to_string(builder.channels()[2]);
        me = sim->login(kMe);
        // Each channel is looked up once through the logged-in client before the test body starts.
        // The results are discarded, so the calls matter only for what they leave in the client;
        // the second client of the timeout test does the same for film before it syncs.
        for (const auto& c : {film, serie, backups})
            (void)sim->run(me->get_entity(mtproto::PeerRef(static_cast<mtproto::PeerId>(std::stoll(c)))));
    }

    // The pool's jobs end first: one still out would hand its answer to the simulator's gone loop.
    ~TvAdminTelegram() override { pool.stop(); }

    // Builds a new context around the logged-in client at each call. Tests of the behaviour
    // without a client build their own with nullptr in the first place.
    [[nodiscard]] tv::AdminContext ctx() { return tv::AdminContext{me, runner, db, sim->clock}; }

    // Posts a small file as a document, sent by kMe. The name on disk comes from a counter
    // (upload-1, upload-2) and is separate from the name shown on Telegram, so the same document
    // name can be posted more than once without overwriting an earlier upload.
    mtproto::Message post(const std::string& chat, const std::string& name, const std::string& caption = {})
    {
        const auto path = root / ("upload-" + std::to_string(++m_files));
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before post_file is handed the path.
        std::ofstream(path) << "encrypted bytes " << name;
        mtproto::sim::PostFileSpec spec;
        spec.chat = chat;
        spec.path = path;
        spec.as = kMe;
        spec.caption = caption;
        spec.document = true;
        spec.name = name;
        return must(sim->admin().post_file(spec));
    }

    // Returns void because ASSERT_TRUE returns from the function it stands in. A failure here is
    // recorded against the test but ends only this helper, not the caller.
    void post_photo(const std::string& chat)
    {
        const auto path = root / "picture.jpg";
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(40, 120, 200));
        ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
        ASSERT_TRUE(sim->admin().post_photo({chat, path, kMe, ""}).ok());
    }

    // Reads the first column of the first row as text, so counts are compared with strings such as
    // "2". A missing row and an SQL NULL both give "<null>", which keeps them apart from an empty
    // string. Every call opens its own connection and therefore sees only what the operations have
    // committed.
    [[nodiscard]] std::string scalar(const std::string& sql) const
    {
        SQLite::Database conn(db.string());
        conn.setBusyTimeout(10000); // the pool may be writing
        SQLite::Statement q(conn, sql);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return "<null>";
        return q.getColumn(0).getString();
    }

    // Counts what the account `as` sees in the chat. The query stops at 100 messages, so a test
    // that posts more than that would get a wrong count. Callers compare two counts instead of
    // expecting a fixed one.
    [[nodiscard]] std::size_t count_messages(const std::string& chat, const std::string& as)
    {
        mtproto::sim::MessagesQuery query;
        query.limit = 100;
        return must(sim->admin().messages(chat, as, query)).messages.size();
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. db needs root, and runner needs pool. root comes first so that the directory
    // outlasts everything that has files open in it. sim and me are destroyed before pool, which
    // is why the destructor has to stop the pool itself.
    TempDataRoot root;
    fs::path db = root / "database.db";
    WorkerPool pool{2};
    WorkerPoolRunner runner{pool};
    std::unique_ptr<SimTelegram> sim;
    std::shared_ptr<mtproto::Client> me;
    std::string film, serie, backups;

private:
    int m_files = 0;
};

TEST_F(TvAdminTelegram, ChannelIdsBecomePeerIds)
{
    struct Case
    {
        const char* text;
        std::int64_t peer; // 0: fails
        const char* error;
    };

    // A bare ten-digit id gets the channel prefix: 1234567890 becomes -1001234567890. Ids that are
    // already negative pass unchanged, as does the short 1234567, and blanks around the text are
    // trimmed. Blank text gets the same error as empty text, not the one for non-numeric ids.
    const Case cases[] = {
        {"1234567890", -1001234567890, ""},
        {" -1001234567890 ", -1001234567890, ""},
        {"-4242", -4242, ""},
        {"1234567", 1234567, ""},
        {"", 0, "Canale Telegram non configurato."},
        {"   ", 0, "Canale Telegram non configurato."},
        {"abc", 0, "Id canale non numerico: abc"},
    };
    for (const auto& c : cases) {
        const auto got = tv::telegram_entity(c.text);
        if (c.peer != 0) {
            ASSERT_TRUE(got.ok()) << c.text;
            EXPECT_EQ(*got, c.peer) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST_F(TvAdminTelegram, BackupScanRegistersOnlyEncryptedDocuments)
{
    post(backups, "backup_a1b2c3d4e5f6.enc", "user_uuid: u1");
    post(backups, "backup_a1b2c3d4e5f7.ENC", "user_uuid: u1");
    post(backups, "archive.zip");
    post_photo(backups);
    ASSERT_TRUE(sim->admin().post_text(backups, "ciao", kMe).ok());
    // Of the five messages only the two documents ending in .enc count, whatever the case of the
    // extension. The zip, the photo and the text are passed over.
    EXPECT_EQ(sim->run(tv::scan_backup_channel(ctx(), backups, 0)), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups"), "2");
    // The inner query sorts by file name, so the f6 file comes first and the f7 file second. The
    // result "1,0" means that the upper-case .ENC file is registered as a backup but not marked as
    // validly encrypted.
    EXPECT_EQ(scalar("SELECT group_concat(valid_encryption, ',') FROM (SELECT valid_encryption FROM "
                     "tv_user_backups ORDER BY file_name)"),
              "1,0");
    EXPECT_NE(scalar("SELECT value FROM tv_admin_settings WHERE key = 'last_backup_check'"), "0");
    // The message date in UTC with its offset.
    EXPECT_TRUE(scalar("SELECT created_at FROM tv_user_backups LIMIT 1").ends_with("+00:00"));
}

TEST_F(TvAdminTelegram, RealStateSyncCountsBackupsUnknownMediaAndSyncsASharedChannelOnce)
{
    // Both settings name the same channel. Together with film from the library that makes three
    // references to two channels, so a sync that did not merge them would report 3 channels
    // instead of 2.
    must(store::set_setting(db, "master_channel_id", backups));
    must(store::set_setting(db, "backup_channel_id", backups));
    must(store::update_library_channel_title(db, film));
    post(backups, "backup_a1b2c3d4e5f6.enc", "user_uuid: u1");
    post(backups, "archive.zip");
    post_photo(backups);
    ASSERT_TRUE(sim->admin().post_text(backups, "ciao", kMe).ok());
    ASSERT_TRUE(sim->admin().member_add(film, kAnna).ok());
    const auto totals = sim->run(tv::sync_real_state(ctx()));
    EXPECT_EQ(totals.channels, 2);
    EXPECT_EQ(totals.backups, 1);
    // The zip and the photo are the unknown media. The text message carries no media and is not
    // counted, and the .enc document is already counted as a backup.
    EXPECT_EQ(totals.unknown, 2);
    EXPECT_EQ(totals.users, 3); // me in both channels, anna in Film
    // The whole text is compared, so the order of the keys, the quotes and the zero counters are
    // all part of what the log line must keep.
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_real_state_synced'"),
              "Sync reale completata: {'channels': 2, 'users': 3, 'backups': 1, 'unknown': 2, 'missing': 0, "
              "'duplicates': 0, 'accepted_invites': 0}.");
    // Only the id of this channel was stored above, so the title must have been read from Telegram
    // during the sync.
    EXPECT_EQ(scalar("SELECT title FROM tv_library_channels WHERE channel_id = '" + backups + "'"), "Backup");
    // Anna was added directly in the simulator and never invited, so membership alone is enough
    // for the sync to record "joined".
    EXPECT_EQ(scalar("SELECT p.status FROM tv_user_channel_permissions p JOIN tv_users u USING(user_uuid) "
                     "WHERE u.username = 'anna'"),
              "joined");
}

TEST_F(TvAdminTelegram, ARefusedParticipantListStillReadsTheMessagesAndCountsTheChannel)
{
    must(store::set_setting(db, "backup_channel_id", backups));
    post(backups, "backup_a1b2c3d4e5f6.enc");
    // Only one channel is configured, so this single fault hits its one participant list. The
    // messages of the same channel must still be read, which is why backups is 1 while users is 0.
    sim->faults().add(calls_of(kMe, "channels.getParticipants"),
                      mtproto::sim::Action::rpc(400, "CHAT_ADMIN_REQUIRED"));
    const auto totals = sim->run(tv::sync_real_state(ctx()));
    EXPECT_EQ(totals.channels, 1);
    EXPECT_EQ(totals.backups, 1);
    EXPECT_EQ(totals.users, 0);
    // The refusal ends up in the log and not in an exception from the sync. Only the start is
    // compared, which leaves the rest of the error text free.
    EXPECT_TRUE(
        scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_channel_participants_sync_failed'")
            .starts_with("Partecipanti non leggibili per " + backups + ": CHAT_ADMIN_REQUIRED"));
}

TEST_F(TvAdminTelegram, AMemberSyncKeepsARevocationAndALeaverKeepsJoined)
{
    ASSERT_TRUE(sim->admin().member_add(film, kAnna).ok());
    ASSERT_TRUE(sim->admin().member_add(film, kCarla).ok());
    EXPECT_EQ(sim->run(tv::sync_channel_members(ctx(), film)), 3);
    // The simulator assigns the Telegram ids, so Anna's is asked for at run time and turned into
    // text, the form the store searches by.
    const auto anna =
        must(store::find_user_by_telegram_id(db, std::to_string(sim->admin().show_user(kAnna).value().id)));
    ASSERT_TRUE(anna.has_value());
    // The display name joins first and last name. Carla has no last name, and her name must come
    // out without a trailing blank.
    EXPECT_EQ((*anna)["display_name"], "Anna Rossi");
    const std::string anna_uuid = (*anna)["user_uuid"];
    EXPECT_EQ(scalar("SELECT display_name FROM tv_users WHERE username = 'carla'"), "Carla");

    // The revocation is written to the store alone, so Anna is still a member on Telegram. The
    // second sync therefore meets a member whose stored status is "revoked"; it must keep that
    // status and log a warning instead of setting her back to "joined".
    must(store::set_permission(db, anna_uuid, film, "revoked"));
    ASSERT_TRUE(sim->admin().member_remove(film, kCarla).ok());
    (void)sim->run(tv::sync_real_state(ctx()));
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions WHERE user_uuid = '" + anna_uuid + "'"),
              "revoked");
    EXPECT_EQ(
        scalar(
            "SELECT level || ' ' || message FROM tv_admin_logs WHERE event = 'tv_permission_revoked_member'"),
        "WARNING Utente " + anna_uuid + " revocato ma ancora membro di " + film + ".");
    EXPECT_EQ(scalar("SELECT p.status FROM tv_user_channel_permissions p JOIN tv_users u USING(user_uuid) "
                     "WHERE u.username = 'carla'"),
              "joined"); // a user who left keeps what the store holds
}

TEST_F(TvAdminTelegram, NicksAreLookedUpWithoutTheirAtSigns)
{
    // Blanks and every leading at sign are removed before the lookup, so " @@anna " and "anna"
    // reach the same user.
    const auto anna = sim->run(tv::resolve_user(ctx(), " @@anna "));
    EXPECT_EQ(anna.username, "anna");
    EXPECT_EQ(anna.display_name, "Anna Rossi");
    // A UUID in its hyphenated text form has 36 characters. The next call must return the same
    // one, which shows that resolving a known user reuses the stored row.
    EXPECT_EQ(anna.user_uuid.size(), 36U);
    EXPECT_EQ(sim->run(tv::resolve_user(ctx(), "anna")).user_uuid, anna.user_uuid); // found by Telegram id
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_user_resolved' LIMIT 1"),
              "Utente Telegram risolto: @anna (" + anna.telegram_user_id + ").");
    // The exact message is checked, which EXPECT_THROW cannot do, so the exception is caught by
    // hand. ADD_FAILURE marks the case where nothing was thrown.
    try {
        (void)sim->run(tv::resolve_user(ctx(), "   "));
        ADD_FAILURE() << "a nick of blanks was looked up";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Inserisci un nick Telegram.");
    }
    tv::AdminContext none{nullptr, runner, db, sim->clock};
    EXPECT_THROW((void)sim->run(tv::resolve_user(none, "anna")), std::exception);
}

TEST_F(TvAdminTelegram, InvitesOverTwoChannelsAndOneThatDoesNotExist)
{
    // Two real channels and one that the simulator does not know. The empty title of the second
    // makes the message show the channel id in its place.
    const std::vector<tv::ChannelChoice> choices{{film, "Film"}, {serie, ""}, {"-1009999999999", "Sparito"}};
    const auto result = sim->run(tv::send_invites(ctx(), "@anna", choices));
    // total counts the channels asked for, links the invite links created, and sent_links those
    // that reached the user. One bad channel lowers the first two figures but does not stop the
    // others.
    EXPECT_EQ(result.sent_links, 2);
    EXPECT_EQ(result.links, 2);
    EXPECT_EQ(result.total, 3);
    mtproto::sim::MessagesQuery query;
    // The chat is read as Anna, the recipient, with kMe's username as the peer. Exactly one
    // message must be there, holding both links.
    const auto chat = must(sim->admin().messages("@me_admin", kAnna, query)).messages;
    ASSERT_EQ(chat.size(), 1U);
    const auto& text = chat[0].text.text;
    EXPECT_TRUE(text.starts_with("Invito di accesso alla libreria:\nFilm: https://t.me/+")) << text;
    EXPECT_NE(text.find("\n" + serie + ": https://t.me/+"), std::string::npos) << text;
    EXPECT_EQ(scalar("SELECT group_concat(status, ',') FROM (SELECT status FROM tv_invites ORDER BY id)"),
              "inviato,inviato,errore");
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT batch_uuid) FROM tv_invites"), "1");
    // The channel whose invite failed stays at "allowed", while a channel whose link was sent
    // moves on to "invited".
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions WHERE channel_id = '-1009999999999'"),
              "allowed");
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions WHERE channel_id = '" + film + "'"),
              "invited");
    // Both sent rows refer to the one private message, so there is one distinct id. Leaving out
    // empty ids makes the count 0 if none was stored.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT private_message_id) FROM tv_invites WHERE status = 'inviato' "
                     "AND private_message_id != ''"),
              "1");
}

TEST_F(TvAdminTelegram, AFailedPrivateMessageLeavesTheLinksPendingAndSendsNone)
{
    // The fault covers one call only, so a second attempt at sending would succeed and sent_links
    // would no longer be 0.
    sim->faults().add(calls_of(kMe, "messages.sendMessage"), mtproto::sim::Action::rpc(400, "PEER_FLOOD"));
    const auto result = sim->run(tv::send_invites(ctx(), "carla", {{film, "Film"}, {serie, "Serie"}}));
    EXPECT_EQ(result.sent_links, 0);
    EXPECT_EQ(result.links, 2);
    EXPECT_EQ(result.total, 2);
    // One query checks three things on the same row: the invite is still pending, the reason is
    // noted, and the link that was already created is kept. The next count shows that there are no
    // rows besides these two.
    EXPECT_EQ(
        scalar(
            "SELECT COUNT(*) FROM tv_invites WHERE status = 'pendente' "
            "AND error LIKE 'Link creato ma DM fallito: PEER_FLOOD%' AND invite_link LIKE 'https://t.me/+%'"),
        "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_invites"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_invite_private_send_failed'"),
              "1");
}

TEST_F(TvAdminTelegram, WhenEveryExportFailsNoMessageGoesOut)
{
    // The fault has to hit the export for each channel, hence -1 in place of the default single
    // call.
    sim->faults().add(calls_of(kMe, "messages.exportChatInvite", -1),
                      mtproto::sim::Action::rpc(400, "CHAT_ADMIN_REQUIRED"));
    const auto result = sim->run(tv::send_invites(ctx(), "anna", {{film, "Film"}, {serie, "Serie"}}));
    EXPECT_EQ(result.sent_links, 0);
    EXPECT_EQ(result.links, 0);
    EXPECT_EQ(result.total, 2);
    // sent_links is also 0 when a message is tried and refused, so the simulator's call log is
    // needed to show that no send was attempted.
    EXPECT_EQ(sim->calls().count("messages.sendMessage"), 0);
    EXPECT_EQ(scalar("SELECT group_concat(status, ',') FROM tv_invites"), "errore,errore");
    try {
        (void)sim->run(tv::send_invites(ctx(), "anna", {}));
        ADD_FAILURE() << "an empty channel list was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Seleziona almeno un canale.");
    }
}

TEST_F(TvAdminTelegram, RevokingAnInviteRevokesItsLinkOnTelegram)
{
    (void)sim->run(tv::send_invites(ctx(), "anna", {{film, "Film"}}));
    // Only one invite exists at this point, so the queries need no WHERE. After the second invite
    // below, rows are picked by channel or by invite id.
    const std::string invite = scalar("SELECT invite_uuid FROM tv_invites");
    const std::string link = scalar("SELECT invite_link FROM tv_invites");
    const auto revoked = sim->run(tv::revoke_invite_link(ctx(), invite));
    EXPECT_TRUE(revoked.link_revoked);
    {
        // This opens the simulator's own database, not the admin store, to confirm that the link
        // was revoked on the Telegram side too. The inner block closes the connection before the
        // test goes on.
        SQLite::Database telegram((sim->dir() / "store" / "sim.db").string());
        SQLite::Statement q(telegram, "SELECT revoked FROM invites WHERE link = ?");
        q.bind(1, link);
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getInt(), 1);
    }
    EXPECT_EQ(scalar("SELECT status FROM tv_invites"), "revocato");
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions"), "revoked");

    // Without a client only the store changes, and the answer says the link still works.
    (void)sim->run(tv::send_invites(ctx(), "anna", {{serie, "Serie"}}));
    const std::string second =
        scalar("SELECT invite_uuid FROM tv_invites WHERE channel_id = '" + serie + "'");
    tv::AdminContext none{nullptr, runner, db, sim->clock};
    const auto local = sim->run(tv::revoke_invite_link(none, second));
    EXPECT_FALSE(local.link_revoked);
    EXPECT_EQ(local.message, "Invito revocato nel database. Se necessario revoca anche il link da Telegram.");
    EXPECT_EQ(scalar("SELECT status FROM tv_invites WHERE invite_uuid = '" + second + "'"), "revocato");
}

TEST_F(TvAdminTelegram, CleanupDeletesTheOldestOnTelegramAndWithoutAClientMarksNothing)
{
    for (int i = 0; i < 7; ++i) {
        const auto m = post(backups, "backup_a1b2c3d4e5f" + std::to_string(i) + ".enc", "user_uuid: u1");
        // Rows are registered directly, with the real message ids but with dates one day apart.
        // Age then follows i and not the time of posting, so i = 0 and i = 1 are the oldest.
        must(store::register_backup_from_message(db,
                                                 backups,
                                                 std::to_string(m.id),
                                                 "backup_a1b2c3d4e5f" + std::to_string(i) + ".enc",
                                                 10,
                                                 "user_uuid: u1",
                                                 "2026-01-0" + std::to_string(i + 1) + " 10:00:00"));
    }
    const auto before = count_messages(backups, kMe);
    // Keeping 5 of 7 leaves 2 to remove. Without a client they cannot be deleted on Telegram, so
    // they are returned as stale and the store does not mark them deleted.
    const auto none = must(tv::cleanup_backups(db, 5, nullptr, nullptr, sim->clock));
    EXPECT_EQ(none.deleted_count, 0);
    EXPECT_EQ(none.stale.size(), 2U);
    EXPECT_EQ(count_messages(backups, kMe), before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups WHERE status = 'deleted'"), "0");

    // The deletions themselves: each gone message is one row marked.
    for (const auto& row : none.stale)
        EXPECT_TRUE(sim->run(tv::delete_backup_message(me, backups, row["message_id"].get<std::string>())));
    EXPECT_EQ(count_messages(backups, kMe), before - 2);
}

TEST_F(TvAdminTelegram, ASyncPastItsBoundTimesOutWhileItGoesOnWriting)
{
    // A client that waits as long as the server holds an answer, so only the caller's bound ends the wait.
    auto options = sim->options();
    // Three waits are nested here: the caller's bound is shorter than the 1000 s delay on the
    // server, which is shorter than these 2000 s. Were the request timeout shorter than the delay,
    // the sync would get an error in place of the late answer.
    options.request_timeout = 2000s;
    // A second client on the same account, opened from the session of the first, because the
    // timeout is set when a client is created.
    auto patient = sim->factory()->user_client(sim->ioc.get_executor(), me->session_string(), options);
    sim->run(patient->connect());
    (void)sim->run(patient->get_entity(mtproto::PeerRef(static_cast<mtproto::PeerId>(std::stoll(film)))));
    must(store::update_library_channel_title(db, film));
    sim->faults().add(calls_of(kMe, "channels.getParticipants"),
                      mtproto::sim::Action::delay(std::chrono::milliseconds(1000s)));
    tv::AdminContext slow{patient, runner, db, sim->clock};
    const auto start = sim->clock.steady_now();
    const auto wait = [&]() -> mtproto::Task<std::optional<Error>> {
        // bounded() gives back a Result, which the lambda turns into an optional error: nullopt
        // means that the sync finished in time.
        auto done = co_await tv::bounded(sim->clock, tv::kRealStateBound, tv::sync_real_state(slow));
        if (done.ok())
            co_return std::nullopt;
        co_return done.error();
    };
    const auto waited = sim->run(wait());
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->code, ErrorCode::timeout);
    // Exact equality is possible because sim->clock is simulated and moves only as far as the next
    // wait.
    EXPECT_EQ(sim->clock.steady_now() - start, std::chrono::steady_clock::duration(tv::kRealStateBound));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_real_state_synced'"), "0");

    // The coroutine was not cancelled: past the delay it finishes and writes its totals.
    const auto later = [](Clock& clock) -> mtproto::Task<void> {
        co_await clock.sleep_for(10s);
    };
    // Its last write runs on the pool: past the delay, give it real time too.
    for (int i = 0;
         i < 2000 && scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_real_state_synced'") == "0";
         ++i) {
        // Each round moves the simulated clock by 10 s, so about a hundred rounds pass the delay.
        // The remaining rounds sleep 10 ms of real time each, which bounds the wait for the pool
        // at roughly 20 s if the log line never appears.
        sim->run(later(sim->clock));
        if (sim->clock.steady_now() - start > std::chrono::steady_clock::duration(1000s))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(sim->clock.steady_now() - start, std::chrono::steady_clock::duration(1000s));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_real_state_synced'"), "1");
    // Film has one member, kMe, so one permission row shows that the late participant list was
    // still stored after the caller had given up.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_channel_permissions WHERE channel_id = '" + film + "'"),
              "1");
}

} // namespace
} // namespace qv::test
