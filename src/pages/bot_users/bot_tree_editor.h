#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QString>
#include <QThread>
#include <QWidget>

#include "base/result.h"
#include "storage/bot/bot_tree.h"
#include "ui/worker_holder.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv {
class WorkerPool;
}

namespace qv::ui {
class Prompter;
}

// The desktop editor of the bot folder tree: virtual folders as folders, monitored folders as leaves with
// their public name and preset, and the edits the administrator makes on them. Every call on the
// databases runs on a thread of the editor's own, one after the other; errors are shown with the store's
// Italian texts. Thread: GUI.
namespace qv::pages::bot_users {

/// An index folder chosen to be monitored: (id, name); none when the choice was cancelled.
using FolderPick = std::function<std::optional<std::pair<std::string, std::string>>(QWidget* parent)>;
/// Refreshes every monitored root's Telegraph catalogue, passing each step to `progress` (from its own
/// thread): {status "checking"} for a root, then its catalogue state. Blocking; must not throw.
using CatalogProgressFn = std::function<void(const nlohmann::ordered_json&)>;
using CatalogPublish = std::function<void(const CatalogProgressFn& progress)>;

class BotTreeEditor final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kIdRole = Qt::UserRole;
    static constexpr int kVirtualRole = Qt::UserRole + 1;

    /// `pick` is how "Aggiungi cartella monitorata…" chooses; empty: the lazy picker over the index.
    /// `publish` is what "Pubblica cataloghi Telegraph" runs; empty: every root of the bot's config.json.
    BotTreeEditor(ui::Prompter& prompter,
                  FolderPick pick = {},
                  QWidget* parent = nullptr,
                  CatalogPublish publish = {});
    ~BotTreeEditor() override;

    /// A folder offered to add with one press ("Aggiungi «name»"); its name is read from the index when
    /// `name` is empty.
    void offer_folder(const std::string& id, const std::string& name = {});

    /// Reads the tree again.
    void reload();

    [[nodiscard]] QTreeWidget* tree() const { return m_tree; }

    /// True while no database call is outstanding.
    [[nodiscard]] bool idle() const { return m_pending == 0; }

    /// The row of a node, or null.
    [[nodiscard]] QTreeWidgetItem* item_of(const std::string& id) const;
    /// Selects the node's row.
    void select(const std::string& id);

    // The actions, as the buttons run them.
    void add_monitored();
    void add_offered();
    void new_virtual();
    void rename_selected();
    void move_selected();
    void delete_selected();
    void alias_selected();
    void set_selected_type(const std::string& media_type);
    /// Refreshes every root's catalogue on a thread of its own, one line per root; refused while one runs.
    void publish_catalogs();

    [[nodiscard]] bool publishing() const { return m_publishing; }

    /// The publication's lines as shown.
    [[nodiscard]] QString catalog_text() const;

    /// One root's line: its name, status, pages and items, or the pause in minutes.
    [[nodiscard]] static QString catalog_line(const nlohmann::ordered_json& state);

Q_SIGNALS:
    /// The tree was read again (after a reload or an edit).
    void reloaded();

private:
    /// Runs `job` on the editor's thread; `then` gets its result on the GUI thread (errors are shown
    /// there first, and `then` is not called).
    template <class T> void call(std::function<Result<T>()> job, std::function<void(T)> then);
    void show_tree(const std::vector<storage::bot::BotFolderRecord>& records);
    void show_error(const QString& message);
    void show_catalog_step(const nlohmann::ordered_json& step);
    void update_buttons();
    [[nodiscard]] std::optional<storage::bot::BotFolderRecord> selected() const;
    /// The selected virtual node, else the parent of the selected node (the root when none).
    [[nodiscard]] std::string target_parent() const;

    ui::Prompter& m_prompter;
    FolderPick m_pick;
    std::unique_ptr<WorkerPool> m_worker;
    std::vector<storage::bot::BotFolderRecord> m_records;
    std::string m_offered_id;
    std::string m_offered_name;
    std::string m_select_after_reload;
    QTreeWidget* m_tree = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_add_offered = nullptr;
    QPushButton* m_rename = nullptr;
    QPushButton* m_move = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_alias = nullptr;
    QToolButton* m_type = nullptr;
    QPushButton* m_publish = nullptr;
    QPlainTextEdit* m_catalogs = nullptr;
    CatalogPublish m_publish_job;
    ui::WorkerHolder m_publisher;
    bool m_publishing = false;
    std::vector<std::string> m_catalog_roots; // line order of m_catalogs
    QStringList m_catalog_lines;
    int m_pending = 0;
};

/// The editor as the dialog "Cartelle del bot", with its close button.
class BotTreeDialog final : public QDialog
{
    Q_OBJECT

public:
    BotTreeDialog(ui::Prompter& prompter, QWidget* parent = nullptr, FolderPick pick = {});

    [[nodiscard]] BotTreeEditor* editor() const { return m_editor; }

private:
    BotTreeEditor* m_editor = nullptr;
};

/// The dialog over `parent`, with the folder offered to add, run modally.
void open_bot_tree_dialog(QWidget* parent,
                          ui::Prompter& prompter,
                          const std::string& folder_id,
                          const std::string& folder_name);

} // namespace qv::pages::bot_users
