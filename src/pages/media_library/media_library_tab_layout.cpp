// The media library page's widgets: the summary cards, the "Azioni" column, the six tab pages and the
// "Stato operativo" box. Nothing here reads the disk.

#include <algorithm>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextOption>
#include <QVBoxLayout>

#include "pages/media_library/help_texts.h"
#include "pages/media_library/media_library_fields.h"
#include "pages/media_library/page_style.h"
#include "pages/media_library/settings_form.h"
#include "ui/console_style.h"
#include "ui/icon_helpers.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::media_library {

namespace {

// Passes a design size and its lower limit on to page_px(). A call such as sc(32, 28) names the
// wanted size first and the smallest acceptable one second; with one argument the limit is 1, so a
// gap or margin is not meant to vanish altogether.
int sc(double value, int minimum = 1)
{
    return page_px(value, minimum);
}

// Every page starts from this shell. The QVBoxLayout is installed here, which is why the builders
// can qobject_cast page->layout() back to QVBoxLayout and use it without a null check; changing
// the layout type here would turn those casts into null pointers. The parent given is only the
// first one, since QTabWidget::addTab() moves the page into the tab widget.
QWidget* tab_page(QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("libraryTabPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    return page;
}

// The object name is shared by every inner card, so it serves style rules and cannot be used to
// find one particular box.
QGroupBox* inner_card(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QStringLiteral("innerCard"));
    return box;
}

// Wrapping is on because most texts passed in are sentences wider than the page. A caller that
// needs a single line has to switch it off again, as the page counter in build_libraries_page()
// does.
QLabel* muted(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("mutedText"));
    label->setWordWrap(true);
    return label;
}

QLabel* settings_heading(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("formSectionTitle"));
    return label;
}

// Meant for a form that is nested in a grid cell of an inner card: margins are zero because the
// card's own layout already keeps the distance to the frame. build_backup_page() puts its form
// straight into the card and therefore sets its own margins instead of calling this.
void configure_settings_form(QFormLayout* form)
{
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(sc(12, 10));
    form->setVerticalSpacing(sc(8, 6));
    // Fields whose size policy can grow fill the column. prepare_setting_field() makes them
    // horizontally Expanding, so this setting and that policy work together; a field with a
    // maximum width still stops at it.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignTop);
}

// Gives a settings field its common height and width limits and returns the same pointer with its
// concrete type, so a factory can end with this call and still hand back a QSpinBox or QLineEdit.
// A max_width of 0 means no upper limit.
template <class W> W* prepare_setting_field(W* widget, int min_width = 160, int max_width = 0)
{
    widget->setMinimumHeight(sc(32, 28));
    // The lower limit is capped at 140 but never exceeds the requested width. A line edit asking
    // for 220 becomes sc(220, 140) and a combo asking for 180 becomes sc(180, 140), while a spin
    // box asking for 128 keeps sc(128, 128).
    widget->setMinimumWidth(sc(min_width, std::min(140, min_width)));
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Both arguments are the same, so the limit handed over equals the full design value: a spin
    // box passes sc(180, 180). The test against 0 matters, because a maximum built from 0 would
    // squeeze the field to nearly nothing.
    if (max_width != 0)
        widget->setMaximumWidth(sc(max_width, max_width));
    return widget;
}

QCheckBox* prepare_setting_check(QCheckBox* check)
{
    check->setMinimumHeight(sc(28, 24));
    check->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return check;
}

// Creates an empty, read-only table that selects whole rows. The column count is taken from the
// header list, so the two cannot drift apart, but callers address single columns by number (0 and
// 3 in the library table, 11 in the sync log) and those numbers must be checked whenever a header
// is inserted or moved.
QTableWidget* item_table(const QStringList& headers, QWidget* parent, const char* name)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setObjectName(QString::fromUtf8(name));
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With cell editing off, a double click opens no editor and is free to start edit_library() on
    // the library table.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    return table;
}

// The range is set before anybody assigns a value, and QSpinBox clamps whatever is set later: a
// stored number outside min..max shows up as the nearest limit. An empty suffix, passed as {},
// leaves the bare number.
QSpinBox* spin(int min, int max, const QString& suffix, QWidget* parent, const char* name, int step = 1)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromUtf8(name));
    box->setRange(min, max);
    box->setSingleStep(step);
    if (!suffix.isEmpty())
        box->setSuffix(suffix);
    return prepare_setting_field(box, 128, 180);
}

// Items are added in list order with their text alone and no item data, so a choice can be read
// back through its text or its index, not through currentData(). Reordering the list changes which
// index means what.
QComboBox* choices(const std::vector<std::string>& items, QWidget* parent, const char* name)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::fromUtf8(name));
    for (const auto& item : items)
        combo->addItem(QString::fromStdString(item));
    return prepare_setting_field(combo, 180);
}

// Masking affects only what is drawn. text() on a masked field still returns the real characters,
// so the value can be loaded and saved like that of any other line edit.
QLineEdit* line(QWidget* parent, const char* name, bool masked = false)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromUtf8(name));
    if (masked)
        edit->setEchoMode(QLineEdit::Password);
    return prepare_setting_field(edit, 220);
}

// The label arrives as UTF-8 bytes because some captions contain accented letters, such as "già";
// reading them as Latin-1 would garble those.
QCheckBox* check(const char* text, QWidget* parent, const char* name)
{
    auto* box = new QCheckBox(QString::fromUtf8(text), parent);
    box->setObjectName(QString::fromUtf8(name));
    return prepare_setting_check(box);
}

} // namespace

// Builds one command button and registers it in m_buttons under attr, which is also its object
// name. The attr must be unique across the column and all tabs: a second button with the same one
// would replace the first in the map. That is why the copies on the tabs are called
// restore_tab_btn or metadata_refresh_btn. Null for variant, icon or tooltip skips that feature.
// The click is not connected here.
QPushButton* MediaLibraryTab::command_button(const char* attr,
                                             const char* label,
                                             const char* variant,
                                             const char* icon,
                                             const char* tooltip,
                                             bool pointing)
{
    auto* button = new QPushButton(QString::fromUtf8(label), this);
    button->setObjectName(QString::fromUtf8(attr));
    button->setMinimumHeight(sc(30));
    if (pointing)
        button->setCursor(Qt::PointingHandCursor);
    // A dynamic property that a style sheet can select on. It is set before the button is first
    // shown; Qt does not restyle a widget by itself when such a property changes later, so a later
    // change needs an unpolish and polish.
    if (variant != nullptr)
        button->setProperty("variant", QString::fromUtf8(variant));
    if (tooltip != nullptr)
        button->setToolTip(QString::fromUtf8(tooltip));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (icon != nullptr) {
        // The icon name stays on the widget as a property next to the rendered icon, so the icon
        // can be drawn again from the button alone.
        button->setProperty("qv_icon_key", QString::fromUtf8(icon));
        ui::set_button_icon(button, icon);
    }
    m_buttons[attr] = button;
    return button;
}

// Makes the small "i" button that opens the help entry for key. The key has to be one that
// button_doc() knows, since the title in the tooltip comes from there, and the same key is used
// again on click.
QPushButton* MediaLibraryTab::inline_info_button(const QString& key)
{
    const ButtonDoc doc = button_doc(key.toStdString());
    auto* button = new QPushButton(this);
    button->setObjectName(QStringLiteral("infoButton"));
    button->setFlat(true);
    button->setFixedSize(sc(24, 22), sc(24, 22));
    button->setCursor(Qt::PointingHandCursor);
    // Without focus, these buttons stay out of the Tab order, so the keyboard moves from one
    // command or field to the next, and clicking for help does not take the focus away from a
    // field being edited.
    button->setFocusPolicy(Qt::NoFocus);
    // Pointer and length are passed together, so the title does not have to end in a zero byte.
    button->setToolTip(QStringLiteral("Info: ") +
                       QString::fromUtf8(doc.title.data(), static_cast<int>(doc.title.size())));
    button->setProperty("qv_help_key", key);
    ui::set_button_icon(button, "info", 14);
    // The lambda copies key. The parameter is a reference, often to a temporary from
    // QStringLiteral or fromUtf8, which is gone long before the first click. Naming this as the
    // context object ends the connection when the page is destroyed.
    connect(button, &QPushButton::clicked, this, [this, key] { show_button_doc(key); });
    return button;
}

// Puts a command button and its help button side by side in one widget, so callers can place the
// pair as a single item. The button takes the spare width and the help button keeps its fixed
// size. An empty key gives a row without help.
QWidget* MediaLibraryTab::button_row(QPushButton* button, const QString& key)
{
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("libraryButtonRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(sc(5, 4));
    // The button was created as a child of the page by command_button(); from here on the row owns
    // it and deletes it. The pointer stored in m_buttons stays valid as long as the row lives.
    button->setParent(row);
    layout->addWidget(button, 1);
    if (!key.isEmpty())
        layout->addWidget(inline_info_button(key));
    return row;
}

// Adds a card in row 0 of the grid and returns the label holding the figure, not the card, because
// the figure is what callers need to update. The card starts as a child of the page and moves to
// the right parent once the grid is added to an installed layout.
QLabel* MediaLibraryTab::summary_card(QGridLayout* grid, int column, const QString& caption)
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("summaryCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(sc(12), sc(9), sc(12), sc(9));
    layout->setSpacing(2);
    auto* title = new QLabel(caption, card);
    title->setObjectName(QStringLiteral("summaryCaption"));
    auto* value = new QLabel(QStringLiteral("0"), card);
    value->setObjectName(QStringLiteral("summaryValue"));
    value->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(value);
    grid->addWidget(card, 0, column);
    return value;
}

// Builds the whole page and has to run once, on a page without a layout, because Qt refuses a
// second layout on the same widget. m_fields must already exist: several tab builders dereference
// it at once to store their widgets.
void MediaLibraryTab::build_ui()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(sc(10), sc(8), sc(10), sc(10));
    root->setSpacing(sc(8));
    // The sheet is set on the page itself, so it also covers every child created below; it need
    // not wait until they exist.
    apply_modern_style();

    auto* summary = new QGridLayout();
    summary->setHorizontalSpacing(sc(8));
    summary->setVerticalSpacing(sc(8));
    m_summary_libraries = summary_card(summary, 0, QStringLiteral("Librerie"));
    m_summary_items = summary_card(summary, 1, QStringLiteral("Elementi indicizzati"));
    m_summary_bots = summary_card(summary, 2, QStringLiteral("Bot associati"));
    m_summary_backup = summary_card(summary, 3, QStringLiteral("Canali backup"));
    // summary_card() gives each figure the same object name. These calls replace it, so that each
    // one can be found and styled on its own, and a style rule for #summaryValue no longer matches
    // them.
    m_summary_libraries->setObjectName(QStringLiteral("summary_libraries_value"));
    m_summary_items->setObjectName(QStringLiteral("summary_items_value"));
    m_summary_bots->setObjectName(QStringLiteral("summary_bots_value"));
    m_summary_backup->setObjectName(QStringLiteral("summary_backup_value"));
    root->addLayout(summary);

    auto* work = new QHBoxLayout();
    work->setContentsMargins(0, 0, 0, 0);
    work->setSpacing(10);
    // The factors 1 and 5 share out the width, but build_actions_column() also sets a maximum
    // width. Once the column has reached it, the remaining space goes to the content side.
    work->addWidget(build_actions_column(), 1);
    auto* content = new QVBoxLayout();
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(8);
    // The tabs take the extra height up to the maximum set in build_tabs(), while the status box
    // has factor 0. The stretch below them absorbs what is left on a tall window, so both stay at
    // the top rather than being spread apart.
    content->addWidget(build_tabs(), 3);
    content->addWidget(build_status_box(), 0);
    content->addStretch();
    work->addLayout(content, 5);
    root->addLayout(work);
}

// Builds the side column from a table: each row becomes a button with help, and a heading is added
// wherever the section changes. The column's width is then worked out from the longest label. To
// add a command, add a row next to others of its section, with a new attr and a help key.
QWidget* MediaLibraryTab::build_actions_column()
{
    struct Row
    {
        const char* section;
        const char* attr;
        const char* label;
        const char* variant;
        const char* icon;
        const char* tooltip;
        const char* key;
    };

    // Order matters here, as it is the order on screen. Rows of one section must stay together:
    // the loop compares only with the previous row, so a "Librerie" row placed after the
    // "Telegram" ones would produce a second "Librerie" heading. The table is constexpr and holds
    // only pointers to literals, so nothing is copied at run time.
    static constexpr Row rows[] = {
        {"Librerie",
         "add_btn",
         "Aggiungi libreria",
         "success",
         "add",
         "Crea una nuova libreria media partendo da una cartella Quiverly.",
         "add_library"},
        {"Librerie",
         "edit_btn",
         "Modifica",
         "info",
         "edit",
         "Modifica nome, tipo, cartella e profilo scraper della libreria selezionata.",
         "edit_library"},
        {"Librerie",
         "remove_btn",
         "Rimuovi libreria",
         "danger",
         "delete",
         "Rimuove solo la libreria dal database media. I file Telegram non vengono toccati.",
         "remove_library"},
        {"Catalogo",
         "catalog_sync_btn",
         "Allinea e pubblica DB",
         "success",
         "sync",
         "Flusso completo: allinea librerie, scansiona le novità e pubblica il DB media aggiornato sui "
         "canali "
         "Telegram configurati.",
         "catalog_sync"},
        {"Catalogo",
         "align_btn",
         "Allinea file system",
         "success",
         "sync",
         "Confronta le librerie selezionate con il file system Quiverly e corregge il DB media.",
         "align"},
        {"Catalogo",
         "scan_btn",
         "Scansiona",
         "warning",
         "scan",
         "Scansiona la libreria selezionata e aggiorna catalogo, metadata e associazioni.",
         "scan"},
        {"Catalogo",
         "refresh_meta_btn",
         "Metadata",
         "warning",
         "refresh",
         "Rilegge metadata e scraper per la libreria selezionata.",
         "refresh_meta"},
        {"Catalogo",
         "refresh_all_app_db_btn",
         "Rigenera DB",
         "success",
         "database",
         "Aggiorna metadata di tutte le librerie e poi rigenera/pubblica il DB app Android/TV.",
         "refresh_all_app_db"},
        {"Immagini",
         "cover_sync_btn",
         "Copertine",
         "info",
         "image",
         "Scarica o carica copertine e immagini collegate alla libreria selezionata.",
         "cover_sync"},
        {"Immagini",
         "episode_images_btn",
         "Thumb episodi",
         "info",
         "image",
         "Per Serie TV: scarica miniature mancanti degli episodi.",
         "episode_images"},
        {"Telegram",
         "restore_btn",
         "Ripristina DB",
         "warning",
         "restore",
         "Ripristina l'ultimo database media disponibile da Telegram.",
         "restore"},
        {"Telegram",
         "library_bots_btn",
         "Bot Librerie",
         "info",
         "bot",
         "Apri il pannello Bot Librerie per associare bot e verificare i permessi canale.",
         "library_bots"},
        {"Telegram",
         "stream_bot_check_btn",
         "Bot streaming",
         "info",
         "bot",
         "Controlla tutti i bot sui canali usati dai file e prepara la cache stream.",
         "stream_bot_check"},
    };
    auto* group = new QGroupBox(QStringLiteral("Azioni"), this);
    group->setObjectName(QStringLiteral("sectionCard"));
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(sc(12), sc(16), sc(12), sc(12));
    layout->setSpacing(sc(7));
    // Labels are measured in the page's own font, and the extra sc(74, 60) in the width below
    // makes room for whatever shares the row with the text.
    const QFontMetrics metrics(font());
    int longest = 0;
    const char* section = nullptr;
    for (const Row& row : rows) {
        // The null test must come first, because building a string_view from a null pointer is
        // undefined. The text is compared rather than the address, since equal literals need not
        // share one address.
        if (section == nullptr || std::string_view(section) != row.section) {
            section = row.section;
            auto* label = new QLabel(QString::fromUtf8(row.section), group);
            label->setObjectName(QStringLiteral("sideSectionLabel"));
            layout->addWidget(label);
        }
        QPushButton* button = command_button(row.attr, row.label, row.variant, row.icon, row.tooltip);
        button->setMinimumWidth(0);
        longest = std::max(longest, metrics.horizontalAdvance(button->text()));
        layout->addWidget(button_row(button, QString::fromUtf8(row.key)));
    }
    layout->addStretch();
    // Reached only if no label has a measurable width; the column then gets a plausible size
    // instead of one based on 0.
    if (longest == 0)
        longest = sc(190);
    // Label width plus extra room, held between 248 and 292. Taking sc() at its first argument: a
    // longest label of 150 gives 224 and is raised to 248, one of 200 gives 274 and is kept, and
    // one of 240 gives 314 and is cut to 292.
    const int target = std::min(sc(292, 264), std::max(sc(248, 224), longest + sc(74, 60)));
    // The column may shrink by 20 below its target, but not under 236. With the same figures, a
    // target of 274 allows 254, while a target of 248 would allow 228 and is held at 236. The
    // minimum has to stay below the maximum set next, or the range would be contradictory.
    group->setMinimumWidth(std::max(sc(236, 216), target - sc(20, 16)));
    group->setMaximumWidth(target);
    return group;
}

// Creates the tab widget and fills it. The order of the addTab() calls fixes the tab indexes, 0
// for "Librerie configurate" to 5 for "Sync Log", so code that selects a tab by number depends on
// it.
QWidget* MediaLibraryTab::build_tabs()
{
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("libraryManagementTabs"));
    m_tabs->setDocumentMode(true);
    // No scroll arrows appear when the labels need more room than the bar has, so longer or
    // additional captions have to be checked at the narrowest page width.
    m_tabs->setUsesScrollButtons(false);
    m_tabs->tabBar()->setExpanding(false);
    // The sheet draws the labels at weight 600; a bar measuring them in its normal weight cuts both ends.
    QFont tab_font = m_tabs->tabBar()->font();
    tab_font.setWeight(QFont::DemiBold);
    m_tabs->tabBar()->setFont(tab_font);
    // Both height limits are set because the pages differ a lot in content; the tab widget keeps
    // to this band whichever page is in front.
    m_tabs->setMinimumHeight(sc(430, 380));
    m_tabs->setMaximumHeight(sc(560, 500));
    m_tabs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_tabs->addTab(build_libraries_page(), QStringLiteral("Librerie configurate"));
    m_tabs->addTab(build_backup_page(), QStringLiteral("Backup e archivio"));
    m_tabs->addTab(build_metadata_page(), QStringLiteral("Metadata"));
    m_tabs->addTab(build_music_page(), QStringLiteral("Musica / TIDAL"));
    m_tabs->addTab(build_images_page(), QStringLiteral("Immagini e qualita"));
    m_tabs->addTab(build_sync_log_page(), QStringLiteral("Sync Log"));
    return m_tabs;
}

// Holds the search box, the library table and the paging row. The builder leaves the table empty;
// render_library_table() is what the controls call when the search text, page size or page number
// changes.
QWidget* MediaLibraryTab::build_libraries_page()
{
    QWidget* page = tab_page(this);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(muted(
        QStringLiteral(
            "Seleziona una o piu righe per allineare piu librerie insieme. Doppio click per modificare."),
        page));
    auto* search_row = new QHBoxLayout();
    search_row->addWidget(new QLabel(QStringLiteral("Cerca"), page));
    m_search = new QLineEdit(page);
    m_search->setObjectName(QStringLiteral("library_search_edit"));
    m_search->setPlaceholderText(QStringLiteral("Cerca per nome, tipo, cartella o bot"));
    search_row->addWidget(m_search, 1);
    layout->addLayout(search_row);
    m_table = item_table({QStringLiteral("ID"),
                          QStringLiteral("Nome"),
                          QStringLiteral("Tipo"),
                          QStringLiteral("Cartella"),
                          QStringLiteral("Profilo"),
                          QStringLiteral("Bot"),
                          QStringLiteral("Elementi"),
                          QStringLiteral("Aggiornata"),
                          QStringLiteral("Azioni")},
                         page,
                         "table");
    // Several rows can be selected at once, as the hint above the table promises for aligning
    // libraries together. item_table() leaves the selection mode to its callers.
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The ID stays in the model although it is not shown, so a row can be traced back to its
    // library without relying on its position or its name. It has to remain column 0, the one
    // hidden here.
    m_table->setColumnHidden(0, true);
    // The call without a column number sets every column, so it must come before the one for
    // column 3. The other way round, "Cartella" would lose its stretch and no column would fill
    // the spare width.
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    m_table->setMinimumHeight(sc(238, 210));
    m_table->setMaximumHeight(sc(286, 246));
    ui::configure_responsive_table(m_table);
    layout->addWidget(m_table);
    auto* paging = new QHBoxLayout();
    paging->addStretch();
    paging->addWidget(new QLabel(QStringLiteral("Righe per pagina:"), page));
    m_page_size = new QComboBox(page);
    m_page_size->setObjectName(QStringLiteral("library_page_size_combo"));
    // Each entry carries the number as item data too, so the size can be read as an integer
    // without parsing the text. Index 1 below selects 25.
    for (int size : {10, 25, 50, 100})
        m_page_size->addItem(QString::number(size), size);
    m_page_size->setCurrentIndex(1);
    paging->addWidget(m_page_size);
    m_page_label = muted(QStringLiteral("0-0 di 0"), page);
    m_page_label->setObjectName(QStringLiteral("library_page_label"));
    // muted() turned wrapping on. A wrapping label can be squeezed narrow, and the counter would
    // then break over several lines beside the arrows.
    m_page_label->setWordWrap(false);
    paging->addWidget(m_page_label);
    m_prev = new QPushButton(QStringLiteral("‹"), page);
    m_prev->setObjectName(QStringLiteral("library_prev_btn"));
    m_next = new QPushButton(QStringLiteral("›"), page);
    m_next->setObjectName(QStringLiteral("library_next_btn"));
    // Both arrows start disabled, in keeping with the "0-0 di 0" text: before anything is rendered
    // there is no page to move to.
    for (QPushButton* arrow : {m_prev, m_next}) {
        arrow->setFixedWidth(sc(34, 30));
        arrow->setEnabled(false);
        paging->addWidget(arrow);
    }
    layout->addLayout(paging);
    // The signals are connected after the combo has its entries and its default. Adding the first
    // item and setting the index both emit currentIndexChanged, which would otherwise call
    // render_library_table() while the page is still being built. Search and page size pass true,
    // the arrows below do not.
    connect(m_search, &QLineEdit::textChanged, this, [this] { render_library_table(true); });
    connect(m_page_size, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        render_library_table(true);
    });
    // m_library_page counts from 0, and going back stops there: from page 0, max(0, -1) gives 0
    // again. The number is changed before the table is rendered, so the new page is the one drawn.
    connect(m_prev, &QPushButton::clicked, this, [this] {
        m_library_page = std::max(0, m_library_page - 1);
        render_library_table();
    });
    connect(m_next, &QPushButton::clicked, this, [this] {
        ++m_library_page;
        render_library_table();
    });
    // Row and column of the signal are dropped, so edit_library() is not told what was hit. A
    // plain double click has already selected that row with its first press.
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this] { edit_library(); });
    return page;
}

// The builder stores its input widgets in m_fields, under member names that match their object
// names, and gives them the card as parent. Nothing is loaded here; the fields stay at their
// defaults until values are set through m_fields.
QWidget* MediaLibraryTab::build_backup_page()
{
    SettingsFields& f = *m_fields;
    QWidget* page = tab_page(this);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    QGroupBox* box = inner_card(QStringLiteral("Backup e archivio"), page);
    auto* form = new QFormLayout(box);
    form->setContentsMargins(sc(12), sc(18), sc(12), sc(12));
    form->setHorizontalSpacing(sc(12, 10));
    form->setVerticalSpacing(sc(8, 6));
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    f.channels_edit = line(box, "channels_edit");
    // The channel list cannot be typed in, only shown, and the placeholder appears while it is
    // empty. The picker button next to it is the way to change the selection.
    f.channels_edit->setReadOnly(true);
    f.channels_edit->setPlaceholderText(QStringLiteral("Nessun canale selezionato"));
    auto* channel_row = new QHBoxLayout();
    channel_row->addWidget(f.channels_edit, 1);
    // Uses command_button() without button_row(), because field, two buttons and two help buttons
    // all sit in one form row. The false at the end keeps the normal cursor, and the null variant
    // leaves the property unset.
    QPushButton* pick =
        command_button("pick_channels_btn", "Scegli canali...", nullptr, "folder_open", nullptr, false);
    channel_row->addWidget(pick);
    channel_row->addWidget(inline_info_button(QStringLiteral("pick_channels")));
    QPushButton* refresh =
        command_button("refresh_channels_btn", "Aggiorna lista", nullptr, "refresh", nullptr, false);
    channel_row->addWidget(refresh);
    channel_row->addWidget(inline_info_button(QStringLiteral("refresh_channels")));
    form->addRow(QStringLiteral("Canali"), channel_row);
    f.remote_name_edit = line(box, "remote_name_edit");
    form->addRow(QStringLiteral("Nome remoto"), f.remote_name_edit);
    f.keep_spin = spin(kKeepVersionsRange.min, kKeepVersionsRange.max, {}, box, "keep_spin");
    form->addRow(QStringLiteral("Versioni"), f.keep_spin);
    f.encrypt_check = check("Cifra sempre database media", box, "encrypt_check");
    f.publish_full_check = check("Pubblica DB completo", box, "publish_full_check");
    f.publish_no_music_check = check("Pubblica DB senza musica", box, "publish_no_music_check");
    f.publish_music_only_check = check("Pubblica DB solo musica", box, "publish_music_only_check");
    f.auto_backup_check = check("Backup automatico DB media", box, "auto_backup_check");
    // A one-argument addRow() lets the widget span label and field columns, which suits check
    // boxes since they carry their own text.
    for (QCheckBox* c : {f.encrypt_check,
                         f.publish_full_check,
                         f.publish_no_music_check,
                         f.publish_music_only_check,
                         f.auto_backup_check})
        form->addRow(c);
    layout->addWidget(box);
    // The buttons have their own names but share help keys with the side column where the command
    // is the same: restore_tab_btn here and restore_btn there both open the "restore" entry.
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(
        button_row(command_button("backup_tab_btn", "Backup DB Telegram", "success", "backup", nullptr),
                   QStringLiteral("backup")));
    buttons->addWidget(
        button_row(command_button("app_snapshot_tab_btn", "Rigenera DB app", "info", "database", nullptr),
                   QStringLiteral("app_snapshot")));
    buttons->addWidget(
        button_row(command_button("restore_tab_btn", "Ripristina DB", "warning", "restore", nullptr),
                   QStringLiteral("restore")));
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

// Two forms side by side in one card: headings in grid row 0, forms in row 1, with equal column
// stretch. The forms are created without a parent, and the grid takes ownership when they are
// added.
QWidget* MediaLibraryTab::build_metadata_page()
{
    SettingsFields& f = *m_fields;
    QWidget* page = tab_page(this);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    QGroupBox* box = inner_card(QStringLiteral("Metadata"), page);
    auto* grid = new QGridLayout(box);
    grid->setHorizontalSpacing(sc(24, 18));
    grid->setVerticalSpacing(sc(8, 6));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->addWidget(settings_heading(QStringLiteral("Profilo scraper"), box), 0, 0);
    grid->addWidget(settings_heading(QStringLiteral("TMDB"), box), 0, 1);
    auto* left = new QFormLayout();
    configure_settings_form(left);
    f.language_combo = choices(language_choices(), box, "language_combo");
    f.country_edit = line(box, "country_edit");
    // Films and series offer the same list of video scrapers but are separate fields, so each can
    // have its own choice. Music has a list of its own.
    f.movie_scraper_combo = choices(video_scraper_choices(), box, "movie_scraper_combo");
    f.series_scraper_combo = choices(video_scraper_choices(), box, "series_scraper_combo");
    f.music_scraper_combo = choices(music_scraper_choices(), box, "music_scraper_combo");
    left->addRow(QStringLiteral("Lingua"), f.language_combo);
    left->addRow(QStringLiteral("Paese"), f.country_edit);
    left->addRow(QStringLiteral("Film"), f.movie_scraper_combo);
    left->addRow(QStringLiteral("Serie"), f.series_scraper_combo);
    left->addRow(QStringLiteral("Musica"), f.music_scraper_combo);
    auto* right = new QFormLayout();
    configure_settings_form(right);
    // The third argument masks the key on screen.
    f.tmdb_key_edit = line(box, "tmdb_key_edit", true);
    right->addRow(QStringLiteral("TMDb key"), f.tmdb_key_edit);
    f.tmdb_manual_queue_check =
        check("Accoda match incerti per associazione guidata", box, "tmdb_manual_queue_check");
    right->addRow(f.tmdb_manual_queue_check);
    grid->addLayout(left, 1, 0);
    grid->addLayout(right, 1, 1);
    layout->addWidget(box);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(button_row(
        command_button("save_settings_btn", "Salva impostazioni media", "success", "settings", nullptr),
        QStringLiteral("save_settings")));
    // The only button in this row without a help button, so it is added directly instead of
    // through button_row().
    buttons->addWidget(command_button("metadata_test_btn", "Test TMDB", "info", "scan", nullptr));
    buttons->addWidget(
        button_row(command_button("metadata_refresh_btn", "Aggiorna metadata", "warning", "refresh", nullptr),
                   QStringLiteral("refresh_meta")));
    buttons->addWidget(button_row(
        command_button("metadata_refresh_all_btn", "Aggiorna e rigenera DB", "success", "database", nullptr),
        QStringLiteral("refresh_all_app_db")));
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

// Laid out like the metadata page, with credentials and request pacing on the left and the music
// rules on the right.
QWidget* MediaLibraryTab::build_music_page()
{
    SettingsFields& f = *m_fields;
    QWidget* page = tab_page(this);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    QGroupBox* box = inner_card(QStringLiteral("Musica / TIDAL"), page);
    auto* grid = new QGridLayout(box);
    grid->setHorizontalSpacing(sc(24, 18));
    grid->setVerticalSpacing(sc(8, 6));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->addWidget(settings_heading(QStringLiteral("Credenziali e ritmo"), box), 0, 0);
    grid->addWidget(settings_heading(QStringLiteral("Regole musica"), box), 0, 1);
    auto* left = new QFormLayout();
    configure_settings_form(left);
    f.tidal_client_id_edit = line(box, "tidal_client_id_edit");
    f.tidal_client_secret_edit = line(box, "tidal_client_secret_edit", true);
    f.tidal_country_edit = line(box, "tidal_country_edit");
    // The arrows move in steps of 250 ms. A value typed by hand may be anything in the range, as
    // the step does not round it.
    f.music_tidal_interval_spin = spin(kTidalIntervalRange.min,
                                       kTidalIntervalRange.max,
                                       QStringLiteral(" ms"),
                                       box,
                                       "music_tidal_interval_spin",
                                       250);
    f.music_tidal_batch_spin = spin(
        kTidalBatchRange.min, kTidalBatchRange.max, QStringLiteral(" album"), box, "music_tidal_batch_spin");
    left->addRow(QStringLiteral("Client ID"), f.tidal_client_id_edit);
    left->addRow(QStringLiteral("Client Secret"), f.tidal_client_secret_edit);
    left->addRow(QStringLiteral("Country"), f.tidal_country_edit);
    left->addRow(QStringLiteral("Pausa richieste"), f.music_tidal_interval_spin);
    left->addRow(QStringLiteral("Batch progressivo"), f.music_tidal_batch_spin);
    left->addRow(
        button_row(command_button("test_tidal_btn", "Test connessione TIDAL", "info", "telegram", nullptr),
                   QStringLiteral("test_tidal")));
    // A plain vertical layout rather than a form, because these rows are check boxes without
    // labels. The stretch at its end keeps them at the top when the left column is taller.
    auto* right = new QVBoxLayout();
    right->setSpacing(sc(6, 5));
    f.music_use_tidal_check = check("Usa TIDAL se trova ID album", box, "music_use_tidal_check");
    f.music_use_tags_check = check("Usa tag audio locali come fallback", box, "music_use_tags_check");
    f.music_use_cover_check = check("Usa cover locale se presente", box, "music_use_cover_check");
    f.music_only_new_check = check("Aggiorna solo album nuovi o incompleti", box, "music_only_new_check");
    f.music_skip_complete_check =
        check("Non riscrapare album già completi", box, "music_skip_complete_check");
    for (QCheckBox* c : {f.music_use_tidal_check,
                         f.music_use_tags_check,
                         f.music_use_cover_check,
                         f.music_only_new_check,
                         f.music_skip_complete_check})
        right->addWidget(c);
    right->addStretch();
    grid->addLayout(left, 1, 0);
    grid->addLayout(right, 1, 1);
    layout->addWidget(box);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(command_button("tidal_save_btn", "Salva TIDAL", "success", "settings", nullptr));
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

// One grid of three columns holds everything. The cache and match fields span columns 1 and 2, the
// Telegram option spans all three, and the TMDb options fill rows 3 and 4 cell by cell, leaving
// the last cell of row 4 empty for one more.
QWidget* MediaLibraryTab::build_images_page()
{
    SettingsFields& f = *m_fields;
    QWidget* page = tab_page(this);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    QGroupBox* box = inner_card(QStringLiteral("Immagini e qualita"), page);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(10, 14, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    f.image_cache_edit = line(box, "image_cache_edit");
    f.tmdb_threshold_spin = spin(
        kMatchThresholdRange.min, kMatchThresholdRange.max, QStringLiteral(" %"), box, "tmdb_threshold_spin");
    grid->addWidget(new QLabel(QStringLiteral("Cache"), box), 0, 0);
    grid->addWidget(f.image_cache_edit, 0, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Match"), box), 1, 0);
    grid->addWidget(f.tmdb_threshold_spin, 1, 1, 1, 2);
    f.save_images_check = check("Salva immagini anche su Telegram", box, "save_images_check");
    grid->addWidget(f.save_images_check, 2, 0, 1, 3);
    f.tmdb_posters_check = check("Scarica poster TMDb", box, "tmdb_posters_check");
    f.tmdb_backdrops_check = check("Scarica backdrop TMDb", box, "tmdb_backdrops_check");
    f.tmdb_live_images_check = check("Live immagini da scraper", box, "tmdb_live_images_check");
    f.tmdb_season_images_check = check("Scarica copertine stagioni", box, "tmdb_season_images_check");
    f.tmdb_episode_images_check = check("Scarica thumb episodi", box, "tmdb_episode_images_check");
    grid->addWidget(f.tmdb_posters_check, 3, 0);
    grid->addWidget(f.tmdb_backdrops_check, 3, 1);
    grid->addWidget(f.tmdb_live_images_check, 3, 2);
    grid->addWidget(f.tmdb_season_images_check, 4, 0);
    grid->addWidget(f.tmdb_episode_images_check, 4, 1);
    layout->addWidget(box);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(command_button("image_save_btn", "Salva immagini", "success", "settings", nullptr));
    buttons->addWidget(
        command_button("clear_image_cache_btn", "Pulisci cache", "warning", "delete", nullptr));
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    return page;
}

// Builds the log view: counters, filters and the table. The filters act at once by calling
// refresh_sync_log(), which takes no arguments and so has to read the combos itself.
QWidget* MediaLibraryTab::build_sync_log_page()
{
    QWidget* page = tab_page(this);
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(muted(
        QStringLiteral(
            "Sync Log registra lo storico dei confronti tra file system Quiverly e librerie media. Non è "
            "un watcher live: le differenze vengono rilevate quando esegui Allinea file system o Allinea "
            "e pubblica DB. Qui vedi aggiunte, spostamenti, rinomini, rimozioni dal DB media e metadata "
            "accodati, senza toccare i file Telegram."),
        page));
    auto* cards = new QGridLayout();
    // names and captions run in parallel, and position i in both belongs to m_sync_cards[i] and
    // grid column i. A new counter needs an entry in each, a larger loop bound and room in
    // m_sync_cards.
    const char* names[] = {
        "sync_log_events_value", "sync_log_added_value", "sync_log_changed_value", "sync_log_removed_value"};
    const QString captions[] = {QStringLiteral("Eventi"),
                                QStringLiteral("Aggiunti"),
                                QStringLiteral("Spostati/Rinominati"),
                                QStringLiteral("Rimossi")};
    for (int i = 0; i < 4; ++i) {
        m_sync_cards[i] = summary_card(cards, i, captions[i]);
        // Replaces the name that summary_card() gives to every figure, as build_ui() does for the
        // cards at the top of the page.
        m_sync_cards[i]->setObjectName(QString::fromUtf8(names[i]));
    }
    layout->addLayout(cards);
    auto* filters = new QHBoxLayout();
    filters->addWidget(new QLabel(QStringLiteral("Libreria"), page));
    m_sync_library = new QComboBox(page);
    m_sync_library->setObjectName(QStringLiteral("sync_log_library_combo"));
    // The entry for all libraries carries an invalid QVariant, which no library ID can equal, so
    // it can be told apart from a real choice without comparing its text.
    m_sync_library->addItem(QStringLiteral("Tutte le librerie"), QVariant());
    filters->addWidget(m_sync_library, 2);
    filters->addWidget(new QLabel(QStringLiteral("Operazione"), page));
    m_sync_operation = new QComboBox(page);
    m_sync_operation->setObjectName(QStringLiteral("sync_log_operation_combo"));
    m_sync_operation->addItem(QStringLiteral("Tutte le operazioni"), QString());
    // The item data, not the visible Italian text, identifies the operation. "align" and
    // "catalog_sync" are also the keys of the two matching commands in the side column.
    m_sync_operation->addItem(QStringLiteral("Allinea manuale"), QStringLiteral("align"));
    m_sync_operation->addItem(QStringLiteral("Sync completo"), QStringLiteral("catalog_sync"));
    filters->addWidget(m_sync_operation, 1);
    filters->addWidget(new QLabel(QStringLiteral("Ultimi"), page));
    m_sync_limit = new QComboBox(page);
    m_sync_limit->setObjectName(QStringLiteral("sync_log_limit_combo"));
    for (int limit : {100, 200, 500, 1000})
        m_sync_limit->addItem(QString::number(limit), limit);
    // Index 1 is 200 entries, chosen before the signals are connected.
    m_sync_limit->setCurrentIndex(1);
    filters->addWidget(m_sync_limit);
    QPushButton* refresh = command_button("sync_log_refresh_btn", "Aggiorna", "info", "refresh", nullptr);
    filters->addWidget(refresh);
    layout->addLayout(filters);
    m_sync_table = item_table({QStringLiteral("Data"),
                               QStringLiteral("Operazione"),
                               QStringLiteral("Libreria"),
                               QStringLiteral("FS"),
                               QStringLiteral("Aggiunti"),
                               QStringLiteral("Aggiornati"),
                               QStringLiteral("Spostati"),
                               QStringLiteral("Rinominati"),
                               QStringLiteral("Rimossi"),
                               QStringLiteral("Metadata"),
                               QStringLiteral("Stato"),
                               QStringLiteral("Riepilogo")},
                              page,
                              "sync_log_table");
    m_sync_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // Column 11 is "Riepilogo", the last of the twelve headers. It takes the spare width as it
    // holds the longest text, and its number must follow if a column is added or removed before
    // it.
    m_sync_table->horizontalHeader()->setSectionResizeMode(11, QHeaderView::Stretch);
    ui::configure_responsive_table(m_sync_table);
    layout->addWidget(m_sync_table, 1);
    // Connected last for the same reason as on the libraries page: filling the combos emits
    // currentIndexChanged, and m_sync_table does not exist yet at that point.
    for (QComboBox* combo : {m_sync_library, m_sync_operation, m_sync_limit})
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { refresh_sync_log(); });
    return page;
}

// Builds the area that stays visible under every tab: state label, pause and stop, progress bar
// and log. Pause and stop are kept as members because they have to be enabled and disabled as
// operations start and end.
QWidget* MediaLibraryTab::build_status_box()
{
    auto* box = new QGroupBox(QStringLiteral("Stato operativo"), this);
    box->setObjectName(QStringLiteral("sectionCard"));
    box->setMinimumHeight(sc(220, 190));
    box->setMaximumHeight(sc(300, 260));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 16, 12, 12);
    layout->setSpacing(6);
    auto* top = new QHBoxLayout();
    m_status = new QLabel(QStringLiteral("Pronto"), box);
    m_status->setObjectName(QStringLiteral("statusPill"));
    m_status->setAlignment(Qt::AlignCenter);
    top->addWidget(m_status);
    top->addStretch();
    m_pause = command_button(
        "pause_btn", "Pausa", "neutral", "stop", "Mette in pausa l'operazione in corso, quando supportato.");
    m_stop = command_button(
        "stop_btn", "Stop", "danger", "stop", "Interrompe l'operazione in corso in modo sicuro.");
    // Both start disabled since no operation runs when the page is built. The minimum width keeps
    // the two equal in size although their labels differ in length.
    for (QPushButton* button : {m_pause, m_stop}) {
        button->setMinimumWidth(sc(108, 94));
        button->setEnabled(false);
        top->addWidget(button);
    }
    layout->addLayout(top);
    m_progress = new QProgressBar(box);
    m_progress->setObjectName(QStringLiteral("progress"));
    // Progress is a percentage. A range of 0 to 0 would instead turn the bar into a busy
    // indicator.
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(true);
    layout->addWidget(m_progress);
    m_log = new QPlainTextEdit(box);
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setReadOnly(true);
    m_log->setMinimumHeight(sc(92, 76));
    m_log->setMaximumHeight(sc(138, 118));
    m_log->setPlaceholderText(
        QStringLiteral("Qui compariranno riepiloghi, verifiche e log delle operazioni."));
    // The panel is given the finished log view and restyles it, so the name, the sheet and the
    // wrapping are all set again afterwards. Moving those calls above this line would undo them.
    auto* panel = new ui::ConsolePanel(QStringLiteral("Log operazioni librerie"), m_log, box);
    panel->setObjectName(QStringLiteral("console_panel"));
    // The panel's limits must leave room for the log inside it: 142 against the log's minimum of
    // 92, and 190 against its maximum of 138. Changing one pair means adjusting the other.
    panel->setMinimumHeight(sc(142, 122));
    panel->setMaximumHeight(sc(190, 160));
    // The console style names the view for its selectors: it keeps the page's name with the same look.
    m_log->setObjectName(QStringLiteral("log"));
    // The selectors in the console sheet refer to the view by object name, so the name in the
    // sheet is swapped for the one just set. If either changes alone, the rules no longer match
    // and the log loses its console look.
    m_log->setStyleSheet(
        ui::console_text_stylesheet().replace(QStringLiteral("quiverlyConsole"), QStringLiteral("log")));
    // After the panel's console style, which would otherwise turn wrapping off.
    m_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks at word boundaries where possible and inside a word otherwise. A long path without
    // spaces therefore still fits the width, which is what allows the horizontal scroll bar to be
    // turned off below without hiding text.
    m_log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(panel);
    // These two buttons are connected here directly through their member pointers, with no lookup
    // in m_buttons, although command_button() registered them there as well.
    connect(m_pause, &QPushButton::clicked, this, &MediaLibraryTab::toggle_pause_current_operation);
    connect(m_stop, &QPushButton::clicked, this, &MediaLibraryTab::stop_current_operation);
    return box;
}

// Picks the light or dark sheet at the moment of the call and replaces the page's previous one. It
// does not follow a theme change by itself, so it has to be called again after one.
void MediaLibraryTab::apply_modern_style()
{
    setStyleSheet(media_library_style_sheet(ui::is_dark_mode()));
}

} // namespace qv::pages::media_library
