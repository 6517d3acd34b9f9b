#pragma once

#include <filesystem>

namespace qv::storage::settings {

/// The bot plug-in's configuration document: <QUIVERLY_ROOT>/plugin/bot/config.json when QUIVERLY_ROOT
/// is set (the folder is created, owner-only, when missing), else plugin/bot/config.json in the program's
/// resource folder (QUIVERLY_RES_DIR, else the project root). The file itself may be absent.
[[nodiscard]] std::filesystem::path get_config_path();

} // namespace qv::storage::settings
