#include "shell/env_flag.h"

#include <string>

#include "base/env.h"
#include "base/text/ascii.h"

namespace qv::shell {

bool env_flag(const char* name, std::string_view fallback)
{
    const std::optional<std::string> raw = env_text(name);
    const std::string value = text::to_lower_ascii(text::trim_ascii(raw ? std::string_view(*raw) : fallback));
    return value == "1" || value == "on" || value == "yes" || value == "true";
}

} // namespace qv::shell
