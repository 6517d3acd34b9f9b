#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "exports/vfs/dir_listing.h"

namespace qv::exports::vfs {

/// When a cached listing may still be served.
struct CacheRules
{
    bool until_change = true;          // while the index revision is the one it was read at
    std::chrono::seconds max_age{0};   // while younger than this; 0: no age limit
    std::size_t max_bytes = 128 << 20; // the cache's bound; 0: nothing is kept

    /// With neither rule nothing is cached.
    [[nodiscard]] bool caching() const;
};

/// The cache key of a folder's listing (or the exports', with their own key) under a naming profile.
[[nodiscard]] std::string listing_key(const NameProfile& profile, std::string_view folder_id);

/// The listings of the tree, least recently used first out, bounded by their estimated bytes.
/// Thread-safe; the listings themselves are immutable and shared.
class ListingCache final
{
public:
    /// The listing under `key` when the rules still allow it at `current`; null otherwise (a stale one is
    /// dropped).
    [[nodiscard]] std::shared_ptr<const DirListing> get(const std::string& key,
                                                        const CacheRules& rules,
                                                        const storage::index::FsRevision& current,
                                                        std::chrono::system_clock::time_point now);
    /// Keeps the listing (nothing when the rules cache nothing or it alone exceeds the bound).
    void put(const std::string& key, std::shared_ptr<const DirListing> listing, const CacheRules& rules);
    void clear();

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t bytes() const;

    /// Writes the listings read at `current` (and the database they came from) to `file`, whole or not at
    /// all. Blocking.
    [[nodiscard]] Result<void> save(const std::filesystem::path& file,
                                    const std::filesystem::path& db_path,
                                    const storage::index::FsRevision& current) const;
    /// Adds the listings of `file` when it was written for this database at this very revision (a tracked
    /// one); the number added. A file of another database or revision is ignored (0); an unreadable or
    /// damaged one is an error and adds nothing. Blocking.
    [[nodiscard]] Result<std::size_t> load(const std::filesystem::path& file,
                                           const std::filesystem::path& db_path,
                                           const storage::index::FsRevision& current,
                                           const CacheRules& rules);

private:
    struct Slot
    {
        std::string key;
        std::shared_ptr<const DirListing> listing;
    };

    void drop_locked(std::list<Slot>::iterator slot);
    void put_locked(const std::string& key, std::shared_ptr<const DirListing> listing, const CacheRules& rules);

    mutable std::mutex m_mutex;
    std::list<Slot> m_order; // most recently used first
    std::unordered_map<std::string, std::list<Slot>::iterator> m_slots;
    std::size_t m_bytes = 0;
};

} // namespace qv::exports::vfs
