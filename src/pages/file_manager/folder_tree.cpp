/*
 * Fills the folder tree lazily, one chunk of children at a time. A rebuild leaves a single root
 * row and queues its first chunk; later chunks are queued when a node is expanded or a load-more
 * row is clicked or scrolled into reach. Each read runs on the worker pool, and its result comes
 * back through the relay to the GUI thread, the only one that touches tree items. A generation
 * number ties each read to the tree it was started for, so a result that arrives after a rebuild
 * is dropped. Filtering and selecting by id work on the rows already read and do not query the
 * database themselves.
 */
#include "pages/file_manager/folder_tree.h"

#include <exception>
#include <functional>
#include <utility>

#include <QScrollBar>
#include <QTreeWidget>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/file_manager/backend_adapter.h"
#include "ui/gui_relay.h"
#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

// Values stored under kKindRole. Only a "node" row stands for a folder; the other three are
// temporary rows that apply_chunk removes when the next chunk of their parent arrives.
const QString kNode = QStringLiteral("node");
const QString kLoadMore = QStringLiteral("load_more");
const QString kPlaceholder = QStringLiteral("placeholder");
const QString kLoading = QStringLiteral("loading");

QString kind_of(const QTreeWidgetItem* item)
{
    return item->data(0, FolderTreeLoader::kKindRole).toString();
}

void mark_loading(QTreeWidgetItem* parent)
{
    auto* loading = new QTreeWidgetItem(parent, QStringList{QStringLiteral("Loading...")});
    loading->setData(0, FolderTreeLoader::kKindRole, kLoading);
    // Enabled but not selectable, so this row can't become part of a folder selection.
    loading->setFlags(Qt::ItemIsEnabled);
}

/// Depth-first over the nodes read so far; `visit` false stops the walk.
bool walk(QTreeWidgetItem* item, const std::function<bool(QTreeWidgetItem*)>& visit)
{
    if (!visit(item))
        return false;
    for (int i = 0; i < item->childCount(); ++i)
        if (!walk(item->child(i), visit))
            return false;
    return true;
}

} // namespace

FolderTreeLoader::FolderTreeLoader(QTreeWidget& tree,
                                   IndexSource index,
                                   std::shared_ptr<WorkerPool> pool,
                                   const PageTexts& texts,
                                   std::function<bool()> alive)
    : QObject(&tree)
    , m_tree(tree)
    , m_index(std::move(index))
    , m_pool(std::move(pool))
    , m_relay(ui::GuiRelay::make(this))
    , m_alive(std::move(alive))
    , m_root_text(texts.text("root_folder", "Cartella Radice"))
    , m_load_more_text(texts.text("load_more", "Carica altri…"))
{
    // The signals below drive all reading after the root's first chunk: expanding reads a node's
    // first chunk, clicking or scrolling to a load-more row reads the next one.
    connect(&m_tree, &QTreeWidget::itemExpanded, this, &FolderTreeLoader::on_expanded);
    connect(
        &m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { load_more_from(item); });
    connect(&m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (is_folder(item))
            Q_EMIT folder_activated(item->data(0, kIdRole).toString());
    });
    connect(m_tree.verticalScrollBar(), &QScrollBar::valueChanged, this, &FolderTreeLoader::on_scrolled);
}

FolderTreeLoader::~FolderTreeLoader()
{
    // Reads still on the pool carry a raw pointer to this loader in the result they post, so the
    // relay has to be cut off before the object goes away.
    m_relay->detach();
}

bool FolderTreeLoader::is_load_more(const QTreeWidgetItem* item)
{
    return item != nullptr && kind_of(item) == kLoadMore;
}

bool FolderTreeLoader::is_folder(const QTreeWidgetItem* item)
{
    return item != nullptr && kind_of(item) == kNode && !item->data(0, kIdRole).toString().isEmpty();
}

void FolderTreeLoader::setup_tree()
{
    startup_log()->info("FileManager setup_tree: reset albero");
    // Raised before the rows are deleted: results of earlier reads still hold pointers to those
    // rows and are recognised by their older number.
    ++m_generation;
    const bool blocked = m_tree.blockSignals(true);
    m_tree.setUpdatesEnabled(false);
    m_tree.clear();
    auto* root = new QTreeWidgetItem(&m_tree, QStringList{m_root_text});
    root->setData(0, kIdRole, QString::fromLatin1(kRootId));
    root->setData(0, kKindRole, kNode);
    root->setIcon(0, ui::get_icon_for_folder());
    m_tree.setUpdatesEnabled(true);
    m_tree.blockSignals(blocked);
    startup_log()->info("FileManager setup_tree: root aggiunta");
    load_children(root, 0, true);
}

// Climbs from the item to the top level, checking at each step that the parent still lists it. It
// dereferences the item, so callers must compare the generation first; after a rebuild the pointer
// would dangle.
bool FolderTreeLoader::still_in_tree(const QTreeWidgetItem* item) const
{
    // A node removed meanwhile is gone from its parent; the tree itself is checked through the top level.
    for (const QTreeWidgetItem* at = item; at != nullptr; at = at->parent()) {
        if (at->parent() == nullptr)
            return m_tree.indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(at)) >= 0;
        if (at->parent()->indexOfChild(const_cast<QTreeWidgetItem*>(at)) < 0)
            return false;
    }
    return false;
}

void FolderTreeLoader::load_children(QTreeWidgetItem* parent, std::int64_t offset, bool first_of_root)
{
    // The id is copied here because the pool thread must not read tree items; `parent` travels
    // through the job only as a pointer to be used back on the GUI thread.
    const std::string parent_id = parent->data(0, kIdRole).toString().toStdString();
    const std::uint64_t generation = m_generation;
    mark_loading(parent);
    ++m_pending;
    using Page = Result<std::vector<fm::TreeChild>>;
    const bool queued = m_pool->post([relay = m_relay,
                                      index = m_index,
                                      parent_id,
                                      offset,
                                      self = this,
                                      parent,
                                      generation,
                                      first_of_root] {
        Page page = Error(ErrorCode::unknown, "lettura albero non riuscita");
        try {
            page = FileManagerBackendAdapter(index).list_tree_children(parent_id, CHUNK_SIZE_TREE, offset);
        } catch (const std::exception& e) {
            // A throwing read becomes a failed page, so the result is still posted, the pending
            // count goes down and the loading row is removed.
            page = Error(ErrorCode::unknown, e.what());
        }
        relay->post([self, parent, generation, first_of_root, offset, page = std::move(page)] {
            // Counted down before the checks, so a dropped result also ends its read.
            --self->m_pending;
            // A rebuild deleted every node; a node is otherwise never deleted while its chunk is read.
            if (generation != self->m_generation || !self->m_alive() || !self->still_in_tree(parent))
                return;
            self->apply_chunk(parent, offset, first_of_root, page);
        });
    });
    // No result will arrive for a job that was not queued, so the count and the loading row are
    // undone here.
    if (!queued) {
        --m_pending;
        for (int i = parent->childCount() - 1; i >= 0; --i)
            if (kind_of(parent->child(i)) == kLoading)
                delete parent->takeChild(i);
        if (first_of_root)
            Q_EMIT tree_ready(false, QStringLiteral("lettura albero non avviata"));
    }
}

void FolderTreeLoader::apply_chunk(QTreeWidgetItem* parent,
                                   std::int64_t offset,
                                   bool first_of_root,
                                   const Result<std::vector<fm::TreeChild>>& page)
{
    m_tree.setUpdatesEnabled(false);
    // Folder rows from earlier chunks stay and the new ones are appended after them. The loop runs
    // backwards because takeChild shifts the indexes of later rows.
    for (int i = parent->childCount() - 1; i >= 0; --i)
        if (kind_of(parent->child(i)) != kNode)
            delete parent->takeChild(i);
    if (page.ok()) {
        for (const auto& child : *page) {
            auto* item = new QTreeWidgetItem(parent, QStringList{QString::fromStdString(child.name)});
            item->setData(0, kIdRole, QString::fromStdString(child.id.value));
            item->setData(0, kKindRole, kNode);
            item->setIcon(0, ui::get_icon_for_folder());
            // The dummy child gives the row its expand arrow without reading anything; on_expanded
            // swaps it for the real children.
            if (child.has_children) {
                auto* placeholder = new QTreeWidgetItem(item, QStringList{QStringLiteral("...")});
                placeholder->setData(0, kKindRole, kPlaceholder);
            }
        }
        // A full chunk is taken to mean that more may follow. With a chunk size of N and exactly
        // 2N children, the reads at 0 and N both add a load-more row; the read at 2N returns
        // nothing and adds none.
        if (static_cast<std::int64_t>(page->size()) == CHUNK_SIZE_TREE) {
            auto* more = new QTreeWidgetItem(parent, QStringList{m_load_more_text});
            more->setData(0, kKindRole, kLoadMore);
            more->setData(0, kOffsetRole, QVariant::fromValue<qint64>(offset + CHUNK_SIZE_TREE));
        }
        if (first_of_root) {
            const bool blocked = m_tree.blockSignals(true);
            parent->setExpanded(true);
            m_tree.blockSignals(blocked);
        }
    }
    m_tree.setUpdatesEnabled(true);
    if (first_of_root && page.ok())
        startup_log()->info("FileManager setup_tree: figli root caricati={}", parent->childCount());
    // The root's first chunk reports success or failure through tree_ready; any other chunk
    // reports only a failure.
    if (first_of_root)
        Q_EMIT tree_ready(page.ok(), page.ok() ? QString() : QString::fromStdString(page.error().message));
    else if (!page.ok())
        Q_EMIT chunk_failed(QString::fromStdString(page.error().message));
}

void FolderTreeLoader::on_expanded(QTreeWidgetItem* item)
{
    // A lone placeholder marks a node whose children were never requested, so collapsing and
    // reopening a node does not read it again.
    if (item->childCount() == 1 && kind_of(item->child(0)) == kPlaceholder) {
        delete item->takeChild(0);
        load_children(item, 0, false);
    }
}

bool FolderTreeLoader::load_more_from(QTreeWidgetItem* item)
{
    if (!is_load_more(item) || item->parent() == nullptr)
        return false;
    QTreeWidgetItem* parent = item->parent();
    // Taken before the row is deleted, since the offset lives in it; `item` is invalid from the
    // next line on.
    const qint64 offset = item->data(0, kOffsetRole).toLongLong();
    delete parent->takeChild(parent->indexOfChild(item));
    load_children(parent, offset, false);
    return true;
}

void FolderTreeLoader::on_scrolled(int value)
{
    QScrollBar* bar = m_tree.verticalScrollBar();
    // Acts only in the last 8% of the scroll range: with a maximum of 60 the threshold is 55, so
    // 54 does nothing and 55 goes on.
    if (bar->maximum() <= 0 || value < static_cast<int>(bar->maximum() * 0.92))
        return;
    const QRect area = m_tree.viewport()->rect();
    QTreeWidgetItem* item = m_tree.itemAt(QPoint(area.left() + 1, area.bottom() - 1));
    if (item == nullptr)
        item = m_tree.itemAt(area.center());
    // Whatever row was found, or none, can be passed: anything but a load-more row is ignored.
    load_more_from(item);
}

// Selects the matching folders and hides nothing; an empty text folds the tree back to the root's
// children. Matching ignores case and looks anywhere in the name, so "foto" finds "Vecchie Foto".
// Chunks that arrive after this call are not matched.
void FolderTreeLoader::apply_filter(const QString& text)
{
    const QString wanted = text.trimmed().toLower();
    if (wanted.isEmpty()) {
        collapse_all();
        return;
    }
    m_tree.expandToDepth(1); // the root's children and theirs: each opened node reads its first chunk
    m_tree.clearSelection();
    for (int top = 0; top < m_tree.topLevelItemCount(); ++top) {
        QTreeWidgetItem* root = m_tree.topLevelItem(top);
        for (int i = 0; i < root->childCount(); ++i)
            walk(root->child(i), [&wanted](QTreeWidgetItem* node) {
                if (is_folder(node) && node->text(0).toLower().contains(wanted))
                    node->setSelected(true);
                return true;
            });
    }
}

void FolderTreeLoader::collapse_all()
{
    m_tree.collapseAll();
    // Keeps the root's children visible; the check covers a tree that has no root yet.
    if (m_tree.topLevelItemCount() > 0)
        m_tree.topLevelItem(0)->setExpanded(true);
}

// Returns false for an empty id or a folder whose row has not been read yet; nothing is loaded to
// find it, and the current selection then stays.
bool FolderTreeLoader::select_folder_in_loaded_tree(const QString& folder_id)
{
    if (folder_id.isEmpty())
        return false;
    QTreeWidgetItem* found = nullptr;
    for (int top = 0; top < m_tree.topLevelItemCount() && found == nullptr; ++top)
        walk(m_tree.topLevelItem(top), [&](QTreeWidgetItem* node) {
            if (is_folder(node) && node->data(0, kIdRole).toString() == folder_id)
                found = node;
            return found == nullptr;
        });
    if (found == nullptr)
        return false;
    m_tree.setCurrentItem(found);
    m_tree.scrollToItem(found);
    return true;
}

} // namespace qv::pages::file_manager
