#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "pages/file_manager/page_data.h"
#include "pages/file_manager/status_texts.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace qv::ui {
class GuiRelay;
} // namespace qv::ui

namespace qv::pages::file_manager {

/// The page's folder tree: the root and its first children, then each folder's children when it is
/// expanded, CHUNK_SIZE_TREE at a time ("Carica altri..." reads the next chunk). Reads run on the page's
/// pool; a rebuild forgets what earlier reads bring back. Thread: the GUI thread.
class FolderTreeLoader final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kIdRole = Qt::UserRole;
    static constexpr int kKindRole = Qt::UserRole + 1;   // "node", "load_more", "placeholder"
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

Q_SIGNALS:
    /// The root's first children arrived (ok) or could not be read.
    void tree_ready(bool ok, const QString& error);
    void folder_activated(const QString& folder_id);

private:
    void load_children(QTreeWidgetItem* parent, std::int64_t offset, bool first_of_root);
    void on_expanded(QTreeWidgetItem* item);
    void on_clicked(QTreeWidgetItem* item);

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
