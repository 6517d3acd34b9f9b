/*
 * Turns inspector records into the texts and widgets of the library sidebar and of the item,
 * series and episode panels. Pure functions first map a Record to strings or key/value rows, with
 * fallbacks such as "-", and the widgets place the results in labels, grids and a text box. Data
 * comes in through the set_ methods and user actions go out as signals, so no widget here loads or
 * saves anything itself. The sidebar also remembers a signature of its last list to avoid needless
 * rebuilds. Code that builds or clears widgets has to run on the GUI thread.
 */
#include "pages/inspector/widgets/panels.h"

#include <charconv>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/row_text.h"
#include "ui/icon_helpers.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using rows::q;
using ui::px;

// The label has no parent yet; it gets one once its layout belongs to a widget. The object name is
// what style sheet selectors of the form #name match, so renaming one can change the look without
// any error.
QLabel* named_label(const QString& text, const char* name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QString ok_or(bool ok, const char* otherwise)
{
    return ok ? QStringLiteral("OK") : QString::fromUtf8(otherwise);
}

// A parsed metadata_extra that is not an object is replaced by an empty one, so callers can look
// up keys without testing the type first.
Record extra_of(const Record& row)
{
    const Record extra = mi::safe_json(rows::field(row, "metadata_extra"));
    return extra.is_object() ? extra : Record::object();
}

// Counts the entries of the first key that holds a non-empty array; the two keys are never added
// up. With subtitles as [] and three subtitle_tracks the result is "3"; with neither filled it is
// "-", not "0".
QString subtitles_text(const Record& extra)
{
    for (const char* key : {"subtitles", "subtitle_tracks"}) {
        const auto& list = rows::field(extra, key);
        if (list.is_array() && !list.empty())
            return QString::number(list.size());
    }
    return QStringLiteral("-");
}

// Entries whose compact text is empty are dropped before joining, so no stray comma appears:
// Drama, an empty text and Crime give "Drama, Crime". Anything other than an array gives an empty
// string, which hero_meta turns into "-".
QString joined_texts(const Record& list)
{
    QStringList parts;
    if (list.is_array())
        for (const auto& entry : list) {
            const auto part = mi::compact(entry, "");
            if (!part.empty())
                parts << q(part);
        }
    return parts.join(QStringLiteral(", "));
}

// Returns the same button so that the call can be nested inside addWidget. The receiver is the
// connection's context object: when it is destroyed the connection goes too, so a lambda that
// captures it can't run afterwards.
QPushButton* wire(QPushButton* made, QObject* receiver, std::function<void()> fn)
{
    QObject::connect(made, &QPushButton::clicked, receiver, std::move(fn));
    return made;
}

/// The panel frame: object name, width bounds, margins 18 and 16 and its column.
QVBoxLayout* panel_column(QFrame* frame, const char* name, int width_min, int width_max, int spacing)
{
    frame->setObjectName(QString::fromLatin1(name));
    frame->setMinimumWidth(width_min);
    frame->setMaximumWidth(width_max);
    // Passing the frame to the constructor installs the layout on it. A QWidget holds only one
    // layout, so this helper can run once per frame.
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(px(18), px(16), px(18), px(16));
    column->setSpacing(px(spacing));
    return column;
}

// Reads the shown rows back from the labels in columns 0 and 1. Rows without a label in both are
// skipped, which matters because QGridLayout does not lower rowCount() when items are taken out: a
// grid refilled with fewer rows keeps empty positions at its end.
std::vector<KeyValue> grid_pairs(const QGridLayout* grid)
{
    std::vector<KeyValue> out;
    for (int r = 0; r < grid->rowCount(); ++r) {
        auto* key_item = grid->itemAtPosition(r, 0);
        auto* value_item = grid->itemAtPosition(r, 1);
        auto* key = key_item != nullptr ? qobject_cast<QLabel*>(key_item->widget()) : nullptr;
        auto* value = value_item != nullptr ? qobject_cast<QLabel*>(value_item->widget()) : nullptr;
        if (key != nullptr && value != nullptr)
            out.emplace_back(key->text(), value->text());
    }
    return out;
}

} // namespace

// Empties a layout but keeps the layout object itself, so the panels can refill it. Widgets are
// deleted at once rather than through deleteLater, so don't call this from a signal handler of a
// widget held in the layout.
void clear_layout(QLayout* layout)
{
    if (layout == nullptr)
        return;
    // takeAt detaches the item and hands its ownership to this loop. Index 0 is right each time
    // because the remaining items move up, and null ends the loop.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        else if (QLayout* nested = item->layout())
            clear_layout(nested);
        // For a nested layout the item is the layout itself, so this frees it after the recursion
        // has emptied it. A spacer has neither widget nor layout and is simply deleted here.
        delete item;
    }
}

// ---- pure rules

std::vector<LibraryKey> library_signature(const Records& libraries)
{
    // These fields feed the comparison in set_libraries that decides whether the list is rebuilt,
    // so a field shown in a row but left out here would go stale on screen. The entries keep the
    // input order, which lets set_libraries use one index for both lists.
    std::vector<LibraryKey> out;
    out.reserve(libraries.size());
    for (const auto& library : libraries)
        out.push_back({rows::number(library, "id"),
                       rows::text(library, "name"),
                       rows::text(library, "type"),
                       rows::number(library, "item_count"),
                       rows::text(library, "root_path")});
    return out;
}

QString library_row_text(const Record& library)
{
    return q(rows::text(library, "name")) + QStringLiteral("    ") +
           q(mi::fmt_int(rows::number(library, "item_count")));
}

// Both movie and video read "Film", an empty type reads "Media", and an unlisted type is shown as
// its own text passed through capitalize_words.
QString detail_type_label(std::string_view type)
{
    if (type == "series")
        return QStringLiteral("Serie TV");
    if (type == "movie" || type == "video")
        return QStringLiteral("Film");
    if (type == "season")
        return QStringLiteral("Stagione");
    if (type == "episode")
        return QStringLiteral("Episodio");
    if (type == "album")
        return QStringLiteral("Album");
    if (type == "music")
        return QStringLiteral("Musica");
    if (type.empty())
        return QStringLiteral("Media");
    // A string_view need not end in a null character, so the length is passed along with the
    // pointer.
    return rows::capitalize_words(QString::fromUtf8(type.data(), static_cast<int>(type.size())));
}

// Takes 18 off for each of the four flags that is not set, so the result runs from 100 down to 28
// and can't reach zero. A row with metadata and file in order but neither poster nor backdrop
// scores 100 - 36 = 64.
int health_percent(const Record& row)
{
    int health = 100;
    for (const char* key : {"metadata_ok", "file_ok", "has_poster", "has_backdrop"})
        if (!rows::flag(row, key))
            health -= 18;
    return health;
}

// The order of the entries is the order of the rows on screen. The values come from the row
// itself, except original language and subtitles, which come from the extra data. Artwork is
// "Completo" only when poster and backdrop are both present.
std::vector<KeyValue> detail_grid(const Record& row)
{
    const Record extra = extra_of(row);
    const QString type = detail_type_label(rows::text(row, "type"));
    const bool artwork = rows::flag(row, "has_poster") && rows::flag(row, "has_backdrop");
    return {
        {QStringLiteral("Tipo"), type},
        {QStringLiteral("Stato metadata"), ok_or(rows::flag(row, "metadata_ok"), "Manca")},
        {QStringLiteral("ID TMDB"), q(rows::text(row, "metadata_provider_id", "-"))},
        {QStringLiteral("Stato file"), ok_or(rows::flag(row, "file_ok"), "Warning")},
        {QStringLiteral("Stagioni"), q(mi::fmt_int(rows::number(row, "season_count")))},
        {QStringLiteral("Episodi"), q(mi::fmt_int(rows::number(row, "episode_count")))},
        {QStringLiteral("Durata media episodio"),
         q(mi::fmt_duration(rows::field(row, "avg_episode_duration")))},
        {QStringLiteral("Lingua originale"), q(rows::text(extra, "original_language", "-"))},
        {QStringLiteral("Qualita massima"), q(rows::text(row, "display_quality", "-"))},
        {QStringLiteral("Codec"), q(rows::text(row, "display_codec", "-"))},
        {QStringLiteral("Sottotitoli"), subtitles_text(extra)},
        {QStringLiteral("Artwork"), artwork ? QStringLiteral("Completo") : QStringLiteral("Incompleto")},
    };
}

// A rating that is absent or exactly 0 shows "-", so zero counts as not rated.
QString rating_text(const Record& value)
{
    const auto rating = mi::float_or_none(value);
    if (!rating || *rating == 0.0)
        return QStringLiteral("-");
    char buffer[64];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // number, and it ignores the locale, so the decimal sign is a point. It adds no null
    // terminator, which is why the string is built from the range up to end.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *rating);
    std::string shortest(buffer, ec == std::errc() ? end : buffer);
    // A whole number comes out without a fraction, so 8 becomes "8.0" while 7.5 stays as it is.
    // Text with an exponent is left alone, as are inf and nan, which the letters n and i catch.
    if (shortest.find_first_of(".eE") == std::string::npos &&
        shortest.find_first_of("ni") == std::string::npos)
        shortest += ".0";
    return q(shortest);
}

// Gives for example "2008  |  Serie TV  |  Drama, Crime  |  TMDB 8.5". Missing genres or a missing
// rating show "-" instead of dropping out, so the separators stay in place.
QString hero_meta(const Record& series)
{
    const QString genres = joined_texts(rows::field(series, "genres"));
    return q(rows::text(series, "display_year", "-")) + QStringLiteral("  |  Serie TV  |  ") +
           (genres.isEmpty() ? QStringLiteral("-") : genres) + QStringLiteral("  |  TMDB ") +
           rating_text(rows::field(series, "rating"));
}

// SeriesHero writes these values by position under captions fixed in its constructor, and
// set_series does not read the keys. The order has to match the captions there: swapping two
// entries here would show a value under the wrong caption with no error.
std::vector<KeyValue> hero_facts(const Record& series)
{
    const Record extra = extra_of(series);
    auto status = rows::text(extra, "status");
    // The status text from the extra data wins; only when it is empty does the metadata flag stand
    // in for it.
    if (status.empty())
        status = rows::flag(series, "metadata_ok") ? "OK" : "Warning";
    return {
        {QStringLiteral("Fornitore"), q(rows::text(series, "metadata_provider", "-"))},
        {QStringLiteral("ID TMDB"), q(rows::text(series, "metadata_provider_id", "-"))},
        {QStringLiteral("Lingua originale"), q(rows::text(extra, "original_language", "-"))},
        {QStringLiteral("Prima messa in onda"), q(rows::text(series, "release_date", "-"))},
        {QStringLiteral("Ultima messa in onda"), q(rows::text(extra, "last_air_date", "-"))},
        {QStringLiteral("Stato"), q(status)},
    };
}

// The percentages are read from the summary as they are and only get their sign here; nothing is
// computed from the counts. The order is that of the rows in SeriesStatusPanel.
std::vector<KeyValue> summary_rows(const Record& summary)
{
    const auto n = [&](const char* key) {
        return QString::number(rows::number(summary, key));
    };
    return {
        {QStringLiteral("Stagioni"), n("season_total")},
        {QStringLiteral("Episodi totali"), n("episode_total")},
        {QStringLiteral("Episodi con metadata"), n("metadata_count")},
        {QStringLiteral("Episodi senza metadata"), n("missing_metadata")},
        {QStringLiteral("File totali"), n("file_total")},
        {QStringLiteral("File con errori"), n("file_errors")},
        {QStringLiteral("Poster"), ok_or(rows::flag(summary, "poster_ok"), "Manca")},
        {QStringLiteral("Backdrop"), ok_or(rows::flag(summary, "backdrop_ok"), "Manca")},
        {QStringLiteral("Thumb episodi"), n("thumb_percent") + QLatin1Char('%')},
        {QStringLiteral("Metadata"), n("metadata_percent") + QLatin1Char('%')},
    };
}

// Without a series the title part reads "Senza titolo", so the season and episode numbers are
// still shown.
QString episode_subtitle(const Record& episode, const std::optional<Record>& series)
{
    const QString series_title = q(series ? mi::title(*series) : std::string("Senza titolo"));
    return series_title + QStringLiteral(" - S") + rows::two_digits(rows::number(episode, "season_number")) +
           QLatin1Char('E') + rows::two_digits(rows::number(episode, "episode_number"));
}

QString episode_details(const Record& episode)
{
    // The extension is preferred, then the MIME type, then "-".
    auto format = rows::text(episode, "ext");
    if (format.empty())
        format = rows::text(episode, "mime_type", "-");
    // One string per line; the empty ones become the blank lines between sections. The thumb line
    // is decided by has_backdrop, the same flag that health_percent and detail_grid read.
    const QStringList lines{
        QStringLiteral("Sinossi"),
        q(rows::text(episode, "metadata_overview", "Nessuna sinossi disponibile.")),
        QString(),
        QStringLiteral("Corrispondenza TMDB"),
        q(rows::text(episode, "metadata_provider_id", "-")),
        QString(),
        QStringLiteral("Percorso file"),
        q(rows::text(episode, "path", "-")),
        QString(),
        QStringLiteral("Formato: ") + q(format),
        QStringLiteral("Dimensione: ") + q(mi::fmt_size(rows::field(episode, "size"))),
        QStringLiteral("Durata: ") + q(rows::text(episode, "display_runtime", "-")),
        QStringLiteral("Qualita: ") + q(rows::text(episode, "display_quality", "-")),
        QStringLiteral("Codec: ") + q(rows::text(episode, "display_codec", "-")),
        QString(),
        QStringLiteral("Stato metadata: ") + ok_or(rows::flag(episode, "metadata_ok"), "Manca"),
        QStringLiteral("Stato file: ") + ok_or(rows::flag(episode, "file_ok"), "Warning"),
        QStringLiteral("Thumb: ") +
            (rows::flag(episode, "has_backdrop") ? QStringLiteral("Presente") : QStringLiteral("Manca")),
    };
    return lines.join(QLatin1Char('\n'));
}

// ---- SidebarLibraries

namespace {

// The label is what the user sees, while the value is stored as item data and is what filters()
// sends on, so rewording a label has no effect on filtering but changing a value does. The "all"
// entry has to come first, because reset_filters goes back to index 0.
QComboBox* filter_combo(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    auto* combo = new QComboBox;
    for (const auto& [label, value] : entries)
        combo->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
    return combo;
}

QHBoxLayout* header_row(const QString& title, QPushButton* action)
{
    auto* row = new QHBoxLayout;
    row->addWidget(named_label(title, "sectionTitle"));
    row->addStretch(1);
    row->addWidget(action);
    return row;
}

} // namespace

SidebarLibraries::SidebarLibraries(QWidget* parent)
    : QWidget(parent)
    , m_list(new QListWidget)
    , m_type(filter_combo({{"Tutti", "all"}, {"Serie TV", "series"}, {"Film", "movie"}, {"Musica", "music"}}))
    , m_metadata(filter_combo({{"Tutti", "all"}, {"OK", "ok"}, {"Mancanti", "missing"}}))
    , m_file(filter_combo({{"Tutti", "all"}, {"OK", "ok"}, {"Warning", "missing"}}))
    , m_missing_tmdb(new QCheckBox(QStringLiteral("File senza associazione TMDB")))
    , m_year_from(new QLineEdit)
    , m_year_to(new QLineEdit)
    , m_add(button(QStringLiteral("Aggiungi")))
    , m_reset(new QPushButton(QStringLiteral("Azzera")))
{
    setObjectName(QStringLiteral("sidebar"));
    // A plain QWidget subclass does not paint a style sheet background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumWidth(px(238, 218));
    setMaximumWidth(px(280, 248));
    // The inspector keeps no outer scroll: on a short window the filters scroll here rather than being
    // squeezed over each other.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebarScroll"));
    // Without this the content would keep its own size instead of following that of the scroll
    // area.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area and its content would otherwise paint their own background over the
    // sidebar's. The selectors depend on the two object names set here.
    scroll->setStyleSheet(QStringLiteral("QScrollArea#sidebarScroll, QWidget#sidebarContent { background: "
                                         "transparent; }"));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("sidebarContent"));
    scroll->setWidget(content);
    outer->addWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(px(14), px(12), px(14), px(12));
    column->setSpacing(px(10));

    m_add->setProperty("qv_no_text_fit", true);
    m_add->setMinimumWidth(px(86, 78));
    connect(m_add, &QPushButton::clicked, this, &SidebarLibraries::add_requested);
    column->addLayout(header_row(QStringLiteral("Librerie"), m_add));

    m_list->setObjectName(QStringLiteral("libraryList"));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setTextElideMode(Qt::ElideRight);
    // Five times the text height, measured with the font the list has at this moment.
    m_list->setMinimumHeight(m_list->fontMetrics().height() * 5);
    // The row is -1 when nothing is current; item() then returns null and no id is sent. During a
    // rebuild set_libraries blocks this signal and emits library_selected itself.
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        if (auto* item = m_list->item(row))
            Q_EMIT library_selected(item->data(Qt::UserRole).toLongLong());
    });
    column->addWidget(m_list, 1);

    m_reset->setFlat(true);
    m_reset->setCursor(Qt::PointingHandCursor);
    m_reset->setProperty("qv_no_text_fit", true);
    m_reset->setMinimumWidth(px(72, 64));
    connect(m_reset, &QPushButton::clicked, this, &SidebarLibraries::reset_filters);
    column->addLayout(header_row(QStringLiteral("Filtri"), m_reset));

    // The combos are already filled when they are connected here, so the automatic choice of their
    // first entry does not emit filters_changed during construction.
    for (const auto& [caption, combo] : {std::pair{"Tipo", m_type},
                                         std::pair{"Stato metadata", m_metadata},
                                         std::pair{"Stato file", m_file}}) {
        column->addWidget(new QLabel(QString::fromUtf8(caption)));
        column->addWidget(combo);
        connect(
            combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &SidebarLibraries::filters_changed);
    }
    column->addWidget(m_missing_tmdb);
    connect(m_missing_tmdb, &QCheckBox::toggled, this, &SidebarLibraries::filters_changed);

    column->addWidget(new QLabel(QStringLiteral("Anno")));
    auto* years = new QHBoxLayout;
    m_year_from->setPlaceholderText(QStringLiteral("Da"));
    m_year_to->setPlaceholderText(QStringLiteral("A"));
    for (auto* edit : {m_year_from, m_year_to}) {
        years->addWidget(edit);
        // textChanged fires on every edit, so filters_changed comes with each keystroke and not
        // just when typing is finished.
        connect(edit, &QLineEdit::textChanged, this, &SidebarLibraries::filters_changed);
    }
    column->addLayout(years);
    column->addWidget(button(QStringLiteral("Filtri avanzati")));
}

// Rebuilds the list only when the libraries or the requested selection differ from those of the
// last rebuild, so a repeated call leaves the list as it is. With no current given, the id of the
// selected row is compared instead, and 0 stands for no selection.
void SidebarLibraries::set_libraries(const Records& libraries, std::optional<std::int64_t> current)
{
    auto signature = library_signature(libraries);
    const std::int64_t requested = current ? *current : selected_library_id().value_or(0);
    if (signature == m_signature && requested == m_current_id)
        return;
    {
        // Clearing the list and choosing the current item would fire currentRowChanged and send
        // passing ids to listeners. The block ends with this inner scope.
        const QSignalBlocker blocker(m_list);
        m_list->clear();
        const QIcon folder = ui::make_icon("folder");
        for (std::size_t i = 0; i < libraries.size(); ++i) {
            // Passing the list to the constructor both appends the item and gives the list
            // ownership of it.
            auto* item = new QListWidgetItem(library_row_text(libraries[i]), m_list);
            item->setData(Qt::UserRole, QVariant::fromValue<qint64>(signature[i].id));
            item->setToolTip(q(signature[i].root_path));
            if (!folder.isNull())
                item->setIcon(folder);
            if (current && signature[i].id == *current)
                m_list->setCurrentItem(item);
        }
        // Covers a current that is absent or not among the libraries, so a non-empty list always
        // ends up with a selection. With libraries 3 and 7 and a current of 9, library 3 is
        // selected.
        if (m_list->currentRow() < 0 && m_list->count() > 0)
            m_list->setCurrentRow(0);
    }
    // Both remembered values are stored before the signal goes out: if a listener answers by
    // calling set_libraries with the same list and the emitted id, the early return stops a second
    // rebuild. The stored id is the one really selected, which may not be the one requested.
    m_current_id = selected_library_id().value_or(0);
    m_signature = std::move(signature);
    // Emitted by hand because the list's own signal was blocked during the rebuild. An empty list
    // has no id, so nothing is sent then.
    if (const auto id = selected_library_id())
        Q_EMIT library_selected(*id);
}

std::optional<std::int64_t> SidebarLibraries::selected_library_id() const
{
    const auto* item = m_list->currentItem();
    if (item == nullptr)
        return std::nullopt;
    return item->data(Qt::UserRole).toLongLong();
}

// The values are all strings: the combos give their stored data, not their labels, the checkbox
// gives "1" or an empty text, and the years are the trimmed text of their fields rather than
// numbers. Untouched filters give "all" three times and three empty texts.
Record SidebarLibraries::filters() const
{
    const auto value = [](const QComboBox* combo) {
        return combo->currentData().toString().toStdString();
    };
    return Record{
        {"type_filter", value(m_type)},
        {"metadata_filter", value(m_metadata)},
        {"file_filter", value(m_file)},
        {"missing_tmdb", m_missing_tmdb->isChecked() ? "1" : ""},
        {"year_from", m_year_from->text().trimmed().toStdString()},
        {"year_to", m_year_to->text().trimmed().toStdString()},
    };
}

// Each control that really changes already emits filters_changed through its own connection, so
// listeners may hear it several times while only part of the filters is reset. The closing
// emission comes when all are back, and also when nothing had to change.
void SidebarLibraries::reset_filters()
{
    for (auto* combo : {m_type, m_metadata, m_file})
        combo->setCurrentIndex(0);
    m_missing_tmdb->setChecked(false);
    m_year_from->clear();
    m_year_to->clear();
    Q_EMIT filters_changed();
}

// ---- DetailInspector

DetailInspector::DetailInspector(QWidget* parent)
    : QFrame(parent)
    , poster(new CroppedImageLabel(2.0 / 3.0))
    , m_row(Record::object())
    , m_title(named_label(QStringLiteral("Seleziona un elemento"), "inspectorTitle"))
    , m_original(named_label(QString(), "muted"))
    , m_badges(new QHBoxLayout)
    , m_path(named_label(QString(), "pathText"))
    , m_grid(new QGridLayout)
    , m_health(named_label(QString(), "healthBar"))
{
    auto* column = panel_column(this, "rightPanel", px(350, 310), px(410, 360), 12);
    column->addWidget(named_label(QStringLiteral("Dettaglio elemento"), "sectionTitle"));
    auto* top = new QHBoxLayout;
    poster->setFixedSize(px(128, 108), px(176, 150));
    top->addWidget(poster, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    m_title->setWordWrap(true);
    titles->addWidget(m_title);
    titles->addWidget(m_original);
    m_badges->setSpacing(px(4));
    titles->addLayout(m_badges);
    titles->addStretch(1);
    top->addLayout(titles, 1);
    column->addLayout(top);
    m_path->setWordWrap(true);
    column->addWidget(m_path);
    m_grid->setHorizontalSpacing(px(10));
    m_grid->setVerticalSpacing(px(6));
    column->addLayout(m_grid);
    column->addWidget(m_health);
    column->addWidget(new QLabel(QStringLiteral("Azioni rapide")));
    auto* actions = new QGridLayout;
    actions->setSpacing(px(8));
    actions->addWidget(wire(button(QStringLiteral("Apri dettaglio"), "search"),
                            this,
                            [this] { Q_EMIT open_detail_requested(); }),
                       0,
                       0);
    actions->addWidget(
        wire(button(QStringLiteral("Stagioni"), "folder"), this, [this] { Q_EMIT seasons_requested(); }),
        0,
        1);
    actions->addWidget(
        wire(button(QStringLiteral("Episodi"), "start"), this, [this] { Q_EMIT episodes_requested(); }),
        1,
        0);
    actions->addWidget(
        wire(button(QStringLiteral("Metadata"), "edit"), this, [this] { Q_EMIT edit_requested(); }), 1, 1);
    column->addLayout(actions);
    column->addStretch(1);
}

// An empty row, or one that is not an object, shows the placeholder. Badges and grid labels are
// built anew on each call, so pointers obtained from badges() are valid only until the next one.
void DetailInspector::set_row(const Record& row)
{
    m_row = row.is_object() ? row : Record::object();
    // Both layouts are cleared before the empty check, so the placeholder keeps no badges or rows
    // of the previous element.
    clear_layout(m_badges);
    clear_layout(m_grid);
    if (m_row.empty()) {
        m_title->setText(QStringLiteral("Seleziona un elemento"));
        m_original->clear();
        m_path->clear();
        m_health->clear();
        return;
    }
    m_title->setText(q(rows::display_title(m_row)));
    m_original->setText(q(rows::text(m_row, "display_original_title")));
    const QString type = detail_type_label(rows::text(m_row, "type"));
    m_badges->addWidget(new StatusBadge(type, QStringLiteral("info")));
    if (rows::flag(m_row, "metadata_ok"))
        m_badges->addWidget(new StatusBadge(QStringLiteral("Metadata OK"), QStringLiteral("ok")));
    else
        m_badges->addWidget(new StatusBadge(QStringLiteral("Metadata mancante"), QStringLiteral("warning")));
    // Keeps the badges to the left. clear_layout removes this stretch together with them, so it
    // has to be added again on each call.
    m_badges->addStretch(1);
    // The element's own path comes first, then root_path, then "-".
    auto where = rows::text(m_row, "path");
    if (where.empty())
        where = rows::text(m_row, "root_path", "-");
    m_path->setText(QStringLiteral("Percorso\n") + q(where));
    // Counting from 0 again reuses the grid positions that clear_layout has just emptied.
    int r = 0;
    for (const auto& [key, value] : detail_grid(m_row)) {
        auto* value_label = named_label(value, "value");
        value_label->setWordWrap(true);
        m_grid->addWidget(named_label(key, "muted"), r, 0);
        m_grid->addWidget(value_label, r, 1);
        ++r;
    }
    m_health->setText(QStringLiteral("Salute metadata ") + QString::number(health_percent(m_row)) +
                      QLatin1Char('%'));
}

// The closing stretch is an item without a widget; casting its null pointer gives null, so it is
// left out of the result.
std::vector<StatusBadge*> DetailInspector::badges() const
{
    std::vector<StatusBadge*> out;
    for (int i = 0; i < m_badges->count(); ++i)
        if (auto* badge = qobject_cast<StatusBadge*>(m_badges->itemAt(i)->widget()))
            out.push_back(badge);
    return out;
}

std::vector<KeyValue> DetailInspector::grid_rows() const
{
    return grid_pairs(m_grid);
}

// ---- SeriesHero

SeriesHero::SeriesHero(QWidget* parent)
    : QFrame(parent)
    , poster(new CroppedImageLabel(2.0 / 3.0))
    , actions_btn(button(QStringLiteral("Azioni rapide"), {}, true))
    , m_title(named_label(QStringLiteral("Dettaglio serie"), "heroTitle"))
    , m_meta(named_label(QString(), "heroMeta"))
    , m_overview(named_label(QString(), "heroOverview"))
{
    setObjectName(QStringLiteral("seriesHero"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(px(18), px(16), px(18), px(16));
    row->setSpacing(px(18));
    poster->setFixedSize(px(162, 138), px(230, 198));
    row->addWidget(poster, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->addWidget(m_title);
    m_meta->setWordWrap(true);
    m_overview->setWordWrap(true);
    column->addWidget(m_meta);
    column->addWidget(m_overview);
    auto* facts = new QGridLayout;
    facts->setSpacing(px(16));
    int c = 0;
    // The captions are set once and never change; only the value labels are kept, in m_facts, in
    // the order of this list.
    for (const char* key : {"Fornitore",
                            "ID TMDB",
                            "Lingua originale",
                            "Prima messa in onda",
                            "Ultima messa in onda",
                            "Stato"}) {
        auto* value = named_label(QStringLiteral("-"), "heroFactValue");
        facts->addWidget(named_label(QString::fromUtf8(key), "heroFactKey"), 0, c);
        facts->addWidget(value, 1, c);
        m_facts.push_back(value);
        ++c;
    }
    column->addLayout(facts);
    column->addStretch(1);
    row->addLayout(column, 1);
    // Fixed in both directions, the button keeps its size hint and the text column takes the
    // remaining width.
    actions_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(actions_btn, 0, Qt::AlignTop);
}

void SeriesHero::set_series(const Record& series)
{
    m_title->setText(q(media::inspector::title(series)));
    m_meta->setText(hero_meta(series));
    m_overview->setText(q(rows::text(series, "metadata_overview", "Nessuna sinossi disponibile.")));
    const auto facts = hero_facts(series);
    // Stopping at the shorter list means that a difference in length leaves some labels unchanged
    // instead of reading past an end.
    for (std::size_t i = 0; i < facts.size() && i < m_facts.size(); ++i)
        m_facts[i]->setText(facts[i].second);
}

// ---- SeriesStatusPanel

SeriesStatusPanel::SeriesStatusPanel(QWidget* parent)
    : QFrame(parent)
    , m_state(named_label(QStringLiteral("Serie OK"), "bigOk"))
    , m_grid(new QGridLayout)
{
    auto* column = panel_column(this, "rightPanel", px(330, 300), px(390, 350), 12);
    column->addWidget(named_label(QStringLiteral("Stato serie"), "sectionTitle"));
    column->addWidget(m_state);
    column->addLayout(m_grid);
    column->addWidget(new QLabel(QStringLiteral("Azioni rapide")));
    auto* actions = new QGridLayout;
    actions->setSpacing(px(8));
    actions->addWidget(wire(button(QStringLiteral("Aggiorna metadata"), "refresh"),
                            this,
                            [this] { Q_EMIT edit_requested(); }),
                       0,
                       0);
    actions->addWidget(
        wire(button(QStringLiteral("Scansiona serie"), "scan"), this, [this] { Q_EMIT scan_requested(); }),
        0,
        1);
    actions->addWidget(
        wire(button(QStringLiteral("Cambia poster"), "image"), this, [this] { Q_EMIT poster_requested(); }),
        1,
        0);
    column->addLayout(actions);
    column->addStretch(1);
}

void SeriesStatusPanel::set_summary(const Record& summary)
{
    // QGridLayout accepts several widgets in one cell, so without this the new labels would lie on
    // top of the old ones.
    clear_layout(m_grid);
    // The series_ok flag alone decides this headline; the counts in the rows below have no
    // influence on it.
    m_state->setText(rows::flag(summary, "series_ok") ? QStringLiteral("Serie OK")
                                                      : QStringLiteral("Serie con warning"));
    int r = 0;
    for (const auto& [key, value] : summary_rows(summary)) {
        m_grid->addWidget(new QLabel(key), r, 0);
        m_grid->addWidget(named_label(value, "value"), r, 1);
        ++r;
    }
}

std::vector<KeyValue> SeriesStatusPanel::grid_rows() const
{
    return grid_pairs(m_grid);
}

// ---- EpisodeInspector

EpisodeInspector::EpisodeInspector(QWidget* parent)
    : QFrame(parent)
    , thumb(new CroppedImageLabel(16.0 / 9.0))
    , m_name(named_label(QStringLiteral("Seleziona episodio"), "inspectorTitle"))
    , m_subtitle(named_label(QString(), "muted"))
    , m_details(new QPlainTextEdit)
{
    auto* column = panel_column(this, "rightPanel", px(350, 310), px(410, 360), 10);
    column->addWidget(named_label(QStringLiteral("Dettaglio episodio"), "sectionTitle"));
    auto* top = new QHBoxLayout;
    thumb->setFixedSize(px(118, 104), px(68, 58));
    top->addWidget(thumb, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    m_name->setWordWrap(true);
    titles->addWidget(m_name);
    titles->addWidget(m_subtitle);
    auto* badge_row = new QHBoxLayout;
    badge_row->addWidget(new StatusBadge(QStringLiteral("OK"), QStringLiteral("ok")));
    badge_row->addStretch(1);
    titles->addLayout(badge_row);
    top->addLayout(titles, 1);
    column->addLayout(top);
    auto* view = new QComboBox;
    view->addItems({QStringLiteral("Informazioni"),
                    QStringLiteral("File"),
                    QStringLiteral("Stream"),
                    QStringLiteral("Metadata")});
    column->addWidget(view);
    m_details->setObjectName(QStringLiteral("plainPanel"));
    m_details->setReadOnly(true);
    // The stretch gives the text box the spare height, which keeps the buttons at the bottom of
    // the panel.
    column->addWidget(m_details, 1);
    column->addWidget(wire(button(QStringLiteral("Apri dettaglio episodio"), "search"), this, [this] {
        Q_EMIT open_requested();
    }));
    auto* lower = new QHBoxLayout;
    lower->addWidget(
        wire(button(QStringLiteral("Cambia thumb"), "image"), this, [this] { Q_EMIT thumb_requested(); }));
    lower->addWidget(
        wire(button(QStringLiteral("Metadata"), "edit"), this, [this] { Q_EMIT edit_requested(); }));
    column->addLayout(lower);
}

// The placeholder needs both tests: a value can be non-empty without being an object, and an
// object can have no fields. The series is optional and only supplies the title part of the
// subtitle.
void EpisodeInspector::set_episode(const Record& episode, const std::optional<Record>& series)
{
    if (!episode.is_object() || episode.empty()) {
        m_name->setText(QStringLiteral("Seleziona episodio"));
        m_subtitle->clear();
        m_details->clear();
        return;
    }
    m_name->setText(q(media::inspector::title(episode)));
    m_subtitle->setText(episode_subtitle(episode, series));
    // setPlainText shows the text literally, so a character such as < in a synopsis is not read as
    // markup, and the line breaks from episode_details are kept.
    m_details->setPlainText(episode_details(episode));
}

} // namespace qv::pages::inspector
