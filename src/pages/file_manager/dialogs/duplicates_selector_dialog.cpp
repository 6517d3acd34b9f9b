/*
 * Shows the results of a duplicate scan in two lists and hands back the ticked rows; it deletes
 * nothing itself. The constructor sends each entry to one list by its kind, and add_row stores the
 * entry's ids in the item's data roles. The tick marks in the items are the only record of the
 * choice, so selected_entries reads them afresh through collect at each call. A caller runs the
 * dialog and, once it is accepted, asks for the entries while the dialog still exists.
 */
#include "pages/file_manager/dialogs/duplicates_selector_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "pages/file_manager/status_texts.h"
#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

namespace {

QListWidget* make_list(QWidget* parent, const char* name)
{
    auto* list = new QListWidget(parent);
    list->setObjectName(QLatin1String(name));
    // The tick is the only way to choose a row; a highlighted selection beside it could be
    // mistaken for the choice.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setIconSize(QSize(16, 16));
    return list;
}

void add_row(QListWidget& list,
             const fm::DuplicateEntry& entry,
             const std::map<std::string, std::string>& folder_paths,
             bool checked)
{
    // A folder without a known path is shown by its id: "a.txt" in unknown folder "42" reads
    // "a.txt   [42]".
    const auto path = folder_paths.find(entry.parent_id);
    const QString shown = path != folder_paths.end() ? QString::fromStdString(path->second)
                                                      : QString::fromStdString(entry.parent_id);
    // Created with the list as parent, the item is appended to it and owned by it, so nothing here
    // deletes it.
    auto* item = new QListWidgetItem(
        ui::get_icon_for_file(entry.file_name, QSize(16, 16)),
        QString::fromStdString(entry.file_name) + QStringLiteral("   [") + shown + QLatin1Char(']'),
        &list);
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    // The ids travel in data roles, so collect never has to parse the visible label, whose folder
    // part may be a path or an id.
    item->setData(DuplicatesSelectorDialog::kMessageIdRole, QString::fromStdString(entry.message_id));
    item->setData(DuplicatesSelectorDialog::kChannelIdRole, QString::fromStdString(entry.channel_id));
    item->setData(DuplicatesSelectorDialog::kParentIdRole, QString::fromStdString(entry.parent_id));
    item->setData(DuplicatesSelectorDialog::kFileNameRole, QString::fromStdString(entry.file_name));
}

void collect(const QListWidget& list, std::vector<DuplicateDeleteEntry>& out)
{
    for (int row = 0; row < list.count(); ++row) {
        const QListWidgetItem* item = list.item(row);
        if (item->checkState() != Qt::Checked)
            continue;
        // The order is channel, message, file name. All three are strings, so a swapped pair would
        // still compile and name the wrong message.
        out.push_back({item->data(DuplicatesSelectorDialog::kChannelIdRole).toString().toStdString(),
                       item->data(DuplicatesSelectorDialog::kMessageIdRole).toString().toStdString(),
                       item->data(DuplicatesSelectorDialog::kFileNameRole).toString().toStdString()});
    }
}

void set_checked(QListWidget& list, bool checked)
{
    for (int row = 0; row < list.count(); ++row)
        list.item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

} // namespace

DuplicatesSelectorDialog::DuplicatesSelectorDialog(const std::vector<fm::DuplicateEntry>& entries,
                                                   const std::map<std::string, std::string>& folder_paths,
                                                   const PageTexts& texts,
                                                   QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("duplicatesSelectorDialog"));
    setWindowTitle(texts.text("select_duplicates", "Seleziona duplicati da eliminare"));
    resize(760, 520);
    auto* layout = new QVBoxLayout(this);
    m_duplicates = make_list(this, "duplicatesList");
    m_same_name = make_list(this, "sameNameList");
    m_duplicates->setUpdatesEnabled(false);
    m_same_name->setUpdatesEnabled(false);
    for (const auto& entry : entries) {
        // Any kind other than `duplicate` takes the second branch and starts unticked.
        if (entry.kind == fm::DuplicateEntry::Kind::duplicate)
            add_row(*m_duplicates, entry, folder_paths, true);
        else
            add_row(*m_same_name, entry, folder_paths, false);
    }
    m_duplicates->setUpdatesEnabled(true);
    m_same_name->setUpdatesEnabled(true);

    // Built after the loop, because the count comes from the filled list; it covers the copies
    // only, and the same-name files have their own count below.
    auto* header = new QLabel(QString::number(m_duplicates->count()) + QLatin1Char(' ') +
                                  texts.text("duplicates_found", "duplicati trovati"),
                              this);
    header->setObjectName(QStringLiteral("duplicatesHeader"));
    header->setAlignment(Qt::AlignCenter);
    header->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(header);
    layout->addWidget(m_duplicates, 2);
    auto* same_title = new QLabel(
        QStringLiteral("Stesso nome, contenuto diverso (%1)").arg(m_same_name->count()), this);
    same_title->setObjectName(QStringLiteral("sameNameHeader"));
    same_title->setStyleSheet(QStringLiteral("font-weight: bold;"));
    same_title->setToolTip(QStringLiteral("File con lo stesso nome ma dimensione o hash diversi: non sono "
                                          "copie. Spunta solo quelli che vuoi davvero eliminare."));
    layout->addWidget(same_title);
    layout->addWidget(m_same_name, 1);
    // With no same-name files both the title and the list are hidden, which leaves their space to
    // the copies.
    same_title->setVisible(m_same_name->count() > 0);
    m_same_name->setVisible(m_same_name->count() > 0);

    auto* buttons = new QHBoxLayout();
    // Adds each button to the row as it is created, so the order of the calls is the order on
    // screen; the stretch added between them pushes cancel and delete to the right.
    const auto button = [this, buttons](const QString& text, const char* name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        buttons->addWidget(b);
        return b;
    };
    auto* all = button(texts.text("select_all", "Seleziona tutti"), "selectAllButton");
    auto* none = button(texts.text("deselect_all", "Deseleziona tutti"), "deselectAllButton");
    buttons->addStretch(1);
    auto* cancel = button(texts.text("cancel", "Annulla"), "cancelButton");
    auto* remove = button(texts.text("delete_selected", "Elimina selezionati"), "deleteSelectedButton");
    layout->addLayout(buttons);

    // Selecting all ticks the copies only, while deselecting clears both lists. Same-name files
    // have different content and must be ticked one by one.
    connect(all, &QPushButton::clicked, this, [this] { set_duplicates_checked(true); });
    connect(none, &QPushButton::clicked, this, [this] {
        set_duplicates_checked(false);
        set_checked(*m_same_name, false);
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(remove, &QPushButton::clicked, this, &DuplicatesSelectorDialog::delete_selected);
}

std::vector<DuplicateDeleteEntry> DuplicatesSelectorDialog::selected_entries() const
{
    std::vector<DuplicateDeleteEntry> out;
    collect(*m_duplicates, out);
    collect(*m_same_name, out);
    return out;
}

void DuplicatesSelectorDialog::set_duplicates_checked(bool checked)
{
    set_checked(*m_duplicates, checked);
}

// With nothing ticked the dialog ends as rejected, so an accepted result through this button means
// at least one entry to delete.
void DuplicatesSelectorDialog::delete_selected()
{
    if (selected_entries().empty())
        reject();
    else
        accept();
}

} // namespace qv::pages::file_manager
