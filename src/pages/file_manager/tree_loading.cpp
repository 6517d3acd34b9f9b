/*
 * Fills a folder tree lazily: each read runs on a worker pool and its rows are added on the GUI
 * thread. A row's kind decides what it does: expanding a folder that holds only a placeholder, or
 * clicking a load-more row, turns that row into "loading" and calls load_children, which replaces
 * it with the page read. Workers carry raw item pointers without touching them; m_generation,
 * raised on each rebuild, tells whether those pointers are still good when the answer arrives.
 * m_pending counts the reads still unanswered.
 */
#include "pages/file_manager/tree_loading.h"

#include <exception>
#include <utility>

#include <QTreeWidget>

#include "base/worker_pool.h"
#include "pages/file_manager/backend_adapter.h"
#include "ui/gui_relay.h"
#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

QString kind_of(const QTreeWidgetItem* item)
{
    return item->data(0, FolderTreeLoader::kKindRole).toString();
}

} // namespace

// The tree becomes the QObject parent and so owns the loader. The two row texts are looked up
// once, here.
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
    , m_load_more_text(texts.text("load_more", "Carica altri..."))
{
    connect(&m_tree, &QTreeWidget::itemExpanded, this, &FolderTreeLoader::on_expanded);
    connect(&m_tree, &QTreeWidget::itemClicked, this, &FolderTreeLoader::on_clicked);
}

// Reads still on the pool hold the relay and a bare pointer to this loader, so the relay is cut
// off before the members go.
FolderTreeLoader::~FolderTreeLoader()
{
    m_relay->detach();
}

void FolderTreeLoader::setup_tree()
{
    // Raised before the items are deleted: answers still on their way hold pointers to them and
    // must already count as outdated.
    ++m_generation;
    // Listeners see neither the clearing nor the new root. The earlier blocking state is put back
    // afterwards, in case a caller had blocked the signals itself.
    const bool blocked = m_tree.blockSignals(true);
    m_tree.clear();
    auto* root = new QTreeWidgetItem(&m_tree, QStringList{m_root_text});
    root->setData(0, kIdRole, QString::fromLatin1(kRootId));
    root->setData(0, kKindRole, QStringLiteral("node"));
    root->setIcon(0, ui::get_icon_for_folder());
    m_tree.blockSignals(blocked);
    load_children(root, 0, true);
}

// Reads one chunk of the parent's children from offset and appends it. The job takes copies of
// everything it uses, because the loader's members belong to the GUI thread; first_of_root makes
// the answer expand the root and emit tree_ready.
void FolderTreeLoader::load_children(QTreeWidgetItem* parent, std::int64_t offset, bool first_of_root)
{
    const std::string parent_id = parent->data(0, kIdRole).toString().toStdString();
    const std::uint64_t generation = m_generation;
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
        // The result starts as an error, and exceptions are turned into one, so an answer is
        // posted and the pending count comes down even when the read throws.
        Page page = Error(ErrorCode::unknown, "lettura albero non riuscita");
        try {
            page = FileManagerBackendAdapter(index).list_tree_children(parent_id, CHUNK_SIZE_TREE, offset);
        } catch (const std::exception& e) {
            page = Error(ErrorCode::unknown, e.what());
        }
        relay->post([self, parent, generation, first_of_root, offset, page = std::move(page)] {
            // Counted down before the test below, or a read outdated by a rebuild would leave
            // is_loading true for good.
            --self->m_pending;
            if (generation != self->m_generation || !self->m_alive())
                return; // the tree was rebuilt (`parent` is gone), or the page is closing
            // Removes the placeholder, loading or load-more row and keeps the folders of earlier
            // chunks. It runs backwards because taking a child shifts the indexes after it.
            for (int i = parent->childCount() - 1; i >= 0; --i)
                if (kind_of(parent->child(i)) != QLatin1String("node"))
                    delete parent->takeChild(i);
            if (page.ok()) {
                for (const auto& child : *page) {
                    auto* item = new QTreeWidgetItem(parent, QStringList{QString::fromStdString(child.name)});
                    item->setData(0, kIdRole, QString::fromStdString(child.id.value));
                    item->setData(0, kKindRole, QStringLiteral("node"));
                    item->setIcon(0, ui::get_icon_for_folder());
                    // The dummy child gives the folder its expand arrow and is what on_expanded
                    // recognises as not yet read.
                    if (child.has_children) {
                        auto* placeholder = new QTreeWidgetItem(item, QStringList{QStringLiteral("...")});
                        placeholder->setData(0, kKindRole, QStringLiteral("placeholder"));
                    }
                }
                // A full chunk means there may be more. When the children end exactly on a chunk
                // boundary, the extra row leads to an empty page, and that answer removes it.
                if (static_cast<std::int64_t>(page->size()) == CHUNK_SIZE_TREE) {
                    auto* more = new QTreeWidgetItem(parent, QStringList{self->m_load_more_text});
                    more->setData(0, kKindRole, QStringLiteral("load_more"));
                    more->setData(0, kOffsetRole, QVariant::fromValue<qint64>(offset + CHUNK_SIZE_TREE));
                }
                // This fires itemExpanded, but on_expanded finds folders instead of a placeholder
                // and starts no second read.
                if (first_of_root)
                    parent->setExpanded(true);
            }
            if (first_of_root)
                Q_EMIT self->tree_ready(page.ok(),
                                        page.ok() ? QString() : QString::fromStdString(page.error().message));
        });
    });
    // A refused job never answers, so its count is taken back here. For the root, tree_ready is
    // then emitted from inside setup_tree.
    if (!queued) {
        --m_pending;
        if (first_of_root)
            Q_EMIT tree_ready(false, QStringLiteral("lettura albero non avviata"));
    }
}

void FolderTreeLoader::on_expanded(QTreeWidgetItem* item)
{
    if (item->childCount() == 1 && kind_of(item->child(0)) == QLatin1String("placeholder")) {
        // The new kind stops a second read if the folder is collapsed and expanded again before
        // the answer comes.
        item->child(0)->setData(0, kKindRole, QStringLiteral("loading"));
        load_children(item, 0, false);
    }
}

// A second click on a load-more row finds the kind "loading" and does nothing, as does a click on
// a placeholder.
void FolderTreeLoader::on_clicked(QTreeWidgetItem* item)
{
    const QString kind = kind_of(item);
    if (kind == QLatin1String("load_more") && item->parent() != nullptr) {
        item->setData(0, kKindRole, QStringLiteral("loading"));
        load_children(item->parent(), item->data(0, kOffsetRole).toLongLong(), false);
    } else if (kind == QLatin1String("node")) {
        Q_EMIT folder_activated(item->data(0, kIdRole).toString());
    }
}

} // namespace qv::pages::file_manager
