#include "ui/console_style.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include "ui/theme/theme_tokens.h"

namespace qv::ui {

namespace {

QString pxs(double value, int minimum = 1)
{
    return QString::number(px(value, minimum)) + QLatin1String("px");
}

void clear_view(QWidget* view)
{
    if (auto* plain = qobject_cast<QPlainTextEdit*>(view))
        plain->clear();
    else if (auto* rich = qobject_cast<QTextEdit*>(view))
        rich->clear();
}

} // namespace

QString mono_family()
{
    const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return family.isEmpty() ? QStringLiteral("monospace") : family;
}

QString console_text_stylesheet()
{
    const QString mono = mono_family();
    const QString rule = QStringLiteral(
        " { background: #0b1020; color: #d7e0ef; border: 1px solid #263244; border-radius: %1; padding: %2; "
        "font-family: \"%3\", \"Fira Code\", \"Consolas\", monospace; font-size: %4; "
        "selection-background-color: #1d4ed8; selection-color: #ffffff; }\n");
    return QStringLiteral("QPlainTextEdit#quiverlyConsole, QTextEdit#quiverlyConsole") %
           rule.arg(pxs(8, 6), pxs(10), mono, pxs(12, 11)) %
           QStringLiteral("QPlainTextEdit#quiverlyConsole:focus, QTextEdit#quiverlyConsole:focus "
                          "{ border-color: #3b82f6; }\n");
}

QString console_panel_stylesheet()
{
    const QString radius = pxs(10, 8);
    const QString small = pxs(12, 11);
    return QStringLiteral("QFrame#quiverlyConsolePanel { background: #111827; border: 1px solid #273244; "
                          "border-radius: %1; }\n")
               .arg(radius) %
           QStringLiteral("QFrame#quiverlyConsoleHeader { background: #171f2e; border: 0; "
                          "border-top-left-radius: %1; border-top-right-radius: %1; }\n")
               .arg(radius) %
           QStringLiteral("QLabel#quiverlyConsolePrompt { color: #cbd5e1; font-family: \"%1\", \"Consolas\", "
                          "monospace; font-size: %2; font-weight: 600; }\n")
               .arg(mono_family(), small) %
           QStringLiteral(
               "QLabel#quiverlyConsoleTitle { color: #f8fafc; font-size: %1; font-weight: 600; }\n")
               .arg(small) %
           QStringLiteral("QCheckBox#quiverlyConsoleToggle { color: #dbe4f0; background: transparent; "
                          "font-size: %1; spacing: %2; }\n")
               .arg(small, pxs(6)) %
           QStringLiteral("QPushButton#quiverlyConsoleButton { min-height: %1; background: #1f2937; "
                          "color: #f8fafc; border: 1px solid #374151; border-radius: %2; padding: %3 %4; "
                          "font-size: %5; font-weight: 500; }\n")
               .arg(pxs(28, 24), pxs(7, 5), pxs(4), pxs(10), small) %
           QStringLiteral("QPushButton#quiverlyConsoleButton:hover { background: #273549; "
                          "border-color: #4b5f7c; }\n");
}

void apply_console_style(QWidget* widget, bool read_only, int max_blocks)
{
    if (widget == nullptr)
        return;
    widget->setObjectName(QStringLiteral("quiverlyConsole"));
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        plain->setReadOnly(read_only);
        plain->setMaximumBlockCount(max_blocks);
        plain->setLineWrapMode(QPlainTextEdit::NoWrap);
    } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
        rich->setReadOnly(read_only);
        rich->document()->setMaximumBlockCount(max_blocks);
        rich->setLineWrapMode(QTextEdit::NoWrap);
    }
    widget->setStyleSheet(console_text_stylesheet());
}

ConsolePanel::ConsolePanel(const QString& title, QWidget* view, QWidget* parent)
    : QFrame(parent)
    , console(view != nullptr ? view : new QPlainTextEdit)
    , auto_scroll(new QCheckBox(QStringLiteral("Auto-scroll")))
    , clear_btn(new QPushButton(QStringLiteral("Pulisci")))
{
    setObjectName(QStringLiteral("quiverlyConsolePanel"));
    setStyleSheet(console_panel_stylesheet() + console_text_stylesheet());
    apply_console_style(console);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("quiverlyConsoleHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(px(12), px(8), px(12), px(8));
    row->setSpacing(px(8));
    auto* prompt = new QLabel(QStringLiteral(">_"));
    prompt->setObjectName(QStringLiteral("quiverlyConsolePrompt"));
    auto* title_label = new QLabel(title);
    title_label->setObjectName(QStringLiteral("quiverlyConsoleTitle"));
    auto_scroll->setObjectName(QStringLiteral("quiverlyConsoleToggle"));
    auto_scroll->setChecked(true);
    clear_btn->setObjectName(QStringLiteral("quiverlyConsoleButton"));
    row->addWidget(prompt);
    row->addWidget(title_label, 1);
    row->addWidget(auto_scroll);
    row->addWidget(clear_btn);

    layout->addWidget(header);
    layout->addWidget(console, 1);
    connect(clear_btn, &QPushButton::clicked, this, [this] { clear_view(console); });
}

void ConsolePanel::scroll_to_bottom()
{
    if (!auto_scroll->isChecked())
        return;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(console)) {
        plain->moveCursor(QTextCursor::End);
        plain->verticalScrollBar()->setValue(plain->verticalScrollBar()->maximum());
    } else if (auto* rich = qobject_cast<QTextEdit*>(console)) {
        rich->moveCursor(QTextCursor::End);
        rich->verticalScrollBar()->setValue(rich->verticalScrollBar()->maximum());
    }
}

} // namespace qv::ui
