#include "pages/server/library_bots/console_log_sink.h"

#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <QPlainTextEdit>

#include "base/logging.h"

namespace qv::pages::server::library_bots {

namespace {

constexpr const char* kLoggers[] = {"library_bot", "library_bot_tab"};

class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    explicit ForwardingSink(ConsoleLogSink& target)
        : m_target(target)
    {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        try {
            const auto line =
                ConsoleLogSink::format_line(msg.time,
                                            static_cast<int>(msg.level),
                                            std::string_view(msg.payload.data(), msg.payload.size()));
            m_target.publish(QString::fromStdString(line));
        } catch (...) {
        }
    }

    void flush_() override {}

private:
    ConsoleLogSink& m_target;
};

const char* level_name(int level)
{
    switch (level) {
    case 0:
    case 1:
        return "DEBUG";
    case 2:
        return "INFO";
    case 3:
        return "WARNING";
    case 4:
        return "ERROR";
    default:
        return "CRITICAL";
    }
}

} // namespace

ConsoleLogSink& ConsoleLogSink::attach(QPlainTextEdit* console)
{
    // Created and attached once, on the GUI thread, and kept for the process: the loggers hold the sink.
    static ConsoleLogSink* const sink = [] {
        auto* made = new ConsoleLogSink();
        auto forwarding = std::make_shared<ForwardingSink>(*made);
        for (const char* name : kLoggers) {
            log::add_sink(name, forwarding);
            log::get(name)->set_level(log::level::info);
        }
        return made;
    }();
    QObject::disconnect(sink->m_target);
    if (console != nullptr)
        sink->m_target = QObject::connect(sink,
                                          &ConsoleLogSink::sig_append,
                                          console,
                                          &QPlainTextEdit::appendPlainText,
                                          Qt::QueuedConnection);
    return *sink;
}

std::string
ConsoleLogSink::format_line(std::chrono::system_clock::time_point time, int level, std::string_view message)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[16] = {};
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    return std::string(stamp) + " - " + level_name(level) + " - " + std::string(message);
}

void ConsoleLogSink::publish(const QString& line) noexcept
{
    try {
        Q_EMIT sig_append(line);
    } catch (...) {
    }
}

} // namespace qv::pages::server::library_bots
