#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::pages::settings::bot_fleet {

inline constexpr std::chrono::milliseconds kOffGuiBound{15000};

/// Runs `job` on `pool` while the GUI thread keeps painting (user input held back) and waits at most
/// `bound`; false past the bound or when the pool refuses it. The job owns what it uses and may finish
/// alone after a false. Thread: the GUI thread; the job must not touch widgets.
bool run_off_gui(WorkerPool& pool, std::function<void()> job, std::chrono::milliseconds bound = kOffGuiBound);

/// The same with the job's value; none past the bound.
template <class T> std::optional<T> off_gui(WorkerPool& pool, std::function<T()> job)
{
    auto out = std::make_shared<std::optional<T>>();
    if (!run_off_gui(pool, [out, job = std::move(job)] { out->emplace(job()); }))
        return std::nullopt;
    return std::move(*out);
}

} // namespace qv::pages::settings::bot_fleet
