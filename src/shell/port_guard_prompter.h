#pragma once

#include <QPointer>
#include <QWidget>

#include "streaming/http/port_guard.h"

namespace qv::shell {

/// The port guard's questions as message boxes parented to a window.
/// Thread: GUI thread only.
class MessageBoxPortPrompter final : public streaming::http::PortGuardPrompter
{
public:
    explicit MessageBoxPortPrompter(QWidget* parent = nullptr);

    bool ask_yes_no(const std::string& title, const std::string& text) override;
    void warn(const std::string& title, const std::string& text) override;
    void critical(const std::string& title, const std::string& text) override;

private:
    QPointer<QWidget> m_parent;
};

} // namespace qv::shell
