/*
 * Lets the user plan, check and start a batch rename of the media in one folder. The controls are
 * read into a JSON settings record, a preview thread turns that record into a plan, and the plan
 * fills a table of tickable actions. Entries that lack data go through a second dialog, whose
 * answers are stored as overrides and become part of the settings for the next plan. The plan is
 * kept together with the settings it was made from, and apply() hands the ticked keys to a rename
 * thread only while the two still agree; any difference leads to a new preview first. Slow work
 * runs on the preview thread or the worker pool, and its results come back to the dialog through
 * signals or the relay.
 */
#include "pages/file_manager/dialogs/media_renamer_dialog.h"

#include <algorithm>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "pages/file_manager/workers/media_rename_threads.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {
namespace {

namespace org = qv::file_manager::organiser;
using nlohmann::json;
using ui::BoxKind;

// use_technical_template() puts these two into the file name fields; the folder templates are left
// as they are.
const char* kTechnicalEpisode =
    "${title} (${year}) - S{season:02d}E{episode:02d} - ${episodeTitle} - ${edition} ${videoFormat} ${videoCodec} ${hdr} "
    "${audioCodec} ${audioChannels} ${filesize} {tmdb-${tmdb}}${ext}";
const char* kTechnicalMovie =
    "${title} (${year}) - ${edition} ${videoFormat} ${videoCodec} ${hdr} ${audioCodec} ${audioChannels} ${filesize} "
    "{tmdb-${tmdb}}${ext}";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Gives the fallback when the key is absent, when its value is not a string and when `values` is
// not an object. The result is a copy, so a fallback taken from a temporary string is fine within
// the same expression.
std::string text_of(const json& values, const char* key, const char* fallback)
{
    const auto it = values.find(key);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Used on missing_fields, whose entries are compared as the Italian words "anno", "stagione" and
// "episodio".
bool has(const std::vector<std::string>& fields, const char* name)
{
    return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// Leaves out the editable and the checkable flag, so the cell can be selected but not changed.
QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

QPushButton* push(QWidget* parent, const char* object, const char* text)
{
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QLatin1String(object));
    return b;
}

} // namespace

// Turns one row of the review dialog into an override record and says whether it fills every gap.
// Year, season and episode are taken over only when the item lists them as missing; a value typed
// for one that isn't missing is ignored. Example: a series missing "stagione" and "episodio", with
// a title, season "2" and episode "x", gives season 2, override_fields ["title", "season"] and
// complete = false.
MediaReviewOverride media_review_override(const org::MediaReviewItem& item, const MediaReviewEntry& entry)
{
    // The pattern is searched for, not matched against the whole text: "(2019)" yields "2019",
    // while "1850" yields nothing and counts as no year.
    static const QRegularExpression year_pattern(QStringLiteral("(19|20)\\d{2}"));
    const QString title = qs(entry.title).trimmed();
    const auto year_match = year_pattern.match(qs(entry.year));
    const QString year = year_match.hasMatch() ? year_match.captured(0) : QString();
    // toInt() rewrites this flag on each call, so it must be tested before the next number is
    // parsed. Text that is not a number becomes 0, and 0 or less counts as not filled in further
    // down.
    bool number_ok = false;
    const int season_value = qs(entry.season).trimmed().toInt(&number_ok);
    const int season = number_ok ? season_value : 0;
    const int episode_value = qs(entry.episode).trimmed().toInt(&number_ok);
    const int episode = number_ok ? episode_value : 0;
    const bool series = item.media_type == "series";
    const auto& missing = item.missing_fields;

    json record{{"media_type", item.media_type}, {"source", "manual"}, {"title", title.toStdString()}};
    // Names the fields the user supplied, next to the values themselves. It is filled along the
    // way and moved into the record at the end.
    json fields = json::array();
    if (!title.isEmpty())
        fields.push_back("title");
    if (has(missing, "anno") && !year.isEmpty()) {
        record["year"] = year.toStdString();
        fields.push_back("year");
    }
    // A title is required for both films and series, even when the item doesn't list it as
    // missing. The series branch can only turn this to false, not back to true.
    bool complete = !title.isEmpty() && (!has(missing, "anno") || !year.isEmpty());
    if (series) {
        record["series_title"] = title.toStdString();
        if (has(missing, "stagione")) {
            if (season > 0) {
                record["season"] = season;
                fields.push_back("season");
            } else {
                complete = false;
            }
        }
        if (has(missing, "episodio")) {
            if (episode > 0) {
                record["episode"] = episode;
                fields.push_back("episode");
            } else {
                complete = false;
            }
        }
    } else {
        record["movie_title"] = title.toStdString();
    }
    record["override_fields"] = std::move(fields);
    return {std::move(record), complete};
}

// Fills the controls with the built-in defaults, reads the presets on the pool and then starts the
// first preview by itself. The defaults go in before the presets arrive, so the controls hold
// usable values also when the read fails.
MediaRenamerDialog::MediaRenamerDialog(MediaRenamerServices services, std::string folder_id, QWidget* parent)
    : QDialog(parent)
    , m_services(std::move(services))
    , m_folder(std::move(folder_id))
    , m_relay(ui::GuiRelay::make(this))
{
    setObjectName(QStringLiteral("mediaRenamerDialog"));
    setWindowTitle(QStringLiteral("Rinomina media"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(1280, 780);
    setMinimumSize(1100, 680);
    build();
    load_settings(json::object());
    // The accessor is copied into the job, so media_db() is called on the pool and not through the
    // dialog. The job itself doesn't touch the dialog: `this` is used inside the closure given to
    // the relay, which the destructor detaches.
    const auto media_db = m_services.setup.media_db;
    const bool queued = m_services.pool && m_services.pool->post([relay = m_relay, media_db, this] {
        std::optional<org::MediaRenamePresets> read;
        try {
            read = org::get_media_rename_presets(media_db());
        } catch (const std::exception& e) {
            // A failed read is just logged. `read` stays empty, the closure is still posted, and
            // the first preview starts with the defaults.
            log::get("file_manager")->warn("Preset rinomina media non letti: {}", e.what());
        }
        relay->post([this, read = std::move(read)] {
            if (read) {
                m_presets = read->presets;
                m_current_preset = read->current;
            }
            fill_presets({});
            m_presets_ready = true;
            Q_EMIT presetsLoaded();
            // Defers the first plan to the next turn of the event loop, after the slots of
            // presetsLoaded() that run directly have returned. With `this` as context the call is
            // dropped if the dialog is destroyed before then.
            QTimer::singleShot(0, this, [this] { start_plan(); });
        });
    });
    // Reached when there is no pool or it doesn't take the job. The preset list then stays empty,
    // presetsLoaded() is not emitted, and the plan is made from the defaults.
    if (!queued)
        QTimer::singleShot(0, this, [this] {
            m_presets_ready = true;
            start_plan();
        });
}

MediaRenamerDialog::~MediaRenamerDialog()
{
    // Set first, so that start_plan() and the preview slots return early from here on. After that
    // the relay is detached and a running preview is told to stop.
    m_closed = true;
    m_relay->detach();
    if (m_preview_thread)
        m_preview_thread->stop();
}

// True from the moment start_plan() creates a worker until the finishedPreview handler clears the
// pointer, which it does before it shows a result.
bool MediaRenamerDialog::plan_running() const
{
    return !m_preview_thread.isNull();
}

// A prompter given with the services takes precedence; otherwise the questions go to the Qt one.
ui::Prompter& MediaRenamerDialog::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// Creates the controls first and connects them at the end. Adding the first item to a combo box
// already changes its index, so a connection made earlier would call mark_stale() before the table
// and the buttons it uses exist.
void MediaRenamerDialog::build()
{
    auto* column = new QVBoxLayout(this);
    auto* preset_row = new QHBoxLayout;
    preset_row->addWidget(new QLabel(QStringLiteral("Preset"), this));
    m_preset_combo = new QComboBox(this);
    m_preset_combo->setObjectName(QStringLiteral("mediaRenamePresetCombo"));
    m_preset_combo->setMinimumWidth(260);
    m_save_preset = push(this, "mediaRenameSavePresetButton", "Salva preset");
    preset_row->addWidget(m_preset_combo);
    preset_row->addWidget(m_save_preset);
    preset_row->addStretch(1);
    column->addLayout(preset_row);

    auto* grid = new QGridLayout;
    m_mode = new QComboBox(this);
    m_mode->setObjectName(QStringLiteral("mediaRenameModeCombo"));
    // The visible text is for the user; the item data is what settings() stores and
    // load_settings() looks up. A label can be changed freely, but a changed data value no longer
    // matches presets saved with the old one.
    m_mode->addItem(QStringLiteral("Auto"), QStringLiteral("auto"));
    m_mode->addItem(QStringLiteral("Serie TV"), QStringLiteral("series"));
    m_mode->addItem(QStringLiteral("Film"), QStringLiteral("movie"));
    m_conflict = new QComboBox(this);
    m_conflict->setObjectName(QStringLiteral("mediaRenameConflictCombo"));
    m_conflict->addItem(QStringLiteral("Rinomina conflitti"), QStringLiteral("rename"));
    m_conflict->addItem(QStringLiteral("Salta conflitti"), QStringLiteral("skip"));
    m_conflict->addItem(QStringLiteral("Errore su conflitto"), QStringLiteral("error"));
    grid->addWidget(new QLabel(QStringLiteral("Modalita'"), this), 0, 0);
    grid->addWidget(m_mode, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Conflitti"), this), 0, 2);
    grid->addWidget(m_conflict, 0, 3);
    const auto check = [this](const char* object, const char* text) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(QLatin1String(object));
        return box;
    };
    m_recursive = check("mediaRenameRecursiveCheck", "Includi sottocartelle");
    m_create_folders = check("mediaRenameCreateFoldersCheck", "Crea cartelle");
    m_rename_files = check("mediaRenameRenameFilesCheck", "Rinomina file");
    m_include_unchanged = check("mediaRenameUnchangedCheck", "Mostra gia' corretti");
    m_require_year = check("mediaRenameRequireYearCheck", "Richiedi anno");
    int col = 0;
    for (QCheckBox* box : {m_recursive, m_create_folders, m_rename_files, m_include_unchanged, m_require_year})
        grid->addWidget(box, 1, col++);
    column->addLayout(grid);

    m_advanced = new QGroupBox(QStringLiteral("Avanzate"), this);
    m_advanced->setObjectName(QStringLiteral("mediaRenameAdvancedGroup"));
    // Collapsing the group just hides the template fields. settings() reads them whether the group
    // is open or not, so a changed template stays in force after it is closed.
    m_advanced->setCheckable(true);
    m_advanced->setChecked(false);
    auto* group_layout = new QVBoxLayout(m_advanced);
    m_advanced_body = new QWidget(m_advanced);
    auto* form = new QGridLayout(m_advanced_body);
    const auto field = [this, form](int row, const char* object, const char* label) {
        auto* edit = new QLineEdit(m_advanced_body);
        edit->setObjectName(QLatin1String(object));
        form->addWidget(new QLabel(QString::fromUtf8(label), m_advanced_body), row, 0);
        form->addWidget(edit, row, 1);
        return edit;
    };
    m_series_folder = field(0, "mediaRenameSeriesFolderEdit", "Cartella serie");
    m_season_folder = field(1, "mediaRenameSeasonFolderEdit", "Cartella stagione");
    m_episode_file = field(2, "mediaRenameEpisodeFileEdit", "File episodio");
    m_movie_folder = field(3, "mediaRenameMovieFolderEdit", "Cartella film");
    m_movie_file = field(4, "mediaRenameMovieFileEdit", "File film");
    auto* note = new QLabel(QStringLiteral("Tag disponibili: ${title}, ${year}, ${edition}, ${videoFormat}, ${videoCodec}, ${hdr}, "
                                           "${audioCodec}, ${audioChannels}, ${filesize}, ${tmdb}, ${tmdbTag}, ${ext}. I tag "
                                           "video/audio avviano il probe solo quando il template li usa."),
                            m_advanced_body);
    note->setWordWrap(true);
    form->addWidget(note, 5, 0, 1, 2);
    m_technical = push(m_advanced_body, "mediaRenameTechnicalButton", "Usa template tecnico");
    m_technical->setToolTip(QStringLiteral("Applica il formato con qualita', codec, HDR, audio, peso e TMDB ai nomi file."));
    form->addWidget(m_technical, 6, 0, 1, 2);
    group_layout->addWidget(m_advanced_body);
    // Hidden by hand because the group was unchecked before its toggled signal was connected, so
    // no signal did it.
    m_advanced_body->setVisible(false);
    column->addWidget(m_advanced);

    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("mediaRenameSummary"));
    m_summary->setWordWrap(true);
    column->addWidget(m_summary);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("mediaRenameProgress"));
    m_progress->setRange(0, 100);
    m_progress->hide();
    column->addWidget(m_progress);
    m_table = new QTableWidget(0, 6, this);
    m_table->setObjectName(QStringLiteral("mediaRenameTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Usa"), QStringLiteral("Tipo"), QStringLiteral("Originale"),
                                        QStringLiteral("Destinazione"), QStringLiteral("Fonte"), QStringLiteral("Stato")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    for (int c : {0, 1, 4, 5})
        m_table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    for (int c : {2, 3})
        m_table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Stretch);
    column->addWidget(m_table, 1);

    auto* buttons = new QHBoxLayout;
    m_analyse = push(this, "mediaRenameAnalyseButton", "Analizza");
    m_complete = push(this, "mediaRenameCompleteButton", "Completa dati");
    // This button and the apply button start disabled; render_plan() enables them once there is
    // something to complete or to rename.
    m_complete->setEnabled(false);
    m_select_all = push(this, "mediaRenameAllButton", "Seleziona tutto");
    m_select_none = push(this, "mediaRenameNoneButton", "Deseleziona");
    m_cancel = push(this, "mediaRenameCancelButton", "Annulla");
    m_apply = push(this, "mediaRenameApplyButton", "Applica rinomina");
    m_apply->setEnabled(false);
    for (QPushButton* b : {m_analyse, m_complete, m_select_all, m_select_none})
        buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_apply);
    column->addLayout(buttons);

    connect(m_analyse, &QPushButton::clicked, this, [this] { start_plan(); });
    connect(m_complete, &QPushButton::clicked, this, [this] { open_review(); });
    // An index of -1 means that nothing is selected and leaves the controls alone. fill_presets()
    // blocks this signal and loads its preset itself, so in practice the slot serves the user's
    // own choice.
    connect(m_preset_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        if (index < 0)
            return;
        // The item data holds the preset as JSON text. Parsing is told not to throw: bad text
        // gives a value that is not an object, and load_settings() answers that with the defaults.
        load_settings(json::parse(m_preset_combo->itemData(index).toString().toStdString(), nullptr, false));
        mark_stale(QStringLiteral("Preset caricato. Premi Analizza per aggiornare il piano."));
    });
    connect(m_save_preset, &QPushButton::clicked, this, [this] { save_preset(); });
    connect(m_technical, &QPushButton::clicked, this, [this] { use_technical_template(); });
    connect(m_advanced, &QGroupBox::toggled, m_advanced_body, &QWidget::setVisible);
    // Shared by the combo boxes and check boxes. A change marks the plan as outdated but doesn't
    // start a new one, so several settings can be changed before one analysis.
    const auto stale = [this] { mark_stale(QStringLiteral("Impostazioni modificate. Premi Analizza per aggiornare il piano.")); };
    for (QComboBox* combo : {m_mode, m_conflict})
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, stale);
    for (QCheckBox* box : {m_recursive, m_create_folders, m_rename_files, m_include_unchanged, m_require_year})
        connect(box, &QCheckBox::toggled, this, stale);
    // textEdited is emitted for the user's typing and not for setText(). Code that fills these
    // fields must therefore call mark_stale() itself, as use_technical_template() does.
    for (QLineEdit* edit : {m_series_folder, m_season_folder, m_episode_file, m_movie_folder, m_movie_file})
        connect(edit, &QLineEdit::textEdited, this, [this] {
            mark_stale(QStringLiteral("Template modificato. Premi Analizza oppure Rianalizza e applica."));
        });
    connect(m_select_all, &QPushButton::clicked, this, [this] { set_all(true); });
    connect(m_select_none, &QPushButton::clicked, this, [this] { set_all(false); });
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, this, [this] { apply(); });
}

// Reads the controls into the record that is planned, compared and saved. The dialog decides
// whether a plan is still valid by comparing two of these records by value, so a new option that
// affects the plan must be added here as well as in load_settings(); otherwise a change to it
// would go unnoticed.
json MediaRenamerDialog::settings(bool with_overrides) const
{
    json out{{"mode", m_mode->currentData().toString().toStdString()},
             {"metadata_mode", "catalog_or_rules"},
             {"conflict_strategy", m_conflict->currentData().toString().toStdString()},
             {"recursive", m_recursive->isChecked()},
             {"create_folders", m_create_folders->isChecked()},
             {"rename_files", m_rename_files->isChecked()},
             {"include_unchanged", m_include_unchanged->isChecked()},
             {"require_year", m_require_year->isChecked()},
             {"series_folder_template", m_series_folder->text().trimmed().toStdString()},
             {"season_folder_template", m_season_folder->text().trimmed().toStdString()},
             {"episode_file_template", m_episode_file->text().trimmed().toStdString()},
             {"movie_folder_template", m_movie_folder->text().trimmed().toStdString()},
             {"movie_file_template", m_movie_file->text().trimmed().toStdString()}};
    // The overrides are included for planning and comparing, so a newly entered title or year
    // makes the old plan invalid. They are left out for presets, since they belong to single items
    // and not to a reusable set of options.
    if (with_overrides)
        out["metadata_overrides"] = m_overrides;
    return out;
}

// Sets all the controls from a record. A key that is absent falls back to its default and not to
// the current value: a record with just "mode": "movie" also turns "recursive" back on and
// restores the default templates.
void MediaRenamerDialog::load_settings(const json& values)
{
    const json record = values.is_object() ? values : json::object();
    const std::vector<QWidget*> controls{m_mode, m_conflict, m_recursive, m_create_folders, m_rename_files,
                                         m_include_unchanged, m_require_year, m_series_folder, m_season_folder,
                                         m_episode_file, m_movie_folder, m_movie_file};
    // Without this each changed box would run mark_stale() and overwrite the summary. The callers
    // decide for themselves whether the plan becomes outdated.
    for (QWidget* control : controls)
        control->blockSignals(true);
    const auto pick = [&](QComboBox* combo, const char* key, const char* fallback) {
        // findData() gives -1 for an unknown value, which is raised to 0, so the first entry is
        // chosen rather than none.
        const int index = combo->findData(qs(text_of(record, key, fallback)));
        combo->setCurrentIndex(std::max(0, index));
    };
    const auto flag = [&](QCheckBox* box, const char* key, bool fallback) {
        const auto it = record.find(key);
        box->setChecked(it == record.end() ? fallback : org::media_rename_bool(*it, fallback));
    };
    pick(m_mode, "mode", "auto");
    pick(m_conflict, "conflict_strategy", "rename");
    flag(m_recursive, "recursive", true);
    flag(m_create_folders, "create_folders", true);
    flag(m_rename_files, "rename_files", true);
    flag(m_include_unchanged, "include_unchanged", false);
    flag(m_require_year, "require_year", true);
    m_series_folder->setText(qs(text_of(record, "series_folder_template", "{series_title}{year_suffix}")));
    m_season_folder->setText(qs(text_of(record, "season_folder_template", "Season {season:02d}")));
    m_episode_file->setText(qs(text_of(record,
                                       "episode_file_template",
                                       "{series_title} - S{season:02d}E{episode:02d} - {episode_title}{ext}")));
    m_movie_folder->setText(qs(text_of(record, "movie_folder_template", "{movie_title}{year_suffix}")));
    m_movie_file->setText(qs(text_of(record, "movie_file_template", "{movie_title}{year_suffix}{ext}")));
    for (QWidget* control : controls)
        control->blockSignals(false);
}

// Rebuilds the preset list, selects an entry and loads it into the controls. An empty `select`
// means the current preset; a name that isn't found falls back to the first entry. With no presets
// the index stays -1 and the controls keep their values.
void MediaRenamerDialog::fill_presets(const QString& select)
{
    // clear(), addItem() and setCurrentIndex() can all change the index. With the signals blocked
    // the chosen preset is loaded once, at the end, and the plan is not marked as outdated.
    m_preset_combo->blockSignals(true);
    m_preset_combo->clear();
    for (const auto& [name, values] : m_presets.items())
        m_preset_combo->addItem(qs(name), qs(values.dump()));
    int index = m_preset_combo->findText(select.isEmpty() ? qs(m_current_preset) : select);
    if (index < 0 && m_preset_combo->count() > 0)
        index = 0;
    m_preset_combo->setCurrentIndex(index);
    m_preset_combo->blockSignals(false);
    if (index >= 0)
        load_settings(json::parse(m_preset_combo->itemData(index).toString().toStdString(), nullptr, false));
}

// Marks the plan as outdated but keeps its rows on screen, because apply() reads the ticks from
// them to carry them into the next plan. An empty message leaves the summary as it is.
void MediaRenamerDialog::mark_stale(const QString& message)
{
    m_dirty = true;
    m_apply->setText(QStringLiteral("Rianalizza e applica"));
    // With rows present the button stays usable, but apply() sees m_dirty and makes a new preview
    // first. While a preview runs it must stay off.
    m_apply->setEnabled(m_table->rowCount() > 0 && !m_preview_thread);
    // The review works on the list of the plan that has just become outdated, so it waits for the
    // next one.
    m_complete->setEnabled(false);
    if (!message.isEmpty())
        m_summary->setText(message);
}

// Switches the buttons and the progress bar for a running analysis. The option controls are not
// disabled, which is why the finishedPreview handler has to compare the settings again. Cancel
// stays usable too.
void MediaRenamerDialog::set_busy(bool busy, const QString& message)
{
    for (QPushButton* b : {m_analyse, m_save_preset, m_select_all, m_select_none})
        b->setEnabled(!busy);
    if (busy) {
        m_apply->setEnabled(false);
        m_complete->setEnabled(false);
        m_progress->setRange(0, 100);
        m_progress->setValue(0);
        m_progress->setFormat(message.isEmpty() ? QStringLiteral("Analisi...") : message);
        m_progress->show();
        return;
    }
    // start_plan() has emptied the table and dropped the plan before this runs, so both buttons
    // stay off here until render_plan() enables them. After a failed or canceled analysis they
    // therefore remain disabled.
    m_apply->setEnabled(m_table->rowCount() > 0);
    m_complete->setEnabled(m_plan && !m_plan->needs_review.empty() && !m_dirty);
    m_progress->hide();
}

// Starts one analysis in the background and returns at once. A call during a running analysis, or
// after the dialog has begun to close, does nothing.
void MediaRenamerDialog::start_plan()
{
    if (m_preview_thread || m_closed)
        return;
    // This snapshot goes to the worker and also into the finished handler, so the result can be
    // checked against the settings it was made from and not those shown by then.
    const json planned = settings(true);
    // This discards the ticks of the old table. To keep them, the caller has to store them in
    // m_retick first, as apply() does.
    m_table->setRowCount(0);
    m_plan.reset();
    m_dirty = false;
    m_apply->setText(QStringLiteral("Applica rinomina"));
    m_summary->setText(QStringLiteral("Calcolo anteprima in background..."));
    set_busy(true, QStringLiteral("Preparazione anteprima..."));
    auto* worker = new PreviewMediaRenameThread(m_services.setup, FolderId{m_folder}, planned, this);
    m_preview_thread = worker;
    connect(worker, &PreviewMediaRenameThread::progress, this, [this](int value, const QString& text) {
        if (m_closed)
            return;
        const QString shown = text.isEmpty() ? QStringLiteral("Analisi...") : text;
        m_progress->setValue(std::clamp(value, 0, 100));
        m_progress->setFormat(shown);
        m_summary->setText(shown);
    });
    connect(worker, &PreviewMediaRenameThread::finishedPreview, this, [this, planned](const MediaRenamePreviewResult& result) {
        if (m_closed)
            return;
        // Cleared before anything else: plan_running(), start_plan() and mark_stale() all take a
        // set pointer as a running analysis, and the error box below can let other events in.
        m_preview_thread = nullptr;
        set_busy(false);
        m_progress->setValue(100);
        m_progress->hide();
        if (!result.ok) {
            // Removes the "in background" text, which would otherwise stay behind the error box.
            m_summary->clear();
            prompter().show_box(BoxKind::critical, this, QStringLiteral("Rinomina media"), qs(result.error));
        } else if (result.preview.canceled) {
            m_summary->setText(QStringLiteral("Analisi annullata."));
        } else if (settings(true) != planned) {
            // The options were changed while the worker ran, so its result is dropped and not
            // shown. The table stays empty and the apply button disabled; a new analysis is
            // needed. A selection waiting in m_retick is kept for that one.
            m_dirty = true;
            m_apply->setText(QStringLiteral("Rianalizza e applica"));
            m_summary->setText(QStringLiteral("Impostazioni cambiate durante l'analisi. Premi Analizza per aggiornare il piano."));
        } else {
            render_plan(result.preview, planned);
        }
        // Counted and signaled for every outcome above, so planRendered() also follows an error, a
        // cancellation or a dropped result. Whoever waits for it must not take it as proof that a
        // plan exists.
        ++m_plans_finished;
        Q_EMIT planRendered();
    });
    // Deletes the worker once its thread has ended. The connections are made before start(), so an
    // early signal can't be missed.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Makes the given plan the current one and fills the table from it. The settings are stored next
// to the plan, since apply() later compares them with the controls.
void MediaRenamerDialog::render_plan(const org::MediaRenamePreview& plan, const json& planned)
{
    m_table->setRowCount(0);
    m_plan = plan;
    m_plan_settings = planned;
    m_dirty = false;
    m_apply->setText(QStringLiteral("Applica rinomina"));
    m_complete->setEnabled(!plan.needs_review.empty());
    // A counter that is absent or not a number is shown as 0, so a plan with few statistics still
    // gives a full summary line.
    const auto stat = [&](const char* key) {
        const auto it = plan.stats.find(key);
        return it != plan.stats.end() && it->is_number() ? it->get<std::int64_t>() : std::int64_t{0};
    };
    QStringList parts{QStringLiteral("Azioni: %1").arg(plan.actions.size()),
                      QStringLiteral("da completare: %1").arg(plan.needs_review.size()),
                      QStringLiteral("media analizzati: %1").arg(stat("media_files")),
                      QStringLiteral("catalogo: %1").arg(stat("source_catalog")),
                      QStringLiteral("manuali: %1").arg(stat("source_manual")),
                      QStringLiteral("regole: %1").arg(stat("source_rules")),
                      QStringLiteral("gia' corretti: %1").arg(stat("unchanged"))};
    // The probe counters appear only when the plan says that probing was requested. Estimated and
    // unavailable results are shown as one number: 2 and 1 give 3.
    if (const auto it = plan.stats.find("probe_requested"); it != plan.stats.end() && it->is_boolean() && it->get<bool>())
        parts << QStringLiteral("probe reali: %1, stimati/non disponibili: %2")
                     .arg(stat("probe_ffprobe"))
                     .arg(stat("probe_estimated") + stat("probe_unavailable"));
    m_summary->setText(parts.join(QStringLiteral(" | ")));

    if (!plan.needs_review.empty() && !m_resolving_review) {
        QStringList keys;
        for (const auto& item : plan.needs_review)
            keys << qs(item.key);
        // The joined keys identify this set of incomplete items: "a" and "b" give "a|b". The
        // review opens by itself when the set differs from the last one it opened for, so a user
        // who closed it is not asked again after each analysis. The button still opens it by hand.
        const std::string signature = keys.join(QLatin1Char('|')).toStdString();
        if (signature != m_auto_review_signature) {
            m_auto_review_signature = signature;
            // open_review() blocks in its own event loop. Deferring it lets the table below be
            // filled first, so the user sees the plan behind the review.
            QTimer::singleShot(0, this, [this] { open_review(); });
        }
    }
    m_table->setRowCount(static_cast<int>(plan.actions.size()));
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
        const auto& action = plan.actions[i];
        const int row = static_cast<int>(i);
        auto* use = new QTableWidgetItem;
        use->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // The plan's own choice applies unless apply() has saved the earlier ticks. Then those
        // decide alone: with "a" and "c" saved, a plan of "a" and "b" ticks "a" and leaves "b"
        // off, even if the plan had selected it.
        bool ticked = action.selected;
        if (m_retick)
            ticked = m_retick->contains(action.key);
        use->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        // ticked_keys() reads the key from here, so the selection doesn't depend on row numbers,
        // which can differ from one plan to the next.
        use->setData(Qt::UserRole, qs(action.key));
        m_table->setItem(row, 0, use);
        m_table->setItem(row, 1, cell(action.media_type == "series" ? QStringLiteral("Serie") : QStringLiteral("Film")));
        m_table->setItem(row, 2, cell(qs(!action.source_path.empty() ? action.source_path : action.original_name)));
        m_table->setItem(row, 3, cell(qs(action.target_path)));
        // The three known sources get an Italian name; any other value is shown as it came.
        const QString source = action.source == "catalog" ? QStringLiteral("Catalogo")
                               : action.source == "rules" ? QStringLiteral("Regole")
                               : action.source == "manual" ? QStringLiteral("Manuale")
                                                           : qs(action.source);
        m_table->setItem(row, 4, cell(source));
        m_table->setItem(row, 5, cell(qs(action.status)));
    }
    // The saved ticks serve for one plan. If they were kept, they would also override the plan's
    // own choice in the next analysis.
    m_retick.reset();
    m_table->resizeRowsToContents();
    // Depends on there being actions, not on ticks; apply() itself deals with an empty selection.
    m_apply->setEnabled(!plan.actions.empty());
}

// Collects the keys in table order. An empty table, or one with nothing ticked, gives an empty
// list.
std::vector<std::string> MediaRenamerDialog::ticked_keys() const
{
    std::vector<std::string> keys;
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (const auto* use = m_table->item(row, 0); use != nullptr && use->checkState() == Qt::Checked)
            keys.push_back(use->data(Qt::UserRole).toString().toStdString());
    return keys;
}

// The ticks are not part of settings(), so changing them doesn't make the plan outdated.
void MediaRenamerDialog::set_all(bool ticked)
{
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (auto* use = m_table->item(row, 0))
            use->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

// Lets the user fill in what the plan lacks, in a modal dialog that blocks here until it is
// closed. The answers go into m_overrides, and saving them starts a new analysis; closing without
// saving changes nothing.
void MediaRenamerDialog::open_review()
{
    // The automatic opening is queued with a timer, so it can arrive while the review is already
    // open. This keeps a second one from being stacked on it.
    if (m_resolving_review)
        return;
    if (!m_plan) {
        start_plan();
        // Set after start_plan(), which writes its own text into the summary.
        m_summary->setText(QStringLiteral("Sto preparando l'anteprima; potrai completare i dati appena finisce."));
        return;
    }
    // A copy, because start_plan() resets m_plan, while the loops and the save handler below need
    // the list for as long as the review lives.
    const auto items = m_plan->needs_review;
    if (items.empty()) {
        prompter().show_box(BoxKind::information, this, QStringLiteral("Rinomina media"),
                            QStringLiteral("Non ci sono dati mancanti da risolvere."));
        return;
    }
    m_resolving_review = true;
    QDialog review(this);
    review.setObjectName(QStringLiteral("mediaReviewDialog"));
    review.setWindowTitle(QStringLiteral("Risolvi dati mancanti"));
    const int shown = std::min<int>(8, static_cast<int>(items.size()));
    int width = 1500;
    // Grows with the number of rows, between 420 and 760: one item gives 294 and is raised to 420,
    // three give 462, and eight give 882 and are cut to 760. More than eight rows scroll.
    int height = std::max(420, std::min(760, 210 + 84 * shown));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Leaves a margin on smaller screens but doesn't go below the minimum size: an available
        // width of 1366 gives 1326, and one of 1000 still gives 1100.
        width = std::min(width, std::max(1100, screen->availableGeometry().width() - 40));
        height = std::min(height, std::max(420, screen->availableGeometry().height() - 80));
    }
    review.resize(width, height);
    review.setMinimumSize(1100, 420);
    auto* column = new QVBoxLayout(&review);
    column->addWidget(new QLabel(QStringLiteral("Inserisci i dati mancanti. L'anno viene applicato ai preset come suffisso tra parentesi."),
                                 &review));
    auto* table = new QTableWidget(static_cast<int>(items.size()), 8, &review);
    table->setObjectName(QStringLiteral("mediaReviewTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("Tipo"), QStringLiteral("Percorso"), QStringLiteral("Manca"),
                                      QStringLiteral("Titolo"), QStringLiteral("Anno"), QStringLiteral("Stag."),
                                      QStringLiteral("Epis."), QStringLiteral("Stato")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    // Assigns the six widths to columns 2 to 7; column 0 fits its content and column 1 takes the
    // remaining width.
    int col = 2;
    for (int w : {90, 360, 118, 86, 86, 180})
        table->setColumnWidth(col++, w);
    // The edits of one row. The table owns the widgets; these are plain pointers, and position i
    // in the vector belongs to items[i], so both must keep the same order.
    struct Fields
    {
        QLineEdit* title;
        QLineEdit* year;
        QLineEdit* season;
        QLineEdit* episode;
    };
    std::vector<Fields> fields;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        const int row = static_cast<int>(i);
        const bool series = item.media_type == "series";
        QString path = qs(!item.source_path.empty() ? item.source_path : item.original_name);
        // One row can stand for several files, and the count tells the user that the answer is
        // given for all of them together.
        if (item.count > 1)
            path += QStringLiteral(" (%1 file)").arg(item.count);
        table->setItem(row, 0, cell(series ? QStringLiteral("Serie") : QStringLiteral("Film")));
        table->setItem(row, 1, cell(path));
        table->item(row, 1)->setToolTip(path);
        QStringList missing;
        for (const auto& f : item.missing_fields)
            missing << qs(f);
        table->setItem(row, 2, cell(missing.join(QStringLiteral(", "))));
        // An answer given earlier for the same key is shown again in place of the plan's values,
        // so the user can correct it without retyping.
        const auto stored = m_overrides.find(item.key);
        const bool has_override = stored != m_overrides.end() && stored->is_object();
        const auto line = [&](const char* object, const QString& value) {
            auto* edit = new QLineEdit(value, table);
            edit->setObjectName(QLatin1String(object));
            edit->setMinimumHeight(34);
            return edit;
        };
        QString title = qs(item.title);
        QString year = qs(item.year);
        QString season = item.season > 0 ? QString::number(item.season) : QString();
        QString episode = item.episode > 0 ? QString::number(item.episode) : QString();
        if (has_override) {
            const json& o = *stored;
            // Takes the series title, then the film title, then the plain title, whichever is
            // found first as a string. The temporary strings live until the end of the statement,
            // which keeps the nested c_str() pointers valid.
            title = qs(text_of(o, "series_title", text_of(o, "movie_title", text_of(o, "title", "").c_str()).c_str()));
            // Year, season and episode are replaced only if the override has them.
            // media_review_override() leaves out those that weren't asked for, and the plan's
            // values then stay visible.
            if (o.contains("year"))
                year = qs(text_of(o, "year", ""));
            if (o.contains("season") && o["season"].is_number())
                season = QString::number(o["season"].get<std::int64_t>());
            if (o.contains("episode") && o["episode"].is_number())
                episode = QString::number(o["episode"].get<std::int64_t>());
        }
        Fields f{line("mediaReviewTitleEdit", title), line("mediaReviewYearEdit", year),
                 line("mediaReviewSeasonEdit", season), line("mediaReviewEpisodeEdit", episode)};
        f.year->setMaxLength(4);
        f.year->setPlaceholderText(QStringLiteral("YYYY"));
        // Films have no season or episode, and media_review_override() doesn't read these two into
        // the record for them.
        f.season->setEnabled(series);
        f.episode->setEnabled(series);
        table->setCellWidget(row, 3, f.title);
        table->setCellWidget(row, 4, f.year);
        table->setCellWidget(row, 5, f.season);
        table->setCellWidget(row, 6, f.episode);
        table->setItem(row, 7, cell(has_override ? QStringLiteral("Manuale")
                                    : missing.isEmpty() ? QStringLiteral("Da completare")
                                                        : QStringLiteral("Completa: ") + missing.join(QStringLiteral(", "))));
        table->setRowHeight(row, std::max(76, f.title->sizeHint().height() + 18));
        fields.push_back(f);
    }
    column->addWidget(table, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = push(&review, "mediaReviewCloseButton", "Chiudi");
    auto* save = push(&review, "mediaReviewSaveButton", "Salva e rianalizza");
    buttons->addWidget(close);
    buttons->addWidget(save);
    column->addLayout(buttons);
    connect(close, &QPushButton::clicked, &review, &QDialog::reject);
    // Captures the local variables by reference, which works because exec() below keeps this
    // function running for as long as the button can be clicked.
    connect(save, &QPushButton::clicked, &review, [&] {
        // The records are gathered here first and stored only if all the rows are complete. One
        // incomplete row therefore leaves m_overrides untouched and the review open.
        json records = json::object();
        QStringList incomplete;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& f = fields[i];
            const auto made = media_review_override(items[i],
                                                    {f.title->text().toStdString(), f.year->text().toStdString(),
                                                     f.season->text().toStdString(), f.episode->text().toStdString()});
            if (!made.complete) {
                const auto& item = items[i];
                incomplete << qs(!item.original_name.empty() ? item.original_name : !item.title.empty() ? item.title : item.key);
                continue;
            }
            records[items[i].key] = made.record;
        }
        if (!incomplete.isEmpty()) {
            // Names at most five items to keep the box readable: seven incomplete ones show the
            // first five followed by "...".
            QString names = incomplete.mid(0, 5).join(QStringLiteral(", "));
            if (incomplete.size() > 5)
                names += QStringLiteral("...");
            prompter().show_box(BoxKind::warning, &review, QStringLiteral("Risolvi dati mancanti"),
                                QStringLiteral("Completa tutti i dati richiesti prima di rianalizzare.\n\nMancano ancora: ") + names);
            return;
        }
        // Merges by key: a new answer replaces the old one for the same item, and answers for
        // items outside this review are kept.
        for (const auto& [key, record] : records.items())
            m_overrides[key] = record;
        review.accept();
    });
    table->selectRow(0);
    // Runs when exec() has started its loop, and puts the cursor in the first row, in the year
    // field if that is enabled. `fields` outlives the call for the same reason as in the save
    // handler.
    QTimer::singleShot(0, &review, [&fields] {
        if (!fields.empty())
            (fields[0].year->isEnabled() ? fields[0].year : fields[0].title)->setFocus();
    });
    const int result = review.exec();
    // Cleared before the new analysis, since render_plan() doesn't open a review while this is
    // set. Items that are still incomplete can then bring it up again.
    m_resolving_review = false;
    if (result == QDialog::Accepted)
        start_plan();
}

// Starts the rename if the plan on screen matches the controls. Otherwise it makes a new preview
// and stops there, so the user sees the new targets and has to press the button again.
void MediaRenamerDialog::apply()
{
    const json current = settings(true);
    // m_dirty records changes that were signaled; comparing the records also catches a difference
    // that didn't go through mark_stale(), such as new overrides.
    if (m_dirty || !m_plan || current != m_plan_settings) {
        if (m_table->rowCount() > 0) {
            const auto keys = ticked_keys();
            // Kept before start_plan() clears the table. If rows existed but none was ticked, the
            // empty set is stored too, and the new plan then comes up with nothing ticked.
            m_retick = std::set<std::string>(keys.begin(), keys.end());
        }
        start_plan();
        m_summary->setText(QStringLiteral("Anteprima aggiornata in corso. Controlla il risultato e poi premi Applica rinomina."));
        return;
    }
    const auto keys = ticked_keys();
    if (keys.empty()) {
        prompter().show_box(BoxKind::information, this, QStringLiteral("Rinomina media"), QStringLiteral("Seleziona almeno un elemento."));
        return;
    }
    if (!prompter().ask_yes_no(this, QStringLiteral("Rinomina media"),
                               QStringLiteral("Vuoi applicare %1 rinomine/spostamenti?").arg(keys.size()), false))
        return;
    // Checked before the thread object is created, so none is left behind without a receiver.
    if (!m_services.start_rename) {
        prompter().show_box(BoxKind::critical, this, QStringLiteral("Rinomina media"), QStringLiteral("Rinomina non disponibile."));
        return;
    }
    // Created without a parent, unlike the preview worker: accept() closes this dialog, which is
    // then deleted, and the rename must not be deleted with it. The thread gets the settings the
    // plan was made from and the ticked keys.
    auto* thread = new RenameMediaThread(m_services.setup, FolderId{m_folder}, current, keys);
    m_services.start_rename(thread);
    accept();
}

// Asks for a name and stores the current options under it on the worker pool. A canceled question
// ends quietly, while a blank name is answered with a message.
void MediaRenamerDialog::save_preset()
{
    const QString proposed = m_preset_combo->currentText().isEmpty() ? QStringLiteral("Nuovo preset") : m_preset_combo->currentText();
    const auto answer = prompter().ask_text_from(this, QStringLiteral("Salva preset rinomina"), QStringLiteral("Nome preset:"), proposed);
    if (!answer)
        return;
    const QString name = answer->trimmed();
    if (name.isEmpty()) {
        prompter().show_box(BoxKind::information, this, QStringLiteral("Salva preset"), QStringLiteral("Inserisci un nome preset."));
        return;
    }
    const auto media_db = m_services.setup.media_db;
    // Read here because widgets may only be used on the GUI thread; the job works on this copy.
    // Controls changed while it runs don't alter what is saved.
    const json values = settings(false);
    if (!m_services.pool)
        return;
    (void)m_services.pool->post([relay = m_relay, media_db, values, name, this] {
        // Starts out as an error and is overwritten by the outcome of the save. An exception is
        // turned into an error too, so the closure below has one kind of failure to report.
        Result<org::MediaRenamePresets> saved = Error(ErrorCode::unknown, "preset non salvato");
        try {
            saved = org::save_media_rename_preset(media_db(), name.toStdString(), values);
        } catch (const std::exception& e) {
            saved = Error(ErrorCode::unknown, e.what());
        }
        relay->post([this, saved = std::move(saved), name] {
            if (!saved.ok()) {
                prompter().show_box(BoxKind::warning, this, QStringLiteral("Salva preset"),
                                    QStringLiteral("Impossibile salvare il preset:\n") + qs(saved.error().message));
                return;
            }
            m_presets = saved->presets;
            // If the store names no current preset, the name just entered is used.
            m_current_preset = saved->current.empty() ? name.toStdString() : saved->current;
            // Selects the saved preset and loads it back into the controls, so changes made while
            // the save was running are replaced by the saved values. The signals are blocked
            // during this, hence the explicit mark_stale() after it.
            fill_presets(name);
            mark_stale(QStringLiteral("Preset salvato. Premi Analizza per aggiornare il piano."));
        });
    });
}

// Replaces the episode and film file templates, including any text the user typed there, and opens
// the advanced group so that the change can be seen. The new plan is left to the user, as with
// every other change of the options.
void MediaRenamerDialog::use_technical_template()
{
    m_episode_file->setText(QLatin1String(kTechnicalEpisode));
    m_movie_file->setText(QLatin1String(kTechnicalMovie));
    m_advanced->setChecked(true);
    mark_stale(QStringLiteral("Template tecnico applicato. Premi Analizza per calcolare i tag file."));
}

} // namespace qv::pages::file_manager
