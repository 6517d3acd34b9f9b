#pragma once

#include "shell/ports.h"

namespace qv::app {

/// The ports whose owners are not in this build: every call fails with "modulo '<name>' non disponibile
/// in questa build" and changes nothing.
[[nodiscard]] shell::ShellPorts null_ports();

} // namespace qv::app
