#include "shell/stream_event_emitter.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>

#include "base/logging.h"
#include "ui/post_to_gui.h"

namespace qv::shell {

namespace {

auto logger()
{
    return qv::log::get("stream_events");
}

QString qtext(const std::string& value)
{
    return QString::fromStdString(value);
}

} // namespace

QVariant json_to_variant(const nlohmann::json& value)
{
    if (value.is_null())
        return {};
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return static_cast<qlonglong>(value.get<std::int64_t>());
    if (value.is_number_float())
        return value.get<double>();
    if (value.is_string())
        return qtext(value.get<std::string>());
    // Objects and arrays: through Qt's JSON reader, which keeps nested values typed.
    const std::string json = value.dump();
    return QJsonDocument::fromJson(QByteArray(json.data(), static_cast<int>(json.size()))).toVariant();
}

StreamEventEmitter::StreamEventEmitter(QObject* parent)
    : QObject(parent)
{
    if (auto* app = QCoreApplication::instance()) {
        if (parent == nullptr && thread() != app->thread())
            moveToThread(app->thread()); // allowed: the object still lives in the constructing thread
        // Events queued when the application quits are dropped.
        connect(
            app, &QCoreApplication::aboutToQuit, this, [this] { m_closing = true; }, Qt::DirectConnection);
    }
}

bool StreamEventEmitter::closing() const
{
    return m_closing.load() || QCoreApplication::closingDown();
}

void StreamEventEmitter::safe_emit(std::function<void()> emit_now)
{
    if (closing())
        return;
    auto* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        emit_now();
        return;
    }
    if (thread() != app->thread()) {
        logger()->debug("Evento stream scartato: emitter non nel thread UI ({})", objectName().toStdString());
        return;
    }
    ui::post_to_gui(this, [this, emit_now = std::move(emit_now)] {
        if (!closing())
            emit_now();
    });
}

void StreamEventEmitter::report_started(const std::string& file_name,
                                        const std::string& client_address,
                                        const std::string& user_agent,
                                        double stream_id)
{
    safe_emit([this,
               name = qtext(file_name),
               client = qtext(client_address),
               agent = qtext(user_agent),
               stream_id] { Q_EMIT stream_started(name, client, agent, QVariant(), stream_id); });
}

void StreamEventEmitter::report_progress(const std::string& file_name,
                                         const std::string& client_address,
                                         const nlohmann::json& progress,
                                         double stream_id)
{
    safe_emit([this,
               name = qtext(file_name),
               client = qtext(client_address),
               value = json_to_variant(progress),
               stream_id] { Q_EMIT stream_progress(name, client, value, stream_id); });
}

void StreamEventEmitter::report_metadata(double stream_id, const nlohmann::json& metadata)
{
    safe_emit(
        [this, stream_id, value = json_to_variant(metadata)] { Q_EMIT stream_metadata(stream_id, value); });
}

void StreamEventEmitter::report_stopped(const std::string& file_name,
                                        const std::string& client_address,
                                        double stream_id)
{
    safe_emit([this, name = qtext(file_name), client = qtext(client_address), stream_id] {
        Q_EMIT stream_stopped(name, client, stream_id);
    });
}

} // namespace qv::shell
