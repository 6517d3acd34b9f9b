#pragma once

#include <QPointer>
#include <QWidget>

#include "streaming/http/port_guard.h"
#include "ui/prompter.h"

namespace qv::shell {

/// The port guard's questions as message boxes parented to a window, through the shell's prompter.
/// Thread: GUI thread only.
class MessageBoxPortPrompter final : public streaming::http::PortGuardPrompter
{
public:
    explicit MessageBoxPortPrompter(QWidget* parent = nullptr, ui::Prompter& prompter = ui::qt_prompter());

    bool ask_yes_no(const std::string& title, const std::string& text) override;
    void warn(const std::string& title, const std::string& text) override;
    void critical(const std::string& title, const std::string& text) override;

private:
    QPointer<QWidget> m_parent;
    ui::Prompter& m_prompter;
};

} // namespace qv::shell
