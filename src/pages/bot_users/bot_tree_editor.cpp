/*
 * Shows the bot's folder tree and lets the user edit it. An edit reads the selection and asks its
 * question on the GUI thread, then goes through call(), which runs the store function on a
 * one-thread worker and brings the result back. On success reload() reads the records again and
 * show_tree() rebuilds the rows, so the tree mirrors the database instead of being patched in
 * place. The widget's state is touched on the GUI thread only and needs no lock. Publishing
 * catalogues uses a separate thread that may outlive the widget, so it reports back through a
 * QPointer.
 */
#include "pages/bot_users/bot_tree_editor.h"

#include <algorithm>
#include <map>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/worker_pool.h"
#include "bot/delivery/telegraph/catalog_generation.h"
#include "pages/file_manager/dialogs/folder_pickers.h"
#include "storage/index/index_db.h"
#include "storage/settings/bot_plugin_config.h"
#include "ui/icon_helpers.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"

namespace qv::pages::bot_users {

namespace {

namespace store = storage::bot;

const QString kTitle = QStringLiteral("Cartelle del bot");

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string std_text(const QString& text)
{
    return text.toStdString();
}

// An unknown type gets the same label as an empty one, so the column never shows a raw store
// value.
QString type_label(const std::string& media_type)
{
    if (media_type == "series")
        return QStringLiteral("Serie");
    if (media_type == "movie")
        return QStringLiteral("Film");
    return QStringLiteral("Nessuno");
}

QIcon icon(const char* relative)
{
    return ui::resource_icon(std::filesystem::path("img/icons") / relative);
}

/// The index name of a folder picked without one.
Result<std::string> index_name(const std::string& id, const std::string& name)
{
    // A known name costs no database read; the picker and offer_folder() may both leave it empty.
    if (!name.empty())
        return name;
    // Reads the index database, so this belongs inside a job given to call(). A failed read
    // returns its error from here; a record without a "name" key falls back to the id.
    QV_TRY(auto record, store::get_main_folder_record(id));
    return record.contains("name") ? record["name"].get<std::string>() : id;
}

} // namespace

// The round trip behind each database access: the job runs on the worker, the continuation on the
// GUI thread. The job must therefore capture plain copies and touch no widget or member, while the
// continuation may use both. T has to be a real value type, which is why edits whose store call
// yields nothing return a bool.
template <class T> void BotTreeEditor::call(std::function<Result<T>()> job, std::function<void(T)> then)
{
    // Counted before posting, so the edit buttons are already disabled when the job starts. An
    // edit followed by a reload takes the count 0, 1, 0, 1, 0.
    ++m_pending;
    update_buttons();
    const bool posted = m_worker->post([this, job = std::move(job), then = std::move(then)]() mutable {
        // The job runs here, on the worker. The shared pointer carries its result to the GUI
        // thread and keeps the lambda copyable.
        auto result = std::make_shared<Result<T>>(job());
        ui::post_to_gui(this, [this, result, then = std::move(then)] {
            // Dropped before the continuation runs, because that may start another call() and
            // raise the count again. The update_buttons() at the end then sees the nested call and
            // keeps the buttons disabled between an edit and its reload.
            --m_pending;
            if (!result->ok())
                show_error(qt(result->error().message));
            else if (then)
                then(std::move(*result).value());
            update_buttons();
        });
    });
    // The worker refused the job, so no continuation will come to lower the count; without this
    // the editor would stay busy forever.
    if (!posted) {
        --m_pending;
        update_buttons();
    }
}

// The pool has a single thread, so jobs run in the order they were posted and a reload sees the
// edit before it. The prompter is held by reference and must outlive the editor.
BotTreeEditor::BotTreeEditor(ui::Prompter& prompter, FolderPick pick, QWidget* parent, CatalogPublish publish)
    : QWidget(parent)
    , m_prompter(prompter)
    , m_pick(std::move(pick))
    , m_worker(std::make_unique<WorkerPool>(1))
    , m_publish_job(std::move(publish))
{
    if (!m_publish_job) {
        m_publish_job = [](const CatalogProgressFn& progress) {
            // An exception leaving a thread function would end the process, so it becomes a step
            // of its own. The empty root id makes show_catalog_step() append it as a new line
            // instead of replacing a root's line.
            try {
                (void)bot::telegraph::ensure_all_monitored_catalogs(
                    storage::settings::get_config_path(), {}, false, progress);
            } catch (const std::exception& e) {
                progress({{"root_folder_id", ""}, {"status", "error"}, {"error", e.what()}});
            }
        };
    }
    setObjectName(QStringLiteral("botTreeEditor"));
    if (!m_pick) {
        m_pick = [](QWidget* owner) -> std::optional<std::pair<std::string, std::string>> {
            file_manager::LazyFolderSelectionDialog dialog(owner,
                                                           [] { return storage::index::get_db_name(); });
            dialog.setWindowTitle(QStringLiteral("Aggiungi cartella monitorata"));
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            const auto id = dialog.get_selected_folder_id();
            if (!id)
                return std::nullopt;
            // The name is left empty on purpose: index_name() looks it up later on the worker, not
            // on the GUI thread.
            return std::pair<std::string, std::string>{*id, {}};
        };
    }
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral(
            "Le cartelle che il bot offre: le cartelle monitorate dell'indice, raccolte in cartelle "
            "virtuali che esistono solo per il bot."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("botTree"));
    m_tree->setColumnCount(3);
    m_tree->setHeaderLabels(
        {QStringLiteral("Nome pubblico"), QStringLiteral("Cartella"), QStringLiteral("Tipo")});
    m_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_tree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_tree->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // The last section would otherwise stretch in spite of its ResizeToContents mode and take
    // width from the public name.
    m_tree->header()->setStretchLastSection(false);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tree->setAlternatingRowColors(true);
    // A few rows always show, whatever the height the page leaves.
    m_tree->setMinimumHeight(m_tree->fontMetrics().height() * 8);
    layout->addWidget(m_tree, 1);

    auto* buttons = new QHBoxLayout;
    // Creates a button and appends it to the row, so the order of the calls below is the order on
    // screen. The object name identifies the button for lookups.
    const auto button = [&](const char* name, const QString& text, void (BotTreeEditor::*slot)()) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QPushButton::clicked, this, slot);
        buttons->addWidget(b);
        return b;
    };
    button(
        "addMonitoredButton", QStringLiteral("Aggiungi cartella monitorata…"), &BotTreeEditor::add_monitored);
    button("newVirtualButton", QStringLiteral("Nuova cartella virtuale…"), &BotTreeEditor::new_virtual);
    m_rename = button("renameButton", QStringLiteral("Rinomina…"), &BotTreeEditor::rename_selected);
    m_move = button("moveButton", QStringLiteral("Sposta in…"), &BotTreeEditor::move_selected);
    m_delete = button("deleteButton", QStringLiteral("Elimina…"), &BotTreeEditor::delete_selected);
    m_alias = button("aliasButton", QStringLiteral("Alias…"), &BotTreeEditor::alias_selected);
    m_type = new QToolButton(this);
    m_type->setObjectName(QStringLiteral("typeButton"));
    m_type->setText(QStringLiteral("Tipo"));
    m_type->setPopupMode(QToolButton::InstantPopup);
    auto* types = new QMenu(m_type);
    for (const auto& [label, value] :
         std::vector<std::pair<QString, std::string>>{{QStringLiteral("Nessuno"), ""},
                                                      {QStringLiteral("Serie"), "series"},
                                                      {QStringLiteral("Film"), "movie"}}) {
        QAction* action = types->addAction(label);
        // The empty value needs a visible name here: the actions become type_noneAction,
        // type_seriesAction and type_movieAction.
        action->setObjectName(QStringLiteral("type_%1Action").arg(qt(value.empty() ? "none" : value)));
        // The value is copied into the lambda because the list it comes from is gone once the loop
        // ends.
        connect(action, &QAction::triggered, this, [this, value = value] { set_selected_type(value); });
    }
    m_type->setMenu(types);
    buttons->addWidget(m_type);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* offered = new QHBoxLayout;
    m_add_offered = new QPushButton(this);
    m_add_offered->setObjectName(QStringLiteral("addOfferedButton"));
    // Stays hidden until offer_folder() names a folder that the tree does not contain;
    // update_buttons() decides.
    m_add_offered->setVisible(false);
    connect(m_add_offered, &QPushButton::clicked, this, &BotTreeEditor::add_offered);
    offered->addWidget(m_add_offered);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("botTreeStatus"));
    offered->addWidget(m_status, 1);
    layout->addLayout(offered);

    auto* catalogs = new QHBoxLayout;
    m_publish = new QPushButton(QStringLiteral("Pubblica cataloghi Telegraph"), this);
    m_publish->setObjectName(QStringLiteral("publishCatalogsButton"));
    connect(m_publish, &QPushButton::clicked, this, &BotTreeEditor::publish_catalogs);
    catalogs->addWidget(m_publish);
    catalogs->addStretch(1);
    layout->addLayout(catalogs);
    m_catalogs = new QPlainTextEdit(this);
    m_catalogs->setObjectName(QStringLiteral("catalogProgress"));
    m_catalogs->setReadOnly(true);
    m_catalogs->setMaximumHeight(110);
    m_catalogs->setVisible(false);
    layout->addWidget(m_catalogs);

    // Comes after all the widgets exist: update_buttons() dereferences the buttons without a null
    // check, and reload() calls it at once through call().
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &BotTreeEditor::update_buttons);
    update_buttons();
    reload();
}

BotTreeEditor::~BotTreeEditor()
{
    // Worker jobs post back through this, so the worker is stopped first, while the widget and its
    // members still exist.
    m_worker->stop();
    // A publication still running is paced by Telegraph: it is left to finish on its own thread.
    m_publisher.stop(std::chrono::milliseconds(0), true);
}

// Runs the publish job on a new thread and shows its steps as they arrive. The m_publishing flag
// is set and cleared on the GUI thread, which is enough to keep a second run out. It is cleared
// only after the job returns, so a job that never returns blocks further publications from this
// editor.
void BotTreeEditor::publish_catalogs()
{
    if (m_publishing) {
        m_status->setText(QStringLiteral("Pubblicazione già in corso."));
        return;
    }
    m_publishing = true;
    m_catalog_roots.clear();
    m_catalog_lines = QStringList{QStringLiteral("Controllo cataloghi…")};
    m_catalogs->setPlainText(catalog_text());
    m_catalogs->setVisible(true);
    m_status->clear();
    QPointer<BotTreeEditor> self(this);
    // The thread works on its own copy of the job, since the editor and its member may be
    // destroyed while it runs.
    auto job = m_publish_job;
    QThread* thread = QThread::create([self, job] {
        const CatalogProgressFn progress = [self](const nlohmann::ordered_json& step) {
            // Posted to the application and not to the editor, which may be gone by now. The
            // QPointer is tested inside the posted lambda, on the GUI thread where the editor is
            // destroyed, so it cannot vanish between the test and the use.
            ui::post_to_gui(QCoreApplication::instance(), [self, step] {
                if (self)
                    self->show_catalog_step(step);
            });
        };
        job(progress);
        // Posted after the last step of the job.
        ui::post_to_gui(QCoreApplication::instance(), [self] {
            if (self) {
                self->m_publishing = false;
                self->update_buttons();
            }
        });
    });
    thread->setObjectName(QStringLiteral("catalogPublisher"));
    m_publisher.reset(thread);
    thread->start();
    update_buttons();
}

QString BotTreeEditor::catalog_text() const
{
    return m_catalog_lines.join(QLatin1Char('\n'));
}

// Builds a root's line from whatever keys its state has; missing ones take defaults, and a missing
// root name falls back to the root id. The tests run from the most specific state to the general
// summary.
QString BotTreeEditor::catalog_line(const nlohmann::ordered_json& state)
{
    const QString name = qt(state.value("root_name", state.value("root_folder_id", std::string())));
    const std::string status = state.value("status", std::string());
    if (status == "checking")
        return QStringLiteral("%1: controllo…").arg(name);
    const int wait = state.value("retry_after", 0);
    // A pause counts as waiting even under another status, unless the catalogue is ready. Minutes
    // are rounded down but never below one: retry_after 150 gives 2, and 30 gives 1 instead of 0.
    if (status == "waiting" || (wait > 0 && !state.value("ready", false)))
        return QStringLiteral("%1: waiting, riprova tra circa %2 minuti")
            .arg(name)
            .arg(std::max(1, wait / 60));
    QString line = QStringLiteral("%1: %2, %3 pagine, %4 %5")
                       .arg(name, qt(status))
                       .arg(state.value("page_count", 0))
                       .arg(state.value("item_count", 0))
                       .arg(qt(state.value("mode", std::string("elementi"))));
    // A ready catalogue hides its error text; in any other status the error is added in brackets.
    if (const std::string error = state.value("error", std::string()); !error.empty() && status != "ready")
        line += QStringLiteral(" (%1)").arg(qt(error));
    return line;
}

// Keeps one line per root: the first step of a root appends a line, later ones overwrite it, so
// "checking" turns into the result in place.
void BotTreeEditor::show_catalog_step(const nlohmann::ordered_json& step)
{
    const std::string root = step.value("root_folder_id", std::string());
    const QString line = catalog_line(step);
    const auto it = std::find(m_catalog_roots.begin(), m_catalog_roots.end(), root);
    // Steps without a root id are appended each time, since they cannot be matched to a root. Both
    // lists grow together to keep their positions aligned.
    if (it == m_catalog_roots.end() || root.empty()) {
        m_catalog_roots.push_back(root);
        m_catalog_lines.push_back(line);
    } else {
        m_catalog_lines[static_cast<int>(it - m_catalog_roots.begin()) + 1] = line;
    }
    m_catalogs->setPlainText(catalog_text());
}

// Stores the offer and shows it at once, labelled with the id while the name is being looked up.
// If the lookup fails the error is shown and the id stays as the label. An empty id withdraws the
// offer.
void BotTreeEditor::offer_folder(const std::string& id, const std::string& name)
{
    m_offered_id = id;
    m_offered_name = name;
    if (name.empty() && !id.empty()) {
        call<std::string>([id] { return index_name(id, {}); },
                          [this, id](std::string found) {
                              // Another folder may have been offered while the lookup ran; its
                              // name must not be overwritten by this late answer.
                              if (m_offered_id == id) {
                                  m_offered_name = std::move(found);
                                  update_buttons();
                              }
                          });
    }
    update_buttons();
}

// Asynchronous: the old rows stay until the records arrive. If the read fails the tree is left as
// it was and reloaded() is not emitted.
void BotTreeEditor::reload()
{
    call<std::vector<store::BotFolderRecord>>([] { return store::get_all_bot_folder_records(); },
                                              [this](std::vector<store::BotFolderRecord> records) {
                                                  show_tree(records);
                                                  Q_EMIT reloaded();
                                              });
}

void BotTreeEditor::show_tree(const std::vector<store::BotFolderRecord>& records)
{
    // Taken before the rows are cleared, which would lose the selection; it is restored by id at
    // the end.
    const auto current = selected();
    m_records = records;
    m_tree->clear();
    std::map<std::string, QTreeWidgetItem*> items;
    for (const auto& record : records) {
        auto* item = new QTreeWidgetItem;
        // The id stored in the row is the only link back to its record; selected() and item_of()
        // depend on it.
        item->setData(0, kIdRole, qt(record.id));
        item->setData(0, kVirtualRole, record.is_virtual());
        item->setText(0, qt(record.display_name));
        if (record.is_virtual()) {
            item->setText(1, QStringLiteral("Cartella virtuale"));
            item->setIcon(0, icon("places/32/folder-open.svg"));
        } else {
            item->setText(1, qt(record.name));
            item->setText(2, type_label(record.media_type));
            item->setIcon(0, icon("actions/32/file-manager.svg"));
            item->setToolTip(1, qt(record.id));
        }
        items.emplace(record.id, item);
    }
    // Attached in a second pass because a child's record may come before its parent's. A node
    // whose parent is empty, unknown or itself goes to the top level, so it remains visible.
    for (const auto& record : records) {
        auto* item = items.at(record.id);
        const auto parent = items.find(record.bot_parent_id);
        if (!record.bot_parent_id.empty() && parent != items.end() && parent->second != item)
            parent->second->addChild(item);
        else
            m_tree->addTopLevelItem(item);
    }
    m_tree->expandAll();
    // A newly added folder takes precedence over the former selection. The exchange empties the
    // request, so it applies to one reload only; an id that is not in the tree selects nothing.
    if (!m_select_after_reload.empty())
        select(std::exchange(m_select_after_reload, {}));
    else if (current)
        select(current->id);
    m_status->setText(records.empty() ? QStringLiteral("Nessuna cartella offerta dal bot.") : QString());
    update_buttons();
}

QTreeWidgetItem* BotTreeEditor::item_of(const std::string& id) const
{
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
        if ((*it)->data(0, kIdRole).toString() == qt(id))
            return *it;
    return nullptr;
}

void BotTreeEditor::select(const std::string& id)
{
    if (auto* item = item_of(id))
        m_tree->setCurrentItem(item);
}

// Returns a copy, so callers can keep it while a prompt is open or a reload replaces m_records.
// The result is empty when no row is selected or when the row's id has no record.
std::optional<store::BotFolderRecord> BotTreeEditor::selected() const
{
    const auto items = m_tree ? m_tree->selectedItems() : QList<QTreeWidgetItem*>{};
    if (items.isEmpty())
        return std::nullopt;
    const std::string id = std_text(items.front()->data(0, kIdRole).toString());
    for (const auto& record : m_records)
        if (record.id == id)
            return record;
    return std::nullopt;
}

std::string BotTreeEditor::target_parent() const
{
    const auto node = selected();
    if (!node)
        return {};
    // New folders go inside a selected virtual folder but beside a selected monitored one, which
    // is a leaf. With a monitored folder under virtual V selected, the answer is V; the empty
    // string stands for the root.
    return node->is_virtual() ? node->id : node->bot_parent_id;
}

// Derives the state of the edit buttons from the selection, the pending count and the offer. Must
// run after any of these changes. Alias and type apply to monitored folders only.
void BotTreeEditor::update_buttons()
{
    const auto node = selected();
    const bool busy = m_pending > 0;
    m_rename->setEnabled(node && !busy);
    m_move->setEnabled(node && !busy);
    m_delete->setEnabled(node && !busy);
    m_alias->setEnabled(node && !node->is_virtual() && !busy);
    m_type->setEnabled(node && !node->is_virtual() && !busy);
    bool offered_present = false;
    // An offered folder already in the tree hides its button, so the button disappears by itself
    // once the reload after add_offered() has run.
    for (const auto& record : m_records)
        offered_present = offered_present || record.id == m_offered_id;
    m_add_offered->setVisible(!m_offered_id.empty() && !offered_present);
    m_add_offered->setEnabled(!busy);
    m_add_offered->setText(
        QStringLiteral("Aggiungi «%1»").arg(qt(m_offered_name.empty() ? m_offered_id : m_offered_name)));
}

void BotTreeEditor::show_error(const QString& message)
{
    m_prompter.show_box(ui::BoxKind::warning, this, kTitle, message);
}

void BotTreeEditor::add_monitored()
{
    const auto picked = m_pick(this);
    if (!picked)
        return;
    // Read here on the GUI thread, after the picker has closed, because the job may not look at
    // the tree.
    const std::string parent = target_parent();
    call<std::string>(
        [picked, parent]() -> Result<std::string> {
            QV_TRY(auto name, index_name(picked->first, picked->second));
            QV_TRY_VOID(store::add_folder(picked->first, name, {}, {}, parent));
            return picked->first;
        },
        [this](std::string id) {
            // Must be set before reload(), whose show_tree() consumes it to select the new row.
            m_select_after_reload = std::move(id);
            reload();
        });
}

void BotTreeEditor::add_offered()
{
    if (m_offered_id.empty())
        return;
    const std::string parent = target_parent();
    // The offer is copied into the job, so a later offer_folder() cannot change what is being
    // added. The name may still be empty here, in which case the job looks it up itself.
    call<std::string>(
        [id = m_offered_id, name = m_offered_name, parent]() -> Result<std::string> {
            QV_TRY(auto found, index_name(id, name));
            QV_TRY_VOID(store::add_folder(id, found, {}, {}, parent));
            return id;
        },
        [this](std::string) { reload(); });
}

void BotTreeEditor::new_virtual()
{
    const auto name =
        m_prompter.ask_text(this, QStringLiteral("Nuova cartella virtuale"), QStringLiteral("Nome:"));
    if (!name)
        return;
    // The parent is resolved while the lambda is built, on the GUI thread. The returned record is
    // dropped: the reload shows the new folder and keeps the former selection.
    call<store::BotFolderRecord>(
        [text = std_text(*name), parent = target_parent()] {
            return store::create_virtual_folder(text, parent);
        },
        [this](store::BotFolderRecord) { reload(); });
}

void BotTreeEditor::rename_selected()
{
    const auto node = selected();
    if (!node)
        return;
    const auto name = m_prompter.ask_text_from(
        this, QStringLiteral("Rinomina"), QStringLiteral("Nuovo nome:"), qt(node->display_name));
    if (!name)
        return;
    // The id was fixed before the prompt opened, so the rename hits the node the user saw named
    // there.
    call<bool>(
        [id = node->id, text = std_text(*name)]() -> Result<bool> {
            QV_TRY_VOID(store::rename_bot_folder_node(id, text));
            return true;
        },
        [this](bool) { reload(); });
}

void BotTreeEditor::move_selected()
{
    const auto node = selected();
    if (!node)
        return;
    std::vector<ui::ChoiceButton> buttons{{QStringLiteral("Radice del bot"), ui::ChoiceButton::Role::accept}};
    // Runs parallel to the buttons: entry i is the destination of button i, starting with the
    // empty id for the root. Anything added to or skipped in one list must be so in the other.
    std::vector<std::string> destinations{""};
    for (const auto& record : m_records) {
        if (!record.is_virtual() || record.id == node->id)
            continue;
        buttons.push_back({qt(record.display_name), ui::ChoiceButton::Role::accept});
        destinations.push_back(record.id);
    }
    buttons.push_back({QStringLiteral("Annulla"), ui::ChoiceButton::Role::reject});
    // Cancel is last and has no destination. With two virtual folders listed the buttons are root,
    // A, B and cancel, so cancel is 3 and the valid choices are 0 to 2; the check below keeps the
    // index inside destinations.
    const int cancel = static_cast<int>(buttons.size()) - 1;
    const auto chosen = m_prompter.ask_choice(ui::BoxKind::information,
                                              this,
                                              QStringLiteral("Sposta in"),
                                              QStringLiteral("Sposta «%1» in:").arg(qt(node->display_name)),
                                              {},
                                              buttons,
                                              0,
                                              cancel);
    if (!chosen || *chosen < 0 || *chosen >= cancel)
        return;
    call<std::int64_t>(
        [id = node->id, to = destinations[static_cast<std::size_t>(*chosen)]] {
            return store::move_bot_folder_nodes({id}, to);
        },
        [this](std::int64_t) { reload(); });
}

// Takes two trips to the worker: the first counts what would go, the second deletes after the user
// agrees. The id is captured at the start, so a selection changed in between does not alter the
// target.
void BotTreeEditor::delete_selected()
{
    const auto node = selected();
    if (!node)
        return;
    call<store::BotFolderDeleteImpact>(
        [id = node->id] { return store::get_bot_folder_delete_impact({id}); },
        [this, id = node->id](store::BotFolderDeleteImpact impact) {
            QStringList names;
            for (const auto& name : impact.names)
                names << qt(name);
            const QString question = QStringLiteral("Verranno rimossi %1 nodi, di cui %2 cartelle "
                                                    "monitorate: %3")
                                         .arg(impact.total)
                                         .arg(impact.monitored)
                                         .arg(names.join(QStringLiteral(", ")));
            if (!m_prompter.ask_yes_no(this, QStringLiteral("Elimina"), question, false))
                return;
            // A nested call: it starts from the continuation of the first, on the GUI thread, as
            // call() requires.
            call<std::int64_t>([id] { return store::delete_bot_folder_node(id); },
                               [this](std::int64_t) { reload(); });
        });
}

void BotTreeEditor::alias_selected()
{
    const auto node = selected();
    if (!node || node->is_virtual())
        return;
    const auto alias =
        m_prompter.ask_text_from(this,
                                 QStringLiteral("Alias"),
                                 QStringLiteral("Nome pubblico (vuoto: il nome della cartella):"),
                                 qt(node->alias));
    // Only a cancelled prompt stops here. An empty text is a valid answer, meaning the folder's
    // own name, and is passed on to the store.
    if (!alias)
        return;
    call<bool>(
        [id = node->id, text = std_text(*alias)]() -> Result<bool> {
            QV_TRY_VOID(store::set_folder_alias(id, text));
            return true;
        },
        [this](bool) { reload(); });
}

void BotTreeEditor::set_selected_type(const std::string& media_type)
{
    const auto node = selected();
    // Repeats the condition of the disabled button, because the method is public and can be called
    // without it. An empty media_type means no type.
    if (!node || node->is_virtual())
        return;
    call<bool>(
        [id = node->id, media_type]() -> Result<bool> {
            QV_TRY_VOID(store::set_folder_bot_settings(id, std::nullopt, media_type));
            return true;
        },
        [this](bool) { reload(); });
}

BotTreeDialog::BotTreeDialog(ui::Prompter& prompter, QWidget* parent, FolderPick pick)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("botTreeDialog"));
    setWindowTitle(kTitle);
    auto* layout = new QVBoxLayout(this);
    m_editor = new BotTreeEditor(prompter, std::move(pick), this);
    layout->addWidget(m_editor, 1);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so pressing it emits rejected() and not accepted().
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(close);
    resize(760, 480);
}

// The offer is made before exec(), whose event loop then delivers the name lookup and the first
// tree. The dialog lives on the stack, so the editor is destroyed on return; a publication still
// running goes on without it.
void open_bot_tree_dialog(QWidget* parent,
                          ui::Prompter& prompter,
                          const std::string& folder_id,
                          const std::string& folder_name)
{
    BotTreeDialog dialog(prompter, parent);
    dialog.editor()->offer_folder(folder_id, folder_name);
    dialog.exec();
}

} // namespace qv::pages::bot_users
