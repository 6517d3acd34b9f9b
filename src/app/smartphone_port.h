#pragma once

#include <memory>
#include <string>

#include "pages/file_manager/open_items.h"
#include "pages/file_manager/thumbnails.h"

namespace qv {
class WorkerPool;
} // namespace qv

// The phone backup import as the File Manager page reaches it: the devices of the import's store, and the
// thumbnail run over one phone's folders.
namespace qv::app {

/// The devices of the index's smartphone tables (the index of the settings at every call).
[[nodiscard]] std::shared_ptr<pages::file_manager::SmartphoneDevices> index_smartphone_devices();

/// The thumbnail run of the phones with their switch on (all of them when `device_id` is empty), over
/// `folder_id` when given, on the account's loop; its blocking steps on `pool`.
[[nodiscard]] pages::file_manager::ThumbnailFetchStarter
smartphone_thumbnail_starter(ui::CurrentAccount account,
                             std::shared_ptr<WorkerPool> pool,
                             std::string device_id,
                             std::string folder_id);

} // namespace qv::app
