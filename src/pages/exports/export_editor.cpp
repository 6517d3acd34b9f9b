/*
 * Turns a JSON list of exports into editable table rows and back into JSON. set_exports fills the
 * table through append_row, the user edits cells or adds and removes rows, and exports rebuilds
 * the list from the cells, so the table is the one place where the edited list lives. The folder
 * cell shows readable text while its user role carries the folder id, which is how the id survives
 * the round trip. Looking up the readable paths is a separate blocking step, run before
 * set_exports and handed to it as a map.
 */
#include "pages/exports/export_editor.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "pages/file_manager/dialogs/folder_pickers.h"
#include "storage/index/library_tree.h"

namespace qv::pages::exports {

namespace {

using nlohmann::json;

// A missing key and a null both give an empty string. A string comes without its JSON quotes and
// other values as their JSON text, so a folder_id stored as the number 42 reads as 42.
QString text_of(const json& value, const char* key)
{
    const auto it = value.find(key);
    if (it == value.end() || it->is_null())
        return {};
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

} // namespace

// The result is keyed by folder id, the same text set_exports searches with. An empty index path
// or a list that is not an array gives an empty map, and the rows then fall back to showing ids.
std::map<std::string, std::string> export_folder_paths(const json& list, const std::filesystem::path& index)
{
    std::map<std::string, std::string> out;
    if (index.empty() || !list.is_array())
        return out;
    for (const auto& entry : list) {
        const std::string folder =
            entry.is_object() ? entry.value("folder_id", std::string()) : std::string();
        // An id shared by two exports is looked up once if the first lookup succeeded; a failed
        // one is not recorded, so a repeat asks the index again.
        if (folder.empty() || out.contains(folder))
            continue;
        if (auto path = storage::index::folder_path(index, folder); path.ok())
            out[folder] = std::move(path).value();
    }
    return out;
}

ExportEditor::ExportEditor(QWidget* parent, const QString& prefix, std::function<std::filesystem::path()> index_path)
    : QWidget(parent)
    , m_index_path(std::move(index_path))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_table = new QTableWidget(0, 4, this);
    m_table->setObjectName(prefix + QStringLiteral("ExportsTableWidget"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Nome"), QStringLiteral("Cartella"), QStringLiteral("Attiva"),
                                        QStringLiteral("Canali (separati da virgola)")});
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setMinimumHeight(100);
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Aggiungi cartella…"), this);
    add->setObjectName(prefix + QStringLiteral("AddExportPushButton"));
    auto* remove = new QPushButton(QStringLiteral("Rimuovi"), this);
    remove->setObjectName(prefix + QStringLiteral("RemoveExportPushButton"));
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    layout->addWidget(m_table);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, &ExportEditor::add_export);
    connect(remove, &QPushButton::clicked, this, &ExportEditor::remove_export);
}

// Adds at the end of the table. An empty `shown` makes the folder cell display the id itself; the
// stored id is the same in both cases.
void ExportEditor::append_row(
    const QString& alias, const QString& folder, bool enabled, const QString& channels, const QString& shown)
{
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    m_table->setItem(row, 0, new QTableWidgetItem(alias));
    // The path is what a person recognises; the id stays in the row for the settings.
    auto* folder_item = new QTableWidgetItem(shown.isEmpty() ? folder : shown);
    folder_item->setData(Qt::UserRole, folder);
    folder_item->setToolTip(folder);
    // Read-only, because exports() reads the id from the user role: text typed here would change
    // the display and not the exported folder.
    folder_item->setFlags(folder_item->flags() & ~Qt::ItemIsEditable);
    m_table->setItem(row, 1, folder_item);
    auto* switch_item = new QTableWidgetItem;
    // The flags are set as a whole, without ItemIsEditable, so the cell is a check box that takes
    // no text.
    switch_item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    switch_item->setCheckState(enabled ? Qt::Checked : Qt::Unchecked);
    m_table->setItem(row, 2, switch_item);
    m_table->setItem(row, 3, new QTableWidgetItem(channels));
}

void ExportEditor::set_exports(const json& list, const std::map<std::string, std::string>& paths)
{
    // Clearing first makes each call replace the rows instead of adding to them; a list that is
    // not an array leaves the table empty.
    m_table->setRowCount(0);
    if (!list.is_array())
        return;
    for (const auto& item : list) {
        if (!item.is_object())
            continue;
        // The channels become one editable text: ["films", -100] is shown as "films, -100", which
        // exports() splits at the commas again.
        QStringList channels;
        if (const auto found = item.find("channels"); found != item.end() && found->is_array())
            for (const auto& channel : *found)
                channels << QString::fromStdString(channel.is_string() ? channel.get<std::string>() : channel.dump());
        const QString folder = text_of(item, "folder_id");
        const auto path = paths.find(folder.toStdString());
        // An export without an "enabled" key counts as switched on, the same default exports()
        // uses for a row without a switch cell.
        append_row(text_of(item, "alias"),
                   folder,
                   item.value("enabled", true),
                   channels.join(QStringLiteral(", ")),
                   path != paths.end() ? QString::fromStdString(path->second) : QString());
    }
}

json ExportEditor::exports() const
{
    json list = json::array();
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const auto text = [this, row](int col) {
            const auto* item = m_table->item(row, col);
            return item != nullptr ? item->text().trimmed() : QString();
        };
        // Blank pieces are dropped and the others trimmed, so "a, ,b," gives ["a", "b"]. Every
        // channel leaves as a string, also one that came in as a number.
        json channels = json::array();
        for (const auto& channel : text(3).split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (!channel.trimmed().isEmpty())
                channels.push_back(channel.trimmed().toStdString());
        const auto* folder = m_table->item(row, 1);
        // The id wins over the visible path; the cell's text is used just when no id was stored in
        // it.
        const QString folder_id = folder != nullptr && folder->data(Qt::UserRole).isValid()
                                      ? folder->data(Qt::UserRole).toString().trimmed()
                                      : text(1);
        const auto* enabled = m_table->item(row, 2);
        // Each inner pair starts with a string, so the JSON library builds one object from the
        // braces and not an array of arrays.
        list.push_back({{"alias", text(0).toStdString()},
                        {"folder_id", folder_id.toStdString()},
                        {"enabled", enabled == nullptr || enabled->checkState() == Qt::Checked},
                        {"channels", channels}});
    }
    return list;
}

void ExportEditor::add_export()
{
    file_manager::FolderSelectionDialog dialog(this, m_index_path);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto folder = dialog.get_selected_folder_id();
    if (!folder)
        return;
    // The name of the tree's current item serves both as the proposed alias, which the user can
    // edit, and as the folder cell's text. Without a name the alias is "Export" and the cell shows
    // the id.
    QString alias;
    if (const auto* current = dialog.folder_tree()->currentItem())
        alias = current->text(0);
    append_row(
        alias.isEmpty() ? QStringLiteral("Export") : alias, QString::fromStdString(*folder), true, {}, alias);
}

void ExportEditor::remove_export()
{
    // currentRow() is -1 when no cell is current, and the click then does nothing.
    const int row = m_table->currentRow();
    if (row >= 0)
        m_table->removeRow(row);
}

} // namespace qv::pages::exports
