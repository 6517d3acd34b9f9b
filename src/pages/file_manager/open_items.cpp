#include "pages/file_manager/open_items.h"

#include "base/logging.h"
#include "pages/file_manager/status_texts.h"
#include "ui/module_unavailable.h"

namespace qv::pages::file_manager {

namespace {

class UnavailableFileOpener final : public FileOpener
{
public:
    Result<void> open_file(const OpenRequest&) override
    {
        return Error(ErrorCode::unavailable, ui::module_unavailable("transfers"));
    }
};

class NoSmartphoneDevices final : public SmartphoneDevices
{
public:
    Result<std::vector<SmartphoneDevice>> list_devices() override { return std::vector<SmartphoneDevice>{}; }

    Result<std::optional<SmartphoneDevice>> device_for_folder(const std::string&) override
    {
        return std::optional<SmartphoneDevice>{};
    }

    Result<SmartphoneDevice> set_cache_enabled(const std::string&, bool) override
    {
        return Error(ErrorCode::unavailable, ui::module_unavailable("smartphone_import"));
    }
};

} // namespace

std::shared_ptr<FileOpener> unavailable_file_opener()
{
    return std::make_shared<UnavailableFileOpener>();
}

std::shared_ptr<SmartphoneDevices> no_smartphone_devices()
{
    return std::make_shared<NoSmartphoneDevices>();
}

std::optional<SmartphoneDevice> smartphone_device_for_folder(SmartphoneDevices& source,
                                                             const std::vector<SmartphoneDevice>& roots,
                                                             const std::string& folder)
{
    if (folder.empty())
        return std::nullopt;
    // Matches a root itself; a folder further down goes on to the source, which looks through the
    // ancestors.
    for (const SmartphoneDevice& device : roots)
        if (device.root_folder_id == folder)
            return device;
    // The source can fail by an error Result or by throwing. Both are logged at debug level and
    // end in nullopt, so the caller cannot tell a failure from a folder with no device.
    try {
        auto found = source.device_for_folder(folder);
        if (found.ok())
            return *found;
        page_log()->debug("Contesto smartphone non disponibile per {}: {}", folder, found.error().message);
    } catch (const std::exception& e) {
        page_log()->debug("Contesto smartphone non disponibile per {}: {}", folder, e.what());
    }
    return std::nullopt;
}

} // namespace qv::pages::file_manager
