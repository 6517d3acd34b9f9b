/*
 * Builds the page that shows missing TV episodes: a header and three stacked tabs for the
 * overview, the series cards with a detail panel, and duplicate folders. The constructor creates
 * the widgets first and wires them last, since the connections use pointers the builders fill in.
 * A report flows through render_report, which derives m_rows and then m_groups, updates the
 * metrics and calls render_cards. Search, sorting and resizing start later, from m_groups, and
 * redraw the cards alone. Redrawing clears m_selected_group, so callers save its key beforehand
 * and select again afterwards. Posters load separately, in small timed batches driven by
 * m_image_timer.
 */
#include "pages/health/missing_episodes_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "media/health/missing_episode_export.h"
#include "media/inspector/inspector_format.h"
#include "pages/health/missing_episode_cards.h"
#include "pages/health/series_folder_duplicates_panel.h"
#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/shared/json_variant.h"
#include "ui/console_style.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::health {

namespace {

namespace mi = media::inspector;
namespace mh = media::health;
using ui::px;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Reads a count without failing on incomplete data: a row that is not an object, a missing key or
// a value int_or_none cannot read gives 0. Callers therefore cannot tell an absent count from a
// real zero, which is why render_report tries a second key when it gets 0.
std::int64_t int_of(const Record& row, const char* key)
{
    return row.is_object() && row.contains(key) ? mi::int_or_none(row[key]).value_or(0) : 0;
}

// Wraps the number in a Record because fmt_int takes one, so counts on this page share the
// formatting of that helper.
QString fmt(std::int64_t n)
{
    return q(mi::fmt_int(Record(n)));
}

// Returns a label without a parent; the layout it is added to gives it one. Rich text is switched
// on for labels whose text carries markup, such as the line break in the summary or the coloured
// counts from red_count.
QLabel* label(const QString& text, const char* name = nullptr, bool rich = false)
{
    auto* l = new QLabel(text);
    if (name != nullptr)
        l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    if (rich)
        l->setTextFormat(Qt::RichText);
    return l;
}

// Fixes both size policies so that a header button keeps its natural size while the title text
// beside it takes the spare width.
void compact(QPushButton* b)
{
    b->setProperty("compactAction", QStringLiteral("true"));
    b->setMinimumHeight(px(34, 30));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

} // namespace

// The order of construction matters. The builders fill in the widget pointers, the folder panel
// receives callbacks that use phase_label from the overview, and the connections at the end
// dereference buttons and lists made by all of them. Moving a connection above its builder would
// use a pointer that is not set yet.
MissingEpisodesPage::MissingEpisodesPage(inspector::InspectorPageHost& host,
                                         MissingEpisodesPageServices services,
                                         QWidget* parent)
    : InspectorToolPage(parent)
    , m_host(host)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("missingEpisodesPage"));
    // Single shot with an 80 ms interval: each start() during a scroll restarts the countdown, so
    // posters are looked up once the movement pauses and not at every scroll step.
    m_image_timer = new QTimer(this);
    m_image_timer->setSingleShot(true);
    m_image_timer->setInterval(80);
    connect(m_image_timer, &QTimer::timeout, this, &MissingEpisodesPage::load_visible_images);

    // The inspector gives its pages whatever height is left: on a short window the page scrolls instead of
    // laying its cards over each other.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page_scroll = new QScrollArea;
    page_scroll->setObjectName(QStringLiteral("missingPageScroll"));
    page_scroll->setWidgetResizable(true);
    page_scroll->setFrameShape(QFrame::NoFrame);
    page_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_scroll->setStyleSheet(QStringLiteral(
        "QScrollArea#missingPageScroll, QWidget#missingPageContent { background: transparent; }"));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("missingPageContent"));
    page_scroll->setWidget(content);
    outer->addWidget(page_scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, px(6, 4), 0, px(6, 4));
    column->setSpacing(px(8, 6));
    column->addWidget(build_header());

    auto* shell = new QFrame;
    shell->setObjectName(QStringLiteral("missingWorkflowShell"));
    auto* shell_column = new QVBoxLayout(shell);
    auto* nav = new QFrame;
    nav->setObjectName(QStringLiteral("missingWorkflowNav"));
    auto* nav_row = new QHBoxLayout(nav);
    nav_row->setContentsMargins(0, 0, 0, 0);
    // The position in this list is the tab index. It must match the order of the addWidget calls
    // on the stack below, and on_tab_requested and reflow rely on 1 being the series tab and 2 the
    // folder tab.
    const QStringList names{
        QStringLiteral("Panoramica"), QStringLiteral("Serie e stagioni"), QStringLiteral("Cartelle doppie")};
    for (int i = 0; i < names.size(); ++i) {
        auto* b = new QPushButton(names[i]);
        b->setObjectName(QStringLiteral("missingWorkflowTab"));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumSize(px(156, 132), px(38, 34));
        // The index is captured by value, because the loop variable is gone by the time a button
        // is clicked.
        connect(b, &QPushButton::clicked, this, [this, i] { on_tab_requested(i); });
        tab_buttons.push_back(b);
        nav_row->addWidget(b);
    }
    nav_row->addStretch(1);
    shell_column->addWidget(nav);

    tabs = new QStackedWidget;
    tabs->setObjectName(QStringLiteral("missingWorkflowStack"));
    tabs->addWidget(build_overview());
    tabs->addWidget(build_series_tab());

    SeriesFolderOperationHooks hooks;
    // The callbacks below are handed to another object, so they hold a QPointer and not a bare
    // this. Once the page is gone they turn into no-ops: guard and operation_active answer false,
    // checked_library_ids returns an empty list and the others do nothing.
    QPointer<MissingEpisodesPage> self(this);
    hooks.guard = [self](const QString& title) {
        return self && self->guard_operation(title);
    };
    hooks.operation_active = [self] {
        return self && self->m_operation_active;
    };
    hooks.set_operation_active = [self](bool active, const QString& text, bool indeterminate, int value) {
        if (self)
            self->set_operation_active(active, text, indeterminate, value);
    };
    hooks.progress = [self](const QString& text, bool indeterminate, int value, bool keep) {
        if (self)
            self->update_operation_progress(text, indeterminate, value, keep);
    };
    hooks.console = [self](const QString& text, bool clear) {
        if (self)
            self->append_console(text, clear);
    };
    hooks.checked_library_ids = [self] {
        return self ? self->checked_library_ids() : std::vector<std::int64_t>{};
    };
    // The last two arguments are callbacks as well: one brings the user back to the series tab
    // through show_results, the other writes into phase_label. That label is created by
    // build_overview, so the overview has to be built before this panel.
    folder_panel = new SeriesFolderDuplicatesPanel(
        host,
        hooks,
        [self] {
            if (self)
                self->show_results();
        },
        [self](const QString& text) {
            if (self)
                self->phase_label->setText(text);
        });
    tabs->addWidget(folder_panel);
    // Connected after the pages are added, because adding the first page already changes the
    // current index. The zero timer lets the event loop lay out the new page first; reflow reads
    // widths, and measuring inside the signal could still give the old ones.
    connect(tabs, &QStackedWidget::currentChanged, this, [this](int) {
        QTimer::singleShot(0, this, [this] { reflow(); });
    });
    shell_column->addWidget(tabs, 1);
    column->addWidget(shell, 1);

    connect(back_btn, &QPushButton::clicked, this, [this] { m_host.back_to_catalog(); });
    connect(
        export_library_btn, &QPushButton::clicked, this, &MissingEpisodesPage::export_current_library_json);
    connect(
        export_all_btn, &QPushButton::clicked, this, &MissingEpisodesPage::export_selected_libraries_json);
    connect(refresh_btn, &QPushButton::clicked, this, &MissingEpisodesPage::run_scan);
    connect(all_btn, &QPushButton::clicked, this, [this] { set_libraries_checked(true); });
    connect(none_btn, &QPushButton::clicked, this, [this] { set_libraries_checked(false); });
    connect(libraries_list, &QListWidget::itemChanged, this, &MissingEpisodesPage::on_libraries_changed);
    connect(search, &QLineEdit::textChanged, this, &MissingEpisodesPage::on_search_changed);
    // Restores the saved choice before the two sort controls are connected, so that filling them
    // in does not count as a user change, which would save the settings and redraw the cards.
    load_sort_settings();
    connect(sort_year_check, &QCheckBox::toggled, this, &MissingEpisodesPage::on_sort_year_changed);
    connect(sort_year_direction,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &MissingEpisodesPage::on_sort_year_changed);
    // Scrolling is what brings further posters into range, so it restarts the timer that ends in
    // load_visible_images.
    connect(cards_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        m_image_timer->start();
    });
    // The stack already shows page 0 after the first addWidget, so this call in effect just marks
    // the first tab button as active.
    set_tab(0);
    refresh_library_selector();
}

MissingEpisodesPage::~MissingEpisodesPage()
{
    // The limit holds for each worker and not for all together: two workers that do not end can
    // hold the destructor for about six seconds.
    release_workers(3000);
}

// Detaches the page from its threads and waits at most bound_ms for each in turn. The list is
// emptied at the end, so busy() no longer counts a thread that is still finishing on its own.
void MissingEpisodesPage::release_workers(int bound_ms)
{
    for (const auto& worker : m_workers)
        if (worker) {
            // Cut before waiting, so that a worker that ends late cannot call back into a page
            // that is being torn down.
            worker->disconnect(this);
            // A wait that times out leaves the thread running. Removing its parent keeps the page
            // from deleting it along with its children, and the connection on finished makes the
            // thread object delete itself.
            if (!worker->wait(bound_ms)) {
                // Left to end by itself: its destructor would wait without a bound.
                worker->setParent(nullptr);
                connect(worker.data(), &QThread::finished, worker.data(), &QObject::deleteLater);
            }
        }
    m_workers.clear();
}

// True while any source of work is active: counted tasks, a snapshot being loaded, a running
// thread or an action of the folder panel. The workers are weak pointers, so each is checked
// before use. It dereferences folder_panel and so needs a fully constructed page.
bool MissingEpisodesPage::busy() const
{
    return m_tasks_running > 0 || m_snapshot_loading ||
           std::any_of(
               m_workers.begin(), m_workers.end(), [](const auto& w) { return w && w->isRunning(); }) ||
           folder_panel->actions().running();
}

QWidget* MissingEpisodesPage::build_header()
{
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("missingPageHeader"));
    auto* row = new QHBoxLayout(header);
    auto* text = new QVBoxLayout;
    text->addWidget(label(QStringLiteral("Episodi mancanti"), "pageTitle"));
    text->addWidget(
        label(QStringLiteral("Dashboard di controllo: allinea le librerie Serie TV, confrontale con TMDB e "
                             "tieni traccia di cio' che hai gia' recuperato."),
              "muted"));
    row->addLayout(text, 1);
    back_btn = inspector::button(QStringLiteral("Catalogo"), "restore");
    export_library_btn = inspector::button(QStringLiteral("Esporta libreria"), "download");
    export_all_btn = inspector::button(QStringLiteral("Esporta JSON"), "download");
    refresh_btn = inspector::button(QStringLiteral("Aggiorna conteggio"), "refresh", true);
    refresh_btn->setProperty("startsOperation", QStringLiteral("true"));
    for (QPushButton* b : {back_btn, export_library_btn, export_all_btn, refresh_btn}) {
        compact(b);
        row->addWidget(b);
    }
    return header;
}

// Builds one tile and records its value and subtitle labels in metric_labels under the key, which
// is how set_metric finds them later. Keys must be unique, since a second card with the same key
// would replace the first in the map and leave its labels without updates.
QFrame* MissingEpisodesPage::metric_card(const std::string& key,
                                         const QString& title,
                                         const QString& value,
                                         const QString& subtitle)
{
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("missingMetricCard"));
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    card->setMinimumHeight(px(74, 64));
    auto* column = new QVBoxLayout(card);
    column->addWidget(label(title, "muted"));
    // Rich text, because render_report passes the output of red_count here for some of the
    // metrics.
    auto* v = label(value, "missingMetricValue", true);
    auto* s = label(subtitle, "muted");
    column->addWidget(v);
    column->addWidget(s);
    metric_labels[key] = {v, s};
    return card;
}

// A key that no card registered is ignored without a message, so a misspelt key shows up as a tile
// that stays at its initial 0.
void MissingEpisodesPage::set_metric(const std::string& key, const QString& value, const QString& subtitle)
{
    const auto it = metric_labels.find(key);
    if (it == metric_labels.end())
        return;
    it->second.first->setText(value);
    it->second.second->setText(subtitle);
}

// Places the libraries in the left column across rows 0 and 1, the metrics and the status panel to
// their right, and the console across both columns in row 2. Row 2 and column 1 carry the stretch,
// so extra space goes to the console and to the right side.
QWidget* MissingEpisodesPage::build_overview()
{
    selector = new QFrame;
    selector->setObjectName(QStringLiteral("missingOverviewPanel"));
    auto* grid = new QGridLayout(selector);

    auto* libraries = new QFrame;
    libraries->setObjectName(QStringLiteral("missingLibraryPanel"));
    libraries->setMinimumWidth(px(360, 300));
    libraries->setMaximumWidth(px(470, 390));
    auto* lib_column = new QVBoxLayout(libraries);
    lib_column->addWidget(label(QStringLiteral("Librerie disponibili"), "sectionTitle"));
    lib_column->addWidget(label(QStringLiteral("Serie TV selezionate per il conteggio."), "muted"));
    auto* buttons = new QHBoxLayout;
    all_btn = inspector::button(QStringLiteral("Tutte"));
    none_btn = inspector::button(QStringLiteral("Nessuna"));
    for (QPushButton* b : {all_btn, none_btn}) {
        b->setProperty("compactAction", QStringLiteral("true"));
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    lib_column->addLayout(buttons);
    libraries_list = new QListWidget;
    libraries_list->setObjectName(QStringLiteral("libraryList"));
    libraries_list->setMinimumHeight(px(230, 190));
    libraries_list->setMaximumHeight(px(330, 270));
    libraries_list->setMinimumWidth(px(320, 260));
    libraries_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    libraries_list->setTextElideMode(Qt::ElideRight);
    lib_column->addWidget(libraries_list);
    library_toggle = new QToolButton;
    library_toggle->setCheckable(true);
    library_toggle->setChecked(true);
    library_toggle->hide();
    connect(library_toggle, &QToolButton::toggled, this, [this](bool) {
        all_btn->show();
        none_btn->show();
        libraries_list->show();
        selector->setMaximumHeight(QWIDGETSIZE_MAX);
        update_library_toggle_text();
    });
    lib_column->addWidget(library_toggle);
    lib_column->addStretch(1);
    grid->addWidget(libraries, 0, 0, 2, 1);

    auto* metrics = new QFrame;
    metrics->setObjectName(QStringLiteral("missingMetricsPanel"));
    auto* metric_grid = new QGridLayout(metrics);
    // The first element of each entry is the key render_report uses with set_metric, so the two
    // lists of names must stay in step. The texts given here are placeholders until the first
    // report is rendered.
    const std::vector<std::tuple<std::string, QString, QString>> cards{
        {"libraries", QStringLiteral("Librerie"), QStringLiteral("selezionate")},
        {"series", QStringLiteral("Serie analizzate"), QStringLiteral("catalogo attivo")},
        {"missing_series", QStringLiteral("Serie con mancanti"), QStringLiteral("da completare")},
        {"missing_open", QStringLiteral("Mancanti aperti"), QStringLiteral("episodi da recuperare")},
        {"present", QStringLiteral("Episodi presenti"), QStringLiteral("gia' in libreria")},
        {"expected", QStringLiteral("Episodi attesi"), QStringLiteral("da TMDB")}};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Fills a grid of three columns row by row: the fourth card has index 3, so 3 / 3 puts it
        // in row 1 and 3 % 3 in column 0.
        const auto& [key, title, subtitle] = cards[i];
        metric_grid->addWidget(
            metric_card(key, title, QStringLiteral("0"), subtitle), int(i / 3), int(i % 3));
    }
    for (int c = 0; c < 3; ++c)
        metric_grid->setColumnStretch(c, 1);
    grid->addWidget(metrics, 0, 1);

    auto* status = new QFrame;
    status->setObjectName(QStringLiteral("missingStatusPanel"));
    auto* status_column = new QVBoxLayout(status);
    status_column->addWidget(label(QStringLiteral("Procedura"), "sectionTitle"));
    summary = label(QStringLiteral("Nessuna scansione eseguita."), "pathText", true);
    report_label = label(QStringLiteral("Report salvato: -"), "muted", true);
    phase_label = label(QStringLiteral("Pronto."), "muted");
    for (QLabel* l : {summary, report_label, phase_label}) {
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        status_column->addWidget(l);
    }
    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("missingProgressBar"));
    progress->setRange(0, 100);
    progress->hide();
    status_column->addWidget(progress);
    status_column->addStretch(1);
    grid->addWidget(status, 1, 1);

    console = new QPlainTextEdit;
    console->setMinimumHeight(px(172, 142));
    ui::apply_console_style(console);
    auto* panel = new ui::ConsolePanel(QStringLiteral("Terminale episodi mancanti"), console);
    panel->setObjectName(QStringLiteral("missing_episode_console_panel"));
    console->appendPlainText(
        QStringLiteral("> Pronto. Seleziona le librerie Serie TV e premi Aggiorna conteggio."));
    console->appendPlainText(QStringLiteral(
        "> Il log mostrera' allineamento file system, calcolo TMDB e salvataggio del report."));
    grid->addWidget(panel, 2, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(2, 1);
    return selector;
}

// Puts the card list and the detail panel side by side in a splitter. Neither side can be
// collapsed by dragging; reflow later picks the orientation and the first split.
QWidget* MissingEpisodesPage::build_series_tab()
{
    content_splitter = new QSplitter(Qt::Horizontal);
    content_splitter->setChildrenCollapsible(false);
    content_splitter->setHandleWidth(px(8, 6));

    auto* cards_panel = new QFrame;
    cards_panel->setObjectName(QStringLiteral("missingSeriesPanel"));
    cards_panel->setMinimumWidth(px(340, 280));
    auto* column = new QVBoxLayout(cards_panel);
    auto* heading = new QHBoxLayout;
    heading->addWidget(label(QStringLiteral("Serie monitorate"), "sectionTitle"), 1);
    cards_count = label(QStringLiteral("0 serie"), "muted");
    cards_count->setWordWrap(false);
    heading->addWidget(cards_count);
    column->addLayout(heading);
    auto* tools = new QHBoxLayout;
    search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("Cerca nei risultati..."));
    search->setClearButtonEnabled(true);
    tools->addWidget(search, 1);
    sort_year_check = new QCheckBox(QStringLiteral("Ordina anno"));
    sort_year_check->setObjectName(QStringLiteral("compactCheck"));
    tools->addWidget(sort_year_check);
    sort_year_direction = new QComboBox;
    sort_year_direction->addItems({QStringLiteral("Crescente"), QStringLiteral("Decrescente")});
    tools->addWidget(sort_year_direction);
    column->addLayout(tools);
    cards_scroll = new QScrollArea;
    cards_scroll->setFrameShape(QFrame::NoFrame);
    cards_scroll->setWidgetResizable(true);
    cards_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cards_host = new QWidget;
    cards_grid = new QGridLayout(cards_host);
    cards_grid->setHorizontalSpacing(px(10, 8));
    cards_grid->setVerticalSpacing(px(10, 8));
    cards_grid->setAlignment(Qt::AlignTop);
    cards_scroll->setWidget(cards_host);
    column->addWidget(cards_scroll, 1);
    content_splitter->addWidget(cards_panel);
    content_splitter->addWidget(build_detail_panel());
    content_splitter->setStretchFactor(0, 1);
    content_splitter->setStretchFactor(1, 1);
    // Dragging the handle changes the width of the card area, so the number of columns may change
    // too. The reflow is deferred until the splitter has applied its new sizes.
    connect(content_splitter, &QSplitter::splitterMoved, this, [this] {
        QTimer::singleShot(0, this, [this] { reflow(); });
    });
    return content_splitter;
}

QWidget* MissingEpisodesPage::build_detail_panel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("missingDetailPanel"));
    panel->setMinimumWidth(px(360, 300));
    auto* column = new QVBoxLayout(panel);
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("missingDetailHeader"));
    auto* grid = new QGridLayout(header);
    detail_title = new CopyableTitleLabel(QStringLiteral("Seleziona una serie"));
    detail_title->setObjectName(QStringLiteral("sectionTitle"));
    detail_title->setWordWrap(true);
    grid->addWidget(detail_title, 0, 0);
    tmdb_link = new QToolButton;
    tmdb_link->setObjectName(QStringLiteral("tmdbTextLink"));
    tmdb_link->setText(QStringLiteral("Consulta TMDB"));
    tmdb_link->setToolButtonStyle(Qt::ToolButtonTextOnly);
    tmdb_link->setCursor(Qt::PointingHandCursor);
    tmdb_link->hide();
    grid->addWidget(tmdb_link, 1, 0, Qt::AlignLeft);
    detail_meta =
        label(QStringLiteral("Premi una card per vedere stagioni ed episodi mancanti."), "muted", true);
    grid->addWidget(detail_meta, 2, 0);
    auto* buttons = new QVBoxLayout;
    mark_series_btn = inspector::button(QStringLiteral("Segna serie aggiunta"), "ok");
    restore_series_btn = inspector::button(QStringLiteral("Ripristina serie"), "undo");
    series_note_btn = inspector::button(QStringLiteral("Note serie"), "edit");
    // Disabled from the start because these actions work on a selected series and none is selected
    // yet.
    for (QPushButton* b : {mark_series_btn, restore_series_btn, series_note_btn}) {
        b->setEnabled(false);
        buttons->addWidget(b);
    }
    grid->addLayout(buttons, 0, 1, 3, 1);
    grid->setColumnStretch(0, 1);
    column->addWidget(header);

    merge_panel = new QFrame;
    merge_panel->setObjectName(QStringLiteral("missingMergePanel"));
    auto* merge_column = new QVBoxLayout(merge_panel);
    merge_column->addWidget(label(QStringLiteral("Possibile serie spezzata"), "sectionTitle"));
    merge_hint =
        label(QStringLiteral("TMDB vede cartelle diverse che potrebbero essere la stessa serie. Controlla, "
                             "scegli cosa unire e applica solo quando sei sicuro."),
              "muted");
    merge_column->addWidget(merge_hint);
    auto* name_row = new QHBoxLayout;
    name_row->addWidget(new QLabel(QStringLiteral("Nome cartella finale")));
    merge_name = new QLineEdit;
    merge_name->setPlaceholderText(QStringLiteral("Nome Serie (Anno)"));
    name_row->addWidget(merge_name, 1);
    merge_column->addLayout(name_row);
    auto* list_row = new QHBoxLayout;
    merge_list = new QListWidget;
    merge_list->setObjectName(QStringLiteral("libraryList"));
    merge_list->setMinimumHeight(px(104, 86));
    merge_list->setMaximumHeight(px(176, 146));
    list_row->addWidget(merge_list, 1);
    merge_apply_btn = inspector::button(QStringLiteral("Unifica cartelle selezionate"), "ok");
    merge_apply_btn->setProperty("startsOperation", QStringLiteral("true"));
    list_row->addWidget(merge_apply_btn, 0, Qt::AlignTop);
    merge_column->addLayout(list_row);
    merge_panel->hide();
    column->addWidget(merge_panel);

    season_scroll = new QScrollArea;
    season_scroll->setFrameShape(QFrame::NoFrame);
    season_scroll->setWidgetResizable(true);
    season_host = new QWidget;
    season_layout = new QVBoxLayout(season_host);
    season_layout->setSpacing(px(9, 7));
    season_scroll->setWidget(season_host);
    column->addWidget(season_scroll, 1);

    // Reads the group at the time of the click, so the single connection serves whichever series
    // is selected then. A group without an id does nothing.
    connect(tmdb_link, &QToolButton::clicked, this, [this] {
        const std::string tmdb = m_selected_group.value("tmdb_id", std::string());
        if (!tmdb.empty())
            open_tmdb_page(tmdb);
    });
    connect(mark_series_btn, &QPushButton::clicked, this, &MissingEpisodesPage::mark_selected_series_added);
    connect(restore_series_btn, &QPushButton::clicked, this, &MissingEpisodesPage::restore_selected_series);
    connect(series_note_btn, &QPushButton::clicked, this, &MissingEpisodesPage::edit_selected_series_note);
    connect(merge_apply_btn, &QPushButton::clicked, this, &MissingEpisodesPage::apply_folder_merge);
    return panel;
}

// ---- sub-tabs

void MissingEpisodesPage::set_tab(int index)
{
    // Out of range requests are pulled to the nearest page: with three pages, 7 becomes 2 and -1
    // becomes 0.
    index = std::clamp(index, 0, tabs->count() - 1);
    if (tabs->currentIndex() != index)
        tabs->setCurrentIndex(index);
    // Needed even when the index did not change. The buttons are checkable, so a click on the
    // current tab has just unchecked it, and this puts the mark back.
    update_tab_buttons();
}

void MissingEpisodesPage::update_tab_buttons()
{
    for (int i = 0; i < static_cast<int>(tab_buttons.size()); ++i) {
        QPushButton* b = tab_buttons[static_cast<std::size_t>(i)];
        const bool current = i == tabs->currentIndex();
        b->setChecked(current);
        b->setProperty("active", current ? QStringLiteral("true") : QStringLiteral("false"));
        // Qt does not re-evaluate a style sheet when a dynamic property changes. Unpolishing and
        // polishing again makes rules that depend on "active" take effect.
        b->style()->unpolish(b);
        b->style()->polish(b);
    }
}

void MissingEpisodesPage::on_tab_requested(int index)
{
    // The folder tab is switched to first and then told to show itself, while the series tab goes
    // through show_results so that its content is brought in line with the library filter. Any
    // other index is a plain switch.
    if (index == 2) {
        set_tab(2);
        folder_panel->show_page(true);
        return;
    }
    if (index == 1) {
        show_results();
        return;
    }
    set_tab(index);
}

void MissingEpisodesPage::show_results()
{
    // With both reports empty there is nothing to filter, and the tab opens as it stands.
    // Otherwise the filter runs before the switch, so the page that appears already holds the
    // filtered content.
    if (!m_report.empty() || !m_full_report.empty())
        apply_library_filter(false);
    set_tab(1);
}

// ---- render

void MissingEpisodesPage::render_report()
{
    // Saved first because render_cards resets m_selected_group when it rebuilds. Without this copy
    // the selection would jump to the first card after every rebuild.
    const std::string remembered = m_selected_group.value("key", std::string());
    // Stays empty when the report has no "rows" array, so a missing or odd report renders as zero
    // series and does not fail.
    Records source;
    if (m_report.contains("rows") && m_report["rows"].is_array())
        source.assign(m_report["rows"].begin(), m_report["rows"].end());
    // The user's marks are applied to the rows before grouping and counting, so both the groups
    // and the totals below reflect them. Notes come in at the grouping step.
    m_rows = mh::decorate_missing_episode_rows(source, m_marks);
    m_groups = mh::group_missing_episode_rows(m_rows, m_notes);
    const auto counts = mh::missing_episode_accounting_counts(m_rows);
    const bool dark = ui::is_dark_mode();
    const Record summary_record = m_report.value("summary", Record::object());

    std::int64_t with_missing = 0;
    for (const auto& g : m_groups)
        with_missing += int_of(g, "missing_count") > 0 ? 1 : 0;
    // Each of the two counts stands in for the other when it is 0. With series 0 and
    // catalog_series 150, both become 150 and the label shows one number.
    std::int64_t analysed = int_of(summary_record, "series");
    if (analysed == 0)
        analysed = int_of(summary_record, "catalog_series");
    std::int64_t catalog = int_of(summary_record, "catalog_series");
    if (catalog == 0)
        catalog = analysed;
    // Shows both numbers when they differ: 120 analysed out of 150 gives "120 identita / 150
    // elementi catalogo", while 150 and 150 gives just the one figure.
    const QString analysed_label =
        catalog != 0 && catalog != analysed
            ? QStringLiteral("%1 identita / %2 elementi catalogo").arg(fmt(analysed), fmt(catalog))
            : fmt(analysed);
    set_metric("libraries", fmt(int_of(summary_record, "libraries")), QStringLiteral("librerie selezionate"));
    set_metric("series", analysed_label, QStringLiteral("serie analizzate"));
    set_metric("missing_series",
               q(mi::red_count(Record(with_missing), dark)) + QStringLiteral(" su ") + analysed_label,
               QStringLiteral("serie con episodi mancanti"));
    set_metric(
        "missing_open", q(mi::red_count(Record(counts.active), dark)), QStringLiteral("episodi aperti"));
    set_metric(
        "present", fmt(int_of(summary_record, "present_episodes")), QStringLiteral("episodi presenti"));
    set_metric(
        "expected", fmt(int_of(summary_record, "expected_episodes")), QStringLiteral("episodi attesi TMDB"));
    summary->setText(
        QStringLiteral("Base catalogo: %1 serie con ID TMDB su %2. Serie senza dati stagione TMDB: %3.<br>Il "
                       "conteggio resta salvato: usa Aggiorna conteggio quando cambi file system, "
                       "librerie o metadata.")
            .arg(fmt(int_of(summary_record, "series_with_tmdb")),
                 analysed_label,
                 fmt(int_of(summary_record, "unknown_series"))));
    QString alignment_text;
    if (m_report.contains("alignment") && m_report["alignment"].is_object() &&
        !m_report["alignment"].empty()) {
        const Record& a = m_report["alignment"];
        std::int64_t removed = int_of(a, "removed_total");
        // When the total is 0, the removals are added up from their parts: 2 items, 1 orphan
        // season and 1 orphan series give 4.
        if (removed == 0)
            removed = int_of(a, "removed_items") + int_of(a, "removed_orphan_seasons") +
                      int_of(a, "removed_orphan_series");
        alignment_text =
            QStringLiteral(" | Allineamento: +%1 file, %2 aggiornati, %3 rimossi, %4 metadata in coda")
                .arg(fmt(int_of(a, "added_items")),
                     fmt(int_of(a, "updated_items")),
                     fmt(removed),
                     fmt(int_of(a, "queued_scrape")));
    }
    report_label->setText(
        QStringLiteral("Conteggio salvato nel database  |  Serie con episodi mancanti: %1 su %2  |  "
                       "Mancanti aperti: %3  |  Aggiunti manualmente: %4  |  Futuri: %5")
            .arg(q(mi::red_count(Record(with_missing), dark)),
                 analysed_label,
                 q(mi::red_count(Record(counts.active), dark)),
                 fmt(counts.resolved),
                 fmt(counts.future)) +
        alignment_text);
    const std::string path = m_report.value("report_path", std::string());
    report_label->setToolTip(QStringLiteral("Report: ") + (path.empty() ? QStringLiteral("-") : q(path)) +
                             alignment_text);

    // Not forced, so if the cards on screen already match the new data they are kept and their
    // posters need not be requested again.
    render_cards(false);
    const Records visible = visible_groups();
    Record chosen = Record::object();
    for (const auto& g : visible)
        if (g.value("key", std::string()) == remembered && !remembered.empty())
            chosen = g;
    // Falls back to the first visible group when the remembered one is filtered out or there was
    // none. With nothing visible, select_group receives an empty object.
    if (chosen.empty() && !visible.empty())
        chosen = visible.front();
    select_group(chosen);
}

// Returns the groups in display order: search filter first, then the optional sort by year.
// Drawing and choosing the selection both go through here, so the fallback choice is also the
// first card on screen. The result is a copy, and m_groups keeps its own order.
Records MissingEpisodesPage::visible_groups() const
{
    Records groups = filter_missing_episode_groups(m_groups, search->text().toStdString());
    // Index 1 of the direction box is "Decrescente", which is passed on as true; saving and
    // loading the setting use the same mapping.
    if (sort_year_check->isChecked())
        groups = sort_missing_episode_groups_by_year(groups, sort_year_direction->currentIndex() == 1);
    return groups;
}

// Works out columns and card width from the space the cards have now. The page stack's width, or
// the page's own when the host reports none, goes along as a second measure. The px(10, 8) equals
// the spacing build_series_tab gives the grid, so a change to one should be made to both.
GridMetrics MissingEpisodesPage::grid_metrics() const
{
    const int viewport = cards_scroll != nullptr ? cards_scroll->viewport()->width() : width();
    const int fallback = m_host.page_stack_width();
    return missing_episode_grid_metrics(
        viewport, fallback > 0 ? fallback : width(), px(10, 8), px(116, 104), px(4, 2));
}

// Rebuilds the card grid, or leaves it alone when nothing it tracks has changed and force is
// false. A rebuild clears m_selected_group and does not select anything, so the caller has to save
// the key first and call select_group afterwards.
void MissingEpisodesPage::render_cards(bool force)
{
    if (cards_grid == nullptr)
        return;
    const Records visible = visible_groups();
    std::int64_t with_missing = 0;
    for (const auto& g : m_groups)
        with_missing += int_of(g, "missing_count") > 0 ? 1 : 0;
    const Record summary_record = m_report.value("summary", Record::object());
    std::int64_t analysed = int_of(summary_record, "series");
    if (analysed == 0)
        analysed = int_of(summary_record, "catalog_series");
    // A search shows matches against all series with gaps, for example "3 risultati / 40 con
    // mancanti". Without one, the label compares gaps with the analysed total, or drops the total
    // when that is 0. Text made of spaces alone does not count as a search here.
    if (!search->text().trimmed().isEmpty())
        cards_count->setText(QStringLiteral("%1 risultati / %2 con mancanti")
                                 .arg(fmt(static_cast<std::int64_t>(visible.size())), fmt(with_missing)));
    else if (analysed != 0)
        cards_count->setText(
            QStringLiteral("%1 con mancanti / %2 analizzate").arg(fmt(with_missing), fmt(analysed)));
    else
        cards_count->setText(QStringLiteral("%1 con mancanti").arg(fmt(with_missing)));

    const GridMetrics metrics = grid_metrics();
    // The signature lists layout, order and the fields that decide on a rebuild. A field that is
    // not in it will not cause a redraw by itself, so whatever a card newly displays needs to be
    // added here as well.
    Record sig = Record::array({metrics.columns, metrics.card_width});
    for (const auto& g : visible) {
        Record seasons = Record::array();
        for (const auto& s : g["seasons"])
            seasons.push_back(Record::array({int_of(s, "season_number"),
                                             int_of(s, "raw_missing_count"),
                                             int_of(s, "counted_missing_count"),
                                             s.value("ignored_single_open", false) ? 1 : 0,
                                             int_of(s, "resolved_count"),
                                             int_of(s, "future_count")}));
        sig.push_back(Record::array({g["key"],
                                     int_of(g, "missing_count"),
                                     int_of(g, "ignored_single_count"),
                                     int_of(g, "resolved_count"),
                                     int_of(g, "future_count"),
                                     g.value("poster_source", Record()),
                                     g.value("series_note", Record()),
                                     std::move(seasons)}));
    }
    const std::string signature = sig.dump();
    // An empty grid is not skipped, because the message shown there depends on the search text,
    // which is not part of the signature. When the cards are kept, the selection is kept too, and
    // the timer is started for posters that are still waiting.
    if (!force && !m_cards.empty() && m_cards_signature == signature) {
        m_layout_signature = metrics;
        m_image_timer->start();
        return;
    }
    m_cards_signature = signature;
    m_image_timer->stop();
    // takeAt hands over the layout item but not the widget inside it, so the two are released
    // separately: the item here, the widget through deleteLater.
    while (QLayoutItem* item = cards_grid->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, deleted later: the sender of the click may be among them.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    m_host.next_image_generation();
    // The map and the queue refer to the cards just removed, so both are emptied before new
    // entries are added.
    m_cards.clear();
    m_pending_images.clear();
    m_selected_group = Record::object();
    m_layout_signature = metrics;
    // A grid layout remembers stretch factors after its items are gone. Going from 4 columns to 2
    // without this reset would leave columns 2 and 3 claiming space beside the cards. The loop
    // covers up to 24 columns.
    for (int c = 0; c < 24; ++c)
        cards_grid->setColumnStretch(c, 0);
    for (int c = 0; c < metrics.columns; ++c)
        cards_grid->setColumnStretch(c, 1);
    // The same holds for rows: a filler row left from a longer or shorter list would push the new
    // cards apart.
    for (int r = 0; r < cards_grid->rowCount(); ++r)
        cards_grid->setRowStretch(r, 0);
    // Tells a search without matches apart from a library without gaps: the first text needs
    // groups to exist and a search to be typed in.
    if (visible.empty()) {
        auto* empty =
            new QLabel(!m_groups.empty() && !search->text().trimmed().isEmpty()
                           ? QStringLiteral("Nessuna serie corrisponde alla ricerca.")
                           : QStringLiteral("Nessun episodio mancante trovato nelle librerie selezionate."));
        empty->setObjectName(QStringLiteral("emptyState"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        cards_grid->addWidget(empty, 0, 0);
        return;
    }
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const Record& g = visible[i];
        auto* card = new MissingEpisodeSeriesCard(g);
        card->set_card_width(metrics.card_width);
        // The signal carries a copy of the group, so the current record is looked up by key in
        // m_groups, which may have been refreshed since the card was made. The converted copy is
        // used when no group has that key any more.
        connect(card, &MissingEpisodeSeriesCard::selected, this, [this](const QVariantMap& group) {
            const std::string key = group.value(QStringLiteral("key")).toString().toStdString();
            for (const auto& candidate : m_groups)
                if (candidate.value("key", std::string()) == key) {
                    select_group(candidate);
                    return;
                }
            select_group(json_object(group));
        });
        // A group without a key is filed under its position, for example "3", so that several of
        // them do not overwrite one another. Keys that are present are expected to be unique.
        std::string key = g.value("key", std::string());
        m_cards[key.empty() ? std::to_string(i) : key] = card;
        const QString token = QStringLiteral("missing-series-%1-%2").arg(i).arg(q(key));
        const std::string source = mi::source_for_image(g, "poster");
        // The token is stored on the image widget and in the queue, and load_visible_images joins
        // the two by comparing it. A group without a poster source gets the token but no queue
        // entry.
        card->image()->setProperty("qvImageToken", token);
        if (!source.empty())
            m_pending_images.emplace_back(token, source);
        cards_grid->addWidget(
            card, static_cast<int>(i) / metrics.columns, static_cast<int>(i) % metrics.columns);
    }
    // An empty row past the cards takes the leftover height and keeps them at the top. For 7 cards
    // in 3 columns the cards fill rows 0 to 2 and 7 / 3 + 1 gives row 3. The division needs at
    // least one column.
    cards_grid->setRowStretch(static_cast<int>(visible.size()) / metrics.columns + 1, 1);
    if (!m_pending_images.empty())
        m_image_timer->start(80);
}

// Works through the queue of posters and requests those near the visible area, at most 12 in one
// run. What is out of range or over the limit goes back into the queue for a later run.
void MissingEpisodesPage::load_visible_images()
{
    if (m_pending_images.empty() || cards_scroll == nullptr)
        return;
    // The area is in the coordinates of cards_host and reaches 400 pixels past both edges.
    // Scrolled to 1000 with a viewport 600 high, it starts at 600 and is 1400 high, so it ends at
    // 2000. The extra pixel of width keeps it from being empty when the viewport has no width.
    const QRect area(0,
                     cards_scroll->verticalScrollBar()->value() - 400,
                     cards_scroll->viewport()->width() + 1,
                     cards_scroll->viewport()->height() + 800);
    std::vector<std::pair<QString, std::string>> rest;
    int started = 0;
    for (const auto& [token, source] : m_pending_images) {
        MissingEpisodeSeriesCard* owner = nullptr;
        for (const auto& [key, card] : m_cards)
            if (card && card->image()->property("qvImageToken").toString() == token)
                owner = card.data();
        // A token without a living card is dropped from the queue, as there is no widget left to
        // show the picture.
        if (owner == nullptr)
            continue;
        const QRect at(owner->mapTo(cards_host, QPoint(0, 0)), owner->size());
        // While the host widget is hidden, positions are not used as a test, so posters are
        // requested in batches of 12 whatever their place in the list.
        if (started < 12 && (area.intersects(at) || !cards_host->isVisible())) {
            m_host.load_page_image(owner->image(), source, token);
            ++started;
        } else {
            rest.emplace_back(token, source);
        }
    }
    // Another run is scheduled when this one started something: 30 posters in range take three
    // runs of 12, 12 and 6. If nothing was started, the rest lie out of range, and repeating the
    // check would be idle until a scroll or reflow starts the timer again.
    m_pending_images = std::move(rest);
    if (!m_pending_images.empty() && started > 0)
        m_image_timer->start(80);
}

// Adapts the series tab to its present size: orientation, initial split and number of columns. It
// does nothing on other tabs or without groups; switching to the tab triggers it again.
void MissingEpisodesPage::reflow()
{
    if (tabs == nullptr || tabs->currentIndex() != 1 || m_groups.empty())
        return;
    const Qt::Orientation orientation = width() < px(1180, 980) ? Qt::Vertical : Qt::Horizontal;
    if (content_splitter->orientation() != orientation) {
        content_splitter->setOrientation(orientation);
        // A split chosen for one direction means nothing in the other, so the panels are balanced
        // afresh after a turn.
        m_balanced_orientation.reset();
    }
    // Each orientation is balanced once. Moving the handle also leads here, and without the
    // remembered orientation the user's own split would be set back to half at once.
    if (content_splitter->count() >= 2 && m_balanced_orientation != orientation) {
        const int span =
            orientation == Qt::Horizontal ? content_splitter->width() : content_splitter->height();
        // A span of 0 means the splitter has no size yet. The orientation is then not recorded, so
        // a later call tries again. A span of 1001 gives 500 and 501.
        if (span > 0) {
            const int first = std::max(1, span / 2);
            content_splitter->setSizes({first, std::max(1, span - first)});
            m_balanced_orientation = orientation;
        }
    }
    // Cards are rebuilt when columns or card width really changed. Otherwise the widgets stay, and
    // the timer checks whether the new size has brought more posters into view.
    if (grid_metrics() != m_layout_signature)
        refresh_cards_preserving_selection();
    else
        m_image_timer->start();
}

// Forces a rebuild and then restores the selection by key, or takes the first visible group if the
// old one is no longer shown. The key is read before render_cards because the rebuild empties
// m_selected_group.
void MissingEpisodesPage::refresh_cards_preserving_selection()
{
    const std::string remembered = m_selected_group.value("key", std::string());
    render_cards(true);
    const Records visible = visible_groups();
    Record chosen = Record::object();
    for (const auto& g : visible)
        if (!remembered.empty() && g.value("key", std::string()) == remembered)
            chosen = g;
    if (chosen.empty() && !visible.empty())
        chosen = visible.front();
    select_group(chosen);
}

// Opens a new QSettings object for each call, owned by the caller. A file given in the services is
// used in INI format; without one, the settings go to the platform's usual store.
std::unique_ptr<QSettings> MissingEpisodesPage::settings() const
{
    if (!m_services.settings_file.isEmpty())
        return std::make_unique<QSettings>(m_services.settings_file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QStringLiteral("Quiverly"), QStringLiteral("Quiverly"));
}

// Restores the sort controls. With nothing stored, sorting by year is off and the direction is set
// to descending.
void MissingEpisodesPage::load_sort_settings()
{
    const auto s = settings();
    const bool enabled = sort_year_setting_enabled(
        s->value(QString::fromLatin1(MISSING_EPISODE_SORT_YEAR_KEY), QStringLiteral("0"))
            .toString()
            .toStdString());
    const bool descending = sort_year_setting_descending(
        s->value(QString::fromLatin1(MISSING_EPISODE_SORT_YEAR_DIRECTION_KEY), QStringLiteral("desc"))
            .toString()
            .toStdString());
    // Without the blockers, a call made after the signals are connected would save the values just
    // read and redraw the cards. Since the slot does not run, the enabled state of the direction
    // box is set by hand below.
    const QSignalBlocker a(sort_year_check);
    const QSignalBlocker b(sort_year_direction);
    sort_year_check->setChecked(enabled);
    sort_year_direction->setCurrentIndex(descending ? 1 : 0);
    sort_year_direction->setEnabled(enabled);
}

// Stores the switch as "1" or "0" and the direction as "asc" or "desc", the text forms that
// load_sort_settings hands to its parsers.
void MissingEpisodesPage::save_sort_settings()
{
    auto s = settings();
    s->setValue(QString::fromLatin1(MISSING_EPISODE_SORT_YEAR_KEY),
                sort_year_check->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    s->setValue(QString::fromLatin1(MISSING_EPISODE_SORT_YEAR_DIRECTION_KEY),
                sort_year_direction->currentIndex() == 1 ? QStringLiteral("desc") : QStringLiteral("asc"));
    // Writes the values out now instead of leaving it to the destructor or the event loop.
    s->sync();
}

// Runs at each change of the text, so every keystroke rebuilds the visible cards. The selected
// series stays selected as long as it matches the search.
void MissingEpisodesPage::on_search_changed()
{
    refresh_cards_preserving_selection();
}

// Serves both the checkbox and the direction box. Their signal arguments are not used; the state
// is read from the widgets, so it does not matter which of the two changed.
void MissingEpisodesPage::on_sort_year_changed()
{
    sort_year_direction->setEnabled(sort_year_check->isChecked());
    save_sort_settings();
    refresh_cards_preserving_selection();
}

// Returns a callable that keeps the services and gives each page its own copy, so it can be called
// more than once.
inspector::InspectorToolPageFactory missing_episodes_page_factory(MissingEpisodesPageServices services)
{
    return [services =
                std::move(services)](inspector::InspectorPageHost& host) -> inspector::InspectorToolPage* {
        // The page is created without a parent, so whoever calls the factory has to take it over.
        return new MissingEpisodesPage(host, services);
    };
}

} // namespace qv::pages::health
