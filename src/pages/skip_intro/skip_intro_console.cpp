/*
 * Runs the radar page of a TV series library: it builds the widgets, opens the page for a checked
 * library and drives one background worker at a time. Snapshot reads go through the host's page
 * tasks, travel back as JSON text and are applied on the GUI thread, where they fill the metric
 * cards, labels, bars and season list. While a run is on, the worker's signals feed the same
 * display functions, and its end triggers one more snapshot read. m_snapshot holds the last known
 * state, m_worker marks the active run and m_holder keeps the thread object until it has finished.
 * Callbacks handed to other objects hold the page through a QPointer and do nothing once it is
 * gone.
 */
#include "pages/skip_intro/skip_intro_console.h"

#include <algorithm>
#include <stdexcept>

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "identities/library_bot_sync.h"
#include "media/inspector/inspector_format.h"
#include "pages/skip_intro/skip_intro_report.h"
#include "pages/skip_intro/workers/skip_intro_radar_worker.h"
#include "storage/media/libraries.h"
#include "storage/media/skip_intro_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::skip_intro {

namespace {

using namespace std::chrono_literals;
namespace sm = storage::media;
using ui::px;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Upper bound for waiting on the radar thread; the holder is created with it and close_page passes
// it again when it stops the thread.
constexpr auto kCloseBound = 1200ms;

// The button is created without a parent and gets one when its layout is installed on a widget.
// Handlers are connected elsewhere, so a button from here does nothing by itself.
QPushButton* make_button(const QString& text, std::string_view icon = {}, bool primary = false)
{
    auto* b = new QPushButton(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("compactAction", QStringLiteral("true"));
    b->setProperty("qv_primary", primary);
    b->setProperty("variant", primary ? QStringLiteral("primary") : QString());
    b->setMinimumHeight(px(32, 28));
    if (!icon.empty())
        ui::set_button_icon(b, icon);
    return b;
}

// Qt does not re-evaluate style sheet rules when a dynamic property changes. Code that sets
// "state" on a visible widget has to call this afterwards, or the old colours stay.
void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Turns the record into JSON text so that a page task can hand it from its thread to the GUI
// thread inside a plain QVariant; unwrap is the inverse.
QVariant wrap(const SkipRecord& record)
{
    return QString::fromStdString(record.dump());
}

// Parses with exceptions switched off: malformed text gives a discarded value instead of a throw.
// That value is not an object, so apply_skip_intro_snapshot replaces it with an empty one.
SkipRecord unwrap(const QVariant& value)
{
    return SkipRecord::parse(value.toString().toStdString(), nullptr, false);
}

// A snapshot without "completed_seasons", or with something other than an array there, gives an
// empty list, which the browser then renders as no completed seasons.
std::vector<SkipRecord> completed_of(const SkipRecord& snapshot)
{
    std::vector<SkipRecord> out;
    if (const auto it = snapshot.find("completed_seasons"); it != snapshot.end() && it->is_array())
        for (const auto& row : *it)
            out.push_back(row);
    return out;
}

// Recovers the scale factor from px, which yields whole pixels. Scaling 1000 instead of 1 keeps
// three decimals: a result of 1250 gives 1.25, where px of 1 could only say 1.
double interface_scale()
{
    return ui::px(1000.0, 1) / 1000.0;
}

constexpr char kProcessStart[] =
    "In attesa. Quando premi Avvia, Quiverly crea/aggiorna la coda e poi lavora solo "
    "sui job pending. Se stoppi, i risultati gia' salvati restano catalogati.";

} // namespace

// Only service functions left empty by the caller get a default here, so a caller can replace each
// one separately. This has to happen before build, which passes the snapshot loader on to the
// result browser, and the browser has to exist before its first scene is shown.
SkipIntroConsole::SkipIntroConsole(ui::InspectorPageHost& host, SkipIntroServices services, QWidget* parent)
    : QWidget(parent)
    , m_host(host)
    , m_services(std::move(services))
    , m_report(std::make_unique<SkipIntroReport>())
    , m_holder(kCloseBound)
    , m_snapshot(SkipRecord::object())
{
    setObjectName(QStringLiteral("skipIntroRadarPage"));
    // Without a connected account the worker still gets built, with a null client and a null loop.
    if (!m_services.make_radar_worker)
        m_services.make_radar_worker = [](std::int64_t library_id,
                                          const std::optional<ui::CurrentAccount>& account) {
            return new SkipIntroRadarWorker(
                library_id, account ? account->client : nullptr, account ? account->loop : nullptr);
        };
    // The default loader captures its own copy of the media handle and not the page, because it is
    // called from a busy thread and may still be running when the page is destroyed. It passes the
    // bot synchronisation as a callback, whose error is returned as a failed Result.
    if (!m_services.load_snapshot) {
        const auto media = m_services.media;
        m_services.load_snapshot = [media](std::int64_t library_id) -> Result<SkipRecord> {
            return sm::skip_intro_library_snapshot(media, library_id, [media]() -> Result<void> {
                QV_TRY_VOID(identities::sync_library_bots_from_config(media));
                return ok_result();
            });
        };
    }
    if (!m_services.report_folder) {
        const auto media = m_services.media;
        m_services.report_folder = [media] {
            return media::inspector::skip_intro_report_dir(media);
        };
    }
    // Collects a burst of resize events into one layout pass. Each start() restarts the 90 ms, so
    // while the user drags the window edge nothing is rearranged until the size has rested that
    // long.
    m_responsive_timer = new QTimer(this);
    m_responsive_timer->setSingleShot(true);
    m_responsive_timer->setInterval(90);
    connect(m_responsive_timer, &QTimer::timeout, this, &SkipIntroConsole::apply_skip_responsive_layout);
    build();
    browser->show_skip_scene(QStringLiteral("series"));
    schedule_responsive();
}

// The child widgets are still alive at this point, since QWidget's destructor deletes them later,
// so close_page can still reach the caption console.
SkipIntroConsole::~SkipIntroConsole()
{
    close_page();
}

// The order matters. Disconnecting first keeps later emissions of the worker, including its
// finished signal, from calling into a page that is closing or resetting the holder while it is
// being stopped. Then the worker is asked to stop, m_worker is cleared so that radar_running()
// turns false, and only then does the holder stop the thread within the bound.
void SkipIntroConsole::close_page()
{
    if (m_worker) {
        m_worker->disconnect(this);
        m_worker->request_stop();
    }
    m_worker = nullptr;
    m_holder.stop(kCloseBound, true);
    if (captions != nullptr)
        captions->close();
}

// The kind travels as an int and is cast back here, so callers must pass a value of ui::BoxKind
// converted with int().
void SkipIntroConsole::box(int kind, const QString& title, const QString& text)
{
    m_host.prompter().show_box(static_cast<ui::BoxKind>(kind), m_host.host_widget(), title, text);
}

bool SkipIntroConsole::user_connected() const
{
    return m_host.current_account().has_value();
}

SkipIntroRadarWorker* SkipIntroConsole::radar_worker() const
{
    return m_worker.data();
}

// A paused run still counts as running, because its thread has not ended. From
// on_skip_intro_finished on the answer is false even if the thread needs a moment more to wind
// down, since m_worker is cleared there.
bool SkipIntroConsole::radar_running() const
{
    return m_worker && m_worker->isRunning();
}

// ---- building

SkipIntroConsole::MetricCard SkipIntroConsole::make_metric_card(const QString& title, const QString& key)
{
    // An empty key makes a plain counter with a label. A key makes a filter card: a check box plus
    // a "skip_filter_key" property on the frame and the value label, which eventFilter uses to
    // treat a press anywhere on the card as a toggle.
    MetricCard card;
    card.key = key;
    card.frame = new QFrame;
    card.frame->setObjectName(QStringLiteral("skipMetricCard"));
    card.frame->setProperty("state", QStringLiteral("neutral"));
    card.frame->setFixedHeight(px(38, 34));
    auto* row = new QHBoxLayout(card.frame);
    row->setContentsMargins(px(10), px(2), px(10), px(2));
    if (key.isEmpty()) {
        card.title = new QLabel(title);
        card.title->setObjectName(QStringLiteral("statTitle"));
        row->addWidget(card.title);
    } else {
        card.check = new QCheckBox(title);
        card.check->setObjectName(QStringLiteral("skipMetricCheck"));
        card.check->setCursor(Qt::PointingHandCursor);
        card.check->setProperty("skip_filter_key", key);
        // Checked before the signal is connected on purpose: the cards are built before the
        // browser exists, and a toggled signal at this point would call set_filter on it.
        card.check->setChecked(true);
        row->addWidget(card.check);
        connect(
            card.check, &QCheckBox::toggled, this, [this, key](bool on) { browser->set_filter(key, on); });
        card.frame->setProperty("skip_filter_key", key);
        card.frame->installEventFilter(this);
    }
    row->addStretch(1);
    card.value = new QLabel(QStringLiteral("0"));
    card.value->setObjectName(QStringLiteral("skipMetricValue"));
    card.value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    card.value->setMinimumWidth(px(70, 58));
    if (!key.isEmpty()) {
        card.value->setProperty("skip_filter_key", key);
        card.value->installEventFilter(this);
    }
    row->addWidget(card.value);
    return card;
}

// Called once from the constructor. The metric cards come before the browser and the browser
// before the side panel, so handlers that use browser, process_text or log_view may only fire
// after this has returned.
void SkipIntroConsole::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // With a resizable content widget and no horizontal bar the content has to fit the viewport's
    // width. apply_skip_responsive_layout takes care of that by folding the controls and cards.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(m_scroll);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, px(8), 0, px(8));
    column->setSpacing(px(8));
    m_scroll->setWidget(content);

    header_panel = new QFrame;
    header_panel->setObjectName(QStringLiteral("skipHeaderPanel"));
    // A starting height only; each responsive pass sets a new fixed height from the current width
    // and the size hint of the contents.
    header_panel->setFixedHeight(px(216, 206));
    auto* head = new QVBoxLayout(header_panel);
    head->setContentsMargins(px(12), px(8), px(12), px(8));
    head->setSpacing(px(6));

    auto* controls = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Skip Intro Radar"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    badge = new QLabel;
    badge->setAlignment(Qt::AlignCenter);
    badge->setObjectName(QStringLiteral("statusBadge"));
    controls->addWidget(title);
    controls->addWidget(badge);
    controls->addStretch(1);
    info_btn = make_button(QStringLiteral("Info"));
    states_btn = make_button(QStringLiteral("Stati"));
    player_btn = make_button(QStringLiteral("Player"));
    start_btn = make_button(QStringLiteral("Avvia"), {}, true);
    pause_btn = make_button(QStringLiteral("Pausa"), "restore");
    stop_btn = make_button(QStringLiteral("Stop"), "stop");
    // Pause and stop are enabled only between start_skip_intro_radar and on_skip_intro_finished.
    pause_btn->setEnabled(false);
    stop_btn->setEnabled(false);
    caption_start_btn = make_button(QStringLiteral("Caption skip"));
    caption_start_btn->setToolTip(
        QStringLiteral("Aggiunge/aggiorna la riga skip: nelle caption Telegram degli episodi catalogati."));
    caption_pause_btn = make_button(QStringLiteral("Pausa cap."));
    caption_pause_btn->setToolTip(QStringLiteral("Mette in pausa la coda caption corrente."));
    caption_stop_btn = make_button(QStringLiteral("Stop cap."), "stop");
    caption_stop_btn->setToolTip(QStringLiteral("Ferma la coda caption senza perdere il punto."));
    catalog_btn = make_button(QStringLiteral("Catalogo"), "restore");
    for (QPushButton* b : {info_btn, states_btn, player_btn, start_btn, pause_btn, stop_btn})
        controls->addWidget(b);
    // The caption set and "Catalogo" continue the row; a narrow page puts them on a line of their own.
    m_caption_group = new QWidget;
    auto* caption_row = new QHBoxLayout(m_caption_group);
    caption_row->setContentsMargins(0, 0, 0, 0);
    for (QPushButton* b : {caption_start_btn, caption_pause_btn, caption_stop_btn})
        caption_row->addWidget(b);

    // One caption console serves two sets of buttons, the page's own and the catalogue's. The key
    // given with each set tells the console which kind of caption work those buttons start.
    captions = new CaptionConsole(m_host, m_services.media, m_services.make_caption_worker, this);
    captions->add_controls(
        caption_start_btn, caption_pause_btn, caption_stop_btn, QStringLiteral("caption_skip"));
    caption_row->addWidget(captions->build_rate_panel());
    caption_row->addWidget(catalog_btn);
    controls->addWidget(m_caption_group);
    // The catalogue's caption controls drive the same worker.
    const auto catalogue = m_host.catalog_controls();
    if (catalogue.start != nullptr || catalogue.pause != nullptr || catalogue.stop != nullptr)
        captions->add_controls(
            catalogue.start, catalogue.pause, catalogue.stop, QStringLiteral("caption_tmdb"));
    // The panel can only be placed if the host offers a slot that already has a layout.
    // build_rate_panel is called again here, so the catalogue gets a panel separate from the one
    // in this page's header.
    if (catalogue.rate_slot != nullptr && catalogue.rate_slot->layout() != nullptr)
        catalogue.rate_slot->layout()->addWidget(captions->build_rate_panel());
    QPointer<SkipIntroConsole> self(this);
    // Caption work can also be started from the catalogue, so its lines go to this log only while
    // the radar is the current page; otherwise they are dropped here and reach neither the view
    // nor the report.
    captions->radar_log = [self](const QString& line) {
        if (self && self->m_host.is_current_page(self))
            self->append_skip_intro_log(line);
    };
    head->addLayout(controls);
    m_controls = controls;
    // The second line for the controls holds just a stretch at first. The caption group moves
    // between this line and the first one, and the stretch keeps it to the right.
    m_controls_more = new QHBoxLayout;
    m_controls_more->addStretch(1);
    head->addLayout(m_controls_more);

    auto* status = new QHBoxLayout;
    summary_label =
        new QLabel(QStringLiteral("Seleziona una libreria Serie TV. Il Radar salva gli skip nel catalogo."));
    summary_label->setObjectName(QStringLiteral("skipHelpText"));
    summary_label->setTextFormat(Qt::RichText);
    player_label = new QLabel(QStringLiteral("Player: in attesa di risultati"));
    player_label->setObjectName(QStringLiteral("skipHelpText"));
    player_label->setTextFormat(Qt::RichText);
    status->addWidget(summary_label, 2);
    status->addWidget(player_label, 2);
    head->addLayout(status);

    m_metric_grid = new QGridLayout;
    m_metric_grid->setSpacing(6);
    // The order of these six cards is fixed: show_snapshot_texts fills them by index, from 0 for
    // episodes to 5 for not found. The first two have no key and therefore no filter; the other
    // keys must be ones that the browser's filters know.
    cards.push_back(make_metric_card(QStringLiteral("Episodi"), {}));
    cards.push_back(make_metric_card(QStringLiteral("In coda"), {}));
    cards.push_back(make_metric_card(QStringLiteral("Certi"), QStringLiteral("certain")));
    cards.push_back(make_metric_card(QStringLiteral("Quasi certi"), QStringLiteral("near")));
    cards.push_back(make_metric_card(QStringLiteral("Dubbi"), QStringLiteral("doubtful")));
    cards.push_back(make_metric_card(QStringLiteral("Non trovati"), QStringLiteral("not_found")));
    arrange_metric_cards(6);
    head->addLayout(m_metric_grid);

    auto* bars = new QHBoxLayout;
    // Takes the member pointer by reference, so the one call both creates the bar and stores it.
    // The range of 0 to 100 means that a bar's value is a percentage, while the counts appear only
    // in its text.
    const auto make_bar = [&](QProgressBar*& bar, const QString& label) {
        bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("skipProgressBar"));
        bar->setRange(0, 100);
        bar->setTextVisible(true);
        bar->setFixedHeight(px(26, 24));
        bar->setStyleSheet(QStringLiteral(
            "QProgressBar { border: 1px solid #B8C6D9; border-radius: 6px; background: #F8FAFC; "
            "color: #13213A; font-weight: 700; text-align: center; }"
            "QProgressBar::chunk { background: #1463F3; border-radius: 5px; }"));
        bar->setFormat(label + QStringLiteral(": 0/1 (0%)"));
        bars->addWidget(bar, 1);
    };
    make_bar(library_bar, QStringLiteral("Libreria"));
    make_bar(series_bar, QStringLiteral("Serie"));
    make_bar(season_bar, QStringLiteral("Stagione"));
    make_bar(episode_bar, QStringLiteral("Episodio"));
    head->addLayout(bars);
    column->addWidget(header_panel);

    workspace = new QSplitter(Qt::Horizontal);
    // Stops the user from dragging either pane down to nothing, which would hide the results or
    // the log.
    workspace->setChildrenCollapsible(false);
    workspace->setMinimumHeight(px(460, 360));
    // The browser knows the page only through these four functions. Each checks the QPointer
    // first, and radar_running answers false when the page no longer exists.
    ResultBrowser::Links links;
    links.log = [self](const QString& line) {
        if (self)
            self->append_skip_intro_log(line);
    };
    links.apply_snapshot = [self](const SkipRecord& snapshot) {
        if (self)
            self->apply_skip_intro_snapshot(snapshot);
    };
    links.set_process_text = [self](const QString& text) {
        if (self)
            self->process_text->setText(text);
    };
    links.radar_running = [self] {
        return self && self->radar_running();
    };
    browser = new ResultBrowser(
        m_host, m_services.media, m_services.load_snapshot, m_services.correction_input, std::move(links));
    // Closes the filter loop: a check box or a press on a card changes the filters in the browser,
    // and this signal brings the check boxes back in line, also when the browser changed the
    // filters itself.
    connect(browser, &ResultBrowser::filters_changed, this, &SkipIntroConsole::sync_filter_checks);
    workspace->addWidget(browser);

    auto* side = new QFrame;
    side->setObjectName(QStringLiteral("contentCard"));
    auto* side_column = new QVBoxLayout(side);
    side_column->setContentsMargins(px(10), px(8), px(10), px(8));
    auto* side_title = new QLabel(QStringLiteral("Cosa sta facendo adesso"));
    side_title->setObjectName(QStringLiteral("sectionTitle"));
    process_text = new QLabel(QString::fromUtf8(kProcessStart));
    process_text->setObjectName(QStringLiteral("skipHelpText"));
    process_text->setWordWrap(true);
    auto* legend = new QLabel(
        QStringLiteral("<b>Colori:</b><br><span style='color:#22c55e'>verde</span> = certo, <span "
                       "style='color:#38bdf8'>blu</span> "
                       "= quasi certo, <span style='color:#f59e0b'>arancione</span> = dubbio, <span "
                       "style='color:#fb7185'>rosso</span> = non trovato/errore."));
    legend->setTextFormat(Qt::RichText);
    legend->setWordWrap(true);
    auto* log_head = new QHBoxLayout;
    auto* log_title = new QLabel(QStringLiteral("Log tecnico live"));
    log_title->setObjectName(QStringLiteral("sectionTitle"));
    log_hint = new QLabel(QStringLiteral("Log compatto: il report completo viene scritto su file."));
    log_hint->setObjectName(QStringLiteral("muted"));
    log_head->addWidget(log_title);
    log_head->addWidget(log_hint, 1);
    log_view = new QPlainTextEdit;
    log_view->setObjectName(QStringLiteral("plainPanel"));
    log_view->setReadOnly(true);
    log_view->setPlaceholderText(QStringLiteral(
        "Qui compaiono eventi tecnici: coda, account usato, episodio, flood wait, risultato."));
    // The view keeps the latest 160 blocks and drops the oldest ones, so a long run does not grow
    // it without end. Each line is also passed to the report, which does not depend on this limit.
    log_view->setMaximumBlockCount(160);
    side_column->addWidget(side_title);
    side_column->addWidget(process_text);
    side_column->addWidget(legend);
    side_column->addLayout(log_head);
    side_column->addWidget(log_view, 1);
    workspace->addWidget(side);
    // Extra width is shared 7 to 3: of 100 additional pixels about 70 go to the results and 30 to
    // the side panel.
    workspace->setStretchFactor(0, 7);
    workspace->setStretchFactor(1, 3);
    workspace->setSizes({px(1050, 860), px(390, 320)});
    column->addWidget(workspace, 1);

    set_skip_state(QStringLiteral("Pronto"), QStringLiteral("info"));

    connect(info_btn, &QPushButton::clicked, this, &SkipIntroConsole::show_skip_intro_help);
    connect(states_btn, &QPushButton::clicked, this, &SkipIntroConsole::show_skip_intro_status_help);
    connect(player_btn, &QPushButton::clicked, this, &SkipIntroConsole::show_skip_intro_player_help);
    connect(start_btn, &QPushButton::clicked, this, &SkipIntroConsole::start_skip_intro_radar);
    connect(pause_btn, &QPushButton::clicked, this, &SkipIntroConsole::toggle_skip_intro_pause);
    connect(stop_btn, &QPushButton::clicked, this, &SkipIntroConsole::stop_skip_intro_radar);
    connect(catalog_btn, &QPushButton::clicked, this, [this] {
        m_host.on_breadcrumb(QStringLiteral("catalog"));
    });
}

// Does nothing when the column count is unchanged, which spares a relayout on most resizes.
// Otherwise all cards leave the grid first and are placed again row by row: with 3 columns the
// card at index 4 goes to row 4 / 3 = 1 and column 4 % 3 = 1. The count must be above zero, as it
// is the divisor.
void SkipIntroConsole::arrange_metric_cards(int columns)
{
    if (columns == m_metric_columns)
        return;
    m_metric_columns = columns;
    for (const auto& card : cards)
        m_metric_grid->removeWidget(card.frame);
    for (std::size_t i = 0; i < cards.size(); ++i)
        m_metric_grid->addWidget(
            cards[i].frame, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
}

// Sees presses on the frames and value labels of the filter cards; the check boxes are not
// filtered and report through their own toggled signal.
bool SkipIntroConsole::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        const QString key = watched->property("skip_filter_key").toString();
        if (!key.isEmpty()) {
            browser->toggle_filter(key);
            // Consuming the press keeps it from travelling on. A press on the value label would
            // otherwise reach the frame around it, whose filter would toggle the same key a second
            // time and undo the first.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SkipIntroConsole::sync_filter_checks()
{
    for (const auto& card : cards)
        if (card.check != nullptr) {
            // Without the blocker setChecked would emit toggled, which calls set_filter again
            // while the browser is still announcing the previous change.
            const QSignalBlocker blocker(card.check);
            card.check->setChecked(browser->filters().on(card.key));
        }
}

// ---- responsive layout

void SkipIntroConsole::schedule_responsive()
{
    // Runs on a later turn of the event loop, so that a page just shown can get its geometry
    // before its width is read. The page is the timer's context object, so the call is dropped if
    // the page is destroyed first.
    QTimer::singleShot(0, this, &SkipIntroConsole::apply_skip_responsive_layout);
}

void SkipIntroConsole::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_responsive_timer->start();
}

void SkipIntroConsole::apply_skip_responsive_layout()
{
    // A page that is not on display is left alone. open_checked_library schedules a new pass after
    // showing it, so nothing is lost by returning here.
    if (!m_host.is_current_page(this))
        return;
    // The viewport is the best measure, because it already excludes the vertical scroll bar.
    // Before the first real layout it can be empty; then the page's own width is used and, failing
    // that, the host's.
    int width = m_scroll->viewport()->width();
    if (width <= 0)
        width = this->width();
    if (width <= 0 && m_host.host_widget() != nullptr)
        width = m_host.host_widget()->width();
    const auto layout = skip_responsive_layout(width, interface_scale());
    arrange_metric_cards(layout.columns);
    QHBoxLayout* target = layout.compact ? m_controls_more : m_controls;
    // The group is moved only when it is not already in the wanted row, so repeated passes in the
    // same mode leave the controls untouched.
    if (target->indexOf(m_caption_group) < 0) {
        (layout.compact ? m_controls : m_controls_more)->removeWidget(m_caption_group);
        target->addWidget(m_caption_group);
    }
    // The Part's height, or more when the wrapped controls need it.
    header_panel->setFixedHeight(std::max(layout.header_height, header_panel->layout()->sizeHint().height()));
    summary_label->setWordWrap(layout.compact);
    player_label->setWordWrap(layout.compact);
    workspace->setOrientation(layout.vertical ? Qt::Vertical : Qt::Horizontal);
    workspace->setMinimumHeight(layout.splitter_min_height);
    // Applied on each pass, so a divider position dragged by hand lasts until the next resize or
    // full snapshot.
    workspace->setSizes(layout.sizes);
    log_hint->setText(layout.log_hint);
    browser->scene_hint->setVisible(layout.scene_hint_visible);
}

// ---- opening and the snapshot

void SkipIntroConsole::open_skip_intro_radar()
{
    // Two routes lead to open_checked_library: a library the host has already listed is checked at
    // once, another one is first read in a page task. Without a selected library the user gets a
    // message and the page is not shown.
    const auto library_id = m_host.effective_library_id();
    if (!library_id) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Skip Intro Radar"),
            QStringLiteral("Seleziona una libreria Serie TV."));
        return;
    }
    const QVariantMap record = m_host.library_record(*library_id);
    if (!record.isEmpty()) {
        open_checked_library(*library_id, record);
        return;
    }
    // A library the tab has not listed yet is read on a busy thread.
    const auto media = m_services.media;
    const auto id = *library_id;
    QPointer<SkipIntroConsole> self(this);
    m_host.run_page_task(
        QStringLiteral("Preparo Skip Intro Radar..."),
        [media, id]() -> QVariant {
            auto library = sm::get_library(media, id);
            if (!library.ok())
                throw std::runtime_error(library.error().message);
            QVariantMap out;
            // A library that is not found gives an empty map. open_checked_library then reads an
            // empty type and shows the same message as for a library that is not a TV series.
            if (*library) {
                out.insert(QStringLiteral("id"), QVariant::fromValue<qlonglong>(id));
                out.insert(QStringLiteral("name"), QString::fromStdString((*library)->name));
                out.insert(QStringLiteral("type"), QString::fromStdString((*library)->type));
            }
            return out;
        },
        [self, id](const QVariant& value) {
            if (self)
                self->open_checked_library(id, value.toMap());
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Skip Intro Radar"),
                          QStringLiteral("Impossibile preparare il Radar:\n") + message);
        },
        {});
}

// The id stays unnamed because the refresh asks the host for the effective library again; what
// gets loaded is the library selected at that moment.
void SkipIntroConsole::open_checked_library(std::int64_t, const QVariantMap& record)
{
    if (record.value(QStringLiteral("type")).toString() != QLatin1String("series")) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Skip Intro Radar"),
            QStringLiteral("Skip Intro Radar e' disponibile per librerie Serie TV."));
        return;
    }
    // The page has to be shown before the layout is scheduled, because the layout pass returns
    // early for a page that is not current.
    m_host.show_hosted_page(this, QStringLiteral("Skip Intro Radar"), true);
    m_host.set_busy(QString());
    schedule_responsive();
    refresh_skip_intro_snapshot();
}

// Runs the loader on the calling thread and blocks until it is done, unlike
// refresh_skip_intro_snapshot, which goes through a page task.
Result<SkipRecord> SkipIntroConsole::load_snapshot_now(std::int64_t library_id) const
{
    return m_services.load_snapshot(library_id);
}

// Shows the preparing state at once, then loads in the background; the rest of the display changes
// only when apply_skip_intro_snapshot receives the result.
void SkipIntroConsole::refresh_skip_intro_snapshot()
{
    const auto library_id = m_host.effective_library_id();
    if (!library_id) {
        summary_label->setText(QStringLiteral("Seleziona una libreria Serie TV per preparare il Radar."));
        set_skip_state(QStringLiteral("Pronto"), QStringLiteral("info"));
        return;
    }
    set_skip_state(QStringLiteral("Preparo"), QStringLiteral("info"));
    // The label renders rich text, so the library name is escaped; a name containing "<" would
    // otherwise be taken as markup.
    summary_label->setText(
        QStringLiteral("<b>Preparo Radar per %1...</b> Conteggio serie, stagioni, episodi logici, "
                       "canali e account disponibili.")
            .arg(m_host.current_library_name().toHtmlEscaped()));
    const auto loader = m_services.load_snapshot;
    const auto id = *library_id;
    std::vector<QPushButton*> buttons{start_btn};
    if (const auto catalogue = m_host.catalog_controls(); catalogue.start != nullptr)
        (void)catalogue; // the catalogue's "Skip intro" button is the tab's own; it stays as it is
    QPointer<SkipIntroConsole> self(this);
    m_host.run_page_task(
        QStringLiteral("Preparo Skip Intro Radar..."),
        [loader, id]() -> QVariant {
            auto snapshot = loader(id);
            if (!snapshot.ok())
                throw std::runtime_error(snapshot.error().message);
            return wrap(*snapshot);
        },
        [self](const QVariant& value) {
            if (self)
                self->apply_skip_intro_snapshot(unwrap(value));
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Skip Intro Radar"),
                          QStringLiteral("Impossibile preparare il Radar:\n") + message);
        },
        buttons);
}

// The part of the display shared by full snapshots and live updates: both labels and the six
// cards. The indexes rely on the order in which build creates the cards.
void SkipIntroConsole::show_snapshot_texts(const SkipRecord& snapshot)
{
    const auto view = skip_snapshot_view(snapshot, m_host.current_library_name(), user_connected());
    summary_label->setText(view.summary);
    player_label->setText(view.player_line);
    set_skip_metric(cards[0], view.episodes, QStringLiteral("neutral"));
    set_skip_metric(cards[1], view.pending, QStringLiteral("neutral"));
    set_skip_metric(cards[2], view.certain, QStringLiteral("green"));
    set_skip_metric(cards[3], view.near, QStringLiteral("blue"));
    set_skip_metric(cards[4], view.doubtful, QStringLiteral("orange"));
    set_skip_metric(cards[5], view.not_found, QStringLiteral("red"));
}

// Replaces the whole state, unlike the live update, which merges. Anything that is not an object
// becomes an empty one, so the code below and later merges can rely on m_snapshot being an object.
void SkipIntroConsole::apply_skip_intro_snapshot(const SkipRecord& snapshot)
{
    m_snapshot = snapshot.is_object() ? snapshot : SkipRecord::object();
    show_snapshot_texts(m_snapshot);
    // A snapshot can arrive in the middle of a run, sent by the worker itself, so the badge
    // follows the worker and not the fact that loading is over.
    if (radar_running())
        set_skip_state(QStringLiteral("In esecuzione"), QStringLiteral("warning"));
    else
        set_skip_state(QStringLiteral("Pronto"), QStringLiteral("info"));
    const auto view = skip_snapshot_view(m_snapshot, m_host.current_library_name(), user_connected());
    process_text->setText(view.process_text);
    browser->render_skip_completed_seasons(completed_of(m_snapshot));
    // Comes after the new texts, because their length can change the height that the header needs.
    apply_skip_responsive_layout();
    // The bars go back to zero, and the next progress signal of a run fills them again. A total of
    // at least 1 makes an empty library read 0 of 1 and not 0 of 0.
    set_skip_progress_bar(
        library_bar, 0, std::max<std::int64_t>(1, view.episodes), QStringLiteral("Libreria"));
    set_skip_progress_bar(series_bar,
                          0,
                          std::max<std::int64_t>(1, sm::skip_intro_int(m_snapshot, "series_count")),
                          QStringLiteral("Serie"));
    set_skip_progress_bar(season_bar,
                          0,
                          std::max<std::int64_t>(1, sm::skip_intro_int(m_snapshot, "season_count")),
                          QStringLiteral("Stagione"));
    set_skip_progress_bar(episode_bar, 0, 1, QStringLiteral("Episodio"));
}

// Merges partial counters into the stored snapshot and redraws only labels and cards. The season
// list, the process text, the badge and the bars stay as they are, so this can be called often
// during a run.
void SkipIntroConsole::apply_skip_intro_live_stats(const SkipRecord& live)
{
    if (!live.is_object() || live.empty())
        return;
    m_snapshot = merge_skip_live_stats(m_snapshot, live);
    show_snapshot_texts(m_snapshot);
}

void SkipIntroConsole::update_skip_intro_progress(const QVariantMap& progress)
{
    const SkipRecord p = record_of(progress);
    // The "stats" entry is optional; a progress message without it moves the bars and leaves the
    // counters alone.
    if (const auto it = p.find("stats"); it != p.end())
        apply_skip_intro_live_stats(*it);
    const auto n = [&](const char* key) {
        return sm::skip_intro_int(p, key);
    };
    set_skip_progress_bar(library_bar, n("library_done"), n("library_total"), QStringLiteral("Libreria"));
    set_skip_progress_bar(series_bar, n("series_done"), n("series_total"), QStringLiteral("Serie"));
    set_skip_progress_bar(season_bar, n("season_done"), n("season_total"), QStringLiteral("Stagione"));
    // The episode total can be 0, for instance between two episodes. It is then shown as 1, which
    // matches the 0 of 1 that the bar has at rest.
    set_skip_progress_bar(episode_bar,
                          n("episode_done"),
                          n("episode_total") == 0 ? 1 : n("episode_total"),
                          QStringLiteral("Episodio"));
}

// Empty arguments fall back to "Pronto" and "info". The state is a dynamic property, so the badge
// is repolished to take on its new look.
void SkipIntroConsole::set_skip_state(const QString& text, const QString& state)
{
    badge->setText(text.isEmpty() ? QStringLiteral("Pronto") : text);
    badge->setProperty("state", state.isEmpty() ? QStringLiteral("info") : state);
    repolish(badge);
}

void SkipIntroConsole::set_skip_metric(const MetricCard& card, std::int64_t value, const QString& state)
{
    card.value->setText(skip_fmt_int(value));
    card.frame->setProperty("state", state);
    repolish(card.frame);
}

// Note the order of arguments: done and total come before the label here but after it in
// skip_progress_bar, which works out both the percentage and the text.
void SkipIntroConsole::set_skip_progress_bar(QProgressBar* bar,
                                             std::int64_t done,
                                             std::int64_t total,
                                             const QString& label)
{
    const auto state = skip_progress_bar(label, done, total);
    bar->setValue(state.value);
    bar->setFormat(state.text);
}

// ---- help

void SkipIntroConsole::show_skip_intro_help()
{
    box(int(ui::BoxKind::information),
        QStringLiteral("Cosa fa Skip Intro Radar"),
        QStringLiteral(
            "ℹ Skip Intro Radar analizza gli episodi di una libreria Serie TV.\n\n"
            "1. Crea una coda idempotente: se lo riavvii non duplica il lavoro.\n"
            "2. Per ogni episodio usa scansione adattiva, template stagionali e parallelismo "
            "auto-regolato.\n"
            "3. Salva start/end/confidenza nel catalogo Quiverly.\n"
            "4. La scena principale parte dalle Serie.\n"
            "5. Clicchi una serie e la stessa area mostra le Stagioni.\n"
            "6. Clicchi una stagione e la stessa area mostra gli Episodi.\n\n"
            "Il log laterale serve solo per diagnosi: il risultato utile e' nella scena centrale."));
}

void SkipIntroConsole::show_skip_intro_status_help()
{
    box(int(ui::BoxKind::information),
        QStringLiteral("Legenda stati Skip Intro"),
        QStringLiteral(
            "✅ detected: Quiverly ha trovato uno skip e lo ha salvato.\n"
            "🟢 approved: tu hai confermato o corretto il valore.\n"
            "⚠ low_confidence: valore salvato, ma da controllare prima di fidarti.\n"
            "🟡 fallback_required: serve un file locale o una sorgente piu leggibile.\n"
            "❌ failed: errore tecnico sul job.\n"
            "⏳ pending: episodio non ancora analizzato.\n\n"
            "Metodo:\n"
            "ffmpeg-http = analisi reale adattiva tramite stream Quiverly locale.\n"
            "ffmpeg-lite = analisi reale di un file locale.\n"
            "season-template = skip applicato da campioni stabili della stessa stagione.\n"
            "mock = fallback/stima usata quando lo stream non e' analizzabile.\n\n"
            "Conf. e' la confidenza: 0.72 e' utilizzabile per test, valori bassi vanno controllati."));
}

void SkipIntroConsole::show_skip_intro_player_help()
{
    box(int(ui::BoxKind::information),
        QStringLiteral("Skip nel player"),
        QStringLiteral(
            "ℹ Quando un risultato e' detected/approved, Quiverly lo salva in skip_intro_results.\n\n"
            "L'API /api/media/items/{id} restituisce il campo skip_intro, quindi un player Quiverly "
            "puo' saltare automaticamente.\n"
            "Nel desktop, Play/Preview skip passa il secondo di fine intro a mpv/vlc quando "
            "disponibili.\n"
            "Se il sistema apre lo stream con browser o un player che non accetta seek iniziale, "
            "vedrai comunque il video ma potrebbe partire da 0.\n\n"
            "Per essere sicuro: seleziona un episodio nella tabella risultati e premi Play/Preview "
            "skip. Nel log vedrai il secondo usato, ad esempio skip 0.00s-82.00s."));
}

// ---- a run

void SkipIntroConsole::start_skip_intro_radar()
{
    // Checks first, then the report, the worker, its connections, the buttons and, as the last
    // step, the thread. A missing library or a run in progress ends the call before the log is
    // cleared.
    const auto library_id = m_host.effective_library_id();
    if (!library_id) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Skip Intro Radar"),
            QStringLiteral("Seleziona una libreria Serie TV."));
        return;
    }
    if (radar_running()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Skip Intro Radar"),
            QStringLiteral("La procedura e' gia' in esecuzione."));
        return;
    }
    log_view->clear();
    // Started before the first log line, so that the line about the requested start already goes
    // to the new run's report.
    const std::string name = m_report->start(m_services.report_folder, *library_id);
    log_hint->setText(QStringLiteral("Log compatto; report completo: ") + QString::fromStdString(name));
    append_skip_intro_log(QStringLiteral("Avvio richiesto sulla libreria %1 (id=%2).")
                              .arg(m_host.current_library_name())
                              .arg(*library_id));
    SkipIntroRadarWorker* worker = m_services.make_radar_worker(*library_id, m_host.current_account());
    // The factory may return null. The call then ends with the buttons and the badge unchanged,
    // and no run is registered.
    if (worker == nullptr)
        return;
    m_holder.reset(worker);
    m_worker = worker;
    // The worker emits from its own thread, and with the page as context these slots are queued to
    // the GUI thread. That is why they may touch widgets directly.
    connect(worker, &SkipIntroRadarWorker::snapshot_ready, this, [this](const QVariantMap& snapshot) {
        apply_skip_intro_snapshot(record_of(snapshot));
    });
    connect(
        worker, &SkipIntroRadarWorker::progress_changed, this, &SkipIntroConsole::update_skip_intro_progress);
    connect(worker, &SkipIntroRadarWorker::log_line, this, &SkipIntroConsole::append_skip_intro_log);
    connect(
        worker, &SkipIntroRadarWorker::completed_seasons_changed, this, [this](const QVariantList& seasons) {
            const SkipRecord list = records_of(seasons);
            browser->render_skip_completed_seasons(std::vector<SkipRecord>(list.begin(), list.end()));
        });
    connect(worker, &SkipIntroRadarWorker::finished_result, this, &SkipIntroConsole::on_skip_intro_finished);
    QPointer<SkipIntroRadarWorker> ended(worker);
    connect(worker, &QThread::finished, this, [this, ended] {
        // The finished signal is queued and may arrive after a new run has put another worker in
        // the holder. Comparing the pointers makes sure that only the thread which really ended is
        // released.
        if (ended && m_holder.get() == ended.data())
            m_holder.reset();
    });
    start_btn->setEnabled(false);
    pause_btn->setEnabled(true);
    pause_btn->setText(QStringLiteral("Pausa"));
    stop_btn->setEnabled(true);
    set_skip_state(QStringLiteral("In esecuzione"), QStringLiteral("warning"));
    process_text->setText(
        QStringLiteral("Avvio in corso: controllo la coda persistente, riprendo eventuali job "
                       "running rimasti aperti e poi analizzo solo gli episodi pending."));
    append_skip_intro_log(QStringLiteral("Worker avviato in background: preparo coda e snapshot."));
    // Started only after all connections and button states are set. Otherwise an early signal
    // could get lost, or a very short run could end before the buttons are switched to running.
    worker->start();
}

void SkipIntroConsole::toggle_skip_intro_pause()
{
    if (!radar_running())
        return;
    // The button's text is the only record of the pause state: "Pausa" means the run is going,
    // "Riprendi" that it is paused. Whoever changes these captions must change this test too, and
    // the start and finish code that puts "Pausa" back.
    if (pause_btn->text().toLower().startsWith(QLatin1String("pausa"))) {
        m_worker->request_pause();
        pause_btn->setText(QStringLiteral("Riprendi"));
        set_skip_state(QStringLiteral("In pausa"), QStringLiteral("warning"));
        process_text->setText(
            QStringLiteral("Pausa richiesta: il job corrente viene chiuso in modo sicuro, poi la "
                           "coda resta ferma. Premendo Riprendi continua dai pending."));
        append_skip_intro_log(
            QStringLiteral("Pausa richiesta: il worker si fermera' tra un job e il successivo."));
    } else {
        m_worker->request_resume();
        pause_btn->setText(QStringLiteral("Pausa"));
        set_skip_state(QStringLiteral("In esecuzione"), QStringLiteral("warning"));
        process_text->setText(QStringLiteral(
            "Ripresa in corso: continuo dalla coda pending senza rifare i risultati gia' catalogati."));
        append_skip_intro_log(QStringLiteral("Ripresa richiesta."));
    }
}

// Only asks the worker to stop and returns at once. The start button stays disabled until
// on_skip_intro_finished arrives, and the stop button is switched off so that the request is made
// once.
void SkipIntroConsole::stop_skip_intro_radar()
{
    if (!radar_running())
        return;
    m_worker->request_stop();
    stop_btn->setEnabled(false);
    set_skip_state(QStringLiteral("Stop richiesto"), QStringLiteral("warning"));
    process_text->setText(
        QStringLiteral("Stop sicuro richiesto: Quiverly completa/chiude il job corrente e salva lo "
                       "stato. Al prossimo Avvia riparte dai pending."));
    append_skip_intro_log(
        QStringLiteral("Stop sicuro richiesto: completo/chiudo il job corrente e poi esco."));
}

// Handles the worker's own result signal, which is separate from QThread::finished. The holder
// therefore keeps the worker object until the thread itself has ended.
void SkipIntroConsole::on_skip_intro_finished(bool ok, const QString& message)
{
    append_skip_intro_log((ok ? QStringLiteral("OK: ") : QStringLiteral("STOP/ERRORE: ")) + message);
    start_btn->setEnabled(true);
    pause_btn->setEnabled(false);
    pause_btn->setText(QStringLiteral("Pausa"));
    stop_btn->setEnabled(false);
    // Cleared before the snapshot is read again, so that radar_running() is false and the user can
    // start the next run straight away.
    m_worker = nullptr;
    // Kept as a function because it is needed twice: at once, so the user sees the result without
    // waiting, and again after the refresh, since apply_skip_intro_snapshot overwrites both the
    // badge and the process text.
    const auto end_state = [this, ok] {
        if (ok) {
            set_skip_state(QStringLiteral("Completato"), QStringLiteral("ok"));
            process_text->setText(QStringLiteral("Procedura completata: non ci sono altri job disponibili."));
        } else {
            set_skip_state(QStringLiteral("Fermo"), QStringLiteral("warning"));
            process_text->setText(
                QStringLiteral("Procedura ferma: puoi premere Avvia per continuare dai pending."));
        }
    };
    end_state();
    const auto library_id = m_host.effective_library_id();
    if (!library_id)
        return;
    // Read on a busy thread; shown, then the end state again, as if read in place.
    const auto loader = m_services.load_snapshot;
    const auto id = *library_id;
    QPointer<SkipIntroConsole> self(this);
    m_host.run_page_task(
        QStringLiteral("Aggiorno Skip Intro Radar..."),
        [loader, id]() -> QVariant {
            auto snapshot = loader(id);
            if (!snapshot.ok())
                throw std::runtime_error(snapshot.error().message);
            return wrap(*snapshot);
        },
        [self, end_state](const QVariant& value) {
            // The user may have started a new run while the snapshot was being read. Applying it
            // then would reset the bars and put the old end state over the running one.
            if (!self || self->radar_running())
                return;
            self->apply_skip_intro_snapshot(unwrap(value));
            end_state();
        },
        [](const QString& error) {
            // The run itself is over and its end state is already on screen, so a failed refresh
            // goes to the debug log and does not interrupt the user with a box.
            logger()->debug("Refresh snapshot Skip Intro fallito: {}", error.toStdString());
        },
        {});
}

// Common sink for the page, the browser, the worker and the caption console. Lines that are blank
// after trimming are dropped; others go to the report as plain text and to the view as coloured
// HTML.
void SkipIntroConsole::append_skip_intro_log(const QString& line)
{
    const QString text = line.trimmed();
    if (text.isEmpty())
        return;
    m_report->append(text.toStdString());
    log_view->appendHtml(skip_intro_log_html(text));
}

} // namespace qv::pages::skip_intro
