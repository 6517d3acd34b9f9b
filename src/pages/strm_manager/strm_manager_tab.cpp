/*
 * Shows the stored STRM mirrors in a table, analyses them on a worker pool and synchronises them
 * one after another on a generator thread. Store and index work goes through run(): a job works on
 * the pool and returns a step, which the relay brings back to update the widgets. `m_pending`
 * counts the jobs whose step is still due, and `m_generation` lets a step see that the list was
 * reloaded meanwhile. A sync walks a queue of rows from start_next_sync() through on_sync_done()
 * and back until end_sync(), which reports the outcomes and analyses the whole list again.
 */
#include "pages/strm_manager/strm_manager_tab.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/shared/strm_generator_thread.h"
#include "storage/index/index_db.h"
#include "storage/index/library_tree.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::strm_manager {
namespace {

namespace strm = qv::streaming::strm;

const QString kTitle = QStringLiteral("Gestione STRM");

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::shared_ptr<log::Logger> logger()
{
    return log::get("strm_manager_tab");
}

/// Windows refuses paths past 260 characters until its long paths are enabled; only there does a run end
/// with this error, so only there is the person told how to enable them.
QString run_error_text(const QString& error)
{
    if (error == QLatin1String("LONG_PATHS_REQUIRED"))
        return QStringLiteral("Percorsi troppo lunghi per Windows: abilita i percorsi lunghi "
                              "(LongPathsEnabled nel registro o nei criteri di gruppo), riavvia e riprova.");
    return error;
}

// Called inside pool jobs, so a `mirrors_file` callback has to be callable off the GUI thread.
// Without one the default path is used.
std::filesystem::path mirrors_file(const StrmManagerServices& services)
{
    return services.mirrors_file ? services.mirrors_file() : strm::default_mirrors_path();
}

// The folder id stands in for an empty name: id "abc" with destination "/srv/strm" reads "abc →
// /srv/strm".
QString mirror_label(const strm::StrmMirror& mirror, const QString& name)
{
    return (name.isEmpty() ? q(mirror.folder_id) : name) + QStringLiteral(" → ") +
           q(mirror.destination.string());
}

} // namespace

StrmManagerTab::StrmManagerTab(StrmManagerServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("strmManagerTab"));
    // The order matters: the style walks the rows of the table that build() creates, and reload()
    // may write to the status label at once if its job cannot be posted.
    build();
    apply_modern_style();
    reload();
}

StrmManagerTab::~StrmManagerTab()
{
    // Jobs on the pool hold their own copies of the relay and of `m_alive` and can outlast the
    // tab. Detaching the one and clearing the other keeps their steps from touching a destroyed
    // widget; the two stop requests then cut short the analyses and the sync thread.
    m_relay->detach();
    m_alive->store(false);
    m_analysis_stop.request_stop();
    if (auto* thread = qobject_cast<StrmGeneratorThread*>(m_worker.get()))
        thread->stop();
}

void StrmManagerTab::build()
{
    auto* layout = new QVBoxLayout(this);
    m_title = new QLabel(kTitle);
    m_title->setObjectName(QStringLiteral("strmTitleLabel"));
    layout->addWidget(m_title);
    auto* hint = new QLabel(QStringLiteral(
        "Ogni mirror copia una cartella dell'indice in una cartella locale come file STRM, con i sidecar "
        "salvati nel database."));
    hint->setObjectName(QStringLiteral("strmHintLabel"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* bar = new QHBoxLayout();
    // Buttons made here land in `m_actions`, the set that refresh_buttons() disables during a
    // sync. The stop button is built separately further down because it has to work at just that
    // time. The object names are what the style sheet selects by.
    auto add = [this, bar](const char* name, const QString& text, void (StrmManagerTab::*slot)()) {
        auto* button = new QPushButton(text);
        button->setObjectName(QString::fromLatin1(name));
        connect(button, &QPushButton::clicked, this, slot);
        bar->addWidget(button);
        m_actions.push_back(button);
    };
    // add_mirror has two overloads; qOverload<> picks the one without arguments, which fits the
    // slot type.
    add("strmAddPushButton", QStringLiteral("Aggiungi…"), qOverload<>(&StrmManagerTab::add_mirror));
    add("strmRemovePushButton", QStringLiteral("Rimuovi"), &StrmManagerTab::remove_selected);
    add("strmAnalyzePushButton", QStringLiteral("Analizza"), &StrmManagerTab::analyze_selected);
    add("strmSyncPushButton", QStringLiteral("Sincronizza"), &StrmManagerTab::sync_selected);
    bar->addStretch(1);
    layout->addLayout(bar);

    m_table = new QTableWidget(0, kColumnCount);
    m_table->setObjectName(QStringLiteral("strmTableWidget"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Cartella"),
                                        QStringLiteral("Destinazione"),
                                        QStringLiteral("Stato"),
                                        QStringLiteral("STRM"),
                                        QStringLiteral("Mancanti"),
                                        QStringLiteral("Non validi"),
                                        QStringLiteral("Obsoleti"),
                                        QStringLiteral("Sidecar")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->setVisible(false);
    // The counts take what they need; the folder and the directory share the rest, a long directory
    // elided in its middle so that both its start and its last folders show.
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // These two calls must follow the one for all columns, which would otherwise set them back to
    // ResizeToContents.
    m_table->horizontalHeader()->setSectionResizeMode(kFolderColumn, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(kDestinationColumn, QHeaderView::Stretch);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setWordWrap(
        false); // a path breaks at its hyphens, and one line of a row would show only its start
    layout->addWidget(m_table, 1);

    m_result = new QLabel();
    m_result->setObjectName(QStringLiteral("strmResultLabel"));
    m_result->setWordWrap(true);
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_result);

    auto* foot = new QHBoxLayout();
    m_status = new QLabel();
    m_status->setObjectName(QStringLiteral("strmStatusLabel"));
    m_status->setWordWrap(true);
    foot->addWidget(m_status, 1);
    m_progress = new QProgressBar();
    m_progress->setObjectName(QStringLiteral("strmProgressBar"));
    m_progress->setVisible(false);
    foot->addWidget(m_progress);
    m_stop_button = new QPushButton(QStringLiteral("Interrompi"));
    m_stop_button->setObjectName(QStringLiteral("strmStopPushButton"));
    m_stop_button->setVisible(false);
    connect(m_stop_button, &QPushButton::clicked, this, &StrmManagerTab::stop);
    foot->addWidget(m_stop_button);
    layout->addLayout(foot);
}

// Reads the theme tokens anew at each call, so it has to be called again when the theme changes.
// show_analysis() calls it too, because the colour of a status cell follows from its text.
void StrmManagerTab::apply_modern_style()
{
    const ui::ThemeTokens t = ui::theme_tokens();
    auto c = [&t](const char* token) {
        const auto v = t.color(token);
        return QString::fromUtf8(v.data(), static_cast<int>(v.size()));
    };
    // The first arg() call fills %1 to %9 in one pass, the second fills the markers left, %10 to
    // %13. A new colour has to keep the numbers and the order of the arguments in step: %10 is
    // `border_soft`, %13 is `muted`.
    setStyleSheet(QStringLiteral(
                      "QWidget#strmManagerTab{background:%1;color:%2;}"
                      "QLabel#strmTitleLabel{color:%3;font-size:%4px;font-weight:700;}"
                      "QTableWidget#strmTableWidget{background:%5;alternate-background-color:%6;color:%2;"
                      "border:1px solid %7;border-radius:8px;gridline-color:%7;selection-background-color:%8;"
                      "selection-color:%9;}"
                      "QTableWidget#strmTableWidget QHeaderView::section{background:%10;color:%3;border:none;"
                      "border-bottom:1px solid %7;padding:4px 6px;font-weight:600;}"
                      "QPushButton#strmSyncPushButton{color:%11;font-weight:600;}"
                      "QPushButton#strmRemovePushButton,QPushButton#strmStopPushButton{color:%12;}"
                      "QLabel#strmStatusLabel,QLabel#strmHintLabel{color:%13;}"
                      "QLabel#strmResultLabel{color:%2;}")
                      .arg(c("hover"),
                           c("text"),
                           c("title"),
                           QString::number(t.text_px + 5),
                           c("primary_soft"),
                           c("surface"),
                           c("border"),
                           c("selection_bg"),
                           c("selection_text"))
                      .arg(c("border_soft"), c("info_text"), c("danger_text"), c("muted")));
    // The status cells carry the theme's state colours; they are set again with the theme.
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (auto* cell = m_table->item(row, kStatusColumn)) {
            const QString status = cell->text();
            // Compares with the literal status texts, so a changed wording in the analysis must be
            // changed here as well. Other texts, such as "Analisi…", fall through to the muted
            // colour.
            const char* token = status == QLatin1String("Sincronizzato")      ? "success_text"
                                : status == QLatin1String("Da sincronizzare") ? "warning_text"
                                : status == QLatin1String("Errore analisi")   ? "danger_text"
                                                                              : "muted";
            cell->setForeground(QColor(c(token)));
        }
}

// Covers the sync alone; a reload or an analysis still on the pool does not count here, but it
// does in idle().
bool StrmManagerTab::has_running_work() const
{
    return m_syncing || m_worker.running();
}

bool StrmManagerTab::idle() const
{
    return m_pending == 0 && !m_syncing && !m_worker.running();
}

QString StrmManagerTab::status_text() const
{
    return m_status->text();
}

ui::Prompter& StrmManagerTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// Runs `job` on the pool and its returned step afterwards through the relay. Blocking work belongs
// in the job, widget access in the step. This method only counts `m_pending` up, so a step has to
// begin by counting it down. The job may capture `this` to pass it on to its step but must not use
// it itself, as the tab can be gone by then.
void StrmManagerTab::run(std::function<std::function<void()>()> job)
{
    ++m_pending;
    auto relay = m_relay;
    auto alive = m_alive;
    const bool posted = m_services.pool && m_services.pool->post([relay, alive, job = std::move(job)] {
        std::function<void()> step;
        try {
            step = job();
        } catch (const std::exception& e) {
            logger()->warn("Operazione STRM fallita: {}", e.what());
        }
        relay->post([alive, step] {
            // Tested right before the step and not when it is posted, because the tab can be
            // destroyed while the step is waiting for delivery.
            if (alive->load() && step)
                step();
        });
    });
    // Without a pool, or when the pool refuses the job, no step will come, so the count is taken
    // back here.
    if (!posted) {
        --m_pending;
        m_status->setText(QStringLiteral("Operazione non avviata: la pagina si sta chiudendo."));
    }
}

// Loads the mirror list on the pool and makes earlier results stale. With two quick calls,
// generations 1 and 2, the step of the first finds 1 != 2 and leaves the table alone, so just the
// newer list is shown.
void StrmManagerTab::reload()
{
    const int generation = ++m_generation;
    m_analysis_stop.request_stop();
    // Analyses of the old list have been told to stop; those of the new list need a source on
    // which no stop was requested.
    m_analysis_stop = StopSource();
    const auto services = m_services;
    run([this, generation, services]() -> std::function<void()> {
        auto loaded = strm::StrmMirrorStore(mirrors_file(services)).load();
        std::vector<strm::StrmMirror> mirrors;
        QString error;
        if (loaded.ok())
            mirrors = std::move(*loaded);
        else
            error = q(loaded.error().message);
        return [this, generation, mirrors = std::move(mirrors), error] {
            // Counted down before show_mirrors(): with an empty list analyze_rows() emits
            // `analyses_done` at once, but only if `m_pending` is already 0.
            --m_pending;
            if (generation == m_generation)
                show_mirrors(mirrors, error);
            refresh_buttons();
        };
    });
    refresh_buttons();
}

void StrmManagerTab::show_mirrors(std::vector<strm::StrmMirror> mirrors, const QString& error)
{
    // Row n of the table is entry n of `m_mirrors`, and the rest of the class indexes both with
    // the same number. Sorting or removing table rows without changing the vector would make
    // actions hit the wrong mirror.
    m_mirrors = std::move(mirrors);
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(m_mirrors.size()));
    for (int row = 0; row < static_cast<int>(m_mirrors.size()); ++row) {
        const auto& mirror = m_mirrors[static_cast<std::size_t>(row)];
        auto* folder = new QTableWidgetItem(q(mirror.folder_id));
        folder->setToolTip(q(mirror.folder_id));
        m_table->setItem(row, kFolderColumn, folder);
        auto* destination = new QTableWidgetItem(q(mirror.destination.string()));
        destination->setToolTip(destination->text());
        m_table->setItem(row, kDestinationColumn, destination);
        // The cells are created here for all columns, since the later steps call setText() on them
        // without checking for null.
        m_table->setItem(row, kStatusColumn, new QTableWidgetItem(QStringLiteral("Analisi…")));
        for (int column = kStrmColumn; column < kColumnCount; ++column)
            m_table->setItem(row, column, new QTableWidgetItem());
    }
    if (!error.isEmpty())
        m_status->setText(error);
    else if (m_mirrors.empty())
        m_status->setText(QStringLiteral("Nessun mirror STRM. \"Genera STR Cartella\" del File Manager o "
                                         "\"Aggiungi…\" ne crea uno."));
    else
        m_status->setText(QStringLiteral("%1 mirror STRM.").arg(m_mirrors.size()));
    // Emitted once the rows stand but before their analyses are posted, so receivers see folder
    // ids and not yet the names from the index.
    Q_EMIT mirrors_loaded();
    std::vector<int> rows(m_mirrors.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<int>(i);
    analyze_rows(std::move(rows));
}

// Posts one job per row, so the rows fill in independently and in whatever order the jobs end.
// `analyses_done` is emitted when `m_pending` drops to 0, which also waits for other jobs such as
// a reload. Without server options there is nothing to compare with: the rows say so and the
// signal comes at once.
void StrmManagerTab::analyze_rows(std::vector<int> rows)
{
    if (!m_services.options) {
        for (const int row : rows)
            if (auto* cell = m_table->item(row, kStatusColumn))
                cell->setText(QStringLiteral("Plugin server non disponibile"));
        Q_EMIT analyses_done();
        return;
    }
    // No row means no step that could emit the signal later. If other work is pending, it is left
    // out here.
    if (rows.empty() && m_pending == 0)
        Q_EMIT analyses_done();
    const int generation = m_generation;
    const StopToken stop = m_analysis_stop.token();
    const auto options = m_services.options;
    for (const int row : rows) {
        if (row < 0 || row >= static_cast<int>(m_mirrors.size()))
            continue;
        m_table->item(row, kStatusColumn)->setText(QStringLiteral("Analisi…"));
        // Copied because the list can be replaced before the job runs; the step compares the copy
        // with the entry now in that row.
        const strm::StrmMirror mirror = m_mirrors[static_cast<std::size_t>(row)];
        run([this, generation, row, mirror, stop, options]() -> std::function<void()> {
            // Called on the pool thread, so the `options` callback must not touch widgets.
            const strm::StrmFolderOptions opts = options();
            const strm::StrmAnalysis analysis = strm::analyze_mirror(mirror, opts, stop);
            const auto db = opts.db_path.empty() ? storage::index::get_db_name() : opts.db_path;
            const auto path = storage::index::folder_path(db, mirror.folder_id);
            // A failed lookup gives an empty name, and show_analysis() then leaves the text in the
            // folder cell as it is.
            const QString name = path.ok() ? q(*path) : QString();
            return [this, generation, row, mirror, analysis, name] {
                --m_pending;
                // A result is shown if the list has not been reloaded since and the row still
                // holds the same mirror; otherwise it is dropped, though its count is still taken
                // down.
                if (generation == m_generation && row < static_cast<int>(m_mirrors.size()) &&
                    m_mirrors[static_cast<std::size_t>(row)] == mirror)
                    show_analysis(generation, row, analysis, name);
                if (m_pending == 0)
                    Q_EMIT analyses_done();
                refresh_buttons();
            };
        });
    }
    refresh_buttons();
}

void StrmManagerTab::show_analysis(int, int row, const strm::StrmAnalysis& a, const QString& name)
{
    if (!name.isEmpty())
        m_table->item(row, kFolderColumn)->setText(name);
    // `source_count` includes the sidecars, so they are subtracted to get the expected STRM files.
    // With 12 sources, 1 sidecar present and 1 missing, 10 STRM files are expected; 9 present show
    // as "9/10" and the sidecars as "1/2".
    const std::int64_t sidecars = a.sidecar_present + a.sidecar_missing;
    const std::int64_t strm_expected = a.source_count - sidecars;
    m_table->item(row, kStatusColumn)->setText(q(a.status));
    m_table->item(row, kStatusColumn)->setToolTip(a.sync_root.empty() ? QString() : q(a.sync_root));
    m_table->item(row, kStrmColumn)->setText(QStringLiteral("%1/%2").arg(a.strm_present).arg(strm_expected));
    m_table->item(row, kMissingColumn)->setText(QString::number(a.missing));
    m_table->item(row, kInvalidColumn)->setText(QString::number(a.invalid));
    m_table->item(row, kObsoleteColumn)->setText(QString::number(a.obsolete));
    m_table->item(row, kSidecarColumn)->setText(QStringLiteral("%1/%2").arg(a.sidecar_present).arg(sidecars));
    apply_modern_style();
}

// The set gives the rows in ascending order whatever the order of selection: clicking row 4 and
// then row 1 yields 1, 4. With `all_when_none` an empty selection means the whole table, as
// analysis and sync want it; removal passes false, so that it acts on chosen rows alone.
std::vector<int> StrmManagerTab::selected_rows(bool all_when_none) const
{
    std::set<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.insert(index.row());
    if (rows.empty() && all_when_none)
        for (int row = 0; row < m_table->rowCount(); ++row)
            rows.insert(row);
    return {rows.begin(), rows.end()};
}

// Asks for the index folder, then for the destination. Cancelling either question, or an empty
// answer, ends it with nothing stored.
void StrmManagerTab::add_mirror()
{
    if (!m_services.pick_folder) {
        prompter().show_box(
            ui::BoxKind::information, this, kTitle, QStringLiteral("Selettore cartelle non disponibile."));
        return;
    }
    const auto folder = m_services.pick_folder(this, QStringLiteral("Cartella dell'indice da mirrorare"));
    if (!folder || folder->empty())
        return;
    const auto directory = prompter().ask_directory(this, QStringLiteral("Seleziona la destinazione STRM"));
    if (!directory || directory->isEmpty())
        return;
    add_mirror(*folder, *directory);
}

void StrmManagerTab::add_mirror(const std::string& folder_id, const QString& destination)
{
    const auto services = m_services;
    const std::filesystem::path dir = destination.toStdString();
    run([this, services, folder_id, dir]() -> std::function<void()> {
        auto added = strm::StrmMirrorStore(mirrors_file(services)).add(folder_id, dir);
        const QString error = added.ok() ? QString() : q(added.error().message);
        // The store answers with a flag beside its error: a successful call with false means the
        // mirror was already there, which is told in the status line and not as a warning.
        const bool fresh = added.ok() && *added;
        return [this, error, fresh] {
            --m_pending;
            if (!error.isEmpty())
                prompter().show_box(ui::BoxKind::warning, this, kTitle, error);
            else if (!fresh)
                m_status->setText(QStringLiteral("Questo mirror c'è già."));
            // Reloads after a failure too, so the table shows what the file holds and not what was
            // asked for.
            reload();
        };
    });
    refresh_buttons();
}

void StrmManagerTab::remove_selected()
{
    const std::vector<int> rows = selected_rows(false);
    if (rows.empty()) {
        prompter().show_box(ui::BoxKind::information, this, kTitle, QStringLiteral("Seleziona un mirror."));
        return;
    }
    QString names;
    // The mirrors are copied before the question and removed by value, so the job does not depend
    // on row numbers that may have changed by the time it runs.
    std::vector<strm::StrmMirror> gone;
    for (const int row : rows) {
        gone.push_back(m_mirrors[static_cast<std::size_t>(row)]);
        names += QStringLiteral("\n") + mirror_label(gone.back(), m_table->item(row, kFolderColumn)->text());
    }
    if (!prompter().ask_yes_no(this,
                               QStringLiteral("Rimuovi mirror"),
                               QStringLiteral("Dimenticare %1 mirror? I file STRM e le cartelle sul disco "
                                              "restano.")
                                       .arg(gone.size()) +
                                   names,
                               false))
        return;
    const auto services = m_services;
    run([this, services, gone]() -> std::function<void()> {
        strm::StrmMirrorStore store(mirrors_file(services));
        QString error;
        // A failure does not end the loop: the remaining mirrors are still tried, and the last
        // error is the one shown.
        for (const auto& mirror : gone)
            if (auto removed = store.remove(mirror); !removed.ok())
                error = q(removed.error().message);
        return [this, error] {
            --m_pending;
            if (!error.isEmpty())
                prompter().show_box(ui::BoxKind::warning, this, kTitle, error);
            reload();
        };
    });
    refresh_buttons();
}

void StrmManagerTab::analyze_selected()
{
    analyze_rows(selected_rows(true));
}

// Fills the queue with the selected rows, or with the whole table when none is selected, and
// starts the first once the options have been read. `m_syncing` is set before that job is posted,
// so a second call in the meantime returns at once.
void StrmManagerTab::sync_selected()
{
    if (m_syncing)
        return;
    if (!m_services.options) {
        prompter().show_box(
            ui::BoxKind::information, this, kTitle, QStringLiteral("Plugin server non disponibile."));
        return;
    }
    const std::vector<int> rows = selected_rows(true);
    if (rows.empty()) {
        prompter().show_box(
            ui::BoxKind::information, this, kTitle, QStringLiteral("Nessun mirror da sincronizzare."));
        return;
    }
    m_sync_queue.assign(rows.begin(), rows.end());
    m_sync_count = static_cast<int>(rows.size());
    m_outcomes.clear();
    m_stopped = false;
    m_syncing = true;
    m_result->clear();
    m_status->setText(QStringLiteral("Sincronizzazione in corso..."));
    // A range of 0 to 0 makes Qt show a busy bar until the first progress signal brings a total.
    m_progress->setRange(0, 0);
    m_progress->setVisible(true);
    m_stop_button->setVisible(true);
    m_stop_button->setEnabled(true);
    refresh_buttons();
    const auto options = m_services.options;
    // The options are read once on the pool and kept in `m_sync_options`, so the whole queue runs
    // with the same ones. A stop pressed meanwhile is noticed by start_next_sync().
    run([this, options]() -> std::function<void()> {
        auto opts = options();
        return [this, opts] {
            --m_pending;
            m_sync_options = opts;
            start_next_sync();
        };
    });
}

// Takes the next row and starts its thread, or ends the sync when the queue is empty or a stop was
// asked for.
void StrmManagerTab::start_next_sync()
{
    if (m_stopped || m_sync_queue.empty() || !m_sync_options) {
        end_sync();
        return;
    }
    m_sync_row = m_sync_queue.front();
    m_sync_queue.pop_front();
    // The list may have been reloaded shorter since the queue was filled. Such a row is skipped;
    // the call to itself ends because the queue has lost one entry each time.
    if (m_sync_row >= static_cast<int>(m_mirrors.size())) {
        start_next_sync();
        return;
    }
    const strm::StrmMirror mirror = m_mirrors[static_cast<std::size_t>(m_sync_row)];
    // Counted after the pop: with 3 mirrors the first leaves 2 in the queue, and 3 - 2 gives
    // number 1.
    const int number = m_sync_count - static_cast<int>(m_sync_queue.size());
    auto* thread =
        new StrmGeneratorThread(q(mirror.folder_id), q(mirror.destination.string()), *m_sync_options);
    connect(thread, &StrmGeneratorThread::progress_updated, this, [this, number](int current, int total) {
        // A total of 0 would turn the bar back into the busy one, so the maximum is at least 1.
        // The value is capped too: 5 of 4 shows as 4.
        m_progress->setRange(0, std::max(total, 1));
        m_progress->setValue(std::min(current, std::max(total, 1)));
        m_status->setText(QStringLiteral("Sincronizzazione %1/%2: %3/%4")
                              .arg(number)
                              .arg(m_sync_count)
                              .arg(current)
                              .arg(total));
    });
    connect(thread, &StrmGeneratorThread::finished, this, [this, thread] {
        on_sync_done(q(strm::describe_sync_result(thread->result())), false);
    });
    connect(thread, &StrmGeneratorThread::error_occurred, this, [this](const QString& error) {
        on_sync_done(QStringLiteral("Errore: ") + run_error_text(error), true);
    });
    m_table->item(m_sync_row, kStatusColumn)->setText(QStringLiteral("Sincronizzazione…"));
    m_status->setText(QStringLiteral("Sincronizzazione %1/%2...").arg(number).arg(m_sync_count));
    // The signals are connected and the thread is handed to `m_worker` before it starts, so no
    // early signal is missed and stop() can reach it from the beginning.
    m_worker.reset(thread);
    thread->start();
}

// Records the outcome of the row in `m_sync_row`, which stays set until the next start. The bounds
// are checked again since the list can have changed during the run; the label is then empty but
// the outcome still counts.
void StrmManagerTab::on_sync_done(const QString& text, bool failed)
{
    const int row = m_sync_row;
    const QString name =
        row >= 0 && row < m_table->rowCount() ? m_table->item(row, kFolderColumn)->text() : QString();
    const QString label = row >= 0 && row < static_cast<int>(m_mirrors.size())
                              ? mirror_label(m_mirrors[static_cast<std::size_t>(row)], name)
                              : QString();
    m_outcomes.push_back({label, text, failed});
    // The next run starts once this thread has returned from the signal that brought us here.
    QMetaObject::invokeMethod(
        this, [this] { start_next_sync(); }, Qt::QueuedConnection);
}

// Clears the sync state first and reports afterwards. The box can process events while it is open,
// and by then `m_syncing` is false and the buttons are enabled again.
void StrmManagerTab::end_sync()
{
    m_worker.reset();
    m_syncing = false;
    m_sync_row = -1;
    m_sync_options.reset();
    m_progress->setVisible(false);
    m_stop_button->setVisible(false);
    bool failed = false;
    QString text = m_stopped ? QStringLiteral("Sincronizzazione interrotta.")
                             : QStringLiteral("Sincronizzazione completata.");
    // One failed mirror is enough to turn the box into a warning. The "folder → destination" label
    // is put above a result only when there are several, as with one mirror it is clear which is
    // meant.
    for (const auto& outcome : m_outcomes) {
        failed = failed || outcome.failed;
        text += QStringLiteral("\n\n") +
                (m_outcomes.size() > 1 ? outcome.label + QStringLiteral("\n") : QString()) + outcome.text;
    }
    m_status->setText(m_stopped ? QStringLiteral("Sincronizzazione interrotta.")
                                : QStringLiteral("Sincronizzazione completata."));
    m_result->setText(text);
    refresh_buttons();
    prompter().show_box(failed ? ui::BoxKind::warning : ui::BoxKind::information, this, kTitle, text);
    Q_EMIT sync_finished(text);
    // Analyses the whole list, also after a stop, which replaces the "Sincronizzazione…" text that
    // the synced rows still carry.
    std::vector<int> rows(m_mirrors.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<int>(i);
    analyze_rows(std::move(rows));
}

// Asks for the end without waiting for it. The current thread still reports through
// on_sync_done(), and start_next_sync() then sees `m_stopped` and calls end_sync(). If the options
// are still being read there is no thread to stop, and the flag alone ends the sync in the same
// place.
void StrmManagerTab::stop()
{
    if (!m_syncing)
        return;
    m_stopped = true;
    m_sync_queue.clear();
    m_stop_button->setEnabled(false);
    m_status->setText(QStringLiteral("Interruzione in corso..."));
    if (auto* thread = qobject_cast<StrmGeneratorThread*>(m_worker.get()))
        thread->stop();
}

// Follows the sync alone: pending analyses or reloads leave the buttons enabled, since a newer
// reload makes older results stale.
void StrmManagerTab::refresh_buttons()
{
    for (auto* button : m_actions)
        button->setEnabled(!m_syncing);
}

} // namespace qv::pages::strm_manager
