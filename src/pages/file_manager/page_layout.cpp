/*
 * Builds the page's widget tree and hands its parts back as pointers in PageWidgets, which each
 * helper fills as it goes. From top to bottom the page holds the toolbar, the thumbnail strip, a
 * splitter with the tree on the left and the file views on the right, a progress bar and the
 * status line. Qt parents own the widgets, and no signal is connected here. ToolbarFit keeps
 * working after the build: it listens to the toolbar's events and folds labels to icons when room
 * runs out. set_toolbar_label reaches it through two dynamic properties, whose order matters.
 */
#include "pages/file_manager/page_layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/status_texts.h"
#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "ui/icon_helpers.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::file_manager {

namespace {

QIcon resource_icon(const char* name)
{
    return page_icon(name);
}

// Passes the length along with the data, so the colour text does not depend on a terminating null.
QString token(const ui::ThemeTokens& tokens, const char* name)
{
    return QString::fromUtf8(tokens.color(name).data(), static_cast<int>(tokens.color(name).size()));
}

// Marks a button as part of the toolbar. ToolbarFit::collect() looks for the qv_toolbar property,
// so a button that does not pass through here is never folded to its icon.
void toolbar_look(QAbstractButton& button, const QString& tooltip)
{
    button.setProperty("qv_toolbar", QStringLiteral("true"));
    button.setProperty("qv_no_text_fit", true);
    button.setToolTip(tooltip);
    button.setCursor(Qt::PointingHandCursor);
}

// A labelled push button; `icon` may be null, and such a button is never folded, because collect()
// asks for an icon.
QPushButton* toolbar_button(
    QWidget* parent, const char* object, const char* icon, const QString& text, const QString& tooltip)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object));
    toolbar_look(*button, tooltip);
    if (icon != nullptr) {
        button->setIcon(resource_icon(icon));
        button->setIconSize(QSize(18, 18));
    }
    const int text_width = button->fontMetrics().horizontalAdvance(text);
    // 28 pixels go to the icon and 26 to the padding, with a floor of 72: a 76 pixel text with an
    // icon gives 130, a 10 pixel text with an icon gives 64 and so 72. ToolbarFit later reads this
    // minimum as the button's full width.
    button->setMinimumWidth(std::max(72, text_width + (icon != nullptr ? 28 : 0) + 26));
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    return button;
}

// Leaves the text empty; menu_button() adds one, while the side panel uses the button with its
// icon alone.
QToolButton* tool_button(QWidget* parent, const char* object, const QIcon& icon, const QString& tooltip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(object));
    toolbar_look(*button, tooltip);
    button->setIcon(icon);
    button->setMinimumWidth(40);
    return button;
}

// One line of a drop-down menu. `action` is the address of the caller's pointer that receives the
// new QAction, so it must be valid during menu_button(); `icon` must not be null, as page_icon()
// builds a path from it.
struct MenuEntry
{
    QString label;
    const char* icon;
    QAction** action;
};

QToolButton* menu_button(QWidget* parent,
                         const char* object,
                         const char* icon,
                         const QString& text,
                         const QString& tooltip,
                         std::initializer_list<MenuEntry> entries)
{
    auto* button = tool_button(parent, object, resource_icon(icon), tooltip);
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(18, 18));
    // The same idea as in toolbar_button() with other figures: a 60 pixel text asks for 114, a 20
    // pixel text for 74 and so gets the floor of 86.
    button->setMinimumWidth(std::max(86, button->fontMetrics().horizontalAdvance(text) + 54));
    // A child of the button, since setMenu() does not take ownership; the menu and its actions go
    // when the button goes.
    auto* menu = new QMenu(button);
    polish_filemanager_menu(*menu);
    for (const auto& entry : entries) {
        QAction* action = menu->addAction(resource_icon(entry.icon), entry.label);
        *entry.action = action;
    }
    button->setMenu(menu);
    // A press anywhere on the button opens the menu at once; the button has no action of its own
    // to run.
    button->setPopupMode(QToolButton::InstantPopup);
    return button;
}

/// The toolbar's status line: it takes the room the buttons leave. Its whole text, up to kStatusRoom
/// pixels, counts in the row's minimum, so the buttons fold to their icons before it is cut; past that it
/// shows as much as fits, cut with an ellipsis (the whole text in its tooltip). text() keeps the whole text.
class ToolbarStatusLabel final : public QLabel
{
public:
    static constexpr int kStatusRoom = 320;

    explicit ToolbarStatusLabel(QWidget* parent)
        : QLabel(parent)
    {}

    /// The room its text asks for: all of it, up to kStatusRoom.
    [[nodiscard]] int wanted_room() const
    {
        // Without text the line asks for nothing, not even its margins, so an idle status takes no
        // label away from the buttons.
        if (text().isEmpty())
            return 0;
        const QMargins margins = contentsMargins();
        // With no margins a 250 pixel text asks for 250, and a 500 pixel text for 320.
        return std::min(fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() +
                            2 * margin(),
                        kStatusRoom);
    }

    /// At most `cap` of it counts in the row's minimum: a row whose buttons are all folded gives less.
    void set_room_cap(int cap)
    {
        // Leaves the layout alone when nothing changes: updateGeometry() asks for a new layout
        // pass, and fit() calls this on each run.
        if (cap == m_cap)
            return;
        m_cap = cap;
        updateGeometry();
    }

    // The width the row's layout counts for this label. It holds because the label has a
    // shrinkable size policy and no explicit minimum width; toolbar() sets both.
    [[nodiscard]] QSize minimumSizeHint() const override
    {
        return {std::min(wanted_room(), m_cap), QLabel::minimumSizeHint().height()};
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // Text that fits is left to QLabel, so the elided drawing below runs only for a text wider
        // than the contents.
        if (!is_cut()) {
            QLabel::paintEvent(event);
            return;
        }
        QFrame::paintEvent(event); // the frame and background the sheet gives
        QPainter painter(this);
        const QRect room = contentsRect();
        // Drawn through the style so that the disabled look and the palette still apply.
        // visualAlignment() mirrors the right alignment in a right-to-left layout, as QLabel
        // itself does.
        style()->drawItemText(&painter,
                              room,
                              static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())),
                              palette(),
                              isEnabled(),
                              fontMetrics().elidedText(text(), Qt::ElideRight, room.width()),
                              foregroundRole());
    }

    bool event(QEvent* event) override
    {
        // A tooltip set by the page wins and goes to QLabel. Otherwise the whole text is offered
        // while it is cut, and a tip still on screen is hidden once the text fits again.
        if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
            if (is_cut())
                QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
            else
                QToolTip::hideText();
            // Handled in both cases, so the base class does not look at the empty tooltip again.
            return true;
        }
        return QLabel::event(event);
    }

private:
    // Compares the text with the width the label has now, not with its size hint, so the answer
    // changes with each resize.
    [[nodiscard]] bool is_cut() const
    {
        return !text().isEmpty() && fontMetrics().horizontalAdvance(text()) > contentsRect().width();
    }

    int m_cap = kStatusRoom;
};

/// A toolbar narrower than its labelled buttons shows their icons only (the label stays in the tooltip)
/// rather than letting the layout cut every label short. A page that changes a label while the toolbar
/// keeps its size gives it as the buttons' full text (kFullTextProperty, with the width it needs in
/// kFullWidthProperty) and the row is fitted again.
class ToolbarFit final : public QObject
{
public:
    explicit ToolbarFit(QFrame& frame)
        : QObject(&frame)
        , m_frame(frame)
    {
        // Only the frame is watched from the start; the buttons are added by collect() on the
        // first fit. The frame is also the QObject parent, so the reference stays good for as long
        // as the filter lives.
        frame.installEventFilter(this);
    }

    // Three things lead to a new fit: the frame is resized or shown, the status line wants other
    // room, or a button gets a new full text. The result is false throughout, so the watched
    // widgets still receive their events.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &m_frame && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            fit();
        else if (watched == &m_frame && event->type() == QEvent::LayoutRequest && status_room_changed())
            fit(); // a new status text needs another share of the row
        else if (watched != &m_frame && event->type() == QEvent::DynamicPropertyChange &&
                 static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kFullTextProperty)
            fit();
        return false;
    }

private:
    // A button that can fold, with the label and the minimum width it gets back when it unfolds.
    // Both are refreshed on each fit, because the page may change them while the button shows its
    // icon alone.
    struct Entry
    {
        QAbstractButton* button;
        QString text;
        int full_width;
    };

    // Takes the direct children that carry the toolbar mark, an icon and a text; a button without
    // an icon would be blank when folded. It has to run while the labels are still whole, since it
    // records the text and the minimum width as the full ones. The entries follow the order in
    // which the buttons were created, and set_labelled() folds from the end of that list, so
    // buttons must be created in the order they stand in the row.
    void collect()
    {
        for (QAbstractButton* button :
             m_frame.findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly))
            if (button->property("qv_toolbar").toBool() && !button->icon().isNull() &&
                !button->text().isEmpty()) {
                m_entries.push_back({button, button->text(), button->minimumWidth()});
                button->installEventFilter(this);
            }
    }

    /// The room the status line asks for, when it differs from what the row was last fitted with.
    [[nodiscard]] ToolbarStatusLabel* status() const
    {
        return m_frame.findChild<ToolbarStatusLabel*>(QString(), Qt::FindDirectChildrenOnly);
    }

    /// True when the status line asks for other room than the row was last fitted with.
    bool status_room_changed() const
    {
        const auto* line = status();
        // The stored room starts at -1 and wanted_room() is never negative, so before the first
        // fit this is true even for an empty line.
        return line != nullptr && line->wanted_room() != m_status_room;
    }

    // Starts over on each call from full labels and the full status room, then takes away what
    // does not fit. That is why the same function serves a toolbar that grows and one that
    // shrinks.
    void fit()
    {
        auto* line = status();
        if (line != nullptr) {
            m_status_room = line->wanted_room();
            // Lifts a cap left by an earlier, narrower fit; otherwise the status line would keep
            // its reduced share after the toolbar has grown.
            line->set_room_cap(ToolbarStatusLabel::kStatusRoom);
        }
        if (m_entries.empty())
            collect();
        // Refresh the labels the page changed meanwhile ("Vista Griglia" / "Vista Elenco", the rename
        // button's count) and the room they need.
        for (Entry& entry : m_entries) {
            // The property comes before the visible text. Without it the visible text is taken
            // only when there is one: a folded push button has an empty text, and storing that
            // would lose its label for good.
            if (const QVariant full = entry.button->property(kFullTextProperty); full.isValid())
                entry.text = full.toString();
            else if (!entry.button->text().isEmpty())
                entry.text = entry.button->text();
            if (const QVariant width = entry.button->property(kFullWidthProperty); width.isValid())
                entry.full_width = width.toInt();
        }
        // Labels go from the right end first, one button at a time, until the row fits.
        std::size_t labelled = m_entries.size();
        // All labels come back before anything is measured, so a wider toolbar regains those it
        // had folded.
        set_labelled(labelled);
        // Each pass folds one more button and measures again. Say the row needs 1300 pixels in a
        // frame of 1200: folding the last button from 130 to 36 leaves 1206, still too wide, and
        // folding the next from 120 to 36 leaves 1122, where the loop stops. With no entry left it
        // ends too, whatever the width.
        while (labelled > 0 && m_frame.layout()->minimumSize().width() > m_frame.width())
            set_labelled(--labelled);
        // Every label folded and still too wide: the status line gives up what is missing.
        const int over = m_frame.layout()->minimumSize().width() - m_frame.width();
        // With 50 pixels missing and a status line that counts 320, the cap becomes 270; with 400
        // missing it stops at 0 and the row stays too wide by the rest.
        if (line != nullptr && over > 0) {
            line->set_room_cap(std::max(0, line->minimumSizeHint().width() - over));
            m_frame.layout()->invalidate();
        }
    }

    /// The first `count` entries show their label, the others their icon only.
    void set_labelled(std::size_t count)
    {
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            Entry& entry = m_entries[i];
            const bool compact = i >= count;
            auto* tool = qobject_cast<QToolButton*>(entry.button);
            // A tool button can hide its text by style and keeps it; a push button has no such
            // style, so its text is emptied. An empty text on a push button is therefore the sign
            // that it is folded, which fit() and set_toolbar_label() rely on.
            if (tool != nullptr)
                tool->setToolButtonStyle(compact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
            else
                entry.button->setText(compact ? QString() : entry.text);
            // An explicit minimum width replaces the button's size hint in the layout, so these
            // numbers are what fit() measures. A folded button left with its full width would free
            // no room.
            entry.button->setMinimumWidth(compact ? (tool != nullptr ? 44 : 36) : entry.full_width);
        }
        // Drops the layout's cached sizes; without this the loop in fit() could read the minimum
        // from before the fold.
        m_frame.layout()->invalidate();
    }

    QFrame& m_frame;
    std::vector<Entry> m_entries;
    // The room the status line wanted at the last fit; eventFilter() compares with it.
    int m_status_room = -1;
};

// Creates the toolbar's widgets, then places them in a second step further down. The creation
// order of the buttons still counts: ToolbarFit folds the last one created first, here the view
// switch, and then works back towards the first.
QFrame* toolbar(QWidget& page, const PageTexts& texts, PageWidgets& w)
{
    auto* frame = new QFrame(&page);
    frame->setObjectName(QStringLiteral("qvToolbarCard"));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(6);
    w.btn_create_folder = toolbar_button(frame,
                                         "createFolderButton",
                                         "actions/32/folder-new.svg",
                                         texts.text("create_folder_short", "Crea"),
                                         texts.text("create_folder", "Crea Cartella"));
    w.btn_back = toolbar_button(frame,
                                "backButton",
                                "actions/32/go-previous.svg",
                                texts.text("back_short", "Indietro"),
                                texts.text("back", "Indietro"));
    w.btn_forward = toolbar_button(frame,
                                   "forwardButton",
                                   "actions/32/go-next.svg",
                                   texts.text("forward_short", "Avanti"),
                                   texts.text("forward", "Avanti"));
    w.btn_toggle_folder = toolbar_button(frame,
                                         "toggleTreeButton",
                                         "hide-gerarchia.svg",
                                         texts.text("tree_short", "Albero"),
                                         texts.text("toggle_folder_panel_tooltip", "Mostra/Nascondi Albero"));
    w.btn_refresh = toolbar_button(frame,
                                   "refreshButton",
                                   "view-refresh.svg",
                                   texts.text("refresh_short", "Aggiorna"),
                                   texts.text("refresh", "Aggiorna"));
    // The three actions are written straight into PageWidgets; the page finds them there and not
    // through the menu.
    w.btn_sort_menu = menu_button(
        frame,
        "sortMenuButton",
        "ordina.svg",
        texts.text("sort_short", "Ordina"),
        texts.text("sort_files_tooltip", "Strumenti di ordinamento"),
        {{texts.text("sort_files", "Ordina file per estensione"), "ordina.svg", &w.act_sort_files},
         {texts.text("sort_emby", "Ordina Emby/Jellyfin"),
          "apps/32/system-file-manager.svg",
          &w.act_sort_emby},
         {texts.text("media_rename", "Rinomina media"),
          "catalog/01_file_manager/04_rinomina_colore.svg",
          &w.act_media_rename}});
    w.btn_media_rename = toolbar_button(frame,
                                        "renameButton",
                                        "catalog/01_file_manager/04_rinomina_colore.svg",
                                        QStringLiteral("Rinomina"),
                                        QStringLiteral("Seleziona uno o più file per la rinomina in massa"));
    // Nothing is selected while the page is being built, so the rename button starts disabled; the
    // code here does not enable it later.
    w.btn_media_rename->setEnabled(false);
    w.btn_tools_menu = menu_button(
        frame,
        "toolsMenuButton",
        "actions/32/open-menu.svg",
        texts.text("tools_short", "Strumenti"),
        QStringLiteral("Ripristino, duplicati e controlli avanzati"),
        {{texts.text("restore_tree", "Ripristina alberatura"), "status/32/sync.svg", &w.act_restore_tree},
         {texts.text("delete_duplicates", "Elimina duplicati"),
          "places/32/user-trash.svg",
          &w.act_delete_duplicates},
         {QStringLiteral("Cancella cartelle vuote"),
          "places/32/folder-open.svg",
          &w.act_delete_empty_folders},
         {QStringLiteral("Integrità multipart"), "status/32/security-high.svg", &w.act_multipart_integrity}});
    w.btn_strm_manager = toolbar_button(frame,
                                        "strmManagerButton",
                                        "status/32/sync.svg",
                                        QStringLiteral("Gestione STRM"),
                                        QStringLiteral("Apri la gestione centralizzata degli STRM"));
    w.btn_trash_manager = toolbar_button(frame,
                                         "trashButton",
                                         "places/32/user-trash.svg",
                                         QStringLiteral("Cestino"),
                                         QStringLiteral("Apri il cestino"));
    w.chk_smartphone_cache = new QCheckBox(QStringLiteral("Cache immagini"), frame);
    w.chk_smartphone_cache->setObjectName(QStringLiteral("qvToolbarCheck"));
    w.chk_smartphone_cache->setAccessibleName(QStringLiteral("Cache immagini backup smartphone"));
    w.chk_smartphone_cache->setToolTip(
        QStringLiteral("Conserva le thumbnail del backup smartphone per una navigazione più rapida"));
    // Checked to match the default of SmartphoneDevice::cache_enabled, and hidden because no phone
    // folder is open yet. Nothing is connected at this point, so setting the state stores nothing.
    w.chk_smartphone_cache->setChecked(true);
    w.chk_smartphone_cache->hide();
    // Must be this class and not a plain QLabel: fit() asks it for its wanted room and sets its
    // cap.
    w.search_status = new ToolbarStatusLabel(frame);
    w.search_status->setObjectName(QStringLiteral("searchStatusLabel"));
    w.search_status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Zero means no explicit minimum, so the layout asks minimumSizeHint(); a positive value here
    // would override the room cap.
    w.search_status->setMinimumWidth(0);
    // Preferred lets the label shrink below its size hint. With a policy that cannot shrink, the
    // layout would count the whole text and the cap would have no effect.
    w.search_status->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const QString grid_text = texts.text("toggle_view_grid", "Vista Griglia");
    w.btn_toggle_view = toolbar_button(frame, "toggleViewButton", "view-grid.svg", grid_text, grid_text);
    w.cmb_thumb_size = new QComboBox(frame);
    w.cmb_thumb_size->setObjectName(QStringLiteral("thumbSizeComboBox"));
    w.cmb_thumb_size->addItems({texts.text("thumb_size_small", "Piccolo"),
                                texts.text("thumb_size_medium", "Medio"),
                                texts.text("thumb_size_large", "Grande")});
    // Index 1 is the middle size; the entries above must keep their order for this to hold.
    w.cmb_thumb_size->setCurrentIndex(1);
    w.chk_recursive_totals = new QCheckBox(QStringLiteral("Totali ricorsivi"), frame);
    w.chk_recursive_totals->setObjectName(QStringLiteral("qvToolbarCheck"));
    w.chk_recursive_totals->setToolTip(
        QStringLiteral("Se attivo: conteggio/peso includono anche sottocartelle."));
    w.chk_recursive_totals->setChecked(true);
    // The list needs its element type spelled out, because the pointers are of different widget
    // classes. Its order is the order on screen, from the left.
    for (QWidget* widget : std::initializer_list<QWidget*>{w.btn_create_folder,
                                                           w.btn_back,
                                                           w.btn_forward,
                                                           w.btn_toggle_folder,
                                                           w.btn_refresh,
                                                           w.btn_sort_menu,
                                                           w.btn_media_rename,
                                                           w.btn_tools_menu,
                                                           w.btn_strm_manager,
                                                           w.btn_trash_manager,
                                                           w.chk_smartphone_cache,
                                                           w.search_status})
        row->addWidget(widget);
    // The stretch takes the spare width, which keeps the view switch, the size box and the totals
    // check at the right edge.
    row->addStretch(1);
    row->addWidget(w.btn_toggle_view);
    row->addWidget(w.cmb_thumb_size);
    row->addWidget(w.chk_recursive_totals);
    // Owned by the frame through its QObject parent, so the pointer is not kept.
    new ToolbarFit(*frame);
    return frame;
}

// The thin strip that reports the loading of thumbnails. It is built hidden, and a hidden widget
// takes no room in the page's column, so the views do not start with a gap above them.
QFrame* thumbnail_strip(QWidget& page, PageWidgets& w)
{
    w.thumbnail_progress_frame = new QFrame(&page);
    w.thumbnail_progress_frame->setObjectName(QStringLiteral("qvThumbnailProgress"));
    auto* column = new QVBoxLayout(w.thumbnail_progress_frame);
    column->setContentsMargins(10, 2, 10, 4);
    column->setSpacing(2);
    w.thumbnail_progress_label =
        new QLabel(QStringLiteral("Caricamento anteprima immagini"), w.thumbnail_progress_frame);
    w.thumbnail_progress_label->setObjectName(QStringLiteral("qvMeta"));
    w.thumbnail_progress_bar = new QProgressBar(w.thumbnail_progress_frame);
    w.thumbnail_progress_bar->setObjectName(QStringLiteral("qvThumbnailProgressBar"));
    w.thumbnail_progress_bar->setTextVisible(false);
    w.thumbnail_progress_bar->setFixedHeight(4);
    // These colours are fixed in the sheet and not read from the theme tokens, so they stay the
    // same in a dark theme.
    w.thumbnail_progress_bar->setStyleSheet(
        QStringLiteral("QProgressBar{border:none;border-radius:2px;background:#e2e8f0;}"
                       "QProgressBar::chunk{border-radius:2px;background:qlineargradient(x1:0,y1:0,x2:1,y2:0,"
                       "stop:0 #2563eb,stop:1 #6d28d9);}"));
    column->addWidget(w.thumbnail_progress_label);
    column->addWidget(w.thumbnail_progress_bar);
    w.thumbnail_progress_frame->hide();
    return w.thumbnail_progress_frame;
}

// One figure of the statistics card, an icon and a title above a value. The value label is handed
// back through `value`, which must not be null, so that the page can update the number later; it
// starts at "0" and can be selected with the mouse.
QWidget* metric_box(QWidget* parent, const QIcon& icon, const QString& title, QLabel** value)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* header = new QHBoxLayout;
    header->setSpacing(7);
    auto* icon_label = new QLabel(box);
    icon_label->setObjectName(QStringLiteral("qvStatsIcon"));
    icon_label->setFixedSize(28, 28);
    icon_label->setAlignment(Qt::AlignCenter);
    // A 24 pixel image, centred in the fixed 28 pixel label above.
    icon_label->setPixmap(icon.pixmap(24, 24));
    auto* title_label = new QLabel(title, box);
    title_label->setObjectName(QStringLiteral("qvStatsLabel"));
    header->addWidget(icon_label);
    header->addWidget(title_label, 1);
    *value = new QLabel(QStringLiteral("0"), box);
    (*value)->setObjectName(QStringLiteral("qvStatsValue"));
    (*value)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addLayout(header);
    column->addWidget(*value);
    return box;
}

// Three metric boxes with equal stretch share the card's width. The height is held between 128 and
// 146 pixels, so the folder tree above takes the remaining height of the panel.
QFrame* stats_card(QWidget* parent, PageWidgets& w)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("qvStatsCard"));
    card->setMinimumHeight(128);
    card->setMaximumHeight(146);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 10);
    column->setSpacing(7);
    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(14);
    metrics->addWidget(metric_box(card,
                                  card->style()->standardIcon(QStyle::SP_DriveHDIcon),
                                  QStringLiteral("Spazio totale"),
                                  &w.lbl_stats_size),
                       1);
    metrics->addWidget(metric_box(card,
                                  resource_icon("actions/32/file-manager.svg"),
                                  QStringLiteral("Oggetti totali"),
                                  &w.lbl_stats_count),
                       1);
    metrics->addWidget(metric_box(card,
                                  resource_icon("mimes/32/office-database.svg"),
                                  QStringLiteral("Peso Database"),
                                  &w.lbl_stats_db_size),
                       1);
    column->addLayout(metrics);
    w.stats_progress = new QProgressBar(card);
    w.stats_progress->setRange(0, 100);
    // Starts full, in step with the "(100%)" in the label below; a change to one of the two has to
    // be made in the other as well.
    w.stats_progress->setValue(100);
    w.stats_progress->setTextVisible(false);
    w.stats_progress->setFixedHeight(6);
    w.lbl_stats_used = new QLabel(QStringLiteral("Utilizzato: 0 B (100%)"), card);
    w.lbl_stats_used->setObjectName(QStringLiteral("qvStatsUsed"));
    column->addWidget(w.stats_progress);
    column->addWidget(w.lbl_stats_used);
    return card;
}

// The search row, the tree with its filter and the statistics card, one below the other. The tree
// is the one item with a stretch factor, so extra height goes to it.
QWidget* left_panel(QWidget* parent, const PageTexts& texts, PageWidgets& w)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(QStringLiteral("qvPanel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    auto* search = new QHBoxLayout;
    search->setSpacing(8);
    w.search_edit = new QLineEdit(panel);
    w.search_edit->setObjectName(QStringLiteral("searchLineEdit"));
    w.search_edit->setPlaceholderText(texts.text("search_placeholder", "Cerca file..."));
    w.search_btn = tool_button(
        panel, "searchButton", resource_icon("find.svg"), QStringLiteral("Cerca file o cartelle"));
    w.clear_search_btn = tool_button(
        panel, "clearSearchButton", resource_icon("clear.svg"), QStringLiteral("Pulisci ricerca"));
    search->addWidget(w.search_edit, 1);
    search->addWidget(w.search_btn);
    search->addWidget(w.clear_search_btn);
    column->addLayout(search);
    w.chk_search_folders = new QCheckBox(QStringLiteral("Cerca anche cartelle"), panel);
    w.chk_search_folders->setChecked(true);
    // Checked and locked: the box tells the user that folders are part of the search and offers no
    // choice.
    w.chk_search_folders->setEnabled(false);
    w.chk_search_folders->setToolTip(
        QStringLiteral("La ricerca include sempre file e cartelle nella cartella corrente e sottocartelle."));
    column->addWidget(w.chk_search_folders);
    auto* tree_row = new QHBoxLayout;
    tree_row->setSpacing(4);
    w.tree_filter_edit = new QLineEdit(panel);
    w.tree_filter_edit->setObjectName(QStringLiteral("treeFilterLineEdit"));
    w.tree_filter_edit->setPlaceholderText(QStringLiteral("Filtra gerarchia…"));
    w.btn_tree_expand = tool_button(panel,
                                    "treeExpandButton",
                                    panel->style()->standardIcon(QStyle::SP_ArrowDown),
                                    QStringLiteral("Espandi (profondità 2)"));
    w.btn_tree_collapse = tool_button(panel,
                                      "treeCollapseButton",
                                      panel->style()->standardIcon(QStyle::SP_ArrowUp),
                                      QStringLiteral("Comprimi tutto"));
    tree_row->addWidget(w.tree_filter_edit, 1);
    tree_row->addWidget(w.btn_tree_expand);
    tree_row->addWidget(w.btn_tree_collapse);
    column->addLayout(tree_row);
    w.folders_tree = new QTreeWidget(panel);
    w.folders_tree->setObjectName(QStringLiteral("folderTreeWidget"));
    w.folders_tree->setHeaderHidden(true);
    w.folders_tree->setIconSize(QSize(18, 18));
    // Lets Qt measure one row and use its height for all, which keeps a long tree quick. A row
    // with a taller icon or a second line of text would be drawn wrongly, so all rows must keep
    // one height.
    w.folders_tree->setUniformRowHeights(true);
    w.folders_tree->setAnimated(false);
    // A double click leaves the branch as it is, so the page can give the gesture its own meaning
    // without the tree opening or closing under it.
    w.folders_tree->setExpandsOnDoubleClick(false);
    w.folders_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    column->addWidget(w.folders_tree, 1);
    column->addWidget(stats_card(panel, w));
    return panel;
}

// The breadcrumb bar, the notice that thumbnails are off, and the stack of the two file views. The
// bar's layout is left empty here and handed over in PageWidgets to be filled.
QWidget* right_panel(QWidget* parent, PageWidgets& w)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName(QStringLiteral("qvContentPanel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    w.breadcrumb_bar = new QFrame(panel);
    w.breadcrumb_bar->setObjectName(QStringLiteral("qvBreadcrumbBar"));
    w.breadcrumb_bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    w.breadcrumb_bar->setMaximumHeight(54);
    w.breadcrumb_layout = new QHBoxLayout(w.breadcrumb_bar);
    w.breadcrumb_layout->setContentsMargins(8, 6, 8, 6);
    w.breadcrumb_layout->setSpacing(2);
    column->addWidget(w.breadcrumb_bar);
    w.grid_thumbnails_off = new QLabel(
        QStringLiteral("Miniature spente: attivale con IMAGE_CACHE_ENABLED in Impostazioni ▸ Generale."),
        panel);
    w.grid_thumbnails_off->setObjectName(QStringLiteral("gridThumbnailsOffLabel"));
    w.grid_thumbnails_off->setContentsMargins(10, 4, 10, 4);
    // Hidden at first; it sits between the breadcrumb and the stack, so showing it pushes the
    // views down and covers nothing.
    w.grid_thumbnails_off->hide();
    column->addWidget(w.grid_thumbnails_off);
    w.file_view_stack = new QStackedWidget(panel);
    w.file_view_stack->setObjectName(QStringLiteral("fileViewStack"));
    w.table_list_panel = new QWidget(w.file_view_stack);
    auto* table_row = new QHBoxLayout(w.table_list_panel);
    table_row->setContentsMargins(0, 0, 0, 0);
    table_row->setSpacing(0);
    w.table_view = new QTableView(w.table_list_panel);
    w.table_view->setObjectName(QStringLiteral("fileTableView"));
    w.table_view->setProperty("qv_table_fixed_width", true);
    w.table_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    w.table_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    w.table_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view does not take ownership of a delegate; passing the view as its parent is what
    // deletes it in the end.
    w.table_view->setItemDelegate(new GlowDelegate(w.table_view));
    // Makes the view emit customContextMenuRequested on a right click; until something is
    // connected to that signal, no menu appears.
    w.table_view->setContextMenuPolicy(Qt::CustomContextMenu);
    w.table_view->setAlternatingRowColors(true);
    w.table_view->verticalHeader()->hide();
    w.table_view->setShowGrid(false);
    w.table_view->setSortingEnabled(false); // the backend sorts; a header click reads the folder again
    QHeaderView* header = w.table_view->horizontalHeader();
    // With the view's own sorting off, clicks must be switched on here, or the header would not
    // report them.
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    // The arrow is just a display in this set-up: it shows the order it is told and does not
    // reorder the rows.
    header->setSortIndicatorShown(true);
    header->setMinimumSectionSize(34);
    // The last column keeps its own width, so columns may end before the edge of the view or run
    // past it; in that case the horizontal bar appears.
    header->setStretchLastSection(false);
    w.table_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    w.table_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Cuts a long text in the middle, so the end of a file name, with its extension, stays
    // readable.
    w.table_view->setTextElideMode(Qt::ElideMiddle);
    // Without this, the view receives mouse moves only while a button is held down, and nothing
    // could follow the pointer over the rows.
    w.table_view->setMouseTracking(true);
    table_row->addWidget(w.table_view, 1);
    w.alphabet_bar = new AlphabetJumpBar(w.table_list_panel);
    table_row->addWidget(w.alphabet_bar);
    // The stack's first page, index 0, holds the table together with its jump bar; the grid added
    // below is index 1. The jump bar therefore disappears with the table when the grid is shown.
    w.file_view_stack->addWidget(w.table_list_panel);
    w.grid_view = new QListView(w.file_view_stack);
    w.grid_view->setObjectName(QStringLiteral("fileGridView"));
    w.grid_view->setViewMode(QListView::IconMode);
    // Lays the items out again when the view changes width, so the number of columns follows the
    // window.
    w.grid_view->setResizeMode(QListView::Adjust);
    // Items stay where the layout puts them and cannot be dragged about by the user.
    w.grid_view->setMovement(QListView::Static);
    w.grid_view->setSpacing(10);
    w.grid_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    w.grid_view->setContextMenuPolicy(Qt::CustomContextMenu);
    // Qt may take one item's size for all, so the size hints must be the same for the whole grid;
    // a change of thumbnail size has to reach all items together.
    w.grid_view->setUniformItemSizes(true);
    w.file_view_stack->addWidget(w.grid_view);
    column->addWidget(w.file_view_stack, 1);
    return panel;
}

// Builds the line at the foot of the page with neutral values, offline and without a channel, so
// that it reads sensibly before the first status arrives. The version label stays empty until its
// text is set, for which show_version() has the format.
QFrame* status_line(QWidget& page, PageWidgets& w)
{
    w.status_bar = new QFrame(&page);
    w.status_bar->setObjectName(QStringLiteral("qvStatusBar"));
    auto* row = new QHBoxLayout(w.status_bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(14);
    w.lbl_connection = new QLabel(QStringLiteral("●  Connessione: Offline"), w.status_bar);
    w.lbl_connection->setObjectName(QStringLiteral("qvOfflineLabel"));
    w.lbl_channel_status = new QLabel(QStringLiteral("☷  Canale: —"), w.status_bar);
    w.lbl_cut_status = new QLabel(QStringLiteral("✂ Tagliati: 0"), w.status_bar);
    w.lbl_cut_status->setObjectName(QStringLiteral("qvCutStatus"));
    w.lbl_cut_status->setToolTip(QStringLiteral("Nessun elemento tagliato."));
    w.lbl_scan_status = new QLabel(QStringLiteral("◷  Ultima scansione: —"), w.status_bar);
    w.lbl_version_status = new QLabel(w.status_bar);
    w.lbl_version_status->setObjectName(QStringLiteral("versionStatusLabel"));
    row->addWidget(w.lbl_connection);
    row->addWidget(w.lbl_channel_status);
    row->addWidget(w.lbl_cut_status);
    // Splits the row: connection, channel and cut items stay on the left, last scan and version on
    // the right.
    row->addStretch(1);
    row->addWidget(w.lbl_scan_status);
    row->addWidget(w.lbl_version_status);
    return w.status_bar;
}

} // namespace

// `name` is a path below img/icons with forward slashes: "actions/32/go-next.svg" becomes
// img/icons/actions/32/go-next.svg. It must be relative, since joining an absolute path would
// discard the folder.
QIcon page_icon(const char* name)
{
    return ui::resource_icon(std::filesystem::path("img") / "icons" / name);
}

void set_toolbar_label(QAbstractButton& button, const QString& text, int full_width)
{
    // Stored before the text, because the text property sets off the fit, which reads this width
    // straight away.
    button.setProperty(kFullWidthProperty, full_width);
    // Writing the text on a folded button would unfold it outside ToolbarFit; its new label waits
    // in the property until there is room.
    if (!button.text().isEmpty()) { // a toolbar short of room shows the icon alone
        button.setText(text);
        button.setMinimumWidth(full_width);
    }
    button.setProperty(kFullTextProperty, text); // last: the toolbar fits its row again
}

// Fills the empty page from top to bottom. The returned struct holds plain pointers to widgets
// that the page owns, so they are good only as long as the page and the widget in question exist.
PageWidgets build_page_layout(QWidget& page, const PageTexts& texts)
{
    PageWidgets w;
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(14, 12, 14, 10);
    column->setSpacing(10);
    // The helpers share this one struct by reference, each setting its own fields, so what they
    // created is in place by the time it is returned.
    w.toolbar = toolbar(page, texts, w);
    column->addWidget(w.toolbar);
    column->addWidget(thumbnail_strip(page, w));
    w.splitter = new QSplitter(Qt::Horizontal, &page);
    w.splitter->setObjectName(QStringLiteral("fileManagerSplitter"));
    w.splitter->setHandleWidth(12);
    w.left_panel = left_panel(w.splitter, texts, w);
    w.right_panel = right_panel(w.splitter, w);
    // The panels already have the splitter as parent; these calls settle their order, left at
    // index 0 and right at index 1, which the stretch and collapse settings below count on.
    w.splitter->addWidget(w.left_panel);
    w.splitter->addWidget(w.right_panel);
    // The right panel gets the larger part of any extra width. The panels' starting sizes weigh in
    // as well, so the result need not be exactly one to three.
    w.splitter->setStretchFactor(0, 1);
    w.splitter->setStretchFactor(1, 3);
    // The tree panel can be dragged shut down to nothing.
    w.splitter->setCollapsible(0, true);
    column->addWidget(w.splitter, 1);
    w.progress_bar = new QProgressBar(&page);
    w.progress_bar->hide();
    column->addWidget(w.progress_bar);
    column->addWidget(status_line(page, w));
    return w;
}

// Shows a waiting dialog and returns at once, even when modal. The caller has to close and delete
// it when the work ends; until then it belongs to `parent`, which deletes it if it goes first.
QProgressDialog* busy_dialog(QWidget& parent, const QString& title, const QString& label, Qt::WindowModality modality)
{
    // An equal minimum and maximum of 0 makes the bar run without a percentage, for work whose
    // length is unknown.
    auto* dialog = new QProgressDialog(label, QString(), 0, 0, &parent);
    dialog->setWindowTitle(title);
    dialog->setWindowModality(modality);
    // Without a cancel button the dialog has no control that could stop the work.
    dialog->setCancelButton(nullptr);
    // Together with the next call, this stops the dialog from hiding or resetting by itself when a
    // value reaches the maximum.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // Takes away the delay of four seconds with which Qt holds back a progress dialog.
    dialog->setMinimumDuration(0);
    dialog->show();
    return dialog;
}

// Gives a menu the page's look; menu_button() uses it for the toolbar's drop-downs. The colours
// are read at the time of the call, so a menu keeps them until it is passed through here again.
void polish_filemanager_menu(QMenu& menu)
{
    const ui::ThemeTokens tokens = ui::theme_tokens();
    // In a dark theme the text of disabled and of selected entries gets a fixed light colour
    // instead of the theme's own token.
    const bool dark = tokens.dark;
    // The selectors in the sheet below name this object, so the two must change together, or the
    // rules match nothing. The seven arguments are filled in by one arg() call, so a percent sign
    // in a colour text is not taken for a placeholder; %3, the border colour, serves the separator
    // too.
    menu.setObjectName(QStringLiteral("fileManagerContextMenu"));
    menu.setStyleSheet(
        QStringLiteral(
            "QMenu#fileManagerContextMenu{background:%1;color:%2;border:1px solid %3;border-radius:10px;"
            "padding:7px;}"
            "QMenu#fileManagerContextMenu::item{min-height:26px;padding:6px 18px 6px 8px;border-radius:7px;"
            "margin:1px 0;background:transparent;}"
            "QMenu#fileManagerContextMenu::item:disabled{color:%4;}"
            "QMenu#fileManagerContextMenu::item:selected{background:%5;color:%6;}"
            "QMenu#fileManagerContextMenu::item:pressed{background:%7;color:#ffffff;}"
            "QMenu#fileManagerContextMenu::separator{height:1px;background:%3;margin:6px 5px;}")
            .arg(token(tokens, "surface"),
                 token(tokens, "text"),
                 token(tokens, "border"),
                 dark ? QStringLiteral("#a9b8cc") : token(tokens, "disabled_text"),
                 token(tokens, "hover"),
                 dark ? QStringLiteral("#f8fbff") : token(tokens, "primary"),
                 token(tokens, "primary")));
}

// Writes the version label and its tooltip; the tooltip repeats both versions and adds the file
// they came from.
void show_version(QLabel& label, const QString& installed, const QString& latest, const QString& source)
{
    label.setText(QStringLiteral("ⓘ Versione: %1 · Ultima: %2").arg(installed, latest));
    QString tooltip =
        QStringLiteral("Versione installata: %1\nUltima versione nel JSON: %2").arg(installed, latest);
    // An empty source means that no version file was read, as VersionInfo::source has it, so the
    // line is left out.
    if (!source.isEmpty())
        tooltip += QStringLiteral("\nSorgente: %1").arg(source);
    label.setToolTip(tooltip);
}

} // namespace qv::pages::file_manager
