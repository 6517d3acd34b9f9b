#include "base/logging.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include "base/log_tap.h"
#include "base/time_format.h"

namespace qv::log {

static_assert(level::trace == spdlog::level::trace && level::debug == spdlog::level::debug &&
              level::info == spdlog::level::info && level::warn == spdlog::level::warn &&
              level::err == spdlog::level::err && level::critical == spdlog::level::critical &&
              level::off == spdlog::level::off);

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kVisiblePrefix = 4;
constexpr std::size_t kMinMaskedLength = 16; // shorter secrets show nothing at all
constexpr std::chrono::milliseconds kExitDrain{2000};
constexpr auto kFailureReportSpacing = std::chrono::seconds(60);
constexpr std::chrono::milliseconds kIdleWait{10000};

/// Set in a child of fork(): it has no writer thread, so it writes its own lines.
std::atomic<bool> g_forked_child{false};
/// The open log file's stream, so that a forked child drops the bytes the parent has not flushed yet
/// instead of writing them a second time.
std::atomic<std::FILE*> g_file_stream{nullptr};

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

/// A line, or a request to flush and say so, on the writer's queue.
struct QueuedItem
{
    spdlog::details::log_msg_buffer line;
    std::shared_ptr<std::promise<void>> flushed; // set: a flush barrier, not a line
};

/// Standard error, written a batch at a time: the writer flushes it once it has taken what was queued,
/// so a burst of lines costs one write, not one each (standard error has no buffer of its own).
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex>
{
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        m_pending.append(formatted.data(), formatted.size());
        if (m_pending.size() >= kBatchBytes)
            flush_();
    }

    void flush_() override
    {
        if (!m_pending.empty())
            (void)std::fwrite(m_pending.data(), 1, m_pending.size(), stderr);
        m_pending.clear();
        std::fflush(stderr);
    }

private:
    static constexpr std::size_t kBatchBytes = 64 * 1024;
    std::string m_pending;
};

/// The process's one writer: a bounded queue of lines and the thread that formats and writes them to the
/// console and the file, flushing the file at every warning and otherwise at most kFlushEvery after a
/// line. While lines keep coming it takes them a gathering pause apart rather than waking for each one
/// (a loop that logs a few lines per request would otherwise wake this thread as often); a warning, a
/// flush or a full queue ends the pause. A caller only appends under a lock the writer holds just to
/// swap the queue out, and wakes the writer only when it sleeps on an empty queue or must be woken now:
/// a line costs the caller no system call while the writer keeps up.
class LineWriter
{
public:
    LineWriter(std::shared_ptr<spdlog::sinks::sink> console, std::vector<std::shared_ptr<spdlog::sinks::sink>> targets)
        : m_console(std::move(console))
        , m_targets(std::move(targets))
        , m_thread([this] { run(); })
    {
        m_thread.detach(); // lives as long as the process: lines logged during exit are still written
    }

    void push(const spdlog::details::log_msg& msg)
    {
        if (g_forked_child.load(std::memory_order_relaxed)) {
            write_now(msg);
            return;
        }
        enqueue(QueuedItem{spdlog::details::log_msg_buffer(msg), nullptr}, msg.level >= spdlog::level::warn);
    }

    bool flush_pending(std::chrono::milliseconds bound)
    {
        if (g_forked_child.load() || std::this_thread::get_id() == m_thread_id.load()) {
            std::lock_guard lock(m_write_mutex);
            flush_targets();
            return true;
        }
        auto flushed = std::make_shared<std::promise<void>>();
        auto done = flushed->get_future();
        enqueue(QueuedItem{{}, std::move(flushed)}, true);
        return done.wait_for(bound) == std::future_status::ready;
    }

    void flush_async()
    {
        if (g_forked_child.load())
            return;
        enqueue(QueuedItem{{}, std::make_shared<std::promise<void>>()}, true);
    }

    // fork() waits until no line is being written, so the child finds every sink's lock free.
    void before_fork() { m_write_mutex.lock(); }

    void after_fork() { m_write_mutex.unlock(); }

private:
    void write_now(const spdlog::details::log_msg& msg)
    {
        std::lock_guard lock(m_write_mutex);
        write_targets(msg);
        flush_targets();
    }

    /// Appends an item, waiting while kQueuedLines wait already; `urgent` ends the writer's pause.
    void enqueue(QueuedItem item, bool urgent)
    {
        bool wake = false;
        {
            std::unique_lock lock(m_queue_mutex);
            while (m_pending.size() >= kQueuedLines) {
                // The writer empties the queue at its next turn: have that turn now.
                m_urgent = true;
                if (m_sleep != Sleep::awake) {
                    m_sleep = Sleep::awake;
                    m_wake.notify_one();
                }
                m_room.wait(lock);
            }
            m_pending.push_back(std::move(item));
            m_urgent = m_urgent || urgent;
            // A gathering writer comes back on its own within kGatherPause unless asked now; one that
            // sleeps on an empty queue needs the first line only.
            if ((m_sleep == Sleep::idle && m_pending.size() == 1) || (m_sleep != Sleep::awake && urgent)) {
                m_sleep = Sleep::awake;
                wake = true;
            }
        }
        if (wake)
            m_wake.notify_one();
    }

    /// Waits for the next batch: first the gathering pause after a batch that wrote lines, then, while
    /// nothing is queued, until the first line, a flush or `bound`. Returns what is queued.
    void take(std::vector<QueuedItem>& batch, bool gather, std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_queue_mutex);
        if (gather && !m_urgent) {
            m_sleep = Sleep::gathering;
            m_wake.wait_for(lock, kGatherPause, [this] { return m_urgent; });
        }
        if (m_pending.empty()) {
            m_sleep = Sleep::idle;
            m_wake.wait_for(lock, bound, [this] { return !m_pending.empty(); });
        }
        m_sleep = Sleep::awake;
        m_urgent = false;
        batch.swap(m_pending);
        if (batch.size() >= kQueuedLines)
            m_room.notify_all();
    }

    void run()
    {
        m_thread_id.store(std::this_thread::get_id());
        ::pthread_setname_np(::pthread_self(), "qv-log");
        // When the oldest unflushed line is due on disk; `never` while every written line is flushed.
        constexpr auto never = SteadyClock::time_point::max();
        auto flush_due = never;
        std::vector<QueuedItem> batch;
        bool wrote = false;
        for (;;) {
            const auto wait = flush_due != never
                                  ? std::max(std::chrono::milliseconds(0),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 flush_due - SteadyClock::now()))
                                  : kIdleWait;
            take(batch, wrote, wait);
            wrote = false;
            {
                std::lock_guard lock(m_write_mutex);
                // Everything queued by now, then the console once.
                for (auto& item : batch) {
                    if (!item.flushed) {
                        wrote = true;
                        write_targets(item.line);
                        if (item.line.level >= spdlog::level::warn) {
                            flush_targets();
                            flush_due = never;
                        } else if (flush_due == never) {
                            flush_due = SteadyClock::now() + kFlushEvery;
                        }
                    } else {
                        flush_targets();
                        flush_due = never;
                        item.flushed->set_value();
                    }
                }
                batch.clear();
                flush_console();
                if (flush_due != never && SteadyClock::now() >= flush_due) {
                    flush_targets();
                    flush_due = never;
                }
            }
        }
    }

    void flush_console()
    {
        try {
            m_console->flush();
        } catch (const std::exception& e) {
            report_failure(e.what());
        }
    }

    void write_targets(const spdlog::details::log_msg& msg)
    {
        for (const auto& target : m_targets) {
            if (!target->should_log(msg.level))
                continue;
            try {
                target->log(msg);
            } catch (const std::exception& e) {
                report_failure(e.what());
            }
        }
    }

    void flush_targets()
    {
        for (const auto& target : m_targets) {
            try {
                target->flush();
            } catch (const std::exception& e) {
                report_failure(e.what());
            }
        }
    }

    /// A disk that refuses the log is said on stderr, once a minute at most; logging never stops the program.
    void report_failure(const char* what)
    {
        const auto now = SteadyClock::now();
        if (m_last_failure && now - *m_last_failure < kFailureReportSpacing)
            return;
        m_last_failure = now;
        std::fprintf(stderr, "log write failed: %s\n", what);
    }

    static constexpr std::chrono::milliseconds kGatherPause{20};

    /// What the writer is doing, for a caller deciding whether to wake it.
    enum class Sleep { awake, gathering, idle };

    const std::shared_ptr<spdlog::sinks::sink> m_console;
    const std::vector<std::shared_ptr<spdlog::sinks::sink>> m_targets;
    std::mutex m_queue_mutex;
    std::vector<QueuedItem> m_pending; // under m_queue_mutex, as the three below
    Sleep m_sleep = Sleep::awake;
    bool m_urgent = false; // a warning, a flush or a full queue waits
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::mutex m_write_mutex; // held while the writer writes; sinks are touched only under it
    std::optional<SteadyClock::time_point> m_last_failure;
    std::atomic<std::thread::id> m_thread_id{};
    std::thread m_thread;
};

/// The taps of add_tap: called on the logging thread; the count keeps the common case free of the lock.
struct Taps
{
    std::mutex mutex; // held while a tap runs, so remove_tap returns only once no call is in progress
    std::vector<std::pair<std::uint64_t, LineTap>> list;
    std::atomic<std::size_t> count{0};
    std::uint64_t next = 1;
};

Taps& taps()
{
    static Taps* const instance = new Taps; // never destroyed, as the registry
    return *instance;
}

void call_taps(const spdlog::details::log_msg& msg)
{
    Taps& all = taps();
    if (all.count.load(std::memory_order_relaxed) == 0 || msg.level < spdlog::level::info)
        return;
    std::lock_guard lock(all.mutex);
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    for (const auto& [id, tap] : all.list) {
        try {
            tap(msg.time, name, msg.level, payload);
        } catch (...) {
            // A tap never stops a line from being written.
        }
    }
}

/// Every logger's sink for the console and the file: it only queues the line for the writer.
class QueuedSink final : public spdlog::sinks::sink
{
public:
    explicit QueuedSink(LineWriter& writer)
        : m_writer(writer)
    {}

    void log(const spdlog::details::log_msg& msg) override
    {
        m_writer.push(msg);
        call_taps(msg);
    }

    void flush() override { m_writer.flush_async(); }

    void set_pattern(const std::string&) override {}

    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    LineWriter& m_writer;
};

struct LoggerEntry
{
    std::shared_ptr<Logger> logger;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> own_sinks; // add_sink's, written on the calling thread
};

/// Console and file sinks shared by every logger; the file slot is empty until open_log_file.
struct Registry
{
    std::mutex mutex;
    std::shared_ptr<ConsoleSink> console;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> file_slot;
    LineWriter* writer = nullptr;
    std::shared_ptr<QueuedSink> queued;
    std::map<std::string, LoggerEntry, std::less<>> loggers;
    bool file_open = false;

    Registry()
        : console(std::make_shared<ConsoleSink>())
        , file_slot(std::make_shared<spdlog::sinks::dist_sink_mt>())
    {
        console->set_formatter(std::make_unique<LineFormatter>(false));
        console->set_level(spdlog::level::info);
        file_slot->set_level(spdlog::level::off);
        writer = new LineWriter(console, {console, file_slot}); // never destroyed, as the registry
        queued = std::make_shared<QueuedSink>(*writer);
    }
};

Registry& registry();

void before_fork()
{
    registry().writer->before_fork();
}

void after_fork_parent()
{
    registry().writer->after_fork();
}

void after_fork_child()
{
    g_forked_child.store(true);
    if (std::FILE* stream = g_file_stream.load())
        ::__fpurge(stream);
    registry().writer->after_fork();
}

Registry& registry()
{
    // Never destroyed: static destructors elsewhere may still log at exit.
    static Registry* const instance = [] {
        auto* made = new Registry;
        ::pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
        std::atexit([] { (void)flush_pending(kExitDrain); });
        return made;
    }();
    return *instance;
}

/// DEBUG lines are made only when a sink writes them: the file, or a sink of the logger's own.
spdlog::level::level_enum level_for(const Registry& reg, const LoggerEntry& entry)
{
    return reg.file_open || !entry.own_sinks->sinks().empty() ? spdlog::level::debug : spdlog::level::info;
}

void apply_levels(Registry& reg)
{
    for (auto& [name, entry] : reg.loggers)
        entry.logger->set_level(level_for(reg, entry));
}

LoggerEntry& entry_of(Registry& reg, const std::string& name)
{
    auto it = reg.loggers.find(name);
    if (it == reg.loggers.end()) {
        LoggerEntry entry;
        entry.own_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
        entry.own_sinks->set_level(spdlog::level::off);
        entry.logger = std::make_shared<Logger>(
            std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{reg.queued, entry.own_sinks}));
        it = reg.loggers.emplace(name, std::move(entry)).first;
        it->second.logger->set_level(level_for(reg, it->second));
    }
    return it->second;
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
    return entry_of(reg, name).logger;
}

void open_log_file(const std::filesystem::path& file)
{
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
    try {
        // Every log file, the rotated ones included, is owner-only: the logs live in the data root.
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
            ::fchmod(::fileno(stream), 0600);
            g_file_stream.store(stream);
        };
        handlers.before_close = [](const spdlog::filename_t&, std::FILE* stream) {
            std::FILE* expected = stream;
            g_file_stream.compare_exchange_strong(expected, nullptr);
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
    (void)flush_pending(kExitDrain); // lines logged before the file opened stay out of it
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.file_slot->set_sinks({sink});
    reg.file_slot->set_level(spdlog::level::debug);
    reg.file_open = true;
    apply_levels(reg);
}

void close_log_file()
{
    Registry& reg = registry();
    (void)flush_pending(kExitDrain);
    std::lock_guard lock(reg.mutex);
    reg.file_open = false;
    apply_levels(reg);
    reg.file_slot->set_level(spdlog::level::off);
    reg.file_slot->flush();
    reg.file_slot->set_sinks({});
}

bool flush_pending(std::chrono::milliseconds bound)
{
    return registry().writer->flush_pending(bound);
}

void add_sink(const std::string& name, std::shared_ptr<spdlog::sinks::sink> sink)
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    LoggerEntry& entry = entry_of(reg, name);
    entry.own_sinks->add_sink(std::move(sink));
    entry.own_sinks->set_level(spdlog::level::trace);
    entry.logger->set_level(level_for(reg, entry));
}

std::uint64_t add_tap(LineTap tap)
{
    Taps& all = taps();
    std::lock_guard lock(all.mutex);
    const std::uint64_t id = all.next++;
    all.list.emplace_back(id, std::move(tap));
    all.count.store(all.list.size());
    return id;
}

void remove_tap(std::uint64_t id)
{
    Taps& all = taps();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.list, [id](const auto& entry) { return entry.first == id; });
    all.count.store(all.list.size());
}

std::string format_tap_line(std::chrono::system_clock::time_point time,
                            std::string_view logger,
                            spdlog::level::level_enum level,
                            std::string_view message)
{
    std::string line = "[" + format_time(time) + "][";
    line += logger;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    return line;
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
