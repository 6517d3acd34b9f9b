#pragma once

#include <map>
#include <optional>

#include <QString>

class QPushButton;
class QTreeWidget;

// The users administration page's own damped scale (a page of many controls grows slower than the
// application's scale), its two style sheets in light colours (the theme kit adapts them to dark mode), the
// action buttons' style by role and the trees' set-up. Thread: GUI.
namespace qv::pages::bot_users::user_admin {

/// The application's `quiverly_ui_scale` (0 or unreadable: 1.0), clamped to 0.85..2.0.
[[nodiscard]] double active_ui_scale();
[[nodiscard]] double layout_scale();
[[nodiscard]] double font_scale();
/// value × the layout factor, to the nearest integer (halves to even), at least `minimum`.
[[nodiscard]] int spx(double value, int minimum = 1);
/// The same with the font factor.
[[nodiscard]] int font_px(double value, int minimum = 9);

[[nodiscard]] QString users_stylesheet();
[[nodiscard]] QString stars_panel_stylesheet();

/// `role` (else the button's qv_role, else info; unknown: info) sets the colours; the text its base width.
void style_action_button(QPushButton* button, const QString& role = {});
/// The base width of an action button's text (132 for any text the table does not name).
[[nodiscard]] int action_base_width(const QString& text);

void configure_admin_tree(QTreeWidget* tree,
                          std::optional<int> action_width = std::nullopt,
                          const std::map<int, int>& fixed_columns = {});
void resize_tree_items(QTreeWidget* tree, int row_height);
/// Fits the columns `configure_admin_tree` set into the tree's viewport: when the fixed widths and the
/// action width leave the first column less than its floor, the fixed columns give way down to the
/// header's minimum section, then the action column down to its widest button, whose cell then wraps its
/// buttons onto more lines and its row grows to hold them. Runs again on every resize of the viewport.
void fit_admin_tree(QTreeWidget* tree);
/// The first column's floor before the other columns give way.
[[nodiscard]] int first_column_floor();

} // namespace qv::pages::bot_users::user_admin
