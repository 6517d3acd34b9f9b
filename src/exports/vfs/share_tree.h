#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exports/vfs/dir_listing.h"
#include "exports/vfs/export_list.h"
#include "exports/vfs/fs_revision.h"
#include "exports/vfs/listing_cache.h"

namespace qv::exports::vfs {

/// What a share shows and how it caches.
struct TreeSettings
{
    std::filesystem::path db_path;
    NameProfile profile;
    std::vector<ExportEntry> exports;
    CacheRules rules;
};

/// A request path below the share, decoded.
struct SharePath
{
    enum class Status
    {
        ok,
        bad_request, // a "." or ".." segment
        not_found,   // a segment whose bytes are not UTF-8: no node can have that name
    };
    Status status = Status::ok;
    std::vector<std::string> components; // the names from the share's root, empty segments dropped
    bool trailing_slash = false;
};

/// `encoded` is the path below the share's root as sent ("Film/My%20Film.mkv"); each segment is
/// percent-decoded once.
[[nodiscard]] SharePath split_share_path(std::string_view encoded);

/// A node found by its path, with its children when they were asked for and it has them.
struct Resolved
{
    DavNode node; // `components` filled
    std::shared_ptr<const DirListing> children;
    storage::index::FsRevision revision;
};

/// Finds nodes by path through the listings of the folders on the way, each taken from the cache when
/// still valid. Thread-safe (the cache and the watch are).
class ShareTree final
{
public:
    ShareTree(ListingCache& cache, RevisionWatch& revisions);

    /// The answer when it needs no read at all (the revision is fresh and every listing on the way is
    /// cached); none when something must be read. The answer itself: the node, or none for no such path.
    [[nodiscard]] std::optional<std::optional<Resolved>> try_cached(const TreeSettings& settings,
                                                                    const std::vector<std::string>& components,
                                                                    bool with_children) const;

    /// The answer, reading what the cache lacks (blocking: the worker pool). None for no such path.
    [[nodiscard]] Result<std::optional<Resolved>>
    resolve(const TreeSettings& settings, const std::vector<std::string>& components, bool with_children);

private:
    ListingCache& m_cache;
    RevisionWatch& m_revisions;
};

} // namespace qv::exports::vfs
