/*
 * Polls the index revision and runs a callback when it differs from the last one read. start takes
 * a first reading on the caller's thread, then a worker repeats it until stop wakes and joins it.
 */
#include "exports/fuse/revision_watch.h"

#include "base/logging.h"
#include "storage/index/fs_tree.h"

namespace qv::exports::fuse {

namespace {

auto logger()
{
    return qv::log::get("fuse");
}

} // namespace

// Intervals below 100 ms are raised to 100 ms, so a 0 does not make the worker spin.
RevisionWatcher::RevisionWatcher(std::filesystem::path db_path,
                                 std::chrono::milliseconds interval,
                                 std::function<void()> on_change)
    : m_db_path(std::move(db_path))
    , m_interval(std::max(interval, std::chrono::milliseconds(100)))
    , m_on_change(std::move(on_change))
{}

RevisionWatcher::~RevisionWatcher()
{
    stop();
}

void RevisionWatcher::start()
{
    if (m_thread.joinable())
        return;
    (void)check();
    m_thread = std::thread([this] {
        std::unique_lock lock(m_mutex);
        while (!m_wake.wait_for(lock, m_interval, [this] { return m_stopping; })) {
            // check runs without the lock, so stop can set the flag while a read or the callback
            // is under way.
            lock.unlock();
            (void)check();
            lock.lock();
        }
    });
}

void RevisionWatcher::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool RevisionWatcher::check()
{
    const auto read = storage::index::read_fs_revision(m_db_path);
    if (!read.ok()) {
        logger()->debug("Revisione indice non letta: {}", read.error().message);
        return false;
    }
    const bool changed = m_seen && *m_seen != read->revision;
    m_seen = read->revision;
    if (changed) {
        logger()->info("Indice cambiato (revisione {}): cache FUSE svuotate", read->revision);
        m_on_change();
    }
    return changed;
}

} // namespace qv::exports::fuse
