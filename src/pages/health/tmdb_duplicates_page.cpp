/*
 * Lets a person find catalogue items that share a TMDB id, select copies and delete them, and on a
 * second tab review series folders that look split. Scans run through the host's run_page_task:
 * the work callback gets a captured repository and ids, and the result callbacks test a QPointer
 * before they touch the page. The TMDB report lands in m_report and m_rows, from which one page of
 * groups is drawn. m_selected keeps the picked ids across pages and redraws, so ticks must be
 * synced into it before cards are rebuilt. A non-null m_delete_worker marks a running delete job,
 * whose end starts a new scan.
 */
#include "pages/health/tmdb_duplicates_page.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/health/tmdb_duplicates.h"
#include "media/inspector/inspector_format.h"
#include "media/inspector/inspector_repository.h"
#include "pages/health/series_folder_duplicates_panel.h"
#include "pages/health/workers/duplicate_delete_worker.h"
#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/shared/json_variant.h"
#include "storage/index/identifier_keys.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::health {

namespace {

namespace mi = media::inspector;
namespace mh = media::health;
namespace dup = duplicates;
using ui::px;

// A library row keeps its id under this role, so checked rows lead back to libraries without
// parsing the row's text.
constexpr int kLibraryIdRole = Qt::UserRole + 1;
const QString kTitle = QStringLiteral("Doppioni TMDB");

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Reads a field as text whatever its JSON type. A row that is no object, a missing key and a null
// all give an empty string, so callers cannot tell these from a stored empty text. The integer 42
// gives "42"; other types go through dump, so true gives "true".
std::string text_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key) || row[key].is_null())
        return {};
    if (row[key].is_string())
        return row[key].get<std::string>();
    if (row[key].is_number_integer())
        return std::to_string(row[key].get<std::int64_t>());
    return row[key].dump();
}

// Zero doubles as "absent": a row that is no object, a missing key or a value int_or_none cannot
// read all give 0. That is why the methods below treat an id of 0 as no id and skip it.
std::int64_t int_of(const Record& row, const char* key)
{
    return row.is_object() && row.contains(key) ? mi::int_or_none(row[key]).value_or(0) : 0;
}

QString fmt(std::int64_t n)
{
    return q(mi::fmt_int(Record(n)));
}

// Word wrap is switched on for each label made here, so the label's height depends on its width.
// group_widget therefore asks its layout for a height at a given width, and page_label, which
// should stay on one line, turns the wrap off again.
QLabel* label(const QString& text, const char* name = nullptr, bool rich = false)
{
    auto* l = new QLabel(text);
    if (name != nullptr)
        l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    if (rich)
        l->setTextFormat(Qt::RichText);
    return l;
}

// Called inside the work callbacks, which capture the repository but no widget. The context is
// built anew per call and takes the identifier keys that are current at that moment.
mh::DuplicateContext context_of(const std::shared_ptr<mi::InspectorRepository>& repo)
{
    return {repo->media(),
            file_manager::IndexRef{repo->index_db(), storage::index::IdentifierKeys::current()},
            {}};
}

// Empties the layout but keeps the layout object, so the caller can refill it at once. Nested
// layouts are emptied by recursion before they are deleted.
void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, deleted later: the sender of the click may be among them.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* inner = item->layout())
            clear_layout(inner);
        // takeAt hands the item over to the caller, so it has to be deleted here. For a nested
        // layout the item is the layout itself, which is why its content must be taken out first.
        delete item;
    }
}

// Returns a reference into the group, so the group must outlive its use. A malformed group gives
// one shared static empty list instead, which stays valid after the return and lets callers loop
// without a check.
const Records& items_of(const Record& group)
{
    static const Records none;
    if (!group.is_object() || !group.contains("items") || !group["items"].is_array())
        return none;
    return group["items"].get_ref<const Record::array_t&>();
}

} // namespace

// ---- DuplicateItemCard

DuplicateItemCard::DuplicateItemCard(const Record& row, QWidget* parent)
    : QFrame(parent)
    , m_row(row)
{
    setObjectName(QStringLiteral("duplicateItemCard"));
    setMinimumSize(px(190, 170), px(330, 288));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(px(10, 8), px(10, 8), px(10, 8), px(10, 8));
    column->setSpacing(px(6, 4));
    auto* head = new QHBoxLayout;
    check = new QCheckBox;
    check->setObjectName(QStringLiteral("duplicateItemCheckBox"));
    head->addWidget(check);
    // value() falls back to false when the flag is absent, so such a row gets the "Doppione"
    // badge. The row must be a JSON object, since value() throws on other types.
    const bool keep = row.value("recommended_keep", false);
    head->addWidget(keep ? new inspector::StatusBadge(QStringLiteral("Da tenere"), QStringLiteral("ok"))
                         : new inspector::StatusBadge(QStringLiteral("Doppione"), QStringLiteral("warning")));
    head->addStretch(1);
    column->addLayout(head);
    // The placeholder goes into the label alone; the tooltip keeps the raw name and so stays empty
    // when the row has no library name.
    std::string library = text_of(row, "library_name");
    auto* lib = label(library.empty() ? QStringLiteral("Libreria") : q(library), "duplicateLibrary");
    lib->setToolTip(q(library));
    column->addWidget(lib);
    // Starts without a picture. group_widget hands this label to the host, which loads the poster
    // into it.
    image = new inspector::CroppedImageLabel(2.0 / 3.0);
    image->setFixedSize(px(104, 92), px(138, 122));
    column->addWidget(image, 0, Qt::AlignHCenter);
    // display_title wins over title, and the placeholder appears when both are missing or empty.
    std::string title = text_of(row, "display_title");
    if (title.empty())
        title = text_of(row, "title");
    auto* title_label = label(title.empty() ? QStringLiteral("Senza titolo") : q(title), "posterTitle");
    title_label->setMinimumHeight(px(34, 30));
    column->addWidget(title_label);
    auto* meta = label(meta_text(), "posterMeta");
    meta->setToolTip(q(text_of(row, "path")));
    column->addWidget(meta);
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    auto* open_btn = inspector::button(QStringLiteral("Apri"));
    open_btn->setObjectName(QStringLiteral("duplicateOpenButton"));
    auto* stream_btn = inspector::button(QStringLiteral("Stream"));
    stream_btn->setObjectName(QStringLiteral("duplicateStreamButton"));
    buttons->addWidget(open_btn);
    buttons->addWidget(stream_btn);
    column->addLayout(buttons);
    // The signals carry the row as a QVariantMap, so it is converted on the way out; the page
    // turns it back with json_object before it reads the id.
    connect(open_btn, &QPushButton::clicked, this, [this] {
        Q_EMIT inspect_requested(variant_map(nlohmann::json(m_row)));
    });
    connect(stream_btn, &QPushButton::clicked, this, [this] {
        Q_EMIT stream_requested(variant_map(nlohmann::json(m_row)));
    });
    // stateChanged also fires when code changes the box, not just on a click. set_rows_checked
    // blocks the box's signals for that reason.
    connect(check, &QCheckBox::stateChanged, this, [this](int) { Q_EMIT checked_changed(); });
}

// The fixed width replaces the minimum width set in the constructor, while the minimum height
// stays. A grid that offers less than the floor still gets a card of the floor width, so the
// poster and buttons are not squeezed.
void DuplicateItemCard::set_card_width(int width)
{
    setFixedWidth(std::max(width, px(188, 168)));
    image->setFixedSize(px(104, 92), px(138, 122));
}

// Emits checked_changed through the box if the state really changes, so a caller restoring a state
// should do it before connecting to that signal.
void DuplicateItemCard::set_checked(bool value)
{
    check->setChecked(value);
}

bool DuplicateItemCard::is_checked() const
{
    return check->isChecked();
}

QString DuplicateItemCard::meta_text() const
{
    return q(dup::card_meta_text(m_row));
}

// ---- the page

TmdbDuplicatesPage::TmdbDuplicatesPage(inspector::InspectorPageHost& host, QWidget* parent)
    : InspectorToolPage(parent)
    , m_host(host)
{
    setObjectName(QStringLiteral("tmdbDuplicatesPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, px(6, 4), 0, px(6, 4));
    column->setSpacing(px(8, 6));

    breadcrumb_duplicates = new inspector::Breadcrumb;
    breadcrumb_duplicates->setObjectName(QStringLiteral("duplicatesBreadcrumb"));
    breadcrumb_duplicates->hide();
    connect(breadcrumb_duplicates, &inspector::Breadcrumb::clicked, this, [this](const QString& key) {
        m_host.open_breadcrumb(key);
    });
    column->addWidget(breadcrumb_duplicates);

    auto* title_row = new QHBoxLayout;
    title_row->addWidget(label(QStringLiteral("Doppioni e cartelle match"), "pageTitle"));
    title_row->addStretch(1);
    find_btn = inspector::button(QStringLiteral("Analizza TMDB"), "search", true);
    find_btn->setObjectName(QStringLiteral("findDuplicatesButton"));
    find_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    folder_match_btn = inspector::button(QStringLiteral("Analizza cartelle"), "folder");
    folder_match_btn->setObjectName(QStringLiteral("duplicateFolderMatchButton"));
    folder_match_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    title_row->addWidget(find_btn);
    title_row->addWidget(folder_match_btn);
    column->addLayout(title_row);
    column->addWidget(
        label(QStringLiteral("Seleziona una o piu' librerie, poi scegli il tipo di controllo: doppioni per "
                             "stesso ID TMDB oppure cartelle del file system che sembrano appartenere "
                             "alla stessa serie."),
              "muted"));

    auto* selector = new QFrame;
    selector->setObjectName(QStringLiteral("contentCard"));
    selector->setMaximumHeight(px(264, 232));
    auto* grid = new QGridLayout(selector);
    auto* left = new QVBoxLayout;
    auto* heading = new QHBoxLayout;
    heading->addWidget(label(QStringLiteral("Librerie operative"), "sectionTitle"));
    heading->addStretch(1);
    all_btn = inspector::button(QStringLiteral("Tutte"));
    none_btn = inspector::button(QStringLiteral("Nessuna"));
    for (auto* b : {all_btn, none_btn}) {
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        heading->addWidget(b);
    }
    left->addLayout(heading);
    libraries_list = new QListWidget;
    libraries_list->setObjectName(QStringLiteral("libraryList"));
    libraries_list->setMinimumHeight(px(144, 126));
    libraries_list->setMaximumHeight(px(174, 152));
    libraries_list->setMinimumWidth(px(320, 260));
    libraries_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    libraries_list->setTextElideMode(Qt::ElideRight);
    left->addWidget(libraries_list);
    auto* right = new QVBoxLayout;
    summary = label(QStringLiteral("Scegli le librerie e avvia un controllo."), "pathText", true);
    report_label = label(QStringLiteral("Report salvato: -"), "muted");
    right->addWidget(summary);
    right->addWidget(report_label);
    right->addStretch(1);
    grid->addLayout(left, 0, 0);
    grid->addLayout(right, 0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 2);
    column->addWidget(selector);

    // The two builders create the buttons and combos that the connects below use as senders, so
    // they must run before them. The order of the addTab calls also fixes the tab indexes:
    // run_folder_match_scan switches to index 1 for the folder tab.
    work_tabs = new QTabWidget;
    work_tabs->setObjectName(QStringLiteral("duplicateWorkflowTabs"));
    work_tabs->addTab(build_tmdb_tab(), QStringLiteral("Doppioni TMDB"));
    work_tabs->addTab(build_folder_tab(), QStringLiteral("Cartelle filesystem"));
    column->addWidget(work_tabs, 1);

    // A scan started by hand passes false and so begins with an empty selection. The scan after a
    // delete job passes the value taken from the job's result instead.
    connect(find_btn, &QPushButton::clicked, this, [this] { run_duplicate_scan(false); });
    connect(folder_match_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::run_folder_match_scan);
    connect(all_btn, &QPushButton::clicked, this, [this] { set_libraries_checked(true); });
    connect(none_btn, &QPushButton::clicked, this, [this] { set_libraries_checked(false); });
    connect(bulk_action_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::apply_bulk_action);
    // The signal has overloads in some Qt versions, so the int one is named explicitly.
    // refresh_target_combo blocks this signal while it refills the combo and then updates the
    // button itself.
    connect(library_target_combo,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &TmdbDuplicatesPage::update_select_library_button);
    connect(select_library_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::select_library_scope);
    connect(trash_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::trash_selected);
    connect(prev_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::previous_page);
    connect(next_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::next_page);
    connect(pause_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::toggle_pause);
    connect(stop_btn, &QPushButton::clicked, this, &TmdbDuplicatesPage::stop_delete);
    // Keys and groups are read at click time, so a reload between drawing and clicking is taken
    // into account. The groups give the defaults for keys that have no card.
    connect(folder_apply_btn, &QPushButton::clicked, this, [this] {
        m_folder_actions->apply_keys(m_folder_actions->selected_keys(folder_host), m_folder_groups);
    });
    connect(folder_ignore_btn, &QPushButton::clicked, this, [this] {
        m_folder_actions->ignore_keys(m_folder_actions->selected_keys(folder_host));
    });
    // Sets the starting state: the first fill checks all libraries the host lists, the call with
    // 0, 0, 0 leaves both paging buttons off, and the target combo holds just its prompt while
    // there are no rows.
    refresh_library_selector();
    update_page_controls(0, 0, 0);
    refresh_target_combo();
}

TmdbDuplicatesPage::~TmdbDuplicatesPage()
{
    if (m_delete_worker != nullptr) {
        // Cuts the worker's signals to this page first, so no progress or result is delivered to
        // an object being destroyed. The worker's own link from finished to deleteLater has
        // another receiver and stays.
        m_delete_worker->disconnect(this);
        m_delete_worker->request_stop();
        if (!m_delete_worker->wait(1500)) {
            // Left to end by itself after its current item: its destructor would wait without a bound.
            m_delete_worker->setParent(nullptr);
            // The worker is both sender and receiver here, so the connection outlives the page and
            // frees the worker when its thread ends.
            connect(m_delete_worker, &QThread::finished, m_delete_worker, &QObject::deleteLater);
        }
    }
    // The actions object is a child of the page and is deleted later, by the QObject base, so it
    // can still be used here. Together with the wait above, closing can block the GUI thread for
    // about 4.5 seconds: 1500 ms plus 3000 ms.
    m_folder_actions->release_workers(3000);
}

void TmdbDuplicatesPage::close_page()
{
    // The job ends after its current item; its result still arrives here if the tab stays.
    if (m_delete_worker != nullptr) {
        // The signals stay connected and m_delete_worker stays set, unlike in the destructor.
        // on_delete_finished clears the pointer when the result arrives, so until then a second
        // job is still refused. The wait holds the GUI thread for at most 1.5 seconds.
        m_delete_worker->request_stop();
        m_delete_worker->wait(1500);
    }
}

// Creates the controls and the group grid but connects nothing; the constructor does that once
// both tabs exist.
QWidget* TmdbDuplicatesPage::build_tmdb_tab()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* actions = new QHBoxLayout;
    bulk_action_combo = new QComboBox;
    bulk_action_combo->setObjectName(QStringLiteral("duplicateBulkActionComboBox"));
    bulk_action_combo->setMinimumWidth(px(190, 170));
    // The data string of an entry, not its visible text, is what apply_bulk_action compares. The
    // empty string marks the prompt, which asks for a choice instead of acting, so captions can
    // change freely but the data must match that method.
    bulk_action_combo->addItem(QStringLiteral("Azioni selezione..."), QString());
    bulk_action_combo->addItem(QStringLiteral("Copie suggerite"), QStringLiteral("recommended"));
    bulk_action_combo->addItem(QStringLiteral("Tutto in pagina"), QStringLiteral("page"));
    bulk_action_combo->addItem(QStringLiteral("Tutti i doppioni"), QStringLiteral("all"));
    bulk_action_combo->addItem(QStringLiteral("Deseleziona tutto"), QStringLiteral("clear"));
    bulk_action_btn = inspector::button(QStringLiteral("Applica"));
    prev_btn = inspector::button(QStringLiteral("Indietro"));
    page_label = label(QStringLiteral("Gruppi 0-0 di 0"), "muted");
    page_label->setWordWrap(false);
    next_btn = inspector::button(QStringLiteral("Avanti"));
    library_target_combo = new QComboBox;
    library_target_combo->setObjectName(QStringLiteral("duplicateLibraryTargetComboBox"));
    library_target_combo->setMinimumWidth(px(250, 210));
    select_library_btn = inspector::button(QStringLiteral("Seleziona da libreria"));
    trash_btn = inspector::button(QStringLiteral("Elimina selezionati"), {}, true);
    trash_btn->setObjectName(QStringLiteral("duplicateTrashButton"));
    for (auto* b : {bulk_action_btn, prev_btn, next_btn, select_library_btn, trash_btn})
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    actions->addWidget(bulk_action_combo);
    actions->addWidget(bulk_action_btn);
    actions->addWidget(prev_btn);
    actions->addWidget(page_label);
    actions->addWidget(next_btn);
    actions->addStretch(1);
    actions->addWidget(library_target_combo);
    actions->addWidget(select_library_btn);
    actions->addWidget(trash_btn);
    column->addLayout(actions);

    // Stays hidden until set_delete_controls first shows it for a job. It is not hidden again
    // afterwards, so the final status remains readable.
    progress_row = new QWidget;
    auto* progress = new QHBoxLayout(progress_row);
    progress->setContentsMargins(0, 0, 0, 0);
    delete_status = label(QString(), "muted");
    delete_status->setObjectName(QStringLiteral("muted"));
    delete_progress = new QProgressBar;
    delete_progress->setMinimum(0);
    delete_progress->setMinimumWidth(px(260, 220));
    pause_btn = inspector::button(QStringLiteral("Pausa"));
    stop_btn = inspector::button(QStringLiteral("Stop"));
    for (auto* b : {pause_btn, stop_btn})
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    progress->addWidget(delete_status);
    progress->addWidget(delete_progress, 1);
    progress->addWidget(pause_btn);
    progress->addWidget(stop_btn);
    progress_row->hide();
    column->addWidget(progress_row);

    groups_scroll = new QScrollArea;
    groups_scroll->setFrameShape(QFrame::NoFrame);
    groups_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The host widget follows the viewport's width, so the cards need no horizontal scrolling; the
    // height it scrolls over comes from the minimum heights of the groups.
    groups_scroll->setWidgetResizable(true);
    groups_host = new QWidget;
    groups_layout = new QGridLayout(groups_host);
    groups_layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    groups_layout->setHorizontalSpacing(px(10));
    groups_layout->setVerticalSpacing(px(10));
    // This placeholder sits in the same grid as the groups, so the first rendering removes it
    // through clear_layout.
    auto* empty = label(QStringLiteral("Esegui una scansione per vedere i doppioni raggruppati per ID TMDB."),
                        "emptyState");
    empty->setAlignment(Qt::AlignCenter);
    groups_layout->addWidget(empty, 0, 0);
    groups_scroll->setWidget(groups_host);
    column->addWidget(groups_scroll, 1);
    return page;
}

// Besides the widgets, this builds the hooks through which the shared folder actions reach this
// page: its guard, its buttons and summary, its library scope and its reload.
QWidget* TmdbDuplicatesPage::build_folder_tab()
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("duplicateToolPanel"));
    auto* panel_column = new QVBoxLayout(panel);
    auto* head = new QHBoxLayout;
    head->addWidget(label(QStringLiteral("Cartelle filesystem che matchano"), "sectionTitle"));
    head->addStretch(1);
    folder_ignore_btn = inspector::button(QStringLiteral("Ignora selezionati"));
    folder_apply_btn = inspector::button(QStringLiteral("Unifica selezionati"), {}, true);
    for (auto* b : {folder_ignore_btn, folder_apply_btn}) {
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        head->addWidget(b);
    }
    panel_column->addLayout(head);
    folder_summary =
        label(QStringLiteral("Questo controllo guarda le cartelle reali della libreria e segnala serie "
                             "spezzate, rinominate male o duplicate nel file system."),
              "muted",
              true);
    panel_column->addWidget(folder_summary);
    column->addWidget(panel);
    folder_scroll = new QScrollArea;
    folder_scroll->setFrameShape(QFrame::NoFrame);
    folder_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    folder_scroll->setWidgetResizable(true);
    folder_host = new QWidget;
    folder_layout = new QVBoxLayout(folder_host);
    folder_layout->setSpacing(px(10, 8));
    folder_layout->addWidget(label(
        QStringLiteral("Avvia il controllo cartelle per vedere match e serie spezzate nel file system."),
        "emptyState"));
    folder_layout->addStretch(1);
    folder_scroll->setWidget(folder_host);
    column->addWidget(folder_scroll, 1);

    SeriesFolderOperationHooks hooks;
    // The actions object stores the hooks, and they may be called from work that ends late. The
    // hooks that use the page hold this guarded pointer, not a bare this, and test it first.
    QPointer<TmdbDuplicatesPage> self(this);
    hooks.guard = [self](const QString& title) {
        // With the page gone the answer is "refused", so no merge starts that would have nowhere
        // to report.
        if (!self)
            return true;
        // A running delete job refuses folder merges and ignores, even if the call came by a way
        // other than the disabled buttons.
        if (self->m_delete_worker != nullptr) {
            self->box(int(ui::BoxKind::information),
                      title,
                      QStringLiteral("C'e' gia' una eliminazione doppioni in corso."));
            return true;
        }
        if (self->m_folder_actions->running()) {
            self->box(
                int(ui::BoxKind::information), title, QStringLiteral("Un'altra operazione e' in corso."));
            return true;
        }
        return false;
    };
    hooks.operation_active = [self] {
        return self && self->m_folder_actions->running();
    };
    // This tab has no progress bar, so the indeterminate flag and the value are dropped and the
    // text goes to the summary. That label shows rich text, hence the escaping: a folder named
    // "A<b>" must appear as typed. An empty text leaves the last message in place.
    hooks.set_operation_active = [self](bool active, const QString& text, bool, int) {
        if (!self)
            return;
        self->folder_apply_btn->setEnabled(!active);
        self->folder_ignore_btn->setEnabled(!active);
        self->folder_match_btn->setEnabled(!active);
        if (!text.isEmpty())
            self->folder_summary->setText(text.toHtmlEscaped());
    };
    hooks.progress = [self](const QString& text, bool, int, bool) {
        if (self && !text.isEmpty())
            self->folder_summary->setText(text.toHtmlEscaped());
    };
    // An empty body, not an empty std::function: calling an unset std::function throws
    // bad_function_call, so the hook has to hold something callable although this page has no
    // console.
    hooks.console = [](const QString&, bool) {
    };
    hooks.checked_library_ids = [self] {
        return self ? self->checked_series_library_ids() : std::vector<std::int64_t>{};
    };
    // Reads the stored groups again without a new folder analysis. m_folder_report is left alone,
    // so figures such as the number of series checked still describe the last scan.
    hooks.reload_lists = [self] {
        if (!self)
            return;
        // Repository and ids are taken here, before the task starts, so the work callback needs no
        // widget.
        auto repo = self->m_host.page_repository();
        const auto ids = self->checked_series_library_ids();
        self->m_host.run_page_task(
            QStringLiteral("Aggiorno cartelle doppie..."),
            [repo, ids] {
                auto groups = repo->load_series_folder_duplicate_groups(ids);
                // A failed result is turned into an exception; the task bodies of this page end
                // that way on failure, and the message goes to the failure callback.
                if (!groups.ok())
                    throw std::runtime_error(groups.error().message);
                return Record(std::move(groups).value());
            },
            [self](const Record& groups) {
                if (!self)
                    return;
                self->m_folder_groups.assign(groups.begin(), groups.end());
                self->render_folder_matches();
            },
            [self](const QString& message) {
                if (self)
                    self->box(int(ui::BoxKind::warning),
                              QStringLiteral("Cartelle filesystem"),
                              QStringLiteral("Controllo non riuscito:\n") + message);
            });
    };
    // The guard and operation_active hooks read m_folder_actions, so they must not be called
    // before this assignment is done. The page is the parent and so owns the object.
    m_folder_actions = new SeriesFolderDuplicateActions(m_host, hooks, this);
    return page;
}

// kind must be the integer value of a ui::BoxKind: callers cast to int and this casts straight
// back without a check.
void TmdbDuplicatesPage::box(int kind, const QString& title, const QString& text)
{
    m_host.page_prompter().show_box(static_cast<ui::BoxKind>(kind), this, title, text);
}

void TmdbDuplicatesPage::info(const QString& text)
{
    box(int(ui::BoxKind::information), kTitle, text);
}

// ---- opening and libraries

void TmdbDuplicatesPage::open()
{
    // Also called from run_duplicate_scan, so each step here has to bear repetition while the page
    // is already showing.
    breadcrumb_duplicates->set_items({{QStringLiteral("Librerie"), QStringLiteral("catalog")},
                                      {QStringLiteral("Doppioni"), QStringLiteral("duplicates")}});
    m_host.show_tool_page(this, QStringLiteral("Doppioni e cartelle match"));
    // The page may not have its real width until the event loop has run its layout, so the width
    // check waits for the next turn. Passing this as context drops the call if the page is deleted
    // first.
    if (!m_rows.empty())
        QTimer::singleShot(0, this, [this] { reflow(); });
    recover_interrupted_batches();
}

void TmdbDuplicatesPage::recover_interrupted_batches()
{
    if (m_recovery_done)
        return;
    // Set before the task starts, so reopening the page while the task runs does not launch a
    // second one. A failure is logged and not retried by this page.
    m_recovery_done = true;
    auto repo = m_host.page_repository();
    m_host.run_page_task(
        QStringLiteral("Controllo cestino doppioni..."),
        [repo] {
            const auto done = mh::finalize_interrupted_trash_batches(context_of(repo));
            Record out = Record::object();
            out["finalized"] = done.finalized;
            out["errors"] = done.errors;
            return out;
        },
        [](const Record&) {},
        [](const QString& message) {
            logger()->warn("Cestino doppioni non controllato: {}", message.toStdString());
        });
}

void TmdbDuplicatesPage::libraries_loaded()
{
    refresh_library_selector();
}

// Redraws just when the grid computed for the present width differs from the one drawn last, so
// small resizes cost nothing. The ticks on screen are current at this point, hence the true, which
// saves them before the cards go.
void TmdbDuplicatesPage::reflow()
{
    if (!m_rows.empty() && grid_metrics() != m_layout_signature)
        render_duplicate_rows(true);
}

// Rebuilds the list and restores the ticks by id. With library 2 ticked before and libraries 2 and
// 5 now present, 2 is ticked and the new 5 is not. With nothing ticked before, as at the first
// fill, all rows start ticked.
void TmdbDuplicatesPage::refresh_library_selector()
{
    std::set<std::int64_t> before;
    // Must be read before clear(), which destroys the items that hold the check states.
    const auto checked = checked_library_ids();
    before.insert(checked.begin(), checked.end());
    libraries_list->clear();
    for (const auto& lib : m_host.page_libraries()) {
        const auto id = int_of(lib, "id");
        auto* item = new QListWidgetItem(
            QStringLiteral("%1  (%2)  -  %3")
                .arg(q(text_of(lib, "name")), q(text_of(lib, "type")), fmt(int_of(lib, "item_count"))));
        item->setData(kLibraryIdRole, QVariant::fromValue<qlonglong>(id));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(before.empty() || before.count(id) ? Qt::Checked : Qt::Unchecked);
        item->setIcon(ui::make_icon("folder"));
        libraries_list->addItem(item);
    }
}

// The null test lets this be called before the list widget exists; the result is then empty.
std::vector<std::int64_t> TmdbDuplicatesPage::checked_library_ids() const
{
    std::vector<std::int64_t> out;
    for (int i = 0; libraries_list != nullptr && i < libraries_list->count(); ++i)
        if (const auto* item = libraries_list->item(i); item->checkState() == Qt::Checked)
            out.push_back(item->data(kLibraryIdRole).toLongLong());
    return out;
}

// Keeps the ticked libraries whose type is "series" in any letter case, in the order of the host's
// list. If libraries 1 and 3 are ticked and just 3 has the type "Series", the result is 3 alone. A
// ticked id the host no longer lists is dropped.
std::vector<std::int64_t> TmdbDuplicatesPage::checked_series_library_ids() const
{
    const auto checked = checked_library_ids();
    std::vector<std::int64_t> out;
    for (const auto& lib : m_host.page_libraries())
        if (text::to_lower(text_of(lib, "type")) == "series" &&
            std::find(checked.begin(), checked.end(), int_of(lib, "id")) != checked.end())
            out.push_back(int_of(lib, "id"));
    return out;
}

void TmdbDuplicatesPage::set_libraries_checked(bool value)
{
    for (int i = 0; i < libraries_list->count(); ++i)
        libraries_list->item(i)->setCheckState(value ? Qt::Checked : Qt::Unchecked);
}

// ---- the TMDB search

void TmdbDuplicatesPage::set_scan_controls(bool running)
{
    // The paging buttons and the target combo are not in this list: the old report stays on screen
    // until the new one arrives, and it can still be browsed meanwhile.
    for (QWidget* w : std::initializer_list<QWidget*>{find_btn,
                                                      folder_match_btn,
                                                      all_btn,
                                                      none_btn,
                                                      bulk_action_combo,
                                                      bulk_action_btn,
                                                      select_library_btn,
                                                      trash_btn})
        w->setEnabled(!running);
}

// Takes the ticked libraries, runs the search as a task and replaces the whole report when it
// ends. preserve_selection keeps m_selected through that change. A call while a search is running
// is dropped without a message.
void TmdbDuplicatesPage::run_duplicate_scan(bool preserve_selection)
{
    if (m_scan_running)
        return;
    const auto ids = checked_library_ids();
    if (ids.empty()) {
        info(QStringLiteral("Seleziona almeno una libreria da confrontare."));
        return;
    }
    // Comes after the check for ticked libraries, so a refused scan does not bring the page to the
    // front.
    open();
    m_scan_running = true;
    set_scan_controls(true);
    summary->setText(QStringLiteral("Analisi doppioni TMDB in corso..."));
    report_label->setText(QStringLiteral("Report: preparazione..."));
    auto repo = m_host.page_repository();
    QPointer<TmdbDuplicatesPage> self(this);
    // Shared by the success and failure callbacks, so the running flag and the buttons are reset
    // however the task ends.
    const auto finish = [self] {
        if (!self)
            return;
        self->m_scan_running = false;
        self->set_scan_controls(false);
        // set_scan_controls has just enabled buttons that a delete job needs disabled, trash_btn
        // among them, so a job that is still running gets its own lock back.
        if (self->m_delete_worker != nullptr)
            self->set_delete_controls(true);
    };
    m_host.run_page_task(
        QStringLiteral("Analizzo doppioni TMDB..."),
        [repo, ids] {
            auto report = mh::find_tmdb_duplicates(context_of(repo), ids);
            if (!report.ok())
                throw std::runtime_error(report.error().message);
            return std::move(report).value();
        },
        [self, preserve_selection, finish](const Record& report) {
            if (!self)
                return;
            finish();
            self->m_report = report;
            // m_rows is the report's flat item list, used for selection and library counts over
            // all pages; the groups to draw are read from m_report. Both must come from the same
            // report.
            self->m_rows.clear();
            if (report.contains("items") && report["items"].is_array())
                self->m_rows.assign(report["items"].begin(), report["items"].end());
            if (!preserve_selection)
                self->m_selected.clear();
            // Back to the first page, because the old offset refers to groups of the previous
            // report.
            self->m_offset = 0;
            // Must be false: the boxes still on screen belong to the old report, and syncing them
            // would put their ids back into the selection just cleared.
            self->render_duplicate_rows(false);
        },
        [self, finish](const QString& message) {
            if (!self)
                return;
            finish();
            logger()->error("Scansione doppioni TMDB fallita: {}", message.toStdString());
            // The old result is dropped on failure, so no groups of an earlier scope remain under
            // the new attempt. An empty object rather than null keeps the shape the lookups
            // expect.
            self->m_report = Record::object();
            self->m_rows.clear();
            self->render_duplicate_rows(false);
            self->box(
                int(ui::BoxKind::warning), kTitle, QStringLiteral("Scansione non riuscita:\n") + message);
        });
}

// ---- rendering

dup::Metrics TmdbDuplicatesPage::grid_metrics() const
{
    int width = groups_scroll->viewport()->width();
    // Before the page is visible the viewport has no useful width, so it is estimated from the
    // host's page stack less a margin. With a viewport of 1, a stack of 1200 and a margin of 40
    // the grid is computed for 1160. reflow corrects the estimate later if it gives another grid.
    if (width <= 1 || !groups_scroll->isVisible())
        width = std::max(width, m_host.page_stack_width() - px(40, 30));
    return dup::group_grid_metrics(width);
}

// Finds a group by key with a linear search. The pointer leads into m_report and is valid until a
// scan replaces the report; null means there is no such group, and callers then do nothing.
const Record* TmdbDuplicatesPage::group_of(const std::string& key) const
{
    if (!m_report.contains("groups") || !m_report["groups"].is_array())
        return nullptr;
    for (const auto& g : m_report["groups"])
        if (text_of(g, "key") == key)
            return &g;
    return nullptr;
}

// Rebuilds the visible page from m_report and m_selected. Pass true when the boxes on screen hold
// the latest choice; pass false when they have been synced already or when m_selected was
// deliberately replaced, because a sync would then overwrite it with the old ticks.
void TmdbDuplicatesPage::render_duplicate_rows(bool sync_checks)
{
    if (sync_checks)
        sync_selected_from_checks();
    refresh_target_combo();
    clear_layout(groups_layout);
    // The removed cards live on until their deferred deletion runs. Without emptying the maps
    // here, a sync in that interval would read boxes that are no longer shown.
    m_checks.clear();
    m_cards.clear();
    summary->setText(
        QStringLiteral("Gruppi doppioni: <b>%1</b><br>Elementi coinvolti: <b>%2</b><br>Criterio: stesso "
                       "tipo media e stesso ID TMDB tra le librerie selezionate.")
            .arg(fmt(int_of(m_report, "group_count")), fmt(int_of(m_report, "duplicate_item_count"))));
    const std::string path = text_of(m_report, "report_path");
    report_label->setText(
        QStringLiteral("Report: ") +
        (path.empty() ? QStringLiteral("-") : q(std::filesystem::path(path).filename().string())));
    report_label->setToolTip(q(path));
    const Records groups = m_report.contains("groups") && m_report["groups"].is_array()
                               ? Records(m_report["groups"].begin(), m_report["groups"].end())
                               : Records{};
    if (groups.empty()) {
        auto* empty =
            label(QStringLiteral("Nessun doppione TMDB trovato nelle librerie selezionate."), "emptyState");
        empty->setAlignment(Qt::AlignCenter);
        groups_layout->addWidget(empty, 0, 0);
        update_page_controls(0, 0, 0);
        return;
    }
    // Has to precede the group widgets, since each of them asks the host for images while it is
    // being built.
    m_host.next_image_generation();
    const auto metrics = grid_metrics();
    // Remembered so that reflow can tell whether a new width really changes the grid.
    m_layout_signature = metrics;
    const int total = static_cast<int>(groups.size());
    // Brings the offset into range in case the report now has fewer groups. end is exclusive: with
    // pages of 10, 25 groups and an offset of 20, end is 25 and five groups are drawn.
    m_offset = dup::clamp_offset(m_offset, total);
    const int end = std::min(total, m_offset + dup::kGroupsPerPage);
    update_page_controls(m_offset, end, total);
    for (int i = m_offset; i < end; ++i) {
        // The position counts from the start of the page, not of the report. With three columns
        // the fifth group has position 4 and goes to row 1, column 1.
        const int at = i - m_offset;
        groups_layout->addWidget(group_widget(groups[static_cast<std::size_t>(i)], metrics.width),
                                 at / metrics.columns,
                                 at % metrics.columns);
    }
}

// Builds the frame of one group and registers its boxes and cards in m_checks and m_cards, so
// those maps must have been emptied before the first group of a page is built.
QFrame* TmdbDuplicatesPage::group_widget(const Record& group, int group_width)
{
    const std::string key = text_of(group, "key");
    auto* box_frame = new QFrame;
    box_frame->setObjectName(QStringLiteral("duplicateGroup"));
    // The floor can make the frame wider than the grid asked for. The same value then drives the
    // inner card grid and the frame's height, so the three agree.
    const int width = std::max(px(430, 392), group_width);
    box_frame->setFixedWidth(width);
    auto* column = new QVBoxLayout(box_frame);
    std::string title = text_of(group, "title");
    column->addWidget(label(
        q(dup::kind_label(text_of(group, "media_kind")) + ": " + (title.empty() ? "Senza titolo" : title)),
        "sectionTitle"));
    auto* head = new QHBoxLayout;
    head->addWidget(new inspector::StatusBadge(QStringLiteral("TMDB ") + q(text_of(group, "tmdb_id")),
                                               QStringLiteral("info")));
    head->addWidget(new inspector::StatusBadge(fmt(int_of(group, "count")) + QStringLiteral(" copie"),
                                               QStringLiteral("warning")));
    head->addStretch(1);
    auto* pick = inspector::button(QStringLiteral("Seleziona copie da rimuovere"));
    pick->setObjectName(QStringLiteral("duplicateGroupSelectButton"));
    pick->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Captures the key, not the group: the group is part of a copy local to the rendering and is
    // gone when the button is clicked. The handler looks it up again in m_report.
    connect(pick, &QPushButton::clicked, this, [this, key] { select_group_copies(key); });
    head->addWidget(pick);
    column->addLayout(head);
    column->addWidget(label(QStringLiteral("Tieni questa libreria e seleziona le altre:"), "muted"));
    auto* quick = new QGridLayout;
    const auto names = dup::group_library_names(group);
    // At most four libraries get a button, two to a row: the third name, index 2, lands in row 1,
    // column 0. Further libraries still have their cards below.
    for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
        auto* b = inspector::button(q(dup::short_library_label(names[i])));
        b->setObjectName(QStringLiteral("duplicateKeepLibraryButton"));
        b->setToolTip(QStringLiteral("Tieni %1; seleziona le altre copie del gruppo").arg(q(names[i])));
        const std::string name = names[i];
        connect(
            b, &QPushButton::clicked, this, [this, key, name] { select_group_except_library(key, name); });
        quick->addWidget(b, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    column->addLayout(quick);
    const auto& items = items_of(group);
    const auto inner = dup::item_grid_metrics(width, static_cast<int>(items.size()));
    auto* cards = new QGridLayout;
    cards->setSpacing(px(10, 8));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Record& row = items[i];
        auto* card = new DuplicateItemCard(row);
        card->set_card_width(inner.width);
        connect(card, &DuplicateItemCard::inspect_requested, this, [this](const QVariantMap& r) {
            inspect_item(json_object(r));
        });
        connect(card, &DuplicateItemCard::stream_requested, this, [this](const QVariantMap& r) {
            stream_item(json_object(r));
        });
        // A row without an item id is drawn, but its box is not tracked: ticking it changes
        // neither the selection nor the counter.
        if (const auto id = int_of(row, "item_id"); id != 0) {
            // The tick is restored from m_selected before checked_changed is connected below, so
            // drawing a page does not run the selection handler for each card.
            card->set_checked(m_selected.count(id) > 0);
            m_checks[id] = card->check;
            m_cards[id] = card;
            // A click goes into m_selected at once and refreshes the page label, which shows the
            // number selected. The offset is widened to 64 bits because std::min needs both
            // arguments of one type.
            connect(card, &DuplicateItemCard::checked_changed, this, [this, id, card] {
                set_item_selection(id, card->is_checked());
                update_page_controls(
                    m_offset,
                    std::min(int_of(m_report, "group_count"), std::int64_t{m_offset} + dup::kGroupsPerPage),
                    static_cast<int>(int_of(m_report, "group_count")));
            });
        }
        m_host.load_page_image(card->image,
                               mi::source_for_image(row, "poster"),
                               QStringLiteral("duplicate-%1").arg(int_of(row, "item_id")));
        cards->addWidget(card, static_cast<int>(i) / inner.columns, static_cast<int>(i) % inner.columns);
    }
    column->addLayout(cards);
    // Wrapped labels give the frame a height for its width only; the scroll area reads the minimum.
    box_frame->setMinimumHeight(column->hasHeightForWidth() ? column->heightForWidth(width)
                                                            : column->sizeHint().height());
    return box_frame;
}

// start is zero-based and end exclusive. With 0, 10 and 25 there is a next page but no previous
// one. A delete job keeps both buttons off wherever the page stands. The label includes the size
// of m_selected, so this must follow a change of the selection.
void TmdbDuplicatesPage::update_page_controls(int start, int end, int total)
{
    page_label->setText(q(dup::page_label(start, end, total, m_selected.size())));
    prev_btn->setEnabled(start > 0 && m_delete_worker == nullptr);
    next_btn->setEnabled(end < total && m_delete_worker == nullptr);
}

void TmdbDuplicatesPage::previous_page()
{
    // The boxes of this page are about to be removed, so their state is saved first; the rendering
    // then has nothing left to sync.
    sync_selected_from_checks();
    m_offset = std::max(0, m_offset - dup::kGroupsPerPage);
    render_duplicate_rows(false);
}

// Moves on by one page and lets clamp_offset keep the result within the number of groups, so a
// call on the last page does not run past the end.
void TmdbDuplicatesPage::next_page()
{
    sync_selected_from_checks();
    m_offset =
        dup::clamp_offset(m_offset + dup::kGroupsPerPage, static_cast<int>(int_of(m_report, "group_count")));
    render_duplicate_rows(false);
}

// ---- selection

void TmdbDuplicatesPage::set_item_selection(std::int64_t item_id, bool selected)
{
    if (item_id == 0)
        return;
    if (selected)
        m_selected.insert(item_id);
    else
        m_selected.erase(item_id);
}

// Visits just the cards drawn now, so ids picked on other pages keep their state. An unticked box
// removes its id, which is how a visible copy leaves the selection.
void TmdbDuplicatesPage::sync_selected_from_checks()
{
    for (const auto& [id, check] : m_checks)
        if (check)
            set_item_selection(id, check->isChecked());
}

// Syncs before reading, which is why it is not const: the list then holds the ticks on screen as
// well as the picks from other pages.
std::vector<std::int64_t> TmdbDuplicatesPage::selected_item_ids()
{
    sync_selected_from_checks();
    std::vector<std::int64_t> out;
    for (const auto id : m_selected)
        if (id != 0)
            out.push_back(id);
    return out;
}

// The two values differ in reach. False clears the whole selection, other pages included; true
// adds the visible page to what is already there. Three picks elsewhere plus a page of eight
// unpicked boxes make eleven.
void TmdbDuplicatesPage::set_rows_checked(bool value)
{
    if (!value)
        m_selected.clear();
    for (const auto& [id, check] : m_checks)
        if (check) {
            // Blocked so that each box does not run the selection handler and redraw the label;
            // one sync and one label update after the loop do that work instead.
            const QSignalBlocker blocker(check);
            check->setChecked(value);
        }
    sync_selected_from_checks();
    const int total = static_cast<int>(int_of(m_report, "group_count"));
    update_page_controls(m_offset, std::min(total, m_offset + dup::kGroupsPerPage), total);
}

// Replaces the selection rather than adding to it, and works on m_rows, so groups on all pages are
// covered. The boxes on screen are out of date afterwards, so the redraw must not sync them.
void TmdbDuplicatesPage::select_recommended()
{
    m_selected = dup::all_but_recommended(m_rows);
    render_duplicate_rows(false);
}

void TmdbDuplicatesPage::apply_bulk_action()
{
    const QString action = bulk_action_combo->currentData().toString();
    if (action.isEmpty()) {
        info(QStringLiteral("Scegli prima un'azione di selezione."));
        return;
    }
    // Both entries lead to the same selection: the copies not recommended for keeping, over the
    // whole report.
    if (action == QLatin1String("recommended") || action == QLatin1String("all"))
        select_recommended();
    else if (action == QLatin1String("page"))
        set_rows_checked(true);
    else if (action == QLatin1String("clear"))
        set_rows_checked(false);
    // Back to the prompt, so a further click on the button needs a new choice and does not repeat
    // the last action.
    bulk_action_combo->setCurrentIndex(0);
}

void TmdbDuplicatesPage::select_library_scope()
{
    const auto library = library_target_combo->currentData().toLongLong();
    // 0 is the data of the prompt entry, so it means that no library has been chosen.
    if (library == 0) {
        info(QStringLiteral("Scegli prima una libreria/canale dal menu."));
        return;
    }
    auto copies = dup::library_copies(m_rows, library);
    if (copies.empty()) {
        info(QStringLiteral("Non ci sono copie duplicate selezionabili per questa libreria/canale."));
        return;
    }
    // Replaces earlier picks with this library's copies. The early return above leaves the old
    // selection untouched when the library has none.
    m_selected = std::move(copies);
    render_duplicate_rows(false);
}

void TmdbDuplicatesPage::select_group_copies(const std::string& key)
{
    // The sync keeps ticks made in other groups, since the redraw starts from m_selected alone.
    // Neither step replaces m_report, so the group pointer holds throughout.
    if (const Record* group = group_of(key)) {
        sync_selected_from_checks();
        dup::select_group_copies(m_selected, *group);
        render_duplicate_rows(false);
    }
}

void TmdbDuplicatesPage::select_group_except_library(const std::string& key, const std::string& library)
{
    // An unknown key leaves selection and cards as they are. The clicked button is itself removed
    // by the redraw, which works because clear_layout defers the deletion.
    if (const Record* group = group_of(key)) {
        sync_selected_from_checks();
        dup::select_group_except_library(m_selected, *group, library);
        render_duplicate_rows(false);
    }
}

// Counts the duplicate rows per library and offers each library with its count: three rows in
// library 4 named "Film" give "Film - 3 elementi". The earlier choice is kept by id, not by
// position, and falls back to the prompt when that library has no rows left.
void TmdbDuplicatesPage::refresh_target_combo()
{
    const auto current = library_target_combo->currentData().toLongLong();
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> per_library;
    for (const auto& row : m_rows) {
        const auto id = int_of(row, "item_id");
        const auto lib = int_of(row, "library_id");
        // A row without an item id cannot be selected, so counting it would promise more copies
        // than the selection can take.
        if (id == 0 || lib == 0)
            continue;
        auto& entry = per_library[lib];
        // The first counted row of a library settles its name, since the fallback is never empty:
        // library 4 without a name becomes "Libreria 4" and later rows just add to the count.
        if (entry.first.empty()) {
            entry.first = text_of(row, "library_name");
            if (entry.first.empty())
                entry.first = "Libreria " + std::to_string(lib);
        }
        ++entry.second;
    }
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (const auto& [lib, entry] : per_library)
        order.emplace_back(entry.first, lib);
    // The pairs arrive in order of library id, and the stable sort keeps that order for names that
    // differ in letter case alone, so the list does not shift between refreshes.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return text::to_lower(a.first) < text::to_lower(b.first);
    });
    {
        // clear and addItem would otherwise fire currentIndexChanged on a half-filled combo. The
        // block ends with this scope, and the button is then updated once by hand.
        const QSignalBlocker blocker(library_target_combo);
        library_target_combo->clear();
        library_target_combo->addItem(QStringLiteral("Da libreria/canale..."),
                                      QVariant::fromValue<qlonglong>(0));
        for (const auto& [name, lib] : order)
            library_target_combo->addItem(
                QStringLiteral("%1 - %2 elementi").arg(q(name), fmt(per_library[lib].second)),
                QVariant::fromValue<qlonglong>(lib));
        // Entries are stored as qlonglong, so the search uses the same type. findData gives -1
        // when the library is gone.
        const int at = library_target_combo->findData(QVariant::fromValue<qlonglong>(current));
        library_target_combo->setCurrentIndex(current != 0 && at >= 0 ? at : 0);
    }
    update_select_library_button();
}

// Takes the name back out of the entry's text, cutting at the first " - ": "Film - 3 elementi"
// gives "Film". It depends on the text format used in refresh_target_combo, so the two must change
// together. The prompt entry gives an empty name.
std::string TmdbDuplicatesPage::combo_library_name() const
{
    if (library_target_combo->currentData().toLongLong() == 0)
        return {};
    const QString text = library_target_combo->currentText();
    const int cut = text.indexOf(QStringLiteral(" - "));
    return (cut < 0 ? text : text.left(cut)).trimmed().toStdString();
}

void TmdbDuplicatesPage::update_select_library_button()
{
    const std::string name = combo_library_name();
    // The button shows a shortened name to save room, so the tooltip carries the full one.
    if (!name.empty()) {
        select_library_btn->setText(QStringLiteral("Seleziona da ") + q(dup::short_library_label(name)));
        select_library_btn->setToolTip(
            QStringLiteral("Seleziona tutti gli elementi duplicati appartenenti a: ") + q(name));
    } else {
        select_library_btn->setText(QStringLiteral("Seleziona da libreria"));
        select_library_btn->setToolTip(
            QStringLiteral("Scegli una libreria/canale dal menu per selezionare i suoi doppioni."));
    }
}

// ---- the delete job

void TmdbDuplicatesPage::trash_selected()
{
    // The ids are fixed before the questions are asked, so the number the person confirms is the
    // number the job receives.
    const auto ids = selected_item_ids();
    if (ids.empty()) {
        info(QStringLiteral("Seleziona almeno un doppione da eliminare."));
        return;
    }
    auto& prompter = m_host.page_prompter();
    if (!prompter.ask_yes_no(this,
                             QStringLiteral("Elimina dalla libreria"),
                             QStringLiteral("Eliminare dalla libreria/catalogo %1 doppioni selezionati?")
                                 .arg(fmt(static_cast<std::int64_t>(ids.size()))),
                             false))
        return;
    using Role = ui::ChoiceButton::Role;
    const auto choice =
        prompter.ask_choice(ui::BoxKind::information,
                            this,
                            QStringLiteral("File system Quiverly"),
                            QStringLiteral("Vuoi spostare anche i file/cartelle nel Cestino di Quiverly?\n\n"
                                           "Se scegli Si, verranno raggruppati in una cartella "
                                           "eliminazione_massiva_<libreria>."),
                            QString(),
                            {{QStringLiteral("Si"), Role::accept},
                             {QStringLiteral("No"), Role::action},
                             {QStringLiteral("Annulla"), Role::reject}},
                            1,
                            2);
    // The answer is an index into the button list above: 0 moves the files as well, 1 deletes from
    // the catalogue alone, 2 or no answer cancels. Reordering the buttons would change what each
    // answer does.
    if (!choice || *choice == 2)
        return;
    start_delete_job(ids, *choice == 0);
}

// Locks more than a scan does: paging, the target combo and the folder tab's merge and ignore are
// disabled as well, so the selection and the list stay put while the job runs.
void TmdbDuplicatesPage::set_delete_controls(bool running)
{
    for (QWidget* w : std::initializer_list<QWidget*>{find_btn,
                                                      folder_match_btn,
                                                      all_btn,
                                                      none_btn,
                                                      bulk_action_combo,
                                                      bulk_action_btn,
                                                      select_library_btn,
                                                      prev_btn,
                                                      next_btn,
                                                      library_target_combo,
                                                      trash_btn,
                                                      folder_apply_btn,
                                                      folder_ignore_btn})
        w->setEnabled(!running);
    // Shown in both cases, so that the closing status of a finished job can still be read; just
    // the pause and stop buttons go away.
    progress_row->show();
    pause_btn->setVisible(running);
    stop_btn->setVisible(running);
    pause_btn->setEnabled(running);
    stop_btn->setEnabled(running);
    // The loop enabled the paging buttons without regard to the position, so they are set again
    // from the offset: on the first page "Indietro" has to go off once more.
    if (!running) {
        const int total = static_cast<int>(int_of(m_report, "group_count"));
        update_page_controls(m_offset, std::min(total, m_offset + dup::kGroupsPerPage), total);
    }
}

// Starts the one delete job this page allows; a second call is refused with a message while
// m_delete_worker is set.
void TmdbDuplicatesPage::start_delete_job(const std::vector<std::int64_t>& ids, bool delete_filesystem)
{
    if (m_delete_worker != nullptr) {
        info(QStringLiteral("C'e' gia' una eliminazione doppioni in corso."));
        return;
    }
    const dup::Selection chosen(ids.begin(), ids.end());
    // A batch name is needed just when files are moved too; otherwise it stays empty. The name in
    // the target combo is passed along with the chosen rows for working out the library part.
    const std::string trash_name =
        delete_filesystem
            ? mh::duplicate_trash_batch_name(dup::selected_library_name(m_rows, chosen, combo_library_name()))
            : std::string();
    m_delete_paused = false;
    pause_btn->setText(QStringLiteral("Pausa"));
    // The maximum is kept at 1 or more because a QProgressBar whose minimum and maximum are both 0
    // shows a busy animation instead of a value.
    delete_progress->setMaximum(std::max<int>(1, static_cast<int>(ids.size())));
    delete_progress->setValue(0);
    delete_status->setText(q(dup::start_status(ids.size(), delete_filesystem, trash_name)));
    set_delete_controls(true);
    m_delete_worker =
        new DuplicateDeleteWorker(m_host.page_repository(), ids, delete_filesystem, trash_name, this);
    // Connected before start(), so an early signal cannot be missed. With this as context the
    // handlers run in the page's thread, where widgets may be touched, although the worker emits
    // from its own.
    connect(m_delete_worker, &DuplicateDeleteWorker::progress_changed, this, [this](const QVariantMap& p) {
        on_delete_progress(json_object(p));
    });
    connect(m_delete_worker, &DuplicateDeleteWorker::finished_result, this, [this](const QVariantMap& r) {
        on_delete_finished(json_object(r));
    });
    connect(m_delete_worker, &QThread::finished, m_delete_worker, &QObject::deleteLater);
    m_delete_worker->start();
}

void TmdbDuplicatesPage::on_delete_progress(const Record& payload)
{
    // The payload is bounded again here: a missing total reads as 0 and becomes 1, and a negative
    // current becomes 0, so the bar keeps a valid range.
    delete_progress->setMaximum(static_cast<int>(std::max<std::int64_t>(1, int_of(payload, "total"))));
    delete_progress->setValue(static_cast<int>(std::max<std::int64_t>(0, int_of(payload, "current"))));
    delete_status->setText(q(dup::progress_status(payload)));
}

void TmdbDuplicatesPage::toggle_pause()
{
    if (m_delete_worker == nullptr)
        return;
    // The flag records the page's last request, not a report from the worker. Caption and status
    // change at once, while an item already in progress may still finish.
    if (m_delete_paused) {
        m_delete_worker->request_resume();
        m_delete_paused = false;
        pause_btn->setText(QStringLiteral("Pausa"));
    } else {
        m_delete_worker->request_pause();
        m_delete_paused = true;
        pause_btn->setText(QStringLiteral("Riprendi"));
    }
    delete_status->setText(q(dup::paused_status(delete_status->text().toStdString(), m_delete_paused)));
}

void TmdbDuplicatesPage::stop_delete()
{
    if (m_delete_worker == nullptr)
        return;
    m_delete_worker->request_stop();
    delete_status->setText(
        QStringLiteral("Stop richiesto: completo l'item corrente e salvo il punto di ripresa."));
    // One request is enough, so the button goes off. m_delete_worker stays set until the result
    // arrives, which keeps other jobs out in the meantime.
    stop_btn->setEnabled(false);
}

void TmdbDuplicatesPage::on_delete_finished(const Record& result)
{
    m_delete_worker = nullptr; // it deletes itself once its thread has ended
    m_delete_paused = false;
    // Needs the null pointer set above: update_page_controls, called from here, would otherwise
    // still see a job and leave the paging buttons off.
    set_delete_controls(false);
    const auto view = dup::finished_view(result);
    delete_progress->setMaximum(view.bar_maximum);
    delete_progress->setValue(view.bar_value);
    delete_status->setText(q(view.status_text));
    // The selection is replaced just when the result supplies one; otherwise the current picks
    // stay as they are.
    if (view.selection)
        m_selected = *view.selection;
    m_host.page_catalogue_changed();
    const auto box_text = dup::report_box(result);
    box(int(box_text.warning ? ui::BoxKind::warning : ui::BoxKind::information), kTitle, q(box_text.text));
    // The report on screen still lists what the job removed, so the search runs again. It comes
    // last because its rendering reads the selection set above, and preserve decides whether that
    // selection survives.
    run_duplicate_scan(view.preserve);
}

// ---- cards

void TmdbDuplicatesPage::inspect_item(const Record& row)
{
    std::int64_t id = int_of(row, "item_id");
    // Rows may carry the id under either name; item_id is preferred, and a row with neither is
    // ignored.
    if (id == 0)
        id = int_of(row, "id");
    if (id == 0)
        return;
    auto repo = m_host.page_repository();
    QPointer<TmdbDuplicatesPage> self(this);
    m_host.run_page_task(
        QStringLiteral("Carico dettaglio..."),
        [repo, id] {
            auto detail = repo->item_detail(id);
            if (!detail.ok())
                throw std::runtime_error(detail.error().message);
            return std::move(detail).value();
        },
        [self, id](const Record& detail) {
            // The detail can arrive after the page has been closed, hence the check of self. An
            // empty detail opens nothing, and a failed load is passed over without a message.
            if (self && detail.is_object() && !detail.empty())
                self->m_host.show_item_detail(detail,
                                              QStringLiteral("Dettaglio doppione"),
                                              QStringLiteral("duplicate-detail-%1").arg(id));
        },
        [](const QString&) {});
}

void TmdbDuplicatesPage::stream_item(const Record& row)
{
    // Uses the same order of id fields as inspect_item, so both buttons of a card address the same
    // item.
    std::int64_t id = int_of(row, "item_id");
    if (id == 0)
        id = int_of(row, "id");
    if (id != 0)
        m_host.play_page_item(id);
}

// ---- folder tab

void TmdbDuplicatesPage::run_folder_match_scan()
{
    const auto ids = checked_series_library_ids();
    if (ids.empty()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Cartelle filesystem"),
            QStringLiteral(
                "Seleziona almeno una libreria Serie TV: il controllo cartelle ha senso solo sulle serie."));
        return;
    }
    // The flag is needed besides the disabled button: a TMDB scan that ends meanwhile enables
    // folder_match_btn again through set_scan_controls, and a click would then start a second
    // folder scan.
    if (m_folder_scan_running)
        return;
    m_folder_scan_running = true;
    folder_match_btn->setEnabled(false);
    folder_summary->setText(
        QStringLiteral("Controllo cartelle in corso sulle librerie Serie TV selezionate..."));
    work_tabs->setCurrentIndex(1);
    auto repo = m_host.page_repository();
    QPointer<TmdbDuplicatesPage> self(this);
    const auto finish = [self] {
        if (!self)
            return;
        self->m_folder_scan_running = false;
        // The button stays off if a delete job is running; set_delete_controls enables it when
        // that job ends.
        self->folder_match_btn->setEnabled(self->m_delete_worker == nullptr);
    };
    m_host.run_page_task(
        QStringLiteral("Analizzo cartelle duplicate..."),
        [repo, ids] {
            auto report = repo->find_series_folder_duplicate_candidates(ids);
            if (!report.ok())
                throw std::runtime_error(report.error().message);
            // The stored groups are read after the analysis has succeeded, because the cards are
            // drawn from them, status included, and not from the analysis report.
            auto groups = repo->load_series_folder_duplicate_groups(ids);
            if (!groups.ok())
                throw std::runtime_error(groups.error().message);
            // The task returns a single Record, so both results travel as one object. The success
            // callback reads exactly these two keys and relies on both being there.
            return Record{{"report", *report}, {"groups", Record(std::move(groups).value())}};
        },
        [self, finish](const Record& out) {
            if (!self)
                return;
            finish();
            self->m_folder_report = out["report"];
            self->m_folder_groups.assign(out["groups"].begin(), out["groups"].end());
            self->render_folder_matches();
        },
        [self, finish](const QString& message) {
            if (!self)
                return;
            finish();
            logger()->error("Controllo cartelle filesystem fallito: {}", message.toStdString());
            self->folder_summary->setText(QStringLiteral("Controllo cartelle non riuscito."));
            self->box(int(ui::BoxKind::warning),
                      QStringLiteral("Cartelle filesystem"),
                      QStringLiteral("Controllo non riuscito:\n") + message);
        });
}

void TmdbDuplicatesPage::render_folder_matches()
{
    clear_layout(folder_layout);
    // Must come before group_widget registers new cards below; otherwise the actions would hold
    // boxes and names of the previous list next to the new ones.
    m_folder_actions->clear_cards();
    Records open;
    std::int64_t folders = 0;
    for (const auto& g : m_folder_groups) {
        std::string status = text_of(g, "status");
        // A group without a status counts as open. Ignored and resolved groups are left out, so a
        // group disappears from the list once a reload brings one of those two.
        if (status.empty())
            status = "open";
        if (status == "ignored" || status == "resolved")
            continue;
        folders += static_cast<std::int64_t>(items_of(g).size());
        open.push_back(g);
    }
    // Open groups of two and three folders give 5. When the sum is 0, as with no open group, the
    // figure falls back to the folder count of the last scan's report.
    if (folders == 0)
        folders = int_of(m_folder_report, "folder_count");
    const std::string report = text_of(m_folder_report, "report_path");
    // This label renders rich text for the bold figures, so the report path, which comes from
    // outside the template, is escaped.
    folder_summary->setText(
        QStringLiteral(
            "Gruppi sospetti aperti: <b>%1</b> | Cartelle coinvolte: <b>%2</b> | Serie controllate: "
            "<b>%3</b><br>"
            "Lavora un gruppo alla volta oppure seleziona piu' gruppi e usa l'azione di massa. Report: %4")
            .arg(fmt(static_cast<std::int64_t>(open.size())),
                 fmt(folders),
                 fmt(int_of(m_folder_report, "series_checked")),
                 report.empty() ? QStringLiteral("-") : q(report).toHtmlEscaped()));
    if (open.empty())
        folder_layout->addWidget(
            label(QStringLiteral("Nessuna cartella sospetta trovata nelle librerie Serie TV selezionate."),
                  "emptyState"));
    for (const auto& g : open)
        folder_layout->addWidget(m_folder_actions->group_widget(g));
    // Pushes the cards to the top of the tab. clear_layout removed the previous stretch along with
    // the cards, so it has to be added on each rendering.
    folder_layout->addStretch(1);
}

// The page is created without a parent, so whoever calls the returned function has to take it
// over. The host is held by reference and must outlive the page.
inspector::InspectorToolPageFactory tmdb_duplicates_page_factory()
{
    return [](inspector::InspectorPageHost& host) -> inspector::InspectorToolPage* {
        return new TmdbDuplicatesPage(host);
    };
}

} // namespace qv::pages::health
