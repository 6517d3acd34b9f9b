#pragma once

#include <filesystem>

namespace qv::storage::settings {

/// The bot plug-in's configuration document: <QUIVERLY_ROOT>/plugin/bot/config.json when QUIVERLY_ROOT
/// is set (the folder is created, owner-only, when missing), else plugin/bot/config.json in the program's
/// resource folder (QUIVERLY_RES_DIR, else the project root). The file itself may be absent.
[[nodiscard]] std::filesystem::path get_config_path();

/// The bot's command table, commands.json, by the same folder rule as get_config_path (the folder is
/// created, owner-only, when missing).
[[nodiscard]] std::filesystem::path get_commands_path();

/// plugin/bot in the program's resource folder (QUIVERLY_RES_DIR, else the project root): the bot plug-in's
/// own folder beside its code, where older installs kept their files.
[[nodiscard]] std::filesystem::path bot_plugin_resource_dir();

} // namespace qv::storage::settings
