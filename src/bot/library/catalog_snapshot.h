#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bot/library/browse.h"

// The snapshot a monitored root's Telegraph catalogue page is built from: the root's subfolders, or its
// files when it has none, and a signature that changes exactly when the page would. Recursive figures come
// from the index's cached counters, never from a walk.
// Thread: any thread that may block.
namespace qv::bot::library {

/// The first line of every signature. Stored signatures were computed with it: it never changes.
inline constexpr std::string_view kCatalogSignatureLabel = "quiverly-bot-catalog v3 visible-items\n";

struct CatalogSnapshot
{
    std::string root_folder_id; // empty: the empty snapshot
    std::string root_name;
    std::vector<FolderPair> subfolders;
    std::vector<FileRow> files;
    std::string signature;
    std::int64_t item_count = 0;
    std::int64_t recursive_file_count = 0;
    std::int64_t recursive_folder_count = 0;
    std::int64_t recursive_total_bytes = 0;
    std::string mode; // "cartelle" or "file"

    [[nodiscard]] bool empty() const { return root_folder_id.empty(); }
};

/// The root's snapshot; the empty snapshot for an empty id.
[[nodiscard]] Result<CatalogSnapshot> get_folder_catalog_snapshot(const std::string& folder_id);

/// SHA-256 hex of the label, the root id, the title, then "D\t<id>\t<name>" per subfolder and
/// "F\t<channel>:<message>\t<name>" per file, each followed by a line feed.
[[nodiscard]] std::string catalog_signature(const std::string& root_id,
                                            const std::string& title,
                                            const std::vector<FolderPair>& subfolders,
                                            const std::vector<FileRow>& files);

/// The snapshot's dictionary; {} for the empty snapshot.
[[nodiscard]] nlohmann::ordered_json to_json(const CatalogSnapshot& snapshot);

} // namespace qv::bot::library
