#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace qv::storage::settings {

/// A data root copied or moved as a whole keeps its document, which still names the old root in
/// `ROOT_DIR` and in every path inside it. When the stored root is another data root (it holds a
/// document of its own, or it is gone while the index it named is found under `root_in_use`), `ROOT_DIR`
/// becomes `root_in_use` and `DB_NAME`, `BACKUP_DIR` and `IMAGE_CACHE_PATH` inside the old root are
/// re-based onto it, with one warning per old root and process. A root chosen on purpose elsewhere, which
/// holds no document, is kept. True when something was re-based.
bool rebase_relocated_root(nlohmann::json& document,
                           const std::filesystem::path& root_in_use,
                           const std::filesystem::path& config_file);

} // namespace qv::storage::settings
