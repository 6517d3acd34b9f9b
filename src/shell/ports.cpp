#include "shell/ports.h"

#include "base/logging.h"

namespace qv::shell {

Error module_unavailable_error(std::string_view module)
{
    return Error(ErrorCode::unsupported, module_unavailable(module));
}

bool is_module_unavailable(const Error& error)
{
    return error.code == ErrorCode::unsupported;
}

ModuleUnavailable::ModuleUnavailable(std::string_view module)
    : std::runtime_error(module_unavailable(module))
{}

void log_port_failure(log::Logger& log, std::string_view prefix, const std::exception& failure)
{
    if (dynamic_cast<const ModuleUnavailable*>(&failure) != nullptr)
        log.info("{}{}", prefix, failure.what());
    else
        log.error("{}{}", prefix, failure.what());
}

void log_port_failure(log::Logger& log, std::string_view prefix, const Error& error)
{
    if (is_module_unavailable(error))
        log.info("{}{}", prefix, error.message);
    else
        log.error("{}{}", prefix, error.message);
}

} // namespace qv::shell
