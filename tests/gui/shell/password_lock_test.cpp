/*
 * Exercises the password lock of the shell: checking a stored password, the unlock loop, the reset
 * by proving ownership of the Telegram account, and the switch to a new account. A test first puts
 * settings, database and session file into the data root and queues the user's answers in the
 * prompter or a ModalScript. It then calls the lock directly or clicks a button of
 * PasswordInputDialog, and reads back the prompts, message boxes, settings and files. Telegram is
 * simulated, and save_login must run before a proof can reach it. The last group uses a database
 * with rows still in its WAL to show that the old account's index is moved whole.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLineEdit>
#include <QPushButton>

#include "base/crypto/digest.h"
#include "modal_script.h"
#include "shell/lock/account_proof.h"
#include "shell/lock/password_lock.h"
#include "shell/login/telegram_account_worker.h"
#include "shell/ports.h"
#include "shell_fixture.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/sqlite/connection.h"
#include "support/sim_telegram.h"
#include "support/test_data.h"

namespace qv::shell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::kSimApiHash;
using qv::test::kSimApiId;
using qv::test::read_text_file;

constexpr const char* kPhone = "+390000000001";

// The older stored form: a bare SHA-256 digest in hex, 64 characters with no salt or scheme
// prefix.
std::string legacy_hash(const std::string& password)
{
    return crypto::to_hex(crypto::sha256(password));
}

// Permission bits alone; the mask drops the file type bits. A failed stat gives 0, which cannot
// pass for the 0700 or 0600 the tests expect.
mode_t mode_of(const fs::path& file)
{
    struct stat st
    {
    };

    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Reads the setting afresh on each call, so a test sees what the lock has just saved. A missing
// key throws from at() and fails the test.
std::string current(const char* key)
{
    return storage::settings::get_config().at(key).get<std::string>();
}

/// A data root with the lock's settings and, on request, the simulated Telegram and a saved login.
class PasswordLock : public ShellTest
{
protected:
    // EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function and
    // so do not compile in a constructor.
    PasswordLock() { EXPECT_TRUE(storage::settings::save_config({{"ENABLE_PASS", true}})); }

    // A failed ASSERT here leaves this helper, not the test that called it.
    void set_password(const std::string& stored)
    {
        ASSERT_TRUE(storage::settings::save_config({{"PASSWORD_HASH", stored}}));
    }

    [[nodiscard]] LockServices lock_services()
    {
        LockServices services;
        services.prompter = &prompter;
        services.db_path = db;
        services.data_root = m_root.path();
        // Counts the request instead of restarting, so a test can demand exactly one restart.
        services.restart = [this] {
            ++restarts;
        };
        services.backups = nullptr;
        services.code_request_bound = 20s;
        services.sign_in_bound = 20s;
        // The lambda looks at sim when it is called, not when the services are built. A test that
        // declines the proof can therefore leave sim null, while one that goes through with it
        // must have called save_login first.
        services.make_proof_worker = [this](std::int64_t api_id,
                                            const QString& api_hash,
                                            const QString& phone,
                                            const fs::path& folder) {
            return std::unique_ptr<LoginWorker>(std::make_unique<TelegramAccountWorker>(
                api_id, api_hash, phone, LoginWorkerSetup{sim->factory(), folder}));
        };
        return services;
    }

    /// The account on the simulated Telegram, logged in once: its row in the index and its session file.
    void save_login(const std::string& two_step = {}, std::shared_ptr<const crypto::Fernet> cipher = nullptr)
    {
        // The order matters: the account must exist before the login, and the login before there
        // is a session string to save. This login also asks for a code, so the count of
        // auth.sendCode already stands at 1 when a test begins.
        qv::test::SimTelegramBuilder builder;
        builder.user(kPhone, "Demo", two_step);
        sim = builder.build();
        const auto client = sim->login(kPhone, two_step);
        ASSERT_TRUE(storage::index::create_tables(db));
        ASSERT_TRUE(
            storage::sessions::TelegramSessionStore(db, cipher).save_session(kPhone, kSimApiId, kSimApiHash));
        storage::sessions::SessionFileStore files({m_root.path()}, cipher);
        ASSERT_TRUE(files.save_session_to_file(kPhone, client->session_string()));
        // Ends the setup client's connection but not its authorisation, so the saved session can
        // still be used to connect later.
        sim->run(client->disconnect());
    }

    // Joins the stored fields as they are, read without a cipher, so that a before and after
    // comparison also notices a rewritten value. A failed load and an absent row both give "none".
    [[nodiscard]] std::string stored_row() const
    {
        const auto row = storage::sessions::TelegramSessionStore(db, nullptr).load_stored_row();
        return row && row.value()
                   ? row.value()->phone + "|" + row.value()->api_id + "|" + row.value()->api_hash
                   : "none";
    }

    [[nodiscard]] fs::path session_file() const { return m_root / (std::string(kPhone) + ".session"); }

    // Tells whether a proof left its temporary session folder in the cache. With the error code
    // overload a missing cache folder gives an empty iteration, hence false, instead of an
    // exception.
    [[nodiscard]] bool scratch_left() const
    {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_root / "cache", ec))
            if (entry.path().filename().string().starts_with("password-reset-"))
                return true;
        return false;
    }

    /// The answers of a proof up to the code: the phone (written with blanks), its confirmation, API ID
    /// and API hash.
    void answer_account(const char* phone = "+39 000 000 0001")
    {
        // The three texts are used in the order of the prompts. The default phone has blanks that
        // must be dropped before it equals kPhone: "+39 000 000 0001" becomes "+390000000001".
        prompter.texts = {
            QString::fromLatin1(phone), QString::number(kSimApiId), QString::fromLatin1(kSimApiHash)};
        prompter.yes_no = {true};
    }

    void answer_code_from_telegram()
    {
        // Computed rather than queued, because the proof's code does not exist until Telegram has
        // been asked for it. An answer read now would be the code of the setup login.
        prompter.computed["Codice"] = [this]() -> std::optional<QString> {
            return QString::fromStdString(sim->admin().last_code(kPhone).value().code);
        };
    }

    fs::path db = m_root / "database.db";
    std::unique_ptr<qv::test::SimTelegram> sim;
    int restarts = 0;
};

// Covers the comparison alone, without settings or dialogs. The legacy flag is expected only
// together with a match, since it marks a password whose stored form can now be replaced.
TEST(PasswordLockRules, VerificationOfEveryStoredForm)
{
    const std::string salted = storage::hash_password("pass").value();

    struct Case
    {
        const char* name;
        std::string entered;
        std::string stored;
        bool matches;
        bool legacy;
    };

    // An empty stored value matches nothing, not even an empty entry. The legacy digest is
    // compared in lower case hex, so the same digest in upper case fails. Blanks count at this
    // level: " pass" is not "pass". The last row drops one character of the digest, leaving 63,
    // which is neither stored form.
    const Case cases[] = {
        {"empty stored value", "", "", false, false},
        {"anything against empty", "pass", "", false, false},
        {"legacy digest", "pass", legacy_hash("pass"), true, true},
        {"legacy, wrong", "pas", legacy_hash("pass"), false, false},
        {"legacy in upper case",
         "pass",
         QString::fromStdString(legacy_hash("pass")).toUpper().toStdString(),
         false,
         false},
        {"salted", "pass", salted, true, false},
        {"salted, blanks kept", " pass", salted, false, false},
        {"malformed: three parts", "pass", "pbkdf2_sha256$100000$c2FsdA", false, false},
        {"malformed: bad base64", "pass", "pbkdf2_sha256$100000$!!$??", false, false},
        {"malformed: 63 hex", "pass", legacy_hash("pass").substr(1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PasswordCheck check = check_entered_password(c.entered, c.stored);
        EXPECT_EQ(check.matches, c.matches);
        EXPECT_EQ(check.legacy, c.legacy);
    }
}

// The plain password is at hand only while it is being checked, so a legacy match is the moment to
// store the salted form. The setting is read again afterwards to prove that the new form was saved
// and still accepts the same password.
TEST_F(PasswordLock, ALegacyMatchStoresTheSaltedForm)
{
    set_password(legacy_hash("pass"));
    EXPECT_TRUE(verify_and_upgrade(QStringLiteral("pass"), current("PASSWORD_HASH")));
    const std::string upgraded = current("PASSWORD_HASH");
    EXPECT_FALSE(storage::is_legacy_password_hash(upgraded));
    EXPECT_TRUE(storage::password_matches("pass", upgraded));
}

// Each case lists the dialogs expected in turn and whether the application may open. Three wrong
// entries end the loop, closing the dialog ends it sooner, and with the lock switched off no
// dialog appears at all.
TEST_F(PasswordLock, TheLockLoop)
{
    struct Case
    {
        const char* name;
        bool enabled;
        std::string stored;
        std::vector<ModalScript::Action> dialogs;
        bool opens;
    };

    const auto enter = [](const char* text) {
        return fill_and_click({{"passwordLineEdit", text}}, "okButton");
    };
    const std::string salted = storage::hash_password("right").value();
    // The entry "  right  " opens the lock although the bare comparison keeps blanks, so the lock
    // trims what was typed before it checks. With nothing stored, no typed password can succeed,
    // and the way in is the new account button.
    const std::vector<Case> cases = {
        {"switched off", false, salted, {}, true},
        {"right, with blanks", true, salted, {enter("  right  ")}, true},
        {"three wrong", true, salted, {enter("a"), enter("b"), enter("c")}, false},
        {"closed after one wrong", true, salted, {enter("a"), reject_dialog()}, false},
        {"no stored password: nothing opens it", true, "", {enter(""), enter("x"), enter("right")}, false},
        {"no stored password: a new account does", true, "", {click("newAccountButton")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            storage::settings::save_config({{"ENABLE_PASS", c.enabled}, {"PASSWORD_HASH", c.stored}}));
        // The prompter and the settings outlive a case, so both are set again on each pass.
        prompter.boxes.clear();
        // The script must exist before the call, because the dialogs run inside
        // check_password_main and it returns only when they are done.
        ModalScript script(c.dialogs);
        EXPECT_EQ(check_password_main(lock_services(), nlohmann::json::object()), c.opens);
        // Together these two checks catch both a dialog too many and one too few, such as a fourth
        // attempt after three wrong passwords.
        EXPECT_EQ(script.seen().size(), c.dialogs.size());
        EXPECT_TRUE(script.finished());
        EXPECT_TRUE(prompter.boxes.empty()) << "wrong passwords are not reported one by one";
    }
}

// Runs the same four cases against the new account and the restore button, since both can put the
// present index aside and must ask first. A stored password has to be typed or replaced by the
// proof; with none stored the gate lets the user through without a prompt.
TEST_F(PasswordLock, BothGatesAskForThePasswordOrTheProof)
{
    ASSERT_TRUE(storage::index::create_tables(db));

    struct Case
    {
        const char* name;
        std::string stored;
        std::deque<std::optional<QString>> secrets;
        std::deque<bool> yes_no;
        bool passes;
        std::vector<std::string> boxes;
    };

    // An empty optional in secrets is a cancelled password prompt, which leads to the offer of a
    // proof; the false in yes_no then declines it. " right " passes, so the gate trims blanks too.
    const std::vector<Case> cases = {
        {"wrong password",
         storage::hash_password("right").value(),
         {QStringLiteral("wrong")},
         {},
         false,
         {"Errore | Password errata."}},
        {"forgot it, no proof",
         storage::hash_password("right").value(),
         {std::nullopt},
         {false},
         false,
         {"Password dimenticata | Senza la password puoi dimostrare di essere il titolare dell'account "
          "Telegram con un "
          "nuovo codice.\n\nProcedere?"}},
        {"right password",
         storage::hash_password("right").value(),
         {QStringLiteral(" right ")},
         {},
         true,
         {}},
        {"no stored password", "", {}, {}, true, {}},
    };
    // One context serves all eight runs while set_password changes the setting after it was built,
    // so the gate has to go by the current setting, not by a copy taken with the context.
    LockContext context(lock_services(), nlohmann::json::object());
    for (const char* button : {"newAccountButton", "restoreButton"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(button) + ": " + c.name);
            set_password(c.stored);
            prompter.boxes.clear();
            prompter.asked.clear();
            prompter.secrets = c.secrets;
            prompter.yes_no = c.yes_no;
            prompter.ok_cancel = {false}; // past the gate, the new account stops at its warning
            PasswordInputDialog dialog(nullptr, context);
            ModalScript script({reject_dialog()}); // past the gate, the restore dialog opens
            dialog.findChild<QPushButton*>(QLatin1String(button))->click();
            // Gives the event loop 30 ms, so that anything the click left queued has run before
            // the results are read.
            QTest::qWait(30);
            const bool restore_opened = script.seen() == std::vector<std::string>{"FirstRunRestoreDialog"};
            const bool warned =
                !prompter.boxes.empty() &&
                prompter.boxes.back().rfind("Attenzione | Verrà creato un nuovo account.", 0) == 0;
            // Passing shows differently for each button: the restore dialog opened, or the last
            // box is the new account warning. The same expression must be false when the gate
            // holds.
            EXPECT_EQ(std::string(button) == "restoreButton" ? restore_opened : warned, c.passes);
            if (!c.passes) {
                // Compared only when the gate holds, because a new account that gets past it adds
                // its own warning to the boxes.
                EXPECT_EQ(prompter.boxes, c.boxes);
            }
            EXPECT_EQ(prompter.asked.empty(), c.stored.empty());
            EXPECT_TRUE(fs::exists(db)) << "nothing deleted";
            // 0 is the result of a dialog that nobody has accepted, so the lock is still in place.
            EXPECT_EQ(dialog.result(), 0);
        }
    }
}

// The key, the phone and the credentials are compared with the saved login before any code is
// requested. A mistake in one of them must end the reset with its own message and without contact
// with Telegram.
TEST_F(PasswordLock, ResetFailuresBeforeTelegramSendNothing)
{
    const std::string key = storage::generate_fernet_key().value();
    auto cipher = std::make_shared<const crypto::Fernet>(crypto::Fernet::from_key(key).value());
    save_login({}, cipher);
    ASSERT_TRUE(
        storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", true}, {"ENCRYPTION_KEY_ENC", key}}));

    struct Case
    {
        const char* name;
        const char* phone;
        std::optional<QString> typed_key;
        QString api_id;
        std::string box_start;
    };

    // An empty api_id stands for the right one, so that each row is wrong in one respect. "0039
    // 000 000 0001" names the same line as kPhone, but without blanks it reads "00390000000001",
    // and the comparison does not turn 00 into a plus sign.
    const Case cases[] = {
        {"a wrong key",
         kPhone,
         QString::fromStdString(storage::generate_fernet_key().value()),
         "",
         "Errore | Errore decriptazione: "},
        {"a malformed key", kPhone, QStringLiteral("not-a-key"), "", "Errore | Errore decriptazione: "},
        {"another prefix form",
         "0039 000 000 0001",
         QString::fromStdString(key),
         "",
         "Errore | Numero non corrispondente."},
        {"other credentials",
         kPhone,
         QString::fromStdString(key),
         "54321",
         "Errore | Credenziali non corrispondenti."},
    };
    LockContext context(lock_services(), nlohmann::json::object());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.boxes.clear();
        prompter.texts = {QString::fromLatin1(c.phone),
                          c.api_id.isEmpty() ? QString::number(kSimApiId) : c.api_id,
                          QString::fromLatin1(kSimApiHash)};
        prompter.yes_no = {true};
        prompter.secrets = {c.typed_key};
        EXPECT_FALSE(reset_password(context, nullptr));
        ASSERT_FALSE(prompter.boxes.empty());
        // Only the start is compared, as the decryption message goes on with details of the error.
        // rfind with position 0 returns 0 exactly when the text begins with the given prefix.
        EXPECT_EQ(prompter.boxes.back().rfind(c.box_start, 0), 0u) << prompter.boxes.back();
        EXPECT_EQ(prompter.boxes.back().find(key), std::string::npos) << "no key in a box";
        EXPECT_EQ(sim->calls().count("auth.sendCode"), 1u) << "only the fixture's own login asked for a code";
    }
    // Without the database there is no saved login to compare with. Just the phone and its
    // confirmation are queued, because the reset must stop before it asks for the API ID.
    fs::remove(db);
    prompter.texts = {QString::fromLatin1(kPhone)};
    prompter.yes_no = {true};
    EXPECT_FALSE(reset_password(context, nullptr));
    EXPECT_EQ(prompter.boxes.back(), "Errore | Nessun dato sessione.");
}

// Cancels at the latest point before a sign-in, when a code has already been sent. The proof works
// in its own session, so the saved row and file must come out unchanged.
TEST_F(PasswordLock, ACancelledResetLeavesTheSavedLoginByteForByte)
{
    save_login();
    const std::string row = stored_row();
    const std::string file = read_text_file(session_file());
    answer_account();
    prompter.texts.push_back(std::nullopt); // the code prompt, cancelled
    LockContext context(lock_services(), nlohmann::json::object());
    EXPECT_FALSE(reset_password(context, nullptr));
    EXPECT_EQ(prompter.asked.back(), "Codice");
    // One request comes from save_login and the second from the proof.
    EXPECT_EQ(sim->calls().count("auth.sendCode"), 2u) << "the proof asked Telegram for a code";
    EXPECT_EQ(stored_row(), row);
    EXPECT_EQ(read_text_file(session_file()), file);
    EXPECT_FALSE(scratch_left()) << "the proof's worker stopped and its session is gone";
}

TEST_F(PasswordLock, AResetSetsANewPasswordAndTheStoredSessionStillConnects)
{
    save_login("two-step");
    set_password(storage::hash_password("forgotten").value());
    const std::string row = stored_row();
    const std::string file = read_text_file(session_file());
    answer_account();
    answer_code_from_telegram();
    // Consumed in this order: the two-step password at Telegram, the new lock password, and its
    // confirmation.
    prompter.secrets = {QStringLiteral("two-step"), QStringLiteral("n3w"), QStringLiteral("n3w")};
    LockContext context(lock_services(), nlohmann::json::object());
    PasswordInputDialog dialog(nullptr, context);
    dialog.findChild<QPushButton*>(QStringLiteral("resetButton"))->click();

    // The full order of prompts. No encryption key is asked for, since this login was saved
    // without a cipher, and the forgotten password is not asked for either.
    EXPECT_EQ(prompter.asked,
              (std::vector<std::string>{"Reset Password",
                                        "API ID",
                                        "API HASH",
                                        "Codice",
                                        "2FA (masked)",
                                        "Nuova password (masked)",
                                        "Conferma password (masked)"}));
    EXPECT_EQ(prompter.boxes.back(), "Riavvio richiesto | Password resettata. Riavviare l'app.");
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(storage::password_matches("n3w", current("PASSWORD_HASH")));
    EXPECT_EQ(stored_row(), row);
    EXPECT_EQ(read_text_file(session_file()), file);
    EXPECT_FALSE(scratch_left());
    int logged_out = 0;
    const auto sessions = sim->admin().sessions(kPhone);
    ASSERT_TRUE(sessions);
    for (const auto& session : sessions.value())
        logged_out += session.state == "logged_out" ? 1 : 0;
    // Exactly one: 0 would leave the proof's authorisation open at Telegram, and 2 would mean that
    // the saved login had been ended as well.
    EXPECT_EQ(logged_out, 1) << "the proof's own authorisation is ended at Telegram";

    // The saved session still connects, without a code.
    TelegramAccountWorker worker(
        kSimApiId, kSimApiHash, kPhone, LoginWorkerSetup{sim->factory(), m_root.path()});
    std::vector<std::string> signals;
    // Connected before start(), so that a signal sent early by the worker is not missed.
    QObject::connect(&worker, &AccountWorker::connected, [&] { signals.push_back("connected"); });
    QObject::connect(&worker, &LoginWorker::code_required, [&] { signals.push_back("code_required"); });
    worker.start();
    // Either signal ends the wait. If the saved session were no longer valid, the request for a
    // code would fail the comparison below at once instead of running into the 20 second limit.
    ASSERT_TRUE(wait_until([&] { return !signals.empty(); }, 20000));
    EXPECT_EQ(signals, std::vector<std::string>{"connected"});
    worker.stop();
    EXPECT_TRUE(worker.wait_finished(6000ms));
}

using NewAccountKeepsTheIndex = PasswordLock;

/// The folders made under <data root>/backups.
std::vector<fs::path> backup_folders(const fs::path& root)
{
    std::vector<fs::path> found;
    // A data root without a backups folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "backups", ec))
        found.push_back(entry.path());
    return found;
}

/// A database whose newest rows are still in its WAL, as after a crash.
void make_database_with_wal_rows(const fs::path& root)
{
    const fs::path origin = root / "origin";
    fs::create_directories(origin);
    storage::sqlite::OpenOptions wal;
    wal.wal = true;
    auto writer = storage::sqlite::open(origin / "database.db", wal).value();
    // Turns off the automatic checkpoint, so the table and its rows stay in the WAL and are not
    // copied into the main file while the writer is open.
    writer->exec("PRAGMA wal_autocheckpoint=0");
    writer->exec("CREATE TABLE t (n INTEGER)");
    // Inserts the numbers 1 to 250, the count that rows_in is later compared with.
    writer->exec("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 250) "
                 "INSERT INTO t SELECT n FROM k");
    // Copied while the writer is still open. Closing the last connection would checkpoint the WAL
    // into the main file and remove it, and the copies would no longer look like the remains of a
    // crash.
    for (const char* part : {"database.db", "database.db-wal", "database.db-shm"})
        fs::copy_file(origin / part, root / part);
}

int rows_in(const fs::path& db)
{
    // Without create, a missing file is an error and not a new empty database.
    storage::sqlite::OpenOptions existing;
    existing.create = false;
    return storage::sqlite::open(db, existing).value()->execAndGet("SELECT count(*) FROM t").getInt();
}

// The main file, its WAL and its shared memory file have to move together, because the rows exist
// only in the WAL. Files that do not belong to the account stay where they are.
TEST_F(NewAccountKeepsTheIndex, TheSetAndTheSessionMoveUnderBackupsByteForByte)
{
    make_database_with_wal_rows(m_root.path());
    ASSERT_GT(fs::file_size(m_root / "database.db-wal"), 0u);
    ASSERT_TRUE(
        storage::settings::save_config({{"PASSWORD_HASH", storage::hash_password("right").value()},
                                        {"ENCRYPTION_KEY_ENC", storage::generate_fernet_key().value()},
                                        {"ENABLE_DB_ENCRYPTION", true},
                                        {"BOT_TOKEN", "123:kept"}}));
    qv::test::write_text_file(session_file(), "session of the old account");
    qv::test::write_text_file(m_root / "notes.json", "{}"); // not the account's: stays
    // Taken before the click, as the bytes to find again under backups.
    std::map<std::string, std::string> before;
    for (const std::string& name : {std::string("database.db"),
                                    std::string("database.db-wal"),
                                    std::string("database.db-shm"),
                                    kPhone + std::string(".session")})
        before[name] = read_text_file(m_root / name);

    prompter.secrets = {QStringLiteral("right")};
    prompter.ok_cancel = {true};
    prompter.yes_no = {false}; // no export
    LockContext context(lock_services(), nlohmann::json::object());
    PasswordInputDialog dialog(nullptr, context);
    dialog.findChild<QPushButton*>(QStringLiteral("newAccountButton"))->click();

    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Accepted without a password: the application goes on, but there is none to hand over.
    EXPECT_FALSE(dialog.password().has_value());
    const std::vector<fs::path> folders = backup_folders(m_root.path());
    ASSERT_EQ(folders.size(), 1u);
    const fs::path kept = folders.front();
    EXPECT_EQ(kept.filename().string().rfind("new-account-", 0), 0u) << kept;
    EXPECT_EQ(mode_of(kept), 0700u);
    for (const auto& [name, bytes] : before) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(m_root / name)) << "moved, not copied";
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing the whole database.
        EXPECT_TRUE(read_text_file(kept / name) == bytes) << "byte-equal";
        EXPECT_EQ(mode_of(kept / name), 0600u);
    }
    EXPECT_FALSE(fs::exists(m_root / "database.db-journal"));
    EXPECT_TRUE(fs::exists(m_root / "notes.json"));
    // Counted after the byte comparisons, because opening and closing the database can fold the
    // WAL into the main file and change both.
    EXPECT_EQ(rows_in(kept / "database.db"), 250) << "the kept set is a database still, its WAL rows in it";
    EXPECT_EQ(prompter.boxes.front().rfind("Attenzione | Verrà creato un nuovo account.", 0), 0u);
    EXPECT_NE(prompter.boxes.front().find((m_root / "backups").string()), std::string::npos)
        << "the warning says where the old account goes";
    EXPECT_EQ(prompter.boxes.back(),
              "Nuovo account | L'indice e le sessioni del vecchio account sono in:\n" + kept.string());
    // The password and the encryption key belonged to the old account and are emptied. The wish to
    // encrypt and the bot token are kept for the new one.
    const nlohmann::json config = storage::settings::get_config();
    EXPECT_EQ(config.at("PASSWORD_HASH"), "");
    EXPECT_EQ(config.at("ENCRYPTION_KEY_ENC"), "");
    EXPECT_EQ(config.at("ENABLE_PASS"), false) << "no lock until the new account's login sets a password";
    EXPECT_EQ(config.at("ENABLE_DB_ENCRYPTION"), true);
    EXPECT_EQ(config.at("BOT_TOKEN"), "123:kept");
}

// Copying the main file alone would lose the 250 rows, as they are still in the WAL. The export is
// made in addition to the move, so both copies must hold them.
TEST_F(NewAccountKeepsTheIndex, AnExportTakesTheRowsOfTheWalToo)
{
    make_database_with_wal_rows(m_root.path());
    ASSERT_TRUE(storage::settings::save_config({{"PASSWORD_HASH", storage::hash_password("right").value()}}));
    const fs::path exported = m_root / "export" / "backup_database.db";
    fs::create_directories(exported.parent_path());
    EXPECT_FALSE(export_database(db, db)) << "an export never replaces the database itself";
    prompter.secrets = {QStringLiteral("right")};
    prompter.ok_cancel = {true};
    prompter.yes_no = {true};
    prompter.files = {QString::fromStdString(exported.string())};
    LockContext context(lock_services(), nlohmann::json::object());
    PasswordInputDialog dialog(nullptr, context);
    dialog.findChild<QPushButton*>(QStringLiteral("newAccountButton"))->click();

    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The file dialog proposes backup_database.db in the data root; the scripted answer picks
    // another folder.
    EXPECT_EQ(prompter.asked.back(), "Salva backup <- " + (m_root / "backup_database.db").string());
    // Searched for among the boxes, since the warning comes before it and the note about the new
    // account after it.
    EXPECT_NE(std::find(prompter.boxes.begin(),
                        prompter.boxes.end(),
                        "Successo | Backup salvato: " + exported.string()),
              prompter.boxes.end());
    EXPECT_EQ(rows_in(exported), 250);
    const std::vector<fs::path> folders = backup_folders(m_root.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(rows_in(folders.front() / "database.db"), 250);
    EXPECT_FALSE(fs::exists(db));
}

// A plain file named backups makes it impossible to create the folder. The failed move must leave
// database, session and settings as they were, and the dialog must not be accepted.
TEST_F(NewAccountKeepsTheIndex, AMoveThatCannotHappenChangesNothing)
{
    ASSERT_TRUE(storage::index::create_tables(db));
    qv::test::write_text_file(session_file(), "session");
    // Any existing folder has to go first, or the file could not be written under the same name.
    fs::remove_all(m_root / "backups");
    qv::test::write_text_file(m_root / "backups", "a file where the folder would go");
    const std::string stored = storage::hash_password("right").value();
    set_password(stored);
    // Read after set_password, so the snapshot already holds the stored hash and any later
    // difference comes from the failed switch.
    const std::string config_before = read_text_file(m_root / "config.json");
    const std::string db_before = read_text_file(db);
    prompter.secrets = {QStringLiteral("right")};
    prompter.ok_cancel = {true};
    prompter.yes_no = {false};
    LockContext context(lock_services(), nlohmann::json::object());
    PasswordInputDialog dialog(nullptr, context);
    dialog.findChild<QPushButton*>(QStringLiteral("newAccountButton"))->click();

    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(prompter.boxes.back().rfind("Errore | Errore spostamento DB: ", 0), 0u)
        << prompter.boxes.back();
    EXPECT_TRUE(read_text_file(db) == db_before);
    EXPECT_EQ(read_text_file(session_file()), "session");
    EXPECT_TRUE(read_text_file(m_root / "config.json") == config_before);
}

} // namespace
} // namespace qv::shell::test
