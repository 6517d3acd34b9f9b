/*
 * Keeps the rows of the folder shown, or of a search, and answers a view's questions about them by
 * row, column and role. The rows are one sequence, m_folders first and then m_files, so a file's
 * place in its vector is its row minus folder_count(). A placeholder text, when set, stands in for
 * that sequence as a single inert row. Rows arrive as appended pages or in one reset, and the
 * totals are kept in step with them. data() passes a cell to folder_data(), or to saved_data()
 * with file_data() behind it.
 */
#include "pages/file_manager/models/folder_content_model.h"

#include <utility>

#include <QBrush>
#include <QColor>
#include <QFont>

#include "pages/file_manager/status_texts.h"
#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace {

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// The part from the last dot on, dot included, in lower case: "Film.MKV" gives ".mkv" and
// "a.tar.gz" gives ".gz". No dot, or only a leading one as in ".profile", gives an empty key.
QString extension_key(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return qt(name.substr(dot)).toLower();
}

} // namespace

QStringList folder_item(const std::string& id, const std::string& name)
{
    return {QStringLiteral("folder"), qt(id), qt(name)};
}

QStringList file_item(const std::string& message_id, const std::string& channel_id, const std::string& name)
{
    return {QStringLiteral("file"), qt(message_id), qt(channel_id), qt(name)};
}

// The length is tested before front(), because an invalid variant turns into an empty list, on
// which front() must not be called.
bool is_folder_item(const QVariant& item)
{
    const QStringList fields = item.toStringList();
    return fields.size() >= 3 && fields.front() == QLatin1String("folder");
}

bool is_file_item(const QVariant& item)
{
    const QStringList fields = item.toStringList();
    return fields.size() >= 4 && fields.front() == QLatin1String("file");
}

QString shown_extension(const FileRow& row)
{
    // Scans store "mkv", renames and uploads ".mkv": the column shows one form, without the dot.
    QString ext = row.ext.empty() ? extension_key(row.file_name) : qt(row.ext).trimmed().toLower();
    if (ext.startsWith(QLatin1Char('.')))
        ext.remove(0, 1);
    return ext;
}

FolderContentModel::FolderContentModel(QObject* parent)
    : QAbstractTableModel(parent)
{
    m_texts.headers = QStringList{QString(),
                                  QStringLiteral("Nome"),
                                  QStringLiteral("Oggetti"),
                                  QStringLiteral("Totale"),
                                  QStringLiteral("Ext"),
                                  QStringLiteral("Tipo"),
                                  QStringLiteral("Data"),
                                  QStringLiteral("_pbytes")};
}

void FolderContentModel::set_texts(Texts texts)
{
    m_texts = std::move(texts);
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

void FolderContentModel::set_dark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    // With no rows the last index would be built from row -1, so the signal is sent only when
    // there is something to repaint.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, kColumns - 1));
}

// Drops rows, paths and totals together in one reset, since they describe the same rows by
// position. The search mode and the icon cache stay. An empty text leaves a model with no rows at
// all, which is what clear() uses.
void FolderContentModel::show_placeholder(const QString& text)
{
    beginResetModel();
    m_folders.clear();
    m_files.clear();
    m_folder_paths.clear();
    m_file_paths.clear();
    m_file_parents.clear();
    m_total_bytes = 0;
    m_total_objects = 0;
    m_placeholder = text;
    endResetModel();
}

void FolderContentModel::clear()
{
    show_placeholder({});
}

void FolderContentModel::append_folders(std::vector<FolderRow> rows)
{
    // An empty page must stop here: the insert below would announce a last row before the first,
    // which Qt does not accept.
    if (rows.empty())
        return;
    // The placeholder counts as row 0, so it is removed by a reset of its own before rows are
    // inserted; otherwise the announced positions would not match rowCount().
    if (has_placeholder())
        clear();
    // Later folder pages go below the folders already shown, above the files.
    const int first = folder_count();
    // With 3 folders and 5 files shown, 2 more folders are announced as rows 3 to 4. The files
    // then start at row 5 without being touched, because file_at() subtracts the new folder count.
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    for (auto& row : rows) {
        m_total_bytes += row.bytes;
        m_total_objects += row.files;
        m_folders.push_back(std::move(row));
    }
    endInsertRows();
}

void FolderContentModel::append_files(std::vector<FileRow> rows)
{
    if (rows.empty())
        return;
    if (has_placeholder())
        clear();
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    for (auto& row : rows) {
        m_total_bytes += row.size;
        ++m_total_objects;
        m_files.push_back(std::move(row));
    }
    endInsertRows();
}

void FolderContentModel::set_search_mode(bool on)
{
    if (on == m_search)
        return;
    m_search = on;
    Q_EMIT headerDataChanged(Qt::Horizontal, 2, 2);
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, kColumns - 1));
}

// The search mode is not switched here: the paths and parents stored are given out only while
// set_search_mode(true) is in force.
void FolderContentModel::show_search_results(SearchRows rows)
{
    beginResetModel();
    m_placeholder.clear();
    m_folders = std::move(rows.folders);
    m_files = std::move(rows.files);
    m_folder_paths = std::move(rows.folder_paths);
    m_file_paths = std::move(rows.file_paths);
    // Paths and parents are looked up by the position of their row, so the lists are brought to
    // the rows' length; missing entries become empty strings.
    m_folder_paths.resize(m_folders.size());
    m_file_paths.resize(m_files.size());
    m_file_parents = std::move(rows.file_parents);
    m_file_parents.resize(m_files.size());
    m_total_bytes = 0;
    // Folder rows add no bytes to a search's total, unlike in append_folders(), and count as one
    // object each whatever they hold.
    for (const auto& file : m_files)
        m_total_bytes += file.size;
    m_total_objects = static_cast<std::int64_t>(m_folders.size() + m_files.size());
    endResetModel();
}

// The pointer leads into m_folders and holds only until the rows change, as an append may move the
// vector's storage. Null for a file row, the placeholder or a row out of range.
const FolderRow* FolderContentModel::folder_at(int row) const
{
    if (has_placeholder() || row < 0 || row >= folder_count())
        return nullptr;
    return &m_folders[static_cast<std::size_t>(row)];
}

const FileRow* FolderContentModel::file_at(int row) const
{
    // Negative for a folder row. With 3 folders, row 4 is file 1, while row 2 gives -1 and so
    // null.
    const int at = row - folder_count();
    if (has_placeholder() || at < 0 || at >= file_count())
        return nullptr;
    return &m_files[static_cast<std::size_t>(at)];
}

std::optional<std::string> FolderContentModel::search_parent_at(int row) const
{
    const int at = row - folder_count();
    if (!m_search || has_placeholder() || at < 0 || at >= file_count() ||
        static_cast<std::size_t>(at) >= m_file_parents.size())
        return std::nullopt;
    return m_file_parents[static_cast<std::size_t>(at)];
}

QVariant FolderContentModel::item_at(int row) const
{
    if (const FolderRow* folder = folder_at(row))
        return folder_item(folder->id, folder->name);
    if (const FileRow* file = file_at(row))
        return file_item(file->message_id, file->channel_id, file->file_name);
    return {};
}

int FolderContentModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return has_placeholder() ? 1 : folder_count() + file_count();
}

int FolderContentModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

// The icon is made for the first row with a given key and reused for later ones, so thousands of
// files need one icon per extension. Extension keys are empty or begin with a dot, so "/" for
// folders and "db" in saved_data() cannot clash with them.
QIcon FolderContentModel::row_icon(int row) const
{
    QString key;
    std::string name;
    if (folder_at(row) != nullptr) {
        key = QStringLiteral("/");
    } else if (const FileRow* file = file_at(row)) {
        name = file->file_name;
        key = extension_key(name);
    } else {
        return {};
    }
    auto found = m_icons.find(key);
    if (found == m_icons.end())
        found =
            m_icons
                .emplace(key,
                         key == QLatin1String("/") ? ui::get_icon_for_folder() : ui::get_icon_for_file(name))
                .first;
    return found->second;
}

QVariant FolderContentModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (has_placeholder())
        return index.column() == 1 && role == Qt::DisplayRole ? QVariant(m_placeholder) : QVariant();
    if (index.column() == 0 && role == Qt::DecorationRole)
        return row_icon(index.row());
    if (const FolderRow* folder = folder_at(index.row()))
        return folder_data(*folder, index.column(), role);
    // saved_data() is asked first and overrides only what it answers: a background comes from it,
    // while a display text gets an invalid value there and falls through to file_data().
    if (const FileRow* file = file_at(index.row())) {
        if (file->saved_on_db)
            if (QVariant saved = saved_data(*file, index.column(), role); saved.isValid())
                return saved;
        return file_data(*file, index.column(), role);
    }
    return {};
}

// The row's index is worked out from its address, so the argument must be an element of m_folders
// itself, as folder_at() gives it, and not a copy.
const QString* FolderContentModel::search_path(const FolderRow* row) const
{
    if (!m_search || m_folders.empty() || row < m_folders.data() ||
        row >= m_folders.data() + m_folders.size())
        return nullptr;
    const auto at = static_cast<std::size_t>(row - m_folders.data());
    return at < m_folder_paths.size() ? &m_folder_paths[at] : nullptr;
}

const QString* FolderContentModel::search_path(const FileRow* row) const
{
    if (!m_search || m_files.empty() || row < m_files.data() || row >= m_files.data() + m_files.size())
        return nullptr;
    const auto at = static_cast<std::size_t>(row - m_files.data());
    return at < m_file_paths.size() ? &m_file_paths[at] : nullptr;
}

QVariant FolderContentModel::folder_data(const FolderRow& row, int column, int role) const
{
    if (column == 0 && role == kItemRole)
        return folder_item(row.id, row.name);
    if (column == PESO_BYTES_COL && role == kItemRole)
        return QVariant::fromValue<qint64>(row.bytes);
    // Non-null only while search results are shown; column 2 then gives the path in place of the
    // file count, and the size in column 3 is left blank.
    const QString* path = search_path(&row);
    if (role != Qt::DisplayRole) {
        if (column != 1 || role != Qt::ToolTipRole)
            return {};
        if (path != nullptr)
            return *path;
        return qt(row.name).size() >= kNameTooltipFrom ? QVariant(qt(row.name)) : QVariant();
    }
    switch (column) {
    case 1:
        return qt(row.name);
    case 2:
        return path != nullptr ? *path : QString::number(row.files);
    case 3:
        return path != nullptr ? QString() : format_size(row.bytes);
    case 5:
        return m_texts.type_folder;
    case 6:
        return QStringLiteral("—");
    case PESO_BYTES_COL:
        return QString::number(row.bytes);
    default:
        return QString();
    }
}

QVariant FolderContentModel::file_data(const FileRow& row, int column, int role) const
{
    if (column == 0 && role == kItemRole)
        return file_item(row.message_id, row.channel_id, row.file_name);
    if (column == PESO_BYTES_COL && role == kItemRole)
        return QVariant::fromValue<qint64>(row.size);
    if (column == 1 && role == Qt::ToolTipRole)
        return qt(row.file_name).size() >= kNameTooltipFrom ? QVariant(qt(row.file_name)) : QVariant();
    if (role != Qt::DisplayRole)
        return {};
    switch (column) {
    case 1:
        return qt(row.file_name);
    case 2:
        if (const QString* path = search_path(&row))
            return *path;
        return QString();
    case 3:
        return format_size(row.size);
    case 4:
        return shown_extension(row);
    case 5:
        return m_texts.type_file;
    case 6:
        return qt(row.date);
    case PESO_BYTES_COL:
        return QString::number(row.size);
    default:
        return QString();
    }
}

// The look of a row whose content is kept in the database; an invalid value leaves the plain one.
QVariant FolderContentModel::saved_data(const FileRow& row, int column, int role) const
{
    switch (role) {
    case Qt::BackgroundRole:
        return QBrush(QColor(m_dark ? "#123a36" : "#e7fbf4"));
    case Qt::ForegroundRole:
        return QBrush(QColor(m_dark ? "#eafff8" : "#12312d"));
    case Qt::FontRole:
        if (column == 1) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::DecorationRole:
        if (column == 1) {
            auto found = m_icons.find(QStringLiteral("db"));
            if (found == m_icons.end())
                found =
                    m_icons
                        .emplace(
                            QStringLiteral("db"),
                            ui::resource_icon("img/icons/mimes/32/office-database.svg"))
                        .first;
            return found->second;
        }
        return {};
    // A name shorter than 81 characters has no tooltip of its own, so the cell's text stands in:
    // "a.pdf" gives "a.pdf", a line break, then the saved notice.
    case Qt::ToolTipRole: {
        QVariant own = file_data(row, column, Qt::ToolTipRole);
        const QString base =
            own.isValid() ? own.toString() : file_data(row, column, Qt::DisplayRole).toString();
        return QString(base + QLatin1Char('\n') + QString::fromUtf8(kSavedOnDbTooltip));
    }
    default:
        return {};
    }
}

QVariant FolderContentModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Sections beyond the headings given fall back to Qt's own numbering, as a caller's Texts may
    // hold fewer than kColumns.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= m_texts.headers.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    if (section == 2 && m_search)
        return m_texts.column_path;
    return m_texts.headers.at(section);
}

Qt::ItemFlags FolderContentModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || has_placeholder())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace qv::pages::file_manager
