#include "shell/port_guard_prompter.h"

namespace qv::shell {

MessageBoxPortPrompter::MessageBoxPortPrompter(QWidget* parent, ui::Prompter& prompter)
    : m_parent(parent)
    , m_prompter(prompter)
{}

bool MessageBoxPortPrompter::ask_yes_no(const std::string& title, const std::string& text)
{
    return m_prompter.ask_yes_no(
        m_parent.data(), QString::fromStdString(title), QString::fromStdString(text), true);
}

void MessageBoxPortPrompter::warn(const std::string& title, const std::string& text)
{
    m_prompter.show_box(
        ui::BoxKind::warning, m_parent.data(), QString::fromStdString(title), QString::fromStdString(text));
}

void MessageBoxPortPrompter::critical(const std::string& title, const std::string& text)
{
    m_prompter.show_box(
        ui::BoxKind::critical, m_parent.data(), QString::fromStdString(title), QString::fromStdString(text));
}

} // namespace qv::shell
