#include "storage/settings/bot_plugin_config.h"

#include <string>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/text/bool_text.h"
#include "storage/data_root.h"

namespace qv::storage::settings {

namespace fs = std::filesystem;

fs::path get_config_path()
{
    // A blank QUIVERLY_ROOT would put the bot token beside whatever the working directory is.
    std::string root(text::trim_ascii(env_text("QUIVERLY_ROOT").value_or("")));
    if (!root.empty()) {
        fs::path dir = absolute_path(expand_user(root)) / "plugin" / "bot";
        (void)ensure_directory(dir, kPrivateDirMode); // a failure shows when the file is opened
        return dir / "config.json";
    }
    return bot_plugin_resource_dir() / "config.json";
}

fs::path get_commands_path()
{
    fs::path dir = get_config_path().parent_path();
    (void)ensure_directory(dir, kPrivateDirMode); // a failure shows when the file is opened
    return dir / "commands.json";
}

fs::path bot_plugin_resource_dir()
{
    std::string res_dir(text::trim_ascii(env_text("QUIVERLY_RES_DIR").value_or("")));
    fs::path base =
        !res_dir.empty() ? absolute_path(expand_user(res_dir)) : find_project_root(executable_dir());
    return base / "plugin" / "bot";
}

} // namespace qv::storage::settings
