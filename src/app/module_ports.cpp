#include "app/module_ports.h"

#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <QCoreApplication>
#include <QDialog>
#include <QThread>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "channels/scan/scan_store.h"
#include "channels/thumbnails/thumbnail_downloader.h"
#include "exports/fuse/fuse_launch.h"
#include "exports/platform/mount_table.h"
#include "exports/rclone/rclone_mount.h"
#include "file_manager/index_access.h"
#include "pages/file_manager/dialogs/folder_pickers.h"
#include "shell/channel_scanner.h"
#include "shell/gui_job.h"
#include "storage/download_queue/download_queue_store.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_db.h"
#include "storage/index/upload_schema.h"

namespace qv::app {

namespace {

class FileManagerListingIndexes final : public shell::ListingIndexesPort
{
public:
    // The backend stops quietly at an index it cannot create; the next start tries again.
    Result<void> ensure_search_indexes(const std::filesystem::path& db_path) override
    {
        file_manager::ensure_search_indexes(db_path);
        file_manager::release_thread_connection(); // the maintenance thread ends with it
        return ok_result();
    }
};

/// The scans' index work: two threads, enough for one scan at a time and its counter repair.
struct ScanWorkers
{
    WorkerPool pool{2};
    WorkerPoolRunner runner{pool};
};

class ChannelScan final : public shell::ChannelScanPort
{
public:
    Result<void> available() override { return ok_result(); }

    Result<std::unique_ptr<shell::ChannelScanner>> make_scanner(const shell::ScanRequest& request) override
    {
        if (!m_workers)
            m_workers = std::make_shared<ScanWorkers>();
        shell::ChannelScanServices services;
        services.runner = std::shared_ptr<BlockingRunner>(m_workers, &m_workers->runner);
        services.open_store = [] {
            // The index and the identifier keys as the settings name them when the scan starts.
            return std::make_shared<channels::IndexScanStore>(
                storage::index::get_db_name(), storage::index::IdentifierKeys::current(), system_clock());
        };
        return std::unique_ptr<shell::ChannelScanner>(
            std::make_unique<shell::TelegramChannelScanner>(request, std::move(services)));
    }

private:
    std::shared_ptr<ScanWorkers> m_workers; // made with the first scan; a running scan keeps it alive
};

/// The persistent download queue and the upload tables for the start-up maintenance.
class Transfers final : public shell::TransfersPort
{
public:
    // The window asks from a timer on the GUI thread: the read goes to the worker pool.
    Result<bool> has_unfinished_download() override
    {
        auto read = [] () -> Result<bool> {
            const storage::download_queue::DownloadQueueStore store;
            QV_TRY(auto jobs, store.list_jobs(false, 1));
            return !jobs.empty();
        };
        if (QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread())
            return shell::run_off_gui_thread<Result<bool>>(read);
        return read();
    }

    Result<void> ensure_upload_schema(const std::filesystem::path& db_path) override
    {
        return storage::index::ensure_upload_schema(db_path);
    }
};

class FolderPicker final : public shell::FolderPickerPort
{
public:
    Result<std::optional<std::string>> pick_destination_folder(QWidget* parent, const QString& title) override
    {
        pages::file_manager::LazyFolderSelectionDialog dialog(parent, [] { return storage::index::get_db_name(); });
        dialog.setWindowTitle(title);
        if (dialog.exec() != QDialog::Accepted)
            return std::optional<std::string>();
        return dialog.get_selected_folder_id();
    }
};

/// The window's one batch after login: the whole index, the settings' cache, the result only logged. Its
/// index reads and conversions run on a small pool that the batch keeps alive until it ends.
class Thumbnails final : public shell::ThumbnailsPort
{
public:
    Result<void> schedule_missing_thumbnails(std::shared_ptr<mtproto::Client> client,
                                             std::shared_ptr<Loop> loop) override
    {
        if (!client || !loop)
            return Error{ErrorCode::unavailable, "client Telegram non disponibile"};
        if (!m_workers)
            m_workers = std::make_shared<ScanWorkers>();
        auto workers = m_workers;
        auto batch = [](std::shared_ptr<mtproto::Client> account,
                        std::shared_ptr<ScanWorkers> held) -> boost::asio::awaitable<void> {
            channels::ThumbnailServices services;
            services.runner = &held->runner;
            (void)co_await channels::download_missing_thumbnails(std::move(account), {}, {}, services);
        };
        boost::asio::co_spawn(
            loop->executor(), batch(std::move(client), std::move(workers)), [](std::exception_ptr failed) {
                if (!failed)
                    return;
                try {
                    std::rethrow_exception(failed);
                } catch (const std::exception& e) {
                    log::get("thumbnail_downloader")
                        ->debug("Caricamento thumbnail non completato: {}", e.what());
                }
            });
        return ok_result();
    }

private:
    std::shared_ptr<ScanWorkers> m_workers;
};

/// The FUSE mount of the drive and the rclone mount of the WebDAV share; each stops the other first.
class Mounts final : public shell::MountsPort
{
public:
    // A mount counts as up once a read through it answers: a started process, or a mount left by one that
    // died, may hold the mount point and answer nothing.
    Result<shell::StartOutcome> start_configured_fuse_process() override
    {
        const auto started = exports::fuse::start_configured_fuse_process();
        if (!started.ok)
            return shell::StartOutcome{false, started.message};
        return answered(started.message, exports::fuse::fuse_status().mount_point, "FUSE");
    }

    Result<shell::StartOutcome> start_configured_rclone_mount() override
    {
        const auto started = exports::fuse::start_rclone_mount_after_fuse();
        if (!started.ok)
            return shell::StartOutcome{false, started.message};
        return answered(started.message, exports::rclone::rclone_mount_status().mount_point, "rclone");
    }

private:
    static shell::StartOutcome
    answered(const std::string& message, const std::filesystem::path& point, const char* kind)
    {
        if (exports::platform::mount_answers_read(point, kMountReadBound))
            return shell::StartOutcome{true, message};
        return shell::StartOutcome{false,
                                   fmt::format("{}; il mount {} su {} non risponde a una lettura entro {} s",
                                               message,
                                               kind,
                                               point.string(),
                                               kMountReadBound.count() / 1000)};
    }

    static constexpr std::chrono::milliseconds kMountReadBound{30000};
};

} // namespace

std::shared_ptr<shell::MountsPort> mounts_port()
{
    return std::make_shared<Mounts>();
}

std::shared_ptr<shell::ThumbnailsPort> thumbnails_port()
{
    return std::make_shared<Thumbnails>();
}

std::shared_ptr<shell::ChannelScanPort> channel_scan_port()
{
    return std::make_shared<ChannelScan>();
}

std::shared_ptr<shell::FolderPickerPort> folder_picker_port()
{
    return std::make_shared<FolderPicker>();
}

std::shared_ptr<shell::TransfersPort> transfers_port()
{
    return std::make_shared<Transfers>();
}

std::shared_ptr<shell::ListingIndexesPort> listing_indexes_port()
{
    return std::make_shared<FileManagerListingIndexes>();
}

} // namespace qv::app
