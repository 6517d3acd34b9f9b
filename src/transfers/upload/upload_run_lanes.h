#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/client.h"
#include "transfers/upload/upload_run.h"

namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

// The lanes an upload run drives in the product: the account's SyncUploader and the channel's
// BotUploadBackend, behind UploadLane.
namespace qv::transfers::upload {

struct RealLaneServices
{
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::string session_string;           // the account's, for the main lane's own connection
    mtproto::ClientOptions client_options; // the account's API pair and device
    Clock* clock = nullptr;
    BlockingRunner* runner = nullptr; // must outlive the lanes
    const UploadTunables* tunables = nullptr;
    std::filesystem::path data_root;
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr; // bot leases; must outlive the lanes
    /// The account's landed-message check for the bot lane (blocking); may be empty.
    std::function<std::optional<LandedMessage>(const LandedLookup&)> landed;
    std::optional<std::vector<std::string>> clock_check_urls;
};

[[nodiscard]] LaneFactory main_lane_factory(RealLaneServices services);
[[nodiscard]] LaneFactory bot_lane_factory(RealLaneServices services);

} // namespace qv::transfers::upload
