#pragma once

#include <set>

#include <QString>

class QWidget;

/// Responsive item views: tables and trees fit their viewport with elastic columns and middle elision
/// instead of a horizontal scroll bar. Thread: the GUI thread.
namespace qv::ui {

/// Column titles (trimmed, lower case) sized to their contents rather than stretched.
[[nodiscard]] const std::set<QString>& compact_headers();

/// Makes `view` responsive; nothing for a null widget or one whose `qv_table_fixed_width` is true.
/// `compact` empty: compact_headers(). Widgets that are not item views are left alone.
void configure_responsive_table(QWidget* view, const std::set<QString>& compact = {});

/// The column count: a table view's header sections, else the model's top-level columns (0 without one).
[[nodiscard]] int column_count(QWidget* view);
/// A column's title: a table widget's header item, else the model's horizontal header data.
[[nodiscard]] QString header_text(QWidget* view, int column);

} // namespace qv::ui
