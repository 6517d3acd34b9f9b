#include "ui/wheel_focus.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace qv::ui {

namespace {

/// Passes the wheel of a field without focus on to its parents, as if the field did not take it.
class WheelPastField final : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel || !watched->isWidgetType() ||
            static_cast<QWidget*>(watched)->hasFocus())
            return false;
        event->ignore(); // an ignored wheel goes on to the parent, up to the scroll area
        return true;
    }
};

/// One filter for the application, so a field covered twice is filtered once.
QObject& wheel_filter()
{
    static QPointer<WheelPastField> filter;
    if (filter.isNull())
        filter = new WheelPastField(QCoreApplication::instance());
    return *filter;
}

void guard(QWidget& field)
{
    if (field.focusPolicy() == Qt::WheelFocus)
        field.setFocusPolicy(Qt::StrongFocus);
    field.installEventFilter(&wheel_filter());
}

} // namespace

void wheel_needs_focus(QWidget& root)
{
    for (QAbstractSpinBox* spin : root.findChildren<QAbstractSpinBox*>())
        guard(*spin);
    for (QComboBox* combo : root.findChildren<QComboBox*>())
        guard(*combo);
}

} // namespace qv::ui
