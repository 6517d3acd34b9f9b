/*
 * Drives the bot page's tabbed widget under a live Qt event loop, with its outside services
 * replaced by callbacks the fixture controls. The start and stop callbacks flip the same flag that
 * the status callback reports, so a button click can be followed through to the status text.
 * Sections are built when first selected, which is why files and log rows are written before the
 * section that reads them is opened. Loading and saving finish in the background, so results are
 * polled with wait_until instead of being asserted right after an action.
 */
#include <atomic>

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/atomic_file.h"
#include "pages/bot_users/bot_tab.h"
#include "pages/bot_users/bot_tree_editor.h"
#include "pages/bot_users/commands_widget.h"
#include "storage/bot/action_logs.h"
#include "storage/bot/bot_schema.h"
#include "storage/settings/bot_plugin_document.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::pages::bot_users {
namespace {

namespace fs = std::filesystem;
using qv::test::wait_until;

// The callbacks handed out by make() capture this fixture and point at its prompter. That holds
// because every test keeps its tab in a local unique_ptr, which is destroyed before the fixture's
// members.
class BotPageGui : public storage::bot::test_support::BotIndexTest
{
protected:
    // The bot tables have to exist before a test logs an action. EXPECT is used because a fatal
    // ASSERT cannot appear in a constructor.
    BotPageGui() { EXPECT_TRUE(storage::bot::create_tables().ok()); }

    // Returns a tab whose opening work has already finished, so a test starts from a settled page.
    // With the default empty factory, section 2 shows its "non disponibile" label instead of an
    // editor.
    std::unique_ptr<BotTab> make(SectionFactory commands = {})
    {
        BotTabServices services;
        services.prompter = &m_prompter;
        // Ready follows running, so there is no starting phase in between: false is shown as "Bot
        // fermo", true as "Bot attivo (@quiverly_test_bot)".
        services.status = [this]() -> Result<BotRuntimeState> {
            BotRuntimeState state;
            state.running = m_running.load();
            state.ready = state.running;
            state.configured = true;
            state.username = "quiverly_test_bot";
            return state;
        };
        services.start_bot = [this]() -> Result<std::string> {
            // Counted before the flag flips, so once the page reports a running bot the count is
            // already 1 and can be asserted without another wait.
            ++m_starts;
            m_running = true;
            return std::string("started");
        };
        services.stop_bot = [this]() -> Result<bool> {
            ++m_stops;
            m_running = false;
            return true;
        };
        services.config.config_path = data_root() / "plugin" / "bot" / "config.json";
        services.config.read_credentials = [] {
            return std::optional<AccountCredentials>();
        };
        services.config.hand_token = [](const std::string&, bool) {
            return true;
        };
        services.languages_path = data_root() / "languages.json";
        services.commands_section = std::move(commands);
        auto tab = std::make_unique<BotTab>(std::move(services));
        // EXPECT, because this function returns a value and a fatal ASSERT works only where the
        // function returns void.
        EXPECT_TRUE(wait_until([&] { return !tab->has_running_work(); }));
        return tab;
    }

    qv::test::FakePrompter m_prompter;
    // Atomic so that the service callbacks may run on another thread while the test reads the same
    // values.
    std::atomic<bool> m_running{false};
    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
};

// Walks the sections from the last to the first. At key 5, for example, sections 1 to 4 must still
// be null; a walk upwards would have built them already and could not notice one built too early.
TEST_F(BotPageGui, EachSectionIsBuiltTheFirstTimeItIsShown)
{
    // One nested object and one plain string: the first must become a parent with a child, the
    // second a leaf, which gives the two top-level items awaited further down.
    ASSERT_TRUE(write_file_atomic(data_root() / "languages.json",
                                  R"({"buttons": {"back": "Indietro"}, "help": "Aiuto"})")
                    .ok());
    auto tab = make();
    // Fatal on purpose: the loops below index both the tabs and the eight titles by kSections, so
    // a new section needs a title here too.
    ASSERT_EQ(tab->tabs()->count(), BotTab::kSections);
    const QStringList titles = {
        "Admin", "Utenti", "Comandi", "Config", "Log Admin", "Log Users", "Ticket", "Lingue"};
    for (int i = 0; i < BotTab::kSections; ++i)
        EXPECT_EQ(tab->tabs()->tabText(i), titles[i]);
    EXPECT_EQ(tab->tabs()->objectName(), QStringLiteral("botSubtabs"));
    // The first section is on show from the start, so it is the one that exists before any
    // selection.
    EXPECT_NE(tab->section(0), nullptr);
    for (int i = 1; i < BotTab::kSections; ++i)
        EXPECT_EQ(tab->section(i), nullptr) << i;

    for (int key = BotTab::kSections - 1; key >= 1; --key) {
        tab->select_subtab(QVariant(key));
        EXPECT_EQ(tab->tabs()->currentIndex(), key);
        ASSERT_NE(tab->section(key), nullptr) << key;
        for (int later = 1; later < key; ++later)
            EXPECT_EQ(tab->section(later), nullptr) << later << " built before it was shown";
        EXPECT_TRUE(wait_until([&] { return !tab->has_running_work(); }));
    }
    // The sections the next pages bring say so; the others are there.
    ASSERT_NE(qobject_cast<QLabel*>(tab->section(1)), nullptr);
    EXPECT_EQ(qobject_cast<QLabel*>(tab->section(1))->text(),
              QStringLiteral("modulo 'bot_users' non disponibile in questa build"));
    ASSERT_NE(qobject_cast<QLabel*>(tab->section(2)), nullptr) << "no factory given: not in this build";
    EXPECT_EQ(qobject_cast<QLabel*>(tab->section(2))->text(),
              QStringLiteral("modulo 'bot_commands' non disponibile in questa build"));
    EXPECT_NE(tab->config_widget(), nullptr);
    EXPECT_NE(tab->section(0)->findChild<BotTreeEditor*>(), nullptr);
    auto* languages = tab->section(7)->findChild<QTreeWidget*>(QStringLiteral("botLanguageTree"));
    ASSERT_NE(languages, nullptr);
    // The tree is filled after the section is built, so the items are waited for before they are
    // dereferenced. Column 0 carries the key, column 1 the translated text.
    ASSERT_TRUE(wait_until([&] { return languages->topLevelItemCount() == 2; }));
    EXPECT_EQ(languages->topLevelItem(0)->text(0), QStringLiteral("buttons"));
    EXPECT_EQ(languages->topLevelItem(0)->child(0)->text(1), QStringLiteral("Indietro"));
    EXPECT_EQ(languages->topLevelItem(1)->text(1), QStringLiteral("Aiuto"));

    // Keys outside 0-7 change nothing.
    tab->select_subtab(QVariant(8));
    tab->select_subtab(QVariant(QStringLiteral("ticket")));
    // The walk above ended on key 1, so staying on 1 is what "unchanged" means here. The text
    // "ticket" is refused although a tab has that title in another case.
    EXPECT_EQ(tab->tabs()->currentIndex(), 1);
}

TEST_F(BotPageGui, AdminStartsAndStopsTheBot)
{
    auto tab = make();
    ASSERT_TRUE(wait_until([&] { return tab->status_text() == QStringLiteral("Bot fermo"); }))
        << tab->status_text().toStdString();
    auto* section = tab->section(0);
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    // The buttons are found by their visible label, so rewording a label makes the ASSERT_NE
    // checks below fail before a null pointer can be clicked.
    for (auto* button : section->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Avvia bot"))
            start = button;
        if (button->text() == QStringLiteral("Ferma bot"))
            stop = button;
    }
    ASSERT_NE(start, nullptr);
    ASSERT_NE(stop, nullptr);
    start->click();
    ASSERT_TRUE(wait_until([&] {
        return tab->status_text() == QStringLiteral("Bot attivo (@quiverly_test_bot)");
    })) << tab->status_text().toStdString();
    EXPECT_EQ(m_starts.load(), 1);
    EXPECT_TRUE(m_running.load());
    stop->click();
    ASSERT_TRUE(wait_until([&] { return tab->status_text() == QStringLiteral("Bot fermo"); }));
    EXPECT_EQ(m_stops.load(), 1);
    EXPECT_FALSE(m_running.load());
}

TEST_F(BotPageGui, OnAShortWindowTheAdminSectionScrollsAndNothingOverlaps)
{
    auto tab = make();
    // 420 pixels are too few for the section's content. It has to scroll then, not squeeze its
    // widgets together.
    tab->resize(1100, 420);
    tab->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tab.get()));
    auto* tree = tab->section(0)->findChild<QTreeWidget*>(QStringLiteral("botTree"));
    auto* status = tab->section(0)->findChild<QLabel*>(QStringLiteral("botTreeStatus"));
    auto* add = tab->section(0)->findChild<QPushButton*>(QStringLiteral("addMonitoredButton"));
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(wait_until([&] { return !status->text().isEmpty(); }));
    // Leaves the event loop time for pending layout work, since the geometry read below is correct
    // only after the new layout has been applied.
    QTest::qWait(20);
    EXPECT_GE(tree->height(), tree->fontMetrics().height() * 8);
    // Positions are compared in window coordinates because y() is relative to the parent, and
    // these widgets need not share one.
    const auto top_of = [](QWidget* w) {
        return w->mapTo(w->window(), QPoint(0, 0)).y();
    };
    EXPECT_GE(top_of(add), top_of(tree) + tree->height()) << "the buttons lie over the tree";
    EXPECT_GE(top_of(status), top_of(add) + add->height()) << "the status line lies under the buttons";
    auto* scroll = qobject_cast<QScrollArea*>(tab->section(0));
    ASSERT_NE(scroll, nullptr);
    // A maximum above 0 means the content is taller than the viewport, which proves that the short
    // window really put the layout under pressure.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
}

TEST_F(BotPageGui, OnAShortWindowTheCommandsEditorScrollsAndNoFieldLiesOverAnother)
{
    // Hosted as the window hosts it: the page gets the window's height, whatever its content asks for.
    QWidget host;
    // A fixed size keeps the host from growing to fit the page, which would hide the very lack of
    // room being tested.
    host.setFixedSize(1100, 330);
    auto* hosting = new QVBoxLayout(&host);
    hosting->setContentsMargins(0, 0, 0, 0);
    // Giving a factory replaces the placeholder of section 2 with a real editor. The list of
    // registered bots is empty but successful, so the editor loads without an error.
    auto tab = make([this](QWidget*) -> QWidget* {
        CommandsWidgetServices commands;
        commands.prompter = &m_prompter;
        commands.commands_path = data_root() / "plugin" / "bot" / "commands.json";
        commands.registered_bots = [] {
            return Result<std::vector<RegisteredBot>>(std::vector<RegisteredBot>{});
        };
        return new CommandsWidget(std::move(commands));
    });
    // The layout makes the host the tab's parent while the unique_ptr still owns it. The tab is
    // declared after the host, so it is destroyed first and detaches itself; in the other order
    // both would delete it.
    hosting->addWidget(tab.get());
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    tab->select_subtab(QVariant(2));
    auto* editor = qobject_cast<CommandsWidget*>(tab->section(2));
    // The section may be the editor itself or a container around it, so both forms are accepted.
    if (editor == nullptr)
        editor = tab->section(2)->findChild<CommandsWidget*>();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(wait_until([&] { return editor->idle(); }));
    QTest::qWait(20);
    // Top to bottom as the editor lays them out: none may start above the end of the one before.
    const std::vector<QWidget*> column = {
        editor->findChild<QLineEdit*>(QStringLiteral("triggerLineEdit")),
        editor->findChild<QPlainTextEdit*>(QStringLiteral("responsePlainTextEdit")),
        editor->findChild<QPushButton*>(QStringLiteral("chooseIconPushButton")),
        editor->findChild<QPushButton*>(QStringLiteral("chooseMediaPushButton")),
        editor->findChild<QGroupBox*>(QStringLiteral("targetsGroupBox")),
        editor->findChild<QTableWidget*>(QStringLiteral("buttonsTableWidget")),
        editor->findChild<QPushButton*>(QStringLiteral("addButtonPushButton")),
    };
    const auto top_of = [](QWidget* w) {
        return w->mapTo(w->window(), QPoint(0, 0)).y();
    };
    for (std::size_t i = 0; i < column.size(); ++i) {
        ASSERT_NE(column[i], nullptr) << i;
        // Separate from the overlap check: a field pressed below its minimum height would overlap
        // nothing and still be unusable.
        EXPECT_GE(column[i]->height(), column[i]->minimumSizeHint().height())
            << column[i]->objectName().toStdString();
        // A field that starts at 40 and is 24 high ends at 64, so the next one must start at 64 or
        // lower down the window.
        if (i > 0) {
            EXPECT_GE(top_of(column[i]), top_of(column[i - 1]) + column[i - 1]->height())
                << column[i]->objectName().toStdString() << " lies over "
                << column[i - 1]->objectName().toStdString();
        }
    }
    auto* scroll = qobject_cast<QScrollArea*>(tab->section(2));
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
}

TEST_F(BotPageGui, TheLogsListNewestFirstAHundredAPageAndSearchLiterally)
{
    // 105 rows here and one more below make 106: a full first page of 100 and a second page of 6.
    for (int i = 0; i < 105; ++i)
        ASSERT_TRUE(storage::bot::log_user_action(7, 1000 + i, "azione " + std::to_string(i)).ok());
    // Logged last but with 5 as its second argument, far below the others' 1000 and up. It is
    // expected in row 0, so the listing follows the order of logging and not that number.
    ASSERT_TRUE(storage::bot::log_user_action(7, 5, "ban 100%_vero").ok());
    auto tab = make();
    tab->select_subtab(QVariant(4));
    auto* table = tab->section(4)->findChild<QTableWidget*>(QStringLiteral("botLogTable"));
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(wait_until([&] { return table->rowCount() == 100; }));
    EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("ban 100%_vero"));
    EXPECT_EQ(table->item(1, 3)->text(), QStringLiteral("azione 104"));

    bool shown = false;
    QObject::connect(tab.get(), &BotTab::log_shown, [&](int) { shown = true; });
    // Pages count from 0. The first holds the "ban" row and actions 104 down to 6, so this one
    // holds 5 down to 0 and its last row is "azione 0".
    tab->load_log(4, 1);
    ASSERT_TRUE(wait_until([&] { return shown; }));
    EXPECT_EQ(table->rowCount(), 6);
    EXPECT_EQ(table->item(5, 3)->text(), QStringLiteral("azione 0"));

    // "%" and "_" are letters of the search, not wildcards.
    tab->section(4)->findChild<QLineEdit*>(QStringLiteral("botLogSearch"))->setText(QStringLiteral("0%_"));
    // Cleared before each load; otherwise the signal of the previous load would end the wait at
    // once and the old rows would be checked.
    shown = false;
    tab->load_log(4, 0);
    ASSERT_TRUE(wait_until([&] { return shown; }));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("ban 100%_vero"));
}

TEST_F(BotPageGui, TheConfigSectionOnARealDisplay)
{
    // Starting from the defaults gives the section a complete document, with just the four account
    // fields filled in.
    nlohmann::ordered_json document = storage::settings::default_plugin_config();
    document["bot_token"] = "123456:ABCDEFGHIJ";
    document["bot_name"] = "Quiverly Bot";
    document["api_id"] = 4242;
    document["api_hash"] = "abcdef";
    fs::create_directories(data_root() / "plugin" / "bot");
    ASSERT_TRUE(write_file_atomic(data_root() / "plugin" / "bot" / "config.json", document.dump(4)).ok());
    auto tab = make();
    tab->select_subtab(QVariant(3));
    auto* config = tab->config_widget();
    ASSERT_NE(config, nullptr);
    // The form must have finished loading before the click, or the save could act on fields that
    // are not filled yet.
    ASSERT_TRUE(wait_until([&] { return config->idle(); }));
    bool saved = false;
    // Takes over the result and not merely the fact that a save ended, so a failed save lets the
    // wait below run out.
    QObject::connect(config, &ConfigWidget::save_finished, [&](bool ok) { saved = ok; });
    config->findChild<QPushButton*>(QStringLiteral("botConfigSave"))->click();
    ASSERT_TRUE(wait_until([&] { return saved; }));
    EXPECT_EQ(config->membership_status(), QStringLiteral("✅ Configurazione salvata."));
    // The status line in view: the scroll area brought to the channel check's group.
    tab->resize(1280, 1000);
    tab->show();
    auto* scroll = config->findChild<QScrollArea*>(QStringLiteral("botConfigScroll"));
    ASSERT_NE(scroll, nullptr);
    QTest::qWait(50);
    scroll->ensureWidgetVisible(config->findChild<QLabel*>(QStringLiteral("botMembershipStatus")), 50, 200);
    qv::test::save_page_shot(*tab, QStringLiteral("bot_config.png"), QSize(1280, 1000));
}

} // namespace
} // namespace qv::pages::bot_users
