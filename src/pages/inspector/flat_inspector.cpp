/*
 * Drives a media library browser: filter boxes choose what is loaded, rows appear in a tree, and a
 * side pane shows details and metadata for the current row. Storage work goes through run_task,
 * which runs it on a worker and hands the result, mostly JSON text inside a QVariant, to a
 * callback on the GUI thread. Loaded rows stay in m_rows; a node tree is derived from them and
 * turned into widgets in timed slices, after which previews are fetched. Raw pointers to nodes and
 * tree items sit in queues, so these must be emptied whenever the tree is cleared. m_generation
 * and m_detail_request let late answers be recognised and dropped.
 */
#include "pages/inspector/flat_inspector.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/logging.h"
#include "media/inspector/manual_edit.h"
#include "pages/inspector/dialogs/manual_identify_dialog.h"
#include "pages/inspector/dialogs/manual_metadata_dialog.h"
#include "pages/inspector/workers/busy_task_worker.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "storage/media/item_lists.h"
#include "storage/media/libraries.h"
#include "storage/media/media_settings.h"
#include "storage/media/tasks.h"
#include "ui/icon_helpers.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector::legacy {

namespace {

namespace mi = media::inspector;
namespace sm = storage::media;
using Record = mi::Record;
using nlohmann::json;

// Set on column 0 for rows that have a database id. Headings and placeholder seasons leave it
// unset, and the selection, lookup and edit code tells them apart by asking whether this role is
// valid.
constexpr int kIdRole = Qt::UserRole;
constexpr int kSourceRole = Qt::UserRole + 1;
// Upper bound of tree nodes built per timer tick; between two ticks the event loop can repaint and
// handle input. A tree of 1000 nodes takes three ticks: 400, 400 and 200.
constexpr std::size_t kSliceNodes = 400;

auto logger()
{
    return log::get("media_inspector_tab");
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Reads a field as text whatever its JSON type. A missing key, a null or a row that isn't an
// object gives an empty string, integers become decimal digits, and other values are returned as
// JSON, so 7.5 gives "7.5" and an array gives its full source text.
std::string text_of(const Record& row, const char* key)
{
    const auto found = row.is_object() ? row.find(key) : row.end();
    if (found == row.end() || found->is_null())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number_integer())
        return std::to_string(found->get<std::int64_t>());
    return found->dump();
}

// A missing key or a row that isn't an object is passed on as a null Record. The flag counts as
// set when int_or_none returns a number other than zero, so 1 is true, while 0 and no number at
// all are false.
bool flag_of(const Record& row, const char* key)
{
    const auto value = mi::int_or_none(row.is_object() && row.contains(key) ? row[key] : Record());
    return value && *value != 0;
}

// Three outcomes rather than two: a dash means the row doesn't carry the key at all, which the
// user must be able to tell from a stored "no".
QString yes_no(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return QStringLiteral("—");
    return flag_of(row, key) ? QStringLiteral("sì") : QStringLiteral("no");
}

QString dash(const std::string& text)
{
    return text.empty() ? QStringLiteral("—") : qs(text);
}

// Task results travel as JSON text in a plain string, so no custom meta type has to be registered
// for the trip between threads. dump throws if a string inside isn't valid UTF-8.
QVariant wrap(const Record& value)
{
    return QString::fromStdString(value.dump());
}

// Parses with exceptions turned off. Broken text becomes an empty object, over which a loop runs
// zero times, but the text "null" is valid JSON and comes back as null. The detail pane relies on
// that difference to recognise an item without metadata.
Record unwrap(const QVariant& value)
{
    auto parsed = Record::parse(value.toString().toStdString(), nullptr, false);
    return parsed.is_discarded() ? Record::object() : parsed;
}

// Episodes prefer the backdrop field, other types the poster, and each falls back to the other
// field. With poster "p" and backdrop "b" an episode yields "b" and a movie "p"; with "p" alone
// both yield "p". The result is empty when neither is set.
std::string preview_source(const Record& row)
{
    const auto poster = text_of(row, "poster_source");
    const auto backdrop = text_of(row, "backdrop_source");
    if (text_of(row, "type") == "episode")
        return backdrop.empty() ? poster : backdrop;
    return poster.empty() ? backdrop : poster;
}

} // namespace

// The order matters: build_ui creates the widgets, the two timers come next, and
// clear_items_prompt follows because it stops m_build_timer and writes to the labels. Libraries
// are fetched last and arrive later through the event loop; media rows are not loaded until the
// user asks for them.
MediaInspectorTab::MediaInspectorTab(FlatInspectorServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("mediaFlatInspector"));
    setProperty("quiverly_no_outer_scroll", true);
    build_ui();
    apply_style();
    m_build_timer = new QTimer(this);
    // A zero interval fires on each pass of the event loop, so slices follow one another as fast
    // as possible while input and painting still get their turn.
    m_build_timer->setInterval(0);
    connect(m_build_timer, &QTimer::timeout, this, &MediaInspectorTab::build_tree_slice);
    m_search_timer = new QTimer(this);
    m_search_timer->setSingleShot(true);
    // Single shot and restarted by each change to the search text, so the tree is rebuilt once,
    // 180 ms after the last keystroke, and not once per letter.
    m_search_timer->setInterval(180);
    connect(m_search_timer, &QTimer::timeout, this, &MediaInspectorTab::rerender_current_items);
    clear_items_prompt(QStringLiteral("Premi 🔄 Aggiorna per caricare la libreria."));
    refresh_libraries();
}

// The preview worker is asked to stop before the base class destructor begins deleting child
// objects.
MediaInspectorTab::~MediaInspectorTab()
{
    m_build_timer->stop();
    if (m_preview_worker)
        if (auto* worker = qobject_cast<ImageLoadWorker*>(m_preview_worker.data()))
            worker->cancel();
}

// ---- layout

void MediaInspectorTab::build_ui()
{
    // Widgets are filled first and signals connected at the end. Adding items to a combo changes
    // its index, and with handlers already connected on_library_changed would run while the tree
    // and labels don't exist yet.
    auto* root = new QVBoxLayout(this);
    auto* hero = new QFrame;
    hero->setObjectName(QStringLiteral("inspectorHero"));
    auto* hero_row = new QHBoxLayout(hero);
    auto* titles = new QVBoxLayout;
    auto* page_title = new QLabel(QStringLiteral("Ispeziona Libreria"));
    page_title->setObjectName(QStringLiteral("pageTitle"));
    auto* subtitle = new QLabel(QStringLiteral("Catalogo media in stile gestionale: filtra, controlla "
                                               "copertine e correggi metadata senza perdere il contesto."));
    subtitle->setObjectName(QStringLiteral("pageSubtitle"));
    subtitle->setWordWrap(true);
    titles->addWidget(page_title);
    titles->addWidget(subtitle);
    hero_row->addLayout(titles, 1);
    pill = new QLabel(QStringLiteral("Pronto"));
    pill->setObjectName(QStringLiteral("statusPill"));
    hero_row->addWidget(pill, 0, Qt::AlignTop);
    root->addWidget(hero);

    auto* toolbar = new QFrame;
    toolbar->setObjectName(QStringLiteral("inspectorToolbar"));
    auto* bar = new QVBoxLayout(toolbar);
    auto* grid = new QGridLayout;
    library_combo = new QComboBox;
    library_combo->setObjectName(QStringLiteral("libraryComboBox"));
    status_combo = new QComboBox;
    status_combo->setObjectName(QStringLiteral("statusComboBox"));
    // The second value of each pair is stored as item data and is what the filters pass to the
    // query and the tree builder. Labels can be reworded freely, but the data strings must match
    // what that code expects.
    for (const auto& [label, value] : std::vector<std::pair<const char*, const char*>>{
             {"Tutti", "all"},
             {"Non scrapati", "not_scraped"},
             {"Incompleti sfondo", "missing_title_backdrop"},
             {"Incompleti copertine", "missing_title_poster"},
             {"Incompleti copertine stagioni", "missing_season_poster"},
             {"Incompleti thumb", "missing_episode_thumb"}})
        status_combo->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
    type_combo = new QComboBox;
    type_combo->setObjectName(QStringLiteral("typeComboBox"));
    for (const auto& [label, value] :
         std::vector<std::pair<const char*, const char*>>{{"Tutti i media", "all"},
                                                          {"Film + Serie", "titles"},
                                                          {"Solo film", "movies"},
                                                          {"Serie TV", "series"},
                                                          {"Stagioni", "seasons"},
                                                          {"Episodi", "episodes"},
                                                          {"Musica / Altro", "music"}})
        type_combo->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
    // Starts on "titles" rather than "all". As this isn't one of the three series types, the
    // season and thumb buttons start hidden.
    type_combo->setCurrentIndex(1);
    image_mode_combo = new QComboBox;
    image_mode_combo->setObjectName(QStringLiteral("imageModeComboBox"));
    // The positions count: sync_image_mode_combo selects index 0 for live and 1 for telegram, so
    // reordering these entries means changing it too.
    image_mode_combo->addItem(QStringLiteral("Immagini: URL TMDb live"), QStringLiteral("live"));
    image_mode_combo->addItem(QStringLiteral("Immagini: scarica + Telegram"), QStringLiteral("telegram"));
    search_edit = new QLineEdit;
    search_edit->setObjectName(QStringLiteral("searchLineEdit"));
    search_edit->setPlaceholderText(QStringLiteral("Cerca titolo, file o percorso"));
    previews_check = new QCheckBox(QStringLiteral("Anteprime"));
    previews_check->setObjectName(QStringLiteral("previewsCheckBox"));
    previews_check->setChecked(true);
    grid->addWidget(new QLabel(QStringLiteral("Libreria")), 0, 0);
    grid->addWidget(library_combo, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Stato")), 0, 2);
    grid->addWidget(status_combo, 0, 3);
    grid->addWidget(new QLabel(QStringLiteral("Tipo")), 0, 4);
    grid->addWidget(type_combo, 0, 5);
    grid->addWidget(new QLabel(QStringLiteral("Immagini")), 1, 0);
    grid->addWidget(image_mode_combo, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Ricerca")), 1, 2);
    grid->addWidget(search_edit, 1, 3, 1, 2);
    grid->addWidget(previews_check, 1, 5);
    bar->addLayout(grid);

    auto* actions = new QHBoxLayout;
    // Stores the new button in the member passed by reference and appends it to the row, so the
    // order of the calls below is the order on screen. The variant property is what the style
    // sheet selects colours by.
    const auto make = [&](QPushButton*& slot,
                          const char* text,
                          const char* variant,
                          const char* icon,
                          const char* tip,
                          const char* name) {
        slot = new QPushButton(ui::make_icon(icon), QString::fromUtf8(text));
        slot->setObjectName(QString::fromLatin1(name));
        slot->setProperty("variant", QString::fromLatin1(variant));
        slot->setToolTip(QString::fromUtf8(tip));
        slot->setCursor(Qt::PointingHandCursor);
        slot->setMinimumSize(104, 32);
        slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        actions->addWidget(slot);
    };
    make(refresh_btn,
         "Aggiorna",
         "success",
         "refresh",
         "Ricarica la vista usando libreria e filtri correnti.",
         "refreshButton");
    make(manual_btn,
         "Manuale",
         "info",
         "scan",
         "Apri la procedura guidata TMDb per l'elemento selezionato o la coda manuale.",
         "manualButton");
    make(auto_btn,
         "Auto",
         "warning",
         "sync",
         "Associa automaticamente gli elementi filtrati usando il miglior risultato disponibile.",
         "autoButton");
    make(edit_btn,
         "Modifica",
         "info",
         "edit",
         "Modifica manualmente titolo, anno, descrizione, generi e immagini.",
         "editButton");
    make(poster_btn,
         "Poster",
         "info",
         "image",
         "Apre la modifica metadata con focus sull'immagine poster/copertina.",
         "posterButton");
    make(seasons_btn,
         "Stagioni",
         "info",
         "image",
         "Per Serie TV: abilita e riscarica le copertine mancanti delle stagioni.",
         "seasonsButton");
    make(thumbs_btn,
         "Thumb",
         "info",
         "image",
         "Per Serie TV: abilita e riscarica i thumb mancanti degli episodi.",
         "thumbsButton");
    bar->addLayout(actions);
    root->addWidget(toolbar);

    stats_label = new QLabel;
    stats_label->setObjectName(QStringLiteral("statsCard"));
    // The statistics text is built with bold tags and line breaks, so the format is fixed to rich
    // text and not left to detection.
    stats_label->setTextFormat(Qt::RichText);
    stats_label->setWordWrap(true);
    root->addWidget(stats_label);
    progress = new QProgressBar;
    progress->setRange(0, 100);
    progress->hide();
    root->addWidget(progress);

    auto* splitter = new QSplitter(Qt::Horizontal);
    tree = new QTreeWidget;
    tree->setObjectName(QStringLiteral("inspectorTreeWidget"));
    tree->setHeaderLabels({QStringLiteral("Media"),
                           QStringLiteral("Tipo"),
                           QStringLiteral("Poster"),
                           QStringLiteral("Backdrop/Thumb"),
                           QStringLiteral("Metadata"),
                           QStringLiteral("Percorso")});
    // Five widths for six columns: the path column takes what is left, as tree headers stretch
    // their last section by default. The 360 for the first column holds until finish_tree_build
    // fits it to its contents.
    const int widths[] = {360, 120, 90, 120, 110};
    for (int i = 0; i < 5; ++i)
        tree->setColumnWidth(i, widths[i]);
    tree->setIconSize(QSize(74, 108));
    tree->setAlternatingRowColors(true);
    // Rows with a preview icon are taller than rows without one, and with uniform heights the view
    // would use the height of a single row for the whole tree.
    tree->setUniformRowHeights(false);
    auto* side = new QWidget;
    auto* side_layout = new QVBoxLayout(side);
    title_label = new QLabel(QStringLiteral("Seleziona un elemento"));
    title_label->setObjectName(QStringLiteral("detailTitle"));
    QFont bold = title_label->font();
    bold.setPointSize(bold.pointSize() + 4);
    bold.setWeight(QFont::DemiBold);
    title_label->setFont(bold);
    meta_label = new QLabel;
    meta_label->setWordWrap(true);
    details_text = new QTextEdit;
    details_text->setReadOnly(true);
    details_text->setPlaceholderText(
        QStringLiteral("Metadata, overview, generi, rating e percorso Quiverly."));
    side_layout->addWidget(title_label);
    side_layout->addWidget(meta_label);
    side_layout->addWidget(details_text, 1);
    splitter->addWidget(tree);
    splitter->addWidget(side);
    // Extra width is shared 3 to 2 between tree and details: of 500 additional pixels about 300 go
    // to the tree.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    root->addWidget(splitter, 1);

    connect(library_combo,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &MediaInspectorTab::on_library_changed);
    connect(status_combo,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &MediaInspectorTab::on_library_changed);
    // A change of library, status or type discards the loaded rows, since these values shape the
    // database query. Search text and the preview switch just redraw the rows already in memory.
    connect(type_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        sync_series_action_buttons();
        on_library_changed();
    });
    connect(image_mode_combo,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &MediaInspectorTab::on_image_mode_changed);
    connect(search_edit, &QLineEdit::textChanged, this, [this] {
        // Ignored before the first load, when there is nothing to redraw, and while a load is
        // running. Text typed while rows are still being fetched isn't lost, because
        // start_tree_build reads the field when they arrive.
        if (m_user_loaded && !m_loading)
            m_search_timer->start();
    });
    connect(previews_check, &QCheckBox::toggled, this, [this] {
        if (m_user_loaded && !m_loading)
            rerender_current_items();
    });
    connect(tree, &QTreeWidget::currentItemChanged, this, &MediaInspectorTab::on_current_item_changed);
    connect(refresh_btn, &QPushButton::clicked, this, &MediaInspectorTab::refresh_items);
    connect(manual_btn, &QPushButton::clicked, this, &MediaInspectorTab::manual_identify_placeholder);
    connect(auto_btn, &QPushButton::clicked, this, &MediaInspectorTab::automatic_identify_filtered);
    connect(edit_btn, &QPushButton::clicked, this, &MediaInspectorTab::edit_selected_metadata);
    connect(poster_btn, &QPushButton::clicked, this, &MediaInspectorTab::edit_selected_metadata);
    connect(seasons_btn, &QPushButton::clicked, this, &MediaInspectorTab::download_missing_season_images);
    connect(thumbs_btn, &QPushButton::clicked, this, &MediaInspectorTab::download_missing_episode_thumbs);
    // The type combo was set before its handler was connected, so the button visibility has to be
    // worked out once by hand.
    sync_series_action_buttons();
}

void MediaInspectorTab::apply_style()
{
    // The selectors use the object names and the variant property assigned in build_ui. Renaming
    // either there drops the matching style without any error. The sheet is set after the
    // properties, so the buttons pick up their variant without being polished again.
    setStyleSheet(QStringLiteral(
        "QWidget { font-size: 13px; }"
        "#inspectorHero, #inspectorToolbar, #statsCard { background: #ffffff; border: 1px solid #dfe7f2; "
        "border-radius: 8px; }"
        "#pageTitle { font-size: 18px; font-weight: 600; color: #10223d; }"
        "#pageSubtitle { color: #657187; font-size: 12px; }"
        "#statusPill { background: #eef7f1; color: #217547; border: 1px solid #cdebd7; border-radius: 13px; "
        "padding: 3px 10px; }"
        "QProgressBar::chunk { background: #22a06b; }"
        "QPushButton[variant=\"success\"] { background: #eaf7ee; border: 1px solid #8ed0a3; color: #176534; }"
        "QPushButton[variant=\"info\"] { background: #eef6ff; border: 1px solid #8cbff4; color: #0b61ad; }"
        "QPushButton[variant=\"warning\"] { background: #fff6e8; border: 1px solid #efbd75; color: #9a5b08; "
        "}"));
}

// ---- helpers

void MediaInspectorTab::run_task(std::function<QVariant()> work,
                                 std::function<void(const QVariant&)> done,
                                 std::function<void(const QString&)> failed)
{
    // The work function runs on the worker's thread, so it must use values it captured by copy and
    // stay away from widgets and members. The done and failed callbacks have this object as
    // context: they run on its thread and are disconnected if the tab is destroyed first. The
    // counter goes up before the start, so busy() is true as soon as this method returns.
    ++m_tasks;
    auto* worker = new BusyTaskWorker(std::move(work), this);
    connect(worker, &BusyTaskWorker::finished_ok, this, [done = std::move(done)](const QVariant& value) {
        if (done)
            done(value);
    });
    connect(
        worker, &BusyTaskWorker::failed, this, [this, failed = std::move(failed)](const QString& message) {
            // Callers that pass no failure handler, such as refresh_libraries and the season and
            // thumb actions, get a generic warning box instead of silence.
            if (failed)
                failed(message);
            else
                box(int(ui::BoxKind::warning), QStringLiteral("Operazione"), message);
        });
    // The counter falls when the thread has ended, not when the result arrives. deleteLater
    // postpones the deletion until control is back in the event loop, as the worker is the sender
    // of the signal being handled.
    connect(worker, &QThread::finished, this, [this, worker] {
        --m_tasks;
        worker->deleteLater();
    });
    worker->start();
}

// The kind is passed as a plain int and cast back here, so callers must give the value of a
// ui::BoxKind. An injected prompter takes precedence over the Qt one.
void MediaInspectorTab::box(int kind, const QString& title, const QString& text)
{
    ui::Prompter& prompter = m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
    prompter.show_box(static_cast<ui::BoxKind>(kind), this, title, text);
}

// When run_dialog is supplied it replaces the dialog's own event loop. Its return value must
// follow QDialog's codes, because edit_selected_metadata compares it with QDialog::Accepted.
int MediaInspectorTab::run_modal(QDialog& dialog)
{
    return m_services.run_dialog ? m_services.run_dialog(dialog) : dialog.exec();
}

// Covers the whole chain from fetching rows to loading icons, including background tasks such as
// statistics and metadata, so it can still be true when the tree already looks complete.
bool MediaInspectorTab::busy() const
{
    return m_loading || m_building || m_tasks > 0 || !m_pending_previews.empty() ||
           m_preview_worker != nullptr;
}

// The entry for all libraries carries an invalid QVariant, and an empty combo returns one as well;
// both give nullopt. Callers that query across libraries turn this into id 0 with value_or(0).
std::optional<std::int64_t> MediaInspectorTab::selected_library() const
{
    const QVariant value = library_combo->currentData();
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

QString MediaInspectorTab::status_filter() const
{
    return status_combo->currentData().toString();
}

QString MediaInspectorTab::type_filter() const
{
    return type_combo->currentData().toString();
}

void MediaInspectorTab::append_status_message(const QString& text)
{
    details_text->append(text);
}

// ---- libraries and filters

void MediaInspectorTab::refresh_libraries()
{
    // The handle is copied into a local so that the lambda running on the worker doesn't have to
    // capture this.
    const auto media = m_services.media;
    run_task(
        [media]() -> QVariant {
            auto listed = sm::list_libraries(media);
            if (!listed.ok())
                throw std::runtime_error(listed.error().message);
            Record out = Record::array();
            // Disabled libraries are dropped here, so they can be neither chosen in the combo nor
            // found in m_libraries.
            for (const auto& lib : *listed)
                if (lib.enabled)
                    out.push_back({{"id", lib.id},
                                   {"name", lib.name},
                                   {"type", lib.type},
                                   {"live_scraper_images", lib.live_scraper_images}});
            return wrap(out);
        },
        [this](const QVariant& value) {
            // Must be read before the combo is cleared, because clearing it loses the current
            // selection.
            const auto remembered = selected_library();
            m_libraries.clear();
            for (const auto& lib : unwrap(value))
                m_libraries.push_back(lib);
            {
                // Clearing, adding and selecting would each trigger on_library_changed. The
                // blocker lasts until the end of this inner block, and the calls after it then
                // update the mode combo and the prompt once.
                const QSignalBlocker block(library_combo);
                library_combo->clear();
                library_combo->addItem(QStringLiteral("Tutte le librerie"), QVariant());
                for (const auto& lib : m_libraries)
                    library_combo->addItem(
                        QStringLiteral("%1 (%2)").arg(qs(text_of(lib, "name")), qs(text_of(lib, "type"))),
                        QVariant::fromValue<qlonglong>(lib["id"].get<std::int64_t>()));
                // Restores the earlier choice. If that library is gone, the combo stays on its
                // first entry, all libraries. The validity test keeps that first entry out of the
                // comparison, since an invalid value would convert to 0.
                if (remembered)
                    for (int i = 0; i < library_combo->count(); ++i)
                        if (library_combo->itemData(i).isValid() &&
                            library_combo->itemData(i).toLongLong() == *remembered)
                            library_combo->setCurrentIndex(i);
            }
            m_libraries_loaded = true;
            sync_image_mode_combo();
            clear_items_prompt(QStringLiteral("Premi 🔄 Aggiorna per caricare la libreria."));
        });
}

void MediaInspectorTab::sync_image_mode_combo()
{
    const auto library = selected_library();
    // Needed because on_image_mode_changed writes to the database. Without the blocker, merely
    // switching to another library could store a mode nobody chose.
    const QSignalBlocker block(image_mode_combo);
    image_mode_combo->setEnabled(library.has_value());
    // Live is shown when no library is selected, in which case the combo is also disabled, and
    // when a library record has no such key.
    bool live = true;
    for (const auto& lib : m_libraries)
        if (library && lib["id"].get<std::int64_t>() == *library)
            live = lib.value("live_scraper_images", true);
    image_mode_combo->setCurrentIndex(live ? 0 : 1);
}

// The three types that concern series show both buttons; in other views they are hidden rather
// than disabled. Visibility depends on the type filter alone, and the library itself is checked
// when a button is pressed.
void MediaInspectorTab::sync_series_action_buttons()
{
    const auto type = type_filter();
    const bool series = type == QLatin1String("series") || type == QLatin1String("seasons") ||
                        type == QLatin1String("episodes");
    seasons_btn->setVisible(series);
    thumbs_btn->setVisible(series);
}

// Also serves the status and type combos. It doesn't query anything: the old rows are dropped and
// the user is prompted to press the refresh button.
void MediaInspectorTab::on_library_changed()
{
    sync_image_mode_combo();
    clear_items_prompt(QStringLiteral("Premi 🔄 Aggiorna per caricare la libreria selezionata."));
}

// Returns the tab to its state before the first load. The build queue points into m_nodes and at
// tree items, and the two preview containers hold item pointers, so all of them are emptied
// together with the tree.
void MediaInspectorTab::clear_items_prompt(const QString& text)
{
    m_build_timer->stop();
    m_building = false;
    m_build_queue.clear();
    m_nodes.clear();
    m_rows.clear();
    m_row_index.clear();
    m_pending_previews.clear();
    m_preview_targets.clear();
    // Makes icons still on their way from a running preview worker fail the comparison in
    // on_preview, as the items they were meant for are deleted below.
    ++m_generation;
    m_loading = false;
    m_user_loaded = false;
    tree->clear();
    progress->hide();
    refresh_btn->setEnabled(true);
    // Set after tree->clear(), since clearing can change the current item and run
    // on_current_item_changed, which writes to the same labels.
    title_label->setText(QStringLiteral("Seleziona un elemento"));
    meta_label->clear();
    details_text->setPlainText(text);
    stats_label->clear();
    pill->setText(QStringLiteral("Pronto"));
}

// ---- loading

void MediaInspectorTab::refresh_items()
{
    // Stops a build in progress before touching its data: the queued nodes refer to positions in
    // m_rows, so a further slice after m_rows is emptied would read past its end.
    m_build_timer->stop();
    m_build_queue.clear();
    m_building = false;
    m_rows.clear();
    m_row_index.clear();
    m_pending_previews.clear();
    m_preview_targets.clear();
    ++m_generation;
    m_user_loaded = true;
    // The preview allowance counts per build, so each reload starts again from zero.
    m_previews_requested = 0;
    tree->clear();
    progress->setValue(0);
    progress->show();
    refresh_btn->setEnabled(false);
    pill->setText(QStringLiteral("Caricamento"));
    title_label->setText(QStringLiteral("Caricamento libreria…"));
    meta_label->clear();
    details_text->clear();
    // Runs as a separate task, so the figures may appear before or after the rows, and a failure
    // there doesn't stop the load.
    refresh_stats();
    // Stays true through the fetch and the whole tree build. While it is set, search changes,
    // preview toggles and rerender_current_items do nothing.
    m_loading = true;
    sm::InspectionQuery query;
    query.library_id = selected_library().value_or(0);
    const auto status = status_filter().toStdString();
    const auto type = type_filter().toStdString();
    // When this holds, the database is asked for everything and the narrowing is left to
    // build_flat_tree, which receives the real combo values in start_tree_build. Otherwise status
    // and type already restrict the query.
    const bool whole = mi::flat_query_is_whole(status, type);
    query.status_filter = whole ? "all" : status;
    query.media_filter = whole ? "all" : type;
    // Caps what one refresh brings into memory; the count in the pill is that of the rows returned
    // under this cap.
    query.limit = kRowLimit;
    const auto media = m_services.media;
    run_task(
        [media, query]() -> QVariant {
            auto rows = sm::list_items_for_inspection(media, query);
            if (!rows.ok())
                throw std::runtime_error(rows.error().message);
            Record out = Record::array();
            for (auto& row : *rows)
                out.push_back(std::move(row));
            return wrap(out);
        },
        [this](const QVariant& payload) { on_rows_loaded(payload); },
        [this](const QString& message) {
            // A failed load never reaches finish_tree_build, so the flag, the bar and the button
            // are reset here. Without this the refresh button would stay disabled and search would
            // be ignored.
            m_loading = false;
            progress->hide();
            refresh_btn->setEnabled(true);
            pill->setText(QStringLiteral("Pronto"));
            details_text->setPlainText(QStringLiteral("Caricamento non riuscito: ") + message);
        });
}

void MediaInspectorTab::on_rows_loaded(const QVariant& payload)
{
    m_rows.clear();
    // unwrap returns a temporary that lives as long as the loop, so its rows can be moved out
    // instead of copied.
    for (auto& row : unwrap(payload))
        m_rows.push_back(std::move(row));
    // Maps a database id to a position in m_rows. It holds positions, not pointers, so it must be
    // rebuilt whenever m_rows changes order or content. If an id occurs twice the later row wins,
    // and rows without an id are left out.
    m_row_index.clear();
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (const auto id = mi::int_or_none(m_rows[i].value("id", Record())))
            m_row_index[*id] = i;
    // With no rows there is no build, so this branch does the clean-up that finish_tree_build
    // would otherwise do.
    if (m_rows.empty()) {
        m_loading = false;
        title_label->setText(QStringLiteral("Nessun elemento"));
        details_text->setPlainText(QStringLiteral("La libreria non contiene elementi da mostrare."));
        progress->hide();
        refresh_btn->setEnabled(true);
        pill->setText(QStringLiteral("Vuota"));
        return;
    }
    start_tree_build();
}

void MediaInspectorTab::refresh_stats()
{
    // Covers the chosen library, or id 0 when all are selected. Status, type and search text don't
    // enter into these figures.
    const auto media = m_services.media;
    const auto library = selected_library().value_or(0);
    run_task(
        [media, library]() -> QVariant {
            auto stats = sm::inspection_stats(media, library);
            if (!stats.ok())
                throw std::runtime_error(stats.error().message);
            return wrap(*stats);
        },
        [this](const QVariant& value) {
            const auto stats = unwrap(value);
            // A missing or null figure is shown as 0, so a key absent from the result reads the
            // same as a real zero.
            const auto figure = [&](const char* label, const char* key) {
                return QStringLiteral("%1: <b>%2</b>")
                    .arg(QString::fromUtf8(label),
                         qs(text_of(stats, key).empty() ? "0" : text_of(stats, key)));
            };
            // Rich text collapses ordinary spaces into one. The non-breaking space in the middle
            // keeps a visible gap between two figures on the same line.
            const QString sep = QStringLiteral(" \u00a0 ");
            const QStringList lines{
                QStringList{figure("Titoli Film/Serie", "title_items"),
                            figure("Film non associati", "movies_unmatched"),
                            figure("Serie non associate", "series_unmatched"),
                            figure("Errori scraping", "scraping_errors")}
                    .join(sep),
                QStringList{figure("Film/Serie senza poster", "titles_missing_poster"),
                            figure("Film/Serie senza backdrop", "titles_missing_backdrop"),
                            figure("Serie senza poster", "series_missing_poster"),
                            figure("Serie senza backdrop", "series_missing_backdrop")}
                    .join(sep),
                QStringList{figure("Stagioni senza copertina", "seasons_missing_poster"),
                            figure("Episodi senza thumb", "episodes_missing_thumbnail"),
                            figure("Metadata mancanti", "metadata_missing")}
                    .join(sep)};
            stats_label->setText(QStringLiteral("<b>Stato libreria</b><br>") +
                                 lines.join(QStringLiteral("<br>")));
        },
        [this](const QString& message) {
            // Statistics are secondary: a failure is logged and the card emptied, without
            // interrupting the user with a box.
            logger()->warn("Statistiche ispezione non disponibili: {}", message.toStdString());
            stats_label->clear();
        });
}

// Rebuilds the tree from the rows in memory, with no database access. m_row_index stays valid
// because m_rows isn't touched.
void MediaInspectorTab::rerender_current_items()
{
    if (m_loading)
        return;
    m_build_timer->stop();
    m_build_queue.clear();
    m_pending_previews.clear();
    m_preview_targets.clear();
    ++m_generation;
    m_previews_requested = 0;
    tree->clear();
    // Leaves before m_loading is set, because without a build nothing would reset it.
    if (m_rows.empty())
        return;
    m_loading = true;
    start_tree_build();
}

// ---- the tree, in slices

void MediaInspectorTab::start_tree_build()
{
    // The queue stores addresses of nodes inside m_nodes. Replacing or resizing m_nodes before the
    // queue has drained would leave them dangling, which is why callers empty the queue before
    // coming here.
    m_nodes = mi::build_flat_tree(m_rows,
                                  status_filter().toStdString(),
                                  type_filter().toStdString(),
                                  search_edit->text().toStdString());
    m_build_queue.clear();
    for (const auto& node : m_nodes)
        m_build_queue.emplace_back(nullptr, &node);
    m_building = true;
    m_build_timer->start();
}

// Takes nodes from the front and appends their children at the back, so the tree grows level by
// level and siblings keep their order. A parent's widget therefore exists before its children come
// up. When the queue is empty, even on the first tick because the filters matched nothing, the
// build is finished and the loading state ends.
void MediaInspectorTab::build_tree_slice()
{
    std::size_t made = 0;
    while (!m_build_queue.empty() && made < kSliceNodes) {
        // Copies the two pointers instead of referring to the queue entry, which pop_front
        // destroys on the next line.
        auto [parent, node] = m_build_queue.front();
        m_build_queue.pop_front();
        QTreeWidgetItem* item = nullptr;
        if (node->section) {
            item = new QTreeWidgetItem(QStringList{qs(node->title)});
            item->setFirstColumnSpanned(true);
        } else if (node->row) {
            // The node holds an index into m_rows, not the data, so both must come from the same
            // load.
            item = make_tree_item(m_rows[*node->row], node->extra);
        } else {
            const QString title =
                qs(node->title) +
                (node->extra.empty() ? QString() : QStringLiteral("  -  ") + qs(node->extra));
            item = new QTreeWidgetItem(QStringList{title,
                                                   QStringLiteral("stagione"),
                                                   QStringLiteral("Manca"),
                                                   QStringLiteral("Manca"),
                                                   QStringLiteral("Manca"),
                                                   QString()});
        }
        if (parent == nullptr)
            tree->addTopLevelItem(item);
        else
            parent->addChild(item);
        // Expanding goes through the view, so it takes effect only once the item belongs to the
        // tree; hence its place after the insertion.
        if (node->section)
            item->setExpanded(true);
        for (const auto& child : node->children)
            m_build_queue.emplace_back(item, &child);
        ++made;
    }
    if (m_build_queue.empty())
        finish_tree_build();
}

void MediaInspectorTab::finish_tree_build()
{
    // The timer repeats, so it has to be stopped or it would keep calling build_tree_slice with an
    // empty queue.
    m_build_timer->stop();
    m_building = false;
    m_loading = false;
    tree->resizeColumnToContents(0);
    refresh_btn->setEnabled(true);
    progress->setValue(100);
    // Leaves the full bar visible for 600 ms. The bar is the context of the timer, so the call is
    // dropped if the widget is destroyed first.
    QTimer::singleShot(600, progress, &QWidget::hide);
    // Counts the loaded rows, not the visible nodes, so the number stays the same when the search
    // text hides some of them.
    pill->setText(QStringLiteral("%1 elementi").arg(m_rows.size()));
    // Selecting the first node runs on_current_item_changed, which fills the side pane and, if the
    // node is a stored row, starts its metadata task.
    if (tree->topLevelItemCount() > 0)
        tree->setCurrentItem(tree->topLevelItem(0));
    // Deferred so that control returns to the event loop and the finished tree can be drawn before
    // the icons are dealt with.
    if (!m_pending_previews.empty())
        QTimer::singleShot(1, this, &MediaInspectorTab::start_previews);
}

// Returns an item without a parent; build_tree_slice inserts it, and from then on the tree owns
// it. As a side effect the item may be queued for a preview.
QTreeWidgetItem* MediaInspectorTab::make_tree_item(const Record& row, const std::string& extra)
{
    const bool meta = flag_of(row, "has_metadata");
    const bool poster = flag_of(row, "has_poster");
    const bool backdrop = flag_of(row, "has_backdrop");
    const bool episode = text_of(row, "type") == "episode";
    const auto ok = [](bool v) {
        return v ? QStringLiteral("OK") : QStringLiteral("Manca");
    };
    auto* item = new QTreeWidgetItem(QStringList{
        qs(mi::flat_node_title(row, extra)),
        qs(text_of(row, "type")),
        ok(poster),
        episode ? (backdrop ? QStringLiteral("Thumb OK") : QStringLiteral("Thumb manca")) : ok(backdrop),
        ok(meta),
        qs(text_of(row, "path"))});
    const auto yes = [](bool v) {
        return v ? QStringLiteral("sì") : QStringLiteral("no");
    };
    item->setToolTip(0,
                     QStringLiteral("Metadata: %1\nPoster/copertina: %2\nBackdrop/thumb: %3\nPercorso: %4")
                         .arg(yes(meta), yes(poster), yes(backdrop), dash(text_of(row, "path"))));
    // Rows without a usable id leave the role unset and are then treated like headings: no details
    // and no editing.
    if (const auto id = mi::int_or_none(row.value("id", Record())))
        item->setData(0, kIdRole, QVariant::fromValue<qlonglong>(*id));
    const auto source = preview_source(row);
    item->setData(0, kSourceRole, qs(source));
    // One missing part out of the three is enough for the warning colour, so an item with metadata
    // and poster but no backdrop is marked too.
    if (!meta || !poster || !backdrop)
        ui::set_item_theme_colors(item, 0, "warning_text");
    // The allowance counts items, not distinct images. As the tree is built level by level, upper
    // levels use it first, and deeply nested episodes are the first to go without a preview.
    if (!source.empty() && previews_check->isChecked() && m_previews_requested < kPreviewLimit) {
        ++m_previews_requested;
        m_pending_previews.emplace_back(qs(source), item);
    }
    return item;
}

// ---- previews

void MediaInspectorTab::start_previews()
{
    // The box is looked at again because this runs from a timer, and the user may have cleared it
    // since the items were queued.
    if (!previews_check->isChecked()) {
        m_pending_previews.clear();
        return;
    }
    if (m_preview_worker || m_pending_previews.empty())
        return;
    ImageLoadWorker::Sources sources;
    QHash<QString, QSize> targets;
    m_preview_targets.clear();
    for (const auto& [source, item] : m_pending_previews) {
        // A cached null icon records that an earlier attempt gave no image. The item is skipped in
        // that case too, so the same source isn't requested again.
        if (m_icon_cache.contains(source)) {
            if (!m_icon_cache[source].isNull())
                item->setIcon(0, m_icon_cache[source]);
            continue;
        }
        // Groups items by source, and the first one found adds the request. Three episodes sharing
        // one picture cause one load and three entries here, and on_preview then gives the icon to
        // all three.
        auto& targets_of = m_preview_targets[source];
        if (targets_of.empty()) {
            sources.emplace_back(source, source);
            targets.insert(source, QSize(150, 220));
        }
        targets_of.push_back(item);
    }
    // Each entry has by now been served from the cache or moved to m_preview_targets, so busy() no
    // longer needs to count it.
    m_pending_previews.clear();
    if (sources.empty())
        return;
    // The worker carries the current generation and returns it with each image, which is how
    // on_preview recognises results meant for an older tree.
    auto* worker = new ImageLoadWorker(m_services.media, m_generation, std::move(sources), targets, this);
    connect(worker, &ImageLoadWorker::loaded, this, &MediaInspectorTab::on_preview);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    m_preview_worker = worker;
    worker->start();
}

void MediaInspectorTab::on_preview(int generation, const QString& payload, const QImage& image)
{
    // The tree was cleared or rebuilt after this request, so the items that wanted the image no
    // longer exist.
    if (generation != m_generation)
        return;
    // The payload's first line is the source, the key used in m_preview_targets and the cache;
    // "a\nb" gives "a".
    const QString source = payload.section(QLatin1Char('\n'), 0, 0);
    QIcon icon;
    // The conversion to a pixmap happens here because QPixmap belongs on the GUI thread, whereas
    // QImage can be passed between threads. The picture is fitted inside 150 by 220 with its
    // proportions kept: 1000 by 1000 becomes 150 by 150.
    if (!image.isNull())
        icon = QIcon(QPixmap::fromImage(image.scaled(150, 220, Qt::KeepAspectRatio, Qt::FastTransformation)));
    // Failed loads are stored as null icons as well. Once the limit is reached nothing is evicted:
    // new icons are still shown but no longer remembered. Reloading the list leaves the cache as
    // it is.
    if (m_icon_cache.size() < kIconCacheLimit)
        m_icon_cache.insert(source, icon);
    if (icon.isNull())
        return;
    for (QTreeWidgetItem* item : m_preview_targets[source])
        item->setIcon(0, icon);
}

// ---- details

const MediaInspectorTab::Record* MediaInspectorTab::row_of(const QTreeWidgetItem* node) const
{
    // Returns null for a missing node, a node without an id or an id that isn't loaded. The
    // pointer leads into m_rows and holds until the next refresh, so code that continues
    // asynchronously has to copy the row first.
    if (node == nullptr || !node->data(0, kIdRole).isValid())
        return nullptr;
    const auto found = m_row_index.find(node->data(0, kIdRole).toLongLong());
    return found == m_row_index.end() ? nullptr : &m_rows[found->second];
}

void MediaInspectorTab::on_current_item_changed()
{
    QTreeWidgetItem* node = tree->currentItem();
    if (node == nullptr) {
        title_label->setText(QStringLiteral("Seleziona un elemento"));
        meta_label->clear();
        details_text->clear();
        return;
    }
    // Headings and placeholder seasons: their text is shown as the title, with a hint in place of
    // details.
    if (!node->data(0, kIdRole).isValid()) {
        title_label->setText(node->text(0).isEmpty() ? QStringLiteral("Sezione") : node->text(0));
        meta_label->clear();
        details_text->setPlainText(QStringLiteral("Espandi la sezione per vedere la struttura della libreria "
                                                  "e seleziona un elemento per modificarlo."));
        return;
    }
    const Record* row = row_of(node);
    if (row == nullptr)
        return;
    // Falls back from the title to the file name and then to a fixed text. The year is added to
    // whichever was used, so "X" with year 1999 becomes "X (1999)".
    auto title = text_of(*row, "title");
    if (title.empty())
        title = text_of(*row, "file_name");
    if (title.empty())
        title = "Senza titolo";
    if (const auto year = text_of(*row, "year"); !year.empty())
        title += " (" + year + ")";
    title_label->setText(qs(title));
    meta_label->setText(
        QStringLiteral("Tipo: %1 | File: %2\nMetadata: %3 | Poster: %4 | Backdrop: %5 | Coda manuale: %6\n"
                       "Percorso Quiverly: %7\nTelegram: %8 / %9")
            .arg(qs(text_of(*row, "type")),
                 dash(text_of(*row, "file_name")),
                 yes_no(*row, "has_metadata"),
                 yes_no(*row, "has_poster"),
                 yes_no(*row, "has_backdrop"),
                 yes_no(*row, "manual_task"),
                 dash(text_of(*row, "path")),
                 qs(text_of(*row, "file_channel_id")),
                 qs(text_of(*row, "file_message_id"))));
    const std::int64_t id = node->data(0, kIdRole).toLongLong();
    // Each selection takes a new number. If row A got 5 and row B then got 6, a late answer for A
    // finds 6 in the member and is dropped, so B's details aren't overwritten.
    const auto request = ++m_detail_request;
    const auto media = m_services.media;
    run_task(
        [media, id]() -> QVariant {
            auto meta = mi::metadata_row_for_dialog(media, id);
            if (!meta.ok())
                throw std::runtime_error(meta.error().message);
            // Going through text converts the returned JSON value to the Record type. An item
            // without metadata sends the text "null", which unwrap turns into a null value and not
            // into an empty object.
            return meta->has_value() ? wrap(Record::parse((**meta).dump()))
                                     : QVariant(QStringLiteral("null"));
        },
        [this, request](const QVariant& value) {
            if (request != m_detail_request)
                return;
            const auto meta = unwrap(value);
            if (!meta.is_object()) {
                details_text->setPlainText(QStringLiteral(
                    "Nessun metadata associato. Usa 🧠 Associazione Manuale o aggiorna metadata."));
                return;
            }
            // Builds a comma-separated list from a field holding JSON text; a field that is
            // already an array works too, since text_of serialises it. Missing, malformed or
            // non-array content gives an empty string, shown as a dash. For people, entries of
            // type "Actor" are kept and the list ends after eight; for genres, entries that aren't
            // strings are skipped.
            const auto names = [&](const char* key, bool actors) {
                QStringList out;
                auto list =
                    Record::parse(text_of(meta, key).empty() ? "[]" : text_of(meta, key), nullptr, false);
                if (!list.is_array())
                    return QString();
                for (const auto& entry : list) {
                    if (actors) {
                        if (!entry.is_object() || entry.value("type", std::string()) != "Actor")
                            continue;
                        out << qs(entry.value("name", std::string()));
                        if (out.size() == 8)
                            break;
                    } else if (entry.is_string()) {
                        out << qs(entry.get<std::string>());
                    }
                }
                return out.join(QStringLiteral(", "));
            };
            const auto or_dash = [](const QString& v) {
                return v.isEmpty() ? QStringLiteral("—") : v;
            };
            QStringList lines{QStringLiteral("Provider: %1 / %2")
                                  .arg(qs(text_of(meta, "provider")), dash(text_of(meta, "provider_id"))),
                              QStringLiteral("Rating: %1 | Runtime: %2 min")
                                  .arg(dash(text_of(meta, "rating")), dash(text_of(meta, "runtime"))),
                              QStringLiteral("Generi: ") + or_dash(names("genres_json", false)),
                              QStringLiteral("Cast: ") + or_dash(names("people_json", true)),
                              QString()};
            const auto overview = text_of(meta, "overview");
            lines << (overview.empty() ? QStringLiteral("Nessuna descrizione.") : qs(overview));
            details_text->setPlainText(lines.join(QLatin1Char('\n')));
        },
        [](const QString& message) {
            // Just logged, so moving through the tree doesn't open a message box for each
            // unreadable item.
            logger()->debug("Metadata elemento non leggibili: {}", message.toStdString());
        });
}

// ---- image mode

void MediaInspectorTab::on_image_mode_changed()
{
    // Runs when the user changes the mode, as programmatic changes are made with signals blocked.
    // Without a selected library there is nothing to update.
    const auto library = selected_library();
    if (!library)
        return;
    const bool live = image_mode_combo->currentData().toString() == QLatin1String("live");
    const auto media = m_services.media;
    const auto id = *library;
    run_task(
        [media, id, live]() -> QVariant {
            const auto check = [](const Result<void>& r) {
                if (!r.ok())
                    throw std::runtime_error(r.error().message);
            };
            // Four writes in sequence: the library's flag, the setting that isn't tied to a
            // library, the Telegram setting, and lastly the stored records. A failing step throws
            // and the later ones don't run. The Telegram setting is switched on for download mode
            // but not switched off when going back to live.
            check(sm::set_library_live_scraper_images(media, id, live));
            check(sm::set_setting(media, "tmdb_live_scraper_images", live ? "1" : "0"));
            if (!live)
                check(sm::set_setting(media, "save_images_to_telegram", "1"));
            auto changed = sm::set_library_image_source_mode(media, id, live);
            if (!changed.ok())
                throw std::runtime_error(changed.error().message);
            return *changed;
        },
        [this, live, id](const QVariant& changed) {
            // Keeps the in-memory list in step with the database, because sync_image_mode_combo
            // reads the mode from there and the libraries aren't reloaded.
            for (auto& lib : m_libraries)
                if (lib["id"].get<std::int64_t>() == id)
                    lib["live_scraper_images"] = live;
            // Replaces the text of the pane first; the count of changed records is then appended
            // below it.
            details_text->setPlainText(
                live ? QStringLiteral("Modalità immagini impostata su URL TMDb live.")
                     : QStringLiteral("Modalità immagini impostata su download locale + invio Telegram."));
            append_status_message(
                QStringLiteral("Modalità immagini aggiornata. Record riallineati: %1").arg(changed.toInt()));
        },
        [this](const QString& message) {
            box(int(ui::BoxKind::warning),
                QStringLiteral("Immagini"),
                QStringLiteral("Impossibile aggiornare modalità immagini: ") + message);
        });
}

// ---- series actions

std::optional<std::int64_t> MediaInspectorTab::selected_series_library_id()
{
    // Tells the user the reason itself in both refusal cases, so callers can simply return on
    // nullopt. The type must be exactly "series" in the loaded library list.
    const auto library = selected_library();
    if (!library) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Serie TV"),
            QStringLiteral("Seleziona una libreria Serie TV."));
        return std::nullopt;
    }
    for (const auto& lib : m_libraries)
        if (lib["id"].get<std::int64_t>() == *library && text_of(lib, "type") == "series")
            return library;
    box(int(ui::BoxKind::information),
        QStringLiteral("Serie TV"),
        QStringLiteral("Questa azione è disponibile solo per librerie Serie TV."));
    return std::nullopt;
}

void MediaInspectorTab::download_missing_season_images()
{
    const auto library = selected_series_library_id();
    if (!library)
        return;
    const auto media = m_services.media;
    const auto id = *library;
    // The flag is stored first and the scan started from the callback, so the scan begins with
    // season images already enabled. With no failure handler, an error ends in the generic warning
    // box and no scan starts.
    run_task(
        [media, id]() -> QVariant {
            const auto done = sm::set_library_download_season_images(media, id, true);
            if (!done.ok())
                throw std::runtime_error(done.error().message);
            return {};
        },
        [this, id](const QVariant&) {
            rescan_series_library(
                id,
                QStringLiteral("Avvio scansione per recuperare le copertine stagione mancanti. Le "
                               "immagini già presenti non vengono riscaricate."));
        });
}

void MediaInspectorTab::download_missing_episode_thumbs()
{
    const auto library = selected_series_library_id();
    if (!library)
        return;
    const auto media = m_services.media;
    const auto id = *library;
    // Same sequence as for the seasons, but with the episode image flag. The empty value returned
    // by the work function is ignored by the callback.
    run_task(
        [media, id]() -> QVariant {
            const auto done = sm::set_library_download_episode_images(media, id, true);
            if (!done.ok())
                throw std::runtime_error(done.error().message);
            return {};
        },
        [this, id](const QVariant&) {
            rescan_series_library(
                id,
                QStringLiteral("Avvio scansione per recuperare i thumb episodio mancanti. Le "
                               "immagini già presenti non vengono riscaricate."));
        });
}

void MediaInspectorTab::rescan_series_library(std::int64_t library_id, const QString& message)
{
    // The hooks are looked up on each call, since the library page may not exist at that moment.
    // In that case the user is told to open it; the download flag was saved earlier and stays on.
    ui::MediaLibraryHooks* hooks = m_services.media_library ? m_services.media_library() : nullptr;
    if (hooks == nullptr) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Scansione"),
            QStringLiteral("Apri il tab Librerie Media per avviare la scansione."));
        return;
    }
    box(int(ui::BoxKind::information), QStringLiteral("Scansione"), message);
    hooks->start_scan(library_id, false);
}

// ---- identification and editing

void MediaInspectorTab::open_identify(std::optional<std::vector<json>> queue, bool automatic)
{
    // Shared by the manual and automatic paths. A queue is passed in for automatic runs, while a
    // manual run starts from the selected row if there is one.
    IdentifyDialogServices services(m_services.media);
    services.prompter = m_services.prompter;
    services.media_library = m_services.media_library;
    // Passed on only when supplied, so otherwise the dialog's services keep their own default
    // endpoints.
    if (m_services.tmdb_endpoints)
        services.tmdb_endpoints = *m_services.tmdb_endpoints;
    services.cover_sync = m_services.cover_sync;
    std::optional<std::int64_t> item;
    // The id is copied out of the row before the dialog opens, so no pointer into m_rows is held
    // while it runs.
    if (!automatic)
        if (const Record* row = row_of(tree->currentItem()))
            item = mi::int_or_none(row->value("id", Record()));
    // Created on the heap because its lifetime goes beyond this method: it is hidden once the
    // modal run ends, and its deletion is left to delete_when_idle.
    auto* dialog = new ManualIdentifyDialog(
        std::move(services), selected_library(), item, this, std::move(queue), automatic);
    (void)run_modal(*dialog);
    dialog->hide();
    dialog->delete_when_idle();
    // Reloads whatever the dialog returned, as items may have been matched before it was closed.
    // The selection isn't kept: the tree is rebuilt and its first node selected.
    refresh_items();
}

void MediaInspectorTab::manual_identify_placeholder()
{
    open_identify(std::nullopt, false);
}

void MediaInspectorTab::automatic_identify_filtered()
{
    sm::InspectionQuery query;
    // Queries the database afresh instead of using the rows on screen, with library, status and
    // type but not the search text, and with its own limit of 2000 rows.
    query.library_id = selected_library().value_or(0);
    query.status_filter = status_filter().toStdString();
    query.media_filter = type_filter().isEmpty() ? "titles" : type_filter().toStdString();
    query.limit = 2000;
    const auto media = m_services.media;
    run_task(
        [media, query]() -> QVariant {
            auto rows = sm::list_items_for_inspection(media, query);
            if (!rows.ok())
                throw std::runtime_error(rows.error().message);
            Record out = Record::array();
            for (auto& row : *rows) {
                const auto type = text_of(row, "type");
                // Other types, such as music, are dropped here even if the filter lets them
                // through, so the number in the question counts just the items that will be
                // queued.
                if (type == "movie" || type == "video" || type == "season" || type == "series" ||
                    type == "episode")
                    out.push_back(std::move(row));
            }
            return wrap(out);
        },
        [this](const QVariant& value) {
            const auto rows = unwrap(value);
            if (rows.empty()) {
                box(int(ui::BoxKind::information),
                    QStringLiteral("Associazione automatica"),
                    QStringLiteral("Nessun elemento corrisponde ai filtri selezionati."));
                return;
            }
            ui::Prompter& prompter =
                m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
            // Nothing has been changed up to this point, so answering no leaves everything as it
            // was.
            if (!prompter.ask_yes_no(
                    this,
                    QStringLiteral("Associazione automatica"),
                    QStringLiteral("Avviare associazione automatica per %1 elementi filtrati?\n\nUserà il "
                                   "primo risultato TMDb disponibile, proverà anche senza anno e passerà "
                                   "oltre dopo 15 secondi se non trova match.")
                        .arg(rows.size()),
                    false))
                return;
            std::vector<json> queue;
            for (const auto& row : rows)
                queue.push_back(json::parse(row.dump()));
            open_identify(std::move(queue), true);
        });
}

// Runs in stages: check the selection, load the stored metadata in the background, show the
// dialog, save in the background, reload the list. The edit and poster buttons both lead here.
void MediaInspectorTab::edit_selected_metadata()
{
    QTreeWidgetItem* node = tree->currentItem();
    if (node == nullptr) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Modifica metadata"),
            QStringLiteral("Seleziona un elemento."));
        return;
    }
    if (!node->data(0, kIdRole).isValid()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Modifica metadata"),
            QStringLiteral("Seleziona una serie, stagione, episodio, film o album."));
        return;
    }
    const Record* loaded = row_of(node);
    if (loaded == nullptr)
        return;
    // A full copy, because the dialog and the save run later and a refresh in between would
    // invalidate the pointer into m_rows.
    const json row = json::parse(loaded->dump());
    const std::int64_t id = node->data(0, kIdRole).toLongLong();
    const auto media = m_services.media;
    run_task(
        [media, id]() -> QVariant {
            auto meta = mi::metadata_row_for_dialog(media, id);
            if (!meta.ok())
                throw std::runtime_error(meta.error().message);
            return meta->has_value() ? QString::fromStdString((**meta).dump()) : QStringLiteral("null");
        },
        [this, id, row](const QVariant& value) {
            const json parsed = json::parse(value.toString().toStdString(), nullptr, false);
            // The text "null", sent when nothing is stored, and unreadable text both become
            // nullopt, so the dialog opens without existing metadata.
            const std::optional<json> meta = parsed.is_object() ? std::optional<json>(parsed) : std::nullopt;
            ManualMetadataDialog dialog(row, meta, this, m_services.prompter);
            if (run_modal(dialog) != QDialog::Accepted)
                return;
            // Taken out while the dialog still exists. It is a local object and is gone by the
            // time the worker saves, so the task receives copies of everything it uses.
            const auto values = dialog.values();
            const auto db = m_services.media;
            run_task(
                [db, id, row, values]() -> QVariant {
                    auto saved = mi::save_manual_values(db, id, row, values);
                    if (!saved.ok())
                        throw std::runtime_error(saved.error().message);
                    QStringList warnings;
                    for (const auto& w : saved->warnings)
                        warnings << QString::fromStdString(w);
                    // Warnings are joined into one text, one per line. An empty string means there
                    // were none, which is what the callback tests.
                    return warnings.join(QLatin1Char('\n'));
                },
                [this](const QVariant& warnings) {
                    if (!warnings.toString().isEmpty())
                        box(int(ui::BoxKind::warning),
                            QStringLiteral("Modifica metadata"),
                            warnings.toString());
                    // Reached with warnings too, because the values were saved in that case as
                    // well and the tree has to show them. A failed save goes to the handler below
                    // and leaves the list untouched.
                    refresh_items();
                },
                [this](const QString& message) {
                    box(int(ui::BoxKind::warning),
                        QStringLiteral("Modifica metadata"),
                        QStringLiteral("Salvataggio non riuscito:\n") + message);
                });
        });
}

} // namespace qv::pages::inspector::legacy
