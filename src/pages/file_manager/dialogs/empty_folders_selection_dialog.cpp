#include "pages/file_manager/dialogs/empty_folders_selection_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace {

constexpr int kCheckColumn = 0;
constexpr int kPathColumn = 1;

QTableWidgetItem* number_item(std::int64_t value)
{
    auto* item = new QTableWidgetItem(QString::number(value));
    item->setTextAlignment(Qt::AlignCenter);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

EmptyFoldersSelectionDialog::EmptyFoldersSelectionDialog(
    const std::vector<qv::file_manager::EmptyFolder>& folders,
    const QString& current_path,
    QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("emptyFoldersSelectionDialog"));
    setWindowTitle(QStringLiteral("Cancella cartelle vuote"));
    resize(820, 560);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Trovate %1 cartelle vuote in:\n%2\n\n"
                                            "Verifica reale: la lista controlla i file attivi contenuti nel "
                                            "ramo, non i soli contatori.\n"
                                            "Doppio click sul nome per aprire la cartella e controllarla.")
                                 .arg(folders.size())
                                 .arg(current_path),
                             this);
    intro->setObjectName(QStringLiteral("emptyFoldersIntro"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* ticks = new QHBoxLayout();
    auto* all = new QPushButton(QStringLiteral("Seleziona tutto"), this);
    all->setObjectName(QStringLiteral("selectAllButton"));
    auto* none = new QPushButton(QStringLiteral("Deseleziona tutto"), this);
    none->setObjectName(QStringLiteral("deselectAllButton"));
    ticks->addWidget(all);
    ticks->addWidget(none);
    ticks->addStretch(1);
    layout->addLayout(ticks);

    m_table = new QTableWidget(static_cast<int>(folders.size()), 4, this);
    m_table->setObjectName(QStringLiteral("emptyFoldersTable"));
    m_table->setHorizontalHeaderLabels(
        {QString(), QStringLiteral("Cartella"), QStringLiteral("File reali"), QStringLiteral("Sottocartelle vuote")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    const QIcon folder_icon = ui::get_icon_for_folder();
    for (int row = 0; row < static_cast<int>(folders.size()); ++row) {
        const auto& entry = folders[static_cast<std::size_t>(row)];
        const QString id = QString::fromStdString(entry.id);
        auto* check = new QTableWidgetItem();
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        check->setCheckState(Qt::Checked);
        check->setData(kFolderIdRole, id);
        m_table->setItem(row, kCheckColumn, check);
        auto* path = new QTableWidgetItem(folder_icon,
                                          QString::fromStdString(entry.path.empty() ? entry.name : entry.path));
        path->setFlags(path->flags() & ~Qt::ItemIsEditable);
        path->setToolTip(QStringLiteral("Doppio click per aprire questa cartella nel File Manager"));
        path->setData(kFolderIdRole, id);
        m_table->setItem(row, kPathColumn, path);
        m_table->setItem(row, 2, number_item(0)); // listed only when the branch holds no active file
        m_table->setItem(row, 3, number_item(entry.empty_descendants));
    }
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionResizeMode(kPathColumn, QHeaderView::Stretch);
    m_table->setColumnWidth(kCheckColumn, 42);
    m_table->setColumnWidth(2, 95);
    m_table->setColumnWidth(3, 165);
    layout->addWidget(m_table, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* remove = buttons->addButton(QStringLiteral("Cancella selezionate"), QDialogButtonBox::AcceptRole);
    remove->setObjectName(QStringLiteral("deleteSelectedButton"));
    auto* cancel = buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(buttons);

    connect(all, &QPushButton::clicked, this, [this] { set_all_checked(true); });
    connect(none, &QPushButton::clicked, this, [this] { set_all_checked(false); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_table, &QTableWidget::cellClicked, this, &EmptyFoldersSelectionDialog::open_row);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, &EmptyFoldersSelectionDialog::open_row);
    connect(m_table, &QTableWidget::cellActivated, this, &EmptyFoldersSelectionDialog::open_row);
}

QStringList EmptyFoldersSelectionDialog::selected_folder_ids() const
{
    QStringList ids;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const QTableWidgetItem* check = m_table->item(row, kCheckColumn);
        if (check == nullptr || check->checkState() != Qt::Checked)
            continue;
        const QString id = check->data(kFolderIdRole).toString();
        if (!id.isEmpty())
            ids.push_back(id);
    }
    return ids;
}

void EmptyFoldersSelectionDialog::set_all_checked(bool checked)
{
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (QTableWidgetItem* check = m_table->item(row, kCheckColumn))
            check->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void EmptyFoldersSelectionDialog::open_row(int row, int column)
{
    if (column != kPathColumn)
        return;
    QString id;
    if (const QTableWidgetItem* path = m_table->item(row, kPathColumn))
        id = path->data(kFolderIdRole).toString();
    if (id.isEmpty())
        if (const QTableWidgetItem* check = m_table->item(row, kCheckColumn))
            id = check->data(kFolderIdRole).toString();
    if (id.isEmpty())
        return;
    open_requested_folder_id = id;
    reject();
}

} // namespace qv::pages::file_manager
