#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QRegularExpression>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class QPlainTextEdit;
class QPushButton;

namespace qv::ui {
class Prompter;
}

// The Markdown editor of the bot's texts: a formatting toolbar over a plain text area with live
// highlighting. The result is the Markdown source; get_html is the bot's own converter, so what the owner
// writes is what Telegram receives. Thread: GUI.
namespace qv::pages::bot_users {

/// Gives an emoji or an image path for `parent`, or none (the icon picker).
using IconPick = std::function<std::optional<QString>(QWidget* parent)>;

class MarkdownHighlighter final : public QSyntaxHighlighter
{
public:
    explicit MarkdownHighlighter(QPlainTextEdit* text_edit);

protected:
    void highlightBlock(const QString& text) override;

private:
    struct Rule
    {
        QRegularExpression pattern;
        QTextCharFormat format;
    };

    std::vector<Rule> m_rules;
};

class MarkdownEditorDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `prompter` null: the Qt one; `pick_icon` empty: the icon picker over the default catalogue.
    explicit MarkdownEditorDialog(QWidget* parent = nullptr,
                                  const QString& initial_text = {},
                                  ui::Prompter* prompter = nullptr,
                                  IconPick pick_icon = {});

    [[nodiscard]] QPlainTextEdit* text_edit() const { return m_text; }

    /// The text as the bot sends it (Telegram's HTML).
    [[nodiscard]] QString get_html() const;

    /// The toolbar's actions on the text area's cursor.
    void wrap(const QString& marker);
    void quote();
    void code_block();
    void link();
    void emoji();

private:
    QPushButton* tool(const QString& text, const QString& tip, const char* name, int width = 40);

    ui::Prompter* m_prompter;
    IconPick m_pick_icon;
    QPlainTextEdit* m_text = nullptr;
};

/// Opens the editor over `text`; the edited source when accepted.
[[nodiscard]] std::optional<QString> edit_markdown(QWidget* parent,
                                                   const QString& text,
                                                   ui::Prompter* prompter = nullptr,
                                                   IconPick pick_icon = {});

} // namespace qv::pages::bot_users
