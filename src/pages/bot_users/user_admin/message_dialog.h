#pragma once

#include <array>
#include <vector>

#include <QDialog>
#include <QString>

class QCheckBox;
class QTextEdit;
class QToolButton;

namespace qv::ui {
class Prompter;
}

// The composing dialog of a direct message and of a broadcast: a header, the role boxes of a broadcast,
// a bar that wraps the selection in Markdown markers (the bot sends the text as Markdown) and the editor.
// Thread: GUI.
namespace qv::pages::bot_users::user_admin {

/// The selection with its outer markers removed, once each, in the order bold, underline, italic,
/// strikethrough, monospace, spoiler, the first line's quote, a whole link.
[[nodiscard]] QString clear_markdown_formatting(const QString& selection);

class MessageDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `prompter` asks for a link's address. An empty header shows none.
    MessageDialog(QWidget* parent,
                  ui::Prompter* prompter,
                  const QString& title = QStringLiteral("Invia messaggio"),
                  const QString& header_html = {},
                  bool show_role_selector = false);

    /// The editor's plain text, trimmed.
    [[nodiscard]] QString get_message() const;
    /// The ticked roles, 1 to 4 in order; empty without a role selector.
    [[nodiscard]] std::vector<int> selected_roles() const;

    [[nodiscard]] QTextEdit* editor() const { return m_editor; }

    /// The bar's buttons, in the table's order (bold .. clear formatting).
    [[nodiscard]] const std::vector<QToolButton*>& format_buttons() const { return m_format_buttons; }

    /// The role boxes (null without a role selector).
    [[nodiscard]] QCheckBox* role_box(int role) const;

    void _insert_bold();
    void _insert_italic();
    void _insert_underline();
    void _insert_strikethrough();
    void _insert_quote();
    void _insert_monospace();
    void _insert_spoiler();
    void _insert_link();
    void _clear_formatting();

private:
    /// With a selection `open` + it + `close`; without, `open` + `close` with the cursor between them.
    void wrap(const QString& open, const QString& close);

    ui::Prompter* m_prompter = nullptr;
    QTextEdit* m_editor = nullptr;
    std::array<QCheckBox*, 4> m_roles{};
    std::vector<QToolButton*> m_format_buttons;
};

} // namespace qv::pages::bot_users::user_admin
