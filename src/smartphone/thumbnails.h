#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/thumbnails/thumbnail_downloader.h"
#include "mtproto/client.h"

// Thumbnails of the phones whose switch is on: the bounded thumbnail batch again and again over the
// phones' folders, each batch starting below the row where the previous one stopped, until every
// candidate was tried. A coroutine on the account's loop that yields to it between batches.
namespace qv::smartphone {

struct SmartphoneThumbnailRequest
{
    std::vector<std::string> device_ids;      // empty: every device
    std::vector<std::string> root_folder_ids; // empty: the device root folders
    std::filesystem::path db_path;            // empty: the index of the settings
    std::optional<std::int64_t> limit;        // the batch size: 100 when none, clamped to 1..500
};

struct SmartphoneThumbnailResult
{
    std::int64_t downloaded = 0;
    std::int64_t skipped = 0;
    std::int64_t scanned = 0;
    std::int64_t attempted = 0;
    std::int64_t batches = 0;
    std::string cache_path;
    std::string status = "done"; // "no_enabled_devices" when no batch ran
    bool exhausted = false;

    /// Only downloaded, skipped and status when no batch ran.
    [[nodiscard]] nlohmann::json to_json() const;
};

/// One batch, as channels::download_missing_thumbnails runs it (tests hand a fake one).
using ThumbnailBatch = std::function<mtproto::Task<channels::ThumbnailResult>(
    std::shared_ptr<mtproto::Client>, channels::ThumbnailRequest, channels::ThumbnailProgress)>;

/// The batch size of a request: 100 when none, clamped to 1..500.
[[nodiscard]] std::int64_t smartphone_thumbnail_batch_size(std::optional<std::int64_t> limit);

/// `services.runner` is required (the device list and the batches' blocking steps run there).
mtproto::Task<SmartphoneThumbnailResult>
download_smartphone_thumbnails(std::shared_ptr<mtproto::Client> client,
                               SmartphoneThumbnailRequest request,
                               channels::ThumbnailProgress progress,
                               channels::ThumbnailServices services,
                               ThumbnailBatch batch = {});

} // namespace qv::smartphone
