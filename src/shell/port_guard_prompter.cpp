#include "shell/port_guard_prompter.h"

#include <QMessageBox>

namespace qv::shell {

MessageBoxPortPrompter::MessageBoxPortPrompter(QWidget* parent)
    : m_parent(parent)
{}

bool MessageBoxPortPrompter::ask_yes_no(const std::string& title, const std::string& text)
{
    const auto answer = QMessageBox::question(m_parent.data(),
                                              QString::fromStdString(title),
                                              QString::fromStdString(text),
                                              QMessageBox::Yes | QMessageBox::No,
                                              QMessageBox::Yes);
    return answer == QMessageBox::Yes;
}

void MessageBoxPortPrompter::warn(const std::string& title, const std::string& text)
{
    QMessageBox::warning(m_parent.data(), QString::fromStdString(title), QString::fromStdString(text));
}

void MessageBoxPortPrompter::critical(const std::string& title, const std::string& text)
{
    QMessageBox::critical(m_parent.data(), QString::fromStdString(title), QString::fromStdString(text));
}

} // namespace qv::shell
