#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

// What the page hands a double-clicked file to, and where it learns which folders are a phone's backup.
// Both are faces the composition root fills; their defaults stand for a build without those parts.
namespace qv::pages::file_manager {

/// A file row as the file handler takes it: a multi-part set is ("qvmulti:<token>", "qvmulti").
struct OpenRequest
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;

    bool operator==(const OpenRequest&) const = default;
};

/// Opens a file: streamed to a player, or downloaded and opened. Called on the GUI thread; the work it
/// starts runs elsewhere. An error is shown in the "Errore" box.
class FileOpener
{
public:
    virtual ~FileOpener() = default;
    [[nodiscard]] virtual Result<void> open_file(const OpenRequest& request) = 0;
};

/// The opener of a build without the file handler: every file says its module is missing.
[[nodiscard]] std::shared_ptr<FileOpener> unavailable_file_opener();

/// A phone whose imported media lie below `root_folder_id`.
struct SmartphoneDevice
{
    std::string device_id;
    std::string device_name;
    std::string root_folder_id;
    bool cache_enabled = true;

    bool operator==(const SmartphoneDevice&) const = default;
};

/// The smartphone import's records. Blocking (small tables): the page calls it on its pool.
class SmartphoneDevices
{
public:
    virtual ~SmartphoneDevices() = default;
    /// Every device, sorted by name; empty when the import's tables do not exist.
    [[nodiscard]] virtual Result<std::vector<SmartphoneDevice>> list_devices() = 0;
    /// The device whose root is the folder or its nearest ancestor (at most 200 levels up), or none.
    [[nodiscard]] virtual Result<std::optional<SmartphoneDevice>>
    device_for_folder(const std::string& folder) = 0;
    /// Stores the device's "Cache immagini" switch; the updated record.
    [[nodiscard]] virtual Result<SmartphoneDevice> set_cache_enabled(const std::string& device_id,
                                                                     bool enabled) = 0;
};

/// The source of a build without the smartphone import: no device, so no folder is a backup.
[[nodiscard]] std::shared_ptr<SmartphoneDevices> no_smartphone_devices();

/// The nearest device of `folder` among the known roots, else the source's answer; none when either
/// fails (a failed lookup counts as a folder outside every backup).
[[nodiscard]] std::optional<SmartphoneDevice> smartphone_device_for_folder(
    SmartphoneDevices& source, const std::vector<SmartphoneDevice>& roots, const std::string& folder);

} // namespace qv::pages::file_manager
