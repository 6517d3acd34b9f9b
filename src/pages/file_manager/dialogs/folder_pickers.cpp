#include "pages/file_manager/dialogs/folder_pickers.h"

#include <utility>
#include <variant>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/worker_pool.h"
#include "file_manager/folder_tree_reader.h"
#include "ui/icon_helpers.h"
#include "ui/post_to_gui.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

constexpr const char* kPickerRootId = "0000000000";
constexpr const char* kPlaceholderText = "Loading...";
constexpr int kScrollDelayMs = 90;
constexpr int kUpdatesBackMs = 80;
constexpr int kBottomSlack = 20;
constexpr int kLoadMoreSearchRows = 120;

QString qt_text(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string std_text(const QString& text)
{
    return text.toStdString();
}

} // namespace

/// The reader, opened by the first read on the reading thread; a failure to open is kept and repeated.
struct FolderTreeDialog::Reads
{
    IndexPath index;
    std::optional<fm::FolderTreeReader> reader;
    std::optional<Error> failure;

    Result<fm::FolderTreeReader*> get()
    {
        if (!reader && !failure) {
            auto opened = fm::FolderTreeReader::open(index());
            if (opened.ok())
                reader.emplace(std::move(opened).value());
            else
                failure = opened.error();
        }
        if (failure)
            return *failure;
        return &*reader;
    }
};

FolderTreeDialog::FolderTreeDialog(QWidget* parent, IndexPath index, nlohmann::json translations)
    : QDialog(parent)
    , m_translations(std::move(translations))
    , m_reads(std::make_shared<Reads>())
    , m_reader(std::make_unique<WorkerPool>(1))
{
    m_reads->index = std::move(index);
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("folderTree"));
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_failure = new QLabel(this);
    m_failure->setObjectName(QStringLiteral("failureLabel"));
    m_failure->setWordWrap(true);
    m_failure->hide();
    connect(m_tree, &QTreeWidget::itemExpanded, this, &FolderTreeDialog::on_expanded);
}

FolderTreeDialog::~FolderTreeDialog()
{
    // Reads still queued finish first: none may post to a dialog that is gone.
    m_reader->stop();
}

QString FolderTreeDialog::text(const char* key, const char* fallback, const char* section) const
{
    const nlohmann::json* table = &m_translations;
    if (section) {
        const auto it = m_translations.is_object() ? m_translations.find(section) : m_translations.end();
        table = it != m_translations.end() && it->is_object() ? &*it : nullptr;
    }
    if (table && table->is_object()) {
        const auto it = table->find(key);
        if (it != table->end() && it->is_string())
            return qt_text(it->get<std::string>());
    }
    return QString::fromUtf8(fallback);
}

std::optional<std::string> FolderTreeDialog::get_selected_folder_id() const
{
    const QTreeWidgetItem* item = m_tree->currentItem();
    if (m_failed || item == nullptr || is_placeholder(item) || is_load_more(item))
        return std::nullopt;
    const QString id = item->data(0, kIdRole).toString();
    if (id.isEmpty())
        return std::nullopt;
    return std_text(id);
}

QString FolderTreeDialog::failure_text() const
{
    return m_failed ? m_failure->text() : QString();
}

bool FolderTreeDialog::is_placeholder(const QTreeWidgetItem* item)
{
    return item->data(0, kDummyRole).toString() == QLatin1String("dummy");
}

bool FolderTreeDialog::is_load_more(const QTreeWidgetItem* item)
{
    return item->data(0, kKindRole).toString() == QLatin1String("load_more");
}

void FolderTreeDialog::decorate(QTreeWidgetItem*) {}

void FolderTreeDialog::stop_reads()
{
    m_scroll_timer.stop();
    m_reader->stop();
}

QTreeWidgetItem* FolderTreeDialog::reset_root(const QString& root_text)
{
    ++m_generation;
    // A scroll's chunk dropped by this reset would never give the drawing back.
    m_tree->setUpdatesEnabled(true);
    m_tree->clear();
    auto* root = new QTreeWidgetItem(m_tree, QStringList{root_text});
    root->setData(0, kIdRole, QString::fromLatin1(kPickerRootId));
    root->setData(0, kKindRole, QStringLiteral("node"));
    decorate(root);
    m_tree->setCurrentItem(root);
    return root;
}

void FolderTreeDialog::expand_root()
{
    if (QTreeWidgetItem* root = m_tree->topLevelItem(0)) {
        root->setExpanded(true);
        m_tree->setCurrentItem(root);
    }
}

QTreeWidgetItem*
FolderTreeDialog::add_folder(QTreeWidgetItem* parent, const std::string& id, const std::string& name)
{
    auto* item = new QTreeWidgetItem(parent, QStringList{qt_text(name)});
    item->setData(0, kIdRole, qt_text(id));
    item->setData(0, kKindRole, QStringLiteral("node"));
    decorate(item);
    return item;
}

void FolderTreeDialog::run_read(Job job)
{
    ++m_pending;
    if (!m_reader->post(std::move(job)))
        --m_pending; // the dialog is closing
}

QTreeWidgetItem* FolderTreeDialog::add_tree_child(QTreeWidgetItem* parent, const fm::TreeChild& folder)
{
    QTreeWidgetItem* item = add_folder(parent, folder.id.value, folder.name);
    if (folder.has_children) {
        auto* placeholder = new QTreeWidgetItem(item, QStringList{QString::fromLatin1(kPlaceholderText)});
        placeholder->setData(0, kDummyRole, QStringLiteral("dummy"));
    }
    return item;
}

void FolderTreeDialog::read_ancestors(const std::string& folder,
                                      std::function<void(Result<std::vector<fm::TreeChild>>)> then)
{
    run_read([this, reads = m_reads, folder, then = std::move(then)] {
        auto reader = reads->get();
        Result<std::vector<fm::TreeChild>> chain =
            reader.ok() ? (*reader)->ancestors(FolderId{folder}) : Result<std::vector<fm::TreeChild>>(reader.error());
        ui::post_to_gui(this, [this, then, chain = std::move(chain)] {
            read_answered();
            then(chain);
        });
    });
}

void FolderTreeDialog::run_off_gui(std::function<std::function<void()>()> job)
{
    run_read([this, job = std::move(job)] {
        std::function<void()> answer = job();
        ui::post_to_gui(this, [this, answer = std::move(answer)] {
            read_answered();
            if (answer)
                answer();
        });
    });
}

void FolderTreeDialog::load_chunk(QTreeWidgetItem* parent, std::optional<std::string> cursor, std::function<void()> then)
{
    const std::string parent_id = std_text(parent->data(0, kIdRole).toString());
    const std::uint64_t generation = m_generation;
    run_read([this, reads = m_reads, parent, parent_id, cursor = std::move(cursor), generation, then = std::move(then)] {
        auto reader = reads->get();
        Result<fm::FolderTreePage> page = reader.ok() ? (*reader)->children(FolderId{parent_id}, cursor)
                                                      : Result<fm::FolderTreePage>(reader.error());
        ui::post_to_gui(this, [this, parent, generation, then, page = std::move(page)] {
            read_answered();
            if (!page.ok()) {
                show_failure(qt_text(page.error().message));
                return;
            }
            if (generation != m_generation)
                return; // the tree was rebuilt meanwhile: `parent` is gone
            for (int i = parent->childCount() - 1; i >= 0; --i)
                if (is_placeholder(parent->child(i)) || is_load_more(parent->child(i)))
                    delete parent->takeChild(i);
            // A folder given its row ahead of its chunk (selected by id) keeps that one row.
            QSet<QString> present;
            for (int i = 0; i < parent->childCount(); ++i)
                present.insert(parent->child(i)->data(0, kIdRole).toString());
            for (const auto& folder : page->folders)
                if (!present.contains(qt_text(folder.id.value)))
                    (void)add_tree_child(parent, folder);
            if (page->next_cursor) {
                auto* more = new QTreeWidgetItem(parent, QStringList{text("load_more", "Carica altri…", "ui")});
                more->setData(0, kIdRole, parent->data(0, kIdRole));
                more->setData(0, kCursorRole, qt_text(*page->next_cursor));
                more->setData(0, kKindRole, QStringLiteral("load_more"));
            }
            chunk_loaded();
            if (then)
                then();
        });
    });
}

void FolderTreeDialog::load_matches(QTreeWidgetItem* root, const std::string& typed, std::function<void()> then)
{
    const std::uint64_t generation = m_generation;
    run_read([this, reads = m_reads, root, typed, generation, then = std::move(then)] {
        auto reader = reads->get();
        Result<std::vector<fm::TreeChild>> found =
            reader.ok() ? (*reader)->named_like(typed) : Result<std::vector<fm::TreeChild>>(reader.error());
        ui::post_to_gui(this, [this, root, generation, then, found = std::move(found)] {
            read_answered();
            if (!found.ok()) {
                show_failure(qt_text(found.error().message));
                return;
            }
            if (generation != m_generation)
                return;
            for (const auto& folder : *found)
                (void)add_folder(root, folder.id.value, folder.name); // flat: a match does not expand
            expand_root();
            if (then)
                then();
        });
    });
}

void FolderTreeDialog::load_more(QTreeWidgetItem* row)
{
    QTreeWidgetItem* parent = row->parent();
    if (parent == nullptr)
        return;
    std::optional<std::string> cursor = std_text(row->data(0, kCursorRole).toString());
    delete parent->takeChild(parent->indexOfChild(row));
    load_chunk(parent, std::move(cursor));
}

void FolderTreeDialog::on_expanded(QTreeWidgetItem* item)
{
    if (item->childCount() > 0 && is_placeholder(item->child(0))) {
        delete item->takeChild(0);
        load_chunk(item, std::nullopt);
    }
}

void FolderTreeDialog::show_failure(const QString& message)
{
    m_failed = true;
    m_failure->setText(QStringLiteral("Impossibile leggere le cartelle dell'indice: %1").arg(message));
    m_failure->show();
    m_tree->hide();
    if (m_ok)
        m_ok->setEnabled(false);
    m_tree->setUpdatesEnabled(true);
}

// --- FolderSelectionDialog ---------------------------------------------------------------------------

FolderSelectionDialog::FolderSelectionDialog(QWidget* parent,
                                             IndexPath index,
                                             QString dialog_type,
                                             nlohmann::json translations)
    : FolderTreeDialog(parent, std::move(index), std::move(translations))
    , m_dialog_type(std::move(dialog_type))
{
    setObjectName(QStringLiteral("FolderSelectionDialog"));
    setWindowTitle(text("select_destination_folder", "Seleziona Cartella"));
    setMinimumSize(800, 540);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(text("select_folder", "Seleziona la cartella:"), this));
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("filterLineEdit"));
    m_filter->setPlaceholderText(text("filter_placeholder", "Filtra per nome (min 2 caratteri)…"));
    layout->addWidget(m_filter);
    m_tree->setHeaderLabels(QStringList{text("folders", "Cartelle")});
    layout->addWidget(m_tree, 1);
    layout->addWidget(m_failure, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    enable_scroll_loading();
    connect(m_filter, &QLineEdit::textChanged, this, &FolderSelectionDialog::filter_changed);
    load_root();
}

void FolderSelectionDialog::load_root()
{
    QTreeWidgetItem* root = reset_root(text("root_folder", "root"));
    load_chunk(root, std::nullopt);
    expand_root();
}

void FolderSelectionDialog::filter_changed(const QString& typed)
{
    const QString wanted = typed.trimmed();
    if (wanted.isEmpty()) {
        load_root();
        return;
    }
    if (wanted.size() < 2)
        return;
    QTreeWidgetItem* root = reset_root(text("root_folder", "root"));
    load_matches(root, std_text(wanted));
}

void FolderTreeDialog::read_answered()
{
    --m_pending;
    // A scroll to the end while a read ran was put off: the view is looked at again once the reads are done.
    if (idle() && m_scroll_missed && !m_reader->stopped()) {
        m_scroll_missed = false;
        m_scroll_timer.start(0);
    }
}

void FolderTreeDialog::scrolled()
{
    if (!idle()) {
        m_scroll_missed = true;
        return;
    }
    const QScrollBar* bar = m_tree->verticalScrollBar();
    if (bar->maximum() <= 0 || bar->value() < bar->maximum() - kBottomSlack)
        return;
    QTreeWidgetItem* row = load_more_near_bottom();
    if (row == nullptr || row->parent() == nullptr)
        return;
    m_tree->setUpdatesEnabled(false);
    load_more(row);
}

void FolderTreeDialog::enable_scroll_loading()
{
    m_scroll_loading = true;
    m_scroll_timer.setSingleShot(true);
    connect(&m_scroll_timer, &QTimer::timeout, this, &FolderTreeDialog::scrolled);
    // The tree is never changed inside the scroll notification: the timer defers it.
    connect(m_tree->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        m_scroll_timer.start(kScrollDelayMs);
    });
}

void FolderTreeDialog::chunk_loaded()
{
    if (m_scroll_loading && !m_tree->updatesEnabled())
        QTimer::singleShot(kUpdatesBackMs, this, [this] { m_tree->setUpdatesEnabled(true); });
}

QTreeWidgetItem* FolderTreeDialog::load_more_near_bottom() const
{
    const int height = m_tree->viewport()->height();
    QTreeWidgetItem* item = m_tree->itemAt(12, height - 6);
    if (item == nullptr)
        item = m_tree->itemAt(12, std::max(0, height - 36));
    for (int walked = 0; item != nullptr && walked < kLoadMoreSearchRows; ++walked) {
        if (is_load_more(item))
            return item;
        item = m_tree->itemAbove(item);
    }
    return nullptr;
}

// --- LazyFolderSelectionDialog -----------------------------------------------------------------------

LazyFolderSelectionDialog::LazyFolderSelectionDialog(QWidget* parent, IndexPath index, nlohmann::json translations)
    : FolderTreeDialog(parent, std::move(index), std::move(translations))
{
    setObjectName(QStringLiteral("LazyFolderSelectionDialog"));
    setWindowTitle(text("select_destination_folder_title", "Seleziona cartella di destinazione", "ui"));
    resize(ui::px(720, 620), ui::px(520, 460));
    m_tree->setHeaderHidden(true);
    const int icon = ui::px(22, 18);
    m_tree->setIconSize(QSize(icon, icon));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tree, 1);
    layout->addWidget(m_failure, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton(text("cancel_button", "Annulla", "ui"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    m_ok = new QPushButton(text("ok_button", "OK", "ui"), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_ok->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(m_ok);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
        if (is_load_more(item))
            load_more(item);
    });
    // The root's first chunk is read at once; the root stays collapsed until the user opens it.
    QTreeWidgetItem* root = reset_root(text("root_folder", "Cartella Radice", "ui"));
    load_chunk(root, std::nullopt);
}

void LazyFolderSelectionDialog::decorate(QTreeWidgetItem* item)
{
    item->setIcon(0, QIcon::fromTheme(QStringLiteral("folder"), ui::get_icon_for_folder()));
}

} // namespace qv::pages::file_manager
