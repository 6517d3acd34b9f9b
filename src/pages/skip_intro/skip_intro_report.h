#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

// The report file of the Skip Intro Radar's log: one file per run beside the media database, appended on a
// writer thread of its own in the order the lines came, continued in segments `_part{n}` once a file
// passes 5 MiB. Files are made with mode 0600. Failures are only logged at debug level: the on-screen log
// goes on. Thread: start, append and flush from one thread (the GUI thread); the writing on its own.
namespace qv::pages::skip_intro {

inline constexpr std::uintmax_t kSkipReportSegmentBytes = 5242880;

class SkipIntroReport final
{
public:
    /// Resolves (and creates) the report folder; called on the writer thread.
    using FolderSource = std::function<Result<std::filesystem::path>()>;

    SkipIntroReport();
    ~SkipIntroReport(); // writes what is queued, then ends the thread
    SkipIntroReport(const SkipIntroReport&) = delete;
    SkipIntroReport& operator=(const SkipIntroReport&) = delete;

    /// A new first file for the library (the previous report is closed); its file name, made now.
    std::string start(FolderSource folder, std::int64_t library_id);
    /// The line and a line feed, into the current file (nothing without one).
    void append(const std::string& line);
    /// Waits until everything queued is written (tests, the end of a page).
    void flush();

    /// The current file and its segment number (0: none); after flush they are up to date.
    [[nodiscard]] std::filesystem::path current_path() const;
    [[nodiscard]] int segment() const;

private:
    void post(std::function<void()> job);
    void loop();
    void open_first(const FolderSource& folder, std::int64_t library_id, const std::string& name);
    void write_line(const std::string& line);
    bool open_file(const std::filesystem::path& path, const std::string& header);
    void close_file();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_quit = false;
    std::thread m_thread;

    // the writer's (read by the accessors under the mutex)
    std::filesystem::path m_path;
    std::filesystem::path m_first;
    int m_segment = 0;
    int m_fd = -1;
};

} // namespace qv::pages::skip_intro
