#pragma once

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>

namespace qv::test {

/// One notch of a mouse wheel over the middle of `widget` (up for a positive `notches`), delivered as Qt
/// delivers one from the window system: to the deepest widget under the pointer, then up its parents
/// while none takes it, up to the window or a widget that keeps mouse events to itself. (Qt passes on
/// only wheels the window system sent, which a test cannot make.) Header only: only tests that link Qt
/// include it.
inline void turn_wheel(QWidget& widget, int notches)
{
    const QPoint centre = widget.rect().center();
    QWidget* target = widget.childAt(centre);
    if (target == nullptr)
        target = &widget;
    const QPoint global = widget.mapToGlobal(centre);
    for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
        QWheelEvent wheel(QPointF(w->mapFromGlobal(global)),
                          QPointF(global),
                          QPoint(),
                          QPoint(0, 120 * notches),
                          Qt::NoButton,
                          Qt::NoModifier,
                          Qt::NoScrollPhase,
                          false);
        const bool handled = QApplication::sendEvent(w, &wheel);
        if ((handled && wheel.isAccepted()) || w->isWindow() || w->testAttribute(Qt::WA_NoMousePropagation))
            return;
    }
}

} // namespace qv::test
