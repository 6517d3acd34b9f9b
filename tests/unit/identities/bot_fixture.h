#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::test {

/// A temporary data root whose settings document and bot plug-in file the process's readers use.
class BotDataRoot
{
public:
    BotDataRoot() { storage::settings::testing::reset_settings_store(settings_paths()); }

    BotDataRoot(const BotDataRoot&) = delete;
    BotDataRoot& operator=(const BotDataRoot&) = delete;

    [[nodiscard]] storage::settings::SettingsPaths settings_paths() const
    {
        return storage::settings::settings_paths_from_environment(root.path());
    }

    [[nodiscard]] std::filesystem::path config_file() const { return root / "config.json"; }

    [[nodiscard]] static std::filesystem::path plugin_file() { return storage::settings::get_config_path(); }

    void write_settings(const nlohmann::json& document) const
    {
        write_text_file(config_file(), document.dump());
    }

    void write_plugin(const nlohmann::json& document) const
    {
        write_text_file(plugin_file(), document.dump());
    }

    [[nodiscard]] static nlohmann::json settings() { return storage::settings::get_config(); }

    TempDataRoot root;
};

} // namespace qv::test
