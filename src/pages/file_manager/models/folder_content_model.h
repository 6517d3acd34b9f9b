#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include "pages/file_manager/backend_adapter.h"

// The rows of the folder shown, as the table shows them (eight columns) and as the grid reads them
// through FolderGridModel. Folders first, then files, each in the order the backend listed them: the
// model never sorts. Thread: the GUI thread.
namespace qv::pages::file_manager {

/// The file-manager item under Qt::UserRole of column 0: ("folder", folder id, name) or
/// ("file", message id, channel id, file name), identifiers exactly as the listing gave them.
inline constexpr int kItemRole = Qt::UserRole;
[[nodiscard]] QStringList folder_item(const std::string& id, const std::string& name);
[[nodiscard]] QStringList
file_item(const std::string& message_id, const std::string& channel_id, const std::string& name);
[[nodiscard]] bool is_folder_item(const QVariant& item);
[[nodiscard]] bool is_file_item(const QVariant& item);

/// The extension column: the stored one, else the name's (".mkv", lower case).
[[nodiscard]] QString shown_extension(const FileRow& row);

class FolderContentModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int kColumns = 8;
    static constexpr int kNameTooltipFrom = 81; // characters

    struct Texts
    {
        QStringList headers;
        QString type_folder = QStringLiteral("Cartella");
        QString type_file = QStringLiteral("File");
        QString column_path = QStringLiteral("Percorso"); // column 2 while search results are shown
    };

    /// Search results: folders then files, each with the path column 2 shows.
    struct SearchRows
    {
        std::vector<FolderRow> folders;
        std::vector<QString> folder_paths;
        std::vector<FileRow> files;
        std::vector<QString> file_paths;
        std::vector<std::string> file_parents; // the folder each file lies in
    };

    explicit FolderContentModel(QObject* parent = nullptr);

    void set_texts(Texts texts);
    /// The SaveOnDb highlight follows the theme.
    void set_dark(bool dark);

    /// One row that cannot be selected or activated, reading `text` in the name column.
    void show_placeholder(const QString& text);
    void clear();
    void append_folders(std::vector<FolderRow> rows);
    void append_files(std::vector<FileRow> rows);
    /// Column 2 heads "Percorso" and shows each row's path while on; the rows are left as they are.
    void set_search_mode(bool on);

    [[nodiscard]] bool search_mode() const { return m_search; }

    /// Replaces every row with search results in one reset (a search may bring 20 000 rows).
    void show_search_results(SearchRows rows);

    [[nodiscard]] int folder_count() const { return static_cast<int>(m_folders.size()); }

    [[nodiscard]] int file_count() const { return static_cast<int>(m_files.size()); }

    [[nodiscard]] bool has_placeholder() const { return !m_placeholder.isEmpty(); }

    /// The statistics card's figures: the bytes of every row, and the objects (a folder row counts its
    /// files, a file row one; among search results every row counts one).
    [[nodiscard]] std::int64_t total_bytes() const { return m_total_bytes; }

    [[nodiscard]] std::int64_t total_objects() const { return m_total_objects; }

    [[nodiscard]] const FolderRow* folder_at(int row) const;
    [[nodiscard]] const FileRow* file_at(int row) const;
    [[nodiscard]] QVariant item_at(int row) const;
    /// The name a folder or file row shows, as stored; none for the placeholder.
    [[nodiscard]] const std::string* name_at(int row) const
    {
        if (const FolderRow* folder = folder_at(row))
            return &folder->name;
        const FileRow* file = file_at(row);
        return file != nullptr ? &file->file_name : nullptr;
    }
    /// The folder a search result's file lies in; none for other rows or outside search results.
    [[nodiscard]] std::optional<std::string> search_parent_at(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    /// The icon of a row at any size (scalable icons), kept per extension.
    [[nodiscard]] QIcon row_icon(int row) const;

private:
    [[nodiscard]] QVariant folder_data(const FolderRow& row, int column, int role) const;
    [[nodiscard]] QVariant file_data(const FileRow& row, int column, int role) const;
    [[nodiscard]] QVariant saved_data(const FileRow& row, int column, int role) const;
    /// The row's path while search results are shown, else null.
    [[nodiscard]] const QString* search_path(const FolderRow* row) const;
    [[nodiscard]] const QString* search_path(const FileRow* row) const;

    Texts m_texts;
    bool m_dark = false;
    QString m_placeholder;
    bool m_search = false;
    std::vector<FolderRow> m_folders;
    std::vector<FileRow> m_files;
    std::vector<QString> m_folder_paths; // search results only
    std::vector<QString> m_file_paths;
    std::vector<std::string> m_file_parents;
    std::int64_t m_total_bytes = 0;
    std::int64_t m_total_objects = 0;
    mutable std::map<QString, QIcon> m_icons; // by lower-case extension ("" for none), "/" for folders
};

} // namespace qv::pages::file_manager
