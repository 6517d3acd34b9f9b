#include "shell/startup_log.h"

#include <string>

#include "base/logging.h"

namespace qv::shell {

namespace {

std::shared_ptr<qv::log::Logger> quiet_logger(const std::string& name)
{
    auto logger = log::get(name);
    // A broken line must never reach the caller as an exception nor as noise on the console.
    logger->set_error_handler([](const std::string&) {});
    return logger;
}

} // namespace

std::shared_ptr<qv::log::Logger> startup_logger()
{
    static const auto logger = quiet_logger("quiverly.startup");
    return logger;
}

std::shared_ptr<qv::log::Logger> window_logger()
{
    static const auto logger = quiet_logger("quiverly.shell");
    return logger;
}

PerfTime perf_now()
{
    return std::chrono::steady_clock::now();
}

double ms_since(PerfTime started_at)
{
    return std::chrono::duration<double, std::milli>(perf_now() - started_at).count();
}

PerfTime profile_step(std::string_view label, PerfTime started_at)
{
    startup_logger()->info("{} in {:.1f} ms", label, ms_since(started_at));
    return perf_now();
}

} // namespace qv::shell
