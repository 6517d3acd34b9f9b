/*
 * Builds the header's page buttons, the hover dropdowns under them and the red badges on both.
 * add_button turns a page's sub-page specs into QAction objects on a QMenu, and setHoverMenu
 * builds a NavDropdown with one item per action. A click on a page button and a triggered action
 * both end in navigate_requested, with an empty QVariant or the sub-page key. Hovering works
 * through single-shot timers that look at the pointer again when they fire, and a shared slot
 * tracks the open dropdown. Layout requests are merged into one relayout, which leaves the grid
 * alone while the button order and column count stay the same.
 */
#include "shell/primary_nav.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHideEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/sp.h"
#include "ui/icon_helpers.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell {

namespace {

// Name of the dynamic property that carries a spec's badge kind on its QAction. add_button writes
// it and refresh_badges reads it back.
constexpr char kBadgeKindProperty[] = "qv_badge_kind";
// The pointer must still be over the button when this delay ends, so a quick sweep along the row
// opens nothing.
constexpr int kShowDelayMs = 35;
// Gives the pointer time to cross the small gap between the button and its dropdown before the
// hide check runs.
constexpr int kHideDelayMs = 160;

// One slot for the whole process. The QPointer turns null when its dropdown is destroyed, so
// setHoverMenu can delete an open dropdown without leaving a dangling pointer here.
QPointer<NavDropdown>& open_slot()
{
    static QPointer<NavDropdown> open;
    return open;
}

/// The red badge of a count, drawn at `anchor_right` (x of its right edge) and `top`.
void paint_badge(QPainter& painter, const QWidget* widget, int count, int right, int top)
{
    if (count <= 0)
        return;
    QFont font = widget->font();
    font.setBold(true);
    // A font sized in pixels reports a negative point size and keeps its size. Otherwise 10 pt
    // becomes 7.8 pt, and 8 pt would give 6.24 but is held at 7.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.78));
    const QString text = badge_text(count);
    const int height = sp(18, 15);
    // The badge is at least as wide as it is high, so with half the height as corner radius a
    // single digit sits in a circle and longer text in a pill.
    const int width = std::max(height, QFontMetrics(font).horizontalAdvance(text) + sp(10, 8));
    const QRectF rect(right - width, top, width, height);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#dc2626")));
    painter.drawRoundedRect(rect, height / 2.0, height / 2.0);
    painter.setPen(Qt::white);
    painter.setFont(font);
    painter.drawText(rect, Qt::AlignCenter, text);
}

/// Keeps the cleaned count and repaints only when it changed.
void store_badge(QWidget* widget, int& stored, const QVariant& count)
{
    // Values are compared after cleaning, so going from -3 to a text that is no number is no
    // change: both are 0.
    const int value = badge_count(count);
    if (value == stored)
        return;
    stored = value;
    widget->update();
}

} // namespace

// Text must be a whole integer once trimmed: " 7 " gives 7, but "3.5" gives 0. Other types go
// through double and are cut toward zero, so a numeric 3.9 gives 3. Negative values end as 0, as
// does an invalid QVariant.
int badge_count(const QVariant& value)
{
    bool ok = false;
    int count = 0;
    if (value.userType() == QMetaType::QString) {
        count = value.toString().trimmed().toInt(&ok);
    } else {
        const double number = value.toDouble(&ok);
        count = ok ? static_cast<int>(number) : 0;
    }
    return ok ? std::max(0, count) : 0;
}

QString badge_text(int count)
{
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

// Example: widths 100, 150, 120, 90 with 300 available and spacing 10. Four columns need 460 + 30
// and three need 100 + 150 + 120 + 20 = 390, both too much. Two columns are 120 and 150 wide, 280
// with the spacing, so the result is 2.
int nav_column_count(const std::vector<int>& widths, int available, int spacing, int unit)
{
    const int buttons = static_cast<int>(widths.size());
    for (int columns = buttons; columns >= 2; --columns) {
        std::vector<int> column_width(static_cast<std::size_t>(columns), 0);
        for (int i = 0; i < buttons; ++i) {
            // The same row-by-row placement as in relayout's addWidget call. If one of them
            // changes, the widths measured here no longer describe the real grid.
            int& w = column_width[static_cast<std::size_t>(i % columns)];
            w = std::max(w, widths[static_cast<std::size_t>(i)]);
        }
        int total = spacing * (columns - 1);
        for (int w : column_width)
            total += w;
        if (total <= available)
            return columns;
    }
    // Reached when two columns are already too wide or there are fewer than two buttons. The inner
    // max calls prevent a division by zero and keep the upper bound at 1 or more for an empty
    // list.
    return std::clamp(available / std::max(1, unit), 1, std::max(1, buttons));
}

// The order here is the order in the dropdown. Keys are handed on unchanged in navigate_requested,
// so integer and text keys can stand side by side.
std::vector<SubPageSpec> submenu_specs_for_tab(const std::string& attr_name)
{
    using S = SubPageSpec;
    if (attr_name == "server_tab") {
        std::vector<S> specs = {
            {"Server / Stream", "img/icons/actions/32/network-wireless.svg", 0, {}},
            {"Gestione Librerie", "img/icons/mimes/32/video-x-generic.svg", 1, {}},
            {"Ispeziona Libreria", "img/icons/find.svg", 2, {}},
            {"Doppioni TMDB", "img/icons/actions/32/tag.svg", QStringLiteral("tmdb_duplicates"), {}},
            {"Episodi mancanti",
             "img/icons/mimes/32/video-x-generic.svg",
             QStringLiteral("missing_episodes"),
             {}},
            {"Skip Intro", "img/icons/actions/32/go-next.svg", QStringLiteral("skip_intro"), {}},
            {"Bot Librerie", "img/icons/actions/32/telegram.png", 3, {}},
            {"Gestione Canale Master", "img/icons/status/32/security-high.svg", 4, {}},
            {"Supporto Rclone WebDAV", "img/icons/actions/32/network-wireless.svg", 5, {}},
        };
#ifdef __linux__
        specs.push_back({"File System FUSE", "img/icons/places/32/folder.svg", 6, {}});
#endif
        return specs;
    }
    // The badge kinds in this list must match the map keys in set_bot_badges; an entry whose kind
    // has no count shows no badge.
    if (attr_name == "bot_tab") {
        return {
            {"Admin", "img/icons/actions/32/telegram.png", 0, {}},
            {"Utenti", "img/icons/apps/32/system-users.svg", 1, QStringLiteral("registration")},
            {"Comandi", "img/icons/actions/32/preferences-system-linux.svg", 2, {}},
            {"Config", "img/icons/mimes/32/application-json.svg", 3, {}},
            {"Log Admin", "img/icons/status/32/dialog-information.svg", 4, {}},
            {"Log Users", "img/icons/apps/32/system-file-manager.svg", 5, {}},
            {"Ticket", "img/icons/actions/32/help-about.svg", 6, QStringLiteral("ticket")},
            {"Lingue", "img/icons/wiki.png", 7, {}},
        };
    }
    if (attr_name == "settings_tab") {
        return {
            {"Generale", "img/icons/actions/32/open-menu.svg", 0, {}},
            {"Multipart", "img/icons/mimes/32/application-json.svg", 1, {}},
            {"Backup", "img/icons/backup.svg", 2, {}},
            {"Sicurezza", "img/icons/status/32/security-high.svg", 3, {}},
            {"Account", "img/icons/actions/32/telegram.png", 4, {}},
            {"Bot Tokens", "img/icons/actions/32/telegram.png", 5, {}},
        };
    }
    // An empty list makes add_button skip the menu, which leaves the button without arrow or
    // dropdown.
    return {};
}

// --- HoverMenuButton -------------------------------------------------------------------------------------

HoverMenuButton::HoverMenuButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
{
    // Without tracking, Qt sends move events only while a mouse button is held, and mouseMoveEvent
    // could not start the hover timer.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

int HoverMenuButton::arrow_zone_width()
{
    return sp(30, 24);
}

void HoverMenuButton::setBadgeCount(const QVariant& count)
{
    store_badge(this, m_badge_count, count);
}

// The new map replaces the old one as a whole, so a kind that is left out falls back to 0. The
// counts are kept even without a dropdown, because show_for_button reads them again on opening.
void HoverMenuButton::setSubmenuBadgeCounts(const std::map<QString, QVariant>& counts)
{
    std::map<QString, int> cleaned;
    for (const auto& [kind, count] : counts)
        cleaned[kind] = badge_count(count);
    if (cleaned == m_submenu_badge_counts)
        return;
    m_submenu_badge_counts = std::move(cleaned);
    if (m_dropdown != nullptr)
        m_dropdown->refresh_badges();
}

// The dropdown takes the menu's actions as they are at this call; actions added to the menu
// afterwards get no item. A null menu removes both the dropdown and the arrow.
void HoverMenuButton::setHoverMenu(QMenu* menu)
{
    m_hover_menu = menu;
    delete m_dropdown;
    m_dropdown = menu != nullptr ? new NavDropdown(this, menu) : nullptr;
    setToolTip(QStringLiteral("Clic: apri la pagina principale. Hover o freccia a destra: apri il menu."));
}

// A hidden dropdown stays hidden, so moving or resizing the button cannot open one.
void HoverMenuButton::reposition_hover_menu()
{
    if (m_dropdown != nullptr && m_dropdown->isVisible())
        m_dropdown->show_for_button();
}

// Entering and the stream of move events share one pending timer through m_hover_armed. Once it
// has fired, a further move can arm it again and reopen a dropdown that was hidden while the
// pointer stayed on the button.
void HoverMenuButton::queue_show()
{
    if (m_hover_menu == nullptr || m_hover_armed)
        return;
    m_hover_armed = true;
    QTimer::singleShot(kShowDelayMs, this, [this] {
        // Cleared before the test, so a hover that fails it does not block later ones.
        m_hover_armed = false;
        if (underMouse() && isEnabled() && isVisible() && m_dropdown != nullptr)
            m_dropdown->show_for_button();
    });
}

// Several checks may be pending at once. That does no harm, because each one judges the state at
// the moment it fires.
void HoverMenuButton::queue_hide_check()
{
    QTimer::singleShot(kHideDelayMs, this, [this] {
        if (m_dropdown == nullptr || !m_dropdown->isVisible())
            return;
        // Moving from the button into the dropdown keeps it open; it closes when the pointer is
        // over neither. NavDropdown::leaveEvent makes the same test for the way out of the
        // dropdown.
        if (!underMouse() && !m_dropdown->underMouse())
            m_dropdown->hide();
    });
}

void HoverMenuButton::enterEvent(QEvent* event)
{
    QPushButton::enterEvent(event);
    queue_show();
}

void HoverMenuButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    queue_hide_check();
}

void HoverMenuButton::mouseMoveEvent(QMouseEvent* event)
{
    QPushButton::mouseMoveEvent(event);
    queue_show();
}

// A press in the arrow zone does not reach QPushButton, so no click follows on release and the
// page is not opened. With a width of 150 and a zone of 30, presses at x of 120 or more open the
// dropdown.
void HoverMenuButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_dropdown != nullptr &&
        event->pos().x() >= width() - arrow_zone_width()) {
        m_dropdown->show_for_button();
        event->accept();
        return;
    }
    QPushButton::mousePressEvent(event);
}

void HoverMenuButton::moveEvent(QMoveEvent* event)
{
    QPushButton::moveEvent(event);
    // The zero delay moves this to a later turn of the event loop, after the geometry change now
    // being handled.
    QTimer::singleShot(0, this, &HoverMenuButton::reposition_hover_menu);
}

void HoverMenuButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    QTimer::singleShot(0, this, &HoverMenuButton::reposition_hover_menu);
}

// The base class paints first, so the arrow at the bottom right and the badge at the top right lie
// over the button's own drawing.
void HoverMenuButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    if (m_hover_menu != nullptr) {
        painter.setPen(QColor(QStringLiteral("#64748b")));
        const QRect area = rect().adjusted(0, 0, -sp(8, 6), -sp(4, 3));
        painter.drawText(area, Qt::AlignRight | Qt::AlignBottom, QStringLiteral("▾"));
    }
    paint_badge(painter, this, m_badge_count, width() - sp(6, 4), sp(3, 2));
}

// --- NavDropdownItemButton -------------------------------------------------------------------------------

NavDropdownItemButton::NavDropdownItemButton(QAction* action, QWidget* parent)
    : QPushButton(action->text(), parent)
    , m_action(action)
{
    // NavDropdown::stylesheet selects the items by this object name.
    setObjectName(QStringLiteral("primaryNavDropdownItem"));
    setProperty("qv_no_text_fit", true);
    setIcon(action->icon());
    setCursor(Qt::PointingHandCursor);
    setMinimumWidth(fontMetrics().horizontalAdvance(text()) + sp(58, 48));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NavDropdownItemButton::setBadgeCount(const QVariant& count)
{
    store_badge(this, m_badge_count, count);
}

void NavDropdownItemButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (m_badge_count <= 0)
        return;
    QPainter painter(this);
    // Must equal the height used in paint_badge, or the badge is off centre. A button 44 high with
    // a badge of 18 puts the top at 13; the lower limit keeps a margin on very low buttons.
    const int height = sp(18, 15);
    const int top = std::max(sp(4, 3), (this->height() - height) / 2);
    paint_badge(painter, this, m_badge_count, width() - sp(12, 10), top);
}

// --- NavDropdown -----------------------------------------------------------------------------------------

NavDropdown::NavDropdown(HoverMenuButton* owner_button, QMenu* menu)
    : QFrame(owner_button->window())
    , m_owner(owner_button)
    , m_menu(menu)
{
    setObjectName(QStringLiteral("primaryNavDropdown"));
    setAttribute(Qt::WA_StyledBackground);
    setMouseTracking(true);
    auto* layout = new QVBoxLayout(this);
    const int margin = sp(6, 4);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(sp(2, 1));
    for (QAction* action : menu->actions()) {
        auto* item = new NavDropdownItemButton(action, this);
        // Hidden before the action is triggered, so the dropdown is closed by the time
        // navigate_requested goes out. The lambda holds a plain pointer, so the action must live
        // as long as its item can be clicked.
        connect(item, &QPushButton::clicked, this, [this, action] {
            hide();
            action->trigger();
        });
        layout->addWidget(item);
        m_buttons.push_back(item);
    }
    // An explicit hide is needed: a child that was neither shown nor hidden would appear together
    // with the window when that is first shown.
    hide();
}

NavDropdown* NavDropdown::open_dropdown()
{
    return open_slot().data();
}

QString NavDropdown::stylesheet(bool dark)
{
    const QString frame_bg = dark ? QStringLiteral("#172033") : QStringLiteral("#ffffff");
    const QString frame_border = dark ? QStringLiteral("#2d3b55") : QStringLiteral("#cfdced");
    const QString text = dark ? QStringLiteral("#e5eefc") : QStringLiteral("#1d2a44");
    const QString hover_bg = dark ? QStringLiteral("#20314e") : QStringLiteral("#e8f2ff");
    const QString hover_text = dark ? QStringLiteral("#ffffff") : QStringLiteral("#005fd1");
    return QStringLiteral(
               "QFrame#primaryNavDropdown { background: %1; border: 1px solid %2; border-radius: 8px; }"
               "QPushButton#primaryNavDropdownItem { background: transparent; border: none; "
               "border-radius: 6px; color: %3; font-weight: 500; text-align: left; "
               "padding: 7px 44px 7px 12px; min-height: 30px; }"
               "QPushButton#primaryNavDropdownItem:hover { background: %4; color: %5; }")
        .arg(frame_bg, frame_border, text, hover_bg, hover_text);
}

// The owner button holds the counts and this only copies them into the items, so it can be run at
// any time.
void NavDropdown::refresh_badges()
{
    const auto& counts = m_owner->submenu_badge_counts();
    for (NavDropdownItemButton* item : m_buttons) {
        const QString kind = item->action_ref()->property(kBadgeKindProperty).toString();
        // Entries without a kind skip the lookup. They and kinds without a count get 0, which also
        // clears a badge left from before.
        const auto it = kind.isEmpty() ? counts.end() : counts.find(kind);
        item->setBadgeCount(it == counts.end() ? 0 : it->second);
    }
}

// Serves for opening as well as for moving an open dropdown. It is a child of the window and would
// be cut off at the window's edge, so its position is fitted inside.
void NavDropdown::show_for_button()
{
    QWidget* win = m_owner->window();
    if (win == nullptr)
        return;
    // The button may have come into another window since the dropdown was built. setParent hides
    // the widget, and hideEvent may then empty the slot, so this has to come before the slot is
    // set.
    if (parentWidget() != win)
        setParent(win);
    // Read before the slot is overwritten, since afterwards the previous dropdown could no longer
    // be found and would stay open.
    if (NavDropdown* other = open_slot().data(); other != nullptr && other != this)
        other->hide();
    open_slot() = this;
    // The sheet's padding and font weight change the size hint, so styling and badges come before
    // measuring. Reading the mode here also picks up a theme switch at the next opening.
    ui::set_page_stylesheet(this, stylesheet(ui::is_dark_mode()));
    refresh_badges();
    adjustSize();
    const int width = std::max({sizeHint().width(), m_owner->width(), sp(230, 190)});
    const int height = sizeHint().height();
    const QPoint anchor = m_owner->mapTo(win, QPoint(0, m_owner->height())) + QPoint(0, sp(4, 2));
    const int inset = sp(8, 6);
    const QRect bounds = win->rect().adjusted(inset, inset, -inset, -inset);
    // QRect::right() is the last pixel inside, hence the + 1. In a window 800 wide with inset 8, a
    // dropdown of 230 starts at 562 at most. The inner max keeps the clamp's bounds in order when
    // the window is narrower than the dropdown.
    int x = std::clamp(anchor.x(), bounds.left(), std::max(bounds.left(), bounds.right() + 1 - width));
    int y = anchor.y();
    // Too low means trying above the button first. With a lower limit of 592, height 200 and
    // anchor 450 the dropdown would end at 650; a button top of 410 and a gap of 4 give 206
    // instead. Without room above, it rests on the bottom edge.
    if (y + height > bounds.bottom() + 1) {
        const int above = m_owner->mapTo(win, QPoint(0, 0)).y() - sp(4, 2) - height;
        y = above >= bounds.top() ? above : bounds.bottom() + 1 - height;
    }
    // A dropdown higher than the bounds starts at their top, so its first entries stay in view.
    y = std::clamp(y, bounds.top(), std::max(bounds.top(), bounds.bottom() + 1 - height));
    setGeometry(x, y, width, height);
    show();
    raise();
}

void NavDropdown::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    QTimer::singleShot(kHideDelayMs, this, [this] {
        if (!underMouse() && !m_owner->underMouse())
            hide();
    });
}

void NavDropdown::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    // Clears the slot only when it is this dropdown's own, so hiding an older one cannot erase its
    // successor.
    if (open_slot().data() == this)
        open_slot() = nullptr;
}

// --- PrimaryNav ------------------------------------------------------------------------------------------

PrimaryNav::PrimaryNav(QWidget* parent)
    : QFrame(parent)
    , m_layout(new QGridLayout(this))
{
    setObjectName(QStringLiteral("primaryNav"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    apply_modern_style(ui::is_dark_mode());
}

QString PrimaryNav::stylesheet(bool dark)
{
    // Both colour sets are filled by position, so a new or moved field has to be changed in kLight
    // and kDark alike.
    struct Set
    {
        const char* frame_bg;
        const char* frame_border;
        const char* text;
        const char* hover_bg;
        const char* hover_border;
        const char* hover_text;
        const char* active_bg;
        const char* active_border;
        const char* active_text;
    };

    static constexpr Set kLight{
        "#ffffff", "#d8e3f2", "#1d2a44", "#eef6ff", "#c8dcf7", "#0b63db", "#e8f2ff", "#b8d4f8", "#005fd1"};
    static constexpr Set kDark{
        "#172033", "#2d3b55", "#dbe7f8", "#20314e", "#3b5d92", "#ffffff", "#203a61", "#4d79bb", "#ffffff"};
    const Set& s = dark ? kDark : kLight;
    // The nine colours go in with one call. Each following arg() then fills the lowest number
    // left, so the order of the last four calls decides which size lands in %10 to %13.
    return QStringLiteral(
               "QFrame#primaryNav { background: %1; border: 1px solid %2; border-radius: %10px; }"
               "QPushButton#primaryNavButton { background: transparent; border: 1px solid transparent; "
               "color: %3; border-radius: %10px; padding: %11px %12px; font-size: %13px; "
               "font-weight: 500; }"
               "QPushButton#primaryNavButton:hover { background: %4; border: 1px solid %5; color: %6; }"
               "QPushButton#primaryNavButton[active=\"true\"] { background: %7; border: 1px solid %8; "
               "color: %9; }")
        .arg(QLatin1String(s.frame_bg),
             QLatin1String(s.frame_border),
             QLatin1String(s.text),
             QLatin1String(s.hover_bg),
             QLatin1String(s.hover_border),
             QLatin1String(s.hover_text),
             QLatin1String(s.active_bg),
             QLatin1String(s.active_border),
             QLatin1String(s.active_text))
        .arg(sp(8, 6))
        .arg(sp(6, 5))
        .arg(sp(8, 6))
        .arg(sp(12, 11));
}

// Resizes the buttons that exist already; add_button gives later ones the same icon size and
// minimum height, so the two places must agree.
void PrimaryNav::apply_modern_style(bool dark)
{
    ui::set_page_stylesheet(this, stylesheet(dark));
    m_layout->setContentsMargins(sp(10), sp(6), sp(10), sp(6));
    m_layout->setHorizontalSpacing(sp(8));
    m_layout->setVerticalSpacing(sp(6));
    for (const auto& [attr, button] : m_buttons) {
        const int icon = sp(18, 15);
        button->setIconSize(QSize(icon, icon));
        button->setMinimumHeight(sp(38, 32));
    }
    queue_relayout();
}

HoverMenuButton* PrimaryNav::add_button(const std::string& attr_name, const QString& title, const QIcon& icon)
{
    auto* button = new HoverMenuButton(title, this);
    button->setObjectName(QStringLiteral("primaryNavButton"));
    button->setProperty("qv_nav", true);
    button->setProperty("qv_no_text_fit", true);
    button->setIcon(icon);
    const int icon_side = sp(18, 15);
    button->setIconSize(QSize(icon_side, icon_side));
    button->setMinimumHeight(sp(38, 32));
    button->setMinimumWidth(
        std::max(sp(112, 96), button->fontMetrics().horizontalAdvance(title) + sp(58, 48)));
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const QString attr = QString::fromStdString(attr_name);
    // The empty QVariant stands for the page itself, as opposed to one of its sub-pages.
    connect(
        button, &QPushButton::clicked, this, [this, attr] { Q_EMIT navigate_requested(attr, QVariant()); });

    const auto specs = submenu_specs_for_tab(attr_name);
    if (!specs.empty()) {
        auto* menu = new QMenu(button);
        menu->setObjectName(QStringLiteral("primaryNavMenu"));
        for (const SubPageSpec& sub : specs) {
            QAction* action = menu->addAction(ui::resource_icon(sub.icon.toStdString()), sub.label);
            if (!sub.badge_kind.isEmpty())
                action->setProperty(kBadgeKindProperty, sub.badge_kind);
            const QVariant key = sub.key;
            connect(action, &QAction::triggered, this, [this, attr, key] {
                Q_EMIT navigate_requested(attr, key);
            });
        }
        // Must follow the loop, because the NavDropdown constructor reads the menu's actions once.
        button->setHoverMenu(menu);
    }
    if (auto it = m_buttons.find(attr_name); it != m_buttons.end())
        it->second->deleteLater();
    else
        m_order.push_back(attr_name);
    // Each name in m_order has an entry in m_buttons, and a repeated name is not listed twice.
    // relayout depends on this when it calls at().
    m_buttons[attr_name] = button;
    queue_relayout();
    return button;
}

HoverMenuButton* PrimaryNav::button(const std::string& attr_name) const
{
    const auto it = m_buttons.find(attr_name);
    return it == m_buttons.end() ? nullptr : it->second;
}

void PrimaryNav::queue_relayout()
{
    if (m_relayout_pending)
        return;
    // Adding five buttons in a row thus leads to one relayout that sees all five. relayout itself
    // clears the flag.
    m_relayout_pending = true;
    QTimer::singleShot(0, this, &PrimaryNav::relayout);
}

// The count last applied to the grid, not one worked out for the current width; 0 before the first
// arrangement.
int PrimaryNav::column_count() const
{
    return m_signature ? m_signature->second : 0;
}

void PrimaryNav::relayout()
{
    // Cleared before the early returns. The constructor queues a relayout while there are no
    // buttons, and a flag left set would block all later requests.
    m_relayout_pending = false;
    if (m_order.empty())
        return;
    const QMargins margins = m_layout->contentsMargins();
    const int available = std::max(1, std::max(1, width()) - margins.left() - margins.right());
    const int spacing = std::max(0, m_layout->horizontalSpacing());
    std::vector<int> widths;
    std::vector<HoverMenuButton*> buttons;
    for (const std::string& attr : m_order) {
        HoverMenuButton* b = m_buttons.at(attr);
        buttons.push_back(b);
        widths.push_back(std::max({b->minimumWidth(), sp(112, 96), b->sizeHint().width()}));
    }
    const int columns = nav_column_count(widths, available, spacing, sp(92, 78));
    auto signature = std::pair{m_order, columns};
    // The first pass finds no stored signature and goes on. After that, a repeated call returns
    // here unless the order or the column count changed.
    if (m_signature == signature)
        return;
    m_signature = std::move(signature);
    // takeAt hands over the layout item but not the button, so deleting the item leaves the button
    // alive to be added again.
    while (QLayoutItem* item = m_layout->takeAt(0))
        delete item;
    const int count = static_cast<int>(buttons.size());
    for (int row = 0; row <= std::max(5, count); ++row)
        m_layout->setRowStretch(row, 0);
    // Stretch factors outlive the removed items. Going from five columns to three would otherwise
    // leave two empty columns still claiming width.
    for (int col = 0; col <= std::max(9, count); ++col)
        m_layout->setColumnStretch(col, 0);
    for (int i = 0; i < count; ++i) {
        HoverMenuButton* b = buttons[static_cast<std::size_t>(i)];
        m_layout->addWidget(b, i / columns, i % columns);
        // A button added while the window shows is shown only on a later turn of the event loop, and
        // until then the grid leaves its row out of the height the header takes.
        b->show();
    }
    for (int col = 0; col < columns; ++col)
        m_layout->setColumnStretch(col, 1);
    // Computes the layout now, so receivers of layout_changed can read the new height at once.
    m_layout->activate();
    Q_EMIT layout_changed();
}

void PrimaryNav::sync_state(const std::string& active_attr)
{
    for (const auto& [attr, button] : m_buttons) {
        button->setProperty("active", attr == active_attr);
        // Qt does not re-evaluate a selector such as [active="true"] when the property changes;
        // the style has to be taken off and put on again.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
}

// The total is shown as given and not summed from the other two. Counts that arrive before the Bot
// button exists are dropped.
void PrimaryNav::set_bot_badges(int total, int registration, int ticket)
{
    HoverMenuButton* bot = button("bot_tab");
    if (bot == nullptr)
        return;
    bot->setBadgeCount(total);
    bot->setSubmenuBadgeCounts(
        {{QStringLiteral("registration"), registration}, {QStringLiteral("ticket"), ticket}});
}

// A button gets a moveEvent only when its position within its parent changes, so after a move of
// the whole header the open dropdown has to be placed through this call.
void PrimaryNav::reposition_open_menu()
{
    if (NavDropdown* open = NavDropdown::open_dropdown())
        open->owner_button()->reposition_hover_menu();
}

} // namespace qv::shell
