#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::exports::vfs {

/// One configured export: an index folder offered as a top-level folder under its alias.
struct ExportEntry
{
    std::string alias; // cleaned and unique among the exports (the settings' normalisation)
    std::string folder_id;
    std::vector<std::string> channels; // whose bots the share's status checks; never a filter of the tree

    bool operator==(const ExportEntry&) const = default;
};

/// The enabled entries of an export list (WEBDAV_EXPORTS or FUSE_EXPORTS as get_config gives it), in
/// order; items without a folder are skipped.
[[nodiscard]] std::vector<ExportEntry> enabled_exports(const nlohmann::json& list);

/// The share's exports: the enabled entries of WEBDAV_EXPORTS.
[[nodiscard]] std::vector<ExportEntry> webdav_exports(const nlohmann::json& config);

} // namespace qv::exports::vfs
