#include "app/page_factories.h"

#include <stdexcept>

#include "shell/ports.h"

namespace qv::app {

namespace {

shell::PageMaker module_not_built(const char* module)
{
    return [module](const shell::PageContext&) -> QWidget* {
        throw shell::ModuleUnavailable(module);
    };
}

} // namespace

shell::PageFactories page_factories()
{
    // Page attribute -> the module that holds the page. Each line becomes a real factory when its page lands.
    return {
        {"file_manager_tab", module_not_built("filemanager_gui")},
        {"server_tab", module_not_built("server_tab")},
        {"telegram_backup_tab", module_not_built("channels_backup_tab")},
        {"telegram_system_tab", module_not_built("telegram_system_tab")},
        {"bot_tab", module_not_built("bot_gui")},
        {"download_tab", module_not_built("download_gui")},
        {"upload_tab", module_not_built("upload_tab")},
        {"strm_manager_tab", module_not_built("strm_manager_gui")},
        {"trash_tab", module_not_built("trash_gui")},
        {"settings_tab", module_not_built("settings_gui")},
    };
}

} // namespace qv::app
