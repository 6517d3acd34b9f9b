// The missing-episodes page's control layer: the libraries in scope, the one-operation guard, the scan
// and its progress, the reopening of the newest stored count, the library filter and the JSON exports.

#include <algorithm>
#include <stdexcept>

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>

#include "base/logging.h"
#include "media/health/missing_episode_export.h"
#include "media/inspector/inspector_format.h"
#include "media/inspector/inspector_repository.h"
#include "pages/health/missing_episodes_page.h"
#include "pages/health/series_folder_duplicates_panel.h"
#include "pages/health/workers/missing_episode_scan_worker.h"
#include "pages/shared/json_variant.h"
#include "storage/media/missing_episodes_store.h"
#include "ui/icon_helpers.h"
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

// Answers 0 for a row that is not an object, for an absent key and for a value int_or_none cannot
// read. Callers lean on this: a library id of 0 means "no library" in checked_library_ids and in
// the export methods.
std::int64_t int_of(const Record& row, const char* key)
{
    return row.is_object() && row.contains(key) ? mi::int_or_none(row[key]).value_or(0) : 0;
}

// Integers come back as decimal text, so 7 gives "7", while null, fractional numbers and nested
// values give an empty string. An empty result therefore covers both a missing key and an unusable
// value.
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

QString fmt(std::int64_t n)
{
    return q(mi::fmt_int(Record(n)));
}

// The role under which a list row keeps its library id. The placeholder row never sets it, so
// reading it there gives 0.
constexpr int kLibraryIdRole = Qt::UserRole;

} // namespace

// The kind travels as a plain int and is cast back here, which is why callers write
// int(ui::BoxKind::...).
void MissingEpisodesPage::box(int kind, const QString& title, const QString& text)
{
    m_host.page_prompter().show_box(static_cast<ui::BoxKind>(kind), this, title, text);
}

// ---- opening

void MissingEpisodesPage::open()
{
    // Each opening shows the page, but the library list is rebuilt only when needed: on the first
    // opening, when it was never filled, or when its number of enabled rows differs from the
    // number of series libraries the host now has. With 2 rows listed and 3 series libraries in
    // the host, the list is rebuilt.
    m_host.show_tool_page(this, QStringLiteral("Episodi mancanti"));
    const bool first = !m_opened_once;
    m_opened_once = true;
    int series_libraries = 0;
    for (const auto& lib : m_host.page_libraries())
        series_libraries += text_of(lib, "type") == "series" ? 1 : 0;
    // The "no library" placeholder carries no flags, so it counts as zero rows here and a list
    // holding only that row differs from a host with one series library.
    int enabled = 0;
    for (int i = 0; i < libraries_list->count(); ++i)
        enabled += (libraries_list->item(i)->flags() & Qt::ItemIsEnabled) ? 1 : 0;
    if (first || !m_selection_initialized || enabled != series_libraries) {
        // On the first opening the marks can come with the snapshot read further down, so they are
        // asked for separately only on later rebuilds.
        if (!first)
            reload_marks();
        refresh_library_selector();
        library_toggle->setChecked(true);
    } else {
        update_tab_buttons();
    }
    if (first)
        set_tab(0);
    // The flag goes up before the read starts, so a read that fails or finds nothing is not
    // repeated at each later opening. A page that already holds a report does not read the store
    // here.
    if (m_report.empty() && m_full_report.empty() && !m_snapshot_attempted) {
        m_snapshot_attempted = true;
        load_latest_snapshot();
    }
}

void MissingEpisodesPage::libraries_loaded()
{
    refresh_library_selector();
}

// Reads the newest stored count in a page task and shows it through apply_loaded_state and
// apply_library_filter. The task lambda captures only the repository; page members are touched in
// the two callbacks, after checking that the page still exists.
void MissingEpisodesPage::load_latest_snapshot()
{
    // One read at a time: both callbacks below lower this flag, and a new exit path must do the
    // same or later calls would return here for good.
    if (m_snapshot_loading)
        return;
    m_snapshot_loading = true;
    ++m_snapshot_reads;
    auto repo = m_host.page_repository();
    QPointer<MissingEpisodesPage> self(this);
    // The marks and notes come with the snapshot: every read of the store and the notes file stays off the
    // GUI thread.
    m_host.run_page_task(
        QStringLiteral("Carico ultimo conteggio episodi mancanti..."),
        [repo] {
            auto snapshot = storage::media::latest_missing_episode_snapshot(repo->media());
            if (!snapshot.ok())
                throw std::runtime_error(snapshot.error().message);
            auto inputs = mh::missing_episode_export_inputs(repo->media());
            Record marks = Record::object();
            Record notes = Record::object();
            // Unreadable marks or notes do not fail the load: the snapshot is still returned, with
            // empty objects beside it.
            if (inputs.ok()) {
                for (const auto& [k, v] : inputs->marks)
                    marks[k] = v;
                for (const auto& [k, v] : inputs->notes)
                    notes[k] = v;
            }
            return Record{{"snapshot", *snapshot}, {"marks", marks}, {"notes", notes}};
        },
        [self](const Record& loaded) {
            if (!self)
                return;
            self->m_snapshot_loading = false;
            // The marks go in before the report is examined, because they are wanted even when no
            // count is stored, and because the filter below must see the new marks generation.
            self->apply_loaded_state(loaded);
            const Record& snapshot = loaded["snapshot"];
            // A snapshot without rows leaves the current report as it was, and the "loaded"
            // message is not shown.
            if (!snapshot.is_object() || !snapshot.contains("rows") || !snapshot["rows"].is_array() ||
                snapshot["rows"].empty())
                return;
            self->m_full_report = snapshot;
            self->apply_library_filter(false);
            if (const std::string created = text_of(snapshot, "created_at"); !created.empty())
                self->phase_label->setText(
                    QStringLiteral("Caricato ultimo conteggio dal database: %1.").arg(q(created)));
        },
        [self](const QString& message) {
            if (!self)
                return;
            self->m_snapshot_loading = false;
            logger()->warn("Episodi mancanti: impossibile caricare ultimo snapshot: {}",
                           message.toStdString());
        });
}

// Replaces only the parts present in the record. reload_marks sends marks alone, so the notes
// survive it, while the snapshot load and the exports send both.
void MissingEpisodesPage::apply_loaded_state(const Record& loaded)
{
    if (loaded.contains("marks") && loaded["marks"].is_object()) {
        m_marks.clear();
        for (const auto& [k, v] : loaded["marks"].items())
            m_marks[k] = v;
        // The generation is part of filter_signature. Without this step
        // apply_library_filter(false) would find the same report and scope after a marks change
        // and skip the new rendering.
        ++m_marks_generation;
    }
    if (loaded.contains("notes") && loaded["notes"].is_object()) {
        m_notes.clear();
        for (const auto& [k, v] : loaded["notes"].items())
            m_notes[k] = v;
    }
}

// Reads the marks again in a page task, then filters the report held by the page once more. The
// notes are not read.
void MissingEpisodesPage::reload_marks()
{
    auto repo = m_host.page_repository();
    QPointer<MissingEpisodesPage> self(this);
    // Raised before the task and lowered once in whichever callback runs, so the counter returns
    // to its former value after success and failure alike.
    ++m_tasks_running;
    m_host.run_page_task(
        QStringLiteral("Aggiorno contabilita' episodi..."),
        [repo] {
            Record marks = Record::object();
            for (const auto& [k, v] : mh::load_missing_episode_marks(repo->media()))
                marks[k] = v;
            return Record{{"marks", marks}};
        },
        [self](const Record& loaded) {
            if (!self)
                return;
            --self->m_tasks_running;
            self->apply_loaded_state(loaded);
            self->apply_library_filter(false);
        },
        [self](const QString&) {
            if (self)
                --self->m_tasks_running;
        });
}

// ---- the library list

void MissingEpisodesPage::refresh_library_selector()
{
    // Rebuilds the rows from the host's libraries while keeping the user's choice by library id,
    // so a changed order or name does not lose it.
    if (libraries_list == nullptr)
        return;
    std::set<std::int64_t> checked_before;
    // A list that only said "no series library" (the tab's libraries not loaded yet) keeps no choice:
    // the first real filling checks every library.
    const bool filled_before = m_selection_initialized && m_listed_libraries;
    // The checked ids must be collected before the list is cleared, since the check states live in
    // its items.
    if (filled_before)
        for (const auto id : checked_library_ids())
            checked_before.insert(id);
    // While this is set on_libraries_changed returns at once, so filling the list does not filter
    // the report once per row.
    m_selector_loading = true;
    libraries_list->clear();
    // Emptied together with the list, so the map keeps no check box belonging to a removed row.
    m_library_checkboxes.clear();
    int added = 0;
    for (const auto& lib : m_host.page_libraries()) {
        if (text_of(lib, "type") != "series")
            continue;
        const auto id = int_of(lib, "id");
        std::string name = text_of(lib, "name");
        if (name.empty())
            name = "Libreria " + std::to_string(id);
        // The separator, two spaces on each side of the dash, matters: update_library_toggle_text
        // cuts the item text there to get the name back.
        auto* item = new QListWidgetItem(
            QStringLiteral("%1  -  %2 serie").arg(q(name), fmt(int_of(lib, "item_count"))));
        item->setData(kLibraryIdRole, QVariant::fromValue<qlonglong>(id));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        // After a real filling, a library not seen before starts unchecked. If rows 1 and 2
        // existed with only 2 checked and library 3 appears, only 2 is checked afterwards.
        const bool checked = !filled_before || checked_before.contains(id);
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        item->setSizeHint(QSize(0, px(34, 30)));
        libraries_list->addItem(item);
        // The item must already be in the list when its widget is set, so this follows addItem.
        libraries_list->setItemWidget(item, library_row_widget(item, lib, checked));
        ++added;
    }
    if (added == 0) {
        auto* item = new QListWidgetItem(QStringLiteral("Nessuna libreria Serie TV configurata"));
        // Having no flags marks this row as a placeholder. The loops over the list test
        // ItemIsEnabled and so leave it out of counts, names and scope.
        item->setFlags(Qt::NoItemFlags);
        libraries_list->addItem(item);
    }
    m_selector_loading = false;
    m_selection_initialized = true;
    m_listed_libraries = m_listed_libraries || added > 0;
    library_toggle->setChecked(true);
    update_library_toggle_text();
    // Takes the new list as the starting point, so sync_scope_dependents reacts to choices made
    // after this filling.
    m_last_scope = scope_signature();
}

// Builds the visible row. Its check box is a second view of the item's check state, which is the
// one checked_library_ids reads: the box writes to the item through toggled, and
// on_libraries_changed and set_libraries_checked write back to the box. Both directions are needed
// to keep them equal.
QWidget* MissingEpisodesPage::library_row_widget(QListWidgetItem* item, const Record& library, bool checked)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("missingEpisodeLibraryRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(px(6, 4), 0, px(4, 2), 0);
    const auto id = int_of(library, "id");
    std::string name = text_of(library, "name");
    if (name.empty())
        name = "Libreria " + std::to_string(id);
    auto* check = new QCheckBox;
    // Set before the connection below, so the initial state does not travel back to the item.
    check->setChecked(checked);
    check->setToolTip(QStringLiteral("Includi questa libreria nel conteggio e nei report"));
    // The lambda keeps the raw item pointer, so the box must not stay usable after its list item
    // is deleted.
    connect(check, &QCheckBox::toggled, this, [item](bool on) {
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    });
    m_library_checkboxes[id] = check;
    layout->addWidget(check);
    auto* icon = new QLabel;
    const QIcon folder = ui::make_icon("folder");
    // When the icon cannot be made the row falls back to a word; the download button below does
    // the same with "JSON".
    if (folder.isNull())
        icon->setText(QStringLiteral("Cartella"));
    else
        icon->setPixmap(folder.pixmap(px(22, 19), px(22, 19)));
    icon->setToolTip(q(name));
    layout->addWidget(icon);
    auto* text =
        new QLabel(QStringLiteral("%1  -  %2 serie").arg(q(name), fmt(int_of(library, "item_count"))));
    text->setObjectName(QStringLiteral("missingEpisodeLibraryName"));
    text->setToolTip(q(name));
    layout->addWidget(text, 1);
    auto* export_btn = new QToolButton;
    export_btn->setObjectName(QStringLiteral("rowIconButton"));
    export_btn->setCursor(Qt::PointingHandCursor);
    export_btn->setAutoRaise(true);
    export_btn->setFixedSize(px(30, 28), px(30, 28));
    const QIcon download = ui::make_icon("download");
    if (download.isNull())
        export_btn->setText(QStringLiteral("JSON"));
    else {
        export_btn->setIcon(download);
        export_btn->setIconSize(QSize(px(16, 14), px(16, 14)));
    }
    export_btn->setToolTip(QStringLiteral("Esporta JSON episodi mancanti per ") + q(name));
    // The id is captured by value because the library record is only a reference valid during this
    // call. The button exports its own library whether or not the row is checked.
    connect(export_btn, &QToolButton::clicked, this, [this, id] { export_library_json(id); });
    layout->addWidget(export_btn);
    return row;
}

// Writes the checked and total counts, then at most two names and the number left over. With A, B
// and C checked out of five rows the text is "Librerie Serie TV: 3/5 - A, B +1".
void MissingEpisodesPage::update_library_toggle_text()
{
    int total = 0;
    QStringList names;
    for (int i = 0; i < libraries_list->count(); ++i) {
        QListWidgetItem* item = libraries_list->item(i);
        if (!(item->flags() & Qt::ItemIsEnabled))
            continue;
        ++total;
        if (item->checkState() == Qt::Checked)
            names << item->text().section(QStringLiteral("  -  "), 0, 0);
    }
    if (total == 0) {
        library_toggle->setText(QStringLiteral("Librerie Serie TV: nessuna"));
        return;
    }
    QString text = QStringLiteral("Librerie Serie TV: %1/%2").arg(names.size()).arg(total);
    if (!names.isEmpty()) {
        text += QStringLiteral(" - ") + names.mid(0, 2).join(QStringLiteral(", "));
        if (names.size() > 2)
            text += QStringLiteral(" +%1").arg(names.size() - 2);
    }
    library_toggle->setText(text);
}

// Sets every enabled row to the same state under m_selector_loading, then updates the text and the
// report once at the end instead of once per row.
void MissingEpisodesPage::set_libraries_checked(bool checked)
{
    m_selector_loading = true;
    for (int i = 0; i < libraries_list->count(); ++i) {
        QListWidgetItem* item = libraries_list->item(i);
        if (!(item->flags() & Qt::ItemIsEnabled))
            continue;
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        const auto id = item->data(kLibraryIdRole).toLongLong();
        if (const auto box = m_library_checkboxes[id]) {
            // Blocks the toggled signal, whose handler would write the state back to the item that
            // was just set.
            const QSignalBlocker blocker(box);
            box->setChecked(checked);
        }
    }
    m_selector_loading = false;
    m_selection_initialized = true;
    update_library_toggle_text();
    sync_scope_dependents(true);
}

// Handles a change of one item: brings its check box into line, then refreshes the button text,
// the report and the folder panel. It does nothing while the list is being filled or set in bulk.
void MissingEpisodesPage::on_libraries_changed(QListWidgetItem* item)
{
    if (m_selector_loading)
        return;
    if (item != nullptr && (item->flags() & Qt::ItemIsEnabled)) {
        const auto id = item->data(kLibraryIdRole).toLongLong();
        const bool on = item->checkState() == Qt::Checked;
        // The box is touched only if it differs. When the click came from the box itself it
        // already agrees, and with signals blocked the update cannot start a loop.
        if (const auto box = m_library_checkboxes[id]; box && box->isChecked() != on) {
            const QSignalBlocker blocker(box);
            box->setChecked(on);
        }
    }
    update_library_toggle_text();
    sync_scope_dependents(true);
}

// The ids in list order, leaving out the placeholder and any row whose id is 0. An empty result
// means that nothing is in scope, and the scan and the selected-libraries export refuse to start
// on it.
std::vector<std::int64_t> MissingEpisodesPage::checked_library_ids() const
{
    std::vector<std::int64_t> ids;
    if (libraries_list == nullptr)
        return ids;
    for (int i = 0; i < libraries_list->count(); ++i) {
        QListWidgetItem* item = libraries_list->item(i);
        if ((item->flags() & Qt::ItemIsEnabled) && item->checkState() == Qt::Checked)
            if (const auto id = item->data(kLibraryIdRole).toLongLong(); id != 0)
                ids.push_back(id);
    }
    return ids;
}

// Sorted, so that equal selections compare equal whatever the row order: 5, 2 and 2, 5 both give
// 2, 5.
std::vector<std::int64_t> MissingEpisodesPage::scope_signature() const
{
    auto ids = checked_library_ids();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The report view is filtered on request even if the scope is unchanged, since
// apply_library_filter has its own check. The folder panel is touched only when the set of checked
// libraries really differs from the last one.
void MissingEpisodesPage::sync_scope_dependents(bool refresh_view)
{
    const auto scope = scope_signature();
    if (refresh_view)
        apply_library_filter(false);
    if (scope == m_last_scope)
        return;
    m_last_scope = scope;
    // A panel whose report already covers this scope keeps it, for example when the user returns
    // to the selection it was made for.
    if (folder_panel->report_scope_signature() != scope) {
        folder_panel->reset_scope(scope);
    }
    if (tabs->currentIndex() == 2)
        folder_panel->show_page(true);
}

// Builds a text key from everything that decides the filtered view: run id, creation time, the
// report's own libraries, row count, checked libraries and marks generation. Run 12 over libraries
// 3 and 1 with 240 rows, only 3 checked and generation 4, gives 12, the time, [1,3], 240, [3], 4.
// A new input to the view must be added here, or its changes would not cause a new filtering.
std::string MissingEpisodesPage::filter_signature(const Record& source) const
{
    std::vector<std::int64_t> own;
    if (source.contains("library_ids") && source["library_ids"].is_array())
        for (const auto& v : source["library_ids"])
            if (const auto id = mi::int_or_none(v); id && *id != 0)
                own.push_back(*id);
    std::sort(own.begin(), own.end());
    const std::size_t rows = source.contains("rows") && source["rows"].is_array() ? source["rows"].size() : 0;
    return Record::array({int_of(source, "db_run_id"),
                          text_of(source, "created_at"),
                          own,
                          rows,
                          scope_signature(),
                          m_marks_generation})
        .dump();
}

// Derives m_report from m_full_report and renders it. The full report stays unfiltered, so
// checking a library again brings its rows back without a scan. With no full report the current
// one is filtered, and with neither nothing happens.
void MissingEpisodesPage::apply_library_filter(bool force)
{
    const Record& source = !m_full_report.empty() ? m_full_report : m_report;
    if (source.empty())
        return;
    const std::string signature = filter_signature(source);
    // Skips the work if a filtered report exists and its key is unchanged; force goes past this
    // test.
    if (!force && !m_report.empty() && m_filter_signature == signature)
        return;
    m_filter_signature = signature;
    // source may refer to m_report itself, which the next statement overwrites, so the filter is
    // given a copy.
    const Record source_copy = source;
    m_report = mh::filter_missing_episode_report(source_copy, checked_library_ids(), m_host.page_libraries());
    render_report();
}

// ---- console, progress and the operation guard

void MissingEpisodesPage::append_console(const QString& text, bool clear)
{
    // Adds one line with the time in front and scrolls to the end. Clearing also forgets the last
    // line, so the same text can open a fresh console.
    if (console == nullptr)
        return;
    if (clear) {
        console->clear();
        m_last_console_line.clear();
    }
    const QString line = text.trimmed();
    // Compared before the time is added, so a progress text repeated at 10, 11 and 12 percent
    // leaves one line.
    if (line.isEmpty() || line == m_last_console_line)
        return;
    m_last_console_line = line;
    console->appendPlainText(
        QStringLiteral("[%1] %2").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), line));
    console->verticalScrollBar()->setValue(console->verticalScrollBar()->maximum());
}

// Drives the page's bar and the folder panel's bar together, so both tabs show the same operation.
// Blank text leaves the labels and the console as they are.
void MissingEpisodesPage::update_operation_progress(const QString& text,
                                                    bool indeterminate,
                                                    int value,
                                                    bool keep_visible)
{
    for (QProgressBar* bar : {progress, folder_panel->progress}) {
        bar->show();
        if (indeterminate) {
            // A range of 0 to 0 is how QProgressBar shows a busy indicator without a percentage.
            // The other branch restores 0 to 100 and clamps the value, so 130 shows as 100.
            bar->setRange(0, 0);
        } else {
            bar->setRange(0, 100);
            bar->setValue(std::clamp(value, 0, 100));
        }
    }
    if (!text.trimmed().isEmpty()) {
        phase_label->setText(text);
        folder_panel->phase_label->setText(text);
        append_console(text);
    }
    folder_panel->operation_box->setVisible(keep_visible || indeterminate || value >= 100);
}

// Raises or lowers the flag that guard_operation tests, and switches the buttons that start
// operations. Whoever raises it must lower it on every way out, or those buttons stay disabled.
void MissingEpisodesPage::set_operation_active(bool active,
                                               const QString& text,
                                               bool indeterminate,
                                               int value)
{
    m_operation_active = active;
    // Buttons are found by their startsOperation property, at any depth under the page, so a new
    // button that starts an operation needs that property set to "true".
    for (auto* b : findChildren<QPushButton*>())
        if (b->property("startsOperation").toString() == QLatin1String("true"))
            b->setEnabled(!active);
    // Ending an operation turns the busy indicator off whatever was passed. With empty text and a
    // value of 100, as the exports end, the panel's box stays visible because the value has
    // reached 100.
    update_operation_progress(
        text, active && indeterminate, value, active || !text.isEmpty() || value >= 100);
}

// True means an operation is running and the user has been told, so the caller must return. It
// only tests the flag; the caller raises it later through set_operation_active.
bool MissingEpisodesPage::guard_operation(const QString& title)
{
    if (!m_operation_active)
        return false;
    const QString message = QStringLiteral(
        "C'e' gia' una procedura in corso. Attendi il completamento prima di avviarne un'altra.");
    append_console(message);
    box(int(ui::BoxKind::information), title, message);
    return true;
}

// ---- the scan

void MissingEpisodesPage::run_scan()
{
    // Checks the guard and the scope, marks the page busy and starts a worker thread. The rest
    // happens in the signal handlers: progress, then either result, then the thread's own finished
    // signal.
    if (guard_operation(QStringLiteral("Episodi mancanti")))
        return;
    const auto ids = checked_library_ids();
    if (ids.empty()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Episodi mancanti"),
            QStringLiteral("Seleziona almeno una libreria Serie TV."));
        return;
    }
    append_console(
        QStringLiteral("Avvio conteggio episodi mancanti su %1 librerie Serie TV.").arg(ids.size()), true);
    m_collapsed_seasons.clear();
    m_touched_seasons.clear();
    // Raised before the worker starts, so a second request meanwhile stops at the guard.
    set_operation_active(true, QStringLiteral("Preparazione..."), false, 0);
    summary->setText(
        QStringLiteral("Allineamento file system in corso sulle librerie Serie TV selezionate. Subito "
                       "dopo calcolo gli episodi mancanti sul DB aggiornato..."));
    auto* worker = new MissingEpisodeScanWorker(m_host.page_repository(), ids, this);
    m_workers.emplace_back(worker);
    connect(worker,
            &MissingEpisodeScanWorker::progress_changed,
            this,
            [this](int value, const QString& text) { update_operation_progress(text, false, value, true); });
    connect(worker, &MissingEpisodeScanWorker::finished_ok, this, [this](const QVariantMap& map) {
        // The scan result replaces the full report, and the filter then derives the visible one
        // from it for the libraries checked at that moment, which may differ from those scanned.
        m_full_report = json_object(map);
        // The marks are read again off the GUI thread; the count is shown with the ones held meanwhile and
        // once more when they arrive.
        reload_marks();
        apply_library_filter(false);
        show_results();
        phase_label->setText(QStringLiteral("Conteggio aggiornato e salvato nel database."));
        const Record s = m_full_report.value("summary", Record::object());
        append_console(
            QStringLiteral("Conteggio completato: %1 serie analizzate, %2 episodi mancanti aperti.")
                .arg(fmt(int_of(s, "series")), fmt(int_of(s, "missing_episodes"))));
    });
    // The reports are not touched, so the previous count stays on the page. The busy flag is not
    // lowered here but in the finished handler, which serves both outcomes.
    connect(worker, &MissingEpisodeScanWorker::failed, this, [this](const QString& message) {
        logger()->error("Scansione episodi mancanti fallita: {}", message.toStdString());
        phase_label->setText(QStringLiteral("Scansione non riuscita."));
        append_console(QStringLiteral("ERRORE: ") + message);
        box(int(ui::BoxKind::warning),
            QStringLiteral("Episodi mancanti"),
            QStringLiteral("Scansione non riuscita:\n") + message);
    });
    connect(worker, &QThread::finished, this, [this, worker] {
        // Drops this worker and any entry already null. The entry goes before deleteLater, so the
        // list never holds a worker due for deletion.
        std::erase_if(m_workers, [worker](const auto& w) { return !w || w == worker; });
        set_operation_active(false, QStringLiteral("Operazione terminata."), false, 100);
        worker->deleteLater();
    });
    worker->start();
}

// ---- exports

void MissingEpisodesPage::write_exports(const std::vector<std::int64_t>& ids,
                                        std::function<void(const QStringList&)> done,
                                        std::function<void(const QString&)> failed)
{
    // Shared by the export methods, which must have passed guard_operation first. The unfiltered
    // report is preferred, so a library unchecked on the page can still be exported from its row.
    // The report and the libraries are copied here, so the task reads no page members.
    const Record held = !m_full_report.empty() ? m_full_report : m_report;
    const bool usable = mh::missing_episode_report_exportable(held);
    const Records libraries = m_host.page_libraries();
    auto repo = m_host.page_repository();
    QPointer<MissingEpisodesPage> self(this);
    set_operation_active(true, QStringLiteral("Export JSON episodi mancanti..."), true, 0);
    ++m_tasks_running;
    m_host.run_page_task(
        QStringLiteral("Export episodi mancanti..."),
        [repo, held, usable, ids, libraries] {
            Record report = usable ? held : Record::object();
            bool read = false;
            // When the page holds nothing exportable the newest stored count is used instead. A
            // failed read is only logged, and the writer below then gets the empty report.
            if (!usable) {
                auto latest = storage::media::latest_missing_episode_snapshot(repo->media());
                if (!latest.ok())
                    logger()->warn("Export episodi mancanti: impossibile leggere ultimo snapshot: {}",
                                   latest.error().message);
                else if (!latest->empty()) {
                    report = *latest;
                    read = true;
                }
            }
            auto inputs = mh::missing_episode_export_inputs(repo->media());
            // Unlike in the snapshot load, unreadable marks or notes stop the export before any
            // file is written.
            if (!inputs.ok())
                throw std::runtime_error(inputs.error().message);
            // The report travels back only if it was read from the store here; otherwise the page
            // already has it.
            Record out = Record{{"read", read}, {"report", read ? report : Record::object()}};
            Record marks = Record::object();
            for (const auto& [k, v] : inputs->marks)
                marks[k] = v;
            Record notes = Record::object();
            for (const auto& [k, v] : inputs->notes)
                notes[k] = v;
            out["marks"] = marks;
            out["notes"] = notes;
            auto paths = mh::write_missing_episode_library_exports(report, ids, libraries, *inputs);
            if (!paths.ok()) {
                // A writing error is returned as data rather than thrown, so the marks, the notes
                // and a freshly read report still reach the page before failed is called.
                out["error"] = paths.error().message;
                return out;
            }
            out["paths"] = Record::array();
            for (const auto& p : *paths)
                out["paths"].push_back(p.string());
            return out;
        },
        [self, done, failed](const Record& result) {
            // If the page is gone, neither done nor failed is called.
            if (!self)
                return;
            --self->m_tasks_running;
            self->apply_loaded_state(result);
            // The page adopts the stored count it had to fetch, after the marks are in place, and
            // the forced filter shows it at once.
            if (result.value("read", false)) {
                self->m_full_report = result["report"];
                self->apply_library_filter(true);
            }
            // Lowered before done or failed runs, since those show message boxes and the page
            // should already accept a new operation by then. The empty text keeps the current
            // labels.
            self->set_operation_active(false, QString(), false, 100);
            if (result.contains("error")) {
                failed(q(result["error"].get<std::string>()));
                return;
            }
            QStringList paths;
            for (const auto& p : result["paths"])
                paths << q(p.get<std::string>());
            done(paths);
        },
        [self, failed](const QString& message) {
            if (!self)
                return;
            --self->m_tasks_running;
            self->set_operation_active(false, QString(), false, 100);
            failed(message);
        });
}

// Exports the checked libraries in one operation. Both callbacks test the page again because they
// hold their own guarded pointer to it.
void MissingEpisodesPage::export_selected_libraries_json()
{
    const QString title = QStringLiteral("Export episodi mancanti");
    if (guard_operation(title))
        return;
    const auto ids = checked_library_ids();
    if (ids.empty()) {
        box(int(ui::BoxKind::information), title, QStringLiteral("Seleziona almeno una libreria Serie TV."));
        return;
    }
    QPointer<MissingEpisodesPage> self(this);
    write_exports(
        ids,
        [self, title](const QStringList& paths) {
            if (!self || paths.isEmpty())
                return;
            const QString folder = QFileInfo(paths.front()).absolutePath();
            self->append_console(
                QStringLiteral("Export JSON completato: %1 file in %2").arg(paths.size()).arg(folder));
            self->box(int(ui::BoxKind::information),
                      title,
                      QStringLiteral("Export completato.\nFile creati: %1\nCartella:\n%2")
                          .arg(paths.size())
                          .arg(folder));
        },
        [self, title](const QString& message) {
            logger()->warn("Export episodi mancanti fallito: {}", message.toStdString());
            if (self)
                self->box(int(ui::BoxKind::warning), title, message);
        });
}

// Exports one library by id, regardless of the check marks. The row buttons and
// export_current_library_json both end here.
void MissingEpisodesPage::export_library_json(std::int64_t library_id)
{
    if (guard_operation(QStringLiteral("Export episodi mancanti")))
        return;
    const QString title = QStringLiteral("Export libreria");
    if (library_id == 0) {
        box(int(ui::BoxKind::information), title, QStringLiteral("Libreria non valida."));
        return;
    }
    QPointer<MissingEpisodesPage> self(this);
    write_exports(
        {library_id},
        [self, title](const QStringList& paths) {
            if (!self || paths.isEmpty())
                return;
            self->append_console(QStringLiteral("Export libreria completato: ") + paths.front());
            self->box(
                int(ui::BoxKind::information), title, QStringLiteral("Export completato:\n") + paths.front());
        },
        [self, title](const QString& message) {
            logger()->warn("Export libreria episodi mancanti fallito: {}", message.toStdString());
            if (self)
                self->box(int(ui::BoxKind::warning), title, message);
        });
}

// Picks the library of the selected series first, and otherwise the checked one if it is the only
// one. With no series selected, checked library 4 alone gives 4, while 4 and 7 together lead to
// the notice.
void MissingEpisodesPage::export_current_library_json()
{
    // Tested here as well as in export_library_json, so that a busy page answers with the busy
    // notice and not with the one about the selection.
    if (guard_operation(QStringLiteral("Export episodi mancanti")))
        return;
    std::int64_t id = int_of(m_selected_group, "library_id");
    if (id == 0) {
        const auto checked = checked_library_ids();
        if (checked.size() == 1)
            id = checked.front();
    }
    if (id == 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Export libreria"),
            QStringLiteral("Seleziona una sola libreria oppure apri una serie della libreria da esportare."));
        return;
    }
    export_library_json(id);
}

} // namespace qv::pages::health
