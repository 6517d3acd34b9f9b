#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include "base/result.h"
#include "file_manager/listings.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/status_texts.h"

class QPoint;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv::ui {
class GuiRelay;
} // namespace qv::ui

namespace qv::pages::file_manager {

/// The page's folder tree: the root and its first children, then each folder's children when it is
/// expanded, CHUNK_SIZE_TREE at a time by name ("Carica altri…" reads the next chunk). Reads run on the
/// page's pool, and a node shows "Loading..." meanwhile; a chunk is applied only while its node still
/// exists (a rebuild forgets every read in flight). A double click opens a folder; a single click on a
/// folder changes nothing. Thread: the GUI thread.
class FolderTreeLoader final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kIdRole = Qt::UserRole;
    static constexpr int kKindRole = Qt::UserRole + 1;   // "node", "load_more", "placeholder", "loading"
    static constexpr int kOffsetRole = Qt::UserRole + 2; // a load-more row: where the next chunk starts

    /// `alive`: false once the page is closing; nothing read is applied from then on.
    FolderTreeLoader(QTreeWidget& tree,
                     IndexSource index,
                     std::shared_ptr<WorkerPool> pool,
                     const PageTexts& texts,
                     std::function<bool()> alive);
    ~FolderTreeLoader() override;

    /// Clears the tree, adds the root and reads its first children; tree_ready follows.
    void setup_tree();

    [[nodiscard]] bool is_loading() const { return m_pending > 0; }

    /// The name filter: the loaded folders whose name holds `text` (any case) are selected, after the tree
    /// was expanded to depth 2; nothing is hidden. Empty: everything collapses but the root.
    void apply_filter(const QString& text);
    /// Every node collapsed, the root expanded.
    void collapse_all();
    /// Makes the folder's node current among the nodes read so far; false when it is not among them.
    bool select_folder_in_loaded_tree(const QString& folder_id);
    /// A "Carica altri…" node: it goes and its parent's next chunk is read. False for any other node.
    bool load_more_from(QTreeWidgetItem* item);
    /// The tree's vertical scroll bar moved: near its end, a "Carica altri…" node at the bottom reads on.
    void on_scrolled(int value);

    [[nodiscard]] static bool is_load_more(const QTreeWidgetItem* item);
    [[nodiscard]] static bool is_folder(const QTreeWidgetItem* item);

Q_SIGNALS:
    /// The root's first children arrived (ok) or could not be read.
    void tree_ready(bool ok, const QString& error);
    /// A folder node was double-clicked.
    void folder_activated(const QString& folder_id);
    /// A chunk below the root's first could not be read.
    void chunk_failed(const QString& error);

private:
    void load_children(QTreeWidgetItem* parent, std::int64_t offset, bool first_of_root);
    void apply_chunk(QTreeWidgetItem* parent,
                     std::int64_t offset,
                     bool first_of_root,
                     const Result<std::vector<qv::file_manager::TreeChild>>& page);
    void on_expanded(QTreeWidgetItem* item);
    [[nodiscard]] bool still_in_tree(const QTreeWidgetItem* item) const;

    QTreeWidget& m_tree;
    const IndexSource m_index;
    const std::shared_ptr<WorkerPool> m_pool;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    const std::function<bool()> m_alive;
    const QString m_root_text;
    const QString m_load_more_text;
    std::uint64_t m_generation = 0;
    int m_pending = 0;
};

} // namespace qv::pages::file_manager
