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
    std::filesystem::path config_file; // the document these settings come from (empty: none)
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

/// A data root copied or moved as a whole keeps its document, which still names the old root in
/// `ROOT_DIR` and in every path inside it. When the stored root is another data root (it holds a
/// document of its own, or it is gone while the index it named is found under `root_in_use`), `ROOT_DIR`
/// becomes `root_in_use` and `DB_NAME`, `BACKUP_DIR` and `IMAGE_CACHE_PATH` inside the old root are
/// re-based onto it, with one warning per old root and process. A root chosen on purpose elsewhere, which
/// holds no document, is kept. True when something was re-based.
bool rebase_relocated_root(nlohmann::json& document,
                           const std::filesystem::path& root_in_use,
                           const std::filesystem::path& config_file);

/// A path of a development workspace, a user's bare home folder, or inside the resource directory.
[[nodiscard]] bool looks_like_dev_path(std::string_view path, const CoalesceContext& context);

/// Absolute here, or drive-letter absolute ("C:/", "d:\") on any platform.
[[nodiscard]] bool is_absolute_anywhere(std::string_view path);

/// Creates the folder when missing and proves it writable with a probe file.
[[nodiscard]] bool make_writable(const std::filesystem::path& dir);

} // namespace qv::storage::settings
