#pragma once

#include <map>
#include <string>
#include <vector>

#include <QDialog>

#include "file_manager/duplicates.h"
#include "pages/file_manager/workers/duplicate_workers.h"

class QListWidget;
class QListWidgetItem;

// The choice of copies to delete after a duplicate scan. Copies of one content are listed ticked; files
// that only share a name ("Stesso nome, contenuto diverso") are listed apart and never ticked, so no
// different content goes unless the user picks it. Every row carries the entry it was listed from.
// Thread: the GUI thread.
namespace qv::pages::file_manager {

class PageTexts;

class DuplicatesSelectorDialog final : public QDialog
{
    Q_OBJECT

public:
    enum Role
    {
        kMessageIdRole = Qt::UserRole + 1,
        kChannelIdRole,
        kParentIdRole,
        kFileNameRole,
    };

    /// `folder_paths`: the shown path of each entry's folder (its id when missing).
    DuplicatesSelectorDialog(const std::vector<qv::file_manager::DuplicateEntry>& entries,
                             const std::map<std::string, std::string>& folder_paths,
                             const PageTexts& texts,
                             QWidget* parent = nullptr);

    /// The ticked rows of both lists, copies first, in list order.
    [[nodiscard]] std::vector<DuplicateDeleteEntry> selected_entries() const;
    /// Ticks or unticks the copies; the same-name list is only ever unticked here.
    void set_duplicates_checked(bool checked);

    [[nodiscard]] QListWidget* duplicates_list() const { return m_duplicates; }

    [[nodiscard]] QListWidget* same_name_list() const { return m_same_name; }

private:
    void delete_selected();

    QListWidget* m_duplicates = nullptr;
    QListWidget* m_same_name = nullptr;
};

} // namespace qv::pages::file_manager
