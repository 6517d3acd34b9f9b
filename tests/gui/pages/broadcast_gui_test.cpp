// The users page's messages offscreen: the composing dialog's formatting bar as a table, its clearing and
// default roles, and the broadcast and "Scrivi" flows over a fake sender (progress row, end label, failure
// tooltip and box, a cancel with a send in flight, a batch found running when the page is built).

#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>

#include "bot/admin/broadcast.h"
#include "pages/bot_users/user_admin/broadcast_flow.h"
#include "pages/bot_users/user_admin/message_dialog.h"
#include "pages/bot_users/user_admin/user_admin_widget.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::pages::bot_users::user_admin {
namespace {

namespace ba = bot::admin;
namespace sb = storage::bot;
using qv::test::wait_until;

/// A sender that the test moves on by hand: what the page starts, reads and cancels.
struct FakeOutbox
{
    // Guards every field below. The page's calls may come from another thread than the test's, so
    // the fake services and set() each take it before they touch the data.
    std::mutex mutex;
    // The snapshot that progress hands out as a copy. The failures in it are written by the test
    // directly, since set() leaves them, the batch and the total alone.
    ba::BroadcastProgress now;
    // Empty lets a start succeed. "db" turns it into a database error, and any other text becomes
    // the message of an already_exists error.
    std::optional<std::string> refuse;
    // One entry for each start that was asked for, refused ones included: roles, text and scope.
    std::vector<std::tuple<std::vector<int>, std::string, std::string>> started;
    std::vector<std::int64_t> cancelled;
    // The batch that the page finds when it is built; 0 stands for none.
    std::int64_t running = 0;

    // Writes the three counts and the state under one lock, so a poll can't read new counts beside
    // an old state.
    void set(int done, int sent, int failed, const std::string& state = "running")
    {
        const std::lock_guard lock(mutex);
        now.done = done;
        now.sent = sent;
        now.failed = failed;
        now.state = state;
    }

    // Builds the page's services over this object. The composed message is copied into the compose
    // call, while the other calls work on the shared fields, so that a later set() shows up at the
    // next poll.
    BroadcastServices
    services(int total, std::optional<ComposedMessage> composed, std::vector<QString>* headers)
    {
        BroadcastServices s;
        // A short poll, so that the tests' waits on the label end soon after each set().
        s.poll_ms = 20;
        // Stands in for the modal dialog and answers at once. An empty optional is a dialog that
        // was closed without a message. The header text is kept only when the test gave a vector
        // for it.
        s.compose = [composed, headers](QWidget*, const QString&, const QString& header, bool) {
            if (headers != nullptr)
                headers->push_back(header);
            return composed;
        };
        s.start = [this, total](const std::vector<int>& roles,
                                const std::string& text,
                                const std::string& scope) -> Result<ba::BroadcastStart> {
            const std::lock_guard lock(mutex);
            // Recorded before the refusal is looked at, so that a test can tell a start that was
            // refused from one that was never asked for.
            started.emplace_back(roles, text, scope);
            if (refuse)
                return *refuse == "db" ? Error(ErrorCode::database, "disk I/O error")
                                       : Error(ErrorCode::already_exists, *refuse);
            // A fixed number that the tests look for again in the flow's batch() and in the
            // cancelled list. The counts are left as they are, which is 0 in a fresh object.
            now.batch = 7;
            now.total = total;
            now.state = "running";
            return ba::BroadcastStart{7, total};
        };
        s.progress = [this](std::int64_t) -> Result<ba::BroadcastProgress> {
            const std::lock_guard lock(mutex);
            return now;
        };
        s.cancel = [this](std::int64_t batch) -> Result<int> {
            const std::lock_guard lock(mutex);
            cancelled.push_back(batch);
            // Only the state changes. With done still below total the flow must go on polling,
            // which is what the cancel test relies on.
            now.state = "cancelled";
            return 1;
        };
        s.running = [this]() -> Result<std::int64_t> {
            const std::lock_guard lock(mutex);
            return running;
        };
        return s;
    }
};

class BroadcastGui : public ::testing::Test
{
protected:
    // The members are built before this body runs, so the temporary root is already in place when
    // the storage state is reset and the tables are created.
    BroadcastGui()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
        // Three users with status 1 who are not banned: 300 and 303 have role 1, 302 has role 2. A
        // broadcast to roles 1 and 2 therefore counts three recipients. The second and third have
        // no last name, and the second has no username either.
        exec("INSERT INTO users (telegram_id, first_name, last_name, username, status, banned, role, "
             "request_date) VALUES (300, 'Carla', 'Bianchi', 'carla', 1, 0, 1, '2026-01-01'), (302, 'Fabio', "
             "'', '', 1, 0, 2, '2026-01-01'), (303, 'Gi<n>o', '', 'gino', 1, 0, 1, '2026-01-01')");
    }

    // The page goes first, while the prompter, the mutex and the list that its services use still
    // exist. The resets after it keep the next test from starting with the state of this root.
    ~BroadcastGui() override
    {
        page.reset();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
    // on.
    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Builds a page with the given services and stores it in the fixture. The new page is complete
    // before the assignment destroys the one held until then, so a test that needs the old page
    // gone first must reset it itself. An empty BroadcastServices leaves the page on the real
    // outbox.
    UserAdminWidget* make(BroadcastServices broadcast,
                          std::function<std::pair<bool, std::string>(std::int64_t)> deliver = {})
    {
        UserAdminServices services;
        services.prompter = &prompter;
        // A minute is much longer than the waits in these tests, so the page's tick stays out of
        // their way.
        services.tick_ms = 60000;
        services.broadcast = std::move(broadcast);
        // Without a delivery of the test's own, the batch number is only written down and reported
        // as delivered. Nothing is sent, and the rows in the outbox stay as they were.
        services.deliver_batch = deliver ? std::move(deliver) : [this](std::int64_t batch) {
            const std::lock_guard lock(mutex);
            delivered.push_back(batch);
            return std::pair<bool, std::string>{true, {}};
        };
        page = std::make_unique<UserAdminWidget>(std::move(services));
        page->resize(1280, 900);
        return page.get();
    }

    // Looks the button up by object name in the current page. The result is null when no such
    // button exists, and the pointer must not be kept over another make().
    QPushButton* button(const char* name) const
    {
        return page->findChild<QPushButton*>(QString::fromLatin1(name));
    }

    QString label() const { return page->broadcast_flow()->label()->text(); }

    // Returns a copy made under the lock, so that a comparison does not read the list while a
    // delivery appends to it.
    std::vector<std::int64_t> delivered_now()
    {
        const std::lock_guard lock(mutex);
        return delivered;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    qv::test::TempDataRoot root;
    qv::test::FakePrompter prompter;
    std::unique_ptr<UserAdminWidget> page;
    // Guards delivered and answer, which the delivery functions use. It is separate from the mutex
    // inside FakeOutbox.
    std::mutex mutex;
    std::vector<std::int64_t> delivered;
    std::pair<bool, std::string> answer{true, {}}; // what a direct message's delivery answers
};

TEST_F(BroadcastGui, EachFormattingActionWrapsTheSelectionOrPlacesTheCursor)
{
    using Slot = void (MessageDialog::*)();

    struct Case
    {
        const char* name;
        Slot action;
        QString text;
        // The anchor is put at from and the cursor at to, counted in characters.
        int from, to;                   // the selection (from == to: the cursor alone)
        // Used only by a link over a selection, where an empty optional means that the question
        // was cancelled.
        std::optional<QString> address; // the link's answer
        QString result;
        // Where the cursor must end: behind the closing mark for a selection, between the two
        // marks when nothing was selected.
        int cursor;
    };

    // Two text blocks. Qt's selectedText() joins blocks with U+2029 and not with a newline, so the
    // quote case shows that each line still gets its own "> ".
    const QString para = QStringLiteral("uno\ndue");
    // The positions follow from the lengths. Bold over "ciao" gives 2 + 4 + 2 = 8, and with no
    // text the cursor stands at 2, inside "****". The quote adds two characters to each of two
    // lines, 7 + 4 = 11. The link is trimmed to 12 characters, so "[qui](" and ")" around it give
    // 6 + 12 + 1 = 19. A cancelled or blank address leaves the text untouched.
    const Case cases[] = {
        {"bold", &MessageDialog::_insert_bold, "ciao", 0, 4, {}, "**ciao**", 8},
        {"bold empty", &MessageDialog::_insert_bold, "", 0, 0, {}, "****", 2},
        {"italic", &MessageDialog::_insert_italic, "a b", 2, 3, {}, "a _b_", 5},
        {"italic empty", &MessageDialog::_insert_italic, "x", 1, 1, {}, "x__", 2},
        {"underline", &MessageDialog::_insert_underline, "ab", 0, 2, {}, "__ab__", 6},
        {"underline empty", &MessageDialog::_insert_underline, "", 0, 0, {}, "____", 2},
        {"strike", &MessageDialog::_insert_strikethrough, "ab", 0, 2, {}, "~~ab~~", 6},
        {"strike empty", &MessageDialog::_insert_strikethrough, "", 0, 0, {}, "~~~~", 2},
        {"quote lines", &MessageDialog::_insert_quote, para, 0, 7, {}, "> uno\n> due", 11},
        {"quote empty", &MessageDialog::_insert_quote, "", 0, 0, {}, "> ", 2},
        {"mono", &MessageDialog::_insert_monospace, "ab", 0, 2, {}, "`ab`", 4},
        {"mono empty", &MessageDialog::_insert_monospace, "", 0, 0, {}, "``", 1},
        {"spoiler", &MessageDialog::_insert_spoiler, "ab", 0, 2, {}, "||ab||", 6},
        {"spoiler empty", &MessageDialog::_insert_spoiler, "", 0, 0, {}, "||||", 2},
        {"link empty", &MessageDialog::_insert_link, "", 0, 0, {}, "[]()", 1},
        {"link", &MessageDialog::_insert_link, "qui", 0, 3, "  https://x.it  ", "[qui](https://x.it)", 19},
        {"link cancelled", &MessageDialog::_insert_link, "qui", 0, 3, std::nullopt, "qui", 3},
        {"link blank", &MessageDialog::_insert_link, "qui", 0, 3, "   ", "qui", 3},
        {"clear underline", &MessageDialog::_clear_formatting, "__parola__", 0, 10, {}, "parola", 6},
        {"clear quote", &MessageDialog::_clear_formatting, "> parola", 0, 8, {}, "parola", 6},
        {"clear plain", &MessageDialog::_clear_formatting, "parola", 0, 6, {}, "parola", 6},
        {"clear bold italic", &MessageDialog::_clear_formatting, "**_w_**", 0, 7, {}, "w", 1},
        {"clear middle pair", &MessageDialog::_clear_formatting, "a **b** c", 0, 9, {}, "a **b** c", 9},
        {"clear link", &MessageDialog::_clear_formatting, "[testo](https://x.it)", 0, 21, {}, "testo", 5},
        {"clear first quote only",
         &MessageDialog::_clear_formatting,
         "> uno\n> due",
         0,
         11,
         {},
         "uno\n> due",
         9},
        {"clear no selection", &MessageDialog::_clear_formatting, "**a**", 2, 2, {}, "**a**", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A prompter for each case, so that the questions checked at the end belong to this case
        // alone.
        qv::test::FakePrompter asker;
        // Only a link over a selection asks for an address. Without a selection the action inserts
        // "[]()" and puts the cursor inside the brackets.
        const bool asks = c.action == &MessageDialog::_insert_link && c.from != c.to;
        if (asks)
            asker.texts.push_back(c.address);
        MessageDialog dialog(nullptr, &asker);
        dialog.editor()->setPlainText(c.text);
        QTextCursor cursor = dialog.editor()->textCursor();
        // The first call moves anchor and position together, and the second leaves the anchor
        // behind, which makes the selection. When both numbers are equal there is none.
        cursor.setPosition(c.from);
        cursor.setPosition(c.to, QTextCursor::KeepAnchor);
        // textCursor() returns a copy, so the selection reaches the editor only through this call.
        dialog.editor()->setTextCursor(cursor);
        (dialog.*c.action)();
        // Clearing removes marks that enclose the whole selection, one pair after another:
        // "**_w_**" becomes "w", but "a **b** c" stays. A quote mark goes only at the start of the
        // selection, so the second line of "> uno\n> due" keeps its own and 11 characters become
        // 9.
        EXPECT_EQ(dialog.editor()->toPlainText(), c.result);
        EXPECT_EQ(dialog.editor()->textCursor().position(), c.cursor);
        EXPECT_EQ(asker.asked, asks ? std::vector<std::string>{"Crea link"} : std::vector<std::string>{});
    }
}

TEST_F(BroadcastGui, TheDialogsRolesTextFallbacksAndShortcut)
{
    // The last argument turns the role boxes on; the direct dialog further down leaves it out.
    MessageDialog broadcast(
        nullptr, &prompter, QStringLiteral("Broadcast a ruoli"), QStringLiteral("<b>x</b>"), true);
    EXPECT_EQ(broadcast.size(), QSize(520, 420));
    EXPECT_EQ(broadcast.editor()->placeholderText(), QStringLiteral("Scrivi qui il messaggio…"));
    // Normale and Premium by default; moderators and admins only when ticked.
    EXPECT_EQ(broadcast.selected_roles(), (std::vector<int>{1, 2}));
    // role_box() takes the role's number and not a position in the row, and selected_roles() lists
    // the ticked numbers.
    broadcast.role_box(1)->setChecked(false);
    broadcast.role_box(4)->setChecked(true);
    EXPECT_EQ(broadcast.selected_roles(), (std::vector<int>{2, 4}));
    // Blanks and newlines around the text are dropped, while the formatting marks stay for the
    // sender.
    broadcast.editor()->setPlainText(QStringLiteral("  **Avviso**  \n"));
    EXPECT_EQ(broadcast.get_message(), QStringLiteral("**Avviso**"));

    // Built with defaults: no header label, no role boxes, and so a null pointer for any role
    // asked for here.
    MessageDialog direct(nullptr, &prompter);
    EXPECT_EQ(direct.windowTitle(), QStringLiteral("Invia messaggio"));
    EXPECT_TRUE(direct.selected_roles().empty());
    EXPECT_EQ(direct.role_box(1), nullptr);
    EXPECT_EQ(direct.findChild<QLabel*>(QStringLiteral("message_header")), nullptr);

    // Without the desktop's icon a button reads as a short text, never blank.
    const std::pair<const char*, const char*> names[] = {{"format-text-bold", "B"},
                                                         {"format-text-italic", "I"},
                                                         {"format-text-underline", "U"},
                                                         {"format-text-strikethrough", "S"},
                                                         {"format-quote", ">"},
                                                         {"format-text-code", "</>"},
                                                         {"view-hidden", "||"},
                                                         {"insert-link", "\U0001F517"},
                                                         {"edit-clear", "\u232B"}};
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(direct.format_buttons().size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        auto* b = direct.format_buttons()[i];
        SCOPED_TRACE(names[i].first);
        EXPECT_TRUE(b->autoRaise());
        EXPECT_FALSE(b->toolTip().isEmpty());
        // The desktop decides which branch runs, so the test accepts either an icon alone or the
        // short text alone, for each button separately.
        if (QIcon::hasThemeIcon(QString::fromLatin1(names[i].first))) {
            EXPECT_FALSE(b->icon().isNull());
            EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonIconOnly);
        } else {
            EXPECT_EQ(b->text(), QString::fromUtf8(names[i].second));
            EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextOnly);
        }
    }
    EXPECT_EQ(direct.format_buttons()[0]->toolTip(), QStringLiteral("Grassetto (Ctrl+B)"));

    direct.show();
    direct.activateWindow();
    // Qt delivers a shortcut only in the active window, so the key must not be sent before this
    // wait has succeeded.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&direct));
    direct.editor()->setFocus();
    QTest::keyClick(direct.editor(), Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(direct.editor()->toPlainText(), QStringLiteral("****"));
}

TEST_F(BroadcastGui, ABroadcastShowsItsProgressItsEndAndItsFailures)
{
    FakeOutbox outbox;
    // The total of 4 comes from the fake and has nothing to do with the three users in the
    // database.
    make(outbox.services(4, ComposedMessage{QStringLiteral("**Ciao**"), {1, 2}}, nullptr));
    auto* row = page->findChild<QFrame*>(QStringLiteral("broadcast_progress_row"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isHidden());
    button("btn_broadcast")->click();
    // The start is not finished when click() returns, so the test waits for the label. On a
    // timeout the label's last text is printed.
    ASSERT_TRUE(wait_until([&] { return label() == QStringLiteral("Broadcast in corso: 0/4"); }))
        << label().toStdString();
    EXPECT_FALSE(row->isHidden());
    EXPECT_FALSE(button("btn_broadcast")->isEnabled());
    EXPECT_TRUE(button("btn_cancel_broadcast")->isEnabled());
    EXPECT_EQ(page->broadcast_flow()->bar()->value(), 0);
    // The sender is woken once the batch is written.
    EXPECT_EQ(delivered_now(), std::vector<std::int64_t>{0});
    ASSERT_EQ(outbox.started.size(), 1u);
    EXPECT_EQ(outbox.started[0],
              std::make_tuple(std::vector<int>{1, 2}, std::string("**Ciao**"), std::string()));

    outbox.set(2, 2, 0);
    ASSERT_TRUE(wait_until([&] {
        return label() == QStringLiteral("Broadcast: 2/4 · inviati 2 · errori 0");
    })) << label().toStdString();
    // 2 of 4 done is 50 percent.
    EXPECT_EQ(page->broadcast_flow()->bar()->value(), 50);
    page->show();
    qv::test::save_page_shot(*page, QStringLiteral("bot_broadcast.png"), QSize(1280, 900));

    {
        // The lock must end with this block: set() takes the same mutex, which is not recursive,
        // and would block forever.
        const std::lock_guard lock(outbox.mutex);
        // Written while the state is still "running", so the poll that first sees "done" finds the
        // failures beside it. The second reason is blank on purpose and must be shown as "Errore
        // invio".
        outbox.now.failures = {{300, "Carla Bianchi", "Utente ha bloccato il bot"}, {302, "Fabio", " "}};
    }
    outbox.set(4, 2, 2, "done");
    ASSERT_TRUE(wait_until([&] {
        return label() == QStringLiteral("Broadcast completato: inviati 2, errori 2");
    })) << label().toStdString();
    EXPECT_EQ(page->broadcast_flow()->bar()->value(), 100);
    EXPECT_TRUE(button("btn_broadcast")->isEnabled());
    EXPECT_FALSE(button("btn_cancel_broadcast")->isEnabled());
    EXPECT_EQ(page->broadcast_flow()->label()->toolTip(),
              QStringLiteral("300 - Carla Bianchi: Utente ha bloccato il bot\n302 - Fabio: Errore invio"));
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(
        prompter.boxes.back(),
        "Broadcast completato con errori | Utenti non raggiunti:\n\n300 - Carla Bianchi: Utente ha bloccato "
        "il bot\n302 - Fabio: Errore invio\n\nProbabilmente hanno bloccato il bot o Telegram non risolve "
        "piu' l'entita'.");
    // The flow drops its batch number at the end, and 0 means that no broadcast is being followed.
    EXPECT_EQ(page->broadcast_flow()->batch(), 0);
    EXPECT_FALSE(row->isHidden()); // the last result stays
}

TEST_F(BroadcastGui, ACancelWaitsForTheSendInFlightAndKeepsTheBar)
{
    FakeOutbox outbox;
    make(outbox.services(3, ComposedMessage{QStringLiteral("x"), {1}}, nullptr));
    button("btn_broadcast")->click();
    ASSERT_TRUE(wait_until([&] { return page->broadcast_flow()->batch() == 7; }));
    button("btn_cancel_broadcast")->click();
    // Checked right after the click, with no wait: the button is disabled and the label extended
    // before the sender has answered.
    EXPECT_FALSE(button("btn_cancel_broadcast")->isEnabled());
    EXPECT_TRUE(label().endsWith(QStringLiteral(" · annullamento richiesto"))) << label().toStdString();
    ASSERT_TRUE(wait_until([&] {
        const std::lock_guard lock(outbox.mutex);
        return outbox.cancelled == std::vector<std::int64_t>{7};
    }));
    // The rest is cancelled but the first send is still in flight: the broadcast has not ended.
    outbox.set(2, 0, 0, "cancelled");
    // The cancelled sends count as done but neither as sent nor as failed, hence 2/3 with both
    // counts at 0. The state "cancelled" alone does not end the broadcast; done must also reach
    // the total.
    ASSERT_TRUE(wait_until([&] {
        return label() == QStringLiteral("Broadcast: 2/3 · inviati 0 · errori 0 · annullamento richiesto");
    })) << label().toStdString();
    EXPECT_EQ(page->broadcast_flow()->batch(), 7);
    // Taken at 2 of 3 and compared after the end. The last send brings done to 3 of 3, but a
    // cancelled broadcast must not jump to 100.
    const int bar = page->broadcast_flow()->bar()->value();
    outbox.set(3, 1, 0, "cancelled");
    ASSERT_TRUE(wait_until([&] {
        return label() == QStringLiteral("Broadcast annullato: inviati 1, errori 0");
    })) << label().toStdString();
    EXPECT_EQ(page->broadcast_flow()->bar()->value(), bar);
    EXPECT_TRUE(button("btn_broadcast")->isEnabled());
    EXPECT_TRUE(page->broadcast_flow()->label()->toolTip().isEmpty());
}

TEST_F(BroadcastGui, RefusalsAndErrorsSayWhyAndStartNothing)
{
    struct Case
    {
        const char* name;
        std::optional<ComposedMessage> composed;
        std::optional<std::string> refuse;
        // Title and text as the fake prompter joins them.
        std::string box; // empty: none
        // Whether the outbox is asked at all, or the page stops before that.
        bool reaches_start;
    };

    // The first three cases end in the page: a closed dialog says nothing, while blank text or no
    // role gives a warning. In the other three the outbox refuses. Two of those share one error
    // code, so the page can tell "nobody" from "running" only by the message.
    const Case cases[] = {
        {"cancelled", std::nullopt, {}, "", false},
        {"empty text",
         ComposedMessage{QStringLiteral("   "), {1}},
         {},
         "Attenzione | Inserisci un messaggio e seleziona almeno un ruolo.",
         false},
        {"no role",
         ComposedMessage{QStringLiteral("x"), {}},
         {},
         "Attenzione | Inserisci un messaggio e seleziona almeno un ruolo.",
         false},
        {"nobody",
         ComposedMessage{QStringLiteral("x"), {3}},
         ba::kBroadcastNoTargets,
         "Broadcast | Nessun utente corrisponde ai ruoli selezionati.",
         true},
        {"running",
         ComposedMessage{QStringLiteral("x"), {1}},
         ba::kBroadcastRunning,
         "Broadcast | Un invio massivo è già in corso.",
         true},
        {"database",
         ComposedMessage{QStringLiteral("x"), {1}},
         "db",
         "Errore | Impossibile leggere gli utenti.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOutbox outbox;
        outbox.refuse = c.refuse;
        make(outbox.services(2, c.composed, nullptr));
        // The prompter belongs to the fixture and would still hold the box of the case before.
        prompter.boxes.clear();
        button("btn_broadcast")->click();
        // A refusal by the outbox arrives later, so its box is waited for. The other cases have
        // nothing to wait for beyond the fixed pause.
        if (c.reaches_start) {
            ASSERT_TRUE(wait_until([&] { return !prompter.boxes.empty(); }));
        }
        // Leaves time for a second box or an unwanted start to show up before their absence is
        // checked.
        QTest::qWait(50);
        EXPECT_EQ(prompter.boxes,
                  c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
        EXPECT_EQ(outbox.started.size(), c.reaches_start ? 1u : 0u);
        EXPECT_EQ(page->broadcast_flow()->batch(), 0);
        EXPECT_TRUE(page->findChild<QFrame*>(QStringLiteral("broadcast_progress_row"))->isHidden());
        EXPECT_TRUE(button("btn_broadcast")->isEnabled());
    }
}

TEST_F(BroadcastGui, ABatchLeftRunningGoesOnUnderTheNextPage)
{
    // The real outbox: a broadcast started on one page, the page destroyed, a new one built.
    make({});
    ASSERT_TRUE(wait_until([&] { return page->broadcast_flow() != nullptr; }));
    // Started directly in the database, without the page's button. The total of 3 is the users 300
    // and 303 with role 1 and 302 with role 2.
    const auto started = ba::start_broadcast({1, 2}, "Avviso");
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started.value().total, 3);
    page.reset();
    // Leaving the page keeps the batch: it is the bot's.
    EXPECT_EQ(ba::running_broadcast().value(), started.value().batch);
    // Forgets whatever the first page delivered, so that the 0 found later can only come from the
    // second page.
    delivered.clear();
    make({});
    ASSERT_TRUE(wait_until([&] { return label() == QStringLiteral("Broadcast ripreso: 0/3"); }))
        << label().toStdString();
    EXPECT_EQ(page->broadcast_flow()->batch(), started.value().batch);
    EXPECT_TRUE(button("btn_cancel_broadcast")->isEnabled());
    EXPECT_FALSE(button("btn_broadcast")->isEnabled());
    EXPECT_EQ(delivered_now(), std::vector<std::int64_t>{0}); // the sender is woken for it
    // The delivery is a fake and has sent nothing, so no send is in flight: all three rows are
    // cancelled and the broadcast ends at 0 sent.
    button("btn_cancel_broadcast")->click();
    ASSERT_TRUE(wait_until([&] {
        return label() == QStringLiteral("Broadcast annullato: inviati 0, errori 0");
    })) << label().toStdString();
    EXPECT_EQ(ba::broadcast_progress(started.value().batch).value().cancelled, 3);
}

TEST_F(BroadcastGui, ScriviWritesOneDirectMessageAndSaysWhetherItArrived)
{
    std::vector<QString> headers;
    // Set before the page exists, so the first delivery already finds the failure.
    answer = {false, "Utente ha bloccato il bot"};
    FakeOutbox outbox;
    // The composed message has no roles. A direct message needs none, unlike a broadcast, which is
    // refused without one.
    make(outbox.services(1, ComposedMessage{QStringLiteral(" Ciao "), {}}, &headers),
         [this](std::int64_t batch) {
             const std::lock_guard lock(mutex);
             delivered.push_back(batch);
             return answer;
         });
    QString finished;
    QObject::connect(page->broadcast_flow(),
                     &BroadcastFlow::direct_finished,
                     page.get(),
                     [&](const QString& t) { finished = t; });
    auto* flow = page->broadcast_flow();
    flow->_write_to_user(300, QStringLiteral("Carla"), QStringLiteral("Bianchi"), QStringLiteral("carla"));
    ASSERT_TRUE(wait_until([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(finished, QStringLiteral("Messaggio non inviato a Carla Bianchi: Utente ha bloccato il bot"));
    EXPECT_EQ(page->status_line()->text(), finished);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0],
              QStringLiteral(
                  "Inserisci il testo da mandare a <b>Carla Bianchi</b> (@carla)<br><small>ID: 300</small>"));
    // The message is written to the outbox before it is delivered, and its row is still listed
    // after the failed delivery. Its text has been trimmed.
    const auto entries = sb::list_outbox().value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].user_id, 300);
    EXPECT_EQ(entries[0].text, "Ciao");
    EXPECT_EQ(entries[0].label, "Carla Bianchi");
    EXPECT_EQ(entries[0].kind, "direct");
    // A direct message is delivered by its own batch number, while a broadcast only wakes the
    // sender with 0.
    EXPECT_EQ(delivered_now(), std::vector<std::int64_t>{entries[0].batch});

    {
        // The delivery function reads the answer under this mutex, so the change is made under it
        // too.
        const std::lock_guard lock(mutex);
        answer = {true, {}};
    }
    // Must be emptied, or the next wait would end at once on the first message's text.
    finished.clear();
    // Without last name and username the header has neither a trailing space nor an empty "(@)".
    flow->_write_to_user(302, QStringLiteral("Fabio"), QString(), QString());
    ASSERT_TRUE(wait_until([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(finished, QStringLiteral("Messaggio inviato a Fabio."));
    EXPECT_EQ(headers.back(),
              QStringLiteral("Inserisci il testo da mandare a <b>Fabio</b><br><small>ID: 302</small>"));
    // The header is composed before this call returns, so no wait is needed. It is rich text, so
    // the name's angle brackets must arrive escaped or they would be read as a tag.
    flow->_write_to_user(303, QStringLiteral("Gi<n>o"), QString(), QStringLiteral("gino"));
    EXPECT_EQ(headers.back(),
              QStringLiteral(
                  "Inserisci il testo da mandare a <b>Gi&lt;n&gt;o</b> (@gino)<br><small>ID: 303</small>"));
}

} // namespace
} // namespace qv::pages::bot_users::user_admin
