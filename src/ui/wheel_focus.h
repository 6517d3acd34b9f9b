#pragma once

class QWidget;

/// Fields on scrolled pages and the mouse wheel. Thread: the GUI thread.
namespace qv::ui {

/// Spin boxes and combo boxes under `root` take the mouse wheel only once they have focus (a click or
/// Tab gives it, the wheel never does): a wheel turned over one the user scrolls past moves the scroll
/// area around it and leaves the value alone. Fields made under `root` afterwards need another call;
/// calling it again on the same fields changes nothing.
void wheel_needs_focus(QWidget& root);

} // namespace qv::ui
