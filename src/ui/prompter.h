#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QString>

class QWidget;

/// Every message box and text input the shell shows goes through a Prompter, so flows that ask the user
/// can run in tests without a person. Thread: the GUI thread only.
namespace qv::ui {

enum class BoxKind
{
    information,
    warning,
    critical,
};

/// A button of ask_choice and the part it plays in the box.
struct ChoiceButton
{
    enum class Role
    {
        reject,
        accept,
        action,
        destructive,
    };
    QString text;
    Role role = Role::accept;
};

class Prompter
{
public:
    virtual ~Prompter() = default;

    /// A box with one OK button; returns when it is closed.
    virtual void show_box(BoxKind kind, QWidget* parent, const QString& title, const QString& text) = 0;
    /// A question with Yes and No; true for Yes.
    [[nodiscard]] virtual bool
    ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) = 0;
    /// A plain one-line text; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QString>
    ask_text(QWidget* parent, const QString& title, const QString& label) = 0;
    /// A plain one-line text that starts as `text`; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QString>
    ask_text_from(QWidget* parent, const QString& title, const QString& label, const QString& text) = 0;
    /// A whole number from `min` to `max`, starting at `value`; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<int>
    ask_int(QWidget* parent, const QString& title, const QString& label, int value, int min, int max) = 0;
    /// A colour, starting at `initial`; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QColor>
    ask_color(QWidget* parent, const QString& title, const QColor& initial) = 0;
    /// A one-line text whose input is masked (passwords, keys); nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QString>
    ask_secret(QWidget* parent, const QString& title, const QString& label) = 0;

    /// The same, starting as `text` (still masked). By default the field starts empty.
    [[nodiscard]] virtual std::optional<QString>
    ask_secret_from(QWidget* parent, const QString& title, const QString& label, const QString& text)
    {
        (void)text;
        return ask_secret(parent, title, label);
    }

    /// A box with an accepting and a rejecting button; true when the accepting one was pressed.
    [[nodiscard]] virtual bool ask_ok_cancel(BoxKind kind,
                                             QWidget* parent,
                                             const QString& title,
                                             const QString& text,
                                             const QString& ok_text,
                                             const QString& cancel_text) = 0;
    /// A file to write, `proposed` pre-filled; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QString>
    ask_save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) = 0;
    /// An existing file, browsing from `folder`; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QString>
    ask_open_file(QWidget* parent, const QString& title, const QString& folder, const QString& filter) = 0;
    /// A box with `informative` below its text and the buttons in order; the index of the one pressed,
    /// nullopt when the box was closed otherwise. `escape` (-1: none) is what Escape presses.
    [[nodiscard]] virtual std::optional<int> ask_choice(BoxKind kind,
                                                        QWidget* parent,
                                                        const QString& title,
                                                        const QString& text,
                                                        const QString& informative,
                                                        const std::vector<ChoiceButton>& buttons,
                                                        int default_button,
                                                        int escape) = 0;
    /// An existing directory; nullopt when cancelled.
    [[nodiscard]] virtual std::optional<QString> ask_directory(QWidget* parent, const QString& title) = 0;
};

/// Where a file dialog opens for `proposed` (a name or a path): a relative one under the user's home, an
/// absolute one as it is. The process works from the data root, where a bare name would otherwise land
/// beside, or over, the application's own files.
[[nodiscard]] QString dialog_path(const QString& proposed);

/// Qt's message boxes and input dialog, each run with its own modal loop.
[[nodiscard]] Prompter& qt_prompter();

} // namespace qv::ui
