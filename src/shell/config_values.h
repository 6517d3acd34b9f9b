#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

/// The shell's reads of single settings from a get_config() dictionary. Thread: any.
namespace qv::shell {

/// A text setting without surrounding blanks; "" when it is missing or not a text.
[[nodiscard]] std::string config_text(const nlohmann::json& config, std::string_view key);
/// A switch setting by the settings' switch rule; false when it is missing.
[[nodiscard]] bool config_flag(const nlohmann::json& config, std::string_view key);

} // namespace qv::shell
