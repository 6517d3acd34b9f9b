#pragma once

#include <string_view>

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The inspector's one way to make a push button, and to let the text of its labels be selected.
// Thread: the GUI thread.
namespace qv::pages::inspector {

/// A push button with a pointing-hand cursor; the properties qv_primary and variant ("primary" or "info")
/// that the sheets read; at least px(32, 28) high and, with a text, as wide as its text plus px(46, 38);
/// expanding sideways, fixed in height; the icon of `icon` when one is named (ui::set_button_icon).
[[nodiscard]] QPushButton* button(const QString& text, std::string_view icon = {}, bool primary = false);

/// Makes the label's text selectable with mouse and keyboard and its links clickable; the label back.
QLabel* set_label_selectable(QLabel* label);
/// The same for the widget when it is a label and for every label below it.
void set_widget_labels_selectable(QWidget* widget);

} // namespace qv::pages::inspector
