#include "pages/bot_users/markdown_editor.h"

#include <QFont>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include "bot/runtime/markdown_html.h"
#include "pages/bot_users/icon_picker.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::bot_users {

namespace {

QTextCharFormat weight_format(int weight)
{
    QTextCharFormat format;
    format.setFontWeight(weight);
    return format;
}

/// The selection with its line breaks as newlines (Qt hands paragraph separators).
QString selection_text(const QTextCursor& cursor)
{
    QString text = cursor.selectedText();
    text.replace(QChar(0x2029), QLatin1Char('\n'));
    text.replace(QChar(0x2028), QLatin1Char('\n'));
    return text;
}

} // namespace

MarkdownHighlighter::MarkdownHighlighter(QPlainTextEdit* text_edit)
    : QSyntaxHighlighter(text_edit->document())
{
    QTextCharFormat underline;
    underline.setFontUnderline(true);
    QTextCharFormat italic;
    italic.setFontItalic(true);
    QTextCharFormat strike;
    strike.setFontStrikeOut(true);
    QTextCharFormat mono;
    mono.setFontFamily(QStringLiteral("Monospace"));
    QTextCharFormat spoiler;
    spoiler.setForeground(ui::theme_color("muted"));
    QTextCharFormat quoted;
    quoted.setForeground(ui::theme_color("info_text"));
    // Each span ends at the nearest closing marker; a single marker is not half of a double one.
    const auto rule = [](const char* pattern, const QTextCharFormat& format) {
        return Rule{QRegularExpression(QString::fromLatin1(pattern)), format};
    };
    m_rules = {rule(R"(\*\*.+?\*\*)", weight_format(QFont::Bold)),
               rule(R"((?<!\*)\*(?!\*).+?(?<!\*)\*(?!\*))", weight_format(QFont::Bold)),
               rule(R"(__.+?__)", underline),
               rule(R"((?<!_)_(?!_).+?(?<!_)_(?!_))", italic),
               rule(R"(~~.+?~~)", strike),
               rule(R"(`.+?`)", mono),
               rule(R"(\|\|.+?\|\|)", spoiler),
               rule(R"(^>.*$)", quoted)};
}

void MarkdownHighlighter::highlightBlock(const QString& text)
{
    for (const auto& r : m_rules) {
        auto matches = r.pattern.globalMatch(text);
        while (matches.hasNext()) {
            const auto match = matches.next();
            setFormat(
                static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedLength()), r.format);
        }
    }
}

MarkdownEditorDialog::MarkdownEditorDialog(QWidget* parent,
                                           const QString& initial_text,
                                           ui::Prompter* prompter,
                                           IconPick pick_icon)
    : QDialog(parent)
    , m_prompter(prompter != nullptr ? prompter : &ui::qt_prompter())
    , m_pick_icon(std::move(pick_icon))
{
    setWindowTitle(QStringLiteral("Editor Markdown"));
    setObjectName(QStringLiteral("markdownEditorDialog"));
    resize(600, 400);
    auto* column = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    const auto add = [&](QPushButton* button, auto action) {
        connect(button, &QPushButton::clicked, this, action);
        bar->addWidget(button);
    };
    add(tool(QStringLiteral("B"), QStringLiteral("Grassetto (**text**)"), "boldPushButton"),
        [this] { wrap(QStringLiteral("**")); });
    add(tool(QStringLiteral("I"), QStringLiteral("Corsivo (*text*)"), "italicPushButton"),
        [this] { wrap(QStringLiteral("_")); });
    add(tool(QStringLiteral("U"), QStringLiteral("Sottolineato (__text__)"), "underlinePushButton"),
        [this] { wrap(QStringLiteral("__")); });
    add(tool(QStringLiteral("S"), QStringLiteral("Barrato (~~text~~)"), "strikePushButton"),
        [this] { wrap(QStringLiteral("~~")); });
    add(tool(QStringLiteral(">"), QStringLiteral("Citazione (> text)"), "quotePushButton"),
        [this] { quote(); });
    add(tool(QStringLiteral("`"), QStringLiteral("Inline code"), "inlineCodePushButton"),
        [this] { wrap(QStringLiteral("`")); });
    add(tool(QStringLiteral("```"), QStringLiteral("Blocco code"), "codeBlockPushButton"),
        [this] { code_block(); });
    add(tool(QStringLiteral("||"), QStringLiteral("Spoiler (||text||)"), "spoilerPushButton"),
        [this] { wrap(QStringLiteral("||")); });
    add(tool(QStringLiteral("Link"), QStringLiteral("Link [text](url)"), "linkPushButton"),
        [this] { link(); });
    add(tool(QStringLiteral("Emoji"), QStringLiteral("Emoji"), "emojiPushButton", 50), [this] { emoji(); });
    bar->addStretch(1);
    column->addLayout(bar);

    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("textPlainTextEdit"));
    m_text->setPlainText(initial_text);
    new MarkdownHighlighter(m_text);
    column->addWidget(m_text, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("okPushButton"));
    auto* cancel = new QPushButton(QStringLiteral("Annulla"));
    cancel->setObjectName(QStringLiteral("cancelPushButton"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(ok);
    bottom->addWidget(cancel);
    column->addLayout(bottom);
}

QPushButton* MarkdownEditorDialog::tool(const QString& text, const QString& tip, const char* name, int width)
{
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(name));
    button->setToolTip(tip);
    button->setFixedWidth(width);
    return button;
}

QString MarkdownEditorDialog::get_html() const
{
    return QString::fromStdString(bot::markdown_to_html(m_text->toPlainText().toStdString()));
}

void MarkdownEditorDialog::wrap(const QString& marker)
{
    QTextCursor cursor = m_text->textCursor();
    if (cursor.hasSelection()) {
        cursor.insertText(marker + selection_text(cursor) + marker);
    } else {
        cursor.insertText(marker + marker);
        cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, static_cast<int>(marker.size()));
    }
    m_text->setTextCursor(cursor);
}

void MarkdownEditorDialog::quote()
{
    QTextCursor cursor = m_text->textCursor();
    if (cursor.hasSelection()) {
        QStringList lines = selection_text(cursor).split(QLatin1Char('\n'));
        for (auto& line : lines)
            line.prepend(QStringLiteral("> "));
        cursor.insertText(lines.join(QLatin1Char('\n')));
    } else {
        cursor.insertText(QStringLiteral("> "));
    }
    m_text->setTextCursor(cursor);
}

void MarkdownEditorDialog::code_block()
{
    QTextCursor cursor = m_text->textCursor();
    const QString fence = QStringLiteral("```");
    if (cursor.hasSelection()) {
        cursor.insertText(fence + selection_text(cursor) + fence);
    } else {
        cursor.insertText(fence + QStringLiteral("  ") + fence);
        cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, static_cast<int>(fence.size()));
    }
    m_text->setTextCursor(cursor);
}

void MarkdownEditorDialog::link()
{
    const auto text =
        m_prompter->ask_text(this, QStringLiteral("Link Text"), QStringLiteral("Text to display:"));
    if (!text || text->trimmed().isEmpty())
        return;
    const auto url = m_prompter->ask_text(this, QStringLiteral("URL"), QStringLiteral("https://..."));
    if (!url || url->trimmed().isEmpty())
        return;
    if (!url->startsWith(QLatin1String("http://")) && !url->startsWith(QLatin1String("https://"))) {
        m_prompter->show_box(ui::BoxKind::warning,
                             this,
                             QStringLiteral("URL non valido"),
                             QStringLiteral("Deve iniziare con http:// o https://"));
        return;
    }
    QTextCursor cursor = m_text->textCursor();
    cursor.insertText(QLatin1Char('[') + text->trimmed() + QStringLiteral("](") + url->trimmed() +
                      QLatin1Char(')'));
    m_text->setTextCursor(cursor);
}

void MarkdownEditorDialog::emoji()
{
    const auto icon = m_pick_icon ? m_pick_icon(this) : IconPickerDialog::pick(this);
    if (!icon)
        return;
    QTextCursor cursor = m_text->textCursor();
    cursor.insertText(*icon);
    m_text->setTextCursor(cursor);
}

std::optional<QString>
edit_markdown(QWidget* parent, const QString& text, ui::Prompter* prompter, IconPick pick_icon)
{
    MarkdownEditorDialog dialog(parent, text, prompter, std::move(pick_icon));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.text_edit()->toPlainText();
}

} // namespace qv::pages::bot_users
