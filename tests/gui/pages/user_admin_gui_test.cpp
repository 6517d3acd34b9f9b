// The bot users' administration page offscreen over a bot_manager.db of the test's own: its damped scale
// and action buttons, the lists and counters read on its worker, the notices it marks, a decision held by a
// slow bot while the page keeps working, the status line of a message, a stale row, and its pictures.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "base/python_forms.h"
#include "pages/bot_users/user_admin/user_admin_style.h"
#include "pages/bot_users/user_admin/user_admin_widget.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/outbox.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::bot_users::user_admin {
namespace {

namespace sb = storage::bot;
using bot::admin::UserList;
using qv::test::wait_until;

/// Sets the application's scale for one scope.
class ScopedScale
{
public:
    // The initialiser reads the old value before the body overwrites it. When the property was
    // never set, the saved variant is invalid, and setting a dynamic property to an invalid
    // variant in the destructor removes it again, so a test leaves the application as it found it.
    explicit ScopedScale(QVariant value)
        : m_old(qApp->property(ui::kScaleProperty))
    {
        qApp->setProperty(ui::kScaleProperty, value);
    }

    ~ScopedScale() { qApp->setProperty(ui::kScaleProperty, m_old); }

private:
    QVariant m_old;
};

// Expected values are the damped factor times the base, rounded. At scale 2.0 the layout factor is
// 1.38, so 48 gives 66.24 and then 66, while the font factor 1.32 turns 24 into 31.68 and then 32,
// and 12 into 15.84 and then 16. At 0.85 the sizes shrink only to 45, 23 and 11, far less than 15
// per cent.
TEST(UserAdminStyle, TheDampedScaleAndItsExamples)
{
    struct Case
    {
        QVariant scale;
        int s48_38, f24, f12;
    };

    const Case cases[] = {
        {1.0, 48, 24, 12},
        {2.0, 66, 32, 16}, // the font factor stops at 1.32, not 1.35
        {0.85, 45, 23, 11},
        {0, 48, 24, 12}, // 0 counts as 1.0
        {QStringLiteral("x"), 48, 24, 12},
        {5.0, 66, 32, 16}, // clamped to 2.0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale.toString().toStdString());
        // Lives for one turn of the loop, so the previous scale is back before the next case sets
        // its own.
        const ScopedScale scale(c.scale);
        EXPECT_EQ(spx(48, 38), c.s48_38);
        EXPECT_EQ(font_px(24), c.f24);
        EXPECT_EQ(font_px(12), c.f12);
    }
    const ScopedScale scale(2.0);
    EXPECT_DOUBLE_EQ(font_scale(), 1.32);
    EXPECT_DOUBLE_EQ(layout_scale(), 1.38);
}

// A role can come from the argument or from the button's own qv_role property, and the table tries
// both. "Sbanna" keeps its base width of 138 either way, but the property "warning" moves its
// background from #eef6ff to #fff6e8. The unknown role "bogus" falls back to the same blue as no
// role, and the unknown label "Altro" to a base of 132.
TEST(UserAdminStyle, ActionButtonsTakeTheirRoleColoursAndBaseWidths)
{
    const ScopedScale scale(1.0);

    struct Case
    {
        const char* text;
        const char* role;     // argument
        const char* property; // qv_role on the button
        int base;
        const char* background;
    };

    const Case cases[] = {
        {"Approva", "success", "", 142, "#eaf8ef"},
        {"Rifiuta", "danger", "", 128, "#fff0f0"},
        {"Elimina", "", "danger", 136, "#fff0f0"},
        {"Scrivi", "", "", 126, "#eef6ff"},
        {"Banna", "warning", "", 126, "#fff6e8"},
        {"Sbanna", "", "", 138, "#eef6ff"},
        {"Sbanna", "", "warning", 138, "#fff6e8"},
        {"Rinnova", "", "", 142, "#eef6ff"},
        {"Normale", "", "", 152, "#eef6ff"},
        {"Admin", "", "", 132, "#eef6ff"},
        {"Premium", "", "", 152, "#eef6ff"},
        {"Modifica", "", "", 148, "#eef6ff"},
        {"Altro", "bogus", "", 132, "#eef6ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + "/" + c.role + "/" + c.property);
        QPushButton button(QString::fromUtf8(c.text));
        // Set only when the case names one, and before the styling call, which has to find it on
        // the button. The other cases thus run with the property absent, not with an empty string
        // in it.
        if (*c.property != '\0')
            button.setProperty("qv_role", QString::fromUtf8(c.property));
        style_action_button(&button, QString::fromUtf8(c.role));
        EXPECT_EQ(action_base_width(button.text()), c.base);
        // Measured with the font the styling has just given the button, so the expectation follows
        // whatever font the machine has. The base width holds until the text needs more: with
        // "Approva" and its base of 142, a label wider than 54 px makes text + 88 the larger
        // value.
        const int text = QFontMetrics(button.font()).horizontalAdvance(button.text());
        EXPECT_EQ(button.minimumWidth(), std::max(c.base, text + 88));
        EXPECT_EQ(button.minimumHeight(), 48);
        EXPECT_EQ(button.maximumHeight(), 66);
        EXPECT_TRUE(button.styleSheet().contains(QString::fromUtf8(c.background)))
            << button.styleSheet().toStdString();
    }
}

TEST(UserAdminStyle, ATreeWithoutAnActionWidthKeepsItsLastColumnResizable)
{
    const ScopedScale scale(1.0);
    QTreeWidget with, without;
    // The labels create the three columns, which must exist before the configuration can set a
    // resize mode on each section.
    for (auto* t : {&with, &without})
        t->setHeaderLabels({QStringLiteral("Utente"), QStringLiteral("Scadenza"), QStringLiteral("Azioni")});
    // Column 2 takes the action width of 560, and the map fixes column 1 at 220. The second tree
    // gets neither, so its last column stays interactive and its first one stretches.
    configure_admin_tree(&with, 560, {{1, 220}});
    configure_admin_tree(&without);
    EXPECT_EQ(with.header()->sectionResizeMode(2), QHeaderView::Fixed);
    EXPECT_EQ(with.columnWidth(2), 560);
    EXPECT_EQ(with.header()->sectionResizeMode(1), QHeaderView::Fixed);
    EXPECT_EQ(with.columnWidth(1), 220);
    EXPECT_EQ(without.header()->sectionResizeMode(2), QHeaderView::Interactive);
    EXPECT_EQ(without.header()->sectionResizeMode(0), QHeaderView::Stretch);
    // An absent property also reads as false through toBool, so the validity check on the next
    // line is what proves that the configuration stored an explicit false.
    EXPECT_FALSE(with.property("qv_table_fixed_width").toBool());
    EXPECT_TRUE(with.property("qv_table_fixed_width").isValid());
}

/// A window that counts its badge refreshes.
class BadgeWindow final : public QWidget, public ui::BotBadges
{
public:
    void refresh_bot_badges() override { ++refreshes; }

    int refreshes = 0;
};

// Each test gets seven users. Anna and Dario have status 0 and make up the requests; the five with
// status 1 make up the registered list. Elena, Fabio and Gino hold role 2 and fill the Premium
// list, with an expiry soon, a lifetime and an expiry long past. Ada is the only one with role 4.
// The counts asserted in the tests rest on this set, so a user added here changes many of them.
class UserAdminGui : public ::testing::Test
{
protected:
    UserAdminGui()
    {
        // The data root is a member, so it already exists when this body runs. The tables must
        // come after both resets and before the first insert.
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(sb::create_tables().ok());
        add(100, "Ada", "Root", "ada", 1, 0, 4);
        add(200, "Anna", "Rossi", "anna", 0, 0, 1);
        add(201, "Dario", "", "dario", 0, 0, 1);
        add(300, "Carla", "Bianchi", "carla", 1, 0, 1);
        // The expiry is taken from the clock, so Elena stays within the one-day filter whenever
        // the test runs, while Gino's fixed date in 2020 is always past.
        add(301,
            "Elena",
            "",
            "elena",
            1,
            0,
            2,
            qv::pyforms::iso_auto(std::chrono::system_clock::now() + std::chrono::hours(5)));
        add(302, "Fabio", "", "", 1, 0, 2, "", 1);
        add(303, "Gino", "", "gino", 1, 0, 2, "2020-01-01T00:00:00");
    }

    ~UserAdminGui() override
    {
        // The page is a child of the window, and a QWidget deletes its children. The page must go
        // first, or the window would delete it and the unique_ptr would then delete it a second
        // time. Doing it in the body also ends the page while the counters, the mutex and the sent
        // list its callbacks use still exist.
        page.reset();
        window.reset();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Changes the database behind the page's back. A failed ASSERT leaves only this helper, so the
    // calling test goes on with the failure recorded.
    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    static void add(std::int64_t id,
                    const std::string& first,
                    const std::string& last,
                    const std::string& username,
                    int status,
                    int banned,
                    int role,
                    const std::string& expires = {},
                    int lifetime = 0)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        // NULLIF turns the default empty expiry into NULL, so users without a date have no expiry
        // instead of an empty text. Every user gets the same request text and date, registered
        // ones included.
        SQLite::Statement insert(
            *db.value(),
            "INSERT INTO users (telegram_id, first_name, last_name, username, status, banned, role, "
            "premium_expires_at, premium_lifetime, request_text, request_date) VALUES (?, ?, ?, ?, "
            "?, ?, ?, NULLIF(?, ''), ?, 'Vorrei entrare', '2026-01-01T00:00:00')");
        insert.bind(1, id);
        insert.bind(2, first);
        insert.bind(3, last);
        insert.bind(4, username);
        insert.bind(5, status);
        insert.bind(6, banned);
        insert.bind(7, role);
        insert.bind(8, expires);
        insert.bind(9, lifetime);
        insert.exec();
    }

    // Returns the first column of the first row. The query must yield a row, since SQLiteCpp
    // throws when there is none; a COUNT always does.
    static std::int64_t number(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        return db.value()->execAndGet(sql).getInt64();
    }

    // Meant for one call per test: a second call would replace the window while the earlier page
    // is still its child, and so delete that page under its unique_ptr.
    UserAdminWidget* make(UserAdminServices services = {})
    {
        services.prompter = &prompter;
        // A test that brings its own delivery keeps it. Otherwise each batch is recorded in the
        // sent list and reported as delivered.
        if (!services.deliver_batch)
            services.deliver_batch = [this](std::int64_t batch) {
                record(batch);
                return std::pair<bool, std::string>{true, {}};
            };
        // An interval of 15000 is stretched to a minute so that ticks do not fall inside a short
        // test. A test that sets another value, such as 40 ms, keeps it.
        if (services.tick_ms == 15000)
            services.tick_ms = 60000;
        window = std::make_unique<BadgeWindow>();
        page.reset(new UserAdminWidget(std::move(services), window.get()));
        loaded = {};
        // Connected before control returns to the event loop, so results that arrive there from a
        // read started by the constructor are still counted. The page is also the context object,
        // so the connections end with it.
        QObject::connect(
            page.get(), &UserAdminWidget::list_loaded, page.get(), [this](int list) { ++loaded[list]; });
        QObject::connect(page.get(), &UserAdminWidget::notices_consumed, page.get(), [this] { ++consumed; });
        QObject::connect(page.get(), &UserAdminWidget::decision_finished, page.get(), [this] { ++decided; });
        return page.get();
    }

    /// Waits for a whole refresh: three lists and the notices consumed.
    bool refreshed(int rounds = 1)
    {
        // The counter runs from the page's creation and is never set back, so the argument is a
        // total: refreshed(2) means the second refresh since make, not two more from now.
        return wait_until([&] { return consumed >= rounds; });
    }

    // Returns the label texts of column 0 in display order. An item without a label there is left
    // out, so the size can be smaller than the number of items.
    QStringList rows(UserList list) const
    {
        QStringList out;
        auto* t = page->tree(list);
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            if (auto* label = qobject_cast<QLabel*>(t->itemWidget(t->topLevelItem(i), 0)))
                out << label->text();
        return out;
    }

    /// The outbox entries of the batch a decision wrote, as a bot would take them.
    void record(std::int64_t batch)
    {
        // The outbox is read before the lock is taken, so the mutex is held only for the append.
        // If the read fails, the ASSERT returns and nothing is recorded.
        auto entries = sb::list_outbox(batch);
        ASSERT_TRUE(entries.ok());
        std::lock_guard lock(m_mutex);
        for (const auto& e : entries.value())
            sent.emplace_back(e.user_id, e.text);
    }

    // Hands out a copy made under the lock, so a test can inspect it while a delivery may still
    // append.
    std::vector<std::pair<std::int64_t, std::string>> sent_now()
    {
        std::lock_guard lock(m_mutex);
        return sent;
    }

    // Declared first, so it is built before every other member and destroyed after them.
    qv::test::TempDataRoot root;
    qv::test::FakePrompter prompter;
    std::unique_ptr<BadgeWindow> window;
    std::unique_ptr<UserAdminWidget> page;
    std::map<int, int> loaded;
    int consumed = 0;
    int decided = 0;
    // Guards the sent list, which a delivery callback may fill off the GUI thread. The renewal
    // test uses it for its own list as well.
    std::mutex m_mutex;
    std::vector<std::pair<std::int64_t, std::string>> sent;
};

TEST_F(UserAdminGui, TheFrameLoadsTheUsersAndNavigatesWithoutItsTabBar)
{
    UserAdminServices services;
    const std::string key(40, 'a');
    // The entries cover both label forms. The first shows all 40 characters with its kind; the
    // second, filled only in its first field, is cut from 12 characters to 8 and labelled "media".
    // With the combo's own entry at index 0 that makes three.
    services.registered_bots = [key]() -> Result<std::vector<ScopeBot>> {
        return std::vector<ScopeBot>{{key, "library", key, "", ""}, {"bbbbbbbbbbbb", "", "", "", ""}};
    };
    std::vector<QString> composed;
    services.broadcast.compose = [&composed](QWidget*, const QString& title, const QString&, bool roles) {
        composed.push_back(title + (roles ? QStringLiteral(" +ruoli") : QString()));
        // The empty optional stands for a dialog closed without a message, so the test sees that
        // the dialog was asked for, and with which title, without composing a broadcast.
        return std::optional<ComposedMessage>();
    };
    auto* p = make(std::move(services));
    // The Users list is read once by the construction, before the first full refresh.
    ASSERT_TRUE(wait_until([&] { return loaded[1] >= 1; }));
    ASSERT_TRUE(refreshed());
    EXPECT_FALSE(p->tabs()->tabBar()->isVisible());
    EXPECT_EQ(p->tabs()->currentIndex(), 1);
    ASSERT_EQ(p->scope_combo()->count(), 3);
    EXPECT_EQ(p->scope_combo()->itemText(1),
              QStringLiteral("Bot: %1 [library]").arg(QString::fromStdString(key)));
    EXPECT_EQ(p->scope_combo()->itemText(2), QStringLiteral("Bot: bbbbbbbb [media]"));
    EXPECT_EQ(rows(UserList::requests).size(), 2);
    EXPECT_EQ(rows(UserList::registered).size(), 5); // Ada, Carla, Elena, Fabio, Gino
    EXPECT_EQ(p->stats().total(), 7);
    EXPECT_EQ(p->findChild<QPushButton*>(QStringLiteral("btn_pending"))->text(),
              QStringLiteral("In attesa\n2"));

    p->findChild<QPushButton*>(QStringLiteral("btn_pending"))->click();
    EXPECT_EQ(p->tabs()->currentIndex(), 0);
    p->findChild<QPushButton*>(QStringLiteral("nav_dashboard"))->click();
    EXPECT_EQ(p->tabs()->currentIndex(), 1);
    p->findChild<QPushButton*>(QStringLiteral("btn_stream_total"))->click();
    EXPECT_EQ(p->tabs()->currentIndex(), 1);
    p->findChild<QPushButton*>(QStringLiteral("nav_broadcast"))->click();
    EXPECT_EQ(p->tabs()->currentIndex(), 1); // the broadcast's dialog opens, the view stays
    EXPECT_EQ(composed, std::vector<QString>{QStringLiteral("Broadcast a ruoli +ruoli")});
    p->findChild<QPushButton*>(QStringLiteral("btn_premium_24"))->click();
    EXPECT_EQ(p->tabs()->currentIndex(), 2);
    EXPECT_EQ(p->premium_filter_combo()->currentData().toString(), QStringLiteral("expiring1"));
    // Only Elena passes the filter: her expiry is five hours away, Fabio's Premium is for life and
    // Gino's has already ended.
    ASSERT_TRUE(wait_until([&] { return rows(UserList::premium).size() == 1; }));
    EXPECT_TRUE(rows(UserList::premium).front().contains(QStringLiteral("Elena")));
}

TEST_F(UserAdminGui, TheNewBadgeShowsOnceAndANoticeAfterTheCaptureStaysUnread)
{
    ASSERT_TRUE(
        sb::create_admin_notification("registration", "Nuova", "Utente 200", std::string("200")).ok());
    std::atomic<bool> first{true};
    UserAdminServices services;
    // Runs between the capture of the unread notices and their marking. The exchange lets only the
    // first refresh add Dario's notice; without it the second refresh would add another one.
    services.after_capture = [&first] {
        if (first.exchange(false))
            (void)sb::create_admin_notification("registration", "Nuova", "Utente 201", std::string("201"));
    };
    auto* p = make(std::move(services));
    ASSERT_TRUE(refreshed());
    auto requests = rows(UserList::requests);
    ASSERT_EQ(requests.size(), 2);
    const auto nuovo = QString::fromUtf8("🆕 Nuovo");
    // The inequality of two booleans means exactly one of the two rows has the badge. The next
    // line finds Anna's row by name, so the test does not depend on the order of the list.
    EXPECT_TRUE(requests[0].contains(nuovo) != requests[1].contains(nuovo));
    EXPECT_TRUE((requests[0].contains(QStringLiteral("Anna")) ? requests[0] : requests[1]).contains(nuovo));
    // Only the captured notice was marked read: Dario's came after the capture.
    EXPECT_EQ(number("SELECT COUNT(*) FROM admin_notifications WHERE read_at IS NULL AND ref_id = '200'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM admin_notifications WHERE read_at IS NULL AND ref_id = '201'"), 1);
    EXPECT_EQ(window->refreshes, 1);
    p->refresh_all();
    ASSERT_TRUE(refreshed(2));
    requests = rows(UserList::requests);
    ASSERT_EQ(requests.size(), 2);
    // The second refresh turns the badge round: Anna's notice is read by now, and Dario's, left
    // unread by the first refresh, shows for the first time. Comparing the two booleans checks
    // both rows, the one with the badge and the one without.
    for (const auto& r : requests)
        EXPECT_EQ(r.contains(nuovo), r.contains(QStringLiteral("Dario"))) << r.toStdString();
}

TEST_F(UserAdminGui, AHeldDecisionLeavesTheSearchAndTheTickWorking)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> held{false};
    UserAdminServices services;
    services.tick_ms = 40;
    // Blocks the thread that delivers until the test lets it go. The flag is raised before the
    // wait, so the test knows that the decision has reached the bot. The predicate keeps a
    // spurious wake-up, or a release that comes before the wait, from going wrong.
    services.deliver_batch = [&](std::int64_t) {
        held = true;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        return std::pair<bool, std::string>{true, {}};
    };
    auto* p = make(std::move(services));
    ASSERT_TRUE(refreshed());
    auto* approve = p->row_button(UserList::requests, 200, QStringLiteral("Approva"));
    ASSERT_NE(approve, nullptr);
    approve->click();
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
    // Both buttons of the row are off while the decision runs, so the same request cannot be
    // approved and refused at once.
    EXPECT_FALSE(approve->isEnabled());
    EXPECT_EQ(p->row_button(UserList::requests, 200, QStringLiteral("Rifiuta"))->isEnabled(), false);
    const int ticks = p->ticks();
    const int lists = loaded[1];
    QTest::keyClicks(p->search_edit(), QStringLiteral("carla"));
    EXPECT_EQ(p->search_edit()->text(), QStringLiteral("carla"));
    // Both conditions are needed: a higher count alone could come from a read without the search
    // text, and the single row shows that the filter for "carla" was applied. This happens while
    // the delivery is still blocked.
    ASSERT_TRUE(wait_until([&] { return loaded[1] > lists && rows(UserList::registered).size() == 1; }));
    // Three more ticks at 40 ms take about 120 ms, which shows that the timer keeps running, and
    // the next line confirms that the decision is still open.
    ASSERT_TRUE(wait_until([&] { return p->ticks() >= ticks + 3; }));
    EXPECT_EQ(decided, 0);
    {
        // The flag changes under the mutex the waiting predicate reads it with, and the block ends
        // before the notify so that the woken thread can take the lock at once.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return decided == 1; }));
    EXPECT_EQ(p->status_line()->text(), QStringLiteral("Messaggio consegnato a @anna"));
    EXPECT_EQ(number("SELECT status FROM users WHERE telegram_id = 200"), 1);
}

TEST_F(UserAdminGui, AFailedMessageSaysSoAndAStaleRowWritesNothing)
{
    UserAdminServices services;
    services.deliver_batch = [this](std::int64_t batch) {
        // The batch is recorded before the failure is returned, so the text meant for Anna can be
        // checked although it counts as undelivered.
        record(batch);
        return std::pair<bool, std::string>{false, "Utente ha bloccato il bot"};
    };
    auto* p = make(std::move(services));
    ASSERT_TRUE(refreshed());
    p->row_button(UserList::requests, 200, QStringLiteral("Approva"))->click();
    ASSERT_TRUE(wait_until([&] { return decided == 1; }));
    EXPECT_EQ(p->status_line()->text(),
              QStringLiteral("Messaggio non consegnato a @anna: Utente ha bloccato il bot"));
    ASSERT_EQ(sent_now().size(), 1u);
    EXPECT_EQ(sent_now()[0].second,
              "✅ Complimenti @anna, la tua richiesta è stata **accettata**! Benvenuto 🙂");

    // Dario is banned in the chat after the list was drawn: his "Rifiuta" finds another row.
    ASSERT_TRUE(refreshed(2));
    exec("UPDATE users SET banned = 1 WHERE telegram_id = 201");
    const auto logs = number("SELECT COUNT(*) FROM log_user");
    // The answer to the confirmation that "Rifiuta" asks for; the refusal has to get past it to
    // reach the check against the database.
    prompter.yes_no = {true};
    p->row_button(UserList::requests, 201, QStringLiteral("Rifiuta"))->click();
    // A stale decision also reports its end, so the counter rises although no log line and no
    // message were written.
    ASSERT_TRUE(wait_until([&] { return decided == 2; }));
    EXPECT_EQ(p->status_line()->text(), QString::fromUtf8(bot::admin::kStaleText));
    EXPECT_EQ(number("SELECT COUNT(*) FROM log_user"), logs);
    EXPECT_EQ(sent_now().size(), 1u);
    ASSERT_TRUE(refreshed(3)); // the list is read again
    // Both requests are gone for different reasons: Anna was approved and Dario is banned.
    EXPECT_EQ(rows(UserList::requests).size(), 0);
}

TEST_F(UserAdminGui, AfterARestyleEveryActionCellIsAsHighAsItsRow)
{
    // Set before the page is built, so the first styling and the repeated one below use the same
    // scale.
    const ScopedScale scale(1.3);
    auto* p = make();
    ASSERT_TRUE(refreshed());
    p->apply_modern_style();
    for (auto list : {UserList::requests, UserList::registered, UserList::premium}) {
        auto* t = p->tree(list);
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            auto* item = t->topLevelItem(i);
            // The action cell sits in the last column, whose index differs between trees, hence
            // the count instead of a fixed number.
            auto* cell = t->itemWidget(item, t->columnCount() - 1);
            ASSERT_NE(cell, nullptr);
            EXPECT_GE(cell->minimumHeight(), item->sizeHint(0).height());
        }
    }
}

TEST_F(UserAdminGui, TheResetAsksKeepsThePrimaryAdminAndRefusesWithoutOne)
{
    auto* p = make();
    ASSERT_TRUE(refreshed());
    auto* reset = p->findChild<QPushButton*>(QStringLiteral("btn_reset_users"));
    // Counts the dialogs shown so far. Each step notes the count first and waits for its growth:
    // one box for a question declined or a refusal without a question, two for a question followed
    // by its result.
    const auto boxes = [&] {
        return prompter.boxes.size();
    };
    // Declined: nothing is deleted.
    prompter.yes_no = {false};
    auto before = boxes();
    reset->click();
    ASSERT_TRUE(wait_until([&] { return boxes() == before + 1; }));
    EXPECT_NE(prompter.boxes.back().find("Verrà mantenuto solo l'admin principale: 100"), std::string::npos);
    // That nothing happens cannot be waited for with a condition, so a deletion started by mistake
    // gets 100 ms to show itself before the count.
    QTest::qWait(100);
    EXPECT_EQ(number("SELECT COUNT(*) FROM users"), 7);
    // Accepted: Ada alone stays, and the count is told.
    prompter.yes_no = {true};
    before = boxes();
    reset->click();
    ASSERT_TRUE(wait_until([&] { return boxes() == before + 2; }));
    EXPECT_EQ(prompter.boxes.back(),
              "Reinizia da zero | Reset completato.\nAdmin mantenuto: 100\nUtenti eliminati: 6");
    EXPECT_EQ(number("SELECT COUNT(*) FROM users"), 1);
    // Without any admin the reset stops before asking.
    exec("UPDATE users SET role = 1");
    before = boxes();
    reset->click();
    ASSERT_TRUE(wait_until([&] { return boxes() == before + 1; }));
    EXPECT_EQ(prompter.boxes.back(),
              "Reinizia da zero | Nessun utente Admin trovato. Promuovi prima l'admin principale e riprova.");
    // A reset the database refuses changes nothing and says why.
    exec("UPDATE users SET role = 4");
    // The reset before this left Ada alone, and a row trigger fires only for a row being deleted.
    // Zeno gives the reset something to delete, so that the trigger can abort it.
    exec("INSERT INTO users (telegram_id, first_name, status, banned, role, request_date) VALUES (999, "
         "'Zeno', 1, "
         "0, 1, '2026-01-01')");
    exec(
        "CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'utenti bloccati'); END");
    prompter.yes_no = {true};
    before = boxes();
    reset->click();
    ASSERT_TRUE(wait_until([&] { return boxes() == before + 2; }));
    EXPECT_TRUE(prompter.boxes.back().starts_with("Reinizia da zero | Reset utenti non riuscito:\n"))
        << prompter.boxes.back();
    EXPECT_NE(prompter.boxes.back().find("utenti bloccati"), std::string::npos);
    EXPECT_EQ(number("SELECT COUNT(*) FROM users"), 2);
    // The admin to keep cannot be found: the reset stops first.
    exec("DROP TRIGGER keep_users");
    // Renaming the table makes the lookup of the admin fail, which is told apart from a lookup
    // that finds none: the text differs from the one above. The final count therefore has to use
    // the new name.
    exec("ALTER TABLE users RENAME TO users_gone");
    before = boxes();
    reset->click();
    ASSERT_TRUE(wait_until([&] { return boxes() == before + 1; }));
    EXPECT_EQ(prompter.boxes.back(), "Reinizia da zero | Impossibile individuare l'admin principale.");
    EXPECT_EQ(number("SELECT COUNT(*) FROM users_gone"), 2);
}

// Under a real display with QV_SHOT_DIR: the requests, users and counters, then the Premium list.
TEST_F(UserAdminGui, ThePageAndItsPremiumListOnARealDisplay)
{
    auto* p = make();
    ASSERT_TRUE(refreshed());
    window->resize(1280, 1000);
    // The window has no layout, so the page does not follow its size and is resized on its own.
    p->resize(1280, 1000);
    qv::test::save_page_shot(*window, QStringLiteral("bot_users.png"), QSize(1280, 1000));
    p->show_premium_filter(QStringLiteral("all"));
    // The filter is applied by a new read, so the picture waits for Elena, Fabio and Gino to be
    // listed.
    ASSERT_TRUE(wait_until([&] { return rows(UserList::premium).size() == 3; }));
    qv::test::save_page_shot(*window, QStringLiteral("bot_users_premium.png"), QSize(1280, 1000));
    // The page's share of the smallest window: the buttons wrap inside their cells.
    p->resize(1000, 1000);
    qv::test::save_page_shot(*window, QStringLiteral("bot_users_premium_narrow.png"), QSize(1000, 1000));
}

} // namespace
} // namespace qv::pages::bot_users::user_admin

namespace qv::pages::bot_users::user_admin {
namespace {

// At 1280 px each Premium row keeps its state's colour in every column, under the tree's style sheet.
TEST_F(UserAdminGui, AtTheSmallestWindowEachPremiumRowKeepsItsColourInEveryColumn)
{
    auto* p = make();
    ASSERT_TRUE(refreshed());
    window->resize(1280, 800);
    window->show();
    p->show_premium_filter(QStringLiteral("all"));
    ASSERT_TRUE(wait_until([&] { return rows(UserList::premium).size() == 3; }));
    QTest::qWait(50);
    auto* t = p->tree(UserList::premium);
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
        auto* item = t->topLevelItem(i);
        // Rows that wrap their buttons are taller: each is brought into view before its picture.
        t->scrollToItem(item);
        QTest::qWait(20);
        // The viewport is grabbed, not the whole tree, so the picture shares its origin with
        // visualItemRect and with the header's section positions.
        const QImage shot = t->viewport()->grab().toImage();
        const auto id = item->data(0, Qt::UserRole).toLongLong();
        const QString want = item->background(1).color().name();
        const QRect row = t->visualItemRect(item);
        // Only the middle columns are probed: a label covers the first cell and the button cell
        // the last, while these two show the row's own background.
        for (int c : {1, 2}) {
            // Four pixels in from the cell's top left corner, which keeps the probe off the border
            // and the text.
            const QPoint probe(t->header()->sectionViewportPosition(c) + 4, row.top() + 4);
            // The picture is stored in device pixels while the probe is in logical ones. At a
            // ratio of 2 the point (10, 4) has to be read at (20, 8).
            EXPECT_EQ(shot.pixelColor(probe * shot.devicePixelRatio()).name().toStdString(),
                      want.toStdString())
                << id << " column " << c;
        }
    }
}

// At the smallest window every row button lies whole inside its tree and its row, at its own width: the
// fixed widths give way and the action cells wrap their buttons onto more lines.
TEST_F(UserAdminGui, AtTheSmallestWindowEveryRowButtonIsWholeInsideItsTree)
{
    auto* p = make();
    ASSERT_TRUE(refreshed());
    window->resize(1280, 800);
    p->resize(1000, 800); // the page's share of a 1280 px window beside the window's own navigation
    window->show();
    // The geometry is only worth measuring once the window is really shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    p->show_premium_filter(QStringLiteral("all"));
    ASSERT_TRUE(wait_until([&] { return rows(UserList::premium).size() == 3; }));
    for (const auto& [list, tab] : {std::pair{UserList::requests, 0},
                                    std::pair{UserList::registered, 1},
                                    std::pair{UserList::premium, 2}}) {
        // The trees share one tab widget, so each must be on the current tab to be visible and
        // have its final geometry.
        p->tabs()->setCurrentIndex(tab);
        auto* t = p->tree(list);
        ASSERT_TRUE(wait_until([&] { return t->isVisible() && t->topLevelItemCount() > 0; }));
        QTest::qWait(50);
        const int viewport = t->viewport()->width();
        SCOPED_TRACE(t->objectName().toStdString() + " in " + std::to_string(viewport));
        EXPECT_LT(viewport, 700);
        EXPECT_GE(t->columnWidth(0), first_column_floor());
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            auto* item = t->topLevelItem(i);
            const QRect row = t->visualItemRect(item);
            auto* cell = t->itemWidget(item, t->columnCount() - 1);
            ASSERT_NE(cell, nullptr);
            EXPECT_GE(cell->height(), row.height() - 1);
            for (auto* b : cell->findChildren<QPushButton*>()) {
                // Mapped into the viewport's coordinates, the same ones visualItemRect uses, so
                // the button can be compared with its row directly.
                const QRect at(b->mapTo(t->viewport(), QPoint(0, 0)), b->size());
                SCOPED_TRACE(b->text().toStdString());
                EXPECT_GE(at.left(), 0);
                // QRect::right is left + width - 1, so the last column inside a viewport of 600 px
                // is 599. The comparison of the bottoms needs no such step, as both sides are
                // QRect values.
                EXPECT_LE(at.right(), viewport - 1);
                EXPECT_GE(at.top(), row.top());
                EXPECT_LE(at.bottom(), row.bottom());
                EXPECT_GE(b->width(), b->minimumWidth());
                // Checked apart from the minimum width, so a label cannot be clipped even if the
                // minimum were set too small.
                EXPECT_GE(b->width(), QFontMetrics(b->font()).horizontalAdvance(b->text()));
            }
        }
    }
    // Wide again, the trees take back the widths they ask for and one line of buttons.
    p->resize(2400, 800);
    window->resize(2400, 800);
    QTest::qWait(50);
    auto* premium = p->tree(UserList::premium);
    ASSERT_GT(premium->viewport()->width(), 1500);
    EXPECT_EQ(premium->columnWidth(3), spx(560, 392));
    EXPECT_EQ(premium->columnWidth(1), spx(220, 154));
    EXPECT_EQ(premium->visualItemRect(premium->topLevelItem(0)).height(), spx(86, 60));
}

// "Rinnova" through the role and duration dialogs: the Premium notice is queued to the two active admins
// in id order as one batch that ends at its first failure, beside the desktop notice and the badges.
TEST_F(UserAdminGui, APremiumRenewalTellsTheAdminsInIdOrderAndAFailureEndsTheNotice)
{
    // Added before the page exists, so its first read already includes them. Bruno's id lies
    // between Ada's and the rest, which gives the notice two receivers whose order can be checked.
    add(150, "Bruno", "", "bruno", 1, 0, 4);
    add(160, "Ugo", "", "ugo", 1, 1, 4); // banned: not told
    std::vector<std::int64_t> woken;
    UserAdminServices services;
    services.deliver_batch = [&](std::int64_t batch) {
        std::lock_guard lock(m_mutex);
        woken.push_back(batch);
        return std::pair<bool, std::string>{true, {}};
    };
    // Accepts the role dialog without a change, so the renewal goes on to the duration dialog,
    // which answers three months. That is the "3 mesi" in the notice.
    services.ask_role = [](QWidget*, int current) -> std::optional<int> {
        return current;
    };
    services.ask_premium = [](QWidget*, const QString&) -> std::optional<bot::admin::PremiumTerm> {
        bot::admin::PremiumTerm term;
        term.months = 3;
        return term;
    };
    auto* p = make(std::move(services));
    ASSERT_TRUE(refreshed());
    p->show_premium_filter(QStringLiteral("all"));
    ASSERT_TRUE(wait_until([&] { return rows(UserList::premium).size() == 3; }));
    // Noted after the first refresh, which has already touched the badges, so that only the
    // renewal's own refresh counts.
    const int badges = window->refreshes;
    auto* renew = p->row_button(UserList::premium, 301, QStringLiteral("Rinnova"));
    ASSERT_NE(renew, nullptr);
    renew->click();
    ASSERT_TRUE(wait_until([&] { return decided == 1; }));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(woken, std::vector<std::int64_t>{0}); // the sender woken; no user message owed
    }
    EXPECT_GT(window->refreshes, badges);
    EXPECT_EQ(number("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'premium' AND ref_id = '301'"),
              1);
    // No row of this kind would make the query throw, so this line also proves that the notice
    // batch was written.
    const auto batch = number("SELECT id FROM bot_outbox_batches WHERE kind = 'notice'");
    auto entries = sb::list_outbox(batch);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries.value().size(), 2u);
    EXPECT_EQ(entries.value()[0].user_id, 100);
    EXPECT_EQ(entries.value()[1].user_id, 150);
    EXPECT_EQ(entries.value()[0].text,
              "⭐ Utente diventato Premium\n\n👤 Elena (@elena)\n🆔 301\n📅 Durata: 3 mesi");
    // Ada cannot be told: Bruno is not told either.
    const auto first = sb::claim_outbox_entry("1:t", std::chrono::seconds(60), {});
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_EQ(first.value()->user_id, 100);
    ASSERT_TRUE(sb::finish_outbox_entry(
                    first.value()->id, "1:t", {sb::OutboxEndKind::failed, "Utente ha bloccato il bot", {}})
                    .value());
    // Ending Ada's entry as failed cancels Bruno's in the same batch. The claim after it finds
    // nothing, so no later entry of the notice can still go out.
    EXPECT_EQ(sb::list_outbox(batch).value()[1].status, "cancelled");
    EXPECT_FALSE(sb::claim_outbox_entry("1:t", std::chrono::seconds(60), {}).value());
}

} // namespace
} // namespace qv::pages::bot_users::user_admin
