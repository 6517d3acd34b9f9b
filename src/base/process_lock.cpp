/*
 * Locks a path against other threads through one mutex per path, and against other processes
 * through flock on the file. take() goes through the layers in that order and records the path in
 * the thread-local t_held, which serves to refuse a second lock on the same path and, without
 * NDEBUG, to check the rank order. The destructor undoes this, so it has to run on the thread that
 * took the lock.
 */
#include "base/process_lock.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/assert.h"

namespace qv {

namespace {

struct Held
{
    std::string path;
    int rank;
};

// The locks this thread holds, innermost last.
thread_local std::vector<Held> t_held;

std::shared_ptr<std::recursive_mutex> registered_mutex(const std::string& path)
{
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::recursive_mutex>> registry; // kept for the process
    const std::lock_guard lock(registry_mutex);
    auto& slot = registry[path];
    if (!slot)
        slot = std::make_shared<std::recursive_mutex>();
    return slot;
}

bool ends_with(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Ranked locks are taken in rising order: with an .account.lock (1) held, an .api.lock (2) passes
// the check in take(), while a .generation.lock (0) or a second .account.lock does not. A name
// with rank -1 stands outside the order.
int rank_of(const std::string& name)
{
    if (ends_with(name, ".generation.lock"))
        return 0;
    if (ends_with(name, ".account.lock") || ends_with(name, ".legacy.lock"))
        return 1;
    if (ends_with(name, ".api.lock") || name == "telegraph_catalog_cache.json.lock")
        return 2;
    return -1;
}

std::filesystem::path absolute_lock_path(const std::filesystem::path& path)
{
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec)
        throw std::system_error(ec, "lock path " + path.string());
    // Spellings such as a/../b.lock and b.lock must give one key, as the mutex registry and t_held
    // compare text; symbolic links are not resolved.
    return absolute.lexically_normal();
}

} // namespace

ProcessLock::ProcessLock(const std::filesystem::path& path)
    : m_path(absolute_lock_path(path))
    , m_rank(rank_of(m_path.filename().string()))
{
    take(true);
}

ProcessLock::ProcessLock(const std::filesystem::path& path, std::try_to_lock_t)
    : m_path(absolute_lock_path(path))
    , m_rank(rank_of(m_path.filename().string()))
{
    take(false);
}

void ProcessLock::take(bool wait)
{
    const std::string key = m_path.string();
    if (std::any_of(t_held.begin(), t_held.end(), [&](const Held& held) { return held.path == key; }))
        throw std::logic_error("lock already held by this thread: " + key); // its flock would wait for itself
#ifndef NDEBUG
    if (m_rank >= 0)
        for (const auto& held : t_held)
            QV_ASSERT(held.rank < 0 || held.rank < m_rank);
#endif
    std::error_code ec;
    std::filesystem::create_directories(m_path.parent_path(), ec);
    if (ec)
        throw std::system_error(ec, "lock folder " + m_path.parent_path().string());

    auto mutex = registered_mutex(key);
    if (wait)
        mutex->lock();
    else if (!mutex->try_lock())
        return;
    // The deleter unlocks instead of deleting, and its copy of the pointer keeps the mutex alive.
    // Being a member, it also releases the mutex when a later step of the constructor throws.
    m_thread_lock = std::shared_ptr<void>(mutex.get(), [mutex](void*) { mutex->unlock(); });

    const int fd = ::open(key.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        m_thread_lock.reset();
        throw std::system_error(error, std::generic_category(), "lock file " + key);
    }
    (void)::fchmod(fd, 0600); // best effort: the file may not be ours to change
    int rc = 0;
    do
        rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (!wait && error == EWOULDBLOCK) {
            m_thread_lock.reset();
            return;
        }
        m_thread_lock.reset();
        throw std::system_error(error, std::generic_category(), "lock " + key);
    }
    m_fd = fd;
    // Reached only with both layers held, so a failed try leaves no entry behind.
    t_held.push_back(Held{key, m_rank});
}

ProcessLock::~ProcessLock()
{
    if (m_fd < 0)
        return;
    (void)::flock(m_fd, LOCK_UN); // a failure is harmless: closing the descriptor lets go anyway
    ::close(m_fd);
    const std::string key = m_path.string();
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it)
        if (it->path == key) {
            // A reverse iterator's base() lies one element past it: for the last entry, it.base()
            // is end() and std::next(it).base() is the entry itself.
            t_held.erase(std::next(it).base());
            break;
        }
    // Released last, so that a thread of this process waiting for the mutex finds the flock
    // already let go.
    m_thread_lock.reset();
}

std::unique_ptr<ProcessLock> process_lock(const std::filesystem::path& path)
{
    return std::make_unique<ProcessLock>(path);
}

std::unique_ptr<ProcessLock> try_process_lock(const std::filesystem::path& path)
{
    auto lock = std::make_unique<ProcessLock>(path, std::try_to_lock);
    return lock->owns() ? std::move(lock) : nullptr;
}

namespace testing {
int process_lock_rank(const std::filesystem::path& path)
{
    return rank_of(path.filename().string());
}
} // namespace testing

} // namespace qv
