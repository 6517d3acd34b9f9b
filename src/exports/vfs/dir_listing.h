#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "exports/vfs/dav_node.h"
#include "exports/vfs/export_list.h"
#include "exports/vfs/node_names.h"
#include "storage/index/fs_tree.h"

namespace qv::storage {
class PartPatterns;
}

namespace qv::exports::vfs {

/// One child of a listed folder, with the text forms clients read already made.
struct DirEntry
{
    DavNode node;          // `components` stays empty in a listing
    std::string href;      // the name as one percent-encoded segment, "/" after a collection's
    std::string xml_name;  // the name as XML text
    std::string http_date; // the node's time as an HTTP date
};

/// The children of one folder (or the exports of the share): folders first, then files, each in rowid
/// order, a complete multi-part group as one file at its first part's place. Immutable; shared as
/// `std::shared_ptr<const DirListing>` by caches and the requests that read it.
class DirListing final
{
public:
    DirListing(std::vector<DirEntry> entries,
               storage::index::FsRevision revision,
               std::chrono::system_clock::time_point built);
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;

    [[nodiscard]] const std::vector<DirEntry>& entries() const { return m_entries; }
    /// The child of exactly this name; null when there is none.
    [[nodiscard]] const DirEntry* find(std::string_view name) const;
    /// The index revision the rows were read at.
    [[nodiscard]] const storage::index::FsRevision& revision() const { return m_revision; }
    [[nodiscard]] std::chrono::system_clock::time_point built() const { return m_built; }
    /// Estimated memory the listing holds, for the cache's bound.
    [[nodiscard]] std::size_t bytes() const { return m_bytes; }

private:
    std::vector<DirEntry> m_entries;
    std::unordered_map<std::string_view, std::size_t> m_by_name; // views into m_entries' names
    storage::index::FsRevision m_revision;
    std::chrono::system_clock::time_point m_built;
    std::size_t m_bytes = 0;
};

/// The listing of one index folder from its rows.
[[nodiscard]] std::shared_ptr<const DirListing> build_folder_listing(const std::string& folder_id,
                                                                     const storage::index::FsFolderContent& content,
                                                                     const NameProfile& profile,
                                                                     const storage::index::FsRevision& revision,
                                                                     const storage::PartPatterns& patterns,
                                                                     std::chrono::system_clock::time_point now);

/// The share's top level from the exports whose folders can be offered.
[[nodiscard]] std::shared_ptr<const DirListing> build_export_listing(const std::vector<ExportEntry>& exports,
                                                                     const NameProfile& profile,
                                                                     const storage::index::FsRevision& revision,
                                                                     std::chrono::system_clock::time_point now);

/// Reads the folder's rows and builds its listing (blocking: the worker pool).
[[nodiscard]] Result<std::shared_ptr<const DirListing>>
read_folder_listing(const std::filesystem::path& db_path,
                    const std::string& folder_id,
                    const NameProfile& profile,
                    const storage::index::FsRevision& revision,
                    std::chrono::system_clock::time_point now);

/// Checks each export's folder (missing or in the trash: left out, with a warning) and builds the top
/// level (blocking: the worker pool).
[[nodiscard]] Result<std::shared_ptr<const DirListing>>
read_export_listing(const std::filesystem::path& db_path,
                    const std::vector<ExportEntry>& exports,
                    const NameProfile& profile,
                    const storage::index::FsRevision& revision,
                    std::chrono::system_clock::time_point now);

/// The node of the share itself.
[[nodiscard]] DavNode root_node(const storage::index::FsRevision& revision);
/// The weak ETag of a collection at a revision: W/"<revision>".
[[nodiscard]] std::string collection_etag(const storage::index::FsRevision& revision);

} // namespace qv::exports::vfs
