#include <functional>
#include <mutex>
#include <set>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include "exports/webdav/dav_access.h"
#include "exports/webdav/webdav_config.h"
#include "pages/exports/webdav_tab.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/qt_wheel.h"
#include "support/temp_data_root.h"
#include "ui/prompter.h"

namespace qv::pages::exports {
namespace {

using nlohmann::json;

/// Records the boxes; every question is answered with no.
class BoxRecorder final : public ui::Prompter
{
public:
    // Only the text is kept; the kind of box, parent and title are dropped, so a test can compare
    // messages and count them but cannot tell a warning from an error.
    void show_box(ui::BoxKind, QWidget*, const QString&, const QString& text) override
    {
        boxes.push_back(text.toStdString());
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&, bool) override { return false; }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override { return {}; }
    std::optional<QString> ask_text_from(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }
    // An empty optional is what a cancelled prompt returns, so a flow that needs an answer from
    // here gets none.
    std::optional<int> ask_int(QWidget*, const QString&, const QString&, int, int, int) override { return {}; }
    std::optional<QColor> ask_color(QWidget*, const QString&, const QColor&) override { return {}; }
    std::optional<QString> ask_secret(QWidget*, const QString&, const QString&) override { return {}; }
    bool ask_ok_cancel(ui::BoxKind, QWidget*, const QString&, const QString&, const QString&, const QString&) override
    {
        return false;
    }
    std::optional<QString> ask_save_file(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }
    std::optional<QString> ask_open_file(QWidget*, const QString&, const QString&, const QString&) override
    {
        return {};
    }
    std::optional<int> ask_choice(ui::BoxKind,
                                  QWidget*,
                                  const QString&,
                                  const QString&,
                                  const QString&,
                                  const std::vector<ui::ChoiceButton>&,
                                  int,
                                  int) override
    {
        return std::nullopt;
    }
    std::optional<QString> ask_directory(QWidget*, const QString&) override { return std::nullopt; }

    std::vector<std::string> boxes;
};

/// The settings in memory: what the page saved, and each save's changes.
struct Settings
{
    // Taken by get_config and save_config on each call. It is not recursive, so a test that holds
    // it must not make the tab load or save meanwhile.
    std::mutex mutex;
    // The merged state after every save so far, and what the tab gets when it asks for its
    // configuration. Tests also write to it directly to imitate a setting changed behind the page.
    json config;
    // One entry per save_config call, in order, holding just the keys passed to that call. This is
    // how tests tell a save of the changed keys from a save of everything.
    std::vector<json> saves;
};

/// The server page stand-in: its start fails with `failure` (empty: it starts).
class FakeServerPage final : public QWidget, public ServerPageHost
{
public:
    explicit FakeServerPage(std::string failure)
        : m_failure(std::move(failure))
    {}

    // Success and message both come from the one string: "porta 8083 occupata" gives {false,
    // "porta 8083 occupata"}, and an empty string gives {true, ""}. The call is counted before the
    // result is built, so failed starts count too.
    qv::exports::OkMessage start_server() override
    {
        ++starts;
        return qv::exports::OkMessage{m_failure.empty(), m_failure};
    }

    bool server_thread() const override { return false; }

    int starts = 0;

private:
    std::string m_failure;
};

class WebDavTabGui : public ::testing::Test
{
protected:
    // Members are constructed before this body runs, so the temporary data root and the Settings
    // object already exist when the defaults are loaded.
    WebDavTabGui() { settings->config = storage::settings::DEFAULTS(); }

    // Builds a fresh set of callbacks on each call, so a test may replace single members before
    // handing the set to its tab. The settings are captured as a shared pointer, but start_mount
    // and prompter refer to the fixture itself, so a tab must not outlive the test that made it.
    WebDavTabServices services()
    {
        WebDavTabServices s;
        s.get_config = [held = settings] {
            std::lock_guard lock(held->mutex);
            return held->config;
        };
        s.save_config = [held = settings](const json& changes) -> Result<void> {
            std::lock_guard lock(held->mutex);
            held->saves.push_back(changes);
            // The merge works on top-level keys: a key in the changes replaces the stored value
            // whole, arrays included, and other keys stay. Saving {"WEBDAV_ENABLED": true} leaves
            // WEBDAV_EXPORTS as it was, while saving WEBDAV_EXPORTS replaces the full list.
            held->config.update(changes);
            return {};
        };
        s.setup_remote = [](const std::optional<std::string>&) { return qv::exports::OkMessage{true, "remote"}; };
        s.start_mount = [this] {
            ++mount_starts;
            return qv::exports::OkMessage{true, "mounted"};
        };
        s.stop_mount = [] { return qv::exports::OkMessage{true, "stopped"}; };
        // No mount by default, hence no pid. Tests about the mount line replace this callback.
        s.mount_status = [] { return MountStatus{false, "/tmp/qv-mnt", std::nullopt}; };
        s.prompter = &prompter;
        return s;
    }

    // Runs the event loop until the tab reports idle, for at most 20 seconds, then handles the
    // events still pending so that labels are up to date. A timeout marks the test as failed but
    // returns only from this helper; the caller's next lines still run.
    static void settle(const WebDavTab& tab)
    {
        ASSERT_TRUE(QTest::qWaitFor([&tab] { return tab.idle(); }, 20000));
        QApplication::processEvents();
    }

    // Looks a widget up by object name and type anywhere below the tab. A missing name or a
    // different widget class throws with the name in the message, which ends the test there
    // instead of letting a null pointer be used. Renaming a widget in the page therefore breaks
    // these tests at run time, not at compile time.
    template <class W> static W* child(const QWidget& tab, const char* name)
    {
        auto* found = tab.findChild<W*>(QString::fromLatin1(name));
        if (found == nullptr)
            throw std::runtime_error(std::string("no widget ") + name);
        return found;
    }

    qv::test::TempDataRoot root;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    BoxRecorder prompter;
    // Atomic, so that the count can be read from the test whichever thread the tab calls
    // start_mount on.
    std::atomic<int> mount_starts{0};
};

TEST_F(WebDavTabGui, LanNeedsAPasswordAndNoAuthenticationMeansLocalOnly)
{
    WebDavTab tab(nullptr, services());
    settle(tab);
    auto* lan = child<QCheckBox>(tab, "webdavAllowLanCheckBox");
    auto* auth = child<QCheckBox>(tab, "webdavRequireAuthCheckBox");
    auto* note = child<QLabel>(tab, "webdavAuthNoteLabel");
    // The clicks below are toggles, so the test depends on authentication being on in the default
    // settings.
    ASSERT_TRUE(auth->isChecked());
    // The tab is not shown in this test, so plain isVisible() would be false for every child.
    // isVisibleTo() asks whether the label would appear if the tab were shown.
    EXPECT_FALSE(note->isVisibleTo(&tab));

    // The click would normally check the box; the tab takes it back because no password is stored,
    // and explains this in the note beside it.
    lan->click();
    EXPECT_FALSE(lan->isChecked()) << "no password: LAN stays off";
    EXPECT_TRUE(child<QLabel>(tab, "webdavLanNoteLabel")->text().contains(QStringLiteral("richiede una password")));

    auth->click();
    EXPECT_TRUE(note->isVisibleTo(&tab));
    EXPECT_TRUE(note->text().contains(QStringLiteral("solo ai client di questo computer")));

    // With a password and authentication on, the switch turns on, and saves as a boolean.
    auth->click();
    child<QLineEdit>(tab, "webdavPasswordLineEdit")->setText(QStringLiteral("pw-1"));
    child<QLineEdit>(tab, "webdavPasswordAgainLineEdit")->setText(QStringLiteral("pw-1"));
    child<QPushButton>(tab, "webdavSetPasswordPushButton")->click();
    // The password has to be stored before the LAN switch is tried again, otherwise the click
    // could be refused as it was above.
    settle(tab);
    lan->click();
    EXPECT_TRUE(lan->isChecked());
    child<QPushButton>(tab, "webdavSavePushButton")->click();
    settle(tab);
    ASSERT_FALSE(settings->saves.empty());
    // Storing the password was a save of its own, so the last entry is the one to look at. It
    // holds the single changed key, without the password keys or unchanged settings.
    EXPECT_EQ(settings->saves.back(), json({{"WEBDAV_ALLOW_LAN", true}}));
}

TEST_F(WebDavTabGui, PasswordFieldsWriteASaltAndHashThatNoWidgetShows)
{
    WebDavTab tab(nullptr, services());
    settle(tab);
    auto* first = child<QLineEdit>(tab, "webdavPasswordLineEdit");
    auto* again = child<QLineEdit>(tab, "webdavPasswordAgainLineEdit");
    EXPECT_EQ(first->echoMode(), QLineEdit::Password);

    // Two different texts reach the button, and the save list must stay empty after the tab has
    // settled, not merely right after the click.
    first->setText(QStringLiteral("one"));
    again->setText(QStringLiteral("two"));
    child<QPushButton>(tab, "webdavSetPasswordPushButton")->click();
    settle(tab);
    EXPECT_TRUE(settings->saves.empty()) << "different texts save nothing";

    // Only the second field is retyped. The save expected below thus also needs the first field to
    // have kept "one" after the mismatch; had it been cleared, the texts would differ again and
    // nothing would be saved.
    again->setText(QStringLiteral("one"));
    child<QPushButton>(tab, "webdavSetPasswordPushButton")->click();
    settle(tab);
    ASSERT_EQ(settings->saves.size(), 1u);
    const json saved = settings->saves.front();
    const std::string salt = saved.at("WEBDAV_AUTH_PASSWORD_SALT");
    const std::string hash = saved.at("WEBDAV_AUTH_PASSWORD_HASH");
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, so 24
    // characters with padding. A salt without padding would have 22 and fail here.
    EXPECT_EQ(salt.size(), 24u) << "16 bytes, URL-safe base64";
    // The stored settings go through the same conversion and comparison functions that the exports
    // code offers, so the saved pair is tested by use: it must accept "one" and reject the earlier
    // "two".
    const auto config = qv::exports::webdav::webdav_config_from(settings->config);
    EXPECT_TRUE(qv::exports::webdav::password_matches("one", config));
    EXPECT_FALSE(qv::exports::webdav::password_matches("two", config));
    EXPECT_TRUE(first->text().isEmpty());
    EXPECT_TRUE(again->text().isEmpty());

    // The search covers nested children too, so the editors inside spin boxes are checked along
    // with the plain fields.
    for (const auto* edit : tab.findChildren<QLineEdit*>())
        EXPECT_FALSE(edit->text().contains(QString::fromStdString(hash)) || edit->text().contains(QString::fromStdString(salt)))
            << edit->objectName().toStdString();
    for (const auto* label : tab.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QString::fromStdString(hash))) << label->objectName().toStdString();
    EXPECT_EQ(child<QLabel>(tab, "webdavPasswordStateLabel")->text(), QStringLiteral("Password impostata."));
    EXPECT_FALSE(tab.values().contains("WEBDAV_AUTH_PASSWORD_HASH")) << "the page's keys never carry it";
}

TEST_F(WebDavTabGui, ChangedKeysAreSavedAsBooleansAndNumbers)
{
    WebDavTab tab(nullptr, services());
    settle(tab);
    child<QCheckBox>(tab, "webdavEnabledCheckBox")->click();
    // Together with the check box and the text field, this makes three edits of different kinds
    // that one click must save as one set of changes.
    child<QSpinBox>(tab, "webdavRcloneTransfersSpinBox")->setValue(9);
    child<QLineEdit>(tab, "webdavRcloneRcAddrLineEdit")->setText(QStringLiteral("127.0.0.1:6000"));
    child<QPushButton>(tab, "webdavSavePushButton")->click();
    settle(tab);
    ASSERT_EQ(settings->saves.size(), 1u);
    EXPECT_EQ(settings->saves.front(),
              json({{"WEBDAV_ENABLED", true}, {"WEBDAV_RCLONE_TRANSFERS", 9}, {"WEBDAV_RCLONE_RC_ADDR", "127.0.0.1:6000"}}));
    EXPECT_TRUE(settings->saves.front().at("WEBDAV_ENABLED").is_boolean());
    // The comparison above would also accept 9.0, since JSON numbers of different kinds compare by
    // value. This line is what requires a stored integer.
    EXPECT_TRUE(settings->saves.front().at("WEBDAV_RCLONE_TRANSFERS").is_number_integer());
}

TEST_F(WebDavTabGui, TheWheelScrollsThePagePastItsFieldsUntilOneHasFocus)
{
    WebDavTab tab(nullptr, services());
    settle(tab);
    // Small enough that the page is taller than its view; without a scroll range the scroll bar
    // could not move and the checks below would fail.
    tab.resize(720, 420);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    // A widget has keyboard focus only in the active window, and the whole test turns on which
    // field has it.
    QApplication::setActiveWindow(&tab);
    auto* area = child<QScrollArea>(tab, "webdavScrollArea");
    auto* other = child<QLineEdit>(tab, "webdavRcloneRcAddrLineEdit");
    auto* spin = child<QSpinBox>(tab, "webdavMaxGlobalRequestsSpinBox");
    auto* combo = child<QComboBox>(tab, "webdavRcloneVfsCacheModeComboBox");
    // Both fields start at a set value, and index 1 leaves the combo box an entry above, so a
    // wheel turn has somewhere to go once the field has focus.
    spin->setValue(64);
    combo->setCurrentIndex(1);

    // Pairs a field with a way to read it as a number, so that the loop can treat the spin box's
    // value and the combo box's index alike.
    struct Field
    {
        QWidget* widget;
        std::function<int()> value;
    };

    for (const Field& f : {Field{spin, [spin] { return spin->value(); }},
                           Field{combo, [combo] { return combo->currentIndex(); }}}) {
        SCOPED_TRACE(f.widget->objectName().toStdString());
        // Focus is parked on a third field first; in the second pass this also takes it away from
        // the spin box, which had it at the end of the first.
        other->setFocus();
        ASSERT_TRUE(qv::test::wait_until([&] { return other->hasFocus(); }));
        area->ensureWidgetVisible(f.widget);
        QScrollBar* bar = area->verticalScrollBar();
        // Read after ensureWidgetVisible(), which may itself scroll; an earlier reading would
        // count that movement as the wheel's.
        const int scrolled = bar->value();
        // At the bottom of the page only a turn up (1) can move it; anywhere else there is room
        // below, so the turn goes down (-1). Turning against the end would leave the bar still and
        // look like a swallowed wheel event.
        const int notches = scrolled == bar->maximum() ? 1 : -1; // towards the side the page can go
        const int before = f.value();
        qv::test::turn_wheel(*f.widget, notches);
        EXPECT_EQ(f.value(), before) << "scrolling past a field leaves its value alone";
        EXPECT_NE(bar->value(), scrolled) << "the page scrolled";

        f.widget->setFocus();
        ASSERT_TRUE(qv::test::wait_until([&] { return f.widget->hasFocus(); }));
        // The same turn as before, now with focus. The value before it is still the right one to
        // compare with, as the first turn was just checked to have left it alone.
        qv::test::turn_wheel(*f.widget, notches);
        EXPECT_NE(f.value(), before) << "the field with focus takes the wheel";
    }
}

TEST_F(WebDavTabGui, SettingOrRemovingThePasswordKeepsTheEditsNotSavedYet)
{
    settings->config["WEBDAV_AUTH_PASSWORD_SALT"] = "";
    settings->config["WEBDAV_AUTH_PASSWORD_HASH"] = "";
    WebDavTab tab(nullptr, services());
    settle(tab);
    auto* enabled = child<QCheckBox>(tab, "webdavEnabledCheckBox");
    auto* transfers = child<QSpinBox>(tab, "webdavRcloneTransfersSpinBox");
    // The click below toggles, so the share must start switched off for the click to switch it on.
    ASSERT_FALSE(enabled->isChecked());
    enabled->click();
    transfers->setValue(9);

    child<QLineEdit>(tab, "webdavPasswordLineEdit")->setText(QStringLiteral("pw-1"));
    child<QLineEdit>(tab, "webdavPasswordAgainLineEdit")->setText(QStringLiteral("pw-1"));
    child<QPushButton>(tab, "webdavSetPasswordPushButton")->click();
    settle(tab);
    // Storing the password is a save and a refresh of its own. The two edits above are still
    // unsaved at this point and must come through it without being reset to the stored values.
    EXPECT_TRUE(enabled->isChecked()) << "the new password leaves the share switch as the user set it";
    EXPECT_EQ(transfers->value(), 9);
    EXPECT_EQ(child<QLabel>(tab, "webdavPasswordStateLabel")->text(), QStringLiteral("Password impostata."));

    // With LAN access saved on, removing the password turns it off, stored and shown, and keeps the rest.
    settings->config["WEBDAV_ALLOW_LAN"] = true;
    // The LAN box is not clicked in this test; the true value was put straight into the store, so
    // finding false afterwards proves that clearing the password wrote it.
    child<QPushButton>(tab, "webdavClearPasswordPushButton")->click();
    settle(tab);
    EXPECT_EQ(settings->config.at("WEBDAV_ALLOW_LAN"), false);
    EXPECT_FALSE(child<QCheckBox>(tab, "webdavAllowLanCheckBox")->isChecked());
    EXPECT_EQ(child<QLabel>(tab, "webdavPasswordStateLabel")->text(),
              QStringLiteral("Nessuna password impostata."));
    EXPECT_TRUE(enabled->isChecked());
    EXPECT_EQ(transfers->value(), 9);

    child<QPushButton>(tab, "webdavSavePushButton")->click();
    settle(tab);
    ASSERT_FALSE(settings->saves.empty());
    // The edits made before both password changes arrive here together in the last save. The
    // password and LAN keys were written by the earlier saves and are not repeated.
    EXPECT_EQ(settings->saves.back(), json({{"WEBDAV_ENABLED", true}, {"WEBDAV_RCLONE_TRANSFERS", 9}}));
}

TEST_F(WebDavTabGui, StartUnderAServerPageThatFailsShowsTheReasonAndMountsNothing)
{
    FakeServerPage page("porta 8083 occupata");
    // Created on the heap as a child of the page, because the tab is moved to another parent later
    // on. The parent is what the start goes through: this page's counter rises for the first
    // click.
    auto* tab = new WebDavTab(&page, services());
    settle(*tab);
    child<QPushButton>(*tab, "webdavStartPushButton")->click();
    settle(*tab);
    EXPECT_EQ(page.starts, 1);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    // The box is a fixed first line, a line break and the server page's own message unchanged.
    EXPECT_EQ(prompter.boxes.front(), "Non sono riuscito ad avviare il server Quiverly:\nporta 8083 occupata");
    EXPECT_EQ(mount_starts, 0);

    // A server page that starts lets the manual start go on to the mount.
    FakeServerPage working("");
    // The tab was built under the failing page, yet the next start must reach this one, so the
    // host has to be looked up at each start and not remembered from construction.
    tab->setParent(&working);
    child<QPushButton>(*tab, "webdavStartPushButton")->click();
    settle(*tab);
    EXPECT_EQ(working.starts, 1);
    // Still the one box from the failed start: a refusal for want of a password opens no further
    // box.
    EXPECT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(mount_starts, 0) << "the share requires a password and none is set";
    // Changed in the store only, while the tab's own check box is left alone. The next start goes
    // through, so the decision follows the stored settings at the time of the click.
    settings->config["WEBDAV_REQUIRE_AUTH"] = false;
    child<QPushButton>(*tab, "webdavStartPushButton")->click();
    settle(*tab);
    EXPECT_EQ(mount_starts, 1);
    EXPECT_EQ(child<QLabel>(*tab, "webdavOutcomeLabel")->text(), QStringLiteral("mounted"));
    // A parent widget deletes the children it still has when it is destroyed. Detaching the tab
    // first leaves its deletion to the next line alone, while both pages and the fixture still
    // exist.
    tab->setParent(nullptr);
    delete tab;
}

TEST_F(WebDavTabGui, WithFuseOnThePageSaysWebDavStaysOff)
{
    for (const bool fuse : {false, true}) {
        SCOPED_TRACE(fuse);
        // Set before the tab is built, and a new tab is made in each pass, so neither pass depends
        // on a live update of the note.
        settings->config["FUSE_ENABLED"] = fuse;
        WebDavTab tab(nullptr, services());
        settle(tab);
        auto* note = child<QLabel>(tab, "webdavFuseNoteLabel");
        EXPECT_EQ(note->isVisibleTo(&tab), fuse);
        // Checked in both passes: the text is there even while the label is hidden, and only its
        // visibility follows the setting.
        EXPECT_TRUE(note->text().contains(QStringLiteral("WebDAV resta spento")));
    }
}

TEST_F(WebDavTabGui, AMountStartedOrEndedElsewhereShowsWithoutAClick)
{
    auto s = services();
    // Shared between the test and the callback, so flipping it stands for a mount that changes
    // without the tab taking part; atomic because the callback may run on another thread.
    auto mounted = std::make_shared<std::atomic<bool>>(true);
    s.mount_status = [mounted] {
        return *mounted ? MountStatus{true, "/tmp/qv-mnt", 77}
                        : MountStatus{false, "/tmp/qv-mnt", std::nullopt};
    };
    WebDavTab tab(nullptr, std::move(s));
    settle(tab);
    auto* line = child<QLabel>(tab, "webdavMountLabel");
    EXPECT_EQ(line->text(), QStringLiteral("Mount rclone attivo su /tmp/qv-mnt (pid 77)"));
    // The FUSE page's "Monta" (or qvctl) ends rclone: the page's poll sees it, bounded generously.
    *mounted = false;
    // Waiting keeps the event loop running, which lets the tab's own polling happen, and ends as
    // soon as the text matches. No click or refresh call is made, so only the poll can change the
    // line.
    EXPECT_TRUE(QTest::qWaitFor(
        [line] { return line->text() == QStringLiteral("Nessun mount rclone attivo (/tmp/qv-mnt)."); },
        20000))
        << line->text().toStdString();
    *mounted = true;
    // The way back is tested as well: the line must follow a mount that appears, not just one that
    // ends.
    EXPECT_TRUE(QTest::qWaitFor(
        [line] { return line->text() == QStringLiteral("Mount rclone attivo su /tmp/qv-mnt (pid 77)"); },
        20000))
        << line->text().toStdString();
}

TEST_F(WebDavTabGui, TheStatusShowsTheAddressesTheMountAndTheBotsOfTheExportsChannels)
{
    settings->config["SERVER_BIND_PORT"] = 8090;
    settings->config["WEBDAV_ENABLED"] = true;
    // The first two channels are one channel in two forms: without its -100 prefix, -1001234567890
    // reads 1234567890. They set up the check that the bots table shows one row for both.
    settings->config["WEBDAV_EXPORTS"] =
        json::array({{{"alias", "Film"},
                      {"folder_id", "F1"},
                      {"enabled", true},
                      {"channels", {"-1001234567890", "1234567890", "-1009876543210"}}}});
    auto s = services();
    std::vector<std::string> asked;
    // The base address ends in a slash, and the label below must contain it followed by webdav/
    // with a single slash between them.
    s.public_base_url = [] { return std::string("http://192.168.1.20:8090/"); };
    s.mount_status = [] { return MountStatus{true, "/home/ana/Quiverly-WebDAV", 4242}; };
    s.bot_availability = [&asked](const std::vector<std::string>& refs) -> Result<json> {
        // Keeps the references of the latest query, so the test can check what the tab asked for.
        // The vector is declared before the tab and so outlives it.
        asked = refs;
        return json{
            {"state", "ok"},
            {"detail", "2 canali con bot disponibili"},
            {"valid_bots", 3},
            {"available_bots", 2},
            {"per_channel",
             {{"-1001234567890",
               {{"valid_bots", 2}, {"available_bots", 2}, {"bot_labels", {"@film1_bot", "@film2_bot"}}}},
              {"1234567890", {{"valid_bots", 1}, {"available_bots", 1}, {"bot_labels", {"@film2_bot"}}}},
              {"-1009876543210",
               {{"valid_bots", 0}, {"available_bots", 0}, {"bot_labels", json::array()}}}}}};
    };
    s.scheduler_snapshot = []() -> Result<json> {
        // The summary carries two figures only, so the label must cope with counters that are
        // absent.
        return json{{"summary", {{"available", 2}, {"in_use", 1}}},
                    {"leases",
                     json::array({{{"bot_label", "@film1_bot"},
                                   {"operation", "stream"},
                                   {"channel_id", "-1001234567890"},
                                   {"status", "active"}}})}};
    };
    WebDavTab tab(nullptr, std::move(s));
    settle(tab);
    // The query passes the channels as the settings spell them, in order and with both forms of
    // the same channel; merging is done for display, not before asking.
    EXPECT_EQ(asked, (std::vector<std::string>{"-1001234567890", "1234567890", "-1009876543210"}));
    const QString address = child<QLabel>(tab, "webdavAddressLabel")->text();
    EXPECT_TRUE(address.contains(QStringLiteral("http://192.168.1.20:8090/webdav/"))) << address.toStdString();
    EXPECT_TRUE(address.contains(QStringLiteral("http://127.0.0.1:8090/webdav/"))) << address.toStdString();
    EXPECT_EQ(child<QLabel>(tab, "webdavMountLabel")->text(),
              QStringLiteral("Mount rclone attivo su /home/ana/Quiverly-WebDAV (pid 4242)"));
    auto* bots = child<QTableWidget>(tab, "webdavBotsTableWidget");
    // One row per channel, whichever form the availability listed it under; exports need a bot to read.
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < bots->rowCount(); ++row) {
        rows.emplace_back();
        for (int col = 0; col < bots->columnCount(); ++col)
            rows.back().push_back(bots->item(row, col)->text().toStdString());
    }
    // The first channel was reported twice, with 2 bots and with 1, but @film2_bot is in both
    // lists, so the row says 2 and not 3. The channel with no bots keeps a row, with an empty list
    // of names, so that the user sees which one cannot be read.
    const std::vector<std::vector<std::string>> expected{
        {"1234567890", "Letture: 2 bot", "2", "@film1_bot, @film2_bot"},
        {"9876543210", "Nessun bot può leggerlo", "0", ""}};
    EXPECT_EQ(rows, expected);
    const QString summary = child<QLabel>(tab, "webdavBotsSummaryLabel")->text();
    EXPECT_TRUE(summary.contains(QStringLiteral("Impostazioni ▸ Bot Tokens"))) << summary.toStdString();
    // The scheduler's figures and rows as tables, not their stored form.
    EXPECT_EQ(
        child<QLabel>(tab, "webdavSchedulerSummaryLabel")->text(),
        QStringLiteral("Bot disponibili 2 · in uso 1 · in pausa 0 · in flood wait 0 · operazioni attive 0"));
    // The summary label just checked shows 2 and 1 as given and 0 for each absent counter. Active
    // operations read 0 although there is one lease, so that figure is not counted from the rows
    // of this table.
    auto* scheduler = child<QTableWidget>(tab, "webdavSchedulerTableWidget");
    ASSERT_EQ(scheduler->rowCount(), 1);
    QStringList lease;
    for (int col = 0; col < scheduler->columnCount(); ++col)
        lease << scheduler->item(0, col)->text();
    // Unlike the bots table, this one leaves the channel in the form the scheduler reported,
    // prefix included.
    EXPECT_EQ(lease.join(QLatin1Char('|')), QStringLiteral("In uso|@film1_bot|stream|-1001234567890|active"));

    // On a real display the suite also shows the page and keeps a picture of it.
    qv::test::save_page_shot(tab, QStringLiteral("webdav_tab.png"), QSize(900, 1000));
}

TEST_F(WebDavTabGui, AnExportShowsItsFolderPathAndSavesItsId)
{
    const auto index = root.path() / "database.db";
    ASSERT_TRUE(storage::index::create_tables(index).ok());
    {
        // The block closes this connection before the tab is built, so the inserted folder is on
        // disk and no handle from the test is left open when the tab reads the index.
        SQLite::Database db(index.string(), SQLite::OPEN_READWRITE);
        // The parent is the root id that the first export uses, which is what makes the second
        // path come out as root, then Film.
        db.exec("INSERT INTO folders (id, name, path, parent_folders, type, status)"
                " VALUES ('F000000001', 'Film', '', '0000000000', 'folder', 'active')");
    }
    settings->config["WEBDAV_EXPORTS"] = json::array(
        {{{"alias", "Tutto"}, {"folder_id", "0000000000"}, {"enabled", true}, {"channels", json::array()}},
         {{"alias", "Film"}, {"folder_id", "F000000001"}, {"enabled", true}, {"channels", json::array()}}});
    auto s = services();
    s.index_path = [index] {
        return index;
    };
    WebDavTab tab(nullptr, std::move(s));
    settle(tab);
    auto* exports = child<QTableWidget>(tab, "webdavExportsTableWidget");
    ASSERT_EQ(exports->rowCount(), 2);
    // The cell shows a path built from the index, while the settings hold an id. The rest of the
    // test checks that this shown text is never what gets saved.
    EXPECT_EQ(exports->item(0, 1)->text(), QStringLiteral("Cartella Radice"));
    EXPECT_EQ(exports->item(1, 1)->text(), QStringLiteral("Cartella Radice / Film"));
    // The settings keep the ids: nothing differs, and a renamed alias saves the ids as they were.
    EXPECT_TRUE(child<QWidget>(tab, "webdavSaveBarWidget")->isHidden());
    // Only the alias of the second row changes, yet the save below carries the whole export list,
    // so the ids of both rows have to survive the trip through the table.
    exports->item(1, 0)->setText(QStringLiteral("Cinema"));
    tab.save();
    settle(tab);
    // Taken only after settle(), since the save needs the same mutex. It is declared after the
    // tab, so it is released before the tab is destroyed.
    std::lock_guard lock(settings->mutex);
    ASSERT_EQ(settings->saves.size(), 1u);
    EXPECT_EQ(settings->saves[0]["WEBDAV_EXPORTS"][0]["folder_id"], "0000000000");
    EXPECT_EQ(settings->saves[0]["WEBDAV_EXPORTS"][1]["folder_id"], "F000000001");
    EXPECT_EQ(settings->saves[0]["WEBDAV_EXPORTS"][1]["alias"], "Cinema");
    // The table still shows the path after the save, not the bare id that was written.
    EXPECT_EQ(exports->item(1, 1)->text(), QStringLiteral("Cartella Radice / Film"));
}

TEST_F(WebDavTabGui, TheStepsTickFromNoneToAllAndTheSaveBarShowsOnlyWhileChangesWait)
{
    settings->config["WEBDAV_ENABLED"] = false;
    settings->config["WEBDAV_REQUIRE_AUTH"] = true;
    settings->config["WEBDAV_EXPORTS"] = json::array();
    WebDavTab tab(nullptr, services());
    settle(tab);
    // Reads the title and the four step labels anew on each call and joins them with line breaks,
    // so one comparison covers both the count and every tick.
    const auto steps = [&tab] {
        QStringList all{child<QLabel>(tab, "webdavStepsTitleLabel")->text()};
        for (const char* name :
             {"webdavStep1Label", "webdavStep2Label", "webdavStep3Label", "webdavStep4Label"})
            all << child<QLabel>(tab, name)->text();
        return all.join(QLatin1Char('\n')).toStdString();
    };
    auto* bar = child<QWidget>(tab, "webdavSaveBarWidget");
    // Nothing has been edited yet, so the last step, settings saved, is already ticked and the
    // count starts at 1 and not 0.
    EXPECT_EQ(steps(),
              "Passi completati: 1/4\n"
              "☐ Attiva \"Abilita WebDAV\"\n"
              "☐ Imposta una password (sezione Password)\n"
              "☐ Aggiungi una cartella in Esportazioni (\"Aggiungi cartella…\")\n"
              "☑ Impostazioni salvate");
    EXPECT_TRUE(bar->isHidden());

    // Switched on: ticked at once, and the change waits for a save.
    child<QCheckBox>(tab, "webdavEnabledCheckBox")->setChecked(true);
    // The tick follows the check box, not the stored setting: nothing has been saved at this
    // point. The same edit unticks the last step and brings up the save bar.
    EXPECT_TRUE(QString::fromStdString(steps()).contains(QStringLiteral("☑ Condivisione attiva")));
    EXPECT_TRUE(QString::fromStdString(steps()).contains(QStringLiteral("☐ Salva le modifiche")));
    EXPECT_FALSE(bar->isHidden());

    // The password, with its answer beside its own fields.
    child<QLineEdit>(tab, "webdavPasswordLineEdit")->setText(QStringLiteral("segreta-1"));
    child<QLineEdit>(tab, "webdavPasswordAgainLineEdit")->setText(QStringLiteral("segreta-2"));
    // The answer is read on the next line without settling, so a mismatch has to be reported
    // within the call itself. The matching password further down is stored asynchronously and
    // needs settle() first.
    tab.set_password();
    EXPECT_EQ(child<QLabel>(tab, "webdavPasswordFeedbackLabel")->text(),
              QStringLiteral("Le due password non coincidono."));
    child<QLineEdit>(tab, "webdavPasswordLineEdit")->setText(QStringLiteral("segreta-1"));
    child<QLineEdit>(tab, "webdavPasswordAgainLineEdit")->setText(QStringLiteral("segreta-1"));
    tab.set_password();
    settle(tab);
    EXPECT_TRUE(child<QLabel>(tab, "webdavPasswordFeedbackLabel")
                    ->text()
                    .startsWith(QStringLiteral("Password WebDAV impostata.")));
    EXPECT_TRUE(QString::fromStdString(steps()).contains(QStringLiteral("☑ Password impostata")));

    // An export, then the bar's "Salva": every step done, the bar gone, the answer beside it.
    auto* exports = child<QTableWidget>(tab, "webdavExportsTableWidget");
    // The value expected in the store at the end. The row filled in below must be read back from
    // the table as precisely this entry.
    json list = json::array(
        {{{"alias", "Film"}, {"folder_id", "F1"}, {"enabled", true}, {"channels", json::array()}}});
    // Row cells in order: alias, folder, enabled tick and channels. The table takes ownership of
    // the items. "F1" is saved as the folder id just as typed, and the empty last cell becomes an
    // empty channel list.
    exports->insertRow(0);
    exports->setItem(0, 0, new QTableWidgetItem(QStringLiteral("Film")));
    exports->setItem(0, 1, new QTableWidgetItem(QStringLiteral("F1")));
    auto* on = new QTableWidgetItem;
    on->setCheckState(Qt::Checked);
    exports->setItem(0, 2, on);
    exports->setItem(0, 3, new QTableWidgetItem(QString()));
    // Share, password and folder are done, which makes 3; the share switch and the new row are not
    // saved yet, so the last step is still open. Only the title line is compared.
    EXPECT_EQ(QString::fromStdString(steps()).section(QLatin1Char('\n'), 0, 0),
              QStringLiteral("Passi completati: 3/4"));
    QTest::mouseClick(child<QPushButton>(tab, "webdavSaveBarPushButton"), Qt::LeftButton);
    settle(tab);
    // The single save completes the last step, and the wording of all four steps switches to the
    // done form.
    EXPECT_EQ(steps(),
              "Passi completati: 4/4\n"
              "☑ Condivisione attiva\n"
              "☑ Password impostata\n"
              "☑ Cartella esportata\n"
              "☑ Impostazioni salvate");
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(child<QLabel>(tab, "webdavSaveFeedbackLabel")->text(),
              QStringLiteral("Impostazioni WebDAV salvate."));
    std::lock_guard lock(settings->mutex);
    // The list and the switch were both waiting, and the one click on the bar must have stored
    // them both.
    EXPECT_EQ(settings->config["WEBDAV_EXPORTS"], list);
    EXPECT_EQ(settings->config["WEBDAV_ENABLED"], true);
}

} // namespace
} // namespace qv::pages::exports
