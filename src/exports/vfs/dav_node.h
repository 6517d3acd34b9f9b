#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/formats/multipart_group.h"

namespace qv::exports::vfs {

enum class NodeKind
{
    root,        // the share itself: its children are the exports
    export_root, // one configured export: an index folder under its alias
    folder,
    file, // one indexed file, or one complete multi-part group
};

/// One node of the published tree, never changed once built. Identifiers stay as stored (Fernet tokens
/// included): they are decrypted only when bytes are read.
struct DavNode
{
    NodeKind kind = NodeKind::folder;
    std::string name;                    // safe and unique in its folder
    std::vector<std::string> components; // names from the share's root down to the node (a resolved node)
    std::string parent_id;               // the index folder that lists it; empty for the root and exports
    std::string message_id;              // files; a group: its virtual id "qvmulti:<token>"
    std::string channel_id;              // files; a group: "qvmulti"
    std::int64_t size = 0;               // files: bytes (a group: the sum of its parts)
    std::string date;                    // files: as stored; folders: the last index change (UTC)
    std::string ext;
    std::string folder_id;       // folders and exports
    std::int64_t saved_size = 0; // bytes of the copy kept in the database
    std::int64_t rowid = 0;      // the listing's order (a group: its first part's)
    /// A group's parts, one per index in index order; null for everything else.
    std::shared_ptr<const std::vector<storage::MultipartPart>> parts;

    std::int64_t mtime = 0;   // seconds since the Unix epoch (UTC)
    std::string etag;         // with its quotes (and W/ for collections)
    std::string content_type; // files only

    [[nodiscard]] bool is_collection() const { return kind != NodeKind::file; }
    [[nodiscard]] bool is_group() const { return parts != nullptr; }
};

} // namespace qv::exports::vfs
