#include "shell/ports.h"

namespace qv::shell {

std::string module_unavailable(std::string_view module)
{
    std::string text = "modulo '";
    text += module;
    text += "' non disponibile in questa build";
    return text;
}

Error module_unavailable_error(std::string_view module)
{
    return Error(ErrorCode::unsupported, module_unavailable(module));
}

bool is_module_unavailable(const Error& error)
{
    return error.code == ErrorCode::unsupported;
}

} // namespace qv::shell
