#include "ui/gui_application.h"

#include <QThread>

#include "base/blocking_check.h"

namespace qv::ui {

GuiApplication::GuiApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{}

bool GuiApplication::notify(QObject* receiver, QEvent* event)
{
    // Worker threads with event loops dispatch through here too; only the GUI thread is marked.
    if (QThread::currentThread() != thread())
        return QApplication::notify(receiver, event);
    const NoBlockingScope gui(kGuiThreadRole);
    return QApplication::notify(receiver, event);
}

} // namespace qv::ui
