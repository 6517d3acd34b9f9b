/*
 * Builds the application's main window and runs what starts, reacts and stops around it. The
 * constructor lays out header and page stack, shows a splash and sets timers; the event loop then
 * starts the saved login, the database upkeep, the local server and the mount. Slow work goes to
 * pool jobs, worker holders or owned tasks, and its results reach the GUI thread through signals
 * or posted calls. A first connection adds the remaining pages and sets off the later, staggered
 * starts. Navigation rests on one map from page name to stack index, also handed to the lazy page
 * loader, so the map must match the tab order.
 */
#include "shell/main_window.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "base/clock.h"
#include "shell/account_worker.h"
#include "shell/channel_controls.h"
#include "shell/gui_job.h"
#include "shell/header_tools.h"
#include "shell/main_window_header.h"
#include "shell/owned_task.h"
#include "shell/primary_nav.h"
#include "shell/server_thread.h"
#include "shell/session_load_worker.h"
#include "shell/sp.h"
#include "shell/splash_overlay.h"
#include "shell/startup_log.h"
#include "shell/startup_maintenance.h"
#include "shell/startup_staging.h"
#include "shell/translations.h"
#include "storage/index/index_db.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/page_hooks.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"
#include "ui/wheel_focus.h"
#include "ui/worker_holder.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

// The splash fades after this time even while the maintenance or the login is still going on; it
// does not wait for either.
constexpr int kSplashFadeAfterMs = 650;
constexpr int kBadgeFirstRefreshMs = 300;
constexpr int kBadgeIntervalMs = 2500;
// Leaves the event loop time to paint the loading overlay before the theme change occupies the GUI
// thread.
constexpr int kDarkModeApplyDelayMs = 80;
constexpr int kDarkModeOverlayHideMs = 180;

// Turns a failed Result into an exception, so a caller with one try block handles port failures
// together with all its other errors. A caller without one passes the exception on, as
// start_server does.
template <class T> T value_or_throw(Result<T> result)
{
    if (!result)
        throw std::runtime_error(result.error().message);
    // The value is moved out, so move-only values can be handed on too.
    return std::move(result).value();
}

// Decides which events count as the user being active. The filter sits on the whole application
// and sees paints, timers and layout events as well; counting those would make an idle window look
// busy to the lazy loader.
bool is_activity(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
        return true;
    default:
        return false;
    }
}

/// The bot plug-in's own config.json, an empty object when it cannot be read (logged at debug level).
nlohmann::json read_bot_plugin_config()
{
    // An unopened file, malformed JSON and a root of the wrong type all end in the one catch
    // below, so callers can look keys up without checking the root first.
    try {
        std::ifstream in(storage::settings::get_config_path(), std::ios::binary);
        if (!in)
            throw std::runtime_error("file non leggibile");
        std::ostringstream text;
        text << in.rdbuf();
        nlohmann::json parsed = nlohmann::json::parse(text.str());
        // A text such as [1, 2] parses without error but has no keys to look up, so it is turned
        // away here.
        if (!parsed.is_object())
            throw std::runtime_error("non e' un oggetto JSON");
        return parsed;
    } catch (const std::exception& e) {
        window_logger()->debug("Config plugin bot non letta per auto-start: {}", e.what());
        return nlohmann::json::object();
    }
}

/// The File Manager in a frameless scroll area that follows the window's width. A window lower than the
/// page's panels need scrolls them rather than squeezing the lowest ones off (the window's own minimum
/// stays what it is); a narrower one gives the page its width all the same, so its toolbar folds labels
/// to fit as it does unwrapped. While the scroll bar shows it takes the room of the page's right margin,
/// so the page's rows keep the width they have without it.
class FileManagerArea final : public QScrollArea
{
public:
    explicit FileManagerArea(QWidget* page)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // An explicit minimum width: the area sizes the page to its viewport's width.
        page->setMinimumWidth(1);
        // The margin is remembered once, from the untouched layout. Later margins are worked out
        // from this value and not from the current one, or each resize with a visible bar would
        // take its width off again.
        if (const QLayout* layout = page->layout())
            m_right_margin = layout->contentsMargins().right();
        // The scroll area owns the page from here on.
        setWidget(page);
        ui::wheel_needs_focus(*page);
    }

protected:
    // The viewport is resized both by the window and by the scroll bar coming or going, so this
    // one event covers both cases. The margin is set before the base class handles the event.
    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::Resize) // the scroll bar came or went, or the window was resized
            give_margin_to_scroll_bar();
        return QScrollArea::viewportEvent(event);
    }

private:
    // Sets the page's right margin to the remembered one less the bar's width. With a margin of 12
    // and a bar 8 wide the page keeps 4; when the bar goes, it has 12 again. A bar 14 wide gives
    // 0, not -2.
    void give_margin_to_scroll_bar()
    {
        QLayout* layout = widget() != nullptr ? widget()->layout() : nullptr;
        if (layout == nullptr)
            return;
        // isVisibleTo(this) also answers while the window itself is not on screen yet; isVisible()
        // would then be false whatever the bar's state.
        const int bar = verticalScrollBar()->isVisibleTo(this) ? verticalScrollBar()->width() : 0;
        QMargins margins = layout->contentsMargins();
        margins.setRight(std::max(0, m_right_margin - bar));
        // Equal margins are left alone, so a resize caused by the margin change itself starts no
        // further layout pass.
        if (margins != layout->contentsMargins())
            layout->setContentsMargins(margins);
    }

    int m_right_margin = 0;
};

} // namespace

// Prepares the window in a fixed order: texts, geometry, index, widgets, splash, timers. The later
// initialisers read m_services, since services has been moved from, so m_services must be declared
// before the members they set. A null clock or prompter and an empty database path are replaced by
// the defaults.
MainWindow::MainWindow(MainWindowServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock != nullptr ? *m_services.clock : system_clock())
    , m_prompter(m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter())
    , m_db_path(m_services.db_path.empty() ? storage::index::DB_NAME() : m_services.db_path)
    , m_session_load_worker(std::make_unique<ui::WorkerHolder>(ui::kWorkerBound))
    , m_startup_maintenance_worker(std::make_unique<ui::WorkerHolder>(ui::kWorkerBound))
    , m_badge_refresh_running(std::make_shared<std::atomic<bool>>(false))
{
    const PerfTime started = perf_now();
    setObjectName(QStringLiteral("MainWindow"));
    m_translations = load_translations_file();
    PerfTime step = profile_step("traduzioni caricate", started);
    setWindowTitle(ui_text(m_translations, "window_title", QStringLiteral("Quiverly")));
    resize_to_percentage(0.65, 0.65);
    // Comes after the percentage size so that a saved geometry wins; when none is stored or it is
    // not valid, the percentage size stays.
    restore_window_geometry();
    step = profile_step("geometria finestra pronta", step);

    if (auto* app = qApp) {
        // Must be settled before init_ui, which hands the value to the lazy loader.
        m_idle_preload_enabled = !ui::property_is_true(app, "quiverly_page_profile");
        // From here eventFilter is called for events all over the application, even before init_ui
        // has made the header and the loader. That is why it tests both pointers.
        app->installEventFilter(this);
    }

    // With the error code, exists() does not throw; a path that cannot be examined counts as
    // absent and takes the creation branch.
    std::error_code ec;
    if (!fs::exists(m_db_path, ec)) {
        startup_logger()->info("DB assente: inizializzazione minima prima della UI");
        create_initial_index(step);
    } else {
        startup_logger()->info("DB presente ({:.1f} MB): controlli schema rinviati in background",
                               db_size_mb(m_db_path));
    }

    init_ui();
    step = profile_step("init_ui completata", step);
    start_bot_notification_badge_timer();
    // Made after init_ui and raised, so it lies above the header and the stack, which are children
    // of the same window.
    m_splash = new StartupSplashOverlay(this, QString(), m_translations);
    m_splash->setGeometry(rect());
    m_splash->show();
    m_splash->raise();
    // This call and the next set timers and start no work themselves: the maintenance and the
    // session reader wait until the event loop runs, after the constructor has returned.
    initialize_app();
    schedule_session_flow();
    startup_logger()->info("MainWindow costruita in {:.1f} ms", ms_since(started));
}

MainWindow::~MainWindow()
{
    // The window's jobs on the pool end first: none may outlive it (an index still being created).
    (void)m_pool_jobs.wait_idle();
    // The smartphone page sits in the stack and its index in a member: both must still be here.
    m_header_tools->shutdown_smartphone_import();
    // qApp is null when the application object has gone before the window.
    if (qApp != nullptr)
        qApp->removeEventFilter(this);
    // The children die after this body and the members: none of their signals may reach this window then.
    m_tab_widget->blockSignals(true);
    m_tab_widget->disconnect(this);
    m_header->disconnect(this);
    m_header->primary_nav()->disconnect(this);
    // A worker that would not stop is abandoned alive: destroying a running thread aborts the process.
    if (m_client_worker && m_client_worker->is_running())
        static_cast<void>(m_client_worker.release());
}

PrimaryNav* MainWindow::primary_nav() const
{
    return m_header->primary_nav();
}

// Returns a page that is already built and never builds one. The File Manager is kept apart
// because it is made at start-up, outside the lazy loader; its pointer stays null when building it
// failed, although the stack then shows a failure label in its place.
QWidget* MainWindow::page(const std::string& attr) const
{
    if (attr == "file_manager_tab")
        return m_file_manager_page.data();
    return m_lazy->page(attr);
}

// Builds the page on demand when the first lookup finds none. The second lookup gives the answer,
// so an unregistered name or a build that left no page comes back as null.
QWidget* MainWindow::ensure_page_loaded(const std::string& attr)
{
    if (QWidget* built = page(attr))
        return built;
    if (const auto index = m_lazy->index_of(attr))
        m_lazy->load(*index, true);
    return page(attr);
}

void MainWindow::show_page(const std::string& attr)
{
    navigate_to_tab(attr);
}

// --- construction ----------------------------------------------------------------------------------------

void MainWindow::init_ui()
{
    // The order below follows the dependencies: the header comes before the controls and tools
    // that take it by reference, the tab widget before the lazy loader, and the loader before the
    // first page and its navigation button.
    const PerfTime started = perf_now();
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(sp(12), sp(12), sp(12), sp(8));
    root->setSpacing(sp(10));

    m_header = new MainWindowHeader(m_translations, this);
    connect(m_header, &MainWindowHeader::dark_mode_toggled, this, &MainWindow::on_dark_mode_toggled);
    root->addWidget(m_header);
    m_channel_controls = new ChannelControls(
        *this, *m_header, m_prompter, m_services.ports.channel_scan, m_services.ports.folder_picker);
    // Takes the channel controls by reference, so those must exist first.
    m_header_tools = new HeaderTools(
        *this, *m_header, m_prompter, *m_channel_controls, m_services.ports.smartphone, m_services.channel_cache);
    m_header->channel_controls()->installEventFilter(this);
    m_header->primary_nav()->installEventFilter(this);
    connect(m_header->primary_nav(),
            &PrimaryNav::navigate_requested,
            this,
            [this](const QString& attr, const QVariant& sub) { navigate_to_tab(attr.toStdString(), sub); });

    m_tab_widget = new QTabWidget(this);
    m_tab_widget->setObjectName(QStringLiteral("tab_widget"));
    m_tab_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_tab_widget->setIconSize(QSize(18, 18));
    m_tab_widget->setUsesScrollButtons(true);
    m_tab_widget->tabBar()->setExpanding(false);
    // The header's navigation takes the place of the tab bar; the tab widget serves as a plain
    // stack of pages.
    m_tab_widget->tabBar()->hide();
    m_lazy = std::make_unique<LazyPages>(
        m_tab_widget, m_clock, *this, m_tab_attr_to_index, m_idle_preload_enabled);
    m_lazy->set_placeholder_text(
        ui_text(m_translations, "lazy_tab_placeholder", QStringLiteral("Caricamento al primo accesso...")));
    // Runs for each change of page, whoever caused it, and turns the stack index back into a name
    // for the navigation. An index without an entry in the map gives an empty name, which stands
    // for a page with no button.
    connect(m_tab_widget, &QTabWidget::currentChanged, this, [this](int index) {
        std::string active;
        for (const auto& [attr, i] : m_tab_attr_to_index)
            if (i == index)
                active = attr;
        m_header->primary_nav()->sync_state(active);
        m_header->setVisible(true);
    });

    build_file_manager_page();
    root->addWidget(m_tab_widget, 1);

    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+T")), this);
    shortcut->setObjectName(QStringLiteral("shortcut_toggle_channel"));
    connect(shortcut, &QShortcut::activated, m_header, &MainWindowHeader::toggle_channel_form);

    // The delay is read from the settings; the mount start below is placed a fixed time after it,
    // because the mount talks to the local server.
    const int server_delay = server_auto_start_delay_ms(storage::settings::get_config());
    QTimer::singleShot(server_delay, this, &MainWindow::start_server_thread);
    QTimer::singleShot(
        server_delay + kMountAutostartAfterServerMs, this, &MainWindow::start_virtual_filesystem_autostart);
    startup_logger()->info("server thread programmato tra {} ms", server_delay);
    profile_step("server thread programmato", started);
    profile_step("init_ui pronta senza sessione Telegram", started);
}

// Builds the one page that exists from the start. When its factory fails, a label takes its place,
// so the map gets its file_manager_tab entry either way and the later calls of at() on that name
// can rely on it.
void MainWindow::build_file_manager_page()
{
    const PerfTime started = perf_now();
    const QString title = ui_text(m_translations, "file_manager_tab", QStringLiteral("File Manager"));
    QWidget* page = nullptr;
    try {
        // An unregistered page also arrives here as an exception, thrown when the factory is
        // called, so one catch covers a missing, failing or null page.
        page = factory_for("file_manager_tab")();
        if (page == nullptr)
            throw std::runtime_error("la pagina non e' stata creata");
        m_file_manager_page = page;
    } catch (const std::exception& e) {
        log_port_failure(*window_logger(), "Errore caricamento File Manager: ", e);
        page = page_failure_label(title, e);
    }
    profile_step("FileManagerTab costruito", started);
    const QIcon icon = ui::resource_icon("img/icons/actions/32/file-manager.svg");
    // The tab holds the scroll area and not the page itself; code that walks the tabs has to
    // unwrap it, as apply_dark_mode_change does. The tab widget takes ownership of the area.
    const int index = m_tab_widget->addTab(new FileManagerArea(page), icon, title);
    // Adding the first tab already emits currentChanged, at a moment when this entry is not
    // written yet, so the navigation is first told an empty name. add_nav_button puts that right
    // by syncing again.
    m_tab_attr_to_index["file_manager_tab"] = index;
    add_nav_button("file_manager_tab", title, icon);
}

// Collects what a page is given when it is built. The callbacks hold a guarded pointer, so a page
// calling them after the window has gone gets an empty answer. They read window members without a
// lock and belong on the GUI thread.
PageContext MainWindow::page_context() const
{
    auto* window = const_cast<MainWindow*>(this);
    PageContext context{window, &m_translations, download_queue_autostart_enabled(), {}, {}};
    context.current_account = [guard = QPointer<MainWindow>(window)]() -> std::optional<ui::CurrentAccount> {
        if (!guard || !guard->m_client_worker || !guard->m_client_worker->is_connected())
            return std::nullopt;
        // Client and loop are looked up at the time of the call, not when the page is built, so a
        // page that asks again after a new login gets the current pair. Pages should ask anew
        // rather than keep the result.
        return ui::CurrentAccount{guard->m_client_worker->client(), guard->m_client_worker->loop()};
    };
    context.window_status = [guard = QPointer<MainWindow>(window)]() -> ui::WindowStatusLine {
        ui::WindowStatusLine line;
        if (!guard)
            return line;
        line.connected = guard->m_client_worker && guard->m_client_worker->is_connected();
        if (guard->m_channel_controls) {
            line.channel = guard->m_channel_controls->selected_channel_title().toStdString();
            line.last_scan = guard->m_channel_controls->last_scan_text().toStdString();
        }
        return line;
    };
    return context;
}

// Returns a maker and builds nothing. A name without a registered page gets a maker that throws
// when called, so the failure shows up when the page is opened and not while the tabs are
// registered. The other maker uses this and must not outlive the window.
std::function<QWidget*()> MainWindow::factory_for(const std::string& attr)
{
    const auto it = m_services.pages.find(attr);
    if (it == m_services.pages.end()) {
        return [attr]() -> QWidget* {
            throw ModuleUnavailable(attr);
        };
    }
    PageMaker maker = it->second;
    return [this, maker] {
        // The context is made per call, so it reflects the settings and the window at the moment
        // the page is built.
        return maker(page_context());
    };
}

void MainWindow::resize_to_percentage(double width_fraction, double height_fraction)
{
    // Stands in for the screen when Qt reports no primary one.
    QRect screen(0, 0, 1280, 800);
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        screen = primary->geometry();
    const QRect geometry = percentage_geometry(screen, width_fraction, height_fraction, ui_scale());
    // Set before resize(), because Qt keeps the new size within the minimum in force.
    setMinimumSize(sp(800, 680), sp(600, 520));
    resize(geometry.size());
    move(geometry.topLeft());
}

void MainWindow::restore_window_geometry()
{
    const auto config = storage::settings::get_config_view();
    const auto found = config->find("WINDOW_GEOMETRY");
    // A missing entry or one that is not text leaves the window as resize_to_percentage placed it.
    if (found == config->end() || !found->is_string())
        return;
    // fromBase64 skips characters outside its alphabet instead of failing, so damaged text can
    // still give bytes here; restoreGeometry is then the one to turn them down.
    const QByteArray saved = QByteArray::fromBase64(QByteArray::fromStdString(found->get<std::string>()));
    // Qt checks the form and moves a window left off every screen back onto one.
    if (saved.isEmpty())
        return;
    m_geometry_restored = restoreGeometry(saved);
    if (!m_geometry_restored)
        window_logger()->warn("geometria finestra salvata non valida: uso quella iniziale");
}

// Stores the geometry in the settings from a pool job, so the file access does not hold up the
// GUI.
void MainWindow::save_window_geometry()
{
    // A window that was never on screen leaves the stored geometry as it is.
    if (!m_ever_shown)
        return;
    // Taken here, on the GUI thread, since widgets may not be touched from the pool; the job gets
    // a finished text and no pointer to the window.
    const std::string geometry = saveGeometry().toBase64().toStdString();
    const bool posted = m_pool_jobs.post([geometry] {
        if (const auto saved = storage::settings::save_config({{"WINDOW_GEOMETRY", geometry}}); !saved)
            window_logger()->error("Errore salvataggio geometria finestra: {}", saved.error().message);
    });
    if (!posted)
        window_logger()->error("Errore salvataggio geometria finestra: {}",
                               "l'applicazione si sta chiudendo");
}

// --- staging ---------------------------------------------------------------------------------------------

void MainWindow::initialize_app()
{
    if (m_splash != nullptr)
        m_splash->set_progress(3, QStringLiteral("GUI pronta. Controlli in background..."));
    const int delay = startup_maintenance_delay_ms();
    QTimer::singleShot(delay, this, &MainWindow::start_startup_maintenance);
    startup_logger()->info(
        "startup maintenance programmata tra {} ms (DB {:.1f} MB)", delay, db_size_mb(m_db_path));
    QTimer::singleShot(kSplashFadeAfterMs, this, [this] {
        if (m_splash != nullptr)
            m_splash->fade_out(500);
    });
}

void MainWindow::schedule_session_flow()
{
    const int delay = session_flow_delay_ms();
    startup_logger()->info("lettura sessione Telegram programmata tra {} ms", delay);
    QTimer::singleShot(delay, this, &MainWindow::start_session_loader);
}

// Creates the tables on the pool while the window goes on building. As long as m_index_ready is
// false, start_session_loader and start_startup_maintenance start nothing and leave a flag behind;
// on_initial_index_created picks the flags up.
void MainWindow::create_initial_index(PerfTime started)
{
    m_index_ready = false;
    QPointer<MainWindow> self(this);
    const fs::path db = m_db_path;
    const bool posted = m_pool_jobs.post([self, db, started] {
        Result<void> created = storage::index::create_tables(db);
        // Posted to the application, not the window: the window is only looked at on the GUI thread.
        ui::post_to_gui(qApp, [self, created = std::move(created), started] {
            if (self)
                self->on_initial_index_created(created, started);
        });
    });
    // A refused job is reported through the same function, or m_index_ready would stay false and
    // the two waiting starts would never run.
    if (!posted)
        on_initial_index_created(Error(ErrorCode::unavailable, "nessun thread per il database"), started);
}

void MainWindow::on_initial_index_created(const Result<void>& created, PerfTime started)
{
    // A failure is logged and the start-up goes on, so the login can still be reached.
    if (!created)
        window_logger()->error("create_tables iniziale fallito: {}", created.error().message);
    profile_step("database iniziale creato", started);
    // Must be true before the calls below, or both would find the index unready and park
    // themselves again. For example, if the session timer fired during creation, its flag is true
    // here, the exchange clears it and the loader starts now.
    m_index_ready = true;
    if (std::exchange(m_session_flow_after_index, false))
        start_session_loader();
    if (std::exchange(m_maintenance_after_index, false))
        start_startup_maintenance();
}

// Reads the saved login on a worker thread, once per window. It is reached from the session timer
// and, when that came too early, again from on_initial_index_created.
void MainWindow::start_session_loader()
{
    if (m_session_flow_started)
        return;
    if (!m_index_ready) {
        m_session_flow_after_index = true; // the saved login is a row of the index being created
        return;
    }
    m_session_flow_started = true;
    auto* worker = new SessionLoadWorker;
    // Connected before the start, so even a very quick read cannot finish unheard.
    connect(worker, &SessionLoadWorker::finished_result, this, &MainWindow::on_session_loaded);
    // The holder has the worker before it runs, so no running thread is left without an owner.
    m_session_load_worker->reset(worker);
    worker->start();
}

// Chooses between the login dialog and the account worker. The error text is just logged; what
// decides is whether the worker's info holds a login.
void MainWindow::on_session_loaded(const QString& error, int ms)
{
    const PerfTime started = perf_now();
    startup_logger()->info("sessione Telegram letta in {} ms{}",
                           ms,
                           error.isEmpty() ? std::string() : " (" + error.toStdString() + ")");
    if (!error.isEmpty())
        window_logger()->warn("Lettura sessione Telegram fallita: {}", error.toStdString());
    // The worker is taken from the holder and not from the signal; a result that arrives when the
    // holder no longer has such a worker is dropped.
    auto* worker = qobject_cast<SessionLoadWorker*>(m_session_load_worker->get());
    if (worker == nullptr)
        return;
    worker->wait(); // the signal is the thread's last act
    // Read after wait(), when the thread can no longer write it, and copied before the holder that
    // owns the worker is stopped.
    const auto info = worker->info();
    m_session_load_worker->stop(ui::kWorkerBound);
    if (!info) {
        startup_logger()->info("session flow: apro LoginDialog");
        if (auto shown = m_services.ports.account->show_login_dialog({}, {}); !shown)
            window_logger()->error("session flow: LoginDialog fallito: {}", shown.error().message);
    } else {
        if (auto started_worker =
                m_services.ports.account->start_worker(info->api_id, info->api_hash, info->phone);
            !started_worker)
            window_logger()->error("session flow: avvio worker fallito: {}", started_worker.error().message);
        m_tab_widget->setCurrentIndex(m_tab_attr_to_index.at("file_manager_tab"));
    }
    startup_logger()->info("session flow avviato in {:.1f} ms", ms_since(started));
}

// Stops the account worker and waits for it at most wait_ms, blocking the calling thread. True
// means that no worker is left; false means it still runs and the window keeps owning it, so the
// caller can try again. The smartphone import is shut down first, even when there is no worker.
bool MainWindow::stop_client_worker(int wait_ms)
{
    m_header_tools->shutdown_smartphone_import();
    if (!m_client_worker)
        return true;
    try {
        // An exception from stop() is not decisive: whether the thread has ended is settled by the
        // wait below.
        m_client_worker->stop();
    } catch (const std::exception& e) {
        window_logger()->warn("Errore durante stop client_worker: {}", e.what());
    }
    // A negative wait becomes 0, so -1 is a mere check and not a wait without end.
    const int bound = std::max(0, wait_ms);
    if (m_client_worker->is_running() && !m_client_worker->wait_finished(std::chrono::milliseconds(bound))) {
        window_logger()->warn(
            "client_worker ancora attivo dopo {} ms: evito terminate() per non rischiare crash nativi Qt.",
            bound);
        return false;
    }
    // release() gives up ownership first, so the pointer does not delete the worker as well.
    // deleteLater leaves the deletion to the event loop, after the calls now on the stack have
    // returned.
    m_client_worker.release()->deleteLater();
    return true;
}

// Signs in anew, with the dialog filled from the given values. It can hold the GUI thread for the
// 6000 ms of the stop, and the outcome of that stop does not keep the dialog from opening.
bool MainWindow::restart_login_flow(const QString& prefill_api_id, const QString& prefill_api_hash)
{
    static_cast<void>(stop_client_worker(6000));
    m_sign_in_attempts = SignInAttempts{};
    if (auto shown = m_services.ports.account->show_login_dialog(prefill_api_id.toStdString(),
                                                                 prefill_api_hash.toStdString());
        !shown)
        window_logger()->error("riavvio login: LoginDialog fallito: {}", shown.error().message);
    return true;
}

// Takes ownership of the worker; null leaves the window without one. The assignment destroys the
// previous worker, so that one must have ended or been taken away before. The connection is
// queued, so on_connected runs from the window's event loop and not inside the worker's emit.
void MainWindow::set_client_worker(std::unique_ptr<AccountWorker> worker)
{
    m_client_worker = std::move(worker);
    if (m_client_worker)
        connect(m_client_worker.get(),
                &AccountWorker::connected,
                this,
                &MainWindow::on_connected,
                Qt::QueuedConnection);
}

// Hands the worker over if the caller's pointer is still the current one, and gives null
// otherwise. The argument is compared by address and never followed, so an outdated pointer does
// no harm. The window's connections are cut, so a late connected signal no longer reaches it.
std::unique_ptr<AccountWorker> MainWindow::take_client_worker_if(const AccountWorker* worker)
{
    if (worker == nullptr || m_client_worker.get() != worker)
        return nullptr;
    m_client_worker->disconnect(this);
    return std::move(m_client_worker);
}

// The automatic start from the timer in init_ui. start_server and the port lookups for the log
// lines throw on failure; the catch keeps those exceptions out of the event loop.
void MainWindow::start_server_thread()
{
    try {
        const auto log = [](std::string line) {
            window_logger()->info("{}", line);
        };
        switch (start_server(this, log)) {
        case ServerStart::started:
            window_logger()->info("Server avviato automaticamente.");
            break;
        case ServerStart::already_running:
            window_logger()->info("Server già attivo sulla porta {}.",
                                  value_or_throw(m_services.ports.streaming->bind_port()));
            break;
        case ServerStart::refused:
            window_logger()->warn("Server non avviato: porta {} non disponibile.",
                                  value_or_throw(m_services.ports.streaming->bind_port()));
            break;
        }
    } catch (const std::exception& e) {
        window_logger()->error("Errore nell'avvio automatico del server: {}", e.what());
    }
}

// Starts the local server and tells apart a fresh start, one already running and a refused port. A
// failing port call throws, so callers need a try block. server_running_changed(true) is emitted
// for a fresh start alone.
MainWindow::ServerStart MainWindow::start_server(QWidget* dialog_parent,
                                                 const std::function<void(std::string)>& log)
{
    StreamingPort& streaming = *m_services.ports.streaming;
    const int port = value_or_throw(streaming.bind_port());
    if (!value_or_throw(streaming.ensure_server_port_available(dialog_parent, port, log)))
        return ServerStart::refused;
    // The second test finds a server of this process that m_server_thread does not hold.
    if (m_server_thread || value_or_throw(streaming.current_process_uses_port(port)))
        return ServerStart::already_running;
    m_server_thread = value_or_throw(streaming.start_server_thread(this));
    // The number tells this server's end from an earlier one's. If server 1 is stopped,
    // stop_server raises the count to 2 and the next start to 3; the queued finish of server 1
    // still carries 1 and is ignored, so it cannot clear the new server.
    const std::uint64_t generation = ++m_server_generation;
    if (QThread* thread = m_server_thread->thread()) {
        if (auto* server = qobject_cast<ServerThread*>(thread))
            connect(server, &ServerThread::log_signal, this, &MainWindow::server_log);
        // The end of the thread, whatever ended it, is the stopped state: a set-up error ends it at once.
        const auto ended = [this, generation] {
            if (generation != m_server_generation || !m_server_thread)
                return;
            m_server_thread->stop();
            m_server_thread.reset();
            Q_EMIT server_running_changed(false);
        };
        // Queued, so the handler runs on the GUI thread, where m_server_thread is used, and not on
        // the thread that is ending.
        connect(thread, &QThread::finished, this, ended, Qt::QueuedConnection);
        // A thread that ended before the connect has already sent its signal, so the handler is
        // queued by hand. It then runs after the true emitted below, which keeps the order
        // started, stopped. Should both calls arrive, the second finds m_server_thread empty.
        if (thread->isFinished())
            QTimer::singleShot(0, this, ended);
    }
    Q_EMIT server_running_changed(true);
    return ServerStart::started;
}

void MainWindow::stop_server()
{
    if (!m_server_thread)
        return;
    // Raised before the stop, so the finish this causes is seen as outdated and the stopped state
    // is reported once, from here.
    ++m_server_generation;
    m_server_thread->stop();
    m_server_thread.reset();
    Q_EMIT server_running_changed(false);
}

// Runs body on a thread of its own. The holder goes into m_tasks and keeps the thread owned after
// body returns. Body gets its thread so that it can notice a request to stop; it should not
// capture anything that may go away while it runs.
void MainWindow::start_task(const QString& name, std::function<void(const QThread&)> body)
{
    auto holder = std::make_unique<ui::WorkerHolder>(ui::kWorkerBound);
    auto* task = new OwnedTask(name, std::move(body));
    holder->reset(task);
    task->start();
    m_tasks.push_back(std::move(holder));
}

// Starts the configured mount from a task, because waiting for the server would freeze the GUI.
// The task captures the shared port object and not the window, and reads the settings when it
// runs.
void MainWindow::start_virtual_filesystem_autostart()
{
    std::shared_ptr<MountsPort> mounts = m_services.ports.mounts;
    start_task(QStringLiteral("quiverly-vfs-autostart"), [mounts](const QThread& self) {
        try {
            const nlohmann::json settings = storage::settings::get_config();
#ifdef __linux__
            constexpr bool on_linux = true;
#else
            constexpr bool on_linux = false;
#endif
            const MountChoice choice = mount_autostart_choice(settings, on_linux);
            if (choice == MountChoice::none)
                return;
            // Lets the wait below end early when the task is asked to stop, so closing the window
            // need not sit out the whole time limit.
            const auto stop = [&self] {
                return self.isInterruptionRequested();
            };
            if (!wait_for_local_server_port(local_server_endpoint(settings), 60.0, stop)) {
                window_logger()->warn("Auto-start filesystem saltato: server HTTP locale non pronto.");
                return;
            }
            const bool fuse = choice == MountChoice::fuse;
            const StartOutcome outcome = value_or_throw(fuse ? mounts->start_configured_fuse_process()
                                                             : mounts->start_configured_rclone_mount());
            const char* line = fuse ? "Auto-start FUSE: {}" : "Auto-start WebDAV/rclone: {}";
            // The format is picked at run time, so it needs fmt::runtime; a literal would be
            // checked at compile time. An outcome that is not ok is logged as a warning, while a
            // failed port call has already thrown to the catch.
            window_logger()->log(
                outcome.ok ? log::level::info : log::level::warn, fmt::runtime(line), outcome.message);
        } catch (const std::exception& e) {
            window_logger()->error("Auto-start filesystem virtuale fallito: {}", e.what());
        }
    });
}

void MainWindow::start_startup_maintenance()
{
    // The holder keeps its worker after the run, which makes this the once-only guard. When the
    // index is not ready no worker is set yet, so the later call from on_initial_index_created
    // gets through.
    if (m_startup_maintenance_worker->get() != nullptr)
        return;
    if (!m_index_ready) {
        m_maintenance_after_index = true;
        return;
    }
    auto* worker = new StartupMaintenanceWorker(
        MaintenanceServices{m_db_path, m_services.ports.transfers, m_services.ports.listing_indexes});
    // Both connections name the window as context, so signals from the worker thread are handled
    // on the GUI thread, and both are in place before the worker starts.
    connect(worker, &StartupMaintenanceWorker::progress, this, [this](int percent, const QString& message) {
        if (m_splash != nullptr)
            m_splash->set_progress(percent, message);
    });
    connect(
        worker, &StartupMaintenanceWorker::finished_result, this, [this](bool ok, const QString& message) {
            if (m_splash != nullptr) {
                m_splash->set_progress(
                    100,
                    ok ? ui_text(m_translations, "splash_step_5", QStringLiteral("Applicazione pronta"))
                       : QStringLiteral("Avvio completato con avvisi: %1").arg(message));
                // Keeps the full bar and its text readable for a moment before the splash fades.
                QTimer::singleShot(450, this, [this] {
                    if (m_splash != nullptr)
                        m_splash->fade_out(650);
                });
            }
            if (!ok)
                window_logger()->warn("Startup maintenance conclusa con avviso: {}", message.toStdString());
        });
    m_startup_maintenance_worker->reset(worker);
    worker->start();
}

// --- connected start-up ----------------------------------------------------------------------------------

void MainWindow::on_connected()
{
    // Lets the current slot return first; finish_connected_startup then looks at the worker
    // afresh.
    QTimer::singleShot(0, this, &MainWindow::finish_connected_startup);
}

void MainWindow::finish_connected_startup()
{
    // The worker may have been stopped or taken between the signal and this call.
    if (!m_client_worker)
        return;
    // Every connection: a worker connected after restart_login_flow brings a new client and loop, and
    // the streaming side must not keep serving through the stopped one.
    if (m_splash != nullptr) {
        m_splash->set_progress(
            100, ui_text(m_translations, "client_connected", QStringLiteral("Client connesso")));
        QTimer::singleShot(500, this, [this] {
            if (m_splash != nullptr)
                m_splash->fade_out(800);
        });
    }
    if (auto shared =
            m_services.ports.streaming->set_shared_client(m_client_worker->client(), m_client_worker->loop());
        !shared)
        log_port_failure(*window_logger(), "Errore set_shared_client: ", shared.error());
    if (auto channels = m_services.ports.account->load_channels(); !channels)
        log_port_failure(*window_logger(), "Caricamento canali non riuscito: ", channels.error());
    // A page that is not built yet is null here, and dynamic_cast passes null on, so the call is
    // skipped and no page gets built for it. The same holds for the other casts below.
    if (auto* downloads = dynamic_cast<ui::AccountConnected*>(page("download_tab")))
        downloads->account_connected();
    m_header->set_authenticated_controls_enabled(true);

    // Once per window.
    if (m_authenticated_startup_done)
        return;
    m_authenticated_startup_done = true;
    // The pages must be registered before the queue autostart and the idle preload are scheduled,
    // since both concern those pages.
    if (!m_lazy->registered()) {
        add_authenticated_tabs();
        m_lazy->schedule_download_queue_autostart();
    }
    m_tab_widget->setCurrentIndex(m_tab_attr_to_index.at("file_manager_tab"));
    // The starts from here on are spread out, at 250 ms, 3 s, 10 s and 60 s after the first
    // connection, so they do not compete with showing the window. Their timers have the window as
    // context and lapse with it.
    QTimer::singleShot(250, this, [this] {
        if (auto* load = dynamic_cast<ui::InitialLoad*>(m_file_manager_page.data()))
            load->start_initial_load();
    });
    startup_logger()->info("FileManager primo caricamento programmato dopo login");
    m_lazy->schedule_idle_preload();
    QTimer::singleShot(3000, this, [this] {
        // Its failure is logged where the coordinator is made.
        static_cast<void>(m_header_tools->ensure_smartphone_import_coordinator());
    });
    QTimer::singleShot(10000, this, [this] {
        try {
            if (auto* profile = dynamic_cast<ui::ProfileRefresh*>(page("settings_tab")))
                profile->load_user_info();
        } catch (const std::exception& e) {
            window_logger()->debug("load_user_info differito non completato: {}", e.what());
        }
    });
    QTimer::singleShot(60000, this, [this] {
        try {
            // A minute later the account may have been signed out, so the worker is tested again;
            // the throw leads into the same log line as other errors.
            if (!m_client_worker)
                throw std::runtime_error("client Telegram non disponibile");
            const auto scheduled = m_services.ports.thumbnails->schedule_missing_thumbnails(
                m_client_worker->client(), m_client_worker->loop());
            if (scheduled)
                window_logger()->info("Download thumbnail task scheduled after startup idle.");
            else
                log_port_failure(*window_logger(),
                                 "Errore nel lancio differito di download_missing_thumbnails: ",
                                 scheduled.error());
        } catch (const std::exception& e) {
            window_logger()->error("Errore nel lancio differito di download_missing_thumbnails: {}",
                                   e.what());
        }
    });
    run_bot_autostart_decision();
}

// Reads both configurations once and decides which bots to start. The decision is logged at once,
// but the starts follow after 15 and 18 seconds, each in a task that holds the shared port object,
// so the GUI does not wait for them.
void MainWindow::run_bot_autostart_decision()
{
    BotAutostartPlan plan;
    try {
        plan = bot_autostart_plan(storage::settings::get_config(), read_bot_plugin_config());
    } catch (const std::exception& e) {
        window_logger()->warn("Lettura config per auto-start bot fallita: {}", e.what());
        return;
    }
    std::shared_ptr<BotsPort> bots = m_services.ports.bots;
    if (plan.start_bot) {
        QTimer::singleShot(15000, this, [this, bots] {
            start_task(QStringLiteral("quiverly-bot-autostart"), [bots](const QThread&) {
                const auto started = bots->start_bot();
                if (started)
                    window_logger()->info("Auto-start bot differito: {}", started.value().message);
                else
                    log_port_failure(*window_logger(), "Auto-start bot fallito: ", started.error());
            });
        });
    }
    window_logger()->info("{}", plan.bot_line);
    if (plan.start_library_bots) {
        QTimer::singleShot(18000, this, [this, bots] {
            start_task(QStringLiteral("quiverly-library-bots-autostart"), [bots](const QThread&) {
                const auto started = bots->start_library_bots_if_enabled();
                if (!started)
                    log_port_failure(*window_logger(), "Auto-start Bot Librerie fallito: ", started.error());
                else if (started.value().ok)
                    window_logger()->info("{}", started.value().message);
                else
                    window_logger()->warn("{}", started.value().message);
            });
        });
        // The plan must carry this line whenever start_library_bots is set, as it is dereferenced
        // without a test.
        window_logger()->info("{}", *plan.library_line);
    }
}

// --- pages and navigation --------------------------------------------------------------------------------

void MainWindow::add_authenticated_tabs()
{
    // Registers names, texts, icons and makers; the pages themselves are built later by the lazy
    // loader. The flag beside each entry says whether it gets a navigation button.
    std::vector<std::pair<LazyPages::Entry, bool>> entries;
    for (const LazyPageSpec& page : lazy_page_specs()) {
        LazyPages::Entry entry{page.attr,
                               ui_text(m_translations, page.attr, page.title_fallback),
                               ui::resource_icon(page.icon.toStdString()),
                               factory_for(page.attr)};
        entries.emplace_back(std::move(entry), page.show_nav);
    }
    m_lazy->register_pages(std::move(entries));
}

void MainWindow::add_nav_button(const std::string& attr, const QString& title, const QIcon& icon)
{
    PrimaryNav* nav = m_header->primary_nav();
    nav->add_button(attr, title, icon);
    // The new button has to show the right state at once, so the current stack index is turned
    // back into its name and synced again.
    std::string active;
    for (const auto& [name, i] : m_tab_attr_to_index)
        if (i == m_tab_widget->currentIndex())
            active = name;
    nav->sync_state(active);
    // refresh_bot_notification_badge does nothing while this button is missing, so the first count
    // is asked for as soon as it exists instead of at the next timer tick.
    if (attr == "bot_tab")
        QTimer::singleShot(0, this, &MainWindow::refresh_bot_notification_badge);
}

// Switches to a page and, when sub_index is valid, to a part inside it. Unknown names are ignored,
// and so are requests made while the loader reports a visible build, which keeps the stack from
// changing under that build.
void MainWindow::navigate_to_tab(const std::string& attr, const QVariant& sub_index)
{
    if (m_lazy->visible_build_index())
        return;
    const auto it = m_tab_attr_to_index.find(attr);
    if (it == m_tab_attr_to_index.end())
        return;
    // The wish is stored because the page may not be built yet. A plain navigation clears an older
    // wish, so it cannot take effect on a later visit.
    if (sub_index.isValid())
        m_pending_nested_navigation = std::pair{attr, sub_index};
    else
        m_pending_nested_navigation.reset();
    m_tab_widget->setCurrentIndex(it->second);
    // Delayed by one turn of the event loop, after the page change has been handled. If the page
    // is still not built by then, the stored wish stays for apply_pending_nested_navigation.
    if (sub_index.isValid())
        QTimer::singleShot(
            0, this, [this, attr, sub_index] { apply_pending_nested_navigation_with(attr, sub_index); });
}

void MainWindow::apply_pending_nested_navigation(const std::string& attr)
{
    // The invalid value makes the function below use the stored wish.
    apply_pending_nested_navigation_with(attr, QVariant());
}

// Opens the wanted part of a page. A page that is not built returns early and keeps the stored
// wish; once the page exists, the wish is cleared whether or not the key fitted, so it is not
// applied twice.
void MainWindow::apply_pending_nested_navigation_with(const std::string& attr, const QVariant& sub_index)
{
    QWidget* target = page(attr);
    if (target == nullptr)
        return;
    QVariant key = sub_index;
    if (!key.isValid()) {
        // A wish for another page is left for that page.
        if (!m_pending_nested_navigation || m_pending_nested_navigation->first != attr)
            return;
        key = m_pending_nested_navigation->second;
    }
    if (auto* selection = dynamic_cast<ui::SubPageSelection*>(target)) {
        selection->select_subtab(key);
    } else {
        QTabWidget* tabs = nullptr;
        for (const char* name : {"tab_widget", "subtabs", "tabs"}) {
            tabs = target->findChild<QTabWidget*>(QLatin1String(name));
            if (tabs != nullptr)
                break;
        }
        // Without a selection interface of its own, the page is searched for a tab widget and the
        // key must be a valid index. With three sub-tabs, 0 to 2 are used, while 3, -1 or the text
        // abc change nothing.
        bool ok = false;
        const int index = key.toInt(&ok);
        if (tabs != nullptr && ok && index >= 0 && index < tabs->count())
            tabs->setCurrentIndex(index);
    }
    m_pending_nested_navigation.reset();
}

// Appends a page at the end, so the indices already in the map stay right. The name must be new,
// or the entry of the former page would be overwritten and its tab left unreachable by name.
void MainWindow::add_stack_page(const std::string& attr, QWidget* page, const QIcon& icon, const QString& title)
{
    m_tab_attr_to_index[attr] = m_tab_widget->addTab(page, icon, title);
}

void MainWindow::show_stack_page(const std::string& attr)
{
    const auto it = m_tab_attr_to_index.find(attr);
    if (it == m_tab_attr_to_index.end())
        return;
    m_tab_widget->setCurrentIndex(it->second);
    // Said outright because setCurrentIndex emits nothing when the page is already the current
    // one.
    m_header->primary_nav()->sync_state(std::string()); // the page has no navigation button
    m_header->setVisible(true);
}

// Takes a page out of the stack without deleting its widget, and closes the gap in the map. With
// pages at 0, 1, 2 and 3, removing 1 turns 2 into 1 and 3 into 2; skipping this would make later
// navigation open the wrong page. Not meant for file_manager_tab, the page fallen back on.
void MainWindow::remove_stack_page(const std::string& attr)
{
    const auto it = m_tab_attr_to_index.find(attr);
    if (it == m_tab_attr_to_index.end())
        return;
    const int removed = it->second;
    m_tab_attr_to_index.erase(it);
    // Leaves the page before it is removed, or Qt would choose a neighbour as the new current
    // page.
    if (m_tab_widget->currentIndex() == removed)
        m_tab_widget->setCurrentIndex(m_tab_attr_to_index.at("file_manager_tab"));
    m_tab_widget->removeTab(removed);
    for (auto& [name, index] : m_tab_attr_to_index)
        if (index > removed)
            --index;
}

// --- LazyPagesHost ---------------------------------------------------------------------------------------

bool MainWindow::window_busy() const
{
    if (QApplication::activeModalWidget() != nullptr)
        return true;
    // The two start-up workers count as busy along with an open modal dialog.
    return m_startup_maintenance_worker->running() || m_session_load_worker->running();
}

bool MainWindow::mouse_button_held() const
{
    return QApplication::mouseButtons() != Qt::NoButton;
}

bool MainWindow::window_in_front() const
{
    // An inactive window still counts as in front while it is visible and the pointer is within
    // its frame.
    return isActiveWindow() || (isVisible() && frameGeometry().contains(QCursor::pos()));
}

Result<bool> MainWindow::download_queue_has_work()
{
    return m_services.ports.transfers->has_unfinished_download();
}

// --- overlays --------------------------------------------------------------------------------------------

void MainWindow::show_page_loading(const QString& title, const QString& detail)
{
    if (m_page_loading == nullptr)
        m_page_loading = new ElegantLoadingOverlay(this, m_translations);
    // Set at each showing, as resizeEvent follows the window's size just while the overlay is
    // visible.
    m_page_loading->setGeometry(rect());
    set_interactive_loading_controls(false);
    m_page_loading->show_loading(title, detail);
    // Paints the overlay now, since the caller may go on to block the GUI thread. Other waiting
    // events are delivered as well, so slots can run inside this call and callers must expect
    // changed state afterwards.
    QCoreApplication::processEvents();
}

void MainWindow::hide_page_loading()
{
    if (m_page_loading != nullptr)
        m_page_loading->finish();
    set_interactive_loading_controls(true);
    // Qt stacks override cursors; the flag makes sure that the window takes back just the one it
    // set itself.
    if (m_override_cursor_set && QApplication::overrideCursor() != nullptr) {
        QApplication::restoreOverrideCursor();
        m_override_cursor_set = false;
    }
}

// Disables the header's controls during loading, or gives them back. Showings are not counted: the
// first hide restores everything, however many showings came before.
void MainWindow::set_interactive_loading_controls(bool enabled)
{
    if (!enabled) {
        if (m_loading_controls_saved)
            return; // nested showings keep the first saved states and set no second cursor
        m_loading_controls_saved = true;
        for (QWidget* control : m_header->interactive_loading_controls()) {
            if (control == nullptr)
                continue;
            m_loading_controls_state.emplace_back(control, control->isEnabled());
            control->setEnabled(false);
        }
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_override_cursor_set = true;
        return;
    }
    // Each control gets its saved state and not simply true, so one that was disabled before the
    // loading stays disabled. With nothing saved the loop does nothing.
    for (auto& [control, was_enabled] : m_loading_controls_state)
        if (control)
            control->setEnabled(was_enabled);
    m_loading_controls_state.clear();
    m_loading_controls_saved = false;
}

// --- look ------------------------------------------------------------------------------------------------

void MainWindow::apply_modern_style()
{
    // Applied again after a theme change, with the same minimum as at construction. The null tests
    // below allow a call before the widgets exist.
    setMinimumSize(sp(800, 680), sp(600, 520));
    if (m_header != nullptr)
        m_header->apply_modern_style();
    if (m_tab_widget != nullptr)
        m_tab_widget->setIconSize(QSize(18, 18));
}

// Shows the overlay first and changes the theme from a timer, so the user sees a message while the
// restyling blocks the GUI.
void MainWindow::on_dark_mode_toggled(bool dark)
{
    show_page_loading(dark ? QStringLiteral("Modalita scura") : QStringLiteral("Modalita chiara"),
                      QStringLiteral("Sto aggiornando colori, tabelle e pannelli gia aperti."));
    QTimer::singleShot(kDarkModeApplyDelayMs, this, [this, dark] { apply_dark_mode_change(dark); });
}

void MainWindow::save_dark_mode(bool dark)
{
    // One save at a time, each writing the latest choice: quick switches end on the last one.
    m_dark_mode_save->wanted.store(dark);
    const bool posted = m_pool_jobs.post([save = m_dark_mode_save] {
        // The value is read under the lock, not when the job was posted. After dark and then light
        // in quick order, the job of the first switch may get the lock last, yet it also reads
        // false, so light is what stays stored.
        std::lock_guard lock(save->mutex);
        if (const auto saved = storage::settings::save_config({{"DARK_MODE", save->wanted.load()}}); !saved)
            window_logger()->error("Errore salvataggio tema scuro: {}", saved.error().message);
    });
    if (!posted)
        window_logger()->error("Errore salvataggio tema scuro: {}", "l'applicazione si sta chiudendo");
}

void MainWindow::apply_dark_mode_change(bool dark)
{
    // Saved outside the try block, so the choice is kept even if the restyling fails.
    save_dark_mode(dark);
    try {
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (app == nullptr)
            throw std::runtime_error("nessuna applicazione Qt");
        const bool every_widget =
            ui::apply_quiverly_theme(app, ui::normalize_ui_scale(app->property(ui::kScaleProperty)), dark);
        apply_modern_style();
        // Skipped when the theme call reports that it has reached every widget; otherwise the
        // pages are refreshed one by one.
        for (int i = 0; !every_widget && i < m_tab_widget->count(); ++i) {
            QWidget* widget = m_tab_widget->widget(i);
            // The File Manager sits inside a scroll area, and the refresh needs the page and not
            // its wrapper.
            if (auto* area = qobject_cast<QScrollArea*>(widget); area != nullptr && area->widget() != nullptr)
                widget = area->widget();
            LazyPages::refresh_loaded_page_after_theme_change(widget);
        }
    } catch (const std::exception& e) {
        window_logger()->error("Errore applicazione tema scuro: {}", e.what());
    }
    // From here on the steps run after a failure too. Without the last one the overlay, the wait
    // cursor and the disabled controls would remain.
    m_header->sync_dark_mode_button();
    queue_reposition_menus();
    QTimer::singleShot(kDarkModeOverlayHideMs, this, &MainWindow::hide_page_loading);
}

void MainWindow::queue_reposition_menus()
{
    // Waits one turn of the event loop, so the menu is placed by the positions the header has
    // after the pending layout.
    QTimer::singleShot(0, this, [this] { m_header->primary_nav()->reposition_open_menu(); });
}

// --- badges ----------------------------------------------------------------------------------------------

void MainWindow::start_bot_notification_badge_timer()
{
    if (m_bot_notification_timer != nullptr)
        return;
    m_bot_notification_timer = new QTimer(this);
    m_bot_notification_timer->setInterval(kBadgeIntervalMs);
    connect(m_bot_notification_timer, &QTimer::timeout, this, &MainWindow::refresh_bot_notification_badge);
    m_bot_notification_timer->start();
    // The interval timer first fires after a full 2500 ms, so an early refresh is added.
    QTimer::singleShot(kBadgeFirstRefreshMs, this, &MainWindow::refresh_bot_notification_badge);
}

void MainWindow::refresh_bot_notification_badge()
{
    // Without the button there is nothing to show, so the database is left alone.
    if (m_header->primary_nav()->button("bot_tab") == nullptr)
        return;
    // The counts are database reads: they run on the pool, and only one refresh is in flight.
    if (m_badge_refresh_running->exchange(true))
        return;
    std::shared_ptr<BotsPort> bots = m_services.ports.bots;
    // The flag is shared with the job, which can therefore clear it without touching the window.
    std::shared_ptr<std::atomic<bool>> running = m_badge_refresh_running;
    QPointer<MainWindow> self(this);
    const bool posted = m_pool_jobs.post([bots, running, self] {
        int total = 0;
        int registration = 0;
        int ticket = 0;
        const auto all = bots->count_unread_admin_notifications(std::nullopt);
        const auto reg = bots->count_unread_admin_notifications(std::string("registration"));
        const auto tick = bots->count_unread_admin_notifications(std::string("ticket"));
        // The three numbers are taken together or not at all, so a total never appears beside
        // parts from a failed read.
        if (all && reg && tick) {
            total = all.value();
            registration = reg.value();
            ticket = tick.value();
        } else {
            const Error& error = !all ? all.error() : !reg ? reg.error() : tick.error();
            window_logger()->debug("Badge notifiche bot non aggiornato: {}", error.message);
        }
        running->store(false);
        // Posted to the application, not the window: the window is only looked at on the GUI thread.
        ui::post_to_gui(qApp, [self, total, registration, ticket] {
            if (self)
                self->primary_nav()->set_bot_badges(total, registration, ticket);
        });
    });
    // A refused job will never clear the flag itself; left set, it would block all later
    // refreshes.
    if (!posted)
        running->store(false);
}

// --- events ----------------------------------------------------------------------------------------------

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Watches and never consumes: the result is false throughout, so each event still reaches its
    // receiver.
    if (is_activity(event->type()) && m_lazy)
        m_lazy->note_activity();
    // A narrower or wider header part may need its contents arranged anew; the work is queued and
    // not done inside the resize being handled.
    if (event->type() == QEvent::Resize && m_header != nullptr) {
        if (watched == m_header->primary_nav())
            m_header->primary_nav()->queue_relayout();
        else if (watched == m_header->channel_controls())
            m_header->queue_channel_controls_relayout();
    }
    return false;
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_splash != nullptr)
        m_splash->setGeometry(rect());
    // A hidden overlay is skipped, because show_page_loading sets its geometry before showing it.
    if (m_page_loading != nullptr && m_page_loading->isVisible())
        m_page_loading->setGeometry(rect());
    // The first resizes happen in the constructor, before init_ui has made the header.
    if (m_header != nullptr) {
        m_header->queue_channel_controls_relayout();
        m_header->primary_nav()->queue_relayout();
        queue_reposition_menus();
    }
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (m_header != nullptr)
        queue_reposition_menus();
}

void MainWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Maximising, minimising or restoring can shift the header, so an open menu is placed again.
    if (event->type() == QEvent::WindowStateChange && m_header != nullptr)
        queue_reposition_menus();
}

void MainWindow::showEvent(QShowEvent* event)
{
    // Read by save_window_geometry, which stores nothing for a window that never appeared.
    m_ever_shown = true;
    QWidget::showEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    shut_down();
    QWidget::closeEvent(event);
}

} // namespace qv::shell
