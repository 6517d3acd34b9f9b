#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

// spdlog's own header costs most files that log more to compile than their code; the level is an int
// enum that can be declared opaque, and its values are spdlog's (trace 0 ... off 6).
namespace spdlog {
class logger;
namespace level {
enum level_enum : int;
}
namespace sinks {
class sink;
}
} // namespace spdlog

namespace qv::log {

/// spdlog's levels by value, for code that does not include spdlog/common.h.
namespace level {
inline constexpr auto trace = static_cast<spdlog::level::level_enum>(0);
inline constexpr auto debug = static_cast<spdlog::level::level_enum>(1);
inline constexpr auto info = static_cast<spdlog::level::level_enum>(2);
inline constexpr auto warn = static_cast<spdlog::level::level_enum>(3);
inline constexpr auto err = static_cast<spdlog::level::level_enum>(4);
inline constexpr auto critical = static_cast<spdlog::level::level_enum>(5);
inline constexpr auto off = static_cast<spdlog::level::level_enum>(6);
} // namespace level

/// A module's logger. Its calls format through fmt's compiled formatter and hand the finished line to
/// spdlog, so a file that logs instantiates only the argument list, not spdlog's whole templated path
/// (about four CPU seconds of compiling per file that logs). Lines below the logger's level are not
/// formatted at all. A line that fails to format is reported to the error handler, never thrown.
/// Thread-safe, as the spdlog logger it wraps.
class Logger final
{
public:
    explicit Logger(std::shared_ptr<spdlog::logger> sink);

    template <class... Args> void trace(fmt::format_string<Args...> format, Args&&... args)
    {
        log(level::trace, format, std::forward<Args>(args)...);
    }
    template <class T> void trace(const T& message) { log(level::trace, message); }
    template <class... Args> void debug(fmt::format_string<Args...> format, Args&&... args)
    {
        log(level::debug, format, std::forward<Args>(args)...);
    }
    template <class T> void debug(const T& message) { log(level::debug, message); }
    template <class... Args> void info(fmt::format_string<Args...> format, Args&&... args)
    {
        log(level::info, format, std::forward<Args>(args)...);
    }
    template <class T> void info(const T& message) { log(level::info, message); }
    template <class... Args> void warn(fmt::format_string<Args...> format, Args&&... args)
    {
        log(level::warn, format, std::forward<Args>(args)...);
    }
    template <class T> void warn(const T& message) { log(level::warn, message); }
    template <class... Args> void error(fmt::format_string<Args...> format, Args&&... args)
    {
        log(level::err, format, std::forward<Args>(args)...);
    }
    template <class T> void error(const T& message) { log(level::err, message); }
    template <class... Args> void critical(fmt::format_string<Args...> format, Args&&... args)
    {
        log(level::critical, format, std::forward<Args>(args)...);
    }
    template <class T> void critical(const T& message) { log(level::critical, message); }

    template <class... Args>
    void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
    {
        if (!should_log(level))
            return;
        try {
            write(level, fmt::vformat(format, fmt::make_format_args(args...)));
        } catch (const std::exception& e) {
            report_error(e.what());
        }
    }

    /// One argument alone is the line itself, braces and all (as spdlog writes it); anything that is not
    /// text is formatted as "{}".
    template <class T> void log(spdlog::level::level_enum level, const T& message)
    {
        if constexpr (std::is_convertible_v<const T&, std::string_view>)
            write(level, std::string_view(message));
        else
            log(level, "{}", message);
    }

    /// Writes a line that is already text, whatever braces it holds.
    void write(spdlog::level::level_enum level, std::string_view line);
    [[nodiscard]] bool should_log(spdlog::level::level_enum level) const;
    void set_level(spdlog::level::level_enum level);
    /// Called with the reason when a line cannot be formatted or written (default: one line on stderr).
    void set_error_handler(std::function<void(const std::string&)> handler);
    void flush();
    [[nodiscard]] const std::string& name() const;
    /// The spdlog logger behind it, for code that configures sinks.
    [[nodiscard]] const std::shared_ptr<spdlog::logger>& sink() const { return m_sink; }

private:
    void report_error(const std::string& reason);

    const std::shared_ptr<spdlog::logger> m_sink;
    std::mutex m_handler_mutex;
    std::function<void(const std::string&)> m_error_handler;
};

/// Console: "%(asctime)s - %(levelname)s - %(message)s"; file: "%(asctime)s - %(name)s - %(levelname)s -
/// %(message)s". Time "YYYY-MM-DD HH:MM:SS,mmm" (local time), levels DEBUG INFO WARNING ERROR CRITICAL.
[[nodiscard]] std::string format_console_line(std::chrono::system_clock::time_point time,
                                              spdlog::level::level_enum level,
                                              std::string_view message);
[[nodiscard]] std::string format_file_line(std::chrono::system_clock::time_point time,
                                           std::string_view logger,
                                           spdlog::level::level_enum level,
                                           std::string_view message);

inline constexpr std::size_t kRotateBytes = 20971520;
inline constexpr std::size_t kRotateBackups = 5;
/// Lines waiting for the writer; a caller logging past it waits for room (no line is dropped).
inline constexpr std::size_t kQueuedLines = 8192;
/// The writer flushes at every warning or worse, and otherwise at most this long after a line.
inline constexpr std::chrono::milliseconds kFlushEvery{1000};

/// The logger of a module ("quiverly.settings", "bot.sendq", ...). Every logger writes to the console
/// (INFO and above) and, once open_log_file has run, to the rotating file (DEBUG and above). The lines
/// are queued on the calling thread and formatted and written by one writer thread of the process, so a
/// loop that logs never waits for the disk; a level no sink writes is not even formatted. Thread-safe.
/// A child made by fork() without exec writes its own lines on the calling thread.
[[nodiscard]] std::shared_ptr<Logger> get(const std::string& name);

/// A logger's name as a template argument: `kept<"server">()`.
template <std::size_t N> struct LoggerName
{
    constexpr LoggerName(const char (&name)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = name[i];
    }

    char text[N];
};

/// get(name) looked up once for the whole process, for code that logs on every request: loggers live as
/// long as the process, so the pointer stays valid.
template <LoggerName name> [[nodiscard]] Logger* kept()
{
    static Logger* const logger = get(name.text).get();
    return logger;
}

/// Opens (or switches to) the rotating file sink (20971520 bytes, 5 backups) for every logger.
void open_log_file(const std::filesystem::path& file);
/// Writes what is queued, then flushes and closes the file sink.
void close_log_file();

/// Waits until every line logged before the call has been written and flushed, at most `bound`; false
/// when the writer did not get there in time. Also run at exit.
bool flush_pending(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

/// Adds a sink that receives the lines of logger `name` (DEBUG and above) on the calling thread, beside
/// the queued console and file (tests' captures).
void add_sink(const std::string& name, std::shared_ptr<spdlog::sinks::sink> sink);

/// The one masking helper: a printable hint of a secret that never contains the secret
/// ("" -> "", short -> "***", else the first 4 characters and "…" with the length).
/// Short means under 16 bytes (or a 4-character prefix longer than half the bytes): those show
/// nothing. Longer ones read "1234…(46)": 4 characters, cut on a UTF-8 boundary, and the byte length.
[[nodiscard]] std::string mask_secret(std::string_view secret);

} // namespace qv::log
