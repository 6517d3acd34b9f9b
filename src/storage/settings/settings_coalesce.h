#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/data_root.h"

namespace qv::storage::settings {

/// What the normalisation depends on besides the document: fixed once per store.
struct CoalesceContext
{
    std::filesystem::path project_root;
    std::optional<std::filesystem::path> res_dir; // QUIVERLY_RES_DIR when set
    Platform platform = current_platform();
    std::vector<std::string> default_categories;
};

enum class CoalesceMode
{
    read, // every rule
    save, // UPLOAD_CHUNK converted instead of reset; no resource-dir, stream-bot or fixed-key rules
};

/// The complete, normalised settings dictionary for `source`: exactly the keys of the default table.
/// Probes (creates) the directories it returns. `defaults` is the raw default table of the same root.
[[nodiscard]] nlohmann::json coalesce(const nlohmann::json& source,
                                      const nlohmann::json& defaults,
                                      const CoalesceContext& context,
                                      CoalesceMode mode);

/// A path of a development workspace, a user's bare home folder, or inside the resource directory.
[[nodiscard]] bool looks_like_dev_path(std::string_view path, const CoalesceContext& context);

/// Absolute here, or drive-letter absolute ("C:/", "d:\") on any platform.
[[nodiscard]] bool is_absolute_anywhere(std::string_view path);

/// Creates the folder when missing and proves it writable with a probe file.
[[nodiscard]] bool make_writable(const std::filesystem::path& dir);

} // namespace qv::storage::settings
