/*
 * Builds the backup page of the settings window and carries out what its buttons, its timer and
 * its Google Drive session ask for. Slow work follows one pattern: the values are read from the
 * widgets first, a thread works on its own copies, and a callback then updates the widgets and
 * shows the result. Local rows and Drive rows sit in two separate vectors that one method filters,
 * merges and draws, so either side can be reloaded alone. A new archive goes through retention
 * before it is uploaded, and a Drive restore downloads the file and then joins the local restore
 * path. Job counters go up before a thread starts and down first in its callback. Listing,
 * uploading and downloading need a Drive client that has been created and then authorised.
 */
#include "pages/settings/backup/backup_tab.h"

#include <exception>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "backup/archive/backup_writer.h"
#include "backup/gdrive/drive_backup.h"
#include "backup/inventory.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/time_format.h"
#include "pages/settings/backup/drive_workers.h"
#include "pages/settings/progress_ui.h"
#include "pages/settings/save_thread.h"
#include "pages/settings/settings_format.h"
#include "pages/settings/settings_tab.h"
#include "pages/settings/workers/backup_worker.h"
#include "storage/settings/settings_store.h"
#include "ui/desktop_opener.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"

namespace qv::pages::settings {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto logger()
{
    return log::get("settings.backup");
}

// Two roles keep the row record and the sort number from overwriting each other. The record sits
// in the name cell alone; the sort number sits in the SortItem cells.
constexpr int kRowRole = Qt::UserRole;
constexpr int kSortRole = Qt::UserRole + 1;
// fill_table() stores the row record in this column and selected_row() reads it back from there,
// so both must use the same number.
constexpr int kColumnName = 1;

// The position in this list is what gets saved as BACKUP_WEEKDAY, from 0 for Mon to 6 for Sun.
// Reordering the entries would change the meaning of settings already stored.
const QStringList kWeekdays = {QStringLiteral("Mon"),
                               QStringLiteral("Tue"),
                               QStringLiteral("Wed"),
                               QStringLiteral("Thu"),
                               QStringLiteral("Fri"),
                               QStringLiteral("Sat"),
                               QStringLiteral("Sun")};

/// Orders by a number kept beside the text, so "9.5 MB" comes before "10.2 MB".
class SortItem final : public QTableWidgetItem
{
public:
    // The key is stored as item data instead of a member, so operator< can read it through the
    // base class reference without a cast.
    SortItem(const QString& text, qlonglong key)
        : QTableWidgetItem(text)
    {
        setData(kSortRole, key);
    }

    // Called by the table when it sorts. A cell without a key reads as 0, so a column sorted by
    // number should hold only SortItem cells.
    bool operator<(const QTableWidgetItem& other) const override
    {
        return data(kSortRole).toLongLong() < other.data(kSortRole).toLongLong();
    }
};

// Draws the cloud marker in code, a grey-edged white disc with a letter, as the counterpart of the
// style's hard disk icon used for local rows.
QIcon drive_badge()
{
    constexpr int side = 18;
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x9e, 0x9e, 0x9e), 1));
    painter.setBrush(Qt::white);
    // A one-pixel pen is centred on the outline, so the circle is inset by half a pixel: it runs
    // from 0.5 to 17.5 in the 18-pixel square and the stroke isn't cut at the edges.
    painter.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
    QFont font = painter.font();
    font.setBold(true);
    // With a side of 18 the product is 9.9, cut to 9, which is above the floor of 8. The floor
    // matters only if the side is made smaller.
    font.setPointSize(std::max(8, static_cast<int>(side * 0.55)));
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("G"));
    return QIcon(pixmap);
}

// Flattens a row into plain variants so that a table cell can carry it. The keys must stay the
// same as those in record_row(), which undoes this; a key changed on one side only would come back
// as an empty or zero field without an error.
QVariantMap row_record(const backup::BackupRow& row)
{
    return {{QStringLiteral("source"), QString::fromStdString(row.source)},
            {QStringLiteral("name"), QString::fromStdString(row.name)},
            {QStringLiteral("id"), QString::fromStdString(row.id)},
            {QStringLiteral("size"), static_cast<qlonglong>(row.size)},
            {QStringLiteral("ts"), static_cast<qlonglong>(row.ts)},
            {QStringLiteral("date_str"), QString::fromStdString(row.date_str)},
            {QStringLiteral("enc"), row.enc}};
}

// Rebuilds the row from the map stored in the name cell. A missing key gives an empty string, 0 or
// false, because an invalid QVariant converts to those.
backup::BackupRow record_row(const QVariantMap& map)
{
    backup::BackupRow row;
    row.source = map.value(QStringLiteral("source")).toString().toStdString();
    row.name = map.value(QStringLiteral("name")).toString().toStdString();
    row.id = map.value(QStringLiteral("id")).toString().toStdString();
    row.size = map.value(QStringLiteral("size")).toLongLong();
    row.ts = map.value(QStringLiteral("ts")).toLongLong();
    row.date_str = map.value(QStringLiteral("date_str")).toString().toStdString();
    row.enc = map.value(QStringLiteral("enc")).toBool();
    return row;
}

// Returns an empty string both when the key is absent and when its value isn't a string, so
// callers need a single isEmpty() test and a badly typed setting doesn't throw.
QString text_setting(const json& config, const char* key)
{
    const auto value = config.find(key);
    return value != config.end() && value->is_string() ? QString::fromStdString(value->get<std::string>())
                                                       : QString();
}

// Only a JSON true counts as on. A missing key, the number 1 or the text "true" all read as off.
bool flag_setting(const json& config, const char* key)
{
    const auto value = config.find(key);
    return value != config.end() && value->is_boolean() && value->get<bool>();
}

// Accepts a JSON integer or text holding one, so both 7 and " 7 " give 7. Text such as "7x", a
// fractional number or another type gives the fallback. The range isn't checked here; the callers
// limit the result themselves.
int int_setting(const json& config, const char* key, int fallback)
{
    const auto value = config.find(key);
    if (value == config.end())
        return fallback;
    if (value->is_number_integer())
        return value->get<int>();
    if (value->is_string()) {
        bool ok = false;
        // The trim comes first and the flag decides: toInt() returns 0 on failure, which couldn't
        // be told from a real 0 without it.
        const int parsed = QString::fromStdString(value->get<std::string>()).trimmed().toInt(&ok);
        return ok ? parsed : fallback;
    }
    return fallback;
}

// Used for the creation stamp found in an archive. Text without the expected length and dash is
// returned unchanged, so an unusual stamp is still shown. The digits themselves aren't checked.
QString readable_stamp(const std::string& compact)
{
    // YYYYmmdd-HHMMSS as "YYYY-mm-dd HH:MM:SS".
    if (compact.size() != 15 || compact[8] != '-')
        return QString::fromStdString(compact);
    // For "20240131-081530" the pieces start at 0, 4, 6, 9, 11 and 13, skipping the dash at 8, and
    // give "2024-01-31 08:15:30".
    const QString s = QString::fromStdString(compact);
    return s.mid(0, 4) + '-' + s.mid(4, 2) + '-' + s.mid(6, 2) + ' ' + s.mid(9, 2) + ':' + s.mid(11, 2) +
           ':' + s.mid(13, 2);
}

} // namespace

// Creates all widgets and connections first, and only then loads the settings into them. The
// category summary reads the encryption box and its own label, so no box may be toggled before
// both exist. The page is used by the callbacks for the whole life of the tab and must outlive it.
BackupTab::BackupTab(SettingsTab& page, BackupTabServices services)
    : m_page(page)
    , m_services(std::move(services))
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    // 1. The settings.
    auto* settings_box = new QGroupBox(QStringLiteral("Impostazioni Backup"), this);
    settings_box->setObjectName(QStringLiteral("sectionCard"));
    auto* form = new QFormLayout(settings_box);
    edit_backup_dir = new QLineEdit(settings_box);
    edit_backup_dir->setObjectName(QStringLiteral("edit_backup_dir"));
    form->addRow(QStringLiteral("Cartella backup"), edit_backup_dir);
    chk_encrypt = new QCheckBox(QStringLiteral("Cifra backup (.enc)"), settings_box);
    chk_auto = new QCheckBox(QStringLiteral("Backup automatico"), settings_box);
    chk_drive = new QCheckBox(QStringLiteral("Carica anche su Google Drive (se connesso)"), settings_box);
    form->addRow(chk_encrypt);
    form->addRow(chk_auto);
    form->addRow(chk_drive);
    cmb_freq = new QComboBox(settings_box);
    // The order counts: index 1 means weekly both when the settings are loaded and when they are
    // saved.
    cmb_freq->addItems({QStringLiteral("daily"), QStringLiteral("weekly")});
    form->addRow(QStringLiteral("Frequenza"), cmb_freq);
    time_edit = new QTimeEdit(settings_box);
    time_edit->setDisplayFormat(QStringLiteral("HH:mm"));
    form->addRow(QStringLiteral("Orario"), time_edit);
    cmb_weekday = new QComboBox(settings_box);
    cmb_weekday->addItems(kWeekdays);
    form->addRow(QStringLiteral("Giorno (weekly)"), cmb_weekday);
    spin_retention = new QSpinBox(settings_box);
    // The same limits are applied to the stored number in fill_controls(); change them together.
    spin_retention->setRange(1, 365);
    form->addRow(QStringLiteral("Retention (n. file)"), spin_retention);
    layout->addWidget(settings_box);

    // 2. The categories.
    auto* categories_box = new QGroupBox(QStringLiteral("Cosa includere nel backup"), this);
    categories_box->setObjectName(QStringLiteral("sectionCard"));
    auto* categories_layout = new QVBoxLayout(categories_box);
    auto* grid = new QGridLayout();
    int index = 0;
    for (const backup::BackupCategory& category : backup::BACKUP_CATEGORIES()) {
        // Label, description and id are passed with their lengths, so no terminating zero is
        // relied on.
        auto* check =
            new QCheckBox(QString::fromUtf8(category.label.data(), static_cast<int>(category.label.size())),
                          categories_box);
        QString tip =
            QString::fromUtf8(category.description.data(), static_cast<int>(category.description.size()));
        if (category.sensitive)
            tip += QStringLiteral("\nContiene dati sensibili: usa la cifratura se il file esce dal PC.");
        if (category.heavy)
            tip += QStringLiteral("\nPuo' produrre backup molto grandi.");
        check->setToolTip(tip);
        // The id becomes part of the object name, which lets a single category box be found with
        // findChild().
        check->setObjectName(QStringLiteral("chk_category_") +
                             QString::fromUtf8(category.id.data(), static_cast<int>(category.id.size())));
        // Three boxes to a row: index 4 goes to row 1, column 1.
        grid->addWidget(check, index / 3, index % 3);
        ++index;
        // The vector keeps the order of the category table, and selected_categories() returns its
        // ids in that order.
        category_checks.emplace_back(std::string(category.id), check);
        connect(check, &QCheckBox::toggled, this, [this] { refresh_category_summary(); });
    }
    categories_layout->addLayout(grid);
    auto* summary_row = new QHBoxLayout();
    lbl_category_summary = new QLabel(categories_box);
    lbl_category_summary->setObjectName(QStringLiteral("hintText"));
    lbl_category_summary->setWordWrap(true);
    summary_row->addWidget(lbl_category_summary, 1);
    btn_essential = new QPushButton(QStringLiteral("Essenziale"), categories_box);
    btn_all = new QPushButton(QStringLiteral("Tutto"), categories_box);
    summary_row->addWidget(btn_essential);
    summary_row->addWidget(btn_all);
    categories_layout->addLayout(summary_row);
    layout->addWidget(categories_box);
    // Encryption changes the summary too, because the warning about excluded credentials depends
    // on it.
    connect(chk_encrypt, &QCheckBox::toggled, this, [this] { refresh_category_summary(); });
    connect(btn_essential, &QPushButton::clicked, this, [this] {
        // Goes through the shared setter, which unticks everything outside the preset as well as
        // ticking what is in it.
        set_selected_categories(backup::DEFAULT_CATEGORY_IDS());
    });
    connect(btn_all, &QPushButton::clicked, this, [this] {
        std::vector<std::string> all;
        for (const auto& [id, check] : category_checks)
            all.push_back(id);
        set_selected_categories(all);
    });

    // 3. The filter and the count.
    auto* filter_row = new QHBoxLayout();
    filter_row->addWidget(new QLabel(QStringLiteral("Cerca:"), this));
    edit_filter = new QLineEdit(this);
    edit_filter->setObjectName(QStringLiteral("edit_backup_filter"));
    edit_filter->setPlaceholderText(QStringLiteral("parte del nome…"));
    filter_row->addWidget(edit_filter, 1);
    lbl_count = new QLabel(this);
    lbl_count->setObjectName(QStringLiteral("lbl_backup_count"));
    filter_row->addWidget(lbl_count);
    layout->addLayout(filter_row);
    // Typing only redraws from the rows already held in memory. The folder and Drive aren't read
    // again for each character.
    connect(edit_filter, &QLineEdit::textChanged, this, [this] { fill_table(); });

    // 4. The list.
    table = new QTableWidget(0, 5, this);
    table->setObjectName(QStringLiteral("tbl_backups"));
    table->setHorizontalHeaderLabels({QString(),
                                      QStringLiteral("Nome"),
                                      QStringLiteral("Origine"),
                                      QStringLiteral("Dimensione"),
                                      QStringLiteral("Data")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    table->setSortingEnabled(true);
    ui::configure_responsive_table(table);
    layout->addWidget(table, 1);
    // The clicked cell isn't needed: the double click has already made its row the current one,
    // and that is what restore_selected() looks at.
    connect(table, &QTableWidget::cellDoubleClicked, this, [this](int, int) { restore_selected(); });

    // 5. The buttons.
    btn_create = new QPushButton(QStringLiteral("Crea backup"), this);
    btn_restore = new QPushButton(QStringLiteral("Ripristina selezionato"), this);
    btn_delete = new QPushButton(QStringLiteral("Elimina"), this);
    btn_from_file = new QPushButton(QStringLiteral("Da file..."), this);
    btn_folder = new QPushButton(QStringLiteral("Cartella"), this);
    btn_create->setObjectName(QStringLiteral("btn_backup_create"));
    btn_restore->setObjectName(QStringLiteral("btn_backup_restore"));
    btn_delete->setObjectName(QStringLiteral("btn_backup_delete"));
    btn_from_file->setObjectName(QStringLiteral("btn_backup_from_file"));
    btn_folder->setObjectName(QStringLiteral("btn_backup_folder"));
    btn_create->setProperty("qv_role", QStringLiteral("success"));
    btn_delete->setProperty("qv_role", QStringLiteral("danger"));
    btn_from_file->setToolTip(QStringLiteral("Ripristina un backup scegliendo manualmente un file"));
    btn_folder->setToolTip(QStringLiteral("Apri la cartella locale dei backup"));
    btn_upload = new QPushButton(QStringLiteral("Invia al cloud"), this);
    btn_drive = new QPushButton(QStringLiteral("Google Drive"), this);
    btn_upload->setObjectName(QStringLiteral("btn_backup_upload"));
    btn_drive->setObjectName(QStringLiteral("btn_backup_drive"));
    btn_upload->setToolTip(QStringLiteral("Invia il backup locale selezionato su Google Drive"));
    btn_drive->setToolTip(QStringLiteral("Connetti Google Drive"));
    // The last argument asks for four buttons in a row, so the seven buttons take two rows.
    layout->addLayout(action_grid(
        {btn_create, btn_restore, btn_delete, btn_from_file, btn_upload, btn_drive, btn_folder}, 4));
    connect(btn_upload, &QPushButton::clicked, this, &BackupTab::upload_selected);
    connect(btn_drive, &QPushButton::clicked, this, &BackupTab::connect_drive);
    connect(btn_create, &QPushButton::clicked, this, &BackupTab::create_backup);
    connect(btn_restore, &QPushButton::clicked, this, &BackupTab::restore_selected);
    connect(btn_delete, &QPushButton::clicked, this, &BackupTab::delete_selected);
    connect(btn_from_file, &QPushButton::clicked, this, &BackupTab::restore_from_file);
    connect(btn_folder, &QPushButton::clicked, this, &BackupTab::open_backup_folder);

    // 6. The status, 7. the save.
    lbl_status = new QLabel(QStringLiteral("Google Drive: non connesso"), this);
    lbl_status->setObjectName(QStringLiteral("lbl_backup_status"));
    layout->addWidget(lbl_status);
    auto* save_row = new QHBoxLayout();
    save_row->addStretch(1);
    btn_save = new QPushButton(QStringLiteral("Salva impostazioni"), this);
    btn_save->setObjectName(QStringLiteral("btn_backup_save"));
    btn_save->setProperty("qv_role", QStringLiteral("success"));
    save_row->addWidget(btn_save);
    layout->addLayout(save_row);
    connect(btn_save, &QPushButton::clicked, this, &BackupTab::save_backup_settings);

    // Fills the widgets from the page's copy of the settings, whereas the scheduler call after it
    // asks current_config(), which prefers the stored settings.
    fill_controls(m_page.config());
    ensure_scheduler_running();
    // The page holds this tab only once its factory returned: the folder field is read from then on.
    m_pending_refresh = true;
    // Until the event loop runs this, no job is counted, and the flag is what makes busy() report
    // the coming refresh. It is cleared before the call because the job's callback would otherwise
    // take it for a further request and list the folder a second time.
    QTimer::singleShot(0, this, [this] {
        m_pending_refresh = false;
        refresh_backup_list_unified();
    });
    // Silent, so that a missing Drive client shows up in the status label and not as a message box
    // while the page is being built.
    drive_init_from_config(true);
}

// The timer is a child object and is still alive at this point, since Qt deletes children later,
// in the base class destructor.
BackupTab::~BackupTab()
{
    page_closing();
}

// Only stops new scheduled runs; it doesn't wait for threads. It may be called more than once, for
// instance by the page and then by the destructor, because stopping a stopped timer does nothing.
void BackupTab::page_closing()
{
    if (m_scheduler != nullptr)
        m_scheduler->stop();
}

// Loads the controls from a config that may be incomplete or edited by hand. Each value has a
// fallback, so the widgets end up in a valid state whatever the config holds.
void BackupTab::fill_controls(const json& config)
{
    QString folder = text_setting(config, "BACKUP_DIR");
    edit_backup_dir->setText(folder);
    chk_encrypt->setChecked(flag_setting(config, "BACKUP_ENCRYPT"));
    chk_auto->setChecked(flag_setting(config, "BACKUP_ENABLED"));
    chk_drive->setChecked(flag_setting(config, "DRIVE_BACKUP_ENABLED"));
    // Case and outer spaces don't matter, so " Weekly " selects index 1. An absent or unknown word
    // falls back to daily.
    cmb_freq->setCurrentIndex(
        text_setting(config, "BACKUP_FREQ").trimmed().toLower() == QStringLiteral("weekly") ? 1 : 0);
    // An empty or malformed time, such as "25:00", gives an invalid QTime, and 03:00 is shown in
    // its place.
    QTime at = QTime::fromString(text_setting(config, "BACKUP_TIME").trimmed(), QStringLiteral("HH:mm"));
    time_edit->setTime(at.isValid() ? at : QTime(3, 0));
    // A number outside 0 to 6 becomes Monday instead of leaving the combo box with nothing
    // selected.
    const int weekday = int_setting(config, "BACKUP_WEEKDAY", 0);
    cmb_weekday->setCurrentIndex(weekday >= 0 && weekday <= 6 ? weekday : 0);
    // A missing number becomes 1, a stored 0 also becomes 1, and 1000 becomes 365.
    spin_retention->setValue(std::clamp(int_setting(config, "BACKUP_RETENTION", 1), 1, 365));
    // Entries that aren't strings are skipped, and a missing list is treated like an empty one.
    // What an empty list turns into is left to normalize_category_ids().
    std::vector<std::string> stored;
    if (const auto list = config.find("BACKUP_SELECTED_CATEGORIES"); list != config.end() && list->is_array())
        for (const auto& id : *list)
            if (id.is_string())
                stored.push_back(id.get<std::string>());
    set_selected_categories(backup::normalize_category_ids(stored));
}

// More than a getter: with nothing ticked it ticks the essential preset and returns that. Saving
// and creating a backup therefore never work with an empty choice, and the person sees on screen
// what was used instead.
std::vector<std::string> BackupTab::selected_categories()
{
    std::vector<std::string> ids;
    for (const auto& [id, check] : category_checks)
        if (check->isChecked())
            ids.push_back(id);
    if (ids.empty()) {
        ids = backup::DEFAULT_CATEGORY_IDS();
        // Shows the substitution in the boxes, so the screen and the returned ids agree.
        set_selected_categories(ids);
    }
    return ids;
}

// Makes the boxes match the given ids exactly. Ids are normalised first, so callers may pass
// stored or hand-edited lists.
void BackupTab::set_selected_categories(const std::vector<std::string>& ids)
{
    const std::vector<std::string> normal = backup::normalize_category_ids(ids);
    for (const auto& [id, check] : category_checks) {
        // Each box would otherwise redraw the summary as it changes, showing half-applied states.
        // The blocker is released at the end of each pass, and the summary is written once after
        // the loop.
        const QSignalBlocker block(check);
        check->setChecked(std::find(normal.begin(), normal.end(), id) != normal.end());
    }
    refresh_category_summary();
}

// Builds the hint line from the boxes as they stand, without changing them. It mentions the preset
// for an empty selection but leaves ticking it to selected_categories(). With three boxes ticked,
// one of them sensitive and none heavy, and encryption off, the text is the count 3, the
// credentials note and the exclusion warning.
QString BackupTab::category_summary() const
{
    int count = 0;
    bool sensitive = false;
    bool heavy = false;
    for (const auto& [id, check] : category_checks) {
        if (!check->isChecked())
            continue;
        ++count;
        // An id unknown to the category table still counts towards the number but adds no note.
        if (const backup::BackupCategory* category = backup::find_category(id)) {
            sensitive = sensitive || category->sensitive;
            heavy = heavy || category->heavy;
        }
    }
    if (count == 0)
        return QStringLiteral("Nessuna categoria selezionata: usero' il preset essenziale.");
    QString text = QString::number(count) + QStringLiteral(" categorie selezionate");
    if (sensitive)
        text += QStringLiteral(" - contiene credenziali/sessioni");
    if (heavy)
        text += QStringLiteral(" - include dati pesanti");
    // A plain archive leaves the sensitive categories out: the summary says so before the person relies on
    // it.
    if (sensitive && !chk_encrypt->isChecked())
        text += QStringLiteral(" - senza cifratura credenziali e sessioni saranno escluse");
    return text;
}

void BackupTab::refresh_category_summary()
{
    lbl_category_summary->setText(category_summary());
}

// Prefers the stored settings, which may have been changed since the page took its copy. If the
// store throws, the page's copy is used, so callers get a config and don't need their own error
// handling.
json BackupTab::current_config() const
{
    try {
        return storage::settings::get_config();
    } catch (const std::exception&) {
        return m_page.config();
    }
}

// A key typed in the security tab wins over the stored one, even if it hasn't been saved yet. The
// field is found by its object name, so renaming it there would make this fall back to the stored
// key without any notice. An empty result means that no key is set.
std::string BackupTab::encryption_key(const json& config) const
{
    // The tab may not exist, and then only the stored key is considered.
    if (QWidget* security = m_page.tab_page(SettingsSlot::security))
        if (const auto* field = security->findChild<QLineEdit*>(QStringLiteral("edit_key")))
            if (const QString typed = field->text().trimmed(); !typed.isEmpty())
                return typed.toStdString();
    return text_setting(config, "ENCRYPTION_KEY_ENC").trimmed().toStdString();
}

// At least 1, so retention is never asked to keep zero files.
int BackupTab::retention_keep() const
{
    return spin_retention != nullptr ? std::max(1, spin_retention->value()) : 1;
}

// Covers the list, save and inspection jobs, and a refresh that is waiting. Drive jobs have their
// own counter and the running archive has its own flag; neither is included here.
bool BackupTab::busy() const
{
    return m_jobs > 0 || m_pending_refresh;
}

// ---- the list

void BackupTab::refresh_backup_list_unified()
{
    // Has neither a file to remove nor a number to keep, which marks it as a plain refresh that
    // run_folder_job() may postpone.
    run_folder_job(FolderJob{m_page.backup_dir(), std::nullopt, std::nullopt, {}});
}

// One thread removes a file, applies retention and then lists the folder, each of the first two
// only if asked. The order matters: the list is read last, so the table shows the folder as it is
// after the changes. The optional function runs once the table has been redrawn.
void BackupTab::run_folder_job(FolderJob job, std::function<void(const FolderOutcome&)> then)
{
    if (m_folder_job.running()) {
        // One folder job at a time; a plain refresh asked meanwhile runs after it.
        if (!job.remove && !job.keep) {
            // The request is kept as a flag and not as a queue, so five refreshes asked while one
            // job runs lead to a single extra listing.
            m_pending_refresh = true;
            return;
        }
        // A deletion or a retention pass can't be folded into a later refresh, so it doesn't wait
        // its turn: the running job is told to stop, with a limit of 30 seconds.
        m_folder_job.stop(std::chrono::seconds(30));
    }
    ++m_jobs;
    run_save_thread(
        m_folder_job,
        this,
        QStringLiteral("settings-backup-folder"),
        [job = std::move(job)] {
            // The thread works on the job it was given and on this local result, and touches no
            // member or widget. Everything for the screen travels back in the outcome.
            FolderOutcome outcome;
            try {
                if (job.remove) {
                    std::error_code ec;
                    // The error_code overload doesn't throw, so an absent file becomes an answer
                    // of its own. A directory isn't a regular file and is reported as missing too,
                    // so it is never removed here.
                    if (!fs::is_regular_file(*job.remove, ec)) {
                        outcome.missing = true;
                    } else if (fs::remove(*job.remove, ec)) {
                        outcome.removed = true;
                    } else {
                        outcome.error = ec.message();
                    }
                }
                if (job.keep) {
                    // The kept path is the archive just written, passed on by on_backup_done().
                    const backup::RetentionOutcome kept =
                        backup::apply_retention(job.folder, *job.keep, job.keep_always);
                    // Retention results go only to the debug log. A file that couldn't be pruned
                    // doesn't turn a finished backup into a failure.
                    for (const auto& path : kept.removed)
                        logger()->debug("[BACKUP] retention rimossa: {}", path.string());
                    for (const auto& error : kept.errors)
                        logger()->debug("[BACKUP] retention skip {}", error);
                }
                outcome.rows = backup::local_backup_rows(job.folder);
            } catch (const std::exception& e) {
                logger()->debug("[BACKUP] retention errore: {}", e.what());
                // The exception is reported as a failed deletion only if the deletion had no
                // result yet. If the file was removed and the listing then threw, removed stays
                // true and the person is told, correctly, that the file is gone.
                if (outcome.error.empty() && job.remove && !outcome.removed && !outcome.missing)
                    outcome.error = e.what();
            }
            return outcome;
        },
        [this, then = std::move(then)](const FolderOutcome& outcome) {
            // Counted down before anything else, so that busy() is already right when the table is
            // redrawn and the follow-up function runs.
            --m_jobs;
            m_local_rows = outcome.rows;
            fill_table();
            // Runs after the redraw, so a message box opened here appears over a list that is
            // already up to date.
            if (then)
                then(outcome);
            if (m_pending_refresh) {
                m_pending_refresh = false;
                // Started from the event loop, so the next job doesn't begin inside the callback
                // of the present one.
                QTimer::singleShot(0, this, [this] { refresh_backup_list_unified(); });
            }
        });
}

// Rebuilds the whole table from the two row vectors and the filter text. It reads no files and no
// network, so it may be called after any change to either side.
void BackupTab::fill_table()
{
    const std::string filter = edit_filter->text().toStdString();
    std::vector<backup::BackupRow> rows = backup::filter_rows(m_local_rows, filter);
    // Taken before the Drive rows are appended; the label gets the Drive count by subtraction.
    // With 3 local rows out of 5 in all, that count is 2.
    const std::size_t local_count = rows.size();
    for (backup::BackupRow& row : backup::filter_rows(m_drive_rows, filter))
        rows.push_back(std::move(row));
    // Sorting must be off while the cells are filled. With it on, setting a cell in the sorted
    // column could move the row at once, and the next cells would land in a different backup's
    // row.
    table->setSortingEnabled(false);
    table->clearContents();
    table->setRowCount(static_cast<int>(rows.size()));
    const QIcon disk = style()->standardIcon(QStyle::SP_DriveHDIcon);
    const QIcon drive = drive_badge();
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const backup::BackupRow& row = rows[static_cast<std::size_t>(r)];
        const bool local = row.source == "local";
        // The icon cell has no text, so the number does the ordering: sorting this column groups
        // local rows, 0, apart from Drive rows, 1.
        auto* icon = new SortItem(QString(), local ? 0 : 1);
        icon->setIcon(local ? disk : drive);
        table->setItem(r, 0, icon);
        // A plain item, because names sort well as text. It also carries the complete record,
        // which keeps row and data together however the table is sorted.
        auto* name = new QTableWidgetItem(QString::fromStdString(row.name));
        name->setData(kRowRole, row_record(row));
        table->setItem(r, kColumnName, name);
        auto* origin =
            new SortItem(local ? QStringLiteral("Locale") : QStringLiteral("Drive"), local ? 0 : 1);
        origin->setTextAlignment(Qt::AlignCenter);
        table->setItem(r, 2, origin);
        // Shows a rounded, readable size but sorts by the exact number of bytes.
        auto* size = new SortItem(QString::fromStdString(backup::format_size(static_cast<double>(row.size))),
                                  row.size);
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(r, 3, size);
        // Sorts by the timestamp, so local and Drive dates order correctly even if their text is
        // written differently.
        auto* date = new SortItem(QString::fromStdString(row.date_str), row.ts);
        date->setTextAlignment(Qt::AlignCenter);
        table->setItem(r, 4, date);
    }
    table->setSortingEnabled(true);
    // Each refill puts the newest backup first, which also replaces a sort column the person had
    // chosen before.
    table->sortItems(4, Qt::DescendingOrder);
    // The Drive state is passed along with the two counts, so the label can take it into account.
    lbl_count->setText(QString::fromStdString(
        backup::backup_count_label(local_count, rows.size() - local_count, drive_authorized())));
}

// Reads the record from the name cell and not from the row vectors, whose order no longer matches
// the table after sorting and filtering. The result is a copy and stays valid when the table is
// refilled. Without a current row it is empty.
std::optional<backup::BackupRow> BackupTab::selected_row() const
{
    const int row = table->currentRow();
    if (row < 0)
        return std::nullopt;
    const QTableWidgetItem* name = table->item(row, kColumnName);
    if (name == nullptr)
        return std::nullopt;
    return record_row(name->data(kRowRole).toMap());
}

// ---- saving

void BackupTab::save_backup_settings()
{
    // A second press while a save is running is ignored. The widgets are read here, before the
    // thread starts, so later edits don't get into this save.
    if (m_save.running())
        return;
    const fs::path root = m_page.root_dir();
    const QString typed = edit_backup_dir->text().trimmed();
    // An empty field stands for the "backups" folder under the data root, and that full path is
    // what gets saved.
    const fs::path folder = typed.isEmpty() ? root / "backups" : fs::path(typed.toStdString());
    // Starts from the stored settings and overwrites only the keys set below, so values belonging
    // to other tabs are kept.
    json config = current_config();
    config["ROOT_DIR"] = root.string();
    config["BACKUP_DIR"] = folder.string();
    config["BACKUP_ENCRYPT"] = chk_encrypt->isChecked();
    config["BACKUP_ENABLED"] = chk_auto->isChecked();
    config["BACKUP_FREQ"] = cmb_freq->currentIndex() == 1 ? "weekly" : "daily";
    // The same format that fill_controls() parses; changing one alone would turn each saved time
    // into 03:00 on the next load.
    config["BACKUP_TIME"] = time_edit->time().toString(QStringLiteral("HH:mm")).toStdString();
    config["BACKUP_WEEKDAY"] = cmb_weekday->currentIndex();
    config["BACKUP_RETENTION"] = spin_retention->value();
    // With nothing ticked this ticks the essential preset and saves it.
    config["BACKUP_SELECTED_CATEGORIES"] = selected_categories();
    config["DRIVE_BACKUP_ENABLED"] = chk_drive->isChecked();
    // These Drive values have no field on this tab. They are trimmed and given a string value, so
    // a key that was missing or of another type is stored as text from now on.
    const QString drive_folder = text_setting(config, "DRIVE_BACKUP_FOLDER_NAME").trimmed();
    config["DRIVE_BACKUP_FOLDER_NAME"] =
        drive_folder.isEmpty() ? std::string("Quiverly_backup") : drive_folder.toStdString();
    config["DRIVE_TOKEN_PATH"] = text_setting(config, "DRIVE_TOKEN_PATH").trimmed().toStdString();
    config["DRIVE_CLIENT_SECRET_PATH"] =
        text_setting(config, "DRIVE_CLIENT_SECRET_PATH").trimmed().toStdString();

    // Carries the result back from the thread. A folder error means that the settings weren't
    // written at all, so it is checked before the saved flag.
    struct Saved
    {
        std::string folder_error;
        bool saved = false;
        json config;
    };

    // Disabled for the length of the job; the callback enables it again before it looks at the
    // result, so failures release it too.
    btn_save->setEnabled(false);
    ++m_jobs;
    run_save_thread(
        m_save,
        this,
        QStringLiteral("settings-backup-save"),
        [folder, config = std::move(config)]() mutable {
            Saved out;
            std::error_code ec;
            // The folder comes before the settings, so the stored config never names a folder that
            // couldn't be created. A folder that already exists isn't an error.
            fs::create_directories(folder, ec);
            if (ec) {
                out.folder_error = ec.message();
                return out;
            }
            try {
                out.saved = storage::settings::save_config(config).ok();
            } catch (const std::exception&) {
                out.saved = false;
            }
            // Handed back as it stands after the save, so the page adopts the same object that was
            // passed to the store.
            out.config = std::move(config);
            return out;
        },
        [this](const Saved& out) {
            --m_jobs;
            btn_save->setEnabled(true);
            if (!out.folder_error.empty()) {
                m_page.prompter().show_box(ui::BoxKind::critical,
                                           this,
                                           QStringLiteral("Errore"),
                                           QStringLiteral("Impossibile creare la cartella backup:\n") +
                                               QString::fromStdString(out.folder_error));
                return;
            }
            if (!out.saved) {
                m_page.prompter().show_box(ui::BoxKind::critical,
                                           this,
                                           QStringLiteral("Errore"),
                                           QStringLiteral("Salvataggio config fallito."));
                return;
            }
            // The page's copy changes only after a successful write; on either failure above it
            // keeps the old values.
            m_page.set_config(out.config);
            m_page.prompter().show_box(ui::BoxKind::information,
                                       this,
                                       QStringLiteral("OK"),
                                       QStringLiteral("Impostazioni salvate."));
            // Comes after the save because it reads the stored setting: this is where the
            // automatic backup is turned on or off without a restart.
            ensure_scheduler_running();
            // The folder may have changed, so the list is read again.
            refresh_backup_list_unified();
        });
}

// ---- the schedule

void BackupTab::ensure_scheduler_running()
{
    // Brings the timer in line with the stored setting and may be called at any time: an enabled
    // schedule with a timer and a disabled one without a timer are left alone. The interval is set
    // when the timer is made, not on later calls.
    const bool enabled = flag_setting(current_config(), "BACKUP_ENABLED");
    if (enabled && m_scheduler == nullptr) {
        m_scheduler = new QTimer(this);
        m_scheduler->setInterval(m_services.scheduler_period_ms);
        connect(m_scheduler, &QTimer::timeout, this, &BackupTab::scheduler_tick);
        m_scheduler->start();
        logger()->debug("[SCHED] timer start 30s");
    } else if (!enabled && m_scheduler != nullptr) {
        m_scheduler->stop();
        // The object goes when the event loop gets to it, but the pointer is cleared now, so
        // enabling the schedule again makes a fresh timer.
        m_scheduler->deleteLater();
        m_scheduler = nullptr;
        logger()->debug("[SCHED] timer stop");
    }
}

// Runs on each timer period and leaves the decision to schedule_tick(), which gets the settings,
// the time, the last key and whether a backup is running. Exceptions are caught because one must
// not escape from a slot into Qt's event loop.
void BackupTab::scheduler_tick()
{
    try {
        // A clock handed in with the services replaces the system clock, which lets the schedule
        // be run at a chosen time.
        const Clock& clock = m_services.clock != nullptr ? *m_services.clock : system_clock();
        const auto tick = backup::schedule_tick(
            current_config(), clock.system_now(), m_last_schedule_key, m_backup_running);
        if (!tick)
            return;
        // Stored before the backup starts and also when the tick says not to run, so the next tick
        // is compared with the latest key.
        m_last_schedule_key = tick->key;
        if (tick->run)
            create_backup();
    } catch (const std::exception& e) {
        logger()->debug("[SCHED][ERR] {}", e.what());
    }
}

// ---- creating

void BackupTab::create_backup()
{
    // Shared by the button and the schedule, and this flag keeps the two from running at once.
    // Folder, categories and encryption come from the page as it stands now, so a scheduled run
    // also follows boxes that were changed but not saved.
    if (m_backup_running)
        return;
    const json config = current_config();
    const fs::path root = m_page.root_dir();
    const fs::path folder = m_page.backup_dir();
    const std::vector<std::string> selection = selected_categories();
    const Clock& clock = m_services.clock != nullptr ? *m_services.clock : system_clock();
    // Taken once and used for both the file name and the manifest, so the two can't differ by a
    // second.
    const std::string stamp = file_stamp(clock.system_now());
    const bool encrypt = chk_encrypt->isChecked();
    const std::string key = encryption_key(config);
    // Checked before the worker exists, so a missing key leaves no state to undo. The backup is
    // refused and not written unencrypted.
    if (encrypt && key.empty()) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Backup"),
                                   QStringLiteral("Cifratura abilitata ma ENCRYPTION_KEY_ENC è vuota."));
        return;
    }
    const std::optional<fs::path>& app_root = m_services.app_root;
    // The ordered type writes the keys in the order given here instead of sorting them by name.
    nlohmann::ordered_json manifest{{"created_at_compact", stamp},
                                    {"mode", m_services.is_frozen ? "frozen" : "dev"},
                                    {"root_dir", root.string()},
                                    {"app_root", app_root ? app_root->string() : std::string()},
                                    {"frozen", m_services.is_frozen},
                                    {"selected_categories", selection}};
    // Tells the worker what to look for; the search itself is left to the worker, so the page
    // doesn't wait for it.
    backup::DiscoveryArgs discovery{root, app_root, config, selection};
    auto* worker = new BackupWorker(nullptr,
                                    folder / ("quiverly-backup-" + stamp + ".zip"),
                                    {},
                                    std::move(manifest),
                                    encrypt,
                                    key,
                                    std::move(discovery));
    m_worker = worker;
    // Set before the start, so neither a timer tick nor a second press can begin another archive.
    // on_backup_done() clears it for each final status.
    m_backup_running = true;
    btn_create->setEnabled(false);
    ProgressUI& progress = m_page.progress_ui();
    // The total is given as 0 because no count is known yet; the worker's progress signals bring
    // the real one.
    progress.show(QStringLiteral("Backup"), QStringLiteral("Analisi dati da includere nel backup…"), 0, true);
    if (QProgressDialog* dialog = progress.dlg()) {
        // The dialog may still be connected to the worker of an earlier run. Removing all
        // receivers first makes one press of cancel ask only the present worker to stop, and only
        // once.
        QObject::disconnect(dialog, &QProgressDialog::canceled, nullptr, nullptr);
        // The dialog can outlive the worker. The guarded pointer turns null when the worker is
        // deleted, so a late press does nothing.
        QPointer<BackupWorker> guarded(worker);
        connect(dialog, &QProgressDialog::canceled, this, [guarded] {
            if (guarded)
                guarded->request_cancel();
        });
    }
    connect(worker, &BackupWorker::progress, this, [this](int done, int total, const QString& label, double) {
        on_backup_progress(done, total, label);
    });
    connect(worker,
            &BackupWorker::done,
            this,
            [this](const QString& status, const QString& archive, const QString& extra) {
                on_backup_done(status, archive, extra);
            });
    // The page is given the worker before it starts, so it knows about the job from the first
    // moment.
    m_page.set_backup_worker(worker);
    worker->start();
}

// Each progress signal updates the dialog, and also serves as a second way to notice a
// cancellation: if the dialog reports it, the request is passed on and the display is left alone.
void BackupTab::on_backup_progress(int done, int total, const QString& label)
{
    ProgressUI& progress = m_page.progress_ui();
    if (progress.is_canceled()) {
        if (m_worker)
            m_worker->request_cancel();
        return;
    }
    QProgressDialog* dialog = progress.dlg();
    // A dialog that is gone or hidden is opened again with the current label and total. The number
    // done isn't shown until the next signal.
    if (dialog == nullptr || !dialog->isVisible()) {
        progress.show(QStringLiteral("Backup"), label, total, true);
        return;
    }
    dialog->setRange(0, std::max(0, total));
    dialog->setLabelText(label);
    // Keeps the value inside the range: 12 done of 10 shows 10. A negative total becomes 0 first,
    // since std::clamp needs a lower limit that isn't above the upper one.
    dialog->setValue(std::clamp(done, 0, std::max(0, total)));
}

// Ends each run, good or bad. Dialog, pointer, flag and button are reset before the status is
// examined, so a failed backup can be tried again right away.
void BackupTab::on_backup_done(const QString& status, const QString& archive, const QString& extra)
{
    m_page.progress_ui().hide();
    m_worker = nullptr;
    m_backup_running = false;
    btn_create->setEnabled(true);
    // Any status other than "ok" ends here with its text. Retention is skipped, so a failed run
    // never causes older backups to be removed.
    if (status != QStringLiteral("ok")) {
        m_page.prompter().show_box(
            ui::BoxKind::critical, this, QStringLiteral("Backup"), QStringLiteral("Errore:\n") + extra);
        refresh_backup_list_unified();
        return;
    }
    // For an encrypted archive the extra text is the path of the final .enc file; otherwise the
    // archive path is the one written. Choosing the wrong one would protect and upload a file that
    // isn't the result.
    const fs::path written = extra.endsWith(QStringLiteral(".enc")) ? fs::path(extra.toStdString())
                                                                    : fs::path(archive.toStdString());
    // Retention comes only now that the new archive is whole, and never counts it out.
    // With the Drive box checked the archive goes up as the engine wrote it, and only the upload's
    // result is shown.
    const bool upload = chk_drive->isChecked();
    // The folder is taken from the written file, so retention works where the archive went even if
    // the folder field has been edited since. The archive is passed as the one to keep.
    run_folder_job(FolderJob{written.parent_path(), std::nullopt, retention_keep(), written},
                   [this, upload, written](const FolderOutcome&) {
                       if (upload) {
                           upload_backup_file(written);
                           return;
                       }
                       m_page.prompter().show_box(ui::BoxKind::information,
                                                  this,
                                                  QStringLiteral("Backup"),
                                                  QStringLiteral("Backup creato con successo."));
                   });
}

// ---- restoring

void BackupTab::restore_selected()
{
    // Reached by the button and by a double click on a row. Only a local row can go on directly,
    // because its id is used as the file path; a Drive row's id isn't a path, so its file is
    // downloaded first.
    const auto row = selected_row();
    if (!row) {
        m_page.prompter().show_box(ui::BoxKind::warning,
                                   this,
                                   QStringLiteral("Ripristino"),
                                   QStringLiteral("Seleziona un backup dalla lista."));
        return;
    }
    if (row->source == "drive") {
        restore_drive_row(*row);
        return;
    }
    restore_path(row->id, QStringLiteral("Locale"));
}

// Opens in the current backup folder. No choice and an empty choice both count as cancelled and
// end without a message.
void BackupTab::restore_from_file()
{
    const auto chosen = m_page.prompter().ask_open_file(
        this,
        QStringLiteral("Seleziona backup"),
        QString::fromStdString(m_page.backup_dir().string()),
        QStringLiteral("Backup ZIP (*.zip *.zip.enc *.enc);;Tutti i file (*)"));
    if (!chosen || chosen->isEmpty())
        return;
    restore_path(chosen->toStdString(), QStringLiteral("File"));
}

// All restores pass through here, including a finished Drive download. The archive is first read
// on a thread, for its date and contents, and only the callback asks for confirmation.
void BackupTab::restore_path(const fs::path& archive, const QString& origin)
{
    // One inspection at a time; another request is ignored while a file is being read.
    if (m_inspect.running())
        return;
    const json config = current_config();
    // Judged by the file name, in any case, so "COPIA.ZIP.ENC" counts. A missing key can then be
    // reported without opening the archive.
    const bool encrypted =
        QString::fromStdString(archive.filename().string()).toLower().endsWith(QStringLiteral(".enc"));
    if (encrypted && encryption_key(config).empty()) {
        m_page.prompter().show_box(
            ui::BoxKind::critical,
            this,
            QStringLiteral("Ripristino"),
            QStringLiteral("Backup cifrato: imposta ENCRYPTION_KEY_ENC nella tab Sicurezza."));
        return;
    }

    // What the thread learned about the file. The summary and the date mean something only if the
    // file exists.
    struct Read
    {
        bool exists = false;
        backup::ArchiveSummary summary;
        std::string date;
    };

    // Both ways into this method that the buttons offer are closed until the file has been read.
    btn_restore->setEnabled(false);
    btn_from_file->setEnabled(false);
    ++m_jobs;
    run_save_thread(
        m_inspect,
        this,
        QStringLiteral("settings-backup-inspect"),
        [archive] {
            Read read;
            std::error_code ec;
            read.exists = fs::is_regular_file(archive, ec);
            if (!read.exists)
                return read;
            // The file time is a fallback date. If it can't be read, the date stays empty and the
            // restore can still go on.
            const auto when = fs::last_write_time(archive, ec);
            if (!ec)
                read.date =
                    format_local_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                          fs::file_time_type::clock::to_sys(when)),
                                      "%Y-%m-%d %H:%M:%S");
            try {
                read.summary = backup::read_archive_summary(archive);
            } catch (const std::exception& e) {
                // An unreadable manifest doesn't stop the restore. The text travels in the summary
                // and is shown in the question, leaving the choice to the person.
                read.summary.error = e.what();
            }
            return read;
        },
        [this, archive, origin](const Read& read) {
            --m_jobs;
            btn_restore->setEnabled(true);
            btn_from_file->setEnabled(true);
            if (!read.exists) {
                m_page.prompter().show_box(ui::BoxKind::critical,
                                           this,
                                           QStringLiteral("Ripristino"),
                                           QStringLiteral("Seleziona un file di backup valido."));
                return;
            }
            QString date = QString::fromStdString(read.date);
            // The stamp inside the archive wins over the file time, which may change when the file
            // is copied or downloaded.
            if (!read.summary.created.empty())
                date = readable_stamp(read.summary.created);
            ask_and_restore(archive, origin, read.summary, date);
        });
}

// Puts together the question and, if it is accepted, hands over to the restore service. The text
// depends on what could be read: nothing from an encrypted archive, an error, or the categories
// and the item count.
void BackupTab::ask_and_restore(const fs::path& archive,
                                const QString& origin,
                                const backup::ArchiveSummary& summary,
                                const QString& date)
{
    QString text = QStringLiteral("Ripristinare questo backup?\n\n") +
                   QString::fromStdString(archive.filename().string()) + QStringLiteral("\nData: ") + date +
                   QStringLiteral("\nOrigine: ") + origin + QStringLiteral("\nCifrato: ") +
                   (summary.encrypted ? QStringLiteral("sì") : QStringLiteral("no"));
    if (summary.encrypted) {
        text += QStringLiteral("\nCategorie: lette durante il ripristino (archivio cifrato)");
    } else if (!summary.error.empty()) {
        text += QStringLiteral("\nManifest non leggibile: ") + QString::fromStdString(summary.error);
    } else {
        QStringList labels;
        for (const std::string& id : summary.categories) {
            // An archive may name a category that isn't in the table; its raw id is then shown
            // instead of a label.
            const backup::BackupCategory* category = backup::find_category(id);
            labels << (category != nullptr ? QString::fromUtf8(category->label.data(),
                                                               static_cast<int>(category->label.size()))
                                           : QString::fromStdString(id));
        }
        text += QStringLiteral("\nCategorie: ") +
                (labels.isEmpty() ? QStringLiteral("-") : labels.join(QStringLiteral(", ")));
        // A negative number means that the count isn't known, and the line is left out. Zero is a
        // real count and is shown.
        if (summary.items >= 0)
            text += QStringLiteral("\nElementi: ") + QString::number(summary.items);
    }
    text +=
        QStringLiteral("\n\nI dati attuali della cartella dati verranno sostituiti da quelli del backup.");
    if (!m_page.prompter().ask_yes_no(this, QStringLiteral("Ripristino"), text, false))
        return;
    // The restore function may be unset, and calling an empty std::function would throw.
    if (!m_services.restore) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Ripristino"),
                                   QStringLiteral("Ripristino non disponibile in questa build."));
        return;
    }
    // Looked up again here, since restore_path() only tested that there is a key. A plain archive
    // gets an empty one.
    const std::string key = summary.encrypted ? encryption_key(current_config()) : std::string();
    // The last step on this side: no result is awaited and no list is refreshed afterwards.
    m_services.restore(archive, m_page.root_dir(), key, m_services.is_frozen);
}

// ---- deleting, the folder

void BackupTab::delete_selected()
{
    // Asks before anything is touched and then leaves the removal to the folder job, so the list
    // is read again after it.
    const auto row = selected_row();
    if (!row) {
        m_page.prompter().show_box(ui::BoxKind::warning,
                                   this,
                                   QStringLiteral("Elimina"),
                                   QStringLiteral("Seleziona un backup dalla lista."));
        return;
    }
    // A Drive row has a cloud id where a local row has a path, so it must not reach the removal
    // below.
    if (row->source != "local") {
        m_page.prompter().show_box(
            ui::BoxKind::information,
            this,
            QStringLiteral("Elimina"),
            QStringLiteral("Per semplicità, l’eliminazione è disponibile solo per i backup locali."));
        return;
    }
    if (!m_page.prompter().ask_yes_no(this,
                                      QStringLiteral("Conferma"),
                                      QStringLiteral("Eliminare il file:\n") +
                                          QString::fromStdString(row->name) + '?',
                                      false))
        return;
    // The same folder that held the file is listed again after the removal.
    const fs::path path = row->id;
    run_folder_job(FolderJob{path.parent_path(), path, std::nullopt, {}},
                   [this](const FolderOutcome& outcome) {
                       // The three outcomes exclude each other. The error text is used only when
                       // the file was there but couldn't be removed.
                       if (outcome.missing)
                           m_page.prompter().show_box(ui::BoxKind::warning,
                                                      this,
                                                      QStringLiteral("Elimina"),
                                                      QStringLiteral("File non trovato."));
                       else if (outcome.removed)
                           m_page.prompter().show_box(ui::BoxKind::information,
                                                      this,
                                                      QStringLiteral("Elimina"),
                                                      QStringLiteral("Backup eliminato."));
                       else
                           m_page.prompter().show_box(ui::BoxKind::critical,
                                                      this,
                                                      QStringLiteral("Errore"),
                                                      QStringLiteral("Impossibile eliminare:\n") +
                                                          QString::fromStdString(outcome.error));
                   });
}

void BackupTab::open_backup_folder()
{
    // An opener handed in with the services replaces the desktop's own, here and for the Google
    // sign-in page.
    ui::DesktopOpener& opener =
        m_services.opener != nullptr ? *m_services.opener : ui::system_desktop_opener();
    ui::open_or_show_url(opener,
                         m_page.prompter(),
                         this,
                         QUrl::fromLocalFile(QString::fromStdString(m_page.backup_dir().string())),
                         QStringLiteral("Cartella"),
                         QStringLiteral("Impossibile aprire la cartella automaticamente:\n"));
}

// ---- Google Drive

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The length is compared first: the subtraction is unsigned and would wrap for a text shorter than
// the tail. For "a.zip.enc" and ".enc" it compares the 4 characters from position 5. Upper and
// lower case are different here.
bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

void BackupTab::set_drive_status(const QString& text)
{
    lbl_status->setText(text);
}

// Creates the Drive client once and reuses it. Failure leaves the pointer null and the reason in
// m_drive_error, so a later call tries again and connect_drive() can say what went wrong. It
// doesn't sign in; that is start_drive_auth()'s part.
bool BackupTab::make_drive_client(bool silent)
{
    if (m_drive)
        return true;
    try {
        std::shared_ptr<backup::gdrive::DriveBackupManager> manager;
        // A factory handed in with the services takes the place of the real client, and the
        // availability check is then skipped.
        if (m_services.make_drive) {
            manager = m_services.make_drive();
        } else {
            const std::string reason = drive_import_error();
            if (!reason.empty())
                throw backup::gdrive::DriveApiError("Google Drive non disponibile: " + reason);
            manager = std::make_shared<backup::gdrive::DriveBackupManager>();
        }
        // A factory that returns null is treated as an error too, so the shared client is never
        // set up without a manager.
        if (!manager)
            throw backup::gdrive::DriveApiError("Google Drive non disponibile: client Google Drive assente.");
        // Assigned only after the manager is known to exist. The workers receive this shared
        // pointer.
        m_drive = std::make_shared<DriveClient>();
        m_drive->manager = std::move(manager);
        m_drive_error.clear();
        return true;
    } catch (const std::exception& e) {
        m_drive_error = e.what();
        if (!silent)
            m_page.prompter().show_box(ui::BoxKind::critical,
                                       this,
                                       QStringLiteral("Drive"),
                                       QStringLiteral("Drive non disponibile:\n") + q(m_drive_error));
        set_drive_status(QStringLiteral("Google Drive: non disponibile"));
        return false;
    }
}

// Tries to restore an earlier sign-in without disturbing anyone. The client is made first, the
// files are looked for on a thread, and the sign-in is started only if both the credentials and
// the token are there.
void BackupTab::drive_init_from_config(bool silent)
{
    if (!make_drive_client(silent))
        return;
    set_drive_status(QStringLiteral("Google Drive: non connesso"));
    const fs::path configured =
        text_setting(m_page.config(), "DRIVE_CLIENT_SECRET_PATH").trimmed().toStdString();
    const fs::path root = m_page.root_dir();
    const fs::path resources = ui::resource_dir();
    const fs::path token = m_page.drive_token_path();
    // The files are looked at, and the token refreshed, on threads: the page is never held up by Drive.
    ++m_drive_jobs;
    run_save_thread(
        m_drive_files,
        this,
        QStringLiteral("settings-drive-files"),
        [configured, root, resources, token] {
            std::error_code ec;
            const fs::path credentials = resolve_credentials_path(configured, root, resources);
            // Without a token there is nothing to resume, and the status simply stays "non
            // connesso". The error_code form makes an unreadable path count as absent.
            const bool both = fs::is_regular_file(credentials, ec) && fs::is_regular_file(token, ec);
            return std::make_pair(both, credentials);
        },
        [this, token](const std::pair<bool, fs::path>& found) {
            --m_drive_jobs;
            // The last argument forbids opening a browser: at this stage only a saved token may be
            // used.
            if (found.first)
                start_drive_auth(found.second, token, false);
        });
}

// Runs one sign-in attempt on a worker. The flag for the browser also separates the two kinds of
// ending: a silent attempt only logs its failure, while one asked for by the person closes the
// dialog, frees the button and shows a message.
void BackupTab::start_drive_auth(const fs::path& credentials, const fs::path& token, bool open_browser)
{
    auto* worker = new DriveAuthWorker(m_drive, credentials, token, open_browser);
    worker->setObjectName(QStringLiteral("settings-drive-auth"));
    connect(worker, &DriveAuthWorker::auth_url, this, [this](const QString& url) { open_consent_url(url); });
    connect(worker,
            &DriveAuthWorker::done,
            this,
            [this, open_browser](const QString& status, const QString& message, bool authorised) {
                --m_drive_jobs;
                // The status alone isn't enough: a worker can finish with "ok" and still not be
                // authorised, which counts as not connected.
                const bool ok = status == QStringLiteral("ok") && authorised;
                // A failed attempt also clears an earlier authorisation.
                m_drive_authorized = ok;
                if (!open_browser) {
                    if (!ok)
                        logger()->debug("[DRIVE] token init fail: {}", message.toStdString());
                } else {
                    m_page.progress_ui().hide();
                    // Ends the wait that began in connect_drive(), which disabled the button
                    // before its first check.
                    btn_drive->setEnabled(true);
                }
                set_drive_status(ok ? QStringLiteral("Google Drive: connesso ✔")
                                    : QStringLiteral("Google Drive: non connesso"));
                // The Drive files are requested before any message box, so the list can load while
                // the box is open.
                if (ok)
                    refresh_drive_rows();
                if (!open_browser)
                    return;
                if (ok)
                    m_page.prompter().show_box(ui::BoxKind::information,
                                               this,
                                               QStringLiteral("Drive"),
                                               QStringLiteral("Connesso a Google Drive ✔"));
                else
                    m_page.prompter().show_box(
                        ui::BoxKind::critical,
                        this,
                        QStringLiteral("Drive"),
                        QStringLiteral("Connessione fallita:\n") +
                            (status == QStringLiteral("ok") ? QStringLiteral("non autorizzato") : message));
            });
    ++m_drive_jobs;
    // The handle is given the worker before it starts, so running() answers for this attempt and
    // connect_drive() won't begin another.
    m_drive_auth.reset(worker);
    worker->start();
}

// Called when the sign-in worker sends the consent address. If the browser can't be opened, the
// address is shown to be copied by hand, and the worker isn't stopped, so the sign-in can still be
// completed.
void BackupTab::open_consent_url(const QString& raw)
{
    const QString url = raw.trimmed();
    if (url.isEmpty())
        return;
    if (QProgressDialog* dialog = m_page.progress_ui().dlg())
        dialog->setLabelText(
            QStringLiteral("Connessione a Google Drive...\nBrowser aperto: completa il login Google."));
    ui::DesktopOpener& opener =
        m_services.opener != nullptr ? *m_services.opener : ui::system_desktop_opener();
    if (opener.open(QUrl(url)))
        return;
    logger()->debug("[DRIVE] apertura browser fallita (desktop, xdg-open)");
    m_page.prompter().show_box(
        ui::BoxKind::information,
        this,
        QStringLiteral("Google Drive"),
        QStringLiteral("Non sono riuscito ad aprire il browser automaticamente.\n\nCopia e apri "
                       "questo link nel browser per completare la connessione:\n\n") +
            url);
}

// The sign-in chosen by the person. It checks the credentials on a thread; if they can't be used
// it asks for a file, checks it and copies it to the data folder; then it saves the settings and
// opens the browser. Each step begins in the callback of the one before, so the window stays
// responsive.
void BackupTab::connect_drive()
{
    if (!m_drive)
        drive_init_from_config(true);
    if (!m_drive) {
        // Looks for the best explanation in turn: the error kept from the failed creation, then
        // the availability check, then a fixed sentence.
        QString reason = q(m_drive_error);
        if (reason.isEmpty())
            reason = q(drive_import_error());
        if (reason.isEmpty())
            reason = QStringLiteral("dipendenze Google Drive non caricate.");
        m_page.prompter().show_box(ui::BoxKind::warning,
                                   this,
                                   QStringLiteral("Drive"),
                                   QStringLiteral("Google Drive non disponibile:\n") + reason);
        return;
    }
    // The file steps share one handle and the sign-in has another; a request made while either is
    // busy is ignored.
    if (m_drive_files.running() || m_drive_auth.running())
        return;
    const fs::path configured =
        text_setting(m_page.config(), "DRIVE_CLIENT_SECRET_PATH").trimmed().toStdString();
    const fs::path root = m_page.root_dir();
    const fs::path resources = ui::resource_dir();
    const fs::path token = m_page.drive_token_path();

    // Result of checking the configured credentials. The flag for usable and the reason are filled
    // in only if the file exists.
    struct Vetted
    {
        fs::path credentials;
        bool exists = false;
        bool usable = false;
        std::string reason;
    };

    // Stays disabled through the whole chain. It is enabled again when the file choice is
    // cancelled, when the copy fails, or when the sign-in ends.
    btn_drive->setEnabled(false);
    ++m_drive_jobs;
    run_save_thread(
        m_drive_files,
        this,
        QStringLiteral("settings-drive-files"),
        [configured, root, resources] {
            Vetted out;
            std::error_code ec;
            out.credentials = resolve_credentials_path(configured, root, resources);
            out.exists = fs::is_regular_file(out.credentials, ec);
            if (out.exists) {
                const auto [usable, message] = credentials_usable(out.credentials);
                out.usable = usable;
                out.reason = message;
            }
            return out;
        },
        [this, root, token](const Vetted& vetted) {
            --m_drive_jobs;
            if (vetted.exists && vetted.usable) {
                connect_with_credentials(vetted.credentials, token);
                return;
            }
            m_page.prompter().show_box(
                ui::BoxKind::information,
                this,
                QStringLiteral("Drive"),
                QStringLiteral("Le credenziali Google Drive incluse nel pacchetto non sono utilizzabili.\n") +
                    (vetted.exists ? q(vetted.reason) : QString()) +
                    QStringLiteral(
                        "\n\nSeleziona un credentials.json creato in Google Cloud come OAuth Client di "
                        "tipo 'Desktop app'. Quiverly lo copierà nella cartella dati e poi aprirà il "
                        "browser per l'autenticazione."));
            const auto chosen = m_page.prompter().ask_open_file(
                this,
                QStringLiteral("Seleziona credentials.json (Google Drive Desktop app)"),
                q(root.string()),
                QStringLiteral("JSON (*.json);;Tutti i file (*)"));
            // The person gave up: no settings were changed, and the button has to be released here
            // because no later step will do it.
            if (!chosen || chosen->isEmpty()) {
                btn_drive->setEnabled(true);
                return;
            }

            // Result of importing the chosen file. At most one of the two texts is set, and both
            // empty means that the file is in place at dest.
            struct Copied
            {
                std::string invalid;
                std::string copy_error;
                fs::path dest;
            };

            ++m_drive_jobs;
            run_save_thread(
                m_drive_files,
                this,
                QStringLiteral("settings-drive-files"),
                [source = fs::path(chosen->toStdString()), root] {
                    Copied out;
                    // The file is examined before the copy, so an unsuitable one never replaces
                    // credentials that are already in the data folder.
                    const auto [usable, message] = credentials_usable(source);
                    if (!usable) {
                        out.invalid = message;
                        return out;
                    }
                    out.dest = root / "credentials.json";
                    // It holds the client secret: owner-only from its first byte, and whole or not at all.
                    const fs::path partial = root / "credentials.json.partial";
                    std::error_code ec;
                    std::ifstream in(source, std::ios::binary);
                    // The whole text is read before anything is written. Choosing the
                    // credentials.json already in the data folder therefore works: it is replaced
                    // by its own content. The extra parentheses keep the line from being parsed as
                    // a function declaration.
                    const std::string text((std::istreambuf_iterator<char>(in)), {});
                    if (!in && !in.eof()) {
                        out.copy_error = "lettura non riuscita";
                        return out;
                    }
                    // A leftover from an interrupted copy would keep its old permissions when
                    // opened again, so it is removed first.
                    fs::remove(partial, ec);
                    {
                        // Creates the file empty and closes it at once. Nothing secret is in it
                        // while it still has the default permissions.
                        std::ofstream created(partial, std::ios::binary | std::ios::trunc);
                        if (!created) {
                            out.copy_error = "impossibile scrivere " + partial.string();
                            return out;
                        }
                    }
                    fs::permissions(partial, fs::perms::owner_read | fs::perms::owner_write, ec);
                    // If the permissions can't be set, the secret isn't written and the copy ends
                    // with that error.
                    if (!ec) {
                        // Opening an existing file again keeps its permissions, so the text goes
                        // into a file already limited to its owner.
                        std::ofstream body(partial, std::ios::binary | std::ios::trunc);
                        body << text;
                        // Writes are buffered, and some errors, such as a full disk, may appear
                        // only on the flush. The stream is therefore tested after it.
                        body.flush();
                        if (!body)
                            out.copy_error = "scrittura non riuscita";
                    } else {
                        out.copy_error = ec.message();
                    }
                    if (out.copy_error.empty()) {
                        // Source and target are in the same folder, so the rename swaps the
                        // finished file in without a second copy. Until then the old credentials
                        // remain untouched.
                        fs::rename(partial, out.dest, ec);
                        if (ec)
                            out.copy_error = ec.message();
                    }
                    // A failed copy may hold part of the secret, so it isn't left behind.
                    if (!out.copy_error.empty())
                        fs::remove(partial, ec);
                    return out;
                },
                [this, token](const Copied& copied) {
                    --m_drive_jobs;
                    // The reason picks the wording: an unsuitable file and a failed copy ask for
                    // different action.
                    if (!copied.invalid.empty() || !copied.copy_error.empty()) {
                        btn_drive->setEnabled(true);
                        m_page.prompter().show_box(
                            ui::BoxKind::warning,
                            this,
                            QStringLiteral("Drive"),
                            copied.invalid.empty()
                                ? QStringLiteral("Impossibile copiare credentials.json:\n") +
                                      q(copied.copy_error)
                                : QStringLiteral("credentials.json non valido:\n") + q(copied.invalid));
                        return;
                    }
                    connect_with_credentials(copied.dest, token);
                });
        });
}

// Records the chosen credentials in the settings and then starts the sign-in with the browser.
// Both ways through connect_drive() end here, with a credentials file that has passed the check.
void BackupTab::connect_with_credentials(const fs::path& credentials, const fs::path& token)
{
    // Built on the stored settings, so unsaved changes in this tab's fields aren't saved along
    // with the credentials.
    json config = current_config();
    config["ROOT_DIR"] = m_page.root_dir().string();
    config["DRIVE_CLIENT_SECRET_PATH"] = credentials.string();
    config["DRIVE_TOKEN_PATH"] = "";
    config["DRIVE_BACKUP_FOLDER_NAME"] = m_page.drive_folder_name();
    ++m_drive_jobs;
    run_save_thread(
        m_drive_files,
        this,
        QStringLiteral("settings-drive-save"),
        [config]() mutable {
            bool saved = false;
            try {
                // An exception and a failed result are treated alike, so the callback has a single
                // flag to test.
                saved = storage::settings::save_config(config).ok();
            } catch (const std::exception&) {
                saved = false;
            }
            return std::make_pair(saved, std::move(config));
        },
        [this, credentials, token](const std::pair<bool, json>& saved) {
            --m_drive_jobs;
            // A failed save is only logged and doesn't stop the sign-in, which gets both paths as
            // arguments and doesn't depend on the stored settings.
            if (saved.first)
                m_page.set_config(saved.second);
            else
                logger()->debug("[DRIVE] impostazioni non salvate");
            // Shown before the worker starts, because open_consent_url() changes the text of this
            // dialog when the address arrives.
            m_page.progress_ui().show(
                QStringLiteral("Google Drive"),
                QStringLiteral("Connessione a Google Drive...\nSi aprirà il browser per login e permessi."),
                0,
                false);
            start_drive_auth(credentials, token, true);
        });
}

void BackupTab::refresh_drive_rows()
{
    // Without authorisation the Drive rows are dropped, so the table doesn't offer files that
    // can't be downloaded.
    if (!drive_authorized()) {
        m_drive_rows.clear();
        fill_table();
        return;
    }
    if (m_drive_list.running()) {
        // Requests made during a listing are merged into one more listing after it. This matters
        // after an upload: the listing under way may have begun before the new file was there.
        m_drive_list_pending = true;
        return;
    }
    auto* worker = new DriveListWorker(m_drive, m_page.drive_folder_name(), 300);
    worker->setObjectName(QStringLiteral("settings-drive-list"));
    connect(worker,
            &DriveListWorker::done,
            this,
            [this](const QString& status, const QVariantList& items, const QString& message) {
                --m_drive_jobs;
                // Cleared before the status is tested, so a failed listing leaves no Drive rows
                // instead of old ones.
                m_drive_rows.clear();
                if (status != QStringLiteral("ok")) {
                    logger()->debug("[DRIVE] list fail: {}", message.toStdString());
                } else {
                    for (const QVariant& value : items) {
                        const QVariantMap item = value.toMap();
                        // Puts a Drive entry into the same shape as a local row, so that filter,
                        // table and record functions treat both alike. The id is Drive's own and
                        // not a path, which is why the source must be checked before it is used.
                        backup::BackupRow row;
                        row.source = "drive";
                        row.name = item.value(QStringLiteral("name")).toString().toStdString();
                        row.id = item.value(QStringLiteral("id")).toString().toStdString();
                        row.size = item.value(QStringLiteral("size")).toLongLong();
                        row.date_str = item.value(QStringLiteral("modified")).toString().toStdString();
                        // The text is kept for display, and the number made from it is what the
                        // table sorts by.
                        row.ts = backup::parse_rfc3339(row.date_str);
                        // Encryption is read from the name alone; the content isn't looked at.
                        row.enc = ends_with(row.name, ".enc");
                        m_drive_rows.push_back(std::move(row));
                    }
                    // Newest first. Entries with the same time keep the order in which they
                    // arrived.
                    std::stable_sort(m_drive_rows.begin(),
                                     m_drive_rows.end(),
                                     [](const auto& a, const auto& b) { return a.ts > b.ts; });
                }
                fill_table();
                if (m_drive_list_pending) {
                    m_drive_list_pending = false;
                    QTimer::singleShot(0, this, [this] { refresh_drive_rows(); });
                }
            });
    ++m_drive_jobs;
    m_drive_list.reset(worker);
    worker->start();
}

void BackupTab::upload_selected()
{
    // Checks what can be known at once, then looks for the file on a thread, then asks, and only
    // then uploads. The file comes before the question, so nobody confirms the upload of a backup
    // that has gone.
    const QString title = QStringLiteral("Invia al cloud");
    const auto row = selected_row();
    if (!row) {
        m_page.prompter().show_box(
            ui::BoxKind::warning, this, title, QStringLiteral("Seleziona un backup locale dalla lista."));
        return;
    }
    if (row->source == "drive") {
        m_page.prompter().show_box(
            ui::BoxKind::information, this, title, QStringLiteral("Questo backup è già nel cloud."));
        return;
    }
    if (!drive_authorized()) {
        m_page.prompter().show_box(
            ui::BoxKind::warning, this, title, QStringLiteral("Prima connetti Google Drive."));
        return;
    }
    const fs::path path = row->id;
    // One check at a time; a second press is ignored while the first is running.
    if (m_drive_check.running())
        return;
    ++m_drive_jobs;
    run_save_thread(
        m_drive_check,
        this,
        QStringLiteral("settings-drive-check"),
        [path] {
            std::error_code ec;
            return fs::is_regular_file(path, ec);
        },
        [this, title, path](bool present) {
            --m_drive_jobs;
            if (!present) {
                m_page.prompter().show_box(
                    ui::BoxKind::warning, this, title, QStringLiteral("File locale non trovato."));
                return;
            }
            if (!m_page.prompter().ask_yes_no(this,
                                              title,
                                              QStringLiteral("Inviare questo backup su Google Drive?\n\n") +
                                                  q(path.filename().string()),
                                              true))
                return;
            // Passes the title on, so a later message about a missing file carries the same
            // heading as the question.
            upload_backup_file(path, title);
        });
}

// Uploads one archive, either chosen from the list or just created. The authorisation is tested
// here again because a new backup arrives without any earlier test, and because the state may have
// changed while the question was open.
void BackupTab::upload_backup_file(const fs::path& archive, const QString& title)
{
    if (!drive_authorized()) {
        m_page.prompter().show_box(ui::BoxKind::warning,
                                   this,
                                   QStringLiteral("Drive"),
                                   QStringLiteral("Prima connetti Google Drive."));
        return;
    }
    if (m_drive_upload.running())
        return;
    m_page.progress_ui().show(QStringLiteral("Drive"), QStringLiteral("Upload su Google Drive…"), 0, false);
    // Creating is blocked during the upload, since both jobs use the same progress dialog.
    btn_create->setEnabled(false);
    btn_upload->setEnabled(false);
    auto* worker = new DriveUploadWorker(m_drive, archive, m_page.drive_folder_name());
    worker->setObjectName(QStringLiteral("settings-drive-upload"));
    connect(worker, &DriveUploadWorker::progress, this, [this](qint64 done, qint64 total, double speed) {
        m_page.progress_ui().update_bytes(done, total, QStringLiteral("Upload su Google Drive…"), speed);
    });
    connect(worker,
            &DriveUploadWorker::done,
            this,
            [this, title](const QString& status, const QString&, const QString& id_or_error) {
                --m_drive_jobs;
                m_page.progress_ui().hide();
                // The schedule doesn't go through the button and may have started a backup during
                // the upload. In that case the button stays disabled and on_backup_done() releases
                // it.
                btn_create->setEnabled(!m_backup_running);
                btn_upload->setEnabled(true);
                if (status == QStringLiteral("ok")) {
                    // Lists Drive again so that the new file appears in the table.
                    refresh_drive_rows();
                    m_page.prompter().show_box(ui::BoxKind::information,
                                               this,
                                               QStringLiteral("Drive"),
                                               QStringLiteral("Upload completato ✔"));
                } else if (status == QStringLiteral("missing")) {
                    m_page.prompter().show_box(
                        ui::BoxKind::warning, this, title, QStringLiteral("File locale non trovato."));
                } else {
                    m_page.prompter().show_box(ui::BoxKind::critical,
                                               this,
                                               QStringLiteral("Drive"),
                                               QStringLiteral("Upload fallito:\n") + id_or_error);
                }
            });
    ++m_drive_jobs;
    m_drive_upload.reset(worker);
    worker->start();
}

// Fetches a Drive backup into the backup folder and then restores it like a local file. Nothing is
// restored unless the download ends with "ok".
void BackupTab::restore_drive_row(const backup::BackupRow& row)
{
    if (!drive_authorized()) {
        m_page.prompter().show_box(ui::BoxKind::warning,
                                   this,
                                   QStringLiteral("Drive"),
                                   QStringLiteral("Prima connetti Google Drive."));
        return;
    }
    // Without an id there is nothing to ask Drive for.
    if (row.id.empty()) {
        m_page.prompter().show_box(
            ui::BoxKind::warning, this, QStringLiteral("Drive"), QStringLiteral("File Drive non valido."));
        return;
    }
    if (m_drive_download.running())
        return;
    // Downloads get a subfolder of their own, apart from the backups written here, and the file
    // name is derived from the name on Drive.
    const fs::path dest = m_page.backup_dir() / "_drive_downloads" / drive_download_name(row.name);
    m_page.progress_ui().show(QStringLiteral("Drive"), QStringLiteral("Download da Google Drive…"), 0, false);
    btn_restore->setEnabled(false);
    auto* worker = new DriveDownloadWorker(m_drive, row.id, dest);
    worker->setObjectName(QStringLiteral("settings-drive-download"));
    connect(worker, &DriveDownloadWorker::progress, this, [this](qint64 done, qint64 total, double speed) {
        m_page.progress_ui().update_bytes(done, total, QStringLiteral("Download da Google Drive…"), speed);
    });
    connect(worker,
            &DriveDownloadWorker::done,
            this,
            [this](const QString& status, const QString& path, const QString& error) {
                --m_drive_jobs;
                m_page.progress_ui().hide();
                // Released before restore_path(), which disables it again for its own check; on a
                // failed download this is the only release.
                btn_restore->setEnabled(true);
                if (status != QStringLiteral("ok")) {
                    m_page.prompter().show_box(ui::BoxKind::critical,
                                               this,
                                               QStringLiteral("Drive"),
                                               QStringLiteral("Download fallito:\n") + error);
                    return;
                }
                m_page.prompter().show_box(ui::BoxKind::information,
                                           this,
                                           QStringLiteral("Drive"),
                                           QStringLiteral("Download completato. Avvio ripristino…"));
                // From here the file meets the same conditions as any other archive, including the
                // key check for a name ending in .enc and the confirmation.
                restore_path(path.toStdString(), QStringLiteral("Drive"));
            });
    ++m_drive_jobs;
    m_drive_download.reset(worker);
    worker->start();
}

// Returns a function and not a tab, so the page can build the tab when it wants to. The services
// are kept inside it and copied into each tab, so it can be called more than once.
SettingsTabFactory backup_tab_factory(BackupTabServices services)
{
    return [services = std::move(services)](SettingsTab& page) -> QWidget* {
        // Created without a parent: the caller receives the widget and has to place it or delete
        // it.
        return new BackupTab(page, services);
    };
}

} // namespace qv::pages::settings
