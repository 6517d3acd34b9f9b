#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <QObject>

#include "ui/post_to_gui.h"

namespace qv::ui {

/// Carries results from pool threads back to one GUI object that may be destroyed meanwhile: the object
/// holds the relay and detaches it when it goes (its destructor), jobs hold it shared and post through it;
/// a post after the detach does nothing. Thread: post from any thread, detach on the GUI thread.
class GuiRelay final
{
public:
    explicit GuiRelay(QObject* target)
        : m_target(target)
    {}

    [[nodiscard]] static std::shared_ptr<GuiRelay> make(QObject* target)
    {
        return std::make_shared<GuiRelay>(target);
    }

    /// `fn` runs on the GUI thread, queued, unless the target is gone by then.
    template <class Fn> void post(Fn&& fn)
    {
        // Held across the post: the target cannot be destroyed between the check and the queuing, and a
        // queued call whose target is destroyed later is dropped by Qt.
        const std::lock_guard lock(m_mutex);
        if (m_target != nullptr)
            post_to_gui(m_target, std::forward<Fn>(fn));
    }

    void detach()
    {
        const std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    QObject* m_target;
};

/// A relay to an object of type `Owner` whose signals work on another thread emits: deliver(fn) runs
/// fn(owner) on the GUI thread unless the owner has detached (its destructor) by then.
template <class Owner> class GuiSignals final
{
public:
    explicit GuiSignals(Owner* owner)
        : m_relay(GuiRelay::make(owner))
        , m_owner(owner)
    {}

    void deliver(std::function<void(Owner&)> signal)
    {
        m_relay->post([target = m_owner, signal = std::move(signal)] { signal(*target); });
    }

    void detach() { m_relay->detach(); }

private:
    std::shared_ptr<GuiRelay> m_relay;
    Owner* m_owner;
};

} // namespace qv::ui
