#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include "shell/gui_job.h"
#include "shell/lazy_pages.h"
#include "shell/ports.h"
#include "ui/theme/theme_runtime.h"

class QTabWidget;
class QTimer;

namespace qv {
class Clock;
} // namespace qv

namespace qv::identities {
class ChannelCacheDb;
} // namespace qv::identities

namespace qv::ui {
class Prompter;
class WorkerHolder;
} // namespace qv::ui

namespace qv::shell {

class AccountWorker;
class ChannelControls;
class ElegantLoadingOverlay;
class HeaderTools;
class MainWindowHeader;
class PrimaryNav;
class SessionLoadWorker;
class StartupMaintenanceWorker;
class StartupSplashOverlay;

/// Failed sign-ins of the running login; only restart_login_flow puts them back to 0.
struct SignInAttempts
{
    int code = 0;
    int password = 0;
};

/// What the composition root gives the window.
struct MainWindowServices
{
    ShellPorts ports;
    PageFactories pages;
    ui::Prompter* prompter = nullptr;  // null: Qt's boxes
    Clock* clock = nullptr;            // null: the system clock (activity stamps, preload decisions)
    std::filesystem::path db_path;     // empty: the index path of the settings (DB_NAME)
    bool close_log_on_shutdown = true; // the last shut-down step closes the log file
    /// The channel list cache; null: the process's cache_channels.db.
    std::function<identities::ChannelCacheDb*()> channel_cache;
};

/// The application's top-level window (object name "MainWindow", which other parts look for): the
/// header, the page stack with the File Manager page and, once the account is connected, the lazily
/// built pages. It stages every start-up task with single-shot timers, and shut_down() stops the
/// services in their order. Thread: the GUI thread only.
/// Owns: its workers and background tasks (a thread still running at destruction is left alive, never
/// destroyed), the account worker and the server thread.
class MainWindow : public QWidget,
                   public LazyPagesHost,
                   public ui::ThemeAware,
                   public ui::TabNavigation,
                   public ui::PageAccess,
                   public ui::BotBadges
{
    Q_OBJECT

public:
    explicit MainWindow(MainWindowServices services, QWidget* parent = nullptr);
    ~MainWindow() override;

    // --- shared state other parts read ---
    [[nodiscard]] const nlohmann::json& translations() const { return m_translations; }

    [[nodiscard]] QTabWidget* tab_widget() const { return m_tab_widget; }

    /// The window took the size, place and state its last run stored.
    [[nodiscard]] bool geometry_restored() const { return m_geometry_restored; }

    [[nodiscard]] MainWindowHeader* header() const { return m_header; }

    [[nodiscard]] ChannelControls& channel_controls() const { return *m_channel_controls; }

    [[nodiscard]] HeaderTools& header_tools() const { return *m_header_tools; }

    [[nodiscard]] PrimaryNav* primary_nav() const;

    [[nodiscard]] LazyPages& lazy_pages() { return *m_lazy; }

    [[nodiscard]] StartupSplashOverlay* startup_splash() const { return m_splash; }

    [[nodiscard]] ElegantLoadingOverlay* page_loading_overlay() const { return m_page_loading; }

    [[nodiscard]] AccountWorker* client_worker() const { return m_client_worker.get(); }

    [[nodiscard]] ServerThreadHandle* server_thread() const { return m_server_thread.get(); }

    /// The one server thread of the process is the window's: the server page starts and stops it here, so
    /// the shut-down stops whatever runs.
    enum class ServerStart
    {
        started,
        already_running, // this process already serves the port
        refused,         // the port guard kept the port taken (the user was told)
    };
    /// The port guard (asking on `dialog_parent`, its notes to `log`), then a new server thread. A thread
    /// that ends by itself (a failed set-up) is dropped and reported as stopped. Throws when the streaming
    /// side cannot start one.
    ServerStart start_server(QWidget* dialog_parent, const std::function<void(std::string)>& log);
    /// Stops the server thread and waits for its end; nothing when none runs.
    void stop_server();

    [[nodiscard]] const std::map<std::string, int>& tab_attr_to_index() const { return m_tab_attr_to_index; }

    /// The File Manager page or a built lazy page, by attribute name.
    [[nodiscard]] QWidget* page(const std::string& attr) const;
    /// ui::PageAccess: a lazy page built silently, and its tab selected.
    QWidget* ensure_page_loaded(const std::string& attr) override;
    void show_page(const std::string& attr) override;

    [[nodiscard]] bool authenticated_tabs_loaded() const { return m_lazy->registered(); }

    // --- skeleton and staging ---
    void initialize_app();
    void start_session_loader();
    /// Stops the account worker without ever terminating its thread; true when none remains running.
    bool stop_client_worker(int wait_ms = 6000);
    bool restart_login_flow(const QString& prefill_api_id = {}, const QString& prefill_api_hash = {});
    /// Installs the account worker (the login flow's); its connected() leads to the connected start-up.
    void set_client_worker(std::unique_ptr<AccountWorker> worker);
    /// Gives up the account worker when it is still `worker` (its thread has ended); else null.
    [[nodiscard]] std::unique_ptr<AccountWorker> take_client_worker_if(const AccountWorker* worker);

    [[nodiscard]] SignInAttempts& sign_in_attempts() { return m_sign_in_attempts; }
    void start_server_thread();
    void start_virtual_filesystem_autostart();
    void on_connected();
    /// The start-up that needs the connected account. The hand-over to the streaming side, the channel
    /// list and the header controls run on every connection; pages, preloader, bots and thumbnails once.
    void finish_connected_startup();
    void start_startup_maintenance();

    // --- pages and navigation ---
    void add_authenticated_tabs();
    void navigate_to_tab(const std::string& attr, const QVariant& sub_index = {});

    void open_main_tab(const std::string& attr) override { navigate_to_tab(attr); }
    void apply_pending_nested_navigation_with(const std::string& attr, const QVariant& sub_index);
    /// A page of the stack without a navigation button, its index recorded under `attr`.
    void add_stack_page(const std::string& attr, QWidget* page, const QIcon& icon, const QString& title);
    void show_stack_page(const std::string& attr);
    /// Takes the page out of the stack (the File Manager page first when it is current); every recorded
    /// index above it moves down by one. The page itself is not deleted.
    void remove_stack_page(const std::string& attr);

    // --- overlays ---
    void show_page_loading(const QString& title, const QString& detail = {}) override;
    void hide_page_loading() override;
    void set_interactive_loading_controls(bool enabled);

    // --- look ---
    void apply_modern_style() override;
    void apply_dark_mode_change(bool dark);
    void resize_to_percentage(double width_fraction, double height_fraction);
    /// The size, place and maximised state of the last session (WINDOW_GEOMETRY), fitted to the screens
    /// there are now; without one the first size stays.
    void restore_window_geometry();
    /// Stores them for the next session, off the GUI thread; nothing for a window never shown.
    void save_window_geometry();

    void refresh_bot_notification_badge();

    void refresh_bot_badges() override { refresh_bot_notification_badge(); }

    /// The orderly shut-down (also on SIGTERM); runs once, later calls do nothing.
    void shut_down();

    /// The window's boxes and questions, for the pages it builds too.
    [[nodiscard]] ui::Prompter& prompter() const { return m_prompter; }

Q_SIGNALS:
    /// The shut-down has run (the window was closed or the application is quitting).
    void shutdown_finished();
    /// The server thread started, ended by itself or was stopped.
    void server_running_changed(bool running);
    /// The server thread's own lines.
    void server_log(const QString& line);

protected:
    [[nodiscard]] const MainWindowServices& services() const { return m_services; }

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // LazyPagesHost
    void add_nav_button(const std::string& attr, const QString& title, const QIcon& icon) override;
    void apply_pending_nested_navigation(const std::string& attr) override;
    [[nodiscard]] bool window_busy() const override;
    [[nodiscard]] bool mouse_button_held() const override;
    [[nodiscard]] bool window_in_front() const override;
    [[nodiscard]] Result<bool> download_queue_has_work() override;

private:
    void init_ui();
    void build_file_manager_page();
    void schedule_session_flow();
    void on_session_loaded(const QString& error, int ms);
    void on_dark_mode_toggled(bool dark);
    /// Writes a missing index's schema on the pool; the session read and the maintenance wait for it.
    void create_initial_index(std::chrono::steady_clock::time_point started);
    void on_initial_index_created(const Result<void>& created, std::chrono::steady_clock::time_point started);
    void save_dark_mode(bool dark);
    void start_bot_notification_badge_timer();
    void start_task(const QString& name, std::function<void(const QThread&)> body);
    void run_bot_autostart_decision();
    [[nodiscard]] PageContext page_context() const;
    [[nodiscard]] std::function<QWidget*()> factory_for(const std::string& attr);
    void queue_reposition_menus();

    MainWindowServices m_services;
    Clock& m_clock;
    ui::Prompter& m_prompter;
    std::filesystem::path m_db_path;
    nlohmann::json m_translations;

    MainWindowHeader* m_header = nullptr;
    ChannelControls* m_channel_controls = nullptr;
    HeaderTools* m_header_tools = nullptr;
    QTabWidget* m_tab_widget = nullptr;
    std::map<std::string, int> m_tab_attr_to_index;
    std::unique_ptr<LazyPages> m_lazy;
    QPointer<QWidget> m_file_manager_page;
    StartupSplashOverlay* m_splash = nullptr;
    ElegantLoadingOverlay* m_page_loading = nullptr;
    std::vector<std::pair<QPointer<QWidget>, bool>> m_loading_controls_state;
    bool m_loading_controls_saved = false;
    bool m_override_cursor_set = false;

    std::unique_ptr<AccountWorker> m_client_worker;
    std::unique_ptr<ServerThreadHandle> m_server_thread;
    std::uint64_t m_server_generation = 0; // which thread a finished() belongs to
    std::unique_ptr<ui::WorkerHolder> m_session_load_worker;
    std::unique_ptr<ui::WorkerHolder> m_startup_maintenance_worker;
    std::vector<std::unique_ptr<ui::WorkerHolder>> m_tasks;
    QTimer* m_bot_notification_timer = nullptr;
    std::shared_ptr<std::atomic<bool>> m_badge_refresh_running;

    /// DARK_MODE saves run on the pool one at a time, each writing the latest choice.
    struct DarkModeSave
    {
        std::mutex mutex;
        std::atomic<bool> wanted{false};
    };

    std::shared_ptr<DarkModeSave> m_dark_mode_save = std::make_shared<DarkModeSave>();
    OwnedPoolJobs m_pool_jobs; // the index creation, the DARK_MODE saves and the badge counts

    std::optional<std::pair<std::string, QVariant>> m_pending_nested_navigation;
    bool m_session_flow_started = false;
    bool m_index_ready = true;               // false while a missing index is being created
    bool m_session_flow_after_index = false; // the session read waits for that
    bool m_maintenance_after_index = false;  // and so does the maintenance
    bool m_authenticated_startup_done = false;
    bool m_idle_preload_enabled = true;
    SignInAttempts m_sign_in_attempts;
    bool m_shutdown_done = false;
    bool m_ever_shown = false; // the geometry is stored only for a window the user saw
    bool m_geometry_restored = false;
};

} // namespace qv::shell
