#include "shell/ports.h"

#include <nlohmann/json.hpp>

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

// A build without the bot runtime: its sends and status are not available.
Result<std::pair<bool, std::string>> BotsPort::send_text_status_safe(std::int64_t, std::string, double)
{
    return module_unavailable_error("bot");
}

Result<std::pair<bool, std::string>> BotsPort::send_markdown_status_safe(std::int64_t, std::string, double)
{
    return module_unavailable_error("bot");
}

Result<nlohmann::ordered_json> BotsPort::bot_runtime_status()
{
    return module_unavailable_error("bot");
}

Result<void> BotsPort::deliver_outbox()
{
    return module_unavailable_error("bot");
}

Result<bool> BotsPort::start_library_bots()
{
    return module_unavailable_error("bot");
}

Result<nlohmann::ordered_json> BotsPort::library_bots_status()
{
    return module_unavailable_error("bot");
}

Result<std::pair<bool, std::string>> BotsPort::send_item_safe(std::string, std::int64_t, std::int64_t, double)
{
    return module_unavailable_error("bot");
}

Result<nlohmann::ordered_json> BotsPort::check_and_fix_library_admin(std::string, std::string, double)
{
    return module_unavailable_error("bot");
}

Result<bool> BotsPort::library_bots_autostart()
{
    return module_unavailable_error("bot");
}

Result<bool> BotsPort::set_library_bots_autostart(bool)
{
    return module_unavailable_error("bot");
}

} // namespace qv::shell
