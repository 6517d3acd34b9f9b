#pragma once

#include <QApplication>

namespace qv::ui {

/// The application object of the windowed program (and of the widget tests): while the GUI thread
/// handles an event it is marked as a thread that must not block (base/blocking_check.h), so a slot,
/// timer or event handler that opens a database or writes a file stops a debug build at once.
class GuiApplication final : public QApplication
{
    Q_OBJECT

public:
    GuiApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

/// The role the GUI thread carries while it must not block.
inline constexpr char kGuiThreadRole[] = "GUI";

} // namespace qv::ui
