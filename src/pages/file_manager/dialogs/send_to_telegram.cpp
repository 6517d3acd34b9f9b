/*
 * Collects a user's choices before files are copied to a Telegram channel: a channel, a folder to
 * register the copies under, and the captions. The three dialogs do not call one another; a caller
 * reads their outcomes through selected_channel, selected_path and selected_jobs. The folder
 * dialog is asynchronous: tree rows and ancestor chains arrive in callbacks, so the chosen id
 * (m_selected_id) can be ahead of the path on display, and m_path_of says which folder that path
 * belongs to. The review dialog holds everything in memory and ties table row, m_items and
 * m_captions together by index. The code sends nothing itself; it only prepares the jobs.
 */
#include "pages/file_manager/dialogs/send_to_telegram.h"

#include <filesystem>
#include <system_error>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "storage/formats/caption_format.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

// The root is a special case throughout: an empty id is read as this one, and neither
// item_selected nor select_folder_by_id asks read_ancestors about it.
constexpr char kRootFolderId[] = "0000000000";
constexpr char kRootName[] = "Cartella Radice";
// The path column shows only a check box, so the path text that selected_jobs needs later is
// stored on the item under this role.
constexpr int kPathRole = Qt::UserRole;

QString qstr(const std::string& text)
{
    return QString::fromStdString(text);
}

QIcon icon(const char* relative)
{
    return ui::resource_icon(std::filesystem::path("img/icons") / relative);
}

// Builds a cell that is nothing but a check box. A disabled one marks a choice the row cannot
// offer, and its tooltip can say why; set_column and ticked both skip such cells.
QTableWidgetItem* check_item(bool checked, bool enabled, const QString& tooltip)
{
    auto* item = new QTableWidgetItem;
    // The flags are set from scratch, which leaves out Qt's default editable flag. Without
    // ItemIsEnabled the user cannot toggle the box.
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
    if (enabled)
        flags |= Qt::ItemIsEnabled;
    item->setFlags(flags);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    item->setToolTip(tooltip);
    return item;
}

// A disabled box counts as not ticked whatever its check state, and so does a missing item, so
// callers need no checks of their own.
bool ticked(const QTableWidgetItem* item)
{
    return item != nullptr && (item->flags() & Qt::ItemIsEnabled) && item->checkState() == Qt::Checked;
}

} // namespace

QString caption_preview(const QString& caption)
{
    // Trimming comes before the split, so a caption that starts with blank lines still previews
    // its first line with text: "\n\n Hello \nworld" gives "Hello".
    const QString trimmed = caption.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("(vuota)");
    QString first = trimmed.section(QLatin1Char('\n'), 0, 0).trimmed();
    // The limit holds with the dots included: a line of 130 characters becomes 117 + 3 = 120,
    // while one of exactly 120 stays whole. Only the preview is cut; the full caption stays in
    // m_captions.
    if (first.size() > 120)
        first = first.left(117) + QStringLiteral("...");
    return first;
}

// --- SendToChannelSelectDialog -----------------------------------------------------------------------

SendToChannelSelectDialog::SendToChannelSelectDialog(const std::vector<identities::ChannelEntry>& channels, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("SendToChannelSelectDialog"));
    setWindowTitle(QStringLiteral("Invia a canale"));
    resize(480, 140);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Scegli il canale di destinazione:"), this));
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("channelComboBox"));
    // The id travels as item data next to the title, so two channels with the same title remain
    // distinct entries.
    for (const auto& channel : channels)
        m_combo->addItem(qstr(channel.title), QVariant::fromValue<qlonglong>(channel.channel_id));
    layout->addWidget(m_combo);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// OK stays enabled for an empty list, so an accepted dialog does not by itself mean that there is
// a channel; the caller has to handle the empty result.
std::optional<std::pair<QString, std::int64_t>> SendToChannelSelectDialog::selected_channel() const
{
    if (m_combo->count() == 0 || m_combo->currentIndex() < 0)
        return std::nullopt;
    return std::make_pair(m_combo->currentText(), static_cast<std::int64_t>(m_combo->currentData().toLongLong()));
}

// --- SendToChannelDestinationDialog ------------------------------------------------------------------

SendToChannelDestinationDialog::SendToChannelDestinationDialog(QWidget* parent,
                                                               DestinationServices services,
                                                               QString default_folder_id)
    : FolderTreeDialog(parent, services.index, nlohmann::json::object())
    , m_services(std::move(services))
    , m_selected_id(QString::fromLatin1(kRootFolderId))
    , m_display_path(QString::fromUtf8(kRootName))
    , m_path_of(QString::fromLatin1(kRootFolderId))
{
    // The members start out agreeing on the root: m_selected_id and m_path_of hold its id and
    // m_display_path its name. accept relies on that agreement to tell whether the shown path is
    // current.
    setObjectName(QStringLiteral("SendToChannelDestinationDialog"));
    setWindowTitle(QStringLiteral("Percorso File Manager"));
    resize(820, 560);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Scegli se registrare le copie anche nel File Manager e seleziona la "
                                            "cartella base di destinazione."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    m_register = new QCheckBox(QStringLiteral("Registra copie nel File Manager"), this);
    m_register->setObjectName(QStringLiteral("registerCheckBox"));
    m_register->setChecked(true);
    layout->addWidget(m_register);
    m_path_label = new QLabel(this);
    m_path_label->setObjectName(QStringLiteral("pathLabel"));
    m_path_label->setWordWrap(true);
    m_path_label->setStyleSheet(QStringLiteral("font-weight: 600; color: #1f2937;"));
    layout->addWidget(m_path_label);
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("filterLineEdit"));
    m_filter->setPlaceholderText(QStringLiteral("Filtra cartelle..."));
    layout->addWidget(m_filter);
    // m_tree and m_failure are inherited from FolderTreeDialog; this constructor only labels the
    // tree and places both in the layout.
    m_tree->setHeaderLabels(QStringList{QStringLiteral("Cartelle")});
    layout->addWidget(m_tree, 1);
    layout->addWidget(m_failure, 1);
    auto* row = new QHBoxLayout;
    m_create = new QPushButton(QStringLiteral("Crea cartella qui"), this);
    m_create->setObjectName(QStringLiteral("createFolderButton"));
    row->addWidget(m_create);
    row->addStretch(1);
    layout->addLayout(row);
    auto* hint = new QLabel(QStringLiteral("Questo percorso sarà usato per registrare le copie e per la riga Path: "
                                           "nelle caption selezionate."),
                            this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #64748b;"));
    layout->addWidget(hint);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &SendToChannelDestinationDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    enable_scroll_loading();
    // Turning registration off disables the folder controls but leaves the selection alone, so
    // ticking the box again brings back the same folder and path.
    connect(m_register, &QCheckBox::toggled, this, [this](bool on) {
        // The casts give the braced list a single element type; with four different pointer types
        // the loop could not deduce one.
        for (QWidget* w : {static_cast<QWidget*>(m_path_label), static_cast<QWidget*>(m_filter),
                           static_cast<QWidget*>(m_tree), static_cast<QWidget*>(m_create)})
            w->setEnabled(on);
    });
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
        item_selected(item);
    });
    connect(m_filter, &QLineEdit::textChanged, this, &SendToChannelDestinationDialog::filter_changed);
    connect(m_create, &QPushButton::clicked, this, &SendToChannelDestinationDialog::create_here);
    m_path_label->setText(QStringLiteral("Percorso scelto: ") + m_display_path);
    const QString wanted =
        default_folder_id.isEmpty() ? QString::fromLatin1(kRootFolderId) : default_folder_id;
    // Loading starts last because the selection it ends with must reach item_selected through the
    // currentItemChanged connection made above. The folder is selected only once the root's first
    // rows are in.
    load_root([this, wanted] { select_folder_by_id(wanted); });
}

ui::Prompter& SendToChannelDestinationDialog::prompter() const
{
    return m_services.prompter ? *m_services.prompter : ui::qt_prompter();
}

// Replaces the whole tree, so item pointers from before the call must not be kept. The
// continuation is handed to load_chunk, as the rows may not be there yet when this returns.
void SendToChannelDestinationDialog::load_root(std::function<void()> then)
{
    QTreeWidgetItem* root = reset_root(QString::fromUtf8(kRootName));
    root->setExpanded(true);
    load_chunk(root, std::nullopt, std::move(then));
}

// Takes over the tree's current row as the chosen folder. The id changes at once, but the path may
// need a read of the ancestors; until that is in, m_path_of differs from m_selected_id and accept
// waits.
void SendToChannelDestinationDialog::item_selected(QTreeWidgetItem* item)
{
    // A null item means that the tree has no current row, as can happen while it is rebuilt. The
    // previous choice then stands, as it does for placeholder and load-more rows, which are not
    // folders.
    if (m_closed || item == nullptr || is_placeholder(item) || is_load_more(item))
        return;
    QString id = item->data(0, kIdRole).toString();
    if (id.isEmpty())
        id = QString::fromLatin1(kRootFolderId);
    m_selected_id = id;
    // The single place where path, owner and label change together. It also completes an OK that
    // was pressed too early: the flag is cleared first, then accept runs again and now finds
    // m_path_of equal to m_selected_id.
    const auto show = [this](const QString& folder, const QString& display) {
        m_display_path = display;
        m_path_of = folder;
        m_path_label->setText(QStringLiteral("Percorso scelto: ") + display);
        if (m_accept_pending) {
            m_accept_pending = false;
            accept();
        }
    };
    if (id == QLatin1String(kRootFolderId)) {
        show(id, QString::fromUtf8(kRootName));
        return;
    }
    read_ancestors(id.toStdString(), [this, id, show](Result<std::vector<fm::TreeChild>> chain) {
        // Drops answers that are out of date. If the user clicks A and then B, the chain for A
        // arrives while m_selected_id is B and must not overwrite B's path.
        if (m_closed || id != m_selected_id)
            return;
        // The chain runs from the folder just below the root down to the chosen one, so a folder B
        // inside A shows as "Cartella Radice / A / B".
        QString display = QString::fromUtf8(kRootName);
        if (chain.ok())
            for (const auto& folder : *chain)
                display += QStringLiteral(" / ") + qstr(folder.name);
        show(id, display);
    });
}

// Setting the current item is all this does to select; m_selected_id and the label follow through
// item_selected. For folders other than the root that happens later, after the ancestors and
// perhaps some tree rows have been read.
void SendToChannelDestinationDialog::select_folder_by_id(const QString& folder_id)
{
    if (m_closed)
        return;
    if (folder_id.isEmpty() || folder_id == QLatin1String(kRootFolderId)) {
        if (QTreeWidgetItem* root = m_tree->topLevelItem(0))
            m_tree->setCurrentItem(root);
        return;
    }
    read_ancestors(folder_id.toStdString(), [this](Result<std::vector<fm::TreeChild>> chain) {
        // The root is looked up inside the callback, not before the read, because a filter change
        // in the meantime replaces the tree's items.
        QTreeWidgetItem* root = m_tree->topLevelItem(0);
        if (m_closed || root == nullptr)
            return;
        // An unreadable or empty chain falls back to the root, so the dialog does not end up
        // without a selection.
        if (!chain.ok() || chain->empty()) {
            m_tree->setCurrentItem(root);
            return;
        }
        walk_to(root, std::move(chain).value(), 0);
    });
}

// Descends one level per call, with "at" as the index of the folder to find below parent. For the
// chain A, B the first call looks for A under the root with at = 0, the next for B under A with at
// = 1, and at = 2 equals the size, so B is selected.
void SendToChannelDestinationDialog::walk_to(QTreeWidgetItem* parent, std::vector<fm::TreeChild> chain, std::size_t at)
{
    if (m_closed)
        return;
    if (at == chain.size()) {
        m_tree->setCurrentItem(parent);
        m_tree->scrollToItem(parent);
        return;
    }
    // A placeholder as first child means that this level has not been loaded. The walk stops here
    // and resumes from the load callback with the same "at", since the search below needs real
    // rows.
    if (parent->childCount() > 0 && is_placeholder(parent->child(0))) {
        // takeChild hands ownership to the caller, hence the delete. Removing the row before
        // loading also keeps it from stopping the resumed walk a second time.
        delete parent->takeChild(0);
        load_chunk(parent, std::nullopt, [this, parent, chain, at] { walk_to(parent, chain, at); });
        return;
    }
    const QString wanted = qstr(chain[at].id.value);
    QTreeWidgetItem* child = nullptr;
    // Load-more rows are skipped because they do not stand for folders. The search covers only
    // rows already loaded, which is why a miss does not mean that the folder is gone.
    for (int i = 0; i < parent->childCount() && child == nullptr; ++i)
        if (!is_load_more(parent->child(i)) && parent->child(i)->data(0, kIdRole).toString() == wanted)
            child = parent->child(i);
    // Beyond the chunks loaded so far: the folder gets its row now, at the end.
    if (child == nullptr)
        child = add_tree_child(parent, chain[at]);
    parent->setExpanded(true);
    walk_to(child, std::move(chain), at + 1);
}

// Runs on each change of the filter text and rebuilds the tree both ways: the lazy tree for an
// empty filter, a list of matches below the root otherwise. Blanks alone count as empty.
void SendToChannelDestinationDialog::filter_changed()
{
    if (m_closed)
        return;
    const QString typed = m_filter->text().trimmed().toLower();
    if (typed.isEmpty()) {
        // The id is copied before the rebuild, so that any change of the current row during it
        // cannot alter which folder is selected again.
        const QString before = m_selected_id;
        load_root([this, before] { select_folder_by_id(before); });
        return;
    }
    QTreeWidgetItem* root = reset_root(QString::fromUtf8(kRootName));
    // The first match becomes the chosen folder without a click, which moves m_selected_id and the
    // path label with it. With no match this step selects nothing.
    load_matches(root, typed.toStdString(), [this, root] {
        if (root->childCount() > 0)
            m_tree->setCurrentItem(root->child(0));
    });
}

// Asks for a name and creates the folder below the chosen one. The creation runs off the GUI
// thread; the function it returns then updates the dialog with the new id or the error.
void SendToChannelDestinationDialog::create_here()
{
    if (m_closed)
        return;
    const QString parent = m_selected_id.isEmpty() ? QString::fromLatin1(kRootFolderId) : m_selected_id;
    // The shown path is used only if it belongs to this parent; while a new selection is still
    // being read, it describes the folder chosen before.
    const QString where = m_path_of == parent ? m_display_path : QString::fromUtf8(kRootName);
    const auto typed = prompter().ask_text(this, QStringLiteral("Crea cartella"), QStringLiteral("Nome nuova cartella in:\n") + where);
    if (!typed || typed->trimmed().isEmpty())
        return;
    // The worker gets its own copies of the service and of plain strings, so that it reads neither
    // widgets nor members while the GUI thread may be changing them.
    auto create = m_services.create_folder;
    const std::string name = typed->trimmed().toStdString();
    const std::string parent_id = parent.toStdString();
    run_off_gui([this, create, name, parent_id]() -> std::function<void()> {
        // Without a create function the result is an error like any other, so it ends in the same
        // message box below.
        Result<std::string> made = create ? create(name, parent_id)
                                          : Result<std::string>(Error{ErrorCode::unavailable, "indice non disponibile"});
        return [this, made] {
            // The user may have closed the dialog while the folder was being created. The folder
            // then exists, but the dialog neither selects it nor shows a message.
            if (m_closed)
                return;
            if (!made.ok()) {
                prompter().show_box(ui::BoxKind::critical,
                                    this,
                                    QStringLiteral("Crea cartella"),
                                    QStringLiteral("Impossibile creare la cartella:\n") +
                                        qstr(made.error().message));
                return;
            }
            const QString id = qstr(*made);
            if (m_filter->text().isEmpty()) {
                select_folder_by_id(id);
                return;
            }
            // Clearing the filter rebuilds the tree and selects again what was selected: the new folder.
            m_selected_id = id;
            // clear emits textChanged at once, so filter_changed runs inside this call;
            // m_selected_id has to be set by then.
            m_filter->clear();
        };
    });
}

// No value and an empty string mean different things here: no value says that copies are not
// registered, while a string names the folder they go under.
std::optional<std::string> SendToChannelDestinationDialog::result_path() const
{
    if (!m_register->isChecked())
        return std::nullopt;
    return storage::normalize_virtual_path(m_display_path.toStdString());
}

// With registration off the folder does not matter, so both checks are skipped. This can run twice
// for one click: once from the button, and again from item_selected when the awaited path arrives.
void SendToChannelDestinationDialog::accept()
{
    if (m_closed)
        return;
    if (m_register->isChecked()) {
        if (!get_selected_folder_id()) {
            prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Percorso File Manager"),
                                QStringLiteral("Seleziona una cartella di destinazione."));
            return;
        }
        // The chosen folder's path is still being read: the dialog closes once it is in.
        if (m_path_of != m_selected_id) {
            m_accept_pending = true;
            return;
        }
    }
    done(QDialog::Accepted);
}

// Accepting and rejecting both end here, so this is where the result is fixed and the reads are
// stopped. m_result is filled in on cancel too, so a caller must look at the dialog code before
// using selected_path.
void SendToChannelDestinationDialog::done(int result)
{
    if (!m_closed) {
        m_result = result_path();
        // From here on the callbacks and slots that test m_closed return early, and a second call
        // to done keeps the first result.
        m_closed = true;
        stop_reads();
    }
    QDialog::done(result);
}

// --- SendToChannelReviewDialog -----------------------------------------------------------------------

SendToChannelReviewDialog::SendToChannelReviewDialog(std::vector<fm::SendJob> items,
                                                     const QString& destination_label,
                                                     const std::optional<std::string>& register_base_path,
                                                     QWidget* parent,
                                                     ui::Prompter* prompter,
                                                     const std::vector<std::string>& uncollected)
    : QDialog(parent)
    , m_items(std::move(items))
    , m_prompter(prompter)
{
    setObjectName(QStringLiteral("SendToChannelReviewDialog"));
    setWindowTitle(QStringLiteral("Rivedi caption"));
    resize(1180, 680);
    auto* layout = new QVBoxLayout(this);
    // The label shows rich text, so names from outside are escaped; otherwise a "<" or "&" in a
    // channel, folder or file name would be read as markup.
    QString summary = QStringLiteral("Destinazione: <b>%1</b> · File: <b>%2</b>")
                          .arg(destination_label.toHtmlEscaped())
                          .arg(m_items.size());
    if (register_base_path) {
        const std::string base = storage::normalize_virtual_path(*register_base_path);
        summary += QStringLiteral(" · Percorso FM: <b>%1</b>")
                       .arg((base.empty() ? QString::fromUtf8(kRootName) : qstr(base)).toHtmlEscaped());
    }
    // What the selection named but could not be collected is said before anything is sent.
    if (!uncollected.empty()) {
        QStringList names;
        for (const auto& name : uncollected)
            names << qstr(name).toHtmlEscaped();
        summary += QStringLiteral(" · Non raccolti: <b>%1</b> (%2)").arg(uncollected.size()).arg(names.join(QStringLiteral(", ")));
    }
    m_summary = new QLabel(summary, this);
    m_summary->setObjectName(QStringLiteral("summaryLabel"));
    m_summary->setTextFormat(Qt::RichText);
    m_summary->setWordWrap(true);
    layout->addWidget(m_summary);

    m_table = new QTableWidget(static_cast<int>(m_items.size()), 6, this);
    m_table->setObjectName(QStringLiteral("reviewTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Usa"), QStringLiteral("File"), QStringLiteral("Percorso"),
                                        QStringLiteral("Path"), QStringLiteral("Origine"), QStringLiteral("Caption")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    QHeaderView* header = m_table->horizontalHeader();
    for (int column : {kUse, kFile, kPath, kOrigin})
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(kFolder, QHeaderView::Stretch);
    header->setSectionResizeMode(kCaption, QHeaderView::Stretch);
    // Row i stands for m_items[i] and m_captions[i] from here on. Sorting the table or removing
    // rows would break that link, and captions would go to the wrong files.
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const auto& item = m_items[i];
        const int row = static_cast<int>(i);
        m_captions.push_back(qstr(item.source_caption));
        m_table->setItem(row, kUse, check_item(true, true, {}));
        m_table->setItem(row, kFile, new QTableWidgetItem(qstr(item.file_name)));
        // The destination path is shown when there is one, else the source path. If the two
        // differ, the tooltip keeps the source path in reach.
        const QString shown =
            qstr(item.destination_display_path.empty() ? item.display_path : item.destination_display_path);
        auto* folder = new QTableWidgetItem(shown);
        if (qstr(item.display_path) != shown)
            folder->setToolTip(QStringLiteral("Origine: ") + qstr(item.display_path));
        m_table->setItem(row, kFolder, folder);
        // Worked out once from the source caption and stored on the item; later edits of the
        // caption do not change it. An empty value disables the box, so "Path a tutti" passes over
        // the row.
        const QString path = qstr(fm::review_path_value(item, item.source_caption));
        auto* path_box = check_item(false, !path.isEmpty(), path.isEmpty() ? QStringLiteral("Percorso destinazione non impostato.") : path);
        path_box->setData(kPathRole, path);
        m_table->setItem(row, kPath, path_box);
        m_table->setItem(row,
                         kOrigin,
                         check_item(false,
                                    !item.copy_from.empty(),
                                    item.copy_from.empty() ? QStringLiteral("Origine non disponibile.")
                                                           : qstr(item.copy_from)));
        m_table->setItem(row, kCaption, new QTableWidgetItem(caption_preview(m_captions.back())));
    }
    // The check columns and the name fit their contents; the paths and the caption share the rest.
    ui::configure_responsive_table(m_table, {QStringLiteral("usa"), QStringLiteral("file"), QStringLiteral("path"),
                                             QStringLiteral("origine")});
    layout->addWidget(m_table, 1);

    auto* editor_label = new QLabel(QStringLiteral("Caption del file selezionato"), this);
    editor_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(editor_label);
    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("captionEditor"));
    m_editor->setPlaceholderText(QStringLiteral("Caption vuota"));
    m_editor->setMaximumHeight(140);
    layout->addWidget(m_editor);

    auto* buttons = new QHBoxLayout;
    const auto button = [this, buttons](const char* name, const QString& text, const char* icon_file) {
        auto* b = new QPushButton(icon(icon_file), text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setIconSize(QSize(18, 18));
        buttons->addWidget(b);
        return b;
    };
    auto* all = button("selectAllButton", QStringLiteral("Seleziona tutto"), "status/32/changes-allow.svg");
    auto* none = button("deselectAllButton", QStringLiteral("Deseleziona tutto"), "clear.svg");
    buttons->addSpacing(12);
    auto* path_all = button("pathAllButton", QStringLiteral("Path a tutti"), "places/32/folder-open.svg");
    auto* path_none = button("pathNoneButton", QStringLiteral("Path a nessuno"), "places/32/folder.svg");
    auto* origin_all = button("originAllButton", QStringLiteral("Origine a tutti"), "status/32/dialog-information.svg");
    auto* origin_none = button("originNoneButton", QStringLiteral("Origine a nessuno"), "status/32/security-high.svg");
    buttons->addStretch(1);
    auto* cancel = button("cancelButton", QStringLiteral("Annulla"), "status/32/dialog-error.svg");
    auto* send = button("sendButton", QStringLiteral("Invia"), "actions/32/telegram.png");
    send->setDefault(true);
    layout->addLayout(buttons);

    connect(all, &QPushButton::clicked, this, [this] { set_column(kUse, true); });
    connect(none, &QPushButton::clicked, this, [this] { set_column(kUse, false); });
    connect(path_all, &QPushButton::clicked, this, [this] { set_column(kPath, true); });
    connect(path_none, &QPushButton::clicked, this, [this] { set_column(kPath, false); });
    // Asks before ticking the whole column. Boxes ticked one by one raise no question at that
    // moment; accept asks for them.
    connect(origin_all, &QPushButton::clicked, this, [this] {
        if (m_origin_confirmed || confirm_origin())
            set_column(kOrigin, true);
    });
    connect(origin_none, &QPushButton::clicked, this, [this] {
        // Clearing the whole column also withdraws the consent, so ticking origins again later
        // brings the question back.
        m_origin_confirmed = false;
        set_column(kOrigin, false);
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(send, &QPushButton::clicked, this, &SendToChannelReviewDialog::accept);
    connect(m_table, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) { row_changed(row); });
    connect(m_editor, &QPlainTextEdit::textChanged, this, &SendToChannelReviewDialog::caption_edited);
    // Selecting the first row already fills the editor through currentCellChanged. The explicit
    // call after it matters for an empty table, where no signal comes: currentRow is -1 and the
    // editor is disabled.
    if (m_table->rowCount() > 0)
        m_table->selectRow(0);
    row_changed(m_table->currentRow());
}

ui::Prompter& SendToChannelReviewDialog::prompter() const
{
    return m_prompter ? *m_prompter : ui::qt_prompter();
}

void SendToChannelReviewDialog::set_column(int column, bool checked)
{
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (QTableWidgetItem* item = m_table->item(row, column); item && (item->flags() & Qt::ItemIsEnabled))
            item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    m_table->viewport()->update();
}

// The answer is an index into the button list, so 0 is yes; anything else, an empty answer
// included, counts as no. Only a yes is remembered, so a refusal leads to the question again next
// time.
bool SendToChannelReviewDialog::confirm_origin()
{
    const std::vector<ui::ChoiceButton> buttons{{QStringLiteral("Sì"), ui::ChoiceButton::Role::accept},
                                                {QStringLiteral("No"), ui::ChoiceButton::Role::reject}};
    const QString text = QStringLiteral(
        "Stai per includere l'origine nei messaggi inviati.\n\nIl destinatario vedra' il nome del canale di "
        "provenienza e gli ID collegati alla sorgente. Se vuoi mantenere anonima la provenienza, lascia "
        "disattivata la colonna Origine.\n\nVuoi procedere comunque?");
    const bool yes = prompter().ask_choice(ui::BoxKind::warning, this, QStringLiteral("Origine visibile"), text, {},
                                           buttons, 1, 1) == std::optional<int>(0);
    if (yes)
        m_origin_confirmed = true;
    return yes;
}

// Looks at the origin column alone, so a ticked origin counts even in a row whose use box is off.
bool SendToChannelReviewDialog::any_origin_ticked() const
{
    for (int row = 0; row < m_table->rowCount(); ++row)
        if (ticked(m_table->item(row, kOrigin)))
            return true;
    return false;
}

// The order of the tests decides when the question appears: only if an origin is ticked and has
// not been confirmed yet. Answering no leaves the dialog open with all ticks and captions as they
// were.
void SendToChannelReviewDialog::accept()
{
    if (any_origin_ticked() && !m_origin_confirmed && !confirm_origin())
        return;
    QDialog::accept();
}

// Loads a row's caption into the editor. A row outside the table becomes -1, which empties and
// disables the editor and makes caption_edited ignore changes.
void SendToChannelReviewDialog::row_changed(int row)
{
    m_row = row >= 0 && row < m_table->rowCount() ? row : -1;
    // setPlainText emits textChanged at once. Without the flag, merely visiting a row would write
    // the editor's version back over the stored caption, with its line endings normalized.
    m_loading_editor = true;
    m_editor->setPlainText(m_row >= 0 ? m_captions[static_cast<std::size_t>(m_row)] : QString());
    m_editor->setEnabled(m_row >= 0);
    m_loading_editor = false;
}

// Stores the edit as it is typed, so there is nothing to save when the row changes or the dialog
// is accepted.
void SendToChannelReviewDialog::caption_edited()
{
    if (m_loading_editor || m_row < 0)
        return;
    m_captions[static_cast<std::size_t>(m_row)] = m_editor->toPlainText();
    m_table->item(m_row, kCaption)->setText(caption_preview(m_captions[static_cast<std::size_t>(m_row)]));
}

// Builds the jobs from copies and leaves the dialog's state alone, so it can be called more than
// once. With no use box ticked the list is empty.
std::vector<fm::SendJob> SendToChannelReviewDialog::selected_jobs() const
{
    std::vector<fm::SendJob> out;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        if (!ticked(m_table->item(row, kUse)))
            continue;
        fm::SendJob job = m_items[static_cast<std::size_t>(row)];
        const QTableWidgetItem* path = m_table->item(row, kPath);
        // The caption passed in is the edited one, not the source caption. The path line and the
        // origin line depend on their own boxes, and the origin also needs a non-empty copy_from,
        // the same condition that enabled its box.
        job.final_caption = fm::final_send_caption(job, m_captions[static_cast<std::size_t>(row)].toStdString(),
                                                   ticked(path), path->data(kPathRole).toString().toStdString(),
                                                   ticked(m_table->item(row, kOrigin)) && !job.copy_from.empty());
        out.push_back(std::move(job));
    }
    return out;
}

} // namespace qv::pages::file_manager
