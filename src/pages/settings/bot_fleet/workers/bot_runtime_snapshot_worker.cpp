#include "pages/settings/bot_fleet/workers/bot_runtime_snapshot_worker.h"

#include <exception>

namespace qv::pages::settings::bot_fleet {

namespace {

constexpr std::int64_t kDefaultHistory = 200;

} // namespace

BotRuntimeSnapshotWorker::BotRuntimeSnapshotWorker(QObject* parent,
                                                   Snapshot snapshot,
                                                   std::int64_t history_limit,
                                                   identities::scheduler::SnapshotFilters filters)
    : QThread(parent)
    , m_snapshot(std::move(snapshot))
    , m_history_limit(history_limit > 0 ? history_limit : kDefaultHistory)
    , m_filters(std::move(filters))
{
    qRegisterMetaType<nlohmann::json>();
    setObjectName(QStringLiteral("bot-runtime-snapshot"));
}

void BotRuntimeSnapshotWorker::run()
{
    try {
        if (!m_snapshot) {
            Q_EMIT done(nlohmann::json::object(), QStringLiteral("unavailable: snapshot non disponibile"));
            return;
        }
        auto snapshot = m_snapshot(m_history_limit, m_filters);
        if (!snapshot.ok()) {
            Q_EMIT done(nlohmann::json::object(),
                        QString::fromStdString(std::string(error_code_name(snapshot.error().code)) + ": " +
                                               snapshot.error().message));
            return;
        }
        Q_EMIT done(*snapshot, QString());
    } catch (const std::exception& e) {
        Q_EMIT done(nlohmann::json::object(), QStringLiteral("RuntimeError: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace qv::pages::settings::bot_fleet
