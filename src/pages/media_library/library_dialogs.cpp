/*
 * Builds two modal forms: a lazily filled folder tree and an editor for one library's name, type,
 * root folder, scraper profile and image options. The tree asks its loader for children when a
 * folder is first expanded, and the answer finds its folder again by id. Choosing a folder in the
 * editor runs the tree dialog and passes the result through take_folder. The library type drives
 * the rest: changing it enables or disables the season and episode boxes and rebuilds the profile
 * list through the matching rules at the top. Nothing is stored here; the caller reads values()
 * once the editor is accepted.
 */
#include "pages/media_library/library_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/text/unicode.h"
#include "storage/index/index_names.h"
#include "ui/prompter.h"

namespace qv::pages::media_library {

namespace {

namespace sm = storage::media;

// Keys for the data each tree item carries in column 0: folder id, display path, and whether its
// children were already asked for. They must stay distinct, or one value would overwrite another.
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kPathRole = Qt::UserRole + 2;
constexpr int kLoadedRole = Qt::UserRole + 3;
// Serves as both the name and the path of the root, so a new library left on the root gets this
// text as its root_path.
constexpr char kRootLabel[] = "Cartella Radice";

std::string lower(const std::string& value)
{
    return text::to_lower(value);
}

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles)
        if (haystack.find(needle) != std::string::npos)
            return true;
    return false;
}

// Compares whole strings, unlike contains_any: "nfo+tmdb" does not match an item "nfo".
bool one_of(const std::string& value, std::initializer_list<const char*> items)
{
    for (const char* item : items)
        if (value == item)
            return true;
    return false;
}

// The item comes back without a parent; the caller must hand it to the tree or to another item,
// which then owns it.
QTreeWidgetItem* folder_item(const QString& name, const QString& id, const QString& path)
{
    auto* item = new QTreeWidgetItem(QStringList{name, id});
    item->setData(0, kIdRole, id);
    item->setData(0, kPathRole, path);
    item->setData(0, kLoadedRole, false);
    // The expand arrow shows even with no children yet. Without it an unloaded folder could not be
    // opened by the user, and its children would never be requested.
    item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return item;
}

} // namespace

// The order here is the order in the type combo, so "movie" is preselected for a new library. The
// codes are what the type checks below compare and what values() returns; the labels are display
// text.
const std::vector<LibraryType>& LIB_TYPES()
{
    static const std::vector<LibraryType> types = {
        {"movie", "Film"}, {"series", "Serie TV"}, {"music", "Musica"}, {"photos", "Foto/Video personali"}};
    return types;
}

// A telling word in the name is enough by itself; otherwise the provider for that type decides,
// unless the name points elsewhere. For "movie", a profile named "Serie TV" with movie provider
// "tmdb" is refused because of "serie", while "Film e serie" passes on "film" before that
// exclusion is reached. A type without a rule, such as "photos", accepts every profile.
bool profile_matches_type(const sm::ScraperProfile& profile, const std::string& type)
{
    const std::string name = lower(profile.name);
    const bool musical = contains_any(name, {"musica", "music"});
    if (type == "music")
        return musical || one_of(lower(profile.music_provider),
                                 {"nfo", "tags", "musicbrainz", "tidal+tags", "nfo+musicbrainz"});
    if (type == "series")
        return contains_any(name, {"predefinito", "serie", "series"}) ||
               (one_of(lower(profile.series_provider), {"nfo", "tmdb", "nfo+tmdb"}) && !musical);
    if (type == "movie")
        return contains_any(name, {"predefinito", "film", "movie"}) ||
               (one_of(lower(profile.movie_provider), {"nfo", "tmdb", "nfo+tmdb"}) && !musical &&
                !contains_any(name, {"serie"}));
    return true;
}

QString profile_label(const sm::ScraperProfile& profile, const std::string& type)
{
    // Types other than "movie" and "series" show the music provider. The reference points into the
    // profile, so nothing is copied.
    const std::string& provider = type == "movie"    ? profile.movie_provider
                                  : type == "series" ? profile.series_provider
                                                     : profile.music_provider;
    const std::string trimmed(text::trim_unicode(provider));
    const QString name = QString::fromStdString(profile.name);
    return trimmed.empty() ? name
                           : name + QStringLiteral(" (") + QString::fromStdString(trimmed) + QLatin1Char(')');
}

// ---- FolderPickerDialog

FolderPickerDialog::FolderPickerDialog(QWidget* parent, FolderLoader loader)
    : QDialog(parent)
    , m_loader(std::move(loader))
    , m_selected_id(QString::fromUtf8(storage::index::kRootFolderId.data(),
                                      static_cast<int>(storage::index::kRootFolderId.size())))
    , m_selected_path(QString::fromUtf8(kRootLabel))
{
    setObjectName(QStringLiteral("folderPickerDialog"));
    setWindowTitle(QStringLiteral("Seleziona cartella Quiverly"));
    resize(520, 620);
    auto* layout = new QVBoxLayout(this);
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("folderTree"));
    m_tree->setHeaderLabels({QStringLiteral("Cartella"), QStringLiteral("ID")});
    layout->addWidget(m_tree);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Both connections must exist before the root is added and expanded below: that expansion is
    // what requests the first level of folders.
    connect(m_tree, &QTreeWidget::itemExpanded, this, &FolderPickerDialog::on_expanded);
    connect(m_tree,
            &QTreeWidget::currentItemChanged,
            this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { on_current_changed(current); });
    QTreeWidgetItem* root = folder_item(QString::fromUtf8(kRootLabel), m_selected_id, m_selected_path);
    m_tree->addTopLevelItem(root);
    root->setExpanded(true);
    m_tree->setCurrentItem(root);
}

// Requests the children of a folder the first time it opens. The loaded mark is not cleared
// afterwards, so a folder that received an empty list is not asked again. Without a loader the
// item stays unmarked.
void FolderPickerDialog::on_expanded(QTreeWidgetItem* item)
{
    if (item == nullptr || item->data(0, kLoadedRole).toBool() || !m_loader)
        return;
    // Marked before the answer: a second expansion while the first load runs asks nothing more.
    item->setData(0, kLoadedRole, true);
    ++m_loads;
    // The answer may arrive after the dialog has been closed and destroyed; the QPointer is then
    // null and the answer is dropped. The id is captured instead of the item, whose pointer could
    // dangle by then.
    QPointer<FolderPickerDialog> self(this);
    const QString id = item->data(0, kIdRole).toString();
    m_loader(id, [self, id](std::vector<FolderEntry> children) {
        if (!self)
            return;
        // The item is found again by id: the answer comes later and the tree may have changed meanwhile.
        QTreeWidgetItemIterator it(self->m_tree);
        QTreeWidgetItem* parent = nullptr;
        for (; *it != nullptr; ++it)
            if ((*it)->data(0, kIdRole).toString() == id) {
                parent = *it;
                break;
            }
        // The folder is no longer in the tree, so its children have nowhere to go.
        if (parent == nullptr)
            return;
        for (const FolderEntry& child : children)
            parent->addChild(folder_item(child.name.isEmpty() ? child.id : child.name, child.id, child.path));
    });
}

// Keeps the selection in step with the highlighted row, so the getters still answer after the
// dialog closes. A null item, as when the tree loses its current row, leaves the last selection in
// place.
void FolderPickerDialog::on_current_changed(QTreeWidgetItem* item)
{
    if (item == nullptr)
        return;
    m_selected_id = item->data(0, kIdRole).toString();
    m_selected_path = item->data(0, kPathRole).toString();
    // A folder listed without a path is represented by its visible name, so the editor has
    // something to show.
    if (m_selected_path.isEmpty())
        m_selected_path = item->text(0);
}

// ---- LibraryDialog

LibraryDialog::LibraryDialog(QWidget* parent,
                             std::vector<sm::ScraperProfile> profiles,
                             FolderLoader folders,
                             ui::Prompter& prompter,
                             const std::optional<sm::MediaLibrary>& library)
    : QDialog(parent)
    , m_profiles(std::move(profiles))
    , m_folders(std::move(folders))
    , m_prompter(prompter)
{
    setObjectName(QStringLiteral("libraryDialog"));
    setWindowTitle(QStringLiteral("Libreria Media"));
    resize(520, 280);
    m_folder_id = library ? QString::fromStdString(library->root_folder_id)
                          : QString::fromUtf8(storage::index::kRootFolderId.data(),
                                              static_cast<int>(storage::index::kRootFolderId.size()));
    m_folder_path = library ? QString::fromStdString(library->root_path) : QString::fromUtf8(kRootLabel);
    // An id of 0 counts as no profile, the same as an absent one.
    if (library && library->scraper_profile_id && *library->scraper_profile_id != 0)
        m_stored_profile = library->scraper_profile_id;

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    layout->addLayout(form);
    m_name = new QLineEdit(library ? QString::fromStdString(library->name) : QString(), this);
    m_name->setObjectName(QStringLiteral("name_edit"));
    form->addRow(QStringLiteral("Nome libreria"), m_name);
    m_type = new QComboBox(this);
    m_type->setObjectName(QStringLiteral("type_combo"));
    for (const LibraryType& type : LIB_TYPES())
        m_type->addItem(QString::fromUtf8(type.label), QString::fromUtf8(type.code));
    // A stored type that is not in the list gives index -1 and leaves the first entry selected.
    if (library) {
        const int index = m_type->findData(QString::fromStdString(library->type));
        if (index >= 0)
            m_type->setCurrentIndex(index);
    }
    form->addRow(QStringLiteral("Tipo"), m_type);
    auto* folder_row = new QHBoxLayout();
    m_folder_label = new QLabel(m_folder_path, this);
    m_folder_label->setObjectName(QStringLiteral("folder_label"));
    auto* pick = new QPushButton(QStringLiteral("Scegli cartella..."), this);
    pick->setObjectName(QStringLiteral("pick_folder_btn"));
    folder_row->addWidget(m_folder_label, 1);
    folder_row->addWidget(pick);
    form->addRow(QStringLiteral("Cartella"), folder_row);
    m_profile = new QComboBox(this);
    m_profile->setObjectName(QStringLiteral("profile_combo"));
    form->addRow(QStringLiteral("Profilo scraper"), m_profile);
    // Each caller passes `!library || ...`: a new library starts with the box ticked, and the
    // short circuit keeps the empty optional from being dereferenced.
    const auto box = [&](const char* text, const char* name, bool stored) {
        auto* check = new QCheckBox(QString::fromUtf8(text), this);
        check->setObjectName(QString::fromUtf8(name));
        check->setChecked(stored);
        form->addRow(check);
        return check;
    };
    m_posters =
        box("Scarica poster/copertina", "download_posters_check", !library || library->download_posters);
    m_backdrops =
        box("Scarica backdrop/sfondo", "download_backdrops_check", !library || library->download_backdrops);
    m_seasons = box("Scarica copertine stagioni",
                    "download_season_images_check",
                    !library || library->download_season_images);
    m_episodes = box("Scarica immagini episodi",
                     "download_episode_images_check",
                     !library || library->download_episode_images);
    m_live = box(
        "Live immagini da scraper", "live_scraper_images_check", !library || library->live_scraper_images);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &LibraryDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(pick, &QPushButton::clicked, this, &LibraryDialog::choose_folder);
    // Connected after the stored type was selected, so that selection does not reach the slot. The
    // direct call below then does the first pass, when the profile combo and the check boxes it
    // touches exist.
    connect(m_type, qOverload<int>(&QComboBox::currentIndexChanged), this, &LibraryDialog::on_type_changed);
    on_type_changed();
}

std::string LibraryDialog::current_type() const
{
    return m_type->currentData().toString().toStdString();
}

// Disabling the season and episode boxes does not untick them, so their state returns when the
// type goes back to "series".
void LibraryDialog::on_type_changed()
{
    const bool series = current_type() == "series";
    m_seasons->setEnabled(series);
    m_episodes->setEnabled(series);
    refresh_profile_choices();
}

// Refills the profile combo for the current type and tries to keep a choice. The library's stored
// profile comes first, then the row selected before the refill; with neither, the app default
// stays selected.
void LibraryDialog::refresh_profile_choices()
{
    // Clearing and refilling moves the current index several times; the blocker keeps those
    // intermediate changes from being signalled.
    const QSignalBlocker blocker(m_profile);
    std::optional<std::int64_t> wanted = m_stored_profile;
    // Must be read before clear() empties the combo. The default row holds an invalid QVariant, so
    // it does not count as a choice.
    if (!wanted && m_profile->count() > 0 && m_profile->currentData().isValid())
        wanted = m_profile->currentData().toLongLong();
    const std::string type = current_type();
    m_profile->clear();
    m_profile->addItem(QStringLiteral("Predefinito app"), QVariant());
    for (const auto& profile : m_profiles)
        if (profile_matches_type(profile, type))
            m_profile->addItem(profile_label(profile, type), QVariant::fromValue<qlonglong>(profile.id));
    m_profile->setCurrentIndex(0);
    if (!wanted)
        return;
    const int found = m_profile->findData(QVariant::fromValue<qlonglong>(*wanted));
    if (found >= 0) {
        m_profile->setCurrentIndex(found);
        return;
    }
    // Reached when a profile was wanted but is not offered for this type. Music then tries two
    // named profiles; other types stay on the default row.
    if (type != "music")
        return;
    // The outer loop runs over the names, so the first name wins whatever the order of the
    // profiles. Each must also have passed the type filter: "Predefinito" is found here only if
    // its music provider qualified it.
    for (const char* name : {"Musica - TIDAL + tag locali", "Predefinito"})
        for (const auto& profile : m_profiles)
            if (profile.name == name) {
                const int index = m_profile->findData(QVariant::fromValue<qlonglong>(profile.id));
                if (index >= 0) {
                    m_profile->setCurrentIndex(index);
                    return;
                }
            }
}

void LibraryDialog::choose_folder()
{
    // The picker lives on the stack and exec() runs its own event loop, which lets folder answers
    // arrive while it is open. It starts at the root, not at the folder currently set.
    FolderPickerDialog picker(this, m_folders);
    if (picker.exec() != QDialog::Accepted)
        return;
    take_folder(picker.selected_folder_id(), picker.selected_folder_path());
}

void LibraryDialog::take_folder(const QString& folder_id, const QString& path)
{
    m_folder_id = folder_id;
    m_folder_path = path;
    m_folder_label->setText(path);
    // A name already typed is kept; blanks alone count as no name.
    if (!m_name->text().trimmed().isEmpty() || path.isEmpty())
        return;
    // Takes the text after the last slash: "Media/Film" gives "Film", while "Media/" gives an
    // empty part and falls back to "Libreria".
    QString name = path.section(QLatin1Char('/'), -1).trimmed();
    m_name->setText(name.isEmpty() ? QStringLiteral("Libreria") : name);
}

// The OK button lands here. A blank name shows a warning and returns without calling the base
// class, so the dialog stays open with its input intact.
void LibraryDialog::accept()
{
    if (m_name->text().trimmed().isEmpty()) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("Libreria"),
                            QStringLiteral("Inserisci un nome libreria."));
        return;
    }
    QDialog::accept();
}

sm::LibraryFields LibraryDialog::values() const
{
    sm::LibraryFields out;
    out.name = m_name->text().trimmed().toStdString();
    out.type = current_type();
    out.root_folder_id = m_folder_id.toStdString();
    out.root_path = m_folder_path.toStdString();
    // With the default row selected the id stays unset, which is how "no specific profile" is
    // expressed.
    if (m_profile->currentData().isValid())
        out.scraper_profile_id = m_profile->currentData().toLongLong();
    // The disabled boxes may still be ticked, so both flags are forced to false unless the type is
    // "series". A movie library with "Scarica immagini episodi" ticked yields
    // download_episode_images = false.
    const bool series = out.type == "series";
    out.download_posters = m_posters->isChecked();
    out.download_backdrops = m_backdrops->isChecked();
    out.download_season_images = series && m_seasons->isChecked();
    out.download_episode_images = series && m_episodes->isChecked();
    out.live_scraper_images = m_live->isChecked();
    return out;
}

} // namespace qv::pages::media_library
