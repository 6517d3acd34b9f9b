#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QVariant>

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

/// A page whose scrolling is its own: the window does not wrap it in a scroll area.
inline constexpr char kNoOuterScrollProperty[] = "quiverly_no_outer_scroll";

/// A page that runs work in its own threads (a worker or a scan); the idle preloader waits for it.
class PageWork
{
public:
    virtual ~PageWork() = default;
    [[nodiscard]] virtual bool has_running_work() const = 0;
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

} // namespace qv::ui
