#pragma once

#include <string_view>

namespace qv::shell {

/// The shell's environment switches: true when the variable's value (or `fallback` when it is not set),
/// trimmed and lower-cased, is "1", "on", "yes" or "true".
[[nodiscard]] bool env_flag(const char* name, std::string_view fallback = "0");

} // namespace qv::shell
