#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "file_manager/move_conflicts.h"
#include "pages/file_manager/actions/selection.h"
#include "pages/file_manager/page_data.h"

class QWidget;

namespace qv::ui {
class GuiRelay;
class OperationDialog;
class Prompter;
} // namespace qv::ui

// The page's operations on its selection: moves through the folder picker with a conflict strategy, moves
// to the trash, renames, restores from the trash, the stream link and STRM files. What they ask comes first,
// on the GUI thread; every look-up and index change runs on the page's pool behind a busy dialog, and the
// outcome is a message box and a reload. Only database.db changes.
namespace qv::pages {
class StrmGeneratorThread;
} // namespace qv::pages

namespace qv::pages::file_manager {

/// What the operations need of the page.
struct ActionHost
{
    QWidget* page = nullptr;
    std::function<std::string()> current_folder; // empty: the root
    std::function<void()> reload;                // the folder shown, read again
    std::function<void()> setup_tree;            // the folder tree, rebuilt
};

/// "allow" and "error" when nothing clashed; the user's choice otherwise; none when cancelled.
[[nodiscard]] std::optional<QString> ask_file_conflict_strategy(
    ui::Prompter& prompter, QWidget* parent, const std::vector<qv::file_manager::MoveConflict>& conflicts);
[[nodiscard]] std::optional<QString> ask_folder_conflict_strategy(
    ui::Prompter& prompter, QWidget* parent, const std::vector<qv::file_manager::MoveConflict>& conflicts);

/// Thread: the GUI thread. Jobs that outlive the object end unseen.
class PageActions final : public QObject
{
    Q_OBJECT

public:
    PageActions(const PageServices& services, ActionHost host, QObject* parent);
    ~PageActions() override;

    void do_move_selected_files(const std::vector<SelectionEntry>& selection);
    void do_move_selected_folders(const std::vector<SelectionEntry>& selection);
    /// "Sposta nel cestino": files and folders at once, each kind behind its own busy dialog.
    void do_delete_files(const std::vector<SelectionEntry>& selection);
    void do_rename_item(const SelectionEntry& entry);
    void do_restore_files(const std::vector<SelectionEntry>& selection);
    void do_generate_link(const std::vector<SelectionEntry>& selection);
    void do_generate_str(const std::vector<SelectionEntry>& selection);

    /// The stream link and STRM operations exist in this build.
    [[nodiscard]] bool streaming_available() const;
    /// A file name whose extension the stream side serves.
    [[nodiscard]] static bool is_media_name(const QString& name);

    [[nodiscard]] bool has_running_work() const { return m_running > 0; }

Q_SIGNALS:
    /// An operation ended (its box shown, its reload asked): "move_files", "move_folders", "trash_files",
    /// "trash_folders", "rename", "restore", "link", "strm".
    void operation_done(const QString& operation);

private:
    template <class T> void run(std::function<T()> job, std::function<void(T)> done);
    [[nodiscard]] QString text(const char* key, const char* fallback) const;
    [[nodiscard]] ui::Prompter& prompter() const;
    /// The destination folder id; none when the user gave none (a warning already shown when needed).
    [[nodiscard]] std::optional<std::string> pick_destination();
    ui::OperationDialog* busy(const QString& message, QWidget* parent);
    void rename_folder(const SelectionEntry& entry, std::string folder_id, QString old_name);
    /// Moves item i (0-based) with the strategy: true moved, false left in place.
    using MoveStep =
        std::function<Result<bool>(const qv::file_manager::IndexRef&, std::size_t, const std::string&)>;
    /// Asks the strategy for the clashes found, then runs the moves behind the busy dialog.
    void run_moves(const std::vector<qv::file_manager::MoveConflict>& conflicts,
                   bool folders,
                   std::size_t count,
                   MoveStep step);
    void refresh_after_folder_operation();
    void box(int kind, const QString& title, const QString& message);

    const PageServices m_services;
    const ActionHost m_host;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    int m_running = 0;
    std::vector<QPointer<ui::OperationDialog>> m_busy; // parentless ones too: closed with the page
    QPointer<StrmGeneratorThread> m_generator;         // my_generator_thread
    QPointer<ui::OperationDialog> m_generator_dialog;
};

} // namespace qv::pages::file_manager
