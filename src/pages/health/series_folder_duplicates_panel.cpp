/*
 * Builds the list of series that look split over several folders and lets the user merge or hide
 * the groups found. The panel keeps the report and the groups, reads them in background tasks, and
 * asks the actions object for a card per open group. That object remembers a card's checkbox,
 * folder combo and name field under the group key and reads them back when a merge is requested. A
 * merge runs on a worker thread and hiding runs as a page task; both hold the operation through
 * the hooks. Afterwards reload_lists is called, which the panel wraps so that its own groups are
 * read again. The remembered controls must be cleared before new cards are built.
 */
#include "pages/health/series_folder_duplicates_panel.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "base/logging.h"
#include "media/health/series_folder_duplicates.h"
#include "media/inspector/inspector_format.h"
#include "media/inspector/inspector_repository.h"
#include "pages/health/workers/series_folder_duplicate_apply_worker.h"
#include "pages/inspector/inspector_page_host.h"
#include "pages/inspector/widgets/button_factory.h"
#include "pages/shared/json_variant.h"
#include "storage/index/identifier_keys.h"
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

// For text that goes into rich-text labels, where an ampersand or angle bracket in a title would
// otherwise be read as HTML. Combo entries take q() instead, since they would show the escaped
// form literally.
QString esc(const std::string& text)
{
    return q(mi::html_escape(text));
}

// Gives a field as text whether it was stored as a string or as an integer, so a tmdb_id of 603
// and one of "603" both become "603". Null, booleans, fractions, a missing key and a row that is
// not an object all give an empty string, which the callers replace with a dash or a default word.
std::string text_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return {};
    // The contains test above has to come first: on a const JSON object, operator[] with a missing
    // key is undefined behaviour and does not insert a null.
    const auto& v = row[key];
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    return {};
}

// Folds a missing key and a value without an integer reading into 0. Callers therefore cannot tell
// an absent number from a real zero; episode_widget relies on this and shows E-- for both.
std::int64_t int_of(const Record& row, const char* key)
{
    return row.is_object() && row.contains(key) ? mi::int_or_none(row[key]).value_or(0) : 0;
}

// Returns a reference into the row, so the row has to outlive the loop over it; do not pass a
// temporary. Where there is no array, the shared static empty one is returned, which lets callers
// iterate without a test.
const Record& list_of(const Record& row, const char* key)
{
    static const Record empty = Record::array();
    return row.is_object() && row.contains(key) && row[key].is_array() ? row[key] : empty;
}

QString fmt(std::int64_t n)
{
    return q(mi::fmt_int(Record(n)));
}

// Used inside background tasks, so the identifier keys are fetched when the work runs and not when
// the button is clicked. The repository is passed as a shared pointer that the task holds by
// value, which keeps it alive meanwhile.
mh::FolderDuplicateContext folder_context(const std::shared_ptr<mi::InspectorRepository>& repo)
{
    return {repo->media(),
            qv::file_manager::IndexRef{repo->index_db(), storage::index::IdentifierKeys::current()},
            {}};
}

// Tags a button with a dynamic property so that it can be recognised as one that starts an
// operation. The panel's back button is left untagged, as it just calls the back callback.
void mark_operation(QPushButton* b)
{
    b->setProperty("startsOperation", QStringLiteral("true"));
}

QLabel* muted_label(const QString& text, bool rich = false)
{
    auto* l = new QLabel(text);
    l->setObjectName(QStringLiteral("muted"));
    l->setWordWrap(true);
    if (rich)
        l->setTextFormat(Qt::RichText);
    return l;
}

/// A collapsible section: a header with the arrow and the title, and a body filled on first opening.
QFrame* collapsible(const QString& title, std::function<void(QVBoxLayout*)> fill, bool fill_now)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("folderDuplicateSeason"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(px(6, 4), px(4, 3), px(6, 4), px(4, 3));
    auto* header = new QHBoxLayout;
    auto* toggle = new QToolButton;
    toggle->setObjectName(QStringLiteral("collapseButton"));
    toggle->setCheckable(true);
    toggle->setChecked(false);
    toggle->setArrowType(Qt::RightArrow);
    header->addWidget(toggle);
    auto* label = new QLabel(title);
    label->setObjectName(QStringLiteral("folderDuplicateSeasonTitle"));
    label->setTextFormat(Qt::RichText);
    header->addWidget(label, 1);
    column->addLayout(header);
    auto* body = new QWidget;
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(px(22, 18), 0, 0, 0);
    body->hide();
    column->addWidget(body);
    // The flag lives in a shared pointer because the lambda below captures by copy and its copies
    // are const; a plain captured bool could not be changed there. It makes fill run once, so
    // closing and reopening a section does not add its rows a second time.
    auto filled = std::make_shared<bool>(false);
    // Filling at once builds the rows but does not open the section: the body stays hidden until
    // the arrow is toggled.
    if (fill_now) {
        fill(body_layout);
        *filled = true;
    }
    // The frame is the context object, so the connection ends with the frame and the captured
    // child pointers are not used after it. The body is filled before it is shown, so a section
    // appears with its rows already in place.
    QObject::connect(toggle, &QToolButton::toggled, frame, [=](bool open) {
        if (open && !*filled) {
            fill(body_layout);
            *filled = true;
        }
        body->setVisible(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    return frame;
}

// Shows one episode as three selectable lines. The number is padded to two digits: 7 gives E07 and
// 123 gives E123, while 0, which int_of also returns for a missing number, gives E--.
QWidget* episode_widget(const Record& detail)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("folderDuplicateEpisode"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(px(4, 3), px(2, 1), px(4, 3), px(2, 1));
    const auto n = int_of(detail, "episode_number");
    const QString code =
        n == 0 ? QStringLiteral("E--") : QStringLiteral("E%1").arg(n, 2, 10, QLatin1Char('0'));
    std::string title = text_of(detail, "title");
    std::string file = text_of(detail, "file_name");
    std::string path = text_of(detail, "path");
    // The values go through a single arg call with several arguments, which replaces the places in
    // one pass; a title that itself contains %1 is therefore left as it is.
    const QStringList lines{
        QStringLiteral("<b>%1</b> - %2").arg(code, title.empty() ? QStringLiteral("Episodio") : esc(title)),
        QString(QStringLiteral("File: ") + (file.empty() ? QStringLiteral("-") : esc(file))),
        QString(QStringLiteral("Percorso: ") + (path.empty() ? QStringLiteral("-") : esc(path)))};
    for (const QString& text : lines) {
        auto* l = new QLabel(text);
        l->setTextFormat(Qt::RichText);
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(l);
    }
    return frame;
}

} // namespace

// ---- actions

SeriesFolderDuplicateActions::SeriesFolderDuplicateActions(inspector::InspectorPageHost& host,
                                                           SeriesFolderOperationHooks hooks,
                                                           QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_hooks(std::move(hooks))
{}

// A second release is harmless: when the panel has already released the workers the list is empty
// and the loop does nothing.
SeriesFolderDuplicateActions::~SeriesFolderDuplicateActions()
{
    release_workers(3000);
}

void SeriesFolderDuplicateActions::box(int kind, const QString& title, const QString& text)
{
    m_host.page_prompter().show_box(static_cast<ui::BoxKind>(kind), nullptr, title, text);
}

// Forgets the controls of the cards that are being removed. m_checks is appended to by
// group_widget, so without this call a list rendered twice would keep entries of the earlier cards
// beside the new ones.
void SeriesFolderDuplicateActions::clear_cards()
{
    m_checks.clear();
    m_combos.clear();
    m_names.clear();
}

// Returns null when the item has neither seasons nor extra subfolders, and item_widget then adds
// nothing. Seasons are built on first opening, which spares the creation of many episode rows
// nobody looks at; the short list of subfolder names is built at once.
QWidget* SeriesFolderDuplicateActions::epilogue_widget(const Record& item)
{
    const auto& seasons = list_of(item, "season_epilogue");
    const auto& extra = list_of(item, "other_subfolders");
    if (seasons.empty() && extra.empty())
        return nullptr;
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("folderDuplicateEpilogue"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    for (const auto& season : seasons) {
        const auto n = int_of(season, "season_number");
        std::string label = text_of(season, "label");
        // For season 3 with an empty label and a count of 12, the title reads S03 - Season 03 · 12
        // episodi. The count comes from its own field and not from the number of rows in the body.
        const QString title =
            QStringLiteral("S%1 - %2 · <b>%3</b> episodi")
                .arg(n, 2, 10, QLatin1Char('0'))
                .arg(label.empty() ? QStringLiteral("Season %1").arg(n, 2, 10, QLatin1Char('0')) : esc(label))
                .arg(fmt(int_of(season, "count")));
        // The season is captured by value because the body may be filled long after this call,
        // when the group list it came from has been replaced.
        column->addWidget(collapsible(
            title,
            [season](QVBoxLayout* body) {
                const auto& details = list_of(season, "episode_details");
                const auto& samples = list_of(season, "episodes");
                // Detailed records are preferred. The plain samples are used when there are no
                // details, and the notice when there is neither, so an opened section is not left
                // blank.
                if (!details.empty())
                    for (const auto& d : details)
                        body->addWidget(episode_widget(d));
                else if (!samples.empty())
                    for (const auto& s : samples) {
                        auto* l = muted_label(q(s.is_string() ? s.get<std::string>() : s.dump()));
                        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
                        body->addWidget(l);
                    }
                else
                    body->addWidget(
                        muted_label(QStringLiteral("Nessun episodio associato a questa stagione.")));
            },
            false));
    }
    if (!extra.empty())
        column->addWidget(collapsible(
            QStringLiteral("Sottocartelle extra · <b>%1</b>")
                .arg(fmt(static_cast<std::int64_t>(extra.size()))),
            [extra](QVBoxLayout* body) {
                for (const auto& name : extra) {
                    auto* l =
                        muted_label(q(name.is_string() ? name.get<std::string>() : text_of(name, "name")));
                    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
                    body->addWidget(l);
                }
            },
            true));
    return frame;
}

QWidget* SeriesFolderDuplicateActions::item_widget(const Record& item)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("folderDuplicateItem"));
    auto* column = new QVBoxLayout(frame);
    std::string title = text_of(item, "display_title");
    std::string year = text_of(item, "display_year");
    const std::string_view token = ui::theme_tokens().color("muted");
    // Rich text needs a literal colour, so the theme token is written into the style; when the
    // theme has none, the MUTED constant takes its place.
    const QString muted = q(std::string(token.empty() ? mi::MUTED : token));
    auto* heading = new QLabel(QStringLiteral("<b>%1</b> <span style='color:%2'>(%3)</span>")
                                   .arg(title.empty() ? QStringLiteral("Senza titolo") : esc(title),
                                        muted,
                                        year.empty() ? QStringLiteral("-") : esc(year)));
    heading->setTextFormat(Qt::RichText);
    column->addWidget(heading);
    std::string library = text_of(item, "library_name");
    column->addWidget(muted_label(QStringLiteral("%1 | %2 stagioni | %3 episodi")
                                      .arg(library.empty() ? QStringLiteral("Libreria") : q(library),
                                           fmt(int_of(item, "season_count")),
                                           fmt(int_of(item, "episode_count")))));
    // The effective path is shown when there is one. Otherwise the label shows the item's folder
    // value, the same value the combo in group_widget stores to identify the choice.
    std::string path = text_of(item, "effective_path");
    if (path.empty())
        path = series_folder_item_folder(item);
    column->addWidget(muted_label(path.empty() ? QStringLiteral("-") : q(path)));
    if (QWidget* epilogue = epilogue_widget(item))
        column->addWidget(epilogue);
    return frame;
}

// Builds the card of one group and registers its checkbox, combo and name field under the group
// key. The buttons capture the key and not the widgets, so a click looks the controls up again.
// Call clear_cards before building a new set of cards.
QFrame* SeriesFolderDuplicateActions::group_widget(const Record& group)
{
    const std::string key = series_folder_duplicate_group_key(group);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("folderDuplicateGroup"));
    card->setProperty("seriesFolderDuplicateKey", q(key));
    auto* column = new QVBoxLayout(card);

    auto* header = new QHBoxLayout;
    auto* check = new QCheckBox;
    // selected_keys reads this property back, and it also tells the card's checkbox apart from
    // other checkboxes that may sit under the same host.
    check->setProperty("seriesFolderDuplicateKey", q(key));
    m_checks.emplace_back(key, check);
    header->addWidget(check);
    std::string title = text_of(group, "title");
    std::string tmdb = text_of(group, "tmdb_id");
    auto* title_label =
        new QLabel(QStringLiteral("%1  <span style='color:%2; font-weight:800'>TMDB %3</span>")
                       .arg(title.empty() ? QStringLiteral("Serie") : esc(title),
                            q(std::string(mi::accent_color("warning", ui::is_dark_mode()))),
                            tmdb.empty() ? QStringLiteral("-") : esc(tmdb)));
    title_label->setObjectName(QStringLiteral("sectionTitle"));
    title_label->setTextFormat(Qt::RichText);
    header->addWidget(title_label, 1);
    // Without a TMDB id there is no link button at all, while the title still shows a dash in its
    // place.
    if (!tmdb.empty()) {
        auto* link = new QToolButton;
        link->setObjectName(QStringLiteral("tmdbLinkButton"));
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(QStringLiteral("Apri TMDB ") + q(tmdb));
        link->setIcon(ui::make_icon("next"));
        connect(link, &QToolButton::clicked, this, [this, tmdb] {
            // The returned path is joined directly to the site's address, so it has to begin with
            // a slash. When no path can be made from the id, the click does nothing.
            if (const auto path = tmdb_page_path(tmdb, "tv", 0))
                m_host.open_page_url(QUrl(QStringLiteral("https://www.themoviedb.org") + q(*path)));
        });
        header->addWidget(link);
    }
    std::string status = text_of(group, "status");
    auto* state = new QLabel(status.empty() ? QStringLiteral("open") : q(status));
    state->setObjectName(QStringLiteral("episodeState"));
    // Any status other than error, the empty one included, takes the missing state, so an
    // unfamiliar status still gets a known value.
    state->setProperty("state", status == "error" ? QStringLiteral("future") : QStringLiteral("missing"));
    header->addWidget(state);
    column->addLayout(header);

    QStringList reasons;
    // The reasons are escaped one by one because the label below is created as rich text; entries
    // that are not strings are passed over.
    for (const auto& r : list_of(group, "reasons"))
        if (r.is_string())
            reasons << esc(r.get<std::string>());
    std::string first = text_of(group, "first_seen_at");
    const auto& items = list_of(group, "items");
    column->addWidget(muted_label(
        QStringLiteral("Motivo: <b>%1</b> | Cartelle coinvolte: <b>%2</b> | Primo rilevamento: %3")
            .arg(reasons.isEmpty() ? QStringLiteral("-") : reasons.join(QStringLiteral(", ")),
                 fmt(static_cast<std::int64_t>(items.size())),
                 first.empty() ? QStringLiteral("-") : esc(first)),
        true));

    auto* choice = new QHBoxLayout;
    choice->addWidget(new QLabel(QStringLiteral("Cartella da tenere")));
    auto* combo = new QComboBox;
    combo->setMinimumWidth(px(320, 250));
    // Each entry carries its folder as item data. The visible text can be the same for two
    // folders, so the later lookup goes by this data and not by the text.
    for (const auto& item : items) {
        std::string library = text_of(item, "library_name");
        std::string t = text_of(item, "display_title");
        std::string y = text_of(item, "display_year");
        combo->addItem(QStringLiteral("%1 / %2 (%3) - %4 stagioni, %5 episodi")
                           .arg(library.empty() ? QStringLiteral("Libreria") : q(library),
                                t.empty() ? QStringLiteral("Senza titolo") : q(t),
                                y.empty() ? QStringLiteral("-") : q(y),
                                fmt(int_of(item, "season_count")),
                                fmt(int_of(item, "episode_count"))),
                       q(series_folder_item_folder(item)));
    }
    // The index is used on items without a range check, so it has to be a valid position whenever
    // the group has items. The empty group is excluded by the tests here and below.
    const std::size_t current = series_folder_duplicate_default_index(group);
    if (!items.empty())
        combo->setCurrentIndex(static_cast<int>(current));
    choice->addWidget(combo, 2);
    choice->addWidget(new QLabel(QStringLiteral("Nome finale")));
    auto* name = new QLineEdit;
    name->setPlaceholderText(QStringLiteral("Nome cartella finale"));
    // A name stored with the group wins over a suggestion. The suggestion is made from the
    // preselected folder, so the combo and the field agree when the card first appears.
    std::string stored = text_of(group, "target_name");
    if (stored.empty() && !items.empty())
        stored = suggest_series_folder_duplicate_target_name(items[current], group);
    name->setText(q(stored));
    choice->addWidget(name, 1);
    column->addLayout(choice);
    m_combos[key] = combo;
    m_names[key] = name;
    // Connected after the entries, the preselection and the name are set. Connected earlier,
    // filling the combo would emit the signal and replace a stored name with a suggestion. From
    // here on a change of folder does overwrite the field, including text typed by the user. The
    // group is copied because the lambda outlives this call.
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), name, [group, combo, name](int) {
        const Record item =
            series_folder_duplicate_item_for_folder(group, combo->currentData().toString().toStdString());
        name->setText(q(suggest_series_folder_duplicate_target_name(item, group)));
    });

    auto* items_frame = new QFrame;
    items_frame->setObjectName(QStringLiteral("folderDuplicateItems"));
    auto* grid = new QGridLayout(items_frame);
    // Two columns, filled row by row: items 0 and 1 go into row 0, item 2 starts row 1, and item 5
    // lands in row 2, column 1.
    for (std::size_t i = 0; i < items.size(); ++i)
        grid->addWidget(item_widget(items[i]), static_cast<int>(i / 2), static_cast<int>(i % 2));
    column->addWidget(items_frame);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* ignore = inspector::button(QStringLiteral("Ignora"));
    auto* apply = inspector::button(QStringLiteral("Unifica questo gruppo"), "ok", true);
    // Asked once, while the card is built, so cards rendered during an operation start with both
    // buttons disabled. A missing hook counts as no operation.
    const bool active = m_hooks.operation_active && m_hooks.operation_active();
    for (QPushButton* b : {ignore, apply}) {
        mark_operation(b);
        b->setEnabled(!active);
        actions->addWidget(b);
    }
    // Passes no groups, so the task is made from what this card's combo and name field hold at the
    // moment of the click. The panel's bulk action passes its group list as well.
    connect(apply, &QPushButton::clicked, this, [this, key] { apply_keys({key}, {}); });
    connect(ignore, &QPushButton::clicked, this, [this, key] { ignore_keys({key}); });
    column->addLayout(actions);
    // Comes last so that the labels of the finished card exist. Episode rows created later, when a
    // season is opened, set their own selection flag.
    inspector::set_widget_labels_selectable(card);
    return card;
}

// Looks first at the checkboxes found under the host, in widget order, and falls back to the
// registered ones when the host is null or yields no key. Keys are trimmed, empty ones dropped and
// repeats removed, so keys a, a with a trailing space, and b give a and b.
std::vector<std::string> SeriesFolderDuplicateActions::selected_keys(QWidget* host) const
{
    std::vector<std::string> keys;
    const auto add = [&keys](const QString& value) {
        const std::string key = value.trimmed().toStdString();
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    };
    if (host != nullptr)
        for (auto* box : host->findChildren<QCheckBox*>())
            if (box->isChecked() && box->property("seriesFolderDuplicateKey").isValid())
                add(box->property("seriesFolderDuplicateKey").toString());
    if (keys.empty())
        for (const auto& [key, box] : m_checks)
            if (box && box->isChecked())
                add(q(key));
    return keys;
}

// Reads the folder and the final name from the live controls of each key. A key without both
// controls adds no choice but is still passed on in keys, so
// series_folder_duplicate_tasks_for_keys decides whether it becomes a task.
std::vector<FolderMergeTaskText>
SeriesFolderDuplicateActions::tasks_for_keys(const std::vector<std::string>& keys,
                                             const Records& groups) const
{
    std::vector<std::pair<std::string, FolderChoice>> choices;
    for (const auto& key : keys) {
        const auto combo = m_combos.find(key);
        const auto name = m_names.find(key);
        if (combo != m_combos.end() && combo->second && name != m_names.end() && name->second)
            choices.emplace_back(key,
                                 FolderChoice{combo->second->currentData().toString().toStdString(),
                                              name->second->text().toStdString()});
    }
    return series_folder_duplicate_tasks_for_keys(keys, choices, groups);
}

bool SeriesFolderDuplicateActions::running() const
{
    return std::any_of(m_workers.begin(), m_workers.end(), [](const auto& w) { return w && w->isRunning(); });
}

// Called at teardown. The bound applies to each worker in turn, so with 3000 ms two workers that
// do not end hold the caller for up to about six seconds.
void SeriesFolderDuplicateActions::release_workers(int bound_ms)
{
    for (const auto& worker : m_workers)
        if (worker) {
            // Cuts the worker's signals to this object first, so no result, message box or hook
            // call reaches an object that is being destroyed. The cleanup in the finished handler
            // is cut as well; a worker that ends in time is deleted as a child of this object.
            worker->disconnect(this);
            if (!worker->wait(bound_ms)) {
                // Destroying a QThread that is still running aborts the program. A worker that
                // outlasts the wait is therefore taken from its parent, so the parent's destructor
                // leaves it alone, and it deletes itself once it finishes.
                worker->setParent(nullptr);
                connect(worker.data(), &QThread::finished, worker.data(), &QObject::deleteLater);
            }
        }
    m_workers.clear();
}

// Merges the chosen groups on a worker thread. The guard, the check for tasks and the question to
// the user all come before the operation is marked active, so each early return leaves no
// operation to end. From then on QThread::finished is the place that ends it.
void SeriesFolderDuplicateActions::apply_keys(const std::vector<std::string>& keys, const Records& groups)
{
    const QString title = QStringLiteral("Cartelle doppie");
    // The guard returns true when the action must not start. The panel's check and ignore_keys
    // follow the same convention.
    if (m_hooks.guard && m_hooks.guard(title))
        return;
    const auto tasks = tasks_for_keys(keys, groups);
    if (tasks.empty()) {
        box(int(ui::BoxKind::warning),
            title,
            QStringLiteral("Non ho trovato una cartella finale valida per i gruppi selezionati."));
        return;
    }
    if (!m_host.page_prompter().ask_yes_no(
            nullptr,
            QStringLiteral("Unifica cartelle"),
            QStringLiteral(
                "Sto per unificare %1 gruppo/i di cartelle. I contenuti saranno spostati nella cartella "
                "finale scelta. Continuo?")
                .arg(fmt(static_cast<std::int64_t>(tasks.size()))),
            false))
        return;
    if (m_hooks.set_operation_active)
        m_hooks.set_operation_active(
            true, QStringLiteral("Unifico cartelle duplicate selezionate..."), false, 0);
    // Plain Qt values carry the tasks to the worker, so it does not depend on the cards, which may
    // be rebuilt while it runs.
    QVariantList list;
    for (const auto& t : tasks)
        list.push_back(QVariantMap{{QStringLiteral("key"), q(t.key)},
                                   {QStringLiteral("target_folder_id"), q(t.target_folder_id)},
                                   {QStringLiteral("target_name"), q(t.target_name)}});
    auto* worker = new SeriesFolderDuplicateApplyWorker(m_host.page_repository(), list, this);
    m_workers.emplace_back(worker);
    connect(worker,
            &SeriesFolderDuplicateApplyWorker::progress_changed,
            this,
            [this](int value, const QString& text) {
                // The value is limited to the bar's range before it is passed on: 130 becomes 100
                // and -5 becomes 0.
                if (m_hooks.progress)
                    m_hooks.progress(text, false, std::clamp(value, 0, 100), true);
            });
    connect(
        worker, &SeriesFolderDuplicateApplyWorker::finished_ok, this, [this, title](const QVariantMap& map) {
            const Record payload = json_object(map);
            QStringList errors, warnings, skipped;
            std::int64_t renamed = 0, collisions = 0;
            // Sums up the results of all groups. Errors and skipped ids are all kept, and entries
            // that are not strings are dumped as JSON; warnings are kept once per distinct text,
            // since several groups can report the same one.
            for (const auto& entry : list_of(payload, "results")) {
                const Record result = entry.value("result", Record::object());
                for (const auto& e : list_of(result, "errors"))
                    errors << q(e.is_string() ? e.get<std::string>() : e.dump());
                for (const auto& w : list_of(result, "warnings"))
                    if (w.is_string() && !w.get<std::string>().empty() &&
                        !warnings.contains(q(w.get<std::string>())))
                        warnings << q(w.get<std::string>());
                for (const auto& s : list_of(result, "skipped_folder_ids"))
                    skipped << q(s.is_string() ? s.get<std::string>() : s.dump());
                renamed += int_of(result, "renamed_files");
                collisions += int_of(result, "renamed_name_collisions");
            }
            // Starts the reload before the summary box is shown. The message is made from the
            // payload alone, so it does not depend on the reloaded lists.
            if (m_hooks.reload_lists)
                m_hooks.reload_lists();
            // The first number counts the results returned and the second the groups requested, so
            // two results out of three requests read 2/3.
            QString message = QStringLiteral("Unificazione completata: %1/%2 gruppi.")
                                  .arg(fmt(static_cast<std::int64_t>(list_of(payload, "results").size())),
                                       fmt(int_of(payload, "requested")));
            if (renamed > 0) {
                message += QStringLiteral("\nFile episodio rinominati: ") + fmt(renamed);
                // Name collisions are a detail of the rename count, so they are mentioned only
                // when files were renamed: 10 renames with 2 collisions add both figures, and no
                // renames add neither.
                if (collisions > 0)
                    message += QStringLiteral(" (%1 con nome reso univoco)").arg(fmt(collisions));
            }
            if (!skipped.isEmpty())
                message += QStringLiteral("\nCartelle gia' risolte/non attive ignorate: ") +
                           fmt(static_cast<std::int64_t>(skipped.size()));
            // At most six warnings and eight errors are listed, which keeps the box readable after
            // a large merge. The console receives the same shortened text.
            if (!warnings.isEmpty())
                message += QStringLiteral("\n\nNote:\n") + warnings.mid(0, 6).join(QLatin1Char('\n'));
            if (!errors.isEmpty())
                message += QStringLiteral("\n\nErrori:\n") + errors.mid(0, 8).join(QLatin1Char('\n'));
            if (m_hooks.console)
                m_hooks.console(message, false);
            box(int(ui::BoxKind::information), title, message);
        });
    connect(worker, &SeriesFolderDuplicateApplyWorker::failed, this, [this, title](const QString& message) {
        logger()->error("Unificazione cartelle doppie fallita: {}", message.toStdString());
        box(int(ui::BoxKind::warning), title, QStringLiteral("Unificazione non riuscita:\n") + message);
    });
    // QThread::finished follows both finished_ok and failed, so the operation is ended here once
    // for either outcome. The worker leaves the list before deleteLater, so running() and
    // release_workers no longer meet it.
    connect(worker, &QThread::finished, this, [this, worker] {
        std::erase_if(m_workers, [worker](const auto& w) { return !w || w == worker; });
        if (m_hooks.set_operation_active)
            m_hooks.set_operation_active(false, QStringLiteral("Cartelle doppie aggiornate."), false, 100);
        worker->deleteLater();
    });
    worker->start();
}

// Marks groups as ignored and leaves the folders on disk alone. Empty keys are dropped first, and
// when none remain it returns without asking. The question therefore states the number of keys
// that will really be written.
void SeriesFolderDuplicateActions::ignore_keys(const std::vector<std::string>& keys)
{
    const QString title = QStringLiteral("Cartelle doppie");
    if (m_hooks.guard && m_hooks.guard(title))
        return;
    std::vector<std::string> kept;
    for (const auto& k : keys)
        if (!k.empty())
            kept.push_back(k);
    if (kept.empty())
        return;
    if (!m_host.page_prompter().ask_yes_no(
            nullptr,
            QStringLiteral("Ignora cartelle"),
            QStringLiteral(
                "Vuoi nascondere %1 gruppo/i dal report operativo? Il gruppo resta nel database come "
                "ignorato.")
                .arg(fmt(static_cast<std::int64_t>(kept.size()))),
            false))
        return;
    // The status writes may wait through the locked retry: off the GUI thread, the buttons held meanwhile.
    if (m_hooks.set_operation_active)
        m_hooks.set_operation_active(true, QStringLiteral("Ignoro i gruppi selezionati..."), true, 0);
    auto repo = m_host.page_repository();
    // The task can end after this object is gone. The callbacks hold this guarded pointer and not
    // this, and finish returns at once when it has become null.
    QPointer<SeriesFolderDuplicateActions> self(this);
    // Shared by both outcomes: an empty text means success. The operation is ended before the
    // reload is requested, because group_widget asks operation_active when it sets the buttons of
    // a new card.
    const auto finish = [self](const QString& error) {
        if (!self)
            return;
        if (!error.isEmpty())
            self->box(int(ui::BoxKind::warning), QStringLiteral("Cartelle doppie"), error);
        if (self->m_hooks.set_operation_active)
            self->m_hooks.set_operation_active(
                false, QStringLiteral("Cartelle doppie aggiornate."), false, 100);
        if (self->m_hooks.reload_lists)
            self->m_hooks.reload_lists();
    };
    m_host.run_page_task(
        QStringLiteral("Aggiorno cartelle doppie..."),
        [repo, kept] {
            const auto ctx = folder_context(repo);
            // The keys are written one after another and the first failure throws. With three keys
            // and a failure on the second, the first is already ignored and the third untouched;
            // the reload that follows a failure too then shows what was really stored.
            for (const auto& key : kept)
                if (auto done = mh::update_series_folder_duplicate_group_status(
                        ctx, key, "ignored", "", "", Record::object());
                    !done.ok())
                    throw std::runtime_error(done.error().message);
            return Record::object();
        },
        [finish](const Record&) { finish({}); },
        [finish](const QString& message) { finish(message); });
}

// ---- panel

SeriesFolderDuplicatesPanel::SeriesFolderDuplicatesPanel(inspector::InspectorPageHost& host,
                                                         SeriesFolderOperationHooks hooks,
                                                         std::function<void()> back,
                                                         std::function<void(const QString&)> phase,
                                                         QWidget* parent)
    : QFrame(parent)
    , m_host(host)
    , m_hooks(hooks)
    , m_phase(std::move(phase))
{
    setObjectName(QStringLiteral("contentCard"));
    // The actions get their own copy of the hooks with reload_lists replaced; m_hooks keeps the
    // caller's. The wrapper starts a new read of the panel's groups and then calls the outer
    // reload, so both views follow a merge or an ignore.
    auto action_hooks = hooks;
    QPointer<SeriesFolderDuplicatesPanel> self(this);
    auto outer_reload = hooks.reload_lists;
    action_hooks.reload_lists = [self, outer_reload] {
        if (self) {
            const auto ids = self->m_hooks.checked_library_ids ? self->m_hooks.checked_library_ids()
                                                               : std::vector<std::int64_t>{};
            // This reload replaces the groups but not m_report, so the number of checked series in
            // the summary stays that of the last report. A failed read is dropped silently and the
            // groups on screen remain.
            self->load_groups(
                ids,
                [self](const Records& groups) {
                    if (!self)
                        return;
                    self->m_groups = groups;
                    self->render(true);
                },
                [](const QString&) {});
        }
        if (outer_reload)
            outer_reload();
    };
    // A child of the panel, so Qt deletes it after the panel's own destructor body has run. That
    // is why the destructor can still release workers through it.
    m_actions = new SeriesFolderDuplicateActions(host, action_hooks, this);

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Cartelle doppie"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    header->addWidget(title);
    header->addStretch(1);
    back_btn = inspector::button(QStringLiteral("Serie e stagioni"), "restore");
    refresh_btn = inspector::button(QStringLiteral("Aggiorna report"), "refresh", true);
    apply_btn = inspector::button(QStringLiteral("Unifica selezionati"), "ok");
    ignore_btn = inspector::button(QStringLiteral("Ignora selezionati"));
    for (QPushButton* b : {back_btn, refresh_btn, apply_btn, ignore_btn}) {
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        header->addWidget(b);
    }
    for (QPushButton* b : {refresh_btn, apply_btn, ignore_btn})
        mark_operation(b);
    column->addLayout(header);
    auto* help = muted_label(QStringLiteral(
        "Qui trovi le serie che sembrano spezzate in piu' cartelle. Scegli la cartella finale, controlla il "
        "nome, poi "
        "applica una singola correzione o seleziona piu' gruppi. I risultati restano salvati nel database."));
    help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(help);
    summary = new QLabel(QStringLiteral("Nessun report caricato."));
    summary->setObjectName(QStringLiteral("pathText"));
    summary->setTextFormat(Qt::RichText);
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(summary);
    operation_box = new QFrame;
    operation_box->setObjectName(QStringLiteral("missingStatusPanel"));
    auto* box_layout = new QVBoxLayout(operation_box);
    phase_label = muted_label(QStringLiteral("Pronto."));
    phase_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box_layout->addWidget(phase_label);
    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("missingProgressBar"));
    progress->setRange(0, 100);
    progress->setValue(0);
    box_layout->addWidget(progress);
    // Hidden from the start; the controls inside exist from construction on, so they can be
    // updated before the box is shown.
    operation_box->hide();
    column->addWidget(operation_box);
    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    // Holds the cards and is the widget searched by selected_keys, so a checkbox placed elsewhere
    // in the panel is not found through it.
    host_widget = new QWidget;
    list_layout = new QVBoxLayout(host_widget);
    scroll->setWidget(host_widget);
    column->addWidget(scroll, 1);

    // The callback is moved into the lambda, which owns it from here on; an empty one makes the
    // button do nothing.
    connect(back_btn, &QPushButton::clicked, this, [back = std::move(back)] {
        if (back)
            back();
    });
    connect(refresh_btn, &QPushButton::clicked, this, &SeriesFolderDuplicatesPanel::run_check);
    connect(apply_btn, &QPushButton::clicked, this, &SeriesFolderDuplicatesPanel::apply_selected);
    connect(ignore_btn, &QPushButton::clicked, this, &SeriesFolderDuplicatesPanel::ignore_selected);
}

SeriesFolderDuplicatesPanel::~SeriesFolderDuplicatesPanel()
{
    release_workers(3000);
}

void SeriesFolderDuplicatesPanel::release_workers(int bound_ms)
{
    m_actions->release_workers(bound_ms);
}

std::vector<std::int64_t> SeriesFolderDuplicatesPanel::report_scope_signature() const
{
    return health::report_scope(m_report);
}

// Prepares the panel for another set of libraries without drawing. The report is rebuilt for the
// scope with no groups, and dropping the signature makes the next render rebuild the cards even if
// nothing else differs.
void SeriesFolderDuplicatesPanel::reset_scope(const std::vector<std::int64_t>& scope)
{
    m_report = series_folder_duplicate_cached_report(scope, {}, m_host.page_libraries());
    m_groups.clear();
    m_render_signature.reset();
}

// Reads the stored groups in a page task. The work captures the repository and the ids by value
// and does not touch the panel, so it may outlast it; callers guard their own callbacks with a
// QPointer. The counter rises per request, whether or not the read succeeds.
void SeriesFolderDuplicatesPanel::load_groups(const std::vector<std::int64_t>& ids,
                                              std::function<void(const Records&)> done,
                                              std::function<void(const QString&)> failed)
{
    ++m_group_reads;
    auto repo = m_host.page_repository();
    m_host.run_page_task(
        QStringLiteral("Carico report cartelle doppie salvato..."),
        [repo, ids] {
            auto groups = mh::load_series_folder_duplicate_groups(folder_context(repo), ids, true);
            if (!groups.ok())
                throw std::runtime_error(groups.error().message);
            return Record(std::move(groups).value());
        },
        [done = std::move(done)](const Record& groups) {
            // Turns the JSON array back into a list; a result that is not an array becomes an
            // empty list, so done receives a usable value.
            done(groups.is_array() ? Records(groups.begin(), groups.end()) : Records{});
        },
        std::move(failed));
}

// Brings the page up to date at the lowest cost: draws what it has when no library is checked,
// reuses the groups in memory when they belong to the same scope, and reads the database
// otherwise. With load_cached false it leaves everything as it is.
void SeriesFolderDuplicatesPanel::show_page(bool load_cached)
{
    if (!load_cached)
        return;
    const auto ids =
        m_hooks.checked_library_ids ? m_hooks.checked_library_ids() : std::vector<std::int64_t>{};
    // The sorted copy is for comparison, so that checking libraries 7 and 3 gives the same scope
    // as 3 and 7. The ids keep their order for the read itself.
    std::vector<std::int64_t> scope = ids;
    std::sort(scope.begin(), scope.end());
    // Worked out before any rendering, because render stores a signature and would change the
    // answer. The closure keeps the result, so the ready message appears just when the loading
    // message did.
    const bool stale = !series_folder_panel_up_to_date(scope, m_report, m_render_signature.has_value());
    const auto ready = [this, stale] {
        if (stale && m_hooks.progress)
            m_hooks.progress(QStringLiteral("Report cartelle doppie pronto."), false, 100, true);
    };
    if (stale && m_hooks.progress)
        m_hooks.progress(QStringLiteral("Carico report cartelle doppie salvato..."), true, 0, true);
    // Algorithm 3.
    if (ids.empty()) {
        render(false);
        ready();
        return;
    }
    // The groups in memory match the scope, so no read is needed. Cards already drawn are kept,
    // and with them the user's checkmarks and typed names.
    if (!m_groups.empty() && report_scope(m_report) == scope) {
        if (!m_render_signature)
            render(true);
        ready();
        return;
    }
    // One read at a time: showing the page again while the first read is pending does not start
    // another. The flag is cleared on success and on failure, as a flag left set would block later
    // reads.
    if (m_loading)
        return;
    m_loading = true;
    QPointer<SeriesFolderDuplicatesPanel> self(this);
    load_groups(
        ids,
        [self, ids, ready](const Records& groups) {
            if (!self)
                return;
            // The guard has been passed at this point, which also matters for ready: it holds a
            // plain this and may be called only while the panel exists.
            self->m_loading = false;
            self->m_groups = groups;
            self->m_report =
                series_folder_duplicate_cached_report(ids, groups, self->m_host.page_libraries());
            // An empty result still replaces the report and is drawn, but it writes neither the
            // phase text nor the console line about a resumed report.
            if (!groups.empty()) {
                const QString n = fmt(int_of(self->m_report, "group_count"));
                if (self->m_phase)
                    self->m_phase(
                        QStringLiteral(
                            "Cartelle doppie: caricato report salvato dal database (%1 gruppi aperti).")
                            .arg(n));
                if (self->m_hooks.console)
                    self->m_hooks.console(
                        QStringLiteral("Report cartelle doppie ripreso dal database: %1 gruppi aperti.")
                            .arg(n),
                        false);
            }
            self->render(true);
            ready();
        },
        [self, ready](const QString& message) {
            if (!self)
                return;
            self->m_loading = false;
            logger()->warn("Cartelle doppie: impossibile caricare cache DB: {}", message.toStdString());
            // The groups and the report are left unchanged after a failed read, so without force
            // the cards are redrawn only if their signature differs from the last one.
            self->render(false);
            ready();
        });
}

// Rebuilds the summary and the cards from m_report and m_groups. Without force, an unchanged
// signature returns early and keeps the widgets, so checkmarks, chosen folders and typed names
// survive. A forced render replaces them, and the new cards start from the stored or suggested
// values.
void SeriesFolderDuplicatesPanel::render(bool force)
{
    std::vector<std::int64_t> scope =
        m_hooks.checked_library_ids ? m_hooks.checked_library_ids() : std::vector<std::int64_t>{};
    std::sort(scope.begin(), scope.end());
    const std::string signature = series_folder_duplicate_render_signature(scope, m_report, m_groups);
    if (!force && m_render_signature && *m_render_signature == signature)
        return;
    m_render_signature = signature;
    // takeAt hands the layout item over to the caller, so the item is deleted here while its
    // widget is removed separately. The closing stretch has no widget and goes with its item.
    while (QLayoutItem* item = list_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, deleted later: the sender of the click may be among them.
            w->hide();
            // Leaving the tree at once also keeps the search in selected_keys from finding the old
            // checkboxes before their deferred deletion.
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    // Must run before the new cards are made, since group_widget registers its controls in the
    // same containers.
    m_actions->clear_cards();
    const Records open = open_series_folder_groups(m_groups);
    std::int64_t folders = 0;
    for (const auto& g : open)
        folders += static_cast<std::int64_t>(list_of(g, "items").size());
    // The folders are counted from the open groups, so groups of 2 and 3 folders give 5. When that
    // sum is 0, the figure of the report is shown instead.
    if (folders == 0)
        folders = int_of(m_report, "folder_count");
    std::string report_path = text_of(m_report, "report_path");
    summary->setText(
        QStringLiteral("Gruppi aperti: <b>%1</b> | Cartelle coinvolte: <b>%2</b> | Serie controllate: "
                       "<b>%3</b><br>Report: %4")
            .arg(fmt(static_cast<std::int64_t>(open.size())),
                 fmt(folders),
                 fmt(int_of(m_report, "series_checked")),
                 report_path.empty() ? QStringLiteral("-") : esc(report_path)));
    if (open.empty()) {
        auto* empty =
            new QLabel(QStringLiteral("Nessun gruppo sospetto aperto. Puoi aggiornare il report per "
                                      "rieseguire il controllo sulle librerie selezionate."));
        empty->setObjectName(QStringLiteral("emptyState"));
        empty->setWordWrap(true);
        list_layout->addWidget(empty);
    } else {
        for (const auto& g : open)
            list_layout->addWidget(m_actions->group_widget(g));
    }
    // Added anew by each render, because the loop above also removes the previous one. It takes
    // the spare height, so a few cards stay at the top and are not spread over the area.
    list_layout->addStretch(1);
}

// Runs a new search over the checked libraries and then shows the stored groups. The guard and the
// empty selection return before the operation is marked active; afterwards both callbacks end it
// through finish, as long as the panel exists.
void SeriesFolderDuplicatesPanel::run_check()
{
    const QString title = QStringLiteral("Cartelle doppie");
    if (m_hooks.guard && m_hooks.guard(title))
        return;
    const auto ids =
        m_hooks.checked_library_ids ? m_hooks.checked_library_ids() : std::vector<std::int64_t>{};
    if (ids.empty()) {
        m_host.page_prompter().show_box(ui::BoxKind::information,
                                        nullptr,
                                        title,
                                        QStringLiteral("Seleziona almeno una libreria Serie TV."));
        return;
    }
    if (m_hooks.console)
        m_hooks.console(
            QStringLiteral("Avvio controllo cartelle doppie su %1 librerie Serie TV.").arg(ids.size()), true);
    if (m_hooks.set_operation_active)
        m_hooks.set_operation_active(
            true, QStringLiteral("Controllo cartelle serie duplicate o spezzate..."), true, 0);
    auto repo = m_host.page_repository();
    QPointer<SeriesFolderDuplicatesPanel> self(this);
    const auto finish = [self] {
        if (self && self->m_hooks.set_operation_active)
            self->m_hooks.set_operation_active(false, QStringLiteral("Operazione terminata."), false, 100);
    };
    m_host.run_page_task(
        QStringLiteral("Controllo cartelle doppie..."),
        [repo, ids] {
            const auto ctx = folder_context(repo);
            auto report = mh::find_series_folder_duplicate_candidates(ctx, ids);
            if (!report.ok())
                throw std::runtime_error(report.error().message);
            // The groups are read for the scope the report names, so both describe the same
            // libraries. When the report names none, the requested ids are used; the callback
            // below repeats this choice for the report it keeps.
            std::vector<std::int64_t> scope = report_scope(*report);
            if (scope.empty())
                scope = ids;
            auto groups = mh::load_series_folder_duplicate_groups(ctx, scope, true);
            if (!groups.ok())
                throw std::runtime_error(groups.error().message);
            // A task returns one Record, so the report and the groups travel together and are
            // applied in one step.
            return Record{{"report", *report}, {"groups", Record(std::move(groups).value())}};
        },
        [self, finish, ids](const Record& result) {
            if (!self)
                return;
            Record report = result.value("report", Record::object());
            std::vector<std::int64_t> scope = report_scope(report);
            if (scope.empty())
                scope = ids;
            // Writes the scope into the kept report, so that the libraries it covers are known
            // even when the search did not name them.
            report["library_ids"] = scope;
            const Record& groups = result["groups"];
            // Set before show_report, which counts these groups for the phase text and renders
            // them; in the other order it would draw the groups of the previous check.
            self->m_groups = groups.is_array() ? Records(groups.begin(), groups.end()) : Records{};
            self->show_report(report);
            if (self->m_hooks.console)
                self->m_hooks.console(QStringLiteral("Controllo cartelle completato: %1 gruppi sospetti.")
                                          .arg(fmt(int_of(report, "group_count"))),
                                      false);
            finish();
        },
        [self, finish, title](const QString& message) {
            if (!self)
                return;
            logger()->error("Controllo cartelle doppie fallito: {}", message.toStdString());
            if (self->m_phase)
                self->m_phase(QStringLiteral("Controllo cartelle doppie non riuscito."));
            if (self->m_hooks.console)
                self->m_hooks.console(QStringLiteral("ERRORE: ") + message, false);
            self->m_host.page_prompter().show_box(
                ui::BoxKind::warning, nullptr, title, QStringLiteral("Controllo non riuscito:\n") + message);
            finish();
        });
}

// Expects m_groups to be set already. The phase text counts them when there are some and otherwise
// falls back to the report's own number: with 4 groups loaded it says 4, whatever group_count
// holds.
void SeriesFolderDuplicatesPanel::show_report(const Record& report)
{
    m_report = report;
    const auto groups =
        m_groups.empty() ? int_of(report, "group_count") : static_cast<std::int64_t>(m_groups.size());
    if (m_phase)
        m_phase(QStringLiteral("Cartelle doppie: %1 gruppi sospetti su %2 serie controllate.")
                    .arg(fmt(groups), fmt(int_of(report, "series_checked"))));
    render(true);
}

// Takes the keys from the checked cards and leaves the guard, the confirmation and the merge to
// apply_keys. Together with the live controls, the panel's groups are passed for working out the
// tasks.
void SeriesFolderDuplicatesPanel::apply_selected()
{
    const auto keys = m_actions->selected_keys(host_widget);
    if (keys.empty()) {
        m_host.page_prompter().show_box(ui::BoxKind::information,
                                        nullptr,
                                        QStringLiteral("Cartelle doppie"),
                                        QStringLiteral("Seleziona almeno un gruppo da unificare."));
        return;
    }
    m_actions->apply_keys(keys, m_groups);
}

// Needs the keys alone, as ignoring changes a status and involves neither a target folder nor a
// name.
void SeriesFolderDuplicatesPanel::ignore_selected()
{
    const auto keys = m_actions->selected_keys(host_widget);
    if (keys.empty()) {
        m_host.page_prompter().show_box(ui::BoxKind::information,
                                        nullptr,
                                        QStringLiteral("Cartelle doppie"),
                                        QStringLiteral("Seleziona almeno un gruppo da ignorare."));
        return;
    }
    m_actions->ignore_keys(keys);
}

} // namespace qv::pages::health
