/*
 * Writes the log lines of a run to disk on one writer thread, so that start and append only queue
 * a job and return. loop runs the jobs in order, and the file work of open_first, write_line and
 * open_file is done there. The mutex guards the queue, the flags, the path and the segment number;
 * the descriptor belongs to the writer thread until the destructor has joined it. A start that
 * fails leaves no current path, and lines are then dropped until another start succeeds.
 */
#include "pages/skip_intro/skip_intro_report.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logging.h"

namespace qv::pages::skip_intro {

namespace {

namespace fs = std::filesystem;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Runs on two threads, for the file name on the caller's and for the headers on the writer's,
// hence localtime_r with a tm of its own. The two formats in use give 15 and 19 characters, inside
// the 64 of the buffer.
std::string local_time(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

const std::string& rule()
{
    static const std::string line(96, '=');
    return line;
}

// A write may take only part of the text, so the loop goes on from the byte it reached, and a call
// interrupted by a signal is repeated. On false, part of the text may already be in the file.
bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// The thread starts before the members declared after m_thread are set. loop itself touches only
// those declared before it, and no job that uses the path or the descriptor can be queued until
// construction is over.
SkipIntroReport::SkipIntroReport()
    : m_thread([this] { loop(); })
{}

SkipIntroReport::~SkipIntroReport()
{
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    // The join comes before the close, since a queued job may still write to the file until then.
    m_thread.join();
    close_file();
}

std::string SkipIntroReport::start(FolderSource folder, std::int64_t library_id)
{
    const std::string name =
        "skip_intro_radar_library_" + std::to_string(library_id) + "_" + local_time("%Y%m%d_%H%M%S") + ".log";
    post([this, folder = std::move(folder), library_id, name] { open_first(folder, library_id, name); });
    return name;
}

void SkipIntroReport::append(const std::string& line)
{
    post([this, line] { write_line(line); });
}

void SkipIntroReport::flush()
{
    std::unique_lock lock(m_mutex);
    // The busy flag is needed because loop takes a job off the queue before running it: with an
    // empty queue the last line may still be being written.
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

fs::path SkipIntroReport::current_path() const
{
    const std::lock_guard lock(m_mutex);
    return m_path;
}

int SkipIntroReport::segment() const
{
    const std::lock_guard lock(m_mutex);
    return m_segment;
}

void SkipIntroReport::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SkipIntroReport::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // quit with nothing left
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
        }
        // Run without the lock, as the jobs take the same non-recursive mutex themselves.
        job();
        {
            const std::lock_guard lock(m_mutex);
            m_busy = false;
        }
        m_idle.notify_all();
    }
}

void SkipIntroReport::close_file()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool SkipIntroReport::open_file(const fs::path& path, const std::string& header)
{
    close_file();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600); // an older file of the same name keeps its mode otherwise
    if (!write_all(fd, header + "\n" + rule() + "\n")) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void SkipIntroReport::open_first(const FolderSource& folder, std::int64_t library_id, const std::string& name)
{
    {
        const std::lock_guard lock(m_mutex);
        m_path.clear();
        m_first.clear();
        m_segment = 0;
    }
    close_file();
    if (!folder)
        return;
    auto dir = folder();
    if (!dir.ok()) {
        logger()->debug("Preparazione report Skip Intro fallita: {}", dir.error().message);
        return;
    }
    const fs::path path = *dir / name;
    const std::string header = "Skip Intro Radar report - library_id=" + std::to_string(library_id) +
                               " - started_at=" + local_time("%Y-%m-%d %H:%M:%S");
    if (!open_file(path, header)) {
        logger()->debug("Preparazione report Skip Intro fallita: {}", std::strerror(errno));
        return;
    }
    const std::lock_guard lock(m_mutex);
    m_path = path;
    m_first = path;
    m_segment = 1;
}

void SkipIntroReport::write_line(const std::string& line)
{
    fs::path path;
    fs::path first;
    int segment = 0;
    {
        const std::lock_guard lock(m_mutex);
        path = m_path;
        first = m_first;
        segment = m_segment;
    }
    if (path.empty() || m_fd < 0)
        return;

    struct stat st
    {
    };

    // The size is checked before the write, so the line that crosses the limit stays in its file
    // and the next one opens a new segment. Names are built from the first file: a.log is followed
    // by a_part2.log, then a_part3.log.
    if (::fstat(m_fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kSkipReportSegmentBytes) {
        std::string stem = first.stem().string();
        if (const auto cut = stem.rfind("_part"); cut != std::string::npos)
            stem.erase(cut);
        const int next = segment + 1;
        const fs::path next_path = first.parent_path() / (stem + "_part" + std::to_string(next) + ".log");
        const std::string header = "Skip Intro Radar report segment " + std::to_string(next) +
                                   " - created_at=" + local_time("%Y-%m-%d %H:%M:%S");
        if (!open_file(next_path, header)) {
            logger()->debug("Scrittura report Skip Intro fallita: {}", std::strerror(errno));
            const std::lock_guard lock(m_mutex);
            m_path.clear();
            m_segment = 0;
            return;
        }
        const std::lock_guard lock(m_mutex);
        m_path = next_path;
        m_segment = next;
    }
    if (!write_all(m_fd, line + "\n"))
        logger()->debug("Scrittura report Skip Intro fallita: {}", std::strerror(errno));
}

} // namespace qv::pages::skip_intro
