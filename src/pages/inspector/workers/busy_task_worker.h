#pragma once

#include <functional>

#include <QString>
#include <QThread>
#include <QVariant>

namespace qv::pages::inspector {

/// Runs one callable (a repository query, a scan, a save) on its own thread and hands back its result:
/// exactly one of finished_ok or failed per run, then Qt's finished. A callable fails by throwing; the
/// text of the exception is the failure's. There is no cancellation; the owner discards the worker after
/// finished. Thread: the callable runs on the worker thread and must not touch widgets.
class BusyTaskWorker final : public QThread
{
    Q_OBJECT

public:
    using Task = std::function<QVariant()>;

    explicit BusyTaskWorker(Task task, QObject* parent = nullptr);
    ~BusyTaskWorker() override;

    BusyTaskWorker(const BusyTaskWorker&) = delete;
    BusyTaskWorker& operator=(const BusyTaskWorker&) = delete;

Q_SIGNALS:
    void finished_ok(const QVariant& result);
    void failed(const QString& message);

protected:
    void run() override;

private:
    Task m_task;
};

} // namespace qv::pages::inspector
