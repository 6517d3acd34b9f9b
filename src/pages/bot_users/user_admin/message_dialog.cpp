/*
 * Builds a modal message editor whose toolbar writes Markdown-style markers into plain text, and
 * reads back the text and the chosen role numbers. One table drives the toolbar: the constructor
 * turns every row into an action, a shortcut and a button, all leading to one slot. The slots edit
 * through a copy of the editor's cursor, which they must hand back with setTextCursor for the
 * caret to move on screen. Clearing runs the other way, through free functions that work on
 * strings alone. The getters read the widgets directly, so the dialog must still exist when they
 * are called.
 */
#include "pages/bot_users/user_admin/message_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/flow_layout.h"
#include "ui/prompter.h"

namespace qv::pages::bot_users::user_admin {

namespace {

/// Removes `marker` from both ends when it encloses the whole text.
QString strip_pair(const QString& text, const QString& marker)
{
    // The length test stops the two ends from sharing characters: "***" with marker "**" passes
    // both the start and end tests but is left alone, while "****" becomes empty.
    if (text.size() >= 2 * marker.size() && text.startsWith(marker) && text.endsWith(marker))
        return text.mid(marker.size(), text.size() - 2 * marker.size());
    return text;
}

/// "[text](address)" as a whole becomes its text.
QString strip_link(const QString& text)
{
    if (!text.startsWith(QLatin1Char('[')) || !text.endsWith(QLatin1Char(')')))
        return text;
    // For "[a](u)" middle is 2, so the label is 1 character from index 1 and the address 6 - 2 - 3
    // = 1 character from index 4.
    const auto middle = text.indexOf(QStringLiteral("]("));
    if (middle < 1)
        return text;
    const QString label = text.mid(1, middle - 1);
    const QString address = text.mid(middle + 2, text.size() - middle - 3);
    // A closing bracket inside either part means the text is more than one link. "[a](u) [b](v)"
    // gives the address "u) [b](v" and is returned unchanged.
    if (label.contains(QLatin1Char(']')) || address.contains(QLatin1Char(')')))
        return text;
    return label;
}

// One toolbar row. The icon name also ends up in the button's object name, so it has to stay
// unique within the table.
struct FormatAction
{
    const char* icon;
    const char* tip;
    const char* shortcut;
    const char* fallback; // shown where the desktop has no such icon
    void (MessageDialog::*slot)();
};

const FormatAction kFormatActions[] = {
    {"format-text-bold", "Grassetto (Ctrl+B)", "Ctrl+B", "B", &MessageDialog::_insert_bold},
    {"format-text-italic", "Corsivo (Ctrl+I)", "Ctrl+I", "I", &MessageDialog::_insert_italic},
    {"format-text-underline", "Sottolineato (Ctrl+U)", "Ctrl+U", "U", &MessageDialog::_insert_underline},
    {"format-text-strikethrough",
     "Barrato (Ctrl+Shift+X)",
     "Ctrl+Shift+X",
     "S",
     &MessageDialog::_insert_strikethrough},
    {"format-quote", "Citazione (Ctrl+Shift+.)", "Ctrl+Shift+.", ">", &MessageDialog::_insert_quote},
    {"format-text-code",
     "Monospace (Ctrl+Shift+M)",
     "Ctrl+Shift+M",
     "</>",
     &MessageDialog::_insert_monospace},
    {"view-hidden", "Spoiler (Ctrl+Shift+P)", "Ctrl+Shift+P", "||", &MessageDialog::_insert_spoiler},
    {"insert-link", "Crea link (Ctrl+K)", "Ctrl+K", "\U0001F517", &MessageDialog::_insert_link},
    {"edit-clear",
     "Annulla formattazione (Ctrl+Shift+N)",
     "Ctrl+Shift+N",
     "\u232B",
     &MessageDialog::_clear_formatting},
};

} // namespace

// Peels markers in one pass, each at most once and only when it encloses the whole selection, then
// a leading quote sign, then a link. "**_a_**" becomes "a"; "**a** b" stays as it is.
QString clear_markdown_formatting(const QString& selection)
{
    QString text = selection;
    // "__" has to come before "_": the other way round, "__a__" would shrink to "_a_" and then no
    // longer match "__".
    for (const char* marker : {"**", "__", "_", "~~", "`", "||"})
        text = strip_pair(text, QString::fromLatin1(marker));
    if (text.size() >= 2 && text.front() == QLatin1Char('>') && text.at(1).isSpace())
        text = text.mid(2);
    return strip_link(text);
}

MessageDialog::MessageDialog(QWidget* parent,
                             ui::Prompter* prompter,
                             const QString& title,
                             const QString& header_html,
                             bool show_role_selector)
    : QDialog(parent)
    , m_prompter(prompter)
{
    setObjectName(QStringLiteral("messageDialog"));
    setWindowTitle(title);
    setModal(true);
    resize(520, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    if (!header_html.isEmpty()) {
        auto* header = new QLabel(header_html);
        header->setObjectName(QStringLiteral("message_header"));
        // The header is rendered as HTML, so the caller must pass markup, with plain data already
        // escaped.
        header->setTextFormat(Qt::RichText);
        header->setTextInteractionFlags(Qt::TextBrowserInteraction);
        header->setOpenExternalLinks(true);
        header->setWordWrap(true);
        layout->addWidget(header);
    }
    if (show_role_selector) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new QLabel(QStringLiteral("Invia a ruoli:")));
        const char* names[] = {"Normale", "Premium", "Moderatore", "Admin"};
        for (int i = 0; i < 4; ++i) {
            auto* box = new QCheckBox(QString::fromUtf8(names[i]));
            box->setObjectName(QStringLiteral("role_box_%1").arg(i + 1));
            // Index i stands for role i + 1, so roles 1 and 2 start ticked. selected_roles and
            // role_box rely on the same offset.
            box->setChecked(i < 2);
            m_roles[static_cast<std::size_t>(i)] = box;
            row->addWidget(box);
        }
        row->addStretch(1);
        layout->addLayout(row);
    }
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("format_bar"));
    auto* flow = new ui::FlowLayout(bar, 0, 4);
    for (const auto& f : kFormatActions) {
        auto* action = new QAction(this);
        const QIcon icon = QIcon::fromTheme(QString::fromLatin1(f.icon));
        action->setText(QString::fromUtf8(f.tip));
        action->setToolTip(QString::fromUtf8(f.tip));
        action->setShortcut(QKeySequence(QString::fromLatin1(f.shortcut)));
        // This context makes the shortcut work while focus is on the owning widget or its
        // children. Adding the action to the dialog below therefore lets it fire while the user
        // types in the editor.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        auto* button = new QToolButton;
        button->setAutoRaise(true);
        button->setObjectName(QStringLiteral("fmt_%1").arg(QString::fromLatin1(f.icon)));
        if (icon.isNull()) {
            // No icon theme on this desktop: a short text keeps the button readable.
            action->setIconText(QString::fromUtf8(f.fallback));
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        } else {
            action->setIcon(icon);
            button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        }
        // The button takes its icon, label and tooltip from the action. The label is the action's
        // icon text, which would otherwise be derived from the long tip.
        button->setDefaultAction(action);
        addAction(action);
        connect(action, &QAction::triggered, this, f.slot);
        flow->addWidget(button);
        m_format_buttons.push_back(button);
    }
    layout->addWidget(bar);
    m_editor = new QTextEdit;
    m_editor->setObjectName(QStringLiteral("message_edit"));
    // Pasted content arrives as plain text, so the typed markers remain the only formatting.
    m_editor->setAcceptRichText(false);
    m_editor->setPlaceholderText(QStringLiteral("Scrivi qui il messaggio…"));
    layout->addWidget(m_editor, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    m_editor->setFocus();
}

// Blank input comes back as an empty string. Ok is not blocked by it, so the caller has to handle
// that case.
QString MessageDialog::get_message() const
{
    return m_editor->toPlainText().trimmed();
}

// Returns role numbers in ascending order, {1, 2} with the initial ticks. The null test covers a
// dialog built without the role selector, which yields an empty list.
std::vector<int> MessageDialog::selected_roles() const
{
    std::vector<int> roles;
    for (int i = 0; i < 4; ++i)
        if (m_roles[static_cast<std::size_t>(i)] != nullptr &&
            m_roles[static_cast<std::size_t>(i)]->isChecked())
            roles.push_back(i + 1);
    return roles;
}

QCheckBox* MessageDialog::role_box(int role) const
{
    return role >= 1 && role <= 4 ? m_roles[static_cast<std::size_t>(role - 1)] : nullptr;
}

// Replaces the selection with itself between the markers. With nothing selected it inserts both
// markers and steps back over the closing one: bold gives "****" with the caret after the second
// asterisk, ready for typing.
void MessageDialog::wrap(const QString& open, const QString& close)
{
    QTextCursor cursor = m_editor->textCursor();
    if (cursor.hasSelection()) {
        cursor.insertText(open + cursor.selectedText() + close);
    } else {
        cursor.insertText(open + close);
        cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, static_cast<int>(close.size()));
    }
    m_editor->setTextCursor(cursor);
}

void MessageDialog::_insert_bold()
{
    wrap(QStringLiteral("**"), QStringLiteral("**"));
}

void MessageDialog::_insert_italic()
{
    wrap(QStringLiteral("_"), QStringLiteral("_"));
}

void MessageDialog::_insert_underline()
{
    wrap(QStringLiteral("__"), QStringLiteral("__"));
}

void MessageDialog::_insert_strikethrough()
{
    wrap(QStringLiteral("~~"), QStringLiteral("~~"));
}

void MessageDialog::_insert_monospace()
{
    wrap(QStringLiteral("`"), QStringLiteral("`"));
}

void MessageDialog::_insert_spoiler()
{
    wrap(QStringLiteral("||"), QStringLiteral("||"));
}

void MessageDialog::_insert_quote()
{
    QTextCursor cursor = m_editor->textCursor();
    if (!cursor.hasSelection()) {
        cursor.insertText(QStringLiteral("> "));
        m_editor->setTextCursor(cursor);
        return;
    }
    QString selected = cursor.selectedText();
    // selectedText separates paragraphs with U+2029, not a newline. Without this replacement a
    // selection of several paragraphs would count as one line and get a single "> ".
    selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    QStringList lines = selected.split(QLatin1Char('\n'));
    for (auto& line : lines)
        line.prepend(QStringLiteral("> "));
    cursor.insertText(lines.join(QLatin1Char('\n')));
    m_editor->setTextCursor(cursor);
}

void MessageDialog::_insert_link()
{
    QTextCursor cursor = m_editor->textCursor();
    if (!cursor.hasSelection()) {
        cursor.insertText(QStringLiteral("[]()"));
        // Three steps back from the end of "[]()" put the caret between the square brackets, where
        // the label goes.
        cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, 3);
        m_editor->setTextCursor(cursor);
        return;
    }
    const QString selected = cursor.selectedText();
    const auto address = m_prompter != nullptr
                             ? m_prompter->ask_text(this,
                                                    QStringLiteral("Crea link"),
                                                    QStringLiteral("Inserisci URL per il link:"))
                             : std::nullopt;
    // A missing prompter, no answer and a blank address all end here with the text untouched.
    if (!address || address->trimmed().isEmpty())
        return;
    cursor.insertText(QStringLiteral("[") + selected + QStringLiteral("](") + address->trimmed() +
                      QStringLiteral(")"));
    m_editor->setTextCursor(cursor);
}

void MessageDialog::_clear_formatting()
{
    QTextCursor cursor = m_editor->textCursor();
    if (!cursor.hasSelection())
        return;
    const QString selected = cursor.selectedText();
    const QString cleared = clear_markdown_formatting(selected);
    // Nothing was stripped, so the editor keeps its selection and gains no needless undo step.
    if (cleared == selected)
        return;
    cursor.insertText(cleared);
    m_editor->setTextCursor(cursor);
}

} // namespace qv::pages::bot_users::user_admin
