#pragma once

#include <atomic>
#include <functional>

#include <QObject>
#include <QString>
#include <QVariant>

#include "streaming/stream_event_port.h"

namespace qv::shell {

/// The one object through which streams report to the server page. Whatever thread reports, the signals
/// are emitted on the GUI thread, in the order each thread reported; once the application closes down
/// nothing is emitted.
/// Thread: construct on the GUI thread; the report_* methods from any thread.
class StreamEventEmitter final : public QObject, public streaming::StreamEventPort
{
    Q_OBJECT
public:
    explicit StreamEventEmitter(QObject* parent = nullptr);

    void report_started(const std::string& file_name,
                        const std::string& client_address,
                        const std::string& user_agent,
                        double stream_id) override;
    void report_progress(const std::string& file_name,
                         const std::string& client_address,
                         const nlohmann::json& progress,
                         double stream_id) override;
    void report_metadata(double stream_id, const nlohmann::json& metadata) override;
    void report_stopped(const std::string& file_name,
                        const std::string& client_address,
                        double stream_id) override;

Q_SIGNALS:
    // The thumbnail is always null.
    void stream_started(const QString& file_name,
                        const QString& client_address,
                        const QString& user_agent,
                        const QVariant& thumbnail,
                        double stream_id);
    void stream_progress(const QString& file_name,
                         const QString& client_address,
                         const QVariant& progress,
                         double stream_id);
    void stream_metadata(double stream_id, const QVariant& metadata);
    void stream_stopped(const QString& file_name, const QString& client_address, double stream_id);

private:
    /// Emits at once on the GUI thread (or without an application), else posts to the GUI thread.
    void safe_emit(std::function<void()> emit_now);
    [[nodiscard]] bool closing() const;

    std::atomic<bool> m_closing{false};
};

/// A JSON value as a QVariant (objects as QVariantMap, arrays as QVariantList).
[[nodiscard]] QVariant json_to_variant(const nlohmann::json& value);

} // namespace qv::shell
