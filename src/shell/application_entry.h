#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QApplication;
class QCoreApplication;
class QTranslator;
class QGridLayout;
class QPushButton;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

/// The application entry after the launcher: theme, language choice, the password lock's hook, the main
/// window at 80 % of the screen, the event loop. Thread: the GUI thread only.
namespace qv::shell {

class MainWindow;

/// Applies the theme from the settings; on failure the legacy light sheet, then the last-resort
/// frontend/style_settings.css of the resources, else the style stays as it is.
void apply_entry_theme(QApplication* app);

/// translate/<lenguages>.json of the resource directory (the language constant); an empty object when the
/// file is missing. A file that is not JSON throws (the launcher reports it).
[[nodiscard]] nlohmann::json load_translations();

/// The phone text with every white-space character removed (the entry's own rule: nothing else changes).
[[nodiscard]] std::string normalize_phone(const std::optional<std::string>& phone);

/// Asks for a phone number until it is not blank and confirmed; nullopt when cancelled.
[[nodiscard]] std::optional<std::string>
prompt_phone(ui::Prompter& prompter,
             QWidget* parent,
             const QString& title = QStringLiteral("Telefono"),
             const QString& label = QStringLiteral("Inserisci numero di telefono:"));

/// The first existing icon of img/quiverly-app.png, img/quiverly-app.ico (swapped with `prefer_ico`),
/// img/icon.ico, img/icon.png in the resource directory; empty when none exists.
[[nodiscard]] QString app_icon_path(bool prefer_ico = false);

/// The `version` of backend/v.json (UTF-8, a byte-order mark allowed); empty on any failure.
[[nodiscard]] QString read_version(const std::filesystem::path& file);
/// "Quiverly v <version>", with " – Telegram simulato" on the simulated Telegram.
[[nodiscard]] QString window_title_for(const QString& version, bool simulated_telegram = false);
/// Qt's own texts (standard buttons, file dialogs) in the interface language: qtbase_<code> and qt_<code>
/// of Qt's translations folder, those present, owned by `app`; returns the ones installed.
std::vector<QTranslator*> install_qt_translations(QCoreApplication& app, const QString& code);
/// The size the File Manager page shows whole at (its columns and card), at scale 1.
inline constexpr int kWholePageWidth = 1536;
inline constexpr int kWholePageHeight = 864;
/// The first size: the integer parts of 80 % of the screen's full size, raised to `whole` (the page shown
/// whole), never past the `available` area.
[[nodiscard]] QSize entry_window_size(const QSize& screen,
                                      const QSize& available,
                                      const QSize& whole = {kWholePageWidth, kWholePageHeight});
/// The top-left corner that centres a window of `size` on `available` (offsets rounded down), never above
/// or left of it, so that a window larger than the area keeps its title bar on screen.
[[nodiscard]] QPoint centred_window_position(const QSize& size, const QRect& available);
/// Sizes the window with entry_window_size() of the primary screen and centres it on its available area.
void place_entry_window(QWidget& window);
/// The same for the main window, unless it took the geometry its last run stored.
void place_entry_window(MainWindow& window);

/// The program and arguments a restart runs: this very executable with the given arguments.
struct RestartCommand
{
    std::string program;
    std::vector<std::string> args; // args[0] is the program name as it was started
};

[[nodiscard]] RestartCommand restart_command(const std::vector<std::string>& argv);
/// Asks the application to quit, waits 500 ms and replaces the process with a new run of the same
/// executable and arguments (the instance lock is close-on-exec, so the new run takes it). Returns only
/// when the replacement failed (logged).
void restart_app(const std::vector<std::string>& argv);

/// "Seleziona Lingua - Quiverly": one flag button per translate/*.json file, four per row.
class LanguageSelectionDialog final : public QDialog
{
    Q_OBJECT

public:
    LanguageSelectionDialog(ui::Prompter& prompter, QWidget* parent = nullptr);

    [[nodiscard]] const QString& selected_language() const { return m_selected; }

    [[nodiscard]] QGridLayout* grid() const { return m_grid; }

    [[nodiscard]] const std::vector<QPushButton*>& buttons() const { return m_buttons; }

    /// The folder could not be listed: the error box, then rejected at once.
    int exec() override;

private:
    void choose(const QString& code);

    ui::Prompter& m_prompter;
    QString m_selected;
    QGridLayout* m_grid;
    std::vector<QPushButton*> m_buttons;
    std::optional<QString> m_listing_error;
};

/// True when `lenguages` is set; otherwise the dialog: a choice calls `restart` (it does not return when
/// it succeeds), closing it gives false.
[[nodiscard]] bool check_and_select_language(ui::Prompter& prompter, const std::function<void()>& restart);

struct EntryOptions
{
    std::vector<std::string> argv; // as the process was started, for a restart
    std::function<std::unique_ptr<MainWindow>()> make_window;
    /// The application password lock; absent: the start goes on.
    std::function<bool(const nlohmann::json& translations)> check_password;
    ui::Prompter* prompter = nullptr; // null: Qt's boxes
    std::function<void()> restart;    // null: restart_app(argv)
    bool simulated_telegram = false;  // the window title says so
};

/// The start sequence; 0 when the user leaves before the window opens, else the event loop's code.
[[nodiscard]] int application_main(const EntryOptions& options);

} // namespace qv::shell
