/*
 * Builds the catalogue page of the inspector tab and runs its poster grid, from the filter widgets
 * to the cards on screen. Filters become CatalogParams, whose CatalogKey names a view;
 * load_catalog fills that view from the grid still on screen, from the view cache or from a worker
 * thread, and the last two meet in apply_catalog_payload. Rows are held in m_catalog_rows, while
 * cards are built only near the viewport and posters are requested after that. Two counters of
 * staleness guard late answers: the request number for first loads and the active key for any
 * batch. Changes of width rebuild the grid, because a card's place is computed once from
 * m_catalog_layout_signature.
 */
#include "pages/inspector/catalog_page.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "media/inspector/inspector_repository.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/panels.h"
#include "pages/inspector/widgets/row_text.h"
#include "pages/inspector/workers/busy_task_worker.h"
#include "ui/flow_layout.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace mi = media::inspector;
using ui::px;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

std::string or_default(const std::string& value, const char* fallback)
{
    return value.empty() ? std::string(fallback) : value;
}

// The id is what ties a row to its card, its selection and its cached view, and it is how
// append_catalog_rows spots a row already shown. Callers treat 0 as "no row selected".
std::int64_t row_id(const Record& row)
{
    return rows::number(row, "id");
}

/// The catalogue's page inside its outer scroll: laid out at the least height its rows need at the given
/// width (the wrapped action row included), so a short window scrolls the page and a tall one stretches
/// the grid, and no row is ever given less than it needs.
class CatalogPageContent final : public QWidget
{
public:
    using QWidget::QWidget;

    [[nodiscard]] int heightForWidth(int width) const override
    {
        // The wrapped action row makes the needed height depend on the width, so the layout is
        // asked for its minimum at that width. Until a layout is installed the plain QWidget
        // answer is used.
        return layout() != nullptr ? layout()->minimumHeightForWidth(width) : QWidget::heightForWidth(width);
    }
};

/// The narrowest card whose badge row (type and four state badges) is not squeezed.
int badge_fit_card()
{
    return px(226, 196);
}

int card_spacing()
{
    return px(14, 10);
}

int card_row_spacing()
{
    return px(16);
}

} // namespace

// ---- pure rules

CatalogKey catalog_key(const CatalogParams& params)
{
    // Empty filters are spelled out as "all" and an empty order as "recent", as batch_query does,
    // so two parameter sets that lead to the same query also share one key. No library becomes 0,
    // the same value on_library_selected reads as no library.
    return CatalogKey{params.library_id.value_or(0),
                      params.query,
                      or_default(params.type_filter, "all"),
                      or_default(params.metadata_filter, "all"),
                      or_default(params.file_filter, "all"),
                      params.missing_tmdb,
                      params.year_from,
                      params.year_to,
                      or_default(params.order, "recent")};
}

// Takes as many columns as fit at the minimum width, then widens the cards to share what is left.
// With width 1000, spacing 14, minimum 226 and edge 4, 996 are available: (996 + 14) / (226 + 14)
// gives 4 columns, and (996 - 42) / 4 gives cards of 238. A width below one card still yields one
// column of the minimum width.
GridMetrics catalog_grid_metrics(int width, int spacing, int minimum_card, int edge)
{
    const int available = std::max(minimum_card, width - edge);
    // One spacing is added to the available width because n cards have only n - 1 gaps; without it
    // a row that fits exactly would lose its last column.
    const int columns = std::max(1, (available + spacing) / (minimum_card + spacing));
    const int card = std::max(minimum_card, (available - spacing * (columns - 1)) / columns);
    return {columns, card};
}

CardCell catalog_card_cell(
    std::size_t index, const GridMetrics& metrics, int card_height, int spacing, int row_spacing)
{
    // Cells run left to right, then down. With 4 columns, cards of 238 by 300, spacing 14 and row
    // spacing 16, index 5 is column 1 of row 1 and lands at x 252, y 316.
    const auto columns = static_cast<std::size_t>(std::max(1, metrics.columns));
    return {static_cast<int>(index % columns) * (metrics.card_width + spacing),
            static_cast<int>(index / columns) * (card_height + row_spacing)};
}

int catalog_grid_height(std::size_t count, const GridMetrics& metrics, int card_height, int row_spacing)
{
    // Returning early keeps the last line from computing with zero rows, which would give a
    // negative height of one row spacing.
    if (count == 0)
        return 0;
    const auto columns = static_cast<std::size_t>(std::max(1, metrics.columns));
    // Rounds up so a partly filled row counts in full: 9 cards in 4 columns are (9 + 3) / 4 = 3
    // rows, which at height 300 and row spacing 16 make 932.
    const auto rows = static_cast<int>((count + columns - 1) / columns);
    return rows * card_height + (rows - 1) * row_spacing;
}

QString catalog_loaded_text(std::size_t loaded, bool loading_more, bool loaded_all)
{
    const QString n = QString::fromStdString(mi::fmt_int(Record(static_cast<std::int64_t>(loaded))));
    // A running load is reported before the end state is looked at, so the loading text wins
    // whatever loaded_all says.
    if (loading_more)
        return QStringLiteral("Catalogo: caricamento dopo %1 elementi...").arg(n);
    if (!loaded_all)
        return QStringLiteral("Catalogo: caricati %1 elementi, scorri per altri").arg(n);
    return QStringLiteral("Catalogo: caricati tutti (%1)").arg(n);
}

// Picks the posters to request next, in the order they were queued and at most limit of them. With
// pending a, b, c, visible b, c, requested b and a source for all three, only c is returned.
// Tokens passed over are not removed here, so the caller can offer them again.
std::vector<QString> catalog_drain_tokens(const std::vector<QString>& pending,
                                          const std::vector<QString>& visible,
                                          const std::vector<QString>& requested,
                                          const std::vector<QString>& with_source,
                                          std::size_t limit)
{
    const auto has = [](const std::vector<QString>& list, const QString& token) {
        return std::find(list.begin(), list.end(), token) != list.end();
    };
    std::vector<QString> out;
    for (const QString& token : pending) {
        if (out.size() >= limit)
            break;
        if (has(visible, token) && !has(requested, token) && has(with_source, token))
            out.push_back(token);
    }
    return out;
}

// ---- the page

QWidget* MediaLibraryHierarchyInspectorTab::build_catalog_page()
{
    // The inspector gives its pages whatever height is left: a window too short for the search, the
    // wrapped action row and the statistics above the grid scrolls the page rather than laying them over
    // each other.
    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page_scroll = new QScrollArea;
    page_scroll->setObjectName(QStringLiteral("catalogPageScroll"));
    page_scroll->setWidgetResizable(true);
    page_scroll->setFrameShape(QFrame::NoFrame);
    page_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_scroll->setStyleSheet(QStringLiteral(
        "QScrollArea#catalogPageScroll, QWidget#catalogPageContent { background: transparent; }"));
    // The content widget reports its own minimum height for a width, and the resizable scroll area
    // above uses the viewport for the rest: tall windows stretch the grid, short ones scroll.
    auto* content = new CatalogPageContent;
    content->setObjectName(QStringLiteral("catalogPageContent"));
    page_scroll->setWidget(content);
    outer->addWidget(page_scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, px(12), 0, px(10));
    column->setSpacing(px(10));
    column->addLayout(tabs({QStringLiteral("Catalogo"),
                            QStringLiteral("Serie"),
                            QStringLiteral("Film"),
                            QStringLiteral("Musica"),
                            QStringLiteral("Collezioni"),
                            QStringLiteral("Attivita")},
                           QStringLiteral("Catalogo")));

    auto* search_row = new QHBoxLayout;
    catalog_search = new QLineEdit;
    catalog_search->setPlaceholderText(QStringLiteral("Cerca per titolo, persona, cartella o tag..."));
    search_row->addWidget(catalog_search, 1);
    search_row->addWidget(new QLabel(QStringLiteral("Ordina:")));
    catalog_order = new QComboBox;
    catalog_order->addItem(QStringLiteral("Aggiunta (piu recenti)"), QStringLiteral("recent"));
    catalog_order->addItem(QStringLiteral("Titolo"), QStringLiteral("title"));
    catalog_order->addItem(QStringLiteral("Anno"), QStringLiteral("year"));
    catalog_order->addItem(QStringLiteral("Problemi prima"), QStringLiteral("missing"));
    search_row->addWidget(catalog_order);
    // Creates a button straight into the member passed by reference and appends it to the search
    // row. The row is only a staging place: the loop further down moves everything from position 3
    // on into the wrapping action row, keeping the order of these calls.
    const auto make = [&](QPushButton*& target,
                          const QString& text,
                          std::string_view icon,
                          bool primary,
                          const QString& tip,
                          int width,
                          int minimum) {
        target = button(text, icon, primary);
        if (!tip.isEmpty())
            target->setToolTip(tip);
        target->setMinimumWidth(px(width, minimum));
        search_row->addWidget(target);
    };
    make(open_duplicates_btn,
         QStringLiteral("Doppioni"),
         {},
         true,
         QStringLiteral("Cerca elementi con lo stesso identificativo TMDB."),
         94,
         82);
    make(skip_intro_btn,
         QStringLiteral("Skip intro"),
         {},
         true,
         QStringLiteral("Analizza gli episodi e prepara i punti di salto intro."),
         94,
         82);
    make(catalog_play_btn, QStringLiteral("Play"), {}, false, {}, 64, 58);
    make(catalog_identify_btn,
         QStringLiteral("Associa"),
         {},
         false,
         QStringLiteral("Associa manualmente il media selezionato a TMDB."),
         86,
         76);
    make(catalog_edit_btn,
         QStringLiteral("Metadata"),
         {},
         false,
         QStringLiteral("Modifica metadata e immagini del media selezionato."),
         94,
         82);
    make(catalog_caption_tmdb_btn,
         QStringLiteral("Caption TMDB"),
         {},
         false,
         QStringLiteral("Aggiunge/aggiorna la riga tmdb: nelle caption Telegram dei file associati."),
         118,
         100);
    make(catalog_caption_pause_btn,
         QStringLiteral("Pausa cap."),
         {},
         false,
         QStringLiteral("Mette in pausa la coda caption corrente."),
         86,
         76);
    make(catalog_caption_stop_btn,
         QStringLiteral("Stop cap."),
         "stop",
         false,
         QStringLiteral("Ferma la coda caption senza perdere il punto."),
         82,
         72);
    catalog_caption_pause_btn->setEnabled(false);
    catalog_caption_stop_btn->setEnabled(false);
    // The caption console of the radar page puts its "Msg/min" panel here.
    catalog_caption_rate_slot = new QWidget;
    auto* rate_row = new QHBoxLayout(catalog_caption_rate_slot);
    rate_row->setContentsMargins(0, 0, 0, 0);
    search_row->addWidget(catalog_caption_rate_slot);
    prev_page_btn = button({}, "restore");
    next_page_btn = button({}, "next");
    for (QPushButton* arrow : {prev_page_btn, next_page_btn}) {
        arrow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        search_row->addWidget(arrow);
    }
    // Ten buttons do not fit beside the search field in a narrow window: from the first button on, they
    // go on lines of their own, wrapping where the width ends rather than being laid over each other.
    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("catalogActions"));
    auto* actions_row = new ui::FlowLayout(actions, 0, px(6));
    // Positions 0 to 2 are the search field, the order label and the order box, and they stay.
    // Each takeAt shifts the rest down, so position 3 is always the next one to move. A widget
    // inserted before the order box would push that box into the action row unless this number
    // changes too.
    while (search_row->count() > 3) {
        QLayoutItem* moved = search_row->takeAt(3);
        // The widget is read before its layout item is deleted. Deleting the item does not delete
        // the widget, which then goes to the flow layout.
        QWidget* widget = moved->widget();
        delete moved;
        if (widget == nullptr)
            continue; // spacing of the search row
        // The two arrows keep the fixed size given above; the other buttons may vary in width but
        // not in height.
        if (auto* b = qobject_cast<QPushButton*>(widget);
            b != nullptr && b != prev_page_btn && b != next_page_btn)
            b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        actions_row->addWidget(widget);
    }
    QSizePolicy flowing(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowing.setHeightForWidth(true);
    actions->setSizePolicy(flowing);
    catalog_search->setMinimumWidth(px(220, 180));
    column->addLayout(search_row);
    column->addWidget(actions);
    connect(open_duplicates_btn,
            &QPushButton::clicked,
            this,
            &MediaLibraryHierarchyInspectorTab::open_duplicates_page);

    auto* stats = new QGridLayout;
    stats->setHorizontalSpacing(px(10));
    stats->setVerticalSpacing(px(8));

    struct StatCardRow
    {
        // Points at the member that will hold the card, so the loop below can both create the card
        // and store it where render_catalog_stats finds it.
        StatCard** target;
        const char* title;
        const char* subtitle;
        const char* icon;
    };

    const StatCardRow rows[] = {{&stat_total, "Totale elementi", "Elementi nella libreria", "DB"},
                                {&stat_series, "Serie TV", "Totali", "TV"},
                                {&stat_seasons, "Stagioni", "Totali", "S"},
                                {&stat_episodes, "Episodi", "Totali", "E"},
                                {&stat_missing, "Senza metadata", "Da correggere", "!"},
                                {&stat_errors, "Errori file", "Da verificare", "!"}};
    for (int n = 0; n < 6; ++n) {
        *rows[n].target = new StatCard(QString::fromUtf8(rows[n].title),
                                       QStringLiteral("0"),
                                       QString::fromUtf8(rows[n].subtitle),
                                       QString::fromUtf8(rows[n].icon));
        // Fills two rows of three: entry 4, for instance, goes to row 1, column 1. The loop bound
        // has to match the number of entries in the table.
        stats->addWidget(*rows[n].target, n / 3, n % 3);
    }
    column->addLayout(stats);

    auto* section = new QLabel(QStringLiteral("Catalogo"));
    section->setObjectName(QStringLiteral("sectionTitle"));
    column->addWidget(section);

    catalog_scroll = new QScrollArea;
    catalog_scroll->setWidgetResizable(true);
    catalog_scroll->setFrameShape(QFrame::NoFrame);
    catalog_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always there, so the cards never change the width they are laid out for.
    catalog_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The scrolled page holds one grid host at a time; a replaced one stays a hidden child until its
    // cards are deleted, so no reparenting of thousands of widgets is ever needed.
    m_catalog_grid_page = new QWidget;
    auto* grid_page = new QVBoxLayout(m_catalog_grid_page);
    grid_page->setContentsMargins(0, 0, 0, 0);
    grid_page->setSpacing(0);
    // The stretch takes the spare height below the grid host, which is inserted at index 0, so a
    // grid shorter than the viewport stays at the top.
    grid_page->addStretch(1);
    catalog_scroll->setWidget(m_catalog_grid_page);
    // On a short window the page scrolls down to a grid still tall enough to browse.
    catalog_scroll->setMinimumHeight(px(220, 180));
    // This needs the grid page and its vertical layout to exist already, since the new host is
    // inserted into that layout.
    make_catalog_grid_host();
    column->addWidget(catalog_scroll, 1);
    m_card_timer = new QTimer(this);
    // An interval of 0 fires on every turn of the event loop once pending events are handled. The
    // timer repeats, so create_queued_catalog_cards has to stop it when the queue is empty;
    // m_retire_timer works the same way with delete_retired_cards.
    m_card_timer->setInterval(0);
    connect(m_card_timer,
            &QTimer::timeout,
            this,
            &MediaLibraryHierarchyInspectorTab::create_queued_catalog_cards);
    m_retire_timer = new QTimer(this);
    m_retire_timer->setInterval(0);
    connect(m_retire_timer, &QTimer::timeout, this, &MediaLibraryHierarchyInspectorTab::delete_retired_cards);
    // A taller viewport or grid changes the range: cards that came near the viewport are shown.
    connect(catalog_scroll->verticalScrollBar(),
            &QScrollBar::rangeChanged,
            this,
            &MediaLibraryHierarchyInspectorTab::reveal_catalog_cards);
    connect(catalog_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // Cards come first because creating them is what queues their poster tokens; the image
        // timer and the check for another batch follow, and the new scroll position is saved last.
        // This runs on each scroll step, so the steps have to stay cheap.
        reveal_catalog_cards();
        schedule_visible_catalog_images();
        save_catalog_view_state();
    });
    return page;
}

// Reads the sidebar, the search field and the order box at the moment of the call. The result can
// therefore differ from the view on screen while a delayed reload is still waiting, which
// load_more_catalog checks for.
CatalogParams MediaLibraryHierarchyInspectorTab::catalog_params() const
{
    const Record filters = sidebar->filters();
    CatalogParams params;
    params.library_id = m_library_id;
    params.query = catalog_search->text().toStdString();
    params.type_filter = rows::text(filters, "type_filter", "all");
    params.metadata_filter = rows::text(filters, "metadata_filter", "all");
    params.file_filter = rows::text(filters, "file_filter", "all");
    // Any non-empty text counts as set, whatever it says.
    params.missing_tmdb = !rows::text(filters, "missing_tmdb").empty();
    params.year_from = rows::text(filters, "year_from");
    params.year_to = rows::text(filters, "year_to");
    const QString order = catalog_order->currentData().toString();
    params.order = order.isEmpty() ? std::string("recent") : order.toStdString();
    return params;
}

namespace {

// Shared by the first load and the later batches, so they differ only in the offset. Limit and
// order must stay the same across batches for the offsets to line up.
mi::CatalogQuery batch_query(const CatalogParams& params, std::int64_t offset)
{
    mi::CatalogQuery query;
    query.library_id = params.library_id;
    query.query = params.query;
    query.type_filter = or_default(params.type_filter, "all");
    query.metadata_filter = or_default(params.metadata_filter, "all");
    query.file_filter = or_default(params.file_filter, "all");
    query.missing_tmdb = params.missing_tmdb;
    query.year_from = params.year_from;
    query.year_to = params.year_to;
    query.order = or_default(params.order, "recent");
    query.limit = kCatalogBatch;
    query.offset = offset;
    return query;
}

} // namespace

namespace {

/// The statistics and the first batch of a view (on the worker thread).
Record catalog_payload(mi::InspectorRepository& repo, const CatalogParams& params, std::int64_t selected_id)
{
    auto stats = repo.catalog_stats(params.library_id);
    if (!stats.ok()) {
        logger()->error("Caricamento catalogo fallito: {}", stats.error().message);
        // Either failure leaves as an exception carrying the repository's message, so a payload is
        // returned only when both the statistics and the rows were read.
        throw std::runtime_error(stats.error().message);
    }
    auto rows = repo.catalog_items(batch_query(params, 0));
    if (!rows.ok()) {
        logger()->error("Caricamento catalogo fallito: {}", rows.error().message);
        throw std::runtime_error(rows.error().message);
    }
    // The size is taken before the rows are moved into the payload.
    const auto count = static_cast<std::int64_t>(rows->size());
    Record payload = Record::object();
    payload["rows"] = Record(std::move(rows).value());
    payload["stats"] = std::move(stats).value();
    payload["next_offset"] = count;
    // Fewer rows than a full batch means the end was reached. A catalogue of exactly kCatalogBatch
    // rows is not recognised yet: the next load returns nothing and append_catalog_rows then sets
    // the flag.
    payload["loaded_all"] = count < kCatalogBatch;
    payload["selected_id"] = selected_id;
    payload["scroll"] = 0;
    return payload;
}

} // namespace

void MediaLibraryHierarchyInspectorTab::on_library_selected(qint64 library_id)
{
    // Saved under m_catalog_active_key, which still names the view being left, before the library
    // changes.
    save_catalog_view_state();
    m_library_id = library_id == 0 ? std::nullopt : std::optional<std::int64_t>(library_id);
    if (stack->currentWidget() == skip_intro_page) {
        if (skip_intro_hosted != nullptr)
            skip_intro_hosted->refresh_page();
        return;
    }
    load_catalog();
}

void MediaLibraryHierarchyInspectorTab::schedule_catalog_reload()
{
    if (stack->currentWidget() == skip_intro_page)
        return;
    // Starting a running QTimer restarts its count, so calls that follow each other within 220 ms
    // push the timeout back until the last of them.
    m_filter_timer->start(220);
}

// Shows the view for the current filters by the cheapest of three ways: the grid already on screen
// if the key has not changed, the rows of a cached view, or a worker that reads the statistics and
// the first batch. Each call takes a new request number, so an earlier load still running can no
// longer fill the page.
void MediaLibraryHierarchyInspectorTab::load_catalog()
{
    set_library_sidebar_visible(true);
    // Must come before m_catalog_active_key changes, or the rows of the old view would be stored
    // under the key of the new one.
    save_catalog_view_state();
    const CatalogParams params = catalog_params();
    const CatalogKey key = catalog_key(params);
    const auto previous = m_catalog_active_key;
    m_catalog_active_key = key;
    ViewEntry* cached = m_catalog_view_cache.find(key);
    const std::int64_t request = ++m_catalog_load_request;
    // The catalogue acts on its own selection, never on an episode shown earlier.
    m_current_episode = Record::object();
    hide_right_panel();
    stack->setCurrentWidget(catalog_page);

    if (cached != nullptr && previous && *previous == key && !m_catalog_rows.empty() &&
        !m_catalog_cards.empty()) {
        update_catalog_loaded_label();
        const int scroll = cached->scroll;
        // Left to a later turn of the event loop because restore_catalog_scroll clamps to the
        // scroll bar's current maximum, which may not yet reflect the page just brought to the
        // front.
        QTimer::singleShot(0, this, [this, scroll] { restore_catalog_scroll(scroll); });
        QTimer::singleShot(0, this, &MediaLibraryHierarchyInspectorTab::load_visible_catalog_images);
        return;
    }
    if (cached != nullptr) {
        // A copy, because apply_catalog_payload puts to and prunes the same cache while it still
        // reads the entry, so a pointer into the cache could go stale.
        const ViewEntry entry = *cached;
        apply_catalog_payload(key, entry, request);
        return;
    }

    // The old rows go before the worker starts, so they are never shown or saved under the new
    // key. With no rows and loaded_all false, save_catalog_view_state also declines to cache the
    // unfinished view.
    m_catalog_rows.clear();
    m_catalog_next_offset = 0;
    m_catalog_loaded_all = false;
    m_catalog_loading_more = false;
    render_catalog_cards();
    set_busy(QStringLiteral("Carico catalogo..."));
    // Read on the GUI thread and captured by value along with the parameters, so the worker does
    // not touch members that may change while it runs.
    const std::int64_t selected = row_id(m_selected_row);
    auto* worker = new BusyTaskWorker(
        [repo = m_repo, params, selected] {
            return QVariant::fromValue(catalog_payload(*repo, params, selected));
        },
        this);
    // The payload is turned into the same ViewEntry a cached view has, so both go through
    // apply_catalog_payload, which also drops the answer if a newer request has started.
    connect(worker, &BusyTaskWorker::finished_ok, this, [this, key, request](const QVariant& value) {
        const Record payload = value.value<Record>();
        ViewEntry entry;
        for (const auto& row : payload.value("rows", Record::array()))
            entry.rows.push_back(row);
        entry.next_offset = payload.value("next_offset", std::int64_t{0});
        entry.loaded_all = payload.value("loaded_all", false);
        entry.selected_id = payload.value("selected_id", std::int64_t{0});
        entry.scroll = 0;
        entry.stats = payload.value("stats", Record::object());
        apply_catalog_payload(key, entry, request);
    });
    connect(worker, &BusyTaskWorker::failed, this, [this, request](const QString& message) {
        // A failure of a load already superseded must not clear the grid of the newer view or show
        // a warning about it.
        if (request != m_catalog_load_request)
            return;
        logger()->error("Caricamento catalogo fallito: {}", message.toStdString());
        // No entry is cached for the failed view, so choosing the same filters again starts a new
        // load.
        m_catalog_rows.clear();
        render_catalog_stats(Record::object());
        render_catalog_cards();
        box(int(ui::BoxKind::warning),
            QStringLiteral("Catalogo"),
            QStringLiteral("Impossibile caricare il catalogo:\n") + message);
    });
    track_busy_worker(worker);
    worker->start();
}

// Makes a view current in a fixed order: rows and paging state, cache, selection, then the cards.
// If request 3 answers when m_catalog_load_request is already 4, nothing is changed; without a
// request number only the key is compared.
void MediaLibraryHierarchyInspectorTab::apply_catalog_payload(const CatalogKey& key,
                                                              const ViewEntry& entry,
                                                              std::optional<std::int64_t> request)
{
    if ((request && *request != m_catalog_load_request) || !m_catalog_active_key ||
        *m_catalog_active_key != key)
        return;
    m_catalog_rows = entry.rows;
    // Each applied view gets one chance to be laid out again if its cards turn out to have changed
    // the grid's width; see create_queued_catalog_cards.
    m_catalog_recheck_done = false;
    // An entry without a positive offset continues after the rows it holds.
    m_catalog_next_offset =
        entry.next_offset > 0 ? entry.next_offset : static_cast<std::int64_t>(m_catalog_rows.size());
    m_catalog_loaded_all = entry.loaded_all;
    ViewEntry stored = entry;
    stored.next_offset = m_catalog_next_offset;
    if (stored.selected_id == 0)
        stored.selected_id = row_id(m_selected_row);
    m_catalog_view_cache.put(key, stored);
    m_catalog_view_cache.prune(m_catalog_active_key);

    render_catalog_stats(entry.stats);
    std::int64_t selected = stored.selected_id;
    if (!m_catalog_rows.empty()) {
        const auto found =
            std::find_if(m_catalog_rows.begin(), m_catalog_rows.end(), [selected](const Record& r) {
                return selected != 0 && row_id(r) == selected;
            });
        // The kept selection is used if its row is in this view, otherwise the first row is
        // selected. This is settled before render_catalog_cards because the cards read
        // m_selected_row to decide which one is marked.
        m_selected_row = found != m_catalog_rows.end() ? *found : m_catalog_rows.front();
    } else {
        m_selected_row = Record::object();
    }
    render_catalog_cards();
    update_catalog_loaded_label();
    if (!m_catalog_rows.empty()) {
        const int scroll = entry.scroll;
        QTimer::singleShot(0, this, [this, scroll] { restore_catalog_scroll(scroll); });
    }
    QTimer::singleShot(0, this, &MediaLibraryHierarchyInspectorTab::load_visible_catalog_images);
}

// Stores rows, paging state, selection and scroll position under the active key. The kept copy is
// extended in place when it is recognisably the start of the current rows, which is judged by its
// length and by the ids of its first and last row; otherwise the entry is built anew.
void MediaLibraryHierarchyInspectorTab::save_catalog_view_state()
{
    if (!m_catalog_active_key)
        return;
    // Rows of a view only grow at its end: the kept copy takes the new ones, rather than every row again
    // on each batch and each step of the scroll bar.
    if (ViewEntry* kept = m_catalog_view_cache.find(*m_catalog_active_key);
        kept != nullptr && !kept->rows.empty() && kept->rows.size() <= m_catalog_rows.size() &&
        row_id(kept->rows.front()) == row_id(m_catalog_rows.front()) &&
        row_id(kept->rows.back()) == row_id(m_catalog_rows[kept->rows.size() - 1])) {
        // Appends just the rows the copy lacks: with 100 kept and 150 on the page, rows 100 to 149
        // are added, and with equal sizes the range is empty. Rows edited in place without a
        // change of id are not refreshed here.
        kept->rows.insert(kept->rows.end(),
                          m_catalog_rows.begin() + static_cast<std::ptrdiff_t>(kept->rows.size()),
                          m_catalog_rows.end());
        kept->next_offset = m_catalog_next_offset;
        kept->loaded_all = m_catalog_loaded_all;
        kept->selected_id = row_id(m_selected_row);
        kept->scroll = catalog_scroll->verticalScrollBar()->value();
        return;
    }
    ViewEntry entry;
    entry.rows = m_catalog_rows;
    entry.next_offset = m_catalog_next_offset;
    entry.loaded_all = m_catalog_loaded_all;
    entry.selected_id = row_id(m_selected_row);
    entry.scroll = catalog_scroll->verticalScrollBar()->value();
    // The statistics live only in the cached entry, so they are carried over from the old one
    // before it is replaced.
    if (const ViewEntry* old = m_catalog_view_cache.find(*m_catalog_active_key))
        entry.stats = old->stats;
    else
        entry.stats = Record::object();
    // A view with no rows on screen yet (its load still running) is not kept as an empty one.
    if (entry.rows.empty() && !m_catalog_loaded_all &&
        m_catalog_view_cache.find(*m_catalog_active_key) == nullptr)
        return;
    m_catalog_view_cache.put(*m_catalog_active_key, std::move(entry));
    m_catalog_view_cache.prune(m_catalog_active_key);
}

void MediaLibraryHierarchyInspectorTab::restore_catalog_scroll(int value)
{
    QScrollBar* bar = catalog_scroll->verticalScrollBar();
    bar->setValue(std::clamp(value, 0, std::max(0, bar->maximum())));
    // Called explicitly because QScrollBar emits valueChanged only when the value really changes,
    // and restoring to the current position must still show its cards.
    reveal_catalog_cards();
}

GridMetrics MediaLibraryHierarchyInspectorTab::catalog_grid_metrics() const
{
    int width = catalog_scroll->viewport()->width();
    // A viewport this narrow is not used for measuring; the stack's width stands in for it, or the
    // tab's own if the stack is no wider than 80 either.
    if (width <= 80)
        width = stack->width() > 80 ? stack->width() : this->width();
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return pages::inspector::catalog_grid_metrics(
        width, card_spacing(), std::max(px(152, 132), badge_fit_card()), px(4, 2));
}

void MediaLibraryHierarchyInspectorTab::make_catalog_grid_host()
{
    // No layout: every card is fixed in size and placed once at its cell, so a new batch never lays out
    // the cards before it, and the host's height changes once per batch.
    catalog_grid_host = new QWidget(m_catalog_grid_page);
    catalog_grid_host->setMinimumWidth(0);
    catalog_grid_host->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    catalog_grid_host->setFixedHeight(0);
    static_cast<QVBoxLayout*>(m_catalog_grid_page->layout())->insertWidget(0, catalog_grid_host);
    // Both describe the cards of one host, so a new host starts with none. The old cards are not
    // deleted here.
    m_catalog_grid_cards = 0;
    m_grid_cards.clear();
}

// Gives the half-open range of row indices that should have cards. With 4 columns, a pitch of 316,
// a viewport of 800, a host at y 0 and the scroll at 3000, the margin is 800: it starts at row
// 2200 / 316 = 6, index 24, and ends after row 4600 / 316 = 14, index 60, or at the row count if
// that is lower.
std::pair<std::size_t, std::size_t> MediaLibraryHierarchyInspectorTab::catalog_card_band() const
{
    // Whole grid rows from a margin above the viewport to one below it.
    const GridMetrics& metrics = m_catalog_layout_signature;
    const int columns = std::max(1, metrics.columns);
    // The distance between the tops of two rows. It has to agree with the placement in
    // add_catalog_card, which uses the height of the card itself; the floor of 1 avoids dividing
    // by zero.
    const int pitch = std::max(1, poster_card_size(metrics.card_width).card_height + card_row_spacing());
    const int h = std::max(1, catalog_scroll->viewport()->height());
    const int margin = std::max(520, h);
    // Converts the scroll position into the host's own coordinates, in which the card rows start
    // at 0.
    const int top = catalog_scroll->verticalScrollBar()->value() - catalog_grid_host->y();
    const auto first = static_cast<std::size_t>(std::max(0, (top - margin) / pitch) * columns);
    const auto end =
        std::min(m_catalog_rows.size(),
                 static_cast<std::size_t>((std::max(0, top + h + margin) / pitch + 1) * columns));
    // When the scroll position lies beyond the last row, first is brought down to end and the
    // range is empty.
    return {std::min(first, end), end};
}

void MediaLibraryHierarchyInspectorTab::reveal_catalog_cards()
{
    if (m_catalog_rows.empty())
        return;
    // A card is made (and so styled and laid out) only once its row comes near the viewport: a batch
    // appended below the fold is kept as rows, and costs nothing until someone scrolls to it.
    const auto [first, end] = catalog_card_band();
    for (std::size_t i = first; i < end; ++i) {
        if (i < m_grid_cards.size() && m_grid_cards[i] != nullptr)
            continue;
        // Keeps an index from being queued twice, as this method runs again on each scroll step
        // while earlier cards are still waiting.
        if (std::find(m_card_queue.begin(), m_card_queue.end(), i) == m_card_queue.end())
            m_card_queue.push_back(i);
    }
    // The first cards at once, so the movement that brought them paints them with it.
    if (!m_card_queue.empty() && !m_card_timer->isActive())
        create_queued_catalog_cards();
    // Tested again because the direct call above may have emptied the queue; only what it left
    // over is handed to the timer.
    if (!m_card_queue.empty() && !m_card_timer->isActive())
        m_card_timer->start();
}

void MediaLibraryHierarchyInspectorTab::delete_retired_cards()
{
    // A grid of thousands of cards goes a few dozen at a time, so the window keeps painting meanwhile.
    int budget = 48;
    while (budget > 0 && !m_retired_hosts.empty()) {
        QPointer<QWidget> host = m_retired_hosts.front();
        // The QPointer is null if the host was destroyed by other means, such as along with its
        // parent, and then only the list entry is left to drop.
        if (!host) {
            m_retired_hosts.pop_front();
            continue;
        }
        // Only the cards themselves are listed. Their inner widgets are deleted with them, so a
        // recursive list would hold pointers that die during the loop.
        const auto cards = host->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        if (cards.isEmpty()) {
            delete host.data();
            m_retired_hosts.pop_front();
            continue;
        }
        // The budget is shared by all hosts in one turn. A host with 100 cards loses 48, 48 and 4,
        // and in that third turn the now empty host is deleted too.
        for (int i = 0; i < cards.size() && budget > 0; ++i, --budget)
            delete cards[i];
    }
    if (m_retired_hosts.empty())
        m_retire_timer->stop();
}

// Starts the grid afresh for the current rows and width. A host that already has cards is swapped
// for a new one and retired; one without cards is simply reused.
void MediaLibraryHierarchyInspectorTab::render_catalog_cards()
{
    // The queued indices belong to the previous rows and must not be built against the new ones.
    m_card_queue.clear();
    if (m_catalog_grid_cards > 0) {
        // The old grid leaves whole; its cards are deleted in small steps.
        QWidget* old = catalog_grid_host;
        m_catalog_grid_page->layout()->removeWidget(old);
        old->hide();
        m_retired_hosts.emplace_back(old);
        m_retire_timer->start();
        make_catalog_grid_host();
    }
    new_image_generation();
    m_image_labels.clear();
    // These maps point to cards that are about to be deleted in steps, so they are emptied now.
    // The loaded tokens go too: the same index and id give the same token again, and a token left
    // there would keep the new card from asking for its poster.
    m_catalog_cards.clear();
    m_catalog_image_sources.clear();
    m_catalog_token_to_card.clear();
    m_catalog_loaded_image_tokens.clear();
    m_pending_catalog_image_tokens.clear();

    // Fixed for the life of this grid. Cells, height and visible range are all computed from it,
    // and later comparisons with fresh metrics show when a rebuild is due.
    m_catalog_layout_signature = catalog_grid_metrics();
    // Needed for a view without rows, since append_catalog_cards leaves the height alone when
    // count is 0.
    catalog_grid_host->setFixedHeight(0);
    append_catalog_cards(0, m_catalog_rows.size());
}

void MediaLibraryHierarchyInspectorTab::append_catalog_cards(std::size_t start, std::size_t count)
{
    if (count > 0) {
        // The whole batch's rows at once: one new height and scroll range per batch.
        const GridMetrics& metrics = m_catalog_layout_signature;
        catalog_grid_host->setFixedHeight(catalog_grid_height(
            start + count, metrics, poster_card_size(metrics.card_width).card_height, card_row_spacing()));
        // The added entries are null, which stands for a row whose card has not been built.
        m_grid_cards.resize(start + count);
    }
    reveal_catalog_cards();
}

void MediaLibraryHierarchyInspectorTab::create_queued_catalog_cards()
{
    // A few cards per turn of the event loop, those of rows still near the viewport: scrolling fast
    // past rows never makes their cards, and no turn holds the window for long.
    const auto [first, end] = catalog_card_band();
    const std::int64_t selected = row_id(m_selected_row);
    for (int made = 0; made < kCardsPerTurn && !m_card_queue.empty();) {
        const std::size_t index = m_card_queue.front();
        m_card_queue.pop_front();
        // An index that has left the range is dropped rather than queued again;
        // reveal_catalog_cards puts it back when its row comes near once more. Skipped indices do
        // not count towards the cards allowed per turn.
        if (index < first || index >= end || index >= m_catalog_rows.size() ||
            (index < m_grid_cards.size() && m_grid_cards[index] != nullptr))
            continue;
        add_catalog_card(index, m_catalog_rows[index], m_catalog_layout_signature, selected);
        ++made;
    }
    // The timer is left as it is: it carries on if it called this method, and reveal_catalog_cards
    // starts it if the call came from there.
    if (!m_card_queue.empty())
        return;
    m_card_timer->stop();
    // The cards may have brought the scroll bar and so narrowed the viewport: one new look per view.
    m_catalog_settling = true;
    QTimer::singleShot(0, this, [this] {
        m_catalog_settling = false;
        // Runs after the layout has had a turn. The done flag limits this to one rebuild per
        // applied view; without it, two widths that each lead to the other could rebuild the grid
        // without end.
        if (m_card_queue.empty() && !m_catalog_recheck_done && stack->currentWidget() == catalog_page &&
            !m_catalog_rows.empty() && catalog_grid_metrics() != m_catalog_layout_signature) {
            m_catalog_recheck_done = true;
            render_catalog_cards();
        }
    });
    // The posters of the new cards come with the same drain as the scroll movement that brought them.
    if (!m_pending_catalog_image_tokens.empty())
        m_visible_image_timer->start(80);
}

// Builds one card, places it at the cell for its index and registers it under its id for selection
// and under a token for its poster. It is the step that adds to m_pending_catalog_image_tokens, so
// a poster can be requested only for a row whose card exists.
void MediaLibraryHierarchyInspectorTab::add_catalog_card(std::size_t index,
                                                         const Record& row,
                                                         const GridMetrics& metrics,
                                                         std::int64_t selected)
{
    auto* card = new MediaPosterCard(row, catalog_grid_host);
    card->set_card_width(metrics.card_width);
    const std::int64_t id = row_id(row);
    card->set_selected(selected != 0 && id == selected);
    connect(card, &MediaPosterCard::selected, this, &MediaLibraryHierarchyInspectorTab::select_catalog_row);
    connect(
        card, &MediaPosterCard::open_requested, this, &MediaLibraryHierarchyInspectorTab::open_row_detail);
    m_catalog_cards[id] = card;
    // Row index 7 with id 42 gives "catalog-7-42", so tokens stay distinct even if two rows carry
    // the same id.
    const QString token = QStringLiteral("catalog-%1-%2").arg(index).arg(id);
    m_image_labels.insert(token, card->poster());
    const QString source = QString::fromStdString(mi::source_for_image(row, "poster"));
    m_catalog_image_sources[token] = source;
    m_catalog_token_to_card[token] = card;
    if (!source.isEmpty())
        m_pending_catalog_image_tokens.push_back(token);
    const CardCell cell =
        catalog_card_cell(index, metrics, card->height(), card_spacing(), card_row_spacing());
    card->move(cell.x, cell.y);
    if (m_grid_cards.size() <= index)
        m_grid_cards.resize(index + 1);
    m_grid_cards[index] = card;
    // A count above zero tells render_catalog_cards that this host has to be replaced.
    ++m_catalog_grid_cards;
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    card->show();
}

void MediaLibraryHierarchyInspectorTab::render_catalog_stats(const Record& stats)
{
    // The keys are looked up in the record that catalog_stats returned, passed through unchanged,
    // so a key renamed there has to be renamed here. After a failed load an empty object is
    // passed.
    const auto value = [&](const char* key) {
        return QString::fromStdString(mi::fmt_int(Record(rows::number(stats, key))));
    };
    stat_total->set_value(value("total"), QStringLiteral("Elementi nella libreria"));
    stat_series->set_value(value("series"), QStringLiteral("Totali"));
    stat_seasons->set_value(value("seasons"), QStringLiteral("Totali"));
    stat_episodes->set_value(value("episodes"), QStringLiteral("Totali"));
    stat_missing->set_value(value("missing_metadata"), QStringLiteral("Da correggere"));
    stat_errors->set_value(value("file_errors"), QStringLiteral("Da verificare"));
}

void MediaLibraryHierarchyInspectorTab::update_catalog_loaded_label()
{
    set_page_text(catalog_loaded_text(m_catalog_rows.size(), m_catalog_loading_more, m_catalog_loaded_all));
}

bool MediaLibraryHierarchyInspectorTab::near_catalog_bottom() const
{
    const QScrollBar* bar = catalog_scroll->verticalScrollBar();
    // A grid that fits the viewport has no scroll range and does not count as being near the
    // bottom, so it triggers no automatic loading.
    if (bar->maximum() <= 0)
        return false;
    // With a viewport of 1200 the margin is 600, so a maximum of 5000 is near from 4400 on; with a
    // viewport of 800, half would be 400 and the floor of 520 applies.
    const int margin = std::max(520, catalog_scroll->viewport()->height() / 2);
    return bar->value() >= std::max(0, bar->maximum() - margin);
}

void MediaLibraryHierarchyInspectorTab::maybe_load_more_catalog()
{
    if (stack->currentWidget() == catalog_page && !m_catalog_loading_more && !m_catalog_loaded_all &&
        !m_catalog_rows.empty() && near_catalog_bottom())
        load_more_catalog();
}

void MediaLibraryHierarchyInspectorTab::load_more_catalog()
{
    // One batch at a time: a second load would start from the same offset and fetch the same rows.
    if (m_catalog_loading_more || m_catalog_loaded_all)
        return;
    const CatalogParams params = catalog_params();
    const CatalogKey key = catalog_key(params);
    // The filters may already have been changed while the old view is still shown. A batch read
    // with them would not belong to these rows, so nothing is loaded until load_catalog has
    // switched the view.
    if (m_catalog_active_key && *m_catalog_active_key != key)
        return;
    m_catalog_loading_more = true;
    update_catalog_loaded_label();
    set_busy(QStringLiteral("Carico altri elementi del catalogo..."));
    const std::int64_t offset = m_catalog_next_offset;
    auto repo = m_repo;
    auto* worker = new BusyTaskWorker(
        [repo, params, offset] {
            auto rows = repo->catalog_items(batch_query(params, offset));
            if (!rows.ok())
                throw std::runtime_error(rows.error().message);
            // Shared, so the rows move into the grid rather than being copied on the GUI thread.
            return QVariant::fromValue(std::make_shared<Records>(std::move(rows).value()));
        },
        this);
    connect(worker, &BusyTaskWorker::finished_ok, this, [this, key](const QVariant& value) {
        // The rows are moved out of the shared vector, so the value must not be read again after
        // this. The key captured at the start lets append_catalog_rows discard the batch if the
        // view has changed since.
        const auto batch = value.value<std::shared_ptr<Records>>();
        append_catalog_rows(key, batch ? std::move(*batch) : Records{});
    });
    connect(worker, &BusyTaskWorker::failed, this, [this](const QString& message) {
        box(int(ui::BoxKind::warning),
            QStringLiteral("Catalogo"),
            QStringLiteral("Impossibile caricare altri elementi:\n") + message);
    });
    // QThread's own finished signal follows success and failure alike, so the flag is released in
    // both cases. After a failure m_catalog_next_offset is unchanged and a later load asks for the
    // same batch again.
    connect(worker, &QThread::finished, this, [this] {
        m_catalog_loading_more = false;
        update_catalog_loaded_label();
    });
    track_busy_worker(worker);
    worker->start();
}

// Adds a batch to the end of the current view, leaving out rows whose id is already there, as can
// happen when the catalogue shifts between two reads.
void MediaLibraryHierarchyInspectorTab::append_catalog_rows(const CatalogKey& key, Records rows)
{
    if (!m_catalog_active_key || *m_catalog_active_key != key)
        return;
    std::set<std::int64_t> shown;
    for (const auto& row : m_catalog_rows)
        shown.insert(row_id(row));
    const auto batch_size = static_cast<std::int64_t>(rows.size());
    Records fresh;
    for (auto& row : rows)
        if (!shown.contains(row_id(row)))
            fresh.push_back(std::move(row));
    if (fresh.empty()) {
        // A batch that brings no new id, an empty one included, ends the paging; otherwise staying
        // near the bottom would keep asking for more.
        m_catalog_loaded_all = true;
    } else {
        // Taken before the insertion, as it is the index of the first new card.
        const std::size_t start = m_catalog_rows.size();
        m_catalog_rows.insert(m_catalog_rows.end(),
                              std::make_move_iterator(fresh.begin()),
                              std::make_move_iterator(fresh.end()));
        // Advances by the rows the repository returned, not by those added, because the offset
        // counts the repository's rows. If 3 of 100 were already shown, 97 are added but the
        // offset still moves by 100.
        m_catalog_next_offset += batch_size;
        m_catalog_loaded_all = batch_size < kCatalogBatch;
        // If the width has changed since the grid was laid out, the existing cards sit at outdated
        // cells and everything is rebuilt; otherwise only the height and the new rows are added.
        if (catalog_grid_metrics() != m_catalog_layout_signature)
            render_catalog_cards();
        else
            append_catalog_cards(start, fresh.size());
    }
    save_catalog_view_state();
    update_catalog_loaded_label();
    QTimer::singleShot(0, this, &MediaLibraryHierarchyInspectorTab::load_visible_catalog_images);
}

void MediaLibraryHierarchyInspectorTab::next_catalog_page()
{
    load_more_catalog();
}

void MediaLibraryHierarchyInspectorTab::prev_catalog_page()
{
    // Returns to the top of the grid; the loaded rows and the paging state stay as they are.
    restore_catalog_scroll(0);
}

void MediaLibraryHierarchyInspectorTab::schedule_visible_catalog_images()
{
    // Each scroll step restarts the 80 ms, so posters wait for a short pause in the movement,
    // while the check for another batch is made at once.
    m_visible_image_timer->start(80);
    maybe_load_more_catalog();
}

void MediaLibraryHierarchyInspectorTab::load_visible_catalog_images()
{
    drain_catalog_image_queue();
}

// Returns the pending tokens whose cards lie in the viewport or within a margin of it, in queue
// order. With a viewport of 800 the margin is 400: a card counts if its bottom is at -400 or below
// and its top at 1200 or above on the screen.
std::vector<QString> MediaLibraryHierarchyInspectorTab::visible_catalog_image_tokens() const
{
    std::vector<QString> out;
    QWidget* viewport = catalog_scroll->viewport();
    const int h = std::max(1, viewport->height());
    const int margin = std::max(360, h / 2);
    for (const QString& token : m_pending_catalog_image_tokens) {
        const auto found = m_catalog_token_to_card.find(token);
        // isVisible is false for cards while the catalogue page itself is hidden, so no posters
        // are requested then. It stays true for cards merely scrolled out of sight, hence the
        // position test that follows.
        if (found == m_catalog_token_to_card.end() || !found->second || !found->second->isVisible())
            continue;
        MediaPosterCard* card = found->second;
        const int top = card->mapTo(viewport, QPoint(0, 0)).y();
        const int bottom = top + card->height();
        if (bottom >= -margin && top <= h + margin)
            out.push_back(token);
    }
    return out;
}

void MediaLibraryHierarchyInspectorTab::drain_catalog_image_queue()
{
    if (m_catalog_image_sources.empty() || m_catalog_rows.empty())
        return;
    std::vector<QString> with_source;
    for (const auto& [token, source] : m_catalog_image_sources)
        if (!source.isEmpty())
            with_source.push_back(token);
    const std::vector<QString> requested(m_catalog_loaded_image_tokens.begin(),
                                         m_catalog_loaded_image_tokens.end());
    // No limit is given, so the declaration's default applies. Visible tokens beyond it stay
    // pending for a later drain.
    const auto taken = catalog_drain_tokens(
        m_pending_catalog_image_tokens, visible_catalog_image_tokens(), requested, with_source);
    if (taken.empty())
        return;
    std::vector<std::pair<QString, QString>> sources;
    for (const QString& token : taken) {
        // Marked as requested before the load begins, so another drain that runs meanwhile does
        // not ask for the same poster twice.
        m_catalog_loaded_image_tokens.insert(token);
        std::erase(m_pending_catalog_image_tokens, token);
        sources.emplace_back(token, m_catalog_image_sources[token]);
    }
    start_image_load(std::move(sources), m_image_generation);
}

void MediaLibraryHierarchyInspectorTab::reflow_current_layout()
{
    // A taller window can bring rows near the viewport without changing the columns, and then new
    // cards are enough. Only a change of the grid metrics leads to the full rebuild below.
    reveal_catalog_cards();
    if (stack->currentWidget() == catalog_page && !m_catalog_rows.empty() &&
        catalog_grid_metrics() != m_catalog_layout_signature)
        render_catalog_cards();
    if (auto* page = tool_page(stack->currentWidget()))
        page->reflow();
}

} // namespace qv::pages::inspector
