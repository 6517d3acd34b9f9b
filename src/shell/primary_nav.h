#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QVariant>

class QAction;
class QGridLayout;
class QMenu;
class QTimer;
class QVBoxLayout;

/// The primary navigation in the header: one button per page in a grid whose column count follows the
/// width, hover dropdowns of sub-pages for the Server, Bot and Settings pages, and the red badges of unread
/// bot notifications. Thread: the GUI thread only.
namespace qv::shell {

/// A count for a badge: an integer at least 0; anything that is not a number counts as 0.
[[nodiscard]] int badge_count(const QVariant& value);
/// The badge's text: the count, or "99+" above 99.
[[nodiscard]] QString badge_text(int count);

/// The grid's column count: the largest count from the number of buttons down to 2 whose columns (each as
/// wide as its widest button, button i in column i mod c) fit the width with their spacings; when none
/// fits, available ÷ `unit` rounded down, within 1..buttons.
[[nodiscard]] int nav_column_count(const std::vector<int>& widths, int available, int spacing, int unit);

/// One entry of a page's dropdown.
struct SubPageSpec
{
    QString label;
    QString icon; // resource path
    QVariant key; // the page's sub-page key: an integer or a text
    QString badge_kind;
};

/// The dropdown entries of a page (empty for pages without sub-pages). "File System FUSE" only on Linux.
[[nodiscard]] std::vector<SubPageSpec> submenu_specs_for_tab(const std::string& attr_name);

class NavDropdown;

class HoverMenuButton final : public QPushButton
{
    Q_OBJECT

public:
    explicit HoverMenuButton(const QString& text, QWidget* parent = nullptr);

    void setBadgeCount(const QVariant& count);

    [[nodiscard]] int badge_count_value() const { return m_badge_count; }

    void setSubmenuBadgeCounts(const std::map<QString, QVariant>& counts);

    [[nodiscard]] const std::map<QString, int>& submenu_badge_counts() const
    {
        return m_submenu_badge_counts;
    }

    void setHoverMenu(QMenu* menu);

    [[nodiscard]] QMenu* hover_menu() const { return m_hover_menu; }

    [[nodiscard]] NavDropdown* dropdown() const { return m_dropdown; }

    /// Shows the dropdown again under the button when it is open.
    void reposition_hover_menu();
    /// Width of the press area at the right edge that opens the dropdown.
    [[nodiscard]] static int arrow_zone_width();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void queue_show();
    void queue_hide_check();

    QMenu* m_hover_menu = nullptr;
    NavDropdown* m_dropdown = nullptr;
    bool m_hover_armed = false;
    int m_badge_count = 0;
    std::map<QString, int> m_submenu_badge_counts;
};

class NavDropdownItemButton final : public QPushButton
{
    Q_OBJECT

public:
    NavDropdownItemButton(QAction* action, QWidget* parent);

    [[nodiscard]] QAction* action_ref() const { return m_action; }

    void setBadgeCount(const QVariant& count);

    [[nodiscard]] int badge_count_value() const { return m_badge_count; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QAction* m_action;
    int m_badge_count = 0;
};

class NavDropdown final : public QFrame
{
    Q_OBJECT

public:
    NavDropdown(HoverMenuButton* owner_button, QMenu* menu);

    [[nodiscard]] HoverMenuButton* owner_button() const { return m_owner; }

    [[nodiscard]] const std::vector<NavDropdownItemButton*>& buttons() const { return m_buttons; }

    void refresh_badges();
    void show_for_button();
    /// The dropdown that is open, or none: at most one at any time.
    [[nodiscard]] static NavDropdown* open_dropdown();
    [[nodiscard]] static QString stylesheet(bool dark);

protected:
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    HoverMenuButton* m_owner;
    QMenu* m_menu;
    std::vector<NavDropdownItemButton*> m_buttons;
};

class PrimaryNav final : public QFrame
{
    Q_OBJECT

public:
    explicit PrimaryNav(QWidget* parent = nullptr);

    /// Adds the page's button (with its dropdown when the page has sub-pages) and queues a relayout.
    HoverMenuButton* add_button(const std::string& attr_name, const QString& title, const QIcon& icon);
    [[nodiscard]] HoverMenuButton* button(const std::string& attr_name) const;

    [[nodiscard]] const std::vector<std::string>& button_order() const { return m_order; }

    [[nodiscard]] QGridLayout* grid() const { return m_layout; }

    /// One relayout on the next event-loop turn, however often it is asked for.
    void queue_relayout();
    void relayout();
    [[nodiscard]] int column_count() const;

    /// Marks the button of `active_attr` (property `active`) and re-polishes every button.
    void sync_state(const std::string& active_attr);

    /// The frame's sheet for the mode; re-applied with the metrics by apply_modern_style().
    [[nodiscard]] static QString stylesheet(bool dark);
    void apply_modern_style(bool dark);

    /// The Bot button's total and its two entries' counts.
    void set_bot_badges(int total, int registration, int ticket);

    void reposition_open_menu();

Q_SIGNALS:
    void navigate_requested(const QString& attr_name, const QVariant& sub_index);
    /// The grid was rearranged: the header's height may change.
    void layout_changed();

private:
    std::map<std::string, HoverMenuButton*> m_buttons;
    std::vector<std::string> m_order;
    QGridLayout* m_layout;
    bool m_relayout_pending = false;
    std::optional<std::pair<std::vector<std::string>, int>> m_signature;
};

} // namespace qv::shell
