#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "ui/module_unavailable.h"

class QObject;
class QThread;
class QWidget;

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv::log {
class Logger;
} // namespace qv::log

/// What the shell needs of the subsystems that own the server, the mounts, the bots, the thumbnails, the
/// transfers and the File Manager's indexes. Each owner implements its port; the composition root (app/)
/// hands the window one of each. Until an owner is built the root passes a null port, whose every call
/// fails with module_unavailable(<module>): the caller logs that through its usual failure line, never as
/// done. Start-up maintenance is the exception: a step whose owner is absent is skipped with an info line.
namespace qv::streaming {
class BotPoolPort;

namespace http {
class Config;
} // namespace http
} // namespace qv::streaming

namespace qv::shell {

/// "modulo '<module>' non disponibile in questa build" (shared with the pages).
using ui::module_unavailable;
/// The null port's answer: kind unsupported with module_unavailable(<module>) as its text.
[[nodiscard]] Error module_unavailable_error(std::string_view module);
/// True for an answer of a null port (kind unsupported), false for any failure of a built owner.
[[nodiscard]] bool is_module_unavailable(const Error& error);
/// Thrown where a module not in this build was asked for a page (its text is module_unavailable's).
class ModuleUnavailable final : public std::runtime_error
{
public:
    explicit ModuleUnavailable(std::string_view module);
};

/// Logs a port call's failure as `prefix` followed by its text: an error line, or an info line when the
/// port's owner is not in this build (nothing failed, there was nothing to start or stop).
void log_port_failure(log::Logger& log, std::string_view prefix, const Error& error);
/// The same for a thrown failure: ModuleUnavailable is an info line.
void log_port_failure(log::Logger& log, std::string_view prefix, const std::exception& failure);

/// An (ok, message) answer of a service start.
struct StartOutcome
{
    bool ok = false;
    std::string message;
};

/// The running local HTTP server's thread.
class ServerThreadHandle
{
public:
    virtual ~ServerThreadHandle() = default;
    /// Returns only once the thread has ended: it stops the FUSE process and the rclone mount, closes the
    /// stream bot pool (at most 10 s) and cleans up the HTTP runner first.
    virtual void stop() = 0;

    /// The thread itself (its finished() and log lines); null where the handle has none.
    [[nodiscard]] virtual QThread* thread() { return nullptr; }
};

/// The streaming side. Thread: the GUI thread (the port guard may ask the user).
class StreamingPort
{
public:
    virtual ~StreamingPort() = default;
    /// The port the HTTP server listens on.
    [[nodiscard]] virtual Result<int> bind_port() = 0;
    [[nodiscard]] virtual Result<bool> current_process_uses_port(int port) = 0;
    /// True when no other process holds the port (it may ask to end the holders); `log` gets its notes.
    [[nodiscard]] virtual Result<bool>
    ensure_server_port_available(QWidget* parent, int port, const std::function<void(std::string)>& log) = 0;
    /// Starts the server thread (on the account's loop when it runs, else on a loop of its own).
    [[nodiscard]] virtual Result<std::unique_ptr<ServerThreadHandle>>
    start_server_thread(QObject* parent) = 0;
    /// Hands the account's client and loop to the stream routes.
    [[nodiscard]] virtual Result<void> set_shared_client(std::shared_ptr<mtproto::Client> client,
                                                         std::shared_ptr<Loop> loop) = 0;
    /// The stream link of an indexed file, its ids as the index stores them (message id "qvmulti:<token>":
    /// a multi-part group): under the public base, or with `prefer_local` under http://127.0.0.1:<bind
    /// port> for players on this machine.
    [[nodiscard]] virtual Result<std::string>
    stream_link(const std::string& message_id, const std::string& channel_id, bool prefer_local) = 0;
    /// The stream side's bot pool once the account handed its client over; null before (or in a build
    /// without the server), and downloads then go through the account alone.
    [[nodiscard]] virtual std::shared_ptr<streaming::BotPoolPort> stream_bot_pool() { return nullptr; }

    /// The account's client and its loop as the login handed them over; null before (or without the server).
    [[nodiscard]] virtual std::shared_ptr<mtproto::Client> shared_client() { return nullptr; }

    [[nodiscard]] virtual std::shared_ptr<Loop> shared_client_loop() { return nullptr; }
    /// Streams running now (0 in a build without the server). Thread: any.
    [[nodiscard]] virtual int active_streams() const { return 0; }

    /// The live addresses the server and every stream link use (the server page writes them); null in a
    /// build without the server.
    [[nodiscard]] virtual std::shared_ptr<streaming::http::Config> server_config() { return nullptr; }
};

/// The FUSE and rclone mounts. Thread: any (the autostart task calls it off the GUI thread).
class MountsPort
{
public:
    virtual ~MountsPort() = default;
    [[nodiscard]] virtual Result<StartOutcome> start_configured_fuse_process() = 0;
    [[nodiscard]] virtual Result<StartOutcome> start_configured_rclone_mount() = 0;
};

/// The end-user bot, the library bots and the bot database's notifications. Thread: any.
class BotsPort
{
public:
    virtual ~BotsPort() = default;
    /// ok with "started" or "already running"; not ok when its configuration is not valid.
    [[nodiscard]] virtual Result<StartOutcome> start_bot() = 0;
    /// Waits at most 5 s for the bot thread.
    [[nodiscard]] virtual Result<bool> stop_bot() = 0;
    [[nodiscard]] virtual Result<StartOutcome> start_library_bots_if_enabled() = 0;
    /// Waits at most 8 s for their thread.
    [[nodiscard]] virtual Result<bool> stop_library_bots() = 0;
    /// Unread administration notifications, of one kind or (nullopt) of every kind.
    [[nodiscard]] virtual Result<int> count_unread_admin_notifications(std::optional<std::string> kind) = 0;
    /// (sent, reason) of a text to a bot user's private chat, waiting at most `timeout_seconds` for the
    /// send (and up to 10 s more for the bot to start). Blocks: never on the GUI thread.
    [[nodiscard]] virtual Result<std::pair<bool, std::string>>
    send_text_status_safe(std::int64_t user_id, std::string text, double timeout_seconds);
    /// The same for a Markdown text, sent formatted. Blocks: never on the GUI thread.
    [[nodiscard]] virtual Result<std::pair<bool, std::string>>
    send_markdown_status_safe(std::int64_t user_id, std::string markdown, double timeout_seconds);
    /// The bot runtime's status: running, ready, username, bot_name, token_id, configured, session, state.
    [[nodiscard]] virtual Result<nlohmann::ordered_json> bot_runtime_status();
    /// Wakes the sender of the bot's outbox, starting the bot when it is stopped (waits up to 10 s for
    /// it). Blocks: never on the GUI thread.
    [[nodiscard]] virtual Result<void> deliver_outbox();

    // The library bots, for their page. Each call blocks (up to its bound): never on the GUI thread.
    /// True once at least one library bot is loaded (waits up to 15 s).
    [[nodiscard]] virtual Result<bool> start_library_bots();
    /// {running, generation, bots: [{bot_key, token_id, token_sig, label, username, display_name, running}]}.
    [[nodiscard]] virtual Result<nlohmann::ordered_json> library_bots_status();
    /// (sent, message) of one item delivered by a library bot to a user, with every check.
    [[nodiscard]] virtual Result<std::pair<bool, std::string>>
    send_item_safe(std::string bot_key, std::int64_t user_id, std::int64_t item_id, double timeout_seconds);
    /// {ok, message, details} of the repair of the bot's admin rights in the library's channels, through the
    /// logged-in account.
    [[nodiscard]] virtual Result<nlohmann::ordered_json>
    check_and_fix_library_admin(std::string library_id, std::string bot_key, double timeout_seconds);
    /// The autostart flag of the bots (BOT_AUTO_START or the plug-in's auto_start), and its writer.
    [[nodiscard]] virtual Result<bool> library_bots_autostart();
    [[nodiscard]] virtual Result<bool> set_library_bots_autostart(bool enabled);
};

/// Missing thumbnails of the index, fetched on the account's loop. Thread: the GUI thread.
class ThumbnailsPort
{
public:
    virtual ~ThumbnailsPort() = default;
    /// Submits one bounded batch to `loop` and returns without waiting for it.
    [[nodiscard]] virtual Result<void> schedule_missing_thumbnails(std::shared_ptr<mtproto::Client> client,
                                                                   std::shared_ptr<Loop> loop) = 0;
};

/// The persistent download queue and the upload tables. Thread: any.
class TransfersPort
{
public:
    virtual ~TransfersPort() = default;
    /// True when the queue holds a job that is neither done nor cancelled.
    [[nodiscard]] virtual Result<bool> has_unfinished_download() = 0;
    /// Creates or migrates the upload tables of the database (once per path and process).
    [[nodiscard]] virtual Result<void> ensure_upload_schema(const std::filesystem::path& db_path) = 0;
};

/// The file-manager backend's listing and search indexes. Thread: any.
class ListingIndexesPort
{
public:
    virtual ~ListingIndexesPort() = default;
    /// Creates the missing indexes; an error while creating them is rolled back inside and reported.
    [[nodiscard]] virtual Result<void> ensure_search_indexes(const std::filesystem::path& db_path) = 0;
};

/// The window's login and channel-list flows. Thread: the GUI thread.
class AccountFlowsPort
{
public:
    virtual ~AccountFlowsPort() = default;
    /// Starts the account worker for a saved login (or keeps the running one).
    [[nodiscard]] virtual Result<void>
    start_worker(std::int64_t api_id, const std::string& api_hash, const std::string& phone) = 0;
    [[nodiscard]] virtual Result<void> show_login_dialog(const std::string& prefill_api_id,
                                                         const std::string& prefill_api_hash) = 0;
    /// Reloads the header's channel list through the connected account.
    [[nodiscard]] virtual Result<void> load_channels() = 0;
};

/// One backup archive in the Drive backup folder.
struct DriveBackupItem
{
    std::string id;
    std::string name;
    std::int64_t size = 0;
    std::string modified_time; // Drive's modification time text, which sorts in time order
};

/// The Google Drive client of the backups. Thread: the thread that made it.
class DriveBackupManager
{
public:
    virtual ~DriveBackupManager() = default;
    /// Loads the token (refreshed when expired) or runs the installed-application consent in the browser.
    [[nodiscard]] virtual Result<void> authorize(const std::filesystem::path& credentials_json_path,
                                                 const std::filesystem::path& token_json_path,
                                                 bool show_browser) = 0;
    /// The folder's files not in the trash, newest first, at most `limit` (the folder is created when
    /// missing).
    [[nodiscard]] virtual Result<std::vector<DriveBackupItem>> list_backups(const std::string& folder_name,
                                                                            int limit) = 0;
    /// False for a client whose download reports no progress.
    [[nodiscard]] virtual bool reports_progress() const = 0;
    /// Downloads to `dest_path` (its folder created, the file overwritten); `progress` gets the percentage.
    [[nodiscard]] virtual Result<std::filesystem::path>
    download_file(const std::string& file_id,
                  const std::filesystem::path& dest_path,
                  const std::function<void(double percent)>& progress) = 0;
};

/// The backup restore and its Google Drive transport. Thread: the GUI thread; a Drive manager is made and
/// used on the restore's worker thread.
class BackupRestorePort
{
public:
    virtual ~BackupRestorePort() = default;
    [[nodiscard]] virtual bool restore_available() const = 0;
    [[nodiscard]] virtual bool drive_available() const = 0;
    /// Restores an archive into the data root (a ".enc" name is decrypted with `key`). When every file is in
    /// place it ends the process (exit code 0); it returns after a failure or a hand-over to its swap
    /// process, having reported neither.
    virtual void restore_from_zip_with_pinning(const std::filesystem::path& backup_path,
                                               const std::filesystem::path& root_dir,
                                               const std::string& key,
                                               bool is_frozen) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<DriveBackupManager>> make_drive_manager() = 0;
};

class ChannelScanPort;
class FolderPickerPort;
class SmartphonePort;

/// One of each; the composition root fills every slot.
struct ShellPorts
{
    std::shared_ptr<StreamingPort> streaming;
    std::shared_ptr<MountsPort> mounts;
    std::shared_ptr<BotsPort> bots;
    std::shared_ptr<ThumbnailsPort> thumbnails;
    std::shared_ptr<TransfersPort> transfers;
    std::shared_ptr<ListingIndexesPort> listing_indexes;
    std::shared_ptr<AccountFlowsPort> account;
    // The header's tools (shell/header_ports.h).
    std::shared_ptr<ChannelScanPort> channel_scan;
    std::shared_ptr<FolderPickerPort> folder_picker;
    std::shared_ptr<SmartphonePort> smartphone;
};

} // namespace qv::shell
