/*
 * Provides a set of shell ports whose modules are absent: every method of the Null classes returns
 * module_unavailable_error with a module name and does nothing else. Callers therefore get an
 * ordinary failed Result to handle and need no null check on these ports. null_ports() gathers one
 * instance of each class, with the bots slot taken from bots_port() instead. The classes hold no
 * state, so calls may come in any order.
 */
#include "app/null_ports.h"

#include "app/bots_port.h"
#include "shell/header_ports.h"

namespace qv::app {

namespace {

using shell::module_unavailable_error;
using shell::StartOutcome;

class NullStreaming final : public shell::StreamingPort
{
public:
    Result<int> bind_port() override { return module_unavailable_error("streaming"); }

    Result<bool> current_process_uses_port(int) override { return module_unavailable_error("streaming"); }

    // The callback is never invoked; the refusal reaches the caller through the returned error
    // alone.
    Result<bool> ensure_server_port_available(QWidget*, int, const std::function<void(std::string)>&) override
    {
        return module_unavailable_error("streaming");
    }

    Result<std::unique_ptr<shell::ServerThreadHandle>> start_server_thread(QObject*) override
    {
        return module_unavailable_error("streaming");
    }

    // Neither pointer is stored, so this port does not prolong the life of the client or its loop.
    Result<void> set_shared_client(std::shared_ptr<mtproto::Client>, std::shared_ptr<Loop>) override
    {
        return module_unavailable_error("streaming");
    }

    Result<std::string> stream_link(const std::string&, const std::string&, bool) override
    {
        return module_unavailable_error("streaming");
    }
};

// The failure is in the Result itself, not a StartOutcome holding false, which is how the Mounts
// port reports a start that was tried and did not work.
class NullMounts final : public shell::MountsPort
{
public:
    Result<StartOutcome> start_configured_fuse_process() override
    {
        return module_unavailable_error("exports");
    }

    Result<StartOutcome> start_configured_rclone_mount() override
    {
        return module_unavailable_error("exports");
    }
};

class NullThumbnails final : public shell::ThumbnailsPort
{
public:
    Result<void> schedule_missing_thumbnails(std::shared_ptr<mtproto::Client>, std::shared_ptr<Loop>) override
    {
        return module_unavailable_error("channels");
    }
};

class NullTransfers final : public shell::TransfersPort
{
public:
    // An error rather than false: "no unfinished download" would be a claim that nothing here has
    // checked.
    Result<bool> has_unfinished_download() override { return module_unavailable_error("transfers"); }

    Result<void> ensure_upload_schema(const std::filesystem::path&) override
    {
        return module_unavailable_error("transfers");
    }
};

class NullListingIndexes final : public shell::ListingIndexesPort
{
public:
    // The path is ignored, so no database is opened or created.
    Result<void> ensure_search_indexes(const std::filesystem::path&) override
    {
        return module_unavailable_error("file_manager");
    }
};

// The module named in the error differs by method: login for the worker and the dialog,
// channel_list for loading channels.
class NullAccountFlows final : public shell::AccountFlowsPort
{
public:
    Result<void> start_worker(std::int64_t, const std::string&, const std::string&) override
    {
        return module_unavailable_error("login");
    }

    Result<void> show_login_dialog(const std::string&, const std::string&) override
    {
        return module_unavailable_error("login");
    }

    Result<void> load_channels() override { return module_unavailable_error("channel_list"); }
};

class NullChannelScan final : public shell::ChannelScanPort
{
public:
    // Fails just as make_scanner does, so a caller that asks first and one that goes straight to
    // the scanner get the same answer.
    Result<void> available() override { return module_unavailable_error("channels"); }

    Result<std::unique_ptr<shell::ChannelScanner>> make_scanner(const shell::ScanRequest&) override
    {
        return module_unavailable_error("channels");
    }
};

class NullFolderPicker final : public shell::FolderPickerPort
{
public:
    // An error, not an empty optional: the FolderPicker port uses the empty optional for a dialog
    // the user cancelled.
    Result<std::optional<std::string>> pick_destination_folder(QWidget*, const QString&) override
    {
        return module_unavailable_error("file_manager");
    }
};

} // namespace

shell::ShellPorts null_ports()
{
    shell::ShellPorts ports;
    ports.streaming = std::make_shared<NullStreaming>();
    ports.mounts = std::make_shared<NullMounts>();
    // Called without a Telegram factory, so the default null applies and only the parts of the
    // bots port that need no account backend can work.
    ports.bots = bots_port();
    ports.thumbnails = std::make_shared<NullThumbnails>();
    ports.transfers = std::make_shared<NullTransfers>();
    ports.listing_indexes = std::make_shared<NullListingIndexes>();
    ports.account = std::make_shared<NullAccountFlows>();
    ports.channel_scan = std::make_shared<NullChannelScan>();
    ports.folder_picker = std::make_shared<NullFolderPicker>();
    return ports;
}

} // namespace qv::app
