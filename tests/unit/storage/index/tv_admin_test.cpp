/*
 * Tests the store behind the TV panel: settings, users, backups found in channels, invites,
 * permissions, channels, logs, and the format of backup names and captions. Each store test starts
 * with a path to a database that does not exist yet, and the first operation creates the schema.
 * Operations go through the library, and their effect is mostly read back with separate SQL
 * connections, so what is checked has been committed. Many operations also write a log row, which
 * the tests compare word for word. The format tests at the end need no database.
 */
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "storage/index/tv_admin.h"
#include "storage/index/tv_backup_format.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"

namespace qv::storage::index::tv_admin {
namespace {

namespace fs = std::filesystem;

// Unwraps a result or throws its message, which GoogleTest reports as a failure of the running
// test. A void result has no value to move out, hence the compile-time branch.
template <class T> T must(Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

InviteRequest invite(const std::string& user, const std::string& channel)
{
    InviteRequest request;
    request.user_uuid = user;
    request.channel_id = channel;
    return request;
}

class TvAdminStore : public ::testing::Test
{
protected:
    // Opens its own connection at each call and so sees only committed data. A query without a row
    // and a NULL value both give "<null>", which no test can therefore tell apart.
    [[nodiscard]] std::string scalar(const std::string& sql) const
    {
        SQLite::Database conn(db.string());
        SQLite::Statement q(conn, sql);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return "<null>";
        return q.getColumn(0).getString();
    }

    void exec(const std::string& sql) const
    {
        // Opened without the create flag, so the database must already exist when this runs.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec(sql);
    }

    /// A backup of `user` at `message`, created at "2026-01-0<day> 10:00:00".
    void backup(const std::string& user, int message, int day, const std::string& channel = "-1001234567890")
    {
        // Adding 10 keeps the suffix at two digits for messages 1 to 89, which gives the 12
        // hexadecimal characters of a conforming name: message 1 becomes backup_aaaabbbbcc11.enc.
        const std::string name = "backup_aaaabbbbcc" + std::to_string(10 + message) + ".enc";
        must(register_backup_from_message(db,
                                          channel,
                                          std::to_string(message),
                                          name,
                                          100,
                                          "user_uuid: " + user + "\nbackup_uuid: b" + std::to_string(message),
                                          "2026-01-" + std::string(day < 10 ? "0" : "") +
                                              std::to_string(day) + " 10:00:00"));
    }

    // The channel is not part of the query, so message numbers have to be unique within a test.
    [[nodiscard]] std::string status_of(int message) const
    {
        return scalar("SELECT status FROM tv_user_backups WHERE message_id = '" + std::to_string(message) +
                      "'");
    }

    qv::test::TempDataRoot root;
    fs::path db = root / "database.db";
};

TEST_F(TvAdminStore, AnyOperationMakesTheSchemaAndAgainChangesNothing)
{
    // An index that has never seen the store: its own table stays, the eight appear with their defaults.
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        conn.exec("CREATE TABLE files (id INTEGER PRIMARY KEY, channel_id TEXT, status TEXT)");
    }
    // Even a read creates the tables and their defaults when they are missing.
    EXPECT_EQ(must(get_setting(db, "check_interval_hours")), "6");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'tv_%'"), "8");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_tv_%'"),
              "3");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_settings"), "5");
    const auto settings = must(all_settings(db));
    EXPECT_EQ(settings["max_backups_per_user"], "5");
    EXPECT_EQ(settings["last_backup_check"], "0");
    EXPECT_EQ(settings["master_channel_id"], "");

    // A changed value has to survive repeated initialisation, so defaults may only be inserted
    // where the key is absent.
    must(set_setting(db, "check_interval_hours", "12"));
    must(init_tv_admin_db(db));
    must(init_tv_admin_db(db));
    EXPECT_EQ(must(get_setting(db, "check_interval_hours")), "12");
    EXPECT_EQ(must(get_setting(db, "no_such_key", "fallback")), "fallback");
    // An absent value is stored as empty text, not as NULL.
    must(set_setting(db, "backup_channel_id", std::nullopt));
    EXPECT_EQ(scalar("SELECT value FROM tv_admin_settings WHERE key = 'backup_channel_id'"), "");
    // display_name stands last, added by the column check.
    EXPECT_EQ(scalar("SELECT name FROM pragma_table_info('tv_users') ORDER BY cid DESC LIMIT 1"),
              "display_name");
}

TEST_F(TvAdminStore, ASchemaDroppedBehindTheMemoComesBackOnTheNextFile)
{
    must(init_tv_admin_db(db));
    fs::remove(db);
    // The write-ahead files go as well; otherwise SQLite could find the old log beside a new
    // database of the same name.
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    // A new file at the same path is another inode: the memo does not skip its schema.
    EXPECT_EQ(must(get_setting(db, "max_backups_per_user")), "5");
}

TEST_F(TvAdminStore, UserUpsertKeepsWhatIsNotGiven)
{
    UserFields anna;
    anna.username = "anna";
    anna.phone = "+391111";
    const auto uuid = must(upsert_user(db, anna));
    EXPECT_EQ(uuid.size(), 36U);
    // Position 14 of the 36 characters is the version digit, so this is a version 4 UUID.
    EXPECT_EQ(uuid[14], '4');

    UserFields same;
    // The blanks around the identifier have to be trimmed, or the upsert would not find Anna's
    // row.
    same.user_uuid = "  " + uuid + " ";
    // The old timestamp makes the refresh visible, because two upserts within the same second
    // could not be told apart. The note is written directly to show that the upsert leaves it
    // alone.
    exec("UPDATE tv_users SET updated_at = '2000-01-01 00:00:00', notes = 'n'");
    EXPECT_EQ(must(upsert_user(db, same)), uuid);
    const auto row = *must(find_user_by_uuid(db, uuid));
    EXPECT_EQ(row["username"], "anna");
    EXPECT_EQ(row["phone"], "+391111");
    EXPECT_EQ(row["notes"], "n");
    EXPECT_NE(row["updated_at"], "2000-01-01 00:00:00");

    same.username = "anna_new";
    must(upsert_user(db, same));
    EXPECT_EQ((*must(find_user_by_uuid(db, uuid)))["username"], "anna_new");
    EXPECT_FALSE(must(find_user_by_telegram_id(db, "42")).has_value());
}

TEST_F(TvAdminStore, BackupNamesDecideConformityAndIdentity)
{
    // Twelve hexadecimal characters after the lower-case prefix make the name conforming and give
    // the backup its identity.
    const auto good = *must(register_backup_from_message(db, "-100777", "5", "backup_a1b2c3d4e5f6.enc", 10));
    EXPECT_TRUE(good.valid);
    EXPECT_EQ(good.backup_uuid, "a1b2c3d4e5f6");
    EXPECT_EQ(good.user_uuid, "a1b2c3d4e5f6"); // no user key: the backup's identity

    // Fourteen digits are enough to identify the backup but not to conform, so it is stored as not
    // valid.
    const auto digits = *must(register_backup_from_message(db, "-100777", "6", "backup_12345678901234.enc"));
    EXPECT_FALSE(digits.valid);
    EXPECT_EQ(digits.backup_uuid, "12345678901234");

    // With a capital B the name gives no identity, so the caption's backup_uuid is used. The
    // backup is still stored, and logged as a warning.
    const auto capital = *must(
        register_backup_from_message(db, "-100777", "7", "Backup_a1b2c3d4e5f6.enc", 0, "backup_uuid: cap-1"));
    EXPECT_FALSE(capital.valid);
    EXPECT_EQ(capital.backup_uuid, "cap-1");

    // Another extension means the file is no backup: the call succeeds without a record and adds
    // no row, which leaves the three above.
    EXPECT_FALSE(
        must(register_backup_from_message(db, "-100777", "8", "backup_a1b2c3d4e5f6.zip")).has_value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups"), "3");
    EXPECT_EQ(scalar("SELECT valid_encryption FROM tv_user_backups WHERE message_id = '5'"), "1");
    EXPECT_EQ(scalar("SELECT level FROM tv_admin_logs WHERE instr(message, 'Backup_a1b2') > 0"), "WARNING");
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE payload_json LIKE '%\"message_id\": \"5\"%'"),
              "Backup valido rilevato per utente a1b2c3d4e5f6: backup_a1b2c3d4e5f6.enc");
}

TEST_F(TvAdminStore, RegisteringTheSameMessageAgainRefreshesOneRow)
{
    must(register_backup_from_message(
        db, "-100777", "5", "backup_a1b2c3d4e5f6.enc", 10, "user: first", "2026-01-01"));
    // Puts the row into the state a scan leaves behind when the message is gone, with an old
    // detection time, so the next call has something to repair.
    exec("UPDATE tv_user_backups SET status = 'missing_on_channel', detected_at = '2000-01-01 00:00:00'");
    must(register_backup_from_message(
        db, "-100777", "5", "backup_a1b2c3d4e5f6.enc", 20, "user: second", "2026-02-02"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups"), "1");
    // Seeing the message again makes the row active and takes the new size and user, but the
    // creation date stays that of the first registration.
    EXPECT_EQ(scalar("SELECT status || ' ' || size_bytes || ' ' || user_uuid || ' ' || created_at "
                     "FROM tv_user_backups"),
              "active 20 second 2026-01-01");
    EXPECT_NE(scalar("SELECT detected_at FROM tv_user_backups"), "2000-01-01 00:00:00");
}

TEST_F(TvAdminStore, TwoThreadsRegisteringTheSameBackupLeaveOneRow)
{
    // The schema is made beforehand, so the threads compete only over the registration itself.
    must(init_tv_admin_db(db));
    for (int round = 0; round < 5; ++round) {
        const std::string message = std::to_string(100 + round);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                // The threads only count failures and the main thread asserts after the join. The
                // lambda holds references to `message` and `failures`, so both threads must be
                // joined before the round ends.
                if (!register_backup_from_message(db, "-100777", message, "backup_a1b2c3d4e5f6.enc").ok())
                    ++failures;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        // One row means the second thread has updated what the first inserted, whichever came
        // first.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups WHERE message_id = '" + message + "'"), "1");
    }
}

TEST_F(TvAdminStore, ScanResultMarksOnlyTheWindowAndCountsDuplicates)
{
    // An empty or blank list of seen messages spans no range, so nothing may be marked as missing.
    EXPECT_EQ(must(mark_backups_scan_result(db, "-100777", {})).missing, 0);
    EXPECT_EQ(must(mark_backups_scan_result(db, "-100777", {" ", ""})).missing, 0);
    must(register_backup_from_message(db, "-100777", "119", "backup_aaaaaaaaaaaa.enc"));
    must(register_backup_from_message(db, "-100777", "150", "backup_bbbbbbbbbbbb.enc"));
    must(register_backup_from_message(db, "-100777", "160", "backup_cccccccccccc.enc", 0, "user_uuid: u1"));
    // Same backup and same user as message 160, so this second copy is the one duplicate counted
    // below.
    must(register_backup_from_message(db, "-100777", "161", "backup_cccccccccccc.enc", 0, "user_uuid: u1"));
    std::vector<std::string> seen;
    // The scan covers 120 to 170 with 150 left out. Message 119 lies before the smallest id seen
    // and stays active, while 150 lies inside the range and is marked missing.
    for (int id = 120; id <= 170; ++id)
        if (id != 150)
            seen.push_back(std::to_string(id));
    const auto result = must(mark_backups_scan_result(db, "-100777", seen));
    EXPECT_EQ(result.missing, 1);
    EXPECT_EQ(result.duplicates, 1);
    EXPECT_EQ(status_of(119), "active");
    EXPECT_EQ(status_of(150), "missing_on_channel");
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_backup_missing_on_channel'"),
              "Backup non trovato nel canale: backup_bbbbbbbbbbbb.enc msg=150");
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_backup_duplicates'"),
              "Backup duplicati rilevati nel canale -100777: 1.");
}

TEST_F(TvAdminStore, CleanupOffersTheOldestAndTheLimitIsClamped)
{
    for (int m = 1; m <= 7; ++m)
        backup("u1", m, m);
    std::vector<std::string> offered;
    // Returning true tells the cleanup that the message is gone, and only then is the row marked
    // as deleted.
    const auto five =
        must(cleanup_old_backups(db, 5, [&](const std::string& channel, const std::string& message) {
            EXPECT_EQ(channel, "-1001234567890");
            offered.push_back(message);
            return true;
        }));
    // Messages 3 to 7 are the five newest and stay. The two beyond the limit are offered from the
    // newer to the older.
    EXPECT_EQ(offered, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(five.deleted_count, 2);
    EXPECT_EQ(five.deleted[0]["status"], "active"); // as read before the change
    EXPECT_EQ(status_of(1), "deleted");
    EXPECT_EQ(status_of(3), "active");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_backup_deleted_over_limit'"), "2");

    const auto yes = [](const std::string&, const std::string&) {
        return true;
    };
    // A limit of 0 means the default of 5. Five active rows are left after the first run, so this
    // one deletes nothing.
    EXPECT_EQ(must(cleanup_old_backups(db, 0, yes)).max_per_user, 5);
    EXPECT_EQ(must(cleanup_old_backups(db, 0, yes)).deleted_count, 0);
    // A negative limit is raised to 1: of the five rows left, four go and the newest, message 7,
    // stays.
    const auto one = must(cleanup_old_backups(db, -2, yes));
    EXPECT_EQ(one.max_per_user, 1);
    EXPECT_EQ(one.deleted_count, 4);
    EXPECT_EQ(status_of(7), "active");
}

TEST_F(TvAdminStore, ACallbackSayingNoKeepsTheRowAndTheRunGoesOn)
{
    for (int m = 1; m <= 7; ++m)
        backup("u1", m, m);
    // The refusal for message 2 leaves its row active and lists it as stale, and message 1 is
    // still offered afterwards.
    const auto result = must(cleanup_old_backups(
        db, 5, [](const std::string&, const std::string& message) { return message != "2"; }));
    EXPECT_EQ(result.deleted_count, 1);
    EXPECT_EQ(status_of(2), "active");
    EXPECT_EQ(status_of(1), "deleted");
    ASSERT_EQ(result.stale.size(), 1U);
    EXPECT_EQ(result.stale[0]["message_id"], "2");
}

TEST_F(TvAdminStore, ACallbackFailingMidRunKeepsTheDeletionsAlreadyDone)
{
    // Five stale rows (ten backups, keep five): the callback fails at the third.
    for (int m = 1; m <= 10; ++m)
        backup("u1", m, m);
    int calls = 0;
    // The stale rows come as 5, 4, 3, 2, 1, so the third call is the one for message 3.
    const auto result = must(cleanup_old_backups(db, 5, [&](const std::string&, const std::string&) -> bool {
        if (++calls == 3)
            throw std::runtime_error("FLOOD_WAIT_30");
        return true;
    }));
    // The exception does not leave the cleanup: the result succeeds and carries its text. The
    // deletions of 5 and 4 are kept, and 2 and 1 are not tried.
    EXPECT_EQ(result.error, "FLOOD_WAIT_30");
    EXPECT_EQ(result.deleted_count, 2);
    EXPECT_EQ(status_of(5), "deleted");
    EXPECT_EQ(status_of(4), "deleted");
    EXPECT_EQ(status_of(3), "active");
    EXPECT_EQ(status_of(1), "active");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups WHERE status = 'deleted'"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_backup_deleted_over_limit'"), "2");
}

TEST_F(TvAdminStore, CleanupWithoutACallbackMarksNothingAndNamesTheStaleRows)
{
    for (int m = 1; m <= 7; ++m)
        backup("u1", m, m);
    // Without a message id there is nothing to delete in the channel. That row is skipped with a
    // log entry and does not appear among the stale ones, which leaves message 2.
    exec("UPDATE tv_user_backups SET message_id = '' WHERE message_id = '1'");
    const auto result = must(cleanup_old_backups(db, 5));
    EXPECT_EQ(result.deleted_count, 0);
    ASSERT_EQ(result.stale.size(), 1U);
    EXPECT_EQ(result.stale[0]["message_id"], "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_backups WHERE status = 'deleted'"), "0");
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_backup_cleanup_skip'"),
              "Backup non eliminato per associazione incompleta: id=1");
}

TEST_F(TvAdminStore, InvitesAcceptedOnlyFromOpenStates)
{
    const auto user = must(upsert_user(db, UserFields{}));
    must(set_permission(db, user, "-100777", "joined"));
    std::vector<std::string> invites;
    // Four invites for the same user and channel, one per status, so that the joined permission
    // applies to all of them and only the status makes the difference.
    for (const char* status : {"inviato", "errore", "revocato", "pendente"}) {
        InviteRequest request;
        request.user_uuid = user;
        request.channel_id = "-100777";
        const auto made = must(create_invite_record(db, request));
        invites.push_back(made["invite_uuid"]);
        must(update_invite_status(db, made["invite_uuid"], status));
    }
    EXPECT_EQ(must(mark_invites_accepted_from_permissions(db)), 2);
    EXPECT_EQ(scalar("SELECT group_concat(status, ',') FROM (SELECT status FROM tv_invites ORDER BY id)"),
              "accettato,errore,revocato,accettato");
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'tv_invites_accepted'"),
              "Inviti segnati come accettati: 2.");
    // The accepted invites are no longer open, so a second run finds nothing to change.
    EXPECT_EQ(must(mark_invites_accepted_from_permissions(db)), 0);
}

TEST_F(TvAdminStore, InviteStatusStampsAndKeepsItsError)
{
    const auto request = invite(must(upsert_user(db, UserFields{})), "-100777");
    EXPECT_FALSE(create_invite_record(db, invite("nobody", "-100777")).ok()); // the foreign key
    const auto made = must(create_invite_record(db, request));
    const std::string id = made["invite_uuid"];
    // No title was given, so the channel id takes its place, and a new invite starts as creato.
    EXPECT_EQ(scalar("SELECT channel_title || '|' || status FROM tv_invites"), "-100777|creato");
    must(update_invite_status(db, id, "pendente", "https://t.me/+x", "", "boom"));
    // Empty arguments keep what is stored: the link and even the error "boom" from the call before
    // remain, while the message id is added and the sending time is set.
    must(update_invite_status(db, id, "inviato", "", "77"));
    EXPECT_EQ(
        scalar("SELECT invite_link || '|' || private_message_id || '|' || error || '|' || (sent_at != '') "
               "FROM tv_invites"),
        "https://t.me/+x|77|boom|1");
    // Revoking sets its own timestamp and is logged as a warning.
    must(update_invite_status(db, id, "revocato"));
    EXPECT_NE(scalar("SELECT revoked_at FROM tv_invites"), "<null>");
    EXPECT_EQ(scalar("SELECT level FROM tv_admin_logs WHERE message = 'Invito " + id + " -> revocato.'"),
              "WARNING");
    must(update_invite_status(db, "unknown", "inviato")); // changes nothing, still logged
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE message = 'Invito unknown -> inviato.'"), "1");
}

TEST_F(TvAdminStore, PermissionsStampRevocationAndKeepTheirLink)
{
    must(set_permission(db, "u1", "-100777", "invited", "https://t.me/+a"));
    // No link is passed, so the one from the invitation stays in the row next to the revocation
    // time.
    must(set_permission(db, "u1", "-100777", "revoked"));
    EXPECT_EQ(scalar("SELECT status || '|' || invite_link || '|' || (revoked_at != '') FROM "
                     "tv_user_channel_permissions"),
              "revoked|https://t.me/+a|1");
    // An unknown status is an error and must leave the existing row as it was.
    EXPECT_FALSE(set_permission(db, "u1", "-100777", "owner").ok());
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions"), "revoked");
    // No test step created u1: setting the permission has made the user.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_users"), "1");
    must(ban_user(db, "u1", "spam"));
    EXPECT_EQ(scalar("SELECT status FROM tv_users"), "banned");
    EXPECT_EQ(must(list_users(db))[0]["banned"], 1);
    // The last argument lifts the ban, which sets the user's status back to active and is logged
    // at INFO.
    must(ban_user(db, "u1", "", false));
    EXPECT_EQ(scalar("SELECT status FROM tv_users"), "active");
    EXPECT_EQ(scalar("SELECT level FROM tv_admin_logs WHERE message = 'Utente u1 sbloccato.'"), "INFO");
}

TEST_F(TvAdminStore, ComparisonLabels)
{
    must(set_permission(db, "joined_and_invited", "-100777", "joined"));
    // An open invite for a second channel outweighs the joined permission on the first, so this
    // user is labelled "invitato".
    must(create_invite_record(db, invite("joined_and_invited", "-100888")));
    // Registering the backup brings this user into the comparison without any permission, which
    // the label "nel DB ma non nel canale" expresses.
    must(register_backup_from_message(
        db, "-100999", "1", "backup_aaaaaaaaaaaa.enc", 0, "user_uuid: only_backups"));
    must(set_permission(db, "synced", "-100777", "joined"));
    std::map<std::string, std::pair<std::string, std::string>> states;
    for (const auto& row : must(list_user_comparison(db)))
        states[row["user_uuid"]] = {row["sync_state"], row["master_state"]};
    EXPECT_EQ(states["joined_and_invited"].first, "invitato");
    EXPECT_EQ(states["only_backups"].first, "nel DB ma non nel canale");
    EXPECT_EQ(states["synced"].first, "sincronizzato");
    // The master channel is still empty, as set by the defaults, so no user can have access to it.
    for (const auto& [user, state] : states)
        EXPECT_EQ(state.second, "senza accesso master") << user;
    must(set_setting(db, "master_channel_id", "-100777"));
    for (const auto& row : must(list_user_comparison(db)))
        if (row["user_uuid"] == "synced") {
            EXPECT_EQ(row["master_state"], "master ok");
        }
}

TEST_F(TvAdminStore, ChannelsFromTheIndexAndTheirLabels)
{
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // For -100111 the active file and the one without a status count, the deleted one does
        // not: 2 files. Blank and NULL channels are ignored, and -100333 is known through a folder
        // alone, so it has 0 files.
        conn.exec("CREATE TABLE files (id INTEGER PRIMARY KEY, channel_id TEXT, status TEXT);"
                  "CREATE TABLE folders (id INTEGER PRIMARY KEY, channel_id TEXT);"
                  "INSERT INTO files(channel_id, status) VALUES ('-100111', 'active'), ('-100111', NULL), "
                  "('-100111', 'deleted'), ('-100222', 'active'), (' ', 'active'), (NULL, 'active');"
                  "INSERT INTO folders(channel_id) VALUES ('-100333'), ('-100111');");
    }
    const auto channels = must(detect_library_channels(db));
    ASSERT_EQ(channels.size(), 3U);
    EXPECT_EQ(channels[0]["channel_id"], "-100111");
    EXPECT_EQ(channels[0]["file_count"], 2);
    EXPECT_EQ(channels[0]["folder_count"], 1);
    EXPECT_EQ(channels[2]["channel_id"], "-100333");
    EXPECT_EQ(channel_label(channels[2]), "-100333  -  0 file");
    EXPECT_EQ(scalar("SELECT message FROM tv_admin_logs WHERE event = 'library_channels_detected'"),
              "Rilevati 3 canali libreria.");

    must(update_library_channel_title(db, "-100111", "Film", "@filmvault"));
    // Empty values must not erase the title and name just set, and a blank channel id on the next
    // line is accepted without effect.
    must(update_library_channel_title(db, "-100111", "", ""));
    must(update_library_channel_title(db, "  ", "x"));
    // A second detection refreshes the counts but has to keep the title and name given in between.
    const auto again = must(detect_library_channels(db));
    EXPECT_EQ(channel_label(again[0]), "Film  -  @filmvault  -  -100111  -  2 file");
    EXPECT_EQ(again[0]["source"], "files");
    // A channel the index does not know gets a row of its own, with the id as title and "telegram"
    // as source instead of "files".
    must(update_library_channel_title(db, "-100444", "", ""));
    EXPECT_EQ(scalar("SELECT title || '|' || source FROM tv_library_channels WHERE channel_id = '-100444'"),
              "-100444|telegram");
}

TEST_F(TvAdminStore, DisplayNames)
{
    const std::string uuid = "0123456789ab-cdef-4123-8123-456789abcdef";

    struct Case
    {
        Record user;
        std::string want;
    };

    // The first field that is not empty wins, in the order display name, username, phone, Telegram
    // id, identifier. A username that already has its @ gets no second one. A long identifier is
    // cut to 8 characters and dots, while "short-id" has just 8 and stays whole.
    const Case cases[] = {
        {{{"display_name", "Anna"}, {"username", "anna"}}, "Anna"},
        {{{"display_name", ""}, {"username", "@anna"}}, "@anna"},
        {{{"phone", "+3912"}, {"telegram_user_id", "42"}}, "+3912"},
        {{{"telegram_user_id", "42"}, {"user_uuid", uuid}}, "Telegram 42"},
        {{{"user_uuid", uuid}}, "01234567..."},
        {{{"user_uuid", "short-id"}}, "short-id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_display_name(c.user), c.want) << c.user.dump();
}

TEST_F(TvAdminStore, LogRowsAndTheLogger)
{
    qv::test::LogCapture capture(kLoggerName);
    must(log_event(db, "WARNING", "tv_test", "città", Record{{"b", 1}, {"a", "è"}}));
    // A level the logger does not know is written at info. No payload is given, so the row stores
    // an empty object.
    must(log_event(db, "NOTICE", "tv_other", "plain"));
    // A limit of 1 returns the latest entry, so the list starts with the newest.
    const auto logs = must(list_logs(db, 1));
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0]["event"], "tv_other");
    EXPECT_EQ(logs[0]["payload_json"], "{}");
    // Keys keep the order in which they were given, b before a, and accented letters are stored as
    // they are instead of as escapes.
    EXPECT_EQ(scalar("SELECT payload_json FROM tv_admin_logs WHERE event = 'tv_test'"),
              "{\"b\": 1, \"a\": \"è\"}");
    EXPECT_EQ(capture.messages_at("warning"), (std::vector<std::string>{"tv_test: città"}));
    EXPECT_EQ(capture.messages_at("info"), (std::vector<std::string>{"tv_other: plain"}));
}

// ---- the backup format ----

TEST(TvBackupFormat, Names)
{
    struct Case
    {
        const char* name;
        bool backup, conforming;
        const char* identity; // "" for none
    };

    // Three questions of rising strictness. Any .enc name with the prefix is a backup, whatever
    // its case. An identity needs the exact lower-case form, so 11 characters or a "g" give none.
    // Conforming is stricter still: fourteen digits give an identity but do not conform.
    const Case cases[] = {
        {"backup_a1b2c3d4e5f6.enc", true, true, "a1b2c3d4e5f6"},
        {"backup_0f3e9a1c-77b2-4d10-9e5f-0a1b2c3d4e5f.enc",
         true,
         true,
         "0f3e9a1c-77b2-4d10-9e5f-0a1b2c3d4e5f"},
        {"backup_12345678901234.enc", true, false, "12345678901234"},
        {"backup_a1b2c3d4e5f.enc", true, false, ""},
        {"Backup_a1b2c3d4e5f6.enc", true, false, ""},
        {"backup_a1b2c3d4e5f6.ENC", true, false, ""},
        {"backup_a1b2c3d4e5g6.enc", true, false, ""},
        {"backup_a1b2c3d4e5f6.zip", false, false, ""},
        {"photo.jpg", false, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_backup_file_name(c.name), c.backup) << c.name;
        EXPECT_EQ(is_conforming_backup_name(c.name), c.conforming) << c.name;
        EXPECT_EQ(backup_uuid_from_name(c.name).value_or(""), c.identity) << c.name;
    }
}

TEST(TvBackupFormat, Captions)
{
    struct Case
    {
        const char* file_name;
        const char* caption;
        const char* backup_uuid;
        const char* user_uuid;
    };

    // Keys match whole, so "username" is not taken for "user", and an empty user_uuid passes the
    // search on to the next key. Both : and = separate. When no user is named, the backup's own
    // identity is used.
    const Case cases[] = {
        {"backup_a1b2c3d4e5f6.enc", "  user_uuid   =  u-42  \nlicense_id: L", "a1b2c3d4e5f6", "u-42"},
        {"backup_a1b2c3d4e5f6.enc", "note\nUser: Anna", "a1b2c3d4e5f6", "Anna"},
        {"x.enc", "{\"backup_uuid\": \"b-1\", \"user_uuid\": \"u-1\"}", "b-1", "u-1"},
        {"backup_a1b2c3d4e5f6.enc", "username: anna", "a1b2c3d4e5f6", "a1b2c3d4e5f6"},
        {"backup_a1b2c3d4e5f6.enc", "user_uuid:   \nuser: second", "a1b2c3d4e5f6", "second"},
        {"Backup_a1b2c3d4e5f6.enc", "", "fresh", "fresh"},
    };
    for (const auto& c : cases) {
        // The function supplies an identity when neither name nor caption has one. In the last
        // case "fresh" serves for backup and user alike.
        const auto id = read_backup_identity(c.file_name, c.caption, [] { return std::string("fresh"); });
        EXPECT_EQ(id.backup_uuid, c.backup_uuid) << c.caption;
        EXPECT_EQ(id.user_uuid, c.user_uuid) << c.caption;
    }
    const auto full = read_backup_identity(
        "backup_a1b2c3d4e5f6.enc",
        "telegram_user_id: 42\nlicense_hash: LH\ndevice_hash = DH\nphone: +39\nusername: anna",
        [] { return std::string("unused"); });
    EXPECT_EQ(full.telegram_user_id, "42");
    // The caption has only license_hash and device_hash, which are accepted as other spellings and
    // fill the licence and device fields.
    EXPECT_EQ(full.license_id, "LH");
    EXPECT_EQ(full.device_id, "DH");
    EXPECT_EQ(full.phone, "+39");
    EXPECT_EQ(full.username, "anna");
    // A quoted key is read even without the braces of a JSON object around it.
    EXPECT_EQ(caption_value("\"user\" : \"x\"", "user").value_or(""), "x");
    EXPECT_FALSE(caption_value("\"User\": \"x\"", "user").has_value()); // JSON keys in exact case
}

} // namespace
} // namespace qv::storage::index::tv_admin
