/*
 * Shows skip-intro results as a drill-down from series to seasons to episodes, where each table
 * row carries its own record as JSON text. A click reads the record back out of the row and uses
 * it to fill the next level. Database reads and writes run inside host page tasks: the work part
 * gets copies of plain values, and the completion part checks a QPointer before it touches the
 * widget. The unfiltered rows are kept beside the visible ones, so a filter change redraws from
 * memory, while a review action writes first and then reloads the season last loaded. The widgets
 * must be built before a scene is shown.
 */
#include "pages/skip_intro/result_browser.h"

#include <algorithm>
#include <stdexcept>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "storage/media/skip_intro_review.h"
#include "ui/inspector_pages.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::skip_intro {

namespace {

namespace sm = storage::media;
using ui::px;

/// A stack as tall as its current page.
class AdaptiveStack final : public QStackedWidget
{
public:
    using QStackedWidget::QStackedWidget;

    // A QStackedWidget normally asks for the largest size among its pages. Asking the current page
    // alone lets the card shrink again after a tall page. The base class answers while the stack
    // is empty, when there is no current widget to ask.
    QSize sizeHint() const override
    {
        return currentWidget() != nullptr ? currentWidget()->sizeHint() : QStackedWidget::sizeHint();
    }

    QSize minimumSizeHint() const override
    {
        return currentWidget() != nullptr ? currentWidget()->minimumSizeHint()
                                          : QStackedWidget::minimumSizeHint();
    }
};

// The button has no parent yet; it gets one when the layout it is added to is attached to the
// widget. The string and boolean properties are dynamic ones, there for style sheet selectors to
// match on.
QPushButton* make_button(const QString& text, bool primary = false)
{
    auto* b = new QPushButton(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("compactAction", QStringLiteral("true"));
    b->setProperty("qv_primary", primary);
    b->setProperty("variant", primary ? QStringLiteral("primary") : QString());
    b->setMinimumHeight(px(32, 28));
    // Maximum makes the size hint the upper limit, so a button stays as wide as its text needs
    // while a row of them shares a wide line.
    b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return b;
}

// Whole-row, single selection is what selected() relies on: it looks at column 0 only, and a click
// on another column must select that cell too. Editing is off because the cells are only a
// rendering of the record stored with them.
QTableWidget* make_table(const QStringList& headers)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(px(34, 30));
    ui::configure_responsive_table(table);
    return table;
}

// Fills a row that the caller has already inserted. The table takes ownership of each item. The
// state picks the row's colours for the current light or dark theme, so colours are fixed at the
// time of filling and change on the next redraw.
void fill_row(
    QTableWidget* table, int row, const QStringList& cells, const SkipRecord& record, const QString& state)
{
    const auto colours = skip_row_colors(state, ui::is_dark_mode());
    // The full record is stored as JSON text under Qt::UserRole on each cell, so a row can be
    // acted on without a parallel index into the row vectors. Filtering and sorting can therefore
    // reorder rows freely.
    const QString copy = QString::fromStdString(record.dump());
    for (int c = 0; c < cells.size(); ++c) {
        auto* item = new QTableWidgetItem(cells.at(c));
        item->setData(Qt::UserRole, copy);
        item->setData(Qt::UserRole + 1, state);
        item->setBackground(QColor(colours.background));
        item->setForeground(QColor(colours.text));
        table->setItem(row, c, item);
    }
    table->setRowHeight(row, px(34, 30));
}

QString text_of(const SkipRecord& row, std::string_view key)
{
    return QString::fromStdString(sm::skip_intro_text(row, key));
}

QString int_text(const SkipRecord& row, std::string_view key)
{
    return skip_fmt_int(sm::skip_intro_int(row, key));
}

// Pads to at least two digits and does not cut longer numbers: 3 gives "03", 12 gives "12" and 120
// gives "120".
QString two_digits(std::int64_t n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Falls back from the title to the series key and then to a dash, so the first column is not left
// blank.
QString series_title(const SkipRecord& row)
{
    QString title = text_of(row, "series_title");
    if (title.isEmpty())
        title = text_of(row, "series_key");
    return title.isEmpty() ? QStringLiteral("-") : title;
}

// Anything that is not a JSON array, including the discarded value unwrap() yields for unreadable
// text, becomes an empty vector instead of an exception.
std::vector<SkipRecord> as_vector(const SkipRecord& list)
{
    std::vector<SkipRecord> out;
    if (list.is_array())
        for (const auto& r : list)
            out.push_back(r);
    return out;
}

SkipRecord as_list(const std::vector<SkipRecord>& rows)
{
    SkipRecord out = SkipRecord::array();
    for (const auto& r : rows)
        out.push_back(r);
    return out;
}

// Page tasks hand their result over as a QVariant, so records travel as JSON text and unwrap()
// rebuilds them on the other side. Both ends must stay in step: a task that returns wrap() needs a
// completion part that calls unwrap().
QVariant wrap(const SkipRecord& record)
{
    return QString::fromStdString(record.dump());
}

// Parses with exceptions turned off. Malformed text gives a discarded value, which is neither an
// object nor an array, so callers test the type before they use the result.
SkipRecord unwrap(const QVariant& value)
{
    return SkipRecord::parse(value.toString().toStdString(), nullptr, false);
}

// The default way to ask for corrected times. It blocks in a modal loop and returns the two texts
// exactly as typed, or nullopt on cancel. Nothing is validated here;
// correct_selected_skip_result() passes the texts to skip_parse_correction().
std::optional<std::pair<QString, QString>>
correction_dialog(QWidget* parent, const QString& start, const QString& end)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Correggi Skip Intro"));
    auto* column = new QVBoxLayout(&dialog);
    auto* text = new QLabel(
        QStringLiteral("Imposta start/end in secondi. La correzione aggiorna il risultato primario nel DB."));
    text->setWordWrap(true);
    column->addWidget(text);
    auto* form = new QFormLayout;
    auto* start_edit = new QLineEdit(start);
    auto* end_edit = new QLineEdit(end);
    form->addRow(QStringLiteral("Skip start (s)"), start_edit);
    form->addRow(QStringLiteral("Skip end (s)"), end_edit);
    column->addLayout(form);
    auto* buttons = new QDialogButtonBox;
    QPushButton* save = buttons->addButton(QStringLiteral("Salva"), QDialogButtonBox::AcceptRole);
    save->setProperty("qv_primary", true);
    save->setDefault(true);
    buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    column->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The edits belong to the dialog, which lives on this stack frame, so their text has to be
    // copied out before the function returns.
    return std::make_pair(start_edit->text(), end_edit->text());
}

// Shown when the episodes page is first built, and again when load_selected_season() finds no
// season selected.
constexpr char kExplainStart[] = "Seleziona una stagione completata: qui vedrai ogni episodio, il punto di "
                                 "inizio/fine intro e lo stato salvato.";

} // namespace

// An empty correction callback is replaced by the built-in dialog, so m_correction can be called
// later without a check. The two season and series contexts start as empty objects, because other
// methods use empty() on them to mean that nothing has been opened yet.
ResultBrowser::ResultBrowser(ui::InspectorPageHost& host,
                             storage::media::MediaDb media,
                             SnapshotLoader snapshot,
                             CorrectionInput correction,
                             Links links,
                             QWidget* parent)
    : QFrame(parent)
    , m_host(host)
    , m_media(std::move(media))
    , m_snapshot(std::move(snapshot))
    , m_correction(correction ? std::move(correction) : CorrectionInput(&correction_dialog))
    , m_links(std::move(links))
    , m_series_context(SkipRecord::object())
    , m_loaded_season(SkipRecord::object())
{
    setObjectName(QStringLiteral("contentCard"));
    build();
    // Must follow build(), since it reads the tables and sets the titles. It also hides the review
    // buttons, which belong to the episodes scene.
    show_skip_scene(QStringLiteral("series"));
}

// Creates the header, the action row and the three pages, then wires the signals. Widgets are made
// without a parent and get one when their layout is attached to this frame.
void ResultBrowser::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(px(10), px(8), px(10), px(8));
    column->setSpacing(px(6));

    auto* head = new QHBoxLayout;
    scene_title = new QLabel;
    scene_title->setObjectName(QStringLiteral("sectionTitle"));
    scene_hint = new QLabel;
    scene_hint->setObjectName(QStringLiteral("muted"));
    head->addWidget(scene_title);
    head->addWidget(scene_hint, 1);
    series_btn = make_button(QStringLiteral("Serie"));
    seasons_btn = make_button(QStringLiteral("Stagioni"));
    episodes_btn = make_button(QStringLiteral("Episodi"));
    for (QPushButton* b : {series_btn, seasons_btn, episodes_btn})
        head->addWidget(b);
    column->addLayout(head);

    auto* actions = new QHBoxLayout;
    preview_btn = make_button(QStringLiteral("Play/Preview skip"), true);
    approve_btn = make_button(QStringLiteral("Approva"));
    correct_btn = make_button(QStringLiteral("Correggi"));
    reject_btn = make_button(QStringLiteral("Rifiuta"));
    doubts_btn = make_button(QStringLiteral("Solo dubbi"));
    auto_btn = make_button(QStringLiteral("Auto dubbi"));
    deep_btn = make_button(QStringLiteral("Deep dubbi"));
    for (QPushButton* b : {preview_btn, approve_btn, correct_btn, reject_btn, doubts_btn, auto_btn, deep_btn})
        actions->addWidget(b);
    actions->addStretch(1);
    column->addLayout(actions);

    // The stack follows the height of its current page, but this explicit minimum keeps a short
    // page from collapsing the card.
    scenes = new AdaptiveStack;
    scenes->setMinimumHeight(px(360, 280));
    skip_series_table = make_table({QStringLiteral("Serie"),
                                    QStringLiteral("Stagioni"),
                                    QStringLiteral("Episodi"),
                                    QStringLiteral("Trovati"),
                                    QStringLiteral("Problemi"),
                                    QStringLiteral("Conf.")});
    // The order of the three addWidget() calls on the stack fixes the page numbers: series 0,
    // seasons 1, episodes 2. current_scene() and show_skip_scene() hard-code these numbers, so a
    // page added or moved here has to be changed there too.
    scenes->addWidget(skip_series_table);

    auto* seasons_page = new QWidget;
    auto* seasons_column = new QVBoxLayout(seasons_page);
    seasons_column->setContentsMargins(0, 0, 0, 0);
    skip_completed_hint =
        new QLabel(QStringLiteral("Scegli una stagione per aprire gli episodi catalogati."));
    skip_completed_hint->setObjectName(QStringLiteral("muted"));
    skip_completed_table = make_table({QStringLiteral("Serie"),
                                       QStringLiteral("Stagione"),
                                       QStringLiteral("Episodi"),
                                       QStringLiteral("Trovati"),
                                       QStringLiteral("Errori"),
                                       QStringLiteral("Conf.")});
    seasons_column->addWidget(skip_completed_hint);
    seasons_column->addWidget(skip_completed_table, 1);
    scenes->addWidget(seasons_page);

    auto* episodes_page = new QWidget;
    auto* episodes_column = new QVBoxLayout(episodes_page);
    episodes_column->setContentsMargins(0, 0, 0, 0);
    skip_result_explain = new QLabel(QString::fromUtf8(kExplainStart));
    skip_result_explain->setObjectName(QStringLiteral("skipHelpText"));
    skip_result_explain->setWordWrap(true);
    skip_results_table = make_table({QStringLiteral("Ep"),
                                     QStringLiteral("Titolo"),
                                     QStringLiteral("Start"),
                                     QStringLiteral("End"),
                                     QStringLiteral("Conf."),
                                     QStringLiteral("Metodo"),
                                     QStringLiteral("Stato")});
    episodes_column->addWidget(skip_result_explain);
    episodes_column->addWidget(skip_results_table, 1);
    scenes->addWidget(episodes_page);
    column->addWidget(scenes, 1);

    connect(series_btn, &QPushButton::clicked, this, [this] { show_skip_scene(QStringLiteral("series")); });
    connect(seasons_btn, &QPushButton::clicked, this, [this] { show_skip_scene(QStringLiteral("seasons")); });
    connect(
        episodes_btn, &QPushButton::clicked, this, [this] { show_skip_scene(QStringLiteral("episodes")); });
    // The clicked row and column are ignored. The press has already made the row current and
    // selected, so the handlers read it through selected(), the same way the buttons do.
    connect(skip_series_table, &QTableWidget::cellClicked, this, [this] { open_selected_skip_series(); });
    connect(skip_completed_table, &QTableWidget::cellClicked, this, [this] { open_selected_skip_season(); });
    // Episodes need a double click, unlike the two tables above. A single click only selects the
    // row, so that it can be approved, corrected or rejected without starting playback.
    connect(skip_results_table, &QTableWidget::cellDoubleClicked, this, [this] {
        preview_skip_intro_selection();
    });
    connect(preview_btn, &QPushButton::clicked, this, &ResultBrowser::preview_skip_intro_selection);
    connect(approve_btn, &QPushButton::clicked, this, [this] {
        set_selected_skip_result_status(QStringLiteral("approved"));
    });
    connect(reject_btn, &QPushButton::clicked, this, [this] {
        set_selected_skip_result_status(QStringLiteral("rejected"));
    });
    connect(correct_btn, &QPushButton::clicked, this, &ResultBrowser::correct_selected_skip_result);
    connect(doubts_btn, &QPushButton::clicked, this, &ResultBrowser::toggle_skip_doubt_filter);
    connect(auto_btn, &QPushButton::clicked, this, &ResultBrowser::auto_manage_selected_skip_doubts);
    connect(deep_btn, &QPushButton::clicked, this, &ResultBrowser::requeue_selected_skip_doubts_for_deep);
}

// The kind is the integer value of a ui::BoxKind, which is why callers wrap the enumerator in
// int().
void ResultBrowser::box(int kind, const QString& title, const QString& text)
{
    m_host.prompter().show_box(static_cast<ui::BoxKind>(kind), m_host.host_widget(), title, text);
}

// Gives the record of the selected row, or nullopt when there is no row, no item or no readable
// object. The result is a copy, so it stays valid when the table is refilled afterwards.
std::optional<SkipRecord> ResultBrowser::selected(QTableWidget* table) const
{
    const int row = table->currentRow();
    // Being current is not enough: Qt tracks the current cell apart from the selection, so a cell
    // can be current while nothing is selected. Without the isSelected() test an action could run
    // on a row the user does not see highlighted.
    if (row < 0 || table->item(row, 0) == nullptr || !table->item(row, 0)->isSelected())
        return std::nullopt;
    SkipRecord record = unwrap(table->item(row, 0)->data(Qt::UserRole));
    if (!record.is_object())
        return std::nullopt;
    return record;
}

// A library id stored in the row wins over the one open in the host. A row with id 7 is handled in
// library 7 even while the host shows library 2. The result is 0 when neither is known.
std::int64_t ResultBrowser::library_of(const SkipRecord& row) const
{
    const auto own = sm::skip_intro_int(row, "library_id");
    if (own > 0)
        return own;
    return m_host.current_library_id().value_or(0);
}

// ---- scenes

QString ResultBrowser::current_scene() const
{
    // Derived from the stack's page number, so no separate scene variable can drift from what is
    // shown. Page 0 and an empty stack, whose index is -1, both count as "series".
    switch (scenes->currentIndex()) {
    case 1:
        return QStringLiteral("seasons");
    case 2:
        return QStringLiteral("episodes");
    default:
        return QStringLiteral("series");
    }
}

void ResultBrowser::set_scene_active(QPushButton* active)
{
    // Qt does not restyle a widget when a dynamic property changes. Unpolish followed by polish
    // makes the style sheet be evaluated again; without it the old tab would keep its highlight.
    for (QPushButton* b : {series_btn, seasons_btn, episodes_btn}) {
        b->setProperty("tab_active", b == active ? QStringLiteral("true") : QStringLiteral("false"));
        b->style()->unpolish(b);
        b->style()->polish(b);
    }
    // The doubts button uses the same highlight property but reflects the filter, not the scene.
    // Anything that changes m_filters must therefore come through here again, as
    // refresh_filtered_views() does.
    doubts_btn->setProperty("tab_active",
                            m_filters.only_doubts() ? QStringLiteral("true") : QStringLiteral("false"));
    doubts_btn->style()->unpolish(doubts_btn);
    doubts_btn->style()->polish(doubts_btn);
}

// The requested scene is a wish. If its data is not there yet the method steps back to an earlier
// one, so callers may ask for any scene at any time.
void ResultBrowser::show_skip_scene(const QString& requested)
{
    QString scene = requested;
    // Tests the unfiltered results, so a season whose episodes are all hidden by the filters can
    // still be opened. With nothing loaded, "episodes" becomes "seasons" if a series is selected
    // and "series" otherwise.
    if (scene == QLatin1String("episodes") && m_all_results.empty())
        scene = selected(skip_series_table) ? QStringLiteral("seasons") : QStringLiteral("series");
    // Seasons can be shown when a series is selected or when the table already has rows. Right
    // after construction neither holds, so a click on the seasons button stays on the series page.
    if (scene == QLatin1String("seasons") && !selected(skip_series_table) &&
        skip_completed_table->rowCount() == 0)
        scene = QStringLiteral("series");
    int index = 0;
    QPushButton* active = series_btn;
    if (scene == QLatin1String("seasons")) {
        index = 1;
        active = seasons_btn;
        scene_title->setText(QStringLiteral("Stagioni della serie"));
        scene_hint->setText(
            QStringLiteral("Stagioni della serie selezionata. Clicca una riga per aprire gli episodi."));
    } else if (scene == QLatin1String("episodes")) {
        index = 2;
        active = episodes_btn;
        scene_title->setText(QStringLiteral("Episodi della stagione"));
        scene_hint->setText(QStringLiteral("Risultati salvati. Play/Preview prova lo skip dal secondo End."));
    } else {
        scene_title->setText(QStringLiteral("Serie catalogate"));
        scene_hint->setText(QStringLiteral("%1 serie pronte. Clicca una riga per aprire le stagioni.")
                                .arg(skip_series_table->rowCount()));
    }
    scenes->setCurrentIndex(index);
    // The stack's size hint depends on its current page, so the surrounding layout must be told to
    // ask for it again after the switch.
    scenes->updateGeometry();
    const bool episodes = index == 2;
    // The preview and review actions are offered on the episodes page alone, although some of them
    // work on the selected season rather than on a single result.
    for (QPushButton* b : {preview_btn, approve_btn, correct_btn, reject_btn, doubts_btn, auto_btn, deep_btn})
        b->setVisible(episodes);
    set_scene_active(active);
}

// Takes the complete, unfiltered list of finished seasons and redraws the series and season tables
// from it. An empty list is valid and shows the explanatory hint instead of a count.
void ResultBrowser::render_skip_completed_seasons(const std::vector<SkipRecord>& seasons)
{
    // The scene is noted before redrawing. If the series page was showing, it is shown again at
    // the end to refresh its title, hint and buttons; a user on another page is left there.
    const QString noted = current_scene();
    m_completed_rows = seasons;
    render_skip_series();
    skip_completed_table->setRowCount(0);
    skip_completed_hint->setText(
        seasons.empty()
            ? QStringLiteral(
                  "Le stagioni compariranno qui quando tutti gli episodi della stagione saranno terminali.")
            : QStringLiteral("%1 stagioni complete. Seleziona una riga per vedere gli episodi.")
                  .arg(seasons.size()));
    fill_seasons_table(seasons);
    if (noted == QLatin1String("series"))
        show_skip_scene(QStringLiteral("series"));
}

// Rebuilds the season table from the given rows, skipping those the filters hide. Emptying the
// table also drops its selection, so selected(skip_completed_table) gives nothing until a season
// is picked again.
void ResultBrowser::fill_seasons_table(const std::vector<SkipRecord>& seasons)
{
    skip_completed_table->setRowCount(0);
    for (const auto& season : seasons) {
        if (!skip_row_visible(season, m_filters))
            continue;
        const int row = skip_completed_table->rowCount();
        skip_completed_table->insertRow(row);
        fill_row(skip_completed_table,
                 row,
                 {series_title(season),
                  QStringLiteral("S") + two_digits(sm::skip_intro_int(season, "season_number")),
                  int_text(season, "total_jobs"),
                  int_text(season, "detected_jobs"),
                  int_text(season, "failed_jobs"),
                  skip_confidence_text(season, "avg_confidence")},
                 season,
                 skip_row_state(season, m_filters));
    }
}

// Derives the series rows from m_completed_rows each time, so they follow both new data and
// changed filters. Like the season table, this one loses its selection when it is rebuilt.
void ResultBrowser::render_skip_series()
{
    std::vector<SkipRecord> rows;
    for (auto& row : skip_series_rows(m_completed_rows))
        if (skip_row_visible(row, m_filters))
            rows.push_back(std::move(row));
    // Compares titles in lower case, so "alpha" comes before "Beta". The sort is stable, which
    // keeps series with equal titles in the order they arrived and stops them from swapping places
    // between redraws.
    std::stable_sort(rows.begin(), rows.end(), [](const SkipRecord& a, const SkipRecord& b) {
        return text_of(a, "series_title").toLower() < text_of(b, "series_title").toLower();
    });
    // A copy, not a move, because the loop below still reads rows.
    m_series_rows = rows;
    skip_series_table->setRowCount(0);
    for (const auto& series : rows) {
        const int row = skip_series_table->rowCount();
        skip_series_table->insertRow(row);
        fill_row(skip_series_table,
                 row,
                 {series_title(series),
                  int_text(series, "season_count"),
                  int_text(series, "total_jobs"),
                  int_text(series, "detected_jobs"),
                  int_text(series, "failed_jobs"),
                  skip_confidence_text(series, "avg_confidence")},
                 series,
                 skip_row_state(series, m_filters));
    }
    scene_hint->setText(
        rows.empty()
            ? QStringLiteral("Nessuna serie visibile con i filtri risultato attivi.")
            : QStringLiteral("%1 serie pronte. Clicca una riga per aprire le stagioni.").arg(rows.size()));
}

// Remembers the series as context, then picks its seasons out of the unfiltered list. The context
// lets refresh_filtered_views() redraw the same series after the series table has been rebuilt and
// has lost its selection.
void ResultBrowser::render_skip_seasons_for_series(const SkipRecord& series)
{
    m_series_context = series;
    const auto key = sm::skip_intro_text(series, "series_key");
    std::vector<SkipRecord> seasons;
    for (const auto& season : m_completed_rows) {
        // A season without a series key is matched by its title instead. A season with an empty
        // key and the title "Alfa" thus belongs to the series whose key is "Alfa".
        auto own = sm::skip_intro_text(season, "series_key");
        if (own.empty())
            own = sm::skip_intro_text(season, "series_title");
        if (own == key)
            seasons.push_back(season);
    }
    fill_seasons_table(seasons);
    // Has to come after the table is filled, since the row count supplies the first number. If a
    // series has 5 finished seasons and the filters hide 2, the hint reads 3/5.
    skip_completed_hint->setText(QStringLiteral("%1: %2/%3 stagioni visibili con i filtri attivi.")
                                     .arg(series_title(series))
                                     .arg(skip_completed_table->rowCount())
                                     .arg(seasons.size()));
}

void ResultBrowser::open_selected_skip_series()
{
    const auto series = selected(skip_series_table);
    if (!series)
        return;
    // The season table is filled before the switch, so the page appears with the rows of the
    // chosen series already in place.
    render_skip_seasons_for_series(*series);
    show_skip_scene(QStringLiteral("seasons"));
}

void ResultBrowser::open_selected_skip_season()
{
    QPointer<ResultBrowser> self(this);
    // The switch waits in the callback because show_skip_scene() refuses the episodes page while
    // no results are loaded, and the load finishes later. If the load fails the callback is not
    // run and the season list stays on screen.
    load_selected_season([self] {
        if (self)
            self->show_skip_scene(QStringLiteral("episodes"));
    });
}

// Loads the episodes of the selected season and then calls the continuation, which may be empty.
// With no season selected it clears the episodes page and calls the continuation at once, before
// returning; otherwise the call comes after the new rows are drawn. Callers must cope with both
// timings.
void ResultBrowser::load_selected_season(std::function<void()> then)
{
    const auto season = selected(skip_completed_table);
    if (!season) {
        m_loaded_season = SkipRecord::object();
        m_result_context_text.clear();
        render_skip_results({});
        skip_result_explain->setText(QString::fromUtf8(kExplainStart));
        if (then)
            then();
        return;
    }
    // Everything the work part needs is copied into locals, so it does not reach into the widget.
    // The completion parts hold a QPointer, which becomes null if the widget is destroyed while
    // the task runs.
    const auto media = m_media;
    const auto library = library_of(*season);
    const auto key = sm::skip_intro_text(*season, "series_key");
    const auto number = sm::skip_intro_int(*season, "season_number");
    QPointer<ResultBrowser> self(this);
    const SkipRecord row = *season;
    m_host.run_page_task(
        QStringLiteral("Carico risultati stagione..."),
        [media, library, key, number]() -> QVariant {
            auto rows = sm::list_skip_intro_results_for_season(media, library, key, number);
            // Throwing is how the work part reports a failed read, since its return value is
            // reserved for the rows.
            if (!rows.ok())
                throw std::runtime_error(rows.error().message);
            return wrap(as_list(*rows));
        },
        [self, row, then](const QVariant& value) {
            if (!self)
                return;
            const auto rows = as_vector(unwrap(value));
            // Stored only after the read succeeded, so m_loaded_season describes the rows on
            // display. A failed load leaves the previous season and its rows as they were.
            self->m_loaded_season = row;
            // The label text contains markup, so the title is escaped first: "A & B" goes in as "A
            // &amp; B", and a title with angle brackets cannot be read as a tag.
            self->m_result_context_text =
                QStringLiteral("<b>%1</b> S%2: %3 episodi terminali. End e' il secondo usato dal preview per "
                               "saltare l'intro.")
                    .arg(series_title(row).toHtmlEscaped(),
                         two_digits(sm::skip_intro_int(row, "season_number")))
                    .arg(rows.size());
            self->render_skip_results(rows);
            self->update_result_explain();
            if (then)
                then();
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Skip Intro"),
                          QStringLiteral("Impossibile leggere i risultati della stagione:\n") + message);
        },
        {});
}

// Redraws the episode table. The whole list goes to m_all_results and the part that passes the
// filters to m_results. Counts and texts built from these two, such as update_result_explain(),
// must be refreshed after this call.
void ResultBrowser::render_skip_results(const std::vector<SkipRecord>& rows)
{
    // On a filter change the argument is m_all_results itself. Assigning a vector to itself leaves
    // it intact, and the loop below still sees every row; clearing the member first would lose
    // them all.
    m_all_results = rows;
    m_results.clear();
    skip_results_table->setRowCount(0);
    for (const auto& result : rows) {
        if (!m_filters.on(skip_result_category(result)))
            continue;
        m_results.push_back(result);
        // Uses the first non-empty of episode title, file name and episode id, and a dash when all
        // three are empty.
        QString title = text_of(result, "episode_title");
        if (title.isEmpty())
            title = text_of(result, "file_name");
        if (title.isEmpty())
            title = text_of(result, "episode_id");
        if (title.isEmpty())
            title = QStringLiteral("-");
        // Formats with two fixed decimals and a unit, so 12.5 shows as "12.50s". This is for
        // display only; actions read the exact number from the record stored in the row.
        const auto seconds = [&](std::string_view key) -> QString {
            return QString::number(sm::skip_intro_real(result, key), 'f', 2) + QStringLiteral("s");
        };
        const QString method = text_of(result, "method");
        const QString status = text_of(result, "status");
        const int row = skip_results_table->rowCount();
        skip_results_table->insertRow(row);
        fill_row(skip_results_table,
                 row,
                 {two_digits(sm::skip_intro_int(result, "episode_number")),
                  title,
                  seconds("skip_start_s"),
                  seconds("skip_end_s"),
                  QString::number(sm::skip_intro_real(result, "confidence"), 'f', 2),
                  method.isEmpty() ? QStringLiteral("-") : method,
                  status.isEmpty() ? QStringLiteral("-") : status},
                 result,
                 skip_quality_state(result));
    }
    // Emptying the table removed the old selection, so the first visible row is selected. Preview,
    // approve, correct and reject then have a target straight away. After each redraw the
    // selection is back on the first row, whichever row was chosen before.
    if (skip_results_table->rowCount() > 0 && skip_results_table->selectedItems().isEmpty())
        skip_results_table->selectRow(0);
}

void ResultBrowser::update_result_explain()
{
    skip_result_explain->setText(
        skip_intro::skip_result_explain(m_result_context_text, m_results.size(), m_all_results, m_filters));
}

// ---- filters

void ResultBrowser::refresh_filtered_views()
{
    // Applies the current filters to the views without going back to the database. The order
    // matters: tables first, then the text that counts their rows, then the button highlights, and
    // the signal last, so that listeners find the widget already up to date.
    render_skip_series();
    // The season table is refilled only while it is on screen. On the episodes page it is left
    // alone, which keeps the selected season that the preview and doubts buttons need.
    if (current_scene() == QLatin1String("seasons")) {
        SkipRecord context = m_series_context;
        if (context.empty())
            if (const auto chosen = selected(skip_series_table))
                context = *chosen;
        if (!context.empty())
            render_skip_seasons_for_series(context);
    }
    render_skip_results(m_all_results);
    update_result_explain();
    set_scene_active(current_scene() == QLatin1String("episodes")  ? episodes_btn
                     : current_scene() == QLatin1String("seasons") ? seasons_btn
                                                                   : series_btn);
    Q_EMIT filters_changed();
}

// Redraws and emits filters_changed() even when the value is the same as before.
void ResultBrowser::set_filter(const QString& key, bool on)
{
    m_filters.set(key, on);
    refresh_filtered_views();
}

void ResultBrowser::toggle_filter(const QString& key)
{
    set_filter(key, !m_filters.on(key));
}

void ResultBrowser::toggle_skip_doubt_filter()
{
    // Switches between two fixed states. If only doubts are shown, the default filters return;
    // from any other combination, only doubts remain. A custom mix is not remembered, so pressing
    // twice ends at the defaults and not at the earlier mix.
    if (m_filters.only_doubts())
        m_filters = SkipFilters{};
    else
        m_filters = SkipFilters{false, false, true, false};
    refresh_filtered_views();
    // Asks for the episodes page, where the effect on results can be seen. If no results are
    // loaded, the request falls back to an earlier page.
    show_skip_scene(QStringLiteral("episodes"));
}

// ---- preview

void ResultBrowser::preview_result(const SkipRecord& row)
{
    // The media id is preferred and the episode id stands in when it is 0. Only when both are 0 is
    // there nothing to play, and the user is told so.
    auto item = sm::skip_intro_int(row, "media_id");
    if (item == 0)
        item = sm::skip_intro_int(row, "episode_id");
    if (item == 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Preview"),
            QStringLiteral("Risultato senza media collegato."));
        return;
    }
    if (m_links.log)
        m_links.log(QStringLiteral("Avviato stream del file."));
    // Starts at the end of the intro, not at its beginning: with a skip from 12.0 to 87.5,
    // playback opens at 87.5, which shows whether the end point is right.
    m_host.play_media_item(item, sm::skip_intro_real(row, "skip_end_s"));
}

// Tries a selected result first, then falls back to the selected season. The fallback matters when
// no episode row exists, for example because the filters hide them all or the season has not been
// loaded yet.
void ResultBrowser::preview_skip_intro_selection()
{
    if (const auto result = selected(skip_results_table)) {
        preview_result(*result);
        return;
    }
    const auto season = selected(skip_completed_table);
    if (!season) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Preview"),
            QStringLiteral("Seleziona una stagione completata o un risultato skip."));
        return;
    }
    const SkipRecord row = *season;
    QPointer<ResultBrowser> self(this);
    load_selected_season([self, row] {
        if (!self)
            return;
        // Uses the first unfiltered result, so the preview may play an episode that the current
        // filters hide from the table.
        if (!self->m_all_results.empty()) {
            self->preview_result(self->m_all_results.front());
            return;
        }
        // A season without results can still offer a sample episode. No skip end is known for it,
        // so it plays from 0.0; an id of 0 means there is no sample and nothing happens.
        const auto sample = sm::skip_intro_int(row, "sample_episode_id");
        if (sample != 0)
            self->m_host.play_media_item(sample, 0.0);
    });
}

// ---- review

void ResultBrowser::reload_after_review(std::int64_t library_id,
                                        bool with_completed,
                                        bool with_snapshot,
                                        std::function<void()> then)
{
    // Refreshes the views after a write. The season comes from m_loaded_season and not from the
    // table selection, because redrawing the season table clears that selection. Both flags take
    // effect only with a library id above 0, and the continuation runs last, after a successful
    // reload.
    const auto media = m_media;
    const SkipRecord season = m_loaded_season;
    const auto key = sm::skip_intro_text(season, "series_key");
    const auto number = sm::skip_intro_int(season, "season_number");
    // An empty record means no season was ever opened or the last one was cleared, so there are no
    // episode rows to fetch.
    const bool has_season = !season.empty();
    const auto snapshot = m_snapshot;
    QPointer<ResultBrowser> self(this);
    m_host.run_page_task(
        QStringLiteral("Aggiorno risultati Skip Intro..."),
        [=]() -> QVariant {
            SkipRecord out = SkipRecord::object();
            if (has_season) {
                auto rows = sm::list_skip_intro_results_for_season(media, library_id, key, number);
                if (!rows.ok())
                    throw std::runtime_error(rows.error().message);
                // Each part is stored under its own key, and only if it was requested. The
                // completion part tests for the key, which keeps "not asked for" apart from "asked
                // for and empty"; an empty list still clears its table.
                out["results"] = as_list(*rows);
            }
            if (with_completed && library_id > 0) {
                auto seasons = sm::list_skip_intro_completed_seasons(media, library_id);
                if (!seasons.ok())
                    throw std::runtime_error(seasons.error().message);
                out["completed"] = as_list(*seasons);
            }
            if (with_snapshot && library_id > 0 && snapshot) {
                auto snap = snapshot(library_id);
                if (!snap.ok())
                    throw std::runtime_error(snap.error().message);
                out["snapshot"] = *snap;
            }
            return wrap(out);
        },
        [self, then](const QVariant& value) {
            if (!self)
                return;
            // The views change only here, after all requested reads have succeeded. If any of them
            // throws, none of the tables is touched and the warning box is shown instead.
            const SkipRecord out = unwrap(value);
            if (out.contains("results")) {
                self->render_skip_results(as_vector(out["results"]));
                self->update_result_explain();
            }
            if (out.contains("completed"))
                self->render_skip_completed_seasons(as_vector(out["completed"]));
            if (out.contains("snapshot") && self->m_links.apply_snapshot)
                self->m_links.apply_snapshot(out["snapshot"]);
            if (then)
                then();
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Skip Intro"),
                          QStringLiteral("Impossibile aggiornare i risultati:\n") + message);
        },
        {});
}

// Writes the given status to the selected result and then reloads. Callers in this class pass
// "approved" or "rejected".
void ResultBrowser::set_selected_skip_result_status(const QString& status)
{
    const auto result = selected(skip_results_table);
    if (!result) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Skip Intro"),
            QStringLiteral("Seleziona un risultato skip."));
        return;
    }
    const auto id = sm::skip_intro_int(*result, "id");
    // An id of 0 marks an episode row with no saved skip behind it, such as one that was not found
    // or failed. There is no record to update, so the user is pointed to the deep scan instead.
    if (id == 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Skip Intro"),
            QStringLiteral(
                "Questo episodio non ha uno skip salvato: e' un non trovato/errore. Usa Deep dubbi per "
                "rimettere la stagione in coda con analisi profonda."));
        return;
    }
    const auto media = m_media;
    const std::string wanted = status.toStdString();
    const auto library = m_host.current_library_id().value_or(0);
    QPointer<ResultBrowser> self(this);
    QPushButton* pressed = status == QLatin1String("approved") ? approve_btn : reject_btn;
    m_host.run_page_task(
        QStringLiteral("Aggiorno risultato skip..."),
        [media, id, wanted]() -> QVariant {
            auto done = sm::update_skip_intro_result_status(media, id, wanted);
            if (!done.ok())
                throw std::runtime_error(done.error().message);
            return *done;
        },
        [self, id, status, library](const QVariant&) {
            if (!self)
                return;
            if (self->m_links.log)
                self->m_links.log(QStringLiteral("Risultato %1 aggiornato a %2.").arg(id).arg(status));
            // The season list is reloaded along with the episodes when a library is open; the
            // snapshot is not. correct_selected_skip_result() reloads only the episodes.
            self->reload_after_review(library, library > 0, false);
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Skip Intro"),
                          QStringLiteral("Impossibile aggiornare il risultato:\n") + message);
        },
        {pressed});
}

// Asks for new times, checks them and saves them together with the status "approved", so a
// corrected result needs no separate approval.
void ResultBrowser::correct_selected_skip_result()
{
    const auto result = selected(skip_results_table);
    if (!result) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Correggi skip"),
            QStringLiteral("Seleziona un risultato skip."));
        return;
    }
    const auto id = sm::skip_intro_int(*result, "id");
    if (id == 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Correggi skip"),
            QStringLiteral(
                "Questo episodio non ha ancora uno skip salvato. Rimettilo in coda con Deep dubbi oppure "
                "attendi una nuova analisi."));
        return;
    }
    // The current times are offered as text with two decimals, so 12.5 appears as "12.50". The
    // unit is left out here, unlike in the table, because the text is parsed again afterwards. A
    // cancelled dialog ends the method without a message.
    const auto typed = m_correction(m_host.host_widget(),
                                    QString::number(sm::skip_intro_real(*result, "skip_start_s"), 'f', 2),
                                    QString::number(sm::skip_intro_real(*result, "skip_end_s"), 'f', 2));
    if (!typed)
        return;
    const auto values = skip_parse_correction(typed->first, typed->second);
    // An empty error text is the sign that both times were accepted. Otherwise nothing is written
    // and the user has to start the correction again.
    if (!values.error.isEmpty()) {
        box(int(ui::BoxKind::warning), QStringLiteral("Correggi skip"), values.error);
        return;
    }
    const auto media = m_media;
    const auto library = m_host.current_library_id().value_or(0);
    QPointer<ResultBrowser> self(this);
    m_host.run_page_task(
        QStringLiteral("Salvo correzione skip..."),
        [media, id, values]() -> QVariant {
            auto done = sm::update_skip_intro_result_status(media, id, "approved", values.start, values.end);
            if (!done.ok())
                throw std::runtime_error(done.error().message);
            return *done;
        },
        [self, id, values, library](const QVariant&) {
            if (!self)
                return;
            if (self->m_links.log)
                self->m_links.log(QStringLiteral("Risultato %1 corretto: %2s-%3s.")
                                      .arg(id)
                                      .arg(values.start, 0, 'f', 2)
                                      .arg(values.end, 0, 'f', 2));
            self->reload_after_review(library, false, false);
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Correggi skip"),
                          QStringLiteral("Impossibile correggere il risultato:\n") + message);
        },
        {correct_btn});
}

// Runs in up to three steps, each started by the completion of the one before: promote doubts in
// the selected season, offer a deep scan for those left, then reload. A failure in one step shows
// a box and ends the chain.
void ResultBrowser::auto_manage_selected_skip_doubts()
{
    const auto season = selected(skip_completed_table);
    if (!season) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Auto dubbi"),
            QStringLiteral("Seleziona una stagione."));
        return;
    }
    const auto media = m_media;
    // The database calls work on the season's own library, while the reload at the end uses the
    // library open in the host. The two ids differ when a row carries a library of its own.
    const auto library = library_of(*season);
    const auto key = sm::skip_intro_text(*season, "series_key");
    const auto number = sm::skip_intro_int(*season, "season_number");
    const auto tab_library = m_host.current_library_id().value_or(0);
    QPointer<ResultBrowser> self(this);
    m_host.run_page_task(
        QStringLiteral("Auto dubbi..."),
        [media, library, key, number]() -> QVariant {
            auto done = sm::auto_promote_skip_intro_doubts_for_season(media, library, key, number);
            if (!done.ok())
                throw std::runtime_error(done.error().message);
            // Three counters have to pass through one QVariant, hence the map. The explicit
            // qlonglong gives them the Qt type that toLongLong() reads back, whatever std::int64_t
            // is on the platform.
            QVariantMap out;
            out.insert(QStringLiteral("promoted"), QVariant::fromValue<qlonglong>(done->promoted));
            out.insert(QStringLiteral("remaining"), QVariant::fromValue<qlonglong>(done->remaining));
            out.insert(QStringLiteral("refs"), QVariant::fromValue<qlonglong>(done->reference_samples));
            return out;
        },
        [self, media, library, key, number, tab_library](const QVariant& value) {
            if (!self)
                return;
            const QVariantMap out = value.toMap();
            const auto promoted = out.value(QStringLiteral("promoted")).toLongLong();
            const auto remaining = out.value(QStringLiteral("remaining")).toLongLong();
            if (self->m_links.log)
                self->m_links.log(
                    QStringLiteral("Auto dubbi: %1 promossi con match stagione, %2 ancora dubbi, %3 "
                                   "campioni riferimento.")
                        .arg(promoted)
                        .arg(remaining)
                        .arg(out.value(QStringLiteral("refs")).toLongLong()));
            // Shared ending for both paths, with or without the deep scan. It holds its own copy
            // of the QPointer, since it may run long after this completion part has returned.
            const auto finish = [self, tab_library] {
                if (!self)
                    return;
                self->reload_after_review(tab_library, false, tab_library > 0, [self] {
                    // The prompt to press start makes sense only while the radar is idle. A
                    // missing radar_running callback counts as idle, and without a
                    // set_process_text callback nothing is shown.
                    if (self && self->m_links.set_process_text &&
                        !(self->m_links.radar_running && self->m_links.radar_running()))
                        self->m_links.set_process_text(QStringLiteral(
                            "Dubbi preparati. Premi Avvia per far partire la rianalisi deep dei pending."));
                });
            };
            // The question is asked only if doubts remain. With 4 promoted and 0 remaining it goes
            // straight to the reload; with 4 and 3 the user decides, and a refusal also ends in
            // the plain reload.
            if (remaining > 0 && self->m_host.prompter().ask_yes_no(
                                     self->m_host.host_widget(),
                                     QStringLiteral("Auto dubbi"),
                                     QStringLiteral("Promossi %1. Restano %2 dubbi.\nVuoi rimetterli "
                                                    "in coda con deep scan forzato?")
                                         .arg(promoted)
                                         .arg(remaining),
                                     true)) {
                self->m_host.run_page_task(
                    QStringLiteral("Deep dubbi..."),
                    [media, library, key, number]() -> QVariant {
                        auto queued =
                            sm::requeue_skip_intro_doubts_for_deep_review(media, library, key, number);
                        if (!queued.ok())
                            throw std::runtime_error(queued.error().message);
                        return QVariant::fromValue<qlonglong>(*queued);
                    },
                    [self, finish](const QVariant& queued) {
                        if (!self)
                            return;
                        if (self->m_links.log)
                            self->m_links.log(
                                QStringLiteral("Deep dubbi: %1 episodi rimessi in coda con analisi profonda.")
                                    .arg(queued.toLongLong()));
                        finish();
                    },
                    [self](const QString& message) {
                        if (self)
                            self->box(int(ui::BoxKind::warning),
                                      QStringLiteral("Deep dubbi"),
                                      QStringLiteral("Impossibile rimettere in coda i dubbi:\n") + message);
                    },
                    {self->auto_btn});
                // The deep scan task calls finish() itself once the doubts are queued. Falling
                // through would start the reload before that write is done and show the old state.
                return;
            }
            finish();
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Auto dubbi"),
                          QStringLiteral("Impossibile gestire i dubbi:\n") + message);
        },
        {auto_btn});
}

// Does the deep scan step of auto_manage_selected_skip_doubts() directly, with no promotion before
// it and no question. It needs a selected season, not a selected episode.
void ResultBrowser::requeue_selected_skip_doubts_for_deep()
{
    const auto season = selected(skip_completed_table);
    if (!season) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Deep dubbi"),
            QStringLiteral("Seleziona una stagione."));
        return;
    }
    const auto media = m_media;
    const auto library = library_of(*season);
    const auto key = sm::skip_intro_text(*season, "series_key");
    const auto number = sm::skip_intro_int(*season, "season_number");
    const auto tab_library = m_host.current_library_id().value_or(0);
    QPointer<ResultBrowser> self(this);
    m_host.run_page_task(
        QStringLiteral("Deep dubbi..."),
        [media, library, key, number]() -> QVariant {
            auto queued = sm::requeue_skip_intro_doubts_for_deep_review(media, library, key, number);
            if (!queued.ok())
                throw std::runtime_error(queued.error().message);
            return QVariant::fromValue<qlonglong>(*queued);
        },
        [self, tab_library](const QVariant& value) {
            if (!self)
                return;
            const auto queued = value.toLongLong();
            if (self->m_links.log)
                self->m_links.log(
                    QStringLiteral("Deep dubbi: %1 episodi rimessi in coda con analisi profonda.")
                        .arg(queued));
            // The snapshot is reloaded because the queue has changed, provided a library is open.
            // The season list is left out, which also keeps the selected season in its table.
            self->reload_after_review(tab_library, false, tab_library > 0, [self, queued] {
                // The count is checked as well here: with 0 episodes queued there is nothing to
                // start, so the process text stays as it was.
                if (self && queued > 0 && self->m_links.set_process_text &&
                    !(self->m_links.radar_running && self->m_links.radar_running()))
                    self->m_links.set_process_text(QStringLiteral(
                        "Dubbi rimessi in coda. Premi Avvia per rianalizzarli con deep scan forzato."));
            });
        },
        [self](const QString& message) {
            if (self)
                self->box(int(ui::BoxKind::warning),
                          QStringLiteral("Deep dubbi"),
                          QStringLiteral("Impossibile rimettere in coda i dubbi:\n") + message);
        },
        {deep_btn});
}

} // namespace qv::pages::skip_intro
