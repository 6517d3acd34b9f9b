/*
 * Gives the main window a tray icon, a question on closing and a way for another launch to bring
 * it forward. closeEvent follows the choice remembered in the settings or asks through
 * CloseBehaviorDialog, then either hides the window or quits. An activation request passes from
 * the ActivationServer through the queued activationRequested signal to tray_show, which the tray
 * icon and its menu call directly. m_force_quit marks an exit already decided, so a later close
 * event skips the question. The ways out share shutdown_shell_helpers, which can run more than
 * once in one exit.
 */
#include "shell/tray_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "launcher/activation_server.h"
#include "shell/application_entry.h"
#include "shell/sp.h"
#include "shell/startup_log.h"
#include "storage/data_root.h"

namespace qv::shell {

namespace {

constexpr int kPulseClearMs = 450;
constexpr int kAlertMs = 3000;
constexpr int kTrayMessageMs = 2500;
// Counted from the request, not from one another: tray_show runs after about 0, 160 and 520 ms.
constexpr int kActivationShowDelaysMs[] = {0, 160, 520};

/// Writes the remembered close choice owner-only: what a user chose is nobody else's to read.
void save_owner_only(QSettings& settings)
{
    // Writes the values out first, so that the permissions are set on a file that already exists.
    settings.sync();
    QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Goes by the session's environment, not by the Qt platform plugin in use; an unset and an empty
// variable both mean no.
bool wayland_session()
{
    const QByteArray display = qgetenv("WAYLAND_DISPLAY");
    return !display.isEmpty();
}

} // namespace

// --- CloseBehaviorDialog ---------------------------------------------------------------------------------

CloseBehaviorDialog::CloseBehaviorDialog(QWidget* parent,
                                         bool tray_available,
                                         const QIcon& app_icon,
                                         int running_downloads)
    : QDialog(parent)
    , m_tray_available(tray_available)
{
    setObjectName(QStringLiteral("CloseBehaviorDialog"));
    setWindowTitle(QStringLiteral("Quiverly"));
    setModal(true);
    setMinimumWidth(sp(420, 360));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(sp(16, 12), sp(14, 11), sp(16, 12), sp(12, 10));
    root->setSpacing(sp(10, 8));

    auto* header = new QHBoxLayout;
    header->setSpacing(sp(10, 8));
    auto* icon_label = new QLabel(this);
    icon_label->setObjectName(QStringLiteral("closeIcon"));
    icon_label->setFixedSize(sp(36, 30), sp(36, 30));
    icon_label->setAlignment(Qt::AlignCenter);
    // Without an application icon the style's question mark fills the place.
    const QIcon icon = app_icon.isNull() ? style()->standardIcon(QStyle::SP_MessageBoxQuestion) : app_icon;
    const int side = sp(32, 26);
    icon_label->setPixmap(icon.pixmap(side, side));
    header->addWidget(icon_label, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(sp(2, 1));
    auto* title = new QLabel(QStringLiteral("Vuoi chiudere Quiverly?"), this);
    title->setObjectName(QStringLiteral("closeTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    auto* text =
        new QLabel(QStringLiteral("Puoi chiudere l'app oppure lasciarla in background nella tray."), this);
    text->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(text);
    header->addLayout(texts, 1);
    header->addStretch();
    root->addLayout(header);

    // With 0 no note is added, 1 takes the singular sentence, and 3 gives "3 download in corso:
    // ...".
    if (running_downloads > 0) {
        auto* downloads = new QLabel(
            running_downloads == 1
                ? QStringLiteral("Un download è in corso: chiudendo l'app si interrompe e resta in coda.")
                : QStringLiteral("%1 download in corso: chiudendo l'app si interrompono e restano in coda.")
                      .arg(running_downloads),
            this);
        downloads->setObjectName(QStringLiteral("closeDownloadsNote"));
        downloads->setTextFormat(Qt::PlainText);
        downloads->setWordWrap(true);
        root->addWidget(downloads);
    }

    m_remember_box = new QCheckBox(QStringLiteral("Salva questa scelta"), this);
    m_remember_box->setObjectName(QStringLiteral("closeRememberCheck"));
    root->addWidget(m_remember_box);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Annulla"), this);
    cancel->setObjectName(QStringLiteral("closeCancelButton"));
    auto* tray = new QPushButton(QStringLiteral("Riduci ad icona"), this);
    tray->setObjectName(QStringLiteral("closeTrayButton"));
    auto* quit = new QPushButton(QStringLiteral("Chiudi app"), this);
    quit->setObjectName(QStringLiteral("closeAppButton"));
    if (!tray_available) {
        // Disabled rather than left out, so the tooltip can say why the choice is missing.
        tray->setEnabled(false);
        tray->setToolTip(QStringLiteral("Tray non disponibile su questo ambiente desktop."));
    }
    for (QPushButton* button : {cancel, tray, quit}) {
        // Buttons in a dialog are auto-default, so Return could press one and close the app
        // unasked; with this off it picks none.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    root->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &CloseBehaviorDialog::cancel);
    connect(quit, &QPushButton::clicked, this, &CloseBehaviorDialog::choose_close);
    connect(tray, &QPushButton::clicked, this, &CloseBehaviorDialog::choose_tray);
}

void CloseBehaviorDialog::cancel()
{
    // Both values are emptied before the dialog is rejected, so no earlier choice is left to read.
    m_choice.clear();
    m_remember = false;
    reject();
}

void CloseBehaviorDialog::choose_close()
{
    m_choice = QLatin1String(CHOICE_CLOSE);
    // The tick is read together with the choice: without a choice there is nothing to remember.
    m_remember = m_remember_box->isChecked();
    accept();
}

void CloseBehaviorDialog::choose_tray()
{
    // The disabled button stops clicks, but the slot can also be called directly, so the rule is
    // kept here too.
    if (!m_tray_available)
        return;
    m_choice = QLatin1String(CHOICE_TRAY);
    m_remember = m_remember_box->isChecked();
    accept();
}

// --- TrayMainWindow --------------------------------------------------------------------------------------

TrayMainWindow::TrayMainWindow(MainWindowServices services, TrayWindowOptions options)
    : MainWindow(std::move(services))
    , m_options(std::move(options))
    , m_settings(m_options.settings_file.isEmpty()
                     ? std::make_unique<QSettings>(QLatin1String(SETTINGS_ORG), QLatin1String(SETTINGS_APP))
                     : std::make_unique<QSettings>(m_options.settings_file, QSettings::IniFormat))
{
    if (auto* app = qApp) {
        // With the main window hidden in the tray, closing the last visible window would otherwise
        // end the application. Quitting is therefore asked for explicitly, in tray_exit and
        // quit_now.
        static_cast<QGuiApplication*>(app)->setQuitOnLastWindowClosed(false);
        // SIGTERM and every other quit pass here: the activation file must not outlive the process.
        connect(app, &QCoreApplication::aboutToQuit, this, &TrayMainWindow::shutdown_shell_helpers);
    }
    // Emitted by the endpoints; queued, so a request never runs inside the code that answered it.
    connect(this,
            &TrayMainWindow::activationRequested,
            this,
            &TrayMainWindow::handle_activation_request,
            Qt::QueuedConnection);
    // Started after the connection above, so a request that arrives at once already has its
    // receiver.
    init_activation_server();
    init_tray();
}

TrayMainWindow::~TrayMainWindow()
{
    // The window can be destroyed without the application quitting, so the server is stopped here
    // as well; after a normal exit this only repeats the call.
    if (m_activation)
        m_activation->stop();
}

void TrayMainWindow::init_activation_server()
{
    const std::filesystem::path root =
        m_options.activation_root.empty() ? storage::data_root() : m_options.activation_root;
    m_activation = std::make_unique<launcher::ActivationServer>(root, window_logger());
    // Signal to signal: the request is re-emitted as the window's own, and the queued connection
    // made in the constructor does the rest.
    connect(m_activation.get(),
            &launcher::ActivationServer::activation_requested,
            this,
            &TrayMainWindow::activationRequested);
    // Its failures are logged by the endpoints; a second launch then falls back to the local names.
    static_cast<void>(m_activation->start());
}

bool TrayMainWindow::tray_available() const
{
    // An option, when set, replaces the desktop's answer; otherwise the desktop is asked at each
    // call, so a tray that disappears later is noticed. One that appears later does not count,
    // because the icon is made only at construction.
    const bool desktop = m_options.system_tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    return desktop && m_tray != nullptr;
}

void TrayMainWindow::init_tray()
{
    // Leaving here creates no icon, which is why other methods test m_tray for null before using
    // it.
    if (!m_options.system_tray_available.value_or(QSystemTrayIcon::isSystemTrayAvailable())) {
        window_logger()->warn("System tray non disponibile su questo ambiente desktop.");
        return;
    }
    const QString icon_path = app_icon_path();
    const QIcon icon = icon_path.isEmpty() ? windowIcon() : QIcon(icon_path);
    m_tray = new QSystemTrayIcon(icon, this);
    m_tray->setToolTip(QStringLiteral("Quiverly"));
    m_tray_menu = new QMenu(this);
    m_tray_menu->setObjectName(QStringLiteral("trayMenu"));
    m_tray_menu->addAction(QStringLiteral("Apri Quiverly"), this, &TrayMainWindow::tray_show);
    m_tray_menu->addAction(QStringLiteral("Nascondi"), this, &TrayMainWindow::tray_hide);
    m_tray_menu->addSeparator();
    m_tray_menu->addAction(
        QStringLiteral("Ripristina scelta chiusura"), this, &TrayMainWindow::reset_close_choice);
    m_tray_menu->addSeparator();
    m_tray_menu->addAction(QStringLiteral("Esci"), this, &TrayMainWindow::tray_exit);
    m_tray->setContextMenu(m_tray_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click. Opening the context menu is reported here too and must not
        // bring the window up.
        if (reason == QSystemTrayIcon::Trigger)
            tray_show();
    });
    m_tray->show();
}

void TrayMainWindow::handle_activation_request()
{
    // Some window managers ignore the first raise of a hidden window: ask three times.
    for (const int delay : kActivationShowDelaysMs)
        QTimer::singleShot(delay, this, &TrayMainWindow::tray_show);
}

void TrayMainWindow::tray_show()
{
    window_logger()->info("Richiesta apertura/riattivazione finestra Quiverly.");
    // Under Wayland a client cannot raise itself this way, and the flag change only makes it flicker.
    const bool pulse = !wayland_session();
    // Staying on top for a moment lifts the window where raise() alone is ignored. Changing the
    // flag hides a visible window, so it has to come before show().
    if (pulse)
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Only the minimized bit is dropped here; showNormal() below also leaves the maximized and
    // full-screen states.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    showNormal();
    raise();
    activateWindow();
    // Marks the taskbar entry for up to 3 s; Qt does nothing here when the window is already
    // active.
    QApplication::alert(this, kAlertMs);
    // Each call schedules its own clearing. For calls at 0, 160 and 520 ms the flag is cleared at
    // about 450, 610 and 970 ms, so the last clearing comes after the last raise.
    if (pulse)
        QTimer::singleShot(kPulseClearMs, this, &TrayMainWindow::clear_foreground_pulse);
}

void TrayMainWindow::clear_foreground_pulse()
{
    // Read before the flag changes, because afterwards the answer would be false.
    const bool visible = isVisible();
    // Changing a window flag hides the window: show it again when it was shown.
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    // An exit decided while the pulse was pending must not bring the window back.
    if (visible && !m_force_quit) {
        showNormal();
        raise();
        activateWindow();
    }
}

void TrayMainWindow::tray_hide()
{
    hide();
}

void TrayMainWindow::reset_close_choice()
{
    // closeEvent skips its question only with a true remember flag and a non-empty action, so
    // after this the next close asks again.
    m_settings->setValue(QLatin1String(KEY_CLOSE_ACTION), QString());
    m_settings->setValue(QLatin1String(KEY_CLOSE_REMEMBER), false);
    save_owner_only(*m_settings);
    if (m_tray != nullptr)
        m_tray->showMessage(QStringLiteral("Quiverly"),
                            QStringLiteral("Scelta chiusura ripristinata."),
                            QSystemTrayIcon::Information,
                            kTrayMessageMs);
}

// Reached from tray_exit, quit_now, a forced closeEvent and aboutToQuit, so each step has to bear
// being repeated. A bot that reports a failed stop is logged and the exit goes on.
void TrayMainWindow::shutdown_shell_helpers()
{
    const auto log = window_logger();
    const auto bots = services().ports.bots;
    if (bots) {
        if (auto stopped = bots->stop_bot(); !stopped)
            log->debug("Stop bot principale durante chiusura non completato: {}", stopped.error().message);
        if (auto stopped = bots->stop_library_bots(); !stopped)
            log->debug("Stop Bot Librerie durante chiusura non completato: {}", stopped.error().message);
    }
    hide();
    if (m_tray != nullptr)
        m_tray->hide();
    if (m_activation)
        m_activation->stop();
}

void TrayMainWindow::tray_exit()
{
    // Set before close(), which runs closeEvent at once: that takes the forced branch and asks
    // nothing.
    m_force_quit = true;
    shutdown_shell_helpers();
    close();
    // Quitting waits for the event loop, so the menu action and the close event finish first.
    if (m_options.quit_application)
        QTimer::singleShot(0, this, m_options.quit_application);
    else
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// The same exit as tray_exit, but from within a close event: it calls the base handler itself,
// since close() would start a second one.
void TrayMainWindow::quit_now(QCloseEvent* event)
{
    m_force_quit = true;
    shutdown_shell_helpers();
    MainWindow::closeEvent(event);
    // Comes after the base handler, so the window closes whatever that handler set on the event.
    event->accept();
    // Closing the last window no longer ends the process, so the quit must be requested here.
    if (m_options.quit_application)
        QTimer::singleShot(0, this, m_options.quit_application);
    else
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void TrayMainWindow::closeEvent(QCloseEvent* event)
{
    // No quit is scheduled in this branch: the method that set the flag does that itself.
    if (m_force_quit) {
        shutdown_shell_helpers();
        MainWindow::closeEvent(event);
        return;
    }
    const bool tray = tray_available();
    const bool remember = m_settings->value(QLatin1String(KEY_CLOSE_REMEMBER), false).toBool();
    // The stored text is trimmed and lower-cased before it is compared, so the choice constant
    // must be lower-case to match.
    const QString action =
        m_settings->value(QLatin1String(KEY_CLOSE_ACTION), QString()).toString().trimmed().toLower();
    if (remember && !action.isEmpty()) {
        if (action == QLatin1String(CloseBehaviorDialog::CHOICE_TRAY) && tray) {
            // An ignored close event leaves the window alive; it is only hidden, and the tray can
            // show it again.
            event->ignore();
            hide();
            return;
        }
        // Any other remembered action quits. That includes the tray choice when no tray is
        // available, as a hidden window would then have no icon to bring it back.
        quit_now(event);
        return;
    }
    // The download count is taken once, so the note does not change if a download ends while the
    // dialog is open.
    CloseBehaviorDialog dialog(this, tray, windowIcon(), lazy_pages().running_download_count());
    // Cancelling refuses the close: the window stays as it was and nothing is saved.
    if (dialog.exec() != QDialog::Accepted || dialog.choice().isEmpty()) {
        event->ignore();
        return;
    }
    if (dialog.remember()) {
        // Saved before the choice is carried out, so it is on disk before a quit begins.
        m_settings->setValue(QLatin1String(KEY_CLOSE_ACTION), dialog.choice());
        m_settings->setValue(QLatin1String(KEY_CLOSE_REMEMBER), true);
        save_owner_only(*m_settings);
    }
    if (dialog.choice() == QLatin1String(CloseBehaviorDialog::CHOICE_TRAY) && tray) {
        event->ignore();
        hide();
        return;
    }
    quit_now(event);
}

} // namespace qv::shell
