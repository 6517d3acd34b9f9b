// The library bots page on the simulated Telegram with the real library bots runtime: tables, checks,
// the guided actions, the admin repair, a test delivery and a refresh over a locked media database.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "base/logging.h"
#include "base/loop.h"
#include "bot/library_bots/admin_rights.h"
#include "mtproto/sim/admin.h"
#include "pages/server/library_bots/library_bot_tab.h"
#include "storage/bot/users.h"
#include "storage/media/media_requests.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "unit/bot/library_bots/library_bots_world.h"

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the global
// namespace beside QString. With it a failed comparison prints the text in quotes rather than a
// dump of the object.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace qv::test {
namespace {

namespace plb = pages::server::library_bots;
using namespace std::chrono_literals;

// Sets a real LibraryBotTab on top of the inherited world: the page talks to the runtime through
// the lambdas of services(), and its dialogs go to the prompter, which keeps each one as "title |
// text". Tests usually build the world first, call open(), act on the page, then wait with
// settled() or refreshed() before they read tables, console or database.
class LibraryBotPageGui : public LibraryBotsWorld
{
protected:
    // Adds a second bot beside the inherited b1, so that every test starts with two registered
    // bots and can tell "one target" from "several".
    LibraryBotPageGui()
    {
        b2 = add_bot("b2_bot");
        key2 = identities::library_bot_key(b2);
        register_bot(key2, "@b2_bot");
        // Both tokens have to be listed. A registered bot whose token is not in BOT_TOKENS is
        // shown as "manca" and "missing", which the first test brings about on purpose by saving
        // b1 alone.
        must(storage::settings::save_config(nlohmann::json{{"BOT_TOKENS", {b1, b2}}}));
    }

    // Tears down in order of dependence: the page first, since its callbacks hold raw pointers
    // into this fixture and its runtime, then the account's connection, and the loop last.
    ~LibraryBotPageGui() override
    {
        page.reset();
        if (m_account) {
            // The client comes in as a parameter and not as a capture: a coroutine copies its
            // parameters into its own frame, while captures would live in the lambda object, which
            // may be gone when the coroutine resumes.
            auto end = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
                co_await c->disconnect();
            };
            (void)m_loop->submit(end(m_account), 10s);
        }
        // Stopped only after the disconnect above, because that coroutine needs a running loop to
        // finish.
        if (m_loop)
            m_loop->stop();
    }

    /// The owner's account, logged in on a loop of its own: the side the admin repair goes through.
    lb::AdminSide account()
    {
        // The login happens once. Later calls, such as a second services() in the same test, get
        // the same client and loop back.
        if (!m_loop) {
            // The login yields a session string, and a second client is then opened from that
            // string on the executor of the new loop, so the account's work runs there and not on
            // the test's thread.
            auto logged = world.telegram->login(BotWorld::ref_of("owner"));
            const auto session = logged->session_string();
            m_loop = std::make_shared<Loop>("account");
            m_loop->start();
            m_account = world.telegram->factory()->user_client(
                m_loop->executor(), session, world.telegram->options());
            auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
                co_await c->connect();
            };
            // EXPECT and not ASSERT: the ASSERT macros return without a value and so do not
            // compile in a function that returns one.
            EXPECT_TRUE(m_loop->submit(connect(m_account), 20s).ok());
        }
        return lb::AdminSide{m_account, m_loop, ""};
    }

    // Wires the page to the real runtime. The result is a plain value, so a test can swap single
    // callbacks or drop the whole runtime part before handing it to open(). Since the lambdas keep
    // a raw runtime pointer and this fixture, both must outlive the page.
    plb::LibraryBotTabServices services()
    {
        // A runtime that is already there is kept. This is what lets a test call start_runtime()
        // before open() and see b1 as running on the page.
        if (!runtime)
            runtime = std::make_unique<lb::LibraryBotRuntime>(deps());
        const auto side = account();
        plb::LibraryBotTabServices s;
        s.media = media;
        s.prompter = &prompter;
        plb::LibraryBotRuntimeCalls calls;
        auto* rt = runtime.get();
        calls.start = [rt]() -> Result<bool> {
            return rt->start_library_bots();
        };
        calls.stop = [rt]() -> Result<bool> {
            return rt->stop_library_bots();
        };
        // Packs the runtime's answers into one object, {"running": bool, "bots": [...]}, with one
        // array entry for each status record.
        calls.status = [rt]() -> Result<nlohmann::ordered_json> {
            nlohmann::ordered_json bots = nlohmann::ordered_json::array();
            for (const auto& record : rt->runtime_status())
                bots.push_back(record);
            return nlohmann::ordered_json{{"running", rt->is_library_bots_running()}, {"bots", bots}};
        };
        // A refused or failed delivery is still a successful Result here: the outcome travels in
        // the pair, as false and the message to show.
        calls.send_item = [rt](const std::string& key,
                               std::int64_t user,
                               std::int64_t item,
                               double wait) -> Result<std::pair<bool, std::string>> {
            const auto sent = rt->send_item_safe(key, user, item, wait);
            return std::pair<bool, std::string>{sent.ok, sent.message};
        };
        // Goes through the owner's account, because the repair may have to promote the bot. As
        // with send_item, a failed check is a successful Result whose "ok" is false, with the
        // reasons in "message" and "details".
        calls.check_admin = [this, side](const std::string& library_id,
                                         const std::string& key,
                                         double wait) -> Result<nlohmann::ordered_json> {
            const auto repair = lb::check_and_fix_library_admin_with_admin_client_safe(
                [side] { return side; }, world.runner, media, library_id, key, wait);
            nlohmann::ordered_json details = nlohmann::ordered_json::array();
            for (const auto& d : repair.details)
                details.push_back(d);
            return nlohmann::ordered_json{
                {"ok", repair.ok}, {"message", repair.message}, {"details", details}};
        };
        s.runtime = std::move(calls);
        // Reports autostart as off, so the box starts unchecked and a later setChecked(true) is a
        // real change that makes Qt emit its signal.
        s.autostart = [] {
            return Result<bool>(false);
        };
        // The answer tells whether the setting was saved everywhere: true here, while the test
        // without a runtime returns false and gets the "ATTENZIONE" line.
        s.set_autostart = [](bool) {
            return Result<bool>(true);
        };
        return s;
    }

    // Constructing the page is enough to start its first refresh, so the wait needs no
    // refresh_all(). When a page is already open, the new one is built before the assignment
    // destroys the old one.
    plb::LibraryBotTab& open(plb::LibraryBotTabServices with)
    {
        page = std::make_unique<plb::LibraryBotTab>(std::move(with));
        EXPECT_TRUE(wait_until([&] { return page->refreshes_done() >= 1; }));
        return *page;
    }

    plb::LibraryBotTab& open() { return open(services()); }

    /// Runs a refresh and waits for its rows.
    void refreshed()
    {
        // The count has to be read before the refresh starts. Read afterwards, it could already
        // include the new refresh and the wait would look for one more that nobody asked for.
        const int before = page->refreshes_done();
        page->refresh_all();
        ASSERT_TRUE(wait_until([&] { return page->refreshes_done() > before; }));
    }

    /// Waits for the running action and the refresh after it.
    void settled(int before_refreshes)
    {
        // Both conditions are needed: an action that is no longer busy may still have its refresh
        // ahead, and the tables show the old rows until then. The caller must take
        // before_refreshes before it starts the action.
        ASSERT_TRUE(
            wait_until([&] { return !page->busy() && page->refreshes_done() > before_refreshes; }, 120000));
    }

    // Looked up by object name on every call, so after a second open() the result belongs to the
    // new page.
    QTableWidget* bots() const { return page->findChild<QTableWidget*>(QStringLiteral("libraryBotBots")); }

    QTableWidget* libraries() const
    {
        return page->findChild<QTableWidget*>(QStringLiteral("libraryBotLibraries"));
    }

    QString console() const { return page->console_view()->toPlainText(); }

    // Gives the first row whose cell has exactly this text, or -1. Cells without an item are
    // skipped, since item() returns null for them. The tests read the bot key from column 1 of the
    // bots table and the library name from column 2 of the libraries table.
    static int row_of(QTableWidget* table, int column, const QString& text)
    {
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, column) != nullptr && table->item(row, column)->text() == text)
                return row;
        return -1;
    }

    // Column 0 carries the check box. The row must exist: item() returns null for an index such as
    // the -1 of row_of().
    static void check(QTableWidget* table, int row, bool on = true)
    {
        table->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }

    // Makes the row both current and selected while leaving the check box in column 0 alone, so a
    // test can tell highlighted targets from checked ones.
    static void highlight(QTableWidget* table, int row)
    {
        table->setCurrentCell(row, 2);
        table->selectRow(row);
    }

    // Buttons are found by a name made of a prefix and their caption: "Tutte" gives
    // "libraryBotButton_Tutte". A missing button ends only this helper, with the failure recorded,
    // and the calling test goes on.
    void click(const QString& text)
    {
        auto* button = page->findChild<QPushButton*>(QStringLiteral("libraryBotButton_") + text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        button->click();
    }

    // Adds an enabled library without any bot and returns its id, read back as the highest one.
    // "Film" gets the folder id "f-Film" and the path "/media/Film". The name is pasted into the
    // SQL, so it must not contain a single quote.
    std::int64_t add_library(const std::string& name)
    {
        media_sql("INSERT INTO media_libraries (name, type, root_folder_id, root_path, enabled, created_at, "
                  "updated_at) VALUES ('" +
                  name + "', 'movie', 'f-" + name + "', '/media/" + name + "', 1, 'x', 'x')");
        return std::stoll(media_one("SELECT MAX(id) FROM media_libraries"));
    }

    // A library without a responsible bot reads as the text "<null>", which is how the removal
    // test tells a cleared column from an empty key.
    std::string responsible(std::int64_t id)
    {
        return media_one("SELECT responsible_bot_key FROM media_libraries WHERE id = " + std::to_string(id));
    }

    std::string b2, key2;
    // Declared before the page, which holds a pointer to it: members are destroyed in reverse
    // order, so the prompter outlives the page.
    FakePrompter prompter;
    std::unique_ptr<plb::LibraryBotTab> page;

private:
    // Empty until account() first runs, which fills both; the destructor therefore tests them
    // before use.
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<mtproto::Client> m_account;
};

// Checks one picture of the page against three sources, namely the registry, the saved settings
// and the live runtime, then the rules for choosing targets, and last what happens to a bot whose
// token disappears.
TEST_F(LibraryBotPageGui, TablesCountsAndChecksFollowTheRegistryAndTheRuntime)
{
    approve("anna", key1);
    must(storage::bot::update_user_role(world.anna, storage::bot::kRoleUser, true));
    add_library("Film");
    start_runtime();
    auto& tab = open();
    ASSERT_EQ(bots()->rowCount(), 2);
    // Rows are found by key, so the test does not depend on the order of the bots. The two
    // ASSERT_GE stop it before a -1 would reach item(), which would return null.
    const int r1 = row_of(bots(), 1, QString::fromStdString(key1));
    const int r2 = row_of(bots(), 1, QString::fromStdString(key2));
    ASSERT_GE(r1, 0);
    ASSERT_GE(r2, 0);
    // b1 runs: its state says so whatever is stored; b2 is configured but not run.
    EXPECT_EQ(bots()->item(r1, 5)->text(), "running");
    EXPECT_EQ(bots()->item(r1, 4)->text(), "ok");
    EXPECT_EQ(bots()->item(r1, 6)->text(), "1");
    EXPECT_EQ(bots()->item(r2, 5)->text(), "unknown");
    // The cell also carries the bot's key as UserRole data, independent of the text it shows.
    EXPECT_EQ(bots()->item(r1, 3)->data(Qt::UserRole).toString().toStdString(), key1);
    EXPECT_EQ(tab.findChild<QLabel*>(QStringLiteral("libraryBotPill"))->text(), "Avviato");
    ASSERT_EQ(libraries()->rowCount(), 2);
    const int serie = row_of(libraries(), 2, QStringLiteral("Serie"));
    const int film = row_of(libraries(), 2, QStringLiteral("Film"));
    EXPECT_EQ(libraries()->item(serie, 5)->text(), "Responsabile: @b1_bot");
    EXPECT_EQ(libraries()->item(film, 5)->text(), "Nessun bot: modalità diretta");
    EXPECT_EQ(libraries()->item(film, 6)->text(), "unknown");
    // All card values share one object name and differ by accessible name. Comparing the whole map
    // catches a wrong number as well as a missing or an extra card.
    std::map<QString, QString> cards;
    for (auto* value : tab.findChildren<QLabel*>(QStringLiteral("libraryBotCardValue")))
        cards[value->accessibleName()] = value->text();
    EXPECT_EQ(cards,
              (std::map<QString, QString>{{"Utenti autorizzati", "1"},
                                          {"Bot configurati", "2"},
                                          {"Librerie assegnate", "1"},
                                          {"Bot in esecuzione", "1"}}))
        << "anna is the one authorised user";

    // Nothing checked: the highlighted rows are the targets; checks then win and survive a refresh.
    auto* hint = tab.findChild<QLabel*>(QStringLiteral("libraryBotHint"));
    // With b2 and Film highlighted and no box checked, the hint names the single bot. Once both
    // bots are checked it gives a count instead, "2 bot selezionati", although only b2 is still
    // highlighted.
    highlight(bots(), r2);
    highlight(libraries(), film);
    EXPECT_TRUE(hint->text().startsWith(QStringLiteral("Selezione attuale: @b2_bot \u2022 1 libreria/e.")))
        << hint->text().toStdString();
    check(bots(), r1);
    check(bots(), r2);
    click(QStringLiteral("Tutte"));
    EXPECT_TRUE(
        hint->text().startsWith(QStringLiteral("Selezione attuale: 2 bot selezionati \u2022 2 libreria/e.")));
    refreshed();
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(bots()->item(row, 0)->checkState(), Qt::Checked);
        EXPECT_EQ(libraries()->item(row, 0)->checkState(), Qt::Checked);
    }
    click(QStringLiteral("Nessuna"));
    EXPECT_EQ(libraries()->item(film, 0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(libraries()->currentRow(), film) << "the highlighted row stays";

    // A token that left the settings: "manca" and "missing".
    must(storage::settings::save_config(nlohmann::json{{"BOT_TOKENS", {b1}}}));
    refreshed();
    // Looked up again because a refresh may rebuild the rows. The bot keeps its row: it is still
    // registered, and only its token has left the settings.
    const int gone = row_of(bots(), 1, QString::fromStdString(key2));
    ASSERT_GE(gone, 0) << console().toStdString();
    EXPECT_EQ(bots()->item(gone, 4)->text(), "manca");
    EXPECT_EQ(bots()->item(gone, 5)->text(), "missing");
}

// Covers the three ways assign_selected() stops before writing: too many bots for one responsible
// place, a "No" to the replacement question, and no selection.
TEST_F(LibraryBotPageGui, ResponsibleRefusesTwoBotsAndAsksBeforeReplacing)
{
    open();
    const int serie = row_of(libraries(), 2, QStringLiteral("Serie"));
    check(libraries(), serie);
    check(bots(), 0);
    check(bots(), 1);
    // The argument chooses the role: true assigns the responsible bot, of which a library has one,
    // and false adds the bots beside it.
    page->assign_selected(true);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0],
              "Bot Librerie | Per impostare il responsabile seleziona un solo bot. Una libreria "
              "puo' avere un solo responsabile.");
    // Leaves b2 as the only checked bot. Serie already belongs to b1, so this choice would replace
    // a responsible bot and has to be confirmed first.
    check(bots(), row_of(bots(), 1, QString::fromStdString(key1)), false);
    // The answer is queued before the call because the question is asked, and answered, inside
    // assign_selected().
    prompter.yes_no.push_back(false);
    page->assign_selected(true);
    ASSERT_EQ(prompter.boxes.size(), 2u);
    // rfind() with position 0 can match only at the start, so a result of 0 means "begins with";
    // the rest of the text is left open except for the library count checked below.
    EXPECT_EQ(
        prompter.boxes[1].rfind("Sostituire responsabile? | Stai per impostare un nuovo responsabile.", 0),
        0u);
    EXPECT_NE(prompter.boxes[1].find("1 libreria/e"), std::string::npos);
    EXPECT_FALSE(page->busy()) << "No stops everything";
    EXPECT_EQ(responsible(library), key1);
    // Nothing selected at all.
    check(bots(), 0, false);
    // One of the two bots was already unchecked, so clearing both works whichever row is b1. No
    // row is highlighted in this test, hence no fallback target remains either.
    check(bots(), 1, false);
    check(libraries(), serie, false);
    page->assign_selected(false);
    EXPECT_EQ(prompter.boxes.back(), "Bot Librerie | Seleziona uno o più bot e una o più librerie.");
}

// Runs the same assignment twice: the first run writes the link and grants the rights, the second
// finds both in place and must say so without failing.
TEST_F(LibraryBotPageGui, AdditionalAddsABotBesideTheResponsibleOne)
{
    open();
    const int serie = row_of(libraries(), 2, QStringLiteral("Serie"));
    check(libraries(), serie);
    check(bots(), row_of(bots(), 1, QString::fromStdString(key2)));
    int before = page->refreshes_done();
    page->assign_selected(false);
    settled(before);
    EXPECT_EQ(responsible(library), key1) << "the responsible bot stays";
    // Two enabled links: the one b1 had from the start and the new one of b2.
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_library_bot_links WHERE enabled = 1 AND library_id = " +
                        std::to_string(library)),
              "2");
    EXPECT_EQ(libraries()->item(row_of(libraries(), 2, QStringLiteral("Serie")), 5)->text(),
              "Responsabile: @b1_bot | Aggiuntivi: @b2_bot");
    const QString log = console();
    EXPECT_TRUE(log.contains("DB OK: @b2_bot aggiunto come bot aggiuntivo a Serie.")) << log.toStdString();
    EXPECT_TRUE(log.contains("ADMIN OK: @b2_bot promosso/verificato admin sui canali di Serie."))
        << log.toStdString();
    EXPECT_TRUE(log.contains("OK: Associazione aggiuntivo: 1 nuove, 0 gia' presenti."));
    EXPECT_TRUE(log.contains("il responsabile resta invariato"));

    // Again: the pair is already there, nothing is written and the rights are still checked.
    before = page->refreshes_done();
    page->assign_selected(false);
    settled(before);
    const QString again = console();
    // These wordings appear only when the pair already exists, so lines left in the console by the
    // first run cannot satisfy them.
    EXPECT_TRUE(
        again.contains("DB SKIP: @b2_bot e' gia' associato a Serie. Controllo comunque admin Telegram."));
    EXPECT_TRUE(again.contains("ADMIN OK: @b2_bot e' gia' admin/valido sui canali di Serie."));
    EXPECT_TRUE(again.contains("OK: Associazione aggiuntivo: 0 nuove, 1 gia' presenti."));
    EXPECT_TRUE(again.contains("Gia' associate nel DB ma controllate comunque su Telegram: 1."));
    EXPECT_EQ(responsible(library), key1);
}

// With no bot chosen, the targets are derived from the libraries: each one contributes its
// responsible bot. Film has none and is refused, Serie has b1 and leads to the question.
TEST_F(LibraryBotPageGui, RemoveWithoutABotTakesTheResponsibleOnesOffTheChosenLibraries)
{
    const auto film = add_library("Film");
    open();
    highlight(libraries(), row_of(libraries(), 2, QStringLiteral("Film")));
    page->unassign_selected();
    EXPECT_EQ(prompter.boxes.back(),
              "Bot Librerie | Seleziona almeno un bot o una libreria con responsabile.");
    (void)film;
    highlight(libraries(), row_of(libraries(), 2, QStringLiteral("Serie")));
    prompter.yes_no.push_back(true);
    const int before = page->refreshes_done();
    page->unassign_selected();
    EXPECT_EQ(prompter.boxes.back(), "Bot Librerie | Rimuovere l'associazione da 1 bot su 1 libreria/e?");
    settled(before);
    EXPECT_TRUE(console().contains("OK: Rimosse 1 associazioni bot-libreria.")) << console().toStdString();
    // Serie had b1's link alone, so no enabled link is left, and the responsible key in the
    // library row is cleared along with it.
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_library_bot_links WHERE enabled = 1"), "0");
    EXPECT_EQ(responsible(library), "<null>");
    EXPECT_EQ(libraries()->item(row_of(libraries(), 2, QStringLiteral("Serie")), 5)->text(),
              "Nessun bot: modalità diretta");
}

TEST_F(LibraryBotPageGui, AdminPromotesTheResponsibleBotThatLackedTheDeleteRight)
{
    // The last flag is the delete right, which is what the check has to find missing and then
    // grant.
    set_rights("@b1_bot", true, true, false);
    open();
    highlight(libraries(), row_of(libraries(), 2, QStringLiteral("Serie")));
    const int before = page->refreshes_done();
    page->check_permissions_selected();
    settled(before);
    const QString log = console();
    EXPECT_TRUE(log.contains("Controllo Admin: responsabile libreria su 1 libreria/e.")) << log.toStdString();
    EXPECT_TRUE(log.contains("OK: responsabile libreria: Permessi admin verificati, 1 canale/i aggiornati."))
        << log.toStdString();
    EXPECT_TRUE(log.contains("OK: @b1_bot - Libreria " + QString::number(library) + ":"))
        << log.toStdString();
    // Asks the simulated Telegram itself for the rights, so the test does not rest on what the
    // page logged.
    const auto admins = must(world.telegram->admin().list_admins(archive_chat));
    const auto b1_entry =
        std::find_if(admins.begin(), admins.end(), [](const auto& a) { return a.user == "@b1_bot"; });
    ASSERT_NE(b1_entry, admins.end());
    EXPECT_TRUE(b1_entry->rights.delete_messages);
    EXPECT_EQ(libraries()->item(row_of(libraries(), 2, QStringLiteral("Serie")), 6)->text(), "valid");

    // A library without a responsible bot fails with the check's own answer for no bot; the other passes.
    add_library("Film");
    // The library was inserted behind the page's back; its row exists only after a refresh, and
    // the checks below need it.
    refreshed();
    check(libraries(), row_of(libraries(), 2, QStringLiteral("Film")));
    check(libraries(), row_of(libraries(), 2, QStringLiteral("Serie")));
    const int again = page->refreshes_done();
    page->check_permissions_selected();
    settled(again);
    // Two libraries with different outcomes end in a single box. Serie now reports "gia' admin"
    // because the first run already promoted b1, while Film reports an invalid bot.
    const auto& box = prompter.boxes.back();
    EXPECT_EQ(box.rfind("Bot Librerie | responsabile libreria: ", 0), 0u) << box;
    EXPECT_NE(box.find("Bot gia' admin/valido su tutti i canali."), std::string::npos) << box;
    EXPECT_NE(box.find("bot non valido"), std::string::npos) << box; // Film's empty responsible bot
    EXPECT_TRUE(console().contains("Controllo Admin: responsabile libreria su 2 libreria/e."));
}

TEST_F(LibraryBotPageGui, SingleDeliversTheNewestItemToAnnaWithItsMarker)
{
    approve("anna", key1);
    start_runtime();
    open();
    // Taken from the same storage query with its multipart flag off, before sending, so the marker
    // in the chat can be compared with a known item id.
    const auto expected = must(storage::media::first_deliverable_item_id(media, library, false));
    ASSERT_TRUE(expected.has_value());
    // Check marks on libraries do not count for the test send: the highlighted row does.
    highlight(libraries(), row_of(libraries(), 2, QStringLiteral("Serie")));
    page->findChild<QLineEdit*>(QStringLiteral("libraryBotUser"))->setText(QString::number(world.anna));
    // The number of messages already in the chat is the baseline: the bot may have written to anna
    // before, and only what comes after it belongs to this delivery.
    const auto seen_before = bot_messages("anna").size();
    const int before = page->refreshes_done();
    page->test_send(false);
    settled(before);
    EXPECT_TRUE(console().contains("OK: ")) << console().toStdString();
    const auto seen = wait_bot("anna", seen_before + 1);
    ASSERT_GT(seen.size(), seen_before);
    // The item's last message ends with its marker "QVLIB:{item}:{part}:{parts}", at its last part.
    const std::string& last = seen.back().text.text;
    std::smatch marker;
    // The "$" ties the marker to the end of the message. For an item 7 in three parts the last
    // message ends with "QVLIB:7:3:3", which captures "3" and "3". ASSERT, because without a match
    // the groups compared next would both be empty and therefore equal.
    ASSERT_TRUE(
        std::regex_search(last, marker, std::regex("QVLIB:" + std::to_string(*expected) + ":(\\d+):(\\d+)$")))
        << last;
    EXPECT_EQ(marker[1].str(), marker[2].str()) << last;

    // "Multipart" picks the newest item with parts: all its parts arrive, the last with "{part}:{parts}".
    const auto with_parts = must(storage::media::first_deliverable_item_id(media, library, true));
    // Makes sure the query picks the fixture's multipart item, whose three parts explain both the
    // "+ 3" in the wait and the ":3:3" at the end.
    ASSERT_EQ(with_parts, std::optional<std::int64_t>(multi));
    const auto multi_before = bot_messages("anna").size();
    const int multi_refresh = page->refreshes_done();
    page->test_send(true);
    settled(multi_refresh);
    const auto parts_seen = wait_bot("anna", multi_before + 3);
    ASSERT_GE(parts_seen.size(), multi_before + 3);
    EXPECT_TRUE(parts_seen.back().text.text.ends_with("QVLIB:" + std::to_string(multi) + ":3:3"))
        << parts_seen.back().text.text;

    // A "Media" field that is not a number is no suitable file; a user that is not a number is asked for.
    page->findChild<QLineEdit*>(QStringLiteral("libraryBotMedia"))->setText(QStringLiteral("abc"));
    const int again = page->refreshes_done();
    page->test_send(false);
    // The media field is judged within the action, so its box comes only after the action has run.
    // The bad user below is refused at once, which is why no settled() follows that call.
    settled(again);
    EXPECT_EQ(prompter.boxes.back(), "Bot Librerie | Nessun file adatto trovato nella libreria selezionata.");
    page->findChild<QLineEdit*>(QStringLiteral("libraryBotUser"))->setText(QStringLiteral("anna"));
    page->test_send(true);
    EXPECT_EQ(prompter.boxes.back(), "Bot Librerie | Inserisci il Telegram ID dell'utente di test.");
}

TEST_F(LibraryBotPageGui, ASecondActionWhileOneRunsOnlyInformsAndAPageAgainLogsOnce)
{
    auto with = services();
    // Shared between the test and the worker that runs the start: atomic because two threads use
    // it, and held by shared_ptr so the callback keeps it alive.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Holds the start open until the test releases it, so "an action is running" is a certain
    // state and not a matter of timing.
    with.runtime->start = [release]() -> Result<bool> {
        while (!release->load())
            std::this_thread::sleep_for(5ms);
        return true;
    };
    open(std::move(with));
    page->start_bots();
    ASSERT_TRUE(page->busy());
    page->stop_bots();
    EXPECT_EQ(prompter.boxes.back(), "Bot Librerie | Un'operazione è già in corso.");
    // Read while the start is still held, so the refresh that follows it is sure to be counted as
    // new.
    const int before = page->refreshes_done();
    release->store(true);
    settled(before);
    EXPECT_TRUE(console().contains("OK: Bot Librerie avviati."));

    // A second page takes the console over: a line reaches it once, and the first page no more.
    auto first = std::move(page);
    // The first page stays alive in "first", so its console can still be read after the second
    // page has taken the lines over.
    open();
    log::get("library_bot")->info("riga di prova del runtime");
    ASSERT_TRUE(wait_until([&] { return console().contains("riga di prova del runtime"); }));
    // Gives a second copy of the line time to arrive; without the pause, the count of 1 could be
    // read too early to notice a duplicate.
    QTest::qWait(50);
    EXPECT_EQ(console().count("riga di prova del runtime"), 1);
    EXPECT_FALSE(first->console_view()->toPlainText().contains("riga di prova del runtime"));
}

// Proves that database work stays off the GUI thread: with the database locked, the event loop
// must keep turning and the old rows must stay.
TEST_F(LibraryBotPageGui, ARefreshOverALockedMediaDatabaseKeepsTheWindowAnswering)
{
    open();
    const auto film = add_library("Film");
    (void)film;
    // A separate connection takes the exclusive lock, so the page's own reads have to wait until
    // it commits. Film is inserted beforehand, as the lock would hold that write up too.
    SQLite::Database locker(media.file().string(), SQLite::OPEN_READWRITE);
    locker.exec("BEGIN EXCLUSIVE");
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(10);
    const int before = page->refreshes_done();
    click(QStringLiteral("Aggiorna"));
    // The click returned at once and the refresh waits on its worker while the timer keeps firing.
    EXPECT_EQ(page->refreshes_done(), before);
    // Twenty ticks of a 10 ms timer mean about 200 ms of a live event loop. A refresh that blocked
    // this thread would stop the ticks.
    ASSERT_TRUE(wait_until([&] { return ticks >= 20; }));
    EXPECT_EQ(page->refreshes_done(), before) << "the rows wait for the lock";
    // Still only Serie: Film was added after open() and shows up only once a refresh can read the
    // database.
    EXPECT_EQ(libraries()->rowCount(), 1);
    locker.exec("COMMIT");
    ASSERT_TRUE(wait_until([&] { return page->refreshes_done() > before; }, 120000));
    // Reads once more with the lock gone, so the row count does not depend on how the refresh that
    // had to wait turned out.
    refreshed();
    EXPECT_EQ(libraries()->rowCount(), 2);
}

TEST_F(LibraryBotPageGui, ThePageWithTwoBotsAndThreeLibrariesOnARealDisplay)
{
    add_library("Film");
    const auto docs = add_library("Documentari");
    // A link with is_primary 0 and no responsible key in the library row: the page must list b2
    // under "Aggiuntivi" with no "Responsabile" part before it.
    media_sql("INSERT INTO media_library_bot_links (library_id, bot_key, enabled, is_primary, created_at, "
              "updated_at) VALUES (" +
              std::to_string(docs) + ", '" + key2 + "', 1, 0, 'x', 'x')");
    open();
    page->console_view()->appendPlainText(QStringLiteral("OK: pronto."));
    EXPECT_EQ(libraries()->rowCount(), 3);
    EXPECT_EQ(libraries()->item(row_of(libraries(), 2, QStringLiteral("Documentari")), 5)->text(),
              "Aggiuntivi: @b2_bot");
    save_page_shot(*page, QStringLiteral("library_bots_page.png"), QSize(1200, 1000));
}

TEST_F(LibraryBotPageGui, WithoutTheRuntimeTheActionsThatNeedItRefuseAndTheLinksStillWrite)
{
    auto with = services();
    // Only the page loses its runtime calls; the links are written straight to the media database
    // and do not need them. The error text below becomes the end of each refusal.
    with.runtime.reset();
    with.runtime_error = "libreria assente";
    // 0 means not called yet, 1 saved as on and -1 saved as off. It is atomic because the write
    // happens on a worker.
    auto saved = std::make_shared<std::atomic<int>>(0);
    with.set_autostart = [saved](bool enabled) -> Result<bool> {
        saved->store(enabled ? 1 : -1);
        return false;
    };
    open(std::move(with));
    EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("libraryBotButton_Avvia"))->isEnabled());
    const int serie = row_of(libraries(), 2, QStringLiteral("Serie"));
    // A library and a valid user are supplied, so the refusals below can come only from the
    // missing runtime and not from an incomplete form.
    highlight(libraries(), serie);
    page->findChild<QLineEdit*>(QStringLiteral("libraryBotUser"))->setText(QString::number(world.anna));
    const std::string refusal = "Core Bot Librerie non disponibile: libreria assente";
    // The methods are called directly because a disabled button, such as "Avvia" here, ignores
    // click().
    const std::function<void()> actions[] = {[&] { page->start_bots(); },
                                             [&] { page->stop_bots(); },
                                             [&] { page->check_permissions_selected(); },
                                             [&] { page->test_send(false); },
                                             [&] {
                                                 page->test_send(true);
                                             }};
    // Each action must refuse on the spot: not busy afterwards, and exactly one more box. The
    // console then holds the same refusal five times, once for each action.
    for (const auto& action : actions) {
        const auto boxes = prompter.boxes.size();
        action();
        EXPECT_FALSE(page->busy());
        ASSERT_EQ(prompter.boxes.size(), boxes + 1);
        EXPECT_EQ(prompter.boxes.back(), "Bot Librerie | " + refusal);
    }
    EXPECT_EQ(console().count(QString::fromStdString("ERRORE: " + refusal)), 5);

    // The assignment writes the link, then the pair fails where the rights would be repaired.
    check(bots(), row_of(bots(), 1, QString::fromStdString(key2)));
    const int before = page->refreshes_done();
    page->assign_selected(false);
    settled(before);
    EXPECT_EQ(media_one("SELECT enabled FROM media_library_bot_links WHERE bot_key = '" + key2 + "'"), "1");
    EXPECT_TRUE(console().contains("ERRORE: @b2_bot / Serie: Core Bot Librerie non disponibile"))
        << console().toStdString();
    // The pair counts twice: as new, because its link was written, and as an error, because the
    // rights could not be checked. The link is not rolled back.
    EXPECT_EQ(prompter.boxes.back(),
              "Bot Librerie | Associazione aggiuntivo: 1 nuove, 0 gia' presenti, 1 errori.");

    // The autostart box writes on a worker; a write that did not reach every file says so.
    page->findChild<QCheckBox*>()->setChecked(true);
    ASSERT_TRUE(wait_until([&] {
        return console().contains("ATTENZIONE: impostazione auto-avvio non salvata in tutti i config.");
    }));
    // The console line follows the callback's answer, so by now the callback has stored its value.
    EXPECT_EQ(saved->load(), 1);
}

// The users page is built on its first showing, not when the tab opens, and kept afterwards. A
// factory that throws must leave a readable message in its place.
TEST_F(LibraryBotPageGui, TheUsersPageEmbedsTheAdministrationOnceOrSaysWhyNot)
{
    auto with = services();
    int built = 0;
    with.users_page = [&built](QWidget* parent) -> QWidget* {
        ++built;
        auto* made = new QLabel(QStringLiteral("amministrazione"), parent);
        made->setObjectName(QStringLiteral("embeddedUsers"));
        return made;
    };
    open(std::move(with));
    EXPECT_EQ(built, 0);
    // Index 1 is the users page and 0 the bots page. Going back and forth would raise the counter
    // to 2 if the page were built on each visit.
    page->show_page(1);
    page->show_page(0);
    page->show_page(1);
    EXPECT_EQ(built, 1);
    ASSERT_NE(page->findChild<QLabel*>(QStringLiteral("embeddedUsers")), nullptr);

    auto without = services();
    without.users_page = [](QWidget*) -> QWidget* {
        throw std::runtime_error("database utenti illeggibile");
    };
    open(std::move(without));
    page->show_page(1);
    bool found = false;
    // The message label is found by its text, so all labels are searched.
    for (auto* label : page->findChildren<QLabel*>())
        found = found || label->text() == "Gestione utenti non disponibile: database utenti illeggibile";
    EXPECT_TRUE(found);
}

} // namespace
} // namespace qv::test
