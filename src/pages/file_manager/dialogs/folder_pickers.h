#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "file_manager/listings.h"

#include <QDialog>
#include <QString>
#include <QTimer>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv {
class WorkerPool;
} // namespace qv

// The two modal pickers of a destination folder of the index: FolderSelectionDialog for the page's moves,
// LazyFolderSelectionDialog for the channel scan. Both show the tree from the root and load a folder's
// children 500 at a time, by name, only when needed; the reads run on a thread of the dialog's own, on a
// read-only connection, never on the GUI thread. When the index cannot be read the error stands in place
// of the tree, OK is disabled and nothing is chosen.
namespace qv::pages::file_manager {

/// Where the index is: asked on the dialog's reading thread (resolving it may read the settings).
using IndexPath = std::function<std::filesystem::path()>;

/// What both pickers share: the lazily filled tree, its rows and the reads behind it. Thread: GUI.
class FolderTreeDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int kIdRole = Qt::UserRole;
    static constexpr int kCursorRole = Qt::UserRole + 1; // a load-more row: where the next chunk starts
    static constexpr int kKindRole = Qt::UserRole + 2;   // "node" or "load_more"
    static constexpr int kDummyRole = Qt::UserRole + 3;  // "dummy" on the placeholder of unread children

    ~FolderTreeDialog() override;

    /// The current row's folder id; none for a load-more or placeholder row, no current row, or an index
    /// that could not be read.
    [[nodiscard]] std::optional<std::string> get_selected_folder_id() const;

    [[nodiscard]] QTreeWidget* folder_tree() const { return m_tree; }

    /// True while no read is outstanding.
    [[nodiscard]] bool idle() const { return m_pending == 0; }

    /// The text shown instead of the tree, empty while the index reads fine.
    [[nodiscard]] QString failure_text() const;

protected:
    FolderTreeDialog(QWidget* parent, IndexPath index, nlohmann::json translations);

    /// The tree cleared, with only the root row (current); returns it.
    QTreeWidgetItem* reset_root(const QString& text);
    /// Reads the children of `parent` after `cursor` and appends them (with a load-more row when more follow);
    /// `then` runs once they are in (not when the tree was rebuilt meanwhile).
    void load_chunk(QTreeWidgetItem* parent, std::optional<std::string> cursor, std::function<void()> then = {});
    /// Reads the active folders named like `text` and lists them flat below the root.
    void load_matches(QTreeWidgetItem* root, const std::string& text, std::function<void()> then = {});
    /// Reads the active chain from the top down to `folder` (empty: the root, or a folder no longer active);
    /// `then` gets it on the GUI thread.
    void read_ancestors(const std::string& folder,
                        std::function<void(Result<std::vector<qv::file_manager::TreeChild>>)> then);
    /// Runs `job` on the reading thread and its answer on the GUI thread, after the reads asked before it.
    void run_off_gui(std::function<std::function<void()>()> job);
    /// A folder row below `parent`, with the placeholder of unread children when it has some.
    QTreeWidgetItem* add_tree_child(QTreeWidgetItem* parent, const qv::file_manager::TreeChild& folder);
    /// Moves the next chunk of a load-more row into its parent.
    void load_more(QTreeWidgetItem* row);
    void expand_root();

    [[nodiscard]] static bool is_placeholder(const QTreeWidgetItem* item);
    [[nodiscard]] static bool is_load_more(const QTreeWidgetItem* item);
    /// A translated text of the table's top level (or `section`), else `fallback`.
    [[nodiscard]] QString text(const char* key, const char* fallback, const char* section = nullptr) const;
    /// The look of a folder row (the lazy picker gives each its folder icon).
    virtual void decorate(QTreeWidgetItem* item);
    /// Loads the next chunk as the list is scrolled to its end (a 90 ms debounce, within 20 of the end).
    void enable_scroll_loading();
    /// No read runs or answers after this (a dialog that closed for good).
    void stop_reads();

    QTreeWidget* m_tree = nullptr;
    QLabel* m_failure = nullptr;
    QPushButton* m_ok = nullptr;

private:
    struct Reads;
    using Job = std::function<void()>;

    void run_read(Job job);
    /// A read's answer reached the GUI thread.
    void read_answered();
    void show_failure(const QString& message);
    void scrolled();
    [[nodiscard]] QTreeWidgetItem* load_more_near_bottom() const;
    void chunk_loaded();
    QTreeWidgetItem* add_folder(QTreeWidgetItem* parent, const std::string& id, const std::string& name);
    void on_expanded(QTreeWidgetItem* item);

    nlohmann::json m_translations;
    std::shared_ptr<Reads> m_reads;        // touched on the reading thread only
    std::unique_ptr<WorkerPool> m_reader; // one thread: reads run one after the other
    std::uint64_t m_generation = 0;       // a reset drops the answers of reads asked before it
    int m_pending = 0;
    bool m_failed = false;
    bool m_scroll_loading = false;
    bool m_scroll_missed = false; // a scroll came while a read ran
    QTimer m_scroll_timer;
};

/// The page's picker: a label, a filter of two characters or more, the tree with its header; the next chunk
/// loads as the list is scrolled to its end.
class FolderSelectionDialog final : public FolderTreeDialog
{
    Q_OBJECT

public:
    FolderSelectionDialog(QWidget* parent,
                          IndexPath index,
                          QString dialog_type = QStringLiteral("select_destination_folder"),
                          nlohmann::json translations = nlohmann::json::object());

    [[nodiscard]] const QString& dialog_type() const { return m_dialog_type; }

    [[nodiscard]] QLineEdit* filter_field() const { return m_filter; }

private:
    void load_root();
    void filter_changed(const QString& typed);

    QString m_dialog_type;
    QLineEdit* m_filter = nullptr;
};

/// The scan's picker: the tree without header and its two buttons; a click on "Carica altri…" loads the
/// next chunk. OK without choosing another row gives the root.
class LazyFolderSelectionDialog final : public FolderTreeDialog
{
    Q_OBJECT

public:
    LazyFolderSelectionDialog(QWidget* parent,
                              IndexPath index,
                              nlohmann::json translations = nlohmann::json::object());

private:
    void decorate(QTreeWidgetItem* item) override;
};

} // namespace qv::pages::file_manager
