/*
 * Assembles the application's server page: it fills one services structure with callbacks and
 * sub-page factories, then hands it to the tab it creates. The factories capture shared pointers,
 * guarded window pointers and the account source, so they can run later, when a sub-page is first
 * needed. The library page and the tab are tied through a shared listener list that is filled in
 * after the tab exists, so the order of steps in the page maker matters. Index path and account
 * are looked up when an operation runs. Helper objects that own threads are kept alive by the
 * callbacks using them.
 */
#include "app/server_page.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QVariant>

#include "app/bot_api.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "file_manager/index_access.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/library_bot_registry.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "media/writeback/cover_sync.h"
#include "pages/exports/fuse_tab.h"
#include "pages/exports/webdav_tab.h"
#include "pages/health/missing_episodes_page.h"
#include "pages/health/tmdb_duplicates_page.h"
#include "pages/inspector/flat_inspector.h"
#include "pages/inspector/inspector_factory.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/media_library/media_library_tab.h"
#include "pages/server/server_tab.h"
#include "pages/server/tv_admin/tv_admin_tab.h"
#include "pages/skip_intro/skip_intro_console.h"
#include "shell/main_window.h"
#include "shell/ports.h"
#include "shell/stream_event_emitter.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/blacklist.h"
#include "storage/index/file_rows.h"
#include "storage/index/tv_admin.h"
#include "streaming/http/server_config.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"

namespace qv::app {

namespace {

namespace ps = pages::server;

/// The window's server thread as the page drives it.
class WindowServerControl final : public ps::ServerControl
{
public:
    explicit WindowServerControl(shell::MainWindow* window)
        : m_window(window)
    {
        // A null window leaves the control unconnected; running() then answers false, start()
        // answers unavailable and stop() does nothing.
        if (window != nullptr) {
            // With this object as receiver, Qt drops both connections when either side is
            // destroyed.
            connect(
                window, &shell::MainWindow::server_running_changed, this, &ServerControl::running_changed);
            connect(window, &shell::MainWindow::server_log, this, &ServerControl::log_line);
        }
    }

    // The server counts as running exactly while the window holds a server thread object; a
    // destroyed window reads as not running.
    bool running() const override { return m_window && m_window->server_thread() != nullptr; }

    StartAnswer start(QWidget* parent, const std::function<void(const QString&)>& log) override
    {
        // The window can be gone while the page still holds this control, hence the check on each
        // call rather than once in the constructor.
        if (!m_window)
            return {Start::unavailable, QStringLiteral("Modulo server non disponibile.")};
        try {
            // The log callback is copied into the closure because lines may arrive after start()
            // has returned. It may be empty, so it is tested per line.
            const auto answer = m_window->start_server(parent, [log](std::string line) {
                if (log)
                    log(QString::fromStdString(line));
            });
            switch (answer) {
            case shell::MainWindow::ServerStart::started:
                return {Start::started, {}};
            case shell::MainWindow::ServerStart::already_running:
                return {Start::already_running, {}};
            case shell::MainWindow::ServerStart::refused:
                return {Start::refused, {}};
            }
        } catch (const std::exception& e) {
            // A failed start becomes an answer with the exception's text, so no exception passes
            // through the page's click handling.
            return {Start::unavailable,
                    QStringLiteral("Avvio server fallito: ") + QString::fromUtf8(e.what())};
        }
        // Reached only if the window answers with a value outside the three cases; the message
        // then stays empty.
        return {Start::unavailable, {}};
    }

    void stop() override
    {
        if (m_window)
            m_window->stop_server();
    }

private:
    // Clears itself when the window is destroyed, which is what makes the null tests above
    // meaningful.
    QPointer<shell::MainWindow> m_window;
};

/// The library bots' getMe for the media library page's publications, as `qvctl media publish` asks it:
/// the Bot API client is made at the first call, on the publication's thread (its configuration may start
/// the simulated Bot API), and its requests run on a pool of their own.
class LibraryBotGetMe
{
public:
    // The pool is stopped in the destructor body, while the client and the runner still exist.
    // Members are destroyed only afterwards, client first, so work on the pool must have ended by
    // then.
    ~LibraryBotGetMe() { m_pool.stop(); }

    nlohmann::json get_me(const std::string& token, std::chrono::milliseconds bound)
    {
        botapi::Client* client = nullptr;
        {
            // The lock covers only the creation of the client, so concurrent first calls build one
            // client. If building throws, the pointer stays null and the next call tries again.
            const std::lock_guard lock(m_mutex);
            if (!m_client)
                m_client = std::make_unique<botapi::Client>(
                    std::make_shared<http::HttpClient>(), m_runner, bot_api_config());
            // The raw pointer stays valid outside the lock because the client is never replaced
            // once made.
            client = m_client.get();
        }
        // Blocks the calling thread, with the bound handed to the client. It runs without the
        // lock, so one slow bot does not hold up a request for another.
        return client->call_blocking(token, "getMe", nlohmann::json::object(), bound);
    }

private:
    // Declaration order matters: the runner refers to the pool and the client to the runner, and
    // destruction goes in reverse.
    WorkerPool m_pool{2};
    WorkerPoolRunner m_runner{m_pool};
    std::mutex m_mutex;
    std::unique_ptr<botapi::Client> m_client;
};

/// The loop and reads of the WebDAV page's bot summary.
struct BotStatusReads
{
    Loop loop{"webdav-bot-status"};
    WorkerPool pool{1};
    WorkerPoolRunner runner{pool};
    identities::BotChannelServices services;

    BotStatusReads()
    {
        // The loop must be running before the first summary is submitted to it, so it starts with
        // the object.
        loop.start();
        // The registry and the library catalogue below are both built from this one database
        // object and share the single-threaded runner.
        const storage::bot_access::BotAccessDb db;
        services.clock = &qv::system_clock();
        services.runner = &runner;
        services.registry = std::make_shared<identities::AsyncBotAccess>(runner, db);
        services.catalog = std::make_shared<identities::MediaLibraryCatalog>(
            runner, std::make_shared<identities::LibraryBotRegistry>(db, storage::media::MediaDb()));
    }

    ~BotStatusReads()
    {
        // Loop and pool are stopped here, before the members are destroyed, because the services
        // and the runner they work with are members too.
        loop.stop();
        pool.stop();
    }
};

// Longest wait for one bot summary on the loop; past it the caller gets an error result instead of
// hanging.
constexpr auto kBotSummaryBound = std::chrono::seconds(30);
constexpr std::int64_t kSchedulerHistory = 50;

std::filesystem::path index_path()
{
    // Resolved on each call and handed around as a function, so a page that outlives a change of
    // the current index reads the new one.
    return file_manager::IndexRef::current().db_path;
}

/// A card's channel: its title among the TV app's library channels, and the bots of the permission
/// registry that may read it. Blocking (the board's worker).
ps::ChannelInfo channel_info(const QString& channel_id)
{
    const std::string id = channel_id.trimmed().toStdString();
    // The id stands in for the title and both counts start at zero, so a failed lookup still gives
    // a card something to show.
    ps::ChannelInfo info{channel_id.trimmed(), 0, 0};
    // The same channel can be written in several forms; the trimmed input is put in as well, so an
    // exact match works whatever the forms are.
    std::set<std::string> variants = {id};
    for (auto& variant : storage::channel_id_variants(id))
        variants.insert(variant);
    try {
        // The title and the bot counts are looked up in separate try blocks: a failure of one
        // leaves the other's result intact.
        auto channels = storage::index::tv_admin::list_library_channels(index_path());
        if (!channels.ok())
            throw std::runtime_error(channels.error().message);
        for (const auto& row : *channels) {
            // The id may be stored as text or as a number. A number is turned into its digits, so
            // -10042 compares as "-10042"; a missing id becomes the text "null".
            const std::string row_id = row.value("channel_id", nlohmann::ordered_json()).is_string()
                                           ? row.value("channel_id", std::string())
                                           : row.value("channel_id", nlohmann::ordered_json()).dump();
            if (!variants.contains(std::string(QString::fromStdString(row_id).trimmed().toStdString())))
                continue;
            const QString title = QString::fromStdString(row.value("title", std::string())).trimmed();
            // A title that is empty or merely repeats the id in one of its forms is ignored, and
            // the id as asked for stays.
            if (!title.isEmpty() && !variants.contains(title.toStdString()))
                info.channel_name = title;
            // The first row with a matching id ends the search, even when its title was not
            // usable.
            break;
        }
    } catch (const std::exception& e) {
        log::get("server_tab")->debug("Lookup nome canale stream fallito: {}", e.what());
    }
    try {
        auto rows = identities::list_channel_access(storage::bot_access::BotAccessDb(), id, true);
        if (!rows.ok())
            throw std::runtime_error(rows.error().message);
        // Keyed by bot so that several rows for one bot count once; the last row read wins.
        std::map<std::string, nlohmann::json> by_key;
        for (const auto& row : *rows) {
            std::string key;
            // Fields are tried in this order until one holds text. With bot_sig blank and
            // token_sig "ab", the key is "ab"; a row with none of the four is not counted.
            for (const char* field : {"bot_sig", "token_sig", "bot_key", "display_name"}) {
                const auto it = row.find(field);
                if (it != row.end() && it->is_string()) {
                    key = QString::fromStdString(it->get<std::string>()).trimmed().toStdString();
                    if (!key.empty())
                        break;
                }
            }
            if (!key.empty())
                by_key[key] = row;
        }
        // Reads a flag stored as a boolean or a number: true and 1 are set, while 0, null, an
        // absent field and any text, even "1", are not.
        const auto flag = [](const nlohmann::json& row, const char* field) {
            const auto it = row.find(field);
            if (it == row.end() || it->is_null())
                return false;
            if (it->is_boolean())
                return it->get<bool>();
            if (it->is_number())
                return it->get<double>() != 0;
            return false;
        };
        for (const auto& [key, row] : by_key) {
            // Inactive bots count in neither number.
            if (!flag(row, "active"))
                continue;
            // The usable bots are a subset of the total. One active admin without can_read and one
            // active bot with can_read give a total of 2 and 1 usable.
            if (flag(row, "is_admin") || flag(row, "is_member") || flag(row, "can_read"))
                ++info.admin_total;
            if (flag(row, "can_read"))
                ++info.admin_usable;
        }
    } catch (const std::exception& e) {
        // Only logged at debug level: the card is still returned, with the counts reached so far.
        log::get("server_tab")->debug("Lookup bot admin canale stream fallito: {}", e.what());
    }
    return info;
}

/// The server page of the application: the library page's operations for the other pages, building that
/// page silently when it was never opened.
class AppServerTab final : public ps::ServerTab, public ui::MediaLibraryHooks
{
public:
    AppServerTab(ps::ServerTabServices services, QWidget* parent)
        : ps::ServerTab(std::move(services), parent)
    {}

    void add_library() override
    {
        // The page may come back null when it cannot be built or is of another type; the request
        // is then dropped, here and in the two methods below.
        if (auto* page = library())
            page->add_library();
    }

    void start_scan(std::int64_t library_id, bool refresh_metadata) override
    {
        if (auto* page = library())
            page->start_scan(library_id, refresh_metadata);
    }

    void schedule_auto_backup(const QString& reason, bool force) override
    {
        if (auto* page = library())
            page->schedule_auto_backup(reason, force);
    }

    // Kept here and told by the library page once it exists: before that nothing can change the catalogue.
    void on_catalogue_changed(std::function<void()> listener) override
    {
        // Empty functions are refused here because the notifying loop calls every entry without
        // testing it.
        if (listener)
            m_catalogue_listeners->push_back(std::move(listener));
    }

    [[nodiscard]] std::shared_ptr<std::vector<std::function<void()>>> catalogue_listeners() const
    {
        // Hands out the list itself, not a copy, so listeners added later are seen by whoever
        // holds it.
        return m_catalogue_listeners;
    }

private:
    pages::media_library::MediaLibraryTab* library()
    {
        // An existing page is reused; building comes second, so a library page that is already
        // open keeps its state.
        QWidget* page = sub_page(QStringLiteral("media_library_tab"));
        if (page == nullptr)
            page = ensure_sub_page(1, false);
        // Yields null for a null page as well as for a widget of another type.
        return qobject_cast<pages::media_library::MediaLibraryTab*>(page);
    }

    std::shared_ptr<std::vector<std::function<void()>>> m_catalogue_listeners =
        std::make_shared<std::vector<std::function<void()>>>();
};

/// Skip Intro works on a series library: the current one when it is, else the first. The list is the
/// inspector's own (read off the GUI thread); while it is still loading the page opens as is.
void open_skip_intro(pages::inspector::MediaLibraryHierarchyInspectorTab& inspector, QWidget* parent)
{
    const auto& libraries = inspector.libraries();
    // An empty list means "no libraries" only once loading has finished. Empty and loaded leads to
    // the message below; empty and still loading skips the choice and opens the page directly.
    if (!libraries.empty() || inspector.libraries_loaded()) {
        std::optional<std::int64_t> target;
        for (const auto& library : libraries)
            if (!target && library.value("type", std::string()) == "series")
                target = library.value("id", std::int64_t{0});
        // The inspector's current library overrides the first match, but only if it is a series.
        // With 3 (films), 5 and 8 (series): current 8 gives 8, current 3 or none gives 5.
        if (inspector.library_id())
            for (const auto& library : libraries)
                if (library.value("type", std::string()) == "series" &&
                    library.value("id", std::int64_t{0}) == *inspector.library_id())
                    target = inspector.library_id();
        if (!target) {
            inspector.prompter().show_box(ui::BoxKind::information,
                                          parent,
                                          QStringLiteral("Skip Intro"),
                                          QStringLiteral("Nessuna libreria Serie TV disponibile."));
            return;
        }
        // The chosen library must be set before the page is opened below, since that call takes no
        // library of its own.
        inspector.sync_libraries(libraries, target);
    }
    inspector.open_skip_intro_radar();
}

pages::inspector::MediaLibraryHierarchyInspectorTab* as_inspector(QWidget* page)
{
    // Null for other widgets, so the tools below do nothing when the sub-page is not the hierarchy
    // inspector.
    return qobject_cast<pages::inspector::MediaLibraryHierarchyInspectorTab*>(page);
}

/// What the upload after an association runs on: lanes of the client factory signed in with the account's
/// session, and a pool of its own for their file work (ended after the job).
struct InspectorCoverSync
{
    // The job is declared last so that it is destroyed first, while the runner and pool it uses
    // still exist.
    WorkerPool pool{1};
    WorkerPoolRunner runner{pool};
    std::optional<media::writeback::CoverSync> job;
};

/// The maker of those uploads over the account connected now; null without an account or a factory.
pages::inspector::CoverSyncFactory
inspector_cover_sync(const ui::CurrentAccountSource& current_account,
                     const std::shared_ptr<mtproto::ClientFactory>& telegram)
{
    // The account is read once, here. The returned maker keeps that client and loop even if
    // another account connects later, so callers ask for a new maker for each use.
    const auto account = current_account ? current_account() : std::nullopt;
    if (!telegram || !account || !account->client || !account->loop)
        return {};
    return [client = account->client, loop = account->loop, telegram](
               std::int64_t library_id) -> std::shared_ptr<media::writeback::CoverSync> {
        // The client is a parameter, not a capture: a coroutine copies its parameters into its
        // frame, while captures live only as long as the lambda, which may end first if the wait
        // times out.
        auto read = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<std::string> {
            co_return c->session_string();
        };
        // The session is read on the client's own loop, and this thread waits up to ten seconds.
        // Calling it from that loop's thread would block the very work it waits for.
        auto session = loop->submit(read(client), std::chrono::seconds(10));
        if (!session.ok())
            return nullptr;
        // Allocated before the setup because the setup takes the runner's address, which must stay
        // fixed for the life of the job.
        auto holder = std::make_shared<InspectorCoverSync>();
        media::writeback::CoverSyncSetup setup(
            storage::media::MediaDb(),
            storage::index::FileRowStore(index_path(), storage::index::IdentifierKeys::current()));
        setup.factory = telegram;
        setup.session_string = *session;
        setup.client_options = client->options();
        setup.runner = &holder->runner;
        holder->job.emplace(library_id, std::move(setup));
        // Shares ownership of the holder while pointing at the job inside it, so the pool and
        // runner live until the caller releases the upload.
        return std::shared_ptr<media::writeback::CoverSync>(holder, &*holder->job);
    };
}

} // namespace

QWidget* make_server_page(const shell::PageContext& context,
                          const std::shared_ptr<shell::StreamingPort>& streaming,
                          const std::shared_ptr<shell::StreamEventEmitter>& events,
                          std::shared_ptr<ui::DownloadEntryPoints> downloads,
                          std::shared_ptr<mtproto::ClientFactory> telegram,
                          std::map<QString, std::function<QWidget*(QWidget*)>> more_sub_pages)
{
    // Null when the context's window is not a MainWindow; the control and the guarded pointers
    // below accept that.
    auto* window = qobject_cast<shell::MainWindow*>(context.window);
    ps::ServerTabServices services;
    services.server = std::make_shared<WindowServerControl>(window);
    services.config = streaming ? streaming->server_config() : nullptr;
    services.index_path = &index_path;
    services.streams.channel_info = &channel_info;
    services.streams.add_ban = [](const std::string& ip,
                                  const std::string& agent,
                                  const std::string& type,
                                  std::optional<std::int64_t> minutes) {
        return storage::index::insert_blacklist(index_path(), ip, agent, type, minutes, qv::system_clock());
    };

    // A slot for the tab's listener list. The library page's factory must be in the services
    // before the tab is built, yet the list belongs to the tab, so the closure holds the slot and
    // the slot is filled afterwards.
    auto listeners = std::make_shared<std::shared_ptr<std::vector<std::function<void()>>>>();
    const auto current_account = context.current_account;
    services.sub_pages[QStringLiteral("media_library_tab")] =
        [current_account, listeners, telegram, streaming](QWidget*) -> QWidget* {
        pages::media_library::MediaLibraryServices library;
        library.index_path = &index_path;
        library.current_account = current_account;
        library.telegram = telegram;
        // Evaluated at each request, so an upload uses the account connected at that moment, not
        // the one present when the page was built.
        library.cover_sync = [current_account, telegram] {
            return inspector_cover_sync(current_account, telegram);
        };
        library.stream_bots = [streaming] {
            // The bot pool and the loop are fetched only when asked for; without streaming an
            // empty refresh is returned.
            return streaming ? pages::media_library::stream_bot_refresh(streaming->stream_bot_pool(),
                                                                        streaming->shared_client_loop())
                             : pages::media_library::StreamBotRefresh();
        };
        // One helper per library page, shared by the copies of the callback and destroyed with the
        // last of them.
        auto get_me = std::make_shared<LibraryBotGetMe>();
        library.library_bot_get_me = [get_me](const std::string& token, std::chrono::milliseconds bound) {
            return get_me->get_me(token, bound);
        };
        auto* page = new pages::media_library::MediaLibraryTab(std::move(library));
        // The slot and the list are read at each change, so listeners registered after the library
        // page was built are told too.
        page->on_catalogue_changed([listeners] {
            if (*listeners)
                for (const auto& listener : **listeners)
                    listener();
        });
        return page;
    };
    QPointer<shell::MainWindow> guard_window(window);
    services.sub_pages[QStringLiteral("media_inspector_tab")] =
        [downloads, current_account, guard_window, telegram](QWidget* server) -> QWidget* {
        pages::inspector::InspectorTabServices inspector;
        inspector.downloads = downloads;
        inspector.current_account = current_account;
        if (guard_window)
            inspector.prompter = &guard_window->prompter();
        inspector.skip_intro_page = [](ui::InspectorPageHost& host) -> QWidget* {
            return new pages::skip_intro::SkipIntroConsole(host, pages::skip_intro::SkipIntroServices{});
        };
        // Guarded because the inspector may ask for the hooks after the server page is gone. The
        // cast goes from the widget to the hooks interface that AppServerTab also implements, and
        // gives null for a null or different host.
        QPointer<QWidget> host(server);
        inspector.media_library = [host]() -> ui::MediaLibraryHooks* {
            return dynamic_cast<ui::MediaLibraryHooks*>(host.data());
        };
        inspector.missing_episodes_page = pages::health::missing_episodes_page_factory();
        inspector.duplicates_page = pages::health::tmdb_duplicates_page_factory();
        inspector.cover_sync = [current_account, telegram] {
            return inspector_cover_sync(current_account, telegram);
        };
        // Copied out before the inspector services are moved into the hierarchy page below, so the
        // flat page's builder does not depend on a moved-from object.
        auto* prompter = inspector.prompter;
        auto library_hooks = inspector.media_library;
        auto cover_sync = inspector.cover_sync;
        // The first builder takes the local services by reference and empties them, so it must run
        // at most once and before this factory returns.
        return pages::inspector::build_inspector_page(
            [&inspector] {
                return new pages::inspector::MediaLibraryHierarchyInspectorTab(std::move(inspector));
            },
            [prompter, library_hooks, cover_sync] {
                pages::inspector::legacy::FlatInspectorServices flat{storage::media::MediaDb()};
                flat.prompter = prompter;
                flat.media_library = library_hooks;
                flat.cover_sync = cover_sync;
                return new pages::inspector::legacy::MediaInspectorTab(std::move(flat));
            });
    };
    services.sub_pages[QStringLiteral("webdav_tab")] = [window](QWidget* server) -> QWidget* {
        pages::exports::WebDavTabServices webdav;
        webdav.index_path = &index_path;
        // The loop and pool start when the WebDAV page is built and are released with the last
        // copy of the callback.
        auto reads = std::make_shared<BotStatusReads>();
        // Waits on the calling thread until the summary is done or the bound passes, so it must
        // not be called from the summary's own loop.
        webdav.bot_availability = [reads](const std::vector<std::string>& refs) -> Result<nlohmann::json> {
            return reads->loop.submit(
                identities::summarize_bot_availability_for_channels(reads->services, refs, "streaming"),
                kBotSummaryBound);
        };
        webdav.scheduler_snapshot = []() -> Result<nlohmann::json> {
            const identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
            return manager.runtime_snapshot(kSchedulerHistory, false, {});
        };
        // The configuration is loaded again on every call, so a changed base address shows up
        // without rebuilding the page.
        webdav.public_base_url = [] {
            return streaming::http::Config(streaming::http::Config::load_values()).stream_base_url();
        };
        QPointer<shell::MainWindow> guard(window);
        // Bot Tokens is tab 5 of the settings page, reached by the window's nested navigation.
        webdav.open_bot_tokens = [guard] {
            if (guard)
                guard->navigate_to_tab("settings_tab", QVariant(5));
        };
        return new pages::exports::WebDavTab(server, std::move(webdav));
    };
#ifdef __linux__
    services.sub_pages[QStringLiteral("fuse_tab")] = [](QWidget* server) -> QWidget* {
        pages::exports::FuseTabServices fuse;
        fuse.index_path = &index_path;
        return new pages::exports::FuseTab(server, std::move(fuse));
    };
#endif
    // An entry here replaces a sub-page of the same name set above, while the TV administration
    // set below replaces an entry from here. The map is this function's own copy, so moving its
    // factories out is harmless to the caller.
    for (auto& [attribute, factory] : more_sub_pages)
        services.sub_pages[attribute] = std::move(factory);
    // "Gestione Canale Master": the TV app's administration, as the account connected when it acts.
    services.sub_pages[QStringLiteral("quiverly_tv_admin_tab")] =
        [current_account, guard_window](QWidget* server) -> QWidget* {
        pages::server::tv_admin::TvAdminServices admin;
        admin.db = &index_path;
        admin.current_account = current_account;
        // Without a window the prompter is left at the default of the services structure.
        if (guard_window)
            admin.prompter = &guard_window->prompter();
        return new pages::server::tv_admin::QuiverlyTvAdminTab(std::move(admin), server);
    };
    // Every selection of the inspector's sub-page brings it back to its catalogue.
    services.tools[QStringLiteral("show:media_inspector_tab")] = {
        QStringLiteral("Ispeziona Libreria"), [](QWidget* page) {
            if (auto* inspector = as_inspector(page))
                inspector->open_library_inspector_home();
        }};
    services.tools[QStringLiteral("tmdb_duplicates")] = {QStringLiteral("Doppioni TMDB"), [](QWidget* page) {
                                                             if (auto* inspector = as_inspector(page))
                                                                 inspector->open_duplicates_page();
                                                         }};
    services.tools[QStringLiteral("missing_episodes")] = {QStringLiteral("Episodi mancanti"),
                                                          [](QWidget* page) {
                                                              if (auto* inspector = as_inspector(page))
                                                                  inspector->open_missing_episodes_page();
                                                          }};
    services.tools[QStringLiteral("skip_intro")] = {QStringLiteral("Skip Intro"), [](QWidget* page) {
                                                        if (auto* inspector = as_inspector(page))
                                                            open_skip_intro(*inspector, page);
                                                    }};

    // The services are moved into the tab, so every sub-page and tool must be registered before
    // this line. The listener slot is filled right after, before any library page can report a
    // change through it.
    auto* tab = new AppServerTab(std::move(services), context.window);
    *listeners = tab->catalogue_listeners();
    // Queued connections deliver the events through the event loop of the tab's thread, so widgets
    // are not touched from the thread that emits them. They end with the tab or the emitter,
    // whichever goes first.
    if (events) {
        QObject::connect(events.get(),
                         &shell::StreamEventEmitter::stream_started,
                         tab,
                         &ps::ServerTab::on_stream_started,
                         Qt::QueuedConnection);
        QObject::connect(events.get(),
                         &shell::StreamEventEmitter::stream_progress,
                         tab,
                         &ps::ServerTab::on_stream_progress,
                         Qt::QueuedConnection);
        QObject::connect(events.get(),
                         &shell::StreamEventEmitter::stream_metadata,
                         tab,
                         &ps::ServerTab::on_stream_metadata,
                         Qt::QueuedConnection);
        QObject::connect(events.get(),
                         &shell::StreamEventEmitter::stream_stopped,
                         tab,
                         &ps::ServerTab::on_stream_stopped,
                         Qt::QueuedConnection);
    }
    return tab;
}

} // namespace qv::app
