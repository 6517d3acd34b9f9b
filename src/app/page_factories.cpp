#include "app/page_factories.h"

#include <memory>
#include <stdexcept>

#include "base/worker_pool.h"
#include "file_manager/index_access.h"
#include "pages/file_manager/file_manager_tab.h"
#include "shell/ports.h"

namespace qv::app {

namespace {

shell::PageMaker module_not_built(const char* module)
{
    return [module](const shell::PageContext&) -> QWidget* {
        throw shell::ModuleUnavailable(module);
    };
}

// The page reads on a small pool of its own: its pages and totals, never on the GUI thread.
constexpr std::size_t kFileManagerReaders = 2;

QWidget* make_file_manager_page(const shell::PageContext& context)
{
    pages::file_manager::PageServices services;
    services.index = [] {
        return file_manager::IndexRef::current();
    };
    services.pool = std::make_shared<WorkerPool>(kFileManagerReaders);
    services.current_account = context.current_account;
    if (context.translations != nullptr)
        services.translations = *context.translations;
    return new pages::file_manager::FileManagerTab(std::move(services));
}

} // namespace

shell::PageFactories page_factories()
{
    // Page attribute -> the module that holds the page. Each line becomes a real factory when its page lands.
    return {
        {"file_manager_tab", make_file_manager_page},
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
