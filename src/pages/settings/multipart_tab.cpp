/*
 * Builds the tab that edits custom part suffixes and writes them to the configuration. The table
 * holds the working list: adding and removing change rows only, and saving reads the rows back,
 * checks them and hands a plain list of strings to a worker. The worker touches no widget; its
 * result returns to the GUI thread, where the page's configuration, the pattern cache and the
 * table are brought up to date in that order. Suffixes are normalised on entry and again on save,
 * and compared by a case-folded key.
 */
#include "pages/settings/multipart_tab.h"

#include <exception>
#include <optional>
#include <set>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/text/unicode.h"
#include "pages/settings/save_thread.h"
#include "pages/settings/settings_tab.h"
#include "storage/formats/multipart_group.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {

namespace {

const QString kTitle = QStringLiteral("Multipart");

QLabel* hint(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("hintText"));
    label->setWordWrap(true);
    return label;
}

QGroupBox* section(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QStringLiteral("sectionCard"));
    return box;
}

// A null `role` or `icon` skips that step, as for the "Aggiungi" button, which has neither. `name`
// and `role` are decoded as Latin-1, so they must not hold UTF-8 text.
QPushButton*
button(const QString& text, const char* name, const char* role, const char* icon, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    if (role != nullptr)
        b->setProperty("qv_role", QString::fromLatin1(role));
    if (icon != nullptr)
        b->setIcon(ui::resource_icon(icon));
    return b;
}

// Key for duplicate tests only: suffixes that differ just in letter case share one key, while the
// normalised spelling is what the table shows and the save stores.
std::string folded(const std::string& text)
{
    return text::casefold(text);
}

} // namespace

// Each widget gets this tab or one of its boxes as parent, so Qt deletes them with the tab. The
// refresh comes last because it fills the table created here.
MultipartTab::MultipartTab(SettingsTab& page)
    : m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(
        hint(QStringLiteral("Queste regole vengono usate quando Quiverly ricostruisce file divisi in piu "
                            "parti durante scansione canale, download e File Manager. Gli upload nuovi "
                            "restano nel formato storico nomefile.estensione.001, "
                            "nomefile.estensione.002."),
             this));

    auto* builtin = section(QStringLiteral("Preset gestiti automaticamente"), this);
    auto* builtin_layout = new QVBoxLayout(builtin);
    QStringList suffixes;
    // add_multipart_suffix() makes the same call, with the same `false`, to turn entries down, so
    // the suffixes listed here are the ones that cannot be added as custom.
    for (const auto& suffix : storage::supported_multipart_suffixes(false))
        suffixes << QString::fromStdString(suffix);
    auto* builtin_text =
        new QLabel(QStringLiteral("Suffissi file: ") + suffixes.join(QStringLiteral(", ")) +
                       QStringLiteral("\nCaption: part: 1/2, parte 1 di 2, parti 1/2, pt 1/2"),
                   builtin);
    builtin_text->setWordWrap(true);
    builtin_layout->addWidget(builtin_text);
    layout->addWidget(builtin);

    auto* custom = section(QStringLiteral("Preset personalizzati"), this);
    auto* custom_layout = new QVBoxLayout(custom);
    tbl_multipart_suffixes = new QTableWidget(0, 1, custom);
    tbl_multipart_suffixes->setObjectName(QStringLiteral("tbl_multipart_suffixes"));
    tbl_multipart_suffixes->setHorizontalHeaderLabels({QStringLiteral("Suffisso")});
    tbl_multipart_suffixes->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tbl_multipart_suffixes->setSelectionBehavior(QAbstractItemView::SelectRows);
    tbl_multipart_suffixes->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells cannot be edited in place, so a row's text comes from the input field, after
    // normalisation, or from the stored list.
    tbl_multipart_suffixes->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbl_multipart_suffixes->verticalHeader()->setVisible(false);
    tbl_multipart_suffixes->setAlternatingRowColors(true);
    tbl_multipart_suffixes->setMinimumHeight(ui::px(150, 120));
    custom_layout->addWidget(tbl_multipart_suffixes);

    auto* row = new QHBoxLayout();
    edit_multipart_suffix = new QLineEdit(custom);
    edit_multipart_suffix->setObjectName(QStringLiteral("edit_multipart_suffix"));
    edit_multipart_suffix->setPlaceholderText(QStringLiteral("Esempio: .seg001, .xpart001, .z01"));
    row->addWidget(edit_multipart_suffix, 1);
    auto* add = button(QStringLiteral("Aggiungi"), "multipartAddPushButton", nullptr, nullptr, custom);
    auto* remove = button(QStringLiteral("Rimuovi"),
                          "multipartRemovePushButton",
                          "danger",
                          "img/icons/places/32/user-trash.svg",
                          custom);
    auto* save = button(QStringLiteral("Salva Multipart"),
                        "multipartSavePushButton",
                        "success",
                        "img/icons/backup.svg",
                        custom);
    row->addWidget(add);
    row->addWidget(remove);
    row->addWidget(save);
    custom_layout->addLayout(row);
    custom_layout->addWidget(
        hint(QStringLiteral("Inserisci un esempio di suffisso completo di numero. Non inserire "
                            "regex: Quiverly crea la regola in modo sicuro e la applica ai "
                            "prossimi scan senza dover duplicare logica."),
             custom));
    layout->addWidget(custom);
    layout->addStretch(1);

    connect(add, &QPushButton::clicked, this, &MultipartTab::add_multipart_suffix);
    connect(remove, &QPushButton::clicked, this, &MultipartTab::remove_multipart_suffix);
    connect(save, &QPushButton::clicked, this, &MultipartTab::save_multipart_settings);
    refresh_multipart_suffixes_table();
}

// With sorting on, the table may move a row as soon as its cell is filled, so sorting is off while
// `row` is in use. The previous state is then restored; if it was on, the table sorts again and
// the new row takes its sorted place.
void MultipartTab::append_row(const QString& suffix)
{
    const bool sorting = tbl_multipart_suffixes->isSortingEnabled();
    tbl_multipart_suffixes->setSortingEnabled(false);
    const int row = tbl_multipart_suffixes->rowCount();
    tbl_multipart_suffixes->insertRow(row);
    auto* item = new QTableWidgetItem(suffix);
    item->setData(Qt::UserRole, suffix);
    tbl_multipart_suffixes->setItem(row, 0, item);
    tbl_multipart_suffixes->setSortingEnabled(sorting);
}

std::vector<std::string> MultipartTab::multipart_custom_suffixes_from_table() const
{
    std::vector<std::string> out;
    for (int row = 0; row < tbl_multipart_suffixes->rowCount(); ++row) {
        // item() returns null for a cell that was never filled; such a row counts as empty and is
        // skipped.
        const QTableWidgetItem* item = tbl_multipart_suffixes->item(row, 0);
        const QString text = item != nullptr ? item->text().trimmed() : QString();
        if (!text.isEmpty())
            out.push_back(text.toStdString());
    }
    return out;
}

// Replaces the rows with the stored list, so additions and removals not yet saved are dropped.
void MultipartTab::refresh_multipart_suffixes_table()
{
    // append_row() restores the state it finds, so switching sorting off here keeps it off for the
    // whole loop and the table sorts once, at the end, instead of after each row.
    tbl_multipart_suffixes->setSortingEnabled(false);
    tbl_multipart_suffixes->setRowCount(0);
    for (const auto& suffix : storage::custom_multipart_suffixes())
        append_row(QString::fromStdString(suffix));
    tbl_multipart_suffixes->setSortingEnabled(true);
}

// Normalises the typed text, then looks for its key among the built-in suffixes and the rows
// before appending it. Text that fails normalisation stays in the field, so the user can correct
// it. Nothing is written to disk here.
void MultipartTab::add_multipart_suffix()
{
    const auto normal =
        storage::normalize_custom_multipart_suffix(edit_multipart_suffix->text().trimmed().toStdString());
    if (!normal.ok()) {
        m_page.prompter().show_box(
            ui::BoxKind::warning, this, kTitle, QString::fromStdString(normal.error().message));
        return;
    }
    const std::string key = folded(*normal);
    for (const auto& builtin : storage::supported_multipart_suffixes(false)) {
        if (folded(builtin) == key) {
            m_page.prompter().show_box(ui::BoxKind::information,
                                       this,
                                       kTitle,
                                       QStringLiteral("Questo preset e' gia gestito automaticamente."));
            // A built-in match empties the field, whereas a match with a custom row below leaves
            // the text in place.
            edit_multipart_suffix->clear();
            return;
        }
    }
    // The test runs against the rows, not the stored configuration: an unsaved addition already
    // counts as present, and a suffix just removed can be added again before any save.
    for (const auto& present : multipart_custom_suffixes_from_table()) {
        if (folded(present) == key) {
            m_page.prompter().show_box(
                ui::BoxKind::information, this, kTitle, QStringLiteral("Questo preset e' gia presente."));
            return;
        }
    }
    append_row(QString::fromStdString(*normal));
    edit_multipart_suffix->clear();
}

void MultipartTab::remove_multipart_suffix()
{
    // currentRow() is -1 when no cell is current, for example in an empty table.
    const int row = tbl_multipart_suffixes->currentRow();
    if (row < 0) {
        m_page.prompter().show_box(
            ui::BoxKind::information, this, kTitle, QStringLiteral("Seleziona un preset da rimuovere."));
        return;
    }
    tbl_multipart_suffixes->removeRow(row);
}

// Validates on the GUI thread, where the table may be read, and starts the worker only with a
// complete list. One invalid row stops the whole save, so a partial list is never stored. An empty
// table is valid and stores an empty array.
void MultipartTab::save_multipart_settings()
{
    std::vector<std::string> suffixes;
    std::set<std::string> seen;
    for (const auto& text : multipart_custom_suffixes_from_table()) {
        const auto normal = storage::normalize_custom_multipart_suffix(text);
        if (!normal.ok()) {
            m_page.prompter().show_box(ui::BoxKind::warning,
                                       this,
                                       kTitle,
                                       QStringLiteral("Preset non valido '") + QString::fromStdString(text) +
                                           QStringLiteral("': ") +
                                           QString::fromStdString(normal.error().message));
            return;
        }
        // insert() reports false in `second` for a key already seen, so of two rows that differ
        // only in case the upper one is kept and the lower one skipped.
        if (seen.insert(folded(*normal)).second)
            suffixes.push_back(*normal);
    }
    // One save at a time: a click during a running save is ignored without a message.
    if (m_save.running())
        return;
    run_save_thread(
        m_save,
        this,
        QStringLiteral("settings-multipart-save"),
        [suffixes = std::move(suffixes)] {
            // Stays empty if reading, changing or writing the configuration fails; the callback
            // takes that as the sign of failure.
            std::optional<nlohmann::json> saved;
            // run_save_thread() requires work that does not throw, so exceptions end here and
            // become an empty result.
            try {
                // The configuration is fetched anew and just one key is replaced, so the other
                // settings keep their current values rather than those the page last held.
                nlohmann::json config = storage::settings::get_config();
                config["MULTIPART_CUSTOM_SUFFIXES"] = suffixes;
                if (storage::settings::save_config(config).ok())
                    saved = std::move(config);
            } catch (const std::exception&) {
            }
            return saved;
        },
        [this](const std::optional<nlohmann::json>& saved) {
            // Runs on the GUI thread, and only while the tab exists, because the tab was passed as
            // `owner`; that is what makes the captured `this` valid. On failure the rows stay as
            // they are, so the save can be repeated.
            if (!saved) {
                m_page.prompter().show_box(ui::BoxKind::critical,
                                           this,
                                           kTitle,
                                           QStringLiteral("Salvataggio preset multipart fallito."));
                return;
            }
            m_page.set_config(*saved);
            // Dropped only after a successful write and before the refresh, so patterns built from
            // the former suffixes are not used any longer.
            storage::invalidate_multipart_pattern_cache();
            refresh_multipart_suffixes_table();
            m_page.prompter().show_box(
                ui::BoxKind::information, this, kTitle, QStringLiteral("Preset multipart salvati."));
        });
}

} // namespace qv::pages::settings
