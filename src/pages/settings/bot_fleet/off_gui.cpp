#include "pages/settings/bot_fleet/off_gui.h"

#include <exception>
#include <mutex>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "ui/post_to_gui.h"

namespace qv::pages::settings::bot_fleet {

bool run_off_gui(WorkerPool& pool, std::function<void()> job, std::chrono::milliseconds bound)
{
    struct State
    {
        std::mutex mutex;
        bool done = false;
        bool ok = false;
        QEventLoop* waiting = nullptr; // GUI thread only
    };

    auto state = std::make_shared<State>();
    QObject* app = QCoreApplication::instance();
    const bool posted = pool.post([state, job = std::move(job), app] {
        bool ok = false;
        try {
            job();
            ok = true;
        } catch (const std::exception& e) {
            log::get("settings.bot_tokens")->error("operazione non riuscita: {}", e.what());
        }
        {
            const std::lock_guard lock(state->mutex);
            state->done = true;
            state->ok = ok;
        }
        ui::post_to_gui(app, [state] {
            if (state->waiting != nullptr)
                state->waiting->quit();
        });
    });
    if (!posted)
        return false;
    QEventLoop waiting;
    QTimer::singleShot(static_cast<int>(bound.count()), &waiting, &QEventLoop::quit);
    state->waiting = &waiting;
    bool done = false;
    {
        const std::lock_guard lock(state->mutex);
        done = state->done;
    }
    if (!done)
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
    state->waiting = nullptr;
    const std::lock_guard lock(state->mutex);
    return state->done && state->ok;
}

} // namespace qv::pages::settings::bot_fleet
