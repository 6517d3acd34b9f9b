#pragma once

#include <memory>

#include "shell/header_ports.h"
#include "shell/ports.h"

namespace qv::app {

/// The file manager's listing and search indexes for the start-up maintenance.
[[nodiscard]] std::shared_ptr<shell::ListingIndexesPort> listing_indexes_port();

/// The persistent download queue and the upload tables of the index for the start-up maintenance.
[[nodiscard]] std::shared_ptr<shell::TransfersPort> transfers_port();

/// The channel scanner over the index of the settings, with a worker pool of its own for the index work.
[[nodiscard]] std::shared_ptr<shell::ChannelScanPort> channel_scan_port();

/// The thumbnail cache filler's batch after login, on the account's loop.
[[nodiscard]] std::shared_ptr<shell::ThumbnailsPort> thumbnails_port();

/// The rclone mount of the WebDAV share for the mount autostart (FUSE stays unavailable).
[[nodiscard]] std::shared_ptr<shell::MountsPort> mounts_port();

/// The scan's destination picker over the index of the settings.
[[nodiscard]] std::shared_ptr<shell::FolderPickerPort> folder_picker_port();

/// The phone backup import's coordinator and page over the index of the settings (app/smartphone_port.cpp);
/// the address book stays unavailable.
[[nodiscard]] std::shared_ptr<shell::SmartphonePort> smartphone_port();

} // namespace qv::app
