/*
 * Builds and fills the series, season and episode pages of the inspector tab, and holds the text
 * rules those pages show. Opening a level runs a repository query through run_busy_task, then a
 * show function stores the result in the m_current_* members, renders the widgets and switches the
 * stack. Deeper levels fall back on those members when a row or result lacks its series or season.
 * The build functions must run before any show function, because they create the widgets and
 * layouts being filled. Image labels are registered under a token, and the table and the season
 * cards load theirs as one batch per image generation.
 */
#include "pages/inspector/drilldown_pages.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "media/inspector/inspector_repository.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/row_text.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace mi = media::inspector;
using rows::q;
using ui::px;

namespace {

QString text_or(const Record& row, std::string_view key, std::string_view fallback = "-")
{
    return q(rows::text(row, key, fallback));
}

/// The row's title by the inspector's title rule.
QString title_of(const Record& row)
{
    return q(mi::title(row));
}

// Entries that are not strings, or are empty, are dropped: a list of "Drama", "" and 7 gives
// "Drama". If nothing is left the result is "-", so the header never shows a blank genre.
QString genres_text(const Record& series)
{
    QStringList genres;
    for (const auto& g : mi::list_from_json(rows::field(series, "genres")))
        if (g.is_string() && !g.get<std::string>().empty())
            genres << q(g.get<std::string>());
    return genres.isEmpty() ? QStringLiteral("-") : genres.join(QStringLiteral(", "));
}

std::string track_text(const Record& track, std::string_view key)
{
    return rows::text(track, key, "-");
}

} // namespace

// ---- pure rules

QString episode_code(const Record& row)
{
    // Both numbers are padded, so season 1, episode 5 gives S01E05.
    return QStringLiteral("S%1E%2")
        .arg(rows::two_digits(rows::number(row, "season_number")))
        .arg(rows::two_digits(rows::number(row, "episode_number")));
}

// Prefers display_title, then title, and falls back on the number only when both are empty. Season
// 0 then reads "Specials" and season 3 reads "Season 03".
QString season_label(const Record& row)
{
    for (const char* key : {"display_title", "title"}) {
        const auto shown = rows::text(row, key);
        if (!shown.empty())
            return q(shown);
    }
    const auto number = rows::number(row, "season_number");
    return number == 0 ? QStringLiteral("Specials") : QStringLiteral("Season ") + rows::two_digits(number);
}

// No id, id 0 and an id that is not in the list all give the same "all libraries" name, so a
// library that has gone from the list does not leave a blank breadcrumb.
QString library_name(const Records& libraries, std::optional<std::int64_t> library_id)
{
    if (!library_id || *library_id == 0)
        return QStringLiteral("Tutte le librerie");
    for (const auto& library : libraries)
        if (rows::number(library, "id") == *library_id)
            return q(rows::text(library, "name", "Libreria"));
    return QStringLiteral("Tutte le librerie");
}

std::vector<KeyValue> series_info_cards(const Record& row, const Record& summary)
{
    // Returns the first non-empty value in the order of the keys, or "-" when they are all empty.
    const auto first = [&](std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            const auto value = rows::text(row, key);
            if (!value.empty())
                return q(value);
        }
        return QStringLiteral("-");
    };
    // The two path cards share the "path" key but rank it differently: the first prefers path over
    // root_path, the second prefers source_path over path. A row that has only path shows it in
    // both cards.
    return {{QStringLiteral("Percorso Quiverly"), first({"path", "root_path"})},
            {QStringLiteral("Percorso file locale"), first({"source_path", "path"})},
            {QStringLiteral("Scanner"), first({"library_name"})},
            {QStringLiteral("Ultima scansione"), first({"updated_at"})},
            {QStringLiteral("Prossima scansione"), QStringLiteral("-")},
            {QStringLiteral("Metadata"),
             QString::number(rows::number(summary, "metadata_percent")) + QLatin1Char('%')}};
}

// The result is rich text, so title, season label, genres and quality are HTML-escaped first; a
// title such as "A < B" would otherwise be read as markup.
QString season_header_rich_text(const Record& series, const Record& season, const Record& summary)
{
    const auto count = [&](const char* key) {
        return q(mi::fmt_int(Record(rows::number(summary, key))));
    };
    // One arg() call with all the values replaces the markers in a single pass. With chained
    // calls, a title containing "%3" would have that text replaced by a later value. In "%9%" the
    // last sign is literal, so 87 prints as "87%".
    return QStringLiteral("<b>%1 - %2</b><br>Tipo: Serie TV  |  Genere: %3<br>Episodi totali: %4  |  Episodi "
                          "presenti: %5  |  Durata totale: %6  |  File totali: %7  |  Qualita media: %8  |  "
                          "Metadata OK: %9%")
        .arg(q(mi::html_escape(mi::title(series))),
             q(mi::html_escape(season_label(season).toStdString())),
             q(mi::html_escape(genres_text(series).toStdString())),
             count("episode_total"),
             count("episode_present"),
             q(mi::fmt_duration(rows::field(summary, "duration_total"))),
             count("file_total"),
             q(mi::html_escape(rows::text(summary, "quality", "-"))),
             QString::number(rows::number(summary, "metadata_percent")));
}

// Gives the first track's language, a line break and the number of tracks: "ita" followed by "eng"
// gives "ita" over "2". Later languages count but are not named.
QString audio_summary(const Record& row)
{
    const Records tracks = mi::InspectorRepository::audio_tracks_for_item(row);
    if (tracks.empty())
        return QStringLiteral("-");
    return q(track_text(tracks.front(), "language")) + QLatin1Char('\n') + QString::number(tracks.size());
}

// Names at most two languages but counts every track. Tracks eng, eng, ita and fra give "eng, fra"
// over "4": the set removes the duplicate and sorts, and the cut at two drops ita.
QString subtitle_summary(const Record& row)
{
    const Records tracks = mi::InspectorRepository::subtitle_tracks_for_item(row);
    if (tracks.empty())
        return QStringLiteral("-");
    std::set<std::string> languages;
    // A track without a language takes part through the fallback "-", which then counts as one of
    // the two names shown.
    for (const auto& track : tracks)
        languages.insert(track_text(track, "language"));
    QStringList shown;
    for (const auto& language : languages) {
        if (shown.size() == 2)
            break;
        shown << q(language);
    }
    return shown.join(QStringLiteral(", ")) + QLatin1Char('\n') + QString::number(tracks.size());
}

// Always gives three lines. The summaries bring their own line break, which is turned into a space
// so that both fit on the last line, as in "Audio: ita 2 · Sub: eng, fra 4".
QString episode_state_text(const Record& row)
{
    QString audio = audio_summary(row);
    QString subs = subtitle_summary(row);
    audio.replace(QLatin1Char('\n'), QLatin1Char(' '));
    subs.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("%1\n%2\nAudio: %3 · Sub: %4")
        .arg(rows::flag(row, "metadata_ok") ? QStringLiteral("Meta OK") : QStringLiteral("Meta warning"),
             rows::flag(row, "file_ok") ? QStringLiteral("File OK") : QStringLiteral("File warning"),
             audio,
             subs);
}

// Case-insensitive substring match; a blank filter matches every row. The three fields are joined
// with spaces before the search, so a needle can match the file name alone or run from the end of
// one field into the next.
bool episode_matches_filter(const Record& row, const QString& text)
{
    const QString needle = text.trimmed().toLower();
    if (needle.isEmpty())
        return true;
    const QString hay = QStringList{q(rows::raw_text(row, "title")),
                                    q(rows::raw_text(row, "original_title")),
                                    q(rows::raw_text(row, "file_name"))}
                            .join(QLatin1Char(' '))
                            .toLower();
    return hay.contains(needle);
}

// The first five lines are always present, with a fallback where data is missing; one line per
// entry in "parts" follows for items split over several files.
QStringList file_lines(const Record& episode)
{
    QStringList lines;
    const auto name = rows::text(episode, "file_name");
    lines << (name.empty() ? QStringLiteral("File principale") : q(name));
    lines << QStringLiteral("Dimensione: ") + q(mi::fmt_size(rows::field(episode, "size")));
    // The extension wins; the MIME type is read only when there is none, and "-" appears when both
    // are missing.
    auto format = rows::text(episode, "ext");
    if (format.empty())
        format = rows::text(episode, "mime_type", "-");
    lines << QStringLiteral("Formato: ") + q(format);
    lines << QStringLiteral("Qualita: ") + text_or(episode, "display_quality");
    lines << QStringLiteral("Stato: ") +
                 (rows::flag(episode, "file_ok") ? QStringLiteral("OK") : QStringLiteral("Warning"));
    // The part number is filled in first and the file name last, so a percent sign inside a file
    // name is not scanned again as a marker.
    for (const auto& part : mi::list_from_json(rows::field(episode, "parts")))
        lines << QStringLiteral("Parte %1: %2")
                     .arg(rows::number(part, "part_index"))
                     .arg(text_or(part, "file_name"));
    return lines;
}

// No tracks gives one explanatory line and not an empty list, so the section still says something.
// A default track with language ita, codec aac and channels 2 gives "ita - aac - 2 (predefinita)".
QStringList audio_lines(const Records& tracks)
{
    if (tracks.empty())
        return {QStringLiteral("Nessuna traccia audio registrata")};
    QStringList lines;
    for (const auto& track : tracks) {
        QString line = QStringList{q(track_text(track, "language")),
                                   q(track_text(track, "codec")),
                                   q(track_text(track, "channels"))}
                           .join(QStringLiteral(" - "));
        if (rows::flag(track, "default"))
            line += QStringLiteral(" (predefinita)");
        lines << line;
    }
    return lines;
}

// Same shape as audio_lines, with kind and format in place of codec and channels: "eng - full -
// srt".
QStringList subtitle_lines(const Records& tracks)
{
    if (tracks.empty())
        return {QStringLiteral("Nessun sottotitolo registrato")};
    QStringList lines;
    for (const auto& track : tracks) {
        QString line = QStringList{q(track_text(track, "language")),
                                   q(track_text(track, "kind")),
                                   q(track_text(track, "format"))}
                           .join(QStringLiteral(" - "));
        if (rows::flag(track, "default"))
            line += QStringLiteral(" (predefinito)");
        lines << line;
    }
    return lines;
}

QStringList technical_lines(const Record& technical)
{
    QStringList lines;
    // Iterating a lone string or number would yield one entry with an empty label, so anything but
    // an object gives no lines.
    if (!technical.is_object())
        return lines;
    for (const auto& [label, value] : technical.items())
        lines << q(label) + QStringLiteral(": ") + q(mi::compact(value));
    return lines;
}

// Produces HTML for a label set to rich text, hence the escaping of each value taken from the
// records. The episode code goes in unescaped because it is built from fixed letters and numbers.
QString episode_card_title(const Record& episode, const Record& series)
{
    return QStringList{QStringLiteral("<b>") + q(mi::html_escape(mi::title(series))) + QStringLiteral("</b>"),
                       episode_code(episode),
                       q(mi::html_escape(mi::title(episode))),
                       q(mi::html_escape(rows::text(episode, "display_runtime", "-"))),
                       q(mi::html_escape(rows::text(episode, "release_date", "-"))),
                       QStringLiteral("Serie TV")}
        .join(QStringLiteral("<br>"));
}

// ---- pages

namespace {

// The label has no parent until a layout adopts it. The object name is what a Qt style sheet can
// select it by, so changing a name can change how the label looks.
QLabel* named(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromUtf8(name));
    return label;
}

// Hands back three linked objects: the scroll area as the result, the host and its grid through
// the reference parameters. The scroll area owns the host and the host owns the grid, so deleting
// the scroll area leaves both pointers dangling.
QScrollArea* scroll_with_grid(QWidget*& host, QGridLayout*& grid, int spacing)
{
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the host follow the size of the viewport; without it the host would keep its own size
    // and the cards would not use the width.
    scroll->setWidgetResizable(true);
    host = new QWidget;
    grid = new QGridLayout(host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(spacing);
    grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(host);
    return scroll;
}

/// Empties a layout; its widgets are hidden, detached and deleted later (a handler may still run in them).
void clear_later(QLayout* layout)
{
    if (layout == nullptr)
        return;
    // Taking index 0 until nothing comes back empties the layout without skipping entries, since
    // the remaining ones move down after each removal.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* nested = item->layout()) {
            clear_later(nested);
        }
        // takeAt gives up ownership, so the item has to be freed here. For a widget this frees
        // only the wrapper, as the widget has its own deferred deletion. For a nested layout the
        // item is the layout itself, which is why its contents are cleared first.
        delete item;
    }
}

// The open functions read 0 as "no id" and then leave the id out of the query or skip the query
// altogether.
std::int64_t id_of(const Record& row)
{
    return rows::number(row, "id");
}

} // namespace

QWidget* MediaLibraryHierarchyInspectorTab::build_series_page()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, px(12), 0, px(10));
    column->setSpacing(px(10));
    breadcrumb_series = new Breadcrumb;
    column->addWidget(breadcrumb_series);
    column->addWidget(named(QStringLiteral("Dettaglio serie"), "pageTitle"));
    series_hero = new SeriesHero;
    column->addWidget(series_hero);
    // Stays empty at this point; render_series_info clears and refills it each time a series is
    // shown.
    series_info_row = new QGridLayout;
    series_info_row->setSpacing(px(10));
    column->addLayout(series_info_row);
    column->addLayout(tabs({QStringLiteral("Panoramica"),
                            QStringLiteral("Stagioni"),
                            QStringLiteral("Episodi"),
                            QStringLiteral("Metadata"),
                            QStringLiteral("Immagini"),
                            QStringLiteral("File"),
                            QStringLiteral("Cast")},
                           QStringLiteral("Stagioni")));
    // Sets seasons_host and seasons_grid as well; render_season_cards needs the grid, so this page
    // has to be built before any series is shown.
    seasons_scroll = scroll_with_grid(seasons_host, seasons_grid, px(12));
    column->addWidget(seasons_scroll, 1);
    return page;
}

QWidget* MediaLibraryHierarchyInspectorTab::build_season_page()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, px(12), 0, px(10));
    column->setSpacing(px(10));
    breadcrumb_season = new Breadcrumb;
    column->addWidget(breadcrumb_season);
    column->addWidget(named(QStringLiteral("Stagione / Episodi"), "pageTitle"));
    column->addWidget(
        named(QStringLiteral("Gestisci e ispeziona gli episodi della stagione selezionata."), "muted"));

    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("contentCard"));
    season_header = header;
    auto* header_row = new QHBoxLayout(header);
    season_poster = new CroppedImageLabel(2.0 / 3.0);
    season_poster->setFixedSize(px(108, 94), px(152, 132));
    header_row->addWidget(season_poster);
    season_header_text = named({}, "headerText");
    season_header_text->setWordWrap(true);
    // The header text is always HTML from season_header_rich_text, so the format is fixed and not
    // left to the label's guess.
    season_header_text->setTextFormat(Qt::RichText);
    header_row->addWidget(season_header_text, 1);
    auto* header_buttons = new QVBoxLayout;
    header_buttons->addWidget(button(QStringLiteral("Cambia poster stagione")));
    header_buttons->addWidget(button(QStringLiteral("Scarica metadata")));
    header_buttons->addStretch(1);
    header_row->addLayout(header_buttons);
    column->addWidget(header);

    auto* filter_row = new QHBoxLayout;
    episode_search = new QLineEdit;
    episode_search->setPlaceholderText(QStringLiteral("Cerca episodio per titolo..."));
    filter_row->addWidget(episode_search, 1);
    filter_row->addWidget(button(QStringLiteral("Azioni in blocco"), {}, true));
    column->addLayout(filter_row);

    // The column order is a contract with render_episode_table and the table handlers: column 0 is
    // read for the id on a double click, column 1 holds the thumbnail widget and column 4 gets the
    // status colour. Moving a column means changing those indexes too.
    episode_table = new QTableWidget(0, 7);
    episode_table->setHorizontalHeaderLabels({QStringLiteral("#"),
                                              QStringLiteral("Episodio"),
                                              QStringLiteral("Durata"),
                                              QStringLiteral("Data"),
                                              QStringLiteral("Stato"),
                                              QStringLiteral("Qualita"),
                                              QStringLiteral("Azioni")});
    // Whole-row, single selection means the selected items belong to one episode, which
    // episode_row_from_table relies on when it reads just the first of them.
    episode_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    episode_table->setSelectionMode(QAbstractItemView::SingleSelection);
    episode_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The call without an index sets the mode of all columns, so it must come before the one that
    // makes column 1 take the spare width; in reverse order the stretch would be overwritten.
    episode_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    episode_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    episode_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    episode_table->verticalHeader()->hide();
    ui::configure_responsive_table(episode_table);
    column->addWidget(episode_table, 1);

    // Runs on each change of the text, so the table is rebuilt with every keystroke.
    connect(episode_search,
            &QLineEdit::textChanged,
            this,
            &MediaLibraryHierarchyInspectorTab::apply_episode_filter);
    connect(episode_table,
            &QTableWidget::itemSelectionChanged,
            this,
            &MediaLibraryHierarchyInspectorTab::on_episode_selection_changed);
    // The signal also passes the column, which is ignored: a double click anywhere in a row opens
    // that episode.
    connect(episode_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        open_episode_from_table(row);
    });
    return page;
}

QWidget* MediaLibraryHierarchyInspectorTab::build_episode_page()
{
    // An empty object until show_episode_data stores the first loaded context.
    m_episode_context = Record::object();
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, px(12), 0, px(10));
    column->setSpacing(px(10));

    auto* top = new QHBoxLayout;
    breadcrumb_episode = new Breadcrumb;
    top->addWidget(breadcrumb_episode, 1);
    prev_episode_btn = button(QStringLiteral("Episodio precedente"), "restore");
    next_episode_btn = button(QStringLiteral("Episodio successivo"), "next");
    for (QPushButton* b : {prev_episode_btn, next_episode_btn}) {
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        top->addWidget(b);
    }
    auto* menu = button({}, "commands");
    menu->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    top->addWidget(menu);
    column->addLayout(top);

    auto* head = new QHBoxLayout;
    head->addWidget(named(QStringLiteral("Dettaglio episodio"), "pageTitle"));
    // Both badges carry starting texts only; render_episode_detail replaces them before the page
    // is shown for an episode.
    episode_badge = new StatusBadge(QStringLiteral("S00E00"), QStringLiteral("info"));
    episode_state_badge = new StatusBadge(QStringLiteral("Metadata OK"), QStringLiteral("ok"));
    head->addWidget(episode_badge);
    head->addWidget(episode_state_badge);
    head->addStretch(1);
    column->addLayout(head);

    auto* columns = new QHBoxLayout;
    columns->setSpacing(px(10));
    // Has to come before the scroll area is set up, which takes this card as its widget and reads
    // its minimum width.
    episode_left = build_episode_left_column();
    // The card's sections grow with the tracks; they scroll rather than squeeze.
    auto* left_scroll = new QScrollArea;
    left_scroll->setFrameShape(QFrame::NoFrame);
    left_scroll->setWidgetResizable(true);
    left_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    left_scroll->setWidget(episode_left);
    // With the horizontal bar switched off, a scroll area narrower than the card would cut off its
    // right edge out of reach, so it takes over the card's minimum width.
    left_scroll->setMinimumWidth(episode_left->minimumWidth());
    // The three columns have stretch 1, 2 and 1: in about 1200 pixels the centre gets around 600
    // and each side around 300, as far as the minimum widths allow.
    columns->addWidget(left_scroll, 1);
    auto* centre = new QVBoxLayout;
    metadata_editor = new MetadataEditor;
    activity_panel = new ActivityLogPanel;
    centre->addWidget(metadata_editor, 3);
    centre->addWidget(activity_panel, 2);
    columns->addLayout(centre, 2);
    auto* right = new QVBoxLayout;
    artwork_panel = new ArtworkPanel;
    matching_panel = new MatchingPanel;
    right->addWidget(artwork_panel);
    right->addWidget(matching_panel, 1);
    columns->addLayout(right, 1);
    column->addLayout(columns, 1);
    return page;
}

QWidget* MediaLibraryHierarchyInspectorTab::build_episode_left_column()
{
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("contentCard"));
    card->setMinimumWidth(px(300, 270));
    auto* column = new QVBoxLayout(card);
    auto* head = new QHBoxLayout;
    deep_episode_thumb = new CroppedImageLabel(2.0 / 3.0);
    deep_episode_thumb->setFixedSize(px(120, 104), px(170, 148));
    head->addWidget(deep_episode_thumb);
    deep_episode_title = named({}, "cardTitle");
    deep_episode_title->setWordWrap(true);
    deep_episode_title->setTextFormat(Qt::RichText);
    head->addWidget(deep_episode_title, 1);
    column->addLayout(head);
    // Each pair carries the address of a layout pointer, so the loop can store the new layout in
    // it. render_episode_detail fills these four later. The order of the pairs is the order of the
    // sections on the card.
    for (auto [title, box] : {std::pair{"File associati", &files_box},
                              std::pair{"Tracce audio", &audio_box},
                              std::pair{"Sottotitoli", &subs_box},
                              std::pair{"Dettagli tecnici", &tech_box}}) {
        column->addWidget(named(QString::fromUtf8(title), "sectionTitle"));
        *box = new QVBoxLayout;
        column->addLayout(*box);
    }
    // Takes up the spare height, so short sections stay together at the top of the card.
    column->addStretch(1);
    return card;
}

QWidget* MediaLibraryHierarchyInspectorTab::build_episode_right_panel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("rightPanel"));
    // Equal minimum and maximum fix the width, so the surrounding layout can neither widen nor
    // collapse the panel.
    panel->setMinimumWidth(px(1, 1));
    panel->setMaximumWidth(px(1, 1));
    return panel;
}

QString MediaLibraryHierarchyInspectorTab::current_library_name() const
{
    return library_name(m_libraries, m_library_id);
}

// ---- series

void MediaLibraryHierarchyInspectorTab::open_series(const Record& row)
{
    set_library_sidebar_visible(true);
    // A row without a library of its own takes the one selected in the tab; if that is missing
    // too, the value stays 0 and the check below stops the call.
    std::int64_t library = rows::number(row, "library_id");
    if (library == 0)
        library = m_library_id.value_or(0);
    const std::string key = rows::raw_text(row, "series_key");
    // The query identifies a series by library and key together, so when either is missing the
    // user gets a message and no task is started.
    if (library == 0 || key.empty()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Serie"),
            QStringLiteral("Questa serie non ha una chiave serie valida."));
        return;
    }
    const std::int64_t id = id_of(row);
    // The work lambda captures this copy and plain values, not the tab itself, so it touches no
    // member while it runs away from the GUI thread. The callbacks capture row by value because
    // they run after this call may have returned.
    auto repo = m_repo;
    run_busy_task(
        QStringLiteral("Apro serie..."),
        [repo, library, key, id] {
            auto loaded =
                repo->series_overview(library, key, id != 0 ? std::optional(id) : std::nullopt, false);
            // The lambda can return only a record, so a failed result leaves it as an exception
            // carrying the repository's message.
            if (!loaded.ok())
                throw std::runtime_error(loaded.error().message);
            // Moves the record out of the result and so avoids copying the whole series tree.
            return std::move(loaded).value();
        },
        [this, row](const Record& loaded) { show_series_data(row, loaded); },
        [this](const QString& message) {
            box(int(ui::BoxKind::warning),
                QStringLiteral("Serie"),
                QStringLiteral("Impossibile aprire la serie:\n") + message);
        });
}

void MediaLibraryHierarchyInspectorTab::show_series_data(const Record& row, const Record& loaded)
{
    const Record series = loaded.value("series", Record::object());
    // The default of value() covers only a missing key; a null stored under "series" would come
    // through, hence the check for a filled object. Otherwise the clicked row stands in, so the
    // page still has a title.
    m_current_series = series.is_object() && !series.empty() ? series : row;
    // Forgets the episode of an earlier series; without this, open_current_episode_detail could
    // still open it from here.
    m_current_episode = Record::object();
    series_hero->set_series(m_current_series);
    const Record summary = loaded.value("summary", Record::object());
    series_status->set_summary(summary.is_object() ? summary : Record::object());
    render_series_info(m_current_series, summary);
    const Record seasons = loaded.value("seasons", Record::array());
    // Runs after m_current_series is set, so a season opened from these cards can fall back on the
    // right library and key.
    render_season_cards(Records(seasons.begin(), seasons.end()));
    // Each entry pairs the text shown with the name of the level it stands for; the library name
    // leads to the catalog just as the root does.
    breadcrumb_series->set_items({{QStringLiteral("Librerie"), QStringLiteral("catalog")},
                                  {current_library_name(), QStringLiteral("catalog")},
                                  {title_of(m_current_series), QStringLiteral("series")}});
    hide_right_panel();
    stack->setCurrentWidget(series_page);
    set_page_text(QStringLiteral("Pagina 2 di 4"));
    load_image_into_label(series_hero->poster,
                          mi::source_for_image(m_current_series, "poster"),
                          QStringLiteral("series-hero-%1").arg(id_of(m_current_series)));
}

void MediaLibraryHierarchyInspectorTab::render_series_info(const Record& row, const Record& summary)
{
    // Old cards must go first, otherwise the new ones would be placed over them in the same grid
    // cells.
    clear_later(series_info_row);
    int column = 0;
    for (const auto& [title, value] : series_info_cards(row, summary)) {
        auto* card = new QFrame;
        card->setObjectName(QStringLiteral("contentCard"));
        card->setMinimumHeight(px(82, 68));
        auto* box = new QVBoxLayout(card);
        box->addWidget(named(title, "statTitle"));
        auto* shown = named(value, "compactValue");
        shown->setWordWrap(true);
        box->addWidget(shown, 1);
        series_info_row->addWidget(card, 0, column++);
    }
}

void MediaLibraryHierarchyInspectorTab::render_season_cards(const Records& seasons)
{
    clear_later(seasons_grid);
    // The number is taken before any label is registered and handed to start_image_load at the
    // end, so the whole batch of posters belongs to one generation.
    const int generation = new_image_generation();
    std::vector<std::pair<QString, QString>> sources;
    for (std::size_t i = 0; i < seasons.size(); ++i) {
        const Record& season = seasons[i];
        auto* card = new SeasonCard(season);
        // Opening and inspecting a season lead to the same page.
        connect(card, &SeasonCard::open_requested, this, &MediaLibraryHierarchyInspectorTab::open_season);
        connect(card, &SeasonCard::inspect_requested, this, &MediaLibraryHierarchyInspectorTab::open_season);
        const std::int64_t id = id_of(season);
        const QString key =
            id != 0 ? QString::number(id) : QString::number(rows::number(season, "season_number"));
        // The position in the list keeps tokens distinct even when two seasons share an id or
        // number. The third card with id 42 becomes "season-2-42"; without an id, season number 3
        // gives "season-2-3".
        const QString token = QStringLiteral("season-%1-%2").arg(i).arg(key);
        // The label is registered before the load starts, so that an arriving image can be matched
        // to it by token.
        m_image_labels.insert(token, card->poster());
        sources.emplace_back(token, q(mi::source_for_image(season, "poster")));
        // Two cards per row: index 3 goes to row 1, column 1.
        seasons_grid->addWidget(card, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    start_image_load(std::move(sources), generation);
}

// ---- season

void MediaLibraryHierarchyInspectorTab::open_season(const Record& row)
{
    set_library_sidebar_visible(true);
    // Looks for the library in the season row, then in the current series, then in the tab's
    // selection. The series key below follows the first two steps, because season rows may come
    // without either.
    std::int64_t library = rows::number(row, "library_id");
    if (library == 0)
        library = rows::number(m_current_series, "library_id");
    if (library == 0)
        library = m_library_id.value_or(0);
    std::string key = rows::raw_text(row, "series_key");
    if (key.empty())
        key = rows::raw_text(m_current_series, "series_key");
    // Season number 0 is a real value, the specials, and is passed on as it is; an id of 0 means
    // there is none and becomes an empty optional.
    const std::int64_t number = rows::number(row, "season_number");
    const std::int64_t id = id_of(row);
    auto repo = m_repo;
    run_busy_task(
        QStringLiteral("Apro stagione..."),
        [repo, library, key, number, id] {
            auto loaded =
                repo->season_overview(library, key, number, id != 0 ? std::optional(id) : std::nullopt);
            if (!loaded.ok())
                throw std::runtime_error(loaded.error().message);
            return std::move(loaded).value();
        },
        [this, row](const Record& loaded) { show_season_data(row, loaded); },
        [this](const QString& message) {
            box(int(ui::BoxKind::warning),
                QStringLiteral("Stagione"),
                QStringLiteral("Impossibile aprire la stagione:\n") + message);
        });
}

void MediaLibraryHierarchyInspectorTab::show_season_data(const Record& row, const Record& loaded)
{
    const Record series = loaded.value("series", Record::object());
    if (series.is_object() && !series.empty()) {
        // The series may arrive wrapped, as an overview with its own "series" inside. The inner
        // object is used when it is filled, otherwise the outer one. If the result has no series
        // at all, m_current_series stays as it was.
        const Record inner = series.value("series", Record::object());
        m_current_series = inner.is_object() && !inner.empty() ? inner : series;
    }
    const Record season = loaded.value("season", Record::object());
    m_current_season = season.is_object() && !season.empty() ? season : row;
    // Cleared for the moment; selecting the first row at the end sets it again when the season has
    // episodes.
    m_current_episode = Record::object();
    const Record episodes = loaded.value("episodes", Record::array());
    // Keeps the full, unfiltered list. The filter and the lookup by id both work from it, so it
    // must be replaced before the table is rendered.
    m_season_episodes.assign(episodes.begin(), episodes.end());
    season_header_text->setText(season_header_rich_text(
        m_current_series, m_current_season, loaded.value("summary", Record::object())));
    render_episode_table(m_season_episodes);
    std::string poster = mi::source_for_image(m_current_season, "poster");
    // A season without a poster shows that of its series, which is why m_current_series has to be
    // settled by now.
    if (poster.empty())
        poster = mi::source_for_image(m_current_series, "poster");
    load_image_into_label(season_poster, poster, QStringLiteral("season-header"));
    breadcrumb_season->set_items({{QStringLiteral("Librerie"), QStringLiteral("catalog")},
                                  {title_of(m_current_series), QStringLiteral("series")},
                                  {season_label(m_current_season), QStringLiteral("season")}});
    hide_right_panel();
    stack->setCurrentWidget(season_page);
    set_page_text(QStringLiteral("Pagina 3 di 4"));
    // Comes last on purpose: the selection signal reads m_season_episodes and m_current_series,
    // then sets the current episode and fills the side inspector. An empty season has no row to
    // select.
    if (episode_table->rowCount() > 0)
        episode_table->selectRow(0);
}

void MediaLibraryHierarchyInspectorTab::render_episode_table(const Records& episodes)
{
    // Dropping all rows also deletes their items and cell widgets, so the thumbnails of the
    // previous rendering are gone from here on.
    episode_table->setRowCount(0);
    const int generation = new_image_generation();
    std::vector<std::pair<QString, QString>> sources;
    for (const auto& episode : episodes) {
        const int r = episode_table->rowCount();
        episode_table->insertRow(r);
        const std::int64_t id = id_of(episode);
        // One text per column, in header order. Column 1 is blank because a widget with thumbnail,
        // title and code covers it, but it still gets an item.
        const QStringList texts{rows::two_digits(rows::number(episode, "episode_number")),
                                QString(),
                                text_or(episode, "display_runtime"),
                                text_or(episode, "release_date"),
                                episode_state_text(episode),
                                text_or(episode, "display_quality") + QLatin1Char('\n') +
                                    text_or(episode, "display_codec"),
                                QStringLiteral("Play / Ispeziona")};
        for (int c = 0; c < texts.size(); ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            // Every cell of the row carries the episode id, so any selected item is enough to find
            // the episode.
            item->setData(Qt::UserRole, QVariant::fromValue<qint64>(id));
            episode_table->setItem(r, c, item);
        }
        // The success colour needs both flags; a single warning among the three status lines gives
        // the whole cell the warning colour.
        const bool ok = rows::flag(episode, "metadata_ok") && rows::flag(episode, "file_ok");
        // Has to follow the loop above, because item(r, 4) exists only once it has been set there.
        ui::set_item_theme_colors(episode_table->item(r, 4), ok ? "success_text" : "warning_text");
        episode_table->setRowHeight(r, px(78, 66));

        auto* cell = new QWidget;
        cell->setObjectName(QStringLiteral("tableCellWidget"));
        auto* cell_row = new QHBoxLayout(cell);
        cell_row->setContentsMargins(px(4), px(2), px(4), px(2));
        auto* thumb = new CroppedImageLabel(16.0 / 9.0);
        thumb->setFixedSize(px(68, 58), px(40, 34));
        cell_row->addWidget(thumb);
        auto* texts_col = new QVBoxLayout;
        texts_col->addWidget(named(title_of(episode), "tableTitle"));
        texts_col->addWidget(named(episode_code(episode), "muted"));
        cell_row->addLayout(texts_col, 1);
        episode_table->setCellWidget(r, 1, cell);
        // Built from the id and not the row number, so it names the same episode wherever the
        // filter puts it: id 57 gives "episode-table-57".
        const QString token = QStringLiteral("episode-table-%1").arg(id);
        m_image_labels.insert(token, thumb);
        sources.emplace_back(token, q(mi::source_for_image(episode, "thumb")));
    }
    // Started once for all rows, after every thumbnail label has been registered.
    start_image_load(std::move(sources), generation);
}

void MediaLibraryHierarchyInspectorTab::apply_episode_filter()
{
    const QString text = episode_search->text();
    Records shown;
    // Filters the stored season list and not the rows on show, so shortening the search text
    // brings episodes back.
    for (const auto& episode : m_season_episodes)
        if (episode_matches_filter(episode, text))
            shown.push_back(episode);
    render_episode_table(shown);
}

Record MediaLibraryHierarchyInspectorTab::episode_row_from_table() const
{
    const auto selected = episode_table->selectedItems();
    if (selected.isEmpty())
        return Record::object();
    // The id links the row to m_season_episodes. No selection, or an id that is no longer in the
    // list, gives an empty object, which the caller treats as "nothing selected".
    const qint64 id = selected.front()->data(Qt::UserRole).toLongLong();
    for (const auto& episode : m_season_episodes)
        if (id_of(episode) == id)
            return episode;
    return Record::object();
}

void MediaLibraryHierarchyInspectorTab::on_episode_selection_changed()
{
    const Record row = episode_row_from_table();
    // With nothing selected, the last episode stays both in m_current_episode and in the side
    // inspector.
    if (row.empty())
        return;
    m_current_episode = row;
    episode_inspector->set_episode(row, m_current_series);
    load_image_into_label(episode_inspector->thumb,
                          mi::source_for_image(row, "thumb"),
                          QStringLiteral("episode-inspector-%1").arg(id_of(row)));
}

void MediaLibraryHierarchyInspectorTab::open_episode_from_table(int row)
{
    // The id is read from the item because table rows and m_season_episodes stop lining up once a
    // filter is active: if only the fifth episode matches, it sits in row 0 but at index 4 of the
    // list. A row without an item is ignored.
    if (auto* item = episode_table->item(row, 0))
        open_episode_by_id(item->data(Qt::UserRole).toLongLong());
}

void MediaLibraryHierarchyInspectorTab::open_current_episode_detail()
{
    // Does nothing after a series has just been opened, since that clears the current episode.
    if (!m_current_episode.empty())
        open_episode_by_id(id_of(m_current_episode));
}

// ---- episode

void MediaLibraryHierarchyInspectorTab::open_episode_by_id(std::int64_t item_id)
{
    set_library_sidebar_visible(true);
    // Without an id there is nothing to query, and the call ends without a message.
    if (item_id == 0)
        return;
    auto repo = m_repo;
    // The id is all the query needs; series and season come back with the context, so an episode
    // can be opened without passing through its season page.
    run_busy_task(
        QStringLiteral("Apro episodio..."),
        [repo, item_id] {
            auto loaded = repo->episode_context(item_id);
            if (!loaded.ok())
                throw std::runtime_error(loaded.error().message);
            return std::move(loaded).value();
        },
        [this](const Record& loaded) { show_episode_data(loaded); },
        [this](const QString& message) {
            box(int(ui::BoxKind::warning),
                QStringLiteral("Episodio"),
                QStringLiteral("Impossibile aprire l'episodio:\n") + message);
        });
}

void MediaLibraryHierarchyInspectorTab::show_episode_data(const Record& loaded)
{
    // An empty result leaves the visible page and the current members untouched.
    if (!loaded.is_object() || loaded.empty())
        return;
    m_episode_context = loaded;
    m_current_episode = loaded.value("episode", Record::object());
    // Series and season are replaced only when the context brings them, so the breadcrumb can
    // still name the ones opened before.
    const Record series = loaded.value("series", Record::object());
    if (series.is_object() && !series.empty())
        m_current_series = series;
    const Record season = loaded.value("season", Record::object());
    if (season.is_object() && !season.empty())
        m_current_season = season;
    // Reads m_current_episode and m_current_series, not just its argument, so the members above
    // must be assigned first.
    render_episode_detail(loaded);
    breadcrumb_episode->set_items({{QStringLiteral("Librerie"), QStringLiteral("catalog")},
                                   {title_of(m_current_series), QStringLiteral("series")},
                                   {season_label(m_current_season), QStringLiteral("season")},
                                   {episode_code(m_current_episode), QStringLiteral("episode")}});
    hide_right_panel();
    stack->setCurrentWidget(episode_page);
    set_page_text(QStringLiteral("Pagina 4 di 4"));
}

void MediaLibraryHierarchyInspectorTab::render_episode_detail(const Record& loaded)
{
    // A reference to the member, not a copy: nothing called during this function may replace
    // m_current_episode, or the rest would show another episode.
    const Record& episode = m_current_episode;
    episode_badge->setText(episode_code(episode));
    if (rows::flag(episode, "metadata_ok")) {
        episode_state_badge->setText(QStringLiteral("Metadata OK"));
        episode_state_badge->set_state(QStringLiteral("ok"));
    } else {
        episode_state_badge->setText(QStringLiteral("Metadata warning"));
        episode_state_badge->set_state(QStringLiteral("warning"));
    }
    deep_episode_title->setText(episode_card_title(episode, m_current_series));
    metadata_editor->set_row(episode);
    // The images come from the episode record itself, while matches, activity and tracks come from
    // the surrounding context.
    const Record images = mi::list_from_json(rows::field(episode, "images"));
    artwork_panel->set_images(Records(images.begin(), images.end()));
    const Record matches = loaded.value("matches", Record::array());
    matching_panel->set_matches(episode, Records(matches.begin(), matches.end()));
    const Record activity = loaded.value("activity", Record::array());
    activity_panel->set_activity(Records(activity.begin(), activity.end()));
    const Record audio = loaded.value("audio_tracks", Record::array());
    const Record subs = loaded.value("subtitles", Record::array());
    fill_vertical_box(files_box, file_lines(episode));
    fill_vertical_box(audio_box, audio_lines(Records(audio.begin(), audio.end())));
    fill_vertical_box(subs_box, subtitle_lines(Records(subs.begin(), subs.end())));
    fill_vertical_box(tech_box, technical_lines(loaded.value("technical", Record::object())));
    const std::int64_t id = id_of(episode);
    // Kept without a fallback for the artwork panel, where a missing thumbnail should remain
    // visible as missing. Only the large picture on the left card falls back on the poster.
    std::string thumb = mi::source_for_image(episode, "thumb");
    load_image_into_label(deep_episode_thumb,
                          thumb.empty() ? mi::source_for_image(episode, "poster") : thumb,
                          QStringLiteral("episode-deep-%1").arg(id));
    // The three pictures of an episode use different token prefixes, so episode 7 has
    // "episode-thumb-7" and "episode-backdrop-7" side by side without one replacing the other.
    load_image_into_label(artwork_panel->thumb, thumb, QStringLiteral("episode-thumb-%1").arg(id));
    load_image_into_label(artwork_panel->backdrop,
                          mi::source_for_image(episode, "backdrop"),
                          QStringLiteral("episode-backdrop-%1").arg(id));
}

void MediaLibraryHierarchyInspectorTab::fill_vertical_box(QVBoxLayout* layout, const QStringList& lines)
{
    // Also removes the button of the previous filling, which is why it is created again below the
    // new lines each time.
    clear_later(layout);
    for (const QString& line : lines) {
        auto* label = named(line, "lineItem");
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    auto* add = new QPushButton(QStringLiteral("Aggiungi"));
    add->setFlat(true);
    add->setCursor(Qt::PointingHandCursor);
    layout->addWidget(add);
}

// ---- items without a page

void MediaLibraryHierarchyInspectorTab::open_generic_item(const Record& row)
{
    const std::int64_t id = id_of(row);
    // Shared by three outcomes: no id, detail loaded and load failed. It captures only the tab
    // pointer, so the callbacks can keep their own copy after this function returns.
    const auto show = [this](const Record& shown) {
        m_selected_row = shown;
        detail_inspector->set_row(shown);
        set_page_text(QStringLiteral("Dettaglio nel pannello laterale"));
    };
    // A row without an id cannot be looked up, so it is shown as it is and no task is started.
    if (id == 0) {
        show(row);
        return;
    }
    auto repo = m_repo;
    // The detail is read off the GUI thread; the row stands in when the item is gone.
    run_busy_task(
        QStringLiteral("Carico dettaglio..."),
        [repo, id] {
            auto detail = repo->item_detail(id);
            // The exception leads to the failure callback, which shows the row already at hand and
            // opens no warning box, unlike the series, season and episode openers.
            if (!detail.ok())
                throw std::runtime_error(detail.error().message);
            return std::move(detail).value();
        },
        [show, row](const Record& detail) { show(detail.is_object() && !detail.empty() ? detail : row); },
        [show, row](const QString&) { show(row); });
}

void MediaLibraryHierarchyInspectorTab::open_selected_series()
{
    // Does nothing for any other type, since only series rows have a page of their own to open
    // from here.
    if (rows::text(m_selected_row, "type") == "series")
        open_series(m_selected_row);
}

void MediaLibraryHierarchyInspectorTab::open_selected_episodes()
{
    // Episodes are reached through the series page and its season cards, so this opens the same
    // page.
    open_selected_series();
}

} // namespace qv::pages::inspector
