#pragma once

#include <filesystem>
#include <string_view>

#include "launcher/autostart.h"

// Windows only (built on Windows alone): the user's Run value and the Startup shortcut, the latter through
// the shell's IShellLinkW and IPersistFile, with no script interpreter in between.
namespace qv::launcher::windows {

/// The running executable's full path.
[[nodiscard]] std::filesystem::path running_executable();

/// Sets or removes both entries for `executable`. Enabling succeeds when either entry was written,
/// disabling when both are gone; the message lists each step.
[[nodiscard]] AutostartOutcome
set_autostart(bool enabled, std::string_view app_name, const std::filesystem::path& executable);

} // namespace qv::launcher::windows
