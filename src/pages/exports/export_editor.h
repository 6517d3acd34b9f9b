#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include <QWidget>

class QTableWidget;

namespace qv::pages::exports {

/// The index paths of an export list's folders ("Cartella Radice / Film"), for set_exports; ids the index
/// cannot name are left out. Blocking: for a page's worker.
[[nodiscard]] std::map<std::string, std::string> export_folder_paths(const nlohmann::json& list,
                                                                     const std::filesystem::path& index);

/// The editor of an export list (WEBDAV_EXPORTS, FUSE_EXPORTS): one row per export with its alias, its
/// index folder chosen from the tree, its switch and the channels whose bots serve it. Thread: GUI.
class ExportEditor final : public QWidget
{
    Q_OBJECT

public:
    /// `prefix` starts the object names ("webdav" -> "webdavExportsTableWidget").
    ExportEditor(QWidget* parent, const QString& prefix, std::function<std::filesystem::path()> index_path);

    /// `paths` shows a folder by its path in the index instead of its id (ids without one show as they are).
    void set_exports(const nlohmann::json& list, const std::map<std::string, std::string>& paths = {});
    /// The rows as the settings keep them.
    [[nodiscard]] nlohmann::json exports() const;
    [[nodiscard]] QTableWidget* table() const { return m_table; }

private:
    void add_export();
    void remove_export();
    void append_row(const QString& alias,
                    const QString& folder,
                    bool enabled,
                    const QString& channels,
                    const QString& shown);

    std::function<std::filesystem::path()> m_index_path;
    QTableWidget* m_table = nullptr;
};

} // namespace qv::pages::exports
