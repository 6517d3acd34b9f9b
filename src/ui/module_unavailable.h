#pragma once

#include <string>
#include <string_view>

namespace qv::ui {

/// "modulo '<module>' non disponibile in questa build": what a page, a toolbar entry or a null port says
/// when the part of the program behind it is not in this build.
[[nodiscard]] std::string module_unavailable(std::string_view module);

} // namespace qv::ui
