#pragma once

#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

/// The one way to hand work back to the GUI thread: `fn` runs there, queued, and never once `context` has
/// been destroyed. Thread: callable from any thread.
namespace qv::ui {

template <class Fn> void post_to_gui(QObject* context, Fn&& fn)
{
    QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

} // namespace qv::ui
