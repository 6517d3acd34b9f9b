#pragma once

#include "shell/ports.h"

namespace qv::app {

/// The ports whose owners are not in this build: every call fails with "modulo '<name>' non disponibile
/// in questa build" and changes nothing; the bots port is the bot database's (bots_port.h), so the Bot
/// button counts the unread notices while the bot itself is not built.
[[nodiscard]] shell::ShellPorts null_ports();

} // namespace qv::app
