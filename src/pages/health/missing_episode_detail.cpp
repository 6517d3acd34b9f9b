// The chosen series of the missing-episodes page: its header, the folders TMDB sees as one series, the
// season panels with their episodes, the marks of episodes, seasons and series, and the notes.

#include <algorithm>
#include <stdexcept>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "base/logging.h"
#include "media/health/health_report_file.h"
#include "media/health/missing_episode_export.h"
#include "media/health/series_folder_duplicates.h"
#include "media/inspector/inspector_format.h"
#include "media/inspector/inspector_repository.h"
#include "pages/health/missing_episode_cards.h"
#include "pages/health/missing_episodes_page.h"
#include "pages/inspector/widgets/button_factory.h"
#include "storage/index/identifier_keys.h"
#include "storage/media/missing_episodes_store.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::health {

namespace {

namespace mi = media::inspector;
namespace mh = media::health;
using ui::px;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Gives 0 for a row that is not an object, for an absent key and for a value that int_or_none
// rejects, so callers can't tell these from a stored 0. season_panel, for one, offers its TMDB
// link for seasons above 0 only.
std::int64_t int_of(const Record& row, const char* key)
{
    return row.is_object() && row.contains(key) ? mi::int_or_none(row[key]).value_or(0) : 0;
}

// Turns strings and integers into the same text, so an id stored as 603 and one stored as "603"
// both give "603" and compare equal. Booleans, fractions, null and absent keys give an empty
// string, which callers read as no value.
std::string text_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return {};
    if (row[key].is_string())
        return row[key].get<std::string>();
    if (row[key].is_number_integer())
        return std::to_string(row[key].get<std::int64_t>());
    return {};
}

// Returns a reference, either to the array inside row or to one shared empty array, and copies
// nothing. The row must therefore outlive the result: call it on a named record, not on a
// temporary. Two calls with the same arguments name the same array, which is what lets
// season_panel take begin from one and end from the other.
const Record& list_of(const Record& row, const char* key)
{
    static const Record empty = Record::array();
    return row.is_object() && row.contains(key) && row[key].is_array() ? row[key] : empty;
}

/// `_compact_table_button`.
QPushButton* compact_table_button(const QString& text)
{
    auto* b = new QPushButton(text);
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("variant", QStringLiteral("info"));
    b->setMinimumHeight(px(28, 24));
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(text) + px(26, 22));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

// Gives one of three answers: no value when the dialog is cancelled or closed, an empty string
// when the note is to be removed, and otherwise the trimmed text. Saving an editor that holds only
// blanks gives the empty string too, the same as the clear button. The button handlers refer to
// locals, which works because exec returns only after the dialog has ended.
std::optional<QString> note_dialog(QWidget* parent, const QString& title, const QString& current)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.resize(px(560, 500), px(380, 320));
    dialog.setMinimumSize(px(500, 500), px(320, 320));
    auto* column = new QVBoxLayout(&dialog);
    auto* hint = new QLabel(
        QStringLiteral("Scrivi una nota operativa. Lascia vuoto e premi Cancella nota per rimuoverla."));
    hint->setObjectName(QStringLiteral("muted"));
    hint->setWordWrap(true);
    column->addWidget(hint);
    auto* editor = new QPlainTextEdit(current);
    editor->setPlaceholderText(
        QStringLiteral("Esempio: controllare stagione 3, titolo duplicato, manca episodio finale..."));
    column->addWidget(editor, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* save = compact_table_button(QStringLiteral("Salva"));
    auto* clear = compact_table_button(QStringLiteral("Cancella nota"));
    auto* cancel = compact_table_button(QStringLiteral("Annulla"));
    row->addWidget(save);
    row->addWidget(clear);
    row->addWidget(cancel);
    column->addLayout(row);
    std::optional<QString> result;
    QObject::connect(save, &QPushButton::clicked, &dialog, [&] {
        result = editor->toPlainText().trimmed();
        dialog.accept();
    });
    QObject::connect(clear, &QPushButton::clicked, &dialog, [&] {
        result = QString();
        dialog.accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    dialog.exec();
    return result;
}

} // namespace

// ---- selection

void MissingEpisodesPage::select_group(const Record& group)
{
    m_selected_group = group.is_object() ? group : Record::object();
    const std::string key = m_selected_group.value("key", std::string());
    // Each card's own key is compared, so the previous choice is deselected in the same pass. The
    // test for an empty key matters: without it, a cleared selection would highlight cards whose
    // group has no key.
    for (const auto& [k, card] : m_cards)
        if (card)
            card->set_selected(!key.empty() && card->group().value("key", std::string()) == key);
    if (m_selected_group.empty()) {
        detail_title->setText(QStringLiteral("Seleziona una serie"));
        detail_title->set_copy_text(QString());
        tmdb_link->hide();
        detail_meta->setText(QStringLiteral("Premi una card per vedere stagioni ed episodi mancanti."));
        detail_meta->setToolTip(QString());
        merge_panel->hide();
        // Called for an empty selection as well, because it is what removes the season panels of
        // the series shown before and refreshes the series buttons.
        render_detail(m_selected_group);
        return;
    }
    const QString title = q(mi::title_with_year(m_selected_group.value("series_title", Record()),
                                                m_selected_group.value("series_year", Record())));
    detail_title->setText(title);
    detail_title->set_copy_text(title);
    const std::string tmdb = text_of(m_selected_group, "tmdb_id");
    tmdb_link->setVisible(!tmdb.empty());
    tmdb_link->setToolTip(QStringLiteral("Apri TMDB serie ") + q(tmdb));
    detail_meta->setText(q(detail_meta_text(m_selected_group, ui::is_dark_mode())));
    detail_meta->setToolTip(q(text_of(m_selected_group, "series_note")));
    render_merge_suggestion(m_selected_group);
    render_detail(m_selected_group);
}

void MissingEpisodesPage::render_merge_suggestion(const Record& group)
{
    const Record suggestion = group.value("merge_suggestion", Record::object());
    // Folders without an id are dropped, since the merge addresses folders by id. At least two
    // must remain: three suggested folders of which one lacks an id still show the panel, while
    // two of which one lacks it hide it.
    Records folders;
    for (const auto& f : list_of(suggestion, "folders"))
        if (!text_of(f, "folder_id").empty())
            folders.push_back(f);
    // Emptied before the early return, so a series without a usable suggestion leaves no folders
    // of the earlier one for apply_folder_merge to read.
    merge_list->clear();
    if (folders.size() < 2) {
        merge_panel->hide();
        merge_name->clear();
        return;
    }
    merge_name->setText(q(text_of(suggestion, "default_folder_name")).trimmed());
    const std::string own = text_of(group, "series_key");
    for (const auto& f : folders) {
        std::string t = text_of(f, "title");
        std::string y = text_of(f, "year");
        auto* item = new QListWidgetItem(QStringLiteral("%1 (%2)  -  %3 stagioni, %4 episodi%5")
                                             .arg(t.empty() ? QStringLiteral("Senza titolo") : q(t),
                                                  y.empty() ? QStringLiteral("-") : q(y))
                                             .arg(int_of(f, "seasons"))
                                             .arg(int_of(f, "episodes"))
                                             .arg(text_of(f, "series_key") == own
                                                      ? QStringLiteral("  (cartella selezionata)")
                                                      : QString()));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        // The item carries the whole folder as JSON text, which apply_folder_merge parses back.
        // The visible line is for reading alone, so its wording can change without affecting the
        // merge.
        item->setData(Qt::UserRole, q(f.dump()));
        item->setToolTip(q(text_of(f, "path")));
        merge_list->addItem(item);
    }
    std::string tmdb = text_of(suggestion, "tmdb_id");
    merge_hint->setText(
        QStringLiteral("TMDB %1 collega queste cartelle. Se sono davvero la stessa serie, scegli il nome "
                       "finale e applica: Quiverly fondera' le cartelle nel filesystem e poi potrai "
                       "aggiornare il conteggio.")
            .arg(tmdb.empty() ? QStringLiteral("-") : q(tmdb)));
    merge_panel->show();
}

void MissingEpisodesPage::render_detail(const Record& group)
{
    while (QLayoutItem* item = season_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, deleted later: the sender of the click may be among them.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    if (group.is_object() && !group.empty()) {
        for (const auto& season : list_of(group, "seasons"))
            season_layout->addWidget(season_panel(group, season));
        season_layout->addStretch(1);
    }
    update_series_buttons();
}

// Builds one season's panel anew for every render_detail. What outlives a rebuild is the open or
// closed state, kept in the page's two sets under group key and season code: season 3 of a group
// with key "k" is "k|S03", so the same season of another series has its own state.
QFrame* MissingEpisodesPage::season_panel(const Record& group, const Record& season)
{
    const bool dark = ui::is_dark_mode();
    const auto number = int_of(season, "season_number");
    const std::string season_code = QStringLiteral("S%1").arg(number, 2, 10, QLatin1Char('0')).toStdString();
    const std::string key = text_of(group, "key") + "|" + season_code;
    // Until the user has toggled a season, each build puts it among the collapsed ones, so panels
    // start closed. Once the key is in m_touched_seasons this step is skipped and the last choice
    // stands, for instance when saving a mark rebuilds the detail.
    if (!m_touched_seasons.contains(key))
        m_collapsed_seasons.insert(key);
    const bool open = !m_collapsed_seasons.contains(key);

    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("missingSeasonPanel"));
    auto* column = new QVBoxLayout(panel);
    auto* header = new QHBoxLayout;
    auto* toggle = new QToolButton;
    toggle->setObjectName(QStringLiteral("collapseButton"));
    toggle->setCheckable(true);
    toggle->setChecked(open);
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    header->addWidget(toggle);
    auto* title = new QLabel(q(season_panel_title(season, dark)));
    title->setObjectName(QStringLiteral("missingSeasonTitle"));
    title->setTextFormat(Qt::RichText);
    title->setWordWrap(true);
    header->addWidget(title, 1);
    const std::string tmdb = text_of(group, "tmdb_id");
    if (!tmdb.empty() && number > 0) {
        auto* link = new QToolButton;
        link->setObjectName(QStringLiteral("tmdbTextLink"));
        link->setText(QStringLiteral("Consulta TMDB"));
        link->setToolButtonStyle(Qt::ToolButtonTextOnly);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(QStringLiteral("Apri TMDB stagione %1").arg(number));
        connect(
            link, &QToolButton::clicked, this, [this, tmdb, number] { open_tmdb_page(tmdb, "tv", number); });
        header->addWidget(link);
    }
    const auto counts = season_counts(season);
    // These are copies, and the click handlers below capture copies in turn. The handlers run
    // after this method has returned, when the records that group and season refer to may have
    // been replaced.
    const Records missing(list_of(season, "missing_rows").begin(), list_of(season, "missing_rows").end());
    const Records resolved(list_of(season, "resolved_rows").begin(), list_of(season, "resolved_rows").end());
    const Records future(list_of(season, "future_rows").begin(), list_of(season, "future_rows").end());
    auto* add = compact_table_button(QStringLiteral("Aggiungi"));
    add->setObjectName(QStringLiteral("missingSeasonAdd"));
    add->setToolTip(counts.single ? QStringLiteral("Stagione con un solo episodio aperto: non conteggiata.")
                                  : QStringLiteral("Segna tutta la stagione come aggiunta"));
    // The enabled state is fixed at build time, so a change of m_saving_marks shows only after
    // render_detail has run again. A season with nothing to count keeps the button off even when
    // missing rows are listed.
    add->setEnabled(!missing.empty() && counts.counted > 0 && !m_saving_marks);
    const Record group_copy = group;
    connect(add, &QPushButton::clicked, this, [this, group_copy, season_code, missing] {
        mark_season_added(group_copy, q(season_code), missing);
    });
    auto* restore = compact_table_button(QStringLiteral("Ripristina"));
    restore->setObjectName(QStringLiteral("missingSeasonRestore"));
    restore->setToolTip(QStringLiteral("Ripristina tutta la stagione tra i mancanti"));
    restore->setEnabled(!resolved.empty() && !m_saving_marks);
    connect(restore, &QPushButton::clicked, this, [this, resolved] { set_rows_added(resolved, false); });
    header->addWidget(add);
    header->addWidget(restore);
    column->addLayout(header);

    auto* body = new QWidget;
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(0, 0, 0, 0);
    // Missing and resolved episodes are sorted together by number, and future ones follow in the
    // order they came. With 2 and 5 missing, 3 resolved and 4 in the future, the panel lists 2, 3,
    // 5, 4. Equal numbers keep missing before resolved because the sort is stable, and a row
    // without a number counts as 0 and comes before the numbered ones.
    Records rows = missing;
    rows.insert(rows.end(), resolved.begin(), resolved.end());
    std::stable_sort(rows.begin(), rows.end(), [](const Record& a, const Record& b) {
        return int_of(a, "episode_number") < int_of(b, "episode_number");
    });
    rows.insert(rows.end(), future.begin(), future.end());
    if (rows.empty()) {
        auto* none = new QLabel(QStringLiteral("Nessun episodio aperto in questa stagione."));
        none->setObjectName(QStringLiteral("muted"));
        body_layout->addWidget(none);
    }
    for (const auto& row : rows)
        body_layout->addWidget(row_widget(row));
    body->setVisible(open);
    column->addWidget(body);
    // A toggle changes this panel in place and records the choice, without rebuilding the detail.
    // The raw pointers to body and toggle hold because both sit in the same panel, and the
    // connection ends with toggle, its sender.
    connect(toggle, &QToolButton::toggled, this, [this, key, body, toggle](bool on) {
        m_touched_seasons.insert(key);
        body->setVisible(on);
        toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        if (on)
            m_collapsed_seasons.erase(key);
        else
            m_collapsed_seasons.insert(key);
    });
    return panel;
}

// Lays out one episode: code, title with air date, note, state label and buttons. The string from
// episode_row_state steers it: it picks the label, is set as a property on the frame and the
// label, strikes through the title of a resolved episode, and decides whether an action button
// appears.
QFrame* MissingEpisodesPage::row_widget(const Record& row)
{
    const std::string state = episode_row_state(row);
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("missingEpisodeRow"));
    frame->setProperty("state", q(state));
    auto* layout = new QHBoxLayout(frame);
    const auto number = int_of(row, "episode_number");
    auto* code = new QLabel(QStringLiteral("E%1").arg(number, 2, 10, QLatin1Char('0')));
    code->setObjectName(QStringLiteral("episodeCode"));
    code->setMinimumWidth(px(46, 38));
    layout->addWidget(code);

    auto* text_column = new QVBoxLayout;
    std::string title = text_of(row, "episode_title");
    if (title.empty())
        title = "Episodio " + std::to_string(number);
    if (const std::string air = text_of(row, "air_date"); !air.empty())
        title += "  ·  " + air;
    // The title is escaped while it is still plain text, and the strike tags go round it
    // afterwards. The other way about, the tags themselves would be shown as text; without the
    // escape, a "<" in a title could be read as markup.
    QString html = q(mi::html_escape(title));
    if (state == "resolved")
        html = QStringLiteral("<s>") + html + QStringLiteral("</s>");
    auto* title_label = new QLabel(html);
    title_label->setObjectName(QStringLiteral("episodeTitle"));
    title_label->setTextFormat(Qt::RichText);
    title_label->setWordWrap(true);
    text_column->addWidget(title_label);
    const std::string note = note_text(mh::missing_episode_row_note_key(row));
    if (!note.empty()) {
        auto* note_label = new QLabel(QStringLiteral("Nota: ") + q(mi::short_note(Record(note), 150)));
        note_label->setObjectName(QStringLiteral("muted"));
        note_label->setWordWrap(true);
        note_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        note_label->setToolTip(q(note));
        text_column->addWidget(note_label);
    }
    layout->addLayout(text_column, 1);

    static const std::map<std::string, QString> labels{{"future", QStringLiteral("Futuro")},
                                                       {"resolved", QStringLiteral("Aggiunto")},
                                                       {"ignored", QStringLiteral("Non conteggiato")},
                                                       {"missing", QStringLiteral("Mancante")}};
    // at throws std::out_of_range for a state that is not in the map, so a new state from
    // episode_row_state needs a label here as well.
    auto* state_label = new QLabel(labels.at(state));
    state_label->setObjectName(QStringLiteral("episodeState"));
    state_label->setProperty("state", q(state));
    state_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(state_label);

    auto* note_btn = compact_table_button(note.empty() ? QStringLiteral("Note") : QStringLiteral("Nota"));
    note_btn->setToolTip(QStringLiteral("Aggiungi o modifica una nota per questo episodio"));
    connect(note_btn, &QPushButton::clicked, this, [this, row] { edit_row_note(row); });
    layout->addWidget(note_btn);

    if (state == "future" || state == "ignored") {
        auto* muted = new QLabel(QStringLiteral("Non conteggiato"));
        muted->setObjectName(QStringLiteral("muted"));
        muted->setAlignment(Qt::AlignCenter);
        muted->setMinimumWidth(px(118, 96));
        layout->addWidget(muted);
    } else {
        // One button serves both directions. marked is captured when the row is built: a resolved
        // row asks for added = false, which erases its mark, and a missing one asks for true.
        const bool marked = state == "resolved";
        auto* action =
            compact_table_button(marked ? QStringLiteral("Ripristina") : QStringLiteral("Aggiunto"));
        action->setObjectName(QStringLiteral("missingEpisodeAction"));
        action->setEnabled(!m_saving_marks);
        connect(action, &QPushButton::clicked, this, [this, row, marked] { set_rows_added({row}, !marked); });
        layout->addWidget(action);
    }
    return frame;
}

// While marks are being saved the two mark buttons are held, but the note button is not: notes
// live in their own map and file.
void MissingEpisodesPage::update_series_buttons()
{
    const auto buttons = series_buttons(m_selected_group);
    mark_series_btn->setEnabled(buttons.mark && !m_saving_marks);
    restore_series_btn->setEnabled(buttons.restore && !m_saving_marks);
    series_note_btn->setEnabled(buttons.note);
}

// ---- marks

bool MissingEpisodesPage::confirm_bulk_added(const QString& title, const QString& message)
{
    return m_host.page_prompter().ask_yes_no(this, title, message, false);
}

void MissingEpisodesPage::mark_season_added(const Record& group,
                                            const QString& season_label,
                                            const Records& rows)
{
    // Rows that are future, already added by hand or ignored as a single open episode are left out
    // and get no new mark. Of five rows with one future and one already added, three are kept.
    // With none left the method ends before asking anything.
    Records kept;
    for (const auto& r : rows)
        if (text_of(r, "status") != "future" && !r.value("manual_added", false) &&
            !r.value("ignored_single_open", false))
            kept.push_back(r);
    if (kept.empty())
        return;
    std::string title = text_of(group, "series_title");
    if (title.empty())
        title = "Senza titolo";
    if (!confirm_bulk_added(
            QStringLiteral("Episodi mancanti"),
            QStringLiteral("Stai segnando la stagione %1 della serie: %2 come aggiunta.\n\nL'elenco "
                           "degli episodi verrà scalato dalla lista di episodi mancanti.")
                .arg(season_label, q(title))))
        return;
    set_rows_added(kept, true);
}

void MissingEpisodesPage::mark_selected_series_added()
{
    const Records rows = counted_missing_episode_rows(m_selected_group);
    if (rows.empty())
        return;
    std::string title = text_of(m_selected_group, "series_title");
    if (title.empty())
        title = "Senza titolo";
    if (!confirm_bulk_added(
            QStringLiteral("Episodi mancanti"),
            QStringLiteral("Stai segnando la serie: %1 come aggiunta.\n\nL'elenco degli episodi verrà "
                           "scalato dalla lista di episodi mancanti.")
                .arg(q(title))))
        return;
    set_rows_added(rows, true);
}

void MissingEpisodesPage::restore_selected_series()
{
    Records rows;
    for (const auto& r : list_of(m_selected_group, "rows"))
        if (text_of(r, "status") != "future" && r.value("manual_added", false))
            rows.push_back(r);
    set_rows_added(rows, false);
}

// Common path for adding and removing marks, whether for one row, a season or a series. The marks
// in memory change first, on the GUI thread; the store is then written by a task, and the views
// are rebuilt when it ends. m_saving_marks covers the time between: a second call returns at the
// top, and the mark buttons are disabled.
void MissingEpisodesPage::set_rows_added(const Records& rows, bool added)
{
    if (rows.empty() || m_saving_marks)
        return;
    const std::string now = storage::media::now_iso();
    Records store;
    bool changed = false;
    for (const auto& row : rows) {
        if (text_of(row, "status") == "future")
            continue;
        // The key stored in the row wins, and it is computed only when absent. The copy sent to
        // the store carries the key used for m_marks, so both work from the same one.
        std::string key = text_of(row, "accounting_key");
        if (key.empty())
            key = mh::missing_episode_accounting_key(row);
        Record copy = row;
        copy["accounting_key"] = key;
        store.push_back(copy);
        // Adding always counts as a change, even over an existing mark, whose record and time are
        // replaced. Removing counts only if a mark was there, so restoring rows without one ends
        // below without starting a task.
        if (added) {
            m_marks[key] = Record{{"state", "added"},
                                  {"updated_at", now},
                                  {"library_id", int_of(row, "library_id")},
                                  {"library_name", text_of(row, "library_name")},
                                  {"series_title", text_of(row, "series_title")},
                                  {"series_key", text_of(row, "series_key")},
                                  {"tmdb_id", text_of(row, "tmdb_id")},
                                  {"season_number", int_of(row, "season_number")},
                                  {"episode_number", int_of(row, "episode_number")},
                                  {"episode_title", text_of(row, "episode_title")},
                                  {"air_date", text_of(row, "air_date")}};
            changed = true;
        } else if (m_marks.erase(key) > 0) {
            changed = true;
        }
    }
    if (!changed)
        return;
    // Stored off the GUI thread; the view is rendered once the store has them, the buttons held meanwhile.
    m_saving_marks = true;
    // Raised before the task starts and lowered in both the success and the failure callback; a
    // path that missed it would leave the page counting a task that has ended.
    ++m_tasks_running;
    render_detail(m_selected_group);
    auto repo = m_host.page_repository();
    // The task works on copies and does not touch the page. The callbacks reach the page through a
    // QPointer, which turns null when the page is destroyed, so a result that arrives later is
    // dropped.
    QPointer<MissingEpisodesPage> self(this);
    m_host.run_page_task(
        QStringLiteral("Salvo contabilita' episodi..."),
        [repo, store, added] {
            auto handled = storage::media::set_missing_episode_accounting(repo->media(), store, added);
            if (!handled.ok())
                throw std::runtime_error(handled.error().message);
            return Record(*handled);
        },
        [self](const Record&) {
            if (!self)
                return;
            --self->m_tasks_running;
            self->m_saving_marks = false;
            ++self->m_marks_generation;
            self->m_filter_signature.reset();
            // The key is kept as a string and looked up again after render_report, because the
            // selected record is a copy from before the save. Picking the group out of m_groups
            // gives the detail the current rows; if it is no longer listed, no group is selected
            // here.
            const std::string remembered = self->m_selected_group.value("key", std::string());
            self->render_report();
            if (!remembered.empty())
                for (const auto& g : self->m_groups)
                    if (g.value("key", std::string()) == remembered) {
                        self->select_group(g);
                        break;
                    }
        },
        [self](const QString& message) {
            if (!self)
                return;
            --self->m_tasks_running;
            self->m_saving_marks = false;
            logger()->error("Episodi mancanti: salvataggio contabilita' fallito: {}", message.toStdString());
            self->box(int(ui::BoxKind::warning),
                      QStringLiteral("Episodi mancanti"),
                      QStringLiteral("Non posso salvare la contabilita' manuale:\n") + message);
            // m_saving_marks is false again by now, so this rebuild gives back the buttons that
            // were disabled for the save.
            self->render_detail(self->m_selected_group);
        });
}

// ---- notes

std::string MissingEpisodesPage::note_text(const std::string& key) const
{
    const auto it = m_notes.find(key);
    if (it == m_notes.end())
        return {};
    return QString::fromStdString(it->second.value("note", std::string())).trimmed().toStdString();
}

std::optional<QString> MissingEpisodesPage::prompt_note(const QString& title, const QString& current)
{
    // A supplied prompt replaces the dialog and must keep its contract: no value leaves the note
    // as it is, an empty string clears it.
    if (m_services.note_prompt)
        return m_services.note_prompt(this, title, current);
    return note_dialog(this, title, current);
}

void MissingEpisodesPage::set_note(const std::string& scope, const std::string& key, const QString& note)
{
    // On false the method stops before any file is written. Otherwise the task gets a copy of the
    // whole map, so edits made on the GUI thread meanwhile do not disturb the one being written.
    if (!mh::set_missing_episode_note(m_notes, scope, key, note.toStdString()))
        return;
    // The whole file is written off the GUI thread; the map keeps the change whatever happens.
    const mh::NotesMap notes = m_notes;
    auto repo = m_host.page_repository();
    QPointer<MissingEpisodesPage> self(this);
    ++m_tasks_running;
    m_host.run_page_task(
        QStringLiteral("Salvo note..."),
        [repo, notes] {
            auto dir = mh::missing_episodes_report_dir(repo->media());
            if (!dir.ok())
                throw std::runtime_error(dir.error().message);
            if (auto saved = mh::save_missing_episode_notes(*dir / std::string(mh::kNotesFileName), notes);
                !saved.ok())
                throw std::runtime_error(saved.error().message);
            return Record::object();
        },
        [self](const Record&) {
            if (self)
                --self->m_tasks_running;
        },
        [self](const QString& message) {
            if (!self)
                return;
            --self->m_tasks_running;
            logger()->error("Episodi mancanti: salvataggio note fallito: {}", message.toStdString());
            self->box(int(ui::BoxKind::warning),
                      QStringLiteral("Note episodi mancanti"),
                      QStringLiteral("Non posso salvare le note:\n") + message);
        });
}

void MissingEpisodesPage::edit_selected_series_note()
{
    const Record group = m_selected_group;
    if (group.empty())
        return;
    std::string title = text_of(group, "series_title");
    if (title.empty())
        title = "Serie";
    const std::string key = mh::missing_episode_series_note_key(group);
    const auto note = prompt_note(QStringLiteral("Nota serie - ") + q(title), q(note_text(key)));
    if (!note)
        return;
    set_note("series", key, *note);
    // A series note is shown from the record's series_note, so the text goes into the groups first
    // and the cards are rendered after that. select_group comes last because it sets the highlight
    // on the cards present in m_cards at that moment and refills the detail.
    Record chosen = group;
    for (auto& g : m_groups)
        if (g.value("key", std::string()) == group.value("key", std::string())) {
            g["series_note"] = note_text(key);
            chosen = g;
        }
    render_cards(true);
    select_group(chosen);
}

void MissingEpisodesPage::edit_row_note(const Record& row)
{
    std::string series = text_of(row, "series_title");
    if (series.empty())
        series = "Serie";
    const std::string key = mh::missing_episode_row_note_key(row);
    const auto note = prompt_note(QStringLiteral("Nota episodio - %1 S%2E%3")
                                      .arg(q(series))
                                      .arg(int_of(row, "season_number"), 2, 10, QLatin1Char('0'))
                                      .arg(int_of(row, "episode_number"), 2, 10, QLatin1Char('0')),
                                  q(note_text(key)));
    if (!note)
        return;
    // Unlike a series note, an episode note is not copied into the record here: row_widget looks
    // it up by key each time it builds a row. Selecting the group again is therefore enough to
    // show it, and the cards need no new render.
    set_note("episode", key, *note);
    const std::string selected = m_selected_group.value("key", std::string());
    if (!selected.empty())
        for (const auto& g : m_groups)
            if (g.value("key", std::string()) == selected) {
                select_group(g);
                break;
            }
}

// ---- the folder merge

void MissingEpisodesPage::apply_folder_merge()
{
    // Runs in three stages. The checks and the question come first and can each end it with
    // nothing changed; the merge itself runs as a task; its success callback shows the outcome and
    // starts a scan, since the counts still describe the old folders.
    const QString title = QStringLiteral("Unifica cartelle");
    // The merge changes the folders a scan realigns: it waits for any running operation and is one itself.
    if (guard_operation(title))
        return;
    const Record suggestion = m_selected_group.value("merge_suggestion", Record::object());
    if (!suggestion.is_object() || suggestion.empty()) {
        box(int(ui::BoxKind::information),
            title,
            QStringLiteral("Questa serie non ha suggerimenti TMDB di cartelle correlate."));
        return;
    }
    Records checked;
    for (int i = 0; i < merge_list->count(); ++i) {
        QListWidgetItem* item = merge_list->item(i);
        if (item->checkState() != Qt::Checked)
            continue;
        // Parsing runs with exceptions off, so text that is not valid JSON gives a discarded
        // value. That is no object, and the item is skipped.
        const auto folder = Record::parse(item->data(Qt::UserRole).toString().toStdString(), nullptr, false);
        if (folder.is_object() && !text_of(folder, "folder_id").empty())
            checked.push_back(folder);
    }
    if (checked.size() < 2) {
        box(int(ui::BoxKind::information),
            title,
            QStringLiteral("Seleziona almeno due cartelle da unificare."));
        return;
    }
    const QString target_name = merge_name->text().trimmed();
    if (target_name.isEmpty()) {
        box(int(ui::BoxKind::warning), title, QStringLiteral("Inserisci il nome finale della cartella."));
        return;
    }
    // The reference points into checked, so the vector must not grow or be reordered from here on.
    // It has at least two entries at this point.
    const Record& destination = checked[merge_destination_index(checked)];
    const auto folder_line = [](const Record& f) {
        std::string t = text_of(f, "title");
        std::string y = text_of(f, "year");
        return QStringLiteral("%1 (%2)").arg(t.empty() ? QStringLiteral("Senza titolo") : q(t),
                                             y.empty() ? QStringLiteral("-") : q(y));
    };
    QString question =
        QStringLiteral("Quiverly unira' le cartelle selezionate nel filesystem e poi dovrai aggiornare il "
                       "conteggio.\n\nCartella destinazione: %1\nNome finale: %2\n\nCartelle selezionate:")
            .arg(folder_line(destination), target_name);
    for (const auto& f : checked)
        question += QStringLiteral("\n- %1 [%2 stagioni, %3 episodi]")
                        .arg(folder_line(f))
                        .arg(int_of(f, "seasons"))
                        .arg(int_of(f, "episodes"));
    question += QStringLiteral("\n\nProcedere?");
    if (!m_host.page_prompter().ask_yes_no(this, QStringLiteral("Conferma unione cartelle"), question, false))
        return;
    std::vector<std::string> ids;
    for (const auto& f : checked)
        ids.push_back(text_of(f, "folder_id"));
    const std::string target = text_of(destination, "folder_id");
    // Set only after the last early return, so the returns above have no operation to undo. Both
    // callbacks end it again.
    set_operation_active(true, QStringLiteral("Unisco le cartelle selezionate..."), true, 0);
    auto repo = m_host.page_repository();
    QPointer<MissingEpisodesPage> self(this);
    ++m_tasks_running;
    m_host.run_page_task(
        QStringLiteral("Unisco cartelle..."),
        [repo, ids, target, name = target_name.toStdString()] {
            const mh::FolderDuplicateContext ctx{
                repo->media(),
                qv::file_manager::IndexRef{repo->index_db(), storage::index::IdentifierKeys::current()},
                {}};
            auto result = mh::apply_series_folder_merge(ctx, ids, target, name);
            if (!result.ok())
                throw std::runtime_error(result.error().message);
            return *result;
        },
        [self, title, target_name](const Record& result) {
            if (!self)
                return;
            --self->m_tasks_running;
            self->set_operation_active(false, QStringLiteral("Operazione terminata."), false, 100);
            QString text =
                QStringLiteral("Cartella finale: %1\nCartelle fuse: %2\nRinominata destinazione: %3")
                    .arg(target_name)
                    .arg(int_of(result, "merged_count"))
                    .arg(result.value("renamed", false) ? QStringLiteral("si") : QStringLiteral("no"));
            // The result can carry errors even on this path, and the scan below runs all the same.
            // At most eight are listed, so eleven errors show the first eight; an entry that is
            // not a string is shown as its JSON text.
            const auto& errors = list_of(result, "errors");
            if (!errors.empty()) {
                text += QStringLiteral("\n\nErrori:");
                for (std::size_t i = 0; i < errors.size() && i < 8; ++i)
                    text += QStringLiteral("\n") +
                            q(errors[i].is_string() ? errors[i].get<std::string>() : errors[i].dump());
            }
            text += QStringLiteral("\n\nOra aggiorno conteggio e libreria.");
            self->box(int(ui::BoxKind::information), title, text);
            self->run_scan();
        },
        [self, title](const QString& message) {
            if (!self)
                return;
            --self->m_tasks_running;
            logger()->error("Unione cartelle serie fallita: {}", message.toStdString());
            self->set_operation_active(false, QStringLiteral("Operazione terminata."), false, 100);
            self->box(int(ui::BoxKind::warning), title, QStringLiteral("Unione non completata:\n") + message);
        });
}

void MissingEpisodesPage::open_tmdb_page(const std::string& tmdb_id,
                                         const std::string& media_type,
                                         std::int64_t season)
{
    // No path means no page is opened. The path is joined straight to the host, so it has to begin
    // with a slash. A caller such as season_panel passes "tv" and a season above 0.
    const auto path = tmdb_page_path(tmdb_id, media_type, season);
    if (!path)
        return;
    m_host.open_page_url(QUrl(QStringLiteral("https://www.themoviedb.org") + q(*path)));
}

} // namespace qv::pages::health
