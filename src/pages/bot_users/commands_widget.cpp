/*
 * Builds the editor for a bot's chat commands and keeps the edited records in m_table until a
 * save. Loading, saving and file copying run on worker threads, and their completions come back to
 * the widgets. Selecting a row runs show_command, which fills the form from the record; the edit
 * slots write each change straight back into that record. Pictures come from m_looks, a cache
 * keyed by the text stored in a record and filled by probe and copy_in. Slots that wait for a
 * dialog or a copy compare current() with the record they began with before writing.
 */
#include "pages/bot_users/commands_widget.h"

#include <algorithm>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/text/utf8.h"
#include "bot/conversation/system_commands.h"
#include "pages/bot_users/bot_ui_helpers.h"
#include "pages/bot_users/icon_picker.h"
#include "pages/settings/save_thread.h"
#include "storage/settings/bot_plugin_config.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"

namespace qv::pages::bot_users {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

/// Remembers the open cell editor, so that a save can commit what is typed in it first.
class ButtonsDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Qt declares this method const, so the member that remembers the editor has to be mutable.
    // The base class makes the editor; only the pointer to it is kept.
    QWidget*
    createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        m_open = editor;
        return editor;
    }

    /// Writes the open editor's text into its cell and closes it; nothing when none is open.
    void commit_open()
    {
        // The view deletes an editor when editing ends, and the QPointer then turns null by
        // itself, so an earlier edit leaves nothing to commit here.
        if (!m_open)
            return;
        QWidget* editor = m_open;
        // Cleared before the signals go out, because they run slots at once and a nested call must
        // find no open editor.
        m_open = nullptr;
        // The view answers by writing the text into the model, which raises cellChanged and so
        // reaches on_cell_changed. Committing has to come before closing, or the typed text would
        // be dropped.
        Q_EMIT commitData(editor);
        Q_EMIT closeEditor(editor, QAbstractItemDelegate::NoHint);
    }

private:
    mutable QPointer<QWidget> m_open;
};

namespace {

// Column numbers of the buttons table. They must keep the order of the header labels set in
// build(), since the slots choose the field to write by these numbers.
constexpr int kLabel = 0;
constexpr int kType = 1;
constexpr int kArgument = 2;
constexpr int kIcon = 3;

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// Reads a field without throwing on odd data: a non-object record, a missing key and null give an
// empty string, and a value of another type is given as its JSON text, so the number 5 becomes
// "5".
std::string text_at(const ojson& record, const char* key)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Tells an icon typed as one character from an icon given as a path. "★" passes, "a.png" does not,
// and empty text fails before anything is counted.
bool single_code_point(const std::string& text)
{
    return !text.empty() && text::is_valid_utf8(text) && text::code_point_count(text) == 1;
}

// Judges by the suffix alone and never opens the file: "A.PNG" counts as an image, "clip.mp4" does
// not. A broken image therefore passes here and shows up later as a null picture.
bool image_name(const QString& path)
{
    static const QStringList kImages{QStringLiteral("png"),
                                     QStringLiteral("jpg"),
                                     QStringLiteral("jpeg"),
                                     QStringLiteral("bmp"),
                                     QStringLiteral("gif")};
    return kImages.contains(QFileInfo(path).suffix().toLower());
}

/// A stored path as the disk sees it: a relative one under the data root, where copied files live.
fs::path on_disk(const std::string& text)
{
    const fs::path path(text);
    if (path.is_absolute())
        return path;
    // Climbs three levels from the media folder: with a folder /d/a/b/c, the stored text "x/y.png"
    // resolves to /d/x/y.png. A change in the depth of that folder has to be matched here.
    return bot::admin::bot_media_dir().parent_path().parent_path().parent_path() / path;
}

// The starting shape of a command: addressed to all bots and not locked, so locked() lets it be
// edited. The lists are explicit arrays because the slots append to them.
ojson new_record()
{
    return ojson{{"trigger", ""},
                 {"response", ""},
                 {"icon", ""},
                 {"media", ""},
                 {"buttons", ojson::array()},
                 {"targets", {{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}}},
                 {"system_locked", false}};
}

QString entry_label(const RegisteredBot& bot)
{
    // Takes the first text that is not empty. With no label, the username "shop" and no type, the
    // entry reads "shop [media]". A key shorter than eight characters is used whole, as substr
    // only cuts what is there.
    std::string name = !bot.label.empty()        ? bot.label
                       : !bot.username.empty()   ? bot.username
                       : !bot.token_hint.empty() ? bot.token_hint
                                                 : bot.bot_key.substr(0, 8);
    return qt(name + " [" + (bot.bot_type.empty() ? std::string("media") : bot.bot_type) + "]");
}

} // namespace

CommandsWidget::CommandsWidget(CommandsWidgetServices services, QWidget* parent, QVariantMap translations)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_translations(std::move(translations))
{
    setObjectName(QStringLiteral("commandsWidget"));
    // Later code calls the prompter without testing it, so a missing one is replaced before
    // anything can ask.
    if (m_services.prompter == nullptr)
        m_services.prompter = &ui::qt_prompter();
    // The widgets must exist before loading starts, since start_load writes to the status label
    // and the buttons straight away.
    build();
    start_load();
}

// Both workers are stopped while the members are still alive, because their completions hold a
// plain this. The thread started by probe is not waited for; it holds a QPointer and checks it
// instead.
CommandsWidget::~CommandsWidget()
{
    m_io.stop(ui::kWorkerBound, true);
    m_copy.stop(ui::kWorkerBound, true);
}

// True when no load, save or copy is pending. A running probe does not count, so previews may
// still arrive while this is true; previews_ready reports those.
bool CommandsWidget::idle() const
{
    return !m_loading && !m_saving && m_copying == 0;
}

QString CommandsWidget::status_text() const
{
    return m_status->text();
}

QString CommandsWidget::banner_text() const
{
    // isHidden tells whether the banner itself was hidden. isVisible would also be false while the
    // window has not been shown yet, and the text would be lost.
    return m_banner->isHidden() ? QString() : m_banner->text();
}

// Creates the form once. Widgets are made without a parent and get one when the layouts they sit
// in are attached to this widget, which then owns them. The fields stay empty until start_load
// delivers the table.
void CommandsWidget::build()
{
    setWindowTitle(QStringLiteral("Gestore Comandi Bot"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);
    root->setSpacing(10);
    root->addWidget(
        bot_header(QStringLiteral("Comandi Bot"),
                   QStringLiteral("Gestisci trigger, risposte Markdown, pulsanti inline e bot destinatari."),
                   "commands"));
    m_banner = new QLabel;
    m_banner->setObjectName(QStringLiteral("commandsBannerLabel"));
    m_banner->setWordWrap(true);
    m_banner->setProperty("qv_role", QStringLiteral("warning"));
    // The order of the arg calls matters: the first fills %1 and %2 together, and each later call
    // fills the lowest placeholder left, so px(8) lands in %3 and the text colour in %4.
    m_banner->setStyleSheet(
        QStringLiteral("QLabel#commandsBannerLabel { background: %1; border: 1px solid %2;"
                       " border-radius: 6px; padding: %3px; color: %4; }")
            .arg(ui::theme_color("warning_bg").name(), ui::theme_color("warning_border").name())
            .arg(px(8))
            .arg(ui::theme_color("title").name()));
    m_banner->hide();
    root->addWidget(m_banner);

    auto* row = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    m_list = new QListWidget;
    m_list->setObjectName(QStringLiteral("commandsListWidget"));
    left->addWidget(m_list, 1);
    auto* list_buttons = new QHBoxLayout;
    m_new = icon_button(QStringLiteral("Nuovo"), "add", "success");
    m_new->setObjectName(QStringLiteral("newCommandPushButton"));
    m_remove = icon_button(QStringLiteral("Rimuovi"), "delete", "danger");
    m_remove->setObjectName(QStringLiteral("removeCommandPushButton"));
    list_buttons->addWidget(m_new);
    list_buttons->addWidget(m_remove);
    left->addLayout(list_buttons);
    row->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    auto* form = new QFormLayout;
    m_trigger = new QLineEdit;
    m_trigger->setObjectName(QStringLiteral("triggerLineEdit"));
    form->addRow(QStringLiteral("Trigger:"), m_trigger);
    auto* response_row = new QHBoxLayout;
    m_response = new QPlainTextEdit;
    m_response->setObjectName(QStringLiteral("responsePlainTextEdit"));
    // Read-only because the response is changed through the Markdown editor. No slot watches this
    // field, so text typed here would never reach the record.
    m_response->setReadOnly(true);
    m_response->setPlaceholderText(QString::fromUtf8("Markdown risposta…"));
    m_response->setMaximumHeight(px(90));
    m_edit_markdown = icon_button(QStringLiteral("Modifica Markdown"), "edit");
    m_edit_markdown->setObjectName(QStringLiteral("editMarkdownPushButton"));
    response_row->addWidget(m_response, 1);
    response_row->addWidget(m_edit_markdown, 0, Qt::AlignTop);
    form->addRow(QStringLiteral("Risposta (caption):"), response_row);
    auto* icon_row = new QHBoxLayout;
    m_choose_icon = icon_button(QStringLiteral("Scegli Icona"), "image");
    m_choose_icon->setObjectName(QStringLiteral("chooseIconPushButton"));
    m_icon_preview = new QLabel;
    m_icon_preview->setObjectName(QStringLiteral("iconPreviewLabel"));
    m_icon_preview->setFixedSize(32, 32);
    m_icon_preview->setScaledContents(true);
    m_icon_preview->setAlignment(Qt::AlignCenter);
    icon_row->addWidget(m_choose_icon);
    icon_row->addWidget(m_icon_preview);
    icon_row->addStretch(1);
    form->addRow(QStringLiteral("Icona Comando:"), icon_row);
    auto* media_row = new QHBoxLayout;
    m_choose_media = icon_button(QStringLiteral("Scegli Media"), "file");
    m_choose_media->setObjectName(QStringLiteral("chooseMediaPushButton"));
    m_media_preview = new QLabel;
    m_media_preview->setObjectName(QStringLiteral("mediaPreviewLabel"));
    m_media_preview->setFixedSize(64, 64);
    m_media_preview->setScaledContents(true);
    media_row->addWidget(m_choose_media);
    media_row->addWidget(m_media_preview);
    media_row->addStretch(1);
    form->addRow(QStringLiteral("Media (opzionale):"), media_row);
    right->addLayout(form);

    m_targets = new QGroupBox(QStringLiteral("Bot destinatari"));
    m_targets->setObjectName(QStringLiteral("targetsGroupBox"));
    // Kept as a member because rebuild_bot_boxes later appends one box per registered bot below
    // the three fixed ones.
    m_targets_layout = new QVBoxLayout(m_targets);
    m_all_bots = new QCheckBox(QStringLiteral("Tutti i bot"));
    m_all_bots->setObjectName(QStringLiteral("allBotsCheckBox"));
    m_media_bots = new QCheckBox(QStringLiteral("Bot media / filesystem"));
    m_media_bots->setObjectName(QStringLiteral("mediaBotsCheckBox"));
    m_library_bots = new QCheckBox(QStringLiteral("Bot Librerie / APK"));
    m_library_bots->setObjectName(QStringLiteral("libraryBotsCheckBox"));
    for (auto* box : {m_all_bots, m_media_bots, m_library_bots}) {
        m_targets_layout->addWidget(box);
        // The fixed boxes and the per-bot boxes share one slot, which reads the whole group again
        // rather than asking which box changed.
        connect(box, &QCheckBox::stateChanged, this, &CommandsWidget::on_targets_changed);
    }
    right->addWidget(m_targets);

    right->addWidget(new QLabel(QStringLiteral("Pulsanti Inline:")));
    m_buttons = new QTableWidget(0, 4);
    m_buttons->setObjectName(QStringLiteral("buttonsTableWidget"));
    m_buttons->setHorizontalHeaderLabels({QStringLiteral("Etichetta"),
                                          QStringLiteral("Tipo"),
                                          QStringLiteral("Argomento"),
                                          QStringLiteral("Icona")});
    m_buttons->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_buttons->setSelectionMode(QAbstractItemView::SingleSelection);
    m_buttons->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked);
    // The table does not take ownership of a delegate set on it, so the table is also passed as
    // its parent to have it deleted along with the table.
    m_delegate = new ButtonsDelegate(m_buttons);
    m_buttons->setItemDelegate(m_delegate);
    auto* header = m_buttons->horizontalHeader();
    header->setSectionResizeMode(kLabel, QHeaderView::Stretch);
    header->setSectionResizeMode(kType, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(kArgument, QHeaderView::Stretch);
    header->setSectionResizeMode(kIcon, QHeaderView::ResizeToContents);
    ui::configure_responsive_table(m_buttons, {QStringLiteral("tipo"), QStringLiteral("icona")});
    right->addWidget(m_buttons, 1);
    auto* table_buttons = new QHBoxLayout;
    m_add_button = icon_button(QStringLiteral("Aggiungi Pulsante"), "add", "success");
    m_add_button->setObjectName(QStringLiteral("addButtonPushButton"));
    m_remove_button = icon_button(QStringLiteral("Rimuovi Pulsante"), "delete", "danger");
    m_remove_button->setObjectName(QStringLiteral("removeButtonPushButton"));
    table_buttons->addWidget(m_add_button);
    table_buttons->addWidget(m_remove_button);
    table_buttons->addStretch(1);
    right->addLayout(table_buttons);
    m_save = icon_button(QStringLiteral("Salva Tutti Comandi"), "backup", "success");
    m_save->setObjectName(QStringLiteral("saveAllCommandsPushButton"));
    right->addWidget(m_save, 0, Qt::AlignRight);
    row->addLayout(right, 2);
    root->addLayout(row, 1);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("commandsStatusLabel"));
    m_status->setWordWrap(true);
    root->addWidget(m_status);

    connect(m_list, &QListWidget::currentRowChanged, this, &CommandsWidget::show_command);
    // textEdited is sent for typing only, not for setText, so filling the field from a record does
    // not come back as an edit.
    connect(m_trigger, &QLineEdit::textEdited, this, &CommandsWidget::on_trigger_edited);
    connect(m_buttons, &QTableWidget::cellChanged, this, &CommandsWidget::on_cell_changed);
    connect(m_buttons, &QTableWidget::cellDoubleClicked, this, &CommandsWidget::on_cell_double_clicked);
    connect(m_new, &QPushButton::clicked, this, &CommandsWidget::on_new);
    connect(m_remove, &QPushButton::clicked, this, &CommandsWidget::on_remove);
    connect(m_edit_markdown, &QPushButton::clicked, this, &CommandsWidget::on_edit_markdown);
    connect(m_choose_icon, &QPushButton::clicked, this, &CommandsWidget::on_choose_icon);
    connect(m_choose_media, &QPushButton::clicked, this, &CommandsWidget::on_choose_media);
    connect(m_add_button, &QPushButton::clicked, this, &CommandsWidget::on_add_button);
    connect(m_remove_button, &QPushButton::clicked, this, &CommandsWidget::on_remove_button);
    connect(m_save, &QPushButton::clicked, this, &CommandsWidget::on_save);
    update_enabled();
}

// Reads the command file and the bot list on a worker, then fills the form in the completion.
// While m_loading is set, saving, adding and removing are disabled, because the completion
// replaces m_table as a whole.
void CommandsWidget::start_load()
{
    m_loading = true;
    m_status->setText(QString::fromUtf8("Caricamento comandi…"));
    update_enabled();

    struct Opening
    {
        bot::admin::CommandTableDocument doc;
        std::vector<RegisteredBot> bots;
        QHash<QString, Look> looks;
    };

    settings::run_save_thread(
        m_io,
        this,
        QStringLiteral("botCommandsLoad"),
        [path = m_services.commands_path, registry = m_services.registered_bots]() {
            // An empty path means the configured one. A missing or failing registry leaves the bot
            // list empty and the commands still load; the user then sees only the three general
            // target boxes.
            Opening opening;
            opening.doc = bot::admin::CommandTableDocument::load(
                path.empty() ? storage::settings::get_commands_path() : path);
            if (registry) {
                auto bots = registry();
                if (bots.ok())
                    opening.bots = std::move(bots.value());
                else
                    log::get("bot")->debug("Impossibile caricare registry bot per comandi");
            }
            // The icon picker opens from memory later.
            (void)emoji_catalogue();
            return opening;
        },
        [this](Opening opening) {
            m_loading = false;
            // m_doc keeps the document as loaded and is what a save starts from, while m_table is
            // the separate copy that the form edits.
            m_doc = std::move(opening.doc);
            m_path = m_doc.path();
            m_table = m_doc.table();
            m_bots = std::move(opening.bots);
            // An unreadable file is reported but does not stop the editor: the table is still
            // shown, and on_save asks before replacing the file.
            if (m_doc.state() == bot::admin::CommandsFileState::invalid) {
                m_banner->setText(qt("commands.json non valido: " + m_doc.invalid_reason() +
                                     ". Il file non verrà sovrascritto."));
                m_banner->show();
            } else {
                m_banner->hide();
            }
            m_status->clear();
            // The bot boxes must exist before fill_list, because that call shows the first command
            // and ticks the boxes. In the other order the new boxes would stay unticked.
            rebuild_bot_boxes();
            fill_list(0);
            // Collects the icon and media texts that name files; one-character icons need no disk
            // access. The list is already on screen by now and gets its pictures when probe
            // reports back.
            QStringList texts;
            for (const auto& record : m_table)
                for (const char* key : {"icon", "media"})
                    if (const auto text = text_at(record, key); !text.empty() && !single_code_point(text))
                        texts.push_back(qt(text));
            probe(texts);
            update_enabled();
            Q_EMIT loaded();
        });
}

// Replaces the per-bot boxes to match m_bots. Deleting a widget also takes it out of its layout,
// so only the list of pairs has to be cleared afterwards.
void CommandsWidget::rebuild_bot_boxes()
{
    for (auto& [key, box] : m_bot_boxes)
        delete box;
    m_bot_boxes.clear();
    for (const auto& bot : m_bots) {
        // A target is stored by bot key, so a bot without one could not be written to a record and
        // gets no box.
        if (bot.bot_key.empty())
            continue;
        auto* box = new QCheckBox(entry_label(bot));
        box->setObjectName(qt("botTargetCheckBox_" + bot.bot_key));
        m_targets_layout->addWidget(box);
        connect(box, &QCheckBox::stateChanged, this, &CommandsWidget::on_targets_changed);
        // The key is kept beside the box because on_targets_changed stores the key, never the
        // label on screen.
        m_bot_boxes.emplace_back(bot.bot_key, box);
    }
}

// Rebuilds the list from m_table and selects the given row, moved into range: with five commands,
// 7 becomes 4 and -1 becomes 0.
void CommandsWidget::fill_list(int current)
{
    {
        // Without the block, clearing and refilling could change the current row and run
        // show_command on a half-built list.
        const QSignalBlocker block(m_list);
        m_list->clear();
        for (int i = 0; i < static_cast<int>(m_table.size()); ++i) {
            m_list->addItem(QString());
            refresh_entry(i);
        }
    }
    // The clamp needs an upper bound of at least zero, so an empty list is left out.
    if (m_list->count() > 0) {
        m_list->setCurrentRow(std::clamp(current, 0, m_list->count() - 1));
        // setCurrentRow sends no signal when the row is already current, so the form is filled
        // explicitly.
        show_command(m_list->currentRow());
    }
}

// Redraws one list entry from its record. It is called after an edit and again when pictures
// arrive, so it has to give the right result however often it runs.
void CommandsWidget::refresh_entry(int row)
{
    auto* item = m_list->item(row);
    if (item == nullptr || row >= static_cast<int>(m_table.size()))
        return;
    const auto& record = m_table[static_cast<std::size_t>(row)];
    const std::string trigger = text_at(record, "trigger");
    const std::string icon = text_at(record, "icon");
    // Removes the earlier picture first; otherwise an entry whose icon is now a character or has
    // no known picture would go on showing the old one.
    item->setIcon(QIcon());
    if (single_code_point(icon)) {
        item->setText(qt(icon) + QStringLiteral("  ") + qt(trigger));
        return;
    }
    // The placeholder name exists only on screen: the record keeps its empty trigger. A locked
    // command with an empty trigger shows no placeholder.
    item->setText(trigger.empty() && !record.value("system_locked", false) ? QStringLiteral("NuovoComando")
                                                                           : qt(trigger));
    // A path not yet in the cache simply shows no picture; probe calls this method again once it
    // has looked at the file.
    if (const auto look = m_looks.find(qt(icon)); look != m_looks.end() && look->exists && look->image)
        item->setIcon(QIcon(QPixmap::fromImage(look->picture)));
}

// Gives a pointer into m_table, or null when no row is selected. Adding or removing records or
// replacing the table can invalidate it, so fetch it anew in each slot instead of storing it.
ojson* CommandsWidget::current()
{
    const int row = m_list->currentRow();
    if (row < 0 || row >= static_cast<int>(m_table.size()))
        return nullptr;
    return &m_table[static_cast<std::size_t>(row)];
}

// Null counts as locked, so one test in a slot covers both no selection and a system command, and
// the record can be used freely after it. A record without the flag is editable.
bool CommandsWidget::locked(const ojson* record) const
{
    // A system command is known by its record, not by a trigger being typed.
    return record == nullptr || record->value("system_locked", false);
}

// Fills every field from one record and enables or disables them by its lock. It also writes to
// the record: the buttons are stored back in normalized form, which the other slots build on.
void CommandsWidget::show_command(int row)
{
    if (row < 0 || row >= static_cast<int>(m_table.size()))
        return;
    auto& record = m_table[static_cast<std::size_t>(row)];
    const bool is_locked = locked(&record);
    const std::string trigger = text_at(record, "trigger");
    {
        // Without these blocks each setter would come back as a user edit. A box ticked halfway
        // through would make on_targets_changed store a mix of the previous command's targets and
        // this one's.
        const QSignalBlocker block_trigger(m_trigger);
        const QSignalBlocker block_table(m_buttons);
        // The number of per-bot boxes is known only at run time, so their blockers live in a
        // vector and are all released at the end of the scope.
        std::vector<std::unique_ptr<QSignalBlocker>> block_boxes;
        for (auto* box : {m_all_bots, m_media_bots, m_library_bots})
            block_boxes.push_back(std::make_unique<QSignalBlocker>(box));
        for (auto& [key, box] : m_bot_boxes)
            block_boxes.push_back(std::make_unique<QSignalBlocker>(box));

        m_trigger->setText(qt(trigger));
        m_trigger->setEnabled(!is_locked);
        m_response->setPlainText(qt(text_at(record, "response")));
        m_edit_markdown->setEnabled(!is_locked);
        if (trigger == "/start")
            m_response->setPlaceholderText(
                QStringLiteral("Testo aggiuntivo mostrato sotto lo /start ufficiale. La "
                               "riga finale Quiverly resta sempre sotto."));
        else if (trigger == "/premium")
            m_response->setPlaceholderText(
                QStringLiteral("Testo del comando /premium. Vuoto = listino premium predefinito."));
        else
            m_response->setPlaceholderText(QString::fromUtf8("Markdown risposta…"));
        show_icon_preview(record);
        m_choose_icon->setEnabled(!is_locked);
        show_media_preview(record);
        m_choose_media->setEnabled(!is_locked);
        for (auto* box : {m_all_bots, m_media_bots, m_library_bots})
            box->setEnabled(!is_locked);
        for (auto& [key, box] : m_bot_boxes)
            box->setEnabled(!is_locked);

        // Must come before the loop below, which reads label, type, argument and icon with
        // get<std::string>; that throws on a value of another type. A record without buttons is
        // normalized from null.
        record["buttons"] =
            bot::admin::normalize_buttons(record.contains("buttons") ? record["buttons"] : ojson());
        // Going through zero rows destroys the old items and combo boxes, including the row
        // numbers captured in their connections.
        m_buttons->setRowCount(0);
        const auto& buttons = record["buttons"];
        m_buttons->setRowCount(static_cast<int>(buttons.size()));
        for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
            const auto& button = buttons[static_cast<std::size_t>(i)];
            m_buttons->setItem(i, kLabel, new QTableWidgetItem(qt(button["label"].get<std::string>())));
            auto* type = new QComboBox;
            type->addItems({QStringLiteral("text"), QStringLiteral("link"), QStringLiteral("media")});
            const QString kind = qt(button["type"].get<std::string>());
            // setCurrentText cannot select a value that a fixed list lacks. Adding an unfamiliar
            // type keeps it visible instead of showing "text" in its place.
            if (type->findText(kind) < 0)
                type->addItem(kind);
            type->setCurrentText(kind);
            type->setEnabled(!is_locked);
            // Connected after the value is set, so filling the box is not taken for a choice. The
            // row is captured as a number, so the table has to be rebuilt whenever rows shift.
            connect(type, &QComboBox::currentTextChanged, this, [this, i](const QString& chosen) {
                on_type_changed(i, chosen);
            });
            m_buttons->setCellWidget(i, kType, type);
            set_argument_item(i, qt(button["argument"].get<std::string>()), kind);
            auto* icon = new QTableWidgetItem(qt(button["icon"].get<std::string>()));
            icon->setTextAlignment(Qt::AlignCenter);
            m_buttons->setItem(i, kIcon, icon);
        }
        m_buttons->setEditTriggers(is_locked ? QAbstractItemView::NoEditTriggers
                                             : QAbstractItemView::DoubleClicked |
                                                   QAbstractItemView::SelectedClicked);
        m_add_button->setEnabled(!is_locked);
        m_remove_button->setEnabled(!is_locked);

        // Unlike the buttons, the targets are normalized into a local copy: showing a command
        // leaves its stored targets alone until a box is toggled.
        const ojson targets =
            bot::admin::normalize_targets(record.contains("targets") ? record["targets"] : ojson());
        const auto has = [&targets](const char* list, const std::string& value) {
            for (const auto& item : targets[list])
                if (item == value)
                    return true;
            return false;
        };
        m_all_bots->setChecked(targets["all"].get<bool>());
        m_media_bots->setChecked(has("bot_types", "media"));
        m_library_bots->setChecked(has("bot_types", "library"));
        for (auto& [key, box] : m_bot_boxes)
            box->setChecked(has("bot_keys", key));
    }
}

// Shows a character icon as text and a known image as a picture. Clearing first means an unknown
// or missing file leaves the label empty.
void CommandsWidget::show_icon_preview(const ojson& record)
{
    const std::string icon = text_at(record, "icon");
    m_icon_preview->clear();
    if (single_code_point(icon)) {
        m_icon_preview->setText(qt(icon));
        return;
    }
    if (const auto look = m_looks.find(qt(icon)); look != m_looks.end() && look->exists && look->image)
        m_icon_preview->setPixmap(
            QPixmap::fromImage(look->picture.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Has three outcomes: blank for no media or a file not known to exist, the picture for an image,
// and the standard file icon for a video or an image that could not be decoded.
void CommandsWidget::show_media_preview(const ojson& record)
{
    const QString media = qt(text_at(record, "media"));
    m_media_preview->clear();
    const auto look = m_looks.find(media);
    if (media.isEmpty() || look == m_looks.end() || !look->exists)
        return;
    if (look->image && !look->picture.isNull())
        m_media_preview->setPixmap(QPixmap::fromImage(look->picture));
    else
        m_media_preview->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(64, 64));
}

// Puts a fresh item in the argument cell, with its flags chosen by type. Text arguments cannot be
// edited in place, which leaves a double click free to open the Markdown editor.
void CommandsWidget::set_argument_item(int row, const QString& text, const QString& type)
{
    auto* item = new QTableWidgetItem(text);
    if (type == QLatin1String("text")) {
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        item->setToolTip(QStringLiteral("Doppio-click per modificare in Markdown"));
    }
    // setItem raises cellChanged, which would run on_cell_changed for a change made by code. If
    // the caller already blocks the table, the blocker restores that state when it ends.
    const QSignalBlocker block(m_buttons);
    m_buttons->setItem(row, kArgument, item);
}

// Stores each keystroke in the record and redraws the list entry. Nothing reaches the disk before
// on_save.
void CommandsWidget::on_trigger_edited(const QString& text)
{
    auto* record = current();
    if (locked(record))
        return;
    (*record)["trigger"] = text.toStdString();
    refresh_entry(m_list->currentRow());
}

void CommandsWidget::on_targets_changed()
{
    auto* record = current();
    if (locked(record))
        return;
    // The all-bots box wins: with it and the media box both ticked, only "all" is stored and the
    // lists stay empty. The other ticks remain on screen, so they count again as soon as this box
    // is cleared.
    if (m_all_bots->isChecked()) {
        (*record)["targets"] =
            ojson{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}};
        return;
    }
    ojson targets{{"all", false}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}};
    if (m_media_bots->isChecked())
        targets["bot_types"].push_back("media");
    if (m_library_bots->isChecked())
        targets["bot_types"].push_back("library");
    for (const auto& [key, box] : m_bot_boxes)
        if (box->isChecked())
            targets["bot_keys"].push_back(key);
    (*record)["targets"] = bot::admin::normalize_targets(targets);
}

// Copies an edited cell into the record, trimmed: "  Shop " is stored as "Shop". The type column
// is missing because its combo box reports to on_type_changed, and text arguments are written by
// the Markdown path alone.
void CommandsWidget::on_cell_changed(int row, int column)
{
    auto* record = current();
    if (locked(record))
        return;
    auto& buttons = (*record)["buttons"];
    if (!buttons.is_array() || row < 0 || row >= static_cast<int>(buttons.size()))
        return;
    auto& button = buttons[static_cast<std::size_t>(row)];
    const auto* item = m_buttons->item(row, column);
    if (item == nullptr)
        return;
    const std::string text = item->text().trimmed().toStdString();
    if (column == kLabel)
        button["label"] = text;
    else if (column == kArgument && button.value("type", std::string()) != "text")
        button["argument"] = text;
    else if (column == kIcon)
        button["icon"] = text;
}

// Stores the new type and replaces the argument item with the same text under new flags. Going
// from text to link keeps the argument but makes it editable in the cell.
void CommandsWidget::on_type_changed(int row, const QString& type)
{
    auto* record = current();
    if (locked(record))
        return;
    auto& buttons = (*record)["buttons"];
    if (row < 0 || row >= static_cast<int>(buttons.size()))
        return;
    buttons[static_cast<std::size_t>(row)]["type"] = type.toStdString();
    const auto* old = m_buttons->item(row, kArgument);
    set_argument_item(row, old != nullptr ? old->text() : QString(), type);
}

// Chooses an editor by column and button type: Markdown for text, the picker for icons, a file
// dialog for media and plain cell editing for other arguments. Label cells need nothing here, as
// the table's own edit triggers handle them.
void CommandsWidget::on_cell_double_clicked(int row, int column)
{
    auto* record = current();
    if (locked(record))
        return;
    auto& buttons = (*record)["buttons"];
    if (row < 0 || row >= static_cast<int>(buttons.size()))
        return;
    auto& button = buttons[static_cast<std::size_t>(row)];
    if (column == kArgument && button.value("type", std::string()) == "text") {
        const auto text = edit_markdown(qt(button.value("argument", std::string())));
        if (!text)
            return;
        // The editor may have run a modal loop: look the row up again.
        auto* again = current();
        if (again != record || row >= static_cast<int>((*again)["buttons"].size()))
            return;
        (*again)["buttons"][static_cast<std::size_t>(row)]["argument"] = text->trimmed().toStdString();
        set_argument_item(row, text->trimmed(), QStringLiteral("text"));
        return;
    }
    if (column == kIcon) {
        const auto icon = pick_icon();
        if (!icon)
            return;
        // May run at once or after a copy has finished, so it checks that the same command is
        // still selected and the row still exists before writing.
        auto apply = [this, record, row](const std::string& value) {
            if (current() != record || row >= static_cast<int>((*record)["buttons"].size()))
                return;
            (*record)["buttons"][static_cast<std::size_t>(row)]["icon"] = value;
            auto* item = new QTableWidgetItem(qt(value));
            item->setTextAlignment(Qt::AlignCenter);
            const QSignalBlocker block(m_buttons);
            m_buttons->setItem(row, kIcon, item);
        };
        // A character or a relative path is stored as it is, while an absolute path such as
        // /tmp/a.png is copied first and the record gets the text returned by the copy.
        if (single_code_point(icon->toStdString()) || !QFileInfo(*icon).isAbsolute())
            apply(icon->toStdString());
        else
            copy_in(*icon, apply);
        return;
    }
    if (column == kArgument && button.value("type", std::string()) == "media") {
        // The file is chosen and copied in like the command's own media; a click on the selected cell
        // still edits the stored path in place.
        const auto file = ask_media_file();
        if (!file)
            return;
        copy_in(*file, [this, record, row](const std::string& value) {
            if (current() != record || row >= static_cast<int>((*record)["buttons"].size()))
                return;
            auto& again = (*record)["buttons"][static_cast<std::size_t>(row)];
            // The type may have been changed while the file was being copied; a media path must
            // not overwrite the argument of a button that is now a link or text.
            if (again.value("type", std::string()) != "media")
                return;
            again["argument"] = value;
            set_argument_item(row, qt(value), QStringLiteral("media"));
        });
        return;
    }
    if (column == kArgument) {
        if (auto* item = m_buttons->item(row, column))
            m_buttons->editItem(item);
    }
}

// Shared by the command's own media and media buttons. A cancelled dialog and an empty path both
// give nullopt, so callers need a single test.
std::optional<QString> CommandsWidget::ask_media_file()
{
    auto file = m_services.prompter->ask_open_file(
        this,
        QStringLiteral("Seleziona media (immagine/video)"),
        QString(),
        QStringLiteral("Media (*.png *.jpg *.jpeg *.bmp *.gif *.mp4 *.avi *.mkv *.mov)"));
    if (!file || file->isEmpty())
        return std::nullopt;
    return file;
}

void CommandsWidget::on_edit_markdown()
{
    auto* record = current();
    // Tested apart from the lock because locked() is also true for null, and the message below
    // should appear only for a real system command.
    if (record == nullptr)
        return;
    if (locked(record)) {
        m_services.prompter->show_box(
            ui::BoxKind::information,
            this,
            QStringLiteral("Comando bloccato"),
            QStringLiteral("Questo comando e' gestito da Quiverly e non puo' essere modificato."));
        return;
    }
    const auto text = edit_markdown(qt(text_at(*record, "response")));
    // No text means the editor was cancelled. The selection is compared again because it may have
    // changed while the editor was open.
    if (!text || current() != record)
        return;
    (*record)["response"] = text->trimmed().toStdString();
    m_response->setPlainText(text->trimmed());
}

// Sets the icon of the whole command. The result goes to the record, the list entry and the
// preview together, either at once or when the copy is done.
void CommandsWidget::on_choose_icon()
{
    auto* record = current();
    if (locked(record))
        return;
    const auto icon = pick_icon();
    if (!icon)
        return;
    auto apply = [this, record](const std::string& value) {
        if (current() != record)
            return;
        (*record)["icon"] = value;
        refresh_entry(m_list->currentRow());
        show_icon_preview(*record);
    };
    // An image chosen on the file tab is the bot's own copy, like any chosen file.
    if (single_code_point(icon->toStdString()) || !QFileInfo(*icon).isAbsolute())
        apply(icon->toStdString());
    else
        copy_in(*icon, apply);
}

// Every chosen file goes through copy_in, so the record holds the text returned by the copy and
// not the path picked in the dialog.
void CommandsWidget::on_choose_media()
{
    auto* record = current();
    if (locked(record))
        return;
    const auto file = ask_media_file();
    if (!file)
        return;
    copy_in(*file, [this, record](const std::string& value) {
        if (current() != record)
            return;
        (*record)["media"] = value;
        show_media_preview(*record);
    });
}

// Copies a file on a worker and hands the stored text to apply, on success only. The user can
// select another command meanwhile, so apply has to check that its target is still current.
// media_copied is sent for success and failure alike.
void CommandsWidget::copy_in(const QString& file, std::function<void(const std::string&)> apply)
{
    // A count and not a flag, because the choose buttons stay enabled during a copy and another
    // may be requested. Saving is possible again once it is back at zero.
    ++m_copying;
    update_enabled();

    struct Copied
    {
        Result<std::string> stored = std::string();
        Look look;
    };

    settings::run_save_thread(
        m_copy,
        this,
        QStringLiteral("botCommandsCopy"),
        [source = fs::path(file.toStdString()), copy = m_services.copy_media] {
            Copied out;
            out.stored = copy ? copy(source) : bot::admin::copy_into_bot_media(source);
            if (out.stored.ok()) {
                // The stored text may be relative, so it is resolved the same way as in probe
                // before the file is looked at.
                const QString path = QString::fromStdString(on_disk(out.stored.value()).string());
                out.look.exists = QFileInfo::exists(path);
                out.look.image = image_name(path);
                // Decoding and scaling happen on the worker, so a large picture does not hold up
                // the window. Other files, such as videos, are only checked for existence.
                if (out.look.image)
                    out.look.picture =
                        QImage(path).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            }
            return out;
        },
        [this, apply = std::move(apply)](Copied out) {
            // Done before the result is examined, so a failed copy also releases the save button.
            --m_copying;
            update_enabled();
            if (!out.stored.ok()) {
                m_services.prompter->show_box(
                    ui::BoxKind::critical,
                    this,
                    QStringLiteral("Errore"),
                    QStringLiteral("Impossibile copiare il file nella cartella del bot:\n") +
                        qt(out.stored.error().message));
                Q_EMIT media_copied(false);
                return;
            }
            // The cache entry has to be in place before apply, which redraws previews by looking
            // up this same text. In the other order the new picture would be missing.
            m_looks.insert(qt(out.stored.value()), out.look);
            apply(out.stored.value());
            Q_EMIT media_copied(true);
        });
}

// Looks up stored paths on a thread of its own and adds the results to m_looks. Records loaded
// from disk get their pictures this way, while copied files bring theirs along.
void CommandsWidget::probe(const QStringList& texts)
{
    // With nothing to look up, no thread starts and previews_ready is not sent.
    if (texts.isEmpty())
        return;
    // The destructor does not wait for this thread, so the widget can be gone before the thread
    // ends. The QPointer then reads null in the posted function.
    QPointer<CommandsWidget> self(this);
    QThread* thread = QThread::create([self, texts] {
        QHash<QString, Look> looks;
        for (const auto& text : texts) {
            const QString path = QString::fromStdString(on_disk(text.toStdString()).string());
            Look look;
            look.exists = QFileInfo(path).isFile();
            look.image = image_name(path);
            // QImage may be used outside the GUI thread, QPixmap may not; the conversion is
            // therefore left to the redraw methods.
            if (look.exists && look.image)
                look.picture = QImage(path).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // Keyed by the text as stored, not by the resolved path, because the redraw methods
            // look it up with the record's own text.
            looks.insert(text, look);
        }
        // Posted to the application object because the widget may no longer exist. The pointer is
        // tested inside the posted function, just before the widget is used.
        ui::post_to_gui(QCoreApplication::instance(), [self, looks] {
            if (!self)
                return;
            // Adds to the cache instead of replacing it, so looks stored by copy_in in the
            // meantime are kept, except under an equal key.
            for (auto it = looks.begin(); it != looks.end(); ++it)
                self->m_looks.insert(it.key(), it.value());
            for (int i = 0; i < self->m_list->count(); ++i)
                self->refresh_entry(i);
            if (auto* record = self->current()) {
                self->show_icon_preview(*record);
                self->show_media_preview(*record);
            }
            Q_EMIT self->previews_ready();
        });
    });
    thread->setObjectName(QStringLiteral("botCommandsProbe"));
    // The thread object has no parent, so it deletes itself when finished. The connection is made
    // before start() so that a very short run cannot end unnoticed.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Appends an empty text button and shows the command again. show_command has already made
// "buttons" an array for the selected record, which is what push_back needs.
void CommandsWidget::on_add_button()
{
    auto* record = current();
    if (locked(record))
        return;
    (*record)["buttons"].push_back(ojson{{"label", ""}, {"type", "text"}, {"argument", ""}, {"icon", ""}});
    show_command(m_list->currentRow());
}

void CommandsWidget::on_remove_button()
{
    auto* record = current();
    if (locked(record))
        return;
    const auto selected = m_buttons->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    // The table allows a single selected row, so the first one is the only one.
    const int row = selected.first().row();
    auto& buttons = (*record)["buttons"];
    if (row < 0 || row >= static_cast<int>(buttons.size()))
        return;
    buttons.erase(buttons.begin() + row);
    m_buttons->removeRow(row);
    // The combo boxes captured their row numbers, so they must be rebuilt. After removing row 1 of
    // three, the box from row 2 would still write to index 2, while its button is now at index 1.
    show_command(m_list->currentRow());
}

void CommandsWidget::on_new()
{
    // The record goes in before the list entry, because selecting the new row runs show_command,
    // which ignores a row that m_table does not have yet.
    m_table.push_back(new_record());
    m_list->addItem(QStringLiteral("NuovoComando"));
    m_list->setCurrentRow(m_list->count() - 1);
}

void CommandsWidget::on_remove()
{
    const int row = m_list->currentRow();
    auto* record = current();
    if (record == nullptr)
        return;
    if (locked(record)) {
        m_services.prompter->show_box(ui::BoxKind::warning,
                                      this,
                                      QStringLiteral("Attenzione"),
                                      QStringLiteral("Non puoi rimuovere un comando fisso."));
        return;
    }
    // The record and its list entry go together, as a row number is the only link between them.
    m_table.erase(m_table.begin() + row);
    {
        // Taking out the current item moves the selection and would run show_command in the middle
        // of the removal. takeItem also hands over ownership, hence the delete.
        const QSignalBlocker block(m_list);
        delete m_list->takeItem(row);
    }
    if (m_list->count() > 0) {
        // Stays at the same position, or moves to the new last entry: removing row 2 of three
        // selects row 1. When the row number does not change no signal is sent, so the form is
        // filled explicitly.
        m_list->setCurrentRow(std::min(row, m_list->count() - 1));
        show_command(m_list->currentRow());
    }
}

// Writes the whole table through a worker, not just the selected command. It moves from the open
// cell editor to a question about an invalid file, then to the save and its report.
void CommandsWidget::on_save()
{
    // The button is disabled in these states too, but the slot can be reached without it, and a
    // pending copy has yet to put its path into the table.
    if (m_loading || m_saving || m_copying > 0)
        return;
    // What is typed in an open cell editor belongs to the table, then the editor closes.
    m_delegate->commit_open();
    {
        const QSignalBlocker block(m_buttons);
        m_list->setFocus();
    }
    bot::admin::CommandSaveOptions options;
    options.classify = m_services.classify;
    // An invalid file is replaced only after an explicit yes. Declining returns before m_saving is
    // set, so the editor stays usable and nothing is written.
    if (m_doc.state() == bot::admin::CommandsFileState::invalid) {
        options.replace_invalid = m_services.prompter->ask_yes_no(
            this,
            QStringLiteral("commands.json non valido"),
            qt("commands.json non valido: " + m_doc.invalid_reason() +
               ".\nSostituirlo con i comandi mostrati? Il contenuto attuale verrà conservato in una copia."),
            false);
        if (!options.replace_invalid)
            return;
    }
    m_saving = true;
    update_enabled();

    struct Saved
    {
        bot::admin::CommandTableDocument doc;
        Result<bot::admin::CommandSaveOutcome> outcome = bot::admin::CommandSaveOutcome{};
    };

    settings::run_save_thread(
        m_io,
        this,
        QStringLiteral("botCommandsSave"),
        [doc = m_doc, table = m_table, options]() mutable {
            Saved out;
            out.outcome = doc.save(table, options);
            out.doc = std::move(doc);
            return out;
        },
        [this](Saved out) {
            m_saving = false;
            update_enabled();
            // Returns before m_doc is replaced, so after a failure the document and the edited
            // table are as they were and the save can be tried again.
            if (!out.outcome.ok()) {
                const auto& error = out.outcome.error();
                // An invalid argument is shown with its own message and is not logged. Other
                // errors are logged and shown behind a general sentence.
                if (error.code == ErrorCode::invalid_argument) {
                    m_services.prompter->show_box(
                        ui::BoxKind::critical, this, QStringLiteral("Errore"), qt(error.message));
                } else {
                    log::get("bot")->error("Errore durante il salvataggio dei comandi: {}", error.message);
                    m_services.prompter->show_box(ui::BoxKind::critical,
                                                  this,
                                                  QStringLiteral("Errore"),
                                                  QStringLiteral("Impossibile salvare i comandi:\n") +
                                                      qt(error.message));
                }
                Q_EMIT save_finished(false);
                return;
            }
            const auto& outcome = out.outcome.value();
            // The next save starts from the document as it stands after this one, including its
            // state, so a file that was invalid before is not asked about again on stale
            // information.
            m_doc = std::move(out.doc);
            m_banner->hide();
            if (outcome.merged > 0) {
                // Records from elsewhere join the list; the person's order stays.
                m_table = outcome.table;
                // The current row is read before fill_list clears the list, so the selection keeps
                // its position.
                fill_list(m_list->currentRow());
            }
            m_status->setText(qt(bot::admin::merge_status(outcome)));
            m_services.prompter->show_box(ui::BoxKind::information,
                                          this,
                                          QStringLiteral("Successo"),
                                          qt(bot::admin::save_message(outcome)));
            Q_EMIT save_finished(true);
        });
}

// Follows the load, save and copy state only; the fields of a command are switched by show_command
// according to its lock. Adding and removing wait just for the load.
void CommandsWidget::update_enabled()
{
    m_save->setEnabled(!m_loading && !m_saving && m_copying == 0);
    m_new->setEnabled(!m_loading);
    m_remove->setEnabled(!m_loading);
}

// A picker supplied with the services takes the place of the dialog. Either way, nullopt means
// that no icon was chosen and callers leave the record unchanged.
std::optional<QString> CommandsWidget::pick_icon()
{
    if (m_services.pick_icon)
        return m_services.pick_icon(this);
    return IconPickerDialog::pick(this);
}

std::optional<QString> CommandsWidget::edit_markdown(const QString& text)
{
    if (m_services.edit_markdown)
        return m_services.edit_markdown(this, text);
    IconPick pick = m_services.pick_icon;
    // The qualified name is needed: inside the class, plain edit_markdown finds this member and
    // hides the free function. The icon picker is passed on so that a supplied one serves the
    // editor as well.
    return pages::bot_users::edit_markdown(this, text, m_services.prompter, pick);
}

} // namespace qv::pages::bot_users
