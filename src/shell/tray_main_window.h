#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QIcon>
#include <QString>

#include "shell/main_window.h"

class QCheckBox;
class QMenu;
class QSettings;
class QSystemTrayIcon;

namespace qv::launcher {
class ActivationServer;
} // namespace qv::launcher

namespace qv::shell {

/// Asks how closing the window should end: quit, hide to the tray, or nothing (Escape, "Annulla").
/// Thread: the GUI thread.
class CloseBehaviorDialog final : public QDialog
{
    Q_OBJECT

public:
    static constexpr const char* CHOICE_CLOSE = "close";
    static constexpr const char* CHOICE_TRAY = "tray";

    /// running_downloads > 0: the dialog says they stop with the app (they stay queued).
    CloseBehaviorDialog(QWidget* parent,
                        bool tray_available = true,
                        const QIcon& app_icon = QIcon(),
                        int running_downloads = 0);

    /// Empty until a choice was made: "close" or "tray".
    [[nodiscard]] const QString& choice() const { return m_choice; }

    [[nodiscard]] bool remember() const { return m_remember; }

private:
    void cancel();
    void choose_close();
    void choose_tray();

    bool m_tray_available;
    QCheckBox* m_remember_box = nullptr;
    QString m_choice;
    bool m_remember = false;
};

/// What the desktop offers the tray window; tests replace the parts they drive.
struct TrayWindowOptions
{
    /// Null: whether the desktop has a system tray.
    std::optional<bool> system_tray_available;
    /// Empty: Qt's native settings store of organisation "Quiverly", application "QuiverlyGUI".
    QString settings_file;
    /// Empty: the data root (where the launcher looks for the activation file).
    std::filesystem::path activation_root;
    /// Null: the application's quit, queued.
    std::function<void()> quit_application;
};

/// The window the entry shows: the main window plus the activation endpoints a second launch talks to,
/// the tray icon and the close policy (hide to the tray or quit, by a remembered choice or by asking).
/// Thread: the GUI thread only.
/// Owns: the activation endpoints (until the shell helpers stop) and the tray icon.
class TrayMainWindow final : public MainWindow
{
    Q_OBJECT

public:
    static constexpr const char* SETTINGS_ORG = "Quiverly";
    static constexpr const char* SETTINGS_APP = "QuiverlyGUI";
    static constexpr const char* KEY_CLOSE_ACTION = "ui/close_action";
    static constexpr const char* KEY_CLOSE_REMEMBER = "ui/close_remember";

    explicit TrayMainWindow(MainWindowServices services, TrayWindowOptions options = {});
    ~TrayMainWindow() override;

    [[nodiscard]] bool tray_available() const;

    [[nodiscard]] QSystemTrayIcon* tray() const { return m_tray; }

    [[nodiscard]] QMenu* tray_menu() const { return m_tray_menu; }

    [[nodiscard]] launcher::ActivationServer* activation_server() const { return m_activation.get(); }

    [[nodiscard]] bool force_quit() const { return m_force_quit; }

    /// Brings the window to the front, with a short stay-on-top pulse except under Wayland.
    void tray_show();
    void tray_hide();
    void tray_exit();
    /// Forgets the remembered close choice.
    void reset_close_choice();
    /// Stops the bots, hides the window and the tray icon, closes the activation endpoints (file removed
    /// when it is ours). Safe to run more than once.
    void shutdown_shell_helpers();

    [[nodiscard]] QSettings& settings() { return *m_settings; }

Q_SIGNALS:
    /// A second launch asked for the window; may be emitted from any thread.
    void activationRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void init_activation_server();
    void init_tray();
    void handle_activation_request();
    void clear_foreground_pulse();
    void quit_now(QCloseEvent* event);

    TrayWindowOptions m_options;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<launcher::ActivationServer> m_activation;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_tray_menu = nullptr;
    bool m_force_quit = false;
};

} // namespace qv::shell
