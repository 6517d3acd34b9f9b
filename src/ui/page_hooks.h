#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QVariant>

class QWidget;

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

/// The optional faces of a page that the main window looks for (by dynamic_cast) besides ThemeAware.
/// A page implements only those it needs. Thread: the GUI thread only.
namespace qv::ui {

/// The connected account as the window hands it to its pages: the user's client and the loop it runs on.
struct CurrentAccount
{
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
};

/// Asked each time a page needs the account: none while no account is connected. GUI thread only.
using CurrentAccountSource = std::function<std::optional<CurrentAccount>()>;

/// What the window's status line shows: whether the account is connected, the header's channel (empty:
/// none chosen) and the time of that channel's last scan in this session (empty: none yet). GUI thread only.
struct WindowStatusLine
{
    bool connected = false;
    std::string channel;
    std::string last_scan;
};

using WindowStatusSource = std::function<WindowStatusLine()>;

/// The source's account when it has both its client and its loop; none otherwise (or without a source).
[[nodiscard]] inline std::optional<CurrentAccount> usable_account(const CurrentAccountSource& source)
{
    auto live = source ? source() : std::nullopt;
    if (live && (!live->client || !live->loop))
        return std::nullopt;
    return live;
}

/// A page whose scrolling is its own: the window does not wrap it in a scroll area.
inline constexpr char kNoOuterScrollProperty[] = "quiverly_no_outer_scroll";

/// A page that runs work in its own threads (a worker or a scan); the idle preloader waits for it.
class PageWork
{
public:
    virtual ~PageWork() = default;
    [[nodiscard]] virtual bool has_running_work() const = 0;
};

/// A page whose downloads run in this process; the closing dialog names them before they stop.
class RunningDownloads
{
public:
    virtual ~RunningDownloads() = default;
    [[nodiscard]] virtual int running_download_count() const = 0;
};

/// A heavy page that prepares its inner parts one small step at a time while the user is idle.
class IdlePreloadSteps
{
public:
    virtual ~IdlePreloadSteps() = default;
    /// False when nothing is left to prepare.
    [[nodiscard]] virtual bool has_idle_preload_work() const = 0;
    /// Prepares one piece; false when everything was already done.
    virtual bool preload_idle_step() = 0;
};

/// A window that shows the bot's unread notices on a badge; a page that changed them asks it to look again.
class BotBadges
{
public:
    virtual ~BotBadges() = default;
    /// Rereads the counts off the GUI thread and redraws the badge.
    virtual void refresh_bot_badges() = 0;
};

/// Builds the bot users' administration page inside `parent` (the library bots' tab "Utenti" takes it
/// from the composition root); a construction failure throws, with its text.
using UserAdminFactory = std::function<QWidget*(QWidget* parent)>;

/// A page with sub-pages chosen by a key: an integer position or a text the page understands.
class SubPageSelection
{
public:
    virtual ~SubPageSelection() = default;
    virtual void select_subtab(const QVariant& key) = 0;
};

/// The File Manager page's first load, which it otherwise schedules itself.
class InitialLoad
{
public:
    virtual ~InitialLoad() = default;
    virtual void start_initial_load(bool force = false) = 0;
};

/// A page that keeps work on the account, told on every connection: after a re-login the client and the
/// loop are new, and the old loop has stopped.
class AccountConnected
{
public:
    virtual ~AccountConnected() = default;
    virtual void account_connected() = 0;
};

/// The Settings page's account profile.
class ProfileRefresh
{
public:
    virtual ~ProfileRefresh() = default;
    virtual void load_user_info() = 0;
};

/// The Settings page's bot tokens tab: its channel table from the channel cache, without a live read.
class BotChannelsRefresh
{
public:
    virtual ~BotChannelsRefresh() = default;
    virtual void refresh_bot_channels_from_cache() = 0;
};

/// The File Manager page's folder tree and listing, reloaded after a scan or an import changed the index.
class FolderReload
{
public:
    virtual ~FolderReload() = default;
    [[nodiscard]] virtual bool has_current_folder() const = 0;
    virtual void rebuild_folder_tree() = 0;
    virtual void reload_current_folder() = 0;
};

/// The main window's page switch as a page asks for it, by the page's attribute name ("trash_tab"). A page
/// the window does not hold is not opened and nothing is said.
class TabNavigation
{
public:
    virtual ~TabNavigation() = default;
    virtual void open_main_tab(const std::string& attr) = 0;
};

/// The File Manager page's side of the smartphone import.
class SmartphoneImportHooks
{
public:
    virtual ~SmartphoneImportHooks() = default;
    virtual void refresh_smartphone_imports() = 0;
    virtual void resume_smartphone_thumbnail_cache() = 0;
};

/// A stored record as the pages hand it to the download side: ("file", message id, channel id, file name).
struct DownloadItem
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
};

/// Opening and downloading stored files from any page: video and audio by stream link in a player, any
/// other file downloaded and opened, files and folder trees queued on the Download page after one question
/// about the bots. Each shows its own boxes and never throws.
class DownloadEntryPoints
{
public:
    virtual ~DownloadEntryPoints() = default;
    virtual void open_file(const DownloadItem& item, double start_seconds = 0.0) = 0;
    /// The chosen path, none when cancelled or failed.
    virtual std::optional<std::string> download_file_to_destination(const DownloadItem& item) = 0;
    /// The destinations queued (empty when cancelled or failed).
    virtual std::vector<std::string> queue_files_to_destination_folder(const std::vector<DownloadItem>& items,
                                                                       const std::string& dest_folder) = 0;
    virtual void download_folders(const std::vector<std::string>& folder_ids) = 0;
};

/// The library management page's operations as other pages reach them (the library inspector): through the
/// server page, which builds the page silently when it was never opened. Each shows its own boxes.
class MediaLibraryHooks
{
public:
    virtual ~MediaLibraryHooks() = default;
    /// The library dialog, the creation, and the offer of an immediate scan.
    virtual void add_library() = 0;
    /// A full scan of the library, or a metadata refresh; refused with a box while a scan runs.
    virtual void start_scan(std::int64_t library_id, bool refresh_metadata) = 0;
    /// Asks for an automatic backup of the media database for `reason` (always with `force`).
    virtual void schedule_auto_backup(const QString& reason, bool force) = 0;
    /// `listener` runs on the GUI thread after each change of the catalogue (a scan, an edit, a removal).
    virtual void on_catalogue_changed(std::function<void()> listener) = 0;
};

/// The main window's pages as the download side reaches them, never by widget names.
class PageAccess
{
public:
    virtual ~PageAccess() = default;
    /// The page of that attribute, built silently (the current page stays) when it is still lazy; null
    /// when there is none.
    virtual QWidget* ensure_page_loaded(const std::string& attr) = 0;
    /// Selects the page's tab.
    virtual void show_page(const std::string& attr) = 0;
};

} // namespace qv::ui
