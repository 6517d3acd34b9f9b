/*
 * Remembers the last index revision read, with its database and time, so that frequent callers do
 * not each query the database.
 */
#include "exports/vfs/fs_revision.h"

namespace qv::exports::vfs {

RevisionWatch::RevisionWatch(std::chrono::steady_clock::duration interval)
    : m_interval(interval)
{}

std::optional<storage::index::FsRevision>
RevisionWatch::fresh(const std::filesystem::path& db_path, std::chrono::steady_clock::time_point now) const
{
    std::lock_guard lock(m_mutex);
    // With a one-second interval, a read is reused at 999 ms and due again at 1000 ms.
    if (!m_revision || m_db_path != db_path || now - m_read_at >= m_interval)
        return std::nullopt;
    return m_revision;
}

Result<storage::index::FsRevision> RevisionWatch::current(const std::filesystem::path& db_path,
                                                          std::chrono::steady_clock::time_point now)
{
    if (auto kept = fresh(db_path, now))
        return *kept;
    // Runs without the lock, so callers of fresh are not held up; two callers may read at once,
    // and the last to finish is kept.
    auto read = storage::index::read_fs_revision(db_path);
    std::lock_guard lock(m_mutex);
    if (!read.ok()) {
        m_revision.reset();
        return read.error();
    }
    m_db_path = db_path;
    m_revision = *read;
    m_read_at = now;
    return *read;
}

void RevisionWatch::forget()
{
    std::lock_guard lock(m_mutex);
    m_revision.reset();
}

} // namespace qv::exports::vfs
