/*
 * Runs the notes window: it reads the whole note list from the store, shows it as a filterable
 * list, and edits one note at a time in a title field and a rich text editor. Edits stay in the
 * widgets until save_current_note copies them into m_notes, sorts the vector newest first and
 * writes the full list as one snapshot. m_current_id ties the widgets to a note, so a save of the
 * outgoing note has to come before load_note replaces their content. The m_loading, m_saving and
 * m_refreshing_list flags keep programmatic changes from being taken for user edits or selections.
 * File work goes to a worker pool, where numbered saves keep a late one from replacing a newer
 * one.
 */
#include "shell/notes/notes_dialog.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextList>
#include <QTextTable>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/gui_job.h"
#include "shell/notes/paste_rules.h"
#include "shell/startup_log.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell::notes {

namespace {

// Quiet time after the last edit before the autosave runs; each further edit starts the count
// again.
constexpr int kAutosaveMs = 900;
// Each row carries its note's id under this role, because the search filter and later sorting make
// a row number differ from the index in m_notes.
constexpr int kIdRole = Qt::UserRole;
constexpr char kTitle[] = "Note Quiverly";
constexpr char kNoteIcon[] = "img/icons/mimes/32/text-markdown.svg";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QPushButton* top_button(const QString& text, const char* name, const char* icon, QWidget* parent)
{
    auto* button = new QPushButton(ui::resource_icon(icon), text, parent);
    button->setObjectName(QLatin1String(name));
    button->setMinimumHeight(38);
    return button;
}

} // namespace

// --- RichNotesEditor -------------------------------------------------------------------------------------

bool RichNotesEditor::canInsertFromMimeData(const QMimeData* source) const
{
    // The base class accepts text and HTML but not a bare picture; without this a copied image
    // would be refused before insertFromMimeData is reached.
    return source->hasImage() || QTextEdit::canInsertFromMimeData(source);
}

// Tries the richest form first: HTML, then text that parses as a table, then an image. An empty
// result from the HTML or table helper means "not usable" and falls through to the next form;
// ordinary text ends at the base class.
void RichNotesEditor::insertFromMimeData(const QMimeData* source)
{
    if (source == nullptr)
        return;
    try {
        // HTML comes before the image because office programs often put a rendered picture of the
        // selection on the clipboard as well, and taking that first would turn editable text into
        // a bitmap.
        if (source->hasHtml()) {
            const QString html = prepare_clipboard_html(source->html());
            if (!html.isEmpty()) {
                textCursor().insertHtml(html);
                return;
            }
        }
        if (source->hasText()) {
            const QString table = table_html_from_delimited_text(source->text());
            if (!table.isEmpty()) {
                textCursor().insertHtml(table);
                return;
            }
        }
        if (source->hasImage()) {
            const QVariant image_data = source->imageData();
            // The variant may hold a QPixmap rather than a QImage, so a null first conversion is
            // retried through the pixmap.
            QImage image = image_data.value<QImage>();
            if (image.isNull())
                image = image_data.value<QPixmap>().toImage();
            const QString html = image_html(image);
            if (!html.isEmpty())
                textCursor().insertHtml(html);
            // Returns even when no HTML came out of the image, so the base class is not asked to
            // insert it.
            return;
        }
    } catch (const std::exception& e) {
        // Qt does not support exceptions leaving an event handler, so a failed conversion is
        // logged here and the paste goes on with the base class's own handling.
        window_logger()->debug("Fallback incolla note: {}", e.what());
    }
    QTextEdit::insertFromMimeData(source);
}

// --- NotesDialog -----------------------------------------------------------------------------------------

NotesDialog::NotesDialog(QWidget* parent, ui::Prompter& prompter, NotesStore store)
    : QDialog(parent)
    , m_prompter(prompter)
    , m_store(std::move(store))
{
    setObjectName(QStringLiteral("NotesDialog"));
    setWindowTitle(QLatin1String(kTitle));
    setModal(true);
    resize(1180, 760);
    // Single shot, so one burst of typing leads to one save. That save is silent and leaves the
    // row order alone, so the list does not move under the user while typing.
    m_autosave = new QTimer(this);
    m_autosave->setSingleShot(true);
    m_autosave->setInterval(kAutosaveMs);
    connect(m_autosave, &QTimer::timeout, this, [this] { save_current_note(false, true); });
    // The order matters: open_notes fills and selects in widgets that build_ui creates, and relies
    // on the signal connections made there to load the first note.
    build_ui();
    apply_style();
    open_notes();
}

NotesDialog::~NotesDialog() = default;

// Builds the header, the search and button row, and the splitter with the list on the left and
// title, toolbar and editor on the right. Widgets belong to their Qt parents, so the member
// pointers are plain observers that live as long as the dialog.
void NotesDialog::build_ui()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(12);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("notesHeader"));
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(14, 12, 14, 12);
    header_layout->setSpacing(12);
    auto* icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("notesHeaderIcon"));
    icon->setFixedSize(44, 44);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(ui::resource_icon(kNoteIcon).pixmap(30, 30));
    header_layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(QLatin1String(kTitle), header);
    title->setObjectName(QStringLiteral("notesTitle"));
    auto* subtitle =
        new QLabel(QStringLiteral("Appunti, checklist, tabelle e promemoria salvati localmente."), header);
    subtitle->setObjectName(QStringLiteral("notesSubtitle"));
    texts->addWidget(title);
    texts->addWidget(subtitle);
    header_layout->addLayout(texts, 1);
    root->addWidget(header);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("notesSearch"));
    m_search->setPlaceholderText(QStringLiteral("Cerca nelle note..."));
    top->addWidget(m_search, 1);
    auto* add = top_button(QStringLiteral("Nuova"), "notesNewButton", "img/icons/actions/32/open-menu.svg", this);
    auto* save =
        top_button(QStringLiteral("Salva"), "notesSaveButton", "img/icons/status/32/dialog-information.svg", this);
    auto* preview = top_button(
        QStringLiteral("Anteprima"), "notesPreviewButton", "img/icons/apps/32/multimedia-photo-viewer.svg", this);
    auto* remove =
        top_button(QStringLiteral("Elimina"), "notesDeleteButton", "img/icons/places/32/user-trash.svg", this);
    for (QPushButton* button : {add, save, preview, remove}) {
        // Push buttons in a QDialog are auto-default, so without this Enter in the search or title
        // field would press one of them.
        button->setAutoDefault(false);
        top->addWidget(button);
    }
    root->addLayout(top);
    connect(m_search, &QLineEdit::textChanged, this, &NotesDialog::refresh_notes);
    connect(add, &QPushButton::clicked, this, &NotesDialog::create_note);
    // The explicit save also rebuilds the list, which moves the note to its sorted place, and
    // reports a failure in a box.
    connect(save, &QPushButton::clicked, this, [this] { save_current_note(true, false); });
    connect(preview, &QPushButton::clicked, this, &NotesDialog::show_preview);
    connect(remove, &QPushButton::clicked, this, &NotesDialog::delete_current_note);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    // Keeps either pane from being dragged down to nothing.
    splitter->setChildrenCollapsible(false);
    auto* left = new QWidget(splitter);
    left->setMinimumWidth(260);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->addWidget(new QLabel(QStringLiteral("Archivio note"), left));
    m_list = new QListWidget(left);
    m_list->setObjectName(QStringLiteral("notesList"));
    left_layout->addWidget(m_list, 1);
    auto* right = new QWidget(splitter);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    m_title = new QLineEdit(right);
    m_title->setObjectName(QStringLiteral("notesTitleEdit"));
    m_title->setPlaceholderText(QStringLiteral("Titolo nota"));
    right_layout->addWidget(m_title);
    // The toolbar is built before m_editor exists. That works because its handlers read m_editor
    // when they run, not when they are connected.
    right_layout->addWidget(build_toolbar());
    m_editor = new RichNotesEditor(right);
    m_editor->setObjectName(QStringLiteral("notesEditor"));
    m_editor->setAcceptRichText(true);
    m_editor->setPlaceholderText(QStringLiteral("Scrivi qui la tua nota..."));
    right_layout->addWidget(m_editor, 1);
    splitter->addWidget(left);
    splitter->addWidget(right);
    // 320 + 860 matches the dialog's initial width of 1180; QSplitter scales the pair to the width
    // it really has, so the ratio is what counts.
    splitter->setSizes({320, 860});
    root->addWidget(splitter, 1);

    // Connected last, when all three widgets exist. From here a row change drives load_note, and
    // typing in the title or the editor drives the autosave.
    connect(m_list, &QListWidget::currentItemChanged, this, &NotesDialog::on_current_item_changed);
    connect(m_title, &QLineEdit::textChanged, this, &NotesDialog::mark_changed);
    connect(m_editor, &QTextEdit::textChanged, this, &NotesDialog::mark_changed);
}

QWidget* NotesDialog::build_toolbar()
{
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("notesToolbar"));
    auto* grid = new QGridLayout(bar);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    grid->addWidget(new QLabel(QStringLiteral("Font"), bar), 0, 0);
    m_font = new QFontComboBox(bar);
    m_font->setMinimumWidth(220);
    grid->addWidget(m_font, 0, 1, 1, 5);
    grid->addWidget(new QLabel(QStringLiteral("Dimensione"), bar), 0, 6);
    m_size = new QComboBox(bar);
    m_size->setFixedWidth(72);
    for (const int size : {10, 11, 12, 14, 16, 18, 22, 28, 34})
        m_size->addItem(QString::number(size));
    m_size->setCurrentText(QStringLiteral("14"));
    grid->addWidget(m_size, 0, 7);
    // Connected after the preset, which must have no effect.
    connect(m_font, &QFontComboBox::currentFontChanged, this, [this](const QFont& font) {
        // Only the family is set, so merging this format leaves size, weight and colour of the
        // text as they were.
        QTextCharFormat format;
        format.setFontFamily(font.family());
        merge_format(format);
    });
    connect(m_size, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        bool ok = false;
        const double size = text.toDouble(&ok);
        // Text that is not a number, or not above zero, is ignored and the current size stays.
        if (!ok || size <= 0)
            return;
        QTextCharFormat format;
        format.setFontPointSize(size);
        merge_format(format);
    });

    struct Tool
    {
        const char* text;
        const char* tip;
        std::function<void()> action;
    };

    const std::vector<Tool> tools = {
        {"B",
         "Grassetto",
         [this] {
             toggle_bold();
         }},
        {"I",
         "Corsivo",
         [this] {
             toggle_italic();
         }},
        {"U",
         "Sottolineato",
         [this] {
             toggle_underline();
         }},
        {"S",
         "Barrato",
         [this] {
             toggle_strike();
         }},
        {"•",
         "Elenco puntato",
         [this] {
             insert_bullet_list();
         }},
        {"1.",
         "Elenco numerato",
         [this] {
             insert_numbered_list();
         }},
        {"↤",
         "Allinea a sinistra",
         [this] {
             set_alignment(Qt::AlignLeft);
         }},
        {"↔",
         "Centra",
         [this] {
             set_alignment(Qt::AlignHCenter);
         }},
        {"↦",
         "Allinea a destra",
         [this] {
             set_alignment(Qt::AlignRight);
         }},
        {"Paste",
         "Incolla mantenendo HTML da Google, Word e Sheet",
         [this] {
             paste_rich_clipboard();
         }},
        {"Link",
         "Link",
         [this] {
             insert_link();
         }},
        {"Color",
         "Colore testo",
         [this] {
             pick_color();
         }},
        {"Table",
         "Tabella",
         [this] {
             insert_table();
         }},
    };
    int column = 0;
    for (const Tool& tool : tools) {
        // The labels include arrows and a bullet, which take several bytes each, so they are
        // decoded as UTF-8; the length test below then counts characters and not bytes.
        auto* button = new QPushButton(QString::fromUtf8(tool.text), bar);
        button->setObjectName(QStringLiteral("notesFormatButton"));
        button->setToolTip(QString::fromUtf8(tool.tip));
        button->setAutoDefault(false);
        button->setMinimumHeight(34);
        // One or two characters, such as "B" or "1.", give a 38 pixel button; longer words such as
        // "Table" get at least 76 and may grow.
        if (button->text().size() > 2)
            button->setMinimumWidth(76);
        else
            button->setFixedWidth(38);
        connect(button, &QPushButton::clicked, this, tool.action);
        grid->addWidget(button, 1, column++);
    }
    // After the 13 tools, column is 13; stretching that empty column takes the spare width and
    // keeps the buttons packed to the left.
    grid->setColumnStretch(column, 1);
    return bar;
}

void NotesDialog::apply_style()
{
    const ui::ThemeTokens t = ui::theme_tokens(ui::is_dark_mode());
    const auto c = [&t](const char* token) {
        // Passes the length along with the pointer, so the conversion does not depend on a
        // terminating zero.
        return QString::fromUtf8(t.color(token).data(), static_cast<int>(t.color(token).size()));
    };
    // The first arg call fills %1 to %6 and the second the lowest markers still left, %7 to %11. A
    // new colour therefore has to be added in marker order, or the later ones shift to the wrong
    // rules.
    setStyleSheet(
        QStringLiteral(
            "QDialog#NotesDialog { background: %1; color: %2; }"
            "QFrame#notesHeader, QFrame#notesToolbar { background: %3; border: 1px solid %4; "
            "border-radius: 12px; }"
            "QLabel#notesHeaderIcon { background: #fff7ed; border: 1px solid #fdba74; border-radius: 12px; "
            "font-size: 24px; }"
            "QLabel#notesTitle { color: %5; font-size: 22px; font-weight: 700; }"
            "QLabel#notesSubtitle { color: %6; }"
            "QLineEdit, QTextEdit, QListWidget, QComboBox, QFontComboBox { background: %7; color: %2; "
            "border: 1px solid %8; border-radius: 9px; padding: 8px; }"
            "QTextEdit { font-size: 14px; line-height: 1.35; }"
            "QListWidget::item { min-height: 56px; padding: 8px; border-bottom: 1px solid %4; }"
            "QListWidget::item:selected { background: %9; color: %10; }"
            "QPushButton { border: 1px solid %8; border-radius: 9px; background: %7; color: %5; "
            "padding: 6px 12px; font-weight: 600; }"
            "QPushButton:hover { background: %11; }"
            "QPushButton#notesNewButton { color: #075985; background: #e0f2fe; border-color: #7dd3fc; }"
            "QPushButton#notesSaveButton { color: #166534; background: #dcfce7; border-color: #86efac; }"
            "QPushButton#notesPreviewButton { color: #1d4ed8; background: #eff6ff; border-color: #bfdbfe; }"
            "QPushButton#notesDeleteButton { color: #b91c1c; background: #fff1f2; border-color: #fecdd3; }"
            "QPushButton#notesFormatButton { color: %5; background: %3; }")
            .arg(c("app_bg"), c("text"), c("surface"), c("border_soft"), c("title"), c("muted"))
            .arg(c("surface_alt"), c("border"), c("selection_bg"), c("selection_text"), c("hover")));
}

// Sends a copy of the whole list to the pool and waits for the result. The job captures everything
// by value, and SaveOrder through a shared pointer, because it may still be running after the wait
// has ended or the dialog is gone.
Result<void> NotesDialog::write_notes()
{
    // Fails before a number is issued, so neither the pool nor the file is touched while writing
    // is blocked.
    if (!m_write_blocked.empty())
        return Error(ErrorCode::io, m_write_blocked);
    // Numbers are handed out on the GUI thread in the order of the snapshots, so a higher number
    // means newer content.
    const std::uint64_t order = ++m_save_order->issued;
    return run_off_gui_thread<Result<void>>(
        [store = m_store, snapshot = m_notes, save_order = m_save_order, order]() -> Result<void> {
            std::lock_guard lock(save_order->mutex);
            // For example, save 7 outlives its wait and save 8 gets the mutex first, setting
            // written to 8. When 7 runs it finds 8 > 7 and leaves the file alone, since its
            // snapshot is older.
            if (save_order->written > order)
                return ok_result(); // a later save is on disk already
            save_order->written = order;
            return store.save(snapshot);
        });
}

// Loads the list once, at construction, and sorts out three outcomes: a clean read, a damaged file
// that was moved aside, and a file still in place that must not be overwritten.
void NotesDialog::open_notes()
{
    const Result<NotesLoad> read = run_off_gui_thread<Result<NotesLoad>>(
        [store = m_store]() -> Result<NotesLoad> { return store.load(); });
    // Unread (the pool refused it, or it outlived the wait): nothing may replace the file, as for a file
    // that can be neither read nor moved aside.
    const NotesLoad loaded = read ? read.value() : NotesLoad{{}, std::nullopt, read.error().message};
    m_notes = loaded.notes;
    // The damaged file now has another name, so the usual path is free and later saves may write
    // there.
    if (loaded.set_aside) {
        window_logger()->warn(
            "notes.json non leggibile ({}): spostato in {}", loaded.problem, loaded.set_aside->string());
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QLatin1String(kTitle),
                            QStringLiteral("Il file delle note non era leggibile (%1).\nL'ho messo da parte "
                                           "come:\n%2")
                                .arg(qs(loaded.problem), qs(loaded.set_aside->string())));
    } else if (!loaded.problem.empty()) {
        // Every later write_notes returns this text as its error. The list is empty in this case,
        // so the create_note below fails too, takes its note back out, and the window opens
        // without a current note.
        m_write_blocked = "notes.json non leggibile e non spostato: " + loaded.problem;
        window_logger()->error("{}", m_write_blocked);
        m_prompter.show_box(
            ui::BoxKind::critical,
            this,
            QLatin1String(kTitle),
            QStringLiteral("Il file delle note non e' leggibile e non posso metterlo da parte:\n"
                           "%1\nLe note non verranno salvate.")
                .arg(qs(loaded.problem)));
    }
    refresh_notes();
    // The front note is the most recently updated one, because the store sorts on load. An empty
    // archive gets a first note, so there is something to type into.
    if (!m_notes.empty())
        select_note(m_notes.front().id);
    else
        create_note();
}

// The pointer goes into m_notes and is good only until the vector is next sorted, inserted into or
// erased from; look the note up again after any save.
Note* NotesDialog::find_note(const std::string& id)
{
    const auto it = std::find_if(m_notes.begin(), m_notes.end(), [&id](const Note& n) { return n.id == id; });
    return it == m_notes.end() ? nullptr : &*it;
}

// Returns null when the search filter hides the note, so callers must handle a note that exists
// but has no row. The item is destroyed by the next refresh_notes.
QListWidgetItem* NotesDialog::item_for(const std::string& id) const
{
    for (int i = 0; i < m_list->count(); ++i)
        if (m_list->item(i)->data(kIdRole).toString().toStdString() == id)
            return m_list->item(i);
    return nullptr;
}

void NotesDialog::fill_item(QListWidgetItem* item, const Note& note) const
{
    // Sixteen characters cover the ten of the date, the T and the five of hours and minutes; the
    // seconds are cut off and the T becomes a space.
    QString stamp = qs(note.updated_at).left(16);
    stamp.replace(QLatin1Char('T'), QLatin1Char(' '));
    const QString title = note.title.empty() ? QLatin1String(kUntitledNote) : qs(note.title);
    item->setText(title + QLatin1Char('\n') + QStringLiteral("Aggiornata: ") + stamp);
    item->setIcon(ui::resource_icon(kNoteIcon));
    item->setData(kIdRole, qs(note.id));
}

// Rebuilds the rows from m_notes in their present order, keeping those whose title or HTML
// contains the search text, ignoring case. An empty search keeps them all. Title and editor are
// not touched.
void NotesDialog::refresh_notes()
{
    const std::optional<std::string> remembered = m_current_id;
    const QString needle = m_search->text().trimmed().toLower();
    // Clearing and refilling changes the current row; blocked signals and the flag keep that from
    // saving or loading a note halfway through the rebuild.
    const QSignalBlocker block(m_list);
    m_refreshing_list = true;
    m_list->clear();
    for (const Note& note : m_notes) {
        const QString haystack = (qs(note.title) + QLatin1Char(' ') + qs(note.html)).toLower();
        if (!needle.isEmpty() && !haystack.contains(needle))
            continue;
        auto* item = new QListWidgetItem(m_list);
        fill_item(item, note);
    }
    // Highlights the open note's row again without reloading it. If the filter hides it, no row is
    // current, yet m_current_id still names it and it stays open in the editor.
    if (remembered)
        if (QListWidgetItem* item = item_for(*remembered))
            m_list->setCurrentItem(item);
    m_refreshing_list = false;
}

// Opens a note by way of its row when it has one, so that on_current_item_changed does the
// loading, and directly otherwise.
void NotesDialog::select_note(const std::string& id)
{
    if (QListWidgetItem* item = item_for(id)) {
        // Setting the row that is already current emits no signal, so the note is loaded by hand,
        // and only if it is not the open one: a reload would reset the caret and drop unsaved
        // typing.
        if (m_list->currentItem() == item) {
            if (const Note* note = find_note(id); note != nullptr && m_current_id != id)
                load_note(*note);
            return;
        }
        m_list->setCurrentItem(item);
        return;
    }
    // No row because of the filter. Nothing saves the outgoing note on this path; the callers in
    // this class have already saved or dropped it.
    if (const Note* note = find_note(id))
        load_note(*note);
}

void NotesDialog::on_current_item_changed(QListWidgetItem* current, QListWidgetItem* previous)
{
    if (m_refreshing_list)
        return;
    // Must run before load_note: the title and editor still hold the outgoing note, and
    // m_current_id still names it.
    if (previous != nullptr && !m_loading)
        save_current_note(false, true);
    if (current == nullptr)
        return;
    // Looked up only now, because the save above may have reordered m_notes and a pointer taken
    // earlier could point at another note.
    if (const Note* note = find_note(current->data(kIdRole).toString().toStdString()))
        load_note(*note);
}

// Makes the note current and shows it. The widgets' signals are blocked meanwhile, so opening a
// note does not count as an edit and starts no autosave.
void NotesDialog::load_note(const Note& note)
{
    m_loading = true;
    m_current_id = note.id;
    {
        const QSignalBlocker title_block(m_title);
        const QSignalBlocker editor_block(m_editor);
        m_title->setText(qs(note.title));
        m_editor->setHtml(qs(note.html));
    }
    m_loading = false;
}

void NotesDialog::mark_changed()
{
    if (m_loading || m_saving)
        return;
    // Restarts a running timer: edits at 0 and 600 ms lead to one save at 1500 ms.
    m_autosave->start();
}

void NotesDialog::create_note()
{
    // Stores the open note first, since selecting the new one replaces the content of the widgets.
    save_current_note(false, true);
    const std::string now = m_store.now();
    const Note note{new_note_id(), "Nuova nota", "<p></p>", now, now};
    m_notes.insert(m_notes.begin(), note);
    if (auto written = write_notes(); !written) {
        window_logger()->error("Errore creazione nota: {}", written.error().message);
        m_prompter.show_box(
            ui::BoxKind::critical,
            this,
            QLatin1String(kTitle),
            QStringLiteral("Impossibile creare la nota:\n%1").arg(qs(written.error().message)));
        // Takes the new note out again, so m_notes does not hold one the user was told could not
        // be created. The list widget needs no repair, as refresh_notes runs only after a
        // successful write.
        m_notes.erase(m_notes.begin());
        return;
    }
    refresh_notes();
    select_note(note.id);
    m_title->setFocus();
    m_title->selectAll();
}

// Copies title and editor into the current note, stamps and sorts it, and writes the list. With
// refresh_list the rows are rebuilt in the new order; without it only this note's row text
// changes. With silent a failure goes to the log alone.
void NotesDialog::save_current_note(bool refresh_list, bool silent)
{
    // m_saving turns away a nested call, such as one set off by a row change while this save is
    // under way.
    if (!m_current_id || m_saving)
        return;
    Note* note = find_note(*m_current_id);
    if (note == nullptr)
        return;
    m_saving = true;
    // This save already covers whatever edit started the timer.
    m_autosave->stop();
    const QString title = m_title->text().trimmed();
    note->title = title.isEmpty() ? std::string(kUntitledNote) : title.toStdString();
    note->html = m_editor->toHtml().toStdString();
    note->updated_at = m_store.now();
    // From the sort onward, note points at a slot that may hold another note, so the id is copied
    // and used for each later lookup.
    const std::string id = *m_current_id;
    // The fixed-width timestamps compare correctly as plain text. Notes stamped in the same second
    // keep their relative order.
    std::stable_sort(m_notes.begin(), m_notes.end(), [](const Note& a, const Note& b) {
        return a.updated_at > b.updated_at;
    });
    const Result<void> written = write_notes();
    if (refresh_list) {
        refresh_notes();
        select_note(id);
    } else if (QListWidgetItem* item = item_for(id)) {
        fill_item(item, *find_note(id));
    }
    // The edit stays in m_notes after a failed write, and as every write carries the full list,
    // the next successful one includes it.
    if (!written) {
        window_logger()->error("Errore salvataggio nota: {}", written.error().message);
        if (!silent)
            m_prompter.show_box(
                ui::BoxKind::critical,
                this,
                QLatin1String(kTitle),
                QStringLiteral("Impossibile salvare la nota:\n%1").arg(qs(written.error().message)));
    }
    m_saving = false;
}

void NotesDialog::delete_current_note()
{
    if (!m_current_id)
        return;
    if (!m_prompter.ask_yes_no(this,
                               QStringLiteral("Elimina nota"),
                               QStringLiteral("Vuoi eliminare definitivamente questa nota?"),
                               false))
        return;
    // A copy, because m_current_id is cleared while the id is still in use.
    const std::string id = *m_current_id;
    m_notes.erase(std::remove_if(m_notes.begin(), m_notes.end(), [&id](const Note& n) { return n.id == id; }),
                  m_notes.end());
    // Cleared before anything else can save: the widgets still show the deleted text, and without
    // a current id save_current_note returns at once.
    m_current_id.reset();
    if (auto written = write_notes(); !written) {
        // The note is gone from the window only; the file keeps it until the next successful write.
        window_logger()->error("Errore eliminazione nota: {}", written.error().message);
        m_prompter.show_box(
            ui::BoxKind::critical,
            this,
            QLatin1String(kTitle),
            QStringLiteral("Impossibile eliminare la nota dal file:\n%1").arg(qs(written.error().message)));
    }
    refresh_notes();
    if (!m_notes.empty())
        select_note(m_notes.front().id);
    else
        create_note();
}

// Shows the editor's present content, unsaved edits included, in a nested modal dialog. The dialog
// lives on the stack and owns its widgets, so they go when it closes.
void NotesDialog::show_preview()
{
    QDialog preview(this);
    preview.setObjectName(QStringLiteral("notesPreview"));
    preview.setWindowTitle(QStringLiteral("Anteprima nota"));
    preview.resize(760, 560);
    auto* layout = new QVBoxLayout(&preview);
    auto* view = new QTextBrowser(&preview);
    view->setReadOnly(true);
    view->setHtml(m_editor->toHtml());
    layout->addWidget(view, 1);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = new QPushButton(QStringLiteral("Chiudi"), &preview);
    close->setObjectName(QStringLiteral("notesPreviewClose"));
    connect(close, &QPushButton::clicked, &preview, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    preview.exec();
}

void NotesDialog::paste_rich_clipboard()
{
    // Uses the editor's own paste routine, so the button and the keyboard shortcut treat the
    // clipboard alike.
    if (const QMimeData* clip = QApplication::clipboard()->mimeData())
        m_editor->insertFromMimeData(clip);
}

// Shared by the formatting commands: pass a format holding only the properties to change, since
// the rest are left alone. Without a selection it applies to the word at the caret.
void NotesDialog::merge_format(const QTextCharFormat& format)
{
    // textCursor() returns a copy, so selecting the word here does not show as a selection in the
    // editor.
    QTextCursor cursor = m_editor->textCursor();
    if (!cursor.hasSelection())
        cursor.select(QTextCursor::WordUnderCursor);
    cursor.mergeCharFormat(format);
    // Also sets the format for text typed next, which matters when the caret is not on a word.
    m_editor->mergeCurrentCharFormat(format);
}

void NotesDialog::toggle_bold()
{
    QTextCharFormat format;
    // Anything heavier than Normal counts as bold, so medium or semi-bold text from a paste goes
    // to Normal on the first click.
    format.setFontWeight(m_editor->fontWeight() > QFont::Normal ? QFont::Normal : QFont::Bold);
    merge_format(format);
}

void NotesDialog::toggle_italic()
{
    QTextCharFormat format;
    format.setFontItalic(!m_editor->fontItalic());
    merge_format(format);
}

void NotesDialog::toggle_underline()
{
    QTextCharFormat format;
    format.setFontUnderline(!m_editor->fontUnderline());
    merge_format(format);
}

void NotesDialog::toggle_strike()
{
    QTextCharFormat format;
    // QTextEdit has no direct getter for strike-out, unlike italic and underline, so it is read
    // from the current character format.
    format.setFontStrikeOut(!m_editor->currentCharFormat().fontStrikeOut());
    merge_format(format);
}

void NotesDialog::insert_bullet_list()
{
    // The caret's paragraph becomes the first item of a new list.
    m_editor->textCursor().createList(QTextListFormat::ListDisc);
}

void NotesDialog::insert_numbered_list()
{
    m_editor->textCursor().createList(QTextListFormat::ListDecimal);
}

void NotesDialog::set_alignment(Qt::Alignment alignment)
{
    m_editor->setAlignment(alignment);
}

// Asks for the text, then the address, and inserts a link in place of any selection. Cancelling or
// leaving either one blank ends the command with the note unchanged.
void NotesDialog::insert_link()
{
    const QString selected = m_editor->textCursor().selectedText().trimmed();
    const std::optional<QString> text =
        m_prompter.ask_text_from(this,
                                 QStringLiteral("Testo link"),
                                 QStringLiteral("Testo:"),
                                 selected.isEmpty() ? QStringLiteral("Link") : selected);
    if (!text || text->trimmed().isEmpty())
        return;
    const std::optional<QString> url =
        m_prompter.ask_text_from(this, QStringLiteral("URL"), QStringLiteral("https://"), QString());
    if (!url || url->trimmed().isEmpty())
        return;
    const QString address = url->trimmed();
    // An address without one of these two prefixes is refused, not completed. The comparison is
    // case sensitive, so an upper-case scheme is refused as well.
    if (!address.startsWith(QLatin1String("http://")) && !address.startsWith(QLatin1String("https://"))) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("URL non valido"),
                            QStringLiteral("Il link deve iniziare con http:// o https://"));
        return;
    }
    // Both values are escaped, as a stray quote or angle bracket would alter the markup. They go
    // into a single arg call because an address may contain "%20", which a second, chained call
    // would take for a place marker.
    m_editor->textCursor().insertHtml(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(escape_html(address), escape_html(*text)));
}

void NotesDialog::pick_color()
{
    const std::optional<QColor> color =
        m_prompter.ask_color(this, QStringLiteral("Colore testo"), QColor(QStringLiteral("#1f2937")));
    if (!color)
        return;
    QTextCharFormat format;
    format.setForeground(*color);
    merge_format(format);
}

void NotesDialog::insert_table()
{
    // Both numbers are asked for before the document is touched, so cancelling either prompt
    // leaves the note as it was.
    const std::optional<int> rows =
        m_prompter.ask_int(this, QStringLiteral("Tabella"), QStringLiteral("Righe:"), 3, 1, 50);
    if (!rows)
        return;
    const std::optional<int> columns =
        m_prompter.ask_int(this, QStringLiteral("Tabella"), QStringLiteral("Colonne:"), 3, 1, 12);
    if (!columns)
        return;
    QTextTableFormat format;
    format.setBorder(1);
    format.setCellPadding(6);
    format.setCellSpacing(0);
    // A percentage width makes the table fill the line whatever its column count, and follow the
    // window when it is resized.
    format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    m_editor->textCursor().insertTable(*rows, *columns, format);
}

// QDialog sends accept, reject and the window's close button through here, so this one place
// covers the save on closing. The flag limits it to the first call, and it is silent so that no
// error box holds up the close.
void NotesDialog::done(int result)
{
    if (!m_closing) {
        m_closing = true;
        save_current_note(false, true);
    }
    QDialog::done(result);
}

} // namespace qv::shell::notes
