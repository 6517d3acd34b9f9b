/*
 * Checks the settings page from its text helpers up to the whole SettingsTab with its profile card
 * and tabs. The fixture points the process-wide settings store at a temporary root and hands the
 * page services that record what they are asked. A test edits a tab's widgets and saves; the save
 * runs on its own thread, ends with a box in the fake prompter, and the stored configuration is
 * then read back. Slow parts such as the profile collection and the backup worker are replaced by
 * ones that end when the test wants, by a fake clock or a flag.
 */
#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>

#include "base/async_primitives.h"
#include "base/atomic_file.h"
#include "base/loop.h"
#include "identities/account_profile.h"
#include "pages/settings/general_tab.h"
#include "pages/settings/multipart_tab.h"
#include "pages/settings/progress_ui.h"
#include "pages/settings/security_tab.h"
#include "pages/settings/settings_format.h"
#include "pages/settings/settings_tab.h"
#include "pages/settings/workers/cancellable_thread.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "support/fake_clock.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {
namespace {

using nlohmann::json;

// --- SettingsFormat -------------------------------------------------------------------------------------

TEST(SettingsFormat, SizesSpeedsAndPhones)
{
    // Units step by 1024, and the unit is chosen before the number is rounded. That is why
    // 1048575, one byte short of a megabyte, reads "1024.0 KB" and not "1.0 MB".
    const std::vector<std::pair<double, std::string>> sizes = {
        {0, "0.0 B"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1125899906842624.0, "1.0 PB"}};
    for (const auto& [n, text] : sizes)
        EXPECT_EQ(fmt_size(n), text) << n;
    // Zero and negative speeds share one text without a decimal, unlike the "0.0 B" of a size.
    EXPECT_EQ(fmt_speed(0), "0 B/s");
    EXPECT_EQ(fmt_speed(-5), "0 B/s");
    EXPECT_EQ(fmt_speed(2048), "2.0 KB/s");
    // Spaces, hyphens and parentheses are dropped and a leading plus is kept. The prefix 0039
    // stays as typed and is not turned into +39.
    EXPECT_EQ(normalize_phone_local(" +39 333-12 34 "), "+393331234");
    EXPECT_EQ(normalize_phone_local("0039 (333) 1234"), "00393331234");
    EXPECT_EQ(normalize_phone_local("   "), "");
    EXPECT_EQ(normalize_phone_local(""), "");
}

TEST(SettingsFormat, ProgressSpeedIgnoresGoingBackAndTheFirstProgressSetsIt)
{
    QWidget parent;
    qv::FakeClock clock;
    ProgressUI progress(&parent, &clock);
    EXPECT_FALSE(progress.is_canceled());
    progress.update(10); // before show: nothing
    EXPECT_EQ(progress.dlg(), nullptr);
    progress.show(QStringLiteral("T"), QStringLiteral("x"), 1000);
    // Speed is measured on the injected clock. With steps of exactly one second, the speed of a
    // step equals the difference in bytes.
    clock.advance(std::chrono::seconds(1));
    progress.update(100);
    EXPECT_DOUBLE_EQ(progress.ewma_bps(), 100.0); // first progress: the instantaneous speed
    clock.advance(std::chrono::seconds(1));
    // A step back counts as a speed of zero: 0.2 * 0 + 0.8 * 100 = 80.
    progress.update(50); // below the previous value: no progress
    EXPECT_DOUBLE_EQ(progress.ewma_bps(), 0.8 * 100.0);
    clock.advance(std::chrono::seconds(1));
    // The lower value became the new starting point, so this step is 150 - 50 = 100 bytes in one
    // second, and the average is 0.2 * 100 + 0.8 * 80 = 84.
    progress.update(150);
    EXPECT_DOUBLE_EQ(progress.ewma_bps(), 0.2 * 100.0 + 0.8 * 80.0);
    EXPECT_EQ(progress.dlg()->value(), 150);
    progress.hide();
    // Hiding the dialog must not read as a cancel by the user, or a finished job would look
    // aborted.
    EXPECT_FALSE(progress.is_canceled());
}

TEST(SettingsFormat, BytesWithoutATotalAreABusyIndicatorAndHugeTotalsFitTheDialog)
{
    QWidget parent;
    qv::FakeClock clock;
    ProgressUI progress(&parent, &clock);
    progress.show(QStringLiteral("T"), QStringLiteral("x"));
    progress.update_bytes(1536, 0, QStringLiteral("Backup"), 2048.0);
    // A range from 0 to 0 is how a Qt progress dialog is told to show a busy indicator. The text
    // then leaves out the total and the percentage.
    EXPECT_EQ(progress.dlg()->maximum(), 0);
    EXPECT_EQ(progress.dlg()->labelText(), QStringLiteral("Backup\n1.5 KB  -  2.0 KB/s"));

    const std::int64_t total = 6LL * 1024 * 1024 * 1024; // beyond the dialog's 32-bit range
    progress.update_bytes(total / 2, total, QStringLiteral("Backup"), 0.0);
    // The maximum is an int, too small for six gigabytes in bytes, so maximum and value have to be
    // scaled together. The test fixes the ratio of one half and leaves the scale itself open.
    EXPECT_GT(progress.dlg()->maximum(), 0);
    EXPECT_EQ(progress.dlg()->value(), progress.dlg()->maximum() / 2);
    EXPECT_EQ(progress.dlg()->labelText(), QStringLiteral("Backup\n3.0 GB / 6.0 GB  (50.0%)  -  0 B/s"));
}

TEST(SettingsFormat, ActionGridRowsAndColumns)
{
    QWidget host;
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < 7; ++i)
        buttons.push_back(new QPushButton(QString::number(i), &host));
    // The grid is not installed on a widget, so the test owns it; the buttons belong to host.
    std::unique_ptr<QGridLayout> grid(action_grid(buttons, 4));
    EXPECT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->columnCount(), 4);
    for (int i = 0; i < 7; ++i) {
        int row = 0, column = 0, rs = 0, cs = 0;
        grid->getItemPosition(grid->indexOf(buttons[i]), &row, &column, &rs, &cs);
        // Rows are filled from the left: with four columns, button 5 lands in row 1, column 1.
        EXPECT_EQ(row, i / 4);
        EXPECT_EQ(column, i % 4);
        // No minimum width, an expanding policy and equal stretch let the columns share the width
        // evenly and shrink together.
        EXPECT_EQ(buttons[i]->minimumWidth(), 0);
        EXPECT_EQ(buttons[i]->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    }
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(grid->columnStretch(c), 1);
    EXPECT_EQ(grid->contentsMargins(), QMargins(0, 0, 0, 0));

    std::vector<QPushButton*> three(buttons.begin(), buttons.begin() + 3);
    // A column count of 0 is treated as 1, which puts the three buttons below each other.
    std::unique_ptr<QGridLayout> single(action_grid(three, 0));
    EXPECT_EQ(single->columnCount(), 1);
    EXPECT_EQ(single->rowCount(), 3);
}

// --- the page -------------------------------------------------------------------------------------------

class SettingsPage : public ::testing::Test
{
protected:
    // The settings store and the application's dark mode outlive a test, so they are reset before
    // each one. Otherwise the values a test saved or the theme it chose would leak into the next.
    SettingsPage()
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        ui::remember_dark_mode(false);
        qApp->setProperty(ui::kDarkModeProperty, QVariant());
    }

    /// Presses a tab's save and waits for its answer box (the save runs on a thread of its own).
    template <class Tab> void save_and_wait(Tab& tab)
    {
        // The number of boxes is taken before the button is pressed, so a box left by an earlier
        // save is not mistaken for the answer to this one.
        const auto before = m_prompter.boxes.size();
        // The branch that does not apply is discarded at compile time, so a tab type needs to have
        // just the save method that belongs to it.
        if constexpr (std::is_same_v<Tab, GeneralTab>)
            tab.save_settings_general();
        else
            tab.save_multipart_settings();
        // Waits for the box and for the end of the save, since a box can be on screen while the
        // save is still marked as running. A failure here leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(
            qv::test::wait_until([&] { return m_prompter.boxes.size() > before && !tab.save_running(); }));
    }

    SettingsPageServices services()
    {
        SettingsPageServices s;
        s.prompter = &m_prompter;
        s.root_dir = [root = m_root.path()] {
            return root;
        };
        // With this delay the profile tests find the card's placeholder texts until they load or
        // apply a profile themselves.
        s.first_profile_delay_ms = -1;
        s.apply_theme = [this](double scale) {
            m_applied_scales.push_back(scale);
        };
        // Called from the save's own thread. It notes which thread that was and returns the
        // scripted answer, which a test must therefore set before it saves.
        s.set_autostart = [this](bool enabled) {
            m_autostart_calls.push_back(enabled);
            m_autostart_on_gui_thread = QThread::currentThread() == qApp->thread();
            return m_autostart_answer;
        };
        return s;
    }

    std::unique_ptr<SettingsTab> page(SettingsPageServices s)
    {
        return std::make_unique<SettingsTab>(nullptr, std::move(s));
    }

    std::unique_ptr<SettingsTab> page() { return page(services()); }

    // Reads the settings store and not the page's copy, so it shows what was really saved.
    static json stored() { return storage::settings::get_config(); }

    // Declared first because the constructor and the services need its path; it is also the last
    // member to be destroyed.
    qv::test::TempDataRoot m_root;
    // A box is recorded as its title and its text joined by " | ", the form the comparisons below
    // use.
    qv::test::FakePrompter m_prompter;
    std::vector<double> m_applied_scales;
    std::vector<bool> m_autostart_calls;
    bool m_autostart_on_gui_thread = false;
    AutostartResult m_autostart_answer{true, "Avvio automatico abilitato (Linux)."};
};

using SettingsShellGui = SettingsPage;
using ProfileCard = SettingsPage;
using GeneralTabGui = SettingsPage;
using MultipartTabGui = SettingsPage;

/// A Bot Tokens tab stand-in that counts the refreshes handed to it.
class CountingTokensTab final : public QWidget, public ui::BotChannelsRefresh, public TokensTableRefresh
{
public:
    void refresh_bot_channels_from_cache() override { ++channel_refreshes; }

    void refresh_tokens_table() override { ++table_refreshes; }

    // Two counters because the page reaches this tab through two interfaces: one for the list of
    // channels, one for the table that a save in the General tab rebuilds.
    int channel_refreshes = 0;
    int table_refreshes = 0;
};

TEST_F(SettingsShellGui, SelectSubtabTakesWholeNumbersInRangeOnly)
{
    auto p = page();
    EXPECT_EQ(p->objectName(), QStringLiteral("settingsRoot"));
    QTabWidget* tabs = p->tabs();
    ASSERT_EQ(tabs->count(), 6);
    // The page is never shown in this test, so isVisible() would be false whatever the setting.
    // isVisibleTo() asks whether the bar would appear if the page did.
    EXPECT_FALSE(tabs->tabBar()->isVisibleTo(p.get()));
    const QStringList titles = {QStringLiteral("Generale"),
                                QStringLiteral("Multipart"),
                                QStringLiteral("Backup"),
                                QStringLiteral("Sicurezza"),
                                QStringLiteral("Account"),
                                QStringLiteral("Bot Tokens")};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(tabs->tabText(i), titles[i]);
    p->select_subtab(QStringLiteral("3"));
    EXPECT_EQ(tabs->currentIndex(), 3);
    // The tab widget holds a scroll area, and the named page sits inside it.
    auto* area = qobject_cast<QScrollArea*>(tabs->currentWidget());
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->widget()->objectName(), QStringLiteral("tab_security"));
    // Six is one past the last tab; the others are a negative number, a word and an empty variant.
    // Tab 3 has to stay selected through all of them.
    for (const QVariant& key : {QVariant(6), QVariant(-1), QVariant(QStringLiteral("x")), QVariant()}) {
        p->select_subtab(key);
        EXPECT_EQ(tabs->currentIndex(), 3) << key.toString().toStdString();
    }
    p->set_current_tab(5);
    EXPECT_EQ(tabs->currentIndex(), 5);
    EXPECT_EQ(p->bot_tokens_tab_index(), 5);
}

TEST_F(SettingsShellGui, BackupAccountAndBotTokensShowTheNoticeUntilTheirSlotIsFilled)
{
    auto p = page();
    const std::vector<std::pair<SettingsSlot, const char*>> notices = {
        {SettingsSlot::backup, "settings_backup"},
        {SettingsSlot::account, "settings_account"},
        {SettingsSlot::bot_tokens, "settings_bot_tokens"}};
    for (const auto& [slot, module] : notices) {
        auto* label = p->tab_page(slot)->findChild<QLabel*>(QStringLiteral("settingsTabNotice"));
        ASSERT_NE(label, nullptr) << module;
        EXPECT_EQ(label->text(),
                  QStringLiteral("modulo '%1' non disponibile in questa build").arg(QLatin1String(module)));
    }
    p->refresh_bot_channels_from_cache(); // nothing to hand it to yet

    SettingsPageServices s = services();
    // The factory hands over this very object instead of making a new one, so it fits one page
    // only. The raw pointer stays usable here to read the counters.
    auto* tokens = new CountingTokensTab();
    s.tabs.set_factory(SettingsSlot::bot_tokens, [tokens](SettingsTab&) -> QWidget* { return tokens; });
    auto filled = page(std::move(s));
    EXPECT_EQ(filled->tab_page(SettingsSlot::bot_tokens), tokens);
    EXPECT_EQ(filled->tab_page(SettingsSlot::bot_tokens)->objectName(), QStringLiteral("tab_tokens"));
    EXPECT_EQ(filled->bot_tokens_tab_index(), 5);
    filled->refresh_bot_channels_from_cache();
    EXPECT_EQ(tokens->channel_refreshes, 1);
    // Selecting the Bot Tokens tab schedules one refresh; any other tab none.
    filled->select_subtab(3);
    filled->select_subtab(5);
    // The refresh is queued on selection and not run inside select_subtab(), so the event loop
    // must turn once before the counter moves from 1 to 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(tokens->channel_refreshes, 2);
    filled->select_subtab(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(tokens->channel_refreshes, 2);
}

TEST_F(SettingsShellGui, AThemeSwitchRestylesTheCardAndTheScrollAreas)
{
    auto p = page();
    const auto light = ui::theme_tokens(false);
    EXPECT_TRUE(p->profile_card()->styleSheet().contains(
        QString::fromStdString(std::string(light.color("surface")))));
    // The property has to change first, because apply_modern_style() takes the theme from it.
    qApp->setProperty(ui::kDarkModeProperty, true);
    p->apply_modern_style();
    const auto dark = ui::theme_tokens(true);
    const QString dark_surface = QString::fromStdString(std::string(dark.color("surface")));
    // If both themes had the same surface colour, finding it in the style sheet would prove
    // nothing.
    ASSERT_NE(dark_surface, QString::fromStdString(std::string(light.color("surface"))));
    EXPECT_TRUE(p->profile_card()->styleSheet().contains(dark_surface))
        << p->profile_card()->styleSheet().toStdString();
    const QColor dark_bg(QString::fromStdString(std::string(dark.color("app_bg"))));
    const auto areas = p->findChildren<QScrollArea*>(QStringLiteral("settingsScrollArea"));
    ASSERT_EQ(areas.size(), 6);
    for (QScrollArea* area : areas) {
        // The scroll area and its viewport have palettes of their own, and both must take the new
        // background or a light patch would remain.
        EXPECT_EQ(area->palette().color(QPalette::Base), dark_bg);
        EXPECT_EQ(area->viewport()->palette().color(QPalette::Window), dark_bg);
    }
    // The property belongs to the application and not to the page, so it is cleared by hand.
    qApp->setProperty(ui::kDarkModeProperty, QVariant());
}

/// A backup writer that ignores the request to stop until the test lets it end.
class SlowBackup final : public CancellableThread
{
public:
    // Just notes the request. run() does not look at this flag, so the thread keeps going as a
    // stuck upload would.
    void request_cancel() override { cancel_asked = true; }

    // Both flags are atomic because they are written on one thread and read on another.
    std::atomic<bool> cancel_asked{false};
    std::atomic<bool> release{false};

protected:
    void run() override
    {
        while (!release)
            msleep(5);
    }
};

TEST_F(SettingsShellGui, ClosingWaitsForTheBackupBoundedlyAndLeavesItAlive)
{
    auto p = page();
    auto* backup = new SlowBackup();
    // Becomes null when the worker is destroyed, so the test can follow its life without owning
    // it.
    QPointer<SlowBackup> watch(backup);
    backup->start();
    p->set_backup_worker(backup);
    // Closing succeeds although the worker never obeys, so the wait for it must have an end.
    EXPECT_TRUE(p->close());
    EXPECT_TRUE(backup->cancel_asked);
    EXPECT_TRUE(backup->isRunning()) << "the worker outlives the close";
    p.reset(); // the page goes too: the worker is still not destroyed while it runs
    // Destroying a QThread that still runs brings the process down, so the worker must not go with
    // the page.
    ASSERT_FALSE(watch.isNull());
    EXPECT_TRUE(watch->isRunning());
    // The worker is reached through the watch pointer, since the page that held it is gone.
    watch->release = true;
    EXPECT_TRUE(qv::test::wait_until([&] { return watch.isNull(); })) << "once it ends it is deleted";
}

TEST_F(SettingsShellGui, BackupAndDriveFoldersFromTheFieldsAndSettings)
{
    auto p = page();
    EXPECT_EQ(p->backup_dir(), m_root.path() / "backups");
    // Asking for the folder also created it.
    EXPECT_TRUE(std::filesystem::is_directory(m_root.path() / "backups"));
    EXPECT_EQ(p->drive_folder_name(), "Quiverly_backup");
    EXPECT_EQ(p->drive_token_path(), m_root.path() / "drive_token.json");
    EXPECT_EQ(p->drive_credentials_path(), m_root.path() / "credentials.json") << "missing, still the root's";

    const auto secret = m_root.path() / "mine" / "client.json";
    ASSERT_TRUE(write_file_atomic(secret, "{}").ok());
    // The values are padded with blanks on purpose; the folder name and the token path must come
    // back trimmed.
    ASSERT_TRUE(storage::settings::save_config({{"DRIVE_BACKUP_FOLDER_NAME", "  Archivio "},
                                                {"DRIVE_TOKEN_PATH", " /srv/token.json "},
                                                {"DRIVE_CLIENT_SECRET_PATH", secret.string()}}));
    EXPECT_EQ(p->drive_folder_name(), "Archivio") << "read afresh";
    EXPECT_EQ(p->drive_token_path(), std::filesystem::path("/srv/token.json"));
    EXPECT_EQ(p->drive_credentials_path(), secret);
    // The configured secret file does not exist this time, so the page goes back to
    // credentials.json in the root.
    ASSERT_TRUE(storage::settings::save_config(
        {{"DRIVE_CLIENT_SECRET_PATH", (m_root.path() / "none.json").string()}}));
    ASSERT_TRUE(write_file_atomic(m_root.path() / "credentials.json", "{}").ok());
    EXPECT_EQ(p->drive_credentials_path(), m_root.path() / "credentials.json");

    // The Backup tab's field, once that tab exists, names the folder.
    SettingsPageServices s = services();
    const auto chosen = m_root.path() / "elsewhere" / "archives";
    // The page finds the field by its object name. The path is captured by value, because the
    // factory runs later, while the page is built.
    s.tabs.set_factory(SettingsSlot::backup, [chosen](SettingsTab&) -> QWidget* {
        auto* tab = new QWidget();
        auto* field = new QLineEdit(QString::fromStdString(" " + chosen.string() + " "), tab);
        field->setObjectName(QStringLiteral("edit_backup_dir"));
        return tab;
    });
    auto with_tab = page(std::move(s));
    EXPECT_EQ(with_tab->backup_dir(), chosen);
    // Neither level of this path existed, so the missing parent folder is created as well.
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
}

TEST_F(SettingsShellGui, TheInfoButtonShowsItsText)
{
    QWidget host;
    QPushButton* info =
        info_button(m_prompter, QStringLiteral("Priorità"), QStringLiteral("Spiegazione"), &host);
    EXPECT_EQ(info->objectName(), QStringLiteral("infoDot"));
    EXPECT_EQ(info->text(), QStringLiteral("i"));
    EXPECT_EQ(info->toolTip(), QStringLiteral("Priorità"));
    EXPECT_EQ(info->size(), QSize(ui::px(28, 24), ui::px(28, 24)));
    info->click();
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    EXPECT_EQ(m_prompter.boxes.back(), "Priorità | Spiegazione");
}

// --- the profile card -----------------------------------------------------------------------------------

identities::ProfilePayload payload_of(identities::UserProfile user, identities::ProfileStats stats = {})
{
    // What is not passed in keeps its default, so a payload without stats shows zeros on the card.
    identities::ProfilePayload payload;
    payload.user = std::move(user);
    payload.stats = stats;
    return payload;
}

TEST_F(ProfileCard, ProfileCardNamesMetaLineAndInitial)
{
    auto p = page();
    EXPECT_EQ(p->name_label()->text(), QStringLiteral("Account Telegram"));
    EXPECT_EQ(p->meta_label()->text(), QStringLiteral("Caricamento dati account..."));
    // The placeholder letter before a profile arrives; it differs from the "A" that an empty
    // profile gives.
    EXPECT_EQ(p->avatar_label()->text(), QStringLiteral("Q"));

    identities::UserProfile first;
    first.first_name = "mario";
    first.username = "mrossi";
    first.phone = "393331234";
    p->apply_profile_info(payload_of(first, {1, 2, 3, 4}));
    EXPECT_EQ(p->name_label()->text(), QStringLiteral("mario"));
    // A phone number stored without a plus is shown with one. The next profile already has it, and
    // it is not doubled.
    EXPECT_EQ(p->meta_label()->text(), QStringLiteral("@mrossi - +393331234"));
    EXPECT_EQ(p->avatar_label()->text(), QStringLiteral("M"));
    const QStringList metrics = {QStringLiteral("Canali admin: 1"),
                                 QStringLiteral("Canali membro: 2"),
                                 QStringLiteral("Gruppi admin: 3"),
                                 QStringLiteral("Gruppi membro: 4")};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p->metric_labels()[static_cast<std::size_t>(i)]->text(), metrics[i]);

    identities::UserProfile handle;
    handle.username = "anna";
    handle.phone = "+391";
    p->apply_profile_info(payload_of(handle));
    EXPECT_EQ(p->name_label()->text(), QStringLiteral("@anna"));
    EXPECT_EQ(p->meta_label()->text(), QStringLiteral("@anna - +391"));
    // Without a first name the handle becomes the name, so the initial is its leading @ sign.
    EXPECT_EQ(p->avatar_label()->text(), QStringLiteral("@"));

    p->apply_profile_info(payload_of(identities::UserProfile{}));
    EXPECT_EQ(p->name_label()->text(), QStringLiteral("Account Telegram"));
    EXPECT_EQ(p->meta_label()->text(), QStringLiteral("Account Telegram collegato"));
    EXPECT_EQ(p->avatar_label()->text(), QStringLiteral("A"));
    // Each profile replaces the former one completely, so the numbers of the first do not linger.
    EXPECT_EQ(p->metric_labels()[0]->text(), QStringLiteral("Canali admin: 0"));
}

TEST_F(ProfileCard, ProfileWithAPhotoShowsTheCircle)
{
    auto p = page();
    // Not square on purpose: the picture has to be cropped or scaled to 56 by 56 before it can
    // become a circle.
    QImage image(80, 40, QImage::Format_RGB32);
    image.fill(Qt::red);
    const auto path = m_root.path() / "cache" / "photo.png";
    // Saving an image does not create missing folders, so the folder comes first.
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
    identities::UserProfile user;
    user.first_name = "Eva";
    user.profile_image = path;
    p->apply_profile_info(payload_of(user));
    EXPECT_TRUE(p->avatar_label()->text().isEmpty());
    const QImage shown = p->avatar_label()->pixmap(Qt::ReturnByValue).toImage();
    EXPECT_EQ(shown.size(), QSize(56, 56));
    // The source format has no alpha channel, so a transparent corner can only come from cutting
    // out the circle.
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0) << "outside the circle stays transparent";
    EXPECT_EQ(QColor(shown.pixel(28, 28)), QColor(Qt::red));
}

TEST_F(ProfileCard, WithoutAClientTheCardSaysSo)
{
    SettingsPageServices s = services();
    // The service exists but has no account to give. The second page below has no such service at
    // all, and both must lead to the same text.
    s.current_account = [] {
        return std::optional<ui::CurrentAccount>();
    };
    auto p = page(std::move(s));
    p->load_user_info();
    EXPECT_EQ(p->meta_label()->text(), QStringLiteral("Client Telegram non disponibile."));
    EXPECT_EQ(p->settings_profile_worker(), nullptr);
    auto bare = page();
    bare->load_user_info();
    EXPECT_EQ(bare->meta_label()->text(), QStringLiteral("Client Telegram non disponibile."));
}

TEST_F(ProfileCard, ACollectionPastItsBoundGivesTheNeutralTexts)
{
    qv::test::SimTelegramBuilder builder;
    auto sim = builder.build();
    auto loop = std::make_shared<qv::Loop>("account");
    loop->start();
    qv::FakeClock clock;
    // Never set, so the collection started below cannot end by itself and the time limit has to
    // end it.
    auto never = std::make_shared<qv::AsyncEvent>();
    SettingsPageServices s = services();
    ui::CurrentAccount account{sim->user_client(), loop};
    s.current_account = [account] {
        return std::optional<ui::CurrentAccount>(account);
    };
    s.clock = &clock;
    std::filesystem::path asked_image;
    // Notes the image path it was offered and returns a collection that waits on the event. The
    // event is held by value, so it lives as long as the collection that waits on it.
    s.profile_collection = [never, &asked_image](const ui::CurrentAccount&,
                                                 const std::filesystem::path& image) {
        asked_image = image;
        return identities::ProfileCollection([never]() -> mtproto::Task<identities::ProfilePayload> {
            co_await never->wait();
            co_return identities::ProfilePayload{};
        });
    };
    auto p = page(std::move(s));
    identities::UserProfile before;
    before.first_name = "Zed";
    // Gives the card real content first. The neutral texts at the end are then known to come from
    // the timeout, not from a card that was never filled.
    p->apply_profile_info(payload_of(before, {5, 5, 5, 5}));
    p->load_user_info();
    // Filled in as soon as load_user_info() returns, so the collection is set up during the call
    // and merely runs later.
    EXPECT_EQ(asked_image, m_root.path() / "cache" / "settings_profile.jpg");
    EXPECT_TRUE(std::filesystem::is_directory(asked_image.parent_path()));
    // The clock may move only after something sleeps on it. Advanced earlier, the time would pass
    // before the limit was armed and the limit would never expire.
    ASSERT_TRUE(qv::test::wait_until([&] { return clock.sleepers() > 0; }));
    clock.advance(std::chrono::seconds(61));
    ASSERT_TRUE(
        qv::test::wait_until([&] { return p->name_label()->text() == QStringLiteral("Account Telegram"); }));
    EXPECT_EQ(p->meta_label()->text(), QStringLiteral("Account Telegram collegato"));
    EXPECT_EQ(p->avatar_label()->text(), QStringLiteral("A"));
    for (QLabel* metric : p->metric_labels())
        EXPECT_TRUE(metric->text().endsWith(QStringLiteral(": 0"))) << metric->text().toStdString();
    // The worker is let go a little after the texts change, so this is awaited separately, and the
    // loop it uses is stopped last.
    EXPECT_TRUE(qv::test::wait_until([&] { return p->settings_profile_worker() == nullptr; }));
    loop->stop();
}

// --- General --------------------------------------------------------------------------------------------

TEST_F(GeneralTabGui, GeneralOpensWithSafeValuesAndStoresThem)
{
    // Three values the tab cannot take as they are: a language it does not offer, a scale above
    // its maximum of 2.0 and an empty path. Opening shows corrected values, and saving writes them
    // back.
    ASSERT_TRUE(
        storage::settings::save_config({{"lenguages", "pt"}, {"UI_SCALE", 3.0}, {"IMAGE_CACHE_PATH", ""}}));
    auto p = page();
    auto* general = dynamic_cast<GeneralTab*>(p->tab_page(SettingsSlot::general));
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->combo_lang->currentText(), QStringLiteral("it"));
    EXPECT_EQ(general->spin_ui_scale->text(), QStringLiteral("2.00x"));
    EXPECT_EQ(general->combo_ui_preset->currentIndex(), 0);
    EXPECT_EQ(general->chk_autostart->text(), QStringLiteral("Avvio automatico all’accensione del PC"));
    // An empty path is filled in at save time with the cache folder under the root.
    general->edit_cache_path->clear();
    save_and_wait(*general);
    const json config = stored();
    EXPECT_EQ(config["lenguages"], "it");
    EXPECT_DOUBLE_EQ(config["UI_SCALE"].get<double>(), 2.0);
    EXPECT_EQ(config["IMAGE_CACHE_PATH"], (m_root.path() / "cache").string());
    EXPECT_EQ(config["ROOT_DIR"], m_root.path().string());
    EXPECT_EQ(m_prompter.boxes.back(), "OK | Impostazioni salvate.");
    EXPECT_EQ(m_applied_scales, std::vector<double>{2.0}) << "the scale is applied at once";
    // The page's own copy of the settings must follow the save, or other tabs would go on using
    // the old scale.
    EXPECT_EQ(p->config()["UI_SCALE"], config["UI_SCALE"]);
}

TEST_F(GeneralTabGui, GeneralPresetsFillTheSpinBoxOnly)
{
    auto p = page();
    auto* general = dynamic_cast<GeneralTab*>(p->tab_page(SettingsSlot::general));
    ASSERT_NE(general, nullptr);
    general->combo_ui_preset->setCurrentIndex(3);
    EXPECT_DOUBLE_EQ(general->spin_ui_scale->value(), 1.45);
    general->spin_ui_scale->setValue(1.3);
    // This entry stands for a value typed by hand, so it leaves the 1.3 alone.
    general->combo_ui_preset->setCurrentIndex(5); // "Personalizzata"
    EXPECT_DOUBLE_EQ(general->spin_ui_scale->value(), 1.3);
    general->combo_ui_preset->setCurrentIndex(0); // "Auto"
    // The recommended scale depends on the screen the test runs on, so it is compared with the
    // function and not with a number.
    EXPECT_DOUBLE_EQ(general->spin_ui_scale->value(), ui::recommended_scale_for_screen());
    EXPECT_DOUBLE_EQ(ui::recommended_scale_for_width(2560), 1.08);
    EXPECT_TRUE(m_autostart_calls.empty()) << "nothing is saved while editing";
}

TEST_F(GeneralTabGui, AFailedAutostartKeepsTheStoredValueAndWarns)
{
    ASSERT_TRUE(storage::settings::save_config({{"AUTO_START", true}}));
    auto p = page();
    auto* general = dynamic_cast<GeneralTab*>(p->tab_page(SettingsSlot::general));
    ASSERT_NE(general, nullptr);
    EXPECT_TRUE(general->chk_autostart->isChecked());
    general->chk_autostart->setChecked(false);
    general->chk_require_pass->setChecked(true);
    // The stored value is true and the box is now unchecked, so the save asks for autostart to be
    // switched off and is told that this failed.
    m_autostart_answer = {false, "Errore autostart Linux: disco pieno"};
    save_and_wait(*general);
    EXPECT_EQ(m_autostart_calls, std::vector<bool>{false});
    EXPECT_FALSE(m_autostart_on_gui_thread)
        << "the login entry and config.json are written off the GUI thread";
    // The warning comes before the confirmation, so a refused login entry does not stop the rest
    // of the save.
    ASSERT_GE(m_prompter.boxes.size(), 2u);
    EXPECT_EQ(m_prompter.boxes[0], "Avvio automatico | Errore autostart Linux: disco pieno");
    EXPECT_EQ(m_prompter.boxes[1], "OK | Impostazioni salvate.");
    // The login entry was not removed, so the stored value still tells the truth about the system.
    EXPECT_EQ(stored()["AUTO_START"], true);
    EXPECT_EQ(stored()["ENABLE_PASS"], true) << "the other settings are stored";
    // The box keeps the user's choice, so saving once more is enough to try again, as the next
    // step does.
    EXPECT_FALSE(general->chk_autostart->isChecked());

    m_autostart_answer = {true, "Avvio automatico disabilitato (Linux)."};
    save_and_wait(*general);
    EXPECT_EQ(stored()["AUTO_START"], false);
}

TEST_F(GeneralTabGui, GeneralSaveRebuildsTheTokensListOnceThatTabExists)
{
    SettingsPageServices s = services();
    auto* tokens = new CountingTokensTab();
    s.tabs.set_factory(SettingsSlot::bot_tokens, [tokens](SettingsTab&) -> QWidget* { return tokens; });
    auto p = page(std::move(s));
    save_and_wait(*dynamic_cast<GeneralTab*>(p->tab_page(SettingsSlot::general)));
    EXPECT_EQ(tokens->table_refreshes, 1);
}

// --- Multipart ------------------------------------------------------------------------------------------

TEST_F(MultipartTabGui, MultipartAddRefusesBuiltInsRepeatsAndBadForms)
{
    auto p = page();
    auto* tab = dynamic_cast<MultipartTab*>(p->tab_page(SettingsSlot::multipart));
    ASSERT_NE(tab, nullptr);
    // Built-in presets are recognised regardless of case. The field is cleared, since there is
    // nothing in it to correct.
    tab->edit_multipart_suffix->setText(QStringLiteral(".PART001"));
    tab->add_multipart_suffix();
    EXPECT_EQ(m_prompter.boxes.back(), "Multipart | Questo preset e' gia gestito automaticamente.");
    EXPECT_TRUE(tab->edit_multipart_suffix->text().isEmpty());

    // A suffix typed without its dot gets one, and the item also keeps the final text as user
    // data.
    tab->edit_multipart_suffix->setText(QStringLiteral("seg001"));
    tab->add_multipart_suffix();
    EXPECT_EQ(tab->multipart_custom_suffixes_from_table(), std::vector<std::string>{".seg001"});
    EXPECT_EQ(tab->tbl_multipart_suffixes->item(0, 0)->data(Qt::UserRole).toString(),
              QStringLiteral(".seg001"));

    // Custom suffixes are compared without regard to case as well. Here the text stays in the
    // field, unlike with a built-in one.
    tab->edit_multipart_suffix->setText(QStringLiteral(".SEG001"));
    tab->add_multipart_suffix();
    EXPECT_EQ(m_prompter.boxes.back(), "Multipart | Questo preset e' gia presente.");
    EXPECT_EQ(tab->edit_multipart_suffix->text(), QStringLiteral(".SEG001"));

    // Text in front of the suffix makes it a file name, which is refused.
    tab->edit_multipart_suffix->setText(QStringLiteral("film.seg001"));
    tab->add_multipart_suffix();
    EXPECT_EQ(m_prompter.boxes.back(),
              "Multipart | Formato non valido. Usa esempi come .seg001, .xpart001 o .z01.");
    tab->edit_multipart_suffix->clear();
    tab->add_multipart_suffix();
    EXPECT_EQ(m_prompter.boxes.back(), "Multipart | Inserisci un suffisso multipart, per esempio .seg001");

    // Takes away the current cell, so the removal finds no row to work on.
    tab->tbl_multipart_suffixes->setCurrentCell(-1, -1);
    tab->remove_multipart_suffix();
    EXPECT_EQ(m_prompter.boxes.back(), "Multipart | Seleziona un preset da rimuovere.");
    EXPECT_EQ(stored()["MULTIPART_CUSTOM_SUFFIXES"], json::array()) << "adding and removing store nothing";
}

TEST_F(MultipartTabGui, MultipartSaveStoresOneOfEachRepeatInTableOrder)
{
    auto p = page();
    auto* tab = dynamic_cast<MultipartTab*>(p->tab_page(SettingsSlot::multipart));
    ASSERT_NE(tab, nullptr);
    QTableWidget* table = tab->tbl_multipart_suffixes;
    // With sorting on, setting an item could move its row at once, and this test is about the
    // order of the table.
    table->setSortingEnabled(false);
    // The rows go straight into the table and so get past the check for repeats that adding makes.
    // The save has to find the third one itself.
    for (const char* text : {".seg001", ".xpart001", ".SEG001"}) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(QString::fromLatin1(text)));
    }
    save_and_wait(*tab);
    // The first of two equal suffixes wins, here .seg001 over .SEG001. The extra parentheses keep
    // the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(stored()["MULTIPART_CUSTOM_SUFFIXES"], (json{".seg001", ".xpart001"}));
    EXPECT_EQ(m_prompter.boxes.back(), "Multipart | Preset multipart salvati.");
    EXPECT_EQ(table->rowCount(), 2) << "the table is refilled from the settings";

    table->setCurrentCell(0, 0);
    tab->remove_multipart_suffix();
    // Removing changes the table alone; the stored list keeps both entries until the next save.
    EXPECT_EQ(stored()["MULTIPART_CUSTOM_SUFFIXES"].size(), 2u);
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(QStringLiteral("a.b.c")));
    save_and_wait(*tab);
    EXPECT_TRUE(m_prompter.boxes.back().starts_with("Multipart | Preset non valido 'a.b.c': "))
        << m_prompter.boxes.back();
    EXPECT_EQ(stored()["MULTIPART_CUSTOM_SUFFIXES"].size(), 2u) << "an invalid row aborts the whole save";
}

// --- Security -------------------------------------------------------------------------------------------

class SecurityTabGui : public SettingsPage
{
protected:
    SecurityTabGui()
    {
        key = storage::generate_fernet_key().value();
        other_key = storage::generate_fernet_key().value();
    }

    SettingsPageServices security_services()
    {
        SettingsPageServices s = services();
        // Runs the real save, but has it look for encrypted identifiers in the temporary root
        // alone. What the tests put there decides whether a change of key is refused.
        s.save_security = [this](const identities::SecurityChoice& wanted,
                                 const std::filesystem::path& root) {
            return identities::save_security_settings(
                wanted, root, identities::IdentifierPlaces{m_root.path() / "database.db", {m_root.path()}});
        };
        return s;
    }

    /// Saves through the tab and waits for its box.
    std::string save(SecurityTab& tab)
    {
        const std::size_t before = m_prompter.boxes.size();
        tab.save_security();
        // A non-fatal check, because the fatal ones cannot be used in a function that returns a
        // value. The last line therefore has to cope with an empty list.
        EXPECT_TRUE(
            qv::test::wait_until([&] { return m_prompter.boxes.size() > before && !tab.save_running(); }));
        return m_prompter.boxes.empty() ? std::string() : m_prompter.boxes.back();
    }

    // Leaves one index row whose message_id starts like the content of the session file used
    // further down. Both count as encrypted by how they begin, as neither is a complete token.
    void store_token_row()
    {
        auto db = storage::sqlite::open(m_root.path() / "database.db").value();
        db->exec("CREATE TABLE IF NOT EXISTS files (message_id TEXT, channel_id TEXT, file_id TEXT, "
                 "file_name TEXT)");
        db->exec("INSERT INTO files VALUES ('gAAAAABtoken', '-1001', 'f', 'a.bin')");
    }

    std::string key, other_key;
};

TEST_F(SecurityTabGui, TheKeyIsMaskedAndAGeneratedKeyLeftUnsavedStoresNothing)
{
    auto p = page(security_services());
    auto* tab = dynamic_cast<SecurityTab*>(p->tab_page(SettingsSlot::security));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->edit_key->echoMode(), QLineEdit::Password);
    // The raw file is kept for comparison. It may not exist yet, so both sides fall back to an
    // empty string below.
    const auto before = qv::read_file(storage::settings::settings_store().paths().config_file);
    tab->generate_key();
    EXPECT_EQ(m_prompter.boxes.back(), "Chiave generata | Chiave generata ✔");
    EXPECT_TRUE(storage::is_valid_key(tab->edit_key->text().toStdString()));
    // Destroys the page with the generated key still in its field, which must not act as a save.
    p.reset();
    EXPECT_EQ(stored()["ENCRYPTION_KEY_ENC"], "");
    EXPECT_EQ(qv::read_file(storage::settings::settings_store().paths().config_file).value_or(""),
              before.value_or(""));
}

TEST_F(SecurityTabGui, EmptyAndMalformedKeysAreRefused)
{
    auto p = page(security_services());
    auto* tab = dynamic_cast<SecurityTab*>(p->tab_page(SettingsSlot::security));
    ASSERT_NE(tab, nullptr);
    tab->chk_db_encryption->setChecked(true);
    tab->edit_key->clear();
    EXPECT_TRUE(save(*tab).starts_with("Sicurezza | Con la crittografia attiva serve una chiave"));
    // The second case is a real key cut to 40 characters, so a proper alphabet alone does not make
    // a key valid.
    for (const QString& bad : {QStringLiteral("not-a-key"), QString::fromStdString(key.substr(0, 40))}) {
        tab->edit_key->setText(bad);
        EXPECT_TRUE(save(*tab).starts_with("Sicurezza | Chiave non valida")) << bad.toStdString();
    }
    // The refused saves must have written nothing, not even the switch on its own.
    EXPECT_EQ(stored()["ENABLE_DB_ENCRYPTION"], false);
    EXPECT_EQ(stored()["ENCRYPTION_KEY_ENC"], "");

    // Blanks around a pasted key are trimmed before it is checked and stored.
    tab->edit_key->setText(QString::fromStdString("  " + key + " "));
    EXPECT_EQ(save(*tab), "OK | Sicurezza salvata.");
    EXPECT_EQ(stored()["ENABLE_DB_ENCRYPTION"], true);
    EXPECT_EQ(stored()["ENCRYPTION_KEY_ENC"], key);
    EXPECT_EQ(p->config()["ENCRYPTION_KEY_ENC"], key);
}

TEST_F(SecurityTabGui, WhileIdentifiersAreEncryptedANewKeyOrTheSwitchOffIsRefused)
{
    // Stored before the page is built, because the tab fills its fields from the settings when it
    // is created.
    ASSERT_TRUE(
        storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", true}, {"ENCRYPTION_KEY_ENC", key}}));
    store_token_row();
    auto p = page(security_services());
    auto* tab = dynamic_cast<SecurityTab*>(p->tab_page(SettingsSlot::security));
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->chk_db_encryption->isChecked());
    EXPECT_EQ(tab->edit_key->text().toStdString(), key);

    // The row could no longer be read with a different key, so the save is refused, and the
    // message counts what stands in the way.
    tab->edit_key->setText(QString::fromStdString(other_key));
    const std::string refused = save(*tab);
    EXPECT_TRUE(refused.starts_with("Sicurezza | Ci sono identificativi cifrati")) << refused;
    EXPECT_NE(refused.find("1 file dell'indice"), std::string::npos) << refused;
    // Puts the right key back, so that the switch alone is the reason for this refusal.
    tab->edit_key->setText(QString::fromStdString(key));
    tab->chk_db_encryption->setChecked(false);
    EXPECT_TRUE(save(*tab).starts_with("Sicurezza | Ci sono identificativi cifrati"));
    EXPECT_EQ(stored()["ENCRYPTION_KEY_ENC"], key);
    EXPECT_EQ(stored()["ENABLE_DB_ENCRYPTION"], true);

    // An encrypted session file alone holds the key too.
    storage::sqlite::open(m_root.path() / "database.db").value()->exec("DELETE FROM files");
    ASSERT_TRUE(write_file_atomic(m_root.path() / "393331234.session", "gAAAAABsession").ok());
    // The form still has the switch off from the step before; the session file is now the one
    // thing that blocks it.
    EXPECT_TRUE(save(*tab).starts_with("Sicurezza | Ci sono identificativi cifrati"));

    // With none left, both are allowed.
    std::filesystem::remove(m_root.path() / "393331234.session");
    EXPECT_EQ(save(*tab), "OK | Sicurezza salvata.");
    EXPECT_EQ(stored()["ENABLE_DB_ENCRYPTION"], false);
    // With nothing encrypted left, the key can change as freely as on a first set-up.
    tab->chk_db_encryption->setChecked(true);
    tab->edit_key->setText(QString::fromStdString(other_key));
    EXPECT_EQ(save(*tab), "OK | Sicurezza salvata.");
    EXPECT_EQ(stored()["ENCRYPTION_KEY_ENC"], other_key);
}

// --- the page on a real display -------------------------------------------------------------------------

TEST_F(SettingsShellGui, TheGeneralTabBelowAFilledCardOnARealDisplay)
{
    auto p = page();
    identities::UserProfile user;
    user.first_name = "Mario";
    user.last_name = "Rossi";
    user.username = "mrossi";
    user.phone = "393331234";
    p->apply_profile_info(payload_of(user, {3, 12, 2, 7}));
    p->select_subtab(0);
    // The dark look: the light one is near white almost everywhere, which the picture's check takes for
    // a page that did not paint. Only for the picture, so the other tests keep the light theme.
    const bool shot = !qEnvironmentVariableIsEmpty("QV_SHOT_DIR");
    if (shot) {
        // The theme is applied to the whole application, so the light one is put back once the
        // picture is saved.
        ui::apply_quiverly_theme(qApp, 1.0, true);
        p->apply_modern_style();
    }
    qv::test::save_page_shot(*p, QStringLiteral("settings_page.png"), QSize(1100, 560));
    if (shot)
        ui::apply_quiverly_theme(qApp, 1.0, false);
}

} // namespace
} // namespace qv::pages::settings
