#pragma once

#include <cstdint>
#include <functional>

#include <QString>
#include <QThread>

#include "identities/scheduler/bot_runtime_manager.h"
#include "pages/settings/bot_fleet/workers/bot_loop_worker.h"

namespace qv::pages::settings::bot_fleet {

/// Reads one runtime snapshot of the bot scheduler on its own thread (SQLite, no event loop) and hands
/// it back through `done`: the snapshot and an empty error, or an empty map and "kind: message".
/// Thread: constructed on the GUI thread; run() on its own.
class BotRuntimeSnapshotWorker final : public QThread
{
    Q_OBJECT

public:
    using Snapshot = std::function<Result<nlohmann::json>(std::int64_t history_limit,
                                                          const identities::scheduler::SnapshotFilters&)>;

    /// A history limit of 0 or less becomes 200; the filters are copied.
    BotRuntimeSnapshotWorker(QObject* parent,
                             Snapshot snapshot,
                             std::int64_t history_limit,
                             identities::scheduler::SnapshotFilters filters);

Q_SIGNALS:
    void done(const nlohmann::json& snapshot, const QString& error);

protected:
    void run() override;

private:
    Snapshot m_snapshot;
    std::int64_t m_history_limit;
    identities::scheduler::SnapshotFilters m_filters;
};

} // namespace qv::pages::settings::bot_fleet
