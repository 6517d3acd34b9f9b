#pragma once

#include <QObject>

class QSocketNotifier;

namespace qv::launcher {

/// Turns SIGTERM, SIGINT and SIGHUP into QCoreApplication::quit() through a self-pipe, so the event loop
/// ends normally and every destructor runs. One per process.
class SignalQuit final : public QObject
{
    Q_OBJECT

public:
    explicit SignalQuit(QObject* parent = nullptr);
    ~SignalQuit() override;

private:
    void drain();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace qv::launcher
