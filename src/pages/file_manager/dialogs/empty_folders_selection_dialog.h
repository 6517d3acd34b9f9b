#pragma once

#include <vector>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "file_manager/deletes.h"

class QTableWidget;

// The choice of empty folders to delete: every candidate listed checked, with its path, its files and
// the empty folders below it. A click on a path asks to open that folder instead. Thread: the GUI thread.
namespace qv::pages::file_manager {

class EmptyFoldersSelectionDialog final : public QDialog
{
    Q_OBJECT

public:
    /// The row's folder id, on its check box and its path cell.
    static constexpr int kFolderIdRole = Qt::UserRole + 1;

    EmptyFoldersSelectionDialog(const std::vector<qv::file_manager::EmptyFolder>& folders,
                                const QString& current_path,
                                QWidget* parent = nullptr);

    /// The ids of the checked rows, top to bottom.
    [[nodiscard]] QStringList selected_folder_ids() const;
    void set_all_checked(bool checked);

    [[nodiscard]] QTableWidget* table() const { return m_table; }

    /// Set when the user asked to open a folder (the dialog then closed as rejected).
    QString open_requested_folder_id;

private:
    void open_row(int row, int column);

    QTableWidget* m_table = nullptr;
};

} // namespace qv::pages::file_manager
