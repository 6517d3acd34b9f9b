// The "Gestione Canale Master" page offscreen over a real database.db and the simulated Telegram on the
// real clock, the account on a loop of its own: the settings and selectors, the colours and the search,
// the invites, their revocation and resend, the removal from a channel, one action at a time and the
// automatic backup check with its failures.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "base/loop.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "pages/server/tv_admin/tv_admin_tab.h"
#include "pages/server/tv_admin/workers/invite_user_dialog.h"
#include "storage/index/index_db.h"
#include "storage/index/tv_admin.h"
#include "support/fake_clock.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace {

namespace ta = qv::pages::server::tv_admin;
namespace store = qv::storage::index::tv_admin;
using namespace std::chrono_literals;

// Owner of the three channels and the account the page works with.
constexpr const char* kMe = "+390000000001";
// The user who gets invited, added to a channel and banned; she shares no channel with the owner
// at the start.
constexpr const char* kAnna = "+390000000002";

mtproto::sim::UserSpec person(const char* phone, const char* first, const char* last, const char* username)
{
    mtproto::sim::UserSpec spec;
    spec.phone = phone;
    spec.first_name = first;
    spec.last_name = last;
    spec.username = username;
    return spec;
}

// Sets the username and leaves the other fields at their defaults, so the stored user has no
// Telegram id.
store::UserFields user_named(const std::string& username)
{
    store::UserFields fields;
    fields.username = username;
    return fields;
}

// Unwraps a result or throws its message, which GoogleTest reports as a failure of the running
// test. For a Result<void> the return is compiled away.
template <class T> T must(qv::Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// Two servers work over one store here: the builder's fixture creates users, channels and session,
// then a second server opens the same store and serves the page's client. Tests prepare state with
// the store functions or the server's admin calls and open the page with make(). They then press
// buttons by title, wait with settle(), and read the console, database.db or the simulator's own
// database.
class TvAdminPageGui : public ::testing::Test
{
protected:
    TvAdminPageGui()
    {
        EXPECT_TRUE(qv::storage::index::create_tables(db).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(person(kMe, "Me", "", "me_admin"))
            .user(person(kAnna, "Anna", "Rossi", "anna"))
            .channel(kMe, "Film", "filmvault")
            .channel(kMe, "Serie")
            .channel(kMe, "Backup");
        fixture = builder.build();
        // The ids follow the order of the channel() calls: Film, Serie, Backup.
        film = std::to_string(builder.channels()[0]);
        serie = std::to_string(builder.channels()[1]);
        backups = std::to_string(builder.channels()[2]);
        // The login happens on the first server; its session also opens on the second one because
        // both use the same store.
        const auto session = fixture->login(kMe)->session_string();
        // The same store served on the real clock, so Telegram's delays take real time.
        mtproto::sim::ServerOptions options;
        // With the server's own flood limits off, delays and refusals come from the faults a test
        // adds.
        options.flood.enabled = false;
        server = std::make_shared<mtproto::sim::Server>(
            must(mtproto::sim::Store::open(fixture->dir() / "store", false)), options);
        loop->start();
        client = server->factory()->user_client(loop->executor(), session, fixture->options());
        EXPECT_TRUE(loop->submit(client->connect(), 10s).ok());
        EXPECT_TRUE(loop->submit(dialogs(client), 10s).ok());
        // Runs after create_tables(), on the same database, and before the first store call that
        // needs the admin tables.
        must(store::init_tv_admin_db(db));
        // Backup is left out on purpose of the library channels, so a selector lists the
        // placeholder, Film and Serie.
        for (const auto& c : {film, serie})
            must(store::update_library_channel_title(db, c));
    }

    // The page is destroyed while its client and loop still live, and the loop stops after the
    // disconnect that has to run on it.
    ~TvAdminPageGui() override
    {
        tab.reset();
        (void)loop->submit(client->disconnect(), 10s);
        loop->stop();
    }

    static qv::Awaitable<void> dialogs(std::shared_ptr<mtproto::Client> account)
    {
        (void)co_await account->get_dialogs(0);
    }

    // Opens the page and waits for its first load. Stored settings and rows have to be written
    // before this call, or be followed by a reload. A test that needs to move time passes its own
    // clock.
    ta::QuiverlyTvAdminTab& make(qv::Clock* clock = nullptr)
    {
        ta::TvAdminServices services;
        services.db = [path = db] {
            return path;
        };
        // The flag is read at each call, so a test can take the account away from an open page
        // while the client itself stays connected.
        services.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
            if (!connected)
                return std::nullopt;
            return qv::ui::CurrentAccount{client, loop};
        };
        services.prompter = &prompter;
        services.clock = clock;
        // Takes the place of the invite dialog: it records what the page offered and gives back
        // the prepared answer. Without one it returns nullopt, as a cancelled dialog does.
        services.pick_invite = [this](const std::vector<ta::InviteChannel>& channels,
                                      const QString& username,
                                      QWidget*) -> std::optional<ta::InvitePick> {
            offered = channels;
            offered_user = username;
            if (!pick_answer)
                return std::nullopt;
            ta::InvitePick pick = *pick_answer;
            // An answer without a username takes over the one the page passed in.
            if (pick.username.isEmpty())
                pick.username = username;
            return pick;
        };
        // Notes the title and returns at once; running a modal dialog would block the test until
        // somebody closed it.
        services.run_dialog = [this](QDialog* dialog) {
            dialogs_shown.push_back(dialog->windowTitle().toStdString());
        };
        tab = std::make_unique<ta::QuiverlyTvAdminTab>(std::move(services));
        settle();
        return *tab;
    }

    // The limit leaves room for the resend that is held back for twenty seconds. The event loop
    // keeps turning during the wait, so timers and results from the worker still arrive.
    void settle()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return tab->idle(); }, 120000));
        QApplication::processEvents();
    }

    void click(const char* title)
    {
        // Finds the button by its visible title. Qt ignores click() on a disabled button, so a
        // refused state needs its own check.
        auto* button = tab->action_button(QString::fromUtf8(title));
        ASSERT_NE(button, nullptr) << title;
        button->click();
    }

    /// Makes the row whose `column` reads `text` current in table `index`.
    void select(int index, int column, const std::string& text)
    {
        auto* table = tab->table(index);
        // Cells without an item are passed over, and the first match wins. No match is a failure
        // that names the text and the table.
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, column) && table->item(r, column)->text().toStdString() == text) {
                table->setCurrentCell(r, 0);
                return;
            }
        FAIL() << "no row " << text << " in table " << index;
    }

    [[nodiscard]] std::string console() const { return tab->console()->toPlainText().toStdString(); }

    // First column of the first row as text. No row and NULL both read "<null>", which keeps them
    // apart from a stored empty string such as an unset channel id.
    [[nodiscard]] std::string scalar(const std::string& sql) const
    {
        SQLite::Database conn(db.string());
        // The page's worker may be writing at that moment, so the read waits for the lock up to
        // ten seconds before it gives up.
        conn.setBusyTimeout(10000);
        SQLite::Statement q(conn, sql);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return "<null>";
        return q.getColumn(0).getString();
    }

    // Reads the simulator's own database, which shows what really happened on the Telegram side,
    // not what the page noted about it. The SQL needs one placeholder when a value is passed and
    // none otherwise.
    [[nodiscard]] std::string telegram_scalar(const std::string& sql, const std::string& bind = {}) const
    {
        SQLite::Database conn((fixture->dir() / "store" / "sim.db").string());
        conn.setBusyTimeout(10000);
        SQLite::Statement q(conn, sql);
        if (!bind.empty())
            q.bind(1, bind);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return "<null>";
        return q.getColumn(0).getString();
    }

    // The id is assigned by the simulator, so it is asked for and not written down as a constant.
    [[nodiscard]] std::int64_t anna_id() const { return must(server->admin().show_user(kAnna)).id; }

    /// Anna invited to Film through the page, as "Invita utente con canali" does it.
    void invite_anna(const std::vector<ta::InviteChannel>& channels)
    {
        tab->nick_edit()->setText(QStringLiteral("@anna"));
        // The answer has to be in place before the click, because the page asks for it while the
        // click is being handled.
        pick_answer = ta::InvitePick{QStringLiteral("anna"), channels};
        click("Invita utente con canali");
        settle();
    }

    // A cell without a brush also returns a colour here, so tests for "no colour" look at the
    // brush style instead.
    [[nodiscard]] static QColor background(QTableWidget* table, int row)
    {
        return table->item(row, 0)->background().color();
    }

    // Has to stay above db, whose initializer already uses it; members are initialized in the
    // order they are declared.
    qv::test::TempDataRoot root;
    std::filesystem::path db = root / "database.db";
    // Its directory holds the store that the second server opens, so it stays alive beside that
    // server.
    std::unique_ptr<qv::test::SimTelegram> fixture;
    std::shared_ptr<mtproto::sim::Server> server;
    std::shared_ptr<qv::Loop> loop = std::make_shared<qv::Loop>("account");
    std::shared_ptr<mtproto::Client> client;
    std::string film, serie, backups;
    bool connected = true;
    qv::test::FakePrompter prompter;
    // Empty means the invite dialog is cancelled. The value stays set after use, until a test
    // resets or replaces it.
    std::optional<ta::InvitePick> pick_answer;
    std::vector<ta::InviteChannel> offered;
    QString offered_user;
    std::vector<std::string> dialogs_shown;
    // Null until make(); the helpers that press, select and wait go through it.
    std::unique_ptr<ta::QuiverlyTvAdminTab> tab;
};

TEST_F(TvAdminPageGui, EmptySelectorsSaveEmptyIdsAndTheBackupCheckAsksForAChannel)
{
    auto& page = make();
    ASSERT_EQ(page.master_combo()->currentIndex(), 0);
    EXPECT_EQ(page.master_combo()->itemText(0), "Seleziona un canale");
    EXPECT_EQ(page.master_combo()->count(), 3); // the placeholder and the two library channels
    page.interval_box()->setValue(12);
    click("Salva impostazioni");
    settle();
    // An empty string and not "<null>": the key is written even when nothing is chosen.
    EXPECT_EQ(scalar("SELECT value FROM tv_admin_settings WHERE key = 'master_channel_id'"), "");
    EXPECT_EQ(scalar("SELECT value FROM tv_admin_settings WHERE key = 'backup_channel_id'"), "");
    EXPECT_EQ(scalar("SELECT value FROM tv_admin_settings WHERE key = 'check_interval_hours'"), "12");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_admin_settings_saved'"), "1");
    EXPECT_NE(console().find("Impostazioni salvate."), std::string::npos);

    // The refusal appears during the click itself, so no settle() is needed before reading the
    // box.
    click("Controlla backup ora");
    EXPECT_EQ(prompter.boxes.back(), "Gestione Canale Master | Configura prima il canale backup.");
    // The automatic check finds no stored backup channel and starts nothing.
    page.auto_check_tick();
    settle();
    EXPECT_EQ(console().find("Controllo automatico"), std::string::npos);
    // Still zero, since a check that did not start must not count as done.
    EXPECT_EQ(scalar("SELECT value FROM tv_admin_settings WHERE key = 'last_backup_check'"), "0");
}

TEST_F(TvAdminPageGui, AStoredChannelNoLongerListedIsShownAfterThePlaceholderAndStaysSelected)
{
    // This id belongs to none of the library channels.
    must(store::set_setting(db, "master_channel_id", "-1007777777777"));
    must(store::set_setting(db, "backup_channel_id", serie));
    auto& page = make();
    // The unknown id is put in under its own text, right behind the placeholder.
    EXPECT_EQ(page.master_combo()->itemText(1), "-1007777777777");
    EXPECT_EQ(page.master_combo()->currentIndex(), 1);
    EXPECT_EQ(page.backup_combo()->currentData().toString().toStdString(), serie);
    // Saving without touching the selector must write the same id back; losing it here would empty
    // the setting.
    click("Salva impostazioni");
    settle();
    EXPECT_EQ(scalar("SELECT value FROM tv_admin_settings WHERE key = 'master_channel_id'"),
              "-1007777777777");
}

TEST_F(TvAdminPageGui, WithoutAChannelRowTheAccessActionsUseTheBackupSelector)
{
    // upsert_user returns the user's uuid, which column 1 of the users table shows.
    const auto anna = must(store::upsert_user(db, user_named("anna")));
    auto& page = make();
    select(0, 1, anna);
    // A user is chosen, but there is neither a channel row nor a backup channel to fall back on.
    click("Associa utente a canale");
    EXPECT_EQ(prompter.boxes.back(), "Permessi | Seleziona un utente e un canale libreria.");
    click("Sincronizza utenti canale");
    EXPECT_EQ(prompter.boxes.back(),
              "Utenti canale | Seleziona un canale libreria o configura il canale backup.");

    // The choice is made in the selector and not saved, yet it is enough for the action that
    // follows.
    page.backup_combo()->setCurrentIndex(page.backup_combo()->findData(QString::fromStdString(serie)));
    click("Associa utente a canale");
    settle();
    EXPECT_EQ(scalar("SELECT channel_id || ' ' || status FROM tv_user_channel_permissions"),
              serie + " allowed");
    EXPECT_NE(console().find("Permesso allowed salvato per " + anna + "."), std::string::npos);
    // The reload after the action showed the stored (empty) backup channel again.
    EXPECT_EQ(page.backup_combo()->currentIndex(), 0);
    page.backup_combo()->setCurrentIndex(page.backup_combo()->findData(QString::fromStdString(serie)));
    // The reload also renewed the tables, so the user is selected again before the next action.
    select(0, 1, anna);
    click("Revoca accesso");
    settle();
    // One row and not two: the revoke changes the status of the permission stored before.
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions"), "revoked");
}

TEST_F(TvAdminPageGui, TheInviteDialogOffersMasterThenBackupThenTheLibrariesAllChecked)
{
    // Film is both the backup and a library channel, which makes it appear twice in the offer.
    must(store::set_setting(db, "master_channel_id", backups));
    must(store::set_setting(db, "backup_channel_id", film));
    auto& page = make();
    page.nick_edit()->setText(QStringLiteral("carla"));
    // Without an answer the page takes the invite as cancelled.
    pick_answer.reset();
    click("Invita utente con canali");
    EXPECT_EQ(offered_user, "carla");
    // Master (Backup), backup (Film), then the libraries Film and Serie make four entries.
    ASSERT_EQ(offered.size(), 4U);
    EXPECT_EQ(offered[0].label, "Master DB app - " + backups);
    EXPECT_EQ(offered[1].label, "Backup utenti - " + film);
    EXPECT_EQ(offered[2].channel_id, film); // shown once by the dialog, with the backup label
    EXPECT_EQ(offered[3].channel_id, serie);
    for (const auto& c : offered)
        EXPECT_TRUE(c.checked);
    // The real dialog is built from the same offer but not run; its boxes are read and set
    // directly.
    ta::InviteUserDialog dialog(offered, QStringLiteral("carla"));
    // Four entries become three boxes, because Film's second entry folds into the first.
    ASSERT_EQ(dialog.boxes().size(), 3U);
    EXPECT_EQ(dialog.boxes()[1]->text().toStdString(), "Backup utenti - " + film);
    // Box 0 is the master channel; without it Film and Serie remain, in that order.
    dialog.boxes()[0]->setChecked(false);
    const auto chosen = dialog.selected_channels();
    ASSERT_EQ(chosen.size(), 2U);
    EXPECT_EQ(chosen[0].channel_id, film);
    EXPECT_EQ(dialog.windowTitle(), "Invita utente Master");

    // Cancelled: nothing asked, nothing made.
    EXPECT_TRUE(prompter.boxes.empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_invites"), "0");
    // Accepted without a channel.
    pick_answer = ta::InvitePick{QStringLiteral("carla"), {}};
    click("Invita utente con canali");
    EXPECT_EQ(prompter.boxes.back(), "Invito | Inserisci un utente e seleziona almeno un canale.");
}

TEST_F(TvAdminPageGui, ASearchTypedOnOneTabFiltersATabOpenedLater)
{
    must(store::upsert_user(db, user_named("anna")));
    must(store::upsert_user(db, user_named("bruno")));
    auto& page = make();
    // Typed in capitals against a lower-case username: the search ignores case.
    page.search()->setText(QStringLiteral("ANNA"));
    // Filtered rows stay in the table and are hidden, so rowCount() would not show the effect.
    const auto shown = [](QTableWidget* table) {
        int n = 0;
        for (int r = 0; r < table->rowCount(); ++r)
            n += table->isRowHidden(r) ? 0 : 1;
        return n;
    };
    EXPECT_EQ(shown(page.table(0)), 1);
    // The search was typed before this tab was opened, so switching to it has to apply the text
    // already there.
    page.tabs()->setCurrentIndex(1);
    EXPECT_EQ(page.table(1)->rowCount(), 2);
    EXPECT_EQ(shown(page.table(1)), 1);
    page.search()->clear();
    EXPECT_EQ(shown(page.table(1)), 2);
}

TEST_F(TvAdminPageGui, RowsAreColouredByTheirStateAndOtherStatesKeepTheTableColours)
{
    const auto anna = must(store::upsert_user(db, user_named("anna")));
    const auto bruno = must(store::upsert_user(db, user_named("bruno")));
    // Anna is joined to one channel and invited to another, while Bruno's single permission is
    // revoked.
    must(store::set_permission(db, anna, film, "joined"));
    must(store::set_permission(db, anna, serie, "invited"));
    must(store::set_permission(db, bruno, film, "revoked"));
    must(store::set_setting(db, "master_channel_id", film));
    // The caption's user_uuid ties the backup to Bruno, who is in no channel. That makes him the
    // user the comparison table warns about.
    ASSERT_TRUE(must(store::register_backup_from_message(
        db, backups, "41", "backup_a1b2c3d4e5f6.enc", 10, "user_uuid: " + bruno, "2026-01-01 10:00:00")));
    auto& page = make();
    const QColor success = qv::ui::theme_color("success_bg");
    const QColor warning = qv::ui::theme_color("warning_bg");
    auto* users = page.table(0);
    // Rows are recognised by their uuid, so the check does not depend on the order of the list.
    for (int r = 0; r < users->rowCount(); ++r) {
        const auto uuid = users->item(r, 1)->text().toStdString();
        if (uuid == anna)
            EXPECT_EQ(background(users, r), success);
        else
            EXPECT_EQ(users->item(r, 0)->background().style(), Qt::NoBrush);
    }
    auto* permissions = page.table(5);
    // Counted because a loop that met no revoked row would pass without checking anything.
    int revoked = 0;
    for (int r = 0; r < permissions->rowCount(); ++r)
        if (permissions->item(r, 3)->text() == "revoked") {
            ++revoked;
            EXPECT_EQ(permissions->item(r, 0)->background().style(), Qt::NoBrush);
        }
    EXPECT_EQ(revoked, 1);
    auto* comparison = page.table(1);
    bool warned = false;
    for (int r = 0; r < comparison->rowCount(); ++r)
        if (comparison->item(r, 2)->text() == "nel DB ma non nel canale") {
            // The flag has the same purpose: a missing comparison row must fail the test, not slip
            // through.
            warned = true;
            EXPECT_EQ(background(comparison, r), warning);
        }
    EXPECT_TRUE(warned) << "no comparison row for a user with a backup outside every channel";
    auto* backup_rows = page.table(3);
    ASSERT_EQ(backup_rows->rowCount(), 1);
    // An active backup is a normal state and keeps the table's own colours.
    EXPECT_EQ(backup_rows->item(0, 6)->text(), "active");
    EXPECT_EQ(backup_rows->item(0, 0)->background().style(), Qt::NoBrush);
}

TEST_F(TvAdminPageGui, TheFirstTickScansTheStoredBackupChannelAndANonNumericLastCheckIsZero)
{
    must(store::set_setting(db, "backup_channel_id", backups));
    // Text that is no number reads as zero, a check so long ago that the first tick finds it due.
    must(store::set_setting(db, "last_backup_check", "mai"));
    auto& page = make();
    page.auto_check_tick();
    settle();
    EXPECT_NE(console().find("Controllo automatico backup Canale Master..."), std::string::npos) << console();
    EXPECT_NE(console().find("Controllo automatico: 0 backup aggiornati."), std::string::npos) << console();
    // The finished check has replaced the text with its own time.
    EXPECT_NE(scalar("SELECT value FROM tv_admin_settings WHERE key = 'last_backup_check'"), "mai");
    // Checked now: the next tick waits its interval.
    const auto before = console();
    // Nothing new on the console means that this tick started no check.
    page.auto_check_tick();
    settle();
    EXPECT_EQ(console(), before);
    EXPECT_EQ(page.timer()->interval(), ta::AUTOCHECK_TICK_MS);
    EXPECT_TRUE(page.timer()->isActive());
}

TEST_F(TvAdminPageGui, AFailingAutomaticCheckShowsOneBoxThenWaitsTenMinutesBetweenAttempts)
{
    // Minutes pass by advancing this clock, so the test does not have to wait for them.
    qv::FakeClock clock;
    // An id that is not a number makes the check fail after it has started.
    must(store::set_setting(db, "backup_channel_id", "non-un-numero"));
    auto& page = make(&clock);
    // Counts the attempts by the line each one writes when it starts, going on behind the last hit
    // until none is left.
    const auto attempts = [this] {
        std::size_t n = 0;
        for (auto at = console().find("Controllo automatico backup"); at != std::string::npos;
             at = console().find("Controllo automatico backup", at + 1))
            ++n;
        return n;
    };
    page.auto_check_tick();
    settle();
    ASSERT_EQ(attempts(), 1U);
    // The first failure is shown in a box, since nothing has told the user about it yet.
    ASSERT_EQ(prompter.boxes.size(), 1U);
    EXPECT_TRUE(prompter.boxes[0].starts_with("Gestione Canale Master | ")) << prompter.boxes[0];
    // The next minute's tick does not try again.
    clock.advance(60s);
    page.auto_check_tick();
    settle();
    EXPECT_EQ(attempts(), 1U);
    // Ten minutes later it does, and its failure goes to the console only.
    clock.advance(540s);
    // 60 and 540 seconds make 600 since the first attempt, exactly the ten minutes between two
    // tries.
    page.auto_check_tick();
    settle();
    EXPECT_EQ(attempts(), 2U);
    // Still the one box of the first failure; a page left open must not pile up boxes.
    EXPECT_EQ(prompter.boxes.size(), 1U);
    EXPECT_NE(console().find("nuovo tentativo tra 10 minuti"), std::string::npos);
}

TEST_F(TvAdminPageGui, RemovingAUserWithoutTelegramIdRevokesOnlyInTheStore)
{
    // This user has a username and no Telegram id, so there is nobody the page could remove on
    // Telegram.
    const auto anna = must(store::upsert_user(db, user_named("anna")));
    auto& page = make();
    select(0, 1, anna);
    // Table 4 lists the library channels, with the channel id in column 2.
    select(4, 2, film);
    click("Rimuovi dal canale");
    settle();
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions"), "revoked");
    // The log entry is a warning, which sets this half-done removal apart from one that reached
    // Telegram.
    EXPECT_EQ(scalar("SELECT level || ' ' || message FROM tv_admin_logs WHERE event = "
                     "'tv_user_remove_missing_telegram_id'"),
              "WARNING Revocato solo nel DB: telegram_id mancante per " + anna + ".");
    EXPECT_NE(console().find("Telegram ID mancante: accesso revocato nel DB."), std::string::npos);
    EXPECT_TRUE(prompter.boxes.empty());
    (void)page;
}

TEST_F(TvAdminPageGui, BanAsksAReasonAndAnActiveBanIsLiftedWithoutAsking)
{
    const auto anna = must(store::upsert_user(db, user_named("anna")));
    auto& page = make();
    // Nobody is selected yet, so the page refuses before it asks for a reason.
    click("Banna/Sblocca");
    EXPECT_EQ(prompter.boxes.back(), "Ban | Seleziona prima un utente.");
    select(0, 1, anna);
    // An empty optional stands for a cancelled input, which differs from an empty text.
    prompter.texts = {std::nullopt}; // cancelled: nothing changes
    click("Banna/Sblocca");
    settle();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_user_bans"), "0");
    select(0, 1, anna);
    prompter.texts = {QStringLiteral("spam")};
    click("Banna/Sblocca");
    settle();
    EXPECT_EQ(scalar("SELECT reason || ' ' || active FROM tv_user_bans"), "spam 1");
    // Column 8 shows the ban in the users table, and the reload after the action has to bring it
    // up to date.
    EXPECT_EQ(page.table(0)->item(0, 8)->text(), "si");
    EXPECT_NE(console().find("Utente bannato."), std::string::npos);
    // The same button now meets an active ban and lifts it.
    select(0, 1, anna);
    click("Banna/Sblocca");
    settle();
    // The ban's row stays in the table and is switched off, not deleted.
    EXPECT_EQ(scalar("SELECT active FROM tv_user_bans"), "0");
    EXPECT_EQ(page.table(0)->item(0, 8)->text(), "no");
    EXPECT_NE(console().find("Utente sbloccato."), std::string::npos);
    // Two questions in all: the cancelled one and the one answered with "spam".
    EXPECT_EQ(prompter.asked.size(), 2U) << "the lift asked nothing";
}

TEST_F(TvAdminPageGui, AnInviteOverTwoChannelsReachesAnnaAsOneMessageWithTwoLinks)
{
    // Users in other states beside her, for the picture.
    must(store::set_permission(db, must(store::upsert_user(db, user_named("bruno"))), serie, "joined"));
    must(store::upsert_user(db, user_named("carla")));
    auto& page = make();
    invite_anna({{film, "Film", true}, {serie, "Serie", true}});
    mtproto::sim::MessagesQuery query;
    // Read from the server's side as the chat between the two, so it shows what was delivered and
    // not what the page claims.
    const auto chat = must(server->admin().messages("@me_admin", kAnna, query)).messages;
    // Both links have to travel in one message; one message per channel would give two here.
    ASSERT_EQ(chat.size(), 1U);
    const auto& text = chat[0].text.text;
    EXPECT_TRUE(text.starts_with("Invito di accesso alla libreria:\nFilm: https://t.me/+")) << text;
    EXPECT_NE(text.find("\nSerie: https://t.me/+"), std::string::npos) << text;
    // The first pair counts links sent out of links asked for, the number in brackets the links
    // created.
    EXPECT_NE(console().find("Invito gestito per @anna: 2/2 link inviati (2 link creati)."),
              std::string::npos)
        << console();
    // The store keeps one invite per channel, although a single message carried both.
    EXPECT_EQ(page.table(2)->rowCount(), 2);
    for (int r = 0; r < 2; ++r)
        EXPECT_EQ(page.table(2)->item(r, 3)->text(), "inviato");

    qv::test::save_page_shot(page, QStringLiteral("tv_admin_page.png"), QSize(1280, 1080));
    // The second picture needs the invites tab in front.
    page.tabs()->setCurrentIndex(2);
    qv::test::save_page_shot(page, QStringLiteral("tv_admin_page_invites.png"), QSize(1280, 1080));
}

TEST_F(TvAdminPageGui, AnUndeliveredInviteCountsNoLinkAsSent)
{
    // The links are created before the message is sent. As one message carries both, its refusal
    // leaves two links created and none of them delivered.
    ASSERT_TRUE(server->admin()
                    .add_fault(kMe, "messages.sendMessage", mtproto::sim::Action::rpc(400, "PEER_FLOOD"), 1)
                    .ok());
    make();
    invite_anna({{film, "Film", true}, {serie, "Serie", true}});
    EXPECT_NE(console().find("Invito gestito per @anna: 0/2 link inviati (2 link creati)."),
              std::string::npos)
        << console();
}

TEST_F(TvAdminPageGui, RevokingAnInviteRevokesItsLinkOnTelegram)
{
    auto& page = make();
    invite_anna({{film, "Film", true}});
    // There is a single invite at this point, so the query needs no condition.
    const std::string invite = scalar("SELECT invite_uuid FROM tv_invites");
    const std::string link = scalar("SELECT invite_link FROM tv_invites");
    // Column 9 of the invites table holds the uuid.
    select(2, 9, invite);
    click("Revoca invito");
    settle();
    // Checked on the Telegram side by the link itself: a changed status in the page's store would
    // not stop the link from working.
    EXPECT_EQ(telegram_scalar("SELECT revoked FROM invites WHERE link = ?", link), "1");
    EXPECT_EQ(scalar("SELECT status FROM tv_invites"), "revocato");
    // The invite had also opened a permission for the channel, and it is withdrawn together with
    // it.
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions"), "revoked");
    EXPECT_NE(console().find("Invito revocato e link disattivato su Telegram."), std::string::npos)
        << console();

    // Without an account only the store changes, and the page says so.
    invite_anna({{serie, "Serie", true}});
    // Two invites exist by now, so the new one is found through its channel.
    const std::string second =
        scalar("SELECT invite_uuid FROM tv_invites WHERE channel_id = '" + serie + "'");
    // From here the page gets no account, while the link was created with one.
    connected = false;
    select(2, 9, second);
    click("Revoca invito");
    settle();
    EXPECT_EQ(scalar("SELECT status FROM tv_invites WHERE invite_uuid = '" + second + "'"), "revocato");
    EXPECT_NE(console().find("Invito revocato nel database. Se necessario revoca anche il link da Telegram."),
              std::string::npos);
    (void)page;
}

TEST_F(TvAdminPageGui, RemovingAnnaFromTheChannelBansHerThere)
{
    // Anna joins on the server directly, so the page's store knows nothing about her until the
    // sync.
    ASSERT_TRUE(server->admin().member_add(film, kAnna).ok());
    make();
    select(4, 2, film);
    click("Sincronizza utenti canale");
    settle();
    // The two are the channel's owner and Anna.
    EXPECT_NE(console().find("Utenti canale sincronizzati: 2."), std::string::npos) << console();
    // The sync created her row with a uuid of its own; her Telegram id is what links it to the
    // simulated user.
    const std::string anna =
        scalar("SELECT user_uuid FROM tv_users WHERE telegram_user_id = '" + std::to_string(anna_id()) + "'");
    select(0, 1, anna);
    // Both the user and the channel are selected again, as the sync has reloaded the tables.
    select(4, 2, film);
    click("Rimuovi dal canale");
    settle();
    // The ban is read from the simulator's participants, so a revoke in the store alone would not
    // pass.
    EXPECT_EQ(telegram_scalar("SELECT role FROM participants WHERE user_id = ? AND role = 'banned'",
                              std::to_string(anna_id())),
              "banned");
    EXPECT_EQ(scalar("SELECT status FROM tv_user_channel_permissions WHERE user_uuid = '" + anna + "'"),
              "revoked");
    EXPECT_NE(console().find("Utente rimosso dal canale e permesso revocato."), std::string::npos)
        << console();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tv_admin_logs WHERE event = 'tv_user_removed_from_channel'"), "1");
    EXPECT_TRUE(prompter.boxes.empty());
}

TEST_F(TvAdminPageGui, AResendUnderATwentySecondDelayKeepsTheWindowAnswering)
{
    auto& page = make();
    invite_anna({{film, "Film", true}});
    const std::string invite = scalar("SELECT invite_uuid FROM tv_invites");
    // Added after the first invite went out, so the delay meets the resend.
    ASSERT_TRUE(
        server->admin().add_fault(kMe, "messages.sendMessage", mtproto::sim::Action::delay(20000ms), 1).ok());
    // The timer ticks on the GUI thread. If the page waited for Telegram on that thread, the count
    // would stand still.
    int fired = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++fired; });
    beat.start(100);
    select(2, 9, invite);
    const auto started = std::chrono::steady_clock::now();
    click("Reinvia invito");
    // Read right after the click: the worker runs and the tabs are locked before the event loop
    // turns again.
    EXPECT_TRUE(page.worker_running());
    EXPECT_FALSE(page.tabs()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired >= 50; }, 15000)); // five seconds of the GUI's beats
    // Five of the twenty seconds have passed, so the resend must still be under way.
    EXPECT_TRUE(page.worker_running());
    settle();
    const auto waited = std::chrono::steady_clock::now() - started;
    // One second less than the delay leaves room for timing. A much shorter wait would mean that
    // the fault did not apply and the beats proved nothing.
    EXPECT_GE(waited, 19s) << "the stored delay was in force";
    // Twenty seconds allow about 200 beats; 150 tolerates a slow machine but no long standstill.
    EXPECT_GE(fired, 150);
    EXPECT_TRUE(page.tabs()->isEnabled());
    EXPECT_NE(console().find("Invito reinviato."), std::string::npos) << console();
    mtproto::sim::MessagesQuery query;
    // The first invite and the resent one.
    EXPECT_EQ(must(server->admin().messages("@me_admin", kAnna, query)).messages.size(), 2U);
    EXPECT_EQ(scalar("SELECT status FROM tv_invites"), "inviato");
}

TEST_F(TvAdminPageGui, ASecondActionIsRefusedWhileOneRuns)
{
    auto& page = make();
    invite_anna({{film, "Film", true}});
    // Three seconds keep the worker busy while the second action is tried.
    ASSERT_TRUE(
        server->admin().add_fault(kMe, "messages.sendMessage", mtproto::sim::Action::delay(3000ms), 1).ok());
    select(2, 9, scalar("SELECT invite_uuid FROM tv_invites"));
    click("Reinvia invito");
    ASSERT_TRUE(page.worker_running());
    EXPECT_FALSE(page.action_button(QStringLiteral("Rileva canali libreria"))->isEnabled());
    // A click on the disabled button would do nothing, so the action is called directly to reach
    // the page's own check.
    page.detect_channels(); // as a start that still meets the running worker

    EXPECT_EQ(prompter.boxes.back(), "Operazione in corso | Attendi la fine dell'operazione corrente.");
    settle();
    // Read after the first action has ended: the refused one was dropped and not queued for later.
    EXPECT_EQ(console().find("Rilevo canali libreria..."), std::string::npos);
    EXPECT_NE(console().find("Invito reinviato."), std::string::npos);
}

TEST_F(TvAdminPageGui, ACleanUpWithoutAClientCountsWhatItCouldNotDelete)
{
    // Seven backups of one user on seven days, 1 to 7 January, with message ids 100 to 106.
    for (int i = 0; i < 7; ++i)
        must(store::register_backup_from_message(db,
                                                 backups,
                                                 std::to_string(100 + i),
                                                 "backup_a1b2c3d4e5f" + std::to_string(i) + ".enc",
                                                 10,
                                                 "user_uuid: u1",
                                                 "2026-01-0" + std::to_string(i + 1) + " 10:00:00"));
    // Set before make(), so the page has no account from its first load on.
    connected = false;
    make();
    click("Pulisci backup in eccesso");
    settle();
    // Two of the seven are surplus, so five are kept. Without a client they are reported as still
    // to delete, not as deleted.
    EXPECT_NE(console().find("Pulizia: 0 backup eliminati, 2 da eliminare (client non disponibile)"),
              std::string::npos)
        << console();
    // The closing line would claim a clean-up that did not take place.
    EXPECT_EQ(console().find("Pulizia completata"), std::string::npos);
}

TEST_F(TvAdminPageGui, ANickCheckEnablesInviteAndTheInfoButtonsOpenTheirDialog)
{
    auto& page = make();
    // Inviting stays locked until a nick has been checked.
    EXPECT_FALSE(page.invite_button()->isEnabled());
    // Called directly because the button is still disabled; the page has to refuse by itself as
    // well.
    page.invite_verified_user();
    EXPECT_EQ(prompter.boxes.back(), "Invito | Nessun utente selezionato.");
    // Both leading signs are taken off and one is put back for display, so "@@anna" becomes
    // "@anna".
    page.nick_edit()->setText(QStringLiteral("@@anna"));
    page.check_nick();
    settle();
    EXPECT_TRUE(page.invite_button()->isEnabled());
    EXPECT_EQ(page.status_label()->text(), "OK invita: @anna");
    EXPECT_NE(console().find("Utente trovato: Anna Rossi (@anna)."), std::string::npos) << console();

    connected = false;
    // The missing client is noticed during the click, before any work starts.
    click("Aggiorna nomi canali");
    EXPECT_EQ(prompter.boxes.back(), "Telegram | Client Telegram non disponibile: effettua login e riprova.");
    int infos = 0;
    // The info buttons are found by the beginning of their tooltip, wherever they sit on the page.
    for (auto* button : page.findChildren<QPushButton*>())
        if (button->toolTip().startsWith("Info: ")) {
            ++infos;
            // Icon-only: drawn from the icon files beside the binary, not the fallback letter.
            EXPECT_FALSE(button->icon().isNull()) << button->toolTip().toStdString();
            EXPECT_TRUE(button->text().isEmpty()) << button->toolTip().toStdString();
            // One button is pressed out of all those found, so exactly one title may be recorded.
            if (button->toolTip() == "Info: Reinvia invito")
                button->click();
        }
    // Without this, a changed tooltip would let the loop check nothing and still pass.
    EXPECT_GT(infos, 0);
    EXPECT_EQ(dialogs_shown, (std::vector<std::string>{"Info - Reinvia invito"}));
}

TEST_F(TvAdminPageGui, AReloadRewritesOnlyTheRowsThatChangedAndTakesAwayAColourThatWentAway)
{
    const auto anna = must(store::upsert_user(db, user_named("anna")));
    const auto bruno = must(store::upsert_user(db, user_named("bruno")));
    must(store::set_permission(db, anna, film, "joined"));
    // Writes the time directly, so the order of the list does not depend on when the test made its
    // changes.
    const auto order = [this](const std::string& uuid, const char* when) {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.setBusyTimeout(10000);
        SQLite::Statement q(conn, "UPDATE tv_users SET updated_at = ? WHERE user_uuid = ?");
        q.bind(1, when);
        q.bind(2, uuid);
        q.exec();
    };
    order(anna, "2026-01-03 10:00:00"); // the list is newest first: anna, bruno, then carla
    order(bruno, "2026-01-02 10:00:00");
    auto& page = make();
    auto* users = page.table(0);
    ASSERT_EQ(users->rowCount(), 2);
    // The items themselves are remembered. Comparing pointers later tells a cell that was kept
    // from a new one with the same text.
    QTableWidgetItem* anna_cell = users->item(0, 0);
    QTableWidgetItem* bruno_cell = users->item(1, 0);
    ASSERT_EQ(users->item(0, 3)->text(), "anna");
    EXPECT_EQ(background(users, 0), qv::ui::theme_color("success_bg"));

    // This takes away the reason for Anna's colour, and Carla is added at the end of the list.
    must(store::set_permission(db, anna, film, "revoked"));
    const auto carla = must(store::upsert_user(db, user_named("carla")));
    // Set again after the permission change, so that Anna keeps the first row whatever that write
    // did to her time.
    order(anna, "2026-01-03 10:00:00");
    order(carla, "2026-01-01 10:00:00");
    const int before = page.reloads();
    page.reload_all();
    settle();
    // Shows that a reload really took place; without one, the unchanged items below would prove
    // nothing.
    ASSERT_GT(page.reloads(), before);
    ASSERT_EQ(users->rowCount(), 3);
    EXPECT_EQ(users->item(1, 0), bruno_cell); // unchanged: the very same item
    EXPECT_EQ(users->item(1, 3)->text(), "bruno");
    EXPECT_EQ(users->item(0, 0), anna_cell); // changed: rewritten in place
    for (int c = 0; c < users->columnCount(); ++c) {
        // Both have to go: the brush that is painted now and the theme role stored beside it,
        // checked in each column of the row.
        EXPECT_EQ(users->item(0, c)->background().style(), Qt::NoBrush) << c;
        EXPECT_FALSE(users->item(0, c)->data(qv::ui::THEME_BACKGROUND_ROLE).isValid()) << c;
    }
    EXPECT_EQ(users->item(2, 3)->text(), "carla");

    {
        // The inner block closes this connection before the page reads the database again.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.setBusyTimeout(10000);
        conn.exec("DELETE FROM tv_users WHERE user_uuid = '" + carla + "'");
    }
    page.reload_all();
    settle();
    // The row at the end is removed and the two above it stay where they were, Bruno's with the
    // item it had from the start.
    ASSERT_EQ(users->rowCount(), 2);
    EXPECT_EQ(users->item(0, 3)->text(), "anna");
    EXPECT_EQ(users->item(1, 3)->text(), "bruno");
    EXPECT_EQ(users->item(1, 0), bruno_cell);
}

} // namespace
