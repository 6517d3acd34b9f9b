/*
 * Builds the file manager page and ties its parts together: the folder tree, the row model behind
 * the table and grid views, the content loader, thumbnails, statistics and the status line. The
 * first load runs in stages, each queued from the one before: placeholder, tree, first page of
 * rows, then index warmup. Slow reads run on the worker pool and return through the relay to the
 * GUI thread, where widgets are touched only if the page is still alive. Opening a folder goes
 * through load_folder_content, which ends a search and stores the scroll position before the
 * loader changes the rows. Closing sets a flag that later callbacks check, then asks the workers
 * to stop.
 */
#include "pages/file_manager/file_manager_tab.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/item_info.h"
#include "identities/channel_cache_db.h"
#include "pages/file_manager/actions/page_actions.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/dialogs/info_dialog.h"
#include "pages/file_manager/folder_tree.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/models/folder_grid_model.h"
#include "pages/file_manager/repair_tools.h"
#include "pages/file_manager/sort_flow.h"
#include "pages/file_manager/thumbnails.h"
#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "pages/file_manager/workers/counter_rebuild_worker.h"
#include "pages/file_manager/workers/cut_paste_move_worker.h"
#include "pages/file_manager/workers/database_size_summary_worker.h"
#include "pages/file_manager/workers/index_warmup_worker.h"
#include "pages/file_manager/workers/restore_tree_worker.h"
#include "pages/file_manager/workers/search_worker.h"
#include "ui/gui_relay.h"
#include "ui/icon_helpers.h"
#include "ui/module_unavailable.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::file_manager {

namespace {

using TabClock = std::chrono::steady_clock;

// Milliseconds with a fraction. The steady clock keeps a measured span right even if the system
// time is changed meanwhile.
double tab_ms_since(TabClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(TabClock::now() - start).count();
}

// How long the two passing warmup messages stay in the status label before it is emptied, in
// milliseconds.
constexpr int kIndexesSkippedClearMs = 1800;
constexpr int kIndexesReadyClearMs = 2500;

} // namespace

FileManagerTab::FileManagerTab(PageServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_texts(m_services.translations)
    , m_relay(ui::GuiRelay::make(this))
    , m_opener(m_services.opener ? m_services.opener : unavailable_file_opener())
    , m_smartphone(m_services.smartphone ? m_services.smartphone : no_smartphone_devices())
{
    // These callbacks use m_content, which is created further down. They capture the page and look
    // the loader up when called, so nothing may call them before the constructor has reached that
    // point.
    m_actions = new PageActions(m_services,
                                ActionHost{this,
                                           [this] { return m_content->current_folder_id(); },
                                           [this] {
                                               if (ui_alive())
                                                   load_folder_content(current_folder_id());
                                           },
                                           [this] {
                                               if (ui_alive())
                                                   setup_tree();
                                           }},
                                this);
    const auto started = TabClock::now();
    setObjectName(QStringLiteral("fileManagerPage"));
    setProperty("quiverly_no_outer_scroll", true);
    m_model = new FolderContentModel(this);
    FolderContentModel::Texts texts;
    // Headers go by column position, so the order here must match the model's columns. The eighth
    // entry, index 7, lies outside the columns 0 to 6 that adjust_column_widths fits.
    texts.headers = QStringList{QString(),
                                m_texts.text("column_name", "Nome"),
                                m_texts.text("column_count", "Oggetti"),
                                m_texts.text("column_peso_total", "Totale"),
                                m_texts.text("column_ext", "Ext"),
                                m_texts.text("column_type", "Tipo"),
                                m_texts.text("column_date", "Data"),
                                QStringLiteral("_pbytes")};
    texts.type_folder = m_texts.text("type_folder", "Cartella");
    texts.type_file = m_texts.text("type_file", "File");
    m_model->set_texts(std::move(texts));
    // The grid model takes the table's model by reference, so both views show the same rows and
    // m_model has to exist first.
    m_grid = new FolderGridModel(*m_model, this);
    m_thumbnails = new PageThumbnails(this);
    // The grid asks for an icon by row and pixel size. The row is looked up at each call because
    // rows change with every listing; one that holds no file gets an empty variant instead of a
    // thumbnail.
    m_grid->set_icon_provider([this](int row, int pixels) -> QVariant {
        const FileRow* file = m_model->file_at(row);
        if (file == nullptr)
            return {};
        return m_thumbnails->thumbnail_icon(
            QString::fromStdString(file->file_name), pixels, file->message_id, file->channel_id);
    });
    connect(m_thumbnails,
            &PageThumbnails::thumbnail_progress_changed,
            this,
            &FileManagerTab::on_thumbnail_progress);
    // From here on m_widgets holds usable pointers. The timers, loaders and helpers below reach
    // widgets through it, so none of them can be set up earlier.
    m_widgets = build_page_layout(*this, m_texts);
    // Rows are at least 26 pixels high, or the style's own default if that is larger: a default of
    // 24 gives 26, one of 30 stays 30.
    m_normal_table_row_height = std::max(26, m_widgets.table_view->verticalHeader()->defaultSectionSize());
    m_widgets.table_view->verticalHeader()->setDefaultSectionSize(m_normal_table_row_height);
    m_status_clear = new QTimer(this);
    m_status_clear->setSingleShot(true);
    connect(m_status_clear, &QTimer::timeout, this, [this] {
        if (ui_alive())
            set_status({});
    });
    // Single shot, so restarting it while the user types pushes the filter back and it runs once,
    // after the last restart.
    m_search_timer = new QTimer(this);
    m_search_timer->setSingleShot(true);
    connect(m_search_timer, &QTimer::timeout, this, &FileManagerTab::apply_live_filter);
    // The status line follows the window: its values are in memory, so a short poll costs nothing.
    auto* status_poll = new QTimer(this);
    status_poll->setInterval(1000);
    connect(status_poll, &QTimer::timeout, this, &FileManagerTab::refresh_status_line);
    status_poll->start();
    // Fills the line at once; otherwise it would keep its initial texts until the first poll a
    // second later.
    refresh_status_line();
    m_hover_timer = new QTimer(this);
    m_hover_timer->setSingleShot(true);
    connect(m_hover_timer, &QTimer::timeout, this, &FileManagerTab::show_hover_file_info);
    // The loader asks for the check box state through a callback at the time it needs it, so a
    // toggle only has to trigger a reload and no second copy of the setting is kept.
    m_content = new ContentLoader(*m_model,
                                  m_services.index,
                                  m_services.pool,
                                  {[this] { return ui_alive(); },
                                   [this] {
                                       return m_widgets.chk_recursive_totals->isChecked();
                                   }},
                                  this);
    m_tree = new FolderTreeLoader(
        *m_widgets.folders_tree, m_services.index, m_services.pool, m_texts, [this] { return ui_alive(); });
    m_repair = new RepairTools(*this, m_services, m_texts);
    m_sorts = new SortFlow(*this, m_services, m_texts);
    // The wiring needs the loaders, the repair tools and the sort flow, as signals are connected
    // straight to them.
    wire_views();
    wire_toolbar();
    wire_rename_button();
    install_shortcuts();
    show_startup_placeholder();
    // Only queues the first load. The constructor returns before any tree or folder read starts,
    // so the page can appear with its placeholder row.
    schedule_initial_load();
    read_version_label();
    startup_log()->info("FileManagerTab UI costruita senza query DB in {:.1f} ms", tab_ms_since(started));
}

// Pool jobs carry a raw pointer to the page but use it only inside what they post through the
// relay. The relay is therefore detached before anything else is torn down.
FileManagerTab::~FileManagerTab()
{
    m_relay->detach();
    // The search thread may go with the page, and its join would wait for a long scan to end.
    stop_search_worker();
}

// The gate for queued calls, timers and worker results. It turns false when the page starts
// closing or the application shuts down, and callers then return without touching widgets.
bool FileManagerTab::ui_alive() const
{
    return !m_closing && !QCoreApplication::closingDown();
}

// The injected prompter wins; without one the Qt prompter is used, so callers always get a valid
// reference.
ui::Prompter& FileManagerTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

QString FileManagerTab::current_folder_id() const
{
    return QString::fromStdString(m_content->current_folder_id());
}

// Empty both when no account service was given and when the service reports no account. Callers
// need only one check for the two cases.
std::optional<ui::CurrentAccount> FileManagerTab::account() const
{
    return m_services.current_account ? m_services.current_account() : std::nullopt;
}

// Each new message first cancels a pending clear, or the delay set for the previous message would
// wipe this one. For the same reason clear_status_after has to be called after set_status, not
// before it.
void FileManagerTab::set_status(const QString& text)
{
    m_status_clear->stop();
    m_widgets.search_status->setText(text);
    Q_EMIT status_changed(text);
}

void FileManagerTab::clear_status_after(int ms)
{
    // Starting a running timer restarts it, so the latest delay counts and an earlier one is
    // dropped.
    m_status_clear->start(ms);
}

void FileManagerTab::show_background_status(const QString& text, int clear_after_ms)
{
    // The label is the search's result count while a search shows: work the user did not ask for
    // neither replaces nor later clears it.
    if (m_search_results_active)
        return;
    set_status(text);
    // Zero leaves the message up until another one replaces it. This is used for states that have
    // no fixed end, such as indexes being built.
    if (clear_after_ms > 0)
        clear_status_after(clear_after_ms);
}

void FileManagerTab::show_module_unavailable(const char* module)
{
    if (ui_alive())
        set_status(QString::fromStdString(ui::module_unavailable(module)));
}

// --- staged first load -----------------------------------------------------------------------------------

void FileManagerTab::show_startup_placeholder()
{
    set_status(QString::fromUtf8(kStatusLoading));
    m_model->show_placeholder(QString::fromUtf8(kPlaceholderRow));
}

// Queues the first read after a delay instead of running it in the constructor. The timer is bound
// to the page, so it does not fire once the page is destroyed.
void FileManagerTab::schedule_initial_load()
{
    const int delay = initial_load_delay_ms();
    startup_log()->info("FileManager primo caricamento DB programmato tra {} ms", delay);
    QTimer::singleShot(delay, this, [this] { start_initial_load(false); });
}

// Runs once per page unless forced: the flag is set before the load is queued, so a second call in
// between is turned away.
void FileManagerTab::start_initial_load(bool force)
{
    if (!ui_alive() || (m_initial_load_started && !force))
        return;
    m_initial_load_started = true;
    set_status(QString::fromUtf8(kStatusReadingDatabase));
    // A delay of zero hands control back to the event loop, which lets the new status be painted
    // before the tree setup begins.
    QTimer::singleShot(0, this, &FileManagerTab::load_initial_tree);
}

void FileManagerTab::load_initial_tree()
{
    if (!ui_alive())
        return;
    startup_log()->info("FileManager setup_tree iniziale: inizio");
    m_tree_started = TabClock::now();
    // Set before setup_tree so that on_tree_ready takes the next result as the initial one, even
    // if it comes at once.
    m_initial_tree_pending = true;
    setup_tree();
}

// Only the first tree result moves the startup on. Later refreshes emit the same signal and stop
// at the pending flag; without it every tree refresh would load the initial folder again.
void FileManagerTab::on_tree_ready(bool ok, const QString& error)
{
    if (!ui_alive() || !m_initial_tree_pending)
        return;
    m_initial_tree_pending = false;
    if (!ok) {
        startup_log()->error("FileManager setup_tree iniziale fallito: {}", error.toStdString());
        set_status(QString::fromUtf8(kStatusTreeError));
    }
    startup_log()->info("FileManager setup_tree iniziale in {:.1f} ms", tab_ms_since(m_tree_started));
    QTimer::singleShot(
        0, this, &FileManagerTab::load_initial_folder); // the content loads after a failure too
}

// Last stage of the startup. It starts the loader's worker directly rather than through
// load_folder_content, since there is no search to end and no scroll position to keep yet. The
// label passed on comes back in on_first_page_done and marks this load as the initial one.
void FileManagerTab::load_initial_folder()
{
    if (!ui_alive())
        return;
    startup_log()->info("FileManager contenuto iniziale: inizio");
    update_breadcrumbs();
    update_smartphone_context(m_content->current_folder_id());
    if (!m_content->start_folder_content_worker(
            m_content->current_folder_id(), TabClock::now(), QStringLiteral("iniziale"))) {
        startup_log()->error("FileManager contenuto iniziale fallito: lettura non avviata");
        set_status(QString::fromUtf8(kStatusContentError));
    }
}

// Runs after the first page of each listing. It settles layout, widths and sort arrow first, then
// the requested selection, and leaves the scroll position to the next turn of the event loop.
void FileManagerTab::on_first_page_done(const QString& label)
{
    if (!ui_alive())
        return;
    if (m_grid_mode)
        m_widgets.grid_view->doItemsLayout();
    adjust_column_widths();
    update_sort_indicator();
    if (m_select_after_load) {
        // The request is taken out of the member before the search, so it applies to this load
        // only. If no loaded row has the wanted key, nothing is selected and a later listing does
        // not try again.
        const QStringList wanted = *std::exchange(m_select_after_load, std::nullopt);
        for (int row = 0; row < m_model->rowCount(); ++row)
            if (row_key(m_model->item_at(row)) == wanted) {
                show_row_at_top(row);
                break;
            }
    }
    const std::string folder = m_content->current_folder_id();
    // The folder is captured by value: by the time the queued call runs, the user may have opened
    // another one, and the call must still refer to the folder this page belonged to.
    QTimer::singleShot(0, this, [this, folder] { restore_folder_scroll(folder); });
    if (label == QLatin1String("iniziale"))
        QTimer::singleShot(kIndexWarmupDelayMs, this, &FileManagerTab::start_index_warmup);
}

// Starts the index worker unless one is still running. Its messages all go through
// show_background_status, so they never displace a search's result count.
void FileManagerTab::start_index_warmup()
{
    if (!ui_alive() || (m_index_worker && m_index_worker->is_running()))
        return;
    auto* worker = new IndexWarmupWorker(m_services.index, m_services.pool, this);
    connect(worker, &IndexWarmupWorker::skipped, this, [this](bool ready, double size_mb) {
        if (!ui_alive())
            return;
        show_background_status(QString::fromUtf8(ready ? kStatusIndexesReady : kStatusIndexesUnverified),
                               kIndexesSkippedClearMs);
        startup_log()->info("FileManager index warmup saltato: DB {:.1f} MB", size_mb);
    });
    // No clear delay here: the text stays until the worker's result replaces it.
    connect(worker, &IndexWarmupWorker::building, this, [this] {
        if (ui_alive())
            show_background_status(QString::fromUtf8(kStatusIndexesBuilding), 0);
    });
    connect(worker, &IndexWarmupWorker::finished_result, this, [this](bool ok, const QString& error, int ms) {
        if (!ui_alive())
            return;
        // Success clears itself after a moment, while a failure stays visible and is also logged
        // with its duration.
        if (ok) {
            show_background_status(indexes_ready_text(ms), kIndexesReadyClearMs);
        } else {
            show_background_status(QString::fromUtf8(kStatusIndexesFailed), 0);
            startup_log()->warn("FileManager index warmup fallito dopo {} ms: {}", ms, error.toStdString());
        }
    });
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_index_worker = worker;
    // All connections are made before the start, so no early signal is lost. A worker that did not
    // start is released here instead of waiting for its finished signal.
    if (!worker->start())
        worker->deleteLater();
}

// --- folders and views -----------------------------------------------------------------------------------

void FileManagerTab::setup_tree()
{
    if (!ui_alive())
        return;
    m_smartphone_roots.clear(); // read again with the next folder's context: an import may have added one
    m_tree->setup_tree();
}

// Common path for opening and reloading a folder. Search state is taken down first, then the
// current scroll position is stored, and only then does the loader switch folders. Breadcrumbs and
// phone context come last because they describe the folder the loader now holds.
void FileManagerTab::load_folder_content(const QString& folder_id)
{
    if (!ui_alive())
        return;
    // Opening a folder (F5 included) ends a search.
    stop_search_worker();
    if (m_search_results_active) {
        // A pending live filter is stopped too; if it fired after the folder opened, it would
        // start the search again.
        m_search_timer->stop();
        leave_search_mode();
        // Clearing from code does not emit textEdited, the signal the live filter listens to, so
        // this does not restart the search timer.
        m_widgets.search_edit->clear();
        m_widgets.progress_bar->hide();
    }
    hide_hover_file_info();
    m_save_on_db_cache.clear();
    m_counter_key.reset(); // a reload reads the counters again
    ++m_letter_jump;
    // Has to precede the loader call: afterwards the current folder and the rows belong to the new
    // listing, and the position would be stored for the wrong one.
    remember_current_folder_scroll();
    m_content->load_folder_content(folder_id.toStdString());
    update_breadcrumbs();
    update_smartphone_context(m_content->current_folder_id());
}

void FileManagerTab::reload_current_folder()
{
    load_folder_content(current_folder_id());
}

// The button describes the view a click leads to, not the one shown. In grid mode it therefore
// reads as the list view, with the matching icon.
void FileManagerTab::toggle_view()
{
    if (!ui_alive())
        return;
    m_grid_mode = !m_grid_mode;
    const QString label = m_grid_mode ? m_texts.text("toggle_view_list", "Vista Elenco")
                                      : m_texts.text("toggle_view_grid", "Vista Griglia");
    m_widgets.btn_toggle_view->setToolTip(label);
    // The full text is kept as a property because the visible text may be empty on a narrow
    // toolbar and could not be recovered from there.
    m_widgets.btn_toggle_view->setProperty(kFullTextProperty, label);
    if (!m_widgets.btn_toggle_view->text().isEmpty()) // a narrow toolbar shows the icon only
        m_widgets.btn_toggle_view->setText(label);
    m_widgets.btn_toggle_view->setIcon(ui::resource_icon(std::filesystem::path("img/icons") / (m_grid_mode ? "view-list.svg" : "view-grid.svg")));
    // The cast gives both branches a common pointer type, as the two views are different widget
    // classes.
    m_widgets.file_view_stack->setCurrentWidget(m_grid_mode ? static_cast<QWidget*>(m_widgets.grid_view)
                                                            : m_widgets.table_list_panel);
    update_grid_thumbnails_line();
    // Thumbnails are fetched on entering the grid; switching back to the list starts nothing.
    if (m_grid_mode)
        schedule_thumbnail_download();
}

void FileManagerTab::update_grid_thumbnails_line()
{
    // A phone folder with its own switch on shows its thumbnails whatever the global one says.
    const bool phone = m_smartphone_context && m_smartphone_context->cache_enabled;
    m_widgets.grid_thumbnails_off->setVisible(m_grid_mode && !phone &&
                                              !m_thumbnails->effective_image_cache_enabled());
}

// Reads the thumbnail settings on the pool, then decides on the GUI thread what to fetch. A phone
// folder with its own switch on comes first and returns early; otherwise the global setting and an
// account are both required.
void FileManagerTab::schedule_thumbnail_download()
{
    if (!ui_alive())
        return;
    // The page's service is copied into the job, so the pool thread does not read members of the
    // page.
    auto read = m_services.thumbnail_settings ? m_services.thumbnail_settings : read_thumbnail_settings;
    m_services.pool->post([relay = m_relay, read = std::move(read), self = this] {
        ThumbnailSettings settings;
        // If reading throws, the job goes on with default settings, so the page still gets its
        // update.
        try {
            settings = read();
        } catch (const std::exception& e) {
            startup_log()->debug("Impostazioni cache immagini non leggibili: {}", e.what());
        }
        // The lambda is mutable because the settings are moved out of its capture; in a const call
        // operator the move would turn into a copy.
        relay->post([self, settings = std::move(settings)]() mutable {
            if (!self->ui_alive())
                return;
            self->m_thumbnails->set_settings(std::move(settings));
            self->update_grid_thumbnails_line();
            // The settings may change what is painted, so the grid is repainted even if no
            // download follows.
            if (self->m_grid_mode)
                self->m_widgets.grid_view->viewport()->update();
            const auto account = self->account();
            const auto& phone = self->m_smartphone_context;
            if (account && phone && phone->cache_enabled && self->m_services.smartphone_thumbnail_fetcher) {
                // A phone folder with its switch on: bounded batches over that phone's folder.
                const std::string folder = self->m_smartphone_context_folder;
                (void)self->m_thumbnails->start_thumbnail_future(
                    self->m_services.smartphone_thumbnail_fetcher(*account, *phone, folder),
                    QString::fromStdString("smartphone:" + phone->device_id + ":" + folder));
                return;
            }
            if (!self->m_thumbnails->effective_image_cache_enabled())
                return;
            if (!account)
                return;
            // An injected fetcher wins over the account's own client, which needs its loop as
            // well. If neither applies, the starter is passed on empty.
            ThumbnailFetchStarter starter;
            if (self->m_services.thumbnail_fetcher)
                starter = self->m_services.thumbnail_fetcher(*account);
            else if (account->client && account->loop)
                starter = account_fetch_starter(*account, self->m_services.pool);
            (void)self->m_thumbnails->start_thumbnail_future(
                starter, QString::fromLatin1(PageThumbnails::kGlobalScope));
        });
    });
}

// Works out the state of a fetch from its numbers and from words in its message, compared in
// folded case. With 50 of 50 the fetch counts as complete, but not if the message contains
// "continuo", since more batches follow. "pronte" or "interrotte" end it whatever the numbers are.
void FileManagerTab::on_thumbnail_progress(qint64 current, qint64 total, const QString& message)
{
    if (!ui_alive())
        return;
    const QString text =
        (message.isEmpty() ? QStringLiteral("Caricamento anteprima immagini") : message).toCaseFolded();
    const bool continuing = text.contains(QLatin1String("continuo"));
    const bool complete = total > 0 && current >= total && !continuing;
    const bool terminal =
        complete || text.contains(QLatin1String("pronte")) || text.contains(QLatin1String("interrotte"));
    // The strip shows only inside a phone backup folder; the global fetch never shows it.
    const bool phone_scope = m_smartphone_context && m_thumbnails->fetch_running() &&
                             m_thumbnails->scope().startsWith(QLatin1String("smartphone:"));
    if (phone_scope && !terminal) {
        m_widgets.thumbnail_progress_label->setText(
            message.isEmpty() ? QStringLiteral("Caricamento anteprima immagini") : message);
        // With an unknown total the range is 0 to 0, which Qt shows as a busy bar. Otherwise the
        // value is a percentage: 30 of 120 gives 25, and the cap of 100 covers a count that runs
        // past its total.
        m_widgets.thumbnail_progress_bar->setRange(0, total > 0 ? 100 : 0);
        if (total > 0)
            m_widgets.thumbnail_progress_bar->setValue(
                static_cast<int>(std::min<qint64>(100, current * 100 / total)));
        m_widgets.thumbnail_progress_frame->show();
    } else if (!continuing) {
        // A message between two batches leaves the strip as it is, so it does not flicker; any
        // other update that is not shown hides it.
        m_widgets.thumbnail_progress_frame->hide();
    }
    if (continuing && !m_grid_mode)
        m_widgets.table_view->viewport()->update();
    if (terminal && m_grid_mode)
        m_widgets.grid_view->viewport()->update(); // the new thumbnails, read at the next paint
}

// True while any worker runs or a posted result is still awaited. New background work on this page
// has to be added here, or callers will take the page for idle while it is busy. The pending
// counts matter for reads that have no worker object to ask.
bool FileManagerTab::has_running_work() const
{
    return m_content->has_running_work() || m_tree->is_loading() || m_breadcrumbs_pending > 0 ||
           m_smartphone_pending > 0 || m_folder_ops_pending > 0 || counter_rebuild_running() ||
           (m_restore_worker && m_restore_worker->is_running()) ||
           (m_search_worker && m_search_worker->is_running()) || m_counter_reads > 0 ||
           (m_index_worker && m_index_worker->is_running()) ||
           (m_database_size_worker && m_database_size_worker->is_running()) ||
           m_actions->has_running_work() || m_paste_conflicts_pending ||
           (m_cut_paste_worker && m_cut_paste_worker->is_running()) ||
           m_repair->running() || m_sorts->running();
}

void FileManagerTab::open_row(int row)
{
    open_item(m_model->item_at(row));
}

// The item is a string list whose first entries identify it: a folder uses fields 1 and 2, a file
// fields 1 to 3. Anything that is neither is ignored before the fields are read.
void FileManagerTab::show_item_info(const QVariant& item)
{
    if (!ui_alive())
        return;
    const QStringList fields = item.toStringList();
    const bool folder = is_folder_item(item);
    if (!folder && !is_file_item(item))
        return;
    // Taken on the GUI thread, before the job is posted, so the dialog describes the folder that
    // was open at the time of the request.
    const std::string current = current_folder_id().toStdString();
    // The records are read on the pool; the dialog opens once they are there.
    m_services.pool->post([relay = m_relay, index = m_services.index, fields, folder, current, self = this] {
        // Starts out as an error and is replaced by the read or by the exception's text, so the
        // GUI side has a single result to test. Catching here also keeps exceptions from leaving
        // the pool job.
        Result<qv::file_manager::InfoDialogContent> read = Error{ErrorCode::unknown, ""};
        try {
            const auto ref = index();
            if (folder)
                read = qv::file_manager::read_folder_info(
                    ref, FolderId{fields.at(1).toStdString()}, fields.at(2).toStdString());
            else
                read = qv::file_manager::read_file_info(
                    ref,
                    {fields.at(1).toStdString(), fields.at(2).toStdString(), fields.at(3).toStdString()},
                    current.empty() ? std::string(kRootId) : current,
                    [&ref](const std::string& bare) {
                        return identities::channel_title_from_cache(ref.db_path, bare);
                    });
        } catch (const std::exception& e) {
            read = Error{ErrorCode::unknown, e.what()};
        }
        relay->post([self, read = std::move(read)] {
            if (!self->ui_alive())
                return;
            if (!read.ok()) {
                page_log()->warn("Info non disponibile: {}", read.error().message);
                self->set_status(QStringLiteral("Info non disponibile: ") +
                                 QString::fromStdString(read.error().message));
                return;
            }
            (void)show_info_dialog(*read, self);
        });
    });
}

// Asks for the next page once the bar is in its last quarter: with a maximum of 400, from value
// 300 on. A maximum of 0 means there is nothing to scroll. Moves made while a position is being
// restored are ignored, as they do not come from the user.
void FileManagerTab::on_scroll(int value, int maximum)
{
    if (!ui_alive() || m_restoring_scroll || maximum <= 0 || value < static_cast<int>(maximum * 0.75))
        return;
    m_content->load_more();
}

// Connects models, views, loaders and page. The model goes in before the column is hidden, because
// the header has no sections until then, and the header is configured only at the end.
void FileManagerTab::wire_views()
{
    QTableView* table = m_widgets.table_view;
    table->setModel(m_model);
    table->hideColumn(PESO_BYTES_COL);
    track_row_letters();
    m_widgets.grid_view->setModel(m_grid);
    m_widgets.grid_view->setModelColumn(0);
    m_widgets.grid_view->setIconSize(QSize(m_grid->thumb_size(), m_grid->thumb_size()));
    connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this, table](int value) {
        on_scroll(value, table->verticalScrollBar()->maximum());
    });
    connect(m_widgets.grid_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        on_scroll(value, m_widgets.grid_view->verticalScrollBar()->maximum());
    });
    connect(
        table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) { open_row(index.row()); });
    connect(m_widgets.grid_view, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        open_row(index.row());
    });
    // Both views share one menu handler. The view is passed along because the position is relative
    // to the widget that was clicked.
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(table), static_cast<QAbstractItemView*>(m_widgets.grid_view)}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& at) {
            on_context_menu_common(at, view);
        });
    }
    // A click makes the header move its arrow by itself, so in search mode the stored indicator
    // has to be put back.
    connect(table->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (m_search_results_active)
            update_sort_indicator(); // results are not re-sorted: the header's own flip is undone
        else
            m_content->on_header_clicked(column);
    });
    // Detects a resize by hand, after which the page stops fitting columns. The page's own fitting
    // is excluded by its flag, a section growing from 0 is not a drag, and differences of up to 2
    // pixels are ignored: 120 to 122 does not count, 120 to 123 does.
    connect(table->horizontalHeader(),
            &QHeaderView::sectionResized,
            this,
            [this](int column, int old_size, int new_size) {
                if (column != PESO_BYTES_COL && !m_adjusting_columns && old_size > 0 &&
                    std::abs(new_size - old_size) > 2)
                    m_columns_user_resized = true;
            });
    connect(m_content, &ContentLoader::status_changed, this, [this](const QString& text) {
        if (ui_alive())
            set_status(text);
    });
    // Connected before the next handler for the same signal, so the statistics are updated first.
    // Qt calls directly connected slots in the order of their connection.
    connect(m_content, &ContentLoader::rows_changed, this, &FileManagerTab::refresh_stats);
    connect(m_content, &ContentLoader::rows_changed, this, [this] {
        if (!ui_alive())
            return;
        update_sort_indicator();
        if (!m_restoring_scroll)
            refresh_alphabet_index();
    });
    connect(m_content, &ContentLoader::first_page_done, this, &FileManagerTab::on_first_page_done);
    connect(m_content, &ContentLoader::sort_changed, this, &FileManagerTab::update_sort_indicator);
    connect(m_tree, &FolderTreeLoader::tree_ready, this, &FileManagerTab::on_tree_ready);
    // A selection asked for before the tree was ready is carried out now. It is cleared as it is
    // used, so later refreshes do not jump back to it; after a failed load it is kept for the next
    // success.
    connect(m_tree, &FolderTreeLoader::tree_ready, this, [this](bool ok) {
        if (ok && !m_pending_tree_selection.isEmpty())
            (void)m_tree->select_folder_in_loaded_tree(std::exchange(m_pending_tree_selection, {}));
    });
    connect(
        m_tree, &FolderTreeLoader::folder_activated, this, [this](const QString& id) { navigate_to(id); });
    connect(m_tree, &FolderTreeLoader::chunk_failed, this, [this](const QString& error) {
        if (ui_alive())
            set_status(QStringLiteral("Lettura albero non riuscita: %1").arg(error));
    });
    m_widgets.folders_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_widgets.folders_tree,
            &QWidget::customContextMenuRequested,
            this,
            &FileManagerTab::on_folder_tree_context_menu);
    connect(m_widgets.alphabet_bar, &AlphabetJumpBar::letterClicked, this, &FileManagerTab::jump_to_letter);
    connect(m_widgets.chk_smartphone_cache,
            &QCheckBox::toggled,
            this,
            &FileManagerTab::on_smartphone_cache_toggled);
    // The icon size and the grid cell have to change together. The cell adds 22 pixels in width
    // and 46 in height for margins and the caption: an icon of 100 gets a cell of 122 by 146.
    connect(m_widgets.cmb_thumb_size, &QComboBox::currentTextChanged, this, [this](const QString& choice) {
        const int size = thumb_size_for(
            choice, m_texts.text("thumb_size_small", "Piccolo"), m_texts.text("thumb_size_large", "Grande"));
        m_grid->set_thumb_size(size);
        m_widgets.grid_view->setIconSize(QSize(size, size));
        m_widgets.grid_view->setGridSize(QSize(size + 22, size + 46));
    });
    // The signal above fires only on a change, so the starting size needs its cell set here by the
    // same formula.
    m_widgets.grid_view->setGridSize(QSize(m_grid->thumb_size() + 22, m_grid->thumb_size() + 46));
    connect(
        m_widgets.chk_recursive_totals, &QCheckBox::stateChanged, this, [this] { reload_current_folder(); });
    // Without tracking, Qt sends move events only while a button is held, and hovering over a row
    // would go unnoticed.
    table->viewport()->setMouseTracking(true);
    // Item views receive mouse events on their viewport, so the filter sits there and not on the
    // views. The page watches itself as well.
    for (QObject* watched : {static_cast<QObject*>(table->viewport()),
                             static_cast<QObject*>(m_widgets.grid_view->viewport()),
                             static_cast<QObject*>(m_widgets.folders_tree->viewport()),
                             static_cast<QObject*>(this)})
        watched->installEventFilter(this);
    configure_header();
    update_sort_indicator();
    adjust_column_widths();
}

// Lambdas are used where the clicked signal's checked flag must not end up as an argument of the
// called method.
void FileManagerTab::wire_toolbar()
{
    const PageWidgets& w = m_widgets;
    connect(w.btn_create_folder, &QPushButton::clicked, this, &FileManagerTab::create_folder);
    connect(w.btn_back, &QPushButton::clicked, this, &FileManagerTab::go_back);
    connect(w.btn_forward, &QPushButton::clicked, this, &FileManagerTab::go_forward);
    connect(w.btn_media_rename, &QPushButton::clicked, this, [this] { open_bulk_renamer(); });
    connect(w.btn_strm_manager, &QPushButton::clicked, this, [this] { open_main_tab("strm_manager_tab"); });
    connect(w.btn_trash_manager, &QPushButton::clicked, this, [this] { open_main_tab("trash_tab"); });
    connect(w.search_btn, &QToolButton::clicked, this, [this] { perform_search(false); });
    connect(w.clear_search_btn, &QToolButton::clicked, this, &FileManagerTab::clear_search);
    connect(w.act_sort_files, &QAction::triggered, m_sorts, &SortFlow::sort_files);
    connect(w.act_sort_emby, &QAction::triggered, m_sorts, &SortFlow::sort_emby_jellyfin);
    connect(w.act_media_rename, &QAction::triggered, this, &FileManagerTab::open_media_renamer);
    connect(w.act_restore_tree, &QAction::triggered, this, &FileManagerTab::restore_tree);
    connect(w.act_delete_duplicates, &QAction::triggered, m_repair, &RepairTools::delete_duplicates);
    connect(w.act_delete_empty_folders, &QAction::triggered, m_repair, &RepairTools::delete_empty_folders);
    connect(w.act_multipart_integrity, &QAction::triggered, m_repair, &RepairTools::check_multipart_integrity);
    connect(w.search_edit, &QLineEdit::returnPressed, this, [this] { perform_search(false); });
    // textEdited reports typing only. Text set or cleared by code does not trigger the live
    // filter, whereas the tree filter below uses textChanged and does follow such changes.
    connect(w.search_edit, &QLineEdit::textEdited, this, &FileManagerTab::on_search_text_edited);
    connect(w.tree_filter_edit, &QLineEdit::textChanged, m_tree, &FolderTreeLoader::apply_filter);
    connect(w.btn_toggle_folder, &QPushButton::clicked, this, &FileManagerTab::toggle_folder_panel);
    connect(w.btn_refresh, &QPushButton::clicked, this, &FileManagerTab::refresh_current_view);
    // Depth counts from 0, so this opens the top level and the one below it.
    connect(
        w.btn_tree_expand, &QToolButton::clicked, this, [this] { m_widgets.folders_tree->expandToDepth(1); });
    connect(w.btn_tree_collapse, &QToolButton::clicked, m_tree, &FolderTreeLoader::collapse_all);
    connect(w.btn_toggle_view, &QPushButton::clicked, this, &FileManagerTab::toggle_view);
}

// The context limits the keys to the time when the focus is in the page or one of its children, so
// other pages can use the same ones. An editable text field takes Backspace for itself, so
// deleting text does not navigate back.
void FileManagerTab::install_shortcuts()
{
    const auto bind = [this](const char* keys, auto&& action) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, std::forward<decltype(action)>(action));
    };
    bind("F5", [this] { reload_current_folder(); });
    bind("Ctrl+F", [this] { m_widgets.search_edit->setFocus(); });
    bind("Alt+Left", [this] { go_back(); });
    bind("Backspace", [this] { go_back(); });
    bind("Alt+Right", [this] { go_forward(); });
    bind("Ctrl+G", [this] { toggle_view(); });
    bind("Ctrl+Return", [this] { perform_search(false); });
}

// --- columns, statistics, version ------------------------------------------------------------------------

void FileManagerTab::update_sort_indicator()
{
    // Search results keep the folder's indicator: they are not re-sorted. A folder still being read shows
    // the files' order until its rows tell whether it has files.
    if (!m_search_results_active)
        m_sort_indicator =
            m_content->sort_indicator(m_model->folder_count() == 0 || m_model->file_count() > 0);
    // During a search this is still the value stored for the folder, which is what restores the
    // arrow after a header click.
    const auto [column, order] = m_sort_indicator;
    m_widgets.table_view->horizontalHeader()->setSortIndicator(
        column, order == SortOrder::ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// Widths are set by adjust_column_widths, so stretching the last section is off, as it would
// compete with them. The minimum of 34 stays below the narrowest fitted width of 36, so it does
// not alter a fitted column.
void FileManagerTab::configure_header()
{
    QHeaderView* header = m_widgets.table_view->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionsMovable(false);
    header->setMinimumSectionSize(34);
    header->setSectionResizeMode(QHeaderView::Interactive);
}

namespace {

/// The widest text of a column among the rows the view shows (at most 200), with the cell's padding.
int shown_text_width(const QTableView& table, int column)
{
    const QAbstractItemModel* model = table.model();
    if (model == nullptr || model->rowCount() == 0)
        return 0;
    // rowAt gives -1 where there is no row, which becomes row 0 here.
    const int first = std::max(0, table.rowAt(0));
    // At the bottom edge -1 means the rows end above it, so the last row of the model is taken
    // instead.
    int last = table.rowAt(std::max(0, table.viewport()->height() - 1));
    if (last < 0)
        last = model->rowCount() - 1;
    // Both ends are included, so adding 199 makes at most 200 rows and keeps the cost bounded for
    // a tall view.
    last = std::min(last, first + 199);
    int widest = 0;
    for (int row = first; row <= last; ++row)
        widest = std::max(widest,
                          table.fontMetrics().horizontalAdvance(model->index(row, column).data().toString()));
    return widest + 24;
}

} // namespace

// Gives six columns set widths and leaves the rest to column 1, the name. It gives up for good
// once the user has resized a column, and returns early when width, font and mode are those of the
// last fit.
void FileManagerTab::adjust_column_widths()
{
    // Runs after every listing and search: only columns off their fitted width are touched, and the date's
    // text is measured again only when the font changed.
    QTableView* table = m_widgets.table_view;
    QHeaderView* header = table->horizontalHeader();
    if (!header->isSectionHidden(PESO_BYTES_COL))
        table->hideColumn(PESO_BYTES_COL);
    if (m_columns_user_resized)
        return;
    // Never less than 900, so a narrow or not yet laid out view still gets usable columns and
    // scrolls sideways.
    const int reference = std::max(900, table->viewport()->width());
    // Nothing else sizes the columns: fitted once for this width and font, they stay fitted. Search
    // results fit their "Percorso" again each time (its texts are the results').
    if (reference == m_fitted_width && m_date_width_font == table->font() && !m_search_results_active &&
        !m_fitted_for_search)
        return;
    // Remembering a fit made for a search forces one more fit on the next listing, which brings
    // the third column back to 96.
    m_fitted_for_search = m_search_results_active;
    if (m_date_width_font != table->font() || m_date_width == 0) {
        m_date_width_font = table->font();
        m_date_width = table->fontMetrics().horizontalAdvance(QStringLiteral("2025-12-31 23:59:59")) + 22;
    }
    // In search mode the third column holds the results' paths: as wide as the shown ones, within bounds.
    const int third =
        m_search_results_active ? std::clamp(shown_text_width(*table, 2), 96, kMaxPathWidth) : 96;
    // Index 1 is a placeholder and is left out of the sum. Example: a view of 1200 with a date
    // width of 152 gives a sum of 570, so the name gets 1200 - 570 - 36 = 594. At 900 the same sum
    // leaves 294, and the minimum of 320 applies.
    const int fixed[] = {36, 0, third, 126, 74, 86, std::max(150, m_date_width)};
    int sum = 0;
    for (int column = 0; column < 7; ++column) {
        if (column != 1)
            sum += fixed[column];
    }
    // Setting a width emits sectionResized as well. Without this flag the handler in wire_views
    // would take the page's own change for the user's and end all further fitting.
    m_adjusting_columns = true;
    for (int column = 0; column < 7; ++column) {
        const int width = column == 1 ? std::max(320, reference - sum - 36) : fixed[column];
        if (header->sectionSize(column) != width)
            table->setColumnWidth(column, width);
    }
    m_adjusting_columns = false;
    m_fitted_width = reference;
}

// Runs on every change of rows. Stored counters are shown if they are at hand; otherwise the sum
// of the loaded rows is displayed at once and a read of the counters is requested, so the labels
// are not left blank meanwhile.
void FileManagerTab::refresh_stats()
{
    if (!ui_alive())
        return;
    // A folder's stored counters, once read and trusted, stand for the sum of its rows on every page.
    if (!show_cached_counters()) {
        const QString bytes = format_size(m_model->total_bytes());
        m_widgets.lbl_stats_size->setText(bytes);
        m_widgets.lbl_stats_count->setText(group_thousands(m_model->total_objects()));
        m_widgets.lbl_stats_used->setText(QStringLiteral("Utilizzato: %1 (100%)").arg(bytes));
        refresh_stats_from_counters();
    }
    // Measured once a folder could be read: the count of saved content makes its tables on first use.
    // Search results change neither figure: a search leaves it (and its refresh) to the next listing.
    if (m_content->shown_once() && !m_search_results_active)
        refresh_database_size_stat();
}

// Shows the stored summary and starts a new measurement when it is missing or older than its
// lifetime. The worker's result comes back through finish_database_size_refresh, which stores it
// and calls this method again to update the label.
void FileManagerTab::refresh_database_size_stat()
{
    const bool stale = !m_database_size || TabClock::now() - m_database_size->at >
                                               std::chrono::seconds(database_size_cache_ttl_seconds());
    if (stale)
        start_database_size_refresh();
    // Only the first measurement shows as being calculated. During later ones the previous figures
    // stay up until the new ones arrive.
    const bool calculating = !m_database_size && m_database_size_worker;
    const QString total = format_size(m_database_size ? m_database_size->total_bytes : 0);
    QString saved;
    QString count = QStringLiteral("-");
    if (calculating)
        saved = QStringLiteral("calcolo...");
    else if (!m_database_size || !m_database_size->error.isEmpty())
        saved = QStringLiteral("non disponibile");
    else {
        saved = format_size(m_database_size->saved_bytes);
        count = group_thousands(m_database_size->saved_count);
    }
    m_widgets.lbl_stats_db_size->setText(QStringLiteral("%1 (file nel DB: %2)").arg(total, saved));
    QString tooltip = QStringLiteral("Peso database SQLite: totale su disco / di cui file salvati nel DB.\n"
                                     "Totale SQLite: %1\nFile nel DB: %2\nNumero file nel DB: %3")
                          .arg(total, saved, count);
    if (m_database_size && !m_database_size->error.isEmpty())
        tooltip += QStringLiteral("\nErrore conteggio: %1").arg(m_database_size->error);
    m_widgets.lbl_stats_db_size->setToolTip(tooltip);
}

void FileManagerTab::start_database_size_refresh()
{
    // Rows change often, so this is asked for many times during one measurement; a running worker
    // already covers those requests.
    if (m_database_size_worker && m_database_size_worker->is_running())
        return;
    auto* worker = new DatabaseSizeSummaryWorker(m_services.index, m_services.pool, this);
    connect(worker,
            &DatabaseSizeSummaryWorker::finished_result,
            this,
            &FileManagerTab::finish_database_size_refresh);
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_database_size_worker = worker;
    if (!worker->start())
        worker->deleteLater();
}

void FileManagerTab::finish_database_size_refresh(const DatabaseSizeSummary& summary)
{
    if (!ui_alive())
        return;
    // The time is stored with a failed result too, so a failure is not measured again until its
    // lifetime has passed. It also keeps the refresh below from finding the summary missing and
    // starting another worker. Negative figures are raised to 0.
    m_database_size = DatabaseSizeCache{TabClock::now(),
                                        std::max<std::int64_t>(0, summary.total_bytes),
                                        std::max<std::int64_t>(0, summary.saved_bytes),
                                        std::max<std::int64_t>(0, summary.saved_count),
                                        QString::fromStdString(summary.error)};
    refresh_database_size_stat();
}

// Shows the built-in version straight away, as both installed and latest, then replaces it with
// what the pool job finds on disk.
void FileManagerTab::read_version_label()
{
    show_version(*m_widgets.lbl_version_status, QStringLiteral(QV_VERSION), QStringLiteral(QV_VERSION), {});
    std::filesystem::path resources = ui::resource_dir();
    m_services.pool->post([relay = m_relay, resources = std::move(resources), self = this] {
        std::error_code error;
        // The overload with an error code does not throw. If the current directory cannot be read,
        // the path is empty and the lookup goes on with it.
        const auto here = std::filesystem::current_path(error);
        const VersionInfo info = read_version_info(resources, here, QV_VERSION);
        relay->post([self, info] {
            show_version(*self->m_widgets.lbl_version_status,
                         QString::fromStdString(info.installed),
                         QString::fromStdString(info.latest),
                         QString::fromStdString(info.source));
        });
    });
}

// Applies the current theme to what the page has to handle itself: the model's colours and the two
// drop-down menus, skipping a button that has no menu.
void FileManagerTab::apply_modern_style()
{
    m_model->set_dark(ui::is_dark_mode());
    for (QToolButton* button : {m_widgets.btn_sort_menu, m_widgets.btn_tools_menu})
        if (button->menu() != nullptr)
            polish_filemanager_menu(*button->menu());
}

// --- Qt events -------------------------------------------------------------------------------------------

void FileManagerTab::closeEvent(QCloseEvent* event)
{
    // Comes first, because ui_alive reads it: results and signals that arrive while the workers
    // are being stopped below are then dropped.
    m_closing = true;
    m_repair->stop();
    m_sorts->stop();
    m_status_clear->stop();
    m_search_timer->stop();
    hide_hover_file_info();
    stop_search_worker();
    m_content->stop();
    // The workers are only asked to stop, not waited for, so closing does not hang on a long read.
    // Each pointer may be null if that work was never started.
    if (m_index_worker)
        m_index_worker->request_interruption();
    if (m_database_size_worker)
        m_database_size_worker->request_interruption();
    m_thumbnails->cancel_fetch();
    if (m_counter_worker)
        m_counter_worker->request_interruption();
    if (m_restore_worker)
        m_restore_worker->request_interruption();
    if (m_cut_paste_worker)
        m_cut_paste_worker->request_stop();
    QWidget::closeEvent(event);
}

// The fit is queued because the table's viewport gets its new width only when the layout has run.
// Several resizes in a row may queue several fits; those that find the width unchanged return
// early.
void FileManagerTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_columns_user_resized)
        QTimer::singleShot(0, this, &FileManagerTab::adjust_column_widths);
}

// Called every second by the poll timer. Without a window status service it shows the defaults of
// an empty status, with a dash for each missing text.
void FileManagerTab::refresh_status_line()
{
    const ui::WindowStatusLine line =
        m_services.window_status ? m_services.window_status() : ui::WindowStatusLine{};
    const auto dash = [](const std::string& value) {
        return value.empty() ? QStringLiteral("—") : QString::fromStdString(value);
    };
    QLabel* connection = m_widgets.lbl_connection;
    // The object name selects the style for the online or offline state. Qt does not apply the
    // style sheet again when a name changes, hence the unpolish and polish. They run only when the
    // state really changed, not on each poll.
    const QString name = line.connected ? QStringLiteral("qvOnlineLabel") : QStringLiteral("qvOfflineLabel");
    if (connection->objectName() != name) {
        connection->setObjectName(name);
        connection->style()->unpolish(connection);
        connection->style()->polish(connection);
    }
    connection->setText(line.connected ? QStringLiteral("●  Connessione: Online")
                                       : QStringLiteral("●  Connessione: Offline"));
    m_widgets.lbl_channel_status->setText(QStringLiteral("☷  Canale: ") + dash(line.channel));
    m_widgets.lbl_scan_status->setText(QStringLiteral("◷  Ultima scansione: ") + dash(line.last_scan));
}

} // namespace qv::pages::file_manager
