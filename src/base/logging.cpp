#include "base/logging.h"

#include <cstdio>
#include <map>
#include <mutex>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include "base/time_format.h"

namespace qv::log {

namespace {

constexpr std::size_t kVisiblePrefix = 4;
constexpr std::size_t kMinMaskedLength = 16; // shorter secrets show nothing at all

std::string_view level_name(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    case spdlog::level::off:
    case spdlog::level::n_levels:
        break;
    }
    return "NOTSET";
}

/// "YYYY-MM-DD HH:MM:SS,mmm" in local time, milliseconds truncated.
std::string format_time(std::chrono::system_clock::time_point time)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
    char tail[8];
    std::snprintf(tail, sizeof tail, ",%03d", static_cast<int>(millis));
    // Lines come in bursts: each thread turns a second into local time once, not once per line.
    thread_local std::chrono::system_clock::time_point cached_second{};
    thread_local std::string cached_text;
    if (cached_text.empty() || cached_second != seconds) {
        cached_text = format_local_time(seconds, "%Y-%m-%d %H:%M:%S");
        cached_second = seconds;
    }
    return cached_text + tail;
}

class LineFormatter final : public spdlog::formatter
{
public:
    explicit LineFormatter(bool with_name)
        : m_with_name(with_name)
    {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string line;
        if (m_with_name)
            line = format_file_line(msg.time, name, msg.level, payload);
        else
            line = format_console_line(msg.time, msg.level, payload);
        line += '\n';
        dest.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override
    {
        return std::make_unique<LineFormatter>(m_with_name);
    }

private:
    bool m_with_name;
};

/// Console and file sinks shared by every logger; the file slot is empty until open_log_file.
struct Registry
{
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> console;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> file_slot;
    std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;

    Registry()
        : console(std::make_shared<spdlog::sinks::stderr_sink_mt>())
        , file_slot(std::make_shared<spdlog::sinks::dist_sink_mt>())
    {
        console->set_formatter(std::make_unique<LineFormatter>(false));
        console->set_level(spdlog::level::info);
    }
};

Registry& registry()
{
    // Never destroyed: static destructors elsewhere may still log at exit.
    static Registry* const instance = new Registry;
    return *instance;
}

std::shared_ptr<Logger> make_logger(Registry& reg, const std::string& name)
{
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{reg.console, reg.file_slot});
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug); // start-up logs must survive a crash right after the line
    return std::make_shared<Logger>(std::move(logger));
}

} // namespace

std::string format_console_line(std::chrono::system_clock::time_point time,
                                spdlog::level::level_enum level,
                                std::string_view message)
{
    std::string line = format_time(time);
    line += " - ";
    line += level_name(level);
    line += " - ";
    line += message;
    return line;
}

std::string format_file_line(std::chrono::system_clock::time_point time,
                             std::string_view logger,
                             spdlog::level::level_enum level,
                             std::string_view message)
{
    std::string line = format_time(time);
    line += " - ";
    line += logger;
    line += " - ";
    line += level_name(level);
    line += " - ";
    line += message;
    return line;
}

Logger::Logger(std::shared_ptr<spdlog::logger> sink)
    : m_sink(std::move(sink))
{}

void Logger::write(spdlog::level::level_enum level, std::string_view line)
{
    try {
        m_sink->log(level, spdlog::string_view_t(line.data(), line.size()));
    } catch (const std::exception& e) {
        report_error(e.what());
    }
}

bool Logger::should_log(spdlog::level::level_enum level) const
{
    return m_sink->should_log(level);
}

void Logger::set_level(spdlog::level::level_enum level)
{
    m_sink->set_level(level);
}

void Logger::set_error_handler(std::function<void(const std::string&)> handler)
{
    m_sink->set_error_handler(handler);
    std::lock_guard lock(m_handler_mutex);
    m_error_handler = std::move(handler);
}

void Logger::flush()
{
    m_sink->flush();
}

const std::string& Logger::name() const
{
    return m_sink->name();
}

void Logger::report_error(const std::string& reason)
{
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_handler_mutex);
        handler = m_error_handler;
    }
    if (handler) {
        handler(reason);
        return;
    }
    std::fprintf(stderr, "[*** LOG ERROR ***] [%s] %s\n", m_sink->name().c_str(), reason.c_str());
}

std::shared_ptr<Logger> get(const std::string& name)
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it == reg.loggers.end())
        it = reg.loggers.emplace(name, make_logger(reg, name)).first;
    return it->second;
}

void open_log_file(const std::filesystem::path& file)
{
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    try {
        // Every log file, the rotated ones included, is owner-only: the logs live in the data root.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
            ::fchmod(::fileno(stream), 0600);
        };
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.string(), kRotateBytes, kRotateBackups, false, handlers);
    } catch (const std::exception& e) {
        // Logging goes on to the console; a missing log file must never stop the program.
        get("quiverly.logging")->error("cannot open the log file {}: {}", file.string(), e.what());
        return;
    }
    sink->set_formatter(std::make_unique<LineFormatter>(true));
    sink->set_level(spdlog::level::debug);
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.file_slot->set_sinks({sink});
}

void close_log_file()
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.file_slot->flush();
    reg.file_slot->set_sinks({});
}

std::string mask_secret(std::string_view secret)
{
    if (secret.empty())
        return {};
    if (secret.size() < kMinMaskedLength)
        return "***";
    // The prefix ends on a character boundary so the hint stays valid UTF-8.
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < secret.size() && chars < kVisiblePrefix; ++chars) {
        ++cut;
        while (cut < secret.size() && (static_cast<unsigned char>(secret[cut]) & 0xC0) == 0x80)
            ++cut;
    }
    if (cut * 2 > secret.size())
        return "***";
    return std::string(secret.substr(0, cut)) + "\xe2\x80\xa6(" + std::to_string(secret.size()) + ")";
}

} // namespace qv::log
