/*
 * Drives the editor's catalog publication from the button press to the final text, using a
 * scripted job. The editor runs the job, which reports progress for two roots and then blocks on a
 * condition variable, so the test can inspect the running state for as long as it needs. A second
 * press is made during that hold; let_go() then lets the job send its last event and return. Test
 * and job share the release flag, so it is written and read under the mutex.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "pages/bot_users/bot_tree_editor.h"
#include "storage/bot/bot_schema.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "unit/storage/bot/bot_db_fixture.h"

namespace qv::pages::bot_users {
namespace {

using nlohmann::ordered_json;
using qv::test::wait_until;

/// A publication that reports two roots and then holds until released.
struct FakePublisher
{
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int runs = 0;

    CatalogPublish job()
    {
        // The callable captures this, so the publisher must outlive the run; here it is a fixture
        // member while the editor is a local of the test.
        return [this](const CatalogProgressFn& progress) {
            {
                const std::lock_guard lock(mutex);
                ++runs;
            }
            progress({{"root_folder_id", "R1"}, {"root_name", "Film"}, {"status", "checking"}});
            progress({{"root_folder_id", "R1"},
                      {"root_name", "Film"},
                      {"status", "ready"},
                      {"page_count", 1},
                      {"item_count", 3},
                      {"mode", "cartelle"},
                      {"ready", true}});
            progress({{"root_folder_id", "R2"}, {"root_name", "Grande"}, {"status", "checking"}});
            std::unique_lock lock(mutex);
            // The predicate is checked before sleeping, so a let_go() that comes early is not
            // lost.
            changed.wait(lock, [this] { return release; });
            // Unlocked first so the progress callback does not run with the mutex held.
            lock.unlock();
            progress({{"root_folder_id", "R2"},
                      {"root_name", "Grande"},
                      {"status", "waiting"},
                      {"retry_after", 125},
                      {"ready", false}});
        };
    }

    void let_go()
    {
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
};

class CatalogPublishGui : public storage::bot::test_support::BotDbTest
{
protected:
    CatalogPublishGui() { EXPECT_TRUE(storage::bot::create_tables().ok()); }

    qv::test::FakePrompter prompter;
    FakePublisher publisher;
};

TEST_F(CatalogPublishGui, TheButtonShowsEachRootAndRefusesASecondPress)
{
    BotTreeEditor editor(prompter, {}, nullptr, publisher.job());
    ASSERT_TRUE(wait_until([&] { return editor.idle(); }));
    auto* button = editor.findChild<QPushButton*>(QStringLiteral("publishCatalogsButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Pubblica cataloghi Telegraph"));
    button->click();
    EXPECT_TRUE(editor.publishing());
    EXPECT_TRUE(editor.catalog_text().startsWith(QStringLiteral("Controllo cataloghi…")));
    ASSERT_TRUE(
        wait_until([&] { return editor.catalog_text().contains(QStringLiteral("Grande: controllo…")); }));
    EXPECT_TRUE(editor.catalog_text().contains(QStringLiteral("Film: ready, 1 pagine, 3 cartelle")));

    // The job is still held here, so this press meets a running publication.
    button->click();
    auto* status = editor.findChild<QLabel*>(QStringLiteral("botTreeStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Pubblicazione già in corso."));

    publisher.let_go();
    ASSERT_TRUE(wait_until([&] { return !editor.publishing(); }));
    const QStringList lines = editor.catalog_text().split(QLatin1Char('\n'));
    // A heading plus one line per root: the later event for a root replaces its "checking" line
    // instead of adding another.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1], QStringLiteral("Film: ready, 1 pagine, 3 cartelle"));
    EXPECT_EQ(lines[2], QStringLiteral("Grande: waiting, riprova tra circa 2 minuti"));
    EXPECT_EQ(publisher.runs, 1) << "the refused press started nothing";
    EXPECT_EQ(editor.findChild<QPlainTextEdit*>(QStringLiteral("catalogProgress"))->toPlainText(),
              editor.catalog_text());
}

} // namespace
} // namespace qv::pages::bot_users
