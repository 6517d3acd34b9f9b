/*
 * Drives the blacklist dialog against a real SQLite file in a temporary root, with a fake prompter
 * and a fixed clock in place of user and time. Each test inserts bans first and then opens the
 * dialog, since opening waits for the initial load. Later actions are followed by another wait for
 * the idle state before the tables are read. The cases cover sorting and colours, clearing ended
 * bans, confirmed deletion, and a database that cannot be opened.
 */
#include <chrono>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "base/clock.h"
#include "pages/server/blacklist_dialog.h"
#include "storage/index/blacklist.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server {
namespace {

using namespace std::chrono_literals;
using storage::index::format_ban_time;

// Owns the root, prompter and clock that the dialog borrows through pointers and lambdas, so a
// dialog must not outlive the fixture. Tests keep theirs in local variables, which are destroyed
// first.
class BlacklistDialog : public ::testing::Test
{
protected:
    BlacklistDialog()
    {
        // The connection closes at the end of the constructor, and add() opens its own.
        // AUTOINCREMENT starts at 1, so the first ban added in a test has id 1.
        SQLite::Database db(path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE blacklist (id INTEGER PRIMARY KEY AUTOINCREMENT, ip TEXT NOT NULL, user_agent "
                "TEXT NOT NULL, "
                "ban_type TEXT NOT NULL, duration_minutes INTEGER, ban_start TIMESTAMP DEFAULT "
                "CURRENT_TIMESTAMP, ban_end TIMESTAMP)");
    }

    std::filesystem::path path() const { return root / "database.db"; }

    // An empty optional is stored as SQL NULL, which is how a test creates a ban with no duration
    // or no end. The start is one hour before the fixture clock for every row.
    void add(const char* ip, const char* type, std::optional<int> minutes, std::optional<std::string> end)
    {
        SQLite::Database db(path().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(db,
                                 "INSERT INTO blacklist (ip, user_agent, ban_type, duration_minutes, "
                                 "ban_start, ban_end) VALUES (?, 'VLC', ?, ?, ?, ?)");
        insert.bind(1, ip);
        insert.bind(2, type);
        if (minutes)
            insert.bind(3, *minutes);
        else
            insert.bind(3);
        // The explicit value replaces the CURRENT_TIMESTAMP default, keeping rows tied to the
        // fixture clock.
        insert.bind(4, format_ban_time(now - 1h));
        if (end)
            insert.bind(5, *end);
        else
            insert.bind(5);
        insert.exec();
    }

    std::unique_ptr<BlacklistManagerDialog> open(QVariantMap translations = {})
    {
        // Both lambdas read the fixture when called, so the dialog sees the same frozen time
        // however long the test takes.
        auto dialog = std::make_unique<BlacklistManagerDialog>(
            [this] { return path(); }, &prompter, nullptr, std::move(translations), [this] { return now; });
        EXPECT_TRUE(test::wait_until([&] { return dialog->idle(); }));
        return dialog;
    }

    // Reads top to bottom, so comparisons check row order too. Each cell must hold an item,
    // because item() returns null for an empty one.
    static QStringList column(const QTableWidget* table, int at)
    {
        QStringList out;
        for (int row = 0; row < table->rowCount(); ++row)
            out.push_back(table->item(row, at)->text());
        return out;
    }

    test::TempDataRoot root;
    test::FakePrompter prompter;
    // Pinning the fraction at 300 ms makes sub-second cases repeatable: now + 500ms falls at .800
    // of the same second, and the bare second lies 300 ms in the past.
    std::chrono::system_clock::time_point now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 300ms;
};

TEST_F(BlacklistDialog, BansAreSortedByTheirEndAndColouredByTheirType)
{
    add("1.1.1.1", "temporary", 60, format_ban_time(now - 1min)); // ended a minute ago
    add("2.2.2.2", "temporary", 60, format_ban_time(now + 1min)); // ends in a minute
    add("3.3.3.3", "permanent", std::nullopt, std::nullopt);
    add("4.4.4.4", "temporary", std::nullopt, std::nullopt); // no end
    add("5.5.5.5", "strange", 0, std::nullopt);
    auto dialog = open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Blacklist Manager"));
    EXPECT_EQ(dialog->tabs()->tabText(0), QStringLiteral("Active/Permanent"));
    EXPECT_EQ(dialog->active_table()->horizontalHeaderItem(4)->text(), QStringLiteral("Duration (min)"));
    EXPECT_EQ(column(dialog->active_table(), 1), (QStringList{"2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5"}));
    EXPECT_EQ(column(dialog->expired_table(), 1), (QStringList{"1.1.1.1"}));
    EXPECT_EQ(column(dialog->expired_table(), 7), (QStringList{"ban finished"}));
    EXPECT_EQ(column(dialog->active_table(), 7), (QStringList{"", "", "", ""}));
    EXPECT_EQ(column(dialog->active_table(), 4), (QStringList{"60", "", "", ""}))
        << "a zero duration shows empty";
    // Active rows follow the order checked above: row 1 is the permanent ban, row 0 a temporary
    // one, and row 3 the unknown type, which shares the permanent colour.
    EXPECT_EQ(dialog->active_table()->item(1, 0)->foreground().color(), ui::theme_color("danger_text"));
    EXPECT_EQ(dialog->active_table()->item(0, 0)->foreground().color(), ui::theme_color("warning_text"));
    EXPECT_EQ(dialog->expired_table()->item(0, 2)->background().color(), ui::theme_color("warning_bg"));
    EXPECT_EQ(dialog->active_table()->item(3, 0)->foreground().color(), ui::theme_color("danger_text"));
}

TEST_F(BlacklistDialog, ClearingRemovesEndedTemporaryBansToTheSecondAndKeepsTheRest)
{
    add("1.1.1.1", "temporary", 60, format_ban_time(now - 1min));
    add("2.2.2.2", "temporary", 60, format_ban_time(now + 500ms)); // this second, microseconds ahead
    add("3.3.3.3", "permanent", std::nullopt, std::nullopt);
    add("4.4.4.4", "temporary", std::nullopt, std::nullopt);
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    // Keeping 19 characters leaves date and time down to the second. That end is 300 ms before
    // now, so the ban is listed as expired.
    add("6.6.6.6", "temporary", 1, format_ban_time(second).substr(0, 19)); // stored without a fraction
    auto dialog = open();
    EXPECT_EQ(column(dialog->active_table(), 1), (QStringList{"2.2.2.2", "3.3.3.3", "4.4.4.4"}));
    EXPECT_EQ(column(dialog->expired_table(), 1), (QStringList{"1.1.1.1", "6.6.6.6"}));
    dialog->findChild<QPushButton*>(QStringLiteral("blacklistClearExpired"))->click();
    // Waiting for the empty table as well as idle ensures the reload has reached the view.
    ASSERT_TRUE(test::wait_until([&] { return dialog->idle() && dialog->expired_table()->rowCount() == 0; }));
    EXPECT_EQ(column(dialog->active_table(), 1), (QStringList{"3.3.3.3", "4.4.4.4"}));
    EXPECT_TRUE(prompter.boxes.empty()) << "no confirmation";
}

TEST_F(BlacklistDialog, DeletingAsksFirstAndNoKeepsTheBan)
{
    add("1.1.1.1", "temporary", 60, format_ban_time(now - 1min));
    auto dialog = open();
    // The answers are used in order: No for the button click, Yes for the direct delete_record(1)
    // call.
    prompter.yes_no = {false, true};
    auto* remove = dialog->expired_table()->cellWidget(0, 8);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(qobject_cast<QPushButton*>(remove)->text(), QStringLiteral("X"));
    qobject_cast<QPushButton*>(remove)->click();
    ASSERT_TRUE(test::wait_until([&] { return dialog->idle(); }));
    EXPECT_EQ(dialog->expired_table()->rowCount(), 1);
    EXPECT_EQ(prompter.boxes.back(), "Confirm deletion | Are you sure you want to delete record 1?");
    dialog->delete_record(1);
    ASSERT_TRUE(test::wait_until([&] { return dialog->idle() && dialog->expired_table()->rowCount() == 0; }));

    // Only two texts are translated, so the prompt heading stays in English. The replacement
    // message has no place for a number, so the record id does not appear in it.
    auto translated =
        open({{"blacklist_confirm_delete_message", "Eliminare?"}, {"blacklist_manager_title", "Lista nera"}});
    EXPECT_EQ(translated->windowTitle(), QStringLiteral("Lista nera"));
    // No ban has id 9, yet the question is still asked, and its text can be checked right after
    // the call.
    translated->delete_record(9);
    EXPECT_EQ(prompter.boxes.back(), "Confirm deletion | Eliminare?");
}

TEST_F(BlacklistDialog, AnUnreadableTableIsSaidAndNothingIsLost)
{
    // A directory with the database's name makes opening it as an SQLite file fail. open() still
    // expects the dialog to become idle, so a failed load must finish too.
    std::filesystem::remove(path());
    std::filesystem::create_directory(path());
    auto dialog = open();
    // The dialog is never shown, so isVisible() would be false regardless; isHidden() reflects the
    // label's own state.
    EXPECT_FALSE(dialog->error_line()->isHidden());
    EXPECT_TRUE(dialog->error_line()->text().startsWith(QStringLiteral("Blacklist non leggibile: ")));
}

} // namespace
} // namespace qv::pages::server
