#pragma once

#include <QFrame>
#include <QString>

class QCheckBox;
class QPushButton;

/// The operational log console: a dark, monospaced, read-only text view with a line cap, and the framed
/// panel around it. Its colours are the same in both modes. Thread: the GUI thread.
namespace qv::ui {

/// The system's fixed-width family, "monospace" when there is none.
[[nodiscard]] QString mono_family();
[[nodiscard]] QString console_text_stylesheet();
[[nodiscard]] QString console_panel_stylesheet();

/// Turns a plain or rich text view into the console: object name, read-only state, a cap of
/// `max_blocks` blocks (the oldest dropped), no line wrapping, the console sheet.
void apply_console_style(QWidget* widget, bool read_only = true, int max_blocks = 3000);

/// The console in its frame: a header with the prompt, the title, "Auto-scroll" and "Pulisci".
class ConsolePanel final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConsolePanel)

public:
    /// `view` nullptr: a new QPlainTextEdit.
    explicit ConsolePanel(const QString& title, QWidget* view = nullptr, QWidget* parent = nullptr);

    /// Shows the last line while Auto-scroll is on; pages call it after appending text.
    void scroll_to_bottom();

    QWidget* const console;
    QCheckBox* const auto_scroll;
    QPushButton* const clear_btn;
};

} // namespace qv::ui
