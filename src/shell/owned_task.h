#pragma once

#include <functional>

#include <QString>
#include <QThread>

namespace qv::shell {

/// A named background task of the window (mount, bot and library-bot autostart): one function on a
/// thread of its own, held by a ui::WorkerHolder. The function may poll isInterruptionRequested() to end
/// early; it never touches a widget. Thread: created and started on the GUI thread.
class OwnedTask final : public QThread
{
    Q_OBJECT

public:
    OwnedTask(const QString& name, std::function<void(const QThread&)> body);

protected:
    void run() override;

private:
    std::function<void(const QThread&)> m_body;
};

} // namespace qv::shell
