/*
 * Runs the account switch through the Account tab of a Settings page, against a simulated Telegram
 * and a temporary data root, and then checks the files, the message boxes and the restart count.
 * The fixture lays down the old account's data and gives the tab callbacks that record or replace
 * what the application would do. A switch test first sets the fixture's fields and the prompter's
 * answers, then gets the tab from tab(), starts the switch and, where a login is involved, waits
 * for the tab to settle. The two dialog tests build the dialog directly and need no page.
 */
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "app/account_switch_port.h"
#include "base/atomic_file.h"
#include "mtproto/sim/faults.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "pages/settings/account/account_tab.h"
#include "pages/settings/settings_tab.h"
#include "storage/index/index_db.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "ui/post_to_gui.h"

namespace qv::pages::settings {
namespace {

namespace fs = std::filesystem;
using identities::SwitchMode;
using qv::test::read_text_file;
using qv::test::write_text_file;

constexpr const char* kOld = "+390000000001";
constexpr const char* kNew = "+390000000002";
constexpr const char* kTwoStep = "two step";

// Gives one text per saved login, phone and api_id, such as "+390000000002 12345"; the hash is
// selected but left out. Callers compare the whole vector, so an extra row fails a test just as a
// wrong one does.
std::vector<std::string> login_rows(const fs::path& db)
{
    // Read-only, so a missing database throws here and is not created empty by the check itself.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(conn, "SELECT phone, api_id, api_hash FROM telegram_sessions ORDER BY rowid");
    std::vector<std::string> out;
    while (rows.executeStep())
        out.push_back(rows.getColumn(0).getString() + " " + rows.getColumn(1).getString());
    return out;
}

// Joins the texts with commas. The aggregate returns one row even for an empty table, with NULL in
// it, which reads as an empty string; a missing table throws instead.
std::string notes(const fs::path& db)
{
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(conn, "SELECT group_concat(text, ',') FROM notes");
    return rows.executeStep() ? rows.getColumn(0).getString() : std::string();
}

/// A login whose signals the test sends and whose steps answer at once with ok.
class ScriptedLogin final : public SwitchLogin
{
public:
    void start() override { started = true; }

    // Drops `running` at once, so wait_finished() is true straight after, and leaves finished() to
    // post_to_gui, outside this call. A second stop() returns early, which keeps finished() to one
    // emission.
    void stop() override
    {
        if (!running)
            return;
        running = false;
        ui::post_to_gui(this, [this] { Q_EMIT finished(); });
    }

    // Does not wait: the bound is ignored and the answer is whether stop() has been called.
    // `running` is true from construction, so before a stop() this is false even if start() was
    // never called.
    bool wait_finished(std::chrono::milliseconds) override { return !running; }

    QString code_delivery_hint() const override { return {}; }

    // The code is not looked at, so whatever the prompt returned is accepted. The result goes
    // through post_to_gui with the caller's context, so `done` is not called directly from here.
    void
    sign_in_with_code(const QString&, std::chrono::milliseconds, QObject* context, StepDone done) override
    {
        ui::post_to_gui(context, [done = std::move(done)] { done(ok_result()); });
    }

    void request_new_code(std::chrono::milliseconds, QObject* context, StepDone done) override
    {
        ui::post_to_gui(context, [done = std::move(done)] { done(ok_result()); });
    }

    void
    sign_in_with_password(const QString&, std::chrono::milliseconds, QObject* context, StepDone done) override
    {
        ui::post_to_gui(context, [done = std::move(done)] { done(ok_result()); });
    }

    // start() only sets a flag, so the connection happens when a test calls this, and as many
    // times as it calls it.
    void emit_connected() { Q_EMIT connected(); }

    bool started = false;
    bool running = true;
};

/// The Settings page with the Account tab over a data root holding the old account's login, its session
/// file and a table of notes, and the simulated Telegram that knows both numbers.
class AccountSwitchGui : public ::testing::Test
{
protected:
    // The tables must exist before the session is saved. The saved login, the 'old index' row and
    // the "old session" text are the three marks that expect_nothing_changed() looks for later, so
    // a change to any of them here has to be made there too.
    AccountSwitchGui()
    {
        qv::test::SimTelegramBuilder builder;
        builder.user(kOld, "Old");
        // The third argument gives the new number a two-step password, so a right code alone does
        // not complete its login.
        builder.user(kNew, "New", kTwoStep);
        sim = builder.build();
        db = root / "database.db";
        EXPECT_TRUE(storage::index::create_tables(db).ok());
        EXPECT_TRUE(storage::sessions::TelegramSessionStore(db, nullptr)
                        .save_session(kOld, qv::test::kSimApiId, qv::test::kSimApiHash)
                        .ok());
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
        conn.exec("INSERT INTO notes (text) VALUES ('old index')");
        EXPECT_TRUE(write_private_file_atomic(root / (std::string(kOld) + ".session"), "old session").ok());
    }

    // The page goes first, while the prompter and the fields its callbacks reach through `this`
    // still exist. Objects that were handed to deleteLater() would otherwise wait for an event
    // loop that may not run again before the fixture is gone, so their deletion is forced here.
    ~AccountSwitchGui() override
    {
        page.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The callbacks hold `this` and read the fixture's fields when they are called, not when this
    // is built. A test may therefore set session_stops, mode or real_time after the tab exists, as
    // long as it does so before starting the switch.
    AccountTabServices account_services()
    {
        AccountTabServices s;
        s.make_login = [this](std::int64_t api_id,
                              const QString& hash,
                              const QString& phone) -> std::unique_ptr<SwitchLogin> {
            // Counted before the kind of login is chosen, so a count of 0 means that no login of
            // either kind was made.
            ++logins;
            // The move empties scripted_login, so it serves one switch; a further call gets a
            // login against the simulated server. A test that wants to drive the scripted one must
            // take its raw pointer beforehand.
            if (scripted_login)
                return std::move(scripted_login);
            return app::make_switch_login(
                real_time ? real_time->factory() : sim->factory(), api_id, hash, phone);
        };
        // Stops nothing: it notes the wait it was asked for and answers with session_stops, which
        // lets a test play a session that refuses to end.
        s.stop_client_worker = [this](int wait_ms) {
            stop_waits.push_back(wait_ms);
            return session_stops;
        };
        // A restart is only counted; the process goes on, so a test can look at the data as the
        // switch left it.
        s.restart = [this] {
            ++restarts;
        };
        s.load_session = [this] {
            return storage::sessions::TelegramSessionStore(db, nullptr).load_session();
        };
        s.seal_login = [this](const std::string& phone, std::int64_t api_id, const std::string& hash) {
            return storage::sessions::TelegramSessionStore(db, nullptr).sealed_row(phone, api_id, hash);
        };
        s.layout = [this] {
            return identities::switch_layout(root.path(), root.path());
        };
        // Fills in the dialog and accepts it without showing it; a refused entry leaves result()
        // at its initial Rejected. The phone is typed with spaces, "+39 000 000 0002", and has to
        // come out as "+390000000002" for the saved row to match kNew. The confirmation is ticked
        // in both modes because keeping the index is refused without it.
        s.run_dialog = [this](AccountSwitchDialog& dialog) {
            dialog.edit_phone->setText(QString::fromStdString(new_phone));
            dialog.edit_api_id->setText(QString::number(qv::test::kSimApiId));
            dialog.edit_api_hash->setText(QString::fromLatin1(qv::test::kSimApiHash));
            dialog.mode_choice->setCurrentIndex(mode == SwitchMode::reset ? 1 : 0);
            dialog.admin_confirmed->setChecked(true);
            dialog.try_accept();
            return dialog.result();
        };
        return s;
    }

    // Builds the page on the first call and finds the same tab on later ones. The root path is
    // captured by value, whereas the prompter is passed by address and has to outlive the page.
    AccountTab& tab()
    {
        if (!page) {
            SettingsPageServices s;
            s.prompter = &prompter;
            s.root_dir = [r = root.path()] {
                return r;
            };
            s.first_profile_delay_ms = -1;
            s.tabs.set_factory(SettingsSlot::account, account_tab_factory(account_services()));
            page = std::make_unique<SettingsTab>(nullptr, std::move(s));
        }
        auto* found = page->findChild<AccountTab*>();
        EXPECT_NE(found, nullptr);
        return *found;
    }

    /// The active code of a number, read when the prompt opens (Telegram has sent it by then).
    QString code_of(const std::string& phone)
    {
        return QString::fromStdString(sim->admin().last_code(phone).value().code);
    }

    // Returns on either ending, so a failed switch is reported at once and not after the full
    // minute; the caller checks which state it was. Idle counts only when the login is gone too. A
    // tab that has not started yet can already meet that condition, so call this after
    // start_account_switch().
    bool wait_idle_or_restart(AccountTab& t, int ms = 60000)
    {
        return qv::test::wait_until(
            [&] {
                return t.state() == AccountTab::State::restart ||
                       (t.state() == AccountTab::State::idle && t.login() == nullptr);
            },
            ms);
    }

    // A recorded box reads "title | text". Comparing the beginning lets a test leave out a tail
    // that varies, such as a folder path or an error's wording.
    [[nodiscard]] bool box_starts(const std::string& head) const
    {
        for (const auto& box : prompter.boxes)
            if (box.starts_with(head))
                return true;
        return false;
    }

    // With the error code, a missing "backups" folder gives an empty list and no exception, which
    // is what the tests of an early refusal rely on. The order of entries is unspecified, so tests
    // assert that there is one before they use folders[0].
    [[nodiscard]] std::vector<fs::path> backup_folders() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "backups", ec))
            out.push_back(entry.path());
        return out;
    }

    // Checks the old account's row, index and session file. The row list must match exactly, so a
    // login added beside the old one fails as well. Backups and a session file of the new number
    // are not looked at here.
    void expect_nothing_changed()
    {
        EXPECT_EQ(login_rows(db), (std::vector<std::string>{std::string(kOld) + " 12345"}));
        EXPECT_EQ(notes(db), "old index");
        EXPECT_EQ(read_text_file(root / (std::string(kOld) + ".session")), "old session");
    }

    // Declared before the members that work under its path, so it is destroyed after them.
    qv::test::TempDataRoot root;
    std::unique_ptr<qv::test::SimTelegram> sim;
    fs::path db;
    qv::test::FakePrompter prompter;
    std::unique_ptr<SettingsTab> page;
    std::unique_ptr<ScriptedLogin> scripted_login;
    std::shared_ptr<mtproto::sim::Server> real_time; // the fixture's store on the product's clock
    std::string new_phone = "+39 000 000 0002";
    SwitchMode mode = SwitchMode::keep;
    bool session_stops = true;
    std::vector<int> stop_waits;
    int restarts = 0;
    int logins = 0;
};

TEST_F(AccountSwitchGui, TheDialogValidatesInOrder)
{
    struct Case
    {
        const char* phone;
        const char* api_id;
        const char* api_hash;
        int mode;
        bool admin;
        const char* box; // empty: accepted
    };

    // Each refused row has one bad entry, and its box tells which. "+39 (123) 456-7890" gets past
    // the phone check with its brackets and dash and stops at "12a", while "391234567890" is
    // refused for want of the plus. The same unticked confirmation is refused in mode 0 (keep) and
    // accepted in mode 1 (reset).
    const std::vector<Case> cases = {
        {"+39 1234",
         "1",
         "h",
         1,
         false,
         "Cambia numero | Inserisci il nuovo numero con prefisso internazionale"},
        {"391234567890", "1", "h", 1, false, "Cambia numero | Inserisci il nuovo numero"},
        {"+39 (123) 456-7890", "12a", "h", 1, false, "Cambia numero | API ID non valido."},
        {"+391234567890", " 42 ", "   ", 1, false, "Cambia numero | API HASH mancante."},
        {"+391234567890", " 42 ", "h", 0, false, "Permessi canali | Per mantenere il DB devi confermare"},
        {"+391234567890", " 42 ", "h", 0, true, ""},
        {"+391234567890", " 42 ", " h ", 1, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone + std::string(" ") + c.api_id + " mode " + std::to_string(c.mode));
        prompter.boxes.clear();
        AccountSwitchDialog dialog(nullptr, {}, {}, prompter);
        dialog.edit_phone->setText(QString::fromUtf8(c.phone));
        dialog.edit_api_id->setText(QString::fromUtf8(c.api_id));
        dialog.edit_api_hash->setText(QString::fromUtf8(c.api_hash));
        dialog.mode_choice->setCurrentIndex(c.mode);
        dialog.admin_confirmed->setChecked(c.admin);
        dialog.try_accept();
        // Accepted rows also check the cleaned values: " 42 " must give the number 42 and " h "
        // the text "h".
        if (*c.box == '\0') {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_TRUE(prompter.boxes.empty());
            EXPECT_EQ(dialog.phone(), "+391234567890");
            EXPECT_EQ(dialog.api_id(), 42);
            EXPECT_EQ(dialog.api_hash(), "h");
            EXPECT_EQ(dialog.mode(), c.mode == 1 ? SwitchMode::reset : SwitchMode::keep);
        } else {
            EXPECT_NE(dialog.result(), QDialog::Accepted);
            // The list is cleared for each row, so one box means the checks stop at the first
            // failure; the assertion also guards the index below.
            ASSERT_EQ(prompter.boxes.size(), 1u);
            EXPECT_TRUE(prompter.boxes[0].starts_with(c.box)) << prompter.boxes[0];
        }
    }
}

TEST_F(AccountSwitchGui, CurrentCredentialsFillAndUncheckingKeepsAnEditedField)
{
    AccountSwitchDialog none(nullptr, {}, {}, prompter);
    EXPECT_FALSE(none.use_current->isEnabled()) << "no saved login";
    // Both parts are needed: a hash of one space counts as absent, so the saved id 5 alone does
    // not enable the choice.
    AccountSwitchDialog half(nullptr, QStringLiteral("5"), QStringLiteral(" "), prompter);
    EXPECT_FALSE(half.use_current->isEnabled());

    AccountSwitchDialog dialog(nullptr, QStringLiteral(" 12345 "), QStringLiteral("abc"), prompter);
    ASSERT_TRUE(dialog.use_current->isEnabled());
    EXPECT_TRUE(dialog.edit_api_id->text().isEmpty()) << "nothing is filled in before asked";
    dialog.use_current->setChecked(true);
    EXPECT_EQ(dialog.edit_api_id->text(), QStringLiteral("12345"));
    EXPECT_EQ(dialog.edit_api_hash->text(), QStringLiteral("abc"));
    // Unticking clears a field only if it still holds what ticking put there. The id, changed from
    // 12345 to 777, is the user's and stays; the hash, still "abc", is emptied.
    dialog.edit_api_id->setText(QStringLiteral("777"));
    dialog.use_current->setChecked(false);
    EXPECT_EQ(dialog.edit_api_id->text(), QStringLiteral("777"));
    EXPECT_TRUE(dialog.edit_api_hash->text().isEmpty());
}

/// An expired code (not counted), two wrong ones and the right one, then the two-step password: the saved
/// login is the new number's, the old index and session stay, the box names the backup and the restart
/// follows. The log is what the picture shows.
TEST_F(AccountSwitchGui, AnExpiredCodeThenTwoInvalidThenAValidOneCompletes)
{
    mtproto::sim::Match sign_in;
    sign_in.method = "auth.signIn";
    sim->faults().add(sign_in, mtproto::sim::Action::rpc(400, "PHONE_CODE_EXPIRED"));
    int code_prompts = 0;
    // Four prompts in turn: the first gives the right code, but the fault added above answers
    // PHONE_CODE_EXPIRED; the second and third give "00000"; the fourth gives the right one. The
    // code is looked up at each prompt because the expiry makes the tab request a new one, so a
    // value read once at the start could be out of date.
    prompter.computed["Codice Telegram"] = [&]() -> std::optional<QString> {
        ++code_prompts;
        if (code_prompts == 2 || code_prompts == 3)
            return QStringLiteral("00000");
        return code_of(kNew);
    };
    prompter.secrets.push_back(QString::fromLatin1(kTwoStep));
    AccountTab& t = tab();
    t.start_account_switch();
    ASSERT_TRUE(wait_idle_or_restart(t)) << t.status_label->text().toStdString();

    EXPECT_EQ(t.state(), AccountTab::State::restart) << t.log_view->toPlainText().toStdString();
    EXPECT_EQ(code_prompts, 4);
    EXPECT_EQ(restarts, 1);
    // One entry shows that the running session was asked to stop a single time, with a wait of
    // 8000 ms.
    EXPECT_EQ(stop_waits, (std::vector<int>{8000}));
    // The new number's row is the only one, so the old login was replaced and not kept beside it.
    EXPECT_EQ(login_rows(db), (std::vector<std::string>{std::string(kNew) + " 12345"}));
    EXPECT_EQ(notes(db), "old index") << "keep: the index stays";
    EXPECT_EQ(read_text_file(root / (std::string(kOld) + ".session")), "old session");
    EXPECT_TRUE(fs::exists(root / (std::string(kNew) + ".session")));
    const auto folders = backup_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::exists(folders[0] / "database.db"));
    EXPECT_TRUE(fs::exists(folders[0] / (std::string(kOld) + ".session")));
    EXPECT_TRUE(
        box_starts("Cambio numero completato | Nuovo account collegato. Quiverly verra' riavviato ora.\n\n"
                   "Backup procedura:\n" +
                   folders[0].string()));
    const std::string log = t.log_view->toPlainText().toStdString();
    for (const char* line : {"Codice scaduto: richiedo un nuovo codice a Telegram.",
                             "Backup creato: ",
                             "Telegram richiede la password 2FA",
                             "Nuova sessione salvata nel database."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(std::count_if(prompter.boxes.begin(),
                            prompter.boxes.end(),
                            [](const std::string& b) { return b.find("Tentativo") != std::string::npos; }),
              2)
        << "two failures counted, the expired code not";
    page->select_subtab(static_cast<int>(SettingsSlot::account));
    qv::test::save_page_shot(*page, QStringLiteral("account_tab.png"), QSize(1100, 760));
}

TEST_F(AccountSwitchGui, ThreeInvalidCodesAbortWithEverythingAsItWas)
{
    prompter.computed["Codice Telegram"] = [] {
        return std::optional<QString>(QStringLiteral("00000"));
    };
    AccountTab& t = tab();
    t.start_account_switch();
    // Waits for idle alone, unlike wait_idle_or_restart(): a switch that wrongly went through
    // would sit in the restart state and fail here by running out of time.
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return t.login() == nullptr && t.state() == AccountTab::State::idle; }, 60000));
    EXPECT_TRUE(box_starts("Cambio numero | Errore verifica codice: "));
    EXPECT_NE(t.status_label->text().indexOf(QStringLiteral("Procedura interrotta senza sostituire")), -1);
    EXPECT_TRUE(t.btn_switch->isEnabled());
    EXPECT_EQ(restarts, 0);
    expect_nothing_changed();
    EXPECT_EQ(backup_folders().size(), 1u) << "the backup stays";
}

TEST_F(AccountSwitchGui, AWrongPasswordAborts)
{
    // The code is right, so the login gets as far as the two-step password. Three wrong codes are
    // needed to end a switch, but one wrong password is enough.
    prompter.computed["Codice Telegram"] = [&] {
        return std::optional<QString>(code_of(kNew));
    };
    prompter.secrets.push_back(QStringLiteral("not it"));
    AccountTab& t = tab();
    t.start_account_switch();
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return t.login() == nullptr && t.state() == AccountTab::State::idle; }, 60000));
    EXPECT_TRUE(box_starts("Cambio numero | Errore verifica 2FA: "));
    EXPECT_EQ(std::count(prompter.asked.begin(), prompter.asked.end(), "Password 2FA (masked)"), 1)
        << "one try";
    EXPECT_EQ(restarts, 0);
    expect_nothing_changed();
}

TEST_F(AccountSwitchGui, ASecondConnectedDoesNothing)
{
    scripted_login = std::make_unique<ScriptedLogin>();
    // Taken before the switch starts, as make_login then moves the object to the tab. It is not
    // used after the wait below, when the tab may have destroyed it.
    ScriptedLogin* login = scripted_login.get();
    AccountTab& t = tab();
    t.start_account_switch();
    ASSERT_TRUE(login->started);
    // Both signals are sent before this test returns to the event loop, so the second arrives
    // while the first one's steps are still under way.
    login->emit_connected();
    login->emit_connected();
    ASSERT_TRUE(qv::test::wait_until([&] { return t.state() == AccountTab::State::restart; }));
    // Gives a doubled run time to show itself; without the pause the counts could be read before a
    // second restart had happened.
    QTest::qWait(50);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(std::count_if(prompter.boxes.begin(),
                            prompter.boxes.end(),
                            [](const std::string& b) { return b.starts_with("Cambio numero completato"); }),
              1);
    EXPECT_EQ(login_rows(db), (std::vector<std::string>{std::string(kNew) + " 12345"}));
}

TEST_F(AccountSwitchGui, ASessionThatDoesNotStopGivesTheWarning)
{
    session_stops = false;
    AccountTab& t = tab();
    t.start_account_switch();
    // Checked without a wait: the refusal is complete when start_account_switch() returns. The
    // empty backup list and the login count of 0 show that stopping the session comes before the
    // copy and before any contact with Telegram.
    EXPECT_EQ(t.state(), AccountTab::State::idle);
    EXPECT_EQ(stop_waits, (std::vector<int>{8000}));
    EXPECT_TRUE(
        box_starts("Cambio numero | La sessione Telegram corrente non si e' fermata entro il timeout."));
    EXPECT_TRUE(backup_folders().empty()) << "nothing was copied";
    EXPECT_EQ(logins, 0);
    expect_nothing_changed();
}

TEST_F(AccountSwitchGui, AResetWaitingForTheRestartRefusesASecondSwitch)
{
    // The journal's presence is enough to refuse, even with no fields in it. It must still read
    // "{}" at the end, since overwriting it would lose the switch that is waiting for its restart.
    write_text_file(identities::switch_journal_path(root.path()), "{}");
    AccountTab& t = tab();
    t.start_account_switch();
    EXPECT_EQ(t.state(), AccountTab::State::idle);
    EXPECT_TRUE(box_starts("Cambio numero | Un cambio numero attende il riavvio di Quiverly"));
    EXPECT_TRUE(backup_folders().empty());
    EXPECT_TRUE(stop_waits.empty()) << "the running session was left alone";
    EXPECT_EQ(read_text_file(identities::switch_journal_path(root.path())), "{}");
}

/// The real worker against the simulated Telegram on the product's clock, with Telegram taking 1.5 s for
/// the code: the window's timers keep firing through the wait.
TEST_F(AccountSwitchGui, ATimerKeepsFiringWhileTheCodeStepWaits)
{
    mtproto::sim::ServerOptions options;
    options.flood.enabled = false;
    auto store = mtproto::sim::Store::open(sim->dir() / "store", false);
    ASSERT_TRUE(store.ok());
    real_time = std::make_shared<mtproto::sim::Server>(std::move(store).value(), options);
    ASSERT_TRUE(
        real_time->admin()
            .add_fault("", "auth.signIn", mtproto::sim::Action::delay(std::chrono::milliseconds(1500)), 1)
            .ok());
    int ticks_during_wait = 0;
    bool waiting = false;
    QTimer timer;
    // Ticks count only while `waiting` is set, so time spent on connecting, the backup and saving
    // does not help the result.
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks_during_wait += waiting ? 1 : 0; });
    timer.start(20);
    // Asks the real_time server and not code_of(), which reads from `sim`, a server this login
    // never talks to.
    prompter.computed["Codice Telegram"] = [&] {
        waiting = true; // from here until the password prompt, Telegram holds the answer
        return std::optional<QString>(
            QString::fromStdString(real_time->admin().last_code(kNew).value().code));
    };
    // A computed answer, not an entry in `secrets`, because the moment of this prompt marks the
    // end of the wait.
    prompter.computed["Password 2FA"] = [&] {
        waiting = false;
        return std::optional<QString>(QString::fromLatin1(kTwoStep));
    };
    AccountTab& t = tab();
    t.start_account_switch();
    ASSERT_TRUE(wait_idle_or_restart(t)) << t.log_view->toPlainText().toStdString();
    EXPECT_EQ(t.state(), AccountTab::State::restart) << t.log_view->toPlainText().toStdString();
    // A 20 ms timer can fire about 75 times in 1500 ms, so more than 20 leaves room for a slow
    // machine. A blocked GUI thread would stay near 0, as QTimer does not make up for missed
    // timeouts.
    EXPECT_GT(ticks_during_wait, 20) << "the GUI thread kept running its timers through Telegram's 1.5 s";
}

/// The reset mode: the confirmation names the archive, the running index is untouched, the journal is
/// left for the next start, which archives the old databases and saves the new login alone.
TEST_F(AccountSwitchGui, AResetLeavesItsJournalForTheNextStart)
{
    mode = SwitchMode::reset;
    prompter.computed["Codice Telegram"] = [&] {
        return std::optional<QString>(code_of(kNew));
    };
    prompter.secrets.push_back(QString::fromLatin1(kTwoStep));
    AccountTab& t = tab();
    t.start_account_switch();
    ASSERT_TRUE(wait_idle_or_restart(t));
    ASSERT_EQ(t.state(), AccountTab::State::restart);
    const auto folders = backup_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(box_starts("Conferma cambio numero | "));
    // The confirmation has to be the first box of the run, and the archive folder it names is the
    // one checked after the recovery below.
    EXPECT_NE(prompter.boxes.front().find((folders[0] / "reset-archived-db").string()), std::string::npos)
        << prompter.boxes.front();
    expect_nothing_changed();
    EXPECT_TRUE(fs::exists(identities::switch_journal_path(root.path())));

    // Plays the end of the process: the page is gone before the recovery moves the databases, as
    // it would be at a real start.
    page.reset();
    const auto line = app::recover_account_switch_at_start(root.path());
    ASSERT_TRUE(line.ok()) << line.error().message;
    EXPECT_TRUE(line.value().starts_with("cambio numero applicato: ")) << line.value();
    EXPECT_EQ(notes(folders[0] / "reset-archived-db" / "database.db"), "old index");
    EXPECT_EQ(login_rows(db), (std::vector<std::string>{std::string(kNew) + " 12345"}));
    // A second start finds nothing left to do and answers with an empty line, so the finished
    // journal is not applied twice.
    EXPECT_EQ(app::recover_account_switch_at_start(root.path()).value(), "");

    // A journal that cannot be finished is an error the start stops at, never an empty answer.
    write_text_file(identities::switch_journal_path(root.path()), "{not json");
    EXPECT_FALSE(app::recover_account_switch_at_start(root.path()).ok());
}

} // namespace
} // namespace qv::pages::settings
