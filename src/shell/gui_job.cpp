#include "shell/gui_job.h"

#include <mutex>

namespace qv::shell {

namespace {

constexpr std::size_t kOwnPoolThreads = 2;

struct GuiPoolSlot
{
    std::mutex mutex;
    std::shared_ptr<WorkerPool> pool;
};

GuiPoolSlot& slot()
{
    static GuiPoolSlot instance;
    return instance;
}

} // namespace

void set_gui_pool(std::shared_ptr<WorkerPool> pool)
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.pool = std::move(pool);
}

WorkerPool& gui_pool()
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.pool)
        s.pool = std::make_shared<WorkerPool>(kOwnPoolThreads);
    return *s.pool;
}

namespace detail {

Error gui_job_timeout(std::chrono::milliseconds bound)
{
    return Error(ErrorCode::timeout,
                 "operazione non conclusa entro " + std::to_string(bound.count() / 1000) + " s");
}

Error gui_job_refused()
{
    return Error(ErrorCode::unavailable, "operazione rifiutata: l'applicazione si sta chiudendo");
}

} // namespace detail

} // namespace qv::shell
