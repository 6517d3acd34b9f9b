/*
 * Runs the library inspector: a sidebar, a stack of pages and a right-hand panel, with the
 * navigation between them. Slow work goes to worker threads by two routes. Busy tasks hold buttons
 * and show a waiting text until the last one ends, while image loads wait in a queue with a
 * limited number of threads. Image results carry a round number, so those of an earlier round are
 * dropped. Hosted pages use the same machinery through this class instead of starting threads
 * themselves. On closing, image work is cancelled, and threads are given a limited time before
 * busy ones are let go.
 */
#include "pages/inspector/inspector_tab.h"

#include <algorithm>
#include <stdexcept>

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "base/logging.h"
#include "media/inspector/inspector_repository.h"
#include "pages/inspector/inspector_style.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/loading_dialog.h"
#include "pages/inspector/widgets/panels.h"
#include "pages/inspector/workers/busy_task_worker.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using ui::px;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

constexpr char kNotYet[] = "Funzione non ancora disponibile in questa build.";

} // namespace

// Members are initialised in the order of their declaration, and m_repo reads m_services, so
// m_services has to stay declared before it. Without a repository from the services the tab makes
// its own.
MediaLibraryHierarchyInspectorTab::MediaLibraryHierarchyInspectorTab(InspectorTabServices services,
                                                                     QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_repo(m_services.repository ? m_services.repository : std::make_shared<mi::InspectorRepository>())
{
    // Registers Record under its full name, so that Qt can also find the type by that text.
    qRegisterMetaType<Record>("qv::media::inspector::Record");
    setObjectName(QStringLiteral("mediaHierarchyInspector"));
    setProperty(ui::kNoOuterScrollProperty, true);
    setMinimumSize(0, 0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // At least one thread is needed: with 0 the test in start_queued_image_loads() would never
    // hold and queued images would wait forever.
    if (m_services.image_threads < 1)
        m_services.image_threads = 1;

    // Makes a timer that fires once and belongs to the tab. Starting it again while it runs
    // restarts the wait, which is what merges a burst of events into one call.
    const auto single_shot = [this](QTimer*& timer, int interval) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(interval);
    };
    single_shot(m_loading_timer, 180);
    single_shot(m_filter_timer, 220);
    single_shot(m_layout_timer, 90);
    single_shot(m_visible_image_timer, 80);
    connect(
        m_loading_timer, &QTimer::timeout, this, &MediaLibraryHierarchyInspectorTab::show_loading_dialog_now);
    connect(m_filter_timer, &QTimer::timeout, this, &MediaLibraryHierarchyInspectorTab::load_catalog);
    connect(
        m_layout_timer, &QTimer::timeout, this, &MediaLibraryHierarchyInspectorTab::reflow_current_layout);
    connect(m_visible_image_timer,
            &QTimer::timeout,
            this,
            &MediaLibraryHierarchyInspectorTab::load_visible_catalog_images);

    // Comes after the timers, because set_busy() and resizeEvent() start them without checking for
    // null.
    build_ui();

    // The library page's changes of the catalogue reach this tab for as long as it lives.
    if (m_services.media_library)
        if (auto* hooks = m_services.media_library()) {
            // The callback is kept by the hooks object, which may outlive this tab. The QPointer
            // turns null when the tab is destroyed, and the call then does nothing.
            QPointer<MediaLibraryHierarchyInspectorTab> self(this);
            hooks->on_catalogue_changed([self] {
                if (self)
                    self->catalogue_changed();
            });
        }
    // Waits for the event loop, so loading begins after the constructor and its caller have
    // finished. With the tab as context the call is dropped if the tab is gone by then.
    QTimer::singleShot(0, this, &MediaLibraryHierarchyInspectorTab::load_libraries);
}

MediaLibraryHierarchyInspectorTab::~MediaLibraryHierarchyInspectorTab()
{
    // Set before anything else: from here on start_image_load() refuses new work and the queue
    // starts no further worker, even when a running one ends.
    m_closing = true;
    // Child widgets are destroyed by the QWidget destructor, after this class's members are gone.
    // The hosted page is therefore closed here, while the services it uses through the tab still
    // exist.
    if (skip_intro_hosted != nullptr)
        skip_intro_hosted->close_page();
    wait_image_workers(3000);
    // These are guarded pointers, so a host that was already destroyed reads as null, and deleting
    // null does nothing.
    for (const auto& host : m_retired_hosts)
        delete host.data();
    m_retired_hosts.clear();
    for (const auto& worker : m_busy_workers)
        if (worker) {
            // Drops every connection from the worker to this tab first, so no result or finished
            // handler reaches a half-destroyed object.
            worker->disconnect(this);
            // Waits up to three seconds for each worker. One that ends in time stays a child and
            // is deleted with the tab; one that does not must lose its parent, because destroying
            // a QThread that still runs aborts the program.
            if (!worker->wait(3000)) {
                // Left to end by itself: released only when its thread has ended.
                worker->setParent(nullptr);
                connect(worker.data(), &QThread::finished, worker.data(), &QObject::deleteLater);
            }
        }
}

void MediaLibraryHierarchyInspectorTab::apply_modern_style()
{
    apply_style(this);
}

// Builds the widgets from left to right and connects them last, since connect_actions() uses the
// panels created here.
void MediaLibraryHierarchyInspectorTab::build_ui()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    apply_style(this);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(px(8), px(6), px(8), 0);
    body->setSpacing(px(8));

    sidebar = new SidebarLibraries;
    connect(sidebar,
            &SidebarLibraries::library_selected,
            this,
            &MediaLibraryHierarchyInspectorTab::on_library_selected);
    connect(sidebar,
            &SidebarLibraries::filters_changed,
            this,
            &MediaLibraryHierarchyInspectorTab::schedule_catalog_reload);
    connect(sidebar,
            &SidebarLibraries::add_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::open_add_library);
    body->addWidget(sidebar);

    stack = new AdaptiveStackedWidget;
    stack->setObjectName(QStringLiteral("inspectorPages"));
    stack->setMinimumSize(0, 0);
    stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    catalog_page = build_catalog_page();
    series_page = build_series_page();
    season_page = build_season_page();
    episode_page = build_episode_page();
    // The page factory is optional and may also return null. Both cases end in a placeholder, so
    // the page pointer is never null after this and the navigation can use it without a check.
    duplicates_page = m_services.duplicates_page ? m_services.duplicates_page(*this) : nullptr;
    if (duplicates_page == nullptr)
        duplicates_page = build_placeholder_page(QStringLiteral("Doppioni e cartelle match"));
    missing_episodes_page =
        m_services.missing_episodes_page ? m_services.missing_episodes_page(*this) : nullptr;
    if (missing_episodes_page == nullptr)
        missing_episodes_page = build_placeholder_page(QStringLiteral("Episodi mancanti"));
    if (m_services.skip_intro_page)
        skip_intro_page = m_services.skip_intro_page(*this);
    // The cast is made before the placeholder is put in, so a placeholder never counts as a hosted
    // page. The pointer is null both when there is no page and when the page lacks that interface;
    // every later test of skip_intro_hosted covers the two cases together.
    skip_intro_hosted = dynamic_cast<ui::InspectorHostedPage*>(skip_intro_page);
    if (skip_intro_page == nullptr)
        skip_intro_page = build_placeholder_page(QStringLiteral("Skip Intro Radar"));
    // The stack becomes the owner of the pages. Navigation selects them by pointer, so their order
    // here can change without touching other code.
    for (QWidget* page : {catalog_page,
                          series_page,
                          season_page,
                          episode_page,
                          duplicates_page,
                          missing_episodes_page,
                          skip_intro_page})
        stack->addWidget(page);
    body->addWidget(stack, 1);

    right_stack = new QStackedWidget;
    right_stack->setMinimumSize(0, 0);
    detail_inspector = new DetailInspector;
    series_status = new SeriesStatusPanel;
    episode_inspector = new EpisodeInspector;
    right_stack->addWidget(detail_inspector);
    right_stack->addWidget(series_status);
    right_stack->addWidget(episode_inspector);
    episode_right = build_episode_right_panel();
    right_stack->addWidget(episode_right);
    body->addWidget(right_stack);
    // Called once all four panels are in the stack, because it makes episode_right the current
    // one.
    hide_right_panel();

    busy_label = new QLabel;
    busy_label->setObjectName(QStringLiteral("busyOverlay"));
    busy_label->setAlignment(Qt::AlignCenter);
    busy_label->hide();
    root->addLayout(body, 1);
    root->addWidget(busy_label);

    // Below the pages, hidden until a page asks for it: unplaced, it was drawn over the sidebar. Only its
    // page text shows; nothing keeps the server, database, scan and queue texts true.
    status_bar = new BottomStatusBar(this);
    for (QLabel* fixed :
         {status_bar->server, status_bar->db, status_bar->scan, status_bar->next_scan, status_bar->queue})
        fixed->hide();
    status_bar->hide();
    root->addWidget(status_bar);

    // Last, because it dereferences the panels made above and the controls of the pages.
    connect_actions();
}

// Stands in for a page the services did not supply: a title, a note and a button back to the
// catalogue. It does not implement InspectorToolPage, so tool_page() gives null for it and the
// openers take their plain path.
QWidget* MediaLibraryHierarchyInspectorTab::build_placeholder_page(const QString& title)
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, px(12), 0, px(10));
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(heading);
    auto* note = new QLabel(QString::fromUtf8(kNotYet));
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    column->addWidget(note);
    auto* back = new QPushButton(QStringLiteral("Torna al catalogo"));
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QPushButton::clicked, this, [this] { on_breadcrumb(QStringLiteral("catalog")); });
    auto* row = new QHBoxLayout;
    row->addWidget(back);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    return page;
}

// Wires the controls to their handlers, once, at the end of build_ui(). Requests to edit, to
// change a poster or a thumbnail and to replace artwork all lead to edit_selected_metadata(), so
// there is one way into editing.
void MediaLibraryHierarchyInspectorTab::connect_actions()
{
    connect(detail_inspector,
            &DetailInspector::open_detail_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::open_selected_detail);
    connect(detail_inspector,
            &DetailInspector::seasons_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::open_selected_series);
    connect(detail_inspector,
            &DetailInspector::episodes_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::open_selected_episodes);
    connect(detail_inspector,
            &DetailInspector::edit_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::edit_selected_metadata);
    connect(series_status,
            &SeriesStatusPanel::edit_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::edit_selected_metadata);
    connect(series_status,
            &SeriesStatusPanel::poster_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::edit_selected_metadata);
    connect(series_status,
            &SeriesStatusPanel::scan_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::request_series_scan);
    connect(episode_inspector,
            &EpisodeInspector::open_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::open_current_episode_detail);
    connect(episode_inspector,
            &EpisodeInspector::edit_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::edit_selected_metadata);
    connect(episode_inspector,
            &EpisodeInspector::thumb_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::edit_selected_metadata);

    // The three trails share one slot; the key sent with the click, not the sender, decides where
    // to go.
    for (Breadcrumb* crumbs : {breadcrumb_series, breadcrumb_season, breadcrumb_episode})
        connect(crumbs, &Breadcrumb::clicked, this, &MediaLibraryHierarchyInspectorTab::on_breadcrumb);

    connect(catalog_search,
            &QLineEdit::textChanged,
            this,
            &MediaLibraryHierarchyInspectorTab::schedule_catalog_reload);
    // The signal can have several overloads, and qOverload picks the one that carries the index.
    connect(catalog_order,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &MediaLibraryHierarchyInspectorTab::schedule_catalog_reload);
    connect(
        prev_page_btn, &QPushButton::clicked, this, &MediaLibraryHierarchyInspectorTab::prev_catalog_page);
    connect(
        next_page_btn, &QPushButton::clicked, this, &MediaLibraryHierarchyInspectorTab::next_catalog_page);
    connect(skip_intro_btn,
            &QPushButton::clicked,
            this,
            &MediaLibraryHierarchyInspectorTab::open_skip_intro_radar);
    connect(catalog_play_btn,
            &QPushButton::clicked,
            this,
            &MediaLibraryHierarchyInspectorTab::play_selected_item);
    connect(catalog_identify_btn,
            &QPushButton::clicked,
            this,
            &MediaLibraryHierarchyInspectorTab::identify_selected_tmdb);
    connect(catalog_edit_btn,
            &QPushButton::clicked,
            this,
            &MediaLibraryHierarchyInspectorTab::edit_selected_metadata);
    // The skip page's caption console drives these when it exists.
    if (skip_intro_hosted == nullptr)
        for (QPushButton* caption :
             {catalog_caption_tmdb_btn, catalog_caption_pause_btn, catalog_caption_stop_btn})
            connect(caption, &QPushButton::clicked, this, [this] {
                not_available(QStringLiteral("Caption TMDB"));
            });

    connect(metadata_editor,
            &MetadataEditor::save_requested,
            this,
            &MediaLibraryHierarchyInspectorTab::save_episode_metadata);
    connect(artwork_panel, &ArtworkPanel::image_requested, this, [this](const QString&) {
        edit_selected_metadata();
    });
    connect(prev_episode_btn, &QPushButton::clicked, this, [this] {
        // The id is looked up at the moment of the click, so it belongs to the episode then shown.
        // A missing or non-numeric id becomes 0.
        open_episode_by_id(mi::int_or_none(m_episode_context.value("previous_id", Record())).value_or(0));
    });
    connect(next_episode_btn, &QPushButton::clicked, this, [this] {
        open_episode_by_id(mi::int_or_none(m_episode_context.value("next_id", Record())).value_or(0));
    });
}

// ---- busy machinery

void MediaLibraryHierarchyInspectorTab::set_busy(const QString& text)
{
    // Can be reached before build_ui() has made the label.
    if (busy_label == nullptr)
        return;
    if (!text.isEmpty()) {
        busy_label->setText(QStringLiteral("⏳ ") + text);
        busy_label->show();
        m_loading_text = text;
        // A dialog that is already open just changes its text; restarting the timer would be
        // pointless, as it would show the same dialog again.
        if (m_loading_dialog && m_loading_dialog->isVisible()) {
            m_loading_dialog->set_message(text);
            return;
        }
        // The label appears at once, the dialog after 180 ms. A task of 100 ms therefore never
        // opens it, while one of 500 ms does so at about 180 ms. A further text in the meantime
        // restarts the wait.
        m_loading_timer->start(180);
        return;
    }
    busy_label->hide();
    busy_label->clear();
    hide_loading_dialog();
}

void MediaLibraryHierarchyInspectorTab::show_loading_dialog_now()
{
    // A text of blanks counts as none, so no empty dialog appears.
    const QString text = m_loading_text.trimmed();
    if (text.isEmpty())
        return;
    // Created on first need and then kept: hide_loading_dialog() hides it without deleting it, and
    // the next task reuses it.
    if (!m_loading_dialog)
        m_loading_dialog = new LoadingDialog(this);
    m_loading_dialog->set_message(text);
    m_loading_dialog->show();
    m_loading_dialog->raise();
    m_loading_dialog->activateWindow();
}

void MediaLibraryHierarchyInspectorTab::hide_loading_dialog()
{
    // The timer has to be stopped as well. Otherwise a dialog still waiting for its 180 ms would
    // open after the work has ended, with nothing left to close it.
    m_loading_timer->stop();
    m_loading_text.clear();
    if (m_loading_dialog)
        m_loading_dialog->hide();
}

namespace {

// Dynamic property in which a button carries the number of tasks holding it, so the count lives
// and dies with the button.
constexpr char kBusyHolds[] = "qv_busy_holds";

} // namespace

// A task started from another's answer may hold the same button: it comes back only once no task holds it.
void MediaLibraryHierarchyInspectorTab::hold_button(QPushButton* button)
{
    // An unset property reads as 0, so the first hold gives 1. With two tasks the count goes 1, 2,
    // then back to 1 when the first ends, and the button stays disabled until the second brings it
    // to 0.
    button->setProperty(kBusyHolds, button->property(kBusyHolds).toInt() + 1);
    button->setEnabled(false);
}

void MediaLibraryHierarchyInspectorTab::release_button(QPushButton* button)
{
    // Never goes below zero, so a surplus release cannot make a later hold count for nothing.
    const int holds = std::max(0, button->property(kBusyHolds).toInt() - 1);
    button->setProperty(kBusyHolds, holds);
    if (holds == 0)
        button->setEnabled(true);
}

// Keeps the worker on the list until its thread has ended and then cleans up. Must be called
// before the worker is started, so that the end of a very short task is not missed. The buttons
// are guarded pointers because a page may delete them while the task runs.
void MediaLibraryHierarchyInspectorTab::track_busy_worker(BusyTaskWorker* worker,
                                                          std::vector<QPointer<QPushButton>> buttons)
{
    m_busy_workers.emplace_back(worker);
    connect(worker, &QThread::finished, this, [this, worker, buttons = std::move(buttons)] {
        // Removes this worker and, on the way, entries whose object no longer exists, so the
        // emptiness test below counts living tasks.
        std::erase_if(m_busy_workers, [worker](const auto& w) { return w == worker || !w; });
        for (const auto& b : buttons)
            if (b)
                release_button(b);
        // The waiting text goes away with the last task. If the answer of this one started
        // another, that worker is already on the list and its text stays.
        if (m_busy_workers.empty())
            set_busy(QString());
        // Deleted later instead of at once, because the worker's own signal is being handled here.
        worker->deleteLater();
    });
}

// Runs fn on a worker thread and its handlers on the GUI thread. fn must not touch widgets, and it
// reports failure by throwing, as load_libraries() does. Without on_error the message is shown in
// a warning box; a missing on_success just discards the answer.
void MediaLibraryHierarchyInspectorTab::run_busy_task(const QString& text,
                                                      std::function<Record()> fn,
                                                      Handler on_success,
                                                      Failure on_error,
                                                      std::vector<QPushButton*> buttons)
{
    std::vector<QPointer<QPushButton>> kept;
    for (QPushButton* b : buttons)
        if (b != nullptr) {
            // Held before the thread starts, so a second click cannot start the same task again.
            // Null entries are skipped, which lets callers pass buttons that may not exist.
            hold_button(b);
            kept.emplace_back(b);
        }
    set_busy(text);
    // The record is wrapped in a QVariant, the form in which the worker sends any answer, and
    // unwrapped again in the handler below.
    auto* worker = new BusyTaskWorker([fn = std::move(fn)] { return QVariant::fromValue(fn()); }, this);
    connect(worker,
            &BusyTaskWorker::finished_ok,
            this,
            [on_success = std::move(on_success)](const QVariant& value) {
                if (on_success)
                    on_success(value.value<Record>());
            });
    connect(worker,
            &BusyTaskWorker::failed,
            this,
            [this, on_error = std::move(on_error)](const QString& message) {
                if (on_error)
                    on_error(message);
                else
                    box(int(ui::BoxKind::warning), QStringLiteral("Operazione"), message);
            });
    // Takes care of the clean-up and must precede start(): a thread that ended before the
    // connection was made would never be removed, and its buttons would stay disabled.
    track_busy_worker(worker, std::move(kept));
    worker->start();
}

void MediaLibraryHierarchyInspectorTab::box(int kind, const QString& title, const QString& text)
{
    // A prompter from the services takes precedence over the Qt one, so every box of this tab can
    // be redirected in one place. The kind is a ui::BoxKind passed as int, cast by the callers and
    // cast back here.
    ui::Prompter& prompter = m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
    prompter.show_box(static_cast<ui::BoxKind>(kind), this, title, text);
}

void MediaLibraryHierarchyInspectorTab::not_available(const QString& title)
{
    box(int(ui::BoxKind::information), title, QString::fromUtf8(kNotYet));
}

// ---- libraries

void MediaLibraryHierarchyInspectorTab::load_libraries()
{
    // One load at a time: a request made while one runs is dropped, not queued. Both handlers
    // below clear the flag; a path that left it set would block all later loads.
    if (m_libraries_loading)
        return;
    m_libraries_loading = true;
    // The task captures its own shared pointer to the repository, not the tab, so the repository
    // stays alive even if the thread runs on after the tab is gone.
    auto repo = m_repo;
    run_busy_task(
        QStringLiteral("Carico librerie..."),
        [repo] {
            // The repository returns its error as a value, while a busy task reports failure by
            // exception, so it is converted here and its message reaches the error handler.
            auto rows = repo->libraries();
            if (!rows.ok())
                throw std::runtime_error(rows.error().message);
            return Record(std::move(rows).value());
        },
        [this](const Record& rows) {
            m_libraries_loading = false;
            m_libraries_loaded = true;
            m_libraries.assign(rows.begin(), rows.end());
            // The sidebar is filled and m_libraries set before the tool pages are told, so a page
            // that asks for the libraries in its handler already sees the new list.
            sidebar->set_libraries(m_libraries, m_library_id);
            if (auto* page = tool_page(missing_episodes_page))
                page->libraries_loaded();
            if (auto* page = tool_page(duplicates_page))
                page->libraries_loaded();
        },
        [this](const QString& message) {
            m_libraries_loading = false;
            logger()->error("Caricamento librerie fallito: {}", message.toStdString());
            m_libraries.clear();
            box(int(ui::BoxKind::warning),
                QStringLiteral("Librerie"),
                QStringLiteral("Impossibile leggere le librerie media:\n") + message);
        });
}

// Takes over a list that was read elsewhere, without a load of its own. Without a current id the
// earlier choice is kept.
void MediaLibraryHierarchyInspectorTab::sync_libraries(const Records& libraries,
                                                       std::optional<std::int64_t> current)
{
    m_libraries = libraries;
    if (current)
        m_library_id = current;
    // Filling the sidebar may emit library_selected, which would start on_library_selected(). The
    // blocker holds its signals back until the end of this function.
    const QSignalBlocker blocker(sidebar);
    sidebar->set_libraries(m_libraries, current ? current : m_library_id);
}

void MediaLibraryHierarchyInspectorTab::open_add_library()
{
    ui::MediaLibraryHooks* hooks = m_services.media_library ? m_services.media_library() : nullptr;
    if (hooks == nullptr) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Librerie"),
            QStringLiteral("Apri Gestione Librerie per aggiungere una nuova libreria."));
        return;
    }
    hooks->add_library();
    // The list is read again whatever came of the dialog, because add_library() is not asked for a
    // result. If a load is already running, this call is dropped.
    load_libraries();
}

void MediaLibraryHierarchyInspectorTab::request_series_scan()
{
    box(int(ui::BoxKind::information),
        QStringLiteral("Scansione serie"),
        QStringLiteral("Usa Gestione Librerie per avviare la scansione sicura della libreria selezionata."));
}

// The repository's cache and the tab's stored views are cleared together. With one of them left,
// old rows could come back after a change.
void MediaLibraryHierarchyInspectorTab::clear_catalog_views()
{
    m_repo->clear_cache();
    m_catalog_view_cache.clear();
    // No view is on screen any more: the next load must not store the old rows back as current.
    m_catalog_active_key.reset();
}

void MediaLibraryHierarchyInspectorTab::catalogue_changed()
{
    // The caches are cleared even while the tab is hidden; just the reading is put off. However
    // many changes arrive until the tab is shown, they cost one reload, done by showEvent().
    clear_catalog_views();
    if (isVisible()) {
        // This reload covers earlier changes too, so the next show need not repeat it.
        m_reload_on_show = false;
        load_libraries();
        refresh_current_view();
    } else {
        m_reload_on_show = true;
    }
}

// ---- navigation

void MediaLibraryHierarchyInspectorTab::open_library_inspector_home()
{
    // Without a library chosen yet, the sidebar's selection is adopted; a choice already made
    // stays.
    if (!m_library_id)
        m_library_id = sidebar->selected_library_id();
    set_busy(QString());
    hide_right_panel();
    set_page_text(QStringLiteral("Catalogo"));
    status_bar->show();
    load_catalog();
}

void MediaLibraryHierarchyInspectorTab::on_breadcrumb(const QString& key)
{
    // Moves by key, both for the breadcrumbs and for back buttons. Series and season reopen the
    // record last stored and do nothing when there is none; an unknown key is ignored.
    if (key == QLatin1String("catalog"))
        load_catalog();
    else if (key == QLatin1String("series")) {
        if (!m_current_series.empty())
            open_series(m_current_series);
    } else if (key == QLatin1String("season")) {
        if (!m_current_season.empty())
            open_season(m_current_season);
    } else if (key == QLatin1String("duplicates"))
        open_duplicates_page();
    else if (key == QLatin1String("skip_intro"))
        open_skip_intro_radar();
}

void MediaLibraryHierarchyInspectorTab::refresh_current_view()
{
    // Opens the current page again so that it reads its data anew. The duplicates and missing
    // episodes pages have no branch here; load_libraries() informs them through
    // libraries_loaded().
    QWidget* page = stack->currentWidget();
    if (page == catalog_page)
        load_catalog();
    else if (page == series_page) {
        if (!m_current_series.empty())
            open_series(m_current_series);
    } else if (page == season_page) {
        if (!m_current_season.empty())
            open_season(m_current_season);
    } else if (page == episode_page) {
        if (!m_current_episode.empty())
            open_episode_by_id(mi::int_or_none(m_current_episode.value("id", Record())).value_or(0));
    } else if (page == skip_intro_page && skip_intro_hosted != nullptr) {
        skip_intro_hosted->refresh_page();
    }
}

void MediaLibraryHierarchyInspectorTab::open_duplicates_page()
{
    // Comes first, while the catalogue may still be the current page and its state can be read
    // from the screen.
    save_catalog_view_state();
    // A real tool page takes charge of its own opening, after the catalogue's image loading has
    // been paused for it. The lines below this branch are for the placeholder.
    if (auto* page = tool_page(duplicates_page)) {
        pause_catalog_image_loading();
        page->open();
        return;
    }
    set_library_sidebar_visible(false);
    hide_right_panel();
    stack->setCurrentWidget(duplicates_page);
    set_page_text(QStringLiteral("Doppioni e cartelle match"));
}

void MediaLibraryHierarchyInspectorTab::open_missing_episodes_page()
{
    save_catalog_view_state();
    if (auto* page = tool_page(missing_episodes_page)) {
        pause_catalog_image_loading();
        page->open();
        return;
    }
    set_library_sidebar_visible(false);
    hide_right_panel();
    stack->setCurrentWidget(missing_episodes_page);
    set_page_text(QStringLiteral("Episodi mancanti"));
}

void MediaLibraryHierarchyInspectorTab::open_skip_intro_radar()
{
    // A hosted page opens itself and can come back through show_hosted_page(), which saves the
    // catalogue state and pauses the images. The same steps are written out below for a page
    // without that interface.
    if (skip_intro_hosted != nullptr) {
        set_library_sidebar_visible(true);
        skip_intro_hosted->open_page();
        return;
    }
    save_catalog_view_state();
    pause_catalog_image_loading();
    set_library_sidebar_visible(true);
    hide_right_panel();
    stack->setCurrentWidget(skip_intro_page);
    set_page_text(QStringLiteral("Skip Intro Radar"));
    status_bar->show();
}

InspectorToolPage* MediaLibraryHierarchyInspectorTab::tool_page(QWidget* page) const
{
    // Gives null for a null page and for one without the interface, such as a placeholder, so
    // callers need the one test of the result.
    return dynamic_cast<InspectorToolPage*>(page);
}

void MediaLibraryHierarchyInspectorTab::show_tool_page(QWidget* page, const QString& page_text)
{
    // Switches the view and nothing more: saving the catalogue state and pausing its images have
    // been done by the opener before it called open().
    set_library_sidebar_visible(false);
    hide_right_panel();
    stack->setCurrentWidget(page);
    set_page_text(page_text);
}

bool MediaLibraryHierarchyInspectorTab::tool_page_current(const QWidget* page) const
{
    return page != nullptr && stack->currentWidget() == page;
}

int MediaLibraryHierarchyInspectorTab::page_stack_width() const
{
    // Before the stack exists, the width of the whole tab serves as an estimate.
    return stack != nullptr ? stack->width() : width();
}

void MediaLibraryHierarchyInspectorTab::back_to_catalog()
{
    on_breadcrumb(QStringLiteral("catalog"));
}

void MediaLibraryHierarchyInspectorTab::run_page_task(const QString& text,
                                                      std::function<Record()> fn,
                                                      std::function<void(const Record&)> on_success,
                                                      std::function<void(const QString&)> on_error)
{
    // No buttons are passed, so nothing is held; the other overload takes a list of them.
    run_busy_task(text, std::move(fn), std::move(on_success), std::move(on_error));
}

void MediaLibraryHierarchyInspectorTab::load_page_image(CroppedImageLabel* label,
                                                        const std::string& source,
                                                        const QString& token)
{
    load_image_into_label(label, source, token);
}

int MediaLibraryHierarchyInspectorTab::next_image_generation()
{
    // A page calls this before it loads a new set of images. Answers that belong to the set before
    // are then ignored when they arrive.
    return new_image_generation();
}

ui::Prompter& MediaLibraryHierarchyInspectorTab::page_prompter()
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

bool MediaLibraryHierarchyInspectorTab::open_page_url(const QUrl& url)
{
    // A function from the services replaces the desktop's opener entirely; its result is returned
    // and there is no second attempt.
    return m_services.open_url ? m_services.open_url(url) : QDesktopServices::openUrl(url);
}

void MediaLibraryHierarchyInspectorTab::show_item_detail(const Record& detail,
                                                         const QString& page_text,
                                                         const QString& image_token)
{
    // Something other than an object, or an empty one, leaves the selection and the view as they
    // are.
    if (!detail.is_object() || detail.empty())
        return;
    // Stored before the branches, so the actions that work on the selected row refer to this item
    // whichever view opens.
    m_selected_row = detail;
    const std::string type = detail.value("type", std::string());
    if (type == "series") {
        open_series(detail);
    } else if (type == "season") {
        open_season(detail);
    } else if (type == "episode") {
        open_episode_by_id(mi::int_or_none(detail.value("id", Record())).value_or(0));
    } else {
        // Every other type, or none, is shown in the right-hand panel beside the current page. The
        // page text and the image token are used here alone, since the other branches open a page
        // of their own.
        detail_inspector->set_row(detail);
        load_image_into_label(detail_inspector->poster, mi::source_for_image(detail, "poster"), image_token);
        show_right_panel(detail_inspector);
        set_page_text(page_text);
    }
}

void MediaLibraryHierarchyInspectorTab::play_page_item(std::int64_t item_id)
{
    // An id of 0 stands for no item, as in the lookups that fall back to 0.
    if (item_id != 0)
        play_item(Record{{"id", item_id}}, 0.0);
}

void MediaLibraryHierarchyInspectorTab::show_right_panel(QWidget* widget)
{
    right_stack->show();
    // Lifts limits that an earlier layout may have put on the panel. QWIDGETSIZE_MAX is Qt's
    // default maximum and means no limit.
    right_stack->setMinimumWidth(0);
    right_stack->setMaximumWidth(QWIDGETSIZE_MAX);
    right_stack->setCurrentWidget(widget);
}

void MediaLibraryHierarchyInspectorTab::hide_right_panel()
{
    // Leaves episode_right as the current panel before hiding, so the panel has to be in the stack
    // by the time this is called.
    right_stack->setCurrentWidget(episode_right);
    right_stack->hide();
}

void MediaLibraryHierarchyInspectorTab::set_library_sidebar_visible(bool visible)
{
    if (sidebar != nullptr)
        sidebar->setVisible(visible);
}

void MediaLibraryHierarchyInspectorTab::set_page_text(const QString& text)
{
    status_bar->page->setText(text);
}

std::optional<std::int64_t> MediaLibraryHierarchyInspectorTab::effective_library_id()
{
    // Looks at the stored id first and then at the sidebar, treating 0 like none. The id found is
    // stored as a side effect: with 0 stored and 7 selected in the sidebar, this returns 7 and
    // m_library_id becomes 7.
    auto id = m_library_id;
    if (!id || *id == 0)
        id = sidebar != nullptr ? sidebar->selected_library_id() : std::nullopt;
    if (id && *id != 0) {
        m_library_id = id;
        return id;
    }
    return std::nullopt;
}

ui::Prompter& MediaLibraryHierarchyInspectorTab::prompter()
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

std::optional<std::int64_t> MediaLibraryHierarchyInspectorTab::current_library_id() const
{
    // The reading counterpart of effective_library_id(): it neither asks the sidebar nor changes
    // anything, and also reports 0 as none.
    return m_library_id && *m_library_id != 0 ? m_library_id : std::nullopt;
}

QVariantMap MediaLibraryHierarchyInspectorTab::library_record(std::int64_t library_id) const
{
    // Searches the list last loaded or synced, without asking the repository. An unknown id gives
    // an empty map, so callers have to check for that.
    for (const auto& library : m_libraries)
        if (mi::int_or_none(library.value("id", Record())).value_or(0) == library_id) {
            QVariantMap out;
            out.insert(QStringLiteral("id"), QVariant::fromValue<qlonglong>(library_id));
            out.insert(QStringLiteral("name"), QString::fromStdString(library.value("name", std::string())));
            out.insert(QStringLiteral("type"), QString::fromStdString(library.value("type", std::string())));
            return out;
        }
    return {};
}

std::optional<ui::CurrentAccount> MediaLibraryHierarchyInspectorTab::current_account() const
{
    return ui::usable_account(m_services.current_account);
}

// The variant for hosted pages: the answer stays a QVariant of whatever type the work returns, and
// buttons can be held. Otherwise it follows run_busy_task() step by step, including holding before
// the start and tracking before start().
void MediaLibraryHierarchyInspectorTab::run_page_task(const QString& text,
                                                      std::function<QVariant()> work,
                                                      std::function<void(const QVariant&)> on_success,
                                                      std::function<void(const QString&)> on_error,
                                                      std::vector<QPushButton*> buttons)
{
    std::vector<QPointer<QPushButton>> kept;
    for (QPushButton* b : buttons)
        if (b != nullptr) {
            hold_button(b);
            kept.emplace_back(b);
        }
    set_busy(text);
    auto* worker = new BusyTaskWorker(std::move(work), this);
    connect(worker,
            &BusyTaskWorker::finished_ok,
            this,
            [on_success = std::move(on_success)](const QVariant& value) {
                if (on_success)
                    on_success(value);
            });
    connect(worker,
            &BusyTaskWorker::failed,
            this,
            [this, on_error = std::move(on_error)](const QString& message) {
                if (on_error)
                    on_error(message);
                else
                    box(int(ui::BoxKind::warning), QStringLiteral("Operazione"), message);
            });
    // Before start(), as in run_busy_task(), so that the end of the thread cannot be missed.
    track_busy_worker(worker, std::move(kept));
    worker->start();
}

void MediaLibraryHierarchyInspectorTab::show_hosted_page(QWidget* page,
                                                         const QString& title,
                                                         bool sidebar_visible)
{
    // The state is saved before the stack changes page, for the same reason as in the openers
    // above.
    save_catalog_view_state();
    pause_catalog_image_loading();
    set_library_sidebar_visible(sidebar_visible);
    hide_right_panel();
    stack->setCurrentWidget(page);
    set_page_text(title);
    status_bar->show();
}

bool MediaLibraryHierarchyInspectorTab::is_current_page(const QWidget* page) const
{
    return stack != nullptr && page != nullptr && stack->currentWidget() == page;
}

void MediaLibraryHierarchyInspectorTab::play_media_item(std::int64_t item_id, double start_seconds)
{
    Record row = Record::object();
    row["id"] = item_id;
    play_item(row, start_seconds);
}

ui::InspectorPageHost::CatalogControls MediaLibraryHierarchyInspectorTab::catalog_controls()
{
    // Filled by position, so the order must match the fields of CatalogControls. These are plain
    // pointers to widgets of the catalogue page, lent and not handed over.
    return {skip_intro_btn,
            catalog_caption_tmdb_btn,
            catalog_caption_pause_btn,
            catalog_caption_stop_btn,
            catalog_caption_rate_slot};
}

// Builds a row of flat tab buttons. The layout has no parent yet, so the caller has to add it to a
// widget or layout, which then owns it. The buttons are not connected to anything here.
QLayout* MediaLibraryHierarchyInspectorTab::tabs(const QStringList& labels, const QString& active)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(px(8));
    for (const QString& label : labels) {
        auto* b = new QPushButton(label);
        b->setFlat(true);
        // Written as text because the style sheet compares it with "true" and "false". The
        // inactive value must be set too: without it the button would match no tab rule and look
        // like an ordinary one.
        b->setProperty("tab_active", label == active ? QStringLiteral("true") : QStringLiteral("false"));
        b->setProperty("qv_no_text_fit", true);
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The text width plus room for the padding. A label 80 pixels wide, with px(24, 20) giving
        // 24, gets at least 104, so the text is not cut.
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(label) + px(24, 20));
        row->addWidget(b);
    }
    row->addStretch(1);
    return row;
}

// ---- events

void MediaLibraryHierarchyInspectorTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Restarted by each resize. With events at 0, 50 and 100 ms the pages are laid out once, at
    // about 190 ms, instead of three times while the window is dragged.
    m_layout_timer->start(90);
}

void MediaLibraryHierarchyInspectorTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Makes up for changes that came while the tab was hidden. The flag is cleared before the
    // reload is scheduled, so a second show event does not schedule another.
    if (m_reload_on_show) {
        m_reload_on_show = false;
        // Put off to the event loop, so the tab is shown first and loads afterwards.
        QTimer::singleShot(0, this, [this] {
            load_libraries();
            refresh_current_view();
        });
    }
}

void MediaLibraryHierarchyInspectorTab::closeEvent(QCloseEvent* event)
{
    for (QWidget* page : {duplicates_page, missing_episodes_page})
        if (auto* tool = tool_page(page))
            tool->close_page();
    wait_image_workers(3000);
    // Works on a copy of the guarded pointers. A worker that ends in time keeps its connections,
    // so its finished handler still runs afterwards, releases the buttons and deletes it.
    const auto workers = m_busy_workers;
    for (const auto& worker : workers)
        if (worker && worker->isRunning() && !worker->wait(3000)) {
            // A worker that overran the wait is cut off from the tab and from its parent, and
            // deletes itself when its thread ends, as in the destructor.
            worker->disconnect(this);
            worker->setParent(nullptr);
            connect(worker.data(), &QThread::finished, worker.data(), &QObject::deleteLater);
        }
    m_busy_workers.clear();
    QWidget::closeEvent(event);
}

// ---- images

int MediaLibraryHierarchyInspectorTab::new_image_generation()
{
    // Stops no worker: loads of the earlier round run to their end, but on_image_loaded() drops
    // what they deliver.
    return ++m_image_generation;
}

void MediaLibraryHierarchyInspectorTab::load_image_into_label(CroppedImageLabel* label,
                                                              const std::string& source,
                                                              const QString& token)
{
    if (label == nullptr)
        return;
    // An empty source means no picture, so the old one is removed at once instead of staying under
    // new text.
    if (source.empty()) {
        label->clear_image();
        return;
    }
    // The answer finds its label through this token, so tokens must differ between labels on
    // screen: using one again sends the picture to the later label. The current round is kept, so
    // images already on their way remain valid.
    m_image_labels.insert(token, label);
    start_image_load({{token, QString::fromStdString(source)}}, m_image_generation);
}

int MediaLibraryHierarchyInspectorTab::running_image_workers() const
{
    // Counts threads that run at this moment. The list can be longer, since a worker stays on it
    // until its finished signal has been handled.
    return static_cast<int>(std::count_if(
        m_image_workers.begin(), m_image_workers.end(), [](const auto& w) { return w && w->isRunning(); }));
}

void MediaLibraryHierarchyInspectorTab::start_image_load(std::vector<std::pair<QString, QString>> sources,
                                                         std::optional<int> generation)
{
    // Entries without a source are dropped first; when none is left, no worker is created and no
    // new round begins.
    std::erase_if(sources, [](const auto& s) { return s.second.trimmed().isEmpty(); });
    if (sources.empty() || m_closing)
        return;
    // Without a given round this load opens a new one, which makes every image still on its way
    // out of date. Callers that add to a page pass the current round.
    const int round = generation ? *generation : new_image_generation();
    QHash<QString, QSize> targets;
    // The wanted sizes are read here, on the GUI thread, because a worker must not touch widgets.
    // A token without a living label gets no entry, but its source is still loaded.
    for (const auto& [token, source] : sources)
        if (const auto label = m_image_labels.value(token))
            targets.insert(token, label->decode_target());
    auto* worker = new ImageLoadWorker(m_repo->media(), round, std::move(sources), std::move(targets), this);
    connect(worker, &ImageLoadWorker::loaded, this, &MediaLibraryHierarchyInspectorTab::on_image_loaded);
    // The end of one worker frees its place and starts the next from the queue; this is what keeps
    // the queue moving.
    connect(worker, &QThread::finished, this, [this, worker] {
        std::erase_if(m_image_workers, [worker](const auto& w) { return !w || w == worker; });
        worker->deleteLater();
        start_queued_image_loads();
    });
    // Every load goes through the queue. With a free place, the call below starts it at once.
    m_queued_image_workers.emplace_back(worker);
    start_queued_image_loads();
}

// Fills the free places in order of arrival. With two threads and five loads, two start and three
// wait, each for the end of an earlier one. Nothing starts once the tab is closing.
void MediaLibraryHierarchyInspectorTab::start_queued_image_loads()
{
    std::erase_if(m_image_workers, [](const auto& w) { return !w; });
    while (!m_closing && !m_queued_image_workers.empty() &&
           static_cast<int>(m_image_workers.size()) < m_services.image_threads) {
        QPointer<ImageLoadWorker> next = m_queued_image_workers.front();
        m_queued_image_workers.pop_front();
        // The queued worker was destroyed in the meantime; it takes no place, and the loop goes on
        // to the one after it.
        if (!next)
            continue;
        m_image_workers.push_back(next);
        m_peak_image_workers = std::max(m_peak_image_workers, static_cast<int>(m_image_workers.size()));
        next->start();
    }
}

void MediaLibraryHierarchyInspectorTab::on_image_loaded(int generation,
                                                        const QString& payload,
                                                        const QImage& image)
{
    // The answer belongs to a round that has been replaced, and its token may by now stand for
    // another label, so the image is dropped.
    if (generation != m_image_generation)
        return;
    // The payload starts with the token and may go on after a line break: "p1\nabc" gives "p1".
    // Without a break the whole text is the token, so a token must not contain one.
    const int cut = payload.indexOf(QLatin1Char('\n'));
    const QString token = cut < 0 ? payload : payload.left(cut);
    // An unknown token or a label destroyed meanwhile gives null, and the image is discarded.
    if (const auto label = m_image_labels.value(token))
        label->set_image(image);
}

void MediaLibraryHierarchyInspectorTab::wait_image_workers(int timeout_ms)
{
    // Queued workers were never started, so there is nothing to wait for and they can simply be
    // deleted.
    for (const auto& queued : m_queued_image_workers)
        if (queued)
            queued->deleteLater();
    m_queued_image_workers.clear();
    // All are told to stop before any is waited for, so they wind down side by side. The time
    // limit counts for each worker: three that do not react to a limit of 3000 take up to nine
    // seconds.
    for (const auto& worker : m_image_workers)
        if (worker)
            worker->cancel();
    for (const auto& worker : m_image_workers)
        if (worker)
            worker->wait(timeout_ms);
    m_image_workers.clear();
}

// Makes way for another page without blocking the GUI thread: pending loads are dropped and
// running ones are told to stop, but not waited for. Their finished handlers take them off the
// list.
void MediaLibraryHierarchyInspectorTab::pause_catalog_image_loading()
{
    // Stopped first, since it would otherwise fire after the switch and load images for a
    // catalogue no longer in view.
    m_visible_image_timer->stop();
    for (const auto& queued : m_queued_image_workers)
        if (queued)
            queued->deleteLater();
    m_queued_image_workers.clear();
    for (const auto& worker : m_image_workers)
        if (worker)
            worker->cancel();
}

} // namespace qv::pages::inspector
