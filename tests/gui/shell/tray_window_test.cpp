#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QTest>

#include "gui/shell/modal_script.h"
#include "gui/shell/shell_fixture.h"
#include "launcher/activation_protocol.h"
#include "launcher/activation_server.h"
#include "shell/tray_main_window.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using test::ModalScript;

class TrayWindow : public test::ShellTest
{
protected:
    std::unique_ptr<TrayMainWindow> make(bool tray)
    {
        TrayWindowOptions options;
        options.system_tray_available = tray;
        options.settings_file = QString::fromStdString((m_root / "qt-settings.ini").string());
        options.activation_root = m_root.path();
        options.quit_application = [this] {
            ++quits;
        };
        auto window = std::make_unique<TrayMainWindow>(services(), options);
        window->show();
        return window;
    }

    static void remember(TrayMainWindow& window, const QString& action, bool remember_it)
    {
        window.settings().setValue(QLatin1String(TrayMainWindow::KEY_CLOSE_ACTION), action);
        window.settings().setValue(QLatin1String(TrayMainWindow::KEY_CLOSE_REMEMBER), remember_it);
    }

    int quits = 0;
};

TEST_F(TrayWindow, RememberedChoiceHidesWithATrayAndQuitsWithout)
{
    struct Case
    {
        bool tray;
        bool hidden_not_quit;
    };

    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.tray);
        quits = 0;
        auto window = make(c.tray);
        remember(*window, QStringLiteral("  TRAY "), true);
        ModalScript script; // no dialog may open
        window->close();
        QTest::qWait(20);
        EXPECT_TRUE(script.seen().empty());
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->force_quit(), !c.hidden_not_quit);
        EXPECT_EQ(quits, c.hidden_not_quit ? 0 : 1);
    }
}

TEST_F(TrayWindow, DialogAsksAndOnlyAChoiceIsStored)
{
    auto window = make(true);
    remember(*window, QString(), true); // remembered, but nothing to apply: ask
    const auto tick_then = [](const char* button) {
        return [button](QWidget* dialog) {
            dialog->findChild<QCheckBox*>(QStringLiteral("closeRememberCheck"))->setChecked(true);
            test::click(button)(dialog);
        };
    };
    ModalScript script(
        {tick_then("closeCancelButton"),
         [](QWidget* dialog) {
             dialog->findChild<QCheckBox*>(QStringLiteral("closeRememberCheck"))->setChecked(true);
             QTest::keyClick(dialog, Qt::Key_Escape);
         },
         tick_then("closeTrayButton")});
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(window->close());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->settings().value(QLatin1String(TrayMainWindow::KEY_CLOSE_ACTION)).toString(),
                  QString());
    }
    EXPECT_FALSE(window->close()); // to the tray: the event is ignored, the window hides
    EXPECT_EQ(script.seen(), std::vector<std::string>(3, "CloseBehaviorDialog"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->settings().value(QLatin1String(TrayMainWindow::KEY_CLOSE_ACTION)).toString(), "tray");
    EXPECT_TRUE(window->settings().value(QLatin1String(TrayMainWindow::KEY_CLOSE_REMEMBER)).toBool());
    EXPECT_EQ(quits, 0);

    struct stat st
    {
    };

    ASSERT_EQ(::stat((m_root / "qt-settings.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the remembered choice is the user's alone";

    window->reset_close_choice();
    EXPECT_EQ(window->settings().value(QLatin1String(TrayMainWindow::KEY_CLOSE_ACTION)).toString(),
              QString());
    EXPECT_FALSE(window->settings().value(QLatin1String(TrayMainWindow::KEY_CLOSE_REMEMBER)).toBool());
}

TEST_F(TrayWindow, WithoutTrayTheTrayButtonIsOffAndExitQuitsOnce)
{
    auto window = make(false);
    EXPECT_EQ(window->tray(), nullptr);
    ModalScript script({[](QWidget* dialog) {
        auto* tray = dialog->findChild<QPushButton*>(QStringLiteral("closeTrayButton"));
        EXPECT_FALSE(tray->isEnabled());
        EXPECT_EQ(tray->toolTip(), "Tray non disponibile su questo ambiente desktop.");
        test::reject_dialog()(dialog);
    }});
    EXPECT_FALSE(window->close());
    const fs::path file = m_root / launcher::kActivationFileName;
    ASSERT_TRUE(fs::exists(file));

    window->tray_exit();
    QTest::qWait(20);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window->force_quit());
    EXPECT_FALSE(fs::exists(file)) << "the endpoints and their file go with the shell helpers";
    EXPECT_EQ(calls->count("stop_bot"), 3) << "helpers twice (exit, then close), the window's shut-down once";
    EXPECT_EQ(script.seen().size(), 1u) << "quitting asks nothing";
}

TEST_F(TrayWindow, TheForegroundPulseIsNeverUsedUnderWayland)
{
    auto window = make(true);
    {
        qv::test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        window->tray_show();
        EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }
    qv::test::ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
    window->tray_hide();
    window->tray_show();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(test::wait_until([&] { return !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(TrayWindow, ActivationBringsTheWindowBack)
{
    auto window = make(true);
    window->tray_hide();
    ASSERT_FALSE(window->isVisible());
    Q_EMIT window->activation_server()->activation_requested();
    ASSERT_TRUE(test::wait_until([&] { return window->isVisible(); }));
    const auto menu = window->tray_menu()->actions();
    std::vector<std::string> texts;
    for (const QAction* action : menu)
        if (!action->isSeparator())
            texts.push_back(action->text().toStdString());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Apri Quiverly", "Nascondi", "Ripristina scelta chiusura", "Esci"}));
}

TEST_F(TrayWindow, TheDialogNamesTheDownloadsThatStopWithTheApp)
{
    struct Case
    {
        int running;
        const char* note; // empty: no note
    };

    for (const Case c :
         {Case{0, ""},
          Case{1, "Un download è in corso: chiudendo l'app si interrompe e resta in coda."},
          Case{3, "3 download in corso: chiudendo l'app si interrompono e restano in coda."}}) {
        SCOPED_TRACE(c.running);
        CloseBehaviorDialog dialog(nullptr, true, QIcon(), c.running);
        auto* note = dialog.findChild<QLabel*>(QStringLiteral("closeDownloadsNote"));
        if (*c.note == '\0') {
            EXPECT_EQ(note, nullptr);
        } else {
            ASSERT_NE(note, nullptr);
            EXPECT_EQ(note->text().toStdString(), c.note);
        }
    }
    auto window = make(true);
    EXPECT_EQ(window->lazy_pages().running_download_count(), 0) << "no Download page loaded, nothing runs";
}

} // namespace
} // namespace qv::shell
