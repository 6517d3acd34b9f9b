#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "storage/media/libraries.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// The media library page's dialogs for one library: its fields (LibraryDialog) and its root folder chosen
// in the drive's folder tree (FolderPickerDialog). They write nothing; what they read (the scraper
// profiles, the folder tree) is handed to them or asked of a loader that answers on the GUI thread.
// Thread: the GUI thread.
namespace qv::pages::media_library {

/// The library types: code and label, in order.
struct LibraryType
{
    const char* code;
    const char* label;
};

[[nodiscard]] const std::vector<LibraryType>& LIB_TYPES();

/// Whether the profile is offered for the type (by its name and providers, lower-cased).
[[nodiscard]] bool profile_matches_type(const storage::media::ScraperProfile& profile,
                                        const std::string& type);
/// "<name> (<provider of the type>)", or the name alone when that provider is empty.
[[nodiscard]] QString profile_label(const storage::media::ScraperProfile& profile, const std::string& type);

/// One folder of the tree: id, name (its id when empty) and display path.
struct FolderEntry
{
    QString id;
    QString name;
    QString path;
};

/// Lists the active child folders of a folder, by name, off the GUI thread; `done` runs on the GUI
/// thread (an empty list on failure). `done` may be dropped when its receiver is gone.
using FolderLoader =
    std::function<void(const QString& folder_id, std::function<void(std::vector<FolderEntry>)> done)>;

/// Picks a folder of the drive's tree. Window "Seleziona cartella Quiverly", 520 × 620.
class FolderPickerDialog final : public QDialog
{
    Q_OBJECT

public:
    FolderPickerDialog(QWidget* parent, FolderLoader loader);

    [[nodiscard]] const QString& selected_folder_id() const { return m_selected_id; }

    [[nodiscard]] const QString& selected_folder_path() const { return m_selected_path; }

    [[nodiscard]] QTreeWidget* tree() const { return m_tree; }

    /// Loads of children asked so far (each folder once).
    [[nodiscard]] int loads_asked() const { return m_loads; }

private:
    void on_expanded(QTreeWidgetItem* item);
    void on_current_changed(QTreeWidgetItem* item);

    FolderLoader m_loader;
    QTreeWidget* m_tree = nullptr;
    QString m_selected_id;
    QString m_selected_path;
    int m_loads = 0;
};

/// Creates or edits one library. Window "Libreria Media", 520 × 280.
class LibraryDialog final : public QDialog
{
    Q_OBJECT

public:
    LibraryDialog(QWidget* parent,
                  std::vector<storage::media::ScraperProfile> profiles,
                  FolderLoader folders,
                  ui::Prompter& prompter,
                  const std::optional<storage::media::MediaLibrary>& library = std::nullopt);

    /// The values to write, as add_library and update_library take them.
    [[nodiscard]] storage::media::LibraryFields values() const;

    /// Takes a chosen folder as "Scegli cartella..." does (the name filled in from the path when empty).
    void take_folder(const QString& folder_id, const QString& path);

    void accept() override;

private:
    void choose_folder();
    void on_type_changed();
    void refresh_profile_choices();
    [[nodiscard]] std::string current_type() const;

    std::vector<storage::media::ScraperProfile> m_profiles;
    FolderLoader m_folders;
    ui::Prompter& m_prompter;
    std::optional<std::int64_t> m_stored_profile;
    QString m_folder_id;
    QString m_folder_path;
    QLineEdit* m_name = nullptr;
    QComboBox* m_type = nullptr;
    QLabel* m_folder_label = nullptr;
    QComboBox* m_profile = nullptr;
    QCheckBox* m_posters = nullptr;
    QCheckBox* m_backdrops = nullptr;
    QCheckBox* m_seasons = nullptr;
    QCheckBox* m_episodes = nullptr;
    QCheckBox* m_live = nullptr;
};

} // namespace qv::pages::media_library
