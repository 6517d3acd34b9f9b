#include "shell/config_values.h"

#include <nlohmann/json.hpp>

#include "base/text/ascii.h"
#include "storage/settings/settings_rules.h"

namespace qv::shell {

std::string config_text(const nlohmann::json& config, std::string_view key)
{
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string())
        return {};
    return std::string(text::trim_ascii(it->get_ref<const std::string&>()));
}

bool config_flag(const nlohmann::json& config, std::string_view key)
{
    const auto it = config.find(key);
    return it != config.end() && storage::settings::switch_value(*it, false);
}

} // namespace qv::shell
