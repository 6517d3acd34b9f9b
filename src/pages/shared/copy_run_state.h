#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "channels/copy/channel_backup.h"
#include "ui/gui_relay.h"

namespace qv::pages {

/// What a copy worker on the GUI thread and its run on the account's loop share: the relay back to the
/// worker, the run's pause/stop/rate control and whether it runs.
template <class Worker> struct CopyRunState
{
    CopyRunState(Worker* worker, std::shared_ptr<channels::copy::BackupControl> run_control)
        : relay(worker)
        , control(std::move(run_control))
    {}

    /// The worker is going: it hears no more of the run, and a run still going is asked to stop.
    void release()
    {
        relay.detach();
        if (running.load())
            control->request_stop();
    }

    ui::GuiSignals<Worker> relay;
    std::shared_ptr<channels::copy::BackupControl> control;
    std::atomic<bool> running{false};
};

} // namespace qv::pages
