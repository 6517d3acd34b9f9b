/*
 * Builds the application's pages: each builder fills a services struct with callbacks and pools,
 * then hands it to the page it creates. The table at the end maps page names to closures over the
 * shared streaming, Telegram, event and bots ports, so no page exists until its closure is called
 * with a window context. Callbacks read the current account, index and settings when they are
 * invoked, so a page follows later changes. Calls bound for an account go through its loop with a
 * time bound, and database or file work gets worker pools. Pages and windows are held through
 * QPointer, because a callback may run after the widget is gone. A port that is null leaves its
 * callbacks unset or makes them report an error, and the page is still built.
 */
#include "app/page_factories.h"

#include <memory>
#include <stdexcept>

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVariant>

#include "app/account_switch_port.h"
#include "app/backup_restore.h"
#include "app/bot_api.h"
#include "app/server_page.h"
#include "app/smartphone_port.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"
#include "bot/admin/catalog_url.h"
#include "bot/admin/membership_check.h"
#include "bot/admin/outbox_sender.h"
#include "bot/admin/stars_balance.h"
#include "channels/copy/copy_index.h"
#include "channels/copy/copy_rules.h"
#include "file_manager/index_access.h"
#include "file_manager/organiser/media_rename_tech_tags.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_promotion.h"
#include "identities/bot_registry_records.h"
#include "identities/library_bot_registry.h"
#include "identities/profile_cache.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "launcher/autostart.h"
#include "pages/bot_users/bot_tab.h"
#include "pages/bot_users/bot_tree_editor.h"
#include "pages/bot_users/commands_widget.h"
#include "pages/bot_users/user_admin/user_admin_widget.h"
#include "pages/channel_backup/channels_backup_tab.h"
#include "pages/downloads/download_entry_points.h"
#include "pages/downloads/download_tab.h"
#include "pages/exports/fuse_tab.h"
#include "pages/exports/webdav_tab.h"
#include "pages/file_manager/delete_flows.h"
#include "pages/file_manager/dialogs/folder_pickers.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/open_items.h"
#include "pages/file_manager/send_flow.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/media_library/media_library_tab.h"
#include "pages/server/library_bots/library_bot_tab.h"
#include "pages/settings/backup/backup_tab.h"
#include "pages/settings/bot_fleet/bot_tokens_tab.h"
#include "pages/settings/settings_tab.h"
#include "pages/smartphone/address_book/address_book_source.h"
#include "pages/strm_manager/strm_manager_tab.h"
#include "pages/telegram_maintenance/telegram_system_tab.h"
#include "pages/trash/trash_manager_tab.h"
#include "pages/uploads/upload_tab.h"
#include "shell/application_entry.h"
#include "shell/channel_controls.h"
#include "shell/main_window.h"
#include "shell/ports.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/channel_monitor/channel_monitor_store.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "streaming/http/server_config.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/strm/stream_link.h"
#include "transfers/download/stream_pool_source.h"
#include "transfers/upload/upload_run_kit.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"

namespace qv::app {

namespace {

// The page reads on a small pool of its own: its pages and totals, never on the GUI thread.
constexpr std::size_t kFileManagerReaders = 2;
// Longest wait for a channel list read on an account's loop. The send flow, the upload choices,
// the Telegram backup page and the Telegram system page share it, so a change here alters how long
// each of them can hold its calling thread.
constexpr auto kSendChannelsBound = std::chrono::seconds(20);

/// The channels a send may go to: Saved Messages and the account's cached channels; the channels the
/// account runs, from its dialogs, while the cache holds none. By title without case.
mtproto::Task<std::vector<identities::ChannelEntry>>
send_channels(std::shared_ptr<WorkerPool> pool, std::shared_ptr<mtproto::Client> client, identities::ChannelCacheDb* cache)
{
    // The pool and the client are shared pointers taken by value, so the coroutine frame keeps
    // them alive even when the thread that submitted it has stopped waiting. The cache is a bare
    // pointer to the process-wide one.
    std::vector<identities::ChannelEntry> entries = co_await identities::get_channel_entries(*pool, *client, cache);
    // One entry or none counts as an empty cache, since Saved Messages alone says nothing about
    // channels. The live list is appended to what was found: one cached entry and three live ones
    // give four candidates for the filter below. With two or more cached entries the dialogs are
    // not read at all.
    if (entries.size() <= 1) {
        std::vector<identities::ChannelEntry> live = co_await identities::fetch_admin_channels(*client);
        entries.insert(entries.end(), live.begin(), live.end());
    }
    // Runs after the merge so that cached and live entries pass the same filter. Ids 0 and -5 are
    // dropped, 7 stays.
    std::erase_if(entries, [](const identities::ChannelEntry& e) { return e.channel_id <= 0; });
    // A stable sort keeps entries whose titles differ only in case in the order they arrived,
    // cached before live: "Beta", "alfa", "ALFA" become "alfa", "ALFA", "Beta".
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return text::to_lower(a.title) < text::to_lower(b.title);
    });
    co_return entries;
}

/// The index the copies are registered in, read when they are (on the copy's runner, never the GUI thread).
class PageCopyIndex final : public channels::copy::CopyIndex
{
public:
    // The source may be an empty function; registration then falls back to the current index.
    explicit PageCopyIndex(pages::file_manager::IndexSource index)
        : m_index(std::move(index))
    {}

    channels::copy::RegistrationOutcome register_copies(const std::vector<channels::copy::CopyRecord>& records) override
    {
        // Resolved anew for each registration, so copies go to the index that is current when they
        // are recorded, not to the one in use when the send was set up. Path and keys come from
        // the same reference and so belong together.
        const file_manager::IndexRef ref = m_index ? m_index() : file_manager::IndexRef::current();
        channels::copy::IndexCopyIndex index(ref.db_path, ref.keys, qv::system_clock());
        return index.register_copies(records);
    }

private:
    pages::file_manager::IndexSource m_index;
};

/// What the copy of a send holds while it runs.
struct SendCopyParts
{
    // Declaration order matters. The runner works on the pool and the scheduler on the runner, and
    // members are destroyed in reverse, so the scheduler goes first and the pool's reference last.
    // Moving the pool below the others would let go of it while they still refer to it.
    std::shared_ptr<WorkerPool> pool;
    std::shared_ptr<WorkerPoolRunner> runner;
    std::unique_ptr<identities::scheduler::AsyncBotRuntime> scheduler;
};

// Copies the index source, the pool and the account source out of the page's services, so it has
// to be called after those are set and before the services are moved into the page. The page
// pointer is still null at that moment; the callbacks share its holder and look inside it when
// they run.
pages::file_manager::SendFlowServices send_services(const pages::file_manager::PageServices& page_services,
                                                     const std::shared_ptr<QPointer<pages::file_manager::FileManagerTab>>& page)
{
    namespace fmp = pages::file_manager;
    fmp::SendFlowServices send;
    send.index = page_services.index;
    send.pool = page_services.pool;
    send.current_account = page_services.current_account;
    // Gives null until the page is stored in the holder and again once it is destroyed; a dialog
    // opened then has no parent. The callbacks below test the same pointer and do nothing, or
    // return an empty folder id, when it is null.
    send.parent = [page]() -> QWidget* { return page->data(); };
    send.current_folder = [page] { return *page ? (*page)->current_folder_id() : QString(); };
    send.reload_tree = [page] {
        if (*page)
            (*page)->rebuild_folder_tree();
    };
    send.reload_folder = [page] {
        if (*page)
            (*page)->reload_current_folder();
    };
    send.status = [page](const QString& line) {
        if (*page)
            (*page)->show_status_line(line);
    };
    // Blocks the calling thread until the loop has produced the list or the bound runs out, and a
    // timeout comes back as an error in the Result. The pool is captured by shared pointer, so the
    // read does not depend on the page still being there.
    send.channels = [pool = page_services.pool](const ui::CurrentAccount& account)
        -> Result<std::vector<identities::ChannelEntry>> {
        identities::ChannelCacheDb* cache = identities::process_channel_cache(); // opened here, off the loop
        return account.loop->submit(send_channels(pool, account.client, cache), kSendChannelsBound);
    };
    send.channel_title = [](const file_manager::IndexRef& index, const std::string& bare) {
        return identities::channel_title_from_cache(index.db_path, bare);
    };
    send.address_book = pages::smartphone::address_book_source(page_services.current_account);
    // Each call builds a fresh runner and scheduler on the page's pool, so two copies do not share
    // scheduler state through the kit. The index source is captured as a function and is not
    // evaluated here.
    send.copy_kit = [pool = page_services.pool, index = page_services.index](const ui::CurrentAccount& account,
                                                                            bool registering) {
        auto parts = std::make_shared<SendCopyParts>();
        parts->pool = pool;
        parts->runner = std::make_shared<WorkerPoolRunner>(*pool);
        parts->scheduler = std::make_unique<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(storage::bot_access::BotAccessDb()), *parts->runner);
        fmp::CopyKit kit;
        kit.services.client = account.client;
        // Without registering, the index stays null and the kit carries nothing to record the
        // copies in.
        if (registering)
            kit.services.index = std::make_shared<PageCopyIndex>(index);
        // The services take bare pointers to the scheduler and the runner. They stay valid because
        // the kit's keep member, set below, owns the parts; whoever uses the services has to hold
        // the kit, or that member, for the whole copy.
        kit.services.scheduler = parts->scheduler.get();
        kit.services.runner = parts->runner.get();
        kit.services.clock = &qv::system_clock();
        kit.runner = parts->runner;
        kit.keep = parts;
        return kit;
    };
    return send;
}

/// The window's open and download entry points: pages reach the Download page through the window's face.
std::shared_ptr<ui::DownloadEntryPoints> entry_points(const shell::PageContext& context,
                                                      const std::shared_ptr<shell::StreamingPort>& streaming)
{
    pages::downloads::EntryPointServices services;
    QPointer<QWidget> window(context.window);
    // PageAccess is looked up with dynamic_cast across the window's base classes, so a window that
    // does not implement it gives null, as does a window already destroyed. Callers have to expect
    // null.
    services.window = [window]() -> ui::PageAccess* { return dynamic_cast<ui::PageAccess*>(window.data()); };
    services.current_account = context.current_account;
    // The last argument of the port's call, true here, asks for the local link, as the rename
    // links below do; the file manager page passes false for the public one. A missing port
    // becomes an error in the Result.
    services.stream_link = [streaming](const std::string& message_id, const std::string& channel_id) -> Result<std::string> {
        if (!streaming)
            return shell::module_unavailable_error("streaming");
        return streaming->stream_link(message_id, channel_id, true);
    };
    return std::make_shared<pages::downloads::WindowDownloadEntryPoints>(std::move(services));
}

QWidget* make_download_page(const shell::PageContext& context, const std::shared_ptr<shell::StreamingPort>& streaming)
{
    pages::downloads::DownloadPageServices services;
    services.autostart = context.download_autostart;
    services.current_account = context.current_account;
    // Asked for when the page needs a pool, not while it is built, so a pool the streaming side
    // creates later is still found. The port returns a more general type: the cast gives null both
    // when there is no pool yet and when the pool is of another kind, and the page then gets no
    // bot pool. The wrapper takes shared ownership of the pool.
    services.bot_pool = [streaming]() -> std::shared_ptr<transfers::DownloadBotPool> {
        if (!streaming)
            return nullptr;
        auto pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(streaming->stream_bot_pool());
        if (!pool)
            return nullptr;
        return std::make_shared<transfers::StreamPoolSource>(std::move(pool));
    };
    return new pages::downloads::DownloadTab(std::move(services));
}

/// The renames' probe links: the streaming side's loopback links, recognised by its local base.
class StreamPortLinks final : public file_manager::organiser::StreamLinkPort
{
public:
    explicit StreamPortLinks(std::shared_ptr<shell::StreamingPort> streaming)
        : m_streaming(std::move(streaming))
    {}

    // Uses the port without a null check, so this class may only be created when there is a
    // streaming port, as the file manager builder does. A failed link becomes an empty string, and
    // the reason for the failure is lost here.
    [[nodiscard]] std::string local_link(std::string_view message_id, std::string_view channel_id) const override
    {
        auto link = m_streaming->stream_link(std::string(message_id), std::string(channel_id), true);
        return link.ok() ? *link : std::string();
    }

    /// Reads the server settings: called on the rename's worker thread only.
    [[nodiscard]] bool is_own_local_link(std::string_view url) const override
    {
        const auto base = qv::streaming::strm::LinkBases::from(
                              qv::streaming::http::Config(qv::streaming::http::Config::load_values()))
                              .local_base;
        // The slash closes the port number: with a base ending in ":80", a URL starting with the
        // same host and ":8080/" is not taken for a local one. An empty base is refused first,
        // because the prefix would shrink to "/" and match any path that starts with a slash.
        return !base.empty() && url.starts_with(base + "/");
    }

private:
    std::shared_ptr<shell::StreamingPort> m_streaming;
};

QWidget* make_file_manager_page(const shell::PageContext& context, const std::shared_ptr<shell::StreamingPort>& streaming)
{
    pages::file_manager::PageServices services;
    // Looked up on every call, so the page, the deletes and the sends built from this source
    // follow the index when the current one changes.
    services.index = [] {
        return file_manager::IndexRef::current();
    };
    // Set before the thumbnail callback, the delete services and the send services below, which
    // all copy this pointer; setting it later would hand them a null pool. Searches get a single
    // thread of their own, so a long one does not hold up folder reads.
    services.pool = std::make_shared<WorkerPool>(kFileManagerReaders);
    services.search_pool = std::make_shared<WorkerPool>(1);
    services.current_account = context.current_account;
    services.window_status = context.window_status;
    // Files open through the download entry points; phone backups are the smartphone import's folders.
    services.smartphone = index_smartphone_devices();
    services.smartphone_thumbnail_fetcher =
        [pool = services.pool](const ui::CurrentAccount& account,
                               const pages::file_manager::SmartphoneDevice& device,
                               const std::string& folder) {
            return smartphone_thumbnail_starter(account, pool, device.device_id, folder);
        };
    if (context.translations != nullptr)
        services.translations = *context.translations;
    services.downloads = entry_points(context, streaming);
    // Without a streaming port the link, the bases and the rename links all stay unset, and the
    // page is built without them.
    if (streaming) {
        // The page's links are the public ones (what is shown and written into STRM files).
        services.stream_link = [streaming](const std::string& message_id, const std::string& channel_id) {
            return streaming->stream_link(message_id, channel_id, false);
        };
        // Reads the server settings at each call, so a changed address shows up in the next link
        // without rebuilding the page.
        services.link_bases = [] {
            return qv::streaming::strm::LinkBases::from(
                qv::streaming::http::Config(qv::streaming::http::Config::load_values()));
        };
        services.rename_links = std::make_shared<const StreamPortLinks>(streaming);
    }
    // The delete entries reach the page they were chosen on through a pointer set once it exists.
    auto page = std::make_shared<QPointer<pages::file_manager::FileManagerTab>>();
    // Shares the page's index source and pool, so deletes look at the same database as the listing
    // and queue behind the same two readers.
    pages::file_manager::DeleteFlowServices deletes;
    deletes.index = services.index;
    deletes.pool = services.pool;
    deletes.current_account = context.current_account;
    deletes.parent = [page]() -> QWidget* { return page->data(); };
    deletes.refresh = [page] {
        if (*page)
            (*page)->reload_tree_and_content();
    };
    deletes.status = [page](const QString& line) {
        if (*page)
            (*page)->show_status_line(line);
    };
    auto flows = std::make_shared<pages::file_manager::DeleteFlows>(std::move(deletes));
    // Delete entries go in first, then the send entries, then the bot folders entry. A key used
    // twice keeps the later flow, so the order decides which one wins. All of them have to be
    // added before the services are moved into the page.
    for (auto& [key, flow] : pages::file_manager::DeleteFlows::menu_flows(flows))
        services.menu_flows[key] = std::move(flow);
    auto send = std::make_shared<pages::file_manager::SendFlow>(send_services(services, page));
    for (auto& [key, flow] : pages::file_manager::SendFlow::menu_flows(send))
        services.menu_flows[key] = std::move(flow);
    // "Cartelle del bot…" on one folder: the bot folder tree editor, that folder offered to add.
    services.menu_flows["bot_folders"] = [page, prompter = services.prompter](const std::vector<QStringList>& tuples) {
        // Runs for exactly one selected item whose first field is "folder": a single {"folder",
        // "12", "Film"} opens the editor with "12" and "Film", while two folders or one file do
        // nothing. QStringList::value gives an empty string for a missing position, so a short
        // tuple cannot read out of range.
        if (tuples.size() != 1 || tuples.front().value(0) != QLatin1String("folder"))
            return;
        // The prompter was captured while the services still held it, before the move below; a
        // null one is replaced by the standard Qt prompter.
        pages::bot_users::open_bot_tree_dialog(page->data(),
                                               prompter != nullptr ? *prompter : ui::qt_prompter(),
                                               tuples.front().value(1).toStdString(),
                                               tuples.front().value(2).toStdString());
    };
    // From here on the services are moved out and must not be read. The new page goes into the
    // shared holder right after, and only then do the callbacks of the delete and send flows find
    // it.
    auto* tab = new pages::file_manager::FileManagerTab(std::move(services));
    *page = tab;
    // The flows live as long as the page.
    QObject::connect(tab, &QObject::destroyed, [flows, send]() mutable {
        // The closure owns a reference to both flows and gives it up when the page is destroyed;
        // it is mutable because reset changes the captured pointers. Qt clears QPointers before it
        // emits destroyed, so a flow that is let go here already sees a null page.
        flows.reset();
        send.reset();
    });
    return tab;
}

/// A run's services in the product: the account's lane, the channel's bot lanes and their records.
class ProductRunParts final : public pages::uploads::UploadRunParts
{
public:
    ProductRunParts(transfers::upload::UploadKitOptions options,
                    transfers::upload::UploadAccount account,
                    const std::string& channel_id)
        : m_kit(std::move(options), std::move(account), channel_id)
    {}
    // The reference points into the kit, so it is valid only as long as this object lives.
    const transfers::upload::UploadRunServices& services() const override { return m_kit.services(); }
    void close(bool last_run) override { m_kit.close(last_run); }

private:
    transfers::upload::UploadRunKit m_kit;
};

} // namespace

// Unlike the send's list, this one is read synchronously, is not sorted, and trusts the cache as
// soon as a single row is left after the filter. A failed live read is thrown as runtime_error, so
// the caller has to catch it; an empty list means that nothing was found or that no account is
// connected.
std::vector<identities::ChannelEntry> upload_channel_choices(const ui::CurrentAccount& account,
                                                             std::int64_t user_id)
{
    auto* cache = identities::process_channel_cache();
    auto rows = cache != nullptr ? cache->rows(UserId{user_id}) : std::vector<identities::ChannelEntry>{};
    std::erase_if(rows, [](const identities::ChannelEntry& e) { return e.channel_id <= 0; });
    // Cached rows are returned even when the account is offline. With no rows and no client or
    // loop, the empty list is the answer and no error is raised.
    if (!rows.empty() || !account.client || !account.loop)
        return rows;
    // The client is a parameter and not a capture: a coroutine lambda reads its captures from the
    // lambda object, which dies when this function returns, while parameters are copied into the
    // frame. After a timeout the read may still be running, and it needs its own reference.
    auto live =
        [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<std::vector<identities::ChannelEntry>> {
        co_return co_await identities::fetch_admin_channels(*c);
    };
    auto fetched = account.loop->submit(live(account.client), kSendChannelsBound);
    if (!fetched.ok())
        throw std::runtime_error(fetched.error().message);
    return std::move(fetched).value();
}

namespace {

// Reading the session string is short work on the client's loop, so its wait is bounded more
// tightly than the channel lists.
constexpr auto kSessionReadBound = std::chrono::seconds(10);

QWidget* make_upload_page(const shell::PageContext& context, const std::shared_ptr<mtproto::ClientFactory>& telegram)
{
    pages::uploads::UploadPageServices services;
    services.db_path = storage::index::get_db_name();
    services.pool = std::make_shared<WorkerPool>(1);
    services.current_account = context.current_account;
    services.admin_channels = upload_channel_choices;
    // Called for each upload run. Failures are thrown as runtime_error and no null is returned, so
    // the caller needs a catch and no null check. The database path and the data root are read
    // here again, at the start of the run, apart from the path the page was given.
    services.run_parts = [telegram](const ui::CurrentAccount& account, const transfers::upload::UploadRunOptions& options)
        -> std::unique_ptr<pages::uploads::UploadRunParts> {
        if (!telegram)
            throw std::runtime_error("Telegram non disponibile");
        auto client = account.client;
        // The account's lane signs in on its own connection with the account's session.
        // The client goes into the coroutine's frame: the read may start after this wait gave up.
        auto read = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<std::string> { co_return c->session_string(); };
        auto session = account.loop->submit(read(client), kSessionReadBound);
        if (!session.ok())
            throw std::runtime_error(session.error().message);
        transfers::upload::UploadKitOptions kit;
        kit.factory = telegram;
        kit.data_root = storage::data_root();
        kit.db_path = storage::index::get_db_name();
        // Reuses the connected client's options, so the lane's own connection is set up like the
        // account's. The client is shared, but the loop goes in as a bare pointer and has to
        // outlive the run.
        transfers::upload::UploadAccount upload_account{client, account.loop.get(), *session, client->options()};
        return std::make_unique<ProductRunParts>(std::move(kit), std::move(upload_account), options.channel_id);
    };
    return new pages::uploads::UploadTab(std::move(services));
}

/// What the Bot Tokens tab's bot starts run with: a worker pool of the tab's own for their SQLite and file
/// work, the client factory for the settings bots, and the scheduler over bot_access.db.
struct BotFleetReads
{
    // The runner refers to the pool and the services hold the runner's address, so an instance has
    // to stay where it was built: hold it by shared pointer and do not copy it. The pool comes
    // first in order to be destroyed last.
    WorkerPool pool{1};
    WorkerPoolRunner runner{pool};
    identities::BotChannelServices services;
    std::shared_ptr<const identities::LibraryBotRegistry> library;

    explicit BotFleetReads(std::shared_ptr<mtproto::ClientFactory> telegram)
    {
        const storage::bot_access::BotAccessDb db;
        services.factory = std::move(telegram);
        services.clock = &qv::system_clock();
        services.runner = &runner;
        services.registry = std::make_shared<identities::AsyncBotAccess>(runner, db);
        // One library registry serves both the catalog below and the Bot Tokens tab, which
        // receives this same object.
        library = std::make_shared<identities::LibraryBotRegistry>(db, storage::media::MediaDb());
        services.catalog = std::make_shared<identities::MediaLibraryCatalog>(runner, library);
        services.scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(db), runner);
    }

    // A destructor's body runs before its members are destroyed, so the pool is stopped while the
    // services, the library and the runner still exist.
    ~BotFleetReads() { pool.stop(); }
};

/// The Settings page: the account's card and the inner tabs, Backup, Account and Bot Tokens filled here.
QWidget* make_settings_page(const shell::PageContext& context, const std::shared_ptr<mtproto::ClientFactory>& telegram)
{
    pages::settings::SettingsPageServices services;
    if (context.translations != nullptr)
        services.translations = *context.translations;
    services.current_account = context.current_account;
    // Turns the launcher's outcome into the page's own result type, so the page needs to know
    // nothing of the launcher.
    services.set_autostart = [](bool enabled) {
        const launcher::AutostartOutcome outcome =
            launcher::set_autostart(enabled, launcher::kAutostartAppName);
        return pages::settings::AutostartResult{outcome.ok, outcome.message};
    };
    QPointer<QWidget> host(context.window);
    pages::settings::BackupTabServices backup_services;
    // A restore object is created for every request, with a callback that restarts the
    // application. The callback collects the arguments when it runs, program name first, so the
    // new process starts with the command line of this one.
    backup_services.restore = [](const std::filesystem::path& archive,
                                 const std::filesystem::path& root,
                                 const std::string& key,
                                 bool is_frozen) {
        const auto backups = make_backup_restore([] {
            std::vector<std::string> argv;
            for (const QString& word : QCoreApplication::arguments())
                argv.push_back(word.toStdString());
            shell::restart_app(argv);
        });
        backups->restore_from_zip_with_pinning(archive, root, key, is_frozen);
    };
    services.tabs.set_factory(pages::settings::SettingsSlot::backup,
                              pages::settings::backup_tab_factory(std::move(backup_services)));
    pages::settings::AccountTabServices account;
    // Returns null when there is no client factory, so the account tab has to check the result
    // before it uses the login.
    account.make_login = [telegram](std::int64_t api_id,
                                    const QString& api_hash,
                                    const QString& phone) -> std::unique_ptr<pages::settings::SwitchLogin> {
        if (!telegram)
            return nullptr;
        return make_switch_login(telegram, api_id, api_hash, phone);
    };
    // Offered only when the host is the real main window; in any other window the callback stays
    // unset, which the tab can tell apart from a failed stop.
    if (qobject_cast<shell::MainWindow*>(host.data()) != nullptr)
        account.stop_client_worker = [host](int wait_ms) {
            auto* main = qobject_cast<shell::MainWindow*>(host.data());
            // A window that has gone away counts as stopped, because no worker is left to wait
            // for; otherwise the result is the window's own answer within the given milliseconds.
            return main == nullptr || main->stop_client_worker(wait_ms);
        };
    account.restart = [] {
        std::vector<std::string> argv;
        for (const QString& word : QCoreApplication::arguments())
            argv.push_back(word.toStdString());
        shell::restart_app(argv);
    };
    services.tabs.set_factory(pages::settings::SettingsSlot::account,
                              pages::settings::account_tab_factory(std::move(account)));
    services.tabs.set_factory(pages::settings::SettingsSlot::bot_tokens,
                              [telegram, host](pages::settings::SettingsTab& page) -> QWidget* {
                                  // Created when the tab is, not with the Settings page, so its
                                  // thread does not exist before then. The pointer handed over
                                  // next is an aliasing shared_ptr: it points at the services
                                  // member but counts references on the whole struct, which keeps
                                  // the pool and the runner behind those services alive too.
                                  auto reads = std::make_shared<BotFleetReads>(telegram);
                                  pages::settings::bot_fleet::BotFleetServices fleet;
                                  // The services live as long as the tab's last copy of this pointer.
                                  fleet.channels = std::shared_ptr<const identities::BotChannelServices>(
                                      reads, &reads->services);
                                  fleet.registry = reads->library;
                                  // Lets the window reload its channels at the tab's request. Does
                                  // nothing when the host is gone or is not the main window.
                                  fleet.reload_host_channels = [host] {
                                      if (auto* main = qobject_cast<shell::MainWindow*>(host.data()))
                                          main->channel_controls().load_channels();
                                  };
                                  return new pages::settings::bot_fleet::BotTokensTab(page, std::move(fleet));
                              });
    return new pages::settings::SettingsTab(context.window, std::move(services));
}

/// "Cestino": the trash over the current index, its reads and writes on a pool of its own, its Telegram
/// deletes with the connected account.
QWidget* make_trash_page(const shell::PageContext& context)
{
    pages::trash::TrashPageServices services;
    services.index = [] {
        return file_manager::IndexRef::current();
    };
    // A single thread runs the trash's reads and writes one after the other, so a listing queued
    // after a delete sees its result.
    services.pool = std::make_shared<WorkerPool>(1);
    services.current_account = context.current_account;
    services.channel_title = [](const file_manager::IndexRef& index, const std::string& bare) {
        return identities::channel_title_from_cache(index.db_path, bare);
    };
    return new pages::trash::TrashManagerTab(std::move(services));
}

/// "Gestione STRM": the mirrors of the data root, analysed and synchronised with the public links of the
/// server's settings over the current index; the folders are picked as the scan picks its destination.
QWidget* make_strm_manager_page(const std::shared_ptr<shell::StreamingPort>& streaming)
{
    pages::strm_manager::StrmManagerServices services;
    services.pool = std::make_shared<WorkerPool>(1);
    // Without a streaming port there are no options to give, so the callback stays unset. With
    // one, the link bases and the index path are read together on each call, and a run works with
    // the settings of the moment.
    if (streaming)
        services.options = [] {
            qv::streaming::strm::StrmFolderOptions options;
            options.bases = qv::streaming::strm::LinkBases::from(
                qv::streaming::http::Config(qv::streaming::http::Config::load_values()));
            options.db_path = file_manager::IndexRef::current().db_path;
            return options;
        };
    // A cancelled dialog gives nullopt; an accepted one passes on the dialog's own choice, which
    // can be empty as well. Callers cannot tell the two apart. The dialog asks for the database
    // path through a callback.
    services.pick_folder = [](QWidget* parent, const QString& title) -> std::optional<std::string> {
        pages::file_manager::LazyFolderSelectionDialog dialog(parent,
                                                              [] { return storage::index::get_db_name(); });
        dialog.setWindowTitle(title);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.get_selected_folder_id();
    };
    return new pages::strm_manager::StrmManagerTab(std::move(services));
}

/// "Telegram Backup": the account's channels (read on its loop), the backup bots of the settings, the
/// cursors of backend/channel_monitor.db and the index folder picker.
QWidget* make_channel_backup_page(const shell::PageContext& context,
                                  const std::shared_ptr<mtproto::ClientFactory>& telegram)
{
    namespace cb = pages::channel_backup;
    cb::ChannelBackupServices services;
    services.current_account = context.current_account;
    // Created before the channels callback, which captures it. Two threads let a channel read go
    // on beside one other job.
    services.pool = std::make_shared<WorkerPool>(2);
    services.channels = [pool = services.pool](const ui::CurrentAccount& account)
        -> Result<std::vector<identities::ChannelEntry>> {
        identities::ChannelCacheDb* cache = identities::process_channel_cache(); // opened here, off the loop
        return account.loop->submit(send_channels(pool, account.client, cache), kSendChannelsBound);
    };
    services.backup_tokens = [] { return channels::copy::backup_tokens(storage::settings::get_config()); };
    services.cursor_db = [] { return storage::channel_monitor::DB_PATH(); };
    // The run keeps its scheduler alive through the services' holder below.
    auto scheduler = std::make_shared<std::unique_ptr<identities::scheduler::AsyncBotRuntime>>();
    // Each call puts a new scheduler in the slot and destroys the previous one, while the returned
    // services carry just a bare pointer to it. A call therefore has to wait until the earlier run
    // has ended. The runner belongs to the caller and has to outlive the run as well.
    services.run_services = [telegram, scheduler](BlockingRunner& runner, bool registering) {
        channels::copy::BackupServices run;
        run.factory = telegram;
        run.tokens = channels::copy::backup_tokens(storage::settings::get_config());
        run.sessions_dir = channels::copy::backup_sessions_dir(storage::data_root());
        run.cursor_db = storage::channel_monitor::DB_PATH();
        // The index is set only for a registering run, with the path and the keys that are current
        // at the start. Otherwise it stays null.
        if (registering)
            run.index = std::make_shared<channels::copy::IndexCopyIndex>(
                storage::index::get_db_name(), storage::index::IdentifierKeys::current(), qv::system_clock());
        *scheduler = std::make_unique<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(storage::bot_access::BotAccessDb()), runner);
        run.scheduler = scheduler->get();
        run.clock = &qv::system_clock();
        return run;
    };
    services.pick_folder = [](QWidget* parent) -> std::optional<cb::FolderChoice> {
        pages::file_manager::LazyFolderSelectionDialog dialog(parent, [] { return storage::index::get_db_name(); });
        dialog.setWindowTitle(QStringLiteral("Cartella delle copie"));
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        // An accepted dialog may still hold no folder, and that is treated like a cancel.
        const auto id = dialog.get_selected_folder_id();
        if (!id)
            return std::nullopt;
        // The second field is the id again, as a QString: a choice of "42" gives {"42", "42"}.
        return cb::FolderChoice{*id, QString::fromStdString(*id)};
    };
    QPointer<QWidget> window(context.window);
    // Position 5 has to match the place of Bot Tokens among the Settings page's inner tabs. The
    // system page's link to the bots' rights uses the same number, so both change together when
    // the tabs are reordered.
    services.open_bot_tokens = [window] {
        if (auto* main = qobject_cast<shell::MainWindow*>(window.data()))
            main->navigate_to_tab("settings_tab", QVariant(5));
    };
    return new cb::ChannelsBackupTab(std::move(services));
}

/// "Telegram System": one channel's caption upkeep over the account's channels (read on its loop, as the
/// send reads them), the configured bots and the streaming side's live count.
QWidget* make_telegram_system_page(const shell::PageContext& context,
                                   const std::shared_ptr<shell::StreamingPort>& streaming,
                                   const std::shared_ptr<mtproto::ClientFactory>& telegram)
{
    namespace tm = pages::telegram_maintenance;
    tm::TelegramSystemServices services;
    services.index = [] {
        return file_manager::IndexRef::current();
    };
    services.pool = std::make_shared<WorkerPool>(2);
    services.current_account = context.current_account;
    services.channels = [pool = services.pool](const ui::CurrentAccount& account)
        -> Result<std::vector<identities::ChannelEntry>> {
        identities::ChannelCacheDb* cache = identities::process_channel_cache(); // opened here, off the loop
        return account.loop->submit(send_channels(pool, account.client, cache), kSendChannelsBound);
    };
    // Builds a new set of services on the runner passed in, which has to outlive them because they
    // keep its address. Registry and scheduler work over the same bot access database. No catalog
    // is set, unlike in the services of the Bot Tokens tab.
    services.bots = [telegram](BlockingRunner& runner) {
        const storage::bot_access::BotAccessDb access;
        identities::BotChannelServices bots;
        bots.factory = telegram;
        bots.clock = &qv::system_clock();
        bots.runner = &runner;
        bots.registry = std::make_shared<identities::AsyncBotAccess>(runner, access);
        bots.scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(access), runner);
        return bots;
    };
    // Left unset without a streaming port, so the page can tell "no count available" from a count
    // of zero.
    if (streaming)
        services.active_streams = [streaming] { return streaming->active_streams(); };
    QPointer<QWidget> window(context.window);
    // "Ispeziona Libreria" is sub-page 2 of the server page; the bots' rights live in Bot Tokens (settings 5).
    services.open_library = [window] {
        if (auto* main = qobject_cast<shell::MainWindow*>(window.data()))
            main->navigate_to_tab("server_tab", QVariant(2));
    };
    services.open_bot_rights = [window] {
        if (auto* main = qobject_cast<shell::MainWindow*>(window.data()))
            main->navigate_to_tab("settings_tab", QVariant(5));
    };
    return new tm::TelegramSystemTab(std::move(services));
}

} // namespace

/// The bots the users page scopes to: the registry, synchronised first (a failed sync only logged).
namespace {

Result<std::vector<pages::bot_users::user_admin::ScopeBot>> registry_scope_bots()
{
    // The sync runs first so that bots just added to the settings are in the list. Its failure
    // does not stop the read: the rows already registered are still returned. A failure of the
    // list itself, below, does reach the caller.
    if (auto synced = storage::bot::sync_bot_registry(identities::registry_candidates()); !synced.ok())
        log::get("bot.user_admin")->debug("sync registry bot fallita: {}", synced.error().message);
    QV_TRY(auto rows, storage::bot::list_registered_bots());
    std::vector<pages::bot_users::user_admin::ScopeBot> out;
    for (const auto& row : rows) {
        // A missing key and a value that is not a string, such as null, both become an empty
        // string, so one incomplete row does not fail the whole list.
        const auto text = [&row](const char* key) {
            const auto it = row.find(key);
            return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // Filled by position, and all the fields are strings: swapping two of them would still
        // compile and show, say, the label as the username.
        out.push_back(
            {text("bot_key"), text("bot_type"), text("label"), text("username"), text("token_hint")});
    }
    return out;
}

} // namespace

// The returned function can be called repeatedly and makes a new widget each time. The end-user
// bot's page and the library bots' page both use it, and the captured port stays alive as long as
// any copy of the function.
ui::UserAdminFactory user_admin_factory(std::shared_ptr<shell::BotsPort> bots)
{
    return [bots](QWidget* parent) -> QWidget* {
        pages::bot_users::user_admin::UserAdminServices services;
        services.prompter = &ui::qt_prompter();
        services.registered_bots = registry_scope_bots;
        // Wakes the sender first and then waits for the entries of the batch; the other way round
        // the wait could run with nobody sending. The pair is success and message, the message
        // carrying the reason on failure.
        services.deliver_batch = [bots](std::int64_t batch) {
            if (!bots)
                return std::pair<bool, std::string>{false, "Client Telegram non disponibile"};
            if (auto woken = bots->deliver_outbox(); !woken.ok())
                return std::pair<bool, std::string>{false, woken.error().message};
            // Batch 0 stands for no particular batch: waking the sender is enough, and success is
            // reported without waiting for any delivery.
            if (batch == 0)
                return std::pair<bool, std::string>{true, std::string()};
            // Holds the calling thread for up to 30 seconds. An error in the wait becomes a failed
            // pair, and entries that were read are summed up by outbox_delivery.
            auto entries = bot::admin::wait_outbox_batch(batch, std::chrono::seconds(30));
            return entries.ok() ? bot::admin::outbox_delivery(entries.value())
                                : std::pair<bool, std::string>{false, entries.error().message};
        };
        services.cash.stars_refresh = [](const std::filesystem::path& config) {
            return bot::admin::refresh_stars_snapshot(config, bot_api_config());
        };
        return new pages::bot_users::user_admin::UserAdminWidget(std::move(services), parent);
    };
}

namespace {

/// "Bot Librerie" (sub-page 3 of the Server page): the library bots' runtime through the bots port, whose
/// calls block (the page makes them on its workers), and the bot users' administration as its "Utenti".
std::function<QWidget*(QWidget*)> library_bot_page_factory(std::shared_ptr<shell::BotsPort> bots)
{
    return [bots](QWidget* server) -> QWidget* {
        namespace lb = pages::server::library_bots;
        lb::LibraryBotTabServices services;
        services.prompter = &ui::qt_prompter();
        services.users_page = user_admin_factory(bots);
        // Either the runtime calls or the error text is set, never both, so the page can show why
        // its controls have nothing to act on. Each call captures the port by shared pointer,
        // which keeps it alive while a worker is still inside it.
        if (bots) {
            lb::LibraryBotRuntimeCalls calls;
            calls.start = [bots] {
                return bots->start_library_bots();
            };
            calls.stop = [bots] {
                return bots->stop_library_bots();
            };
            calls.status = [bots] {
                return bots->library_bots_status();
            };
            calls.send_item =
                [bots](const std::string& key, std::int64_t user, std::int64_t item, double wait) {
                    return bots->send_item_safe(key, user, item, wait);
                };
            calls.check_admin = [bots](const std::string& library, const std::string& key, double wait) {
                return bots->check_and_fix_library_admin(library, key, wait);
            };
            services.runtime = std::move(calls);
            services.autostart = [bots] {
                return bots->library_bots_autostart();
            };
            services.set_autostart = [bots](bool enabled) {
                return bots->set_library_bots_autostart(enabled);
            };
        } else {
            services.runtime_error = "porta bot non disponibile";
        }
        return new lb::LibraryBotTab(std::move(services), server);
    };
}

/// "Bot": the end-user bot through the window's bots port (its calls block: the page runs them on its own
/// thread), its configuration editor and its folder tree.
QWidget* make_bot_page(const shell::PageContext& context,
                       std::shared_ptr<shell::BotsPort> bots,
                       std::shared_ptr<mtproto::ClientFactory> telegram)
{
    pages::bot_users::BotTabServices services;
    services.prompter = &ui::qt_prompter();
    if (bots) {
        // The port answers with a JSON object, and a key it leaves out reads as false. The two
        // texts are copied only when they really are strings, since converting a null would throw;
        // otherwise the state keeps its default.
        services.status = [bots]() -> Result<pages::bot_users::BotRuntimeState> {
            QV_TRY(auto status, bots->bot_runtime_status());
            pages::bot_users::BotRuntimeState state;
            state.running = status.value("running", false);
            state.ready = status.value("ready", false);
            state.configured = status.value("configured", false);
            const auto username = status.find("username");
            if (username != status.end() && username->is_string())
                state.username = username->get<std::string>();
            const auto phase = status.find("state");
            if (phase != status.end() && phase->is_string())
                state.state = phase->get<std::string>();
            return state;
        };
        // Start can fail in two ways: the port call itself, passed on by QV_TRY, or an outcome
        // that refuses the start, turned here into an error with its message. The page thus has a
        // single failure path, and a success carries the message to show.
        services.start_bot = [bots]() -> Result<std::string> {
            QV_TRY(auto outcome, bots->start_bot());
            if (!outcome.ok)
                return Error(ErrorCode::invalid_argument, outcome.message);
            return outcome.message;
        };
        services.stop_bot = [bots] {
            return bots->stop_bot();
        };
    }
    services.config.catalog_test = [](const std::string& url) {
        const auto tested = bot::admin::test_catalog_url(url);
        return pages::bot_users::CheckOutcome{tested.ok, tested.message};
    };
    // The channel check runs through the account connected at the save, on its loop.
    services.config.membership = [current = context.current_account,
                                  telegram]() -> pages::bot_users::MembershipCheck {
        // Works in two steps. This outer call picks the account at the moment of saving and
        // returns an empty check when none is usable, so the caller has to test the result before
        // calling it. The check it returns keeps its own copy of the account, and a later switch
        // does not affect a check in progress.
        const auto account = ui::usable_account(current);
        if (!account)
            return {};
        return [account = *account, telegram](const std::string& token,
                                              const std::vector<std::string>& channels,
                                              const pages::bot_users::MembershipProgress& progress) {
            // A separate pool and scheduler for this one check. The promotion callback holds a
            // reference, so they last as long as that callback can still be called.
            auto reads = std::make_shared<BotFleetReads>(telegram);
            bot::admin::PromoteChannels promote =
                [reads, token, client = account.client](std::vector<identities::ChannelRecord> rows,
                                                        identities::PromotionOptions options) {
                    // The token goes in as a list of one, so just the bot being configured is
                    // promoted. The bare client pointer is valid for the call because the closure
                    // holds the shared one.
                    return identities::promote_bots_to_channel_admins(
                        reads->services, {token}, std::move(rows), client.get(), std::move(options));
                };
            const auto checked = bot::admin::run_membership_check(
                account.loop, account.client != nullptr, token, channels, std::move(promote), progress);
            return pages::bot_users::CheckOutcome{checked.ok, checked.message};
        };
    };
    services.users_section = user_admin_factory(bots);
    // "Comandi": the command table editor over the plug-in's commands.json, with the registry's bots.
    services.commands_section = [](QWidget* parent) -> QWidget* {
        pages::bot_users::CommandsWidgetServices commands;
        commands.prompter = &ui::qt_prompter();
        // The same sync and read as registry_scope_bots, giving the command editor's own row type
        // and logging under "bot". The fields are again filled by position.
        commands.registered_bots = []() -> Result<std::vector<pages::bot_users::RegisteredBot>> {
            if (auto synced = storage::bot::sync_bot_registry(identities::registry_candidates());
                !synced.ok())
                log::get("bot")->debug("sync registry bot fallita: {}", synced.error().message);
            QV_TRY(auto rows, storage::bot::list_registered_bots());
            std::vector<pages::bot_users::RegisteredBot> registered;
            for (const auto& row : rows) {
                const auto text = [&row](const char* key) {
                    const auto it = row.find(key);
                    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
                };
                registered.push_back(
                    {text("bot_key"), text("bot_type"), text("label"), text("username"), text("token_hint")});
            }
            return registered;
        };
        return new pages::bot_users::CommandsWidget(std::move(commands), parent);
    };
    return new pages::bot_users::BotTab(std::move(services), context.window);
}

} // namespace

// Makes no page itself: it captures the ports by value in each closure, so they live as long as
// the returned table. A null port is accepted here and dealt with by the builders. The keys are
// the names that navigate_to_tab is given elsewhere, such as "settings_tab" and "server_tab", so a
// rename has to be made in both places.
shell::PageFactories page_factories(std::shared_ptr<shell::StreamingPort> streaming,
                                    std::shared_ptr<mtproto::ClientFactory> telegram,
                                    std::shared_ptr<shell::StreamEventEmitter> events,
                                    std::shared_ptr<shell::BotsPort> bots)
{
    // Page attribute -> the module that holds the page. Each line becomes a real factory when its page lands.
    return {
        {"file_manager_tab",
         [streaming](const shell::PageContext& context) {
             return make_file_manager_page(context, streaming);
         }},
        {"server_tab",
         [streaming, events, telegram, bots](const shell::PageContext& context) {
             std::map<QString, std::function<QWidget*(QWidget*)>> more;
             // Passes the library bots page to the server page as an extra sub-page under this
             // key; the server page calls the function with itself as the parent. The map is built
             // anew for each server page and moved into it.
             more[QStringLiteral("library_bot_tab")] = library_bot_page_factory(bots);
             return make_server_page(
                 context, streaming, events, entry_points(context, streaming), telegram, std::move(more));
         }},
        {"telegram_backup_tab",
         [telegram](const shell::PageContext& context) {
             return make_channel_backup_page(context, telegram);
         }},
        {"telegram_system_tab",
         [streaming, telegram](const shell::PageContext& context) {
             return make_telegram_system_page(context, streaming, telegram);
         }},
        {"bot_tab",
         [bots, telegram](const shell::PageContext& context) {
             return make_bot_page(context, bots, telegram);
         }},
        {"download_tab",
         [streaming](const shell::PageContext& context) {
             return make_download_page(context, streaming);
         }},
        {"upload_tab",
         [telegram](const shell::PageContext& context) {
             return make_upload_page(context, telegram);
         }},
        {"strm_manager_tab",
         [streaming](const shell::PageContext&) {
             // The window context goes unused: this page takes its folders and settings from the
             // data root and the current index, and needs no account.
             return make_strm_manager_page(streaming);
         }},
        {"trash_tab", make_trash_page},
        {"settings_tab",
         [telegram](const shell::PageContext& context) {
             return make_settings_page(context, telegram);
         }},
    };
}

} // namespace qv::app
