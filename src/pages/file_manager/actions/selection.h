#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "file_manager/cut_paste.h"

// The page's selection as its operations read it: file-manager item tuples, each maybe tied to a row of the
// page's table (whose shown name then counts), or detached.
namespace qv::pages::file_manager {

/// One selected entry: ("file", message id, channel id, name) or ("folder", folder id[, name]).
struct SelectionEntry
{
    QStringList tuple;
    int row = -1;    // the table row it came from; -1: detached
    QString display; // the row's shown name (empty when detached)

    [[nodiscard]] bool is_file() const { return tuple.value(0) == QLatin1String("file"); }

    [[nodiscard]] bool is_folder() const { return tuple.value(0) == QLatin1String("folder"); }
};

/// A tuple as a detached entry; an entry is returned as it is.
[[nodiscard]] SelectionEntry wrap_item(const QVariant& tuple);

[[nodiscard]] inline const SelectionEntry& wrap_item(const SelectionEntry& entry)
{
    return entry;
}

/// (channel id, message id) of every "file" tuple with three fields or more, in order, repeats kept.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
extract_file_identifiers_from_selection(const std::vector<SelectionEntry>& selection);
/// Field 1 of every "folder" tuple, in order, blanks dropped.
[[nodiscard]] std::vector<std::string> selected_folder_ids(const std::vector<SelectionEntry>& selection);

/// The cut clipboard's form: valid folders (not blank, not the root) and files (four fields, both ids), the
/// first occurrence of each kept.
[[nodiscard]] std::vector<qv::file_manager::CutItem>
normalized_cut_items(const std::vector<SelectionEntry>& selection);

} // namespace qv::pages::file_manager
