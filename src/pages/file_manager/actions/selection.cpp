#include "pages/file_manager/actions/selection.h"

#include <set>

#include "pages/file_manager/page_data.h"

namespace qv::pages::file_manager {

SelectionEntry wrap_item(const QVariant& tuple)
{
    return SelectionEntry{tuple.toStringList(), -1, {}};
}

std::vector<std::pair<std::string, std::string>>
extract_file_identifiers_from_selection(const std::vector<SelectionEntry>& selection)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& entry : selection)
        if (entry.is_file() && entry.tuple.size() >= 3)
            pairs.emplace_back(entry.tuple.at(2).toStdString(), entry.tuple.at(1).toStdString());
    return pairs;
}

std::vector<std::string> selected_folder_ids(const std::vector<SelectionEntry>& selection)
{
    std::vector<std::string> ids;
    for (const auto& entry : selection)
        if (entry.is_folder() && !entry.tuple.value(1).isEmpty())
            ids.push_back(entry.tuple.at(1).toStdString());
    return ids;
}

std::vector<qv::file_manager::CutItem> normalized_cut_items(const std::vector<SelectionEntry>& selection)
{
    using Kind = qv::file_manager::CutItem::Kind;
    std::vector<qv::file_manager::CutItem> out;
    std::set<std::pair<std::string, std::string>> seen_files;
    std::set<std::string> seen_folders;
    for (const auto& entry : selection) {
        const QStringList& t = entry.tuple;
        if (entry.is_folder()) {
            const std::string id = t.value(1).trimmed().toStdString();
            if (id.empty() || id == kRootId || !seen_folders.insert(id).second)
                continue;
            out.push_back({Kind::folder, id, {}, t.value(2).toStdString()});
        } else if (entry.is_file() && t.size() >= 4) {
            const std::string message = t.at(1).toStdString();
            const std::string channel = t.at(2).toStdString();
            if (message.empty() || channel.empty() || !seen_files.insert({message, channel}).second)
                continue;
            out.push_back({Kind::file, message, channel, t.at(3).toStdString()});
        }
    }
    return out;
}

} // namespace qv::pages::file_manager
