#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

class QPlainTextEdit;

// The library bots' console: one sink for the process, on the loggers "library_bot" (the runtime) and
// "library_bot_tab" (the page), whose lines reach the page's console in the GUI thread.
namespace qv::pages::server::library_bots {

class ConsoleLogSink final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConsoleLogSink)

public:
    /// Attaches the sink to both loggers the first time (and sets them to INFO), then points it at
    /// `console` alone: an earlier page's console gets no more lines, and no line comes twice. GUI thread.
    static ConsoleLogSink& attach(QPlainTextEdit* console);

    /// "%H:%M:%S - LEVEL - message" (local time; DEBUG INFO WARNING ERROR CRITICAL).
    [[nodiscard]] static std::string
    format_line(std::chrono::system_clock::time_point time, int level, std::string_view message);

    /// Emits the line; any thread. Failures are swallowed.
    void publish(const QString& line) noexcept;

Q_SIGNALS:
    void sig_append(const QString& text);

private:
    ConsoleLogSink() = default;
    QMetaObject::Connection m_target;
};

} // namespace qv::pages::server::library_bots
