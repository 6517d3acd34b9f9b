#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "storage/index/fs_tree.h"

namespace qv::exports::vfs {

/// The index's revision as the tree's caches compare it, read at most once per interval.
/// Thread-safe. `current` reads the database: call it on the worker pool.
class RevisionWatch final
{
public:
    explicit RevisionWatch(std::chrono::steady_clock::duration interval = std::chrono::seconds(1));

    /// The revision read less than an interval ago from the same database; none when a read is due.
    [[nodiscard]] std::optional<storage::index::FsRevision>
    fresh(const std::filesystem::path& db_path, std::chrono::steady_clock::time_point now) const;

    /// The fresh revision, or a new read. A failed read keeps nothing, so the next call reads again.
    [[nodiscard]] Result<storage::index::FsRevision> current(const std::filesystem::path& db_path,
                                                             std::chrono::steady_clock::time_point now);

    /// The next call reads (tracking was just installed or removed).
    void forget();

private:
    const std::chrono::steady_clock::duration m_interval;
    mutable std::mutex m_mutex;
    std::filesystem::path m_db_path;
    std::optional<storage::index::FsRevision> m_revision;
    std::chrono::steady_clock::time_point m_read_at;
};

} // namespace qv::exports::vfs
